// Version comparison: any two texts, and the order must be antisymmetric and reflexive.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "module/engine/app_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    // The first newline separates the versions: "1.2\n1.10" compares "1.2" with "1.10". Without
    // one, the second version is empty.
    const auto cut = input.find('\n');
    const std::string a = input.substr(0, cut);
    const std::string b = cut == std::string::npos ? std::string() : input.substr(cut + 1);
    const int ab = kestrio::AppConfig::compare_versions(a, b);
    const int ba = kestrio::AppConfig::compare_versions(b, a);
    // Swapping the arguments must negate the result, which stays within -1 to 1.
    if (ab != -ba || ab < -1 || ab > 1 || kestrio::AppConfig::compare_versions(a, a) != 0)
        std::abort();
    return 0;
}
