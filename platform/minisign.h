#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Signatures in the format of the minisign tool (Ed25519; the message itself, "Ed", or its
// BLAKE2b-512 digest, "ED", the tool's default), checked with the system's cryptography library.
// Only the format is read here; no cryptography is written.
namespace kestrio::platform::minisign {

// A signature file is a few lines: anything larger is not one.
inline constexpr std::size_t MAX_SIGNATURE_BYTES = 4096;

struct PublicKey
{
    std::array<unsigned char, 8> id{};
    std::array<unsigned char, 32> key{};
};

// The key from the base64 line of a minisign public key (".pub") file, or from the whole file;
// none when it is not one.
std::optional<PublicKey> parse_public_key(std::string_view text);

struct Verified
{
    bool ok = false;
    // Why not, in words: "the signature does not match the catalogue", "it is signed with another
    // key", "the signature file is not one minisign writes", …
    std::string error;
    // The signed trusted comment, and the Unix time its "timestamp:" field gives (0: none).
    std::string trusted_comment;
    std::int64_t timestamp = 0;
};

// Checks `message` against the signature file's text with `key`: the signature of the message and
// the global signature over the trusted comment.
Verified verify(std::string_view message, std::string_view signature_file, const PublicKey &key);

} // namespace kestrio::platform::minisign
