// Start-up time to the first frame and peak memory of the application, against the smallest
// Qt Quick window, both offscreen, each run 5 times (medians; peak of all runs).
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

Run measure(const std::string &program)
{
    std::vector<double> times;
    long peak = 0;
    run_once(program); // warm the file cache
    for (int i = 0; i < 5; ++i) {
        const Run r = run_once(program);
        times.push_back(r.seconds);
        peak = std::max(peak, r.peak_kib);
    }
    std::sort(times.begin(), times.end());
    return {times[2], peak};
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

    const Run app = measure((dir / "kestrio-studio").string());
    const Run minimal = measure(argv[2]);
    fs::remove_all(dir);
    std::printf("start-up to the first frame: kestrio %.0f ms, minimal Qt Quick window %.0f ms, ratio %.2f\n",
                app.seconds * 1000, minimal.seconds * 1000, app.seconds / minimal.seconds);
    std::printf("peak memory: kestrio %.1f MiB, minimal Qt Quick window %.1f MiB, ratio %.2f\n", app.peak_kib / 1024.0,
                minimal.peak_kib / 1024.0, static_cast<double>(app.peak_kib) / static_cast<double>(minimal.peak_kib));
    return 0;
}
