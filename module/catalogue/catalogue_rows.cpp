#include "module/catalogue/catalogue_rows.h"

#include <algorithm>
#include <map>
#include <set>

#include "module/engine/app_config.h"
#include "module/engine/vst_manager.h"
#include "module/host/vst_manager_load_check.h"
#include "platform/files.h"
#include "platform/log.h"

namespace kestrio {

namespace fs = std::filesystem;

ItemKey item_key(const CatalogueItem &row) { return {row.kind(), row.name}; }

namespace {

// A download without an announced length stops well past the size the manifest shows for the item.
long long download_cap(const CatalogueItem &row)
{
    const auto shown = size_text_bytes(row.size);
    if (!shown || *shown == 0)
        return 0;
    return static_cast<long long>(std::max<unsigned long long>(*shown * 2, *shown + (64ull << 20)));
}

} // namespace

ItemDetails item_details(const CatalogueItem &row)
{
    ItemDetails details;
    details.key = item_key(row);
    details.version = row.version;
    details.download_url = row.download_url;
    details.install_path = row.install_path;
    details.sha256 = row.sha256;
    details.bytes = row.bytes;
    details.max_bytes = download_cap(row);
    details.size_bytes = size_text_bytes(row.size).value_or(0);
    return details;
}

void set_status(CatalogueItem &row, bool installed, RecordedVersions &records)
{
    row.installed_version = installed ? records.of(row.name) : std::string();
    if (installed) {
        const bool older = AppConfig::compare_versions(row.installed_version, row.version) < 0;
        row.status = older ? "update" : "installed";
        row.progress = 1.0;
    } else {
        row.status = "install";
        row.progress = 0.0;
    }
}

namespace {

// A name or install path that cannot be used safely: the row says why and is never acted on.
bool is_sha256_hex(const std::string &d)
{
    return d.size() == 64 && d.find_first_not_of("0123456789abcdef") == std::string::npos;
}

void refuse_if_unusable(CatalogueItem &row, const InstallRecords &known)
{
    auto problem = vst_names::name_problem(row.name, platform::current_os());
    // A digest that cannot be checked must not be taken for a checked one.
    if (!problem && !row.sha256.empty() && !is_sha256_hex(row.sha256))
        problem = "the catalogue's checksum for this item is not a SHA-256 digest: " + row.sha256;
    // An empty install path is the install's own failure to report, as before.
    if (!problem && row.isData && !row.install_path.empty())
        problem = known.data_target_problem(row.name, row.install_path);
    if (!problem)
        return;
    platform::log_line("[pluginlist] 拒绝条目 '" + row.name + "': " + *problem);
    row.problem = *problem;
    // An installed item stays shown as installed, and can be removed: only a new install or an
    // update from this entry is refused (the problem says why).
    if (row.status == "installed" || row.status == "update") {
        row.status = "installed";
        return;
    }
    row.status = "refused";
    row.progress = 0.0;
}

} // namespace

// A pack's folder that holds something this program did not install there, or a pack that an
// earlier release installed without a list of its files.
void note_foreign_content(CatalogueItem &row, const InstallRecords &known)
{
    if (row.install_path.empty())
        return;
    if (row.status != "install") {
        if (known.data_from_earlier_release(row.name))
            row.problem = "'" + VSTManager::expand_install_path(row.install_path)
                          + "' was installed by an earlier release that kept no list of its files: remove it yourself "
                            "to reinstall or update this pack";
        return;
    }
    const fs::path target = platform::path_from_text(VSTManager::expand_install_path(row.install_path));
    std::error_code ec;
    const auto st = known.link_status(target);
    if (!fs::exists(st))
        return;
    // Its type is known already: only its first entry is read (is_empty would ask for the type again).
    if (!fs::is_directory(st) || fs::directory_iterator(target, ec) != fs::directory_iterator() || ec)
        row.problem = VSTManager::not_ours_text(VSTManager::expand_install_path(row.install_path));
}


CatalogueRows prepare_rows(const ManifestData &manifest)
{
    CatalogueRows r;
    // One row per name: two rows of one name would share one download file and one record.
    std::set<std::string> seen;
    for (const auto &p : manifest.plugins) {
        if (seen.insert(p.name).second)
            r.plugins.push_back(std::make_shared<CatalogueItem>(p.to_internal()));
        else
            platform::log_line("[pluginlist] 忽略重复的插件条目: " + p.name);
    }
    seen.clear();
    for (const auto &d : manifest.data_list) {
        if (seen.insert(d.name).second)
            r.data_items.push_back(std::make_shared<CatalogueItem>(d.to_internal()));
        else
            platform::log_line("[pluginlist] 忽略重复的数据包条目: " + d.name);
    }

    std::set<std::string> known_categories;
    for (const auto &p : r.plugins)
        if (!p->category.empty() && known_categories.insert(p->category).second)
            r.categories.push_back(p->category);

    read_statuses(r);
    r.items = flat_list(r.plugins, r.data_items, r.categories);
    return r;
}

void read_statuses(CatalogueRows &r)
{
    // Each VST3 folder is listed once for all rows; the answers are find_plugin's.
    const PluginLookup lookup(VSTManager::VST3_DIRS());
    RecordedVersions plugin_versions(kind_of(ownership::Kind::Plugin));
    const InstallRecords known;
    for (const auto &p : r.plugins) {
        // Ownership is judged on the bundle the record names, whatever else a folder lists first.
        auto found = known.recorded_bundle(p->name);
        const bool recorded = found.has_value();
        if (!found)
            found = lookup.find(p->name);
        set_status(*p, found.has_value(), plugin_versions);
        if (found && !known.owns_bundle(p->name, *found))
            p->problem = VSTManager::not_ours_text(*found);
        p->build_note = found ? known.build_note(p->name) : std::string();
        p->host_sees.clear();
        // The records were read once for all rows: only a bundle a record names has a kept report.
        if (recorded && p->build_note.empty())
            if (const auto binary = load_check::binary_in(platform::path_from_text(*found)))
                if (const auto report = load_check::kept_report(p->name, *binary))
                    p->host_sees = load_check::summary(*report, p->installed_version, p->name);
        refuse_if_unusable(*p, known);
    }
    RecordedVersions data_versions(kind_of(ownership::Kind::Data));
    for (const auto &d : r.data_items) {
        set_status(*d, known.data_installed(d->name, d->install_path), data_versions);
        note_foreign_content(*d, known);
        refuse_if_unusable(*d, known);
    }
}

std::vector<RowPtr> flat_list(const std::vector<RowPtr> &plugins, const std::vector<RowPtr> &data_items,
                              const std::vector<std::string> &categories)
{
    std::vector<RowPtr> items;
    std::map<std::string, std::vector<RowPtr>> packs_of;
    for (const auto &d : data_items)
        packs_of[d->plugin_name].push_back(d);

    // Byte order of UTF-8 is code point order.
    std::vector<std::string> sorted = categories;
    std::sort(sorted.begin(), sorted.end());

    std::map<std::string, std::vector<RowPtr>> plugins_of;
    for (const auto &p : plugins)
        plugins_of[p->category].push_back(p);

    for (const auto &category : sorted) {
        for (const auto &p : plugins_of[category]) {
            items.push_back(p);
            const auto packs = packs_of.find(p->name);
            if (packs == packs_of.end())
                continue;
            for (const auto &d : packs->second) {
                d->category = p->category;
                items.push_back(d);
            }
        }
    }
    return items;
}

} // namespace kestrio
