#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# trailmarker-milter-reload UNIT PID - the unit's reload: SIGUSR1 to the
# milter, then its word on that reload, so that "systemctl reload" fails when
# the milter kept the policy in use.
#
# The milter tells systemd the end of each reload it is asked for as its
# status, "reload N done: ..." or "reload N failed: ...", numbered from 1;
# systemd shows it as the unit's StatusText.  The reload waits for a status
# other than the one before the signal, 60 seconds at most (the milter waits
# for a policy file that is still being written, 30 seconds at most), and
# exits 0 when it is done, 1 with the status on standard error (the
# journal) otherwise.
set -u
[ $# -eq 2 ] || { echo "usage: trailmarker-milter-reload UNIT PID" >&2; exit 2; }
unit=$1 pid=$2

status() { systemctl show -P StatusText -- "$unit"; }

before=$(status) || exit 1
kill -USR1 "$pid" || exit 1
tries=0
while [ "$tries" -lt 600 ]; do
  now=$(status) || exit 1
  if [ "$now" != "$before" ]; then
    case $now in
      "reload "*" done: "*) exit 0 ;;
      "reload "*" failed: "*) echo "$now" >&2; exit 1 ;;
    esac
  fi
  sleep 0.1
  tries=$((tries + 1))
done
echo "the milter did not say how the reload ended" >&2
exit 1
