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
#    is handed to the user of the day (whoever had it before: only root can
#    rename or replace what /run holds);
#  - the spool directory is made, mode 0700, when it does not exist (with
#    its missing parents, owned by root, mode 0755).
#
# Nothing is done through a name that another user could point elsewhere.
# The way to a directory is walked from / one directory at a time; each is
# entered only when it is a directory (or a symbolic link of root's), and
# checked once entered: the same file that was looked at, owned by root (the
# parent itself may be the milter user's), and writable by no group and no
# other user, but for a sticky directory of root's such as /tmp, where no
# one else can rename or remove what root makes.  Anything else is refused.
# The directory itself is made there with mkdir (which never follows a
# link), entered in the same way, and chown and chmod are applied to "."
# and checked again.  A symbolic link planted at the name beforehand makes
# mkdir fail, and the existing name is then left alone.
#
# It never fails the start: when something cannot be done it says so, and
# the milter's own start-up error then names the problem with the status
# that keeps systemd from starting it again and again.
user=${MILTER_USER:-trailmarker}
if ! id -u "$user" >/dev/null 2>&1; then
  echo "trailmarker-milter-dirs: no user $user; nothing prepared" >&2
  exit 0
fi
uid=$(id -u "$user")
gid=$(id -g "$user")
group=$(id -gn "$user")

# check_here OWNERS - the current directory is owned by one of the user IDs
# OWNERS and no one else can change its entries; otherwise says why in $why
check_here() {
  # shellcheck disable=SC2046 # the owner and the mode, as two words
  set -- "$1" $(stat -c '%u %a' .)
  case " $1 " in
    *" $2 "*) ;;
    *) why="$(pwd -P) belongs to user ID $2"; return 1 ;;
  esac
  if [ $((0$3 & 022)) -ne 0 ] && { [ "$2" -ne 0 ] || [ $((0$3 & 01000)) -eq 0 ]; }; then
    why="$(pwd -P) is writable by others"
    return 1
  fi
}

# enter NAME OWNERS - changes into NAME of the current directory when it is
# a directory, or a symbolic link of root's to one, and the directory
# entered is owned by one of OWNERS and closed to others (check_here)
enter() {
  info=$(stat -c '%u %d:%i %F' -- "$1" 2>/dev/null) || { why="$1: not found"; return 1; }
  case $info in
    "0 "*" symbolic link")
      cd -P -- "$1" 2>/dev/null || { why="cannot enter $1"; return 1; }
      ;;
    *" symbolic link") why="$(pwd -P)/$1 is a symbolic link of another user's"; return 1 ;;
    *" directory")
      cd -P -- "$1" 2>/dev/null || { why="cannot enter $1"; return 1; }
      info=${info#* }
      [ "$(stat -c %d:%i .)" = "${info%% *}" ] ||
        { why="$(pwd -P) changed while it was entered"; return 1; }
      ;;
    *) why="$(pwd -P)/$1 is not a directory"; return 1 ;;
  esac
  check_here "$2"
}

# walk PATH MAKE - changes into the directory PATH, every step checked by
# enter; a missing directory on the way is made (root's, mode 0755) when
# MAKE is yes, and fails with $why empty otherwise
walk() {
  cd / && check_here 0 || return 1
  rest=${1#/}
  while [ -n "$rest" ]; do
    step=${rest%%/*}
    case $rest in
      */*) rest=${rest#*/} ;;
      *) rest= ;;
    esac
    case $step in
      "" | .) continue ;;
      ..) why="$1 has '..' in it"; return 1 ;;
    esac
    if [ ! -e "$step" ] && [ ! -L "$step" ]; then
      [ "$2" = yes ] || { why=; return 1; }
      (umask 022 && mkdir -- "$step") || { why="cannot make $(pwd -P)/$step"; return 1; }
    fi
    if [ -n "$rest" ]; then enter "$step" 0; else enter "$step" "0 $uid"; fi || return 1
  done
}

# make_dir DIR MODE MAKE_PARENTS TAKE_EXISTING - makes DIR for the user with
# MODE; an existing DIR is handed over as well when TAKE_EXISTING is yes,
# and left as it is otherwise
make_dir() (
  dir=$1 mode=$2
  case $dir in ?*/) dir=${dir%"${dir##*[!/]}"} ;; esac
  name=${dir##*/}
  parent=${dir%/*}
  if ! walk "${parent:-/}" "$3"; then
    [ -z "$why" ] || echo "trailmarker-milter-dirs: cannot make $dir: $why" >&2
    exit 0
  fi
  # One just made is root's; one taken over may be anyone's, and open to
  # its group or others until its mode is set here.
  if (umask 077 && mkdir -- "$name") 2>/dev/null; then
    owner=0
  elif [ "$4" = yes ]; then
    owner=
  else
    exit 0
  fi
  info=$(stat -c '%u %d:%i %F' -- "$name" 2>/dev/null)
  case $info in
    *" directory") ;;
    *) echo "trailmarker-milter-dirs: cannot make $dir: not a directory" >&2; exit 0 ;;
  esac
  if [ -n "$owner" ] && [ "${info%% *}" != "$owner" ]; then
    echo "trailmarker-milter-dirs: cannot make $dir: it belongs to user ID ${info%% *}" >&2
    exit 0
  fi
  info=${info#* }
  if ! cd -P -- "$name" 2>/dev/null || [ "$(stat -c %d:%i .)" != "${info%% *}" ]; then
    echo "trailmarker-milter-dirs: cannot make $dir: it changed while it was entered" >&2
    exit 0
  fi
  chown -h -- "$user:$group" . && chmod -- "$mode" . &&
    [ "$(stat -c '%u:%g %a %d:%i' . 2>/dev/null)" = "$uid:$gid ${mode#0} ${info%% *}" ] &&
    [ "$(stat -c %d:%i -- "../$name" 2>/dev/null)" = "${info%% *}" ] ||
    echo "trailmarker-milter-dirs: cannot make $dir" >&2
)

case ${MILTER_SOCKET:-} in
  unix:/* | local:/* | /*)
    path=${MILTER_SOCKET#unix:}
    path=${path#local:}
    dir=${path%/*}
    if [ -n "$dir" ]; then
      take=no
      [ "$dir" != /run/trailmarker ] || take=yes
      make_dir "$dir" 0750 no "$take"
    fi
    ;;
esac

make_dir "${MILTER_SPOOL:-/var/spool/trailmarker}" 0700 yes no
exit 0
