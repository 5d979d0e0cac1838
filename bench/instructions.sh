#!/usr/bin/env bash
# bench/instructions.sh BINARY... - callgrind's instructions per input byte
# of each filter binary on the messages the speed of a change is held to.
#
# The messages are bench/run.py's classes mixed-35m (a 25 MB base64
# attachment beside a short text), qp-10m, b64-10m and headers-1m, made by
# its generator once and kept in INPUTS (default /tmp/trailmarker-bench-
# inputs).  Each binary runs on each with the text footers
# (-p examples/footer.txt -h examples/footer.html), and on qp-10m in smart
# mode too (-s), under valgrind --tool=callgrind; the runs go JOBS at a time
# (default 8).  The count is the program's whole run, start-up included, and
# does not move with the machine's load: a change is held to within 1 % of
# the binary before it.  The table goes to standard output, a column per
# binary and, for the second and later, the change from the first.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -gt 0 ] || { echo "usage: bench/instructions.sh BINARY..." >&2; exit 2; }
command -v valgrind >/dev/null || { echo "valgrind is needed (apt install valgrind)" >&2; exit 2; }
exec python3 - "${INPUTS:-/tmp/trailmarker-bench-inputs}" "${JOBS:-8}" "$@" <<'PY'
import concurrent.futures
import os
import random
import subprocess
import sys
import tempfile

sys.path.insert(0, "bench")
import run  # the benchmark's message generator

inputs, jobs, binaries = sys.argv[1], int(sys.argv[2]), [os.path.abspath(b) for b in sys.argv[3:]]
for b in binaries:
    if not os.access(b, os.X_OK):
        sys.exit("not a program: " + b)
os.makedirs(inputs, exist_ok=True)
footers = ["-p", os.path.abspath("examples/footer.txt"), "-h", os.path.abspath("examples/footer.html")]
runs = [("mixed-35m", footers), ("qp-10m", footers), ("qp-10m", ["-s"] + footers),
        ("b64-10m", footers), ("headers-1m", footers)]


def message(cls):
    path = os.path.join(inputs, cls + ".eml")
    if not os.path.exists(path):
        part = path + ".part%d" % os.getpid()
        with open(part, "wb") as f:
            f.write(run.generate(cls, random.Random(cls)))
        os.replace(part, path)
    return path


def count(binary, cls, args):
    path = message(cls)
    with tempfile.TemporaryDirectory(prefix="tm-instr.") as cwd, open(path, "rb") as fin:
        out = os.path.join(cwd, "callgrind.out")
        r = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                            binary] + args, stdin=fin, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, cwd=cwd)
        if r.returncode != 0:
            sys.exit("%s on %s: status %d\n%s" % (binary, cls, r.returncode, r.stderr[-2000:]))
        total = 0
        with open(out) as f:
            for line in f:
                if line.startswith(("summary:", "totals:")):
                    total = int(line.split()[1])
    return total / os.path.getsize(path)


with concurrent.futures.ThreadPoolExecutor(len(runs)) as pool:  # each message made once
    list(pool.map(message, sorted({c for c, _ in runs})))
with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
    done = {(b, i): pool.submit(count, b, cls, args)
            for b in binaries for i, (cls, args) in enumerate(runs)}
    result = {k: f.result() for k, f in done.items()}

print("instructions per input byte (callgrind); footers -p examples/footer.txt -h examples/footer.html")
for n, b in enumerate(binaries):
    print("  [%d] %s" % (n + 1, b))
head = "%-16s" % "message" + "".join("%12s" % ("[%d]" % (n + 1)) for n in range(len(binaries)))
head += "".join("%10s" % ("[%d]/[1]" % (n + 1)) for n in range(1, len(binaries)))
print(head)
for i, (cls, args) in enumerate(runs):
    name = cls + (" -s" if "-s" in args else "")
    row = "%-16s" % name + "".join("%12.3f" % result[(b, i)] for b in binaries)
    first = result[(binaries[0], i)]
    row += "".join("%+9.2f%%" % (100 * (result[(b, i)] / first - 1)) for b in binaries[1:])
    print(row)
PY
