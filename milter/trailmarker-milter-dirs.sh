#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# trailmarker-milter-dirs - run by the systemd unit as root before the
# milter starts: gives the milter's user the directories it needs, from the
# unit's settings (MILTER_USER, MILTER_SOCKET, MILTER_SPOOL; milter.conf).
#
#  - a socket file's directory that does not exist yet is made, owned by the
#    user and its group, mode 0750, where its parent exists
#    (unix:/run/trailmarker/..., or unix:/var/spool/postfix/trailmarker/...
#    for a mail server that runs chrooted there); an existing directory is
#    left as it is, but for /run/trailmarker, which is the package's own and
#    is handed to the user of the day;
#  - the spool directory is made, mode 0700, when it does not exist.
#
# It never fails the start: when something cannot be done it says so, and
# the milter's own start-up error then names the problem with the status
# that keeps systemd from starting it again and again.
user=${MILTER_USER:-trailmarker}
if ! id -u "$user" >/dev/null 2>&1; then
  echo "trailmarker-milter-dirs: no user $user; nothing prepared" >&2
  exit 0
fi
group=$(id -gn "$user")

case ${MILTER_SOCKET:-} in
  unix:/* | local:/* | /*)
    path=${MILTER_SOCKET#unix:}
    path=${path#local:}
    dir=${path%/*}
    if [ "$dir" = /run/trailmarker ] ||
      { [ -n "$dir" ] && [ ! -e "$dir" ] && [ -d "${dir%/*}/" ]; }; then
      install -d -o "$user" -g "$group" -m 0750 "$dir" ||
        echo "trailmarker-milter-dirs: cannot make $dir" >&2
    fi
    ;;
esac

spool=${MILTER_SPOOL:-/var/spool/trailmarker}
if [ ! -e "$spool" ]; then
  install -d -o "$user" -g "$group" -m 0700 "$spool" ||
    echo "trailmarker-milter-dirs: cannot make $spool" >&2
fi
exit 0
