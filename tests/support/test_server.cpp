/*
 * Runs loopback servers inside the test process, so client code meets real sockets with
 * well-behaved, slow, cut or absent answers. TestServer wraps httplib: routes capture what they
 * need by value, httplib's threads run them, and a pre-routing hook logs requests under a mutex.
 * RawServer and ConnectProxy work on bare sockets with an accept thread of their own, for replies
 * and tunnels that httplib does not offer. Kernel-chosen ports let servers run side by side. The
 * servers' destructors raise `_stopping` first, which the timed waits poll, and then join their
 * threads.
 */
#include "test_server.h"

#include <memory>

#include <mutex>

#include <condition_variable>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace kestrio::test {

// Names compare without regard to case, as HTTP requires, and the first match wins. An absent
// header and one with an empty value both give an empty string.
std::string LoggedRequest::header(const std::string &name) const
{
    for (const auto &[k, v] : headers)
        if (strcasecmp(k.c_str(), name.c_str()) == 0)
            return v;
    return {};
}

TestServer::TestServer() : _server(std::make_unique<httplib::Server>()), _scheme("http") { start(); }

// The TLS server is held through the same base pointer, so routes, logging and shutdown work as
// for plain HTTP; `_scheme` makes url() match.
TestServer::TestServer(const std::string &cert_file, const std::string &key_file)
    : _server(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())), _scheme("https")
{
    start();
}

void TestServer::start()
{
    // The hook is installed before the thread starts, so the first request is already logged. It
    // runs ahead of routing, so requests for paths without a route are logged too.
    _server->set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &) {
        std::lock_guard lock(_mutex);
        _requests.push_back({req.method, req.path, req.headers});
        // Unhandled lets httplib go on to the registered route; Handled would end the request
        // here.
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Binding is separate from listening so that the port is known, and a failure can throw, on
    // the constructing thread.
    _port = _server->bind_to_any_port("127.0.0.1");
    if (_port <= 0)
        throw std::runtime_error("test server cannot bind");
    _thread = std::thread([this] { _server->listen_after_bind(); });
    // The constructor returns once the server is running, so a test may connect at once and the
    // destructor's stop() finds a running server to stop.
    while (!_server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestServer::~TestServer()
{
    // Set before stop(), so that handlers sleeping in nap() return early; the join would otherwise
    // last as long as their remaining naps.
    _stopping = true;
    _server->stop();
    if (_thread.joinable())
        _thread.join();
}

std::string TestServer::url(const std::string &path) const
{
    return _scheme + "://127.0.0.1:" + std::to_string(_port) + path;
}

void TestServer::nap(std::chrono::milliseconds total) const
{
    // The steady clock keeps the deadline unaffected by changes to the system time. The 10 ms
    // steps bound how late a stop is noticed.
    const auto until = std::chrono::steady_clock::now() + total;
    while (!_stopping && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void TestServer::serve(const std::string &path, std::string body, std::string content_type)
{
    _server->Get(path, [body = std::move(body), content_type](const httplib::Request &, httplib::Response &res) {
        res.set_content(body, content_type.c_str());
    });
}

void TestServer::serve_current(const std::string &path, std::function<std::string()> body, std::string content_type)
{
    // `body` is called on an httplib thread, so whatever it reads needs synchronising with a test
    // that changes it meanwhile.
    _server->Get(path, [body = std::move(body), content_type](const httplib::Request &, httplib::Response &res) {
        res.set_content(body(), content_type.c_str());
    });
}

void TestServer::serve_status(const std::string &path, int status, std::string body)
{
    _server->Get(path, [status, body = std::move(body)](const httplib::Request &, httplib::Response &res) {
        res.status = status;
        // With an empty body no content type is set either, so the answer is the bare status.
        if (!body.empty())
            res.set_content(body, "text/plain");
    });
}

// `location` is sent word for word, so it may be relative or point at another server, and it is
// not checked against the registered routes.
void TestServer::redirect(const std::string &path, const std::string &location, int status)
{
    _server->Get(path, [location, status](const httplib::Request &, httplib::Response &res) {
        res.status = status;
        res.set_header("Location", location);
    });
}

void TestServer::serve_chunked(const std::string &path, std::string body)
{
    _server->Get(path, [body = std::move(body)](const httplib::Request &, httplib::Response &res) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [body](size_t offset, httplib::DataSink &sink) {
                                             // httplib calls the provider again with the offset
                                             // reached so far. A body of 2500 bytes goes out as
                                             // 1000, 1000 and 500, and the call at offset 2500
                                             // ends the chunked stream.
                                             if (offset < body.size()) {
                                                 const size_t n = std::min<size_t>(1000, body.size() - offset);
                                                 sink.write(body.data() + offset, n);
                                             } else {
                                                 sink.done();
                                             }
                                             return true;
                                         });
    });
}

void TestServer::serve_slow(const std::string &path, std::string body, std::size_t chunk,
                            std::chrono::milliseconds interval)
{
    // The tag is built from the body's length, so it stays the same between requests for one
    // route, which a client needs to resume.
    _server->Get(path, [this, body = std::move(body), chunk, interval](const httplib::Request &,
                                                                       httplib::Response &res) {
        // A validator, so that an interrupted download may be continued.
        res.set_header("ETag", "\"slow-" + std::to_string(body.size()) + "\"");
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [this, body, chunk, interval](size_t offset, size_t, httplib::DataSink &sink) {
                                     // The wait comes before each piece, the first included. With
                                     // 250 bytes and a chunk of 100, pieces of 100, 100 and 50
                                     // follow three naps.
                                     nap(interval);
                                     const size_t n = std::min(chunk, body.size() - offset);
                                     sink.write(body.data() + offset, n);
                                     // False makes httplib abandon the response, so a stopping
                                     // server does not have to finish a slow body.
                                     return !_stopping;
                                 });
    });
}

// Shared by the Gate and the handlers of held routes through a shared_ptr, so a handler still
// waiting keeps the mutex and condition alive after the Gate is gone.
struct Gate::State
{
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
};

Gate::Gate() : _state(std::make_shared<State>()) {}

Gate::~Gate() { open(); }

void Gate::open()
{
    {
        // The flag changes under the mutex, so a waiter cannot check it, miss the notification and
        // then sleep. Nothing sets it back: once open, a gate stays open, and opening it again is
        // harmless.
        std::lock_guard lock(_state->mutex);
        _state->open = true;
    }
    _state->changed.notify_all();
}

// The wait here watches the gate and not `_stopping`. A Gate declared after the server is
// destroyed before it, which releases the handlers before the server's destructor joins.
void TestServer::serve_held(const std::string &path, std::string body, std::size_t held_from, const Gate &gate)
{
    // One copy of the body serves the route and its providers, instead of a copy per request.
    auto shared = std::make_shared<const std::string>(std::move(body));
    _server->Get(path, [shared, held_from, state = gate.state()](const httplib::Request &, httplib::Response &res) {
        res.set_content_provider(shared->size(), "application/zip",
                                 [shared, held_from, state](size_t offset, size_t, httplib::DataSink &sink) {
                                     if (offset >= held_from) {
                                         std::unique_lock lock(state->mutex);
                                         // The predicate covers a gate opened before the wait and
                                         // spurious wake-ups. If ten minutes pass, the response is
                                         // cut off instead of hanging the run.
                                         if (!state->changed.wait_for(lock, std::chrono::minutes(10), [&] { return state->open; }))
                                             return false;
                                     }
                                     // Before the hold the pieces stop exactly at `held_from`,
                                     // which must lie within the body. With 200000 bytes held from
                                     // 100000, 65536 and 34464 go out, the call at offset 100000
                                     // waits, and then the same two sizes follow.
                                     const size_t end = offset < held_from ? held_from : shared->size();
                                     const size_t n = std::min<size_t>(64 * 1024, end - offset);
                                     sink.write(shared->data() + offset, n);
                                     return true;
                                 });
    });
}

void TestServer::serve_dropped(const std::string &path, std::string body, std::size_t sent)
{
    _server->Get(path, [body = std::move(body), sent](const httplib::Request &, httplib::Response &res) {
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [body, sent](size_t offset, size_t, httplib::DataSink &sink) {
                                     // With a body of 1000 and `sent` 300, the first call writes
                                     // 300 bytes and the second, at offset 300, fails. The client
                                     // was promised 1000 by Content-Length, so it sees a truncated
                                     // transfer. `sent` must not exceed the body's size.
                                     if (offset >= sent)
                                         return false; // closes the connection mid-body
                                     sink.write(body.data() + offset, sent - offset);
                                     return true;
                                 });
    });
}

void TestServer::serve_stalled(const std::string &path, std::string body, std::size_t sent,
                               std::chrono::milliseconds stall)
{
    _server->Get(path, [this, body = std::move(body), sent, stall](const httplib::Request &,
                                                                   httplib::Response &res) {
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [this, body, sent, stall](size_t offset, size_t, httplib::DataSink &sink) {
                                     if (offset < sent) {
                                         sink.write(body.data() + offset, sent - offset);
                                         return true;
                                     }
                                     // If the server is still up after the stall, the rest follows
                                     // in one write, so a patient client gets the whole body.
                                     nap(stall);
                                     if (_stopping)
                                         return false;
                                     sink.write(body.data() + offset, body.size() - offset);
                                     return true;
                                 });
    });
}

std::vector<LoggedRequest> TestServer::requests() const
{
    // Returns a copy, because httplib's threads may append to the log at any moment.
    std::lock_guard lock(_mutex);
    return _requests;
}

std::vector<LoggedRequest> TestServer::requests_for(const std::string &path) const
{
    std::vector<LoggedRequest> out;
    // requests() takes the lock itself; locking here as well would deadlock, since the mutex is
    // not recursive.
    for (auto &r : requests())
        if (r.path == path)
            out.push_back(r);
    return out;
}

RawServer::RawServer(std::string response, std::chrono::milliseconds hold)
    : _responder([response = std::move(response), hold](const std::string &, int) { return RawReply{response, hold}; })
{
    listen_on_loopback();
}

RawServer::RawServer(std::function<RawReply(const std::string &, int)> responder) : _responder(std::move(responder))
{
    listen_on_loopback();
}

std::vector<std::string> RawServer::heads() const
{
    std::lock_guard lock(_mutex);
    return _heads;
}

namespace {

// A listening socket on a free loopback port; its descriptor, and the port in `port`.
int listen_on_free_loopback_port(int &port)
{
    // Close-on-exec keeps child processes started by a test from inheriting the socket and holding
    // the port open.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0)
        throw std::runtime_error("test server cannot listen");
    // Port 0 let the kernel choose, so the actual number has to be read back.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

} // namespace

void RawServer::listen_on_loopback()
{
    // The descriptor and port are set before the thread that uses them starts.
    _listen_fd = listen_on_free_loopback_port(_port);
    _thread = std::thread([this] { serve(); });
}

RawServer::~RawServer()
{
    // The shutdown wakes the polling thread, and the descriptor is closed after the join, so its
    // number cannot be reused while the thread still polls it.
    _stopping = true;
    ::shutdown(_listen_fd, SHUT_RDWR);
    if (_thread.joinable())
        _thread.join();
    ::close(_listen_fd);
}

std::string RawServer::url(const std::string &path) const
{
    return "http://127.0.0.1:" + std::to_string(_port) + path;
}

void RawServer::serve()
{
    // Connections are answered one at a time: while one is held, the next waits in the kernel's
    // backlog. The 50 ms poll lets the loop notice `_stopping` when nobody connects.
    while (!_stopping) {
        pollfd p{_listen_fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const int fd = ::accept4(_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Numbered at accept, before the head is read, so a connection that sends nothing still
        // takes a number.
        const int number = _connections++;
        std::string head;
        char buf[4096];
        // Reads up to the blank line that ends the headers. On two seconds of silence or a closed
        // connection, the partial head is still logged and answered.
        while (head.find("\r\n\r\n") == std::string::npos) {
            pollfd c{fd, POLLIN, 0};
            if (::poll(&c, 1, 2000) <= 0)
                break;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            head.append(buf, static_cast<size_t>(n));
        }
        {
            // The lock is released before the responder runs, so a responder may call heads().
            std::lock_guard lock(_mutex);
            _heads.push_back(head);
        }
        const RawReply reply = _responder(head, number);
        std::size_t sent = 0;
        while (sent < reply.bytes.size()) {
            // send() may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a client
            // that hung up into an error return instead of a SIGPIPE that would end the test
            // process.
            const ssize_t n = ::send(fd, reply.bytes.data() + sent, reply.bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        // The connection stays open during the hold, so the client sees a stall and not an end of
        // data.
        const auto until = std::chrono::steady_clock::now() + reply.hold;
        while (!_stopping && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::close(fd);
    }
}

ConnectProxy::ConnectProxy()
{
    _listen_fd = listen_on_free_loopback_port(_port);
    _thread = std::thread([this] { serve(); });
}

ConnectProxy::~ConnectProxy()
{
    _stopping = true;
    ::shutdown(_listen_fd, SHUT_RDWR);
    if (_thread.joinable())
        _thread.join();
    // The accept thread has been joined, so no relay can be added now. relay() does not take this
    // mutex, so joining under it cannot deadlock.
    std::lock_guard lock(_mutex);
    for (auto &t : _relays)
        t.join();
    ::close(_listen_fd);
}

void ConnectProxy::serve()
{
    while (!_stopping) {
        pollfd p{_listen_fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const int fd = ::accept4(_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard lock(_mutex);
        // Each client gets its own thread, so several tunnels can be open at once.
        _relays.emplace_back([this, fd] { relay(fd); });
    }
}

void ConnectProxy::relay(int client)
{
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) {
            ::close(client);
            return;
        }
        head.append(buf, static_cast<size_t>(n));
    }
    // "CONNECT host:port HTTP/1.1"
    const auto colon = head.find(':');
    // For "CONNECT host:8443 HTTP/1.1" the colon is at 12 and the space at 17, so four characters
    // from 13 give 8443. The host is ignored: the upstream is always loopback, so a test can use
    // any host name.
    const auto space = head.find(' ', colon);
    const int port = head.rfind("CONNECT ", 0) == 0 && colon != std::string::npos
                         ? std::atoi(head.substr(colon + 1, space - colon - 1).c_str())
                         : 0;
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Another method leaves the port at 0 and is refused here, as is a port that nothing listens
    // on. Refusals do not count as tunnels.
    if (port <= 0 || ::connect(upstream, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        const std::string refused = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
        ::send(client, refused.data(), refused.size(), MSG_NOSIGNAL);
        ::close(upstream);
        ::close(client);
        return;
    }
    // Counted before the client hears of success, so a test whose request went through the tunnel
    // finds it in tunnels().
    ++_tunnels;
    const std::string established = "HTTP/1.1 200 Connection established\r\nProxy-Agent: kestrio-test\r\n\r\n";
    ::send(client, established.data(), established.size(), MSG_NOSIGNAL);
    // Client at 0 and upstream at 1, so `1 - i` is the opposite end.
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    while (!_stopping) {
        if (::poll(fds, 2, 50) <= 0)
            continue;
        bool closed = false;
        for (int i = 0; i < 2; ++i) {
            // Hang-ups and errors are read too: recv() then returns zero or less, which ends the
            // tunnel.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
            // A failed or short send ends the tunnel as well, since going on would leave a gap in
            // the relayed stream.
            if (n <= 0 || ::send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
                closed = true;
        }
        if (closed)
            break;
    }
    ::close(upstream);
    ::close(client);
}

std::string head_header(const std::string &head, const std::string &name)
{
    // Starting at the first line break skips the request line, whose URL may contain a colon. For
    // "Range: bytes=5-" the name "range" gives "bytes=5-".
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos) {
        const std::size_t start = pos + 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const auto colon = line.find(':');
        if (colon != std::string::npos && strcasecmp(line.substr(0, colon).c_str(), name.c_str()) == 0) {
            std::size_t v = colon + 1;
            while (v < line.size() && line[v] == ' ')
                ++v;
            return line.substr(v);
        }
        pos = end;
    }
    return {};
}

std::string raw_response(int status, const std::string &reason, const std::vector<std::pair<std::string, std::string>> &headers,
                         const std::string &body)
{
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const auto &[k, v] : headers)
        out += k + ": " + v + "\r\n";
    // No Content-Length is added: unless the caller passes one, the body ends where the connection
    // closes. This lets a test send a wrong length or none.
    out += "Connection: close\r\n\r\n";
    out += body;
    return out;
}

// Listening without ever accepting is enough for the kernel to complete handshakes, up to its
// backlog, so a client connects and then waits for an answer.
SilentPort::SilentPort() { _fd = listen_on_free_loopback_port(_port); }

SilentPort::~SilentPort()
{
    if (_fd >= 0)
        ::close(_fd);
}

// The socket is bound but never listens, so a connection is refused at once, unlike SilentPort,
// where it succeeds and then goes unanswered.
int closed_port()
{
    // A port the kernel just handed out and that no listener holds.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

std::string test_data(const std::string &name) { return std::string(KESTRIO_TEST_DATA_DIR) + "/" + name; }

} // namespace kestrio::test
