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

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/threads.h"

namespace kestrio::platform {

namespace {

// Bytes read and hashed at a time.
constexpr long long STEP = 1 << 20;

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

struct FileSha256::State
{
    explicit State(fs::path file) : file(std::move(file)) {}

    const fs::path file;
    // Used by the hashing thread while `busy`, otherwise by whoever holds the mutex.
    Context ctx;
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> in{nullptr, &std::fclose};
    std::vector<char> buffer = std::vector<char>(STEP);

    std::mutex mutex;
    std::condition_variable changed;
    long long ready = 0;  // bytes the writer has written
    long long hashed = 0; // bytes in `ctx`
    bool failed = false;  // a read fell short: the digest cannot be had
    bool busy = false;    // the hashing thread reads and hashes a step
    bool held = false;    // a caller finishes the digest itself
    bool stopping = false;
    std::thread worker;

    // Reads and hashes the file's bytes from `hashed` up to `upto`, in steps; false when they cannot
    // all be read. Called without the mutex by whoever owns `ctx` for the moment.
    bool step(long long upto)
    {
        if (!in) {
            in.reset(open_file(file, "rb"));
            // Read straight into our buffer: the system's cache is the only copy.
            if (in)
                std::setvbuf(in.get(), nullptr, _IONBF, 0);
        }
        if (!in)
            return false;
        const std::size_t want = static_cast<std::size_t>(std::min<long long>(STEP, upto - hashed));
        const std::size_t got = std::fread(buffer.data(), 1, want, in.get());
        ctx.update(buffer.data(), got);
        hashed += static_cast<long long>(got);
        return got == want;
    }

    void run()
    {
        // Behind the transfer it follows: it takes what the processors leave, and the caller
        // finishes whatever is left at the end.
        lower_this_thread_priority();
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return stopping || (!held && !failed && hashed < ready); });
            if (stopping)
                return;
            busy = true;
            const long long upto = ready;
            lock.unlock();
            const bool ok = step(upto);
            lock.lock();
            busy = false;
            failed = failed || !ok;
            changed.notify_all();
        }
    }

    // Waits for the hashing thread's step in hand to end, and keeps it from taking another.
    void hold(std::unique_lock<std::mutex> &lock)
    {
        held = true;
        changed.wait(lock, [this] { return !busy; });
    }
    void start_over()
    {
        ctx.start();
        in.reset();
        ready = hashed = 0;
        failed = false;
        held = false;
    }
};

FileSha256::FileSha256(fs::path file) : _state(std::make_unique<State>(std::move(file)))
{
    _state->worker = std::thread([s = _state.get()] { s->run(); });
}

FileSha256::~FileSha256()
{
    {
        std::lock_guard lock(_state->mutex);
        _state->stopping = true;
    }
    _state->changed.notify_all();
    _state->worker.join();
}

void FileSha256::restart()
{
    std::unique_lock lock(_state->mutex);
    _state->hold(lock);
    _state->start_over();
}

void FileSha256::written(long long length)
{
    {
        std::lock_guard lock(_state->mutex);
        _state->ready = std::max(_state->ready, length);
    }
    _state->changed.notify_all();
}

long long FileSha256::written() const
{
    std::lock_guard lock(_state->mutex);
    return _state->ready;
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

std::string FileSha256::hex(long long length)
{
    State &s = *_state;
    std::unique_lock lock(s.mutex);
    s.hold(lock);
    // The rest is hashed here, at the caller's priority; the hashing thread stays held meanwhile.
    // Where the thread's reading failed (or went past `length`), the file is read once more from its
    // start: only what cannot be read now goes without a digest.
    if (s.failed || s.hashed > length) {
        s.ctx.start();
        s.in.reset();
        s.hashed = 0;
    }
    bool ok = true;
    lock.unlock();
    while (ok && s.hashed < length)
        ok = s.step(length);
    const std::string md = s.ctx.finish();
    lock.lock();
    s.start_over();
    return ok ? lower_hex(reinterpret_cast<const unsigned char *>(md.data()), md.size()) : std::string();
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
