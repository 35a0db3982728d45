pragma Singleton
import QtQuick

// The one palette of the window, the same on every system.
QtObject {
    readonly property color background: "#f4f5f8"
    readonly property color header: "#1f2433"
    readonly property color card: "#ffffff"
    readonly property color border: "#e2e5ec"
    readonly property color text: "#1f2433"
    readonly property color muted: "#6b7386"
    readonly property color accent: "#e8743b"
    readonly property color success: "#2e9d63"
    readonly property color update: "#2f6fdb"
}
