// Writes the state files without end, for the crash-consistency test to kill at random moments:
// version records set and removed, and the cache file rewritten with a self-checking body.
#include <string>

#include "module/app_config.h"
#include "module/manifest_loader.h"

int main()
{
    using kestrio::Json;
    for (long i = 0;; ++i) {
        kestrio::AppConfig::set_plugin_version("P" + std::to_string(i % 40), "1." + std::to_string(i));
        if (i % 3 == 0)
            kestrio::AppConfig::remove_plugin_version("P" + std::to_string((i * 7) % 40));
        kestrio::AppConfig::set_data_version("D" + std::to_string(i % 10), "2." + std::to_string(i));
        Json doc = {{"n", i}, {"pad", std::string(static_cast<std::size_t>(i % 5000), 'x')}, {"plugins", Json::array()}};
        for (int k = 0; k < 20; ++k)
            doc["plugins"].push_back({{"name", "Plugin " + std::to_string(k)}, {"version", "1." + std::to_string(i)}});
        kestrio::ManifestLoader::_save_cache(doc);
    }
}
