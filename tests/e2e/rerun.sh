#!/usr/bin/env bash
# What a second run leaves alone and what a run leaves behind.
#
# The install: scripts/install, copied with the page's package files into a folder of its own,
# runs with stand-ins for npm and for the Debian package tools (every package present) and a
# registry that cannot be reached. The first run installs the page's packages (from npm's cache,
# saying at once that the registry is out of reach), the second installs nothing, a change of
# package-lock.json installs again, replacing node_modules whole, and a failed install leaves
# the working node_modules as it was.
#
# The session: without a session bus (as in a console or a remote shell), the launcher of the
# development edition starts through scripts/launch, the command of a terminal of its own, on an
# X screen of its own, and shows its sign-in. A second start of the script from the same folder
# brings its minimized window forward through the launcher's own bus and ends with 0 at once.
# Ctrl-C typed into the terminal then ends the run with 130, and no process of it is left:
# neither the launcher, the network, nor the bus, keyring or other services of its session.
#
#   tests/e2e/rerun.sh BUILD
#
# Every wait is on an event (a log line, a process ending), bounded by a limit that only a
# broken run reaches.
set -euo pipefail
run=rerun
build="$(cd "$1" && pwd)"
here="$(cd "$(dirname "$0")/../.." && pwd)"
source "$here/tests/e2e/common.sh"

# --- the install, twice ---------------------------------------------------------------------
repo="$tmp/repo"
tools="$tmp/tools"
mkdir -p "$repo/scripts" "$tools"
cp -- "$here/scripts/install" "$repo/scripts/install"
cp -- "$here/package.json" "$here/package-lock.json" "$repo/"
cat > "$tools/npm" <<'TOOL'
#!/usr/bin/env bash
# npm's stand-in: notes each call; `ci` fills node_modules from the lock, or fails when asked.
echo "npm $*" >> "$NPM_CALLS"
case "$1" in
  config) echo "http://127.0.0.1:9/" ;;
  ci)
    [ ! -e "$NPM_FAIL" ] || { echo "npm ci failed" >&2; exit 1; }
    [ ! -e node_modules ] || { echo "npm ci: node_modules was not empty" >&2; exit 1; }
    mkdir -p node_modules/pinned
    sha256sum package-lock.json > node_modules/pinned/lock ;;
esac
TOOL
cat > "$tools/dpkg-query" <<'TOOL'
#!/usr/bin/env bash
printf 'install ok installed'
TOOL
for tool in sudo apt-get; do
  printf '#!/bin/sh\necho "%s must not run" >&2; exit 1\n' "$tool" > "$tools/$tool"
done
chmod +x "$tools"/*
export NPM_CALLS="$tmp/npm.calls" NPM_FAIL="$tmp/npm.fail"

install() { PATH="$tools:$PATH" bash "$repo/scripts/install" > "$tmp/install.out" 2>&1; }
ci_calls() { grep -c '^npm ci' "$NPM_CALLS" 2>/dev/null || true; }

install || fail "the first install failed: $(cat "$tmp/install.out")"
[ "$(ci_calls)" -eq 1 ] || fail "the first install ran npm ci $(ci_calls) times"
grep -q "cannot be reached" "$tmp/install.out" || fail "no word of the unreachable registry"
grep -q '^npm ci .*--offline' "$NPM_CALLS" || fail "npm ci did not use its cache alone"
[ -f "$repo/node_modules/pinned/lock" ] || fail "no node_modules after the first install"
touch "$repo/node_modules/pinned/mine"
step "the first install ran npm ci once, from the cache"

install || fail "the second install failed: $(cat "$tmp/install.out")"
[ "$(ci_calls)" -eq 1 ] || fail "the second install ran npm ci again"
[ -e "$repo/node_modules/pinned/mine" ] || fail "the second install touched node_modules"
step "the second install ran no npm ci"

printf '\n' >> "$repo/package-lock.json"
touch "$NPM_FAIL"
! install || fail "a failed npm ci passed"
[ -e "$repo/node_modules/pinned/mine" ] || fail "a failed install took node_modules away"
[ -z "$(ls -A "$repo" | grep '^\.npm-stage' || true)" ] || fail "a failed install left its folder"
rm -- "$NPM_FAIL"
install || fail "the install after a lock change failed: $(cat "$tmp/install.out")"
[ "$(ci_calls)" -eq 3 ] || fail "a changed lock ran npm ci $(ci_calls) times in all, not 3"
[ ! -e "$repo/node_modules/pinned/mine" ] || fail "node_modules was not replaced"
(cd "$repo" && sha256sum -c --quiet node_modules/pinned/lock) || fail "not the new lock's packages"
step "a changed lock installs again; a failed install keeps the working node_modules"

# --- the session, ended with the launcher ---------------------------------------------------
start_screen 1280x800
start_in_terminal -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR
await "the sign-in view" logged "view Login Install"
grep -q "a session of its own" "$tmp/launch.err" || fail "the launcher did not get a session"
step "the launcher shows its sign-in in a session of its own"

# The sign-in reaches the credential store, which without a session of the launcher's own
# would start a bus and a keyring daemon that outlive it. Keys typed before the page takes
# them are lost, so an attempt that met no answer, or a refusal of what was left of it, is
# made again.
await_window
account="$(sed -n 's/^devnet: sign-in  \([^ ]*\) \/ \([^,]*\),.*/\1/p' "$out/devnet.out")"
password="$(sed -n 's/^devnet: sign-in  \([^ ]*\) \/ \([^,]*\),.*/\2/p' "$out/devnet.out")"
[ -n "$account" ] && [ -n "$password" ] || fail "the network named no development account"
press_at() { xdotool mousemove --sync --window "$window" "$1" "$2" click 1; }
refusals() { grep -cF "the accounts service refused" "$log" || true; }
answered() { logged "signed in as $account" || [ "$(refusals)" -gt "$1" ]; }
xdotool windowactivate --sync "$window"
for attempt in 1 2 3 4; do
  before="$(refusals)"
  press_at 1000 237  # the nick field
  xdotool key --clearmodifiers ctrl+a
  xdotool type --clearmodifiers --delay 20 -- "$account"
  press_at 1000 323  # the password field
  xdotool key --clearmodifiers ctrl+a
  xdotool type --clearmodifiers --delay 20 -- "$password"
  xdotool key --clearmodifiers Return
  until=$((SECONDS + 30))
  until answered "$before" || [ "$SECONDS" -ge "$until" ]; do sleep 0.1; done
  logged "signed in as $account" && break
done
logged "signed in as $account" || fail "the development account could not sign in"
step "signed in"

# --- a second start from the same folder, with the first window minimized -------------------
viewable() { xwininfo -id "$window" | grep -q 'Map State: IsViewable'; }
hidden() { ! viewable; }
xdotool windowminimize "$window"
await "the window minimized" hidden
second=0
env -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR TMPDIR="$mark" \
  timeout "$limit" bash "$here/scripts/launch" "$build" --data "$tmp/second" \
  > "$tmp/second.out" 2> "$tmp/second.err" || second=$?
[ "$second" -eq 0 ] || fail "the second start ended with $second: $(cat "$tmp/second.err")"
grep -q "already runs from here .*its window is brought forward" "$tmp/second.err" ||
  fail "the second start did not say so: $(cat "$tmp/second.err")"
[ ! -e "$tmp/second" ] || fail "the second start made its data folder"
! grep -q '^devnet: ' "$tmp/second.err" || fail "the second start started a network"
await "the window brought forward" viewable
step "a second start brought the window forward: $(cat "$tmp/second.err")"

# --- Ctrl-C in the terminal, nothing running ----------------------------------------------------
nothing_left() { [ -z "$(left_of_run)" ]; }
ctrl_c
# The launcher, asked with nothing running, ends; the run's code says it was Ctrl-C.
ended_with 130
# The session's services end when its bus does, each a moment later.
until=$((SECONDS + limit))
until nothing_left; do
  [ "$SECONDS" -lt "$until" ] || fail "left running after the launcher ended: $(left_of_run)"
  sleep 0.1
done
step "nothing of the run is left running"
step "passed"
