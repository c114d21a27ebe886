#!/usr/bin/env bash
# The launcher on a small screen: on an X screen of its own of 1024 × 640 with a window manager
# (openbox), the development edition starts through scripts/launch with a fresh data folder. Its
# window must come up at 0.8 of 1280 × 800, and the page zoomed with it: the page's "Закрыть",
# pressed at 0.8 of its place on the full-size page, ends the launcher with code 0. The window
# shows nothing light from its mapping until its first view is on the screen; a screenshot is
# kept as BUILD/e2e-shots/small-login.png once the sign-in button shows at its zoomed place, and
# one of the reset form as small-reset.png once its two password boxes are seen to begin on one
# row.
#
#   tests/e2e/small_screen.sh BUILD
#
# Every wait is on an event (a log line, the window appearing, a process ending), bounded by a
# limit that only a broken run reaches.
set -euo pipefail
run="small screen"
build="$(cd "$1" && pwd)"
here="$(cd "$(dirname "$0")/../.." && pwd)"
source "$here/tests/e2e/common.sh"

shots="$build/e2e-shots"
mkdir -p "$shots"
rm -f -- "$shots"/small-*.png

start_screen 1024x640
start_launcher
await "the login view" logged "view Login Install"
await_window
[ "$WIDTH" -eq 1024 ] && [ "$HEIGHT" -eq 640 ] || fail "the window is ${WIDTH}x${HEIGHT}, not 1024x640"

first_view_clean small-first-view

# The screen, kept once "Войти" shows in the accent at 0.8 of its place on the full-size page
# (860, 640, 320 × 30): the page paints a moment after the view line.
shot="$shots/small-login.png"
painted() {
  import -window root "$shot" && [ "$(share "$shot" accent 688 512 256 24)" -ge 80 ]
}
await "the sign-in button at its zoomed place" painted
step "screenshot $shot"

# "Забыли пароль?" opens the reset form, whose two password fields stand side by side: at this
# zoom the first one's label "НОВЫЙ ПАРОЛЬ от 8 знаков" takes two lines, and the two boxes must
# still begin on one row. The form is up once "Сменить пароль и войти" shows in the accent.
xdotool mousemove --sync --window "$window" 917 317 click 1
shot="$shots/small-reset.png"
reset_painted() {
  import -window root "$shot" && [ "$(share "$shot" accent 680 470 270 28)" -ge 80 ]
}
await "the reset form" reset_painted
first="$(top_edge "$shot" 690 370 100 80)"
second="$(top_edge "$shot" 840 370 100 80)"
[ "$first" -ge 0 ] && [ "$first" = "$second" ] ||
  fail "the reset form's password boxes begin at rows $first and $second ($shot)"
step "screenshot $shot: the password boxes side by side both begin at row $((370 + first))"

# "Закрыть" sits at (1257, 29) of the page at full size; zoomed to 0.8 it is at (1006, 23) of
# the window. Only a page zoomed with its window has it there.
xdotool mousemove --sync --window "$window" 1006 23 click 1
await_end
step "passed"
