// Status computation and flat-list build of the catalogue, on the GUI thread's path: N plug-ins and
// N data packs against VST3 folders holding 2.5 N entries (5,000 for N = 2,000).
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "module/engine/app_config.h"
#include "module/window/pluginlist.h"
#include "platform/files.h"

namespace fs = std::filesystem;
using namespace kestrio;

namespace {

// Builds the manifest and the matching folders under `home`. With n = 2,000 there are 1,000
// folders of the catalogue's own and 5,000 - 1,000 = 4,000 others. Index 3 gives "Plugin3.vst3",
// index 4 "Plugin 4.vst3".
ManifestData make_catalogue(int n, const fs::path &home)
{
    const fs::path vst = home / ".vst3";
    fs::remove_all(vst);
    fs::create_directories(vst);
    // Half the plug-ins are installed, some under their name without spaces; the rest of the
    // entries are other vendors' plug-ins.
    for (int i = 0; i < n / 2; ++i)
        fs::create_directory(vst / ((i % 3 ? "Plugin " : "Plugin") + std::to_string(i) + ".vst3"));
    for (int i = 0; i < n * 5 / 2 - n / 2; ++i)
        fs::create_directory(vst / ("Other Vendor " + std::to_string(i) + ".vst3"));

    ManifestData m;
    for (int i = 0; i < n; ++i) {
        PluginItem p;
        p.name = "Plugin " + std::to_string(i);
        p.category = "cat" + std::to_string(i % 7);
        p.version = "1.2." + std::to_string(i % 5);
        m.plugins.push_back(p);
        DataItem d;
        d.name = "Pack " + std::to_string(i);
        d.plugin_name = p.name;
        d.version = "1.0";
        d.install_path_win = d.install_path_mac = "~/packs/" + std::to_string(i);
        // Only the odd packs get their folder, so both present and absent packs are checked.
        if (i % 2)
            fs::create_directories(home / "packs" / std::to_string(i));
        m.data_list.push_back(d);
    }
    // Records 1.2.1 for even plug-ins of the installed half. The manifest offers 1.2.0 for index
    // 0, 1.2.2 for index 2 and 1.2.1 for index 6, so older, newer and equal versions all occur.
    for (int i = 0; i < n / 2; i += 2)
        AppConfig::set_plugin_version("Plugin " + std::to_string(i), "1.2.1");
    return m;
}

void BM_ApplyManifest(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    const fs::path home = platform::home_dir();
    const ManifestData manifest = make_catalogue(n, home);
    PluginListModel model(nullptr, "http://127.0.0.1:9/unused.json");
    // Only this call is timed; the folders are made beforehand. Passes after the first replace
    // rows the model already holds.
    for (auto _ : state)
        model._apply_manifest(manifest);
    state.counters["rows"] = model.rowCount();
    state.SetComplexityN(n);
}

BENCHMARK(BM_ApplyManifest)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char **argv)
{
    std::string pattern = (fs::temp_directory_path() / "kestrio-bench-XXXXXX").string();
    const char *home = ::mkdtemp(pattern.data());
    // Stops here because `make_catalogue` deletes the whole `.vst3` folder under HOME: without the
    // temporary home, that would be the user's own.
    if (!home)
        return 2;
    ::setenv("HOME", home, 1);
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
