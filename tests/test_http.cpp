/*
 * Runs http_get_body, and http_get once, against servers on this machine and checks what each
 * exchange leaves behind. A test gives a TestServer a path to serve or a RawServer the exact bytes
 * to send, builds a request with get, then reads failure, status, error text and body. The failure
 * kinds follow how far things got: BeforeResponse for a refused connection or certificate, Status
 * for an error answer or a redirect not followed, Other for an exchange that broke, stalled or was
 * stopped. Trust in certificates is shared by the tests, so those that change it put it back.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <optional>

#include <map>

#include <chrono>

#include "platform/http.h"
#include "test_server.h"

using namespace kestrio::platform;
using namespace kestrio::test;
using namespace std::chrono_literals;

namespace {

// The read time-out is the one limit a caller picks here. The size cap and the overall deadline
// keep HttpRequest's defaults until a test sets them on the returned request.
HttpRequest get(const std::string &url, std::chrono::milliseconds read_timeout = 5000ms)
{
    HttpRequest r;
    r.url = url;
    r.connect_timeout = 5000ms;
    r.read_timeout = read_timeout;
    return r;
}

// The letters repeat every 26 bytes, so index 27 is 'b' again. A piece lost or doubled shifts the
// rest unless its length is a multiple of 26, and a comparison with the payload then fails.
std::string pattern_body(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + i % 26);
    return s;
}

} // namespace

TEST(Http, SendsHeadersAndReadsBodyStatusAndReason)
{
    TestServer server;
    server.serve("/m.json", R"({"ok": true})");
    HttpRequest req = get(server.url("/m.json"));
    req.headers = {{"User-Agent", "Kestrio-Studio/2.0"}, {"Accept", "application/json"}};
    std::string body;
    const auto r = http_get_body(req, body);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.reason, "OK");
    EXPECT_EQ(body, R"({"ok": true})");
    EXPECT_EQ(r.header("content-type"), "application/json");
    // What the server logged shows the headers as they arrived. The size is asserted before
    // logged[0] is read, because an empty log would make the index invalid.
    const auto logged = server.requests_for("/m.json");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].header("User-Agent"), "Kestrio-Studio/2.0");
    EXPECT_EQ(logged[0].header("Accept"), "application/json");
}

TEST(Http, ErrorStatusKeepsTheServersReasonPhrase)
{
    RawServer server("HTTP/1.1 404 Gone Fishing\r\nContent-Length: 4\r\n\r\nnope");
    std::string body;
    const auto r = http_get_body(get(server.url("/x")), body);
    EXPECT_EQ(r.failure, HttpFailure::Status);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.reason, "Gone Fishing");
    EXPECT_TRUE(body.empty()) << "an error page is not a body";

    // A status line without a phrase, as HTTP/2 always has: the standard phrase stands in.
    RawServer bare("HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n");
    const auto b = http_get_body(get(bare.url("/x")), body);
    EXPECT_EQ(b.reason, "Not Found");
    EXPECT_EQ(b.error, "HTTP 404 Not Found");
}

TEST(Http, NoContentIsASuccessWithoutBody)
{
    TestServer server;
    server.serve_status("/empty", 204);
    std::string body;
    const auto r = http_get_body(get(server.url("/empty")), body);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 204);
    EXPECT_TRUE(body.empty());
}

TEST(Http, FollowsRedirectsToTheFinalBody)
{
    TestServer server;
    // The first hop names a bare path and the second a full URL, so both forms of redirect target
    // have to be resolved. r.url then has to hold the address of the last hop.
    server.redirect("/a", "/b", 301);
    server.redirect("/b", server.url("/c"), 307);
    server.serve("/c", "final");
    std::string body;
    const auto r = http_get_body(get(server.url("/a")), body);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(body, "final");
    EXPECT_EQ(r.url, server.url("/c"));
}

TEST(Http, RedirectLoopEndsAfterTenHops)
{
    TestServer server;
    server.redirect("/loop", "/loop");
    std::string body;
    const auto r = http_get_body(get(server.url("/loop")), body);
    EXPECT_EQ(r.failure, HttpFailure::Status) << "the server's answer, not an unknown failure";
    EXPECT_TRUE(r.permanent) << "asking again cannot mend it";
    EXPECT_EQ(r.error.rfind("HTTP 302: too many redirects", 0), 0u) << r.error;
    // Eleven requests are the first one plus ten followed redirects; the answer to the eleventh is
    // the 302 that ends the loop.
    EXPECT_EQ(server.requests_for("/loop").size(), 11u);
}

TEST(Http, RedirectToOtherSchemesIsRefused)
{
    TestServer server;
    server.redirect("/ftp", "ftp://127.0.0.1/file");
    server.redirect("/file", "file:///etc/passwd");
    for (const char *path : {"/ftp", "/file"}) {
        std::string body;
        const auto r = http_get_body(get(server.url(path)), body);
        EXPECT_EQ(r.failure, HttpFailure::Status) << path;
        EXPECT_TRUE(r.permanent);
        EXPECT_NE(r.error.find("refused"), std::string::npos) << r.error;
    }
}

TEST(Http, BodyOverItsCapAndAnswerPastItsDeadlineFail)
{
    TestServer server;
    // A chunked answer carries no Content-Length, so the cap of 50000 has to be applied while the
    // 200000 bytes come in. The body may end up to 65536 bytes past the cap.
    server.serve_chunked("/endless", pattern_body(200000));
    server.serve_slow("/trickle", pattern_body(1000), 10, 300ms);
    HttpRequest capped = get(server.url("/endless"));
    capped.max_body = 50000;
    std::string body;
    auto r = http_get_body(capped, body);
    EXPECT_EQ(r.failure, HttpFailure::Other);
    EXPECT_TRUE(r.permanent);
    EXPECT_NE(r.error.find("larger than 50000 bytes"), std::string::npos) << r.error;
    EXPECT_LE(body.size(), 50000u + 65536u) << "reading stopped at the cap";

    // Each piece well within the read time-out; the whole far beyond the deadline.
    HttpRequest timed = get(server.url("/trickle"));
    // 1000 bytes in pieces of 10 are 100 pieces, and at 300 ms apart they need about 30 s. The
    // deadline of 1500 ms ends that early, and the message gives it in whole seconds: 1500 / 1000
    // is 1.
    timed.deadline = 1500ms;
    // The capped download may have left bytes in the string, which would spoil the size check
    // below.
    body.clear();
    r = http_get_body(timed, body);
    EXPECT_EQ(r.failure, HttpFailure::Other);
    EXPECT_NE(r.error.find("within 1 s"), std::string::npos) << r.error;
    EXPECT_LT(body.size(), 1000u);
}

TEST(Http, BodyWithoutContentLengthIsReadWhole)
{
    TestServer server;
    const std::string payload = pattern_body(50000);
    server.serve_chunked("/chunked", payload);
    std::string body;
    const auto r = http_get_body(get(server.url("/chunked")), body);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_TRUE(r.header("Content-Length").empty());
    EXPECT_EQ(body, payload);

    // Delimited by the connection's end, as an HTTP/1.0 server would.
    RawServer raw("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil close");
    body.clear();
    const auto r2 = http_get_body(get(raw.url("/")), body);
    ASSERT_TRUE(r2.ok()) << r2.error;
    EXPECT_EQ(body, "until close");
}

TEST(Http, SlowButSteadyBodyNeverTimesOut)
{
    TestServer server;
    const std::string payload = pattern_body(800);
    // 8 pieces, 500 ms apart: 4 s in all against a 2.5 s read time-out, each gap well within it.
    server.serve_slow("/slow", payload, 100, 500ms);
    std::string body;
    const auto r = http_get_body(get(server.url("/slow"), 2500ms), body);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(body, payload);
}

TEST(Http, StalledBodyTimesOutAsOtherFailure)
{
    TestServer server;
    // The server sends 500 of 1000 bytes and then holds the connection for 30 s. Ending within 20
    // s shows that the client's 1 s read time-out acted and not the server; the 500 bytes already
    // read stay in the body.
    server.serve_stalled("/stall", pattern_body(1000), 500, 30s);
    std::string body;
    const auto started = std::chrono::steady_clock::now();
    const auto r = http_get_body(get(server.url("/stall"), 1000ms), body);
    EXPECT_EQ(r.failure, HttpFailure::Other);
    EXPECT_NE(r.error.find("timed out"), std::string::npos) << r.error;
    EXPECT_EQ(body.size(), 500u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST(Http, SilentServerTimesOutWhileAwaitingTheResponse)
{
    RawServer server("", 30s);
    std::string body;
    const auto r = http_get_body(get(server.url("/"), 800ms), body);
    EXPECT_EQ(r.failure, HttpFailure::Other) << r.error;
}

TEST(Http, DroppedConnectionMidBodyIsOtherFailure)
{
    TestServer server;
    server.serve_dropped("/drop", pattern_body(100000), 40000);
    std::string body;
    const auto r = http_get_body(get(server.url("/drop")), body);
    EXPECT_EQ(r.failure, HttpFailure::Other);
    EXPECT_LT(body.size(), 100000u);

    // Without the hold time that the silent server has, the connection ends with no byte sent. It
    // was made, though, so the failure is Other and not the BeforeResponse of a refused
    // connection.
    RawServer closed("");
    const auto r2 = http_get_body(get(closed.url("/")), body);
    EXPECT_EQ(r2.failure, HttpFailure::Other) << "a connection closed before any answer: " << r2.error;
}

TEST(Http, RefusedConnectionFailsBeforeResponse)
{
    std::string body;
    const auto r = http_get_body(get("http://127.0.0.1:" + std::to_string(closed_port()) + "/m.json"), body);
    EXPECT_EQ(r.failure, HttpFailure::BeforeResponse);
    EXPECT_FALSE(r.error.empty());
}

TEST(Http, HandlerCanAbortTheBody)
{
    TestServer server;
    server.serve("/big", pattern_body(1 << 20), "application/octet-stream");
    HttpHandlers h;
    std::size_t seen = 0;
    // The chunk is counted before the abort is returned, so seen is above zero once a first piece
    // has come. The other tests leave the body to http_get_body and have no such say.
    h.on_body = [&](std::string_view chunk) {
        seen += chunk.size();
        return BodyAction::Abort;
    };
    const auto r = http_get(get(server.url("/big")), h);
    EXPECT_EQ(r.failure, HttpFailure::Other);
    EXPECT_EQ(r.error, "aborted");
    EXPECT_GT(seen, 0u);
}

// TearDown takes the test authority away again. The environment test further down uses the same
// server certificate and expects it to be refused when no variable names the authority.
class Https : public ::testing::Test
{
protected:
    void SetUp() override { set_test_ca_file(test_data("test-ca.pem")); }
    void TearDown() override { set_test_ca_file({}); }
};

TEST_F(Https, TrustedCertificateFetches)
{
    TestServer server(test_data("test-server.pem"), test_data("test-server.key"));
    server.serve("/m.json", "secure");
    std::string body;
    const auto r = http_get_body(get(server.url("/m.json")), body);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(body, "secure");
}

TEST_F(Https, UntrustedCertificateIsRefusedBeforeResponse)
{
    TestServer server(test_data("untrusted-server.pem"), test_data("untrusted-server.key"));
    server.serve("/m.json", "should not arrive");
    std::string body;
    const auto r = http_get_body(get(server.url("/m.json")), body);
    EXPECT_EQ(r.failure, HttpFailure::BeforeResponse);
    EXPECT_TRUE(body.empty());
    // An empty request log shows that the exchange ended in the handshake: no path or header was
    // sent to a peer that had not proved itself.
    EXPECT_TRUE(server.requests().empty());
}

// The user's own authority, named the ways other HTTPS clients read it.
TEST(HttpsFromTheEnvironment, CertificateAuthorityFilesNamedByTheEnvironmentAreTrusted)
{
    // This machine's own settings are put back afterwards.
    std::map<std::string, std::optional<std::string>> saved;
    // SSL_CERT_DIR is cleared too, though it is not tried below, so that a folder named on this
    // machine cannot supply the trust that the other two are meant to supply.
    for (const char *name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE", "SSL_CERT_DIR"}) {
        const char *v = std::getenv(name);
        saved[name] = v ? std::optional<std::string>(v) : std::nullopt;
        ::unsetenv(name);
    }
    // A destructor does the restoring because a failed ASSERT returns from the test at once.
    // Variables that were not set before have no value in the map and stay unset.
    struct Restore
    {
        std::map<std::string, std::optional<std::string>> &saved;
        ~Restore()
        {
            for (const auto &[name, value] : saved)
                if (value)
                    ::setenv(name.c_str(), value->c_str(), 1);
        }
    } restore{saved};
    TestServer server(test_data("test-server.pem"), test_data("test-server.key"));
    server.serve("/m.json", "secure");
    for (const char *name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
        SCOPED_TRACE(name);
        std::string body;
        ::setenv(name, test_data("test-ca.pem").c_str(), 1);
        const auto trusted = http_get_body(get(server.url("/m.json")), body);
        ::unsetenv(name);
        ASSERT_TRUE(trusted.ok()) << trusted.error;
        EXPECT_EQ(body, "secure");
    }
    std::string body;
    // The same server was accepted twice in this process and is refused now, so the trust came
    // from the variables and did not outlast them.
    const auto untrusted = http_get_body(get(server.url("/m.json")), body);
    EXPECT_EQ(untrusted.failure, HttpFailure::BeforeResponse) << "without it the peer is still verified";
}

TEST_F(Https, RedirectDownToHttpIsRefused)
{
    TestServer plain;
    plain.serve("/m.json", "downgraded");
    TestServer secure(test_data("test-server.pem"), test_data("test-server.key"));
    secure.redirect("/m.json", plain.url("/m.json"));
    std::string body;
    const auto r = http_get_body(get(secure.url("/m.json")), body);
    EXPECT_EQ(r.failure, HttpFailure::Status);
    EXPECT_TRUE(r.permanent);
    EXPECT_NE(r.error.find("https to http"), std::string::npos) << r.error;
    // The plain server's empty log shows that the redirect was judged before a connection to it
    // carried any request.
    EXPECT_TRUE(plain.requests().empty());
}
