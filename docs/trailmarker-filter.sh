#!/bin/bash
# trailmarker-filter - run trailmarker as a Postfix content filter.
#
# Postfix's pipe(8) transport starts this once per message, as the filter's
# own unprivileged user, with the message on standard input:
#
#   trailmarker-filter -f sender -- recipient...
#
# It filters the message into a temporary file in the working directory,
# and only when the filter has succeeded and the result is complete does it
# hand the result back to Postfix with sendmail.  Every failure exits with
# 75 (EX_TEMPFAIL), so that Postfix keeps the message in its queue and tries
# again later: it is never bounced for the filter's sake, and never
# delivered half filtered.  What went wrong is written to standard error,
# which pipe(8) puts into Postfix's log line for the deferral.
#
# See mail-system.md for the whole setup.

# --- settings --------------------------------------------------------------
# The filter: by default the one installed beside this wrapper (bin/ next to
# libexec/).
trailmarker="${0%/*}/../bin/trailmarker"
# Owned by the filter's user, not readable by others; the filter's own
# temporary file and the filtered message are kept here.
workdir=/var/spool/trailmarker
# The footers, as trailmarker options.
footers=(-p /etc/trailmarker/footer.txt -h /etc/trailmarker/footer.html
         -P /etc/trailmarker/footer.txt)
sendmail=/usr/sbin/sendmail
# ---------------------------------------------------------------------------

readonly ex_tempfail=75

defer() {
  echo "trailmarker-filter: $*; message deferred" >&2
  exit "$ex_tempfail"
}

if [ $# -lt 3 ] || [ "$1" != -f ] || [ "$3" != -- ]; then
  defer "usage: trailmarker-filter -f sender -- recipient..."
fi
sender=$2
shift 3
[ $# -gt 0 ] || defer "no recipient given"

cd "$workdir" || defer "cannot change to $workdir"
umask 077
filtered=$(mktemp "$workdir/message.XXXXXX") || defer "cannot create a file in $workdir"
trap 'rm -f "$filtered"' EXIT
trap 'defer "stopped by a signal"' HUP INT TERM PIPE

"$trailmarker" "${footers[@]}" >"$filtered"
status=$?
[ "$status" -eq 0 ] || defer "trailmarker failed with status $status"

"$sendmail" -G -i -f "$sender" -- "$@" <"$filtered"
status=$?
[ "$status" -eq 0 ] || defer "sendmail failed with status $status"
exit 0
