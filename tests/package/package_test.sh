#!/usr/bin/env bash
# The Debian package as an administrator meets it: scripts/build-deb.sh
# builds it, lintian finds nothing to warn about, dpkg -i installs it into
# this machine, /usr/bin/trailmarker filters the shipped example with the
# footers in /etc/trailmarker, the wrapper in /usr/libexec finds its settings
# there, the files in /etc are conffiles and an administrator's change to one
# survives a reinstall; dpkg -r removes the programs and keeps the settings,
# dpkg -P removes those too.
#
#   package_test.sh SOURCE_DIR
#
# Runs only when CI=true or TRAILMARKER_PACKAGE_TEST=1, and as root
# (otherwise it exits with 77, which CTest reports as skipped).  It leaves
# the machine as it found it: it does not run where trailmarker is installed
# already, as a package or in /usr or /etc by hand, and it purges its package
# however it ends; a package that a killed run left installed is purged at
# the start.  dpkg-dev and lintian are installed when missing, and stay.
set -euo pipefail
exec </dev/null

source "$(dirname "$0")/../support/machine_test.sh"
machine_test_gate TRAILMARKER_PACKAGE_TEST "installs a package into this machine" \
  "installs a package with dpkg, which needs root"
readonly skip=77
[ $# -eq 1 ] || { echo "usage: $0 SOURCE_DIR" >&2; exit 2; }
source=$1
export PATH=/usr/sbin:/usr/bin:/sbin:/bin

readonly package=trailmarker
# Says that this test installed the package, for a later run to clean up
# after a killed one.
readonly marker=/var/tmp/trailmarker-package-test.installed

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# dpkg_locked ARGS... - dpkg ARGS, waiting up to 5 minutes while another
# program (apt in a parallel test, say) holds dpkg's lock
dpkg_locked() {
  local out status
  for _ in $(seq 150); do
    status=0
    out=$(dpkg "$@" 2>&1) || status=$?
    if [ "$status" -eq 0 ] || ! grep -q "locked by another process" <<<"$out"; then
      printf '%s\n' "$out"
      return "$status"
    fi
    sleep 2
  done
  printf '%s\n' "$out"
  return 1
}

# state - the package's state as dpkg knows it: installed, config-files,
# not-installed (also for a package it has never heard of)
state() {
  dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || echo not-installed
}

if [ -e "$marker" ]; then
  echo "purging the package that a killed run left installed"
  dpkg_locked --purge "$package" >/dev/null || fail "cannot purge the package left installed"
  rm -f "$marker"
fi
if [ "$(state)" != not-installed ]; then
  echo "skipped: trailmarker is installed on this machine ($(state)); the test leaves it alone"
  exit "$skip"
fi
for path in /usr/bin/trailmarker /usr/libexec/trailmarker /etc/trailmarker \
            /usr/share/doc/trailmarker; do
  if [ -e "$path" ]; then
    echo "skipped: $path exists outside any package; the test leaves it alone"
    exit "$skip"
  fi
done

tmp=$(mktemp -d /tmp/trailmarker-package.XXXXXX)
cleanup() {
  local status=$?
  if [ -e "$marker" ]; then
    dpkg_locked --purge "$package" >/dev/null || status=1
    rm -f "$marker"
  fi
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

# --- build and check it --------------------------------------------------
if ! command -v lintian >/dev/null; then
  echo "installing lintian"
  { apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=300 \
        --no-install-recommends lintian >/dev/null; } || fail "cannot install lintian"
fi
deb=$("$source/scripts/build-deb.sh" "$tmp/build" 2>"$tmp/build.log") ||
  { tail -n 30 "$tmp/build.log" >&2; fail "scripts/build-deb.sh failed"; }
[ -f "$deb" ] || fail "scripts/build-deb.sh named no package: $deb"
[[ ${deb##*/} =~ ^trailmarker_[0-9.]+_[a-z0-9]+\.deb$ ]] || fail "package file name ${deb##*/}"
lintian --fail-on error,warning --info "$deb" >"$tmp/lintian.out" 2>&1 ||
  { cat "$tmp/lintian.out" >&2; fail "lintian"; }
sed '/running with root privileges/d' "$tmp/lintian.out"

# --- install -----------------------------------------------------------------
touch "$marker"
dpkg_locked -i "$deb" >"$tmp/dpkg.out" || { cat "$tmp/dpkg.out" >&2; fail "dpkg -i"; }
[ "$(state)" = installed ] || fail "after dpkg -i the package is $(state)"

readonly conffiles="/etc/trailmarker/filter.conf /etc/trailmarker/footer.txt /etc/trailmarker/footer.html"
listed=$(dpkg-query -W -f='${Conffiles}\n' "$package" | awk 'NF { print $1 }' | sort | tr '\n' ' ')
[ "$listed" = "$(tr ' ' '\n' <<<"$conffiles" | sort | tr '\n' ' ')" ] ||
  fail "conffiles are: $listed"
for f in /usr/share/man/man1/trailmarker.1.gz /usr/share/doc/trailmarker/copyright \
         /usr/share/doc/trailmarker/changelog.gz /usr/share/doc/trailmarker/examples/mixed.eml; do
  [ -f "$f" ] || fail "not installed: $f"
done
[ -x /usr/libexec/trailmarker/trailmarker-filter ] || fail "the wrapper is not installed"

# The installed filter with the installed footers: the same message as the
# freshly built filter gives, with the plain, the HTML and the MIME footer.
example=/usr/share/doc/trailmarker/examples/mixed.eml
footers=(-p /etc/trailmarker/footer.txt -h /etc/trailmarker/footer.html
         -P /etc/trailmarker/footer.txt)
/usr/bin/trailmarker "${footers[@]}" <"$example" >"$tmp/installed.eml" ||
  fail "/usr/bin/trailmarker failed with status $?"
"$tmp/build/trailmarker" "${footers[@]}" <"$source/examples/mixed.eml" >"$tmp/built.eml"
cmp -s "$tmp/installed.eml" "$tmp/built.eml" || fail "the installed filter gives another message"
[ "$(grep -c "passed through the example list" "$tmp/installed.eml")" -eq 3 ] ||
  fail "the example did not get its three footers"

# An administrator points the settings at a working directory and a
# sendmail (here a recording stand-in); the wrapper finds them in /etc.
mkdir "$tmp/work"
cat >"$tmp/sendmail" <<EOF
#!/bin/sh
cat >"$tmp/sendmail.input"
EOF
chmod 755 "$tmp/sendmail"
sed -i -e "s|^workdir = .*|workdir = $tmp/work|" -e "s|^sendmail = .*|sendmail = $tmp/sendmail|" \
  /etc/trailmarker/filter.conf
cp /etc/trailmarker/filter.conf "$tmp/edited.conf"
/usr/libexec/trailmarker/trailmarker-filter -f bob@example.org -- alice@example.org \
  <"$example" >"$tmp/wrapper.out" 2>&1 || fail "the wrapper: $(cat "$tmp/wrapper.out")"
[ -f "$tmp/sendmail.input" ] && [ "$(grep -c "passed through the example list" "$tmp/sendmail.input")" -eq 3 ] ||
  fail "the wrapper did not pass on the filtered message"

# --- reinstall: the administrator's change stays -----------------------------
dpkg_locked -i "$deb" >"$tmp/dpkg.out" || { cat "$tmp/dpkg.out" >&2; fail "dpkg -i again"; }
cmp -s /etc/trailmarker/filter.conf "$tmp/edited.conf" || fail "reinstalling replaced the changed filter.conf"

# --- remove, then purge ------------------------------------------------------
dpkg_locked -r "$package" >"$tmp/dpkg.out" || { cat "$tmp/dpkg.out" >&2; fail "dpkg -r"; }
[ "$(state)" = config-files ] || fail "after dpkg -r the package is $(state)"
for f in /usr/bin/trailmarker /usr/libexec/trailmarker /usr/share/doc/trailmarker; do
  [ ! -e "$f" ] || fail "dpkg -r left $f"
done
cmp -s /etc/trailmarker/filter.conf "$tmp/edited.conf" || fail "dpkg -r did not keep filter.conf"
dpkg_locked -P "$package" >"$tmp/dpkg.out" || { cat "$tmp/dpkg.out" >&2; fail "dpkg -P"; }
rm -f "$marker"
[ "$(state)" = not-installed ] || fail "after dpkg -P the package is $(state)"
[ ! -e /etc/trailmarker ] || fail "dpkg -P left /etc/trailmarker: $(ls -A /etc/trailmarker)"

echo "ok: ${deb##*/} built, lintian-clean, installed, run, its settings kept on reinstall and remove, purged"
