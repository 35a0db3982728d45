#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "module/vst_manager_ownership.h"

// Installs are built completely in a scratch folder of the program's own and swapped into place in
// one step, so a failed or interrupted update never costs the working older version, and nothing
// half-built ever lies in a VST3 folder under a name that an audio host takes for a plug-in.
namespace kestrio::staging {

bool exists_here(const std::filesystem::path &p);
void remove_if_present(const std::filesystem::path &p);
bool ends_with(const std::string &text, std::string_view suffix);

// Opens the archive (an invalid one fails before anything is touched) and extracts every member
// into `extract_dir`, which is created empty.
void extract_fresh(const std::filesystem::path &archive, const std::filesystem::path &extract_dir);

// One install in progress. Its journal entry is written first, so the next start can finish or undo
// whatever a crash interrupted (`recover_interrupted`). Beside the destination it uses only names of
// the form ".kestrio-incoming-<id>" and ".kestrio-outgoing-<id>", which no user or host takes for
// theirs.
class Operation
{
public:
    explicit Operation(const std::filesystem::path &dest);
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
    // The ownership record to write once the new tree is in place; a restart writes it when a crash
    // came between the swap and the write.
    void set_record(const ownership::Record &record);
    // Puts the incoming tree in the place of the destination and writes the record; the old tree is
    // removed afterwards, and a failure to remove it is logged and left for the next start.
    void swap_in(const char *replacing_line);

private:
    void write_journal();
    bool clear_leftovers();

    std::filesystem::path _dest;
    std::filesystem::path _scratch;
    std::filesystem::path _incoming;
    std::filesystem::path _outgoing;
    std::filesystem::path _journal;
    std::string _incoming_identity;
    std::optional<ownership::Record> _record;
};

// At start: finishes or undoes the installs that a crash interrupted, and clears their leftovers.
void recover_interrupted();

} // namespace kestrio::staging
