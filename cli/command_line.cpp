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
#include <map>
#include <memory>
#include <optional>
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

#include "app_bridge.h"
#include "module/app_config.h"
#include "module/pluginlist.h"
#include "module/vst_manager.h"
#include "module/vst_manager_staging.h"
#include "module/vst_manager_writer.h"
#include "platform/files.h"
#include "platform/json_text.h"
#include "platform/log.h"
#include "platform/text.h"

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
void wait_for(const std::function<bool()> &done)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 24LL * 3600 * 1000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
}

std::string installed_version(const CatalogueItem &row)
{
    return row.isData ? AppConfig::get_data_version(row.name) : AppConfig::get_plugin_version(row.name);
}

bool is_installed(const CatalogueItem &row) { return row.status == "installed" || row.status == "update"; }

std::string status_words(const CatalogueItem &row)
{
    if (row.status == "install")
        return "not installed";
    if (row.status == "installed")
        return "installed";
    if (row.status == "update")
        return "update available (installed " + installed_version(row) + ")";
    if (row.status == "coming_soon")
        return "coming soon";
    if (row.status == "refused")
        return "refused: " + row.problem;
    return row.status;
}

std::string where(const CatalogueItem &row)
{
    if (row.isData)
        return row.install_path.empty() ? std::string() : VSTManager::expand_install_path(row.install_path);
    return VSTManager::plugin_location(row.name).value_or("");
}

// Pads by code points, so that columns of Chinese names stay roughly aligned.
std::string padded(const std::string &text, std::size_t width)
{
    const auto decoded = platform::decode_utf8(text);
    const std::size_t length = decoded ? decoded->size() : text.size();
    return length >= width ? text + " " : text + std::string(width - length, ' ');
}

Json row_json(const CatalogueItem &row, bool with_location)
{
    Json j = Json::object();
    j["name"] = row.name;
    j["kind"] = row.isData ? "data" : "plugin";
    if (row.isData)
        j["plugin"] = row.plugin_name;
    j["category"] = row.category;
    j["version"] = row.version;
    j["size"] = row.size;
    j["status"] = row.status;
    j["installed_version"] = is_installed(row) ? Json(installed_version(row)) : Json(nullptr);
    if (!row.problem.empty())
        j["problem"] = row.problem;
    if (with_location)
        j["location"] = where(row);
    return j;
}

void print_rows(const std::vector<RowPtr> &rows, bool json, bool status)
{
    if (json) {
        Json list = Json::array();
        for (const auto &r : rows)
            list.push_back(row_json(*r, status));
        out(platform::dump_pretty(list) + "\n");
        return;
    }
    if (rows.empty()) {
        out(status ? "Nothing installed yet.\n" : "The catalogue is empty.\n");
        return;
    }
    for (const auto &r : rows) {
        std::string line = (r->isData ? "  " : "") + padded(r->name, r->isData ? 30 : 32) + padded(r->isData ? "data pack" : "plug-in", 11)
                           + padded(r->version, 10);
        line += status ? padded(status_words(*r), 40) + where(*r) : padded(r->size, 10) + status_words(*r);
        out_line(line);
    }
}

// Follows one row from its start until it no longer downloads; draws its progress meanwhile.
class Progress
{
public:
    Progress(const PluginListModel &model, int index, bool terminal)
        : _model(model), _index(index), _terminal(terminal), _name(platform::terminal_text(model.item_at(index)->name))
    {
        _clock.start();
    }

    void update()
    {
        const auto tasks = _model.download_tasks();
        const auto it = tasks.find(_index);
        if (it == tasks.end() || !it->second)
            return;
        const long long done = it->second->downloaded();
        const long long total = it->second->total();
        // The speed over the last few seconds, not since the start.
        const qint64 now = _clock.elapsed();
        if (now - _mark_ms >= 1000) {
            if (_mark_ms >= 0)
                _speed = static_cast<double>(done - _mark_bytes) * 1000.0 / static_cast<double>(now - _mark_ms);
            _mark_ms = now;
            _mark_bytes = done;
        }
        if (_terminal) {
            err("\r\033[K" + _name + "  " + progress_text(done, total, _speed));
            _drawn = true;
            return;
        }
        // Plain lines for a log or a pipe: one at each quarter.
        const int quarter = total > 0 ? static_cast<int>(done * 4 / total) : 0;
        if (quarter > _quarter && quarter < 4) {
            _quarter = quarter;
            err(_name + ": " + progress_text(done, total, _speed, 0) + "\n");
        }
    }

    void end()
    {
        if (_drawn)
            err("\r\033[K");
    }

private:
    const PluginListModel &_model;
    int _index;
    bool _terminal;
    std::string _name;
    QElapsedTimer _clock;
    qint64 _mark_ms = -1;
    long long _mark_bytes = 0;
    double _speed = 0.0;
    int _quarter = 0;
    bool _drawn = false;
};

class Session
{
public:
    // The catalogue is only read here: what a crashed writer left is recovered when the lock is
    // taken, by commands that change something.
    explicit Session(bool terminal) : _terminal(terminal), _model(nullptr, effective_manifest_url(), false)
    {
        QObject::connect(&_model, &PluginListModel::rowFailed, [this](int index, const QString &reason) {
            _failures[index] = reason.toStdString();
        });
        QObject::connect(&_model, &PluginListModel::pluginsLoaded, [this] { _loaded = true; });
        wait_for([this] { return _loaded; });
    }

    PluginListModel &model() { return _model; }

    std::optional<int> index_of(const std::string &name) const
    {
        const auto &items = _model.get_items();
        for (std::size_t i = 0; i < items.size(); ++i)
            if (items[i]->name == name)
                return static_cast<int>(i);
        return std::nullopt;
    }

    // Downloads and installs one row; true when it ended installed.
    bool install(int index)
    {
        const RowPtr row = _model.item_at(index);
        if (row->status == "installed") {
            out_line(row->name + " " + installed_version(*row) + " is already installed.");
            return true;
        }
        if (row->status != "install" && row->status != "update") {
            err_line(row->name + ": cannot be installed: " + status_words(*row));
            return false;
        }
        if (!row->problem.empty()) {
            err_line(row->name + ": cannot be installed: " + row->problem);
            return false;
        }
        if (row->download_url.empty()) {
            err_line(row->name + ": the catalogue gives no download for this system");
            return false;
        }
        _failures.erase(index);
        out_line((row->status == "update" ? "Updating " : "Installing ") + row->name + " " + row->version + " (" + row->size + ")");
        _model.start_download(index);
        Progress progress(_model, index, _terminal);
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&progress] { progress.update(); });
        ticker.start(_terminal ? 200 : 500);
        wait_for([&] { return row->status != "downloading"; });
        ticker.stop();
        progress.end();
        if (row->status == "installed") {
            out_line(row->name + " " + row->version + " installed" + (row->isData ? "" : " in " + where(*row)) + ".");
            return true;
        }
        const auto reason = _failures.find(index);
        err_line(row->name + ": failed: " + (reason != _failures.end() ? reason->second : std::string("see the log")));
        return false;
    }

    bool uninstall(int index)
    {
        const RowPtr row = _model.item_at(index);
        if (!is_installed(*row)) {
            err_line(row->name + ": is not installed");
            return false;
        }
        const std::string from = where(*row);
        bool finished = false, removed = false;
        const auto connection = QObject::connect(&_model, &PluginListModel::uninstallFinished, [&](int i, bool ok) {
            if (i == index) {
                finished = true;
                removed = ok;
            }
        });
        out_line("Removing " + row->name);
        _model.uninstall(index);
        wait_for([&] { return finished; });
        QObject::disconnect(connection);
        if (removed)
            out_line(row->name + " removed" + (from.empty() ? "" : " from " + from) + ".");
        else
            err_line(row->name + ": could not be removed (the log says why)");
        return removed;
    }

private:
    bool _terminal;
    PluginListModel _model;
    bool _loaded = false;
    std::map<int, std::string> _failures;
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

int run(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription("Kestrio Studio: lists, installs, updates and removes the vendor's plug-ins "
                                     "and data packs without a window.");
    const QCommandLineOption list("list", "List the catalogue: every plug-in and data pack with its status.");
    const QCommandLineOption status("status", "List what is installed here, with versions and locations.");
    const QCommandLineOption install("install", "Download and install the named items (or update them).");
    const QCommandLineOption update_all("update-all", "Update every installed item that has a newer version.");
    const QCommandLineOption uninstall("uninstall", "Remove the named items.");
    const QCommandLineOption json("json", "With --list or --status: answer in JSON.");
    const QCommandLineOption verbose("verbose", "Also write the program's log lines to standard error.");
    const QCommandLineOption no_wait("no-wait", "With --install, --update-all or --uninstall: fail at once (exit 1) "
                                                "when another Kestrio Studio is changing the installation.");
    for (const auto &o : {list, status, install, update_all, uninstall, json, verbose, no_wait})
        parser.addOption(o);
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    parser.addPositionalArgument("NAME", "With --install or --uninstall: the items' names as the catalogue gives them.",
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
    for (const auto *o : {&list, &status, &install, &update_all, &uninstall})
        commands += parser.isSet(*o) ? 1 : 0;
    if (commands != 1)
        return usage_error("give exactly one of --list, --status, --install, --update-all, --uninstall");
    const QStringList names = parser.positionalArguments();
    const bool takes_names = parser.isSet(install) || parser.isSet(uninstall);
    if (takes_names && names.isEmpty())
        return usage_error("name at least one item");
    if (!takes_names && !names.isEmpty())
        return usage_error("unexpected argument '" + names.first() + "'");
    if (parser.isSet(json) && !parser.isSet(list) && !parser.isSet(status))
        return usage_error("--json goes with --list or --status");
    const bool changes = parser.isSet(install) || parser.isSet(update_all) || parser.isSet(uninstall);
    if (parser.isSet(no_wait) && !changes)
        return usage_error("--no-wait goes with --install, --update-all or --uninstall");

#ifndef _WIN32
    // A reader that goes away (`| head -c1`) must not kill an install half-way: writes then fail
    // and are noted instead.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    // Standard output carries the answers; the log lines go to the log file (and standard error).
    platform::set_log_console(parser.isSet(verbose) ? platform::LogConsole::StandardError : platform::LogConsole::None);
    // One writer at a time: a command that changes something holds the installation lock for its
    // whole run, and says so while it waits for another Kestrio Studio. Reading never takes it.
    std::optional<writer::Lease> lease;
    if (changes) {
        std::string error;
        if (parser.isSet(no_wait)) {
            lease = writer::try_take(&error);
            if (!lease) {
                err("kestrio-studio: " + (error.empty() ? std::string("another Kestrio Studio is changing the installation; "
                                                                      "try again when it is done")
                                                        : error)
                    + "\n");
                return FAILED;
            }
        } else {
            lease = writer::take([] { err(std::string(writer::WAITING_TEXT) + "\n"); }, {}, &error);
            if (!lease) {
                err("kestrio-studio: " + error + "\n");
                return FAILED;
            }
        }
    }
    // Progress goes to standard error: drawn as a bar when that is a terminal.
    Session session(KESTRIO_ISATTY(KESTRIO_STDERR) != 0);
    const auto &items = session.model().get_items();
    // Nothing is said about the catalogue without one: from the cache it says so, and with neither
    // the network nor a cache the command fails with the reason.
    if (const std::string load_error = session.model().load_error().toStdString(); !load_error.empty()) {
        if (!session.model().from_cache()) {
            err("kestrio-studio: the catalogue could not be loaded and there is no cached copy: "
                + platform::terminal_text(load_error) + "\nCheck the network connection, then try again.\n");
            return FAILED;
        }
        err("kestrio-studio: offline: the catalogue cached at " + session.model().cache_time().toStdString() + " ("
            + platform::terminal_text(load_error) + ")\n");
    }

    if (parser.isSet(list)) {
        print_rows(items, parser.isSet(json), false);
        return DONE;
    }
    if (parser.isSet(status)) {
        std::vector<RowPtr> installed;
        for (const auto &r : items)
            if (is_installed(*r))
                installed.push_back(r);
        print_rows(installed, parser.isSet(json), true);
        return DONE;
    }

    std::vector<int> rows;
    bool all_found = true;
    if (parser.isSet(update_all)) {
        for (int i : session.model().rows_with_status("update"))
            rows.push_back(i);
        if (rows.empty())
            out("All installed items are up to date.\n");
    } else {
        for (const QString &n : names) {
            if (const auto i = session.index_of(n.toStdString())) {
                rows.push_back(*i);
            } else {
                err_line(n.toStdString() + ": no item of that name in the catalogue");
                all_found = false;
            }
        }
    }
    int failed = 0;
    for (int i : rows) {
        const bool ok = parser.isSet(uninstall) ? session.uninstall(i) : session.install(i);
        failed += ok ? 0 : 1;
    }
    if (g_output_closed) {
        err("kestrio-studio: standard output was closed before every answer was written; the operations "
            "themselves ended as the log says\n");
        return FAILED;
    }
    return all_found && failed == 0 ? DONE : FAILED;
}

} // namespace kestrio::cli
