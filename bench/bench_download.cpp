// Download throughput of DownloadTask against the curl command, both fetching the same body from
// one loopback server in this process, and this process's peak memory.
//   bench_download <MiB>
#include <httplib.h>

#include <QByteArrayView>
#include <QCryptographicHash>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "module/download/vst_manager_download.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char **argv)
{
    const long long mib = argc > 1 ? std::atoll(argv[1]) : 512;
    // An optional pace in MiB/s, for a link of a real speed rather than loopback's.
    const double pace = argc > 2 ? std::atof(argv[2]) : 0.0;
    const long long size = mib * 1048576;
    std::string block(1 << 20, '\0');
    // The second term shifts the pattern every 4,093 bytes; without it the block would repeat
    // every 256 bytes.
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i * 131 + i / 4093);

    httplib::Server server;
    server.Get("/blob.zip", [&](const httplib::Request &, httplib::Response &res) {
        // The start time is captured per request, so each download has its own pace from zero.
        res.set_content_provider(static_cast<size_t>(size), "application/zip",
                                 [&, started = Clock::now()](size_t offset, size_t length, httplib::DataSink &sink) {
                                     // At a pace of 100 MiB/s, the piece at offset 50 MiB waits
                                     // until 0.5 s after the start. The deadline is absolute, so a
                                     // late piece does not delay those after it.
                                     if (pace > 0)
                                         std::this_thread::sleep_until(started + std::chrono::duration_cast<Clock::duration>(
                                                                           std::chrono::duration<double>(offset / (pace * 1048576.0))));
                                     // The body is one block repeated, so its full size is never
                                     // held in memory, which would distort the peak figure. Offset
                                     // 1,572,864 maps to 524,288 in the block, and at most the
                                     // remaining 524,288 bytes are sent.
                                     const size_t at = offset % block.size();
                                     const size_t n = std::min(length, block.size() - at);
                                     sink.write(block.data() + at, n);
                                     return true;
                                 });
    });
    // The system picks a free port. Binding comes before the thread starts, so the port is known
    // for the URL.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread t([&] { server.listen_after_bind(); });
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/blob.zip";

    // The process id keeps runs at the same time out of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("kestrio-bench-dl-" + std::to_string(::getpid()));
    fs::create_directories(dir);

    // One download by the task; its seconds, or a negative value when it failed.
    // The body's digest, for runs with the archive check on.
    QCryptographicHash whole(QCryptographicHash::Sha256);
    for (long long at = 0; at < size; at += static_cast<long long>(block.size()))
        whole.addData(QByteArrayView(block.data(), static_cast<qsizetype>(std::min<long long>(block.size(), size - at))));
    // Computed before the rounds, so the server side's hashing is in none of the timings.
    const std::string digest = whole.result().toHex().toStdString();

    auto ours_once = [&](bool check) {
        auto task = kestrio::DownloadTask::create(url, (dir / "ours.zip").string());
        if (check)
            task->expected_sha256 = digest;
        std::string failure;
        // The callback writes to a local variable, which is read only after the wait below.
        task->on_error = [&](const std::string &e) { failure = e; };
        const auto started = Clock::now();
        task->start();
        task->wait_finished(std::chrono::hours(1));
        // The clock stops before the size check and the removal, so neither counts as download
        // time.
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        std::error_code ec;
        // The size is compared as well, so a wait that ran out with a partial file counts as a
        // failure. If the file is missing, `file_size` returns the largest value, which does not
        // match either.
        const bool whole = failure.empty() && fs::file_size(dir / "ours.zip", ec) == static_cast<std::uintmax_t>(size);
        if (!whole)
            std::fprintf(stderr, "download failed: %s\n", failure.c_str());
        fs::remove(dir / "ours.zip", ec);
        return whole ? seconds : -1.0;
    };
    // The time includes starting the curl process, and the file is removed whether or not curl
    // succeeded.
    auto curl_once = [&]() {
        const auto started = Clock::now();
        const auto curl = kestrio::platform::run_process("curl", {"-s", "-o", (dir / "curl.zip").string(), url},
                                                         std::chrono::hours(1));
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        std::error_code ec;
        fs::remove(dir / "curl.zip", ec);
        if (!curl.started || curl.exit_code != 0) {
            std::fprintf(stderr, "curl failed: %s\n", curl.error.c_str());
            return -1.0;
        }
        return seconds;
    };

    // Interleaved rounds, so that a change in the machine's load meets both sides alike.
    constexpr int ROUNDS = 5;
    std::vector<double> ratios, ours_rates, curl_rates, check_ratios, checked_rates, checked_curl;
    for (int round = 0; round < ROUNDS; ++round) {
        const double ours = ours_once(false);
        const double theirs = curl_once();
        const double checked = ours_once(true);
        if (ours < 0 || theirs < 0 || checked < 0)
            return 1;
        // Times are inverted to give a throughput ratio: 2 s for the task and 3 s for curl give
        // 1.5, so above 1 the task is faster.
        ratios.push_back(theirs / ours);
        ours_rates.push_back(mib / ours);
        curl_rates.push_back(mib / theirs);
        // Here the unchecked run is the reference: 2.0 s without the check and 2.1 s with it give
        // 0.95.
        check_ratios.push_back(ours / checked);
        checked_rates.push_back(mib / checked);
        checked_curl.push_back(theirs / checked);
    }
    fs::remove_all(dir);
    // `stop` makes the listening call return; only then can the thread be joined.
    server.stop();
    t.join();
    // Covers this process alone: the server's share is included, the curl child's is not. On Linux
    // `ru_maxrss` is in KiB, so dividing by 1,024 gives MiB.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Takes a copy, so sorting leaves the caller's rounds in order. With five rounds, index 2 is
    // the middle value.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    if (pace > 0)
        std::printf("(served at %.0f MiB/s) ", pace);
    std::printf("download %lld MiB, %d interleaved rounds: kestrio %.0f MiB/s, curl %.0f MiB/s (medians); throughput "
                "ratio median %.2f, range %.2f-%.2f; peak memory %.1f MiB\n",
                mib, ROUNDS, median(ours_rates), median(curl_rates), median(ratios),
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
                usage.ru_maxrss / 1024.0);
    std::printf("  with the SHA-256 check on: throughput ratio to the check off median %.2f, range %.2f-%.2f "
                "(goal: at least 0.95); %.0f MiB/s, ratio to curl median %.2f, range %.2f-%.2f\n",
                median(check_ratios), *std::min_element(check_ratios.begin(), check_ratios.end()),
                *std::max_element(check_ratios.begin(), check_ratios.end()), median(checked_rates), median(checked_curl),
                *std::min_element(checked_curl.begin(), checked_curl.end()),
                *std::max_element(checked_curl.begin(), checked_curl.end()));
    return 0;
}
