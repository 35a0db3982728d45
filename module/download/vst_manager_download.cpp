#include "module/download/vst_manager_download.h"


#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "module/engine/vst_manager_staging.h"
#include "platform/digest.h"
#include "platform/disk_space.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/threads.h"

namespace kestrio {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string expand_home(const std::string &path)
{
    if (!path.empty() && path[0] == '~' && (path.size() == 1 || path[1] == '/' || path[1] == '\\'))
        return platform::path_text(platform::home_dir()) + path.substr(1);
    return path;
}

std::optional<long long> whole_number(const std::string &text)
{
    if (text.empty() || text.size() > 18)
        return std::nullopt;
    long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

// "bytes <first>-<last>/<length or *>": the first byte and the full length (0 when unknown).
bool parse_content_range(const std::string &value, long long &first, long long &length)
{
    const std::string prefix = "bytes ";
    if (value.rfind(prefix, 0) != 0)
        return false;
    const auto dash = value.find('-', prefix.size());
    const auto slash = value.find('/', prefix.size());
    if (dash == std::string::npos || slash == std::string::npos || dash > slash)
        return false;
    const auto f = whole_number(value.substr(prefix.size(), dash - prefix.size()));
    if (!f)
        return false;
    first = *f;
    const auto len = whole_number(value.substr(slash + 1));
    length = len ? *len : 0;
    return true;
}

// A validator the server may be asked to match with If-Range: a strong ETag, else Last-Modified.
std::string validator_of(const platform::HttpResponse &r)
{
    const std::string etag = r.header("ETag");
    if (!etag.empty() && etag.rfind("W/", 0) != 0)
        return etag;
    return r.header("Last-Modified");
}

FailureKind errno_kind(int err)
{
    if (err == EACCES || err == EPERM || err == EROFS)
        return FailureKind::Permission;
    return err == ENOSPC ? FailureKind::NoSpace : FailureKind::Other;
}

std::string errno_text(const std::string &what, const std::string &path)
{
    return what + " '" + path + "': " + std::strerror(errno);
}

struct FileCloser
{
    void operator()(std::FILE *f) const
    {
        if (f)
            std::fclose(f);
    }
};

} // namespace

namespace {

struct Defaults
{
    std::mutex mutex;
    std::chrono::milliseconds timeout{30000};
    std::vector<std::chrono::milliseconds> retry_delays{1s, 2s, 4s};
};

Defaults &defaults()
{
    static auto *d = new Defaults;
    return *d;
}

} // namespace

void DownloadTask::set_defaults(std::chrono::milliseconds t, std::vector<std::chrono::milliseconds> delays)
{
    std::lock_guard lock(defaults().mutex);
    defaults().timeout = t;
    defaults().retry_delays = std::move(delays);
}

std::shared_ptr<DownloadTask> DownloadTask::create(std::string url, std::string save_path)
{
    auto task = std::shared_ptr<DownloadTask>(new DownloadTask(std::move(url), std::move(save_path)));
    std::lock_guard lock(defaults().mutex);
    task->timeout = defaults().timeout;
    task->retry_delays = defaults().retry_delays;
    return task;
}

DownloadTask::DownloadTask(std::string u, std::string s)
    : url(std::move(u)), save_path(expand_home(s)), temp_path(save_path + ".download")
{
}

double DownloadTask::progress() const
{
    const long long total = _total.load();
    if (total <= 0)
        return 0.0;
    return std::min(static_cast<double>(_downloaded.load()) / static_cast<double>(total), 1.0);
}

void DownloadTask::start()
{
    bool expected = false;
    if (!_running.compare_exchange_strong(expected, true))
        return;
    _paused = false;
    _cancelled = false;
    _retired = false;
    {
        std::lock_guard lock(_failure_mutex);
        _failure = {};
    }
    auto self = shared_from_this();
    platform::start_background([self]() {
        self->_download();
        {
            std::lock_guard lock(self->_done_mutex);
            self->_running = false;
        }
        self->_done.notify_all();
    });
}

void DownloadTask::cancel()
{
    _cancelled = true;
    _paused = false;
}

void DownloadTask::retire()
{
    _retired = true;
    _paused = false;
    wait_finished(std::chrono::hours(1));
}

bool DownloadTask::wait_finished(std::chrono::milliseconds limit) const
{
    std::unique_lock lock(_done_mutex);
    return _done.wait_for(lock, limit, [this] { return !_running.load(); });
}

DownloadTask::Stop DownloadTask::_stop_requested() const
{
    if (_cancelled)
        return Stop::Cancelled;
    if (_retired)
        return Stop::Retired;
    return Stop::None;
}

bool DownloadTask::_nap(std::chrono::milliseconds total) const
{
    const auto until = std::chrono::steady_clock::now() + total;
    while (std::chrono::steady_clock::now() < until) {
        if (_stop_requested() != Stop::None)
            return false;
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
            100ms, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()) + 1ms));
    }
    return _stop_requested() == Stop::None;
}

namespace {

// How one request of the download ended.
struct Attempt
{
    enum Outcome { Completed, Stopped, Failed } outcome = Failed;
    bool retryable = false;
    bool paused = false; // a pause happened during it
    std::optional<std::chrono::seconds> retry_after;
    std::string error;
    // Known where the failure is found, never worked out from its text.
    FailureKind kind = FailureKind::Other;
    std::exception_ptr callback_failure;
};

} // namespace

Failure DownloadTask::failure() const
{
    std::lock_guard lock(_failure_mutex);
    return _failure;
}

void DownloadTask::note_failure(FailureKind kind, const std::string &text)
{
    std::lock_guard lock(_failure_mutex);
    if (!_failure)
        _failure = {kind, text};
}

// One run of a task: the attempts, the retries between them, the check of the finished archive and
// the hand-over. Each step is a member; what they share is the run's state below.
class DownloadTask::Transfer
{
public:
    Transfer(DownloadTask &task, std::shared_ptr<platform::SpaceClaim> claim)
        : t(task), claim(std::move(claim)), temp(platform::path_from_text(task.temp_path)),
          validator(platform::path_from_text(task.temp_path + ".validator")), temp_dir(temp.parent_path()),
          claim_device(platform::SpaceClaim::device_of(temp_dir)), checking(!task.expected_sha256.empty())
    {
        // Only a checked download starts the hashing thread.
        if (checking)
            hasher.emplace(temp);
    }

    void run();

private:
    // What one attempt found out while its response and body came in.
    struct Receiving
    {
        long long existing = 0;    // bytes on disk when it began
        long long resume_from = 0; // where the request asked to continue (0: the whole resource)
        long long cap = 0;
        std::unique_ptr<std::FILE, FileCloser> out;
        bool restart_whole = false;
        bool permanent = false;
        // How far the claim on the disk budget reaches, and the bytes written since it last heard.
        long long claimed_to = 0;
        unsigned long long unreported = 0;
        std::optional<std::string> error;
        FailureKind kind = FailureKind::Other;
        Attempt attempt;

        platform::BodyAction fail(std::string text, FailureKind why = FailureKind::Other, bool for_good = false)
        {
            error = std::move(text);
            kind = why;
            permanent = permanent || for_good;
            return platform::BodyAction::Abort;
        }
    };

    Attempt attempt();
    platform::HttpRequest request_for(Receiving &rx) const;
    platform::BodyAction response(Receiving &rx, const platform::HttpResponse &r);
    platform::BodyAction body(Receiving &rx, std::string_view chunk);
    // Writes `span` and lets the digest read it; false (with the reason in `rx`) when it cannot be written.
    bool write_span(Receiving &rx, std::string_view span);
    // Why the next `piece` may not be taken (past a bound, no room to claim); none when it may.
    std::optional<platform::BodyAction> refuse_piece(Receiving &rx, std::string_view piece);
    // Holds the body while the task is paused; false when a stop came meanwhile.
    bool hold_while_paused(Receiving &rx);
    Attempt classify(Receiving &rx, const platform::HttpResponse &r);
    // True when the archive is what the catalogue says (or nothing is said of it).
    bool verify();
    void finish();
    void fail(FailureKind kind, const std::string &text);

    // The digest covers the file's first `length` bytes from here on: a file continued from an
    // earlier attempt or run is hashed from its start, one continued by this run goes on as it was.
    void hash_prefix(long long length);
    // Only the program's own partial file goes: something else under its name is left as it is.
    void remove_partial();
    // A partial without the server's validator can never be continued: it only takes room.
    void drop_unresumable();
    // A cancel ends without callbacks, but a temporary file that cannot be removed is reported: it
    // would stay on the user's disk.
    void discard_after_cancel();

    DownloadTask &t;
    const std::shared_ptr<platform::SpaceClaim> claim;
    const fs::path temp;
    const fs::path validator;
    const fs::path temp_dir;
    const std::string claim_device;
    // The digest of what the temporary file holds, following the file as it is written.
    const bool checking;
    std::optional<platform::FileSha256> hasher;
};

void DownloadTask::_download()
{
    std::shared_ptr<void> guard;
    if (prepare) {
        guard = prepare(*this);
        if (!guard)
            return;
    }
    const std::shared_ptr<platform::SpaceClaim> claim = space ? space : std::make_shared<platform::SpaceClaim>();
    // Nothing stays claimed once the task has ended, however it ended.
    struct ClaimEnd
    {
        platform::SpaceClaim &claim;
        ~ClaimEnd() { claim.clear(); }
    } claim_end{*claim};
    {
        std::error_code ec;
        const fs::path dir = platform::path_from_text(temp_path).parent_path();
        if (!dir.empty())
            fs::create_directories(dir, ec);
        if (ec)
            return;
    }
    Transfer(*this, claim).run();
}

void DownloadTask::Transfer::remove_partial()
{
    std::error_code ec;
    if (platform::is_regular_or_absent(temp))
        fs::remove(temp, ec);
    fs::remove(validator, ec);
}

void DownloadTask::Transfer::drop_unresumable()
{
    std::error_code ec;
    if (!fs::exists(validator, ec) && platform::is_regular_or_absent(temp))
        fs::remove(temp, ec);
}

void DownloadTask::Transfer::discard_after_cancel()
{
    std::error_code ec;
    fs::remove(temp, ec);
    std::error_code ignore;
    fs::remove(validator, ignore);
    if (ec && t.on_error)
        t.on_error("cannot remove '" + t.temp_path + "': " + ec.message());
}

void DownloadTask::Transfer::hash_prefix(long long length)
{
    if (!checking || hasher->written() == length)
        return;
    hasher->restart();
    hasher->written(length);
}

platform::HttpRequest DownloadTask::Transfer::request_for(Receiving &rx) const
{
    platform::HttpRequest request;
    request.url = t.url;
    request.connect_timeout = t.timeout;
    request.read_timeout = t.timeout;
    request.headers = {{"User-Agent", "Kestrio-Studio/1.0"}};
    // Large receive buffers for throughput; callers still see reads of at most READ_SIZE.
    request.buffer_size = 512 * 1024;
    rx.resume_from = rx.existing;
    if (rx.existing > 0) {
        // Without the validator the server sent, a newer file could be joined to an older one's
        // beginning: start again instead.
        const auto v = platform::read_file(validator);
        if (v.ok && !v.bytes.empty()) {
            request.headers.emplace_back("Range", "bytes=" + std::to_string(rx.existing) + "-");
            request.headers.emplace_back("If-Range", v.bytes);
        } else {
            rx.resume_from = 0;
        }
    }
    return request;
}

Attempt DownloadTask::Transfer::attempt()
{
    Receiving rx;
    std::error_code ec;
    const auto on_disk = fs::file_size(temp, ec);
    rx.existing = ec ? 0 : static_cast<long long>(on_disk);
    rx.cap = t.max_bytes > 0 ? t.max_bytes : DEFAULT_MAX_BYTES;
    const platform::HttpRequest request = request_for(rx);

    platform::HttpHandlers h;
    h.on_response = [&](const platform::HttpResponse &r) { return response(rx, r); };
    h.on_body = [&](std::string_view chunk) { return body(rx, chunk); };
    h.on_tick = [&]() {
        if (t._paused)
            rx.attempt.paused = true;
        return t._stop_requested() != Stop::None ? platform::BodyAction::Abort : platform::BodyAction::Continue;
    };
    const platform::HttpResponse r = platform::http_get(request, h);
    if (rx.out && std::fclose(rx.out.release()) != 0 && !rx.error) {
        const int err = errno;
        rx.error = errno_text("cannot write", t.temp_path);
        rx.kind = errno_kind(err);
    }
    return classify(rx, r);
}

platform::BodyAction DownloadTask::Transfer::response(Receiving &rx, const platform::HttpResponse &r)
{
    long long first = 0;
    long long length = 0;
    const char *mode = "wb";
    if (r.status == 206 && rx.resume_from > 0) {
        if (!parse_content_range(r.header("Content-Range"), first, length) || first != rx.existing) {
            rx.restart_whole = true;
            return rx.fail("the server answered with another range: " + r.header("Content-Range"));
        }
        t._downloaded = rx.existing;
        t._total = length;
        mode = "ab";
        hash_prefix(rx.existing);
    } else {
        // The whole resource: never appended behind what an earlier attempt left.
        const std::string cl = r.header("Content-Length");
        std::optional<long long> announced;
        if (!cl.empty()) {
            announced = whole_number(cl);
            if (!announced)
                return rx.fail("invalid Content-Length: " + cl);
        }
        t._downloaded = 0;
        t._total = announced.value_or(0);
        if (checking)
            hasher->restart();
        const std::string v = validator_of(r);
        std::error_code ignore;
        if (v.empty())
            fs::remove(validator, ignore);
        else
            platform::write_file_atomic(validator, v);
    }
    // An announced length is a bound of its own (the cap is for bodies without one); one that
    // differs from the catalogue's is another file than the catalogue names.
    if (t._total > 0 && t.expected_bytes > 0 && t._total != t.expected_bytes) {
        platform::log_line("[vst] 压缩包校验失败: " + t.url + ": 应为 " + std::to_string(t.expected_bytes)
                           + " bytes，服务器声明 " + std::to_string(t._total.load()) + " bytes");
        return rx.fail(DAMAGED_TEXT, FailureKind::Damaged, true);
    }
    // A FIFO or a device in the partial file's place would hold the open for ever.
    if (!platform::is_regular_or_absent(temp))
        return rx.fail("cannot write '" + t.temp_path + "': it is not a regular file", FailureKind::Other, true);
    // The bytes still to come (and, for an install, room to unpack them), claimed on the disk
    // budget shared with every other operation before a byte is written; without a length, a first
    // step, and more as they arrive.
    const long long total = t._total.load();
    const unsigned long long need =
        total > 0 ? static_cast<unsigned long long>(std::max(0LL, total - t._downloaded) + (t.claim_for_install ? total : 0))
                  : static_cast<unsigned long long>(CLAIM_STEP);
    if (const auto lacking = claim->set(temp_dir, need))
        return rx.fail(*lacking, FailureKind::NoSpace, true);
    rx.claimed_to = total > 0 ? total : t._downloaded + CLAIM_STEP;
    rx.out.reset(platform::open_file(temp, mode));
    if (!rx.out) {
        const int err = errno;
        return rx.fail(errno_text("cannot open", t.temp_path), errno_kind(err));
    }
    // The received blocks are large already: they go to the system as they are, without a copy into
    // a buffer of ours, and are in the file (for the digest to read) once written.
    std::setvbuf(rx.out.get(), nullptr, _IONBF, 0);
    return platform::BodyAction::Continue;
}

bool DownloadTask::Transfer::write_span(Receiving &rx, std::string_view span)
{
    if (span.empty())
        return true;
    if (std::fwrite(span.data(), 1, span.size(), rx.out.get()) != span.size()) {
        const int err = errno;
        rx.fail(errno_text("cannot write", t.temp_path), errno_kind(err));
        if (err == ENOSPC) {
            const auto free = platform::free_space_of(temp_dir);
            rx.fail(platform::no_space_text(temp_dir,
                                            static_cast<unsigned long long>(std::max(0LL, t._total - t._downloaded))
                                                + platform::SPACE_RESERVE,
                                            free ? free->available : 0),
                    FailureKind::NoSpace, true);
        }
        return false;
    }
    rx.unreported += span.size();
    if (rx.unreported >= (256u << 10)) {
        claim->wrote_on(claim_device, rx.unreported);
        rx.unreported = 0;
    }
    if (checking)
        hasher->written(hasher->written() + static_cast<long long>(span.size()));
    return true;
}

std::optional<platform::BodyAction> DownloadTask::Transfer::refuse_piece(Receiving &rx, std::string_view piece)
{
    const long long after = t._downloaded + static_cast<long long>(piece.size());
    // Never past the announced length, nor past the cap when none was announced: an endless body
    // must not fill the disk.
    const long long limit = t._total > 0 ? t._total.load() : rx.cap;
    if (t._total <= 0 && t.expected_bytes > 0 && after > t.expected_bytes)
        return rx.fail(DAMAGED_TEXT, FailureKind::Damaged, true);
    if (after > limit)
        return rx.fail(t._total > 0 ? "the server sent more than the " + std::to_string(t._total.load()) + " bytes it announced"
                                    : "the download passed " + platform::bytes_text(static_cast<unsigned long long>(rx.cap))
                                          + " without an end",
                       FailureKind::Other, true);
    if (t._total <= 0 && after > rx.claimed_to) {
        // No end announced: the claim grows ahead of the bytes, and the download stops before the
        // disk's reserve is reached.
        if (const auto lacking = claim->grow(temp_dir, static_cast<unsigned long long>(CLAIM_STEP)))
            return rx.fail(*lacking, FailureKind::NoSpace, true);
        rx.claimed_to += CLAIM_STEP;
    }
    return std::nullopt;
}

bool DownloadTask::Transfer::hold_while_paused(Receiving &rx)
{
    t._held = true;
    while (t._paused) {
        rx.attempt.paused = true;
        if (t._stop_requested() != Stop::None) {
            t._held = false;
            return false;
        }
        std::this_thread::sleep_for(100ms);
    }
    t._held = false;
    return true;
}

platform::BodyAction DownloadTask::Transfer::body(Receiving &rx, std::string_view chunk)
{
    // The checks and the counts go by reads of at most READ_SIZE; what they let through is written
    // in one piece, before anything else looks at the file: one write of each received block
    // instead of one per read.
    const std::string_view received = chunk;
    std::size_t written_to = 0;
    const auto write_through = [&](std::size_t upto) {
        if (upto <= written_to)
            return true;
        if (!write_span(rx, received.substr(written_to, upto - written_to)))
            return false;
        written_to = upto;
        return true;
    };
    const auto taken = [&] { return static_cast<std::size_t>(chunk.data() - received.data()); };
    // Stopped before the current read: what came before it is kept, unless the body is refused
    // anyway (its partial goes, and the reason stays the refusal's).
    const auto stop_here = [&]() {
        if (!rx.error)
            write_through(taken());
        return platform::BodyAction::Abort;
    };
    while (!chunk.empty()) {
        if (t._stop_requested() != Stop::None)
            return stop_here();
        // Paused: nothing is read, and the time-out does not run meanwhile.
        if (t._paused) {
            if (!write_through(taken()))
                return platform::BodyAction::Abort;
            if (!hold_while_paused(rx))
                return stop_here();
        }
        const auto piece = chunk.substr(0, READ_SIZE);
        if (refuse_piece(rx, piece))
            return stop_here();
        t._downloaded += static_cast<long long>(piece.size());
        chunk.remove_prefix(piece.size());
        if (t.on_progress) {
            if (!write_through(taken()))
                return platform::BodyAction::Abort;
            try {
                t.on_progress(t.progress());
            } catch (...) {
                rx.attempt.callback_failure = std::current_exception();
                return stop_here();
            }
        }
    }
    if (!write_through(received.size()))
        return platform::BodyAction::Abort;
    return platform::BodyAction::Continue;
}

Attempt DownloadTask::Transfer::classify(Receiving &rx, const platform::HttpResponse &r)
{
    Attempt a = std::move(rx.attempt);
    if (t._stop_requested() != Stop::None) {
        a.outcome = Attempt::Stopped;
        return a;
    }
    if (a.callback_failure)
        return a;
    if (rx.error) {
        a.error = *rx.error;
        a.kind = rx.kind;
        if (rx.permanent) {
            // Nothing of a body past its bounds is kept, nor a partial that failed for space: it
            // would hold the very room the next try needs.
            remove_partial();
            return a;
        }
        if (rx.restart_whole) {
            remove_partial();
            a.retryable = true;
        }
        return a;
    }
    if (r.ok()) {
        if (t._total > 0 && t._downloaded < t._total) {
            a.error = "the body ended after " + std::to_string(t._downloaded.load()) + " of " + std::to_string(t._total.load())
                      + " bytes";
            a.retryable = true;
            return a;
        }
        a.outcome = Attempt::Completed;
        return a;
    }
    a.error = r.error;
    a.kind = r.failure == platform::HttpFailure::Status ? (r.status == 404 || r.status == 410 ? FailureKind::NotFound : FailureKind::Server)
             : r.failure == platform::HttpFailure::BeforeResponse ? FailureKind::Offline
                                                                   : FailureKind::Stalled;
    if (r.permanent)
        return a;
    std::error_code size_ec;
    const bool continuing = fs::file_size(temp, size_ec) > 0 && !size_ec;
    switch (r.failure) {
    case platform::HttpFailure::Status:
        if (r.status == 416 && rx.resume_from > 0) {
            // What is on disk does not fit the resource any more: start it anew.
            remove_partial();
            a.retryable = true;
        } else if (continuing && (r.status >= 500 || r.status == 429)) {
            a.retryable = true;
            if (const auto after = whole_number(r.header("Retry-After")); after && *after <= 60)
                a.retry_after = std::chrono::seconds(*after);
        }
        break;
    case platform::HttpFailure::Other:
        a.retryable = true;
        break;
    case platform::HttpFailure::BeforeResponse:
        a.retryable = continuing;
        break;
    case platform::HttpFailure::None:
        break;
    }
    return a;
}

bool DownloadTask::Transfer::verify()
{
    if (!checking && t.expected_bytes <= 0)
        return true;
    // A damaged or swapped archive never reaches the install: it is deleted, and a new start
    // fetches it whole.
    std::error_code ec;
    const auto size = fs::file_size(temp, ec);
    const long long length = ec ? -1 : static_cast<long long>(size);
    bool whole = t.expected_bytes <= 0 || length == t.expected_bytes;
    std::string computed;
    if (whole && checking) {
        hash_prefix(length);
        computed = hasher->hex(length);
        whole = !computed.empty() && computed == t.expected_sha256;
    }
    if (whole)
        return true;
    // Both sides, for whoever compares the archive with the catalogue.
    platform::log_line("[vst] 压缩包校验失败: " + t.url + ": 应为 " + (t.expected_sha256.empty() ? std::string("-") : t.expected_sha256)
                       + " (" + (t.expected_bytes > 0 ? std::to_string(t.expected_bytes) : std::string("-")) + " bytes)，实为 "
                       + (computed.empty() ? std::string("-") : computed) + " (" + std::to_string(length) + " bytes)");
    remove_partial();
    return false;
}

void DownloadTask::Transfer::finish()
{
    std::error_code ec;
    fs::rename(temp, platform::path_from_text(t.save_path), ec);
    if (ec)
        throw std::runtime_error("cannot move '" + t.temp_path + "' to '" + t.save_path + "': " + ec.message());
    fs::remove(validator, ec);
    if (t.on_complete)
        t.on_complete(t.save_path);
}

void DownloadTask::Transfer::fail(FailureKind kind, const std::string &text)
{
    drop_unresumable();
    t.note_failure(kind, text);
    if (t.on_error && t._stop_requested() != Stop::Cancelled)
        t.on_error(text);
}

void DownloadTask::Transfer::run()
{
    try {
        std::size_t retries = 0;
        while (true) {
            Attempt a = attempt();
            if (a.callback_failure)
                std::rethrow_exception(a.callback_failure);
            if (a.outcome == Attempt::Stopped) {
                if (t._stop_requested() == Stop::Cancelled)
                    discard_after_cancel();
                return;
            }
            if (a.outcome == Attempt::Completed)
                break;
            // A fault right after a long pause is the pause's doing, not the server's.
            if (a.paused)
                retries = 0;
            if (!a.retryable || retries >= t.retry_delays.size()) {
                t.note_failure(a.kind, a.error);
                throw std::runtime_error(a.error);
            }
            const auto wait = a.retry_after ? std::chrono::duration_cast<std::chrono::milliseconds>(*a.retry_after)
                                            : t.retry_delays[retries];
            ++retries;
            if (!t._nap(wait)) {
                if (t._stop_requested() == Stop::Cancelled)
                    discard_after_cancel();
                return;
            }
        }
        // A cancel that came as the last bytes arrived still ends the task silently.
        if (t._stop_requested() == Stop::Cancelled) {
            discard_after_cancel();
            return;
        }
        if (!verify()) {
            t.note_failure(FailureKind::Damaged, DAMAGED_TEXT);
            throw std::runtime_error(DAMAGED_TEXT);
        }
        finish();
    } catch (const platform::NoSpace &e) {
        fail(FailureKind::NoSpace, e.what());
    } catch (const std::exception &e) {
        // The kind noted where the failure was found stays; the words are the error's.
        fail(FailureKind::Other, e.what());
    } catch (...) {
        fail(FailureKind::Other, "unknown failure");
    }
}

std::optional<std::string> sync_download(const std::string &url, const std::string &save_path,
                                         const std::function<void(double)> &on_progress)
{
    const std::string path = expand_home(save_path);
    const fs::path dir = platform::path_from_text(path).parent_path();
    if (!dir.empty())
        fs::create_directories(dir);
    std::unique_ptr<std::FILE, FileCloser> out;
    try {
        long long total = 0;
        long long count = 0;
        std::exception_ptr failure;
        platform::HttpRequest request;
        request.url = url;
        request.connect_timeout = 30s;
        request.read_timeout = 30s;
        request.headers = {{"User-Agent", "Kestrio-Studio/1.0"}};
        platform::HttpHandlers h;
        h.on_response = [&](const platform::HttpResponse &r) {
            const std::string cl = r.header("Content-Length");
            const auto n = whole_number(cl);
            if (!cl.empty() && !n) {
                failure = std::make_exception_ptr(std::runtime_error("invalid Content-Length: " + cl));
                return platform::BodyAction::Abort;
            }
            total = n.value_or(0);
            // Opened once there is an answer: a failed request leaves no empty file behind.
            out.reset(platform::open_file(platform::path_from_text(path), "wb"));
            if (!out) {
                failure = std::make_exception_ptr(std::runtime_error(errno_text("cannot open", path)));
                return platform::BodyAction::Abort;
            }
            return platform::BodyAction::Continue;
        };
        h.on_body = [&](std::string_view chunk) {
            while (!chunk.empty()) {
                const auto piece = chunk.substr(0, DownloadTask::READ_SIZE);
                if (std::fwrite(piece.data(), 1, piece.size(), out.get()) != piece.size()) {
                    failure = std::make_exception_ptr(std::runtime_error(errno_text("cannot write", path)));
                    return platform::BodyAction::Abort;
                }
                count += static_cast<long long>(piece.size());
                chunk.remove_prefix(piece.size());
                if (on_progress) {
                    try {
                        on_progress(total > 0 ? static_cast<double>(count) / static_cast<double>(total) : 0.0);
                    } catch (...) {
                        failure = std::current_exception();
                        return platform::BodyAction::Abort;
                    }
                }
            }
            return platform::BodyAction::Continue;
        };
        const auto r = platform::http_get(request, h);
        if (failure)
            std::rethrow_exception(failure);
        if (!r.ok())
            throw std::runtime_error(r.error);
        if (!out || std::fclose(out.release()) != 0)
            throw std::runtime_error(errno_text("cannot write", path));
        return path;
    } catch (const std::exception &e) {
        if (out) {
            out.reset();
            std::error_code ignore;
            fs::remove(platform::path_from_text(path), ignore);
        }
        platform::log_line(std::string("[vst] 下载失败: ") + e.what());
        return std::nullopt;
    }
}

} // namespace kestrio
