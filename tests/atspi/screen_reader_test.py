#!/usr/bin/env python3
"""The window as a screen reader, voice control or switch access meets it: through the real
accessibility bus (AT-SPI), read with pyatspi. Run by run.sh inside a private X server and D-Bus
session; starts its own vendor server on loopback and the program, then checks every control's
name, role and state, the rows' descriptions (with how far a download has got) and that the Press
action acts."""
import http.server
import io
import json
import os
import subprocess
import sys
import threading
import time
import zipfile

import pyatspi
from gi.repository import GLib

PROGRAM = sys.argv[1]
LIMIT = 60  # seconds for any one wait: for a real hang only
failures = []
display_lost = False


class GaveUp(Exception):
    pass


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAILED:", what, flush=True)


# What the program asks a screen reader to read out as it appears: every alert that starts showing.
announced = []


def on_showing(event):
    try:
        if event.type == "object:state-changed:showing" and event.detail1 == 1 and event.source.getRoleName() == "alert":
            announced.append(event.source.name)
    except Exception:  # a node that went away before it was read
        pass


def pump_events():
    context = GLib.MainContext.default()
    while context.pending():
        context.iteration(False)


def wait_for(predicate, what):
    end = time.monotonic() + LIMIT
    while time.monotonic() < end:
        pump_events()
        try:
            value = predicate()
        except (GaveUp, DisplayLost):
            raise
        except Exception:  # a node that went away while it was read
            value = None
        if value:
            return value
        time.sleep(0.05)
    check(False, "timed out waiting for " + what)
    # What follows depends on it: the run ends here, with what failed so far.
    raise GaveUp()


# The vendor: a catalogue of two plug-ins; the big one's archive is held half-way until the test
# lets it go, so its progress can be read while it downloads.
def elf_x86_64(tail):
    """A 64-bit x86-64 shared object's ELF header, then `tail`: what the install checks for."""
    header = bytearray(64)
    header[0:7] = b"\x7fELF\x02\x01\x01"
    header[16:24] = (3).to_bytes(2, "little") + (0x3E).to_bytes(2, "little") + (1).to_bytes(4, "little")
    return bytes(header) + tail


def bundle(name, size):
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w", zipfile.ZIP_STORED) as z:
        z.writestr(name + ".vst3/Contents/x86_64-linux/" + name + ".so", elf_x86_64(os.urandom(size)))
        z.writestr(name + ".vst3/Contents/Info.plist", "<plist/>")
    return data.getvalue()


ARCHIVES = {"/Slow.zip": bundle("Slow Synth", 4 << 20), "/Quick.zip": bundle("Quick Comp", 1 << 16)}
release = threading.Event()


class Vendor(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/manifest.json":
            base = "http://127.0.0.1:%d" % self.server.server_port
            plugins = [
                {"name": "Slow Synth", "category": "Synths", "version": "2.0.0", "size": "4.0 MB", "price": "$0.00",
                 "description_en": "A warm polyphonic synthesizer", "description_zh": "温暖的复音合成器",
                 "download_url_win": base + "/Slow.zip", "download_url_mac": base + "/Slow.zip"},
                {"name": "Quick Comp", "category": "Dynamics", "version": "1.0.0", "size": "0.1 MB", "price": "$0.00",
                 "description_en": "A gentle compressor", "description_zh": "柔和的压缩器",
                 "download_url_win": base + "/Quick.zip", "download_url_mac": base + "/Quick.zip"}]
            body = json.dumps({"app": {"version": "1.1.0"}, "plugins": plugins}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif self.path in ARCHIVES:
            body = ARCHIVES[self.path]
            self.send_response(200)
            self.send_header("Content-Type", "application/zip")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            half = len(body) // 2 if self.path == "/Slow.zip" else len(body)
            self.wfile.write(body[:half])
            self.wfile.flush()
            if half < len(body):
                release.wait(LIMIT)
                self.wfile.write(body[half:])
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Vendor)
threading.Thread(target=server.serve_forever, daemon=True).start()
base = "http://127.0.0.1:%d" % server.server_port

env = dict(os.environ, KESTRIO_MANIFEST_URL=base + "/manifest.json", KESTRIO_VIDEO_API_URL=base,
           QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
log_path = os.path.join(os.environ["HOME"], "program-output.txt")
log = open(log_path, "w")
program = subprocess.Popen([PROGRAM], env=env, stdout=log, stderr=subprocess.STDOUT)


class DisplayLost(Exception):
    pass


def application():
    if program.poll() is not None:
        log.flush()
        said = open(log_path, encoding="utf-8", errors="replace").read()
        if "could not connect to display" in said:
            raise DisplayLost()
        check(False, "the program ended (status %s) before it reached the accessibility bus" % program.returncode)
        raise GaveUp()
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        a = desktop.getChildAtIndex(i)
        if a is not None and a.name == "Kestrio Studio":
            return a
    return None


def states(node):
    return {pyatspi.stateToString(s) for s in node.getState().getStates()}


def nodes(root):
    out = []

    def walk(node, depth):
        if node is None or depth > 60:
            return
        out.append(node)
        for i in range(node.childCount):
            walk(node.getChildAtIndex(i), depth + 1)
    walk(root, 0)
    return out


def find(root, role, name):
    for n in nodes(root):
        if n.getRoleName() == role and n.name == name:
            return n
    return None


def press(node):
    action = node.queryAction()
    for i in range(action.nActions):
        if action.getName(i) == "Press":
            return action.doAction(i)
    check(False, "no Press action on %s %r" % (node.getRoleName(), node.name))
    return False


pyatspi.Registry.registerEventListener(on_showing, "object:state-changed:showing")
try:
    app = wait_for(application, "the program on the accessibility bus")
    frame = wait_for(lambda: app.getChildAtIndex(0), "the window")
    wait_for(lambda: find(frame, "push button", "Install Quick Comp"), "the catalogue's rows")

    # Every control has a name and a role; nothing hidden is in the tree; the containers are named.
    controls = {"push button", "page tab", "list", "text", "progress bar", "alert", "tool bar", "page tab list",
                "scroll bar"}
    for n in nodes(frame):
        role = n.getRoleName()
        if role in controls:
            check(bool(n.name), "a %s without a name" % role)
            check("visible" in states(n), "a hidden %s %r is in the tree" % (role, n.name))
    # Each action of our controls is offered once (a second "Press" makes voice control ask which
    # one). Qt's scroll bars list Increase and Decrease twice themselves; both act the same.
    for n in nodes(frame):
        if n.getRoleName() not in ("push button", "page tab", "list item"):
            continue
        try:
            action = n.queryAction()
        except NotImplementedError:
            continue
        offered = [action.getName(i) for i in range(action.nActions)]
        check(len(offered) == len(set(offered)), "%s %r offers %s" % (n.getRoleName(), n.name, offered))
    names = [n.name for n in nodes(frame) if n.getRoleName() == "push button"]
    check(len(names) == len(set(names)), "two buttons with the same name: %s" % sorted(names))
    check(find(frame, "tool bar", "Kestrio Studio") is not None, "the tool bar is named")
    check(find(frame, "page tab list", "Pages") is not None, "the page tabs are named")
    catalogue_tab = find(frame, "page tab", "Catalogue")
    check(catalogue_tab is not None and "selected" in states(catalogue_tab), "the shown page's tab is selected")
    check(catalogue_tab is not None and "checked" not in states(catalogue_tab), "a page tab is selected, not checked")
    listing = find(frame, "list", "Catalogue")
    check(listing is not None and "Enter" in listing.description, "the list is named, its use in its description")

    # Each category's heading is read before its first row.
    order = [(n.getRoleName(), n.name) for n in nodes(frame) if n.getRoleName() in ("heading", "push button")]
    for heading, first in (("Dynamics", "Install Quick Comp"), ("Synths", "Install Slow Synth")):
        check(("heading", heading) in order and ("push button", first) in order
              and order.index(("heading", heading)) < order.index(("push button", first)),
              "the heading %s comes before its row: %s" % (heading, order))

    # What a plug-in is reaches the screen reader with the row.
    quick = find(frame, "push button", "Install Quick Comp")
    check("A gentle compressor" in quick.description, "the row's description says what it is: %r" % quick.description)

    # Dictation and voice control write into the search field through its editable text, and the
    # search runs as it does for keys.
    search = find(frame, "text", "Search the catalogue")
    check(search is not None and "editable" in states(search), "the search field is editable text")
    if search is not None:
        search.queryEditableText().setTextContents("gentle")
        wait_for(lambda: find(frame, "push button", "Install Slow Synth") is None, "the dictated search to filter the rows")
        check(search.queryText().getText(0, -1) == "gentle", "the field reads back what was written")
        check(find(frame, "push button", "Install Quick Comp") is not None, "the matching row stays")
        search.queryEditableText().setTextContents("")
        wait_for(lambda: find(frame, "push button", "Install Slow Synth"), "the rows back once the search is cleared")

    # Press acts: a page tab shows its page, a button does what a click does.
    tutorials = find(frame, "page tab", "Tutorials")
    press(tutorials)
    wait_for(lambda: "selected" in states(find(frame, "page tab", "Tutorials")), "Press on a page tab to show its page")
    press(find(frame, "page tab", "Catalogue"))
    wait_for(lambda: "selected" in states(find(frame, "page tab", "Catalogue")), "Press on the catalogue's tab")
    theme = [n for n in nodes(frame) if n.getRoleName() == "push button" and n.name.startswith("Theme: ")][0]
    before = theme.name
    press(theme)
    wait_for(lambda: [n for n in nodes(frame) if n.getRoleName() == "push button" and n.name.startswith("Theme: ")
                      and n.name != before], "Press on the theme button")

    # A download's progress is a progress bar with a value (current, minimum, maximum), its bytes
    # and speed in the bar's description; the row's button keeps saying what the item is.
    press(find(frame, "push button", "Install Slow Synth"))
    wait_for(lambda: find(frame, "push button", "Pause Slow Synth"), "the download to start")
    bar = wait_for(lambda: find(frame, "progress bar", "Progress of Slow Synth"), "the row's progress bar")
    value = bar.queryValue()
    check(value.minimumValue == 0 and value.maximumValue == 100, "the bar's range: %s to %s" % (value.minimumValue, value.maximumValue))
    wait_for(lambda: 0 < find(frame, "progress bar", "Progress of Slow Synth").queryValue().currentValue < 100,
             "the bar's value part of the way")
    wait_for(lambda: "MB" in find(frame, "progress bar", "Progress of Slow Synth").description,
             "the bytes in the bar's description")
    pause = find(frame, "push button", "Pause Slow Synth")
    check("A warm polyphonic synthesizer" in pause.description, "the description keeps what it is: %r" % pause.description)
    check("%" not in pause.description, "the button's description has no progress in it: %r" % pause.description)
    release.set()
    uninstall = wait_for(lambda: find(frame, "push button", "Uninstall Slow Synth"), "the install to end")
    # Once it has ended, nothing reads an old progress: the bar has left the tree.
    wait_for(lambda: find(frame, "progress bar", "Progress of Slow Synth") is None, "the bar to leave the tree")
    check("%" not in find(frame, "push button", "Uninstall Slow Synth").description,
          "the finished row's description without the download's progress")
    # The finished install is read out, once, as its confirmation appears.
    wait_for(lambda: "Slow Synth 2.0.0 was installed" in announced, "the finished install announced: %s" % announced)
    check(announced.count("Slow Synth 2.0.0 was installed") == 1, "announced once: %s" % announced)

    # The uninstall prompt: its buttons are a group (not page tabs), and its confirm button is not
    # named like the row's button behind it.
    press(uninstall)
    confirm = wait_for(lambda: find(frame, "push button", "Confirm: uninstall Slow Synth"), "the uninstall prompt")
    check(confirm.parent.getRoleName() != "page tab list", "the prompt's buttons read as %s" % confirm.parent.getRoleName())
    # The prompt is a modal dialog, found from its confirm button up, and holds its buttons.
    prompt = confirm.parent
    while prompt is not None and prompt.getRoleName() != "dialog":
        prompt = prompt.parent
    check(prompt is not None and "modal" in states(prompt), "the uninstall prompt is a modal dialog")
    if prompt is not None:
        check(bool(prompt.name), "the uninstall prompt has a name")
        inside = [n.name for n in nodes(prompt) if n.getRoleName() == "push button"]
        check("Cancel" in inside and confirm.name in inside, "the prompt's buttons are in it: %s" % inside)
    press(wait_for(lambda: find(frame, "push button", "Cancel"), "the prompt's Cancel"))
    wait_for(lambda: find(frame, "push button", "Confirm: uninstall Slow Synth") is None, "the prompt to close")

    # A removal, confirmed, is read out as it ends.
    press(find(frame, "push button", "Uninstall Quick Comp") or find(frame, "push button", "Install Quick Comp"))
    wait_for(lambda: find(frame, "push button", "Uninstall Quick Comp"), "Quick Comp installed")
    wait_for(lambda: "Quick Comp 1.0.0 was installed" in announced, "the second install announced: %s" % announced)
    press(find(frame, "push button", "Uninstall Quick Comp"))
    press(wait_for(lambda: find(frame, "push button", "Confirm: uninstall Quick Comp"), "the uninstall prompt"))
    wait_for(lambda: "Quick Comp was uninstalled" in announced, "the removal announced: %s" % announced)
    check(announced.count("Quick Comp was uninstalled") == 1, "announced once: %s" % announced)

    # The activity panel has a name, and its entries are there to read.
    press(find(frame, "push button", "Activity"))
    panel = wait_for(lambda: [n for n in nodes(frame) if n.getRoleName() in ("dialog", "panel", "window") and n.name == "Activity"],
                     "the activity panel, by its name")
    check(any("Slow Synth" in n.name for n in nodes(panel[0])), "the panel lists the install")
except GaveUp:
    pass
except DisplayLost:
    # The X server this run was given is gone (not the program's fault): run.sh starts another.
    print("the program could not connect to the X server on %s" % os.environ.get("DISPLAY"), flush=True)
    display_lost = True
finally:
    release.set()
    program.terminate()
    try:
        program.wait(30)
    except subprocess.TimeoutExpired:
        program.kill()
    server.shutdown()
    log.close()

if display_lost:
    sys.exit(75)
output = open(log_path, encoding="utf-8", errors="replace").read()
check("ValueChanged event and no ValueInterface" not in output, "the accessibility bridge warned about values")
if failures:
    print("%d check(s) failed; the end of the program's output:" % len(failures))
    print("\n".join(output.splitlines()[-40:]))
    sys.exit(1)
print("every check held")
