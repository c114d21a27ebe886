# What the end-to-end runs share, sourced by each with `run` (its name in messages), `build` and
# `here` (the build and source folders) set. It makes a temporary folder `tmp` that goes with
# every process the run started when the script ends, and gives:
#
#   step TEXT...          a line of progress
#   fail TEXT...          the failure, the launcher's log and output, and the end of the run
#   await WHAT COMMAND... waits until COMMAND succeeds, at most `limit` seconds
#   start_screen SIZE     an X screen of its own (e.g. 1600x1000) with openbox; DISPLAY is set
#   start_launcher ARG... the launcher through scripts/launch with a fresh data folder `data`,
#                         the network's output in `out` and ARG... passed on; `launch_pid`, and
#                         `log` once the launcher log exists
#   logged TEXT           whether the launcher log holds TEXT
#   await_window          the launcher's visible window: `window`, and X, Y, WIDTH, HEIGHT
#   await_end             the launcher's end; fails unless its code is 0
#
# Every wait is on an event (a log line, a window, a process ending), bounded by a limit that
# only a broken run reaches.
limit=90  # seconds any one awaited event may take on a busy machine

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
  echo "$run: FAILED: $*" >&2
  if [ -n "${log:-}" ] && [ -f "$log" ]; then echo "--- launcher log" >&2; cat "$log" >&2; fi
  if [ -f "$tmp/launch.err" ]; then echo "--- launcher output" >&2; tail -n 40 "$tmp/launch.err" >&2; fi
  exit 1
}
step() { echo "$run: $*"; }
# A command that fails outside the checks (an X tool meeting a window gone) says so with the logs.
trap 'fail "line $LINENO: a command failed"' ERR

await() {
  local what="$1"; shift
  local until=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -lt "$until" ] || fail "no $what within ${limit}s"
    sleep 0.1
  done
}

start_screen() {
  exec 3> "$tmp/display"
  Xvfb -displayfd 3 -screen 0 "${1}x24" -nolisten tcp > "$tmp/xvfb.log" 2>&1 &
  started+=($!)
  exec 3>&-
  await "X screen" test -s "$tmp/display"
  export DISPLAY=":$(head -n1 "$tmp/display")"
  step "X screen $DISPLAY of $1"
  openbox --startup "touch $tmp/openbox-ready" > "$tmp/openbox.log" 2>&1 &
  started+=($!)
  await "window manager" test -e "$tmp/openbox-ready"
}

find_log() { log="$(ls "$data"/OrtegDev/logs/launcher-*.log 2>/dev/null | head -n1)"; [ -n "$log" ]; }
logged() { grep -qF -- "$1" "$log"; }

start_launcher() {
  data="$tmp/data"
  out="$tmp/out"
  bash "$here/scripts/launch" "$build" --data "$data" --out "$out" "$@" \
    > "$tmp/launch.out" 2> "$tmp/launch.err" &
  launch_pid=$!
  started+=("$launch_pid")
  await "launcher log" find_log
  step "launcher log $log"
}

# A search meets windows that close while it looks (the toolkit's short-lived ones) and then
# fails with an X error: it is simply asked again.
find_window() {
  window="$(xdotool search --onlyvisible --classname orteg 2>/dev/null | head -n1)" || true
  [ -n "$window" ]
}
await_window() {
  await "the window" find_window
  eval "$(xdotool getwindowgeometry --shell "$window")"
  step "window $window at ${X},${Y} size ${WIDTH}x${HEIGHT}"
}

launcher_ended() { ! kill -0 "$launch_pid" 2>/dev/null; }
await_end() {
  await "the launcher's end" launcher_ended
  local status=0
  wait "$launch_pid" || status=$?
  started=("${started[@]/$launch_pid}")
  [ "$status" -eq 0 ] || fail "the launcher ended with code $status"
  step "the launcher ended with code 0"
}
