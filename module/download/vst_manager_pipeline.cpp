// Download, then install on the download's own thread.
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include <QByteArray>
#include <QCryptographicHash>

#include "module/engine/item_kind.h"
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

using EndFn = DownloadEndFn;

std::shared_ptr<DownloadTask> start_pipeline(const ItemKind &kind, const ItemDownload &item, VSTManager::ProgressFn on_progress,
                                             EndFn on_end)
{
    const std::string &name = item.name;
    if (const auto bad = staging::state_dir_problem(platform::path_from_text(VSTManager::DOWNLOAD_DIR())))
        throw std::runtime_error(*bad);
    fs::create_directories(platform::path_from_text(VSTManager::DOWNLOAD_DIR()));
    const std::string archive = VSTManager::archive_path(kind.id() == ownership::Kind::Data, name);
    auto task = DownloadTask::create(item.url, archive);
    auto claim = std::make_shared<platform::SpaceClaim>();
    task->space = claim;
    task->claim_for_install = true;
    task->prepare = [name, archive](DownloadTask &t) { return hold_item(t, name, archive); };
    task->max_bytes = item.check.bytes > 0 ? item.check.bytes : item.max_bytes;
    task->expected_sha256 = item.check.sha256;
    task->expected_bytes = item.check.bytes;
    if (!vst_names::stays_in_download_dir(name, platform::current_os())) {
        const std::string why = "the name '" + name + "' cannot be used as a file name here";
        task->note_failure(FailureKind::Refused, why);
        on_end(ChangeResult::failed(FailureKind::Refused, why), false);
        return task;
    }

    task->on_progress = [on_progress](double fraction) {
        if (on_progress)
            on_progress(fraction);
    };
    // The callbacks belong to the task, so the task outlives every call of them.
    DownloadTask *const self = task.get();
    task->on_error = [on_end, self](const std::string &text) {
        const Failure noted = self->failure();
        on_end(ChangeResult::failed(noted ? noted.kind : FailureKind::Other, text), true);
    };
    task->on_complete = [&kind, item, on_end, claim, self](const std::string &file_path) {
        const auto give_up = [&](FailureKind why, const std::string &text, bool as_error) {
            self->note_failure(why, text);
            on_end(ChangeResult::failed(why, text), as_error);
        };
        const fs::path file = platform::path_from_text(file_path);
        std::error_code ec;
        if (!fs::exists(file, ec)) {
            log_line("[vst] 下载文件不存在: " + file_path);
            return give_up(FailureKind::InstallFailed, "the downloaded file is missing", false);
        }
        const auto size = fs::file_size(file); // a failure here reaches on_error
        if (size == 0) {
            log_line("[vst] 下载文件为空: " + file_path);
            return give_up(FailureKind::InstallFailed, "the downloaded file is empty", false);
        }
        char mb[64];
        std::snprintf(mb, sizeof mb, "%.2f", static_cast<double>(size) / 1024.0 / 1024.0);
        log_line(std::string("[vst] 下载完成，文件大小: ") + mb + " MB");
        // One install at a time when the caller says so: waits here, the archive complete, and
        // gives up (deleting it) when the task is cancelled meanwhile.
        std::shared_ptr<void> my_turn;
        if (item.check.install_turn) {
            my_turn = item.check.install_turn(*self);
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
            return give_up(FailureKind::Other, lock_error, true);
        }
        pass_install_gate(file_path);
        // The install draws on the same disk budget as the download, and records the version it
        // puts in place under this same lease.
        ChangeContext context;
        context.space = claim.get();
        context.version = item.version;
        ChangeResult result = kind.install(file_path, item.name, item.install_path, context);
        fs::remove(file, ec);
        if (!result && !result.failure)
            result.failure.kind = FailureKind::InstallFailed;
        if (!result)
            self->note_failure(result.failure.kind, result.failure.text);
        // A lack of space reaches the user as such, with what to do next, not as a damaged install.
        on_end(result, !result && result.failure.kind == FailureKind::NoSpace);
    };
    task->start();
    return task;
}

// The callbacks of the download_and_install members, as they were before results: a completion
// with a yes or no, or an error in words.
EndFn as_callbacks(VSTManager::CompleteFn on_complete, VSTManager::ErrorFn on_error)
{
    return [on_complete, on_error](const ChangeResult &result, bool as_error) {
        if (as_error) {
            if (on_error)
                on_error(result.failure.text);
        } else if (on_complete) {
            on_complete(result.ok);
        } else {
            log_line("[vst] 警告: on_complete 回调为 None");
        }
    };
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

std::shared_ptr<DownloadTask> download_and_change(const ItemKind &kind, const ItemDownload &item, VSTManager::ProgressFn on_progress,
                                                  DownloadEndFn on_end)
{
    return start_pipeline(kind, item, std::move(on_progress), std::move(on_end));
}

std::shared_ptr<DownloadTask> VSTManager::download_and_install(const std::string &plugin_name,
                                                               const std::string &download_url, ProgressFn on_progress,
                                                               CompleteFn on_complete, ErrorFn on_error,
                                                               long long max_bytes, const ArchiveCheck &check)
{
    ItemDownload item{plugin_name, {}, download_url, {}, max_bytes, check};
    return start_pipeline(kind_of(ownership::Kind::Plugin), item, std::move(on_progress), as_callbacks(std::move(on_complete), std::move(on_error)));
}

std::shared_ptr<DownloadTask> VSTManager::download_and_install_data(const std::string &data_name,
                                                                    const std::string &download_url,
                                                                    const std::string &install_path,
                                                                    ProgressFn on_progress, CompleteFn on_complete,
                                                                    ErrorFn on_error, long long max_bytes,
                                                                    const ArchiveCheck &check)
{
    ItemDownload item{data_name, install_path, download_url, {}, max_bytes, check};
    return start_pipeline(kind_of(ownership::Kind::Data), item, std::move(on_progress), as_callbacks(std::move(on_complete), std::move(on_error)));
}

} // namespace kestrio
