#!/usr/bin/env bash
# The launcher on a small screen: on an X screen of its own (1024 × 640 unless SCREEN names
# another size) with a window manager (openbox), the development edition starts through
# scripts/launch with a fresh data folder. Its window must come up at the scale that fits the
# screen (the smaller of width / 1280 and height / 800: 0.8 on 1024 × 640, 0.625 on 800 × 600,
# where the whole window must still be on the screen), and the page zoomed with it: the page's
# "Закрыть", pressed at its place on the full-size page times the scale, ends the launcher with
# code 0. The window shows nothing light from its mapping until its first view is on the screen;
# a screenshot is kept as BUILD/e2e-shots/small-WIDTHxHEIGHT-login.png once the sign-in button
# shows at its zoomed place, and on the default screen one of the reset form as
# small-1024x640-reset.png once its two password boxes are seen to begin on one row.
#
#   tests/e2e/small_screen.sh BUILD [SCREEN]
#
# Every wait is on an event (a log line, the window appearing, a process ending), bounded by a
# limit that only a broken run reaches.
set -euo pipefail
screen="${2:-1024x640}"
run="small screen $screen"
build="$(cd "$1" && pwd)"
here="$(cd "$(dirname "$0")/../.." && pwd)"
source "$here/tests/e2e/common.sh"

shots="$build/e2e-shots"
mkdir -p "$shots"
rm -f -- "$shots"/small-"$screen"-*.png

screen_width="${screen%x*}"
screen_height="${screen#*x}"
scale="$(awk -v w="$screen_width" -v h="$screen_height" \
  'BEGIN { s = w / 1280; if (h / 800 < s) s = h / 800; if (s > 1) s = 1; print s }')"
# A length of the full-size page at the window's scale, in whole pixels.
scaled() { awk -v s="$scale" -v n="$1" 'BEGIN { printf "%d", n * s + 0.5 }'; }

start_screen "$screen"
start_launcher
await "the login view" logged "view Login Install"
await_window
want_width="$(scaled 1280)"
want_height="$(scaled 800)"
[ "$WIDTH" -eq "$want_width" ] && [ "$HEIGHT" -eq "$want_height" ] ||
  fail "the window is ${WIDTH}x${HEIGHT}, not ${want_width}x${want_height} (scale $scale)"
[ "$X" -ge 0 ] && [ "$Y" -ge 0 ] && [ $((X + WIDTH)) -le "$screen_width" ] &&
  [ $((Y + HEIGHT)) -le "$screen_height" ] ||
  fail "the window at ${X},${Y} size ${WIDTH}x${HEIGHT} is not all on the screen $screen"

first_view_clean "small-$screen-first-view"

# The screen, kept once "Войти" shows in the accent at its place on the full-size page (860,
# 478, 320 × 30) times the scale: the page paints a moment after the view line.
shot="$shots/small-$screen-login.png"
painted() {
  import -window root "$shot" &&
    [ "$(share "$shot" accent "$(scaled 860)" "$(scaled 478)" "$(scaled 320)" "$(scaled 30)")" -ge 80 ]
}
await "the sign-in button at its zoomed place" painted
step "screenshot $shot"

# On the default screen, "Забыли пароль?" opens the reset form, whose two password fields stand
# side by side: their labels keep to one line each, and the two boxes must begin on one row. The
# rows looked at start below the nick and code boxes above them, whose lower edges are of the same
# grey. The form is up once its button "Сменить пароль и войти" shows in the accent with its top
# above where the sign-in form's "Войти" begins (the two buttons overlap below that), and its link
# "Ко входу" shows in the accent where the sign-in form has its tabs.
if [ "$screen" = 1024x640 ]; then
  xdotool mousemove --sync --window "$window" 918 226 click 1
  shot="$shots/small-$screen-reset.png"
  reset_painted() {
    import -window root "$shot" && [ "$(share "$shot" accent 680 368 270 5)" -ge 80 ] &&
      [ "$(share "$shot" accent 676 82 60 13)" -ge 6 ]
  }
  await "the reset form" reset_painted
  first="$(top_edge "$shot" 690 288 100 65)"
  second="$(top_edge "$shot" 840 288 100 65)"
  [ "$first" -ge 0 ] && [ "$first" = "$second" ] ||
    fail "the reset form's password boxes begin at rows $first and $second ($shot)"
  step "screenshot $shot: the password boxes side by side both begin at row $((288 + first))"
fi

# "Закрыть" sits at (1257, 29) of the page at full size. Only a page zoomed with its window has
# it at that place times the scale.
xdotool mousemove --sync --window "$window" "$(scaled 1257)" "$(scaled 29)" click 1
await_end
step "passed"
