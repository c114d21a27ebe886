#!/usr/bin/env bash
# Ctrl-C in the terminal of the README's run, during a download and with nothing running. On an
# X screen of its own with a window manager, scripts/launch runs as the command of a terminal
# of its own (tests/e2e/terminal.py), as `scripts/run` runs it from a shell, with the network
# sending the build's files slowly (--throttle). Keyboard and pointer sign in as the development
# account and press "Установить"; during the download Ctrl-C is typed into the terminal.
#
# The launcher asks "Прервать загрузку и выйти?" while the download goes on; the network, the
# page's web processes and the launcher are the same processes as before, and the page was not
# loaded again. "Отмена" leaves the download going; once the network's throttle is lifted the
# install ends ("Играть") with no failure. The page's "Закрыть" with nothing running then ends
# the launcher and the run with code 0 (the Ctrl-C answered with "Отмена" leaves no trace in
# it), and nothing of the run is left. (A Ctrl-C that ends the run is e2e.rerun's: 130.)
#
# The throttle (4 KiB/s, a stand-in Java of megabytes) holds the download for far longer than
# the run takes to get there; the steps wait on events (log lines, the screen, processes), each
# bounded by a limit that only a broken run reaches. Screenshots are kept under BUILD/e2e-shots/
# as interrupt-*.png.
#
#   tests/e2e/interrupt.sh BUILD
set -euo pipefail
run=interrupt
build="$(cd "$1" && pwd)"
here="$(cd "$(dirname "$0")/../.." && pwd)"
source "$here/tests/e2e/common.sh"

shots="$build/e2e-shots"
mkdir -p "$shots"
rm -f -- "$shots"/interrupt-*.png

# What a player sees, in the window's own pixels (the page at 1280 × 800).
main_button=(60 596 300 50)
button_shows() { [ "$(share "$1" accent "${main_button[@]}")" -ge 80 ]; }
loading_shows() { [ "$(share "$1" light "${main_button[@]}")" -ge 1 ]; }
# The question: the page dimmed under it (the main button's yellow and light gone) and its
# answer's button ("Выйти") in the accent yellow in the middle of the window. Only the button's
# own place is asked: around it the sky has yellow of its own (lit windows, a sunset), as much
# as a few in a hundred of the area at some hours.
yes_button=(450 440 280 35)
question_shows() {
  [ "$(share "$1" accent "${main_button[@]}")" -le 5 ] &&
    [ "$(share "$1" accent "${yes_button[@]}")" -ge 80 ]
}
no_question_shows() { [ "$(share "$1" accent "${yes_button[@]}")" -le 10 ] && loading_shows "$1"; }
shoot() {  # NAME CHECK
  local file="$shots/interrupt-$1.png" until=$((SECONDS + limit))
  import -window root "$file"
  until "$2" "$file"; do
    [ "$SECONDS" -lt "$until" ] || fail "screenshot $file never showed what $2 asks"
    sleep 0.2
    import -window root "$file"
  done
  step "screenshot $file"
}
shows_now() { import -window root "$tmp/now.png" && "$1" "$tmp/now.png"; }
# The run's processes by their programs, as "PID PROGRAM" lines sorted.
processes() {
  local entry pid name
  left_of_run | while read -r entry _; do
    pid="${entry#/proc/}"
    name="$(cat "/proc/$pid/comm" 2>/dev/null)" || continue
    case "$name" in
      orteg | devnet | WebKit*) echo "$pid $name" ;;
    esac
  done | sort
}
# What a failed run met: the screen, where the focus was, and what the launcher's threads were
# doing (when a debugger is at hand).
on_fail() {
  import -window root "$shots/interrupt-failed.png"
  echo "--- the active window: $(xdotool getactivewindow 2>&1), the focus: $(xdotool getwindowfocus 2>&1)"
  local pid
  pid="$(processes | awk '$2 == "orteg" { print $1; exit }')"
  if [ -n "$pid" ] && command -v gdb > /dev/null; then
    echo "--- the launcher's threads"
    timeout 60 gdb -q -batch -p "$pid" -ex "thread apply all bt 12" 2>&1 | grep -E '^(#|Thread)' | head -n 200
  fi
}
await_line() { await "log line \"$1\"" logged "$1"; }
keys() { xdotool key --clearmodifiers "$@"; }
press_at() { xdotool mousemove --sync --window "$window" "$1" "$2" click 1; }

# --- the run in its terminal, the sign-in ----------------------------------------------------
start_screen 1600x1000
launch_options=(--throttle 4)
start_in_terminal
await_window
await_line "view Login Install"
account="$(sed -n 's/^devnet: sign-in  \([^ ]*\) \/ \([^,]*\),.*/\1/p' "$out/devnet.out")"
password="$(sed -n 's/^devnet: sign-in  \([^ ]*\) \/ \([^,]*\),.*/\2/p' "$out/devnet.out")"
network="$(sed -n 's/^devnet: throttle .*(kill -USR1 \([0-9]*\))$/\1/p' "$out/devnet.out")"
[ -n "$account" ] && [ -n "$password" ] || fail "the network named no development account"
[ -n "$network" ] || fail "the network named no throttle"

# The nick field holds light letters (its placeholder is grey): two of the nick's at least.
nick_box=(850 318 200 32)
nick_typed() { [ "$(share "$1" light "${nick_box[@]}")" -ge 1 ]; }
# Keys typed before the page takes them are lost: an attempt that met no answer, or a refusal of
# what was left of it, is made again.
refusals() { grep -cF "the accounts service refused" "$log" || true; }
answered() { logged "signed in as $account" || [ "$(refusals)" -gt "$1" ]; }
for attempt in 1 2 3 4; do
  before="$(refusals)"
  # Brought forward at each attempt: on a busy machine the window manager may give the focus
  # elsewhere after the window came, and the keys would go there.
  xdotool windowactivate --sync "$window" 2>/dev/null || true
  step "attempt $attempt at the sign-in; the active window is $(xdotool getactivewindow 2>/dev/null || echo none)"
  # The nick's keys were seen lost on a busy machine while the password's, typed next, went in:
  # the nick is typed again until its letters show in the field.
  for try in 1 2 3 4 5; do
    press_at 1000 237  # the nick field
    keys ctrl+a
    xdotool type --clearmodifiers --delay 20 -- "$account"
    sleep 0.3
    shows_now nick_typed && break
  done
  press_at 1000 323  # the password field
  keys ctrl+a
  xdotool type --clearmodifiers --delay 20 -- "$password"
  keys Return
  until=$((SECONDS + 30))
  until answered "$before" || [ "$SECONDS" -ge "$until" ]; do sleep 0.1; done
  logged "signed in as $account" && break
  import -window root "$shots/interrupt-signin-$attempt.png" || true
done
logged "signed in as $account" || fail "the development account could not sign in"
await_line "the player is asked once to link a Telegram"
put_off() { keys Escape; sleep 0.5; shows_now button_shows; }
await "the main screen" put_off

# --- the download, and Ctrl-C during it --------------------------------------------------------
press_at 100 621  # "Установить"
await_line "view Main Load «Загрузка»"
shoot loading loading_shows

before="$(processes)"
grep -q ' orteg$' <<< "$before" || fail "no launcher among the run's processes: $before"
grep -q ' devnet$' <<< "$before" || fail "no network among the run's processes: $before"
grep -q ' WebKitWebProces' <<< "$before" || fail "no web process among the run's processes: $before"
step "the run's processes: $(paste -sd' ' <<< "$before")"
# Every one of them still the same process (the engine may start others meanwhile).
same_processes() {
  local pid name
  while read -r pid name; do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$name" ] || return 1
  done <<< "$before"
}
downloading() { ! logged "the files are ready" && ! logged " failure "; }

ctrl_c
shoot question question_shows
downloading || fail "the download did not go on under the question"
same_processes || fail "a process of the run ended after Ctrl-C: $before, now $(processes)"
logged "the page's process ended" && fail "the page's process ended after Ctrl-C"
step "Ctrl-C asked the question; the download, the network and the page went on"

# "Отмена": the focus is on it when the question comes; Escape answers the same, and is pressed
# until the question is gone (a key the page took before it drew the question is lost).
# The window is brought forward first: on a busy machine the window manager may have moved the
# focus while the question came.
answer_no() {
  xdotool windowactivate --sync "$window" 2>/dev/null || true
  keys Escape; sleep 0.5; shows_now no_question_shows
}
await "the question gone" answer_no
shoot cancelled no_question_shows
downloading || fail "the download did not go on after \"Отмена\""
same_processes || fail "a process of the run ended after \"Отмена\": $before, now $(processes)"

kill -USR1 "$network"
await_line "the files are ready"
await_line "view Main Play «Играть»"
shoot ready button_shows
! logged " failure " || fail "the launcher log holds a failure"
logged "the page's process ended" && fail "the page's process ended during the run"
same_processes || fail "a process of the run ended during the install: $before, now $(processes)"
step "after \"Отмена\" the download went on and the install ended"

# --- "Закрыть" with nothing running -----------------------------------------------------------
# The question's "Отмена" answered the Ctrl-C: the run's end is the player's close, not that.
xdotool windowactivate --sync "$window" 2>/dev/null || true
press_at 1257 29  # "Закрыть"
ended_with 0
nothing_left() { [ -z "$(left_of_run)" ]; }
await "nothing of the run left" nothing_left
grep -q '^devnet: stopping' "$out/devnet.out" || fail "the network was not stopped"
step "passed"
