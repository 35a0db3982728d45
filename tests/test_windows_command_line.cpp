// The Windows program (kestrio-studio.exe, built with MinGW-w64) run end to end under Wine, as a
// Windows user runs it: a table of runs against a loopback catalogue, each checking the exit status,
// the words and the installed trees byte for byte in the Wine prefix (the real Program Files and
// profile of that prefix). Started by scripts/test-windows, which gives the programs and the prefix:
//   KESTRIO_WINDOWS_PROGRAM  kestrio-studio.exe (copied into the prefix's Program Files)
//   KESTRIO_WINDOWS_HOST     the engine tests' program, which holds a file or the installation's
//                            lock as another program would ("--hold FILE", "--hold-lock")
//   KESTRIO_WINDOWS_PLUGINS  a folder of tiny plug-in DLLs built for Windows (tiny-1.dll, tiny-2.dll)
//   KESTRIO_WINE, WINEPREFIX the Wine loader and a throwaway prefix
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QProcess>
#include <QProcessEnvironment>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/json_text.h"
#include "test_server.h"
#include "tree_snapshot.h"
#include "zip_builder.h"

using namespace kestrio;
using namespace kestrio::test;
using platform::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Outcome
{
    int status = -1;
    std::string out;
    std::string err;
};

std::string given(const char *name)
{
    const char *v = std::getenv(name);
    return v ? v : "";
}

fs::path prefix() { return given("WINEPREFIX"); }
fs::path drive_c() { return prefix() / "drive_c"; }
fs::path vst3_dir() { return drive_c() / "Program Files" / "Common Files" / "VST3"; }
// Where the program is put, as its installer puts it; its downloads folder is beside it.
fs::path program_dir() { return drive_c() / "Program Files" / "Kestrio Studio"; }
fs::path program() { return program_dir() / "kestrio-studio.exe"; }

// The prefix's profile folder (Wine names it after the Unix user).
fs::path profile()
{
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(drive_c() / "users", ec))
        if (e.path().filename() != "Public" && e.is_directory())
            return e.path();
    return drive_c() / "users" / given("USER");
}

// How the Windows program names a file of the prefix.
std::string windows_path(const fs::path &unix_path)
{
    std::string rest = unix_path.lexically_relative(drive_c()).string();
    std::replace(rest.begin(), rest.end(), '/', '\\');
    return "C:\\" + rest;
}

std::string dll(int version) { return platform::read_file(fs::path(given("KESTRIO_WINDOWS_PLUGINS")) / ("tiny-" + std::to_string(version) + ".dll")).bytes; }

// A plug-in's archive as the vendor ships it for Windows: the bundle with its DLL where hosts open
// it, and a resource that tells the versions apart.
std::vector<ZipMember> plugin_members(const std::string &name, int version, std::size_t padding = 0)
{
    std::vector<ZipMember> m{{name + ".vst3/Contents/x86_64-win/" + name + ".vst3", dll(version)},
                             {name + ".vst3/Contents/Resources/version.txt", "version " + std::to_string(version)}};
    if (padding > 0)
        m.push_back({name + ".vst3/Contents/Resources/Impulses.bin", noise(padding, static_cast<unsigned>(version))});
    return m;
}

// What the members under `root` ("Name.vst3/") are, as tree_snapshot gives a folder.
std::map<std::string, std::string> expected_tree(const std::vector<ZipMember> &members, const std::string &root)
{
    std::map<std::string, std::string> tree;
    for (const auto &m : members) {
        if (m.name.rfind(root, 0) != 0)
            continue;
        const std::string rest = m.name.substr(root.size());
        for (std::size_t slash = rest.find('/'); slash != std::string::npos; slash = rest.find('/', slash + 1))
            tree[rest.substr(0, slash)] = "<dir>";
        tree[rest] = m.content;
    }
    return tree;
}

std::string sha256_of(const std::string &bytes)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex().toStdString();
}

Json plugin_entry(const std::string &name, const std::string &version, const std::string &url, const std::string &archive)
{
    return {{"name", name},
            {"category", "Delay"},
            {"version", version},
            {"size", platform::bytes_text(archive.size())},
            {"download_url_win", url},
            {"sha256_win", sha256_of(archive)},
            {"bytes_win", archive.size()}};
}

// A program of the prefix started and left running: it holds a file or the installation's lock
// until released (its standard input closed), as another program would.
class Holding
{
public:
    explicit Holding(const QStringList &arguments)
    {
        _p.setProgram(QString::fromStdString(given("KESTRIO_WINE")));
        _p.setArguments(QStringList{QString::fromStdString(given("KESTRIO_WINDOWS_HOST"))} + arguments);
        _p.start();
        // Its own word that it holds: read as it comes, however long Wine takes to start it.
        while (_p.state() != QProcess::NotRunning && !_p.canReadLine())
            _p.waitForReadyRead(1000);
        _held = _p.readLine().startsWith("held");
    }
    ~Holding() { release(); }
    bool held() const { return _held; }
    void release()
    {
        if (_p.state() == QProcess::NotRunning)
            return;
        _p.closeWriteChannel();
        if (!_p.waitForFinished(120000))
            _p.kill();
    }

private:
    QProcess _p;
    bool _held = false;
};

} // namespace

class WindowsCommandLine : public ::testing::Test
{
protected:
    static bool given_all()
    {
        return !given("KESTRIO_WINDOWS_PROGRAM").empty() && !given("KESTRIO_WINE").empty() && !given("WINEPREFIX").empty();
    }

    void SetUp() override
    {
        if (!given_all())
            GTEST_SKIP() << "run by scripts/test-windows, which builds the Windows program and gives a Wine prefix";
        // Wine links the profile's Documents to the Unix home: the packs installed here must never
        // reach a real home, so the prefix gets a folder of its own (the link alone is removed).
        const fs::path documents = profile() / "Documents";
        if (fs::is_symlink(documents)) {
            fs::remove(documents);
            fs::create_directory(documents);
        }
        fs::create_directories(program_dir());
        fs::copy_file(given("KESTRIO_WINDOWS_PROGRAM"), program(), fs::copy_options::update_existing);
        clean();
    }
    void TearDown() override { clean(); }

    // Each run starts from a prefix with nothing of ours in it.
    static void clean()
    {
        std::error_code ec;
        fs::remove_all(vst3_dir(), ec);
        fs::remove_all(profile() / ".kestrio-studio", ec);
        fs::remove_all(profile() / "Documents" / "Kestrio", ec);
        fs::remove_all(profile() / "AppData" / "Local" / "Kestrio Studio", ec);
        fs::remove_all(program_dir() / "downloads", ec);
    }

    static QProcessEnvironment environment(const std::string &manifest_url, const std::map<QString, QString> &extra = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const auto &[name, value] : extra)
            env.insert(name, value);
        // Wine's own errors stay: a run that fails before the program says anything shows why.
        env.insert("WINEDEBUG", "fixme-all");
        env.insert("KESTRIO_MANIFEST_URL", QString::fromStdString(manifest_url));
        for (const char *name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "DISPLAY"})
            env.remove(name);
        return env;
    }

    // The Windows program with these arguments; every command ends by itself, the bound is for a
    // hang only.
    static Outcome run(const std::string &manifest_url, const QStringList &arguments, const std::map<QString, QString> &extra = {})
    {
        QProcess p;
        p.setProcessEnvironment(environment(manifest_url, extra));
        p.start(QString::fromStdString(given("KESTRIO_WINE")),
                QStringList{QString::fromStdString(program().string())} + arguments);
        EXPECT_TRUE(p.waitForFinished(600000)) << "the command hung";
        Outcome r;
        r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.out = p.readAllStandardOutput().toStdString();
        r.err = p.readAllStandardError().toStdString();
        return r;
    }

    static std::string text_of(const Outcome &r) { return "exit " + std::to_string(r.status) + "\nout:\n" + r.out + "\nerr:\n" + r.err; }

    TestServer server;
};

TEST_F(WindowsCommandLine, InstallsIntoCommonFilesWithProgressThenAHostLoadsIt)
{
    const auto members = plugin_members("Tape Echo", 1, 1 << 20);
    const std::string archive = archive_bytes(members);
    // Paced, so the progress is seen on standard error whatever the machine's speed.
    server.serve_slow("/TapeEcho.zip", archive, 64 * 1024, 100ms);
    server.serve("/manifest.json", Json{{"plugins", Json::array({plugin_entry("Tape Echo", "1.0.0", server.url("/TapeEcho.zip"), archive)})}}.dump());

    Outcome r = run(server.url("/manifest.json"), {"--install", "Tape Echo"});
    ASSERT_EQ(r.status, 0) << text_of(r);
    const fs::path bundle = vst3_dir() / "Tape Echo.vst3";
    EXPECT_NE(r.out.find("Tape Echo 1.0.0 installed in " + windows_path(bundle) + "."), std::string::npos) << text_of(r);
    EXPECT_NE(r.err.find("Tape Echo: "), std::string::npos) << "progress lines on standard error: " << text_of(r);
    EXPECT_EQ(tree_snapshot(bundle), expected_tree(members, "Tape Echo.vst3/"));

    // What a host of this system sees in it: the DLL is loaded by the check's child under Wine.
    r = run(server.url("/manifest.json"), {"--status", "--json"});
    ASSERT_EQ(r.status, 0) << text_of(r);
    const auto status = platform::parse_json(r.out);
    ASSERT_TRUE(status.ok() && status.value.size() == 1) << text_of(r);
    const Json &entry = status.value[0];
    EXPECT_EQ(entry["name"], "Tape Echo");
    EXPECT_EQ(entry["installed_version"], "1.0.0");
    EXPECT_EQ(entry["location"], windows_path(bundle));
    EXPECT_EQ(entry["loads_here"], true);
    EXPECT_EQ(entry["host_loads"], true) << text_of(r);
}

// A plug-in that starts a child of its own while it loads: the check's job ends it with the check,
// so nothing of the check is left running after a read-only --status.
TEST_F(WindowsCommandLine, AChildTheLoadCheckedPluginStartsEndsWithTheCheck)
{
    const std::string forks = platform::read_file(fs::path(given("KESTRIO_WINDOWS_PLUGINS")) / "tiny-forks.dll").bytes;
    ASSERT_FALSE(forks.empty());
    const std::string archive = archive_bytes({{"Forks.vst3/Contents/x86_64-win/Forks.vst3", forks}});
    server.serve("/Forks.zip", archive);
    server.serve("/manifest.json", Json{{"plugins", Json::array({plugin_entry("Forks", "1.0.0", server.url("/Forks.zip"), archive)})}}.dump());
    Outcome r = run(server.url("/manifest.json"), {"--install", "Forks"});
    ASSERT_EQ(r.status, 0) << text_of(r);
    r = run(server.url("/manifest.json"), {"--status", "--json"});
    ASSERT_EQ(r.status, 0) << text_of(r);
    const auto status = platform::parse_json(r.out);
    ASSERT_TRUE(status.ok() && status.value.size() == 1) << text_of(r);
    EXPECT_EQ(status.value[0]["host_loads"], true) << text_of(r);
    // Wine's processes are this system's: none of them is a check's child any more.
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/proc", ec)) {
        std::string cmdline = platform::read_file(e.path() / "cmdline").bytes;
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        EXPECT_EQ(cmdline.find("--probe-vst3"), std::string::npos) << "still running: " << cmdline;
    }
}

TEST_F(WindowsCommandLine, ACutConnectionIsContinuedWithARangeRequest)
{
    const auto members = plugin_members("Tape Echo", 1, 512 * 1024);
    const std::string archive = archive_bytes(members);
    auto requests = std::make_shared<std::atomic<int>>(0);
    server.server().Get("/TapeEcho.zip", [archive, requests](const httplib::Request &, httplib::Response &res) {
        res.set_header("ETag", "\"v1\"");
        if ((*requests)++ > 0) {
            // The server's own handling of Range answers the continuation.
            res.set_content(archive, "application/zip");
            return;
        }
        const std::size_t cut = archive.size() / 2;
        res.set_content_provider(archive.size(), "application/zip", [archive, cut](size_t offset, size_t, httplib::DataSink &sink) {
            if (offset >= cut)
                return false; // the connection drops mid-body
            sink.write(archive.data() + offset, cut - offset);
            return true;
        });
    });
    server.serve("/manifest.json", Json{{"plugins", Json::array({plugin_entry("Tape Echo", "1.0.0", server.url("/TapeEcho.zip"), archive)})}}.dump());

    const Outcome r = run(server.url("/manifest.json"), {"--install", "Tape Echo"});
    ASSERT_EQ(r.status, 0) << text_of(r);
    EXPECT_EQ(tree_snapshot(vst3_dir() / "Tape Echo.vst3"), expected_tree(members, "Tape Echo.vst3/"));
    const auto got = server.requests_for("/TapeEcho.zip");
    ASSERT_EQ(got.size(), 2u) << "one request cut, one continuation";
    EXPECT_EQ(got[0].header("Range"), "");
    EXPECT_EQ(got[1].header("Range"), "bytes=" + std::to_string(archive.size() / 2) + "-");
    EXPECT_EQ(got[1].header("If-Range"), "\"v1\"");
}

TEST_F(WindowsCommandLine, ADamagedArchiveIsRefusedWithItsWordsAndInstallsNothing)
{
    std::string archive = archive_bytes(plugin_members("Tape Echo", 1, 64 * 1024));
    // The member's compressed bytes spoilt; the catalogue's digest is of these very bytes.
    for (std::size_t i = 200; i < 4000; ++i)
        archive[i] = static_cast<char>(archive[i] ^ 0x5A);
    server.serve("/TapeEcho.zip", archive, "application/zip");
    server.serve("/manifest.json", Json{{"plugins", Json::array({plugin_entry("Tape Echo", "1.0.0", server.url("/TapeEcho.zip"), archive)})}}.dump());

    const Outcome r = run(server.url("/manifest.json"), {"--install", "Tape Echo"});
    EXPECT_EQ(r.status, 1) << text_of(r);
    EXPECT_NE(r.err.find("Tape Echo: failed: member 'Tape Echo.vst3/Contents/x86_64-win/Tape Echo.vst3' is damaged"),
              std::string::npos)
        << text_of(r);
    EXPECT_FALSE(fs::exists(vst3_dir() / "Tape Echo.vst3")) << text_of(r);
}

TEST_F(WindowsCommandLine, AnUpdateKeepsThePreviousVersionARollbackPutsItBackAndAnUninstallRemovesIt)
{
    const auto one = plugin_members("Echo Lab", 1);
    const auto two = plugin_members("Echo Lab", 2);
    const std::string a1 = archive_bytes(one), a2 = archive_bytes(two);
    server.serve("/Lab1.zip", a1, "application/zip");
    server.serve("/Lab2.zip", a2, "application/zip");
    server.serve("/one.json", Json{{"plugins", Json::array({plugin_entry("Echo Lab", "1.0.0", server.url("/Lab1.zip"), a1)})}}.dump());
    server.serve("/two.json", Json{{"plugins", Json::array({plugin_entry("Echo Lab", "2.0.0", server.url("/Lab2.zip"), a2)})}}.dump());
    const fs::path bundle = vst3_dir() / "Echo Lab.vst3";

    struct Step
    {
        const char *what;
        std::string manifest;
        QStringList arguments;
        std::string said;
        const std::vector<ZipMember> *tree; // null: no bundle
    };
    const Step steps[] = {
        {"install", "/one.json", {"--install", "Echo Lab"}, "Echo Lab 1.0.0 installed in " + windows_path(bundle) + ".", &one},
        {"update", "/two.json", {"--update-all"}, "Echo Lab 2.0.0 installed in " + windows_path(bundle) + ".", &two},
        {"rollback", "/two.json", {"--rollback", "Echo Lab"}, "Echo Lab: rolled back to 1.0.0", &one},
        {"uninstall", "/two.json", {"--uninstall", "Echo Lab"}, "Echo Lab removed from " + windows_path(bundle) + ".", nullptr},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        const Outcome r = run(server.url(step.manifest), step.arguments);
        ASSERT_EQ(r.status, 0) << text_of(r);
        EXPECT_NE(r.out.find(step.said), std::string::npos) << text_of(r);
        if (step.tree)
            EXPECT_EQ(tree_snapshot(bundle), expected_tree(*step.tree, "Echo Lab.vst3/"));
        else
            EXPECT_FALSE(fs::exists(bundle));
    }
    const Outcome r = run(server.url("/two.json"), {"--status"});
    ASSERT_EQ(r.status, 0) << text_of(r);
    EXPECT_NE(r.out.find("Nothing installed yet."), std::string::npos) << text_of(r);
}

TEST_F(WindowsCommandLine, AChineseNamedPackInstallsUnderAPathPastTwoHundredSixtyCharacters)
{
    const std::string pack = "温暖磁带预设";
    std::string deep = "Documents/Kestrio";
    for (int i = 0; i < 6; ++i)
        deep += "/" + std::string("A folder that is deliberately long, level ") + std::to_string(i);
    deep += "/" + pack;
    const std::vector<ZipMember> members{{"Warm.preset", "warm"}, {"子目录/中文预设.preset", "中文"}};
    const std::string archive = archive_bytes(members);
    server.serve("/pack.zip", archive, "application/zip");
    server.serve("/manifest.json", Json{{"plugins", Json::array()},
                                        {"data", Json::array({{{"name", pack},
                                                               {"pluginname", "Tape Echo"},
                                                               {"version", "1.0"},
                                                               {"download_url_win", server.url("/pack.zip")},
                                                               {"sha256_win", sha256_of(archive)},
                                                               {"install_path_win", "~/" + deep}}})}}
                                       .dump());
    const fs::path folder = profile() / platform::path_from_text(deep);
    ASSERT_GT(windows_path(folder).size(), 260u);

    Outcome r = run(server.url("/manifest.json"), {"--install", QString::fromStdString("pack:" + pack)});
    ASSERT_EQ(r.status, 0) << text_of(r);
    EXPECT_NE(r.out.find(pack + " 1.0 installed."), std::string::npos) << text_of(r);
    EXPECT_EQ(tree_snapshot(folder), expected_tree(members, ""));

    r = run(server.url("/manifest.json"), {"--status", "--json"});
    ASSERT_EQ(r.status, 0) << text_of(r);
    const auto status = platform::parse_json(r.out);
    ASSERT_TRUE(status.ok() && status.value.size() == 1) << text_of(r);
    EXPECT_EQ(status.value[0]["name"], pack);
    EXPECT_EQ(status.value[0]["kind"], "data");
    EXPECT_EQ(status.value[0]["location"], windows_path(folder));

    r = run(server.url("/manifest.json"), {"--uninstall", QString::fromStdString("pack:" + pack)});
    ASSERT_EQ(r.status, 0) << text_of(r);
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(WindowsCommandLine, APluginHeldOpenByAHostIsRefusedWithTheWordsThenChangedOnceItLetsGo)
{
    const auto one = plugin_members("Tape Echo", 1), two = plugin_members("Tape Echo", 2);
    const std::string a1 = archive_bytes(one), a2 = archive_bytes(two);
    server.serve("/v1.zip", a1, "application/zip");
    server.serve("/v2.zip", a2, "application/zip");
    server.serve("/one.json", Json{{"plugins", Json::array({plugin_entry("Tape Echo", "1.0.0", server.url("/v1.zip"), a1)})}}.dump());
    server.serve("/two.json", Json{{"plugins", Json::array({plugin_entry("Tape Echo", "2.0.0", server.url("/v2.zip"), a2)})}}.dump());
    Outcome r = run(server.url("/one.json"), {"--install", "Tape Echo"});
    ASSERT_EQ(r.status, 0) << text_of(r);
    const fs::path bundle = vst3_dir() / "Tape Echo.vst3";
    const std::string in_use = "Tape Echo is in use by another program (close your audio software and try again)";
    {
        Holding host({"--hold", QString::fromStdString(windows_path(bundle / "Contents" / "x86_64-win" / "Tape Echo.vst3"))});
        ASSERT_TRUE(host.held());
        struct Refused
        {
            const char *what;
            QStringList arguments;
            std::string said;
        };
        const Refused refused[] = {
            {"update", {"--update-all"}, "Tape Echo: failed: " + in_use},
            {"uninstall", {"--uninstall", "Tape Echo"}, "Tape Echo: could not be removed: " + in_use},
        };
        for (const Refused &c : refused) {
            SCOPED_TRACE(c.what);
            r = run(server.url("/two.json"), c.arguments);
            EXPECT_EQ(r.status, 1) << text_of(r);
            EXPECT_NE(r.err.find(c.said), std::string::npos) << text_of(r);
            EXPECT_EQ(tree_snapshot(bundle), expected_tree(one, "Tape Echo.vst3/")) << "the installed version stays whole";
        }
    }
    r = run(server.url("/two.json"), {"--update-all"});
    ASSERT_EQ(r.status, 0) << text_of(r);
    EXPECT_EQ(tree_snapshot(bundle), expected_tree(two, "Tape Echo.vst3/"));
    r = run(server.url("/two.json"), {"--uninstall", "Tape Echo"});
    ASSERT_EQ(r.status, 0) << text_of(r);
    EXPECT_FALSE(fs::exists(bundle));
}

TEST_F(WindowsCommandLine, ASecondCommandLineWaitsForTheInstallationLockOrFailsAtOnceWhenToldNotToWait)
{
    const auto members = plugin_members("Tape Echo", 1);
    const std::string archive = archive_bytes(members);
    server.serve("/TapeEcho.zip", archive, "application/zip");
    server.serve("/manifest.json", Json{{"plugins", Json::array({plugin_entry("Tape Echo", "1.0.0", server.url("/TapeEcho.zip"), archive)})}}.dump());

    auto lock = std::make_unique<Holding>(QStringList{"--hold-lock"});
    ASSERT_TRUE(lock->held());
    Outcome r = run(server.url("/manifest.json"), {"--install", "--no-wait", "Tape Echo"});
    EXPECT_EQ(r.status, 1) << text_of(r);
    EXPECT_NE(r.err.find("Tape Echo: failed: another Kestrio Studio is changing the installation; try again when it is done"),
              std::string::npos)
        << text_of(r);
    EXPECT_FALSE(fs::exists(vst3_dir() / "Tape Echo.vst3"));

    // The waiting command is let go once it has said that it waits: the word is its own event.
    QProcess waiting;
    waiting.setProcessEnvironment(environment(server.url("/manifest.json")));
    waiting.start(QString::fromStdString(given("KESTRIO_WINE")),
                  {QString::fromStdString(program().string()), "--install", "Tape Echo"});
    std::string err;
    while (waiting.state() != QProcess::NotRunning && err.find("waiting") == std::string::npos) {
        waiting.waitForReadyRead(1000);
        err += waiting.readAllStandardError().toStdString();
    }
    EXPECT_NE(err.find("another Kestrio Studio is changing the installation; waiting…"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(vst3_dir() / "Tape Echo.vst3")) << "nothing changes while the other holds the lock";
    lock.reset();
    ASSERT_TRUE(waiting.waitForFinished(600000));
    EXPECT_EQ(waiting.exitCode(), 0) << err << waiting.readAllStandardError().toStdString();
    EXPECT_EQ(tree_snapshot(vst3_dir() / "Tape Echo.vst3"), expected_tree(members, "Tape Echo.vst3/"));
}

TEST_F(WindowsCommandLine, OverHttpsTheServersCertificateIsCheckedThroughTheSystemsTls)
{
    const std::string data = KESTRIO_TEST_DATA_DIR;
    // The authorities a studio names for its own servers, as on Linux: a bundle the environment names.
    const fs::path ca = drive_c() / "test-ca.pem";
    fs::copy_file(data + "/test-ca.pem", ca, fs::copy_options::overwrite_existing);
    const std::map<QString, QString> trust{{"CURL_CA_BUNDLE", QString::fromStdString(windows_path(ca))}};
    const auto members = plugin_members("Tape Echo", 1);
    const std::string archive = archive_bytes(members);

    struct Case
    {
        const char *name;
        std::string cert, key;
        bool trusted;
    };
    const Case cases[] = {
        {"a server the named authority signed", data + "/test-server.pem", data + "/test-server.key", true},
        {"a server signed by no authority named", data + "/untrusted-server.pem", data + "/untrusted-server.key", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clean();
        TestServer https(c.cert, c.key);
        https.serve("/TapeEcho.zip", archive, "application/zip");
        // By its name: Schannel matches a certificate's DNS names, not its IP addresses.
        const std::string base = "https://localhost:" + std::to_string(https.port());
        https.serve("/manifest.json", Json{{"plugins", Json::array({plugin_entry("Tape Echo", "1.0.0", base + "/TapeEcho.zip", archive)})}}.dump());
        const Outcome r = run(base + "/manifest.json", {"--install", "Tape Echo"}, trust);
        if (c.trusted) {
            ASSERT_EQ(r.status, 0) << text_of(r);
            EXPECT_EQ(tree_snapshot(vst3_dir() / "Tape Echo.vst3"), expected_tree(members, "Tape Echo.vst3/"));
        } else {
            EXPECT_EQ(r.status, 1) << text_of(r);
            // The system's TLS says why: the root is not trusted.
            EXPECT_NE(r.err.find("the catalogue could not be loaded"), std::string::npos) << text_of(r);
            EXPECT_NE(r.err.find("CERT_TRUST_IS_UNTRUSTED_ROOT"), std::string::npos) << text_of(r);
            EXPECT_FALSE(fs::exists(vst3_dir() / "Tape Echo.vst3"));
        }
    }
    fs::remove(ca);
}
