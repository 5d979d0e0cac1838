# fuzz/option_sets.sh - the option sets the whole filter is fuzzed and
# replayed with, one per line: a name and the options (footer files are
# named relative to fuzz/footers/).  Sourced by scripts/fuzz.sh and
# fuzz/replay_filter.sh.
option_sets() {
  cat <<'SETS'
plain -p plain.txt
html -h html.html
mime -P mime.txt
mimehtml -H mime.html
smart -s -p plain.txt -h html.html
all -s -p plain.txt -h html.html -H mime.html
unicode -s -p unicode.txt -h unicode.html
wrap --signed=wrap -p plain.txt -h html.html
skip --signed=skip -s -p plain.txt -H mime.html
exceptions --skip=auto-generated,replies --skip-header=Subject:^[Rr]e -p plain.txt -h html.html
above --place=above-quote -s -p plain.txt -h html.html
SETS
}

# options_of NAME FOOTER_DIR - the options of set NAME with full footer paths
options_of() {
  option_sets | while read -r name opts; do
    [ "$name" = "$1" ] || continue
    for o in $opts; do
      case $o in -*) printf '%s\n' "$o" ;; *) printf '%s\n' "$2/$o" ;; esac
    done
  done
}
