// The reference for start-up figures: the smallest Qt Quick window, ended at its first frame. It shows
// a line of Chinese text, as the application does, so both load a CJK font.
#include <QGuiApplication>
#include <QQmlApplicationEngine>

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QQmlApplicationEngine engine;
    engine.loadData(R"(import QtQuick
import QtQuick.Controls.Basic
ApplicationWindow { width: 1024; height: 700; visible: true; Label { text: "Kestrio Studio 插件目录" }
    onFrameSwapped: Qt.exit(0) })");
    return engine.rootObjects().isEmpty() ? 1 : QGuiApplication::exec();
}
