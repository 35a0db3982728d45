#include "platform/digest.h"

#ifdef _WIN32
#include <windows.h>

#include <bcrypt.h>
#else
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "platform/lazy_library.h"
#endif

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kestrio::platform {

namespace {

constexpr std::size_t BLOCK = 1u << 20;
// Blocks waiting for the hashing thread at most; past that, add() waits (bounded memory).
constexpr std::size_t QUEUED = 4;

#ifdef _WIN32

// The system's own hashing interface (CNG): no library to ship or load.
class Context
{
public:
    Context()
    {
        if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&_algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
            throw std::runtime_error("cannot start a SHA-256 digest");
        start();
    }
    ~Context()
    {
        if (_hash)
            ::BCryptDestroyHash(_hash);
        ::BCryptCloseAlgorithmProvider(_algorithm, 0);
    }
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;

    void start()
    {
        if (_hash)
            ::BCryptDestroyHash(_hash);
        _hash = nullptr;
        if (!BCRYPT_SUCCESS(::BCryptCreateHash(_algorithm, &_hash, nullptr, 0, nullptr, 0, 0)))
            throw std::runtime_error("cannot start a SHA-256 digest");
    }
    void update(const char *data, std::size_t size)
    {
        while (size > 0) {
            const ULONG n = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
            ::BCryptHashData(_hash, reinterpret_cast<PUCHAR>(const_cast<char *>(data)), n, 0);
            data += n;
            size -= n;
        }
    }
    // The 32 bytes of the digest; the context starts anew.
    std::string finish()
    {
        std::string out(32, '\0');
        ::BCryptFinishHash(_hash, reinterpret_cast<PUCHAR>(out.data()), 32, 0);
        start();
        return out;
    }

private:
    BCRYPT_ALG_HANDLE _algorithm = nullptr;
    BCRYPT_HASH_HANDLE _hash = nullptr;
};

#else

// The functions of OpenSSL's libcrypto this unit calls, loaded with the library on first use.
#define KESTRIO_CRYPTO_FUNCTIONS(X) \
    X(EVP_MD_CTX_new, EVP_MD_CTX_new) \
    X(EVP_MD_CTX_free, EVP_MD_CTX_free) \
    X(EVP_DigestInit_ex, EVP_DigestInit_ex) \
    X(EVP_DigestUpdate, EVP_DigestUpdate) \
    X(EVP_DigestFinal_ex, EVP_DigestFinal_ex) \
    X(EVP_sha256, EVP_sha256) \
    X(HMAC, HMAC) \
    X(RAND_bytes, RAND_bytes)

struct CryptoLibrary
{
    KESTRIO_CRYPTO_FUNCTIONS(KESTRIO_LIBRARY_SLOT)
};

// Throws LibraryMissing when the library cannot be loaded (and tries again on the next call).
const CryptoLibrary &crypto()
{
    return library_table<CryptoLibrary>(KESTRIO_CRYPTO_SONAME, "hashing", []([[maybe_unused]] LazyLibrary &library, CryptoLibrary &table) {
        KESTRIO_CRYPTO_FUNCTIONS(KESTRIO_LIBRARY_FILL)
    });
}

// The table, or none when the library cannot be loaded (for the functions that answer empty).
const CryptoLibrary *loaded_crypto()
{
    try {
        return &crypto();
    } catch (const LibraryMissing &) {
        return nullptr;
    }
}

// OpenSSL's digest, started at once.
class Context
{
public:
    Context()
    {
        _ctx = crypto().EVP_MD_CTX_new();
        if (!_ctx || crypto().EVP_DigestInit_ex(_ctx, crypto().EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("cannot start a SHA-256 digest");
    }
    ~Context() { crypto().EVP_MD_CTX_free(_ctx); }
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;

    void start() { crypto().EVP_DigestInit_ex(_ctx, crypto().EVP_sha256(), nullptr); }
    void update(const char *data, std::size_t size) { crypto().EVP_DigestUpdate(_ctx, data, size); }
    // The bytes of the digest; the context starts anew.
    std::string finish()
    {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        crypto().EVP_DigestFinal_ex(_ctx, md, &length);
        start();
        return std::string(reinterpret_cast<const char *>(md), length);
    }

private:
    EVP_MD_CTX *_ctx = nullptr;
};

#endif

} // namespace

struct Sha256::State
{
    Context ctx;
    std::string filling; // the block being filled by add()

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> queue;
    bool busy = false; // the hashing thread works on a block
    bool stopping = false;
    std::thread worker;

    void run()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return stopping || !queue.empty(); });
            if (queue.empty())
                return;
            std::string block = std::move(queue.front());
            queue.pop_front();
            busy = true;
            changed.notify_all();
            lock.unlock();
            ctx.update(block.data(), block.size());
            lock.lock();
            busy = false;
            changed.notify_all();
        }
    }

    void hand_over()
    {
        if (filling.empty())
            return;
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return queue.size() < QUEUED; });
        queue.push_back(std::move(filling));
        filling = std::string();
        filling.reserve(BLOCK);
        changed.notify_all();
    }

    // Waits until every block handed over is hashed.
    void drain()
    {
        hand_over();
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return queue.empty() && !busy; });
    }
};

Sha256::Sha256() : _state(std::make_unique<State>())
{
    _state->filling.reserve(BLOCK);
    _state->worker = std::thread([s = _state.get()] { s->run(); });
}

Sha256::~Sha256()
{
    {
        std::lock_guard lock(_state->mutex);
        _state->stopping = true;
        _state->queue.clear();
    }
    _state->changed.notify_all();
    _state->worker.join();
}

void Sha256::reset()
{
    _state->filling.clear();
    _state->drain();
    _state->ctx.start();
}

void Sha256::add(std::string_view bytes)
{
    while (!bytes.empty()) {
        const std::size_t n = std::min(bytes.size(), BLOCK - _state->filling.size());
        _state->filling.append(bytes.data(), n);
        bytes.remove_prefix(n);
        if (_state->filling.size() == BLOCK)
            _state->hand_over();
    }
}

namespace {

std::string lower_hex(const unsigned char *bytes, std::size_t length)
{
    static const char *digits = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 15];
    }
    return hex;
}

} // namespace

std::string Sha256::hex()
{
    _state->drain();
    const std::string md = _state->ctx.finish();
    return lower_hex(reinterpret_cast<const unsigned char *>(md.data()), md.size());
}

#ifdef _WIN32

std::string hmac_sha256_hex(std::string_view key, std::string_view data)
{
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                      BCRYPT_ALG_HANDLE_HMAC_FLAG)))
        return {};
    BCRYPT_HASH_HANDLE hash = nullptr;
    unsigned char out[32];
    bool ok = BCRYPT_SUCCESS(::BCryptCreateHash(algorithm, &hash, nullptr, 0,
                                                reinterpret_cast<PUCHAR>(const_cast<char *>(key.data())),
                                                static_cast<ULONG>(key.size()), 0));
    ok = ok && BCRYPT_SUCCESS(::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char *>(data.data())),
                                               static_cast<ULONG>(data.size()), 0));
    ok = ok && BCRYPT_SUCCESS(::BCryptFinishHash(hash, out, sizeof out, 0));
    if (hash)
        ::BCryptDestroyHash(hash);
    ::BCryptCloseAlgorithmProvider(algorithm, 0);
    return ok ? lower_hex(out, sizeof out) : std::string();
}

std::string random_hex(std::size_t bytes)
{
    std::string raw(bytes, '\0');
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(raw.data()), static_cast<ULONG>(bytes),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
        return {};
    return lower_hex(reinterpret_cast<const unsigned char *>(raw.data()), raw.size());
}

#else

std::string hmac_sha256_hex(std::string_view key, std::string_view data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Empty on failure, as callers expect: a library that cannot be loaded is one too.
    const CryptoLibrary *lib = loaded_crypto();
    if (!lib || !lib->HMAC(lib->EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(data.data()),
              data.size(), out, &length))
        return {};
    return lower_hex(out, length);
}

std::string random_hex(std::size_t bytes)
{
    std::string raw(bytes, '\0');
    const CryptoLibrary *lib = loaded_crypto();
    if (!lib || lib->RAND_bytes(reinterpret_cast<unsigned char *>(raw.data()), static_cast<int>(bytes)) != 1)
        return {};
    return lower_hex(reinterpret_cast<const unsigned char *>(raw.data()), raw.size());
}

#endif

} // namespace kestrio::platform
