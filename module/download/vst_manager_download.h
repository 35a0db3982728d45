#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "module/engine/failure.h"
#include "module/engine/item_kind.h"
#include "module/engine/vst_manager.h"
#include "module/engine/vst_manager_download_partials.h"

namespace kestrio::platform {
class SpaceClaim;
}

namespace kestrio {

// One HTTP download on a background thread of its own, into "<save_path>.download" and then moved
// to `save_path`. A temporary file found at start is continued with a range request. Passing faults
// (a reset, a stall, a 5xx or 429 answer to a continuation) are retried in place.
class DownloadTask : public std::enable_shared_from_this<DownloadTask>
{
public:
    // Reads of the body, as callers see them: a progress call follows each.
    static constexpr std::size_t READ_SIZE = 8192;

    static std::shared_ptr<DownloadTask> create(std::string url, std::string save_path);

    // The time-out and retry waits that new tasks start with (tests shorten them).
    static void set_defaults(std::chrono::milliseconds timeout, std::vector<std::chrono::milliseconds> retry_delays);

    std::string url;
    std::string save_path;
    std::string temp_path;

    std::function<void(double)> on_progress;
    std::function<void(const std::string &)> on_complete;
    std::function<void(const std::string &)> on_error;

    // Connect time-out and the longest wait for the next bytes.
    std::chrono::milliseconds timeout{30000};
    // Waits before the retries of a passing fault.
    std::vector<std::chrono::milliseconds> retry_delays{std::chrono::seconds(1), std::chrono::seconds(2),
                                                        std::chrono::seconds(4)};

    // Most bytes accepted when the server announces no length (0: DEFAULT_MAX_BYTES); an announced
    // length is a cap of its own.
    long long max_bytes = 0;
    static constexpr long long DEFAULT_MAX_BYTES = 8ll << 30;

    // What the finished file must be, when known (empty, 0: not checked): its lower-case hex SHA-256,
    // worked out while the bytes arrive, and its length. A file that differs is deleted and the
    // task fails with DAMAGED_TEXT.
    std::string expected_sha256;
    long long expected_bytes = 0;
    static constexpr const char *DAMAGED_TEXT = "archive damaged (checksum)";

    // Runs first on the task's thread (the pipeline takes the installation lock there, waiting while
    // another process holds it); what it returns is kept until the thread ends. Nothing returned
    // ends the task at once: it has reported why itself, or a stop was asked for.
    std::function<std::shared_ptr<void>(DownloadTask &)> prepare;
    // The disk budget this download (and the install after it) draws on; one of its own when none.
    std::shared_ptr<platform::SpaceClaim> space;
    // The archive will be unpacked next to it: its length is claimed a second time for that, until
    // the archive's declared contents are known.
    bool claim_for_install = false;
    // Claimed ahead in steps when the server announces no length.
    static constexpr long long CLAIM_STEP = 16ll << 20;

    double progress() const;
    bool is_downloading() const { return _running.load(); }
    bool is_paused() const { return _paused.load(); }
    // True while a pause holds the transfer: no byte is written until it is resumed.
    bool is_held() const { return _held.load(); }
    // True while the task waits for another program that is changing the installation.
    bool is_waiting() const { return _waiting.load(); }
    void set_waiting(bool waiting) { _waiting = waiting; }
    // A cancel or a retire was asked for.
    bool stop_requested() const { return _stop_requested() != Stop::None; }
    long long downloaded() const { return _downloaded.load(); }
    // Why the task failed, noted where it failed before on_error (or an install's on_complete with
    // false) is called; the first note of a run stands.
    Failure failure() const;
    void note_failure(FailureKind kind, const std::string &text);
    long long total() const { return _total.load(); }

    void start();
    void pause() { _paused = true; }
    void resume() { _paused = false; }
    void cancel();

    // Ends the download without a callback and keeps the temporary file, so that another task can
    // continue it; returns once the thread has ended (or at once when none runs).
    void retire();

    // Blocks until the current thread (if any) has ended; false when `limit` passed first.
    bool wait_finished(std::chrono::milliseconds limit) const;

    void _download();

private:
    DownloadTask(std::string url, std::string save_path);

    enum class Stop { None, Cancelled, Retired };
    // One run of _download, in named steps (response, body, classify, verify).
    class Transfer;
    Stop _stop_requested() const;
    // Sleeps in steps of 100 ms; false when a stop was requested meanwhile.
    bool _nap(std::chrono::milliseconds total) const;

    std::atomic<bool> _running{false};
    std::atomic<bool> _paused{false};
    std::atomic<bool> _held{false};
    std::atomic<bool> _waiting{false};
    std::atomic<bool> _cancelled{false};
    std::atomic<bool> _retired{false};
    std::atomic<long long> _downloaded{0};
    std::atomic<long long> _total{0};

    mutable std::mutex _failure_mutex;
    Failure _failure;
    mutable std::mutex _done_mutex;
    mutable std::condition_variable _done;
};

// One item to download, then to install by its kind on the task's thread.
struct ItemDownload
{
    std::string name;
    std::string install_path; // data packs: the catalogue's folder
    std::string url;
    // The version the archive holds: recorded by the install, under its hold of the lock.
    std::string version;
    // Bounds a download whose server announces no length (0: the task's default).
    long long max_bytes = 0;
    ArchiveCheck check;
};

// How a download and its install ended, on the task's thread: the result, and whether it is told as
// an error (the download failed, or there was no space for the install) rather than as an install
// that failed. Never called after a cancel.
using DownloadEndFn = std::function<void(const ChangeResult &result, bool as_error)>;

// Downloads the item's archive, then installs it by its kind on the task's thread, on the download's
// disk budget.
std::shared_ptr<DownloadTask> download_and_change(const ItemKind &kind, const ItemDownload &item,
                                                  std::function<void(double)> on_progress, DownloadEndFn on_end);

// Downloads in the caller's thread straight to `save_path`; the saved path, or no value after the
// "[vst] 下载失败: {error}" line.
std::optional<std::string> sync_download(const std::string &url, const std::string &save_path,
                                         const std::function<void(double)> &on_progress = {});

} // namespace kestrio
