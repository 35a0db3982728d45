// The references for start-up figures, each showing a line of Chinese text as the application does
// (so all load a CJK font) and saying so on standard output at its first frame:
//   minimal_window          the smallest Qt Quick window
//   minimal_window --list   a Controls window with a list of 8 rows of two labels and a button, the
//                           floor for a window that shows a catalogue at all
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

#include <cstdio>
#include <cstring>

int main(int argc, char *argv[])
{
    const bool list = argc > 1 && std::strcmp(argv[1], "--list") == 0;
    QGuiApplication app(argc, argv);
    QQmlApplicationEngine engine;
    if (list)
        engine.loadData(R"(import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
ApplicationWindow { width: 1024; height: 700; visible: true
    header: ToolBar { Label { text: "Kestrio Studio 插件目录" } }
    ListView { anchors.fill: parent; model: 8
        delegate: RowLayout { width: ListView.view.width; height: 64
            ColumnLayout { Layout.fillWidth: true
                Label { text: "插件 " + index; font.bold: true }
                Label { text: "v1.0." + index + " · 12.0 MB" } }
            Button { text: "安装" } } } })");
    else
        engine.loadData(R"(import QtQuick
import QtQuick.Controls.Basic
ApplicationWindow { width: 1024; height: 700; visible: true; Label { text: "Kestrio Studio 插件目录" } })");
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().value(0));
    if (!window)
        return 1;
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [] {
        std::printf("[stall] 首帧用时\n");
        std::fflush(stdout);
    }, Qt::SingleShotConnection);
    return QGuiApplication::exec();
}
