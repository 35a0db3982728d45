#include "module/pluginlist.h"

#include <algorithm>
#include <map>

#include "module/app_config.h"
#include "module/vst_manager.h"
#include "platform/log.h"

namespace kestrio {

PluginListModel::PluginListModel(QObject *parent, std::string manifest_url)
    : QAbstractListModel(parent), _manifest_url(std::move(manifest_url)), _mailbox(std::make_shared<Mailbox>())
{
    qRegisterMetaType<kestrio::ManifestData>();
    _mailbox->model = this;
    connect(this, &PluginListModel::_manifestReady, this, &PluginListModel::_apply_manifest, Qt::QueuedConnection);
    _load_remote();
}

PluginListModel::~PluginListModel()
{
    std::lock_guard lock(_mailbox->mutex);
    _mailbox->model = nullptr;
}

void PluginListModel::_load_remote()
{
    ManifestLoader loader(_manifest_url);
    loader.fetch_async([mailbox = _mailbox](ManifestData manifest) {
        // Held while emitting, so the model cannot be destroyed in between; the queued delivery
        // is dropped by Qt if the model goes before it arrives.
        std::lock_guard lock(mailbox->mutex);
        if (mailbox->model)
            emit mailbox->model->_manifestReady(manifest);
    });
}

int PluginListModel::rowCount(const QModelIndex &parent) const
{
    // A list has no children below its rows.
    return parent.isValid() ? 0 : static_cast<int>(_items.size());
}

QVariant PluginListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount())
        return {};
    const CatalogueItem &row = *_items[static_cast<std::size_t>(index.row())];
    auto text = [](const std::string &s) { return QString::fromStdString(s); };
    switch (role) {
    case NameRole: return text(row.name);
    case CategoryRole: return text(row.category);
    case VersionRole: return text(row.version);
    case SizeRole: return text(row.size);
    case StatusRole: return text(row.status);
    case ProgressRole: return row.progress;
    case DescriptionRole: return text(row.description);
    case PriceRole: return text(row.price);
    case DescriptionZhRole: return text(row.description_zh);
    case DescriptionEnRole: return text(row.description_en);
    case IsDataRole: return row.isData;
    case PluginNameRole: return text(row.plugin_name);
    case InstallPathRole: return text(row.install_path);
    default: return {};
    }
}

QHash<int, QByteArray> PluginListModel::roleNames() const
{
    static const QHash<int, QByteArray> names{
        {NameRole, "name"},
        {CategoryRole, "category"},
        {VersionRole, "version"},
        {SizeRole, "size"},
        {StatusRole, "status"},
        {ProgressRole, "progress"},
        {DescriptionRole, "description"},
        {PriceRole, "price"},
        {DescriptionZhRole, "description_zh"},
        {DescriptionEnRole, "description_en"},
        {IsDataRole, "isData"},
        {PluginNameRole, "pluginName"},
        {InstallPathRole, "installPath"},
    };
    return names;
}

RowPtr PluginListModel::item_at(int index) const
{
    if (index < 0 || index >= static_cast<int>(_items.size()))
        return nullptr;
    return _items[static_cast<std::size_t>(index)];
}

namespace {

// The recorded versions, read at most once per status computation instead of once per row.
class RecordedVersions
{
public:
    explicit RecordedVersions(AppConfig::VersionMap (*read)()) : _read(read) {}
    std::string of(const std::string &name)
    {
        if (!_map)
            _map = _read();
        const auto it = _map->find(name);
        return (it != _map->end() && it->is_string()) ? it->get<std::string>() : std::string("0.0.0");
    }

private:
    AppConfig::VersionMap (*_read)();
    std::optional<AppConfig::VersionMap> _map;
};

void set_status(CatalogueItem &row, bool installed, RecordedVersions &records)
{
    if (installed) {
        const bool older = AppConfig::compare_versions(records.of(row.name), row.version) < 0;
        row.status = older ? "update" : "installed";
        row.progress = 1.0;
    } else {
        row.status = "install";
        row.progress = 0.0;
    }
}

} // namespace

void PluginListModel::_apply_manifest(const ManifestData &manifest)
{
    beginResetModel();
    _plugins.clear();
    _data_items.clear();
    for (const auto &p : manifest.plugins)
        _plugins.push_back(std::make_shared<CatalogueItem>(p.to_internal()));
    for (const auto &d : manifest.data_list)
        _data_items.push_back(std::make_shared<CatalogueItem>(d.to_internal()));

    _categories.clear();
    for (const auto &p : _plugins)
        if (!p->category.empty() && std::find(_categories.begin(), _categories.end(), p->category) == _categories.end())
            _categories.push_back(p->category);

    // Each VST3 folder is listed once for all rows; the answers are find_plugin's.
    const PluginLookup lookup(VSTManager::VST3_DIRS());
    RecordedVersions plugin_versions(&AppConfig::get_plugin_versions);
    for (const auto &p : _plugins)
        set_status(*p, lookup.find(p->name).has_value(), plugin_versions);
    RecordedVersions data_versions(&AppConfig::get_data_versions);
    for (const auto &d : _data_items)
        set_status(*d, VSTManager::is_data_installed(d->name, d->install_path), data_versions);

    _build_flat_list();
    endResetModel();

    platform::log_line("[pluginlist] 加载完成: " + std::to_string(_plugins.size()) + " 个插件, "
                       + std::to_string(_categories.size()) + " 个分类, " + std::to_string(_data_items.size())
                       + " 个数据文件, 共 " + std::to_string(_items.size()) + " 行");
    emit pluginsLoaded();
}

void PluginListModel::_build_flat_list()
{
    _items.clear();
    std::map<std::string, std::vector<RowPtr>> packs_of;
    for (const auto &d : _data_items)
        packs_of[d->plugin_name].push_back(d);

    // Byte order of UTF-8 is code point order.
    std::vector<std::string> sorted = _categories;
    std::sort(sorted.begin(), sorted.end());

    std::map<std::string, std::vector<RowPtr>> plugins_of;
    for (const auto &p : _plugins)
        plugins_of[p->category].push_back(p);

    for (const auto &category : sorted) {
        for (const auto &p : plugins_of[category]) {
            _items.push_back(p);
            const auto packs = packs_of.find(p->name);
            if (packs == packs_of.end())
                continue;
            for (const auto &d : packs->second) {
                d->category = p->category;
                _items.push_back(d);
            }
        }
    }
}

} // namespace kestrio
