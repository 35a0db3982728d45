#include "cli/command_line.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#ifdef _WIN32
#include <io.h>
#define KESTRIO_ISATTY _isatty
#define KESTRIO_STDOUT 1
#define KESTRIO_STDERR 2
#else
#include <unistd.h>
#define KESTRIO_ISATTY ::isatty
#define KESTRIO_STDOUT STDOUT_FILENO
#define KESTRIO_STDERR STDERR_FILENO
#endif

#include "module/catalogue/app_version.h"
#include "module/engine/app_config.h"
#include "module/catalogue/manifest_loader.h"
#include "module/operations/operations.h"
#include "module/catalogue/catalogue_rows.h"
#include "module/catalogue/catalogue_signature.h"
#include "module/operations/operations.h"
#include "module/engine/vst_manager_ownership.h"
#include "module/engine/vst_manager.h"
#include "module/engine/vst_manager_kept.h"
#include "module/host/vst_manager_load_check.h"
#include "module/engine/vst_manager_staging.h"
#include "module/engine/vst_manager_writer.h"
#include "platform/files.h"
#include "platform/json_text.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/threads.h"

namespace kestrio::cli {

namespace {

// Standard output was closed by its reader (`| head -c1`): the command still ends its operation
// cleanly, then fails with the reason.
bool g_output_closed = false;

void write_to(std::FILE *stream, const std::string &text)
{
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() || std::fflush(stream) != 0) {
        if (stream == stdout)
            g_output_closed = true;
        std::clearerr(stream);
    }
}

// Answers, on standard output.
void out(const std::string &text) { write_to(stdout, text); }

// Reasons, waits and progress, on standard error.
void err(const std::string &text) { write_to(stderr, text); }

// One line holding text from outside (names, versions, sizes, paths, reasons), made safe for the
// terminal first.
void out_line(const std::string &text) { out(platform::terminal_text(text) + "\n"); }
void err_line(const std::string &text) { err(platform::terminal_text(text) + "\n"); }

// Runs the event loop until `done` holds; every wait below ends by itself (the manifest, download
// and removal all have their own bounds), the limit is for a hang only.
void wait_for(const std::function<bool()> &done, qint64 limit_ms = 24LL * 3600 * 1000)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < limit_ms)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
}

std::string installed_version(const CatalogueItem &row) { return kind_of(row.kind()).recorded_version(row.name); }

bool is_installed(const CatalogueItem &row) { return row.status == "installed" || row.status == "update"; }

// The prefixes that choose a kind in a name given on the command line ("pack:Echo Presets").
const std::pair<std::string_view, ownership::Kind> NAME_PREFIXES[] = {{"pack:", ownership::Kind::Data},
                                                                    {"plugin:", ownership::Kind::Plugin}};

// A row of what is installed that the catalogue no longer lists: made from the records.
struct Listed
{
    RowPtr row;
    bool in_catalogue = true;
    // No catalogue to compare with (neither the network nor a cache): only the records speak.
    bool offline = false;
};

// What the record says of an item that is a build of another system; empty for anything else.
std::string build_note_of(const CatalogueItem &row)
{
    const auto record = ownership::read(row.kind(), row.name);
    return record && !record->loads_here ? (record->build_note.empty() ? "a build of another system" : record->build_note)
                                         : std::string();
}

std::string status_words(const CatalogueItem &row, bool in_catalogue = true, bool offline = false)
{
    if (offline)
        return "installed; update information unknown (offline)";
    if (!in_catalogue)
        return "installed (no longer in the catalogue)";
    if (row.status == "install")
        return "not installed";
    const std::string build = build_note_of(row);
    if (row.status == "installed")
        return build.empty() ? "installed" : "installed (" + build + ")";
    if (row.status == "update")
        return "update available (installed " + installed_version(row) + (build.empty() ? "" : "; " + build) + ")";
    if (row.status == "coming_soon")
        return "coming soon";
    if (row.status == "refused")
        return "refused: " + row.problem;
    return row.status;
}

std::string where(const CatalogueItem &row) { return kind_of(row.kind()).location(row.name, row.install_path); }

// How a kind's rows are laid out in a listing: packs sit indented under the plug-ins.
struct Layout
{
    const char *indent;
    std::size_t name_width;
    const char *noun;
};

Layout layout_of(ownership::Kind kind)
{
    switch (kind) {
    case ownership::Kind::Plugin: return {"", 32, "plug-in"};
    case ownership::Kind::Data: return {"  ", 30, "data pack"};
    }
    return {"", 32, ""};
}

// Pads by code points, so that columns of Chinese names stay roughly aligned.
std::string padded(const std::string &text, std::size_t width)
{
    const auto decoded = platform::decode_utf8(text);
    const std::size_t length = decoded ? decoded->size() : text.size();
    return length >= width ? text + " " : text + std::string(width - length, ' ');
}

// What a host sees in each installed plug-in that is a build of this system, found by the load
// check (kept from an earlier check while the binary is the same), all checks at once.
struct HostView
{
    bool loaded = false;
    std::string summary;
};
std::map<std::string, HostView> host_views(const std::vector<Listed> &rows)
{
    // A few children at a time: each may take its whole time and memory limit.
    constexpr std::size_t AT_ONCE = 4;
    std::vector<RowPtr> plugins;
    std::set<std::string> seen;
    for (const auto &listed : rows)
        if (!listed.row->isData && is_installed(*listed.row) && seen.insert(listed.row->name).second)
            plugins.push_back(listed.row);
    std::map<std::string, HostView> out;
    for (std::size_t start = 0; start < plugins.size(); start += AT_ONCE) {
        std::vector<std::future<std::optional<load_check::Report>>> batch;
        for (std::size_t i = start; i < std::min(plugins.size(), start + AT_ONCE); ++i)
            batch.push_back(std::async(std::launch::async, [name = plugins[i]->name] { return load_check::report_for(name); }));
        for (std::size_t i = 0; i < batch.size(); ++i)
            if (const auto report = batch[i].get())
                out[plugins[start + i]->name] = {report->loaded,
                                                 load_check::summary(*report, installed_version(*plugins[start + i]), plugins[start + i]->name)};
    }
    return out;
}

Json row_json(const Listed &listed, bool with_location, const std::map<std::string, HostView> &seen = {})
{
    const CatalogueItem &row = *listed.row;
    Json j = Json::object();
    j["name"] = row.name;
    j["kind"] = ownership::kind_word(row.kind());
    // A pack names the plug-in it belongs to.
    if (row.kind() == ownership::Kind::Data)
        j["plugin"] = row.plugin_name;
    j["category"] = row.category;
    j["version"] = row.version;
    j["size"] = row.size;
    j["status"] = row.status;
    j["installed_version"] = is_installed(row) ? Json(installed_version(row)) : Json(nullptr);
    if (!row.problem.empty())
        j["problem"] = row.problem;
    if (with_location) {
        j["location"] = where(row);
        j["in_catalogue"] = listed.offline ? Json(nullptr) : Json(listed.in_catalogue);
        if (listed.offline)
            j["update_information"] = "unknown (offline)";
        if (row.kind() == ownership::Kind::Plugin && is_installed(row)) {
            // Whether a host of this system loads it as it stands.
            const std::string build = build_note_of(row);
            j["loads_here"] = build.empty();
            if (!build.empty())
                j["build_note"] = build;
            if (const auto at = seen.find(row.name); at != seen.end()) {
                j["host_loads"] = at->second.loaded;
                j["host_sees"] = at->second.summary;
            }
        }
    }
    return j;
}

void print_rows(const std::vector<Listed> &rows, bool json, bool status)
{
    const auto seen = status ? host_views(rows) : std::map<std::string, HostView>();
    // Said where it is true: a check outside a sandbox still ends every process it starts.
    if (!seen.empty() && platform::current_os() == platform::Os::Other && !platform::sandbox_available())
        err("kestrio-studio: the load checks ran without a sandbox (bubblewrap is missing or not allowed here): install "
            "bubblewrap to keep a plug-in's code off the network and your files while it is checked\n");
    if (json) {
        Json list = Json::array();
        for (const auto &r : rows)
            list.push_back(row_json(r, status, seen));
        out(platform::dump_pretty(list) + "\n");
        return;
    }
    if (rows.empty()) {
        out(status ? "Nothing installed yet.\n" : "The catalogue is empty.\n");
        return;
    }
    for (const auto &listed : rows) {
        const CatalogueItem &r = *listed.row;
        const Layout layout = layout_of(r.kind());
        std::string line = layout.indent + padded(r.name, layout.name_width) + padded(layout.noun, 11) + padded(r.version, 10);
        line += status ? padded(status_words(r, listed.in_catalogue, listed.offline), 40) + where(r)
                       : padded(r.size, 10) + status_words(r);
        out_line(line);
        if (const auto at = seen.find(r.name); r.kind() == ownership::Kind::Plugin && at != seen.end())
            out_line("    in a host: " + at->second.summary);
    }
}

// Draws the progress of the operations a command runs: on a terminal one line, redrawn, for the
// first that downloads; in a log or a pipe a plain line at each quarter of each.
class Progress
{
public:
    explicit Progress(bool terminal) : _terminal(terminal) { _clock.start(); }

    void update(const std::vector<OperationPtr> &ops)
    {
        const qint64 now = _clock.elapsed();
        for (const auto &op : ops) {
            if (op->ended() || op->phase() != Operation::Phase::Downloading || !op->task())
                continue;
            const long long done = op->task()->downloaded();
            const long long total = op->task()->total();
            State &s = _states[op.get()];
            // The speed over the last few seconds, not since the start.
            if (now - s.mark_ms >= 1000) {
                if (s.mark_ms >= 0)
                    s.speed = static_cast<double>(done - s.mark_bytes) * 1000.0 / static_cast<double>(now - s.mark_ms);
                s.mark_ms = now;
                s.mark_bytes = done;
            }
            const std::string name = platform::terminal_text(op->key().name);
            if (_terminal) {
                if (!_drawn_one) {
                    err("\r\033[K" + name + "  " + progress_text(done, total, s.speed));
                    _drawn = _drawn_one = true;
                }
                continue;
            }
            const int quarter = total > 0 ? static_cast<int>(done * 4 / total) : 0;
            if (quarter > s.quarter && quarter < 4) {
                s.quarter = quarter;
                err(name + ": " + progress_text(done, total, s.speed, 0) + "\n");
            }
        }
        _drawn_one = false;
    }

    // Before a line of its own is written.
    void clear()
    {
        if (_drawn)
            err("\r\033[K");
        _drawn = false;
    }

private:
    struct State
    {
        qint64 mark_ms = -1;
        long long mark_bytes = 0;
        double speed = 0.0;
        int quarter = 0;
    };
    bool _terminal;
    QElapsedTimer _clock;
    std::map<const Operation *, State> _states;
    bool _drawn = false;
    bool _drawn_one = false;
};

class Session
{
public:
    // The catalogue is only read here: what a crashed writer left is recovered when the lock is
    // taken, by commands that change something.
    explicit Session(bool terminal) : _terminal(terminal)
    {
        ManifestLoader loader(effective_manifest_url());
        const ManifestData manifest = loader.fetch();
        _rows = prepare_rows(manifest);
        _load_error = loader.last_error().value_or("");
        _from_cache = !_load_error.empty() && !(manifest.plugins.empty() && manifest.data_list.empty());
        if (_from_cache)
            _cache_time = ManifestLoader::get_cache_time().value_or("");
    }

    const CatalogueRows &rows() const { return _rows; }
    const std::string &load_error() const { return _load_error; }
    bool from_cache() const { return _from_cache; }
    const std::string &cache_time() const { return _cache_time; }

    // Everything the records say is installed: the catalogue's rows (packs whose plug-in is gone
    // among them), then what the catalogue no longer lists.
    std::vector<Listed> installed(bool offline = false) const
    {
        if (offline) {
            // Only the records: nothing is said about the catalogue, which is not known.
            std::vector<Listed> out;
            for (const auto &r : dropped())
                out.push_back({r, false, true});
            return out;
        }
        std::vector<Listed> out;
        std::set<ItemKey> seen;
        for (const auto &r : _rows.items) {
            seen.insert(item_key(*r));
            if (is_installed(*r))
                out.push_back({r, true});
        }
        for (const auto &r : _rows.data_items)
            if (seen.insert(item_key(*r)).second && is_installed(*r))
                out.push_back({r, true});
        for (const auto &r : dropped())
            if (!seen.count(item_key(*r)))
                out.push_back({r, false});
        return out;
    }

    // A plain name that a plug-in and a data pack both have (the plug-in is meant by it).
    bool names_both(const std::string &name) const
    {
        std::set<ownership::Kind> kinds;
        std::vector<RowPtr> all = _rows.plugins;
        all.insert(all.end(), _rows.data_items.begin(), _rows.data_items.end());
        all.insert(all.end(), dropped().begin(), dropped().end());
        for (const auto &r : all)
            if (r->name == name)
                kinds.insert(r->kind());
        return kinds.size() > 1;
    }

    // How many entries of the catalogue the list leaves out, as the window does: plug-ins without
    // a category, and packs whose plug-in the catalogue does not list.
    std::size_t hidden() const
    {
        std::set<const CatalogueItem *> shown;
        for (const auto &r : _rows.items)
            shown.insert(r.get());
        std::size_t n = 0;
        for (const auto &rows : {_rows.plugins, _rows.data_items})
            for (const auto &r : rows)
                n += shown.count(r.get()) ? 0 : 1;
        return n;
    }

    // The row of a name: "pack:NAME" and "plugin:NAME" choose the kind; a plain name is the plug-in
    // when there is one. Items that the catalogue no longer lists are found in the records.
    RowPtr find(const std::string &name) const
    {
        const auto in = [](const std::vector<RowPtr> &rows, const ItemKey &key) -> RowPtr {
            for (const auto &r : rows)
                if (item_key(*r) == key)
                    return r;
            return nullptr;
        };
        std::vector<RowPtr> all = _rows.plugins;
        all.insert(all.end(), _rows.data_items.begin(), _rows.data_items.end());
        const std::vector<RowPtr> &gone = dropped();
        for (const auto &rows : {all, gone}) {
            if (auto r = in(rows, {ownership::Kind::Plugin, name}))
                return r;
            if (auto r = in(rows, {ownership::Kind::Data, name}))
                return r;
        }
        for (const auto &[prefix, kind] : NAME_PREFIXES) {
            if (name.rfind(prefix, 0) != 0)
                continue;
            const ItemKey key{kind, name.substr(prefix.size())};
            if (auto r = in(all, key))
                return r;
            return in(gone, key);
        }
        return nullptr;
    }

    // Installs, updates or removes the rows, in line as the operations take them; true when all
    // ended as asked.
    bool run(const std::vector<RowPtr> &rows, bool removing)
    {
        std::vector<std::pair<RowPtr, OperationPtr>> started;
        bool ok = true;
        if (!removing)
            _ops.begin_group();
        for (const auto &row : rows) {
            if (auto op = removing ? start_removal(row) : start_install(row))
                started.emplace_back(row, op);
            else
                ok = ok && _already_done.count(row.get()) != 0;
        }
        if (!removing)
            _ops.end_group();
        if (started.empty())
            return ok;
        Progress progress(_terminal);
        std::vector<OperationPtr> ops;
        for (const auto &s : started)
            ops.push_back(s.second);
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] { progress.update(ops); });
        ticker.start(_terminal ? 200 : 500);
        // Each outcome is said as it comes, once; an operation that ended as it was started (its
        // download could not even begin) is said too, never passed over as done.
        std::set<const Operation *> said;
        const auto say = [&](Operation *op) {
            for (const auto &[row, mine] : started)
                if (mine.get() == op && said.insert(op).second) {
                    progress.clear();
                    ok = report(*row, *op, removing) && ok;
                }
        };
        const auto connection = QObject::connect(&_ops, &Operations::operationEnded, say);
        for (const auto &op : ops)
            if (op->ended())
                say(op.get());
        wait_for([&] { return std::all_of(ops.begin(), ops.end(), [](const OperationPtr &op) { return op->ended(); }); });
        QObject::disconnect(connection);
        ticker.stop();
        progress.clear();
        // The workers' threads end right after their last report: the command ends after them, not
        // while one still lets go of its connection, lock or files.
        wait_for([] { return platform::running_background_threads() == 0; }, 60 * 1000);
        return ok;
    }

private:
    OperationPtr start_install(const RowPtr &row)
    {
        if (row->status == "installed") {
            out_line(row->name + " " + installed_version(*row) + " is already installed.");
            _already_done.insert(row.get());
            return nullptr;
        }
        if (row->status != "install" && row->status != "update") {
            err_line(row->name + ": cannot be installed: " + status_words(*row));
            return nullptr;
        }
        if (!row->problem.empty()) {
            err_line(row->name + ": cannot be installed: " + row->problem);
            return nullptr;
        }
        if (row->download_url.empty()) {
            err_line(row->name + ": the catalogue gives no download for this system");
            return nullptr;
        }
        out_line((row->status == "update" ? "Updating " : "Installing ") + row->name + " " + row->version + " (" + row->size + ")");
        return _ops.install(item_details(*row), row->status == "update");
    }

    OperationPtr start_removal(const RowPtr &row)
    {
        if (!is_installed(*row)) {
            err_line(row->name + ": is not installed");
            return nullptr;
        }
        _from[row.get()] = where(*row);
        out_line("Removing " + row->name);
        return _ops.uninstall(item_details(*row));
    }

    bool report(const CatalogueItem &row, const Operation &op, bool removing)
    {
        const bool done = op.phase() == Operation::Phase::Done;
        if (removing) {
            const std::string from = _from[&row];
            if (done)
                out_line(row.name + " removed" + (from.empty() ? "" : " from " + from) + ".");
            else
                err_line(row.name + ": could not be removed: "
                         + (op.failure().text.empty() ? std::string("the log says why") : op.failure().text));
            return done;
        }
        if (done) {
            // A plug-in says where hosts find it; a pack's folder is the catalogue's own.
            out_line(row.name + " " + row.version + " installed"
                     + (row.kind() == ownership::Kind::Plugin ? " in " + where(row) : std::string()) + ".");
            // Said where it is seen: a build of another system, a broken moduleinfo.json.
            if (!op.note().empty())
                out_line("  note: " + op.note());
            return true;
        }
        err_line(row.name + ": failed: " + (op.failure().text.empty() ? std::string("see the log") : op.failure().text));
        return false;
    }

    // Installed items that the catalogue no longer lists, from the ownership and version records
    // (read once per command, however many names it is given).
    const std::vector<RowPtr> &dropped() const
    {
        if (!_dropped)
            _dropped = read_dropped();
        return *_dropped;
    }

    std::vector<RowPtr> read_dropped() const
    {
        std::set<ItemKey> listed;
        for (const auto &r : _rows.plugins)
            listed.insert(item_key(*r));
        for (const auto &r : _rows.data_items)
            listed.insert(item_key(*r));
        std::vector<RowPtr> out;
        std::set<ItemKey> seen;
        const auto add = [&](ownership::Kind kind, const std::string &name, const std::string &version, const std::string &path) {
            const ItemKey key{kind, name};
            if (listed.count(key) || !seen.insert(key).second)
                return;
            auto row = std::make_shared<CatalogueItem>();
            row->name = name;
            row->isData = kind == ownership::Kind::Data;
            row->version = version;
            row->install_path = path;
            row->status = "installed";
            row->installed_version = version;
            out.push_back(row);
        };
        for (const auto kind : {ownership::Kind::Plugin, ownership::Kind::Data})
            for (const auto &r : ownership::read_all(kind)) {
                std::error_code ec;
                if (std::filesystem::exists(platform::path_from_text(r.target), ec))
                    // A pack's record names its folder; a bundle is found where its record says.
                    add(kind, r.name, kind_of(kind).recorded_version(r.name),
                        kind == ownership::Kind::Data ? r.target : std::string());
            }
        // Plug-ins of an earlier release, known by their version alone.
        const auto versions = AppConfig::get_plugin_versions();
        for (auto it = versions.begin(); it != versions.end(); ++it)
            if (it.value().is_string() && VSTManager::is_installed(it.key()))
                add(ownership::Kind::Plugin, it.key(), it.value().get<std::string>(), {});
        return out;
    }

    bool _terminal;
    CatalogueRows _rows;
    std::string _load_error;
    bool _from_cache = false;
    std::string _cache_time;
    Operations _ops;
    std::set<const CatalogueItem *> _already_done;
    std::map<const CatalogueItem *, std::string> _from;
    mutable std::optional<std::vector<RowPtr>> _dropped;
};

} // namespace

std::string progress_text(long long done, long long total, double bytes_per_second, int bar_width)
{
    std::string text;
    if (total > 0) {
        const double fraction = std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
        if (bar_width > 0) {
            const int filled = static_cast<int>(fraction * bar_width);
            text += "[" + std::string(static_cast<std::size_t>(filled), '#') + std::string(static_cast<std::size_t>(bar_width - filled), '.') + "] ";
        }
        char percent[16];
        std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100));
        text += percent;
        text += "  " + platform::bytes_text(static_cast<unsigned long long>(done)) + " of "
                + platform::bytes_text(static_cast<unsigned long long>(total));
    } else {
        text += platform::bytes_text(static_cast<unsigned long long>(std::max(0LL, done)));
    }
    if (bytes_per_second > 0) {
        text += "  " + platform::bytes_text(static_cast<unsigned long long>(bytes_per_second)) + "/s";
        if (total > done) {
            const long long seconds = static_cast<long long>(static_cast<double>(total - done) / bytes_per_second) + 1;
            text += "  " + (seconds >= 60 ? std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s"
                                          : std::to_string(seconds) + " s")
                    + " left";
        }
    }
    return text;
}

bool wants_command_line(const QStringList &arguments)
{
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &a = arguments[i];
        if (a.startsWith("--") || a == "-h" || a == "-v" || a == "-?")
            return true;
    }
    return false;
}

// --rollback: each named plug-in ("pack:NAME": data pack) back to the version its last update
// replaced, through the operations as in the window, one after another.
int roll_back(const QStringList &names)
{
    Operations ops;
    bool all = true;
    for (const QString &given : names) {
        std::string name = given.toStdString();
        // What this machine knows of an item of a kind: its record or a kept version.
        const auto known = [](ownership::Kind kind, const std::string &n) {
            return ownership::read(kind, n).has_value() || kept_versions::find(kind, n).has_value();
        };
        const auto known_as_any = [&](const std::string &n) {
            return known(ownership::Kind::Plugin, n) || known(ownership::Kind::Data, n);
        };
        std::optional<ownership::Kind> chosen;
        for (const auto &[prefix, kind] : NAME_PREFIXES)
            if (name.rfind(prefix, 0) == 0 && !known_as_any(name)) {
                name = name.substr(prefix.size());
                chosen = kind;
                break;
            }
        if (!chosen) {
            // A plain name is the plug-in when one of that name is known here, else the data pack,
            // as for --install.
            const bool plugin = known(ownership::Kind::Plugin, name);
            const bool pack = known(ownership::Kind::Data, name);
            chosen = pack && !plugin ? ownership::Kind::Data : ownership::Kind::Plugin;
            if (plugin && pack)
                err_line(name + ": a plug-in and a data pack both have this name; the plug-in is meant (name the data "
                                "pack as \"pack:" + name + "\")");
        }
        const ItemKind &kind = kind_of(*chosen);
        const auto version = kind.kept_version(name);
        if (!version) {
            err_line(name + ": no earlier version is kept (only an update keeps the version it replaces)");
            all = false;
            continue;
        }
        ItemDetails item;
        item.key = {kind.id(), name};
        item.version = *version;
        const OperationPtr op = ops.rollback(item);
        if (!op) {
            err_line(name + ": failed: another change of it is under way");
            all = false;
            continue;
        }
        wait_for([&] { return op->ended(); });
        if (op->phase() == Operation::Phase::Done) {
            out(platform::terminal_text(name) + ": rolled back to "
                + (version->empty() ? std::string("the earlier version") : platform::terminal_text(*version)) + "\n");
        } else {
            const std::string why = op->failure().text;
            err_line(name + ": failed: " + (why.empty() ? std::string("see the log") : why));
            all = false;
        }
    }
    // The worker's thread ends right after its report: the command ends after it.
    wait_for([] { return platform::running_background_threads() == 0; }, 60 * 1000);
    return all ? DONE : FAILED;
}

// --list: the catalogue as the window lists it, and how many entries it leaves out.
int list_catalogue(const Session &session, bool json)
{
    std::vector<Listed> rows;
    for (const auto &r : session.rows().items)
        rows.push_back({r, true});
    print_rows(rows, json, false);
    // Said, not hidden without a word: a script that counts the entries is not left guessing.
    if (const std::size_t hidden = session.hidden())
        err("kestrio-studio: " + std::to_string(hidden) + (hidden == 1 ? " entry" : " entries")
            + " of the catalogue not listed: plug-ins without a category and data packs whose plug-in the "
              "catalogue does not list (as in the window); --status lists such an item when it is installed\n");
    return DONE;
}

// --install NAME…, --uninstall NAME… or --update-all, through the operations.
int change_items(Session &session, const QStringList &names, bool update_all, bool removing)
{
    std::vector<RowPtr> rows;
    bool all_found = true;
    if (update_all) {
        for (const auto &r : session.rows().items)
            if (r->status == "update")
                rows.push_back(r);
        // A pack whose plug-in the catalogue no longer lists is not among the items shown under
        // their plug-in, and it is still an update.
        for (const auto &r : session.rows().data_items)
            if (r->status == "update" && std::find(rows.begin(), rows.end(), r) == rows.end())
                rows.push_back(r);
        if (rows.empty())
            out("All installed items are up to date.\n");
    } else {
        for (const QString &n : names) {
            if (const RowPtr r = session.find(n.toStdString())) {
                if (session.names_both(n.toStdString()))
                    err_line(n.toStdString() + ": a plug-in and a data pack both have this name; the plug-in is meant "
                             "(name the data pack as \"pack:" + n.toStdString() + "\")");
                rows.push_back(r);
            } else {
                err_line(n.toStdString() + ": no item of that name in the catalogue or among what is installed");
                all_found = false;
            }
        }
    }
    const bool ok = session.run(rows, removing);
    if (g_output_closed) {
        err("kestrio-studio: standard output was closed before every answer was written; the operations "
            "themselves ended as the log says\n");
        return FAILED;
    }
    return all_found && ok ? DONE : FAILED;
}

int run(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription("Kestrio Studio: lists, installs, updates and removes the vendor's plug-ins "
                                     "and data packs without a window.");
    const QCommandLineOption list("list", "List the catalogue: every plug-in and data pack with its status.");
    const QCommandLineOption status("status", "List what is installed here, with versions and locations, also what "
                                                       "the catalogue no longer lists.");
    const QCommandLineOption install("install", "Download and install the named items (or update them).");
    const QCommandLineOption update_all("update-all", "Update every installed item that has a newer version.");
    const QCommandLineOption uninstall("uninstall", "Remove the named items.");
    const QCommandLineOption rollback("rollback", "Put back the version that the last update of each named item "
                                                  "replaced (kept by that update).");
    const QCommandLineOption json("json", "With --list or --status: answer in JSON.");
    const QCommandLineOption verbose("verbose", "Also write the program's log lines to standard error.");
    const QCommandLineOption no_wait("no-wait", "With --install, --update-all or --uninstall: fail at once (exit 1) "
                                                "when another Kestrio Studio is changing the installation.");
    for (const auto &o : {list, status, install, update_all, uninstall, rollback, json, verbose, no_wait})
        parser.addOption(o);
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    parser.addPositionalArgument("NAME",
                                 "With --install or --uninstall: the items' names as the catalogue gives them (or, to "
                                 "uninstall, as --status lists them). A plain name is the plug-in when one has it; "
                                 "\"pack:NAME\" is the data pack of that name, \"plugin:NAME\" the plug-in.",
                                 "[NAME...]");

    auto usage_error = [&](const QString &text) {
        err_line("kestrio-studio: " + text.toStdString());
        err("Try 'kestrio-studio --help'.\n");
        return WRONG_USAGE;
    };
    if (!parser.parse(arguments))
        return usage_error(parser.errorText());
    if (parser.isSet(help)) {
        out(parser.helpText().toStdString());
        return DONE;
    }
    if (parser.isSet(version)) {
        out(std::string("Kestrio Studio ") + LOCAL_VERSION + "\n");
        return DONE;
    }
    int commands = 0;
    for (const auto *o : {&list, &status, &install, &update_all, &uninstall, &rollback})
        commands += parser.isSet(*o) ? 1 : 0;
    if (commands != 1)
        return usage_error("give exactly one of --list, --status, --install, --update-all, --uninstall, --rollback");
    const QStringList names = parser.positionalArguments();
    const bool takes_names = parser.isSet(install) || parser.isSet(uninstall) || parser.isSet(rollback);
    if (takes_names && names.isEmpty())
        return usage_error("name at least one item");
    if (!takes_names && !names.isEmpty())
        return usage_error("unexpected argument '" + names.first() + "'");
    if (parser.isSet(json) && !parser.isSet(list) && !parser.isSet(status))
        return usage_error("--json goes with --list or --status");
    const bool changes =
        parser.isSet(install) || parser.isSet(update_all) || parser.isSet(uninstall) || parser.isSet(rollback);
    if (parser.isSet(no_wait) && !changes)
        return usage_error("--no-wait goes with --install, --update-all, --uninstall or --rollback");

#ifndef _WIN32
    // A reader that goes away (`| head -c1`) must not kill an install half-way: writes then fail
    // and are noted instead.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    // Standard output carries the answers; the log lines go to the log file (and standard error).
    platform::set_log_console(parser.isSet(verbose) ? platform::LogConsole::StandardError : platform::LogConsole::None);
    // One writer at a time: each change takes the installation lock only while it changes what is
    // installed (never while it downloads), saying so on standard error while it waits for another
    // Kestrio Studio, or failing at once with --no-wait. Reading never takes it.
    writer::set_wait_policy([](const std::string &text) { err(platform::terminal_text(text) + "\n"); }, parser.isSet(no_wait));
    // What a writer that is gone left half done is finished or undone first (when no other process
    // is changing the installation, never waiting), as the window does at start: a read-only
    // command then tells what is installed, not what a crash left.
    std::string lock_error;
    const bool another_writer = !writer::try_take(&lock_error) && lock_error.empty();
    if (!lock_error.empty())
        platform::log_line("[vst] 无法恢复中断的安装: " + lock_error);
    // While another process holds the lock its journal is its change under way, not an interrupted one.
    if (const std::size_t unfinished = another_writer ? 0 : staging::interrupted_changes(); unfinished > 0)
        err("kestrio-studio: " + std::to_string(unfinished) + (unfinished == 1 ? " change was" : " changes were")
            + " interrupted and not finished yet: what it touched may show as missing until it is. It is finished by the "
              "next command once no other Kestrio Studio is changing the installation (the log says more).\n");
    // A rollback needs no catalogue: what it puts back is kept here.
    if (parser.isSet(rollback))
        return roll_back(names);
    // Progress goes to standard error: drawn as a bar when that is a terminal.
    Session session(KESTRIO_ISATTY(KESTRIO_STDERR) != 0);
    // Nothing is said about the catalogue without one: from the cache it says so, and with neither
    // the network nor a cache the command fails with the reason.
    // Whether the catalogue was checked to be the vendor's, said once with what is installed.
    if (parser.isSet(status))
        err("kestrio-studio: " + catalogue_signature::state_text() + "\n");
    if (const std::string &load_error = session.load_error(); !load_error.empty()) {
        // A catalogue that is not the vendor's is never installed from, not even the saved one:
        // the server's answer may be an attack, and the saved copy is what it tried to replace.
        if (load_problem(load_error).kind == "signature" && (parser.isSet(install) || parser.isSet(update_all))) {
            err("kestrio-studio: the catalogue from the server failed its signature check ("
                + platform::terminal_text(load_error) + "); nothing was installed. Try again later, or tell the vendor.\n");
            return FAILED;
        }
        if (!session.from_cache() && parser.isSet(status)) {
            // What is installed is known without a catalogue; only whether it is up to date is not.
            err("kestrio-studio: offline: the catalogue could not be loaded and there is no cached copy ("
                + platform::terminal_text(load_error) + "); what is installed is listed from the records\n");
            print_rows(session.installed(true), parser.isSet(json), true);
            return DONE;
        }
        if (!session.from_cache()) {
            err("kestrio-studio: the catalogue could not be loaded and there is no cached copy: "
                + platform::terminal_text(load_error) + "\nCheck the network connection, then try again.\n");
            return FAILED;
        }
        err("kestrio-studio: offline: the catalogue cached at " + session.cache_time() + " ("
            + platform::terminal_text(load_error) + ")\n");
    }

    if (parser.isSet(list))
        return list_catalogue(session, parser.isSet(json));
    if (parser.isSet(status)) {
        print_rows(session.installed(), parser.isSet(json), true);
        return DONE;
    }

    return change_items(session, names, parser.isSet(update_all), parser.isSet(uninstall));
}

int run_program(int argc, char *argv[])
{
    // No window and no display: the command line on the same core.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("Kestrio Studio");
    QCoreApplication::setOrganizationName("Kestrio");
    platform::use_utf8_console();
    platform::set_log_file(platform::config_dir() / "logs" / "kestrio-studio.log");
    // The application's arguments, not argv: on Windows they are read as the system holds them
    // (UTF-16), so a name in any script arrives whole.
    const int status = run(QCoreApplication::arguments());
    std::fflush(stdout);
    // A worker still letting go of its connection must not hold the exit. Nothing is registered to
    // run at a quick exit, and MinGW's C runtime has none: _Exit is the same there.
    if (platform::running_background_threads() > 0) {
        std::fflush(stderr);
        std::_Exit(status);
    }
    return status;
}

} // namespace kestrio::cli
