#pragma once

// Keys and signatures made by Debian's minisign tool, as a vendor makes them, for the tests of the
// catalogue's signature check.
#include <QProcess>
#include <QStringList>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/files.h"

namespace kestrio::test {

inline bool minisign_tool_present() { return std::filesystem::exists("/usr/bin/minisign"); }

// Runs Debian's minisign tool; its output is not wanted.
inline bool minisign(const QStringList &arguments)
{
    QProcess p;
    p.start("minisign", arguments);
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// A key pair made by the real tool, and catalogues signed with it as a vendor signs them.
struct Signer
{
    std::filesystem::path dir;
    std::string public_line;

    explicit Signer(const std::filesystem::path &at) : dir(at)
    {
        std::filesystem::create_directories(dir);
        if (!minisign({"-G", "-W", "-p", QString::fromStdString((dir / "k.pub").string()), "-s", QString::fromStdString((dir / "k.sec").string())}))
            return;
        const std::string pub = platform::read_file(dir / "k.pub").bytes;
        const auto line_start = pub.find('\n') + 1;
        public_line = pub.substr(line_start, pub.find('\n', line_start) - line_start);
    }

    // The signature file's text for `document`; `legacy`: the older form over the message itself.
    std::string sign(const std::string &document, long long timestamp, bool legacy = false) const
    {
        platform::write_file_atomic(dir / "m.json", document);
        QStringList args{"-S", "-s", QString::fromStdString((dir / "k.sec").string()), "-m", QString::fromStdString((dir / "m.json").string()),
                         "-x", QString::fromStdString((dir / "m.sig").string()), "-t",
                         QString::fromStdString("timestamp:" + std::to_string(timestamp) + "\tfile:manifest.json")};
        if (legacy)
            args << "-l";
        return minisign(args) ? platform::read_file(dir / "m.sig").bytes : std::string();
    }
};


// The vendor's key given to this process and its children for as long as it lives, whatever a
// test's assertions stop.
struct CatalogueKeyInEnvironment
{
    explicit CatalogueKeyInEnvironment(const std::string &line) { ::setenv("KESTRIO_CATALOGUE_KEY", line.c_str(), 1); }
    ~CatalogueKeyInEnvironment() { ::unsetenv("KESTRIO_CATALOGUE_KEY"); }
    CatalogueKeyInEnvironment(const CatalogueKeyInEnvironment &) = delete;
    CatalogueKeyInEnvironment &operator=(const CatalogueKeyInEnvironment &) = delete;
};

} // namespace kestrio::test
