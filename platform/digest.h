#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace kestrio::platform {

namespace fs = std::filesystem;

// SHA-256 of a file's first bytes while the file is still being written, by OpenSSL (which uses
// the processor's SHA instructions where it has them), and on Windows by the system's own CNG.
// The writer only says how far the file is written; a thread of its own, at a low priority, reads
// behind it from the system's file cache and hashes. So the writer (a download) never waits for the
// hashing nor copies its bytes, the digest is of what is on disk, and no bytes wait in memory.
// What is still unhashed when the digest is asked for is hashed by the asking thread.
class FileSha256
{
public:
    explicit FileSha256(fs::path file);
    ~FileSha256();
    FileSha256(const FileSha256 &) = delete;
    FileSha256 &operator=(const FileSha256 &) = delete;

    // The file is begun anew (emptied, or removed and made again): hashing starts from its first
    // byte, read through a new opening of the file.
    void restart();
    // The file's first `length` bytes are written and may be read.
    void written(long long length);
    // How far the file was said to be written since the last restart.
    long long written() const;
    // Lower-case hex of the file's first `length` bytes; empty when they cannot all be read now (a
    // shorter file, a read error). Starts anew afterwards.
    std::string hex(long long length);

private:
    struct State;
    std::unique_ptr<State> _state;
};

// Lower-case hex of HMAC-SHA-256 of `data` under `key`; empty when it cannot be computed.
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// `bytes` random bytes from the system's generator as lower-case hex; empty when it has none.
std::string random_hex(std::size_t bytes);

} // namespace kestrio::platform
