#!/usr/bin/env bash
# The README's run killed outright: nothing of it outlives its script. On an X screen of its own
# with a window manager, without a session bus (so the run starts a private bus and a keyring of
# its own too), scripts/launch starts the stand-in network and the launcher, whose window comes
# with its page's web processes; then the run is killed by SIGKILL:
#
#   - the script alone (the out-of-memory killer, `kill -9`),
#   - the script's whole process group (`timeout -s KILL`, a CI job's end),
#   - the script and its watcher (the run's own end never comes; what it started still runs).
#
# In the first two cases the run ends at once without the script: no process of the run is
# left, the network's ports are free again, its folder in the temporary folder and the lock
# build/run.lock are gone. In the last the next run ends what is left of the killed one, removes
# its folder and starts, on the same ports; folders in the temporary folder that are not
# provably a killed run's own (a run still going, no owner named, a link, another user's) stay
# as they were, and a process a stale list names with another start time is not touched. So does
# the next end-to-end run with the folder of one that CTest's time-out killed.
#
#   tests/e2e/killed.sh BUILD
#
# Every wait is on an event (a log line, a window, a process ending), bounded by a limit that
# only a broken run reaches.
set -euo pipefail
run=killed
build="$(cd "$1" && pwd)"
here="$(cd "$(dirname "$0")/../.." && pwd)"
source "$here/tests/e2e/common.sh"

ports=(18710 18711 18712 18713 18714 18715)
port_taken() { (exec 3<> "/dev/tcp/127.0.0.1/$1") 2> /dev/null; }
taken_ports() {
  local port
  for port in "${ports[@]}"; do
    if port_taken "$port"; then printf '%s ' "$port"; fi
  done
}
folders_of_runs() { compgen -G "$mark/orteg-launch-*" || true; }
# The run's processes by their programs (the launch scripts are bash), as one line.
programs() {
  local entry pid
  left_of_run | while read -r entry _; do
    pid="${entry#/proc/}"
    cat "/proc/$pid/comm" 2>/dev/null || true
  done | sort | uniq -c | awk '{ printf "%s×%s ", $2, $1 }'
}
nothing_left() { [ -z "$(left_of_run)" ]; }
await_nothing_left() {
  local until=$((SECONDS + limit))
  until nothing_left; do
    [ "$SECONDS" -lt "$until" ] || fail "$1 still running ${limit}s later: $(programs)"
    sleep 0.1
  done
}
lock="$here/build/run.lock"

# A run up to its window, in the session of its own it makes without a desktop's bus. Its
# processes must be all there before it is killed: the point is that they are left otherwise.
# HOW is "alone" (a process of the test's group) or "group" (the leader of a group of its own).
start_run() {
  local how="$1"
  data="$tmp/data-$how"
  out="$tmp/out-$how"
  rm -f -- "$tmp/launch.err"
  local launcher=(env -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR TMPDIR="$mark" bash
    "$here/scripts/launch" "$build" --data "$data" --out "$out")
  if [ "$how" = group ]; then launcher=(setsid "${launcher[@]}"); fi
  "${launcher[@]}" > "$tmp/launch.out" 2> "$tmp/launch.err" &
  launch_pid=$!
  started+=("$launch_pid")
  await "launcher log" find_log
  await_window
  local all
  all="$(programs)"
  for program in bash orteg devnet dbus-daemon gnome-keyring-d WebKitWebProces; do
    grep -q "\b$program×" <<< "$all" || fail "no $program among the run's processes: $all"
  done
  [ -n "$(taken_ports)" ] || fail "the network holds none of its ports"
  [ -n "$(folders_of_runs)" ] || fail "the run made no folder in the temporary folder"
  step "the run: $all; ports $(taken_ports)"
}
# The run's end without its script: the script was killed, and nothing of it is left.
gone_without_script() {
  local status=0
  wait "$launch_pid" || status=$?
  started=("${started[@]/$launch_pid}")
  [ "$status" -eq 137 ] || fail "the script ended with $status, not by SIGKILL"
  await_nothing_left "the run's processes were"
  local taken folders
  taken="$(taken_ports)"
  [ -z "$taken" ] || fail "ports still taken after the run: $taken"
  folders="$(folders_of_runs)"
  [ -z "$folders" ] || fail "the run's folder was left: $folders"
  [ ! -e "$lock" ] || fail "the run's lock was left: $lock"
  step "$1: no process, port, folder or lock of the run left"
}

start_screen 1280x800

# --- the script alone, and its process group, killed ------------------------------------------
start_run alone
kill -KILL "$launch_pid"
gone_without_script "the script killed alone"

start_run group
kill -KILL -- "-$launch_pid"
gone_without_script "the script's process group killed"

# --- the script and its watcher killed: the next run ends what is left ---------------------------
start_run watcher
watcher="$(left_of_run | awk '/watch_run/ { sub("/proc/", "", $1); print $1 }')"
[ -n "$watcher" ] || fail "no watcher among the run's processes: $(left_of_run)"
kill -KILL "$launch_pid" $watcher
wait "$launch_pid" || true
started=("${started[@]/$launch_pid}")
stale="$(folders_of_runs)"
[ -n "$stale" ] || fail "the killed run's folder is gone before the next run"
[ -n "$(taken_ports)" ] || fail "the killed run's network ended by itself"
step "the script and its watcher killed: $(programs)left; ports $(taken_ports)"

# Folders the next run must leave alone, each with a file of its own inside, and a process that
# a stale list names with another start time.
ns="$(readlink /proc/self/ns/pid)"
start_time() { read -ra f <<< "$(sed 's/.*) //' "/proc/$1/stat")"; echo "${f[19]}"; }
mkdir "$mark/orteg-launch-living"
echo "$$ $(start_time $$) $ns" > "$mark/orteg-launch-living/owner"
mkdir "$mark/orteg-launch-nobody"
mkdir -p "$tmp/outside"
echo "999999999 1 $ns" > "$tmp/outside/owner"
ln -s "$tmp/outside" "$mark/orteg-launch-linked"
mkdir "$mark/orteg-launch-theirs"
echo "999999999 1 $ns" > "$mark/orteg-launch-theirs/owner"
chown nobody "$mark/orteg-launch-theirs"
mkdir "$mark/orteg-launch-reused"
echo "999999999 1 $ns" > "$mark/orteg-launch-reused/owner"
TMPDIR="$mark" sleep 3600 &
bystander=$!
started+=("$bystander")
echo "group $bystander 1" > "$mark/orteg-launch-reused/started"
for folder in living nobody theirs; do touch "$mark/orteg-launch-$folder/kept"; done
touch "$tmp/outside/kept"

# The next run, with a stand-in launcher that waits to be ended (what is looked at is the
# script's): it starts on the network's ports, so what held them is gone.
fake="$tmp/fake-build"
stand_in_build "$fake"
: > "$tmp/next.err"
TMPDIR="$mark" bash "$here/scripts/launch" "$fake" --out "$tmp/next-out" > /dev/null \
  2> "$tmp/next.err" &
launch_pid=$!
started+=("$launch_pid")
network_up() { grep -q '^devnet: signed by' "$tmp/next.err"; }
await "the next run's network" network_up
[ ! -e "$stale" ] || fail "the next run left the killed run's folder $stale"
for program in orteg gnome-keyring-d dbus-daemon WebKitWebProces; do
  ! grep -q "\b$program×" <<< "$(programs)" ||
    fail "the next run left the killed run's $program: $(programs)"
done
for folder in living nobody theirs; do
  [ -e "$mark/orteg-launch-$folder/kept" ] || fail "the next run removed orteg-launch-$folder"
done
[ -L "$mark/orteg-launch-linked" ] && [ -e "$tmp/outside/kept" ] ||
  fail "the next run followed or removed the link orteg-launch-linked"
kill -0 "$bystander" || fail "the next run ended a process a stale list named by its number only"
step "the next run ended the killed one's processes and folder, and left the others alone"
kill -TERM "$launch_pid"
ended_with 143

# An end-to-end run killed by CTest's time-out leaves its own folder (the killed run's folder in
# it): the next run removes it, and leaves one whose run still goes.
mkdir "$mark/orteg-e2e-killed" "$mark/orteg-e2e-living"
echo "999999999 1 $ns" > "$mark/orteg-e2e-killed/owner"
echo "$$ $(start_time $$) $ns" > "$mark/orteg-e2e-living/owner"
mkdir "$mark/orteg-e2e-killed/run"
touch "$mark/orteg-e2e-living/kept"
TMPDIR="$mark" ORTEG_E2E_NETWORK=own run=next here="$here" build="$build" \
  bash -c 'source "$here/tests/e2e/common.sh"; step "its folder $tmp"' ||
  fail "a next end-to-end run did not start"
[ ! -e "$mark/orteg-e2e-killed" ] || fail "the next end-to-end run left a killed run's folder"
[ -e "$mark/orteg-e2e-living/kept" ] || fail "the next end-to-end run removed a running one's folder"
[ "$(compgen -G "$mark/orteg-e2e-*")" = "$mark/orteg-e2e-living" ] ||
  fail "the next end-to-end run left its own folder: $(compgen -G "$mark/orteg-e2e-*")"
step "the next end-to-end run removed a killed one's folder"
kill -KILL "$bystander"
wait "$bystander" 2>/dev/null || true
started=("${started[@]/$bystander}")
await_nothing_left "the runs' processes were"
[ ! -e "$lock" ] || fail "the run's lock was left: $lock"
step "passed"
