pragma Singleton
import QtQuick

// The one palette of the window, light or dark; `dark` follows the user's choice or the system's
// from the start, so nothing is drawn first in the other palette. Every pair of text and background the window draws is listed in `pairs`, and a test
// holds each of them at 4.5:1 or more in both palettes.
QtObject {
    property bool dark: typeof appBridge !== "undefined"
                        && (appBridge.theme === "dark" || (appBridge.theme === "system" && appBridge.systemDark))

    readonly property color background: dark ? "#15181f" : "#f4f5f8"
    // Lighter than the page in dark: the two must not merge.
    readonly property color header: dark ? "#2a3142" : "#1f2433"
    readonly property color headerText: "#ffffff"
    readonly property color headerMuted: "#aab2c8"
    readonly property color card: dark ? "#1f2430" : "#ffffff"
    readonly property color cardHover: dark ? "#262c3a" : "#f0f2f6"
    readonly property color border: dark ? "#343b4b" : "#e2e5ec"
    readonly property color text: dark ? "#e8eaf0" : "#1f2433"
    readonly property color muted: dark ? "#a3abbd" : "#5f6778"
    readonly property color update: dark ? "#7fa8f5" : "#2a62c9"
    readonly property color success: dark ? "#5cc98e" : "#1f7a4a"
    readonly property color danger: dark ? "#ff8a80" : "#b3261e"
    readonly property color focus: dark ? "#7fa8f5" : "#2a62c9"
    readonly property color banner: dark ? "#3a2f1a" : "#fff4e5"
    readonly property color bannerBorder: dark ? "#8a6a2a" : "#f0c36d"
    readonly property color placeholder: dark ? "#2c3342" : "#e4e7ee"
    readonly property color toast: dark ? "#e8eaf0" : "#1f2433"
    readonly property color toastText: dark ? "#1f2433" : "#ffffff"
    readonly property color field: dark ? "#1f2430" : "#ffffff"
    // The edge of a field or a plain button, seen against the page and the cards.
    readonly property color edge: dark ? "#737c91" : "#7d8699"
    // A panel raised over the cards (the activity list).
    readonly property color panel: dark ? "#2a3140" : "#ffffff"
    readonly property color panelBorder: dark ? "#4a5368" : "#c9ced9"

    // Buttons by kind: background at rest, hovered, pressed, and their text.
    readonly property var buttons: ({
        "accent": { rest: "#b9531f", hover: "#a3471a", down: "#8a3c15", text: "#ffffff" },
        "update": { rest: "#2a62c9", hover: "#2456b0", down: "#1d4a99", text: "#ffffff" },
        "danger": { rest: "#b3261e", hover: "#9c2a22", down: "#8c1d18", text: "#ffffff" },
        "plain": dark ? { rest: "#2c3342", hover: "#39425a", down: "#46506b", text: "#e8eaf0" }
                      : { rest: "#e4e7ee", hover: "#d5d9e2", down: "#c8cdd8", text: "#1f2433" },
        "flat": dark ? { rest: "#1f2430", hover: "#2c3342", down: "#343b4b", text: "#7fa8f5" }
                     : { rest: "#ffffff", hover: "#f0f2f6", down: "#e4e7ee", text: "#2a62c9" },
        "header": dark ? { rest: "#2a3142", hover: "#39425a", down: "#46506b", text: "#ffffff" }
                       : { rest: "#1f2433", hover: "#2c3342", down: "#39425a", text: "#ffffff" }
    })

    // [text, background] as drawn; the contrast test walks these in both palettes.
    readonly property var pairs: [
        [text, background], [muted, background], [update, background], [success, background], [danger, background],
        [text, card], [muted, card], [update, card], [success, card], [danger, card],
        [text, cardHover], [muted, cardHover], [danger, cardHover],
        [headerText, header], [headerMuted, header],
        [text, banner], [muted, banner],
        [text, panel], [muted, panel], [danger, panel], [buttons.flat.text, panel],
        [muted, placeholder], [muted, buttons.plain.rest], [toastText, toast], [text, field],
        [buttons.accent.text, buttons.accent.rest], [buttons.accent.text, buttons.accent.hover], [buttons.accent.text, buttons.accent.down],
        [buttons.update.text, buttons.update.rest], [buttons.update.text, buttons.update.hover], [buttons.update.text, buttons.update.down],
        [buttons.danger.text, buttons.danger.rest], [buttons.danger.text, buttons.danger.hover], [buttons.danger.text, buttons.danger.down],
        [buttons.plain.text, buttons.plain.rest], [buttons.plain.text, buttons.plain.hover], [buttons.plain.text, buttons.plain.down],
        [buttons.flat.text, buttons.flat.rest], [buttons.flat.text, buttons.flat.hover], [buttons.flat.text, buttons.flat.down],
        [buttons.header.text, buttons.header.rest], [buttons.header.text, buttons.header.hover], [buttons.header.text, buttons.header.down]
    ]

    // [ring or edge, what it sits on] as drawn; the contrast test holds each at 3:1.
    readonly property var boundaries: [
        [focus, background], [focus, card], [focus, cardHover], [focus, field], [focus, panel], [focus, banner],
        [headerText, header], [headerText, buttons.header.hover], [headerMuted, header],
        [edge, field], [edge, background], [edge, card], [edge, cardHover]
    ]
}
