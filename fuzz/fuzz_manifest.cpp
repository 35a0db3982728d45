// The manifest as it arrives: trailing-comma repair, JSON parse, then the record parse.
#include <cstddef>
#include <cstdint>
#include <string>

#include "module/catalogue/manifest_loader.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    if (!kestrio::platform::is_valid_utf8(text))
        return 0;
    const std::string repaired = kestrio::ManifestLoader::_fix_json_trailing_commas(text);
    auto parsed = kestrio::platform::parse_json(repaired);
    if (!parsed.ok())
        parsed = kestrio::platform::parse_json(text);
    if (!parsed.ok())
        return 0;
    try {
        const auto manifest = kestrio::ManifestLoader::_parse(parsed.value);
        for (const auto &p : manifest.plugins)
            (void)p.to_internal();
        for (const auto &d : manifest.data_list)
            (void)d.to_internal();
    } catch (const std::exception &) {
        // a document of the wrong shape: the loader's "other failure"
    }
    return 0;
}
