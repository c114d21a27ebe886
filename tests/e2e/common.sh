# What the end-to-end runs share, sourced by each with `run` (its name in messages), `build` and
# `here` (the build and source folders) set. It makes a temporary folder `tmp` that goes with
# every process the run started when the script ends (or with the next run, should this one be
# killed outright), points XDG_CONFIG_HOME at toolkit settings in it that ask for reduced motion
# (below), and gives:
#
#   step TEXT...          a line of progress
#   fail TEXT...          the failure, the launcher's log and output, and the end of the run
#   await WHAT COMMAND... waits until COMMAND succeeds, at most `limit` seconds
#   start_screen SIZE     an X screen of its own (e.g. 1600x1000) with openbox; DISPLAY is set
#   start_launcher        the launcher through scripts/launch as the README's run starts it:
#                         the published game as it comes, only a fresh data folder `data` and
#                         the network's output in `out`; `launch_pid`, and `log` once the
#                         launcher log exists. The window's area is sampled from its mapping
#                         until it changes, which must be the page's first view
#                         (`first_view_clean`)
#   logged TEXT           whether the launcher log holds TEXT
#   await_window          the launcher's window once on the screen: `window`, and X, Y, WIDTH,
#                         HEIGHT
#   first_view_clean NAME fails unless the window's place showed what lay there before the
#                         launcher until it showed the first view: no flat ground, dark or
#                         light, between; keeps the first view as `shots`/NAME.png
#   share FILE KIND X Y W H   the percentage of pixels of KIND (accent, light, red, green, dark) in
#                         that region of FILE, the place in the window's own pixels
#   top_edge FILE X Y W H the first row (counted from Y) of that region of FILE that is a line of
#                         a field's frame across at least 80% of its width, or -1: where a
#                         field's box begins
#   await_end             the launcher's end; fails unless its code is 0
#   start_in_terminal [ENV ARG]...  the launcher through scripts/launch as start_launcher
#                         starts it (options in `launch_options` besides), but as the command
#                         of a terminal of its own (terminal.py), its environment changed by
#                         env(1)'s ARGs (-u NAME, NAME=VALUE): `launch_pid`, and `ctrl_c` types
#                         Ctrl-C into the terminal
#   ended_with CODE       the run's end, with CODE
#   left_of_run           every process of the run still there: "/proc/PID COMMAND" each. Every
#                         process a run starts carries its mark (TMPDIR=`mark`) in its
#                         environment; this script's own processes do not
#
# Every wait is on an event (a log line, a window, a process ending), bounded by a limit that
# only a broken run reaches.
#
# The README's run serves and asks for the stand-in network at the development edition's fixed
# ports (127.0.0.1:18710 and up), so each run here walks it in a network of its own
# (scripts/own-network), entered before anything else is done: two runs on one computer (two
# clones' test commands) or a run beside a developer's never meet on a port, and the program's
# tests running beside it never reach its network.
if [ -z "${ORTEG_E2E_NETWORK:-}" ]; then
  ORTEG_E2E_NETWORK=own exec bash "$here/scripts/own-network" bash "$0" "$@"
fi
limit=90  # seconds any one awaited event may take on a busy machine

# The run's folder is made as scripts/launch makes its own (scripts/run-common): it names its
# owner, and a folder of an earlier run that was killed outright (CTest's time-out kills the
# run with everything it started, and no trap of its runs) is removed by the next run.
me="e2e.$run"
repo="$here"
source "$here/scripts/run-common"
tmp="$(run_folder e2e)"
mark="$tmp/run"
mkdir -p "$mark"
# Reduced motion, as a player's desktop may ask for it (GTK's gtk-enable-animations, which the
# web view hands to the page as prefers-reduced-motion): the world behind the screens stands
# still. Painted on the processor, its motion keeps about two cores busy, and no run here looks
# at it; the window tests of the video loop do.
mkdir -p "$tmp/config/gtk-3.0"
printf '[Settings]\ngtk-enable-animations=false\n' > "$tmp/config/gtk-3.0/settings.ini"
export XDG_CONFIG_HOME="$tmp/config"
started=()
# One grep reads every process's environment: a grep started for each process took a quarter of
# a second apiece at five times the cores' load (75 s for 313 processes), longer than the waits
# that ask (and the run's end, which asks too, then took minutes).
left_of_run() {
  local environ
  { grep -lsF -- "TMPDIR=$mark" /proc/[0-9]*/environ || true; } | while read -r environ; do
    echo "${environ%/environ} $(tr '\0' ' ' < "${environ%environ}cmdline" 2>/dev/null)"
  done
}
finish() {
  local pid
  for pid in "${started[@]+"${started[@]}"}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  # A launcher asked to end during a download asks the player first, and so would hold the
  # end of a run that failed there: what is left of the run a while later is ended outright.
  local until=$((SECONDS + 30))
  for pid in "${started[@]+"${started[@]}"}"; do
    while kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$until" ]; do sleep 0.1; done
  done
  local left
  for left in $(left_of_run | cut -d' ' -f1); do
    kill -KILL "${left#/proc/}" 2>/dev/null || true
  done
  for pid in "${started[@]+"${started[@]}"}"; do
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf -- "$tmp"
}
trap finish EXIT

fail() {
  echo "$run: FAILED: $*" >&2
  # A run may say more of what it met (its own `on_fail`); that it fails in turn changes nothing.
  if declare -F on_fail > /dev/null; then on_fail >&2 || true; fi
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
  # Without key repeat: on a busy machine the server may look at its timers between a typed
  # key's press and its release, and a key held past the repeat delay types twice. Reached only
  # through the run's network's own abstract socket (-nolisten unix): the socket files in
  # /tmp/.X11-unix are every network's, and a server here, blind to the displays of the others,
  # would pick the number of one of theirs and replace its file.
  Xvfb -displayfd 3 -screen 0 "${1}x24" -nolisten tcp -nolisten unix -ardelay 3600000 \
    > "$tmp/xvfb.log" 2>&1 &
  started+=($!)
  exec 3>&-
  await "X screen" test -s "$tmp/display"
  export DISPLAY=":$(head -n1 "$tmp/display")"
  step "X screen $DISPLAY of $1"
  openbox --startup "touch $tmp/openbox-ready" > "$tmp/openbox.log" 2>&1 &
  started+=($!)
  await "window manager" test -e "$tmp/openbox-ready"
}

# A build folder at $1 whose launcher is a stand-in that waits to be ended (a SIGTERM, which
# scripts/launch hands on), beside $build's network and stand-in Java.
stand_in_build() {
  mkdir -p "$1/app" "$1/devnet"
  ln -s "$build/devnet/devnet" "$1/devnet/devnet"
  ln -s "$build/devnet/devnet_java" "$1/devnet/devnet_java"
  printf '#!/bin/sh\nexec sleep 3600\n' > "$1/app/orteg"
  chmod +x "$1/app/orteg"
}

find_log() { log="$(ls "$data"/OrtegDev/logs/launcher-*.log 2>/dev/null | head -n1)"; [ -n "$log" ]; }
logged() { grep -qF -- "$1" "$log"; }

# The share of a region's pixels that a player reads as one kind of colour: the accent yellow of
# the main button, anything light (letters, or the toolkit's grey), the red of an error or of the
# close button under the pointer, the green of a passed check, or the dark of the page's ground.
declare -A kinds=(
  [accent]='r>0.7 && g>0.55 && b<0.47'
  [light]='r>=0.78 && g>=0.78 && b>=0.78'
  [red]='r>0.6 && g<0.45 && b<0.45'
  [dark]='r<0.16 && g<0.16 && b<0.16'
  [green]='g>0.55 && g>r+0.2 && g>b+0.1'
)
share() {
  local file="$1" kind="$2"
  /usr/bin/convert "$file" -crop "${5}x${6}+$((X + $3))+$((Y + $4))" +repage \
    -fx "(${kinds[$kind]}) ? 1 : 0" -format '%[fx:int(100*mean+0.5)]' info:
}

# A field's frame is a mid grey line on the page's dark well; letters cross a row only here and
# there, so a row that is mostly frame grey is the top of a box.
top_edge() {
  local file="$1"
  /usr/bin/convert "$file" -crop "${4}x${5}+$((X + $2))+$((Y + $3))" +repage \
    -fx '(r>0.16 && r<0.35 && g>0.16 && g<0.35 && b>0.16 && b<0.35) ? 1 : 0' \
    -scale "1x${5}!" -depth 16 txt:- |
    awk -F'[,:() ]+' 'NR > 1 && $3 >= 0.8 * 65535 { print $2; found = 1; exit }
      END { if (!found) print -1 }'
}

# The window's area from its mapping until it first differs from what the screen showed there
# before the launcher started, a sample as fast as the tools take them: each one the same as
# before but the last. The window is mapped while its page paints its first view, off the screen
# until the view is painted: the first change of its place is the window coming onto the screen.
sample_first_view() {
  local samples="$tmp/first-view" n=0 sample changed
  until find_window; do sleep 0.01; done
  eval "$(xdotool getwindowgeometry --shell "$window")"
  echo "$X $Y $WIDTH $HEIGHT" > "$samples/geometry"
  /usr/bin/convert "$samples/screen-before.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage \
    "$samples/before.png"
  while :; do
    n=$((n + 1))
    sample="$samples/$(printf '%04d' "$n").png"
    import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$sample" 2>/dev/null || continue
    changed="$(/usr/bin/compare -metric AE "$samples/before.png" "$sample" null: 2>&1 || true)"
    [ "${changed%% *}" != 0 ] && break
  done
  touch "$samples/painted"
}

# The window's place shows what lay there before the launcher started until the window comes
# onto the screen, and then at once its first view: not one flat colour (the ground a window
# shows before its page has painted, dark or the toolkit's light grey), and no light flood. The
# first changed sample is kept as NAME.
first_view_clean() {
  local name="$1" samples="$tmp/first-view" sample count last colours light
  await "the first view on the screen" test -e "$samples/painted"
  last="$(ls "$samples"/[0-9]*.png | tail -n1)"
  count="$(ls "$samples"/[0-9]*.png | wc -l)"
  colours="$(/usr/bin/identify -format '%k' "$last")"
  if [ "$colours" -le 1 ]; then
    local rgb
    rgb="$(/usr/bin/convert "$last" -format \
      '%[fx:int(255*p{0,0}.r)] %[fx:int(255*p{0,0}.g)] %[fx:int(255*p{0,0}.b)]' info:)"
    fail "the window came onto the screen as a flat rgb($rgb) before its first view ($last)"
  fi
  light="$(X=0 Y=0 share "$last" light 0 0 "$(identify -format %w "$last")" \
    "$(identify -format %h "$last")")"
  [ "$light" -lt 25 ] || fail "the first view is ${light}% light ($last)"
  cp -- "$last" "$shots/$name.png"
  step "$count samples of the window's place from its mapping: unchanged, then the first view"
}

start_launcher() {
  data="$tmp/data"
  out="$tmp/out"
  mkdir -p "$tmp/first-view"
  import -window root "$tmp/first-view/screen-before.png"
  sample_first_view &
  started+=($!)
  TMPDIR="$mark" bash "$here/scripts/launch" "$build" --data "$data" --out "$out" \
    > "$tmp/launch.out" 2> "$tmp/launch.err" &
  launch_pid=$!
  started+=("$launch_pid")
  await "launcher log" find_log
  step "launcher log $log"
}

launch_options=()
start_in_terminal() {
  data="$tmp/data"
  out="$tmp/out"
  mkfifo "$tmp/terminal"
  # The terminal's output is what the run prints, error output included.
  python3 "$here/tests/e2e/terminal.py" "$tmp/launch.err" "$tmp/terminal" \
    env "$@" TMPDIR="$mark" bash "$here/scripts/launch" "$build" --data "$data" --out "$out" \
    "${launch_options[@]+"${launch_options[@]}"}" &
  launch_pid=$!
  started+=("$launch_pid")
  await "launcher log" find_log
  step "launcher log $log, in a terminal of its own"
}
ctrl_c() { echo ctrl-c > "$tmp/terminal"; }

ended_with() {
  await "the run's end" launcher_ended
  local status=0
  wait "$launch_pid" || status=$?
  started=("${started[@]/$launch_pid}")
  [ "$status" -eq "$1" ] || fail "the run ended with code $status, not $1"
  step "the run ended with code $status"
}

# A search meets windows that close while it looks (the toolkit's short-lived ones) and then
# fails with an X error: it is simply asked again.
find_window() {
  window="$(xdotool search --onlyvisible --classname orteg 2>/dev/null | head -n1)" || true
  [ -n "$window" ]
}
# The window is mapped at once but comes onto the screen only once the page has said that its
# first view is painted, or without that after the launcher's bound, as its log tells.
on_screen() {
  find_window && { logged "the page is shown" || logged "the window is shown without it"; }
}
await_window() {
  await "the window on the screen" on_screen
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
