// Download, then install on the download's own thread.
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include <QByteArray>
#include <QCryptographicHash>

#include "module/engine/vst_manager.h"
#include "module/download/vst_manager_download.h"
#include "module/engine/vst_manager_staging.h"
#include "module/engine/vst_manager_writer.h"
#include "platform/disk_space.h"
#include "platform/files.h"
#include "platform/lock_file.h"
#include "platform/log.h"

namespace kestrio {

namespace fs = std::filesystem;
using platform::log_line;

namespace {

std::mutex gate_mutex;
std::function<void(const std::string &)> install_gate;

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

// Taken on the task's thread before a byte is written, and held until its install has ended: the
// item's own lock beside its archive, so that no two processes ever write one partial file and no
// recovery reclaims a partial or an archive still in use. The installation lock is not taken here:
// a download, running or paused, never stops another process from changing what is installed.
std::shared_ptr<void> hold_item(DownloadTask &task, const std::string &name, const std::string &archive)
{
    std::string error;
    if (const auto bad = staging::state_dir_problem(platform::path_from_text(VSTManager::DOWNLOAD_DIR()))) {
        error = *bad;
    } else {
        auto lock = std::make_shared<platform::LockFile>(platform::path_from_text(item_lock_path(archive)));
        bool told = false;
        while (!task.stop_requested()) {
            const auto outcome = lock->try_take();
            if (outcome == platform::LockFile::Outcome::Taken) {
                task.set_waiting(false);
                return lock;
            }
            if (outcome == platform::LockFile::Outcome::Failed) {
                error = "cannot take the download's lock '" + item_lock_path(archive)
                        + "': check that the folder can be written, then try again";
                break;
            }
            if (writer::never_waits()) {
                error = writer::busy_text(name);
                break;
            }
            if (!told) {
                told = true;
                log_line("[vst] 另一个 Kestrio Studio 正在下载或安装: " + name + "，等待中");
                writer::notice_wait(writer::item_waiting_text(name));
                task.set_waiting(true);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        task.set_waiting(false);
    }
    if (!error.empty()) {
        task.note_failure(FailureKind::Other, error);
        if (task.on_error)
            task.on_error(error);
    }
    return nullptr;
}

// The installation lock for an install, waiting (and saying so on the task) while another process
// changes what is installed; none, with the failure noted, when it cannot be had.
std::optional<writer::Lease> lease_for_install(DownloadTask &task, std::string &error)
{
    auto lease = writer::take([&task] { task.set_waiting(true); }, [&task] { return !task.stop_requested(); }, &error);
    task.set_waiting(false);
    return lease;
}

std::shared_ptr<DownloadTask> start_pipeline(const std::string &name, bool is_data,
                                             const std::string &download_url,
                                             std::function<bool(const std::string &)> install,
                                             VSTManager::ProgressFn on_progress, VSTManager::CompleteFn on_complete,
                                             VSTManager::ErrorFn on_error, long long max_bytes,
                                             const VSTManager::ArchiveCheck &check)
{
    if (const auto bad = staging::state_dir_problem(platform::path_from_text(VSTManager::DOWNLOAD_DIR())))
        throw std::runtime_error(*bad);
    fs::create_directories(platform::path_from_text(VSTManager::DOWNLOAD_DIR()));
    const std::string archive = VSTManager::archive_path(is_data, name);
    auto task = DownloadTask::create(download_url, archive);
    auto claim = std::make_shared<platform::SpaceClaim>();
    task->space = claim;
    task->claim_for_install = true;
    task->prepare = [name, archive](DownloadTask &t) { return hold_item(t, name, archive); };
    task->max_bytes = check.bytes > 0 ? check.bytes : max_bytes;
    task->expected_sha256 = check.sha256;
    task->expected_bytes = check.bytes;
    if (!vst_names::stays_in_download_dir(name, platform::current_os())) {
        task->note_failure(FailureKind::Refused, "the name '" + name + "' cannot be used as a file name here");
        if (on_complete)
            on_complete(false);
        return task;
    }

    task->on_progress = [on_progress](double fraction) {
        if (on_progress)
            on_progress(fraction);
    };
    task->on_error = [on_error](const std::string &text) {
        if (on_error)
            on_error(text);
    };
    // The callback belongs to the task, so the task outlives every call of it.
    DownloadTask *const self = task.get();
    task->on_complete = [install, on_complete, on_error, claim, self, turn = check.install_turn](const std::string &file_path) {
        const fs::path file = platform::path_from_text(file_path);
        std::error_code ec;
        if (!fs::exists(file, ec)) {
            log_line("[vst] 下载文件不存在: " + file_path);
            self->note_failure(FailureKind::InstallFailed, "the downloaded file is missing");
            if (on_complete)
                on_complete(false);
            return;
        }
        const auto size = fs::file_size(file); // a failure here reaches on_error
        if (size == 0) {
            log_line("[vst] 下载文件为空: " + file_path);
            self->note_failure(FailureKind::InstallFailed, "the downloaded file is empty");
            if (on_complete)
                on_complete(false);
            return;
        }
        char mb[64];
        std::snprintf(mb, sizeof mb, "%.2f", static_cast<double>(size) / 1024.0 / 1024.0);
        log_line(std::string("[vst] 下载完成，文件大小: ") + mb + " MB");
        // One install at a time when the caller says so: waits here, the archive complete, and
        // gives up (deleting it) when the task is cancelled meanwhile.
        std::shared_ptr<void> my_turn;
        if (turn) {
            my_turn = turn(*self);
            if (!my_turn) {
                fs::remove(file, ec);
                return;
            }
        }
        // The installation lock only now, for the install and what it records.
        std::string lock_error;
        const auto lease = lease_for_install(*self, lock_error);
        if (!lease) {
            fs::remove(file, ec);
            if (lock_error.empty())
                return; // cancelled while waiting
            self->note_failure(FailureKind::Other, lock_error);
            if (on_error)
                on_error(lock_error);
            return;
        }
        pass_install_gate(file_path);
        bool installed = false;
        {
            // The install draws on the same disk budget as the download.
            platform::SpaceClaim::Scope scope(claim.get());
            installed = install(file_path);
        }
        fs::remove(file, ec);
        // A lack of space reaches the user as such, with what to do next, not as a damaged install.
        const Failure failure = VSTManager::last_failure();
        if (!installed)
            self->note_failure(failure ? failure.kind : FailureKind::InstallFailed, failure.text);
        if (!installed && failure.kind == FailureKind::NoSpace && on_error) {
            on_error(failure.text);
            return;
        }
        if (on_complete)
            on_complete(installed);
        else
            log_line("[vst] 警告: on_complete 回调为 None");
    };
    task->start();
    return task;
}

} // namespace

std::string VSTManager::archive_path(bool is_data, const std::string &name)
{
    // The kind and the whole name, readable where it can be, with a digest of the exact name so
    // that no two items (a plug-in "Foo.pack" and a pack "Foo", or names that differ only in case
    // on a system that folds case) ever share a file.
    std::string readable;
    for (unsigned char c : name) {
        if (readable.size() >= 48)
            break;
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'
                           || c == ' ' || c == '.';
        readable += plain ? static_cast<char>(c) : '_';
    }
    const QByteArray digest = QCryptographicHash::hash(QByteArray::fromStdString(name), QCryptographicHash::Sha256).toHex();
    const std::string file = std::string(is_data ? "data-" : "plugin-") + readable + "-" + digest.left(12).toStdString() + ".zip";
    return vst_paths::join(platform::current_os(), DOWNLOAD_DIR(), {file});
}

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
    return start_pipeline(
        plugin_name, false, download_url, [plugin_name](const std::string &file) { return install_plugin(file, plugin_name); },
        std::move(on_progress), std::move(on_complete), std::move(on_error), max_bytes, check);
}

std::shared_ptr<DownloadTask> VSTManager::download_and_install_data(const std::string &data_name,
                                                                    const std::string &download_url,
                                                                    const std::string &install_path,
                                                                    ProgressFn on_progress, CompleteFn on_complete,
                                                                    ErrorFn on_error, long long max_bytes,
                                                                    const ArchiveCheck &check)
{
    return start_pipeline(
        data_name, true, download_url,
        [data_name, install_path](const std::string &file) { return install_data(file, data_name, install_path); },
        std::move(on_progress), std::move(on_complete), std::move(on_error), max_bytes, check);
}

} // namespace kestrio
