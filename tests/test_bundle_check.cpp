/*
 * Tests how a plug-in bundle is judged before it is installed, in three layers. Raw headers go to
 * identify_bytes, which names the format and architectures or nothing. Whole bundle folders go to
 * bundle_check::check together with a system and a machine, so the rules for Windows and macOS are
 * tested without being on those systems. The last layer installs archives through
 * changes::install_plugin over a working version and compares the bundle and its ownership record
 * before and after.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "module/engine/app_config.h"
#include "module/engine/vst_manager.h"
#include "module/engine/vst_manager_bundle.h"
#include "module/engine/vst_manager_ownership.h"
#include "platform/files.h"
#include "platform/log.h"
#include "changes.h"
#include "temp_home.h"
#include "tree_snapshot.h"
#include "zip_builder.h"

using namespace kestrio;
using namespace kestrio::test;
using bundle_check::Arch;
using bundle_check::Format;
using platform::Os;
namespace fs = std::filesystem;

namespace {

void write_bytes(const fs::path &p, const std::string &bytes)
{
    // ofstream does not create folders, so the parents come first. The stream is a temporary that
    // closes at the end of its statement, so the bytes are written out before the caller goes on.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}


// A PE whose header sits past the first read, as linkers with long DOS stubs write it.
std::string pe_far_header()
{
    // The sample has its DOS part in the first 0x40 bytes and its PE header right after. Here the
    // header moves to 0x1F00, with zeros in between.
    std::string b = pe_binary();
    std::string far(0x2000, '\0');
    far.replace(0, 0x40, b.substr(0, 0x40));
    // The field at 0x3C holds the offset of the PE header. It has to be set after the DOS part is
    // copied, since the copy brings the old offset with it.
    put32le(far, 0x3C, 0x1F00);
    far.replace(0x1F00, b.size() - 0x40, b.substr(0x40));
    return far;
}

} // namespace

// A header that is not recognised is expected as Format::None with an empty list of architectures.
struct HeaderCase
{
    const char *name;
    std::string bytes;
    Format format;
    std::vector<Arch> arches;
};
// Prints the name alone; by default GoogleTest would print such a struct as raw bytes.
void PrintTo(const HeaderCase &c, std::ostream *os) { *os << c.name; }

class BinaryHeaders : public ::testing::TestWithParam<HeaderCase>
{};

TEST_P(BinaryHeaders, NameTheirFormatAndArchitecturesOrNothing)
{
    const auto &c = GetParam();
    const auto b = bundle_check::identify_bytes(c.bytes);
    EXPECT_EQ(b.format, c.format);
    // Vectors compare in order, so a universal file has to report its architectures in the order
    // of its table.
    EXPECT_EQ(b.arches, c.arches);
}

// The cut cases end where a reader could run past the data: the PE sample cut at 0x30 lacks the
// offset field at 0x3C, and cut at 0x42 it has two bytes of the header at 0x40. The Java case
// begins with the same four bytes as a universal Mach-O, and its version 0x34 would read as 52
// architectures. That string is given its length of 8, because a plain literal would end at the
// first zero byte. The lambdas change one field of a good sample, so only that field can cause the
// refusal.
INSTANTIATE_TEST_SUITE_P(
    Shapes, BinaryHeaders,
    ::testing::Values(
        HeaderCase{"ElfX86_64", elf_binary(), Format::Elf, {Arch::X86_64}},
        HeaderCase{"ElfArm64", elf_binary(ELF_ARM64), Format::Elf, {Arch::Arm64}},
        HeaderCase{"PeX64", pe_binary(), Format::Pe, {Arch::X86_64}},
        HeaderCase{"PeArm64", pe_binary(PE_ARM64), Format::Pe, {Arch::Arm64}},
        HeaderCase{"PeX86", pe_binary(PE_X86), Format::Pe, {Arch::X86}},
        HeaderCase{"PeHeaderPastTheFirstRead", pe_far_header(), Format::Pe, {Arch::X86_64}},
        HeaderCase{"MachOArm64", macho_binary(MACHO_ARM64), Format::MachO, {Arch::Arm64}},
        HeaderCase{"MachOUniversal", macho_universal({MACHO_X86_64, MACHO_ARM64}), Format::MachO, {Arch::X86_64, Arch::Arm64}},
        HeaderCase{"ElfCutInItsIdentity", elf_binary().substr(0, 19), Format::None, {}},
        HeaderCase{"PeCutBeforeItsHeader", pe_binary().substr(0, 0x42), Format::None, {}},
        HeaderCase{"PeCutInTheDosStub", pe_binary().substr(0, 0x30), Format::None, {}},
        HeaderCase{"MachOCutInItsHeader", macho_binary().substr(0, 20), Format::None, {}},
        HeaderCase{"UniversalCutInItsTable", macho_universal({MACHO_X86_64, MACHO_ARM64}).substr(0, 30), Format::None, {}},
        HeaderCase{"UniversalSliceBeyondTheFile",
                   macho_universal({MACHO_X86_64, MACHO_ARM64}).substr(0, 60), Format::None, {}},
        HeaderCase{"JavaClassFile", std::string("\xCA\xFE\xBA\xBE\x00\x00\x00\x34", 8) + std::string(200, 'j'), Format::None, {}},
        HeaderCase{"DosProgramWithoutPe", [] { auto b = pe_binary(); b.replace(0x40, 2, "NE"); return b; }(), Format::None, {}},
        HeaderCase{"PeHeaderPointerPastTheEnd", [] { auto b = pe_binary(); put32le(b, 0x3C, 0x7FFFFFF0); return b; }(), Format::None, {}},
        HeaderCase{"ElfOfAnUnknownClass", [] { auto b = elf_binary(); b[4] = 9; return b; }(), Format::None, {}},
        HeaderCase{"ShellScript", "#!/bin/sh\necho not a plug-in\n", Format::None, {}},
        HeaderCase{"Empty", "", Format::None, {}}));

// An accepted bundle need not load here: one built only for another system has an empty problem
// and a text in build.
struct BundleCase
{
    const char *name;
    Os os;
    Arch machine;
    // Content that starts with @ makes a symbolic link to the rest of the text instead of a file.
    std::map<std::string, std::string> files; // below the bundle
    std::string problem;                      // empty: the bundle loads here
    bool noted = false;                       // something to note without refusing
    std::string build;                        // a build of another system only: what the user is told
};
void PrintTo(const BundleCase &c, std::ostream *os) { *os << c.name; }

// Takes its parameter through WithParamInterface because TempHomeTest already serves as the
// fixture; TestWithParam would bring in a second ::testing::Test base.
class BundleChecks : public TempHomeTest, public ::testing::WithParamInterface<BundleCase>
{};

TEST_P(BundleChecks, AcceptWhatAHostOfThisSystemLoadsAndSayWhyNot)
{
    const auto &c = GetParam();
    const fs::path bundle = platform::home_dir() / "Echo.vst3";
    // The cases share one folder name, so leftovers would count as part of the next bundle.
    fs::remove_all(bundle);
    fs::create_directories(bundle / "Contents");
    for (const auto &[rel, bytes] : c.files)
        if (bytes.rfind("@", 0) == 0) {
            fs::create_directories((bundle / rel).parent_path());
            // The target is stored as given, so a relative one resolves from the folder the link
            // is in.
            fs::create_symlink(bytes.substr(1), bundle / rel);
        } else {
            write_bytes(bundle / rel, bytes);
        }
    const auto verdict = bundle_check::check(bundle, c.os, c.machine);
    // ok and loads_here are separate answers: a Windows build checked for Linux gives ok true,
    // loads_here false and the reason in build_note.
    EXPECT_EQ(verdict.ok, c.problem.empty());
    EXPECT_EQ(verdict.problem, c.problem);
    EXPECT_EQ(!verdict.note.empty(), c.noted) << verdict.note;
    EXPECT_EQ(verdict.loads_here, c.build.empty());
    EXPECT_EQ(verdict.build_note, c.build);
}

// Names a program unlike the bundle folder, so the Mac cases can tell whether the plist or the
// folder name was used to find it.
const std::string kPlist = "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>\n"
                           "  <key>CFBundleExecutable</key>\n  <string>echo-engine</string>\n</dict></plist>\n";
const std::string kModuleInfo = R"({"Name": "Echo", "Version": "1.0.0", "Classes": []})";

// The texts are compared whole. A binary counts only at the place and under the name that is
// looked for: EchoLab.so in Echo.vst3 does not. The architecture comes from the header and not
// from the folder, so an arm64 ELF in x86_64-linux is refused, and the text then lists what was
// found for both systems, x86 from the Windows binary and arm64 from the Linux one. A build for
// another system alone is accepted with a build note, while the right system with the wrong
// architecture is refused.
INSTANTIATE_TEST_SUITE_P(
    Systems, BundleChecks,
    ::testing::Values(
        BundleCase{"LinuxElf", Os::Other, Arch::X86_64, {{"Contents/x86_64-linux/Echo.so", elf_binary()}}, ""},
        BundleCase{"LinuxOnlyTheWindowsBinary", Os::Other, Arch::X86_64, {{"Contents/x86_64-win/Echo.vst3", pe_binary()}}, "",
                   false, "a Windows build: hosts on Linux load it only through a Wine bridge"},
        BundleCase{"LinuxBinaryNotNamedAfterTheFolder", Os::Other, Arch::X86_64,
                   {{"Contents/x86_64-linux/EchoLab.so", elf_binary()}}, "no binary for this system in the bundle"},
        BundleCase{"LinuxBinaryALinkToAVersionedFile", Os::Other, Arch::X86_64,
                   {{"Contents/x86_64-linux/libecho.so.1", elf_binary()}, {"Contents/x86_64-linux/Echo.so", "@libecho.so.1"}}, ""},
        BundleCase{"LinuxArm64Only", Os::Other, Arch::X86_64,
                   {{"Contents/aarch64-linux/Echo.so", elf_binary(ELF_ARM64)}}, "built for arm64 only"},
        BundleCase{"LinuxRightFolderWrongArchitecture", Os::Other, Arch::X86_64,
                   {{"Contents/x86_64-linux/Echo.so", elf_binary(ELF_ARM64)}, {"Contents/arm64-win/Echo.vst3", pe_binary(PE_X86)}},
                   "built for x86 and arm64 only"},
        BundleCase{"LinuxTextWhereTheBinaryGoes", Os::Other, Arch::X86_64,
                   {{"Contents/x86_64-linux/Echo.so", "not a binary"}}, "no binary for this system in the bundle"},
        BundleCase{"LinuxOnlyAMacBinary", Os::Other, Arch::X86_64,
                   {{"Contents/MacOS/Echo", macho_binary()}}, "", false, "a macOS build: hosts on Linux do not load it"},
        BundleCase{"LinuxElfWithoutTheLibraryEnding", Os::Other, Arch::X86_64,
                   {{"Contents/x86_64-linux/Echo", elf_binary()}}, "no binary for this system in the bundle"},
        BundleCase{"AnEmptyBundle", Os::Other, Arch::X86_64, {{"Contents/Info.plist", "<plist/>"}},
                   "no binary for this system in the bundle"},
        BundleCase{"WindowsPe", Os::Windows, Arch::X86_64, {{"Contents/x86_64-win/Echo.vst3", pe_binary()}}, ""},
        BundleCase{"WindowsUpperCaseEnding", Os::Windows, Arch::X86_64, {{"Contents/x86_64-win/Echo.VST3", pe_binary()}}, ""},
        BundleCase{"WindowsOnlyTheLinuxBinary", Os::Windows, Arch::X86_64,
                   {{"Contents/x86_64-linux/Echo.so", elf_binary()}}, "", false, "a Linux build: hosts on Windows do not load it"},
        BundleCase{"WindowsArm64Only", Os::Windows, Arch::X86_64,
                   {{"Contents/arm64-win/Echo.vst3", pe_binary(PE_ARM64)}}, "built for arm64 only"},
        BundleCase{"MacUniversalOnAppleSilicon", Os::MacOS, Arch::Arm64,
                   {{"Contents/MacOS/Echo", macho_universal({MACHO_X86_64, MACHO_ARM64})}}, ""},
        BundleCase{"MacUniversalOnIntel", Os::MacOS, Arch::X86_64,
                   {{"Contents/MacOS/Echo", macho_universal({MACHO_X86_64, MACHO_ARM64})}}, ""},
        BundleCase{"MacIntelOnlyOnAppleSilicon", Os::MacOS, Arch::Arm64,
                   {{"Contents/MacOS/Echo", macho_binary(MACHO_X86_64)}}, "built for x86_64 only"},
        BundleCase{"MacTheProgramItsPlistNames", Os::MacOS, Arch::Arm64,
                   {{"Contents/MacOS/echo-engine", macho_binary()}, {"Contents/Info.plist", kPlist}}, ""},
        BundleCase{"MacAProgramItsPlistDoesNotName", Os::MacOS, Arch::Arm64,
                   {{"Contents/MacOS/Echo", macho_binary()}, {"Contents/Info.plist", kPlist}},
                   "no binary for this system in the bundle"},
        BundleCase{"ModuleInfoThatParses", Os::Other, Arch::X86_64,
                   {{"Contents/x86_64-linux/Echo.so", elf_binary()}, {"Contents/Resources/moduleinfo.json", kModuleInfo}}, ""},
        BundleCase{"ModuleInfoBrokenIsNotedNotRefused", Os::Other, Arch::X86_64,
                   {{"Contents/x86_64-linux/Echo.so", elf_binary()}, {"Contents/Resources/moduleinfo.json", "{\"Name\": "}},
                   "", true}));

// A link is followed only while its target stays inside the bundle. The first link leads to a
// proper ELF under the right name, so its position outside is the only reason left for the
// refusal. The second has a relative target in the same folder and is accepted.
TEST_F(TempHomeTest, ABinaryLinkedFromOutsideTheBundleIsNotReadThrough)
{
    const fs::path bundle = platform::home_dir() / "Echo.vst3";
    fs::remove_all(bundle);
    write_bytes(platform::home_dir() / "elsewhere.so", elf_binary());
    fs::create_directories(bundle / "Contents" / "x86_64-linux");
    fs::create_symlink(platform::home_dir() / "elsewhere.so", bundle / "Contents" / "x86_64-linux" / "Echo.so");
    EXPECT_EQ(bundle_check::check(bundle, Os::Other, Arch::X86_64).problem, "no binary for this system in the bundle");
    fs::remove(bundle / "Contents" / "x86_64-linux" / "Echo.so");
    write_bytes(bundle / "Contents" / "x86_64-linux" / "libecho.so.1", elf_binary());
    fs::create_symlink("libecho.so.1", bundle / "Contents" / "x86_64-linux" / "Echo.so");
    EXPECT_TRUE(bundle_check::check(bundle, Os::Other, Arch::X86_64).ok) << "a link inside the bundle is read";
}

// Through the same staging as every install: a bundle no host here could load never replaces the
// working one, and says why; a broken moduleinfo.json installs and is noted.
struct StagedCase
{
    const char *name;
    std::vector<ZipMember> members;
    std::string problem;
    bool noted = false;
};
void PrintTo(const StagedCase &c, std::ostream *os) { *os << c.name; }

class StagedBundleChecks : public TempHomeTest, public ::testing::WithParamInterface<StagedCase>
{
protected:
    // Captures from the fixture's construction on, so lines of the first install are in it too;
    // the test searches it and does not compare it whole.
    platform::LogCapture log;
};

TEST_P(StagedBundleChecks, RefusedBundlesLeaveTheInstalledVersionWhole)
{
    const auto &c = GetParam();
    const fs::path archives = platform::home_dir() / "archives";
    // Clears earlier archives and installs, so that each case starts from the same first install
    // below.
    fs::remove_all(archives);
    fs::remove_all(platform::home_dir() / ".vst3");
    // The text given to elf_binary makes the versions differ in their bytes while both remain
    // recognisable binaries.
    make_zip(archives / "v1.zip", {{"Echo.vst3/Contents/x86_64-linux/Echo.so", elf_binary(ELF_X86_64, "v1")},
                                   {"Echo.vst3/Contents/Info.plist", "v1"}});
    ASSERT_TRUE(VSTManager::install_plugin((archives / "v1.zip").string(), "Echo"));
    const fs::path installed = platform::home_dir() / ".vst3" / "Echo.vst3";
    // Snapshot and record are taken between the two installs; they are what a refused update has
    // to leave unchanged.
    const auto before = tree_snapshot(installed);
    const auto record = ownership::read(ownership::Kind::Plugin, "Echo");
    ASSERT_TRUE(record.has_value());

    make_zip(archives / "v2.zip", c.members);
    const ChangeResult ok = changes::install_plugin((archives / "v2.zip").string(), "Echo");
    EXPECT_EQ(!ok.note.empty(), c.noted) << ok.note;
    // An accepted update is done after this block; the checks below the return apply to refusals
    // only.
    if (c.problem.empty()) {
        EXPECT_TRUE(ok) << ok.failure.text;
        EXPECT_NE(tree_snapshot(installed), before);
        if (c.noted)
            EXPECT_TRUE(log.contains("[vst] 注意: " + ok.note));
        return;
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(ok.failure.kind, FailureKind::WrongSystem);
    EXPECT_EQ(ok.failure.text, c.problem);
    EXPECT_TRUE(log.contains("[vst] 安装失败: " + c.problem));
    EXPECT_EQ(tree_snapshot(installed), before) << "the installed version is kept byte for byte";
    const auto after = ownership::read(ownership::Kind::Plugin, "Echo");
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(ownership::to_json(*after), ownership::to_json(*record)) << "and its record";
    // No entry whose name starts with .kestrio- may remain beside the bundle once the update is
    // refused.
    for (const auto &e : fs::directory_iterator(installed.parent_path()))
        EXPECT_EQ(e.path().filename().string().rfind(".kestrio-", 0), std::string::npos) << e.path();
}

// install_plugin is given no system or machine, and the table expects the answers for Linux on
// x86_64. The half-made bundle has the right folder with nothing in it, and the junk one has the
// right file name with bytes that are no ELF.
INSTANTIATE_TEST_SUITE_P(
    Updates, StagedBundleChecks,
    ::testing::Values(
        StagedCase{"AnotherArchitecture", {{"Echo.vst3/Contents/aarch64-linux/Echo.so", elf_binary(ELF_ARM64)}},
                   "built for arm64 only"},
        StagedCase{"HalfMadeBundle", {{"Echo.vst3/Contents/x86_64-linux/", ""}, {"Echo.vst3/Contents/Info.plist", "v2"}},
                   "no binary for this system in the bundle"},
        StagedCase{"JunkWhereTheBinaryGoes", {{"Echo.vst3/Contents/x86_64-linux/Echo.so", noise(4096)}},
                   "no binary for this system in the bundle"},
        StagedCase{"ARightBundle", {{"Echo.vst3/Contents/x86_64-linux/Echo.so", elf_binary(ELF_X86_64, "v2")}}, ""},
        StagedCase{"BrokenModuleInfoInstallsWithANote",
                   {{"Echo.vst3/Contents/x86_64-linux/Echo.so", elf_binary(ELF_X86_64, "v2")},
                    {"Echo.vst3/Contents/Resources/moduleinfo.json", "{ not json"}},
                   "", true}));
