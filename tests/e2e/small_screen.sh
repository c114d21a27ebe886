#!/usr/bin/env bash
# The launcher on a small screen: on an X screen of its own of 1024 × 640 with a window manager
# (openbox), the development edition starts through scripts/launch with a fresh data folder. Its
# window must come up at 0.8 of 1280 × 800, and the page zoomed with it: the page's "Закрыть",
# pressed at 0.8 of its place on the full-size page, ends the launcher with code 0. A screenshot
# of the screen is kept as BUILD/e2e-shots/small-login.png and checked only for not being blank.
#
#   tests/e2e/small_screen.sh BUILD
#
# Every wait is on an event (a log line, the window appearing, a process ending), bounded by a
# limit that only a broken run reaches.
set -euo pipefail
build="$(cd "$1" && pwd)"
here="$(cd "$(dirname "$0")/../.." && pwd)"
limit=90  # seconds any one awaited event may take on a busy machine

shots="$build/e2e-shots"
mkdir -p "$shots"
rm -f -- "$shots"/small-*.png

tmp="$(mktemp -d "${TMPDIR:-/tmp}/orteg-small-XXXXXX")"
started=()
finish() {
  local pid
  for pid in "${started[@]+"${started[@]}"}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${started[@]+"${started[@]}"}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf -- "$tmp"
}
trap finish EXIT

fail() {
  echo "small screen: FAILED: $*" >&2
  if [ -n "${log:-}" ] && [ -f "$log" ]; then echo "--- launcher log" >&2; cat "$log" >&2; fi
  if [ -f "$tmp/launch.err" ]; then echo "--- launcher output" >&2; tail -n 40 "$tmp/launch.err" >&2; fi
  exit 1
}
step() { echo "small screen: $*"; }

# Waits until the command succeeds, checking again as the clock moves on; fails after `limit`.
await() {
  local what="$1"; shift
  local until=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -lt "$until" ] || fail "no $what within ${limit}s"
    sleep 0.1
  done
}

# --- the screen and its window manager -----------------------------------------------------
exec 3> "$tmp/display"
Xvfb -displayfd 3 -screen 0 1024x640x24 -nolisten tcp > "$tmp/xvfb.log" 2>&1 &
started+=($!)
exec 3>&-
await "X screen" test -s "$tmp/display"
export DISPLAY=":$(head -n1 "$tmp/display")"
step "X screen $DISPLAY of 1024x640"

openbox --startup "touch $tmp/openbox-ready" > "$tmp/openbox.log" 2>&1 &
started+=($!)
await "window manager" test -e "$tmp/openbox-ready"

# --- the launcher ----------------------------------------------------------------------------
data="$tmp/data"
bash "$here/scripts/launch" "$build" --data "$data" --out "$tmp/out" \
  > "$tmp/launch.out" 2> "$tmp/launch.err" &
launch_pid=$!
started+=("$launch_pid")

find_log() { log="$(ls "$data"/OrtegDev/logs/launcher-*.log 2>/dev/null | head -n1)"; [ -n "$log" ]; }
await "launcher log" find_log
logged() { grep -qF -- "$1" "$log"; }
await "the login view" logged "view Login Install"

window="$(timeout "$limit" xdotool search --sync --onlyvisible --classname orteg | head -n1)" ||
  fail "the window did not appear"
[ -n "$window" ] || fail "the window did not appear"
eval "$(xdotool getwindowgeometry --shell "$window")"
step "window $window at ${X},${Y} size ${WIDTH}x${HEIGHT}"
[ "$WIDTH" -eq 1024 ] && [ "$HEIGHT" -eq 640 ] || fail "the window is ${WIDTH}x${HEIGHT}, not 1024x640"

# The screen, kept once the window's area holds more than its ground colour (the web view paints
# a moment after the view line).
shot="$shots/small-login.png"
painted() {
  import -window root "$shot" &&
    [ "$(/usr/bin/identify -format '%k' "$shot[${WIDTH}x${HEIGHT}+${X}+${Y}]")" -gt 1 ]
}
await "a painted window" painted
step "screenshot $shot"

# "Закрыть" sits at (1257, 29) of the page at full size; zoomed to 0.8 it is at (1006, 23) of
# the window. Only a page zoomed with its window has it there.
xdotool mousemove --sync --window "$window" 1006 23 click 1
ended() { ! kill -0 "$launch_pid" 2>/dev/null; }
await "the launcher's end after the press on \"Закрыть\"" ended
status=0
wait "$launch_pid" || status=$?
started=("${started[@]/$launch_pid}")
[ "$status" -eq 0 ] || fail "the launcher ended with code $status"
step "the launcher ended with code 0"
step "passed"
