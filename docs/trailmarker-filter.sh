#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# trailmarker-filter - run trailmarker as a Postfix content filter.
#
# Postfix's pipe(8) transport starts this once per message, as the filter's
# own unprivileged user, with the message on standard input:
#
#   trailmarker-filter [-c config_file] [-q queue_id] -f sender -- recipient...
#
# It filters the message into a temporary file in the working directory,
# and only when the filter has succeeded and the result is complete does it
# hand the result back to Postfix with sendmail.  The working directory must
# be its user's own and writable by nobody else; the file has no name once
# it is open (it is read back through the descriptor), so nothing of it is
# ever left behind or opened again by name.  Each message gets one line in
# the mail log (syslog, facility mail, name trailmarker-filter): the footers
# used and why, or why none, or why it was deferred.  Every failure exits with
# 75 (EX_TEMPFAIL), so that Postfix keeps the message in its queue and tries
# again later: it is never bounced for the filter's sake, and never
# delivered half filtered.  What went wrong is written to standard error as
# one line, which pipe(8) puts into Postfix's log line for the deferral; when
# the filter itself failed, that is the filter's own last log line.
#
# The settings are read from config_file, by default filter.conf in the
# installation's configuration directory: /etc/trailmarker/ when installed
# under /usr (the Debian package), PREFIX/etc/trailmarker/ otherwise.  The
# file is read line by line, never run as shell code; see filter.conf and
# mail-system.md for the settings and the whole setup.

readonly ex_tempfail=75

# log_line LINE - LINE to the mail log, after the queue ID (from -q) or the
# sender; a missing log socket is not an error
log_socket=/dev/log
log_line() {
  local about=${queue_id:+$queue_id}
  [ -n "$about" ] || about="from=<${sender-}>"
  logger -t trailmarker-filter --id=$$ -p mail.info -u "$log_socket" --socket-errors=off \
    -- "$about: $*" 2>/dev/null || true
}

# fail LINE - write LINE and that the message is deferred, log it, and exit
# with 75
fail() {
  echo "$*; message deferred" >&2
  log_line "deferred: ${*#trailmarker-filter: }"
  exit "$ex_tempfail"
}

defer() {
  fail "trailmarker-filter: $*"
}

# --- where it is installed ------------------------------------------------
# A symbolic link to the wrapper (in a Postfix directory, say) still finds
# the installation: PREFIX/libexec/trailmarker/trailmarker-filter.
self=$(readlink -f -- "$0") || defer "cannot resolve its own path $0"
libexec=${self%/*}
prefix=$(readlink -f -- "$libexec/../..") || defer "cannot resolve its installation prefix"
if [ "$prefix" = /usr ]; then
  confdir=/etc/trailmarker
else
  confdir=$prefix/etc/trailmarker
fi

# --- arguments ------------------------------------------------------------
conf=$confdir/filter.conf
queue_id=
if [ "${1:-}" = -c ] && [ $# -ge 2 ]; then
  conf=$2
  shift 2
fi
if [ "${1:-}" = -q ] && [ $# -ge 2 ]; then
  queue_id=${2//[^0-9A-Za-z]/}
  shift 2
fi
if [ $# -lt 3 ] || [ "$1" != -f ] || [ "$3" != -- ]; then
  defer "usage: trailmarker-filter [-c config_file] [-q queue_id] -f sender -- recipient..."
fi
sender=$2
shift 3
[ $# -gt 0 ] || defer "no recipient given"
# Paths taken from the settings file's directory stay right after the
# change to the working directory.
[[ $conf == /* ]] || conf=$PWD/$conf

# --- settings -------------------------------------------------------------
declare -A settings=(
  [workdir]=/var/spool/trailmarker
  [plain_footer]=$confdir/footer.txt
  [html_footer]=$confdir/footer.html
  [mime_footer]=$confdir/footer.txt
  [mime_footer_type]=plain
  [smart]=no
  [footer_charset]=''
  [signed]=strip
  [directory]=''
  [fields_sender]=from
  [place]=end
  [sendmail]=/usr/sbin/sendmail
  [policy]=''
  [log_socket]=/dev/log
  [trailmarker]=$prefix/bin/trailmarker
  [trailmarker_policy]=$prefix/bin/trailmarker-policy
)
# The policy command is in bin/, or else beside the wrapper.
if [ ! -x "${settings[trailmarker_policy]}" ] && [ -x "$libexec/trailmarker-policy" ]; then
  settings[trailmarker_policy]=$libexec/trailmarker-policy
fi

# read_settings FILE - "name = value" lines into settings; empty lines and
# lines whose first character other than blanks is "#" are skipped.  A value
# is the rest of the line without its surrounding blanks (a CR of a CR LF
# line end among them); an empty one turns
# a footer (or the policy) off.  A relative path is taken from the directory
# FILE is in.  A line that is not understood defers the message, naming FILE
# and the line.
read_settings() {
  local file=$1 dir line name value number=0
  local -A line_of=()
  [ -f "$file" ] && [ -r "$file" ] || defer "cannot read its settings file $file"
  dir=$(dirname -- "$file")
  while IFS= read -r line || [ -n "$line" ]; do
    number=$((number + 1))
    [[ $line =~ ^[[:space:]]*(#|$) ]] && continue
    [[ $line =~ ^[[:space:]]*([A-Za-z0-9_]+)[[:space:]]*=[[:space:]]*(.*[^[:space:]])?[[:space:]]*$ ]] ||
      defer "$file:$number: expected 'name = value'"
    name=${BASH_REMATCH[1]} value=${BASH_REMATCH[2]}
    [ -z "${line_of[$name]:-}" ] || defer "$file:$number: $name is already set on line ${line_of[$name]}"
    line_of[$name]=$number
    case $name in
      workdir | plain_footer | html_footer | mime_footer | sendmail | policy | log_socket | \
        trailmarker | trailmarker_policy | directory)
        [ -z "$value" ] || [[ $value == /* ]] || value=$dir/$value
        ;;
      mime_footer_type)
        [ "$value" = plain ] || [ "$value" = html ] ||
          defer "$file:$number: mime_footer_type is plain or html, not '$value'"
        ;;
      smart)
        [ "$value" = yes ] || [ "$value" = no ] ||
          defer "$file:$number: smart is yes or no, not '$value'"
        ;;
      footer_charset)
        [[ $value =~ ^[A-Za-z0-9._:+-]*$ ]] ||
          defer "$file:$number: footer_charset is a charset name, not '$value'"
        ;;
      signed)
        [[ $value =~ ^(strip|wrap|skip)$ ]] ||
          defer "$file:$number: signed is strip, wrap or skip, not '$value'"
        ;;
      fields_sender)
        [ "$value" = from ] || [ "$value" = envelope ] ||
          defer "$file:$number: fields_sender is from or envelope, not '$value'"
        ;;
      place)
        [[ $value =~ ^(end|above-quote)$ ]] ||
          defer "$file:$number: place is end or above-quote, not '$value'"
        ;;
      *) defer "$file:$number: unknown setting '$name'" ;;
    esac
    settings[$name]=$value
  done <"$file"
}
read_settings "$conf"

log_socket=${settings[log_socket]}
workdir=${settings[workdir]}
sendmail=${settings[sendmail]}
trailmarker=${settings[trailmarker]}
footers=()
[ -z "${settings[plain_footer]}" ] || footers+=(-p "${settings[plain_footer]}")
[ -z "${settings[html_footer]}" ] || footers+=(-h "${settings[html_footer]}")
if [ -n "${settings[mime_footer]}" ]; then
  if [ "${settings[mime_footer_type]}" = html ]; then
    footers+=(-H "${settings[mime_footer]}")
  else
    footers+=(-P "${settings[mime_footer]}")
  fi
fi
[ "${settings[smart]}" = no ] || footers+=(-s)
[ -z "${settings[footer_charset]}" ] || footers+=("--footer-charset=${settings[footer_charset]}")
[ "${settings[signed]}" = strip ] || footers+=(--signed="${settings[signed]}")
[ -z "${settings[directory]}" ] || footers+=("--directory=${settings[directory]}")
[ "${settings[fields_sender]}" = from ] || footers+=("--sender=$sender")
[ "${settings[place]}" = end ] || footers+=(--place="${settings[place]}")

# --- the run --------------------------------------------------------------
# The working directory holds the message while it is filtered: it must be
# this user's own and closed to others, or another user could swap the file
# or plant a link at its name.  Its real path is checked (a symbolic link to
# it is followed once, by cd -P); every name below is taken from it.
cd -P -- "$workdir" 2>/dev/null || defer "cannot change to $workdir"
[ -O . ] || defer "its working directory $workdir is not its user's own"
mode=$(stat -c %a .) || defer "cannot look at its working directory $workdir"
(((8#$mode & 8#022) == 0)) || defer "its working directory $workdir can be written by others"
umask 077

# open_scratch WRITE_FD READ_FD - a new file in the working directory, open
# for writing on WRITE_FD and for reading from its start on READ_FD, and
# already removed: created with O_EXCL (noclobber), so that no file or link
# already there is opened, and then reached only through the descriptors
open_scratch() {
  local name _
  for _ in 1 2 3 4 5 6 7 8; do
    name=message.$$.$SRANDOM
    set -C
    if { eval "exec $1>\"\$name\""; } 2>/dev/null; then
      set +C
      eval "exec $2</dev/fd/$1"
      rm -f -- "$name"
      return 0
    fi
    set +C
  done
  return 1
}
trap 'defer "stopped by a signal"' HUP INT TERM PIPE
open_scratch 3 4 || defer "cannot create a file in $workdir"

# run FD PATTERN COMMAND... - run COMMAND with its standard output into the
# descriptor FD; sets status, and last_line to the last line matching
# PATTERN that it wrote to standard error (control characters removed, at
# most 400 characters)
run() {
  local output=$1 pattern=$2
  shift 2
  last_line=$("$@" 2>&1 >&"$output" | grep -a -e "$pattern" | tail -n 1; exit "${PIPESTATUS[0]}")
  status=$?
  last_line=${last_line//[[:cntrl:]]/}
  last_line=${last_line:0:400}
}

# pass_on [FD] - the message (from FD, or the original on standard input)
# back to Postfix; defers when sendmail fails
pass_on() {
  if [ $# -gt 0 ]; then
    "$sendmail" -G -i -f "$sender" -- "${recipients[@]}" <&"$1"
  else
    "$sendmail" -G -i -f "$sender" -- "${recipients[@]}"
  fi
  status=$?
  [ "$status" -eq 0 ] || defer "sendmail failed with status $status"
}
recipients=("$@")

# Which footers: the policy's choice for this sender and these recipients,
# or the settings' footers.  The policy command reads no message; with -v
# it says why on standard error, which goes to the log line.
why="the footers of $conf"
if [ -n "${settings[policy]}" ]; then
  policy_file=${settings[policy]}
  policy_command=${settings[trailmarker_policy]}
  # A policy without a single statement (an empty file, /dev/null) is a
  # mistake, not a choice of no footers.
  if [ -r "$policy_file" ] && ! grep -q -v -E '^[[:space:]]*(#|$)' -- "$policy_file"; then
    defer "$policy_file: the policy has no statements; an empty policy is taken as broken"
  fi
  open_scratch 5 6 || defer "cannot create a file in $workdir"
  run 5 "" "$policy_command" -v -c "$policy_file" -f "$sender" -- "$@" </dev/null
  case $status in
    0) ;;
    "$ex_tempfail") defer "${last_line:-$policy_command failed with status $status}" ;;
    *) defer "$policy_command failed with status $status${last_line:+: $last_line}" ;;
  esac
  mapfile -t footers <&6
  exec 5>&- 6<&-
  why=${last_line#trailmarker-policy: }
  if [ ${#footers[@]} -eq 0 ]; then
    # No footer for this message: it goes back unchanged.  Under the
    # policy's "mode audit" the reason says what would have been done.
    pass_on
    if [[ $why == "would "* ]]; then
      log_line "$why"
    else
      log_line "not filtered: ${why:-the policy chose no footer}"
    fi
    exit 0
  fi
  why=${why:-"the policy's footers"}
fi

# first_unusable_footer - of the footer files the options give, the first
# that is not a readable regular file in the order the filter opens them
# (the last plain, the last HTML, the last MIME footer): the one it could
# not open
first_unusable_footer() {
  local i plain='' html='' mime='' file
  for ((i = 0; i + 1 < ${#footers[@]}; i++)); do
    case ${footers[i]} in
      -p) plain=${footers[i + 1]} ;;
      -h) html=${footers[i + 1]} ;;
      -P | -H) mime=${footers[i + 1]} ;;
    esac
  done
  for file in "$plain" "$html" "$mime"; do
    [ -z "$file" ] || { [ -f "$file" ] && [ -r "$file" ]; } || { printf '%s' "$file"; return 0; }
  done
  return 1
}

# The filter's log lines are copied to standard error as "trailmarker: LINE".
run 3 "^trailmarker: " "$trailmarker" --log-stderr "${footers[@]}"
if [ "$status" -ne 0 ]; then
  # The filter's own line, with the path of the footer file it means where
  # the filter does not name it.
  opening="trailmarker: error opening footer file"
  if [[ $last_line == "$opening ("* ]] && path=$(first_unusable_footer); then
    last_line="$opening $path ${last_line#"$opening "}"
  fi
  [ "$status" -le 128 ] || defer "trailmarker was stopped by signal $((status - 128))"
  [ -z "$last_line" ] || fail "$last_line"
  defer "trailmarker failed with status $status"
fi

exec 3>&-
pass_on 4
# A skip rule (auto-generated mail, replies, a header) passed it as it came.
if [[ $last_line == "trailmarker: not filtered: "* ]]; then
  log_line "${last_line#trailmarker: }, under $why"
else
  log_line "filtered ($why)"
fi
exit 0
