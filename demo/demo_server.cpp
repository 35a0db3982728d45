/*
 * Packs folders into zip archives and serves them over HTTP on a loopback port, beside a manifest,
 * video answers and cover images. Archives must be packed before start(), which reads them to
 * write their digests and lengths into the manifest. start() binds first, since the port belongs
 * to the base URL, the URL to the texts, and the finished manifest to the signature. The handlers
 * read these texts from the shared Impl without a lock, which holds because nothing changes them
 * once listening has begun. stop() ends the listening thread, and the destructor calls it before
 * Impl is freed.
 */
#include "demo_server.h"

#include <QByteArrayView>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QProcess>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <zip.h>

#include <algorithm>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kestrio::demo {

namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes exact, as the digests need. An empty file gives an empty string; one
// that cannot be opened throws.
std::string read_bytes(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + p.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty.
std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

} // namespace

void pack_archives(const fs::path &sources, const fs::path &out)
{
    fs::create_directories(out);
    std::vector<fs::path> folders;
    for (const auto &e : fs::directory_iterator(sources))
        if (e.is_directory())
            folders.push_back(e.path());
    // Directory iteration has no defined order; sorting makes the packing order the same on every
    // run.
    std::sort(folders.begin(), folders.end());
    for (const auto &folder : folders) {
        const fs::path archive = out / (folder.filename().string() + ".zip");
        int err = 0;
        // An archive left from an earlier run is emptied, not added to.
        zip_t *z = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
        if (!z)
            throw std::runtime_error("cannot create " + archive.string());
        std::deque<std::string> generated; // stays in place until the archive is written
        std::vector<fs::path> entries;
        for (const auto &e : fs::recursive_directory_iterator(folder))
            entries.push_back(e.path());
        // Sorting also puts a folder's entry ahead of what it contains.
        std::sort(entries.begin(), entries.end());
        for (const auto &p : entries) {
            // Names are relative to the folder and use forward slashes: "sources/a/doc/x.txt"
            // becomes "doc/x.txt" in a.zip.
            const std::string name = p.lexically_relative(folder).generic_string();
            if (fs::is_directory(p)) {
                zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8);
            } else if (p.extension() == ".generate") {
                // "bytes=N": N bytes of incompressible content, made here rather than kept in the repository.
                const std::string wanted = read_bytes(p);
                // For "bytes=300" the digits start behind the '='; stoul stops at the first
                // non-digit, so a final newline does no harm.
                const std::size_t n = std::stoul(wanted.substr(wanted.find('=') + 1));
                generated.emplace_back(n, '\0');
                // Seeded with the length, so the same N gives the same bytes. The shift keeps bits
                // 23 to 30 of each state, as the low bits of such a generator repeat after short
                // periods.
                unsigned x = static_cast<unsigned>(n);
                for (auto &c : generated.back())
                    c = static_cast<char>((x = x * 1103515245u + 12345u) >> 23);
                const std::string real = name.substr(0, name.size() - std::string(".generate").size());
                // The final 0 leaves the buffer with the caller, and libzip reads it only in
                // zip_close. A deque keeps earlier strings where they are as it grows; a vector
                // could move them.
                zip_source_t *src = zip_source_buffer(z, generated.back().data(), generated.back().size(), 0);
                if (!src || zip_file_add(z, real.c_str(), src, ZIP_FL_ENC_UTF_8) < 0)
                    throw std::runtime_error("cannot add " + p.string());
            } else {
                zip_source_t *src = zip_source_file(z, p.c_str(), 0, -1);
                if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0)
                    throw std::runtime_error("cannot add " + p.string());
            }
        }
        // Sources are read and the archive is written here, so a source file that cannot be read
        // also shows up as this failure.
        if (zip_close(z) != 0)
            throw std::runtime_error("cannot write " + archive.string());
    }
}

// "{{SHA256:<archive>}}" and "{{BYTES:<archive>}}" in the catalogue become the packed archive's
// digest and length, so the demo catalogue describes exactly what the server sends.
std::string fill_archive_checks(std::string text, const fs::path &archive_dir)
{
    for (const std::string kind : {"SHA256", "BYTES"}) {
        const std::string open = "{{" + kind + ":";
        for (std::size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
            const std::size_t end = text.find("}}", at);
            // A marker without its closing braces stays in the text as it is.
            if (end == std::string::npos)
                break;
            // With "{{BYTES:a.zip}}" at 0, the opening takes 8 characters and `end` is 13, so 5
            // characters are cut out: "a.zip".
            const fs::path file = archive_dir / text.substr(at + open.size(), end - at - open.size());
            std::string value;
            if (kind == "BYTES") {
                std::error_code ec;
                const auto size = fs::file_size(file, ec);
                // A missing archive yields length 0 here, while the digest branch throws through
                // read_bytes.
                value = ec ? "0" : std::to_string(size);
            } else {
                const std::string bytes = read_bytes(file);
                value = QCryptographicHash::hash(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())),
                                                 QCryptographicHash::Sha256)
                            .toHex()
                            .toStdString();
            }
            text.replace(at, end + 2 - at, value);
            // Continues behind the inserted value, which is therefore not searched again.
            at += value.size();
        }
    }
    return text;
}

// The handlers and the listening thread hold a reference to this object, so it must keep its
// address and outlive the thread.
struct DemoServer::Impl
{
    fs::path demo_dir;
    fs::path archive_dir;
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::string base;
    std::string manifest;
    std::string signature; // the manifest's, by the minisign tool with the demo key; empty without the tool
    std::map<std::string, std::string> answers; // BVID -> answer text
};

DemoServer::DemoServer(fs::path demo_dir, fs::path archive_dir) : _impl(std::make_unique<Impl>())
{
    _impl->demo_dir = std::move(demo_dir);
    _impl->archive_dir = std::move(archive_dir);
}

DemoServer::~DemoServer() { stop(); }

namespace {

// The minisign tool's signature of `document` with the demo's key; empty when the tool is missing
// (the catalogue is then served unsigned, as before).
std::string sign_with_demo_key(const std::string &document, const fs::path &key)
{
    const fs::path dir = fs::temp_directory_path() / ("kestrio-demo-sign-" + std::to_string(QCoreApplication::applicationPid()));
    std::error_code ec;
    fs::create_directories(dir, ec);
    const fs::path file = dir / "manifest.json";
    // The temporary stream closes at the end of this statement, so the document is complete on
    // disk before the tool starts.
    std::ofstream(file, std::ios::binary) << document;
    QProcess tool;
    tool.start("minisign", {"-S", "-s", QString::fromStdString(key.string()), "-m", QString::fromStdString(file.string()), "-t",
                            QString::fromStdString("timestamp:" + std::to_string(std::time(nullptr)) + "\tfile:manifest.json")});
    // waitForFinished is false both when the tool could not start and when 30 seconds pass; either
    // way the result is an empty signature.
    const bool signed_ok = tool.waitForFinished(30000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
    const std::string signature = signed_ok ? read_bytes(fs::path(file.string() + ".minisig")) : std::string();
    fs::remove_all(dir, ec);
    return signature;
}

} // namespace

std::string DemoServer::base_url() const { return _impl->base; }

std::string DemoServer::start()
{
    Impl &d = *_impl;
    d.port = d.server.bind_to_any_port("127.0.0.1");
    if (d.port <= 0)
        throw std::runtime_error("the demo server cannot bind a loopback port");
    d.base = "http://127.0.0.1:" + std::to_string(d.port);
    // Addresses go in before signing, because any later change to the text would invalidate the
    // signature.
    d.manifest = fill_archive_checks(replace_all(read_bytes(d.demo_dir / "manifest.json"), "{{BASE}}", d.base), d.archive_dir);

    const auto videos = nlohmann::ordered_json::parse(replace_all(read_bytes(d.demo_dir / "videos.json"), "{{BASE}}", d.base));
    for (auto it = videos.begin(); it != videos.end(); ++it)
        d.answers[it.key()] = it.value().dump();

    d.server.Get("/manifest.json", [&d](const httplib::Request &, httplib::Response &res) {
        res.set_content(d.manifest, "application/json; charset=utf-8");
    });
    // Signed as a vendor signs its catalogue, with the demo's own key, after the addresses were
    // filled in with this server's port.
    d.signature = sign_with_demo_key(d.manifest, d.demo_dir / "demo-catalogue.key");
    d.server.Get("/manifest.json.minisig", [&d](const httplib::Request &, httplib::Response &res) {
        if (d.signature.empty())
            res.status = 404;
        else
            res.set_content(d.signature, "text/plain");
    });
    // The pattern admits no slash and no dot except that of ".zip", so a request can only name an
    // entry directly in archive_dir.
    d.server.Get(R"(/archives/([A-Za-z0-9_-]+\.zip))", [&d](const httplib::Request &req, httplib::Response &res) {
        const fs::path file = d.archive_dir / req.matches[1].str();
        if (!fs::exists(file)) {
            res.status = 404;
            return;
        }
        res.set_header("ETag", "\"" + std::to_string(fs::file_size(file)) + "-demo\"");
        // Paced at about 4 MiB/s, so progress, pause and resume can be watched on loopback.
        auto body = std::make_shared<std::string>(read_bytes(file));
        // The provider is called until the whole length is sent, and its copy of `body` keeps the
        // bytes alive meanwhile. A 200000-byte archive goes out as three pieces of 65536 and one
        // of 3392, each after a 15 ms pause.
        res.set_content_provider(body->size(), "application/zip", [body](size_t offset, size_t length, httplib::DataSink &sink) {
            const size_t n = std::min<size_t>(length, 64 * 1024);
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
            return sink.write(body->data() + offset, n);
        });
    });
    d.server.Get(R"(/covers/([0-9]+\.png))", [&d](const httplib::Request &req, httplib::Response &res) {
        const fs::path file = d.demo_dir / "covers" / req.matches[1].str();
        if (!fs::exists(file)) {
            res.status = 404;
            return;
        }
        res.set_content(read_bytes(file), "image/png");
    });
    d.server.Get("/x/web-interface/view", [&d](const httplib::Request &req, httplib::Response &res) {
        const auto it = d.answers.find(req.get_param_value("bvid"));
        // An unknown or absent bvid is reported in the JSON code, with HTTP status 200.
        res.set_content(it != d.answers.end() ? it->second : std::string(R"({"code": -404, "message": "啥都木有"})"),
                        "application/json; charset=utf-8");
    });
    d.thread = std::thread([&d] { d.server.listen_after_bind(); });
    // stop() skips the server unless it is running, so returning earlier could leave stop()
    // joining a thread that goes on listening.
    while (!d.server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return d.base;
}

void DemoServer::wait()
{
    if (_impl->thread.joinable())
        _impl->thread.join();
}

// The server is told to stop before the join, which otherwise would not return. A second call
// finds nothing running or joinable and does nothing.
void DemoServer::stop()
{
    if (_impl->server.is_running())
        _impl->server.stop();
    if (_impl->thread.joinable())
        _impl->thread.join();
}

} // namespace kestrio::demo
