#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kestrio::platform {

// SHA-256 over bytes that arrive in pieces, by OpenSSL (which uses the processor's SHA instructions
// where it has them), and on Windows by the system's own CNG. The hashing itself runs on a thread of its own, in blocks of
// 1 MiB, so that the thread adding the bytes (a download) is not slowed by it.
class Sha256
{
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void reset();
    void add(std::string_view bytes);
    // Lower-case hex of the bytes added since the last reset; starts anew afterwards.
    std::string hex();

private:
    struct State;
    std::unique_ptr<State> _state;
};

// Lower-case hex of HMAC-SHA-256 of `data` under `key`; empty when it cannot be computed.
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// `bytes` random bytes from the system's generator as lower-case hex; empty when it has none.
std::string random_hex(std::size_t bytes);

} // namespace kestrio::platform
