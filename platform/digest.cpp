#include "platform/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "platform/lazy_library.h"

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

} // namespace

struct Sha256::State
{
    EVP_MD_CTX *ctx = nullptr;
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
            crypto().EVP_DigestUpdate(ctx, block.data(), block.size());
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
    _state->ctx = crypto().EVP_MD_CTX_new();
    if (!_state->ctx || crypto().EVP_DigestInit_ex(_state->ctx, crypto().EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("cannot start a SHA-256 digest");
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
    crypto().EVP_MD_CTX_free(_state->ctx);
}

void Sha256::reset()
{
    _state->filling.clear();
    _state->drain();
    crypto().EVP_DigestInit_ex(_state->ctx, crypto().EVP_sha256(), nullptr);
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

std::string Sha256::hex()
{
    _state->drain();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    crypto().EVP_DigestFinal_ex(_state->ctx, md, &length);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(digits[md[i] >> 4]);
        out.push_back(digits[md[i] & 0x0f]);
    }
    crypto().EVP_DigestInit_ex(_state->ctx, crypto().EVP_sha256(), nullptr);
    return out;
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

} // namespace kestrio::platform
