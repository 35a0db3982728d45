#pragma once

#include <optional>
#include <string>

#include "module/engine/failure.h"
#include "module/engine/vst_manager_ownership.h"
#include "platform/json_text.h"

// What differs between the kinds of item the program installs (plug-in bundles, data packs): one
// interface, one implementation per kind. Everything above the engine asks the kind, never which
// kind it is.
namespace kestrio {

namespace platform {
class SpaceClaim;
}

// What one change is given.
struct ChangeContext
{
    // The disk budget the change draws on: the claim of the download that brought its archive, so
    // that both count once against the free space. None: a claim of the change's own.
    platform::SpaceClaim *space = nullptr;
    // An update keeps the version it replaces; the install a rollback makes keeps nothing.
    bool keep_previous = true;
    // The version the change puts in place: recorded with it, under the same hold of the
    // installation lock (empty: no version is recorded).
    std::string version;
    // The folder name the tree had when it was live (a kept version put back), tried after the
    // item's own name as an archive's own folder name is.
    std::string folder_hint;
    // A removal forgets the item's version file entry with its other records. The members of
    // VSTManager leave the version file to their caller, as they always did.
    bool record_versions = true;

    static ChangeContext without_version_records()
    {
        ChangeContext context;
        context.record_versions = false;
        return context;
    }
};

// What one change did.
struct ChangeResult
{
    bool ok = false;
    // Why it failed, known where it failed (none after a success).
    Failure failure;
    // Something odd that did not stop it (a broken moduleinfo.json, a build of another system).
    std::string note;

    static ChangeResult done(std::string note = {}) { return {true, {}, std::move(note)}; }
    static ChangeResult failed(FailureKind kind, std::string text) { return {false, {kind, std::move(text)}, {}}; }
    explicit operator bool() const { return ok; }
};

class ItemKind
{
public:
    virtual ~ItemKind() = default;

    virtual ownership::Kind id() const = 0;
    // Its word in stored files ("plugin", "data").
    const char *word() const { return ownership::kind_word(id()); }

    // Why a change of the item cannot even start (a name no path may take, a target the program
    // never writes to); none when it can. Nothing is touched to find out.
    virtual std::optional<std::string> start_problem(const std::string &name, const std::string &install_path) const = 0;
    // Installed by this program and there (one item's question; a status pass over many rows reads
    // the records once itself).
    virtual bool installed(const std::string &name, const std::string &install_path) const = 0;
    // Where the item is (or would be) installed, for the user to read; empty when not known.
    virtual std::string location(const std::string &name, const std::string &install_path) const = 0;

    // The changes. Each takes the installation lock for itself (or shares the caller's), writes the
    // item's records under it, and logs its own lines.
    virtual ChangeResult install(const std::string &source, const std::string &name, const std::string &install_path,
                                 const ChangeContext &context = {}) const = 0;
    virtual ChangeResult remove(const std::string &name, const std::string &install_path,
                                const ChangeContext &context = {}) const = 0;
    // Puts back the version an update kept, in its place now; then nothing is kept.
    virtual ChangeResult roll_back(const std::string &name, const ChangeContext &context = {}) const = 0;

    // The installed version, as recorded ("0.0.0" when none is, as the version files answer).
    virtual std::string recorded_version(const std::string &name) const = 0;
    // The version file of the kind: name -> version, as stored.
    virtual platform::Json recorded_versions() const = 0;
    // The version an update kept, when it differs from the installed one (an empty text when its
    // record did not name it); none when nothing is kept.
    std::optional<std::string> kept_version(const std::string &name) const;

    // The version file's entry of the item (the ownership record holds the version too).
    virtual void record_version(const std::string &name, const std::string &version) const = 0;
    virtual void forget_version(const std::string &name) const = 0;
    // Records `version` as the installed one, in the version file and in the ownership record.
    void note_installed_version(const std::string &name, const std::string &version) const;
};

const ItemKind &kind_of(ownership::Kind kind);

} // namespace kestrio
