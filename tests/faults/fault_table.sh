#!/usr/bin/env bash
# fault_table.sh BINARY [PRELOAD] - the filter against failures of its
# surroundings.  Each row: a name, a setup (shell, run in a fresh working
# directory), the command's redirections, its options, the expected status
# and the expected log line.  Every row must also leave no temporary file in
# the working directory.  With PRELOAD (the syslog stand-in) log lines are
# compared; without it only statuses and files are.
. "$(dirname "$0")/arguments.sh"

top=$(mktemp -d)
trap 'rm -rf "$top"' EXIT
printf 'footer text\n' >"$top/footer.txt"
printf 'From: a@example.org\nSubject: hi\n\nHello\n' >"$top/small.eml"
# A header block past the 64 KiB ring, so the temporary file is needed.
{
  for _ in $(seq 1200); do printf 'X-Pad: %072d\n' 0; done
  printf 'Subject: big\n\nHello\n'
} >"$top/big.eml"
# One past four rings, more than the full disk below can hold.
{
  for _ in $(seq 3500); do printf 'X-Pad: %072d\n' 0; done
  printf 'Subject: bigger\n\nHello\n'
} >"$top/bigger.eml"

passed=0
failed=0
skipped=0
report() {  # report NAME OK DETAIL
  if [ "$2" = ok ]; then
    passed=$((passed + 1))
    echo "ok   $1"
  else
    failed=$((failed + 1))
    echo "FAIL $1: $3"
  fi
}

# row NAME SETUP REDIRECTIONS OPTIONS STATUS LOG - LOG may hold several
# accepted logs separated by "|", each one or more lines
row() {
  local name=$1 setup=$2 redirections=$3 options=$4 want_status=$5 want_log=$6
  local dir status=0 log
  dir=$(mktemp -d "$top/run.XXXXXX")
  (
    cd "$dir" || exit 99
    eval "$setup" || exit 98
    eval "timeout 20 \"\$bin\" $options $redirections 2>\"\$top/log\""
  )
  status=$?
  log=$(grep -v '^$' "$top/log" 2>/dev/null | head -n 5)
  local problems=()
  [ "$status" -eq "$want_status" ] || problems+=("status $status, expected $want_status")
  if [ -n "$preload" ]; then
    local accepted=0 one rest=$want_log
    while :; do
      one=${rest%%|*}
      [ "$log" = "$one" ] && accepted=1
      [ "$rest" = "$one" ] && break
      rest=${rest#*|}
    done
    [ "$accepted" -eq 1 ] || problems+=("log '$log', expected '$want_log'")
  elif grep -qE 'Sanitizer|runtime error:' "$top/log"; then
    problems+=("sanitizer report: $(head -n 3 "$top/log")")
  fi
  if [ -n "$(find "$top" -name 'trailmarker.*' -print -quit)" ]; then
    problems+=("temporary file left behind")
    find "$top" -name 'trailmarker.*' -delete
  fi
  if [ ${#problems[@]} -eq 0 ]; then
    report "$name [$status: $log]" ok
  else
    report "$name" fail "${problems[*]}"
  fi
}

T=$top
row "stdout on /dev/full" '' '<"$T/small.eml" >/dev/full' '-p "$T/footer.txt"' 74 \
  'err: error echoing (No space left on device)'
row "stdout on /dev/full, temporary file in use" '' '<"$T/big.eml" >/dev/full' \
  '-p "$T/footer.txt"' 74 'err: error echoing (No space left on device)'
row "stdout closed, header block needing the temporary file" '' '<"$T/big.eml" >&-' \
  '-p "$T/footer.txt"' 74 'err: standard input or output is closed'
row "stdin a directory" '' '<. >/dev/null' '-p "$T/footer.txt"' 74 \
  'err: error reading input (Is a directory)'
row "stdin closed" '' '<&- >/dev/null' '-p "$T/footer.txt"' 74 \
  'err: standard input or output is closed'
row "version lines on /dev/full" '' '</dev/null >/dev/full' '-V' 74 \
  'err: error echoing (No space left on device)'
row "help text on /dev/full" '' '</dev/null >/dev/full' '--help' 74 \
  'err: error echoing (No space left on device)'
row "plain footer a directory" 'mkdir footer.d' '<"$T/small.eml" >out' '-p footer.d' 66 \
  'err: error opening footer file footer.d (Is a directory)'
row "HTML footer a FIFO" 'mkfifo footer.fifo' '<"$T/small.eml" >out' '-h footer.fifo' 66 \
  'err: error opening footer file footer.fifo (not a regular file)'
row "MIME footer a character device" '' '<"$T/small.eml" >out' '-P /dev/zero' 66 \
  'err: error opening footer file /dev/zero (not a regular file)'
row "plain footer /dev/null" '' '<"$T/small.eml" >out' '-p /dev/null' 66 \
  'err: error opening footer file /dev/null (not a regular file)'
row "plain footer a dangling symlink" 'ln -s missing.txt footer.lnk' '<"$T/small.eml" >out' \
  '-p footer.lnk' 66 'err: error opening footer file footer.lnk (No such file or directory)'
row "the missing one of two footer files" '' '<"$T/small.eml" >out' \
  '-p footr.txt -h "$T/footer.txt"' 66 \
  'err: error opening footer file footr.txt (No such file or directory)'
row "working directory removed, temporary file needed" 'd=$(pwd); rmdir "$d"' \
  '<"$T/big.eml" >"$T/out"' '-p "$T/footer.txt"' 73 \
  'err: cannot create temporary file in the working directory (No such file or directory)'

# The command line as people type it.  A usage error stops the run before
# any input is read (standard input a directory, which cannot be read) or
# anything written (standard output full), and its line is on standard error
# as well as in the log.
usage() {  # usage TEXT - the log of a usage error
  printf 'err: %s\ntrailmarker: %s' "$1" "$1"
}
row "misspelt long option" '' '<. >/dev/full' '--chek -p "$T/footer.txt"' 64 \
  "$(usage 'unknown long option --chek')"
row "misspelt --version" '' '<. >/dev/full' '--verison' 64 \
  "$(usage 'unknown long option --verison')"
row "long option with a value it does not take" '' '<. >/dev/full' '--check=yes' 64 \
  "$(usage 'long option takes no value --check=yes')"
row "long option after a footer file" '' '<. >/dev/full' '-p "$T/footer.txt" --log-sterr' 64 \
  "$(usage 'unknown long option --log-sterr')"
row "-p without its file" '' '<. >/dev/full' '-p' 64 \
  "$bin: option requires an argument -- 'p'"$'\n'"$(usage 'footer file missing after -p')"
row "-H without its file, after other options" '' '<. >/dev/full' '-s -p "$T/footer.txt" -H' 64 \
  "$bin: option requires an argument -- 'H'"$'\n'"$(usage 'footer file missing after -H')"
row "unknown option letter: a warning, the run goes on" '' '<"$T/small.eml" >out' \
  '-x -p "$T/footer.txt"' 0 "$bin: invalid option -- 'x'"$'\n''warning: unrecognised commandline option'
row "message file given as an argument" '' '<"$T/small.eml" >out' '-p "$T/footer.txt" "$T/small.eml"' \
  0 "warning: unexpected commandline argument $T/small.eml (the message is read from standard input)"
row "a long option's word as a footer file" '' '<"$T/small.eml" >out' '-p --chek' 66 \
  'err: error opening footer file --chek (No such file or directory)'
row "after --, a word like a long option is an argument" '' '<"$T/small.eml" >out' '-- --chek' 0 \
  'warning: unexpected commandline argument --chek (the message is read from standard input)'

# The temporary file's disk full: a 64 KiB tmpfs as working directory, in a
# private mount namespace.  Any of the temporary-file messages may come
# first, depending on when the stream's buffer is written.
full_disk() {
  local name="temporary file on a full disk" mnt=$top/tmpfs status=0 log
  mkdir -p "$mnt"
  if ! unshare -m --propagation private true 2>/dev/null; then
    skipped=$((skipped + 1))
    echo "skip $name: no private mount namespace here"
    return
  fi
  # shellcheck disable=SC2016
  unshare -m --propagation private bash -c '
    mount -t tmpfs -o size=64k trailmarker-faults "$1" || exit 97
    cd "$1" || exit 99
    timeout 20 "$2" -p "$3/footer.txt" <"$3/bigger.eml" >"$3/out" 2>"$3/log"
    status=$?
    if compgen -G "trailmarker.*" >/dev/null; then echo left >"$3/left"; fi
    exit $status' _ "$mnt" "$bin" "$top"
  status=$?
  if [ "$status" -eq 97 ]; then
    skipped=$((skipped + 1))
    echo "skip $name: tmpfs cannot be mounted here"
    return
  fi
  log=$(grep -v '^$' "$top/log" | head -n 5)
  local problems=()
  [ "$status" -eq 74 ] || problems+=("status $status, expected 74")
  [ ! -e "$top/left" ] || problems+=("temporary file left behind")
  if [ -n "$preload" ]; then
    case $log in
      "err: error writing to temporary file in $mnt (No space left on device)" | \
        "err: cannot seek to end of temporary file in $mnt (No space left on device)" | \
        "err: error seeking in temporary file in $mnt (No space left on device)" | \
        "err: error reading temporary file in $mnt (No space left on device)") ;;
      *) problems+=("log '$log'") ;;
    esac
  fi
  if [ ${#problems[@]} -eq 0 ]; then
    report "$name [$status: $log]" ok
  else
    report "$name" fail "${problems[*]}"
  fi
}
full_disk

echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
