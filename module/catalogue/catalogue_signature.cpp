/*
 * Verifies a catalogue's exact bytes against a minisign signature and refuses one signed earlier
 * than the newest already accepted. A caller runs check first and passes its result to accept,
 * which raises the stored timestamp and saves the signature and the bytes; saved_copy later puts
 * those two files through check again. The timestamp lives in a small JSON file, and seen_mutex is
 * held around each read and write of it.
 */
#include "module/catalogue/catalogue_signature.h"

#include <mutex>

#include "module/catalogue/manifest_loader.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/json_text.h"
#include "platform/log.h"
#include "platform/minisign.h"

#ifndef KESTRIO_CATALOGUE_KEY
#define KESTRIO_CATALOGUE_KEY ""
#endif

namespace kestrio::catalogue_signature {

namespace fs = std::filesystem;
using platform::log_line;

namespace {

// The configured key's text: the environment's, else the built-in one.
std::string key_text()
{
    // A variable that is set but empty falls through to the built-in key, so the environment can
    // replace that key but not switch checking off.
    if (const auto given = platform::env_if_set("KESTRIO_CATALOGUE_KEY"); given && !given->empty())
        return *given;
    return KESTRIO_CATALOGUE_KEY;
}

fs::path seen_file() { return platform::config_dir() / "catalogue_seen.json"; }

// Our own file is outside input too: anything but a small object with a whole number is no record
// of a catalogue seen (and counts as none).
std::int64_t newest_seen()
{
    // Call with seen_mutex held. A symbolic link is not a regular file here, and a failing
    // file_size returns the largest value, so both end as 0, which lets any positive timestamp
    // pass.
    std::error_code ec;
    if (fs::symlink_status(seen_file(), ec).type() != fs::file_type::regular || fs::file_size(seen_file(), ec) > 4096)
        return 0;
    const auto read = platform::read_file(seen_file());
    const auto parsed = read.ok ? platform::parse_json(read.bytes) : platform::JsonParseResult{};
    if (!parsed.ok() || !parsed.value.is_object() || !parsed.value.contains("timestamp")
        || !parsed.value["timestamp"].is_number_unsigned()) {
        log_line("[manifest] 已接受的清单时间无法读取: " + platform::path_text(seen_file()));
        return 0;
    }
    return parsed.value["timestamp"].get<std::int64_t>();
}

std::mutex seen_mutex;

} // namespace

fs::path signed_copy_file() { return ManifestLoader::CACHE_DIR() / "manifest_cache.signed"; }
fs::path signature_file() { return ManifestLoader::CACHE_DIR() / "manifest_cache.json.minisig"; }

bool required() { return !key_text().empty(); }

Check check(const std::string &catalogue, const std::string &signature_file_text)
{
    Check c;
    // A configured text that does not parse fails here on every call, so a mistyped key refuses
    // catalogues instead of turning checking off.
    const auto key = platform::minisign::parse_public_key(key_text());
    if (!key) {
        c.error = "the configured catalogue key is not a minisign public key";
        return c;
    }
    const auto verified = platform::minisign::verify(catalogue, signature_file_text, *key);
    if (!verified.ok) {
        c.error = verified.error;
        return c;
    }
    if (verified.timestamp <= 0) {
        c.error = "its signature carries no timestamp, so it cannot be told from an older catalogue";
        return c;
    }
    std::lock_guard lock(seen_mutex);
    // An equal timestamp passes, or fetching the same catalogue again and reading the saved copy
    // would both fail. With 1000 as the newest seen, 999 is refused and 1000 is taken.
    if (const std::int64_t seen = newest_seen(); verified.timestamp < seen) {
        c.error = "it is older than the one already seen (signed " + platform::local_time_text(static_cast<double>(verified.timestamp))
                  + ", the newest seen was signed " + platform::local_time_text(static_cast<double>(seen)) + ")";
        return c;
    }
    c.ok = true;
    c.timestamp = verified.timestamp;
    c.trusted_comment = verified.trusted_comment;
    return c;
}

void accept(const Check &checked, const std::string &catalogue, const std::string &signature_file_text)
{
    // Without a configured key the loader passes a default Check, whose ok is false, so nothing is
    // recorded or saved.
    if (!checked.ok)
        return;
    {
        std::lock_guard lock(seen_mutex);
        // The file is read again under the lock, because another thread may have accepted a newer
        // catalogue since check ran; the stored time only moves up.
        if (checked.timestamp > newest_seen()) {
            const auto made = platform::make_dirs(platform::config_dir());
            const auto written = made.ok ? platform::write_file_atomic(seen_file(), platform::dump_pretty(platform::Json{{"timestamp", checked.timestamp}}))
                                         : made;
            if (!written.ok)
                log_line("[manifest] 已接受的清单时间无法保存: " + written.error);
        }
    }
    if (!platform::make_dirs(ManifestLoader::CACHE_DIR()).ok)
        return;
    // The signature first: a copy without its own signature beside it is never taken.
    const auto sig = platform::write_file_atomic(signature_file(), signature_file_text);
    // A failed signature write is carried into copy, so the old catalogue bytes stay and one
    // message covers both writes.
    const auto copy = sig.ok ? platform::write_file_atomic(signed_copy_file(), catalogue) : sig;
    if (!copy.ok)
        log_line("[manifest] 缓存写入失败: " + copy.error);
}

std::optional<std::string> saved_copy(std::string &error)
{
    std::error_code ec;
    for (const auto &f : {signed_copy_file(), signature_file()})
        if (fs::symlink_status(f, ec).type() != fs::file_type::regular) {
            error = "the saved catalogue has no signature beside it";
            return std::nullopt;
        }
    // Sizes are tested before either file is read into memory. A failing file_size gives the
    // largest value and is refused here as well.
    if (fs::file_size(signed_copy_file(), ec) > MAX_MANIFEST_BYTES
        || fs::file_size(signature_file(), ec) > platform::minisign::MAX_SIGNATURE_BYTES) {
        error = "the saved catalogue is larger than a catalogue";
        return std::nullopt;
    }
    const auto bytes = platform::read_file(signed_copy_file());
    const auto sig = platform::read_file(signature_file());
    if (!bytes.ok || !sig.ok) {
        error = !bytes.ok ? bytes.error : sig.error;
        return std::nullopt;
    }
    // This applies the age rule too: a saved copy signed before the newest accepted catalogue is
    // refused even when its signature is good.
    const Check c = check(bytes.bytes, sig.bytes);
    if (!c.ok) {
        error = "the saved catalogue failed its signature check: " + c.error;
        return std::nullopt;
    }
    return bytes.bytes;
}

State state()
{
    State st;
    st.checked = required();
    if (!st.checked)
        return st;
    {
        std::lock_guard lock(seen_mutex);
        st.signed_at = newest_seen();
    }
    // Without an accepted catalogue signed_at is 0, which would otherwise look decades old.
    st.old = st.signed_at > 0 && platform::unix_time_now() - static_cast<double>(st.signed_at) > static_cast<double>(FROZEN_AFTER_SECONDS);
    return st;
}

std::string state_text()
{
    const State st = state();
    if (!st.checked)
        return "catalogue signatures: not checked";
    if (st.signed_at <= 0)
        return "catalogue signatures: checked (no signed catalogue accepted yet)";
    std::string text = "catalogue signatures: checked (signed " + platform::local_time_text(static_cast<double>(st.signed_at)) + ")";
    if (st.old)
        text += "; the newest catalogue is more than 30 days old: the server may be a mirror that stopped updating";
    return text;
}

} // namespace kestrio::catalogue_signature
