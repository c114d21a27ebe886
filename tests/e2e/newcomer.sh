#!/usr/bin/env bash
# A newcomer's run, end to end: on an X screen of its own with a window manager (openbox), the
# launcher of the development edition starts through scripts/launch with a fresh data folder;
# keyboard and pointer alone (xdotool) sign in as the stand-in network's development account
# (first with a wrong password), install, play, and press "Закрыть". What happened is read
# from the launcher log, the network's request log and the stand-in game's output; screenshots of
# the screen are kept under BUILD/e2e-shots/ and checked only for not being blank.
#
#   tests/e2e/newcomer.sh BUILD
#
# Every wait is on an event (a log line, a window becoming visible or hidden, a process ending),
# bounded by a limit that only a broken run reaches.
set -euo pipefail
build="$(cd "$1" && pwd)"
here="$(cd "$(dirname "$0")/../.." && pwd)"
limit=90  # seconds any one awaited event may take on a busy machine

shots="$build/e2e-shots"
mkdir -p "$shots"
rm -f -- "$shots"/*.png

tmp="$(mktemp -d "${TMPDIR:-/tmp}/orteg-e2e-XXXXXX")"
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
  echo "e2e: FAILED: $*" >&2
  if [ -n "${log:-}" ] && [ -f "$log" ]; then echo "--- launcher log" >&2; cat "$log" >&2; fi
  if [ -f "$tmp/launch.err" ]; then echo "--- launcher output" >&2; tail -n 40 "$tmp/launch.err" >&2; fi
  exit 1
}
step() { echo "e2e: $*"; }

# Waits until the command succeeds, checking again as the clock moves on; fails after `limit`.
await() {
  local what="$1"; shift
  local until=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -lt "$until" ] || fail "no $what within ${limit}s"
    sleep 0.1
  done
}

shot_number=0
last_shot=""
region() { echo "${WIDTH}x${HEIGHT}+${X}+${Y}"; }
painted() { [ "$(/usr/bin/identify -format '%k' "$1[$(region)]")" -gt 1 ]; }
changed() {
  [ -z "$last_shot" ] && return 0
  local differing
  differing="$(/usr/bin/compare -metric AE "$1[$(region)]" "$last_shot[$(region)]" null: 2>&1)" || true
  [ "${differing%% *}" != 0 ]
}
# A screenshot of the X screen. With "window" the launcher's window area must hold more than its
# ground colour and differ from the last such screenshot (the web view paints a moment after the
# event awaited): the screen is taken again until it does. With "screen" it is only kept (a
# minimized launcher leaves the bare screen).
shoot() {
  shot_number=$((shot_number + 1))
  local file
  file="$shots/$(printf '%02d' "$shot_number")-$1.png"
  import -window root "$file"
  if [ "$2" = window ]; then
    local until=$((SECONDS + limit))
    until painted "$file" && changed "$file"; do
      [ "$SECONDS" -lt "$until" ] || fail "screenshot $file is blank or unchanged"
      sleep 0.2
      import -window root "$file"
    done
    last_shot="$file"
  fi
  echo "e2e: screenshot $file"
}

# --- the screen and its window manager -----------------------------------------------------
exec 3> "$tmp/display"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp > "$tmp/xvfb.log" 2>&1 &
started+=($!)
exec 3>&-
await "X screen" test -s "$tmp/display"
export DISPLAY=":$(head -n1 "$tmp/display")"
step "X screen $DISPLAY"

openbox --startup "touch $tmp/openbox-ready" > "$tmp/openbox.log" 2>&1 &
started+=($!)
await "window manager" test -e "$tmp/openbox-ready"

# --- the launcher ----------------------------------------------------------------------------
data="$tmp/data"
out="$tmp/out"
game_end="$tmp/game-end"
bash "$here/scripts/launch" "$build" --data "$data" --out "$out" \
  --game-arg "-Dstandin.until=$game_end" > "$tmp/launch.out" 2> "$tmp/launch.err" &
launch_pid=$!
started+=("$launch_pid")

find_log() { log="$(ls "$data"/OrtegDev/logs/launcher-*.log 2>/dev/null | head -n1)"; [ -n "$log" ]; }
await "launcher log" find_log
step "launcher log $log"
logged() { grep -qF -- "$1" "$log"; }
await_line() { await "log line \"$1\"" logged "$1"; }

window="$(timeout "$limit" xdotool search --sync --onlyvisible --classname orteg | head -n1)" ||
  fail "the window did not appear"
[ -n "$window" ] || fail "the window did not appear"
eval "$(xdotool getwindowgeometry --shell "$window")"
step "window $window at ${X},${Y} size ${WIDTH}x${HEIGHT}"
[ "$WIDTH" -eq 1280 ] && [ "$HEIGHT" -eq 800 ] || fail "the window is ${WIDTH}x${HEIGHT}, not 1280x800"
# The window is mapped only once the page has drawn its first view.
logged "view " || fail "the window was mapped before the first view"

# Input goes through the X server's test extension to the focused window, as a person's would
# (events sent to a window directly are marked as sent and the toolkit ignores them). Pointer
# places are in the window's own pixels (the page at 1280x800).
press_at() { xdotool mousemove --sync --window "$window" "$1" "$2" click 1; }
keys() { xdotool key --clearmodifiers "$@"; }
type_text() { xdotool type --clearmodifiers --delay 20 -- "$1"; }

# --- sign in: first a refusal, then the development account -------------------------------
await_line "view Login Install"
shoot login window

account="$(sed -n 's/^devnet: sign-in  \([^ ]*\) \/ \([^,]*\),.*/\1/p' "$out/devnet.out")"
password="$(sed -n 's/^devnet: sign-in  \([^ ]*\) \/ \([^,]*\),.*/\2/p' "$out/devnet.out")"
[ -n "$account" ] && [ -n "$password" ] || fail "the network named no development account"

# The nick field has the focus on the login screen.
xdotool windowactivate --sync "$window"
type_text "$account"
press_at 1000 415  # the password field
type_text "not-$password"
keys Return
await_line "the accounts service refused"
shoot login-refused window

press_at 1000 415
keys ctrl+a
type_text "$password"
keys Return
await_line "signed in as $account"
await_line "view Main Install"
shoot main-before-install window
