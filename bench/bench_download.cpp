// Download throughput of DownloadTask against the curl command, both fetching the same body from
// one loopback server in this process, and this process's peak memory.
//   bench_download <MiB>
#include <httplib.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "module/vst_manager_download.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char **argv)
{
    const long long mib = argc > 1 ? std::atoll(argv[1]) : 512;
    const long long size = mib * 1048576;
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i * 131 + i / 4093);

    httplib::Server server;
    server.Get("/blob.zip", [&](const httplib::Request &, httplib::Response &res) {
        res.set_content_provider(static_cast<size_t>(size), "application/zip",
                                 [&](size_t offset, size_t length, httplib::DataSink &sink) {
                                     const size_t at = offset % block.size();
                                     const size_t n = std::min(length, block.size() - at);
                                     sink.write(block.data() + at, n);
                                     return true;
                                 });
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread t([&] { server.listen_after_bind(); });
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/blob.zip";

    const fs::path dir = fs::temp_directory_path() / ("kestrio-bench-dl-" + std::to_string(::getpid()));
    fs::create_directories(dir);

    auto task = kestrio::DownloadTask::create(url, (dir / "ours.zip").string());
    std::string failure;
    task->on_error = [&](const std::string &e) { failure = e; };
    auto started = Clock::now();
    task->start();
    task->wait_finished(std::chrono::hours(1));
    const double ours = std::chrono::duration<double>(Clock::now() - started).count();
    if (!failure.empty() || fs::file_size(dir / "ours.zip") != static_cast<std::uintmax_t>(size)) {
        std::fprintf(stderr, "download failed: %s\n", failure.c_str());
        return 1;
    }
    fs::remove(dir / "ours.zip");
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);

    started = Clock::now();
    const auto curl = kestrio::platform::run_process("curl", {"-s", "-o", (dir / "curl.zip").string(), url},
                                                     std::chrono::hours(1));
    const double theirs = std::chrono::duration<double>(Clock::now() - started).count();
    fs::remove_all(dir);
    server.stop();
    t.join();
    if (!curl.started || curl.exit_code != 0) {
        std::fprintf(stderr, "curl failed: %s\n", curl.error.c_str());
        return 1;
    }
    std::printf("download %lld MiB: kestrio %.0f MiB/s, curl %.0f MiB/s, throughput ratio %.2f; peak memory %.1f MiB\n",
                mib, mib / ours, mib / theirs, theirs / ours, usage.ru_maxrss / 1024.0);
    return 0;
}
