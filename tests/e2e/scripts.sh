#!/usr/bin/env bash
# What the README's commands answer before they do anything: their options, a missing display
# and a second run; and what a run prints. The scripts run from copies of the repository's
# scripts in folders of their own, with stand-ins for scripts/install, cmake and the other
# programs the scripts go on to (apt-get, npm, ctest, the compilers …) that only note their
# calls, so a script that went on to install or build shows it in the notes; the launcher and the
# network they start are those of BUILD (each copy's build/release is BUILD).
#
#   - `--help` and a wrong option of every script in scripts/: answered at once (nothing
#     installed or built, no display needed), 0 for --help, 2 naming what is wrong.
#   - Without a display, or with one that does not answer: scripts/run ends with 1 before the
#     install, and scripts/launch before the network starts (no password printed), each naming
#     --display.
#   - Runs of scripts/launch one after another with the same --out (with a stand-in launcher
#     that only waits to be ended: what is looked at is the script's own output): each prints
#     its own network's lines, once, and the password printed is the one its account service
#     takes. The network ended by SIGKILL during a run is told in one line of the script's own,
#     without bash's notice of a killed job.
#   - A second scripts/run while one runs (on an X screen of its own with openbox, in the test's
#     session bus as in a desktop session): from the same folder it brings the first window
#     forward and ends with 0, without installing or building; from another folder likewise, by
#     the launcher's name on the session bus; from another folder without that bus it names the
#     network's taken port and ends with 1; and while a run from the same folder still builds it
#     says so and ends with 1. The runs refused from another folder leave no build/run.lock
#     there. SIGTERM then ends the first run with 143, which leaves no build/run.lock either.
#
#   tests/e2e/scripts.sh BUILD
set -euo pipefail
run=scripts
build="$(cd "$1" && pwd)"
here="$(cd "$(dirname "$0")/../.." && pwd)"
source "$here/tests/e2e/common.sh"

calls="$tmp/calls"
: > "$calls"
tools="$tmp/tools"
mkdir -p "$tools"
printf '#!/bin/sh\necho "cmake $*" >> "%s"\n' "$calls" > "$tools/cmake"
chmod +x "$tools/cmake"
export PATH="$tools:$PATH"
# A copy of the scripts in FOLDER whose install and build only note their calls.
copy_of_scripts() {
  mkdir -p "$1/scripts" "$1/build"
  cp -- "$here/scripts/run" "$here/scripts/run-common" "$here/scripts/launch" "$here/scripts/test" \
    "$1/scripts/"
  cp -- "$here/brand.toml" "$1/"
  printf '#!/bin/sh\necho install >> "%s"\n' "$calls" > "$1/scripts/install"
  ln -s "$build" "$1/build/release"
}
copy_of_scripts "$tmp/repo"
nothing_called() { [ ! -s "$calls" ]; }
# Every script, the install included, for the cases of the scripts that scripts/run does not
# start; what they would go on to only notes its call (tee too: the Windows libraries' script
# writes an apt source entry with it, and the cache it would build goes to the test's folder).
mkdir -p "$tmp/every"
cp -r -- "$here/scripts" "$tmp/every/"
for tool in apt-get dpkg-query npm ctest xvfb-run dotnet x86_64-w64-mingw32-g++-posix clang++-19 \
  osslsigncode tee sudo; do
  printf '#!/bin/sh\necho "%s $*" >> "%s"\n' "$tool" "$calls" > "$tools/$tool"
  chmod +x "$tools/$tool"
done
export ORTEG_WINDOWS_DEPS="$tmp/windows-deps"

# --- what is a command ---------------------------------------------------------------------------
# A file of scripts/ with the run bit is a command, which names its interpreter; one without is
# data (the sanitizers' suppressions) or sourced (run-common), and has none.
for file in "$here"/scripts/*; do
  shebang=""
  if [ "$(head -c2 -- "$file")" = '#!' ]; then shebang=1; fi
  if [ -x "$file" ] && [ -z "$shebang" ]; then
    fail "scripts/${file##*/} has the run bit but is no command"
  fi
  if [ ! -x "$file" ] && [ -n "$shebang" ]; then
    fail "scripts/${file##*/} names an interpreter but has no run bit"
  fi
done
step "the files of scripts/ with the run bit are its commands"

# --- options, answered at once ------------------------------------------------------------------
# script | its arguments | exit code | what its output holds
cases=(
  "run|--help|0|usage: scripts/run [--data FOLDER]"
  "run|-h|0|usage: scripts/run [--data FOLDER]"
  "run|--bogus|2|run: unknown option \"--bogus\"; see scripts/run --help"
  "run|--data|2|run: --data needs a value"
  "run|--data x stray|2|run: unexpected argument \"stray\""
  "run|--throttle 0|2|run: --throttle takes KiB a second, from 2 (the launcher gives up a source under 1 KiB/s) to 1048576, not \"0\""
  "run|--throttle 1|2|run: --throttle takes KiB a second, from 2"
  "run|--throttle 2 --help|0|usage: scripts/run"
  "run|--throttle 1048577|2|run: --throttle takes KiB a second"
  "run|--throttle 12k|2|run: --throttle takes KiB a second"
  "run|--game-arg -Dx=1 --help|0|usage: scripts/run"
  "test|--help|0|usage: scripts/test"
  "test|--bogus|2|test: unknown option \"--bogus\": scripts/test takes none"
  "launch|--help|0|usage: scripts/launch BUILD [--data FOLDER]"
  "launch||2|launch: a build folder comes first"
  "launch|--data x|2|launch: a build folder comes first, not \"--data\""
  "launch|build/release --bogus|2|launch: unknown option \"--bogus\""
  "launch|no-such-folder|2|launch: no build folder \"no-such-folder\""
  "install|--help|0|usage: scripts/install"
  "install|--bogus|2|install: unknown option \"--bogus\": scripts/install takes none"
  "tsan|--help|0|usage: scripts/tsan [ctest arguments]"
  "tsan|-R front --bogus|2|tsan: unknown option \"--bogus\"; see scripts/tsan --help"
  "tsan|-R|2|tsan: -R needs a value"
  "tsan|stray|2|tsan: unexpected argument \"stray\""
  "windows-deps|--help|0|usage: prefix=\"\$(scripts/windows-deps)\""
  "windows-deps|--bogus|2|windows-deps: unknown option \"--bogus\": scripts/windows-deps takes none"
  "session-ctest|--help|0|usage: xvfb-run -a dbus-run-session -- bash scripts/session-ctest BUILD"
  "session-ctest||2|session-ctest: a build folder comes first"
  "session-ctest|--bogus|2|session-ctest: a build folder comes first, not \"--bogus\""
  "thread-safety|--help|0|usage: scripts/thread-safety [BUILD]"
  "thread-safety|--bogus|2|thread-safety: unknown option \"--bogus\""
  "thread-safety|build/test stray|2|thread-safety: unexpected argument \"stray\""
  "run-common|--help|0|usage: source \"\$repo/scripts/run-common\""
  "run-common||2|run-common: it is sourced by scripts/run and scripts/launch, not run"
  "authenticode|--help|0|usage: scripts/authenticode FILE [SIGNED]"
  "authenticode||2|authenticode: the file to sign comes first"
  "authenticode|--bogus|2|authenticode: unknown option \"--bogus\""
  "authenticode|a b c|2|authenticode: unexpected argument \"c\""
  "own-network|--help|0|usage: scripts/own-network COMMAND [ARG]..."
  "own-network||2|own-network: a command comes first"
  "own-network|--bogus|2|own-network: unknown option \"--bogus\"; see scripts/own-network --help"
)
for case in "${cases[@]}"; do
  IFS='|' read -r script arguments code said <<< "$case"
  read -ra args <<< "$arguments"
  # scripts/run's own and those it starts run from its copy; the others from the copy of all.
  folder="$tmp/repo"
  if [ "$script" = install ] || [ ! -e "$folder/scripts/$script" ]; then folder="$tmp/every"; fi
  interpreter=bash
  if head -n1 "$folder/scripts/$script" | grep -q python3; then interpreter=python3; fi
  status=0
  (cd "$folder" && env -u DISPLAY -u WAYLAND_DISPLAY TMPDIR="$mark" "$interpreter" \
    "scripts/$script" "${args[@]+"${args[@]}"}" > "$tmp/case.out" 2>&1) || status=$?
  [ "$status" -eq "$code" ] || fail "scripts/$script $arguments ended with $status, not $code: $(cat "$tmp/case.out")"
  grep -qF -- "$said" "$tmp/case.out" || fail "scripts/$script $arguments said: $(cat "$tmp/case.out")"
  nothing_called || fail "scripts/$script $arguments went on: $(cat "$calls")"
done
step "${#cases[@]} cases of options answered before anything ran"

# --- no display ------------------------------------------------------------------------------
# The first display number with no server: its socket is missing.
silent=99
while [ -e "/tmp/.X11-unix/X$silent" ]; do silent=$((silent + 1)); done
# script | its arguments | what its error output holds
cases=(
  "run||run: no display for the launcher's window (DISPLAY is not set): run this in a desktop session, or name an X display with --display, such as --display :0"
  "run|--display :$silent|run: the X display \":$silent\" does not answer: name another with --display"
  "launch|build/release|launch: no display for the launcher's window (DISPLAY is not set)"
  "launch|build/release --display :$silent|launch: the X display \":$silent\" does not answer"
)
for case in "${cases[@]}"; do
  IFS='|' read -r script arguments said <<< "$case"
  read -ra args <<< "$arguments"
  status=0
  (cd "$tmp/repo" && env -u DISPLAY -u WAYLAND_DISPLAY TMPDIR="$mark" bash "scripts/$script" \
    "${args[@]+"${args[@]}"}" > "$tmp/case.out" 2>&1) || status=$?
  [ "$status" -eq 1 ] || fail "scripts/$script $arguments ended with $status: $(cat "$tmp/case.out")"
  [ "$(cat "$tmp/case.out")" = "$said" ] || [ "$script" = launch ] ||
    fail "scripts/$script $arguments said: $(cat "$tmp/case.out")"
  grep -qF -- "$said" "$tmp/case.out" || fail "scripts/$script $arguments said: $(cat "$tmp/case.out")"
  # Nothing started: no network, so no password printed.
  ! grep -q 'devnet' "$tmp/case.out" || fail "scripts/$script $arguments started the network"
  [ -z "$(left_of_run)" ] || fail "scripts/$script $arguments left $(left_of_run)"
  nothing_called || fail "scripts/$script $arguments went on: $(cat "$calls")"
done
step "without a display nothing starts, and --display is named"

start_screen 1280x800

# --- runs one after another with the same --out ----------------------------------------------
# A build folder whose launcher is a stand-in that waits to be ended.
fake="$tmp/fake-build"
stand_in_build "$fake"
# Whether the account service at $1 takes dev's password $2 (given on curl's input, not its
# command line).
signs_in() {
  printf '{"username":"dev","password":"%s","device":{"name":"e2e","os":"linux"}}' "$2" |
    curl -sS -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' \
      --data-binary @- "$1/api/v1/auth/login" | grep -qx 200
}
passwords=()
for round in 1 2 3 4; do
  # Emptied before the run starts: its own redirection empties them only once its process is
  # under way, and until then the wait below would read the last run's lines as this one's.
  : > "$tmp/rerun.out"
  : > "$tmp/rerun.err"
  (TMPDIR="$mark" exec bash "$here/scripts/launch" "$fake" --out "$tmp/rerun-out" \
    > "$tmp/rerun.out" 2> "$tmp/rerun.err") &
  launch_pid=$!
  started+=("$launch_pid")
  printed() { grep -q '^devnet: signed by' "$tmp/rerun.err"; }
  await "the network's lines of run $round" printed
  [ "$(grep -c '^devnet: sign-in' "$tmp/rerun.err")" -eq 1 ] ||
    fail "run $round printed more than one network's lines: $(cat "$tmp/rerun.err")"
  ! grep -q '^devnet: stopping' "$tmp/rerun.err" ||
    fail "run $round printed a network's end: $(cat "$tmp/rerun.err")"
  sign_in="$(sed -n 's/^devnet: sign-in *//p' "$tmp/rerun.err")"
  password="${sign_in#dev / }"
  password="${password%%, invite *}"
  accounts="$(sed -n 's/^devnet: accounts *//p' "$tmp/rerun.err")"
  signs_in "$accounts" "$password" ||
    fail "run $round printed a password its network refuses: $(cat "$tmp/rerun.err")"
  for earlier in "${passwords[@]+"${passwords[@]}"}"; do
    [ "$earlier" != "$password" ] || fail "run $round printed an earlier run's password"
  done
  passwords+=("$password")
  if [ "$round" -lt 4 ]; then
    kill -TERM "$launch_pid"
    ended_with 143
    step "run $round with the same --out printed its own network's password"
  fi
done
# The last run's network ends under it: one line of the script's own says so, and bash's notice
# of a killed job is not printed.
network="$(left_of_run | awk -v program="$fake/devnet/devnet" '$2 == program { print $1 }')"
[ -n "$network" ] || fail "no network of the last run: $(left_of_run)"
kill -KILL "${network#/proc/}"
told() { grep -q '^launch: the stand-in network ended' "$tmp/rerun.err"; }
await "the network's end told" told
kill -TERM "$launch_pid"
ended_with 143
ended_line="launch: the stand-in network ended by signal KILL during the run: the launcher cannot"
grep -qx "$ended_line reach it any more" "$tmp/rerun.err" ||
  fail "the network's end was told so: $(cat "$tmp/rerun.err")"
! grep -q 'Killed' "$tmp/rerun.err" || fail "bash's notice was printed: $(cat "$tmp/rerun.err")"
nothing_left() { [ -z "$(left_of_run)" ]; }
await "nothing of the runs left" nothing_left
step "the network killed during a run: $(grep '^launch: the stand-in' "$tmp/rerun.err")"

# --- a second run ---------------------------------------------------------------------------------
data="$tmp/data"
out="$tmp/out"
(cd "$tmp/repo" && TMPDIR="$mark" exec bash scripts/run --data "$data" --out "$out" \
  > "$tmp/launch.out" 2> "$tmp/launch.err") &
launch_pid=$!
started+=("$launch_pid")
await "launcher log" find_log
await_window
[ "$(grep -c . "$calls")" -eq 3 ] || fail "the first run did not install and build: $(cat "$calls")"
viewable() { xwininfo -id "$window" | grep -q 'Map State: IsViewable'; }
hidden() { ! viewable; }
minimized() { xdotool windowminimize "$window"; await "the window minimized" hidden; }

# FOLDER ENVIRONMENT... | exit code | what its error output holds
second() {
  local folder="$1" code="$2" said="$3" status=0
  shift 3
  (cd "$folder" && env "$@" TMPDIR="$mark" timeout "$limit" bash scripts/run --data "$tmp/second" \
    > "$tmp/second.out" 2> "$tmp/second.err") || status=$?
  [ "$status" -eq "$code" ] || fail "the second run ended with $status, not $code: $(cat "$tmp/second.err")"
  grep -qE -- "$said" "$tmp/second.err" || fail "the second run said: $(cat "$tmp/second.err")"
  [ "$(grep -c . "$calls")" -eq 3 ] || fail "the second run installed or built: $(cat "$calls")"
  [ ! -e "$tmp/second" ] || fail "the second run made its data folder"
  ! grep -q '^devnet: ' "$tmp/second.err" || fail "the second run started a network"
  step "the second run: $(cat "$tmp/second.err")"
}
minimized
second "$tmp/repo" 0 "^run: the launcher already runs from here \(process [0-9]+\): its window is brought forward on display $DISPLAY$"
await "the window brought forward" viewable

# A run refused from another folder leaves nothing in its own.
no_lock_left() {
  [ ! -e "$tmp/other/build/run.lock" ] || fail "the refused run left its build/run.lock"
}
copy_of_scripts "$tmp/other"
minimized
second "$tmp/other" 0 "^run: the launcher already runs on this desktop: its window is brought forward$"
await "the window brought forward" viewable
no_lock_left
second "$tmp/other" 1 "^run: port 18710 of the stand-in network is taken by another program" \
  -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR
no_lock_left

copy_of_scripts "$tmp/building"
printf 'pid 4242\nbuilding\n' > "$tmp/building/build/run.lock"
status=0
(cd "$tmp/building" && TMPDIR="$mark" flock build/run.lock bash scripts/run > "$tmp/second.out" \
  2> "$tmp/second.err") || status=$?
[ "$status" -eq 1 ] || fail "a run beside one building ended with $status: $(cat "$tmp/second.err")"
grep -qx "run: another run from here (process 4242) is building: its window opens when it is done" \
  "$tmp/second.err" || fail "a run beside one building said: $(cat "$tmp/second.err")"
# The lock is the run's that holds it: the refused one leaves it as it was.
grep -qx "pid 4242" "$tmp/building/build/run.lock" || fail "a run beside one building changed its lock"
step "a run beside one building: $(cat "$tmp/second.err")"

kill -TERM "$launch_pid"
ended_with 143
await "nothing of the run left" nothing_left
[ ! -e "$tmp/repo/build/run.lock" ] || fail "the run left its build/run.lock"
step "passed"
