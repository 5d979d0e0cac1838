#!/usr/bin/env bash
# bench/diff_check.sh [BASE_REF] - the fast paths change no output byte.
#
# Builds the filter at BASE_REF (default: the last commit before the fast
# paths) in a git worktree under /tmp and the working tree in BUILD_DIR
# (default build-diffcheck), then runs both on every message of the corpus,
# the examples, the end-to-end cases and a few hundred generated messages
# (bench/diff_inputs.py) with every option set, and compares standard output
# byte for byte, the log lines (a preloaded stand-in for syslog) and the exit
# status (generated boundaries masked).  EXTRA_DIR may name a directory of more *.eml files (large ones).
# COUNT sets the number of generated messages (default 400).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
base_ref=${1:-${BASE:-1f663d8}}
build=${BUILD_DIR:-build-diffcheck}
count=${COUNT:-400}
corpus=${CORPUS:-$root/../shared/corpus}

base_sha=$(git rev-parse --short "$base_ref^{commit}")
base_tree=/tmp/trailmarker-diff-base-$base_sha
if [ ! -x "$base_tree/build/trailmarker" ]; then
  [ -d "$base_tree" ] || git worktree add --detach "$base_tree" "$base_sha" >/dev/null
  cmake -S "$base_tree" -B "$base_tree/build" -DTRAILMARKER_TESTS=OFF >/dev/null
  cmake --build "$base_tree/build" -j "$(nproc)" --target trailmarker >/dev/null
fi
cmake -S . -B "$build" -DTRAILMARKER_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target trailmarker >/dev/null

work=$(mktemp -d /tmp/trailmarker-diff.XXXXXX)
trap 'rm -rf "$work"' EXIT
gcc -shared -fPIC -O2 -o "$work/preload.so" tests/support/syslog_preload.c
python3 bench/diff_inputs.py "$work/gen" "$count"

exec python3 - "$base_tree/build/trailmarker" "$build/trailmarker" "$work" "$corpus" \
  "${EXTRA_DIR:-}" <<'PY'
import concurrent.futures
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

old, new, work, corpus, extra = sys.argv[1:6]
old, new = os.path.abspath(old), os.path.abspath(new)
p, h = os.path.join(work, "footer.txt"), os.path.join(work, "footer.html")
open(p, "wb").write(b"\n-- \nplain footer\nsecond line\n")
open(h, "wb").write(b"\n<p>html footer</p>\n")
option_sets = [[], ["--"], ["-p", p], ["-h", h], ["-p", p, "-h", h], ["-P", p], ["-H", h],
               ["-p", p, "-h", h, "-P", p], ["-s", "-p", p, "-h", h],
               ["-s", "-p", p, "-h", h, "-H", h]]
inputs = sorted(glob.glob(os.path.join(work, "gen", "*.eml")))
inputs += sorted(f for f in glob.glob(os.path.join(corpus, "**", "*"), recursive=True)
                 if os.path.isfile(f) and not f.endswith(".md"))
inputs += sorted(glob.glob("examples/*.eml")) + sorted(glob.glob("tests/e2e/cases/*/input.eml"))
if extra:
    inputs += sorted(glob.glob(os.path.join(extra, "*.eml")))
# Copied first: other files may change while the check runs.
copies = os.path.join(work, "inputs")
os.makedirs(copies)
named = {}
for i, path in enumerate(inputs):
    copy = os.path.join(copies, "%05d.eml" % i)
    try:
        shutil.copyfile(path, copy)
    except OSError:
        continue
    named[copy] = path
inputs = sorted(named)
env = dict(os.environ, LD_PRELOAD=os.path.join(work, "preload.so"), LC_ALL="C")


def run(binary, args, path):
    with tempfile.TemporaryDirectory(dir=work) as cwd, open(path, "rb") as fin:
        r = subprocess.run([binary] + args, stdin=fin, capture_output=True, cwd=cwd, env=env)
        left = os.listdir(cwd)
    # A generated boundary is random: its letters are masked.
    out = re.sub(rb"=_trailmarker_boundary_[A-P]{13}_=", b"=_trailmarker_boundary_X_=", r.stdout)
    return out, r.stderr, r.returncode, left


def check(path):
    faults = []
    for args in option_sets:
        a = run(old, args, path)
        b = run(new, args, path)
        if a[:3] != b[:3] or b[3]:
            what = [n for n, x, y in (("output", a[0], b[0]), ("log", a[1], b[1]),
                                       ("status", a[2], b[2])) if x != y]
            if b[3]:
                what.append("left " + " ".join(b[3]))
            opts = " ".join(os.path.basename(x) for x in args)
            faults.append("%s [%s]: %s" % (named[path], opts, ", ".join(what)))
    return faults


with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 4) as pool:
    faults = [f for fs in pool.map(check, inputs) for f in fs]
for f in faults:
    print("DIFFERS:", f)
print("%d messages x %d option sets: %d differ" % (len(inputs), len(option_sets), len(faults)))
sys.exit(1 if faults else 0)
PY
