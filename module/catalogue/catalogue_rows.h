#pragma once

// The catalogue's rows as the program acts on them: made from a manifest, their statuses read from
// the disk and the records, and what an operation needs of each. No Qt: the window's model and the
// command line share it.
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "module/catalogue/manifest_loader.h"
#include "module/engine/item_kind.h"

namespace kestrio {

class InstallRecords;

using RowPtr = std::shared_ptr<CatalogueItem>;

// An item of the catalogue as operations know it: a plug-in and a data pack may share a name.
struct ItemKey
{
    ownership::Kind kind = ownership::Kind::Plugin;
    std::string name;
    auto operator<=>(const ItemKey &) const = default;
    bool operator==(const ItemKey &) const = default;
};

// What an operation needs of its item, copied when it is asked for: a catalogue that changes
// meanwhile does not change what it installs.
struct ItemDetails
{
    ItemKey key;
    std::string version;
    std::string download_url;
    std::string install_path;
    std::string sha256;
    long long bytes = 0;
    // Most bytes accepted without an announced length (0: the download's own cap).
    long long max_bytes = 0;
    // The catalogue's size of the download, for the totals of "update all".
    unsigned long long size_bytes = 0;
};

struct CatalogueRows
{
    std::vector<RowPtr> plugins;
    std::vector<RowPtr> data_items;
    std::vector<std::string> categories;
    // Plug-ins by sorted category, each followed by its data packs.
    std::vector<RowPtr> items;
};

// The identity of a row's item, and what an operation needs of it.
ItemKey item_key(const CatalogueItem &row);
ItemDetails item_details(const CatalogueItem &row);

// The recorded versions, read at most once per status computation instead of once per row, and
// looked up by hashing: the file's object keeps its members in order and finds one by walking them,
// which made the statuses quadratic in the number of items.
class RecordedVersions
{
public:
    explicit RecordedVersions(const ItemKind &kind) : _kind(kind) {}
    std::string of(const std::string &name)
    {
        if (!_map) {
            _map.emplace();
            const platform::Json file = _kind.recorded_versions();
            _map->reserve(file.size());
            for (const auto &[key, value] : file.items())
                // Only a text counts as a recorded version; anything else a hand edit left is none.
                if (value.is_string())
                    _map->emplace(key, value.get<std::string>());
        }
        const auto it = _map->find(name);
        return it != _map->end() ? it->second : std::string("0.0.0");
    }

private:
    const ItemKind &_kind;
    std::optional<std::unordered_map<std::string, std::string>> _map;
};

// The row's status from whether its item is installed and the version recorded for it.
void set_status(CatalogueItem &row, bool installed, RecordedVersions &records);

// A pack's folder that holds something this program did not install there, or a pack that an
// earlier release installed without a list of its files: the row's problem says so.
void note_foreign_content(CatalogueItem &row, const InstallRecords &known);

// Plug-ins by sorted category, each followed by its data packs; packs take their plug-in's category.
std::vector<RowPtr> flat_list(const std::vector<RowPtr> &plugins, const std::vector<RowPtr> &data_items,
                              const std::vector<std::string> &categories);
// Rows and statuses of a manifest, from the disk and the records; safe on any thread.
CatalogueRows prepare_rows(const ManifestData &manifest);
// The statuses (and problems) of rows, read again from the disk and the records; any thread.
void read_statuses(CatalogueRows &rows);

} // namespace kestrio
