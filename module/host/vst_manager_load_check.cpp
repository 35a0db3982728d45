/*
 * Finds out what a host would see in a plug-in binary by loading it in a child process and reading
 * back a JSON report. The parent's check() starts the program with the probe flag; there
 * probe_argument() recognises the call and probe_main() loads the module, walks its factory and
 * writes the file. check() then returns the parsed report, or makes up one of its own when none
 * arrived. report_for() puts a cache in front: answers from the binary go to disk, passing
 * failures stay in memory, and both are tied to the binary's path, size and time.
 */
#include "module/host/vst_manager_load_check.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>

#include "module/engine/vst_manager.h"
#include "module/engine/vst_manager_bundle.h"
#include "module/engine/vst_manager_ownership.h"
#include "platform/files.h"
#include "platform/json_text.h"
#include "platform/log.h"
#include "platform/plugin_module.h"
#include "platform/process.h"
#include "platform/text.h"

#include "pluginterfaces/base/ipluginbase.h"

#ifdef __APPLE__
#include <CoreFoundation/CoreFoundation.h>
#endif

namespace kestrio::load_check {

namespace fs = std::filesystem;
using platform::Json;

namespace {

// What one report may hold: the child's output is outside input too.
constexpr std::size_t MAX_REPORT = 1u << 20;
// Used on both sides: the child stops collecting here, and the parent refuses a report with more.
constexpr std::size_t MAX_CLASSES = 256;
constexpr std::size_t MAX_REPORT_FILE = 1u << 20;

// Guards the path below, which set_probe_program() writes and check() copies out before use.
std::mutex program_mutex;
fs::path &probe_program()
{
    static fs::path program;
    return program;
}

// A fixed-size text field of the interface, which a binary may leave without its end.
std::string field(const char *text, std::size_t size) { return std::string(text, strnlen(text, size)); }

// The lasting flag is not written. A report read back therefore has its default, true, which is
// right because only lasting ones are saved and a child's report is the binary's own answer.
Json report_json(const Report &r)
{
    Json classes = Json::array();
    for (const auto &c : r.classes)
        classes.push_back({{"name", c.name}, {"category", c.category}, {"subcategories", c.subcategories},
                           {"vendor", c.vendor}, {"version", c.version}});
    return {{"loaded", r.loaded}, {"error", r.error}, {"vendor", r.vendor}, {"classes", classes}};
}

// Strict on purpose: a missing key or a wrong type throws inside and comes out as no report, so
// callers never see a half-filled one.
std::optional<Report> report_from(const Json &j)
{
    try {
        Report r;
        r.loaded = j.at("loaded").get<bool>();
        r.error = j.at("error").get<std::string>();
        r.vendor = j.at("vendor").get<std::string>();
        const auto &classes = j.at("classes");
        if (!classes.is_array() || classes.size() > MAX_CLASSES)
            return std::nullopt;
        for (const auto &c : classes)
            r.classes.push_back({c.at("name").get<std::string>(), c.at("category").get<std::string>(),
                                 c.at("subcategories").get<std::string>(), c.at("vendor").get<std::string>(),
                                 c.at("version").get<std::string>()});
        return r;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// The report goes to the file the parent named: whatever the plug-in prints, and when, is never
// taken for it.
int write_report(const fs::path &file, const Report &r)
{
    const std::string text = platform::dump_one_line(report_json(r));
    std::FILE *f = platform::open_file(file, "wb");
    if (!f)
        return 4;
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose() comes first in the condition so that the file is closed even after a short write,
    // and because buffered bytes may fail only at that point. Status 0 means loaded, 3 a written
    // report that says it did not load, 4 no complete report.
    return std::fclose(f) == 0 && written ? (r.loaded ? 0 : 3) : 4;
}

fs::path reports_dir() { return platform::config_dir() / "load-checks"; }
fs::path report_file(const std::string &plugin_name)
{
    // Borrows the file name of the plug-in's ownership record, so both folders name a plug-in the
    // same way.
    return reports_dir() / ownership::record_file(ownership::Kind::Plugin, plugin_name).filename();
}

// Size and modification time as text: 4096 bytes with a tick count of 17 give "4096:17". Empty
// when either cannot be read. The tick count is only compared for equality, never turned back into
// a date.
std::string binary_stamp(const fs::path &binary)
{
    std::error_code ec;
    const auto size = fs::file_size(binary, ec);
    if (ec)
        return {};
    const auto time = fs::last_write_time(binary, ec);
    if (ec)
        return {};
    return std::to_string(size) + ":" + std::to_string(time.time_since_epoch().count());
}

// A case-sensitive search anywhere in the text: "Instrument|Synth" matches, "Fx|Delay" does not.
bool is_instrument(const ClassInfo &c) { return c.subcategories.find("Instrument") != std::string::npos; }

} // namespace

std::optional<ProbeRequest> probe_argument(int argc, char *argv[])
{
    // The count is tested first, so argv[1] exists when it is compared. Any other command line
    // returns here and the program starts normally.
    if (argc != 4 || std::string_view(argv[1]) != PROBE_FLAG)
        return std::nullopt;
    const auto arguments = platform::program_arguments(argc, argv);
    if (arguments.size() != 4)
        return std::nullopt;
    return ProbeRequest{platform::path_from_text(arguments[2]), platform::path_from_text(arguments[3])};
}

// Every outcome after the start-up steps, good or bad, leaves through write_report(), so a refusal
// reaches the parent as words and not just as an exit status.
int probe_main(const ProbeRequest &request)
{
    // Both limits must be set before the module is loaded, since loading can already run the
    // plug-in's code. The processor limit is 3 × 10 = 30 seconds, looser than the parent's 10
    // seconds of waiting.
    platform::limit_own_memory(MEMORY_LIMIT);
    platform::limit_own_cpu_time(TIME_LIMIT * 3);
#ifdef _WIN32
    // The parent puts this process in a job of its own only once it has started: nothing of the
    // plug-in's runs before it says so.
    if (std::fgetc(stdin) != 'g')
        return 4;
#endif
    const fs::path &binary = request.binary;
    const auto print_report = [&](const Report &r) { return write_report(request.report, r); };
    Report r;
    platform::PluginModule module(binary);
    if (!module.loaded()) {
        r.error = module.error();
        return print_report(r);
    }
    // The module's entry first, as hosts call it.
#if defined(_WIN32)
    using InitDll = bool (*)();
    // Optional here: a module without InitDll goes on, and only one that returns false is refused.
    // bundleEntry is treated the same way, while ModuleEntry must exist.
    if (auto *entry = reinterpret_cast<InitDll>(module.symbol("InitDll")); entry && !entry()) {
        r.error = "its InitDll refused to start";
        return print_report(r);
    }
#elif defined(__APPLE__)
    using BundleEntry = bool (*)(CFBundleRef);
    if (auto *entry = reinterpret_cast<BundleEntry>(module.symbol("bundleEntry"))) {
        // Three levels up from the binary: Echo.vst3/Contents/MacOS/Echo gives Echo.vst3.
        const fs::path bundle = binary.parent_path().parent_path().parent_path();
        const std::string path = bundle.string();
        CFURLRef url = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8 *>(path.c_str()),
                                                               static_cast<CFIndex>(path.size()), true);
        // The entry is called even when no bundle could be made; it then receives null.
        CFBundleRef ref = url ? CFBundleCreate(nullptr, url) : nullptr;
        const bool ok = entry(ref);
        if (url)
            CFRelease(url);
        if (!ok) {
            r.error = "its bundleEntry refused to start";
            return print_report(r);
        }
    }
#else
    using ModuleEntry = bool (*)(void *);
    auto *entry = reinterpret_cast<ModuleEntry>(module.symbol("ModuleEntry"));
    if (!entry) {
        r.error = "it has no ModuleEntry, which hosts on Linux call first";
        return print_report(r);
    }
    if (!entry(nullptr)) {
        r.error = "its ModuleEntry refused to start";
        return print_report(r);
    }
#endif
    using GetFactory = Steinberg::IPluginFactory *(PLUGIN_API *)();
    auto *get_factory = reinterpret_cast<GetFactory>(module.symbol("GetPluginFactory"));
    if (!get_factory) {
        r.error = "it has no GetPluginFactory: not a VST3 plug-in";
        return print_report(r);
    }
    Steinberg::IPluginFactory *factory = get_factory();
    if (!factory) {
        r.error = "its GetPluginFactory gave no factory";
        return print_report(r);
    }
    Steinberg::PFactoryInfo info;
    // If this fails the vendor stays empty and the probe goes on; summary() leaves out a vendor it
    // does not have.
    if (factory->getFactoryInfo(&info) == Steinberg::kResultOk)
        r.vendor = field(info.vendor, sizeof(info.vendor));
    Steinberg::IPluginFactory2 *factory2 = nullptr;
    void *asked = nullptr;
    // The second interface adds subcategories, vendor and version per class. An older factory does
    // not offer it, and factory2 then stays null.
    if (factory->queryInterface(Steinberg::IPluginFactory2_iid, &asked) == Steinberg::kResultOk)
        factory2 = static_cast<Steinberg::IPluginFactory2 *>(asked);
    const Steinberg::int32 count = factory->countClasses();
    // The count comes from the plug-in, so the size of the list is bounded as well; a zero or
    // negative count runs no pass.
    for (Steinberg::int32 i = 0; i < count && r.classes.size() < MAX_CLASSES; ++i) {
        ClassInfo c;
        Steinberg::PClassInfo2 info2;
        Steinberg::PClassInfo info1;
        if (factory2 && factory2->getClassInfo2(i, &info2) == Steinberg::kResultOk) {
            c.name = field(info2.name, sizeof(info2.name));
            c.category = field(info2.category, sizeof(info2.category));
            c.subcategories = field(info2.subCategories, sizeof(info2.subCategories));
            c.vendor = field(info2.vendor, sizeof(info2.vendor));
            c.version = field(info2.version, sizeof(info2.version));
        } else if (factory->getClassInfo(i, &info1) == Steinberg::kResultOk) {
            c.name = field(info1.name, sizeof(info1.name));
            c.category = field(info1.category, sizeof(info1.category));
        } else {
            // A class that answers neither call is passed over and takes no place in the limit.
            continue;
        }
        r.classes.push_back(std::move(c));
    }
    // A successful queryInterface() added a reference of its own, so each pointer is released
    // once.
    if (factory2)
        factory2->release();
    factory->release();
    // Set even when no class was found: loading worked, and summary() has separate words for an
    // empty factory.
    r.loaded = true;
    return print_report(r);
}

void set_probe_program(const fs::path &program)
{
    std::lock_guard lock(program_mutex);
    probe_program() = program;
}

// Blocks until the child ends or its time is up. Failures come back as a report with loaded false
// and an error text, so the caller needs no separate error path.
Report check(const fs::path &binary)
{
    fs::path program;
    {
        std::lock_guard lock(program_mutex);
        program = probe_program();
    }
    // Without an override the child is this same program, which must pass its arguments to
    // probe_argument() at start.
    if (program.empty())
        program = platform::self_executable();
    Report r;
    // Covers every failure worded in this method. Only a report parsed from the child is returned
    // with lasting true.
    r.lasting = false;
    const platform::PrivateFolder own;
    if (own.path().empty()) {
        r.error = "the load check could not be started: no temporary folder";
        return r;
    }
    const fs::path report_path = own.path() / "report.json";
    platform::Containment containment;
    containment.own_folder = own.path();
    // The bundle and the program, wherever they are: a throwaway temporary folder must not hide them.
    fs::path bundle = binary.parent_path();
    // Climbs to the nearest folder ending in ".vst3": from
    // /p/Echo.vst3/Contents/x86_64-linux/Echo.so it stops at /p/Echo.vst3. It ends at the root,
    // where a path is its own parent, and then the binary's own folder is used.
    for (fs::path up = binary.parent_path(); !up.empty() && up != up.parent_path(); up = up.parent_path())
        if (platform::path_text(up.filename()).ends_with(".vst3")) {
            bundle = up;
            break;
        }
    containment.readable = {bundle, program.parent_path()};
    // Where the job can only be joined once the child has started, it waits for this word.
    if (platform::current_os() == platform::Os::Windows)
        containment.go = "g";
    platform::Contained how{};
    const auto run = platform::run_contained(platform::path_text(program), {PROBE_FLAG, platform::path_text(binary), platform::path_text(report_path)},
                                             TIME_LIMIT, containment, &how);
    // Said once per process, however many plug-ins are checked.
    if (how != platform::Contained::Sandbox && platform::current_os() == platform::Os::Other) {
        static std::once_flag said;
        std::call_once(said, [] {
            platform::log_line("[vst] 加载检查未在沙盒中运行（bubblewrap 不可用），改在独立进程组中运行");
        });
    }
    if (!run.started) {
        r.error = "the load check could not be started: " + run.error;
        return r;
    }
    // The report, when the child wrote one, is the binary's own answer, whatever happened after it.
    std::error_code ec;
    // symlink_status() does not follow a link, so one left under this name is not read. The size
    // is checked before the bytes are loaded; if it cannot be read, file_size() returns the
    // largest value and the test fails.
    if (fs::symlink_status(report_path, ec).type() == fs::file_type::regular && fs::file_size(report_path, ec) <= MAX_REPORT) {
        const auto read = platform::read_file(report_path);
        const auto parsed = read.ok ? platform::parse_json(read.bytes) : platform::JsonParseResult{};
        // The exit status is not consulted here, since a binary that refused to load ends with 3
        // and still has a valid report.
        if (auto report = parsed.ok() ? report_from(parsed.value) : std::nullopt)
            return *report;
    }
    // Reached only without a usable report. A time-out is tested first, so the exit code of a
    // child that was stopped is not taken for a crash. kept_report() compares these exact texts,
    // so a change here needs the same change there.
    if (run.timed_out)
        r.error = "timed out";
    else if (run.exit_code == 0)
        r.error = "the load check gave no report";
    else
        r.error = "crashed";
    return r;
}

// Describes the bundle by its first audio class and counts all of them: one instrument and two
// effects give "1 instrument and 2 effects" after the name, version and vendor.
std::string summary(const Report &report, const std::string &catalogue_version, const std::string &catalogue_name)
{
    if (!report.loaded)
        return "hosts cannot load it: " + report.error;
    std::vector<const ClassInfo *> audio;
    // Needs the exact category, which leaves out the controller classes that a plug-in lists
    // beside its audio ones. Without this one plug-in could be counted twice.
    for (const auto &c : report.classes)
        if (c.category == "Audio Module Class")
            audio.push_back(&c);
    if (audio.empty())
        return "hosts load it but find no plug-in in it";
    const ClassInfo &first = *audio.front();
    // The class's own vendor wins; the factory's fills in, for example when only the older class
    // call answered.
    const std::string vendor = !first.vendor.empty() ? first.vendor : report.vendor;
    std::size_t instruments = 0;
    for (const auto *c : audio)
        instruments += is_instrument(*c) ? 1 : 0;
    // Whatever is not an instrument counts as an effect, so the two numbers always add up to the
    // audio classes.
    const std::size_t effects = audio.size() - instruments;
    const auto counted = [](std::size_t n, const char *one) {
        return std::to_string(n) + " " + one + (n == 1 ? "" : "s");
    };
    std::string kinds;
    if (instruments > 0)
        kinds = counted(instruments, "instrument");
    if (effects > 0)
        kinds += (kinds.empty() ? "" : " and ") + counted(effects, "effect");
    std::string text = first.name + (first.version.empty() ? "" : " " + first.version)
                       + (vendor.empty() ? "" : " by " + vendor) + ": " + kinds;
    // Compared as plain text, so "2.0" and "2.0.0" count as different. An unknown version on
    // either side says nothing.
    if (!catalogue_version.empty() && !first.version.empty() && first.version != catalogue_version)
        text += " (the catalogue says " + catalogue_version + ")";
    // A suite's archive or a renamed product: the host lists it under its own name.
    if (!catalogue_name.empty() && platform::loose_name(first.name) != platform::loose_name(catalogue_name))
        text += " (the catalogue calls it " + catalogue_name + ")";
    return text;
}

namespace {

// Answers that may change for the same binary (a time-out, a crash): kept for this process only,
// so that a binary is checked again at most once per start.
std::mutex passing_mutex;
// Use only with passing_mutex held. The map is never destroyed, so it stays usable while the
// process shuts down.
std::map<std::string, Report> &passing_reports()
{
    static auto *reports = new std::map<std::string, Report>;
    return *reports;
}
// The stamp is part of the key, so a replaced binary misses its old entry and is checked afresh.
std::string passing_key(const std::string &plugin_name, const fs::path &binary)
{
    return plugin_name + '\n' + platform::path_text(binary) + '\n' + binary_stamp(binary);
}

} // namespace

// Looks in memory first, so a passing failure from this run is returned before any file on disk is
// considered. Each doubt about the file ends in no report, which makes report_for() run a new
// check.
std::optional<Report> kept_report(const std::string &plugin_name, const fs::path &binary)
{
    {
        std::lock_guard lock(passing_mutex);
        const auto at = passing_reports().find(passing_key(plugin_name, binary));
        if (at != passing_reports().end())
            return at->second;
    }
    const fs::path file = report_file(plugin_name);
    std::error_code ec;
    if (fs::symlink_status(file, ec).type() != fs::file_type::regular || fs::file_size(file, ec) > MAX_REPORT_FILE)
        return std::nullopt;
    const auto read = platform::read_file(file);
    const auto parsed = read.ok ? platform::parse_json(read.bytes) : platform::JsonParseResult{};
    // The lookups below expect an object; an array or a bare value is turned away first.
    if (!parsed.ok() || !parsed.value.is_object())
        return std::nullopt;
    const Json &j = parsed.value;
    // Path and stamp must both match: the same file at another place, or a rebuilt one at the same
    // place, is not covered by the old answer.
    if (j.value("binary", std::string()) != platform::path_text(binary) || j.value("stamp", std::string()) != binary_stamp(binary)
        || !j.contains("report"))
        return std::nullopt;
    auto report = report_from(j["report"]);
    // An earlier release kept a time-out or a crash as well: that binary is checked again.
    if (report && !report->loaded
        && (report->error == "timed out" || report->error == "crashed" || report->error == "the load check gave no report"
            || report->error.starts_with("the load check could not be started")))
        return std::nullopt;
    return report;
}

void keep_report(const std::string &plugin_name, const fs::path &binary, const Report &report)
{
    // Returns before the folder is touched, so a time-out or crash never replaces a lasting answer
    // on disk.
    if (!report.lasting) {
        std::lock_guard lock(passing_mutex);
        passing_reports()[passing_key(plugin_name, binary)] = report;
        return;
    }
    if (!platform::is_real_dir_or_absent(reports_dir()))
        return;
    if (const auto made = platform::make_dirs(reports_dir()); !made.ok)
        return;
    const Json j = {{"name", plugin_name}, {"binary", platform::path_text(binary)}, {"stamp", binary_stamp(binary)},
                    {"report", report_json(report)}};
    // A failed save is only logged. The caller still has its report, and the next request repeats
    // the check.
    const auto written = platform::write_file_atomic(report_file(plugin_name), platform::dump_pretty(j));
    if (!written.ok)
        platform::log_line("[vst] 加载检查结果无法保存: " + written.error);
}

std::optional<fs::path> installed_binary(const std::string &plugin_name)
{
    const auto record = ownership::read(ownership::Kind::Plugin, plugin_name);
    if (!record || !record->loads_here)
        return std::nullopt;
    return binary_in(platform::path_from_text(record->target));
}

// Expects a folder name ending in ".vst3": the last five characters are cut, so "Echo.vst3" (9)
// becomes "Echo" (4). A name of five characters or fewer is used whole.
std::optional<fs::path> binary_in(const fs::path &bundle)
{
    std::string stem = platform::path_text(bundle.filename());
    if (stem.size() > 5)
        stem.resize(stem.size() - 5);
    return bundle_check::host_binary(bundle, stem, platform::current_os(), bundle_check::this_machine()).file;
}

// May block for as long as a check takes, because a miss runs the child on the calling thread. No
// lock is held meanwhile. A failed check is kept too, so asking again in this process does not
// wait once more for the same binary.
std::optional<Report> report_for(const std::string &plugin_name)
{
    const auto binary = installed_binary(plugin_name);
    if (!binary)
        return std::nullopt;
    if (auto kept = kept_report(plugin_name, *binary))
        return kept;
    const Report report = check(*binary);
    platform::log_line("[vst] 加载检查: " + plugin_name + ": " + summary(report));
    keep_report(plugin_name, *binary, report);
    return report;
}

} // namespace kestrio::load_check
