/*
 * Performs blocking HTTP GETs through a libcurl loaded at run time and streams a success body to
 * the caller's handlers. http_get runs one transfer per hop on a single curl handle; the callbacks
 * parse headers, feed the body sink and watch the clock, and note in the hop's Transfer why they
 * ended it. http_get reads that note first and then either follows the redirect itself or turns
 * the result into a failure kind and message. Around this sit the choice of certificate
 * authorities and the translation of Windows proxy settings into libcurl's form. The test CA path
 * is shared between threads under a mutex.
 */
#include "platform/http.h"

#include "platform/files.h"
#include "platform/lazy_library.h"

#include <curl/curl.h>

#ifdef _WIN32
#include <windows.h>
#include <winhttp.h>
#endif

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace kestrio::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Guards test_ca_file(). Both objects are created on first use and never deleted, so a request
// still running on another thread during process exit does not meet a destroyed mutex or string.
std::mutex &ca_mutex()
{
    static auto *m = new std::mutex;
    return *m;
}

std::string &test_ca_file()
{
    static auto *s = new std::string;
    return *s;
}

// The functions of libcurl this unit calls, loaded with the library on the first request.
#define KESTRIO_CURL_FUNCTIONS(X) \
    X(global_init, curl_global_init) \
    X(url_cleanup, curl_url_cleanup) \
    X(url_set, curl_url_set) \
    X(url_get, curl_url_get) \
    X(url, curl_url) \
    X(free, curl_free) \
    X(easy_init, curl_easy_init) \
    X(easy_cleanup, curl_easy_cleanup) \
    X(slist_append, curl_slist_append) \
    X(slist_free_all, curl_slist_free_all) \
    X(easy_reset, curl_easy_reset) \
    X(easy_setopt, curl_easy_setopt) \
    X(easy_perform, curl_easy_perform) \
    X(easy_strerror, curl_easy_strerror)

// One function pointer for each entry of the list above. The same list declares the slots here and
// fills them in curl_lib, so a further libcurl function has to be added to the list before it can
// be called through this table.
struct CurlLibrary
{
    KESTRIO_CURL_FUNCTIONS(KESTRIO_LIBRARY_SLOT)
};

// Throws LibraryMissing when the library cannot be loaded (and tries again on the next call).
const CurlLibrary &curl_lib()
{
    return library_table<CurlLibrary>(KESTRIO_CURL_SONAME, "network", []([[maybe_unused]] LazyLibrary &library, CurlLibrary &table) {
        KESTRIO_CURL_FUNCTIONS(KESTRIO_LIBRARY_FILL)
        // Never cleaned up: transfers on detached threads may still run while the process exits.
        table.global_init(CURL_GLOBAL_DEFAULT);
    });
}

bool iequals(std::string_view a, std::string_view b)
{
    // The sizes are compared first because this form of std::equal reads as many characters from
    // `b` as `a` has. The casts matter too: tolower is undefined for a negative char, which a byte
    // above 0x7F can be.
    return a.size() == b.size()
           && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                  return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
              });
}

// Returns a view into the caller's text, so it is valid no longer than that text. Line ends are
// stripped at the back only, which is enough to reduce the "\r\n" that closes a header block to
// nothing.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// HTTP/2 carries no reason phrase: the standard one stands in for it in messages.
const char *standard_reason(long status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 412: return "Precondition Failed";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // An unlisted status gives an empty text, and the error message then ends after the number, as
    // in "HTTP 418".
    default: return "";
    }
}

// Other 3xx statuses, such as 300 and 304, are not followed; on_header ends them as a status
// error.
bool is_redirect_status(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// Why a callback ended the transfer. curl itself reports such an end with a general code, so this
// value is what lets http_get tell the cases apart; None means that no callback stopped it.
enum class Stop { None, Redirect, StatusError, HandlerAbort, Stalled, TooLarge, Deadline };

// State of one request (one hop of a redirect chain).
struct Transfer
{
    // Borrowed from the arguments of http_get, which outlive the transfer because the call blocks
    // until it is done.
    const HttpRequest *request = nullptr;
    const HttpHandlers *handlers = nullptr;
    HttpResponse response;
    // Set at the blank line that ends a final (not 1xx) header block; on_write refuses body bytes
    // before that.
    bool headers_done = false;
    bool connected = false;
    std::string location;
    Stop stop = Stop::None;
    Clock::time_point last_activity = Clock::now();
    // The far end of the clock stands for no deadline, so the comparison in on_xferinfo needs no
    // special case.
    Clock::time_point deadline = Clock::time_point::max();
    std::size_t body_bytes = 0;

    void touch() { last_activity = Clock::now(); }
};

// Called by curl with one header line at a time, line end included. A return value other than the
// number of bytes given makes curl fail the transfer, so `return 0` is how it is stopped, with
// `stop` set just before to say why.
size_t on_header(char *data, size_t size, size_t count, void *user)
{
    auto *t = static_cast<Transfer *>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    t->touch();
    if (line.substr(0, 5) == "HTTP/") {
        // A new status line: an interim (1xx) answer or the real one.
        t->response.headers.clear();
        t->response.reason.clear();
        t->location.clear();
        t->headers_done = false;
        const auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            auto rest = line.substr(sp + 1);
            // For "HTTP/1.1 404 Not Found" the rest after the first space is "404 Not Found",
            // giving status 404 and reason "Not Found". "HTTP/2 200 " leaves the reason empty, and
            // the blank line below fills in the standard one.
            t->response.status = std::strtol(std::string(rest.substr(0, 3)).c_str(), nullptr, 10);
            if (rest.size() > 3)
                t->response.reason = std::string(trim(rest.substr(3)));
        }
        return n;
    }
    if (trim(line).empty()) {
        const long status = t->response.status;
        if (t->response.reason.empty())
            t->response.reason = standard_reason(status);
        // An interim answer such as 100 ends here without setting headers_done; the next status
        // line clears what it left behind, and the handlers never see it.
        if (status >= 100 && status < 200)
            return n;
        t->headers_done = true;
        // Stopping here keeps the redirect's own body from being read. A redirect status without a
        // Location falls through to the status check and ends as an error.
        if (is_redirect_status(status) && !t->location.empty()) {
            t->stop = Stop::Redirect;
            return 0;
        }
        if (status < 200 || status >= 300) {
            t->stop = Stop::StatusError;
            return 0;
        }
        // Reached for 2xx only, before any body byte, so the handler can look at the status and
        // headers and still turn the body down.
        if (t->handlers->on_response && t->handlers->on_response(t->response) == BodyAction::Abort) {
            t->stop = Stop::HandlerAbort;
            return 0;
        }
        return n;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string name(trim(line.substr(0, colon)));
        std::string value(trim(line.substr(colon + 1)));
        if (iequals(name, "Location"))
            t->location = value;
        t->response.headers.emplace_back(std::move(name), std::move(value));
    }
    return n;
}

size_t on_write(char *data, size_t size, size_t count, void *user)
{
    auto *t = static_cast<Transfer *>(user);
    const size_t n = size * count;
    t->touch();
    // A return of 0 for a non-empty chunk makes curl fail the transfer, so no bytes reach the sink
    // before the headers are complete or after a stop was noted.
    if (!t->headers_done || t->stop != Stop::None)
        return 0;
    t->body_bytes += n;
    // Checked before the chunk is handed on, so the sink never receives more than the cap. With
    // max_body 100, chunks of 60 and 40 bytes pass; after 60, a chunk of 50 makes 110 and is
    // withheld, though the sink already has the first 60.
    if (t->request->max_body > 0 && t->body_bytes > t->request->max_body) {
        t->stop = Stop::TooLarge;
        return 0;
    }
    const bool abort = t->handlers->on_body && t->handlers->on_body(std::string_view(data, n)) == BodyAction::Abort;
    // The sink may have held the transfer (a pause); the read time-out counts from now.
    t->touch();
    if (abort) {
        t->stop = Stop::HandlerAbort;
        return 0;
    }
    return n;
}

// curl calls this once the connection is ready, TLS included, and before it sends the request.
int on_prereq(void *user, char *, char *, int, int)
{
    auto *t = static_cast<Transfer *>(user);
    // The read time-out counts from here; before this point the connect time-out rules.
    t->connected = true;
    t->touch();
    return CURL_PREREQFUNC_OK;
}

// curl calls this repeatedly during the transfer, about once a second even when no data moves, so
// a time-out may be noticed up to about that much late. A non-zero return aborts the transfer. The
// handler is asked first, so its abort takes precedence over a deadline or stall found in the same
// call.
int on_xferinfo(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto *t = static_cast<Transfer *>(user);
    if (t->handlers->on_tick && t->handlers->on_tick() == BodyAction::Abort) {
        t->stop = Stop::HandlerAbort;
        return 1;
    }
    if (Clock::now() > t->deadline) {
        t->stop = Stop::Deadline;
        return 1;
    }
    // Measures silence, not total time: with a read_timeout of 10000 ms, a chunk after 9 s starts
    // a new 10 s wait. Without the `connected` test a slow connection would be counted against the
    // read time-out.
    if (t->connected && Clock::now() - t->last_activity > t->request->read_timeout) {
        t->stop = Stop::Stalled;
        return 1;
    }
    return 0;
}

// Picks the curl codes that can mean the server never began to answer. CURLE_OPERATION_TIMEDOUT
// belongs here because the connect time-out is the only one given to curl; stalls and the deadline
// are found by on_xferinfo. A send error can also come later, so http_get additionally requires
// that no status was seen.
bool failed_before_response(CURLcode code)
{
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SEND_ERROR:
    case CURLE_OPERATION_TIMEDOUT:
        return true;
    default:
        return false;
    }
}

struct CurlUrlDeleter
{
    void operator()(CURLU *u) const { curl_lib().url_cleanup(u); }
};

// Strings returned by curl_url_get are allocated by libcurl and have to go back to its own free
// function, which may use another heap than this program's.
struct CurlFree
{
    void operator()(char *p) const { curl_lib().free(p); }
};

// Resolves a Location value against the current URL; no value for a malformed one.
bool resolve_location(const std::string &base, const std::string &location, std::string &out, std::string &scheme)
{
    std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_lib().url());
    if (!u || curl_lib().url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK)
        return false;
    // Setting a URL on a handle that already holds one resolves it as a relative reference: with
    // the base path /a/b, "c" becomes /a/c and "/d" becomes /d, while an absolute URL replaces the
    // base.
    if (curl_lib().url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK)
        return false;
    char *full = nullptr;
    char *sch = nullptr;
    if (curl_lib().url_get(u.get(), CURLUPART_URL, &full, 0) != CURLUE_OK)
        return false;
    // Takes ownership before the next call, so the early return below does not leak the string.
    std::unique_ptr<char, CurlFree> full_owner(full);
    if (curl_lib().url_get(u.get(), CURLUPART_SCHEME, &sch, 0) != CURLUE_OK)
        return false;
    std::unique_ptr<char, CurlFree> sch_owner(sch);
    out = full;
    scheme = sch;
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    return true;
}

std::string scheme_of(const std::string &url)
{
    const auto p = url.find("://");
    std::string s = p == std::string::npos ? std::string() : url.substr(0, p);
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The entries of a Windows proxy setting, separated by ';' or white space.
std::vector<std::string_view> setting_entries(std::string_view text)
{
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // Runs one step past the end so that the last entry is closed like the others. In "a; b" the
    // ';' closes "a", the blank after it yields an empty entry that is dropped, and the end closes
    // "b".
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ';' || text[i] == ' ' || text[i] == '\t') {
            if (const auto entry = trim(text.substr(start, i - start)); !entry.empty())
                out.push_back(entry);
            start = i + 1;
        }
    }
    return out;
}

#ifdef _WIN32
std::string utf8_of(const wchar_t *wide)
{
    std::string out;
    if (!wide)
        return out;
    // The length -1 means up to and including the terminator, so the count includes it: L"ab"
    // gives n = 3 and a string of 2. The second call writes its zero onto the string's own
    // terminator. A count of 0 (failure) or 1 (empty text) leaves the result empty.
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (n > 1) {
        out.resize(static_cast<std::size_t>(n - 1));
        ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
    }
    return out;
}

// The user's Internet settings' proxy for this scheme and its bypass list, unless the environment
// names a proxy (libcurl then follows the environment, as everywhere).
std::pair<std::string, std::string> system_proxy(const std::string &scheme)
{
    // An empty pair makes set_options leave the proxy options alone, and that is what lets libcurl
    // read the environment. Upper-case HTTP_PROXY is not listed because libcurl ignores that one.
    for (const char *name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        if (!env(name).empty())
            return {};
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!::WinHttpGetIEProxyConfigForCurrentUser(&config))
        return {};
    const std::string setting = utf8_of(config.lpszProxy), bypass = utf8_of(config.lpszProxyBypass);
    // The caller owns all the strings of the configuration, including the one not read here; the
    // two that are needed were copied above.
    for (wchar_t *owned : {config.lpszProxy, config.lpszProxyBypass, config.lpszAutoConfigUrl})
        if (owned)
            ::GlobalFree(owned);
    const std::string proxy = proxy_from_setting(setting, scheme);
    return proxy.empty() ? std::pair<std::string, std::string>() : std::pair(proxy, no_proxy_from_setting(bypass));
}
#endif

struct CurlEasyDeleter
{
    void operator()(CURL *c) const { curl_lib().easy_cleanup(c); }
};

struct SlistDeleter
{
    void operator()(curl_slist *l) const { curl_lib().slist_free_all(l); }
};

} // namespace

// An entry for the scheme wins over a bare one wherever it stands: "p:3128;https=q:81" gives
// "q:81" for https and "p:3128" for http. Of several bare entries the last counts, and "ftp=r:21"
// alone gives nothing for https.
std::string proxy_from_setting(std::string_view setting, std::string_view scheme)
{
    std::string all;
    for (const auto entry : setting_entries(setting)) {
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) {
            all = std::string(entry);
            continue;
        }
        if (iequals(trim(entry.substr(0, eq)), scheme))
            return std::string(trim(entry.substr(eq + 1)));
    }
    return all;
}

std::string no_proxy_from_setting(std::string_view bypass)
{
    std::string out;
    const auto add = [&out](std::string_view host) {
        if (!out.empty())
            out += ',';
        out += host;
    };
    for (auto entry : setting_entries(bypass)) {
        if (iequals(entry, "<local>")) {
            add("localhost,127.0.0.1,::1");
            continue;
        }
        // Stripped before the wildcard test, which would otherwise drop "*.corp.example" as well.
        // An entry like "10.*" still holds a '*' and is left out, and "*." alone becomes empty and
        // is skipped.
        if (entry.substr(0, 2) == "*.")
            entry.remove_prefix(2);
        if (entry.empty() || entry.find('*') != std::string_view::npos)
            continue;
        add(entry);
    }
    return out;
}

// Returns the first match when a header is repeated; an absent header and an empty one look the
// same to the caller.
std::string HttpResponse::header(std::string_view name) const
{
    for (const auto &[k, v] : headers)
        if (iequals(k, name))
            return v;
    return {};
}

// Takes effect for requests that read their authorities afterwards. A request reads them once
// before its first hop, so a chain in progress keeps the ones it began with.
void set_test_ca_file(const std::string &path)
{
    std::lock_guard lock(ca_mutex());
    test_ca_file() = path;
}

namespace {

// The file and folder of the authorities to trust (empty: the system's).
std::pair<std::string, std::string> certificate_authorities()
{
    std::string ca;
    {
        // Held just for the copy; the transfer itself runs without the lock.
        std::lock_guard lock(ca_mutex());
        ca = test_ca_file();
    }
    // The authorities the user's environment names (a studio behind an inspecting proxy needs its
    // own), as other HTTPS clients on these systems honour them; the peer is verified all the same.
    std::string ca_dir;
    // A test file shuts out the environment altogether, folder included. Otherwise the first
    // non-empty variable names the file, CURL_CA_BUNDLE before SSL_CERT_FILE, and SSL_CERT_DIR is
    // taken in addition.
    if (ca.empty()) {
        for (const char *name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"})
            if (ca.empty())
                ca = env(name);
        ca_dir = env("SSL_CERT_DIR");
    }
    return {ca, ca_dir};
}

// One hop's options: the URL, no redirect of curl's own (each is checked here), the peer's
// certificate verified, the headers, the callbacks of `t` and the time-outs.
void set_options(const CurlLibrary &lib, CURL *c, const std::string &url, const std::string &ca, const std::string &ca_dir,
                 curl_slist *headers, Transfer &t, char *errbuf)
{
    // Clears the previous hop's options, which pointed into a Transfer and error buffer that no
    // longer exist, so it has to come first. Live connections stay with the handle, and a redirect
    // to the same host can reuse one.
    lib.easy_reset(c);
    lib.easy_setopt(c, CURLOPT_URL, url.c_str());
    lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for time-outs, which would not work with transfers on
    // several threads.
    lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    lib.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 demands that the certificate names the host asked for; VERIFYPEER alone checks just the
    // chain of trust.
    lib.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
    // Schannel asks each certificate's issuer whether it was revoked; where the network keeps that
    // answer away (an inspecting proxy, a closed studio network) the download must not fail for it,
    // while a certificate known to be revoked still fails.
    lib.easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
#endif
    // Left unset when empty, so that curl keeps its built-in default.
    if (!ca.empty())
        lib.easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    if (!ca_dir.empty())
        lib.easy_setopt(c, CURLOPT_CAPATH, ca_dir.c_str());
    lib.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.request->connect_timeout.count()));
    // curl keeps pointers to the header list, `t` and `errbuf` instead of copies, so they have to
    // stay alive while easy_perform runs. Strings such as the URL are copied.
    lib.easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    lib.easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    lib.easy_setopt(c, CURLOPT_HEADERDATA, &t);
    lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    lib.easy_setopt(c, CURLOPT_WRITEDATA, &t);
    lib.easy_setopt(c, CURLOPT_PREREQFUNCTION, on_prereq);
    lib.easy_setopt(c, CURLOPT_PREREQDATA, &t);
    // The progress callback is off by default; without this line on_tick, the deadline and the
    // read time-out would not be checked.
    lib.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    lib.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_xferinfo);
    lib.easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    lib.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    lib.easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    // Behind an HTTPS proxy the tunnel's own "200 Connection established" block is no answer.
    lib.easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (t.request->buffer_size > 0)
        lib.easy_setopt(c, CURLOPT_BUFFERSIZE, t.request->buffer_size);
#ifdef _WIN32
    // Looked up for each hop, since a redirect from http to https can call for a different proxy.
    if (const auto [proxy, direct] = system_proxy(scheme_of(url)); !proxy.empty()) {
        lib.easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
        lib.easy_setopt(c, CURLOPT_NOPROXY, direct.c_str());
    }
#endif
}

} // namespace

// Blocks until the chain ends, and the handlers run on the calling thread, inside easy_perform.
// Failures to load the library or create the handle are returned as BeforeResponse, like a failed
// connection.
HttpResponse http_get(const HttpRequest &request, const HttpHandlers &handlers)
{
    HttpResponse failure;
    const CurlLibrary *loaded = nullptr;
    try {
        loaded = &curl_lib();
    } catch (const LibraryMissing &e) {
        failure.failure = HttpFailure::BeforeResponse;
        failure.error = e.what();
        return failure;
    }
    const CurlLibrary &lib = *loaded;
    std::unique_ptr<CURL, CurlEasyDeleter> curl(lib.easy_init());
    if (!curl) {
        failure.failure = HttpFailure::BeforeResponse;
        failure.error = "cannot create an HTTP handle";
        return failure;
    }

    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    for (const auto &[k, v] : request.headers) {
        curl_slist *next = lib.slist_append(header_list.get(), (k + ": " + v).c_str());
        // slist_append returns the list's head, or null with the old list untouched. The old
        // pointer is released before the reset because both usually name the same head, and the
        // reset would free the list it is about to keep.
        if (next) {
            header_list.release();
            header_list.reset(next);
        }
    }
    const auto [ca, ca_dir] = certificate_authorities();

    // Fixed once before the loop, so all hops share the same allowance.
    const auto deadline = request.deadline.count() > 0 ? Clock::now() + request.deadline : Clock::time_point::max();
    std::string url = request.url;
    for (int hop = 0;; ++hop) {
        // Fresh for each hop, so headers, byte count and stop reason do not carry over from the
        // redirect before it.
        Transfer t;
        t.request = &request;
        t.handlers = &handlers;
        t.deadline = deadline;
        t.response.url = url;
        char errbuf[CURL_ERROR_SIZE] = {0};

        CURL *c = curl.get();
        set_options(lib, c, url, ca, ca_dir, header_list.get(), t, errbuf);

        const CURLcode code = lib.easy_perform(c);
        HttpResponse &r = t.response;
        const std::string detail = errbuf[0] ? std::string(errbuf) : std::string(lib.easy_strerror(code));

        // Looked at before `code`, because an end asked for by a callback reaches `code` as no
        // more than a write error or an abort.
        switch (t.stop) {
        case Stop::Redirect: {
            // A redirect that cannot be followed is the server's answer: an HTTP error that no
            // retry mends.
            auto refuse = [&](const std::string &why) {
                r.failure = HttpFailure::Status;
                r.permanent = true;
                r.error = "HTTP " + std::to_string(r.status) + ": " + why;
                return r;
            };
            // Hops count from 0: the redirects answered at hops 0 to 9 are followed, and one at
            // hop 10 is refused since 11 > 10. A chain is thus at most 11 requests.
            if (hop + 1 > MAX_REDIRECTS)
                return refuse("too many redirects (more than " + std::to_string(MAX_REDIRECTS) + ")");
            std::string next, scheme;
            if (!resolve_location(url, t.location, next, scheme))
                return refuse("malformed redirect location: " + t.location);
            if (scheme != "http" && scheme != "https")
                return refuse("redirect to a disallowed scheme refused: " + next);
            // Following https -> http would drop the certificate check for the rest of the chain.
            if (scheme_of(url) == "https" && scheme == "http")
                return refuse("redirect from https to http refused: " + next);
            url = next;
            continue;
        }
        case Stop::TooLarge:
            r.failure = HttpFailure::Other;
            r.permanent = true;
            r.error = "the answer is larger than " + std::to_string(request.max_body) + " bytes";
            return r;
        case Stop::Deadline:
            r.failure = HttpFailure::Other;
            r.error = "no complete answer within " + std::to_string(request.deadline.count() / 1000) + " s";
            return r;
        case Stop::StatusError:
            r.failure = HttpFailure::Status;
            r.error = "HTTP " + std::to_string(r.status) + (r.reason.empty() ? "" : " " + r.reason);
            return r;
        case Stop::HandlerAbort:
            r.failure = HttpFailure::Other;
            r.error = "aborted";
            return r;
        case Stop::Stalled:
            r.failure = HttpFailure::Other;
            r.error = "read timed out after " + std::to_string(request.read_timeout.count()) + " ms";
            return r;
        case Stop::None:
            break;
        }

        if (code == CURLE_OK) {
            if (r.status >= 200 && r.status < 300)
                return r;
            // A 3xx without Location, or anything else that is no success.
            r.failure = HttpFailure::Status;
            r.error = "HTTP " + std::to_string(r.status) + (r.reason.empty() ? "" : " " + r.reason);
            return r;
        }
        // A refused connection leaves the status at 0 and counts as BeforeResponse. A connection
        // that breaks while a 200 body is read, or after an interim answer, has a status and
        // counts as Other.
        r.failure = (!t.headers_done && r.status == 0 && failed_before_response(code)) ? HttpFailure::BeforeResponse
                                                                                        : HttpFailure::Other;
        r.error = detail;
        return r;
    }
}

// Appends to `body` without clearing it. After a failure midway it holds the part that arrived;
// bodies of redirects and error statuses are not added, as on_header ends those transfers first.
HttpResponse http_get_body(const HttpRequest &request, std::string &body)
{
    HttpHandlers h;
    h.on_body = [&body](std::string_view chunk) {
        body.append(chunk);
        return BodyAction::Continue;
    };
    return http_get(request, h);
}

} // namespace kestrio::platform
