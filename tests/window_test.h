#pragma once
// The whole window as a person uses it: the real QML and bridge against a vendor server, and the
// checks that every window test can make (texts neither cut nor overlapping, the accessibility tree).
#include <gtest/gtest.h>

#include <QAccessible>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app_bridge.h"
#include "demo_server.h"
#include "module/engine/app_config_settings.h"
#include "platform/files.h"
#include "platform/quick_accessible.h"
#include "platform/quick_accessible.h"
#include "platform/quick_items.h"
#include "platform/stall_meter.h"
#include "temp_home.h"
#include "test_server.h"

namespace kestrio::test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;


inline std::mutex g_messages_mutex;
inline std::vector<std::string> g_qml_problems;

inline void collect_messages(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg) {
        std::lock_guard lock(g_messages_mutex);
        g_qml_problems.push_back(message.toStdString());
    }
}

class WindowTest : public TempHomeTest
{
protected:
    // Lets a test put things on disk before the window and its catalogue load.
    virtual void before_start() {}
    // The vendor's server: the demo one; its address.
    virtual std::string start_server()
    {
        server = std::make_unique<demo::DemoServer>(KESTRIO_DEMO_DIR, KESTRIO_DEMO_ARCHIVES);
        return server->start();
    }

    // Where the catalogue comes from: the vendor server's manifest unless a test serves its own.
    virtual std::string manifest_url(const std::string &base) { return base + "/manifest.json"; }

    void SetUp() override
    {
        TempHomeTest::SetUp();
        fs::remove_all(platform::home_dir() / ".vst3");
        fs::remove_all(platform::home_dir() / "Documents");
        // The window's language is the system's on a first start; these tests read the Chinese texts.
        ASSERT_TRUE(save_window_settings(window_settings_file(), WindowSettings{"zh", "light"}));
        before_start();
        const std::string base = start_server();
        ::setenv("KESTRIO_MANIFEST_URL", manifest_url(base).c_str(), 1);
        ::setenv("KESTRIO_VIDEO_API_URL", base.c_str(), 1);
        g_qml_problems.clear();
        qInstallMessageHandler(collect_messages);

        platform::install_quick_accessibility();
        platform::install_quick_accessibility();
        engine = std::make_unique<QQmlApplicationEngine>();
        bridge = std::make_unique<AppBridge>(engine.get());
        engine->rootContext()->setContextProperty("appBridge", bridge.get());
        const fs::path qml = fs::path(KESTRIO_APP_PATH).parent_path() / "qml" / "main.qml";
        engine->load(QUrl::fromLocalFile(QString::fromStdString(qml.string())));
        ASSERT_FALSE(engine->rootObjects().isEmpty());
        window = qobject_cast<QQuickWindow *>(engine->rootObjects().first());
        ASSERT_NE(window, nullptr);
        // Tall enough that every row is on screen without scrolling.
        window->resize(1024, 1500);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        stalls = std::make_unique<platform::StallMeter>();
    }

    void TearDown() override
    {
        if (stalls) {
            // Only a window that froze passes this; the benchmark measures the real figure.
            std::cerr << "longest hold of the GUI thread's event loop: " << stalls->longest_ms() << " ms\n";
            EXPECT_LT(stalls->longest_ms(), STALL_BOUND_MS) << "the GUI thread's event loop was held that long";
            stalls.reset();
        }
        {
            std::lock_guard lock(g_messages_mutex);
            for (const auto &m : g_qml_problems)
                std::cerr << "engine message: " << m << "\n";
        }
        engine.reset();
        bridge.reset();
        qInstallMessageHandler(nullptr);
        drain_background();
        server.reset();
        ::unsetenv("KESTRIO_MANIFEST_URL");
        ::setenv("KESTRIO_VIDEO_API_URL", ("http://127.0.0.1:" + std::to_string(closed_port())).c_str(), 1);
        fs::remove_all(platform::home_dir() / ".vst3");
        fs::remove_all(platform::home_dir() / "Documents");
        TempHomeTest::TearDown();
    }

    QQuickItem *item(const QString &name) const { return platform::find_item(window->contentItem(), name); }

    QQuickItem *wait_item(const QString &name)
    {
        QQuickItem *found = nullptr;
        wait_until([&] { return (found = item(name)) && found->isVisible() && found->width() > 0; }, 120s);
        return found;
    }

    void click(QQuickItem *target)
    {
        ASSERT_NE(target, nullptr);
        // The layout settles first, as it has by the time a person sees the row: a polish still
        // pending (a loaded machine has not drawn the new rows yet) would run between the press
        // and the release and move the row from under the pointer, and the click would be lost.
        settle();
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    }

    // Runs what a frame runs (the polish of every item, then the drawing), so every item stands
    // where it is drawn.
    void settle() { (void)window->grabWindow(); }

    QString text_of(QQuickItem *i) const { return i ? i->property("text").toString() : QString(); }

    void screenshot(const std::string &page)
    {
        const QImage shot = window->grabWindow();
        const fs::path dir = fs::path(KESTRIO_APP_PATH).parent_path() / "screenshots";
        fs::create_directories(dir);
        EXPECT_TRUE(shot.save(QString::fromStdString((dir / (page + ".png")).string())));
    }

    bool wait_action(const QString &row, const QString &label)
    {
        return wait_until([&] { return text_of(item("action_" + row)) == label; }, 120s);
    }

    // Generous: a loaded single core under the sanitizers, and the test's own work on this thread.
    static constexpr qint64 STALL_BOUND_MS = 5000;
    std::unique_ptr<platform::StallMeter> stalls;
    std::unique_ptr<demo::DemoServer> server;
    std::unique_ptr<QQmlApplicationEngine> engine;
    std::unique_ptr<AppBridge> bridge;
    QQuickWindow *window = nullptr;
};

// What is wrong with the texts on screen: a text cut without its whole in a tooltip, one that runs out
// of its box or is cut by a container that does not scroll, and two texts drawn over each other.
// Texts scrolled out of a list are not on screen and are skipped.
inline std::vector<std::string> text_layout_problems(QQuickWindow *window)
{
    struct Shown
    {
        QQuickItem *item;
        QRectF ink;
    };
    std::vector<Shown> shown;
    std::vector<std::string> problems;
    const QRectF window_rect(0, 0, window->width(), window->height());
    auto describe = [](QQuickItem *item) {
        return "'" + item->property("text").toString().left(60).toStdString() + "' (" + item->objectName().toStdString() + ")";
    };
    std::function<void(QQuickItem *)> walk = [&](QQuickItem *item) {
        if (!item->isVisible() || item->opacity() <= 0.0)
            return;
        if (item->inherits("QQuickText") && !item->property("text").toString().isEmpty()) {
            const qreal w = item->width(), h = item->height();
            const qreal cw = item->property("contentWidth").toReal(), ch = item->property("contentHeight").toReal();
            const bool wraps = item->property("wrapMode").toInt() != 0;
            if (item->property("truncated").toBool()) {
                // Its tooltip holds its text, or says more than it (a shortened path).
                if (item->property("toolTipText").toString() != item->property("text").toString()
                    && !item->property("toolTipSaysMore").toBool())
                    problems.push_back("cut without its whole text in a tooltip: " + describe(item));
            } else if ((!wraps && cw > w + 1) || ch > h + 1) {
                problems.push_back("runs out of its box (" + std::to_string(int(cw)) + "x" + std::to_string(int(ch)) + " in "
                                   + std::to_string(int(w)) + "x" + std::to_string(int(h)) + "): " + describe(item));
            }
            // The drawn text within the item, by its alignment.
            const qreal iw = std::min(w, cw), ih = std::min(h, ch);
            const int halign = item->property("horizontalAlignment").toInt();
            const int valign = item->property("verticalAlignment").toInt();
            const qreal dx = halign == Qt::AlignHCenter ? (w - iw) / 2 : halign == Qt::AlignRight ? w - iw : 0;
            const qreal dy = valign == Qt::AlignVCenter ? (h - ih) / 2 : valign == Qt::AlignBottom ? h - ih : 0;
            QRectF ink = item->mapRectToScene(QRectF(dx, dy, iw, ih));
            bool on_screen = true;
            for (QQuickItem *up = item->parentItem(); up && on_screen; up = up->parentItem()) {
                if (!up->clip())
                    continue;
                const QRectF box = up->mapRectToScene(QRectF(0, 0, up->width(), up->height()));
                if (up->inherits("QQuickFlickable")) {
                    ink = ink.intersected(box);
                    on_screen = !ink.isEmpty();
                } else if (!box.adjusted(-1, -1, 1, 1).contains(ink)) {
                    problems.push_back("cut by its container: " + describe(item));
                }
            }
            if (on_screen) {
                if (!window_rect.adjusted(-1, -1, 1, 1).contains(ink))
                    problems.push_back("outside the window: " + describe(item));
                shown.push_back({item, ink});
            }
        }
        for (QQuickItem *child : item->childItems())
            walk(child);
    };
    walk(window->contentItem()->parentItem() ? window->contentItem()->parentItem() : window->contentItem());
    for (std::size_t i = 0; i < shown.size(); ++i)
        for (std::size_t j = i + 1; j < shown.size(); ++j) {
            const QRectF both = shown[i].ink.intersected(shown[j].ink);
            if (both.width() > 1 && both.height() > 1)
                problems.push_back("drawn over each other: " + describe(shown[i].item) + " and " + describe(shown[j].item));
        }
    return problems;
}

// One node of the accessibility tree as a screen reader gets it.
struct AccessibleNode
{
    QAccessible::Role role;
    QString name;
    QString description;
    bool focusable;
};

// The tree of the window's accessible objects that are on screen.
inline std::vector<AccessibleNode> accessible_nodes(QQuickWindow *window)
{
    std::vector<AccessibleNode> nodes;
    std::function<void(QAccessibleInterface *, int)> walk = [&](QAccessibleInterface *node, int depth) {
        if (!node || !node->isValid() || depth > 64)
            return;
        if (node->state().invisible || node->state().offscreen)
            return;
        nodes.push_back({node->role(), node->text(QAccessible::Name), node->text(QAccessible::Description), bool(node->state().focusable)});
        for (int i = 0; i < node->childCount(); ++i)
            walk(node->child(i), depth + 1);
    };
    walk(QAccessible::queryAccessibleInterface(window), 0);
    return nodes;
}

} // namespace kestrio::test
