// Install of an archive holding a 200 MiB bundle of a few hundred files, against unzip alone
// unpacking the same archive (the least a tool can do to get the files out).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include <zip.h>

#include "module/engine/item_kind.h"
#include "module/engine/vst_manager.h"
#include "platform/files.h"
#include "platform/process.h"
#include "tests/support/binaries.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main()
{
    const fs::path home = fs::temp_directory_path() / ("kestrio-bench-install-" + std::to_string(::getpid()));
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    const fs::path archive = home / "Big.zip";

    // 400 files of 512 KiB: 200 MiB, deflated as a vendor would ship it; a quick run (the test
    // suite's check that the benchmark still completes) takes 20 files and one round.
    const bool quick = std::getenv("KESTRIO_BENCH_QUICK") != nullptr;
    const int files = quick ? 20 : 400;
    // The binary a host opens, with a real header: the bundle check refuses a bundle without one.
    const std::string binary = kestrio::test::elf_binary();
    {
        int err = 0;
        zip_t *z = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
        zip_file_add(z, "Big.vst3/Contents/x86_64-linux/Big.so", zip_source_buffer(z, binary.data(), binary.size(), 0),
                     ZIP_FL_ENC_UTF_8);
        std::vector<std::string> contents(static_cast<std::size_t>(files));
        for (int i = 0; i < files; ++i) {
            std::string &c = contents[static_cast<std::size_t>(i)];
            c.resize(512 * 1024);
            unsigned x = 2166136261u + static_cast<unsigned>(i);
            for (auto &ch : c) {
                x = x * 16777619u ^ 0x5bd1e995u;
                ch = static_cast<char>((x >> 24) & 0x3f); // partly compressible, like real binaries
            }
            const std::string name = "Big.vst3/Contents/Resources/part" + std::to_string(i) + ".bin";
            zip_file_add(z, name.c_str(), zip_source_buffer(z, c.data(), c.size(), 0), ZIP_FL_ENC_UTF_8);
        }
        zip_close(z);
    }

    // Interleaved rounds (ours, the reference, ours, ...); each install replaces the previous one.
    std::string failure;
    auto ours_once = [&]() {
        const auto started = Clock::now();
        const kestrio::ChangeResult result = kestrio::kind_of(kestrio::ownership::Kind::Plugin).install(archive.string(), "Big", {});
        const bool ok = result.ok;
        failure = result.failure.text;
        return ok ? std::chrono::duration<double>(Clock::now() - started).count() : -1.0;
    };
    auto theirs_once = [&]() {
        const fs::path scratch = home / "unzipped";
        fs::remove_all(scratch);
        const auto started = Clock::now();
        const auto unzip = kestrio::platform::run_process("unzip", {"-q", archive.string(), "-d", scratch.string()},
                                                          std::chrono::hours(1));
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        if (unzip.exit_code != 0) {
            std::fprintf(stderr, "unzip failed: %s\n", unzip.err.c_str());
            return -1.0;
        }
        return seconds;
    };
    const int ROUNDS = quick ? 1 : 5;
    std::vector<double> ours, theirs, ratios;
    for (int round = 0; round < ROUNDS; ++round) {
        const double a = ours_once();
        const double b = theirs_once();
        if (a < 0 || b < 0) {
            std::fprintf(stderr, "install failed: %s\n", failure.c_str());
            fs::remove_all(home);
            return 1;
        }
        ours.push_back(a);
        theirs.push_back(b);
        ratios.push_back(a / b);
    }
    fs::remove_all(home);
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("install of a %d MiB bundle (%d files), %d interleaved rounds: kestrio %.2f s, unzip %.2f s "
                "(medians); time ratio median %.2f, range %.2f-%.2f\n",
                files / 2, files, ROUNDS, median(ours), median(theirs), median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
    return 0;
}
