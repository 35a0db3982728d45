#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "module/engine/vst_manager_ownership.h"

// Installs are built completely in a scratch folder of the program's own and swapped into place in
// one step, so a failed or interrupted update never costs the working older version, and nothing
// half-built ever lies in a VST3 folder under a name that an audio host takes for a plug-in.
// Removals move the item aside in one step first, so a half-removed tree never lies there either.
namespace kestrio::staging {

bool exists_here(const std::filesystem::path &p);
void remove_if_present(const std::filesystem::path &p);
bool ends_with(const std::string &text, std::string_view suffix);

// Called with a step's name as an install's swap or a removal passes it ("journal", "beside",
// "record", "old_aside", "new_in", "recorded"; "aside", "deleted", "put_back"): the crash tests stop
// a process exactly there. None by default.
using StepHook = void (*)(const char *step);
void set_step_hook(StepHook hook);

std::filesystem::path staging_root();
std::filesystem::path journal_root();

// Why one of the program's own state folders cannot be used: it is a link or not a folder (then
// nothing is ever written, read or deleted through it). None when it is a folder or absent.
std::optional<std::string> state_dir_problem(const std::filesystem::path &dir);

// A text signed with the program's own key (the journal's), so that what only this program writes
// can be told from what someone else wrote; throws when there is no key and none can be made.
std::string seal(const std::string &text);
bool sealed_by_us(const std::string &text, const std::string &mac);

// Every link below `root` points, by its text, to a place below `root`; ArchiveError (unsafe) naming
// the first that does not. Nothing is followed.
void check_links_stay_inside(const std::filesystem::path &root);

// One install in progress. Its journal entry is written first, so the next start can finish or undo
// whatever a crash interrupted (`recover_interrupted`). Beside the destination it uses only names of
// the form ".kestrio-incoming-<id>" and ".kestrio-outgoing-<id>", which no user or host takes for
// theirs.
class Operation
{
public:
    Operation(const std::filesystem::path &dest, ownership::Kind kind, const std::string &name);
    // Clears what is left of the operation; the journal stays only for leftovers it could not remove.
    ~Operation();
    Operation(const Operation &) = delete;
    Operation &operator=(const Operation &) = delete;

    // A folder in the configuration directory for the extraction.
    const std::filesystem::path &scratch() const { return _scratch; }
    // The finished tree's place beside the destination, just before the swap.
    const std::filesystem::path &incoming() const { return _incoming; }

    // Moves a finished tree (from the scratch folder) to the incoming place, on the destination's
    // file system (copied when the scratch folder is on another one).
    void bring_beside(const std::filesystem::path &tree);
    // Before bring_beside: the destination is another entry of the same folder (an install that
    // takes the name the bundle's binary is built for).
    void retarget(const std::filesystem::path &dest);
    // The item's bundle now live under another name: it goes out in the same change that puts the
    // new tree in, so that one bundle of the item is live at every instant after it. After the swap
    // it is the previous tree.
    void retire(const std::filesystem::path &live);
    // The ownership record to write once the new tree is in place; a restart writes it when a crash
    // came between the swap and the write.
    void set_record(const ownership::Record &record);
    // Puts the incoming tree in the place of the destination and writes the record; the old tree is
    // removed afterwards, and a failure to remove it is logged and left for the next start.
    void swap_in(const char *replacing_line);
    // After swap_in: where the tree it replaced now lies (beside the destination, until this
    // operation ends and removes it); none after a fresh install.
    std::optional<std::filesystem::path> previous_tree() const;

private:
    void write_journal();
    bool clear_leftovers();
    // The swap taken back: the old tree (if any) in its place again, the new one beside it.
    void undo_swap();
    // After the swap: the tree that was at the destination itself, if any.
    std::optional<std::filesystem::path> _replaced_tree() const;

    std::string _id;
    std::filesystem::path _dest;
    std::filesystem::path _scratch;
    std::filesystem::path _incoming;
    std::filesystem::path _outgoing;
    std::filesystem::path _journal;
    std::optional<std::filesystem::path> _retire;
    std::filesystem::path _retired;
    bool _retired_done = false;
    std::string _incoming_identity;
    ownership::Kind _kind;
    std::string _name;
    std::optional<ownership::Record> _record;
    bool _swapped = false;
    // A swap that could not be taken back whole: everything beside the destination stays, with the
    // journal, for the next start's recovery to finish.
    bool _hold_for_recovery = false;
};

// One removal: the item named by `record` is moved aside (".kestrio-outgoing-<id>" beside it) in one
// journalled rename, then what the record owns is deleted from the moved tree; what is left there
// (the user's files) goes back. A crash in between is finished at the next start.
class Removal
{
public:
    explicit Removal(const ownership::Record &record);
    ~Removal();
    Removal(const Removal &) = delete;
    Removal &operator=(const Removal &) = delete;

    // Moves the item aside; false when there was nothing to move. Throws when it cannot be moved.
    bool move_aside();
    // Deletes what the record owns and puts back what is left; the number of files kept.
    std::size_t finish();

private:
    void write_journal();
    // After a failed step: the moved tree goes back to its place whole, and the journal with it.
    void put_back();

    std::string _id;
    ownership::Record _record;
    std::filesystem::path _dest;
    std::filesystem::path _aside;
    std::filesystem::path _journal;
    bool _done = false;
    bool _put_back = false;
};

// Deletes what `record` owns below `tree` (a pack's files and its then empty folders, or a whole
// bundle) and reports how many files of others are left there.
std::size_t delete_owned(const ownership::Record &record, const std::filesystem::path &tree);

// What the program itself names as the place of an item: a plug-in bundle in the install folder
// under the item's name, or a data pack's folder that its path rules allow. A journal entry that
// names another place is never acted on.
bool is_own_place(ownership::Kind kind, const std::string &name, const std::filesystem::path &dest);

// Finishes or undoes the installs and removals that a writer that is gone left half done, and clears
// their leftovers; acts only on entries the program itself signed, and only on paths of the forms it
// makes. Needs the installation lock (the lock runs it when a process takes it first).
void recover_unlocked();

// Takes the installation lock without waiting, which runs the recovery; does nothing while another
// process holds it (that process is not gone, and its entries are not leftovers).
void recover_interrupted();

// How many changes a writer that is gone left unfinished (its journal entries): what they touched
// may be missing until a recovery finishes them.
std::size_t interrupted_changes();

} // namespace kestrio::staging
