#!/usr/bin/env bash
# Runs screen_reader_test.py against the program inside a private X server (Xvfb), a private D-Bus
# session and its own accessibility bus, with a temporary home.
#   run.sh <kestrio-studio>
set -euo pipefail
program=$(readlink -f "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
xvfb_pid=
trap '[ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null; rm -rf "$work"' EXIT
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS
export LANG=C.UTF-8 LC_ALL=C.UTF-8 NO_AT_BRIDGE=0

# The test ends with 75 when the program could not reach the X server it was given (the server
# went away under it; seen once on a shared machine). That is the harness's fault, not the
# program's: show what the server said, and try again on a new one.
status=0
for attempt in 1 2 3; do
  # A display number of its own: the X server picks a free one and writes it down. Only the socket
  # file, not the abstract one, so that a server in another mount namespace can't answer for it.
  rm -f "$work/display"
  Xvfb -displayfd 5 -screen 0 1280x1024x24 -nolisten tcp -nolisten local 5> "$work/display" \
    2> "$work/xvfb-$attempt.log" &
  xvfb_pid=$!
  for i in $(seq 1 600); do
    [ -s "$work/display" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ ! -s "$work/display" ]; then
    echo "the X server did not start; it said:" >&2
    cat "$work/xvfb-$attempt.log" >&2
    exit 1
  fi
  export DISPLAY=":$(head -n1 "$work/display")"

  status=0
  dbus-run-session -- bash -c '
    /usr/libexec/at-spi-bus-launcher --launch-immediately > "$HOME/bus.txt" 2>&1 &
    launcher=$!
    # The accessibility bus is up once the launcher answers on the session bus.
    for i in $(seq 1 600); do
      dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress > /dev/null 2>&1 && break
      sleep 0.1
    done
    /usr/bin/python3 "$0" "$1"; rc=$?
    kill $launcher 2>/dev/null || true
    exit $rc
  ' "$here/screen_reader_test.py" "$program" 2>&1 | grep -v "Failed to set fd limit" || status=${PIPESTATUS[0]}
  if [ "$status" -ne 75 ]; then
    break
  fi
  if kill -0 "$xvfb_pid" 2>/dev/null; then alive="still running"; else alive="no longer running"; fi
  echo "attempt $attempt: the X server on $DISPLAY is $alive; it said:"
  cat "$work/xvfb-$attempt.log"
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=
done
exit "$status"
