#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrio::platform {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest
{
    std::string url;
    Headers headers;
    std::chrono::milliseconds connect_timeout{10000};
    // Longest wait for the next bytes of the response; a slow but steady body never times out.
    std::chrono::milliseconds read_timeout{10000};
    // Receive buffer for large bodies (0: the library's default).
    long buffer_size = 0;
    // Largest body accepted, in bytes (0: no cap); a larger one fails as Other.
    std::size_t max_body = 0;
    // Longest time for the whole request, redirects included (0: none); passing it fails as Other.
    std::chrono::milliseconds deadline{0};
};

// The three failure kinds that callers tell apart.
enum class HttpFailure {
    None,
    Status,         // the server answered with a status that is not a success after redirects
    BeforeResponse, // name resolution, connection, TLS, connect time-out, sending
    Other,          // time-out or broken connection while the response is awaited or read
};

struct HttpResponse
{
    HttpFailure failure = HttpFailure::None;
    long status = 0;
    std::string reason;  // the status line's reason phrase (empty for HTTP/2)
    Headers headers;     // of the final response
    std::string url;     // the final URL after redirects
    std::string error;   // description of the failure
    // A failure that asking again cannot mend (a refused redirect, a body over its cap).
    bool permanent = false;
    bool ok() const { return failure == HttpFailure::None; }
    std::string header(std::string_view name) const; // case-insensitive; empty when absent
};

// What the body sink wants next.
enum class BodyAction { Continue, Abort };

struct HttpHandlers
{
    // Called once the final response's status line and headers are known (success statuses only).
    std::function<BodyAction(const HttpResponse &)> on_response;
    // Called with each chunk of the final success response's body.
    std::function<BodyAction(std::string_view)> on_body;
    // Polled often (at least once a second) while the transfer runs; Abort ends it.
    std::function<BodyAction()> on_tick;
};

// A GET that follows up to 10 redirects, only to http and https and never from https down to http,
// verifies the server's certificate, and streams the final body to the handlers. An abort asked for
// by a handler comes back as HttpFailure::Other with error "aborted".
HttpResponse http_get(const HttpRequest &request, const HttpHandlers &handlers = {});

// Convenience: the whole body of a success response.
HttpResponse http_get_body(const HttpRequest &request, std::string &body);

// Windows keeps the user's proxy in the Internet settings, which libcurl does not read (it reads the
// environment's http_proxy, https_proxy and no_proxy, as on every system, and those come first).
// The proxy for a URL of `scheme` ("http", "https") from such a setting ("host:port" for all schemes,
// or "http=host:port;https=host:port;…"); empty when it names none for the scheme.
std::string proxy_from_setting(std::string_view setting, std::string_view scheme);
// The hosts reached without the proxy, from the setting's bypass list ("<local>;*.corp.example;…"),
// as libcurl's no-proxy list ("localhost,127.0.0.1,::1,corp.example"): a leading "*." becomes the
// domain, "<local>" the loopback names; entries with another wildcard cannot be said and are left out.
std::string no_proxy_from_setting(std::string_view bypass);

// Tests only: trust this CA bundle instead of the system's store.
void set_test_ca_file(const std::string &path);

inline constexpr int MAX_REDIRECTS = 10;

} // namespace kestrio::platform
