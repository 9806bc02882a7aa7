#!/usr/bin/env bash
# Starts tonwart on an X display (Xvfb) and checks its native window: it appears with the page in it at
# the default size, keeps its web storage in the support folder, and closing it ends the program with 0.
# Usage: xvfb-run -a -s "-screen 0 1600x1000x24" bash window_test.sh <path-to-tonwart> <artifact-dir>
set -euo pipefail

bin=${1:?path to tonwart}
artifacts=${2:?artifact folder}
mkdir -p "$artifacts"

fail() {
  echo "window_test: FAIL: $*" >&2
  if [ -n "${work:-}" ] && [ -f "$work/out.log" ]; then
    echo "--- program output ---" >&2
    grep -v -e dconf-WARNING -e '^$' "$work/out.log" | tail -n 40 >&2 || true
  fi
  exit 1
}
step() { echo "window_test: $*"; }

[ -n "${DISPLAY:-}" ] || fail "no DISPLAY; run under xvfb-run"
for tool in xdotool xwininfo ffmpeg python3; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps installs it)"
done

work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# A browser must never be opened here: should the window fail, the program's fallback would
# call xdg-open, which this fake records instead.
mkdir -p "$work/bin"
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s/xdg-open.calls"\n' "$work" > "$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
token=window-test-token
export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_STATE_HOME="$work/home/state"
mkdir -p "$HOME"

step "starting $bin on port $port"
env -u WAYLAND_DISPLAY GDK_BACKEND=x11 NO_AT_BRIDGE=1 PATH="$work/bin:$PATH" \
  TONWART_PORT="$port" TONWART_TOKEN="$token" "$bin" > "$work/out.log" 2>&1 &
pid=$!

expected="Tonwart läuft: http://127.0.0.1:$port/?t=$token"
for _ in $(seq 150); do
  grep -qxF "$expected" "$work/out.log" && break
  kill -0 "$pid" 2>/dev/null || fail "program ended before its start line"
  sleep 0.2
done
grep -qxF "$expected" "$work/out.log" || fail "no start line \"$expected\""
step "start line seen"

window=
for _ in $(seq 100); do
  window=$(xdotool search --onlyvisible --name '^Tonwart$' 2>/dev/null | head -n 1 || true)
  [ -n "$window" ] && break
  kill -0 "$pid" 2>/dev/null || fail "program ended without showing a window"
  sleep 0.2
done
[ -n "$window" ] || fail "no window named Tonwart after 20 s"
[ -f "$work/xdg-open.calls" ] && fail "the program opened a browser: $(cat "$work/xdg-open.calls")"

info=$(xwininfo -id "$window")
width=$(awk '/^ *Width:/ {print $2}' <<< "$info")
height=$(awk '/^ *Height:/ {print $2}' <<< "$info")
left=$(awk '/Absolute upper-left X:/ {print $4}' <<< "$info")
top=$(awk '/Absolute upper-left Y:/ {print $4}' <<< "$info")
[ "$width" = 1240 ] && [ "$height" = 860 ] || fail "window is ${width}x${height}, expected 1240x860"
step "window $window is 1240x860"

# The page has rendered once the window shows more than one colour; a blank view is uniform.
# The pointer is left out of the picture, or it alone would count as content.
read -r screen_w screen_h < <(xdotool getdisplaygeometry)
shot="$artifacts/window.png"
screenshot() {
  ffmpeg -loglevel error -y -draw_mouse 0 -f x11grab -video_size "${screen_w}x${screen_h}" -i "$DISPLAY" \
    -frames:v 1 "$shot" || fail "screenshot failed"
}
rendered=
for _ in $(seq 30); do
  sleep 1
  screenshot
  range=$(ffmpeg -loglevel error -i "$shot" \
            -vf "crop=$width:$height:$left:$top,signalstats,metadata=print:file=-" -f null - \
          | awk -F= '/YMIN/ {min=$2} /YMAX/ {max=$2} END {print max - min}')
  if [ "${range:-0}" -gt 40 ]; then rendered=1; break; fi
done
[ -n "$rendered" ] || fail "the window stayed blank for 30 s (screenshot in $shot)"
sleep 2  # let the page finish what it started drawing
screenshot
step "page shown, screenshot in $shot"

[ -d "$XDG_DATA_HOME/Tonwart/webview" ] || fail "web storage folder $XDG_DATA_HOME/Tonwart/webview missing"
step "web storage folder present"

# Close it the way a window manager does for the close button (Xvfb has none): a WM_DELETE_WINDOW
# message. xdotool windowclose would destroy the X window under GTK's feet instead.
python3 - "$window" <<'EOF' || fail "could not send the close request"
import ctypes, sys
x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]

class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

class XEvent(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
x.XFlush.argtypes = [ctypes.c_void_p]
x.XCloseDisplay.argtypes = [ctypes.c_void_p]
display = x.XOpenDisplay(None)
if not display:
    sys.exit("cannot open the display")
event = XEvent()
event.xclient.type = 33  # ClientMessage
event.xclient.window = int(sys.argv[1])
event.xclient.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
event.xclient.format = 32
event.xclient.data[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
x.XSendEvent(display, event.xclient.window, 0, 0, ctypes.byref(event))
x.XFlush(display)
x.XCloseDisplay(display)
EOF
step "close requested"

for _ in $(seq 75); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.2
done
kill -0 "$pid" 2>/dev/null && fail "program still running 15 s after its window was closed"
status=0
wait "$pid" || status=$?
pid=
[ "$status" = 0 ] || fail "program exited with status $status after the window was closed"
[ -f "$work/xdg-open.calls" ] && fail "the program opened a browser after the window: $(cat "$work/xdg-open.calls")"
step "program exited with 0"
echo "window_test: PASS"
