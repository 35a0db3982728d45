#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QProcess>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "demo_server.h"
#include "module/app_config.h"
#include "module/vst_manager.h"
#include "platform/files.h"
#include "platform/json_text.h"
#include "temp_home.h"
#include "test_server.h"
#include "zip_builder.h"

using namespace kestrio;
using namespace kestrio::test;
using platform::Json;
namespace fs = std::filesystem;

namespace {

struct Outcome
{
    int status = -1;
    std::string out;
    std::string err;
};

fs::path vst3() { return platform::home_dir() / ".vst3"; }

} // namespace

// The program's command line, run as a user would, against a loopback vendor server.
class CommandLineTest : public TempHomeTest
{
protected:
    void SetUp() override
    {
        TempHomeTest::SetUp();
        fs::remove_all(vst3());
        fs::remove_all(platform::home_dir() / "Documents");
    }
    void TearDown() override
    {
        fs::remove_all(vst3());
        fs::remove_all(platform::home_dir() / "Documents");
        TempHomeTest::TearDown();
    }

    Outcome run(const std::string &manifest_url, const QStringList &arguments)
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("KESTRIO_MANIFEST_URL", QString::fromStdString(manifest_url));
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        env.remove("QT_QPA_PLATFORM");
        p.setProcessEnvironment(env);
        p.start(KESTRIO_APP_PATH, arguments);
        // Every command ends by itself; the bound is for a hang only.
        EXPECT_TRUE(p.waitForFinished(600000)) << "the command hung";
        Outcome r;
        r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.out = p.readAllStandardOutput().toStdString();
        r.err = p.readAllStandardError().toStdString();
        return r;
    }

    std::string demo_url()
    {
        if (!demo) {
            demo = std::make_unique<demo::DemoServer>(KESTRIO_DEMO_DIR, KESTRIO_DEMO_ARCHIVES);
            demo->start();
        }
        return demo->base_url() + "/manifest.json";
    }

    std::unique_ptr<demo::DemoServer> demo;
};

TEST_F(CommandLineTest, ListInstallStatusAndUninstallAgainstTheDemoCatalogue)
{
    const std::string url = demo_url();
    Outcome r = run(url, {"--list", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto listed = platform::parse_json(r.out);
    ASSERT_TRUE(listed.ok()) << r.out;
    ASSERT_EQ(listed.value.size(), 8u);
    EXPECT_EQ(listed.value[0]["name"], "Tape Echo");
    EXPECT_EQ(listed.value[0]["status"], "install");
    EXPECT_EQ(listed.value[1]["kind"], "data");
    EXPECT_TRUE(listed.value[0]["installed_version"].is_null());

    r = run(url, {"--install", "Velvet Comp", "Tape Echo Factory"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Velvet Comp 1.0.3 installed in "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Velvet Comp: "), std::string::npos) << "plain progress lines when not on a terminal";
    EXPECT_TRUE(fs::exists(vst3() / "Velvet Comp.vst3" / "Contents" / "Info.plist"));
    EXPECT_EQ(AppConfig::get_plugin_version("Velvet Comp"), "1.0.3") << "the window's records";
    EXPECT_EQ(AppConfig::get_data_version("Tape Echo Factory"), "1.0.0");
    const std::string log = platform::read_file(platform::config_dir() / "logs" / "kestrio-studio.log").bytes;
    EXPECT_NE(log.find("[vst] 下载完成"), std::string::npos) << "the window's log lines, in the log file";
    EXPECT_EQ(r.out.find("[vst]"), std::string::npos) << "standard output carries the answers only";

    r = run(url, {"--status", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto status = platform::parse_json(r.out);
    ASSERT_TRUE(status.ok()) << r.out;
    ASSERT_EQ(status.value.size(), 2u);
    EXPECT_EQ(status.value[0]["name"], "Tape Echo Factory");
    EXPECT_EQ(status.value[1]["name"], "Velvet Comp");
    EXPECT_EQ(status.value[1]["installed_version"], "1.0.3");
    EXPECT_EQ(status.value[1]["location"], platform::path_text(vst3() / "Velvet Comp.vst3"));

    r = run(url, {"--install", "Velvet Comp"});
    EXPECT_EQ(r.status, 0) << "already installed is done";
    EXPECT_NE(r.out.find("already installed"), std::string::npos);

    r = run(url, {"--uninstall", "Velvet Comp"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(vst3() / "Velvet Comp.vst3"));
    EXPECT_EQ(AppConfig::get_plugin_version("Velvet Comp"), "0.0.0");

    r = run(url, {"--uninstall", "Velvet Comp"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Velvet Comp: is not installed"), std::string::npos) << r.err;
}

TEST_F(CommandLineTest, WrongCommandLinesEndWithStatusTwoAndTouchNothing)
{
    for (const QStringList &args : std::vector<QStringList>{{"--instal", "x"},
                                                           {"--list", "--install", "x"},
                                                           {"--install"},
                                                           {"--list", "extra"},
                                                           {"--json", "--install", "x"},
                                                           {"--update-all", "--json"}}) {
        SCOPED_TRACE(args.join(' ').toStdString());
        const Outcome r = run("http://127.0.0.1:" + std::to_string(closed_port()) + "/m.json", args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("Try 'kestrio-studio --help'"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(platform::config_dir() / "manifest_cache.json")) << "no catalogue was even asked for";
    Outcome r = run("", {"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Kestrio Studio 1.1.0\n");
    r = run("", {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("--update-all"), std::string::npos);
}

TEST_F(CommandLineTest, ATamperedArchiveFailsWithItsReasonAndLeavesTheOlderVersion)
{
    const std::string v1 = archive_bytes({{"Checked.vst3/Contents/bin", "checked v1.0"}});
    const std::string v2 = archive_bytes({{"Checked.vst3/Contents/bin", "checked v2.0"}});
    std::string tampered = v2;
    tampered[tampered.size() / 2] ^= 0x20;
    fs::create_directories(platform::home_dir() / "src");
    ASSERT_TRUE(platform::write_file_atomic(platform::home_dir() / "src" / "Checked.zip", v1).ok);
    ASSERT_TRUE(VSTManager::install_plugin((platform::home_dir() / "src" / "Checked.zip").string(), "Checked"));
    AppConfig::set_plugin_version("Checked", "1.0");

    TestServer server;
    server.serve("/Checked.zip", tampered, "application/zip");
    server.serve_status("/Gone.zip", 404);
    const std::string digest =
        QCryptographicHash::hash(QByteArray::fromStdString(v2), QCryptographicHash::Sha256).toHex().toStdString();
    const Json manifest = {{"plugins", Json::array({{{"name", "Checked"}, {"category", "fx"}, {"version", "2.0"},
                                                     {"download_url_win", server.url("/Checked.zip")},
                                                     {"sha256_win", digest}, {"bytes_win", v2.size()}},
                                                    {{"name", "Gone"}, {"category", "fx"}, {"version", "1.0"},
                                                     {"download_url_win", server.url("/Gone.zip")}}})}};
    server.serve("/manifest.json", manifest.dump());

    Outcome r = run(server.url("/manifest.json"), {"--update-all"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Checked: failed: archive damaged (checksum)"), std::string::npos) << r.err;
    EXPECT_EQ(platform::read_file(vst3() / "Checked.vst3" / "Contents" / "bin").bytes, "checked v1.0");
    EXPECT_EQ(AppConfig::get_plugin_version("Checked"), "1.0");

    r = run(server.url("/manifest.json"), {"--install", "Gone", "Nowhere"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Nowhere: no item of that name in the catalogue"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Gone: failed: HTTP 404"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(vst3() / "Gone.vst3"));

    // The right archive: the update goes through.
    server.serve("/Good.zip", v2, "application/zip");
    Json good = manifest;
    good["plugins"][0]["download_url_win"] = server.url("/Good.zip");
    server.serve("/good.json", good.dump());
    r = run(server.url("/good.json"), {"--update-all"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(platform::read_file(vst3() / "Checked.vst3" / "Contents" / "bin").bytes, "checked v2.0");
    EXPECT_EQ(AppConfig::get_plugin_version("Checked"), "2.0");
}

TEST(CommandLineText, ProgressShowsWhatIsKnown)
{
    EXPECT_EQ(cli::progress_text(0, 0, 0), "0 B");
    EXPECT_EQ(cli::progress_text(512 * 1024, 1024 * 1024, 0, 10), "[#####.....]  50%  512.0 KB of 1.0 MB");
    EXPECT_EQ(cli::progress_text(512 * 1024, 1024 * 1024, 256 * 1024, 0), " 50%  512.0 KB of 1.0 MB  256.0 KB/s  3 s left");
    EXPECT_EQ(cli::progress_text(0, 200ll << 20, 1 << 20, 0), "  0%  0 B of 200.0 MB  1.0 MB/s  3 min 21 s left");
    EXPECT_TRUE(cli::wants_command_line({"kestrio-studio", "--lst"}));
    EXPECT_FALSE(cli::wants_command_line({"kestrio-studio"}));
    EXPECT_FALSE(cli::wants_command_line({"kestrio-studio", "-platform", "offscreen"}));
}
