// Download, then install on the download's own thread.
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "module/vst_manager.h"
#include "platform/files.h"
#include "platform/log.h"

namespace kestrio {

namespace fs = std::filesystem;
using platform::log_line;

namespace {

// Guards `install_gate`, which is set by one thread and read by the download threads.
std::mutex gate_mutex;
std::function<void(const std::string &)> install_gate;

// Copies the gate under the lock and calls it after the lock is released, so a gate that blocks,
// or that sets another gate, cannot deadlock on `gate_mutex`.
void pass_install_gate(const std::string &archive)
{
    std::function<void(const std::string &)> gate;
    {
        std::lock_guard lock(gate_mutex);
        gate = install_gate;
    }
    if (gate)
        gate(archive);
}

// `file_stem` names the download file: a plug-in and a data pack of one name never share one.
std::shared_ptr<DownloadTask> start_pipeline(const std::string &name, const std::string &file_stem,
                                             const std::string &download_url,
                                             std::function<bool(const std::string &)> install,
                                             VSTManager::ProgressFn on_progress, VSTManager::CompleteFn on_complete,
                                             VSTManager::ErrorFn on_error, long long max_bytes,
                                             const VSTManager::ArchiveCheck &check)
{
    // Throws to the caller if the folder cannot be made; no task exists yet and no callback is
    // called.
    fs::create_directories(platform::path_from_text(VSTManager::DOWNLOAD_DIR()));
    // A plug-in named Pad is downloaded to Pad.zip, a data pack named Pad to Pad.pack.zip.
    const std::string archive = vst_paths::join(platform::current_os(), VSTManager::DOWNLOAD_DIR(), {file_stem + ".zip"});
    auto task = DownloadTask::create(download_url, archive);
    // A known size replaces the general limit: with `check.bytes` 1000 and `max_bytes` 5000 the
    // limit is 1000; with `check.bytes` 0 it is 5000.
    task->max_bytes = check.bytes > 0 ? check.bytes : max_bytes;
    task->expected_sha256 = check.sha256;
    task->expected_bytes = check.bytes;
    // For a name that fails this check the download is never started. `on_complete` gets false on
    // the caller's own thread, before this function returns, and the returned task stays idle.
    if (!vst_names::stays_in_download_dir(name, platform::current_os())) {
        if (on_complete)
            on_complete(false);
        return task;
    }

    // The wrappers let callers leave a callback empty, since calling an empty `std::function`
    // throws.
    task->on_progress = [on_progress](double fraction) {
        if (on_progress)
            on_progress(fraction);
    };
    task->on_error = [on_error](const std::string &text) {
        if (on_error)
            on_error(text);
    };
    // Holds copies of `install` and `on_complete`, because it runs after this function has
    // returned. It does not capture the task, which would then own itself and never be freed.
    task->on_complete = [install, on_complete](const std::string &file_path) {
        const fs::path file = platform::path_from_text(file_path);
        std::error_code ec;
        // With an error code, a path that cannot be examined counts as absent and ends as false
        // instead of throwing.
        if (!fs::exists(file, ec)) {
            log_line("[vst] 下载文件不存在: " + file_path);
            if (on_complete)
                on_complete(false);
            return;
        }
        const auto size = fs::file_size(file); // a failure here reaches on_error
        if (size == 0) {
            log_line("[vst] 下载文件为空: " + file_path);
            if (on_complete)
                on_complete(false);
            return;
        }
        char mb[64];
        // 1572864 bytes are shown as 1.50.
        std::snprintf(mb, sizeof mb, "%.2f", static_cast<double>(size) / 1024.0 / 1024.0);
        log_line(std::string("[vst] 下载完成，文件大小: ") + mb + " MB");
        // Comes after the file checks and before the install, on the same thread, so a gate that
        // blocks holds this install back.
        pass_install_gate(file_path);
        const bool installed = install(file_path);
        // The archive goes whether or not the install succeeded, and an error in removing it is
        // ignored. It goes before `on_complete`, so a callback that starts the same download again
        // does not lose its new file to this line.
        fs::remove(file, ec);
        if (on_complete)
            on_complete(installed);
        else
            log_line("[vst] 警告: on_complete 回调为 None");
    };
    // Started last, so the limits and callbacks are all set before the transfer can use them.
    task->start();
    return task;
}

} // namespace

// An empty function takes the gate away. A download that has already copied the earlier gate still
// calls it.
void VSTManager::set_install_gate(std::function<void(const std::string &)> gate)
{
    std::lock_guard lock(gate_mutex);
    install_gate = std::move(gate);
}

std::shared_ptr<DownloadTask> VSTManager::download_and_install(const std::string &plugin_name,
                                                               const std::string &download_url, ProgressFn on_progress,
                                                               CompleteFn on_complete, ErrorFn on_error,
                                                               long long max_bytes, const ArchiveCheck &check)
{
    // The plug-in's name serves both as the name to check and as the file stem. The lambda keeps
    // its own copy for the install, which runs later.
    return start_pipeline(
        plugin_name, plugin_name, download_url, [plugin_name](const std::string &file) { return install_plugin(file, plugin_name); },
        std::move(on_progress), std::move(on_complete), std::move(on_error), max_bytes, check);
}

std::shared_ptr<DownloadTask> VSTManager::download_and_install_data(const std::string &data_name,
                                                                    const std::string &download_url,
                                                                    const std::string &install_path,
                                                                    ProgressFn on_progress, CompleteFn on_complete,
                                                                    ErrorFn on_error, long long max_bytes,
                                                                    const ArchiveCheck &check)
{
    // The lambda keeps copies of the name and the install path, since the caller's strings may be
    // gone when the download ends.
    return start_pipeline(
        data_name, data_name + ".pack", download_url,
        [data_name, install_path](const std::string &file) { return install_data(file, data_name, install_path); },
        std::move(on_progress), std::move(on_complete), std::move(on_error), max_bytes, check);
}

} // namespace kestrio
