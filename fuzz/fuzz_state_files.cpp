// The readers of the version files and the cache file, and their writers: whatever a reader
// accepts, the written form reads back as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "module/catalogue/manifest_loader.h"
#include "platform/json_text.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace kestrio::platform;
    const std::string text(reinterpret_cast<const char *>(data), size);
    const auto parsed = parse_json(text);
    if (!parsed.ok())
        return 0;
    if (parsed.value.is_object()) {
        // Version files: pure ASCII, and read back equal.
        for (const auto os : {Os::Other, Os::Windows}) {
            const std::string written = dump_version_map(parsed.value, os);
            for (unsigned char c : written)
                if (c >= 0x80)
                    std::abort();
            const auto back = parse_json(written);
            if (!back.ok())
                std::abort();
            // Invalid UTF-8 inside strings is written as U+FFFD, so only valid text must round-trip.
            if (is_valid_utf8(text) && back.value != parsed.value)
                std::abort();
        }
    }
    // The cache file form reads back equal.
    if (is_valid_utf8(text)) {
        const auto back = parse_json(dump_pretty(parsed.value));
        if (!back.ok() || back.value != parsed.value)
            std::abort();
        try {
            (void)kestrio::ManifestLoader::_parse(parsed.value);
        } catch (const std::exception &) {
        }
    }
    return 0;
}
