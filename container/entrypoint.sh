#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# trailmarker-container-entrypoint - the image's entry point: starts the
# milter in the foreground as the container's main process, listening on TCP.
#
# Settings, from the container's environment:
#   MILTER_PORT       the TCP port it listens on (default 8899)
#   MILTER_ADDRESS    the address it listens on (default 0.0.0.0, every
#                     address of the container; 127.0.0.1 with the host's
#                     network)
#   MILTER_POLICY     the policy (default /etc/trailmarker/policy: mount the
#                     directory that holds the policy and its footers on
#                     /etc/trailmarker)
#   MILTER_ON_FAILURE empty: a message that cannot be filtered is refused
#                     with 451; -a accepts it unchanged
#   MILTER_LOG        stdout (default): the milter's log lines go to the
#                     container's output; none: they are dropped
#
# Started as root (the default), it hands the log socket /dev/log to a small
# syslog daemon (busybox syslogd) that writes each line to standard output,
# and starts the milter, which changes to the user trailmarker before it
# opens anything; both then run as trailmarker. Started as another user
# (--user), the milter runs as that user and its log lines are lost: only a
# start-up failure reaches standard error.
#
# The milter is the container's process 1 (exec), so the container's
# signals reach it: SIGUSR1 reads the policy and its footers again, SIGTERM
# stops it after the messages in flight (30 seconds at most).
# Any arguments are passed to the milter after the image's own.
set -eu

port=${MILTER_PORT:-8899}
address=${MILTER_ADDRESS:-0.0.0.0}
policy=${MILTER_POLICY:-/etc/trailmarker/policy}
user=trailmarker
case $port in
  '' | *[!0-9]* | 0*)
    echo "trailmarker-container: MILTER_PORT must be a port number, not '$port'" >&2
    exit 64
    ;;
esac
[ "$port" -le 65535 ] || {
  echo "trailmarker-container: MILTER_PORT must be a port number, not '$port'" >&2
  exit 64
}

# MILTER_ON_FAILURE unquoted: empty, it is no argument at all.
# shellcheck disable=SC2086
set -- -f -l "inet:$port@$address" -d /var/spool/trailmarker -c "$policy" \
  ${MILTER_ON_FAILURE:-} "$@"

if [ "$(id -u)" -ne 0 ]; then
  exec /usr/sbin/trailmarker-milter "$@"
fi

# A spool mounted from outside (a tmpfs, a volume) is handed to the user.
spool=/var/spool/trailmarker
if [ "$(stat -c %U "$spool")" != "$user" ]; then
  chown "$user:$user" "$spool" && chmod 0700 "$spool" ||
    echo "trailmarker-container: cannot give $spool to $user" >&2
fi

if [ "${MILTER_LOG:-stdout}" = stdout ]; then
  # /dev/log is the container's own (a fresh /dev); the socket behind it
  # lives in a directory of the milter's user, so that syslogd can run as
  # that user too.
  install -d -o "$user" -g "$user" -m 0755 /run/trailmarker
  rm -f /run/trailmarker/log
  ln -sfn /run/trailmarker/log /dev/log
  setpriv --reuid="$user" --regid="$user" --clear-groups --inh-caps=-all \
    busybox syslogd -n -t -O - &
  # The first lines are the start's: wait for the socket, 5 s at most.
  tries=0
  while [ ! -S /run/trailmarker/log ] && [ "$tries" -lt 50 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
fi
exec /usr/sbin/trailmarker-milter -u "$user" "$@"
