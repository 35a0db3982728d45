#pragma once

#include <filesystem>
#include <memory>
#include <string>

// The offline demo's vendor: the manifest (with this server's own address in its links), the
// archives (with Content-Length and ranges), the video API answers and the cover images, all on a
// loopback port.
namespace kestrio::demo {

// Packs every folder below `sources` into "<folder>.zip" in `out`, its tree as the archive's content.
void pack_archives(const std::filesystem::path &sources, const std::filesystem::path &out);

class DemoServer
{
public:
    // `demo_dir` holds manifest.json, videos.json and covers/; `archive_dir` the packed archives.
    DemoServer(std::filesystem::path demo_dir, std::filesystem::path archive_dir);
    ~DemoServer();
    DemoServer(const DemoServer &) = delete;
    DemoServer &operator=(const DemoServer &) = delete;

    // Starts on a free loopback port and returns its base URL ("http://127.0.0.1:<port>").
    std::string start();
    // Serves until stop(); returns when stopped.
    void wait();
    void stop();
    std::string base_url() const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace kestrio::demo
