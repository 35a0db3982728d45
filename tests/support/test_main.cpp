// Test entry: a Qt application object first (signals, queued calls, timers), and a temporary HOME
// so that no test touches the user's real configuration directory.
#include <gtest/gtest.h>

#include <QGuiApplication>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "module/host/vst_manager_load_check.h"
#include "test_server.h"

int main(int argc, char **argv)
{
    // The load check starts this same program as its child, as the application does.
    if (const auto probe = kestrio::load_check::probe_argument(argc, argv))
        return kestrio::load_check::probe_main(*probe);
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "kestrio-home-XXXXXX").string();
    const char *home = ::mkdtemp(pattern.data());
    if (!home)
        return 2;
    ::setenv("HOME", home, 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::unsetenv("KESTRIO_MANIFEST_URL");
    // No test may reach the real video site: its API is pointed at a closed loopback port.
    ::setenv("KESTRIO_VIDEO_API_URL", ("http://127.0.0.1:" + std::to_string(kestrio::test::closed_port())).c_str(), 1);

    testing::InitGoogleTest(&argc, argv);
    int result = 0;
    {
        QGuiApplication app(argc, argv);
        result = RUN_ALL_TESTS();
    }
    std::error_code ec;
    fs::remove_all(home, ec);
    return result;
}
