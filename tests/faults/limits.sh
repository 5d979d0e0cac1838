#!/usr/bin/env bash
# limits.sh BINARY - the filter at the edges of its resources, as a person
# would meet them: headers of any length in memory bounded by the ring, a
# file-size limit, descriptors run out (with the log line still delivered),
# and failures shown on a terminal.
#
# Peak RSS is measured with /usr/bin/time, one run each (no timing is
# asserted).  The descriptor cases need root for a private mount namespace
# with a /dev/log of their own, and are skipped without it.
set -uo pipefail
export LC_ALL=C
bin=$(realpath "$1")
# A sanitizer build carries its runtime's memory and descriptors: memory
# and descriptor limits are checked on the plain build only.
sanitized=false
nm -D "$bin" 2>/dev/null | grep __asan_init >/dev/null && sanitized=true
top=$(mktemp -d)
trap 'rm -rf "$top"' EXIT
passed=0
failed=0
skipped=0
ok() { passed=$((passed + 1)); echo "ok   $*"; }
bad() { failed=$((failed + 1)); echo "FAIL $*"; }
skip() { skipped=$((skipped + 1)); echo "skip $*"; }

# Huge headers: the message comes back byte for byte (no footers), and the
# peak RSS stays under 2.5 MiB whatever the header's length.
huge=$((256 << 20))
generate() {  # generate KIND - a message with a huge header on stdout
  python3 - "$1" "$huge" <<'PY'
import sys
kind, n = sys.argv[1], int(sys.argv[2])
out = sys.stdout.buffer
chunk = b"h" * (1 << 20)
if kind == "line":
    out.write(b"Subject: ")
    for _ in range(n >> 20):
        out.write(chunk)
    out.write(b"\n")
elif kind == "block":
    line = b"X-Filler: " + b"f" * 60 + b"\n"
    for _ in range(n // len(line)):
        out.write(line)
else:  # 16 Content- headers, each n/16 bytes long
    for i in range(16):
        out.write(b"Content-X-%02d: " % i)
        for _ in range((n // 16) >> 20):
            out.write(chunk)
        out.write(b"\n")
out.write(b"\nbody\n")
PY
}
if [ -x /usr/bin/time ] && command -v python3 >/dev/null; then
  for kind in line block content; do
    mkdir "$top/$kind"
    generate "$kind" | tee >(cksum >"$top/$kind/in.sum") |
      (cd "$top/$kind" && /usr/bin/time -f %M -o "$top/$kind/rss" "$bin" -- 2>"$top/$kind/err") |
      cksum >"$top/$kind/out.sum"
    sleep 0.2  # the tee's cksum
    rss=$(tail -n 1 "$top/$kind/rss")
    if ! cmp -s "$top/$kind/in.sum" "$top/$kind/out.sum"; then
      bad "huge header ($kind): not passed through byte for byte"
    elif [ "$sanitized" = false ] && [ "$rss" -ge 2560 ]; then
      bad "huge header ($kind): peak RSS $rss KiB"
    elif compgen -G "$top/$kind/trailmarker.*" >/dev/null; then
      bad "huge header ($kind): temporary file left"
    else
      ok "huge header ($kind, $((huge >> 20)) MiB): byte for byte, peak RSS $rss KiB"
    fi
  done
else
  skip "huge headers: /usr/bin/time or python3 missing"
fi

# Memory short at every point of the run (address-space limits from below
# what the loader needs to plenty): out of memory is 71 wherever it
# strikes, never a missing footer or an abort.
if [ "$sanitized" = true ]; then
  skip "address-space limits: a sanitizer build reserves too much"
else
  printf '\n-- \nfooter\n' >"$top/footer.txt"
  printf 'Subject: x\n\nHello\n' >"$top/small.eml"
  wrong=
  for kib in $(seq 2400 20 4400); do
    (ulimit -v "$kib"; exec "$bin" -p "$top/footer.txt" <"$top/small.eml" >/dev/null 2>&1)
    status=$?
    case $status in
      0 | 71 | 127) ;;  # 127: the loader itself found too little
      *) wrong="$wrong $kib:$status" ;;
    esac
  done
  [ -z "$wrong" ] && ok "address-space limits: every run 0 or 71" ||
    bad "address-space limits: other statuses at$wrong"

  # The same inside iconv, which a footer that is not ASCII needs in each
  # part's charset: a run that succeeds has both footers, converted; one
  # that finds too little memory fails (71), never drops a footer.
  printf '\n-- \nSoci\303\251t\303\251\n' >"$top/footer-8bit.txt"
  printf '<p>Soci\303\251t\303\251</p>\n' >"$top/footer-8bit.html"
  printf '%s\n' 'MIME-Version: 1.0' 'Content-Type: multipart/mixed; boundary="b"' '' '--b' \
    'Content-Type: text/plain; charset=iso-8859-1' 'Content-Transfer-Encoding: 8bit' '' 'Hello' \
    '--b' 'Content-Type: text/html; charset=iso-8859-1' 'Content-Transfer-Encoding: 8bit' '' \
    '<html><body>Hello</body></html>' \
    '--b--' >"$top/latin1.eml"
  wrong=
  for kib in $(seq 2400 10 5000); do
    (ulimit -v "$kib"
      exec "$bin" -p "$top/footer-8bit.txt" -h "$top/footer-8bit.html" <"$top/latin1.eml" \
        >"$top/iconv.out" 2>/dev/null)
    status=$?
    case $status in
      0) [ "$(grep -c $'Soci\xe9t\xe9' "$top/iconv.out")" -eq 2 ] || wrong="$wrong $kib:footer" ;;
      71 | 127) ;;
      *) wrong="$wrong $kib:$status" ;;
    esac
  done
  [ -z "$wrong" ] && ok "address-space limits in iconv: every run 0 with both footers, or 71" ||
    bad "address-space limits in iconv: at$wrong"

  # The large modules of the CJK charsets (and UTF-7's) may fail to load
  # while the small ones still open: a charset that glibc lists is not
  # "unknown" then, the run fails (71).  A run that succeeds placed the
  # footer; none says it was not added.
  printf '\n-- \nGr\303\274\303\237e \342\200\224 caf\303\251 \346\227\245\346\234\254\n' \
    >"$top/footer-cjk.txt"
  wrong=
  for charset in big5 Shift_JIS euc-kr gb18030 iso-2022-jp utf-7; do
    printf '%s\n' 'MIME-Version: 1.0' 'Content-Type: multipart/alternative; boundary="b"' '' \
      '--b' "Content-Type: text/plain; charset=$charset" 'Content-Transfer-Encoding: 8bit' '' \
      'Hello' '--b' 'Content-Type: text/html; charset=us-ascii' '' '<p>Hello</p>' \
      '--b--' >"$top/cjk.eml"
    for kib in $(seq 2800 3 4400); do
      (ulimit -v "$kib"
        exec "$bin" --log-stderr -p "$top/footer-cjk.txt" <"$top/cjk.eml" >/dev/null \
          2>"$top/cjk.log")
      status=$?
      case $status in
        0) grep -q 'footer not added' "$top/cjk.log" && wrong="$wrong $charset@$kib:dropped" ;;
        71 | 127) ;;
        *) wrong="$wrong $charset@$kib:$status" ;;
      esac
    done
  done
  [ -z "$wrong" ] && ok "address-space limits in CJK charsets: every run 0 with the footer, or 71" ||
    bad "address-space limits in CJK charsets: at$wrong"
fi

# A header block past the ring needs the temporary file.
{
  for _ in $(seq 1200); do printf 'X-Pad: %072d\n' 0; done
  printf 'Subject: big\n\nHello\n'
} >"$top/big.eml"

# A file-size limit stops the run while it writes the temporary file: a
# non-zero status (the signal) and no file left.
mkdir "$top/fsize"
(cd "$top/fsize" && ulimit -f 16 && exec "$bin" -- <"$top/big.eml" >/dev/null 2>/dev/null)
status=$?
if [ "$status" -eq 0 ]; then
  bad "file-size limit: status 0"
elif compgen -G "$top/fsize/trailmarker.*" >/dev/null; then
  bad "file-size limit: temporary file left"
else
  ok "file-size limit: status $status, no file left"
fi

# Descriptors run out: the log's connection is made first, so the line
# that says why reaches the log.  A private /dev/log, read by a small
# listener, in a mount namespace of its own.
# descriptors NAME STATUS LINE COMMAND - COMMAND (with $bin and $big) run
# by the namespace's shell in $top/fd, the limit set by prlimit alone: a
# shell under it could not even make its own redirections
descriptors() {
  local name=$1 want_status=$2 want_line=$3 script=$4
  rm -f "$top/devlog" "$top/heard"
  python3 - "$top/devlog" "$top/heard" <<'PY' &
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
s.settimeout(10)
with open(sys.argv[2], "wb") as out:
    try:
        while True:
            out.write(s.recv(65536) + b"\n")
            out.flush()
    except socket.timeout:
        pass
PY
  local listener=$!
  for _ in $(seq 50); do [ -S "$top/devlog" ] && break; sleep 0.05; done
  # shellcheck disable=SC2016
  unshare -m --propagation private bash -c '
    mount -t tmpfs trailmarker-dev /dev || exit 97
    mknod -m 666 /dev/null c 1 3 && mknod -m 666 /dev/full c 1 7 && touch /dev/log || exit 97
    mount --bind "$1" /dev/log || exit 97
    for fd in /proc/self/fd/*; do  # only 0, 1 and 2 may be inherited
      fd=${fd##*/}
      [ "$fd" -gt 2 ] 2>/dev/null && eval "exec $fd>&-"
    done
    cd "$2" && bin=$3 big=$4 && eval "$5"' _ "$top/devlog" "$top/fd" "$bin" "$top/big.eml" \
    "$script"
  local status=$?
  sleep 0.3
  kill "$listener" 2>/dev/null
  wait "$listener" 2>/dev/null
  if [ "$status" -eq 97 ]; then
    skip "$name: no private /dev here"
  elif [ "$status" -ne "$want_status" ]; then
    bad "$name: status $status, expected $want_status"
  elif ! grep -qF "$want_line" "$top/heard"; then
    bad "$name: the log did not hear '$want_line' ($(tr '\n' ' ' <"$top/heard"))"
  else
    ok "$name: status $status, logged"
  fi
}
if [ "$sanitized" = true ]; then
  skip "descriptors run out: the sanitizer runtime needs descriptors of its own"
elif [ "$(id -u)" -eq 0 ] && unshare -m --propagation private true 2>/dev/null; then
  mkdir "$top/fd"
  printf 'footer\n' >"$top/fd/footer.txt"
  # shellcheck disable=SC2016
  descriptors "four descriptors, temporary file needed, output full" 73 \
    "cannot create temporary file in $top/fd (Too many open files)" 'prlimit --nofile=4:4 "$bin" -- <"$big" >/dev/full'
  # shellcheck disable=SC2016
  descriptors "four descriptors, a warning, then the footer" 66 \
    "error opening footer file footer.txt (Too many open files)" \
    'prlimit --nofile=4:4 "$bin" -x -p footer.txt <"$big" >/dev/null'
else
  skip "descriptors run out: needs root and a private mount namespace"
fi

# Run by hand on a terminal, a failure is shown there as well as logged.
if command -v script >/dev/null; then
  shown=$(script -qec "'$bin' -p '$top/missing.txt' </dev/null" /dev/null 2>&1 | tr -d '\r')
  if grep -qF "trailmarker: error opening footer file $top/missing.txt (No such file or directory)" \
    <<<"$shown"; then
    ok "terminal: the failure is shown"
  else
    bad "terminal: shown '$shown'"
  fi
  quiet=$("$bin" -p "$top/missing.txt" </dev/null 2>&1 >/dev/null | grep -c "trailmarker: ")
  [ "$quiet" -eq 0 ] && ok "pipeline: nothing on standard error" ||
    bad "pipeline: the log was copied to standard error"
else
  skip "terminal: no script(1)"
fi

echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
