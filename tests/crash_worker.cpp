// Writes the state files without end, for the crash-consistency test to kill at random moments:
// version records set and removed, and the cache file rewritten with a self-checking body.
// With a descriptor as its argument it writes one byte there once the first round is on disk, so
// the test kills a writer that is writing, however slowly this build starts.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <QCoreApplication>

#include "module/engine/app_config.h"
#include "module/catalogue/manifest_loader.h"
#include "module/engine/vst_manager.h"
#include "platform/process.h"

namespace {

void report_first_round(int ready_fd)
{
    if (ready_fd < 0)
        return;
    const char byte = 'w';
    (void)!::write(ready_fd, &byte, 1);
    ::close(ready_fd);
}

} // namespace

// `crash_worker <fd> install <archive> <archive>` installs the plug-in "Big" from the two archives in
// turn, without end.
int main(int argc, char **argv)
{
    using kestrio::Json;
    const int ready_fd = argc > 1 ? std::atoi(argv[1]) : -1;
    // `crash_worker <fd> churn <plug-in archive> <pack archive> <pack folder>` installs and removes the
    // plug-in "Big" and the pack "Pack" in turn, without end.
    if (argc > 5 && std::string(argv[2]) == "churn") {
        for (long i = 0;; ++i) {
            if (!kestrio::VSTManager::install_plugin(argv[3], "Big") || !kestrio::VSTManager::install_data(argv[4], "Pack", argv[5]))
                return 1;
            if (i == 0)
                report_first_round(ready_fd); // the removals begin now
            if (!kestrio::VSTManager::uninstall_plugin("Big") || !kestrio::VSTManager::uninstall_data("Pack", argv[5]))
                return 1;
        }
    }
    // `crash_worker <fd> rollback <archive>` updates the installed plug-in "Big" from the archive and
    // rolls it back, without end.
    if (argc > 3 && std::string(argv[2]) == "rollback") {
        for (long i = 0;; ++i) {
            if (!kestrio::VSTManager::install_plugin(argv[3], "Big") || !kestrio::VSTManager::rollback_plugin("Big"))
                return 1;
            if (i == 0)
                report_first_round(ready_fd);
        }
    }
    // `crash_worker <fd> wait FIFO` waits for a child that would run for an hour, as a load check
    // waits for a binary that hangs; the child writes its process id into FIFO once it runs.
    if (argc > 3 && std::string(argv[2]) == "wait") {
        QCoreApplication app(argc, argv);
        report_first_round(ready_fd);
        kestrio::platform::run_process("sh", {"-c", "echo $$ > \"$0\"; exec sleep 3600", argv[3]}, std::chrono::hours(1));
        return 0;
    }
    if (argc > 4 && std::string(argv[2]) == "install") {
        for (long i = 0;; ++i) {
            if (!kestrio::VSTManager::install_plugin(argv[3 + i % 2], "Big"))
                return 1;
            if (i == 0)
                report_first_round(ready_fd);
        }
    }
    for (long i = 0;; ++i) {
        kestrio::AppConfig::set_plugin_version("P" + std::to_string(i % 40), "1." + std::to_string(i));
        if (i % 3 == 0)
            kestrio::AppConfig::remove_plugin_version("P" + std::to_string((i * 7) % 40));
        kestrio::AppConfig::set_data_version("D" + std::to_string(i % 10), "2." + std::to_string(i));
        Json doc = {{"n", i}, {"pad", std::string(static_cast<std::size_t>(i % 5000), 'x')}, {"plugins", Json::array()}};
        for (int k = 0; k < 20; ++k)
            doc["plugins"].push_back({{"name", "Plugin " + std::to_string(k)}, {"version", "1." + std::to_string(i)}});
        kestrio::ManifestLoader::_save_cache(doc);
        if (i == 0)
            report_first_round(ready_fd);
    }
}
