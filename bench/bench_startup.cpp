// Start-up time to the first frame and peak memory at that moment, of the application against two
// references (minimal_window: the smallest Qt Quick window, and the same with --list: a Controls window
// with a list of 8 rows), all offscreen, in interleaved rounds (ours, bare, list, ours, ...). A
// program's first frame is the moment it prints its "首帧用时" line; the time is taken there, the
// peak resident memory so far is read from /proc, and the program is ended. Each ratio is a median
// over the rounds, with its range.
// Then what a user waits for: the application with the demo catalogue served from loopback, until
// its rows are drawn (its "目录绘出用时" line), against the list window drawing its 8 rows.
//   bench_startup <kestrio-studio> <minimal_window>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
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
#include <vector>

#include "demo_server.h"

extern char **environ;
namespace fs = std::filesystem;

namespace {

struct Run
{
    double ms = 0;
    double peak_mib = 0;
};

long peak_resident_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

// The application's first frame, and the list window's: the line each prints then.
const std::string FIRST_FRAME = "首帧用时";

Run run_once(const std::vector<std::string> &args, const std::string &marker = FIRST_FRAME)
{
    int out[2];
    if (::pipe(out) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const auto started = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        std::fprintf(stderr, "cannot start %s\n", args[0].c_str());
        std::exit(1);
    }
    // Reads standard output until the marker's line; a program that does not get there within 60 s
    // (or ends first) fails the benchmark instead of hanging it.
    std::string seen;
    Run run;
    bool framed = false;
    while (!framed) {
        const auto left = std::chrono::seconds(60) - (std::chrono::steady_clock::now() - started);
        pollfd p{out[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
        char buf[4096];
        const ssize_t n = ready > 0 ? ::read(out[0], buf, sizeof buf) : 0;
        if (n <= 0)
            break;
        seen.append(buf, static_cast<std::size_t>(n));
        if (seen.find(marker) != std::string::npos) {
            run.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
            run.peak_mib = static_cast<double>(peak_resident_kib(pid)) / 1024.0;
            framed = true;
        }
        if (seen.size() > (1 << 20))
            seen.erase(0, seen.size() - marker.size());
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(out[0]);
    if (!framed) {
        std::fprintf(stderr, "%s did not print \"%s\" within 60 s\n", args[0].c_str(), marker.c_str());
        std::exit(1);
    }
    return run;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string range(const std::vector<double> &v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f-%.2f", *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
    return buf;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_startup <kestrio-studio> <minimal_window>\n");
        return 2;
    }
    const fs::path home = fs::temp_directory_path() / ("kestrio-bench-start-" + std::to_string(::getpid()));
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Nothing answers: the start-up must not wait for the network anyway.
    ::setenv("KESTRIO_MANIFEST_URL", "http://127.0.0.1:9/manifest.json", 1);
    ::setenv("KESTRIO_VIDEO_API_URL", "http://127.0.0.1:9", 1);
    // Makes the application log its first frame (and quit by itself long after the benchmark ends it).
    ::setenv("KESTRIO_STALL_METER", "60000", 1);

    const std::vector<std::string> ours = {fs::absolute(argv[1]).string()};
    const std::vector<std::string> bare = {fs::absolute(argv[2]).string()};
    const std::vector<std::string> list = {fs::absolute(argv[2]).string(), "--list"};
    // Warms the file cache and each program's compiled-QML cache.
    for (const auto *p : {&ours, &bare, &list})
        run_once(*p);

    // A quick run (the test suite's check that the benchmark still completes): one round.
    const int ROUNDS = std::getenv("KESTRIO_BENCH_QUICK") ? 1 : 11;
    std::vector<Run> a, b, c;
    for (int round = 0; round < ROUNDS; ++round) {
        a.push_back(run_once(ours));
        b.push_back(run_once(bare));
        c.push_back(run_once(list));
    }

    // The catalogue drawn: the demo vendor on loopback, the application until its rows are on
    // screen, the list window until its 8 rows are.
    kestrio::demo::DemoServer vendor(KESTRIO_DEMO_DIR, KESTRIO_DEMO_ARCHIVES);
    const std::string base = vendor.start();
    ::setenv("KESTRIO_MANIFEST_URL", (base + "/manifest.json").c_str(), 1);
    ::setenv("KESTRIO_VIDEO_API_URL", base.c_str(), 1);
    static const std::string CATALOGUE_DRAWN = "目录绘出用时";
    run_once(ours, CATALOGUE_DRAWN);
    std::vector<Run> d, e;
    for (int round = 0; round < ROUNDS; ++round) {
        d.push_back(run_once(ours, CATALOGUE_DRAWN));
        e.push_back(run_once(list));
    }
    vendor.stop();
    fs::remove_all(home);

    auto field = [](const std::vector<Run> &runs, double Run::*f) {
        std::vector<double> v;
        for (const Run &r : runs)
            v.push_back(r.*f);
        return v;
    };
    auto ratio = [](const std::vector<Run> &x, const std::vector<Run> &y, double Run::*f) {
        std::vector<double> v;
        for (std::size_t i = 0; i < x.size(); ++i)
            v.push_back(x[i].*f / y[i].*f);
        return v;
    };
    std::printf("start-up to the first frame (%d interleaved rounds, medians): kestrio %.0f ms, bare window %.0f ms, "
                "list window %.0f ms\n",
                ROUNDS, median(field(a, &Run::ms)), median(field(b, &Run::ms)), median(field(c, &Run::ms)));
    std::printf("  time ratio to the bare window: median %.2f, range %s\n", median(ratio(a, b, &Run::ms)),
                range(ratio(a, b, &Run::ms)).c_str());
    std::printf("  time ratio to the list window: median %.2f, range %s\n", median(ratio(a, c, &Run::ms)),
                range(ratio(a, c, &Run::ms)).c_str());
    std::printf("peak memory at the first frame (medians): kestrio %.1f MiB, bare window %.1f MiB, list window %.1f MiB\n",
                median(field(a, &Run::peak_mib)), median(field(b, &Run::peak_mib)), median(field(c, &Run::peak_mib)));
    std::printf("  memory ratio to the bare window: median %.2f, range %s\n", median(ratio(a, b, &Run::peak_mib)),
                range(ratio(a, b, &Run::peak_mib)).c_str());
    std::printf("  memory ratio to the list window: median %.2f, range %s\n", median(ratio(a, c, &Run::peak_mib)),
                range(ratio(a, c, &Run::peak_mib)).c_str());
    std::printf("the catalogue drawn (the demo's, from loopback; %d interleaved rounds, medians): kestrio %.0f ms and %.1f MiB, "
                "list window's 8 rows %.0f ms and %.1f MiB\n",
                ROUNDS, median(field(d, &Run::ms)), median(field(d, &Run::peak_mib)), median(field(e, &Run::ms)),
                median(field(e, &Run::peak_mib)));
    std::printf("  time ratio: median %.2f, range %s; peak memory ratio: median %.2f, range %s\n", median(ratio(d, e, &Run::ms)),
                range(ratio(d, e, &Run::ms)).c_str(), median(ratio(d, e, &Run::peak_mib)), range(ratio(d, e, &Run::peak_mib)).c_str());
    return 0;
}
