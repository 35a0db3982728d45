// The reference for start-up figures: the smallest Qt Quick window, ended at its first frame.
#include <QGuiApplication>
#include <QQmlApplicationEngine>

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QQmlApplicationEngine engine;
    engine.loadData(R"(import QtQuick
import QtQuick.Controls.Basic
ApplicationWindow { width: 1024; height: 700; visible: true; Label { text: "Kestrio" }
    onFrameSwapped: Qt.exit(0) })");
    return engine.rootObjects().isEmpty() ? 1 : QGuiApplication::exec();
}
