#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// The catalogue is the vendor's only once its minisign signature checks with the vendor's key: the
// exact bytes served, before anything of them is parsed, repaired or saved. The key is built in
// (KESTRIO_CATALOGUE_KEY at configuration) or given in the environment variable of that name;
// without one nothing is checked, as before.
namespace kestrio::catalogue_signature {

// A catalogue older than this is still taken, and said to be old (a mirror that stopped).
inline constexpr std::int64_t FROZEN_AFTER_SECONDS = 30 * 24 * 3600;

// Whether a key is configured (a key that is not a minisign public key counts: every catalogue is
// then refused, never taken unchecked).
bool required();

struct Check
{
    bool ok = false;
    std::string error;       // why not, in words
    std::int64_t timestamp = 0;
    std::string trusted_comment;
};

// Checks a catalogue's bytes against its signature file's text, and that it is not older than the
// newest one accepted here before.
Check check(const std::string &catalogue, const std::string &signature_file);

// Remembers an accepted catalogue as the newest seen, and keeps its exact bytes and signature
// beside the saved copy.
void accept(const Check &checked, const std::string &catalogue, const std::string &signature_file);

// The saved copy's own bytes, once their signature checks (and they are not older than the newest
// seen); none, with the reason, when it does not.
std::optional<std::string> saved_copy(std::string &error);

// Whether catalogues are checked here, and when the newest accepted one was signed (0: none yet),
// and whether that is more than 30 days ago.
struct State
{
    bool checked = false;
    std::int64_t signed_at = 0;
    bool old = false;
};
State state();

// For the status: "catalogue signatures: not checked", or "…: checked (signed <date>)", with a
// warning when the newest catalogue is more than 30 days old.
std::string state_text();

// The files beside the saved copy.
std::filesystem::path signed_copy_file();
std::filesystem::path signature_file();

} // namespace kestrio::catalogue_signature
