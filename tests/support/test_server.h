#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kestrio::test {

struct LoggedRequest
{
    std::string method;
    std::string path;
    httplib::Headers headers;
    std::string header(const std::string &name) const;
};

// A loopback HTTP(S) server started by the test itself on a free port.
// What a test opens to let answers it holds go on; it opens itself when it goes, so a failed check
// never leaves a server's handler waiting.
class Gate
{
public:
    Gate();
    ~Gate();
    Gate(const Gate &) = delete;
    Gate &operator=(const Gate &) = delete;
    void open();

    struct State;
    std::shared_ptr<State> state() const { return _state; }

private:
    std::shared_ptr<State> _state;
};

class TestServer
{
public:
    TestServer();
    // HTTPS with the given certificate and key files.
    TestServer(const std::string &cert_file, const std::string &key_file);
    ~TestServer();
    TestServer(const TestServer &) = delete;
    TestServer &operator=(const TestServer &) = delete;

    int port() const { return _port; }
    std::string url(const std::string &path) const;
    httplib::Server &server() { return *_server; }

    void serve(const std::string &path, std::string body, std::string content_type = "application/json");
    void serve_status(const std::string &path, int status, std::string body = {});
    // The body `body()` gives at each request (a catalogue that changes between loads).
    void serve_current(const std::string &path, std::function<std::string()> body, std::string content_type = "application/json");
    void redirect(const std::string &path, const std::string &location, int status = 302);
    // Chunked transfer: the body has no Content-Length.
    void serve_chunked(const std::string &path, std::string body);
    // Sends `chunk` bytes every `interval`, with Content-Length.
    // Sends `chunk` bytes every `interval`, with an ETag so that a download may be continued.
    void serve_slow(const std::string &path, std::string body, std::size_t chunk, std::chrono::milliseconds interval);
    // Announces the whole body's length, sends the bytes before `held_from` at once and the rest once
    // `gate` is open: the client is held mid-download, however fast or slow the machine.
    void serve_held(const std::string &path, std::string body, std::size_t held_from, const Gate &gate);
    // Announces the whole body's length, sends `sent` bytes and drops the connection.
    void serve_dropped(const std::string &path, std::string body, std::size_t sent);
    // Sends `sent` bytes of the body, then sends nothing more for `stall`.
    void serve_stalled(const std::string &path, std::string body, std::size_t sent, std::chrono::milliseconds stall);

    std::vector<LoggedRequest> requests() const;
    std::vector<LoggedRequest> requests_for(const std::string &path) const;

    // Sleeps in small steps, returning early once the server stops.
    void nap(std::chrono::milliseconds total) const;

private:
    void start();

    std::unique_ptr<httplib::Server> _server;
    std::thread _thread;
    int _port = 0;
    std::string _scheme;
    std::atomic<bool> _stopping{false};
    mutable std::mutex _mutex;
    std::vector<LoggedRequest> _requests;
};

// What a RawServer sends for one connection: the bytes, then a wait of `hold` before it closes.
struct RawReply
{
    std::string bytes;
    std::chrono::milliseconds hold{0};
};

// Answers each connection with exactly the bytes it is told (for status lines, framing, ranges and
// cut connections that a well-behaved server library will not produce), then closes it.
class RawServer
{
public:
    // `response` is sent as soon as the request's head arrived; then the connection closes after
    // `hold` (a stall when non-zero).
    explicit RawServer(std::string response, std::chrono::milliseconds hold = std::chrono::milliseconds(0));
    // The reply is chosen per request: its head (request line and headers) and its number from 0.
    explicit RawServer(std::function<RawReply(const std::string &head, int number)> responder);
    ~RawServer();
    RawServer(const RawServer &) = delete;
    RawServer &operator=(const RawServer &) = delete;

    int port() const { return _port; }
    std::string url(const std::string &path) const;
    int connections() const { return _connections.load(); }
    std::vector<std::string> heads() const;

private:
    void serve();
    void listen_on_loopback();

    std::function<RawReply(const std::string &, int)> _responder;
    mutable std::mutex _mutex;
    std::vector<std::string> _heads;
    int _listen_fd = -1;
    int _port = 0;
    std::atomic<bool> _stopping{false};
    std::atomic<int> _connections{0};
    std::thread _thread;
};

// A port that takes connections (the kernel completes them) but never reads nor answers: a site that
// does not answer at all.
class SilentPort
{
public:
    SilentPort();
    ~SilentPort();
    SilentPort(const SilentPort &) = delete;
    SilentPort &operator=(const SilentPort &) = delete;
    int port() const { return _port; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(_port); }

private:
    int _fd = -1;
    int _port = 0;
};

// An HTTPS proxy on loopback: answers CONNECT with "200 Connection established" and relays the
// tunnel to the named port on 127.0.0.1.
class ConnectProxy
{
public:
    ConnectProxy();
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy &) = delete;
    ConnectProxy &operator=(const ConnectProxy &) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(_port); }
    int tunnels() const { return _tunnels.load(); }

private:
    void serve();
    void relay(int client);

    int _listen_fd = -1;
    int _port = 0;
    std::atomic<bool> _stopping{false};
    std::atomic<int> _tunnels{0};
    std::thread _thread;
    std::mutex _mutex;
    std::vector<std::thread> _relays;
};

// The value of a header in a request head; empty when absent.
std::string head_header(const std::string &head, const std::string &name);

// A response with status line, headers and body, as raw bytes.
std::string raw_response(int status, const std::string &reason, const std::vector<std::pair<std::string, std::string>> &headers,
                         const std::string &body);

// A loopback port on which nothing listens.
int closed_port();

// Files under tests/data.
std::string test_data(const std::string &name);

} // namespace kestrio::test
