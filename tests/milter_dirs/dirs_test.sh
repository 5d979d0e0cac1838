#!/usr/bin/env bash
# trailmarker-milter-dirs, run as root, while another user (nobody) plants
# symbolic links at the name of the socket's directory and removes them
# again as fast as it can:
#
#  - where that user owns the parent (allowed: the parent may be the milter
#    user's), and in a sticky directory of root's, the link is never
#    followed: a directory of root's that the link points at keeps its
#    owner and mode, run after run, while the runs that win the race make
#    the directory nobody:nogroup 0750;
#  - a parent that others can write, and a way through a link of another
#    user's, are refused with the reason, and nothing is made;
#  - the spool directory is made with its missing parents, an existing
#    socket directory is left alone.
#
#   dirs_test.sh HELPER
#
# Runs when CI=true or TRAILMARKER_DIRS_TEST=1, as root (otherwise it exits
# with 77, which CTest reports as skipped).  Each race is bounded by a count
# of runs and by time.
set -euo pipefail
exec </dev/null

source "$(dirname "$0")/../support/machine_test.sh"
machine_test_gate TRAILMARKER_DIRS_TEST "runs trailmarker-milter-dirs as root under /tmp" \
  "the helper gives directories to another user"
[ $# -eq 1 ] || { echo "usage: $0 HELPER" >&2; exit 2; }
helper=$(realpath "$1")
readonly runs=150 seconds=10
user=nobody
group=$(id -gn "$user")

fail() { echo "FAIL: $*" >&2; exit 1; }

tmp=$(mktemp -d)
attacker=
cleanup() {
  [ -z "$attacker" ] || { kill "$attacker" 2>/dev/null; wait "$attacker" 2>/dev/null; } || true
  rm -rf "$tmp"
}
trap cleanup EXIT
chmod 755 "$tmp"
# What a followed link would hand over: a directory of root's.
target=$tmp/target
mkdir -m 755 "$target"
readonly target_state="root:root 755"

# helper_for SOCKET_DIR - runs the helper for a socket in SOCKET_DIR, its
# messages in $tmp/helper.err
helper_for() {
  MILTER_USER=$user MILTER_SOCKET=unix:$1/milter.sock MILTER_SPOOL=$tmp/spool/a/b \
    "$helper" 2>"$tmp/helper.err"
}
target_unchanged() {
  local state
  state=$(stat -c '%U:%G %a' "$target")
  [ "$state" = "$target_state" ] || fail "$1: the link was followed: $target is now $state"
  [ -z "$(ls -A "$target")" ] || fail "$1: something was made in $target: $(ls -A "$target")"
}

# plant DIR - in the background as $user: a link to $target at DIR, removed
# again, over and over
plant() {
  setpriv --reuid="$user" --regid="$group" --clear-groups -- /bin/sh -c '
    while :; do ln -sT "$1" "$2"; rm -f "$2"; done' planter "$target" "$1" 2>/dev/null &
  attacker=$!
}
stop_planting() {
  kill "$attacker"
  wait "$attacker" 2>/dev/null || true
  attacker=
}

# race NAME PARENT EXPECT - the helper run again and again for PARENT/sock
# while links are planted there; EXPECT is "made" (some runs make the
# directory, the others leave the planted link alone) or a reason every run
# must give
race() {
  local name=$1 parent=$2 expect=$3 made=0 i state end=$((SECONDS + seconds))
  plant "$parent/sock"
  for ((i = 1; i <= runs && SECONDS < end; i++)); do
    rm -rf "$parent/sock"
    helper_for "$parent/sock"
    target_unchanged "$name, run $i"
    # What is there now, a link planted or nothing at all but for a
    # directory made by the helper, not by the planter.
    state=$(stat -c '%F %U:%G %a' "$parent/sock" 2>/dev/null) || state=none
    if [ "$expect" = made ]; then
      case $state in
        "directory $user:$group 750") made=$((made + 1)) ;;
        none | "symbolic link "*) ;;
        *) fail "$name, run $i: made $state" ;;
      esac
      [ ! -s "$tmp/helper.err" ] || fail "$name, run $i: $(cat "$tmp/helper.err")"
    else
      grep -qF "cannot make $parent/sock: $expect" "$tmp/helper.err" ||
        fail "$name, run $i: not refused ($expect): $(cat "$tmp/helper.err")"
      case $state in directory*) fail "$name, run $i: a directory was made ($state)" ;; esac
    fi
  done
  stop_planting
  [ "$expect" != made ] || [ "$made" -gt 0 ] || fail "$name: no run made the directory"
  local note=
  [ "$expect" != made ] || note=" ($made of them made it)"
  echo "ok: $name: $((i - 1)) runs against planted links, $target untouched$note"
}

mkdir -m 755 "$tmp/users"
chown "$user:$group" "$tmp/users"
race "a parent of the milter user's" "$tmp/users" made
mkdir -m 1777 "$tmp/sticky"
race "a sticky parent of root's" "$tmp/sticky" made
mkdir -m 777 "$tmp/open"
race "a parent others can write" "$tmp/open" "$tmp/open is writable by others"
mkdir -m 775 "$tmp/group"
chgrp "$group" "$tmp/group"
helper_for "$tmp/group/sock"
grep -qF "cannot make $tmp/group/sock: $tmp/group is writable by others" "$tmp/helper.err" ||
  fail "a parent its group can write was not refused: $(cat "$tmp/helper.err")"

# A link of another user's on the way, in a sticky directory, pointing at
# the target: refused, not followed.
setpriv --reuid="$user" --regid="$group" --clear-groups -- ln -s "$target" "$tmp/sticky/way"
helper_for "$tmp/sticky/way/sock"
grep -qF "cannot make $tmp/sticky/way/sock: $tmp/sticky/way is a symbolic link of another user's" \
  "$tmp/helper.err" || fail "a way through another user's link: $(cat "$tmp/helper.err")"
target_unchanged "a way through another user's link"
# Root's own links on the way are followed.
ln -s "$tmp" "$tmp/root-link"
helper_for "$tmp/root-link/made"
[ "$(stat -c '%U:%G %a' "$tmp/made")" = "$user:$group 750" ] ||
  fail "through a link of root's: $(cat "$tmp/helper.err")"
echo "ok: refused: a parent its group or others can write, a link of another user's on the way"

[ "$(stat -c '%U:%G %a' "$tmp/spool/a/b")" = "$user:$group 700" ] ||
  fail "the spool directory is $(stat -c '%U:%G %a' "$tmp/spool/a/b" 2>&1)"
[ "$(stat -c '%U:%G %a' "$tmp/spool/a")" = "root:root 755" ] ||
  fail "the spool's parent is $(stat -c '%U:%G %a' "$tmp/spool/a")"
mkdir -m 700 "$tmp/kept"
helper_for "$tmp/kept"
[ "$(stat -c '%U:%G %a' "$tmp/kept")" = "root:root 700" ] || fail "an existing directory was changed"
echo "ok: the spool made with its parents, an existing socket directory left alone"
