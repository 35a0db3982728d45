// Everyone can use the window: its texts in both languages, its colours, the keyboard, a screen
// reader, and every window size from the minimum up.
#include <gtest/gtest.h>

#include <QColor>
#include <QDirIterator>
#include <QFile>
#include <QLocale>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QRegularExpression>
#include <QSet>

#include <cmath>
#include <map>
#include <set>

#include "module/engine/app_config.h"
#include "module/videos/videolist.h"
#include "platform/json_text.h"
#include "platform/open_url.h"
#include "module/window/pluginlist.h"
#include "window_test.h"

using namespace kestrio;
using namespace kestrio::test;
using platform::Json;

namespace {

const fs::path QML_DIR = fs::path(KESTRIO_APP_PATH).parent_path() / "qml";

// The value of `expression`, evaluated in a small QML object beside the window's own files.
QVariant qml_value(QQmlEngine &engine, const QString &body, const char *property = "value")
{
    QQmlComponent component(&engine);
    component.setData(("import QtQuick\nimport \".\"\nQtObject { " + body + " }").toUtf8(),
                      QUrl::fromLocalFile(QString::fromStdString((QML_DIR / "probe.qml").string())));
    std::unique_ptr<QObject> object(component.create());
    EXPECT_NE(object, nullptr) << component.errorString().toStdString();
    return object ? object->property(property) : QVariant();
}

double luminance(const QColor &c)
{
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(const QColor &a, const QColor &b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

} // namespace

TEST(WindowTexts, EveryEntryHasBothLanguagesAndNoQmlFileWritesItsOwn)
{
    QQmlEngine engine;
    const QVariantMap table = qml_value(engine, "property var value: Strings.table").toMap();
    ASSERT_GT(table.size(), 50);
    const QRegularExpression placeholder(QStringLiteral("%\\d+"));
    auto placeholders = [&](const QString &text) {
        QSet<QString> found;
        for (auto it = placeholder.globalMatch(text); it.hasNext();)
            found.insert(it.next().captured());
        return found;
    };
    for (auto it = table.begin(); it != table.end(); ++it) {
        const QVariantList entry = it.value().toList();
        ASSERT_EQ(entry.size(), 2) << it.key().toStdString();
        const QString zh = entry[0].toString(), en = entry[1].toString();
        EXPECT_FALSE(zh.trimmed().isEmpty()) << it.key().toStdString();
        EXPECT_FALSE(en.trimmed().isEmpty()) << it.key().toStdString();
        EXPECT_EQ(placeholders(zh), placeholders(en)) << it.key().toStdString() << " has different placeholders";
    }
    // A value that holds a placeholder of its own is shown as it is.
    EXPECT_EQ(qml_value(engine, "property string value: Strings.t(\"uninstall_title\", \"Evil %1 %2\")").toString(),
              QString::fromUtf8("卸载 Evil %1 %2"));

    // Every fixed text lives in the table: no other QML file holds Chinese or a quoted text of its own,
    // and every key a file asks for is in the table.
    const QRegularExpression cjk(QStringLiteral("[\\x{3000}-\\x{9fff}\\x{ff00}-\\x{ffef}]"));
    const QRegularExpression own_text(QStringLiteral("\\b(text|placeholderText|title|name|description)\\s*:\\s*\"([^\"]*)\""));
    const QRegularExpression key_use(QStringLiteral("Strings\\.t\\(\"([a-z0-9_]+)\"\\s*[,)]"));
    int files = 0;
    for (QDirIterator it(QString::fromStdString(QML_DIR.string()), {"*.qml"}); it.hasNext();) {
        const QString path = it.next();
        if (path.endsWith("/Strings.qml"))
            continue;
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QString source = QString::fromUtf8(file.readAll());
        ++files;
        EXPECT_FALSE(cjk.match(source).hasMatch()) << path.toStdString() << " writes Chinese outside the table: "
                                                   << cjk.match(source).captured().toStdString();
        for (auto m = own_text.globalMatch(source); m.hasNext();) {
            const QString text = m.next().captured(2);
            // Colours ("#1f2433") are not texts.
            if (text.contains(QRegularExpression("[A-Za-z]")) && !text.startsWith('#') && text != "Kestrio Studio")
                ADD_FAILURE() << path.toStdString() << " writes a text of its own: " << text.toStdString();
        }
        for (auto m = key_use.globalMatch(source); m.hasNext();) {
            const QString key = m.next().captured(1);
            EXPECT_TRUE(table.contains(key)) << path.toStdString() << " asks for a missing text: " << key.toStdString();
        }
    }
    EXPECT_GE(files, 6);
}

// Texts on their backgrounds need 4.5:1; focus rings and the borders that show a control's edge
// need 3:1 against what they sit on.
TEST(WindowTheme, TextsFocusRingsAndControlEdgesReachTheirContrastInBothPalettes)
{
    QQmlEngine engine;
    struct List
    {
        const char *property;
        double least;
        int at_least_pairs;
    };
    for (const List list : {List{"pairs", 4.5, 30}, List{"boundaries", 3.0, 8}}) {
        for (const bool dark : {false, true}) {
            const QVariantList pairs = qml_value(engine, QString("property var value: { Theme.dark = %1; return Theme.%2 }")
                                                             .arg(dark ? "true" : "false", list.property))
                                           .toList();
            ASSERT_GE(pairs.size(), list.at_least_pairs) << list.property;
            for (const QVariant &p : pairs) {
                const QVariantList pair = p.toList();
                ASSERT_EQ(pair.size(), 2);
                const QColor fg = pair[0].value<QColor>(), bg = pair[1].value<QColor>();
                ASSERT_TRUE(fg.isValid() && bg.isValid());
                EXPECT_GE(contrast(fg, bg), list.least) << list.property << (dark ? ", dark: " : ", light: ") << fg.name().toStdString()
                                                        << " on " << bg.name().toStdString() << " is " << contrast(fg, bg) << ":1";
            }
        }
    }
    EXPECT_NEAR(contrast(QColor("#ffffff"), QColor("#e8743b")), 3.0, 0.05) << "the formula: the old orange's figure";
}

// The keyboard alone: search, install, pause, resume, uninstall, the tutorials, the announcement and
// the language, in the real window.
class KeyboardWindowTest : public WindowTest
{
protected:
    void SetUp() override
    {
        platform::set_browser_launcher([this](const std::string &url) {
            opened.push_back(url);
            return true;
        });
        WindowTest::SetUp();
        window->resize(1024, 700);
        window->requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    }
    void TearDown() override
    {
        WindowTest::TearDown();
        platform::set_browser_launcher({});
    }
    void key(Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) { QTest::keyClick(window, k, modifiers); }
    void type(const char *text)
    {
        for (const char *c = text; *c; ++c)
            QTest::keyClick(window, *c);
    }
    QString focused() const { return window->activeFocusItem() ? window->activeFocusItem()->objectName() : QString(); }
    // Tab on until the named item (or one whose name starts so) has the focus; false when a whole
    // round did not reach it.
    bool tab_to(const QString &name)
    {
        QStringList seen;
        for (int i = 0; i < 40 && !focused().startsWith(name); ++i) {
            key(Qt::Key_Tab);
            seen << focused() + "/" + (window->activeFocusItem() ? window->activeFocusItem()->metaObject()->className() : "");
        }
        if (!focused().startsWith(name))
            std::cerr << "Tab went through: " << seen.join(", ").toStdString() << "\n";
        return focused().startsWith(name);
    }
    bool on_screen(QQuickItem *i) const
    {
        const QRectF r = i->mapRectToScene(QRectF(0, 0, i->width(), i->height()));
        return QRectF(0, 0, window->width(), window->height()).contains(r);
    }
    std::vector<std::string> opened;
};

TEST_F(KeyboardWindowTest, AWalkWithTheKeyboardAloneDoesEverything)
{
    ASSERT_TRUE(wait_until([&] { return item("catalogueList") && item("catalogueList")->property("count").toInt() == 8; }, 120s));

    // Ctrl+F finds the field; the search keeps the matching plug-in and its pack.
    key(Qt::Key_F, Qt::ControlModifier);
    ASSERT_EQ(focused(), "searchField");
    type("nova");
    ASSERT_TRUE(wait_until([&] { return item("catalogueList")->property("count").toInt() == 2; }, 120s));
    EXPECT_TRUE(wait_until([&] { return text_of(item("searchCount")) == QString::fromUtf8("2 个结果"); }, 120s))
        << "the number of matches is shown and read: " << text_of(item("searchCount")).toStdString();

    // Down enters the rows; Enter installs, pauses, resumes.
    key(Qt::Key_Down);
    ASSERT_EQ(focused(), "action_Nova Synth");
    key(Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] { auto *p = item("progress_Nova Synth"); return p && p->property("value").toDouble() > 0.1; }, 120s));
    key(Qt::Key_Return);
    ASSERT_TRUE(wait_action("Nova Synth", "继续")) << text_of(item("action_Nova Synth")).toStdString();
    key(Qt::Key_Return);
    ASSERT_TRUE(wait_action("Nova Synth", "卸载"));
    EXPECT_EQ(focused(), "action_Nova Synth") << "the focus stays on the row";

    // Uninstall: the dialog opens on Cancel, Tab reaches the red button, Enter removes.
    key(Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] { return focused() == "cancelUninstallButton"; }, 120s)) << focused().toStdString();
    key(Qt::Key_Tab);
    ASSERT_EQ(focused(), "confirmUninstallButton");
    key(Qt::Key_Return);
    ASSERT_TRUE(wait_action("Nova Synth", "安装"));
    EXPECT_FALSE(fs::exists(platform::home_dir() / ".vst3" / "Nova Synth.vst3"));
    ASSERT_TRUE(wait_until([&] { return focused() == "action_Nova Synth"; }, 120s)) << "back on the row: " << focused().toStdString();

    // Esc in the field clears the search; the arrows walk every row, each scrolled into view.
    key(Qt::Key_F, Qt::ControlModifier);
    key(Qt::Key_Escape);
    ASSERT_TRUE(wait_until([&] { return item("catalogueList")->property("count").toInt() == 8; }, 120s));
    key(Qt::Key_Down);
    for (int i = 0; i < 7; ++i)
        key(Qt::Key_Down);
    ASSERT_EQ(focused(), "action_Crystal Halls");
    ASSERT_TRUE(wait_until([&] { return on_screen(window->activeFocusItem()); }, 120s)) << "the last row was scrolled to";

    // A search that finds nothing says so; its button clears it.
    key(Qt::Key_F, Qt::ControlModifier);
    type("zzzz");
    QQuickItem *clear = wait_item("clearSearchButton");
    ASSERT_NE(clear, nullptr);
    EXPECT_TRUE(item("noResults")->isVisible());
    EXPECT_FALSE(item("emptyState")->isVisible());
    ASSERT_TRUE(tab_to("clearSearchButton"));
    key(Qt::Key_Space);
    ASSERT_TRUE(wait_until([&] { return item("catalogueList")->property("count").toInt() == 8; }, 120s));

    // The tutorials: Ctrl+2, Tab to the cards, an arrow, Enter plays in the browser.
    key(Qt::Key_2, Qt::ControlModifier);
    ASSERT_TRUE(wait_until([&] { return item("videoGrid") && item("videoGrid")->property("count").toInt() == 6; }, 120s));
    ASSERT_TRUE(wait_until([&] { return text_of(item("videoTitle_1")) != "" && item("videoTitle_1")->property("text").toString() != QString::fromUtf8("（无法获取视频信息）"); }, 120s));
    ASSERT_TRUE(tab_to("videoCell_"));
    EXPECT_EQ(focused(), "videoCell_0");
    key(Qt::Key_Right);
    EXPECT_EQ(focused(), "videoCell_1");
    key(Qt::Key_Return);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_NE(opened.back().find("BV"), std::string::npos) << opened.back();

    // The announcement: Ctrl+3, Tab to its download button, Enter.
    key(Qt::Key_3, Qt::ControlModifier);
    ASSERT_TRUE(wait_until([&] { return text_of(item("announcementVersion")).contains("1.2.0"); }, 120s));
    ASSERT_TRUE(tab_to("downloadAppButton"));
    key(Qt::Key_Return);
    ASSERT_EQ(opened.size(), 2u);

    // The language: Tab to its button, Enter; the choice is on disk for the next start.
    ASSERT_TRUE(tab_to("languageButton"));
    key(Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] { return text_of(item("tab0")) == "Catalogue"; }, 120s));
    EXPECT_EQ(load_window_settings(window_settings_file()).language, "en");
    EXPECT_TRUE(text_of(item("announcementVersion")).startsWith("Latest version v1.2.0 (build"));

    std::lock_guard lock(g_messages_mutex);
    EXPECT_TRUE(g_qml_problems.empty()) << "the engine printed: " << g_qml_problems.front();
}

// What a screen reader gets: every control with a name of its own, a role, and a description where
// the name alone does not say enough.
TEST_F(WindowTest, EveryControlHasANameOfItsOwnARoleAndTheRowsADescription)
{
    ASSERT_TRUE(wait_until([&] { return item("catalogueList") && item("catalogueList")->property("count").toInt() == 8; }, 120s));
    ASSERT_NE(wait_item("action_Crystal Halls"), nullptr);
    const auto nodes = accessible_nodes(window);
    std::map<QString, int> button_names;
    int buttons = 0, headings = 0, lists = 0;
    for (const auto &n : nodes) {
        if (n.role == QAccessible::Button || n.role == QAccessible::PageTab) {
            ++buttons;
            EXPECT_FALSE(n.name.trimmed().isEmpty()) << "a button without a name";
            ++button_names[n.name];
        }
        headings += n.role == QAccessible::Heading;
        lists += n.role == QAccessible::List;
    }
    EXPECT_GE(buttons, 14) << "the header's, the page's and the rows' buttons";
    EXPECT_GE(headings, 4) << "the categories";
    EXPECT_GE(lists, 1);
    for (const auto &[name, count] : button_names)
        EXPECT_EQ(count, 1) << "a screen reader hears '" << name.toStdString() << "' " << count << " times";
    for (const char *row : {"Velvet Comp", "Crystal Halls", "Nova Synth Essentials"}) {
        const auto it = std::find_if(nodes.begin(), nodes.end(), [&](const AccessibleNode &n) {
            return n.role == QAccessible::Button && n.name == QString::fromUtf8("安装 ") + row;
        });
        ASSERT_NE(it, nodes.end()) << "no button says that it installs " << row;
        EXPECT_TRUE(it->description.contains(QString::fromUtf8("未安装"))) << it->description.toStdString();
    }
    const auto search = std::find_if(nodes.begin(), nodes.end(), [](const AccessibleNode &n) { return n.role == QAccessible::EditableText; });
    ASSERT_NE(search, nodes.end());
    EXPECT_EQ(search->name, QString::fromUtf8("搜索目录"));
}

// A catalogue with long names and texts, for the layout at every size.
class WindowLayoutTest : public WindowTest
{
protected:
    std::string manifest_url(const std::string &) override
    {
        catalogue = std::make_unique<TestServer>();
        const std::string long_name = "Ultra Extended Hyper-Resonant Granular Texture Synthesizer Deluxe Edition";
        const Json manifest = {
            {"app", {{"version", "1.2.0"}, {"build", 120}, {"description_cn", "新版本。"}, {"description_en", "A new version."},
                     {"download_url", "https://example.invalid/kestrio.dmg"}}},
            {"plugins", Json::array({{{"name", long_name}, {"category", "Instrument"}, {"version", "10.20.30"}, {"size", "1234.5 MB"},
                                      {"price", "$1,299.00"}, {"description_cn", std::string(40, 'x') + " 很长的介绍，" + std::string(30, 'y')},
                                      {"description_en", "A description long enough to wrap over more than one line at the smallest width of all."},
                                      {"download_url_win", "http://127.0.0.1:1/x.zip"}},
                                     {{"name", "Tape Echo"}, {"category", "Delay"}, {"version", "2.1.0"}, {"size", "6 MB"},
                                      {"description_cn", "磁带回声。"}, {"description_en", "Tape delay."}}})},
            {"data", Json::array({{{"name", long_name + " Factory Library"}, {"pluginname", long_name}, {"version", "1.0"},
                                   {"size", "12 MB"}, {"install_path_win", "~/Documents/Kestrio/Presets/Long"}, {"install_path_mac", "~/Documents/Kestrio/Presets/Long"}}})},
            {"videos", Json::array({"BV1Kd4y1Demo1", "BV1Kd4y1Demo2", "BV1Kd4y1Demo3"})}};
        catalogue->serve("/manifest.json", manifest.dump(), "application/json");
        return catalogue->url("/manifest.json");
    }
    void TearDown() override
    {
        WindowTest::TearDown();
        catalogue.reset();
    }
    std::unique_ptr<TestServer> catalogue;
};

TEST_F(WindowLayoutTest, NoTextIsCutOrOverlapsAtAnySizeLanguageOrTheme)
{
    ASSERT_TRUE(wait_until([&] { return item("catalogueList") && item("catalogueList")->property("count").toInt() == 3; }, 120s));
    // A row that failed (its server is not there) shows its reason and a button beside it.
    const QString long_name = "Ultra Extended Hyper-Resonant Granular Texture Synthesizer Deluxe Edition";
    ASSERT_NE(wait_item("action_" + long_name), nullptr);
    click(item("action_" + long_name));
    ASSERT_NE(wait_item("failure_" + long_name), nullptr);
    const qreal scale = window->devicePixelRatio();
    struct Size
    {
        const char *name;
        int width, height;
    };
    // At 2x a 1600x1000 screen is 800x500; the minimum size must fit it too.
    const std::vector<Size> sizes = scale >= 2 ? std::vector<Size>{{"minimum", 720, 440}, {"1600x1000", 800, 500}}
                                               : std::vector<Size>{{"minimum", 720, 440}, {"1366x768", 1366, 768}, {"1920x1080", 1920, 1080}};
    EXPECT_LE(window->minimumWidth(), 720);
    EXPECT_LE(window->minimumHeight(), 440);
    const std::string suffix = scale >= 2 ? "@2x" : "";
    for (const Size &size : sizes) {
        window->resize(size.width, size.height);
        ASSERT_TRUE(wait_until([&] { return window->contentItem()->width() == size.width; }, 120s)) << "the window took its size";
        for (const char *language : {"zh", "en"})
            for (const char *theme : {"light", "dark"}) {
                bridge->setLanguage(language);
                bridge->setTheme(theme);
                for (int page = 0; page < 3; ++page) {
                    item("pageTabs")->setProperty("currentIndex", page);
                    if (page == 1)
                        ASSERT_TRUE(wait_until([&] { return item("videoGrid") && item("videoGrid")->property("count").toInt() == 3
                                                            && !bridge->video_list_model()->is_loading(); }, 120s));
                    if (page == 2)
                        ASSERT_TRUE(wait_until([&] { return text_of(item("announcementVersion")).contains("1.2.0"); }, 120s));
                    // A grab lays the window out and draws it.
                    window->grabWindow();
                    const std::string name = std::string("layout-") + size.name + suffix + "-" + language + "-" + theme + "-"
                                             + std::array{"catalogue", "tutorials", "announcement"}[page];
                    screenshot(name);
                    for (const auto &problem : text_layout_problems(window))
                        ADD_FAILURE() << name << ": " << problem;
                }
            }
    }
    std::lock_guard lock(g_messages_mutex);
    EXPECT_TRUE(g_qml_problems.empty()) << "the engine printed: " << g_qml_problems.front();
}

// A name cut to fit its row shows in whole, as text, in a tooltip while the pointer rests on it.
TEST_F(WindowLayoutTest, ACutNameShowsInWholeInATooltipOnHover)
{
    const QString long_name = "Ultra Extended Hyper-Resonant Granular Texture Synthesizer Deluxe Edition";
    window->resize(720, 600);
    QQuickItem *name = wait_item("name_" + long_name);
    ASSERT_NE(name, nullptr);
    ASSERT_TRUE(wait_until([&] { return name->property("truncated").toBool(); }, 120s)) << "the name is cut at this width";
    // Popups sit in the window's overlay, beside the pages.
    QQuickItem *root = window->contentItem();
    EXPECT_EQ(platform::find_item(root, "toolTipText"), nullptr) << "no tooltip is built before one is asked for";

    settle();
    const QPointF centre = name->mapToScene(QPointF(name->width() / 2, name->height() / 2));
    QTest::mouseMove(window, centre.toPoint());
    QQuickItem *tip = nullptr;
    ASSERT_TRUE(wait_until([&] { return (tip = platform::find_item(root, "toolTipText")) && tip->isVisible(); }, 120s))
        << "a tooltip shows while the pointer rests on the name";
    EXPECT_EQ(text_of(tip), long_name);
    EXPECT_EQ(tip->property("textFormat").toInt(), 0) << "as plain text";

    // Off the name, the tooltip goes.
    QTest::mouseMove(window, QPoint(2, window->height() - 2));
    EXPECT_TRUE(wait_until([&] { QQuickItem *t = platform::find_item(root, "toolTipText"); return !t || !t->isVisible(); }, 120s));
}

// A first start: no choice on disk yet, so the window speaks the system's language.
class FirstStartWindowTest : public WindowTest
{
protected:
    void before_start() override { fs::remove(window_settings_file()); }
};

TEST_F(FirstStartWindowTest, SpeaksTheSystemsLanguageUntilTheUserChooses)
{
    std::vector<std::string> languages;
    for (const QString &l : QLocale::system().uiLanguages())
        languages.push_back(l.toStdString());
    const bool chinese = system_language(languages) == "zh";
    ASSERT_NE(wait_item("tab0"), nullptr);
    EXPECT_EQ(text_of(item("tab0")), chinese ? QString::fromUtf8("插件目录") : QString("Catalogue"));
    EXPECT_FALSE(fs::exists(window_settings_file())) << "nothing is written before a choice";

    click(item("languageButton"));
    ASSERT_TRUE(wait_until([&] { return text_of(item("tab0")) == (chinese ? QString("Catalogue") : QString::fromUtf8("插件目录")); }, 120s));
    EXPECT_EQ(load_window_settings(window_settings_file()).language, chinese ? "en" : "zh");
    // The next start reads the choice.
    AppBridge next(engine.get());
    EXPECT_EQ(next.language(), chinese ? "en" : "zh");

    // Built in the system's language from the start (the other tests start in Chinese), the window
    // made the engine print nothing.
    std::lock_guard lock(g_messages_mutex);
    EXPECT_TRUE(g_qml_problems.empty()) << "the engine printed: " << g_qml_problems.front();
}

// A page switch by its shortcut moves the keyboard onto the shown page: a key never acts on a row
// the user cannot see.
TEST_F(KeyboardWindowTest, APageSwitchMovesTheFocusAndHiddenPagesTakeNoKeys)
{
    ASSERT_TRUE(wait_until([&] { return item("catalogueList") && item("catalogueList")->property("count").toInt() == 8; }, 120s));
    PluginListModel *model = bridge->plugin_list_model();
    const auto inside = [&](const char *page) {
        for (QQuickItem *i = window->activeFocusItem(); i; i = i->parentItem())
            if (i->objectName() == page)
                return true;
        return false;
    };
    const auto nothing_started = [&] {
        return model->rows_with_status("downloading").isEmpty() && model->rows_with_status("removing").isEmpty()
               && !(item("uninstallDialog") && item("uninstallDialog")->isVisible());
    };

    // From a row: Ctrl+2, then Space and Return act on the tutorials, not on the row.
    key(Qt::Key_F, Qt::ControlModifier);
    key(Qt::Key_Down);
    ASSERT_TRUE(focused().startsWith("action_")) << focused().toStdString();
    key(Qt::Key_2, Qt::ControlModifier);
    EXPECT_TRUE(inside("tutorialsPage")) << focused().toStdString();
    ASSERT_TRUE(wait_until([&] { return text_of(item("videoTitle_0")) == "Kestrio Studio 快速上手"; }, 120s));
    key(Qt::Key_Space);
    EXPECT_EQ(opened.size(), 1u) << "Space plays the chosen video of the page that shows";
    key(Qt::Key_Return);
    EXPECT_EQ(opened.size(), 2u);
    EXPECT_TRUE(nothing_started());

    // From the search field: Ctrl+3, then Return.
    key(Qt::Key_F, Qt::ControlModifier);
    ASSERT_EQ(focused(), "searchField");
    key(Qt::Key_3, Qt::ControlModifier);
    EXPECT_TRUE(inside("announcementPage")) << focused().toStdString();
    key(Qt::Key_Return);
    key(Qt::Key_Space);
    EXPECT_TRUE(nothing_started());
    EXPECT_FALSE(item("cataloguePage")->isEnabled());

    // Back: Ctrl+1 puts the keyboard on the rows again.
    key(Qt::Key_1, Qt::ControlModifier);
    EXPECT_TRUE(inside("catalogueList")) << focused().toStdString();
    key(Qt::Key_Down);
    EXPECT_TRUE(focused().startsWith("action_")) << focused().toStdString();
    EXPECT_TRUE(nothing_started());
}

// The catalogue page may be built after the rows came in (its type compiles beside the load): it
// then shows them at once and hands the keyboard to the list, as a page that saw the load does.
TEST_F(KeyboardWindowTest, APageBuiltAfterTheRowsShowsThemAndTakesTheKeyboard)
{
    ASSERT_TRUE(wait_until([&] { return item("catalogueList") && item("catalogueList")->property("count").toInt() == 8; }, 120s));
    QQuickItem *slot = item("cataloguePage")->parentItem();
    ASSERT_NE(slot, nullptr);
    slot->setProperty("active", false);
    ASSERT_TRUE(wait_until([&] { return item("cataloguePage") == nullptr; }, 120s));
    window->contentItem()->forceActiveFocus();
    ASSERT_TRUE(bridge->plugin_list_model()->property("loaded").toBool());
    slot->setProperty("active", true);

    ASSERT_NE(wait_item("action_Velvet Comp"), nullptr);
    EXPECT_FALSE(item("loadingIndicator")->isVisible()) << "a page built after the load says it still loads";
    ASSERT_TRUE(wait_until([&] {
        for (QQuickItem *i = window->activeFocusItem(); i; i = i->parentItem())
            if (i->objectName() == "catalogueList")
                return true;
        return false;
    }, 120s)) << focused().toStdString();
}

// Left and Right on a focused page tab move to its neighbours, whatever page is shown; Enter shows
// the focused tab's page.
TEST_F(KeyboardWindowTest, ArrowsOnTheTabsMoveToTheNeighbouringTab)
{
    ASSERT_TRUE(wait_until([&] { return item("catalogueList") && item("catalogueList")->property("count").toInt() == 8; }, 120s));
    QQuickItem *tabs = item("pageTabs");
    item("tab1")->forceActiveFocus(Qt::TabFocusReason);
    ASSERT_EQ(focused(), "tab1");
    key(Qt::Key_Right);
    EXPECT_EQ(focused(), "tab2");
    EXPECT_EQ(tabs->property("currentIndex").toInt(), 0) << "moving the focus shows no other page";
    key(Qt::Key_Right);
    EXPECT_EQ(focused(), "tab2") << "the last tab stays";
    key(Qt::Key_Left);
    key(Qt::Key_Left);
    EXPECT_EQ(focused(), "tab0");
    key(Qt::Key_Right);
    key(Qt::Key_Return);
    EXPECT_EQ(tabs->property("currentIndex").toInt(), 1) << "Enter shows the focused tab's page";
    // The tabs are one stop: Tab from the shown page's tab leaves them, Shift+Tab comes back to it.
    key(Qt::Key_Tab);
    EXPECT_FALSE(focused().startsWith("tab")) << "Tab went on to " << focused().toStdString();
    key(Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(focused(), "tab1");
}

// A catalogue of 2,000 plug-ins, one of them installed with an update and one installed.
class LargeCatalogueWindowTest : public KeyboardWindowTest
{
protected:
    void before_start() override
    {
        fs::create_directories(platform::home_dir() / ".vst3" / "Plugin 0007.vst3" / "Contents");
        AppConfig::set_plugin_version("Plugin 0007", "0.9");
        fs::create_directories(platform::home_dir() / ".vst3" / "Plugin 1500.vst3" / "Contents");
        AppConfig::set_plugin_version("Plugin 1500", "1.0");
    }
    std::string manifest_url(const std::string &) override
    {
        platform::Json plugins = platform::Json::array();
        for (int i = 0; i < 2000; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "Plugin %04d", i);
            plugins.push_back({{"name", name}, {"category", "fx"}, {"version", "1.0"}, {"download_url_win", big.url("/none.zip")}});
        }
        big.serve("/big.json", platform::Json{{"plugins", plugins}}.dump());
        return big.url("/big.json");
    }
    int current() const { return item("catalogueList")->property("currentIndex").toInt(); }
    bool current_on_screen() const
    {
        auto *current_item = qvariant_cast<QQuickItem *>(item("catalogueList")->property("currentItem"));
        return current_item && on_screen(current_item);
    }
    TestServer big;
};

TEST_F(LargeCatalogueWindowTest, PageKeysTheEndsAndTheFilterReachEveryRowByKeyboard)
{
    ASSERT_TRUE(wait_until([&] { return item("catalogueList") && item("catalogueList")->property("count").toInt() == 2000; }, 120s));
    ASSERT_TRUE(tab_to("action_Plugin 0000"));
    ASSERT_EQ(current(), 0);
    key(Qt::Key_End);
    ASSERT_TRUE(wait_until([&] { return current() == 1999 && current_on_screen(); }, 120s)) << current();
    key(Qt::Key_Home);
    ASSERT_TRUE(wait_until([&] { return current() == 0 && current_on_screen(); }, 120s)) << current();
    key(Qt::Key_PageDown);
    ASSERT_TRUE(wait_until([&] { return current() > 1 && current_on_screen(); }, 120s)) << "a page, not a row: " << current();
    const int page = current();
    key(Qt::Key_PageDown);
    ASSERT_TRUE(wait_until([&] { return current() == 2 * page && current_on_screen(); }, 120s)) << current();
    key(Qt::Key_PageUp);
    key(Qt::Key_PageUp);
    ASSERT_TRUE(wait_until([&] { return current() == 0; }, 120s)) << current();

    // Up from the first row reaches the filter; the arrows choose, with the counts in the words.
    key(Qt::Key_Up);
    ASSERT_EQ(focused(), "show_all");
    EXPECT_EQ(text_of(item("show_installed")), "已安装 (2)");
    EXPECT_EQ(text_of(item("show_updates")), "可更新 (1)");
    key(Qt::Key_Right);
    ASSERT_EQ(focused(), "show_installed");
    ASSERT_TRUE(wait_until([&] { return item("catalogueList")->property("count").toInt() == 2; }, 120s));
    key(Qt::Key_Right);
    ASSERT_EQ(focused(), "show_updates");
    ASSERT_TRUE(wait_until([&] { return item("catalogueList")->property("count").toInt() == 1; }, 120s));
    EXPECT_TRUE(item("row_Plugin 0007") && item("row_Plugin 0007")->isVisible());
    key(Qt::Key_Down);
    EXPECT_EQ(focused(), "action_Plugin 0007");
    key(Qt::Key_Up);
    key(Qt::Key_Right);
    ASSERT_EQ(focused(), "show_all") << "the arrows go round";
    ASSERT_TRUE(wait_until([&] { return item("catalogueList")->property("count").toInt() == 2000; }, 120s));

    // The last row grows when its install fails (the reason under it): it stays whole in view.
    key(Qt::Key_Down);
    key(Qt::Key_End);
    ASSERT_TRUE(wait_until([&] { return current() == 1999 && current_on_screen(); }, 120s));
    auto *last = qvariant_cast<QQuickItem *>(item("catalogueList")->property("currentItem"));
    const qreal before = last->height();
    key(Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] { return last->height() > before; }, 120s)) << "the row shows why it failed";
    EXPECT_TRUE(wait_until([&] { return current_on_screen(); }, 120s)) << "the grown row is scrolled whole into view";
}
