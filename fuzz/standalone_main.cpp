// Runs a fuzz target without libFuzzer: every file of the seed corpus, then a fixed number of
// deterministic mutations of them. The test suite uses it for a short run of every target.
//   <target> <corpus dir> [mutations]
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <corpus dir> [mutations]\n", argv[0]);
        return 2;
    }
    std::vector<std::string> seeds;
    for (const auto &e : std::filesystem::directory_iterator(argv[1])) {
        std::ifstream in(e.path(), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        seeds.push_back(s.str());
    }
    if (seeds.empty())
        seeds.emplace_back();
    for (const auto &s : seeds)
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(s.data()), s.size());
    const long mutations = argc > 2 ? std::atol(argv[2]) : 2000;
    std::mt19937 rng(20261215);
    for (long i = 0; i < mutations; ++i) {
        std::string s = seeds[rng() % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 8);
        for (int k = 0; k < edits; ++k) {
            const unsigned op = rng() % 4;
            const std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
            if (op == 0 && !s.empty() && at < s.size())
                s[at] = static_cast<char>(rng());
            else if (op == 1)
                s.insert(at, 1, static_cast<char>("{}[],:\"\\ 0.-_BVé"[rng() % 16]));
            else if (op == 2 && at < s.size())
                s.erase(at, 1 + rng() % 4);
            else
                s.insert(at, seeds[rng() % seeds.size()].substr(0, 16));
        }
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(s.data()), s.size());
    }
    std::printf("%zu seeds and %ld mutations passed\n", seeds.size(), mutations);
    return 0;
}
