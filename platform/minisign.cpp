/*
 * Checks that a message was signed with a given Ed25519 key, reading keys and signatures in
 * minisign's text format. parse_public_key decodes the key that verify takes; verify splits the
 * signature file into lines, decodes two signatures, then checks one over the message or its
 * digest and the other over the first signature plus the trusted comment. Hashing and checking go
 * through libsodium on Windows and elsewhere through OpenSSL functions held in a table filled on
 * first use. Failing to load that library throws, and verify turns the exception into its error
 * text.
 */
#include "platform/minisign.h"

#include <QByteArray>

#include <cstring>
#include <vector>

#ifdef _WIN32
// The system's own cryptography has no Ed25519: the library the minisign tool itself uses.
#include <sodium.h>
#else
#include <openssl/evp.h>

#include "platform/lazy_library.h"
#endif

namespace kestrio::platform::minisign {

namespace {

// Strict base64: a line with anything else in it is no key nor signature.
std::optional<std::string> base64_bytes(std::string_view line)
{
    const auto decoded = QByteArray::fromBase64Encoding(QByteArray(line.data(), static_cast<qsizetype>(line.size())),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return decoded.decoded.toStdString();
}

// The views point into `text`, which must outlive them. A final line end adds no empty line:
// "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The "timestamp:<seconds>" field of a trusted comment (fields are separated by tabs).
std::int64_t timestamp_of(std::string_view comment)
{
    constexpr std::string_view key = "timestamp:";
    std::size_t at = 0;
    // `at` may equal the size after a trailing tab; substr then gives an empty field and the loop
    // ends.
    while (at <= comment.size()) {
        const auto end = comment.find('\t', at);
        const std::string_view field = comment.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (field.substr(0, key.size()) == key) {
            std::int64_t value = 0;
            const std::string_view digits = field.substr(key.size());
            // Twelve digits at most keep the sum far inside 64 bits. An empty, longer or non-digit
            // value gives 0, the same as no timestamp at all.
            if (digits.empty() || digits.size() > 12)
                return 0;
            for (const char c : digits) {
                if (c < '0' || c > '9')
                    return 0;
                value = value * 10 + (c - '0');
            }
            return value;
        }
        if (end == std::string_view::npos)
            break;
        at = end + 1;
    }
    return 0;
}

#ifdef _WIN32

std::optional<std::string> blake2b512(std::string_view message)
{
    unsigned char out[64];
    // sodium_init returns 1 when it has already run, so only a negative result is a failure. No
    // key is passed: this must be the plain 64-byte BLAKE2b that the signer computed.
    if (sodium_init() < 0
        || crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char *>(message.data()), message.size(), nullptr, 0) != 0)
        return std::nullopt;
    return std::string(reinterpret_cast<const char *>(out), sizeof out);
}

bool ed25519_verifies(const PublicKey &key, std::string_view signature, std::string_view message)
{
    // The length is tested first because crypto_sign_verify_detached takes no signature length and
    // reads crypto_sign_BYTES regardless.
    return sodium_init() >= 0 && signature.size() == crypto_sign_BYTES
           && crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(signature.data()),
                                          reinterpret_cast<const unsigned char *>(message.data()), message.size(), key.key.data())
                  == 0;
}

#else

// Each function called through `lib` must be listed here; the list makes both the table's fields
// and the code that fills them.
#define KESTRIO_SIGNATURE_FUNCTIONS(X) \
    X(EVP_MD_CTX_new, EVP_MD_CTX_new) \
    X(EVP_MD_CTX_free, EVP_MD_CTX_free) \
    X(EVP_DigestInit_ex, EVP_DigestInit_ex) \
    X(EVP_DigestUpdate, EVP_DigestUpdate) \
    X(EVP_DigestFinal_ex, EVP_DigestFinal_ex) \
    X(EVP_blake2b512, EVP_blake2b512) \
    X(EVP_PKEY_new_raw_public_key, EVP_PKEY_new_raw_public_key) \
    X(EVP_PKEY_free, EVP_PKEY_free) \
    X(EVP_DigestVerifyInit, EVP_DigestVerifyInit) \
    X(EVP_DigestVerify, EVP_DigestVerify)

struct SignatureLibrary
{
    KESTRIO_SIGNATURE_FUNCTIONS(KESTRIO_LIBRARY_SLOT)
};

const SignatureLibrary &library()
{
    // `library` goes unused when the functions are linked in, since the fill macro then takes
    // their addresses directly.
    return library_table<SignatureLibrary>(KESTRIO_CRYPTO_SONAME, "signature checking", []([[maybe_unused]] LazyLibrary &library, SignatureLibrary &table) {
        KESTRIO_SIGNATURE_FUNCTIONS(KESTRIO_LIBRARY_FILL)
    });
}

std::optional<std::string> blake2b512(std::string_view message)
{
    const SignatureLibrary &lib = library();
    EVP_MD_CTX *ctx = lib.EVP_MD_CTX_new();
    unsigned char out[64];
    unsigned int length = 0;
    // The && chain stops at the first failure, a null context included; EVP_MD_CTX_free accepts
    // null, so the one call below serves all paths.
    const bool ok = ctx && lib.EVP_DigestInit_ex(ctx, lib.EVP_blake2b512(), nullptr) == 1
                    && lib.EVP_DigestUpdate(ctx, message.data(), message.size()) == 1
                    && lib.EVP_DigestFinal_ex(ctx, out, &length) == 1 && length == sizeof out;
    lib.EVP_MD_CTX_free(ctx);
    return ok ? std::optional(std::string(reinterpret_cast<const char *>(out), sizeof out)) : std::nullopt;
}

bool ed25519_verifies(const PublicKey &key, std::string_view signature, std::string_view message)
{
    const SignatureLibrary &lib = library();
    EVP_PKEY *pkey = lib.EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size());
    EVP_MD_CTX *ctx = lib.EVP_MD_CTX_new();
    // No digest is named because Ed25519 does its own hashing, and the message must go in with one
    // call. EVP_DigestVerify can also return negative errors, hence the comparison with 1.
    const bool ok = pkey && ctx && lib.EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1
                    && lib.EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char *>(signature.data()), signature.size(),
                                            reinterpret_cast<const unsigned char *>(message.data()), message.size())
                           == 1;
    lib.EVP_MD_CTX_free(ctx);
    lib.EVP_PKEY_free(pkey);
    return ok;
}

#endif

} // namespace

std::optional<PublicKey> parse_public_key(std::string_view text)
{
    // The key line is the last line that is not a comment.
    std::string_view line;
    for (const auto l : lines_of(text.size() > MAX_SIGNATURE_BYTES ? std::string_view() : text))
        if (!l.empty() && l.substr(0, 8) != "untrusted")
            line = l;
    // Text over MAX_SIGNATURE_BYTES gave no lines, so `line` is still empty here and the size test
    // refuses it.
    const auto bytes = base64_bytes(line);
    // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, which fixes the offsets 2 and 10
    // below.
    if (!bytes || bytes->size() != 42 || bytes->substr(0, 2) != "Ed")
        return std::nullopt;
    PublicKey key;
    std::memcpy(key.id.data(), bytes->data() + 2, 8);
    std::memcpy(key.key.data(), bytes->data() + 10, 32);
    return key;
}

Verified verify(std::string_view message, std::string_view signature_file, const PublicKey &key)
{
    Verified v;
    const auto refused = [&](std::string why) {
        v.error = std::move(why);
        return v;
    };
    if (signature_file.size() > MAX_SIGNATURE_BYTES)
        return refused("the signature file is larger than a signature (" + std::to_string(signature_file.size()) + " bytes)");
    const auto lines = lines_of(signature_file);
    constexpr std::string_view untrusted = "untrusted comment: ", trusted = "trusted comment: ";
    // The count is tested first so that indexes 0 to 3 exist; further lines are ignored.
    if (lines.size() < 4 || lines[0].substr(0, untrusted.size()) != untrusted || lines[2].substr(0, trusted.size()) != trusted)
        return refused("the signature file is not one minisign writes");
    const auto signature = base64_bytes(lines[1]);
    const auto global = base64_bytes(lines[3]);
    // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the second signature is the
    // bare 64. The fixed offsets below rely on these sizes.
    if (!signature || signature->size() != 74 || !global || global->size() != 64)
        return refused("the signature file is not one minisign writes");
    const std::string algorithm = signature->substr(0, 2);
    if (algorithm != "Ed" && algorithm != "ED")
        return refused("the signature uses an algorithm this program does not know");
    // The id only gives a clearer message for a wrong key; the signature checks below decide.
    if (std::memcmp(signature->data() + 2, key.id.data(), key.id.size()) != 0)
        return refused("it is signed with another key than the vendor's");
    const std::string_view comment = lines[2].substr(trusted.size());
    try {
        const std::string_view sig(signature->data() + 10, 64);
        std::optional<std::string> digest;
        // "ED" signs the message's BLAKE2b-512 digest, "Ed" the message itself; for "Ed" `digest`
        // stays empty and the check below takes `message`.
        if (algorithm == "ED" && !(digest = blake2b512(message)))
            return refused("the catalogue's digest could not be computed");
        if (!ed25519_verifies(key, sig, digest ? std::string_view(*digest) : message))
            return refused("the signature does not match the catalogue");
        // The trusted comment is signed together with the signature: a changed date is caught.
        const std::string signed_comment = std::string(sig) + std::string(comment);
        // The signed bytes are the 64 raw signature bytes followed by the comment without its
        // prefix or line end.
        if (!ed25519_verifies(key, *global, signed_comment))
            return refused("the signature's trusted comment was changed");
    } catch (const std::exception &e) {
        // The cryptography library could not be loaded.
        return refused(e.what());
    }
    // Reached only after both signatures match, so the comment and the timestamp read from it are
    // covered by the key.
    v.ok = true;
    v.trusted_comment = std::string(comment);
    v.timestamp = timestamp_of(comment);
    return v;
}

} // namespace kestrio::platform::minisign
