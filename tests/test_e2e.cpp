// The whole window as a person uses it: the real QML and bridge against the demo vendor server.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QCryptographicHash>
#include <QGuiApplication>

#include <atomic>

#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <iostream>
#include <mutex>

#include "app_bridge.h"
#include "demo_server.h"
#include "module/engine/app_config.h"
#include "module/engine/app_config_settings.h"
#include "module/engine/vst_manager.h"
#include "module/engine/vst_manager_ownership.h"
#include "module/download/vst_manager_download.h"
#include "platform/files.h"
#include "platform/quick_items.h"
#include "platform/stall_meter.h"
#include "platform/json_text.h"
#include "temp_home.h"
#include "test_server.h"
#include "window_test.h"
#include "module/window/pluginlist.h"
#include "module/engine/vst_manager_writer.h"

#include <QLockFile>
#include <QProcess>
#include "zip_builder.h"

using namespace kestrio;
using namespace kestrio::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::Json;

// One window runs the whole story, so the order of the stages matters. Velvet Comp is removed
// again, the pack is installed while its plug-in is absent, and the language is switched last
// because the texts compared before it are Chinese. ASSERT is used where a later line would
// dereference a null item or build on a step that did not happen, EXPECT where the story can go
// on.
TEST_F(WindowTest, APersonInstallsUninstallsPausesWatchesAndReads)
{
    // The catalogue arrives: five plug-ins and the three packs that belong to them.
    ASSERT_TRUE(wait_until([&] { return item("catalogueList") && item("catalogueList")->property("count").toInt() == 8; }, 120s));
    // A count of 8 says the model is filled, not that the row's items exist yet, so the button is
    // waited for before its neighbours are read.
    ASSERT_NE(wait_item("action_Velvet Comp"), nullptr);
    EXPECT_FALSE(item("loadingIndicator")->isVisible());
    EXPECT_EQ(text_of(item("versionLabel")), "当前版本 v1.1.0");
    EXPECT_EQ(text_of(item("updateCountLabel")), "尚未安装任何内容");
    screenshot("catalogue");

    // Install a plug-in: the progress bar moves, then the row offers to uninstall.
    click(item("action_Velvet Comp"));
    // Waiting for a value above 0, not just for a visible bar, shows that bytes are arriving. The
    // next checks read the row in mid-download, so nothing slow belongs between this wait and
    // them.
    ASSERT_TRUE(wait_until([&] { auto *p = item("progress_Velvet Comp"); return p && p->isVisible() && p->property("value").toDouble() > 0.0; }, 120s));
    EXPECT_EQ(text_of(item("action_Velvet Comp")), "暂停");
    EXPECT_EQ(text_of(item("updateCountLabel")), "正在处理 Velvet Comp…") << "the status line says what runs, not that nothing is installed";
    screenshot("catalogue-downloading");
    // The button's change to 卸载 marks the end of the install. The files, the recorded version and
    // the labels are read after it, because before it they may still be changing.
    ASSERT_TRUE(wait_action("Velvet Comp", "卸载"));
    EXPECT_TRUE(fs::exists(platform::home_dir() / ".vst3" / "Velvet Comp.vst3" / "Contents" / "Info.plist"));
    EXPECT_EQ(AppConfig::get_plugin_version("Velvet Comp"), "1.0.3");
    EXPECT_EQ(text_of(item("location_Velvet Comp")), "安装位置：~/.vst3/Velvet Comp.vst3") << "an installed row says where, home as ~";
    EXPECT_EQ(item("location_Velvet Comp")->property("toolTipText").toString(),
              QString::fromStdString(platform::path_text(platform::home_dir() / ".vst3" / "Velvet Comp.vst3")))
        << "the whole path in its tooltip";
    EXPECT_TRUE(text_of(item("version_Velvet Comp")).startsWith("已安装 v1.0.3")) << text_of(item("version_Velvet Comp")).toStdString();
    EXPECT_EQ(text_of(item("updateCountLabel")), "已安装的内容均为最新");
    // A finished install is confirmed as a removal is.
    ASSERT_TRUE(wait_until([&] { return text_of(item("noticeText")) == "已安装 Velvet Comp 1.0.3"; }, 120s));

    // Uninstall through the confirmation.
    click(item("action_Velvet Comp"));
    QQuickItem *confirm = wait_item("confirmUninstallButton");
    ASSERT_NE(confirm, nullptr);
    screenshot("catalogue-confirm-uninstall");
    EXPECT_TRUE(text_of(item("uninstallText")).contains("Velvet Comp.vst3")) << "the dialog says what goes, from where";
    click(confirm);
    ASSERT_TRUE(wait_action("Velvet Comp", "安装"));
    // The notice is polled for separately from the button: the two are updated on their own, and
    // nothing here relies on which comes first.
    ASSERT_TRUE(wait_until([&] { return text_of(item("noticeText")) == "已卸载 Velvet Comp"; }, 120s));
    EXPECT_FALSE(fs::exists(platform::home_dir() / ".vst3" / "Velvet Comp.vst3"));

    // A data pack lands at its install path, its single top folder dropped.
    click(item("action_Tape Echo Factory"));
    ASSERT_TRUE(wait_action("Tape Echo Factory", "卸载"));
    // This path holds no folder from the archive above Warm Slapback.preset's own place. Tape
    // Echo, the plug-in, has not been installed at any point in this test, which is why the hint
    // checked next is due.
    EXPECT_TRUE(fs::exists(platform::home_dir() / "Documents" / "Kestrio" / "Presets" / "Tape Echo" / "Warm Slapback.preset"));
    ASSERT_NE(wait_item("packHint_Tape Echo Factory"), nullptr) << "a pack without its plug-in says so";
    EXPECT_EQ(text_of(item("packHint_Tape Echo Factory")), "此数据包所属的插件 Tape Echo 尚未安装");

    // Pause a download and continue it.
    click(item("action_Nova Synth"));
    // The bar runs from 0 to 100, as the accessibility checks below confirm. Above 15 the download
    // is well under way but not finished, so the second click on the same button means pause. The
    // check that the paused value is still above 15 depends on this threshold.
    ASSERT_TRUE(wait_until([&] { auto *p = item("progress_Nova Synth"); return p && p->property("value").toDouble() > 15; }, 120s));
    click(item("action_Nova Synth"));
    ASSERT_TRUE(wait_action("Nova Synth", "继续")) << "a paused row offers to resume";
    EXPECT_TRUE(item("progress_Nova Synth")->isVisible()) << "and keeps its progress";
    EXPECT_TRUE(text_of(item("percent_Nova Synth")).startsWith("已暂停")) << text_of(item("percent_Nova Synth")).toStdString();
    {
        // A screen reader reads how far it has got from the bar's value, the rest from its description.
        QAccessibleInterface *bar = QAccessible::queryAccessibleInterface(item("progress_Nova Synth"));
        ASSERT_NE(bar, nullptr);
        EXPECT_EQ(bar->role(), QAccessible::ProgressBar);
        EXPECT_EQ(bar->text(QAccessible::Name), "Nova Synth 的进度");
        QAccessibleValueInterface *value = bar->valueInterface();
        ASSERT_NE(value, nullptr) << "the bar offers its value";
        EXPECT_EQ(value->minimumValue().toDouble(), 0.0);
        EXPECT_EQ(value->maximumValue().toDouble(), 100.0);
        EXPECT_GT(value->currentValue().toDouble(), 15.0);
        EXPECT_LT(value->currentValue().toDouble(), 100.0);
        EXPECT_TRUE(bar->text(QAccessible::Value).endsWith('%')) << bar->text(QAccessible::Value).toStdString();
        const QString action_description = QAccessible::queryAccessibleInterface(item("action_Nova Synth"))->text(QAccessible::Description);
        EXPECT_FALSE(action_description.contains('%')) << "the button's description says what the item is, not how far: "
                                                       << action_description.toStdString();
    }
    screenshot("catalogue-paused");
    // The same button has now had three meanings on this row: it started the download, paused it,
    // and here continues it. Once it reads 卸载 a further click would open the uninstall prompt.
    click(item("action_Nova Synth"));
    ASSERT_TRUE(wait_action("Nova Synth", "卸载"));
    EXPECT_TRUE(fs::exists(platform::home_dir() / ".vst3" / "Nova Synth.vst3" / "Contents" / "Resources" / "samples.bin"));
    // 12 × 1048576 is 12582912 bytes. The exact size shows that the part fetched before the pause
    // and the part after it were joined without a gap or an overlap.
    EXPECT_EQ(fs::file_size(platform::home_dir() / ".vst3" / "Nova Synth.vst3" / "Contents" / "Resources" / "samples.bin"), 12u * 1048576u);

    // The tutorials: titles and loaded covers.
    click(item("tab1"));
    ASSERT_TRUE(wait_until([&] { return item("videoGrid") && item("videoGrid")->property("count").toInt() == 6; }, 120s));
    ASSERT_TRUE(wait_until([&] { return text_of(item("videoTitle_0")) == "Kestrio Studio 快速上手"; }, 120s));
    // The cards exist before their covers have loaded, so the grid's count is not enough. A card
    // that is missing or still loading makes the whole poll answer false, and it is tried again
    // until all six are ready or the time is up.
    ASSERT_TRUE(wait_until([&] {
        for (int i = 0; i < 6; ++i) {
            auto *cover = item("cover_" + QString::number(i));
            if (!cover || cover->property("status").toInt() != 1) // Image.Ready
                return false;
        }
        return true;
    }, 120s));
    screenshot("tutorials");

    // The announcement of the latest release, in both languages; a newer one is flagged on its tab.
    ASSERT_TRUE(wait_until([&] { return item("newVersionBadge") && item("newVersionBadge")->isVisible(); }, 120s));
    click(item("tab2"));
    ASSERT_TRUE(wait_until([&] { return text_of(item("announcementVersion")).contains("1.2.0"); }, 120s));
    EXPECT_TRUE(text_of(item("releaseNotes")).contains("自动续传"));
    EXPECT_TRUE(item("downloadAppButton")->isVisible());
    screenshot("announcement");
    // The switch is the last step on purpose: after it the labels are no longer the Chinese ones
    // that the earlier comparisons expect.
    click(item("languageButton"));
    ASSERT_TRUE(wait_until([&] { return text_of(item("releaseNotes")).contains("resume on their own"); }, 120s));
    EXPECT_TRUE(item("announcementPage")->isVisible()) << "switching the language keeps the page";
    screenshot("announcement-english");

    // The list of engine messages is shared, so it is read under its mutex. The front() in the
    // message is evaluated only when the expectation fails, which means the list has an entry; on
    // an empty list it is not reached.
    std::lock_guard lock(g_messages_mutex);
    EXPECT_TRUE(g_qml_problems.empty()) << "the engine printed: " << g_qml_problems.front();
}

// An older Tape Echo is installed and recorded before the window opens.
class WindowWithUpdateTest : public WindowTest
{
protected:
    // An empty bundle folder and a recorded version are enough for the row to count as installed.
    // 2.0.0 is below the catalogue's 2.1.0, so the row offers an update. Unlike
    // WindowWithKeptVersionTest, this does not go through VSTManager and writes no ownership
    // version.
    void before_start() override
    {
        fs::create_directories(platform::home_dir() / ".vst3" / "Tape Echo.vst3" / "Contents");
        AppConfig::set_plugin_version("Tape Echo", "2.0.0");
    }
};

// Two uses of the list share one window: a filtered list must still map a button to its own item,
// and the group update must count and report just what was outdated. The pack installed during the
// search is current, so it does not add to the numbers of the update.
TEST_F(WindowWithUpdateTest, SearchKeepsRowsAndUpdateAllUpdates)
{
    ASSERT_TRUE(wait_until([&] { return item("catalogueList") && item("catalogueList")->property("count").toInt() == 8; }, 120s));
    ASSERT_NE(wait_item("action_Tape Echo"), nullptr);
    EXPECT_EQ(text_of(item("action_Tape Echo")), "更新");
    ASSERT_TRUE(wait_until([&] { return text_of(item("updateCountLabel")) == "1 个可用更新 · 6.0 MB"; }, 120s));
    EXPECT_TRUE(text_of(item("version_Tape Echo")).startsWith("2.0.0 → 2.1.0"));

    // Search: only matching rows stay, and their buttons act on their own rows.
    QQuickItem *search = item("searchField");
    ASSERT_NE(search, nullptr);
    // The text is set on the field directly, without key events. Of the names in this test
    // \"essentials\" matches Nova Synth Essentials and not Tape Echo, and the match does not
    // depend on the capital E.
    search->setProperty("text", "essentials");
    // A filtered-out row may be destroyed or merely hidden, depending on how the list manages its
    // rows, so either one counts as gone.
    ASSERT_TRUE(wait_until([&] { return !item("row_Tape Echo") || !item("row_Tape Echo")->isVisible(); }, 120s));
    EXPECT_TRUE(item("row_Nova Synth Essentials")->isVisible());
    // Under the filter the row's position differs from its place in the full catalogue. A button
    // that used the visible position as a catalogue index would act on another item, which the
    // check on Nova Synth's button below would help to show.
    click(item("action_Nova Synth Essentials"));
    ASSERT_TRUE(wait_action("Nova Synth Essentials", "卸载"));
    EXPECT_TRUE(fs::exists(platform::home_dir() / "Documents" / "Kestrio" / "Presets" / "Nova Synth" / "Pads" / "Glass Pad.preset"));
    EXPECT_EQ(text_of(item("action_Nova Synth")), "安装") << "the plug-in beside it was not touched";
    // The filter has to be cleared before the update, since the steps after it wait on the row of
    // Tape Echo, which the search took away.
    search->setProperty("text", "");

    // Update all, with its count and size.
    QQuickItem *update_all = wait_item("updateAllButton");
    ASSERT_NE(update_all, nullptr);
    EXPECT_EQ(text_of(update_all), "全部更新（1 · 6.0 MB）");
    click(update_all);
    ASSERT_TRUE(wait_action("Tape Echo", "卸载"));
    EXPECT_EQ(AppConfig::get_plugin_version("Tape Echo"), "2.1.0");
    EXPECT_TRUE(fs::exists(platform::home_dir() / ".vst3" / "Tape Echo.vst3" / "Contents" / "Info.plist"));
    ASSERT_TRUE(wait_until([&] { return text_of(item("updateCountLabel")) == "已安装的内容均为最新"; }, 120s));
    // The end of Update all is confirmed for the group.
    ASSERT_TRUE(wait_until([&] { return text_of(item("noticeText")) == "全部更新完成：已更新 1 项"; }, 120s));
    screenshot("catalogue-updated");
    click(item("activityButton"));
    // Entry 0 is the newest one: the pack was installed earlier in this test, yet the first entry
    // is the update of Tape Echo.
    ASSERT_TRUE(wait_until([&] { return text_of(item("operation_0")).contains("Tape Echo  更新  已完成"); }, 120s))
        << text_of(item("operation_0")).toStdString();
    screenshot("catalogue-activity");
    // On a window this wide the panel sits beside the rows, inside the window, and covers none.
    const auto scene_rect = [](QQuickItem *i) { return i->mapRectToScene(QRectF(0, 0, i->width(), i->height())); };
    const QRectF entries = scene_rect(item("activityList"));
    const QRectF rows = scene_rect(item("catalogueList"));
    EXPECT_GE(entries.left(), rows.right()) << "the panel covers the rows";
    EXPECT_LE(entries.bottom(), window->height()) << "the panel sticks out of the window";

    std::lock_guard lock(g_messages_mutex);
    EXPECT_TRUE(g_qml_problems.empty()) << "the engine printed: " << g_qml_problems.front();
}

// An older Tape Echo, installed by the program and recorded at its version, before the window opens:
// its update keeps it, and the row offers to put it back.
class WindowWithKeptVersionTest : public WindowTest
{
protected:
    // The older version goes in through VSTManager, and its version is written in both records,
    // AppConfig's and the ownership one, so the two agree on 2.0.0. The text inside Info.plist is
    // a marker: the rollback test reads it back to tell the old files from the downloaded ones.
    void before_start() override
    {
        const fs::path archive = platform::home_dir() / "old" / "TapeEcho.zip";
        make_zip(archive, {{"Tape Echo.vst3/Contents/Info.plist", "the older Tape Echo"}});
        ASSERT_TRUE(VSTManager::install_plugin(platform::path_text(archive), "Tape Echo"));
        AppConfig::set_plugin_version("Tape Echo", "2.0.0");
        ownership::set_version(ownership::Kind::Plugin, "Tape Echo", "2.0.0");
    }
};

// The path is update, cancelled uninstall, then rollback. The cancelled prompt in the middle
// checks its warning about the kept version and must leave that version in place, because the
// rollback that follows needs it.
TEST_F(WindowWithKeptVersionTest, AnUpdateCanBeRolledBackAfterAConfirmationNamingBothVersions)
{
    // The whole catalogue is in and its state settled before the first click.
    ASSERT_TRUE(wait_until([&] { return item("catalogueList") && item("catalogueList")->property("count").toInt() == 8; }, 120s));
    ASSERT_NE(wait_item("action_Tape Echo"), nullptr);
    ASSERT_TRUE(wait_action("Tape Echo", "更新"));
    ASSERT_TRUE(wait_until([&] { return text_of(item("updateCountLabel")) == "1 个可用更新 · 6.0 MB"; }, 120s));
    EXPECT_FALSE(item("rollback_Tape Echo")->isVisible()) << "nothing is kept before an update";
    // Drawn once (which lays the rows out where they will be clicked), as a person sees it first.
    screenshot("catalogue-before-update");
    click(item("action_Tape Echo"));
    ASSERT_TRUE(wait_action("Tape Echo", "卸载"));
    QQuickItem *rollback = item("rollback_Tape Echo");
    // The button is already there while hidden, so its pointer can be taken first and its
    // visibility polled. The same pointer is used again after the rollback to see the button go.
    ASSERT_TRUE(wait_until([&] { return rollback->isVisible(); }, 120s));
    EXPECT_EQ(text_of(rollback), "回滚到 2.0.0");

    // Uninstall says the kept version goes too; the prompt is cancelled.
    click(item("action_Tape Echo"));
    ASSERT_NE(wait_item("confirmUninstallButton"), nullptr);
    EXPECT_TRUE(text_of(item("uninstallText")).contains("保留的旧版本 2.0.0 也会一并删除")) << text_of(item("uninstallText")).toStdString();
    click(item("cancelUninstallButton"));
    // The prompt must be gone before the rollback button behind it is clicked. Uninstall and
    // rollback also share the text item uninstallText, so reading it while the first prompt is
    // still up would give the wrong sentence.
    ASSERT_TRUE(wait_until([&] { return !item("confirmUninstallButton") || !item("confirmUninstallButton")->isVisible(); }, 120s));

    click(rollback);
    QQuickItem *confirm = wait_item("confirmRollbackButton");
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(text_of(item("uninstallText")), "将 Tape Echo 从 2.1.0 回滚到之前的 2.0.0？");
    screenshot("catalogue-confirm-rollback");
    click(confirm);
    // With 2.0.0 back on disk and 2.1.0 still in the catalogue, the comparison comes out as it did
    // before the update, so the row returns to 更新.
    ASSERT_TRUE(wait_action("Tape Echo", "更新")) << "the catalogue's version is an update again";
    EXPECT_EQ(AppConfig::get_plugin_version("Tape Echo"), "2.0.0");
    ASSERT_TRUE(wait_until([&] { return text_of(item("noticeText")) == "Tape Echo 已回退到 2.0.0"; }, 120s));
    // The recorded version alone could change without the files. Comparing the marker written in
    // before_start shows that the old bundle's content is what came back.
    EXPECT_EQ(platform::read_file(platform::home_dir() / ".vst3" / "Tape Echo.vst3" / "Contents" / "Info.plist").bytes,
              "the older Tape Echo");
    EXPECT_FALSE(rollback->isVisible());
    click(item("activityButton"));
    ASSERT_TRUE(wait_until([&] { return text_of(item("operation_0")).contains("Tape Echo  回滚  已完成"); }, 120s))
        << text_of(item("operation_0")).toStdString();
}

// The rollback button hides once it has done its work, and it is the item that held the keyboard.
// The test drives both the button and its confirmation with Return, then checks where the focus
// lands and that the next Return acts there.
TEST_F(WindowWithKeptVersionTest, AfterARollbackByKeyboardTheFocusIsOnTheRowsOwnButton)
{
    ASSERT_TRUE(wait_until([&] { return item("catalogueList") && item("catalogueList")->property("count").toInt() == 8; }, 120s));
    ASSERT_TRUE(wait_action("Tape Echo", "更新"));
    // Active focus belongs to the active window, so the window is activated and waited for before
    // any focus is set or key is sent.
    window->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    click(item("action_Tape Echo"));
    ASSERT_TRUE(wait_action("Tape Echo", "卸载"));
    QQuickItem *rollback = item("rollback_Tape Echo");
    ASSERT_TRUE(wait_until([&] { return rollback->isVisible(); }, 120s));
    rollback->forceActiveFocus();
    QTest::keyClick(window, Qt::Key_Return);
    QQuickItem *confirm = wait_item("confirmRollbackButton");
    ASSERT_NE(confirm, nullptr);
    confirm->forceActiveFocus();
    QTest::keyClick(window, Qt::Key_Return);
    ASSERT_TRUE(wait_action("Tape Echo", "更新"));
    // The button that went away does not keep the keyboard: the row's own button has it.
    ASSERT_TRUE(wait_until([&] { return window->activeFocusItem() && window->activeFocusItem()->objectName() == "action_Tape Echo"; }, 120s))
        << (window->activeFocusItem() ? window->activeFocusItem()->objectName().toStdString() : std::string("nothing"));
    // Enter there updates; no prompt for a rollback that is no longer offered opens.
    QTest::keyClick(window, Qt::Key_Return);
    // The update that starts here is the proof that the focus is a working one: Return reached the
    // row's own button and not the hidden rollback button.
    ASSERT_TRUE(wait_action("Tape Echo", "卸载"));
    EXPECT_TRUE(!item("confirmRollbackButton") || !item("confirmRollbackButton")->isVisible());
}

// An older Nova Synth Essentials pack, installed by the program and recorded at its version, with a
// preset of the user's beside it: its update keeps the pack's own files, and the row puts them back.
class WindowWithKeptPackTest : public WindowTest
{
protected:
    // The archive's single top folder Nova is dropped, so Old Pad.preset lands directly in
    // folder(). Mine.preset is written after the install, which keeps it out of what the install
    // put there; it stands for a file that neither the update nor the rollback may touch.
    void before_start() override
    {
        const fs::path archive = platform::home_dir() / "old" / "NovaEssentials.zip";
        make_zip(archive, {{"Nova/Old Pad.preset", "the older pad"}});
        ASSERT_TRUE(VSTManager::install_data(platform::path_text(archive), "Nova Synth Essentials", "~/Documents/Kestrio/Presets/Nova Synth"));
        AppConfig::set_data_version("Nova Synth Essentials", "1.0.0");
        ownership::set_version(ownership::Kind::Data, "Nova Synth Essentials", "1.0.0");
        ASSERT_TRUE(platform::write_file_atomic(folder() / "Mine.preset", "the user's").ok);
    }
    // This must name the same folder as the ~ path given to install_data above, or the checks
    // would look in a place the pack never used.
    static fs::path folder() { return platform::home_dir() / "Documents" / "Kestrio" / "Presets" / "Nova Synth"; }
};

// Three kinds of file are followed through the update and back: one that only the old pack has
// (Old Pad), one that only the new pack has (Glass Pad) and one from neither (Mine). The first two
// swap places in each direction, and the third keeps its bytes.
TEST_F(WindowWithKeptPackTest, APacksUpdateCanBeRolledBackAroundTheUsersFiles)
{
    ASSERT_TRUE(wait_until([&] { return item("catalogueList") && item("catalogueList")->property("count").toInt() == 8; }, 120s));
    // The filter narrows the list to the matching names, so that the pack's row is created and in
    // view when it is clicked.
    item("searchField")->setProperty("text", "essentials");
    ASSERT_TRUE(wait_until([&] { return item("row_Nova Synth Essentials") && item("row_Nova Synth Essentials")->isVisible(); }, 120s));
    ASSERT_TRUE(wait_action("Nova Synth Essentials", "更新"));
    EXPECT_FALSE(item("rollback_Nova Synth Essentials")->isVisible());
    screenshot("catalogue-pack-before-update");
    click(item("action_Nova Synth Essentials"));
    ASSERT_TRUE(wait_action("Nova Synth Essentials", "卸载"));
    EXPECT_TRUE(fs::exists(folder() / "Pads" / "Glass Pad.preset"));
    // The update takes away what the older pack had installed and does not merely lay the new
    // files over it. That is why the rollback has to bring this file back from the kept copy.
    EXPECT_FALSE(fs::exists(folder() / "Old Pad.preset"));
    QQuickItem *rollback = item("rollback_Nova Synth Essentials");
    ASSERT_TRUE(wait_until([&] { return rollback->isVisible(); }, 120s));
    EXPECT_EQ(text_of(rollback), "回滚到 1.0.0");

    click(rollback);
    QQuickItem *confirm = wait_item("confirmRollbackButton");
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(text_of(item("uninstallText")), "将 Nova Synth Essentials 从 2.0.0 回滚到之前的 1.0.0？");
    click(confirm);
    ASSERT_TRUE(wait_action("Nova Synth Essentials", "更新")) << "the catalogue's version is an update again";
    EXPECT_EQ(AppConfig::get_data_version("Nova Synth Essentials"), "1.0.0");
    EXPECT_EQ(platform::read_file(folder() / "Old Pad.preset").bytes, "the older pad");
    EXPECT_FALSE(fs::exists(folder() / "Pads" / "Glass Pad.preset")) << "what only the newer version had goes";
    EXPECT_EQ(platform::read_file(folder() / "Mine.preset").bytes, "the user's");
    EXPECT_FALSE(rollback->isVisible());
}

// A vendor server whose texts carry markup that would fetch addresses or restyle the window.
class HostileTextWindowTest : public WindowTest
{
protected:
    // The manifest and the video answer both carry the markup, so the catalogue, the tutorials and
    // the announcement are all covered by one server. The download address lies under /leak as
    // well, and the test does not click the row's button, so a request for the archive would also
    // be noticed.
    std::string start_server() override
    {
        hostile = std::make_unique<TestServer>();
        const std::string leak = hostile->url("/leak");
        // img(\"name\") gives an image tag whose source ends in /leak/name, followed by a heading
        // that reads name. The tag would cause a request and the heading would change the look.
        // Because the field's word is part of the path, a failing check names the text that was
        // rendered as markup.
        auto img = [&](const std::string &what) { return "<img src=\"" + leak + "/" + what + "\"><h1>" + what + "</h1>"; };
        const Json manifest = {
            {"app", {{"version", "9.0.0"}, {"build", 1}, {"description_cn", img("notes")}, {"description_en", img("notes")}}},
            {"plugins", Json::array({{{"name", img("name")}, {"category", img("category")}, {"version", img("version")},
                                      {"size", img("size")}, {"price", img("price")}, {"description_zh", img("zh")},
                                      {"description_en", img("en")}, {"download_url_win", leak + "/archive.zip"}}})},
            {"videos", Json::array({"BV1evil"})}};
        hostile->serve("/manifest.json", manifest.dump(), "application/json");
        const Json answer = {{"code", 0},
                             {"data", {{"bvid", "BV1evil"}, {"title", img("title")}, {"pic", ""}, {"desc", img("desc")},
                                       {"owner", {{"name", img("author")}}}, {"duration", 60}, {"stat", {{"view", 1}}}}}};
        hostile->serve("/x/web-interface/view", answer.dump(), "application/json");
        return hostile->url("");
    }
    // The base's teardown runs first, so the server is still there for whatever the window asks
    // while it is being taken down.
    void TearDown() override
    {
        WindowTest::TearDown();
        hostile.reset();
    }
    std::unique_ptr<TestServer> hostile;
};

// The pages are opened one after another and drawn by the screenshots, then the server's record of
// requests is searched. Searching earlier would prove little, since a text that was not yet laid
// out has had no reason to fetch.
TEST_F(HostileTextWindowTest, MarkupFromOutsideIsShownAsTextAndFetchesNothing)
{
    ASSERT_TRUE(wait_until([&] { return item("catalogueList") && item("catalogueList")->property("count").toInt() == 1; }, 120s));
    // Rows are named after their item, so the object name contains the markup itself. The string
    // here has to equal img(\"name\") from start_server character for character, or the row is not
    // found.
    ASSERT_TRUE(wait_until([&] { return item("action_" + QString::fromStdString("<img src=\"" + hostile->url("/leak") + "/name\"><h1>name</h1>")) != nullptr; }, 120s));
    // The row's button has the keyboard: the cut name shows whole in its tooltip, as text.
    window->resize(700, 1500);
    item("action_" + QString::fromStdString("<img src=\"" + hostile->url("/leak") + "/name\"><h1>name</h1>"))->forceActiveFocus();
    settle();
    screenshot("hostile-catalogue");
    click(item("tab1"));
    ASSERT_TRUE(wait_until([&] { return text_of(item("videoTitle_0")).contains("<img"); }, 120s)) << "shown as the text it is";
    screenshot("hostile-tutorials");
    click(item("tab2"));
    ASSERT_TRUE(wait_until([&] { return text_of(item("releaseNotes")).contains("<img"); }, 120s));
    screenshot("hostile-announcement");
    // Whatever the window would fetch, it asks for while laying the texts out and drawing them.
    QCoreApplication::processEvents();
    // rfind with start 0 can match at the beginning only: /leak/name gives 0 and fails the check,
    // while /manifest.json gives npos and passes. Requests the window is meant to make are
    // therefore allowed.
    for (const auto &r : hostile->requests())
        EXPECT_NE(r.path.rfind("/leak", 0), 0u) << "the window fetched " << r.path;
}

// A vendor server with faults: an archive that is gone, and one that differs from its digest.
class FaultyServerWindowTest : public WindowTest
{
protected:
    // Each plug-in has its own way to fail: a 404, a digest that does not match, bytes that are no
    // ZIP archive, a transfer that stops, and a port where nothing listens. Damaged is the one
    // entry with a digest and a size; Corrupt has neither, so it has to be caught when the archive
    // is read.
    std::string start_server() override
    {
        faulty = std::make_unique<TestServer>();
        const std::string good = archive_bytes({{"Damaged.vst3/Contents/bin", "the real archive"}});
        std::string tampered = good;
        // Flipping one bit of the middle byte keeps the length, so bytes_win still agrees and the
        // digest is what gives the archive away. The digest below is taken from the good bytes,
        // not from these.
        tampered[tampered.size() / 2] ^= 0x20;
        faulty->serve("/Damaged.zip", tampered, "application/zip");
        faulty->serve_status("/Gone.zip", 404);
        faulty->serve("/Corrupt.zip", "PK\x03\x04 broken", "application/zip");
        faulty->serve_stalled("/Stalled.zip", std::string(200000, 'x'), 20000, 120s);
        const std::string digest =
            QCryptographicHash::hash(QByteArray::fromStdString(good), QCryptographicHash::Sha256).toHex().toStdString();
        const Json manifest = {{"plugins", Json::array({{{"name", "Gone"}, {"category", "fx"}, {"version", "1.0"},
                                                         {"download_url_win", faulty->url("/Gone.zip")}},
                                                        {{"name", "Damaged"}, {"category", "fx"}, {"version", "1.0"},
                                                         {"download_url_win", faulty->url("/Damaged.zip")},
                                                         {"sha256_win", digest}, {"bytes_win", good.size()}},
                                                        {{"name", "Corrupt"}, {"category", "fx"}, {"version", "1.0"},
                                                         {"download_url_win", faulty->url("/Corrupt.zip")}},
                                                        {{"name", "Stalled"}, {"category", "fx"}, {"version", "1.0"},
                                                         {"download_url_win", faulty->url("/Stalled.zip")}},
                                                        {{"name", "Unreachable"}, {"category", "fx"}, {"version", "1.0"},
                                                         {"download_url_win", "http://127.0.0.1:" + std::to_string(closed_port()) + "/U.zip"}}})}};
        faulty->serve("/manifest.json", manifest.dump(), "application/json");
        return "http://127.0.0.1:" + std::to_string(faulty->port());
    }
    // Short waits, so that a stalled download gives up within seconds.
    void SetUp() override
    {
        // The defaults are set through the class, so they hold for the whole process and not for
        // this window alone. They are changed before the base's SetUp, so that downloads of this
        // window start with the short times. The server's 120s hold on Stalled.zip is far longer
        // than the 1000ms given here.
        DownloadTask::set_defaults(1000ms, {10ms, 10ms, 10ms});
        WindowTest::SetUp();
    }
    void TearDown() override
    {
        WindowTest::TearDown();
        // Later tests in the same process get the values set here, so they should be kept in step
        // with the normal ones. They are put back after the base's teardown, when this window is
        // done with the short ones.
        DownloadTask::set_defaults(30s, {1s, 2s, 4s});
    }
    std::unique_ptr<TestServer> faulty;
};

TEST_F(FaultyServerWindowTest, EachFailureStaysOnItsRowInWordsWithAWayOn)
{
    ASSERT_TRUE(wait_until([&] { return item("catalogueList") && item("catalogueList")->property("count").toInt() == 5; }, 120s));
    ASSERT_NE(wait_item("action_Gone"), nullptr);
    // The five are started without waiting in between and may fail in any order. That is why each
    // row's message is waited for on its own below, and why the activity entries are not matched
    // to names.
    for (const char *name : {"Gone", "Damaged", "Corrupt", "Stalled", "Unreachable"})
        click(item(QString("action_") + name));
    QQuickItem *gone = wait_item("failure_Gone");
    QQuickItem *damaged = wait_item("failure_Damaged");
    ASSERT_NE(gone, nullptr);
    ASSERT_NE(damaged, nullptr);
    EXPECT_EQ(text_of(gone), "下载地址已失效（404）。请稍后重试或联系我们。");
    EXPECT_EQ(text_of(damaged), "下载的压缩包已损坏，已删除（archive damaged (checksum)）。请重试。");
    EXPECT_TRUE(text_of(wait_item("failure_Corrupt")).startsWith("下载的压缩包已损坏，已删除（the download is not a readable ZIP archive"))
        << text_of(item("failure_Corrupt")).toStdString();
    EXPECT_EQ(text_of(wait_item("failure_Unreachable")), "无法连接网络。请检查网络后重试。");
    EXPECT_EQ(text_of(wait_item("failure_Stalled")), "连接中断或长时间没有数据。重试会从中断处继续。");
    EXPECT_EQ(text_of(item("action_Gone")), "重试");
    screenshot("catalogue-failures");
    // The bundle must not appear even though its archive arrived complete: the mismatch has to
    // stop the install before anything is put in place.
    EXPECT_FALSE(fs::exists(platform::home_dir() / ".vst3" / "Damaged.vst3"));

    // The activity panel lists both failures; their details can be copied.
    click(item("activityButton"));
    QQuickItem *copy = wait_item("copyDetails_0");
    ASSERT_NE(copy, nullptr);
    // Five clicks made five entries, 0 to 4. Their order depends on which failed when, so the loop
    // asks for the word 失败 in each and prints the index on a failure.
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(text_of(item("operation_" + QString::number(i))).contains("失败")) << i;
    click(copy);
    EXPECT_TRUE(QGuiApplication::clipboard()->text().contains("failed: "));
    screenshot("catalogue-activity-failures");
    QTest::keyClick(window, Qt::Key_Escape);
    // The panel has to be closed before the next click, which goes to a row of the catalogue
    // behind or beside it.
    ASSERT_TRUE(wait_until([&] { return !item("activityPanel") || !item("activityPanel")->isVisible(); }, 120s));

    // Dismissed, the row is as before.
    click(item("dismiss_Gone"));
    ASSERT_TRUE(wait_action("Gone", "安装"));
    EXPECT_FALSE(item("failure_Gone")->isVisible());
    EXPECT_TRUE(item("failure_Damaged")->isVisible()) << "the other row keeps its failure";
}

// Offline with a cached catalogue; then the network comes back.
class OfflineWindowTest : public WindowTest
{
protected:
    // The cache must be on disk before the window opens, since the server refuses the manifest at
    // first. The banner shows the text of _cached_at_str as written, so the expected sentence does
    // not depend on the time zone of the machine; 1700000000 is that same moment in UTC.
    void before_start() override
    {
        fs::create_directories(platform::config_dir());
        ASSERT_TRUE(platform::write_file_atomic(platform::config_dir() / "manifest_cache.json",
                                                R"({"plugins": [{"name": "Cached One", "category": "fx", "version": "1.0",
                                                                  "download_url_win": "http://127.0.0.1:1/a.zip", "download_url_mac": "http://127.0.0.1:1/a.zip"}],
                                                    "_cached_at": 1700000000, "_cached_at_str": "2023-11-14 22:13:20"})")
                        .ok);
    }
    std::string start_server() override
    {
        flaky = std::make_unique<TestServer>();
        // The handler looks at the flag on each request, so one server plays both the dead and the
        // working network. The new catalogue has two entries and other names than the cache, which
        // lets the test tell a real refresh from the cached list.
        flaky->server().Get("/manifest.json", [this](const httplib::Request &, httplib::Response &res) {
            if (!online) {
                res.status = 503;
                return;
            }
            const Json manifest = {{"plugins", Json::array({{{"name", "Fresh One"}, {"category", "fx"}, {"version", "2.0"}},
                                                            {{"name", "Fresh Two"}, {"category", "fx"}, {"version", "2.0"}}})}};
            res.set_content(manifest.dump(), "application/json");
        });
        return "http://127.0.0.1:" + std::to_string(flaky->port());
    }
    // The handler reads this on the server's thread while the test sets it on its own, hence the
    // atomic. It is declared before the server, and members are destroyed in reverse order, so the
    // flag outlives the handler that uses it.
    std::atomic<bool> online{false};
    std::unique_ptr<TestServer> flaky;
};

TEST_F(OfflineWindowTest, SaysItIsOfflineAndRefreshesInPlaceWhenTheNetworkIsBack)
{
    QQuickItem *banner = wait_item("offlineBanner");
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(text_of(item("offlineText")), "离线：显示 2023-11-14 22:13:20 的目录");
    EXPECT_EQ(text_of(item("updateCountLabel")), "显示缓存的目录");
    EXPECT_NE(item("row_Cached One"), nullptr);
    ASSERT_NE(item("action_Cached One"), nullptr);
    EXPECT_FALSE(item("action_Cached One")->isEnabled()) << "a download can only fail while offline";
    screenshot("catalogue-offline");
    // By keyboard the row itself has the focus, read as the item and why it cannot be installed.
    item("catalogueList")->forceActiveFocus();
    // The list is asked for the focus and passes it on to its current row. The wait ends when the
    // active item is something other than the list, so the accessibility checks describe the row.
    ASSERT_TRUE(wait_until([&] { return window->activeFocusItem() != nullptr && window->activeFocusItem() != item("catalogueList"); }, 120s));
    QAccessibleInterface *focused = QAccessible::queryAccessibleInterface(window->activeFocusItem());
    ASSERT_NE(focused, nullptr);
    EXPECT_EQ(focused->role(), QAccessible::ListItem);
    EXPECT_EQ(focused->text(QAccessible::Name), "Cached One");
    EXPECT_TRUE(focused->text(QAccessible::Description).contains("离线时无法下载")) << focused->text(QAccessible::Description).toStdString();

    // The flag is set before the click, otherwise the retry could still be answered with 503.
    online = true;
    click(item("retryButton"));
    ASSERT_TRUE(wait_until([&] { return item("catalogueList")->property("count").toInt() == 2 && !item("offlineBanner")->isVisible(); }, 120s));
    ASSERT_NE(wait_item("row_Fresh Two"), nullptr);
    EXPECT_EQ(text_of(item("updateCountLabel")), "尚未安装任何内容");
}

// Another Kestrio Studio (the command line) is changing the installation: a start waits for it and
// says so, then goes on by itself; closing the window meanwhile asks first and loses nothing.
TEST_F(WindowTest, AStartWaitsForAnotherProgramAndTheWindowAsksBeforeQuitting)
{
    ASSERT_NE(wait_item("action_Velvet Comp"), nullptr);
    ASSERT_TRUE(wait_action("Velvet Comp", "安装"));
    // The other program's hold on the lock: a lock file of a live process.
    QLockFile other(QString::fromStdString(platform::path_text(writer::lock_file())));
    // With 0 this lock object does not treat an existing lock file as stale because of its age.
    // tryLock(0) then makes a single attempt without waiting, so the assertion fails at once if
    // something else holds the lock.
    other.setStaleLockTime(0);
    ASSERT_TRUE(other.tryLock(0));

    click(item("action_Velvet Comp"));
    QQuickItem *banner = wait_item("otherProgramBanner");
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(text_of(item("otherProgramText")), "另一个 Kestrio Studio 正在修改安装内容；等待中的项目会在它完成后自动开始。");
    // Waiting means that nothing has been put in place yet, not just that the row shows a message.
    EXPECT_FALSE(fs::exists(platform::home_dir() / ".vst3" / "Velvet Comp.vst3"));
    screenshot("catalogue-waiting-for-other");

    // No second click follows: the install has to start by itself once the lock is free.
    other.unlock();
    ASSERT_TRUE(wait_action("Velvet Comp", "卸载"));
    EXPECT_TRUE(fs::exists(platform::home_dir() / ".vst3" / "Velvet Comp.vst3"));
    ASSERT_TRUE(wait_until([&] { return !banner->isVisible(); }, 120s));

    // Waiting again, then the window is closed: it asks; pausing lets it go.
    ASSERT_TRUE(other.tryLock(0));
    click(item("action_Nova Synth"));
    ASSERT_NE(wait_item("otherProgramBanner"), nullptr);
    window->close();
    QObject *dialog = nullptr;
    // A Qt Quick popup is a QObject but not an item, so it is looked up with findChild. Its opened
    // property becomes true when the opening has finished, not when it begins, so the button
    // inside is ready by then.
    ASSERT_TRUE(wait_until([&] {
        dialog = window->findChild<QObject *>("quitDialog");
        return dialog && dialog->property("opened").toBool();
    }, 120s));
    EXPECT_TRUE(window->isVisible()) << "nothing closed before the person answered";
    auto *pause_and_quit = dialog->findChild<QQuickItem *>("pauseAndQuitButton");
    ASSERT_NE(pause_and_quit, nullptr);
    // The button's clicked signal is raised directly, without a pointer event, so its position in
    // the dialog does not matter.
    QMetaObject::invokeMethod(pause_and_quit, "clicked");
    ASSERT_TRUE(wait_until([&] { return !window->isVisible(); }, 120s)) << "the window goes once nothing is in a final step";
    // The lock is released only after the window has gone. Released earlier, it would let the
    // waiting Nova Synth start its install while the window is closing.
    other.unlock();
    // Tasks may still be in the model after the window has gone. They are cancelled here so that
    // none is left for the teardown to wait on; an entry can hold no task, hence the check.
    for (const auto &[index, task] : bridge->plugin_list_model()->download_tasks())
        if (task)
            task->cancel();
    std::lock_guard lock(g_messages_mutex);
    EXPECT_TRUE(g_qml_problems.empty()) << g_qml_problems.front();
}

// The command line, run beside the open window with the same home: the window's rows follow what it
// installed and removed, and nothing it put back is offered again.
TEST_F(WindowWithKeptVersionTest, TheRowsFollowWhatTheCommandLineChangesBesideTheWindow)
{
    ASSERT_TRUE(wait_until([&] { return item("catalogueList") && item("catalogueList")->property("count").toInt() == 8; }, 120s));
    ASSERT_TRUE(wait_action("Velvet Comp", "安装"));
    ASSERT_TRUE(wait_action("Tape Echo", "更新"));
    // Runs the program as a separate process that inherits this one's environment apart from the
    // two display variables, so the command has to manage without a screen. Right after start()
    // the state is Starting, so the wait for NotRunning does not end before the command has begun.
    // Its error output is read only if the exit code is not 0.
    const auto command_line = [](const QStringList &arguments) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DISPLAY");
        env.remove("QT_QPA_PLATFORM");
        p.setProcessEnvironment(env);
        p.start(KESTRIO_APP_PATH, arguments);
        // The window keeps running meanwhile: its event loop turns while the command works.
        EXPECT_TRUE(wait_until([&] { return p.state() == QProcess::NotRunning; }, 600s));
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    };

    command_line({"--install", "Velvet Comp"});
    ASSERT_TRUE(wait_action("Velvet Comp", "卸载")) << "the row follows the install the command line made";
    // This was a first install, with no earlier version it could have kept.
    EXPECT_FALSE(item("rollback_Velvet Comp")->isVisible());

    // An update and its rollback on the command line: the kept version it put back is not offered.
    command_line({"--install", "Tape Echo"});
    ASSERT_TRUE(wait_action("Tape Echo", "卸载"));
    // The version on offer is the 2.0.0 that before_start installed: the command line kept it
    // during its update, and the open window learned of it without a click.
    ASSERT_TRUE(wait_until([&] { return item("rollback_Tape Echo")->isVisible(); }, 120s));
    command_line({"--rollback", "Tape Echo"});
    ASSERT_TRUE(wait_action("Tape Echo", "更新"));
    // The rollback used up the kept version. The button must disappear although the change came
    // from another process.
    ASSERT_TRUE(wait_until([&] { return !item("rollback_Tape Echo")->isVisible(); }, 120s));

    command_line({"--uninstall", "Velvet Comp"});
    ASSERT_TRUE(wait_action("Velvet Comp", "安装")) << "the row follows the removal";
}

// A catalogue that changes while the window is open: new items sort before the ones shown.
class ReloadingWindowTest : public WindowTest
{
protected:
    // The recorded 1.0 equals the catalogue's version, so both rows offer to uninstall and not to
    // update. The archives are deleted after use because the installed bundles no longer need
    // them.
    void before_start() override
    {
        // Two plug-ins this program installed.
        for (const std::string name : {"Keep", "Other"}) {
            const fs::path archive = platform::home_dir() / (name + ".zip");
            ASSERT_TRUE(platform::write_file_atomic(archive, archive_bytes({{name + ".vst3/Contents/bin", name}})).ok);
            ASSERT_TRUE(VSTManager::install_plugin(platform::path_text(archive), name));
            AppConfig::set_plugin_version(name, "1.0");
            fs::remove(archive);
        }
    }
    // The server has to exist before set_catalogue, which asks it for its addresses, and the first
    // catalogue is set before the manifest is served. The manifest is given as a function and not
    // as a text, so a later set_catalogue shows up in the next load.
    std::string start_server() override
    {
        vendor = std::make_unique<TestServer>();
        vendor->serve("/Alpha.zip", archive_bytes({{"Alpha.vst3/Contents/bin", "alpha"}}), "application/zip");
        set_catalogue({"Keep", "Other"});
        vendor->serve_current("/manifest.json", [this] {
            std::lock_guard lock(mutex);
            return catalogue;
        });
        return "http://127.0.0.1:" + std::to_string(vendor->port());
    }
    // Alpha gets category a and the others fx, which is what sorts it to the front: Keep, Other
    // becomes Alpha, Keep, Other, and Keep moves from row 0 to row 1. The lock covers the change
    // of the text, because the server reads it while answering.
    void set_catalogue(const std::vector<std::string> &names)
    {
        Json list = Json::array();
        for (const auto &n : names)
            list.push_back({{"name", n}, {"category", n == "Alpha" ? "a" : "fx"}, {"version", "1.0"},
                            {"download_url_win", vendor->url("/" + n + ".zip")}});
        std::lock_guard lock(mutex);
        catalogue = Json{{"plugins", list}}.dump();
    }
    std::unique_ptr<TestServer> vendor;
    std::mutex mutex;
    std::string catalogue;
};

// The dialog is opened for the item at row 0, and the reload puts a different item there. A dialog
// that remembered the row number would now act on Alpha; it has to remember the item instead.
TEST_F(ReloadingWindowTest, AnUninstallDialogThatOutlivesAReloadActsOnItsItem)
{
    ASSERT_TRUE(wait_action("Keep", "卸载"));
    PluginListModel *model = bridge->plugin_list_model();
    // This and the check after the reload pin down the setting. If the sort order changed and Keep
    // stayed at row 0, the test would pass without testing anything.
    ASSERT_EQ(model->item_at(0)->name, "Keep");
    click(item("action_Keep"));
    QQuickItem *confirm = wait_item("confirmUninstallButton");
    ASSERT_NE(confirm, nullptr);

    // The catalogue reloads under the open dialog: "Keep" moves, a new item takes its place.
    set_catalogue({"Alpha", "Keep", "Other"});
    // The spy is connected before the reload so that the signal is not missed. wait() counts
    // signals that come after it is called, which works because the load finishes later, from the
    // event loop that wait() runs.
    QSignalSpy loaded(model, &PluginListModel::pluginsLoaded);
    model->reload();
    ASSERT_TRUE(loaded.wait(120000));
    ASSERT_EQ(model->item_at(0)->name, "Alpha");
    ASSERT_TRUE(confirm->isVisible());
    click(confirm);

    ASSERT_TRUE(wait_action("Keep", "安装"));
    EXPECT_FALSE(fs::exists(platform::home_dir() / ".vst3" / "Keep.vst3"));
    // The neighbour's files are checked on disk, and below so are Alpha's button, its activity and
    // its folder. Together they show that the removal hit Keep and nothing else.
    EXPECT_TRUE(fs::exists(platform::home_dir() / ".vst3" / "Other.vst3" / "Contents" / "bin"));
    EXPECT_EQ(text_of(item("action_Alpha")), "安装") << "the row now at the dialog's old place was not acted on";
    EXPECT_EQ(model->activity_of(0).value("phase").toString(), "");
    EXPECT_FALSE(fs::exists(platform::home_dir() / ".vst3" / "Alpha.vst3"));
    ASSERT_TRUE(wait_until([&] { return text_of(item("noticeText")).contains("Keep"); }, 120s));
}

// The video site does not answer at first (offline): the tutorials say so once and offer to try
// again; each card keeps a name of its own.
class VideosOfflineWindowTest : public WindowTest
{
protected:
    // The manifest is served from the start and only the video details answer 503 at first, so the
    // page knows that there are two videos but not what they are. Each answer repeats the
    // requested id in its title, which shows that a card got its own answer and not its
    // neighbour's.
    std::string start_server() override
    {
        site = std::make_unique<TestServer>();
        const Json manifest = {{"plugins", Json::array()}, {"videos", Json::array({"BV1one", "BV1two"})}};
        site->serve("/manifest.json", manifest.dump(), "application/json");
        site->server().Get("/x/web-interface/view", [this](const httplib::Request &req, httplib::Response &res) {
            if (!online) {
                res.status = 503;
                return;
            }
            const std::string bvid = req.get_param_value("bvid");
            const Json answer = {{"code", 0},
                                 {"data", {{"bvid", bvid}, {"title", "Title of " + bvid}, {"pic", ""}, {"desc", ""},
                                           {"owner", {{"name", "Kestrio"}}}, {"duration", 6005}, {"stat", {{"view", 1}}}}}};
            res.set_content(answer.dump(), "application/json");
        });
        return site->url("");
    }
    // The server goes after the base's teardown, so requests made while the window is closing
    // still find it.
    void TearDown() override
    {
        WindowTest::TearDown();
        site.reset();
    }
    // Set by the test and read by the handler on the server's thread, so it is atomic.
    std::atomic<bool> online{false};
    std::unique_ptr<TestServer> site;
};

// The page goes from two failed cards to two whole ones in the same window. The single banner sums
// up both failures, and its one button has to ask for both videos again.
TEST_F(VideosOfflineWindowTest, SaysSoOnceOffersARetryAndNamesEachCard)
{
    click(item("tab1"));
    QQuickItem *banner = wait_item("videosUnavailableBanner");
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(text_of(item("videosUnavailableText")), "2 个视频的信息暂时无法获取，可能是网络已断开。");
    QStringList names;
    // Without a title the cards would sound alike, so their names carry a number that counts from
    // 1: videoCell_0 is read as 视频 1.
    for (QQuickItem *cell : {item("videoCell_0"), item("videoCell_1")}) {
        ASSERT_NE(cell, nullptr);
        names << QAccessible::queryAccessibleInterface(cell)->text(QAccessible::Name);
    }
    EXPECT_EQ(names, (QStringList{"视频 1（无法获取信息）", "视频 2（无法获取信息）"}));
    screenshot("tutorials-offline");

    online = true;
    click(item("videosRetryButton"));
    // Both answers are in (they come in either order), then the banner has gone.
    ASSERT_TRUE(wait_until([&] {
        return text_of(item("videoTitle_0")) == "Title of BV1one" && text_of(item("videoTitle_1")) == "Title of BV1two";
    }, 120s));
    ASSERT_TRUE(wait_until([&] { return !banner->isVisible(); }, 120s));
    // The spoken description is renewed once the card's state is whole.
    const auto description = [&] { return QAccessible::queryAccessibleInterface(item("videoCell_0"))->text(QAccessible::Description); };
    // The result of the wait is ignored on purpose. The comparison after it decides, and on a
    // failure it prints the description that was actually there. 6005 seconds are 3600 + 40 × 60 +
    // 5, hence 1:40:05.
    wait_until([&] { return description() == "Kestrio，时长 1:40:05，在浏览器中打开"; }, 120s);
    EXPECT_EQ(description(), "Kestrio，时长 1:40:05，在浏览器中打开") << "an hour or more reads as h:mm:ss";
}
