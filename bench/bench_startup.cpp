// Start-up time to the first frame and peak memory of the application, against the smallest
// Qt Quick window that shows a line of Chinese text (so both load a CJK font), both offscreen, in
// interleaved rounds (ours, the reference, ours, ...); each ratio is a median over the rounds, with
// its range.
//   bench_startup <kestrio-studio> <minimal_window>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;
namespace fs = std::filesystem;

namespace {

struct Run
{
    double seconds = 0;
    long peak_kib = 0;
};

Run run_once(const std::string &program)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char *argv[] = {const_cast<char *>(program.c_str()), nullptr};
    const auto started = std::chrono::steady_clock::now();
    pid_t pid = -1;
    posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    // A window that never shows a frame must not hang the benchmark.
    std::thread([pid] {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        ::kill(pid, SIGKILL);
    }).detach();
    ::wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status)) {
        std::fprintf(stderr, "%s showed no frame within 60 s\n", program.c_str());
        std::exit(1);
    }
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), usage.ru_maxrss};
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_startup <kestrio-studio> <minimal_window>\n");
        return 2;
    }
    // The application from a folder of its own, with a window that quits at its first frame.
    const fs::path dir = fs::temp_directory_path() / ("kestrio-bench-start-" + std::to_string(::getpid()));
    const fs::path built = fs::path(argv[1]).parent_path();
    fs::create_directories(dir / "qml");
    fs::copy_file(argv[1], dir / "kestrio-studio");
    fs::copy(built / "resource", dir / "resource", fs::copy_options::recursive);
    fs::copy(built / "qml", dir / "ui", fs::copy_options::recursive);
    std::ofstream(dir / "qml" / "main.qml") << R"(import QtQuick
QtObject {
    property var win: Qt.createComponent("../ui/main.qml").createObject(null)
    property Connections watch: Connections {
        target: win
        function onFrameSwapped() { Qt.exit(0) }
    }
})";
    fs::create_directories(dir / "home");
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("KESTRIO_MANIFEST_URL", "http://127.0.0.1:9/manifest.json", 1);
    ::setenv("KESTRIO_VIDEO_API_URL", "http://127.0.0.1:9", 1);

    constexpr int ROUNDS = 7;
    const std::string ours = (dir / "kestrio-studio").string();
    run_once(ours); // warm the file cache and the QML disk cache
    run_once(argv[2]);
    std::vector<double> ours_ms, ref_ms, time_ratio, memory_ratio, ours_mib, ref_mib;
    for (int round = 0; round < ROUNDS; ++round) {
        const Run a = run_once(ours);
        const Run b = run_once(argv[2]);
        ours_ms.push_back(a.seconds * 1000);
        ref_ms.push_back(b.seconds * 1000);
        time_ratio.push_back(a.seconds / b.seconds);
        ours_mib.push_back(a.peak_kib / 1024.0);
        ref_mib.push_back(b.peak_kib / 1024.0);
        memory_ratio.push_back(static_cast<double>(a.peak_kib) / static_cast<double>(b.peak_kib));
    }
    fs::remove_all(dir);
    auto range = [](const std::vector<double> &v) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.2f-%.2f", *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
        return std::string(buf);
    };
    std::printf("start-up to the first frame (%d interleaved rounds): kestrio %.0f ms, reference %.0f ms (medians); "
                "ratio median %.2f, range %s\n",
                ROUNDS, median(ours_ms), median(ref_ms), median(time_ratio), range(time_ratio).c_str());
    std::printf("peak memory: kestrio %.1f MiB, reference %.1f MiB (medians); ratio median %.2f, range %s\n",
                median(ours_mib), median(ref_mib), median(memory_ratio), range(memory_ratio).c_str());
    return 0;
}
