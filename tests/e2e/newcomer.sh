#!/usr/bin/env bash
# A newcomer's run, end to end: on an X screen of its own with a window manager (openbox), the
# launcher of the development edition starts through scripts/launch exactly as the README's
# scripts/run starts it (the published game as it comes; only a fresh data folder); keyboard and
# pointer alone (xdotool) sign in as the stand-in network's development account (first with a
# wrong password), install, play, save the support report through the system's save dialog into
# the run's own folder, and press "Закрыть". What happened is read from the launcher
# log, the network's request log and the stand-in game's output. The window's area is sampled
# from its mapping: it shows what lay there before until it shows the first view.
# Screenshots of the screen are kept under BUILD/e2e-shots/, each once a region of it shows what
# a player must see there.
#
#   tests/e2e/newcomer.sh BUILD
#
# Every wait is on an event (a log line, a window becoming visible or hidden, a process ending),
# bounded by a limit that only a broken run reaches.
set -euo pipefail
run=e2e
build="$(cd "$1" && pwd)"
here="$(cd "$(dirname "$0")/../.." && pwd)"
source "$here/tests/e2e/common.sh"

shots="$build/e2e-shots"
mkdir -p "$shots"
rm -f -- "$shots"/[0-9][0-9]-*.png

shot_number=0
# A region of the window (its own pixels) and how much of it must be of a kind of colour.
shows() {  # FILE KIND X Y W H LEAST
  [ "$(share "$1" "$2" "$3" "$4" "$5" "$6")" -ge "$7" ]
}
at_most() {  # FILE KIND X Y W H MOST
  [ "$(share "$1" "$2" "$3" "$4" "$5" "$6")" -le "$7" ]
}
# What a player sees in each screenshot. The places are the page's at 1280 × 800.
main_button=(60 596 300 50)
login_shows() { shows "$1" accent 860 478 320 30 80; }                  # "Войти"
# The refusal's line opens below the password field, and "Войти" moves down by its height.
refusal_shows() { shows "$1" accent 860 500 320 30 80 && shows "$1" red 840 331 190 80 1; }
button_shows() { shows "$1" accent "${main_button[@]}" 80; }             # "Установить", "Играть"
# The loading bar's label, light over the bar; a quick install may already show "Играть".
loading_shows() { shows "$1" light "${main_button[@]}" 1 || button_shows "$1"; }
# The window is gone: its area shows the bare screen.
hidden_shows() { shows "$1" dark 0 0 "$WIDTH" "$HEIGHT" 99; }
# The settings sheet's own box: its title in light letters and the memory slider's accent fill,
# over the main button, which shows no accent any more.
settings_shows() {
  shows "$1" light 437 110 60 30 10 && shows "$1" accent 450 272 180 18 10 &&
    at_most "$1" accent "${main_button[@]}" 1
}
close_shows() { button_shows "$1" && shows "$1" red 1240 8 34 40 60; }   # "Закрыть" under the pointer

# A screenshot of the X screen, taken again until CHECK holds for it (the page paints a moment
# after the event awaited, and a sheet fades in).
shoot() {  # NAME CHECK
  shot_number=$((shot_number + 1))
  local file
  file="$shots/$(printf '%02d' "$shot_number")-$1.png"
  local until=$((SECONDS + limit))
  import -window root "$file"
  until "$2" "$file"; do
    [ "$SECONDS" -lt "$until" ] || fail "screenshot $file never showed what $2 asks"
    sleep 0.2
    import -window root "$file"
  done
  echo "e2e: screenshot $file"
}

# --- the screen, the window manager and the launcher ------------------------------------------
start_screen 1600x1000
start_launcher
await_line() { await "log line \"$1\"" logged "$1"; }

await_window
[ "$WIDTH" -eq 1280 ] && [ "$HEIGHT" -eq 800 ] || fail "the window is ${WIDTH}x${HEIGHT}, not 1280x800"
# The window comes onto the screen only once the page has painted its first view: its place
# shows what lay there before until it shows that view.
logged "view " || fail "the window came onto the screen before the first view"
first_view_clean 00-first-view
# The window names the program's icon for the task bar at every size up to 128 (the toolkit
# leaves out the 256 one, which would not fit in one request).
icons="$(xprop -id "$window" _NET_WM_ICON | grep -o 'Icon ([0-9]* x [0-9]*)' | tr '\n' ' ')"
for size in 16 24 32 48 64 128; do
  case "$icons" in *"Icon ($size x $size)"*) ;; *) fail "the window's icon has no $size × $size: $icons" ;; esac
done
step "the window's icon: $icons"

# Input goes through the X server's test extension to the focused window, as a person's would
# (events sent to a window directly are marked as sent and the toolkit ignores them). Pointer
# places are in the window's own pixels (the page at 1280x800).
press_at() { xdotool mousemove --sync --window "$window" "$1" "$2" click 1; }
keys() { xdotool key --clearmodifiers "$@"; }
type_text() { xdotool type --clearmodifiers --delay 20 -- "$1"; }

# --- sign in: first a refusal, then the development account -------------------------------
await_line "view Login Install"
shoot login login_shows

account="$(sed -n 's/^devnet: sign-in  \([^ ]*\) \/ \([^,]*\),.*/\1/p' "$out/devnet.out")"
password="$(sed -n 's/^devnet: sign-in  \([^ ]*\) \/ \([^,]*\),.*/\2/p' "$out/devnet.out")"
[ -n "$account" ] && [ -n "$password" ] || fail "the network named no development account"

# Each field is pressed and its text replaced whole: on a busy machine the page may take keys only
# a moment after it is drawn, and keys typed before are lost, so an attempt retypes both fields.
fill_in() {
  press_at 1000 237  # the nick field
  keys ctrl+a
  type_text "$account"
  press_at 1000 323  # the password field
  keys ctrl+a
  type_text "$1"
  keys Return
}
refusals() { grep -cF "the accounts service refused" "$log" || true; }
refused() { [ "$(refusals)" -gt 0 ]; }
xdotool windowactivate --sync "$window"
# A form whose keys were all lost is not sent at all: the wrong password is typed again until
# the service has refused it.
for attempt in 1 2 3; do
  fill_in "not-$password"
  until=$((SECONDS + 30))
  until refused || [ "$SECONDS" -ge "$until" ]; do sleep 0.1; done
  refused && break
done
refused || fail "the wrong password was never refused"
shoot login-refused refusal_shows

# The form takes keys again only once the page has drawn the refusal, which comes a moment after
# the log line; an attempt whose keys were lost meets another refusal and is made again.
answered() { logged "signed in as $account" || [ "$(refusals)" -gt "$1" ]; }
for attempt in 1 2 3; do
  before="$(refusals)"
  fill_in "$password"
  await "an answer to the sign-in" answered "$before"
  logged "signed in as $account" && break
done
logged "signed in as $account" || fail "the development account could not sign in"
await_line "view Main Install"
# A newcomer is asked once to link a Telegram; Escape puts it off ("Не сейчас"). A key the page
# took before it drew the question is lost, so Escape is pressed until the main button shows.
await_line "the player is asked once to link a Telegram"
button_shows_now() { import -window root "$tmp/now.png" && button_shows "$tmp/now.png"; }
put_off() { keys Escape; sleep 0.5; button_shows_now; }
await "the main screen" put_off

# The page's main button (install, then play) is drawn in the accent yellow once the main
# screen is up; the pointer presses it there.
button_x=100
button_y=621
shoot main button_shows

# --- install ------------------------------------------------------------------------------
press_at "$button_x" "$button_y"
await_line "view Main Load"
shoot loading loading_shows
await_line "the files are ready"
await_line "view Main Play"
shoot play button_shows

# --- play: the launcher minimizes while the game runs and comes back when it ends ---------
# The published game ends once it has read its ticket; it is kept open by an argument file in
# its working folder, the installed game's own folder, which the published build leaves alone.
game_end="$tmp/game-end"
game_folder="$(ls -d "$data"/OrtegDev/game/instances/*/game | head -n1)"
[ -d "$game_folder" ] || fail "the install made no game folder"
printf -- '-Dstandin.play_until=%s\n' "$game_end" > "$game_folder/standin.args"
viewable() { xwininfo -id "$window" | grep -q 'Map State: IsViewable'; }
hidden() { ! viewable; }
press_at "$button_x" "$button_y"
await_line "the game started"
await "the window minimized" hidden
shoot game-running hidden_shows
touch "$game_end"
await_line "the game ended"
await "the window back" viewable
shoot main-after-game button_shows

# --- settings, then the page's "Закрыть" ---------------------------------------------------
press_at 1057 29  # the gear
shoot settings settings_shows
# "Компьютер": after the install and the game the computer checks ran again, so the build's
# Java shows its green tick there, not the grey mark of a check skipped as not installed.
press_at 236 276
java_checked() { shows "$1" green 432 542 24 24 2; }
shoot checks java_checked

# --- the support report: "Собрать отчёт для поддержки", saved through the system's dialog -------
# The line "Сохранён: … Показать" is drawn under the checks, light letters (the path and the link)
# where the sheet's note stands in grey before; the sheet's body scrolls to show it whole, above
# the panel's bottom edge, where nothing light may run over or under the edge.
saved_line=(437 672 642 16)
panel_edge=(437 711 642 8)
report_saved_shows() {
  shows "$1" light "${saved_line[@]}" 3 && at_most "$1" light "${panel_edge[@]}" 0
}
at_most "$shots/$(printf '%02d' "$shot_number")-checks.png" light "${saved_line[@]}" 0 ||
  fail "the place of the saved report's line shows light letters before the report"
report="$tmp/support-report.zip"
# The dialog is a window of its own titled with the program's name, over the launcher's.
dialog=""
find_dialog() {
  local id
  for id in $(xdotool search --onlyvisible --name '^Ортег$' 2>/dev/null || true); do
    [ "$id" != "$window" ] && { dialog="$id"; return 0; }
  done
  return 1
}
dialog_gone() { ! xwininfo -id "$dialog" 2>/dev/null | grep -q 'Map State: IsViewable'; }
press_at 766 651  # "Собрать отчёт для поддержки"
await "the save dialog" find_dialog
step "the save dialog $dialog"
# The name field has the keys from the start, its suggested name selected; keys typed before the
# dialog takes them are lost, so the path is typed again over whatever the field holds until
# the dialog closes.
for attempt in 1 2 3; do
  xdotool windowactivate --sync "$dialog" 2>/dev/null || true
  keys ctrl+a
  type_text "$report"
  keys Return
  until=$((SECONDS + 30))
  until dialog_gone || [ "$SECONDS" -ge "$until" ]; do sleep 0.1; done
  dialog_gone && break
done
dialog_gone || fail "the save dialog never took the path $report"
await_line "the report is saved: $report, "
[ -s "$report" ] || fail "the report $report is missing or empty"
python3 -c 'import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None and z.namelist(), "a broken or empty zip"
    print(len(z.namelist()), "files")' "$report" > "$tmp/report.files" ||
  fail "the report $report is not a whole zip"
step "the report: $(cat "$tmp/report.files")"
shoot report-saved report_saved_shows

keys Escape
await "the main button" button_shows_now
xdotool mousemove --sync --window "$window" 1257 29  # over "Закрыть"
shoot quit close_shows
xdotool click 1
await_end

# --- what happened ---------------------------------------------------------------------------
# The views in the order of the run (the first line of each kind, as the log keeps them).
order=("view Login Install" "the accounts service refused" "signed in as $account"
       "view Main Install" "work: Install" "view Main Load" "the files are ready"
       "view Main Play" "work: Play" "the game started" "view Main Ingame" "the game ended")
previous=0
for line in "${order[@]}"; do
  at="$(grep -nF -- "$line" "$log" | head -n1 | cut -d: -f1)"
  [ -n "$at" ] && [ "$at" -gt "$previous" ] || fail "\"$line\" is not where the run puts it"
  previous="$at"
done
# The main button's labels from the start of a work to the line TO, as the log keeps the views,
# each run of one label once, joined by "|".
labels() {  # FROM TO
  awk -v from="$1" -v to="$2" 'index($0, from) { on = 1 } on && / view Main / { print }
    on && index($0, to) { exit }' "$log" |
    sed -e 's/.* view Main [A-Za-z]* «//' -e 's/».*//' | uniq | paste -sd'|'
}
# The install shows each of its steps once, in order, and never goes back to an earlier one.
install_labels="$(labels "work: Install" "view Main Play")"
[ "$install_labels" = "Проверка файлов|Загрузка|Подготовка|Играть" ] ||
  fail "the install's button went $install_labels"
step "the install's button: $install_labels"
# The play likewise never shows a label again once another has followed it.
play_labels="$(labels "work: Play" "view Main Ingame")"
again="$(printf '%s\n' "$play_labels" | tr '|' '\n' | sort | uniq -d)"
[ -z "$again" ] || fail "the play's button went back to \"$again\": $play_labels"
case "$play_labels" in *"Запуск|В игре") ;; *) fail "the play's button went $play_labels" ;; esac
step "the play's button: $play_labels"

# The computer checks, run by themselves before the install, ran again after it: what they said
# of the build's Java ("not installed yet") is not left standing.
ready_at="$(grep -nF "the files are ready" "$log" | head -n1 | cut -d: -f1)"
awk -v at="$ready_at" 'NR > at && /the checks of the computer: /' "$log" | grep -q . ||
  fail "the computer checks did not run again after the install"

! grep -q ' failure ' "$log" || fail "the launcher log holds a failure"
! grep -q "the page's command .* was refused\|the page sent a command" "$log" ||
  fail "the launcher refused a command of the page"

# The network saw the ticket issued and released, after a heartbeat or none.
requests="$out/requests.log"
grep -q '^accounts POST /api/v1/launch/ticket$' "$requests" || fail "no ticket was issued"
grep -q '^accounts POST /api/v1/launch/release$' "$requests" || fail "the ticket was not released"

# The game got the ticket on its input (only its digest and length are printed), and ended.
game_log="$(sed -n 's/.*the game started: process [0-9]*, its output \(.*\)$/\1/p' "$log")"
game_pid="$(sed -n 's/.*the game started: process \([0-9]*\),.*/\1/p' "$log")"
[ -f "$game_log" ] || fail "the game's output $game_log is missing"
ticket="$(sed -n 's/^standin ticket //p' "$game_log")"
[ -n "$ticket" ] || fail "the game read no ticket"
case "$ticket" in *'"bytes":0,'*) fail "the game's ticket was empty: $ticket" ;; esac
grep -qF "$password" "$game_log" && fail "the game's output holds the password"
! kill -0 "$game_pid" 2>/dev/null || fail "the game (process $game_pid) still runs"
step "ticket $ticket"
step "passed"
