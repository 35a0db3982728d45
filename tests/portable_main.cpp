// Entry of the Windows unit tests: a fresh profile folder of their own, so that no test touches the
// user's configuration, then every test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

int main(int argc, char **argv)
{
    namespace fs = std::filesystem;
    const fs::path home = fs::temp_directory_path() / ("kestrio-home-" + std::to_string(std::random_device{}()));
    fs::create_directories(home);
    const std::wstring value = home.wstring();
    ::_wputenv_s(L"USERPROFILE", value.c_str());
    ::_wputenv_s(L"HOME", value.c_str());
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    std::error_code ec;
    fs::remove_all(home, ec);
    return result;
}
