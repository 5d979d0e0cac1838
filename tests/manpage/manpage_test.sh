#!/usr/bin/env bash
# The manual page and the installed layout.
#
#   manpage_test.sh render SOURCE_DIR [PAGE]
#       groff formats PAGE (man/trailmarker.1) without a single warning
#       (skipped, 77, where groff is missing)
#   manpage_test.sh contents SOURCE_DIR VERSION [PAGE HEADER NAMESPACE]
#       its DIAGNOSTICS name every message of NAMESPACE in HEADER (msg in
#       base/diagnostics.h), and its title carries the project's version
#   manpage_test.sh install CMAKE BUILD_DIR VERSION
#       cmake --install into a fresh prefix gives bin/trailmarker, its page
#       in share/man/man1, the mail-server wrapper, the guide, the examples
#       and the settings in etc/trailmarker, which a second install keeps
set -euo pipefail
exec </dev/null

case ${1:-} in
  render)
    page=$2/${3:-man/trailmarker.1}
    command -v groff >/dev/null || { echo "skipped: groff is not installed"; exit 77; }
    warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || { echo "groff warns about $page:"; echo "$warnings"; exit 1; }
    echo "renders cleanly: $page"
    ;;
  contents)
    python3 - "$2/${4:-man/trailmarker.1}" "$2/${5:-base/diagnostics.h}" "$3" "${6:-msg}" <<'PY'
import re, sys
page_file, header, version, namespace = sys.argv[1:]
page = open(page_file).read()
title = re.search(r'^\.TH .*"trailmarker ([^"]+)"', page, re.M)
if not title or title.group(1) != version:
    sys.exit(f"the title names version {title and title.group(1)}, the project is {version}")
start = page.index("\n.SH DIAGNOSTICS")
diagnostics = page[start:page.index("\n.SH ", start + 1)]
listed = {m.replace("\\-", "-") for m in re.findall(r'^\.B "([^"]+)"$', diagnostics, re.M)}
messages = re.findall(r'constexpr const char\* \w+ =\s*"([^"]+)";',
                      open(header).read().split(f"namespace {namespace} {{", 1)[1])
missing = [m for m in messages if m not in listed]
unknown = sorted(listed - set(messages))
if missing or unknown or not messages:
    sys.exit(f"not in the manual page: {missing}; not logged by the program: {unknown}")
print(f"all {len(messages)} messages are described")
PY
    ;;
  install)
    cmake=$2 build=$3 version=$4
    prefix=$(mktemp -d)
    trap 'rm -rf "$prefix"' EXIT
    "$cmake" --install "$build" --prefix "$prefix" >/dev/null
    for f in bin/trailmarker share/man/man1/trailmarker.1 libexec/trailmarker/trailmarker-filter \
             share/doc/trailmarker/mail-system.md share/doc/trailmarker/copyright \
             share/doc/trailmarker/examples/{filter.conf,footer.txt,footer.html,smart-footer.txt,smart-footer.html,smart-footer-comment.html,mixed.eml} \
             etc/trailmarker/{filter.conf,footer.txt,footer.html,policy}; do
      [ -f "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
    done
    for f in bin/trailmarker libexec/trailmarker/trailmarker-filter; do
      [ -x "$prefix/$f" ] || { echo "not executable: $f"; exit 1; }
    done
    first=$("$prefix/bin/trailmarker" -V | head -n 1)
    [ "$first" = "trailmarker version $version" ] || { echo "installed binary says: $first"; exit 1; }
    # The administrator's settings and footers survive the next install;
    # one removed comes back.
    echo "workdir = /srv/lists" >"$prefix/etc/trailmarker/filter.conf"
    rm "$prefix/etc/trailmarker/footer.html"
    "$cmake" --install "$build" --prefix "$prefix" >/dev/null
    [ "$(cat "$prefix/etc/trailmarker/filter.conf")" = "workdir = /srv/lists" ] ||
      { echo "a second install replaced etc/trailmarker/filter.conf"; exit 1; }
    cmp -s "$prefix/etc/trailmarker/footer.html" "$prefix/share/doc/trailmarker/examples/footer.html" ||
      { echo "a second install did not put back etc/trailmarker/footer.html"; exit 1; }
    cmp -s "$prefix/etc/trailmarker/policy" "$prefix/share/doc/trailmarker/examples/installed-policy" ||
      { echo "etc/trailmarker/policy is not the installed policy"; exit 1; }
    echo "installed: bin, man1, libexec, doc, examples, etc (kept when present)"
    ;;
  *)
    echo "usage: $0 render|contents|install ..." >&2
    exit 2
    ;;
esac
