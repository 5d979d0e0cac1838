#!/usr/bin/env python3
"""Benchmark the filter against cat and altermime on generated messages.

Usage: bench/run.py [--binary PATH] [--reps N] [--classes a,b,...] [--keep DIR]
                    [--callgrind] [--out DIR]

Every message class is generated into a temporary directory; each tool runs
on each message REPS times, the tools taking turns within every round, with
standard input read from the message file and standard output streamed
through a pipe into cksum (nothing large lands on disk).  Wall time is taken
around spawn and wait4; peak RSS is the median of 5 more runs under
/usr/bin/time.  For messages under 1 MB one sample is the mean of 20 runs.
Correctness is checked once per tool and class on a separate run whose
output is parsed as it streams: every non-text leaf part must decode to the
same bytes as in the input, and the footer text must be in a text leaf.
"""
import argparse
import base64
import binascii
import fcntl
import hashlib
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

PLAIN_TOKEN = b"BENCH-FOOTER-PLAIN"
HTML_TOKEN = b"BENCH-FOOTER-HTML"
PLAIN_FOOTER = b"\n-- \nThis message was checked. " + PLAIN_TOKEN + b"\n"
HTML_FOOTER = b"\n<p>This message was checked. " + HTML_TOKEN + b"</p>\n"

F_SETPIPE_SZ = 1031

# --------------------------------------------------------------------------
# message generation

WORDS = (b"the of and to in is was for on that with as by at from his her it an "
         b"were are which this be or have had not but what all when can said there "
         b"use each she do how their if will up other about out many then them these "
         b"so some would make like him into time has look two more write go see number "
         b"caf\xc3\xa9 na\xc3\xafve r\xc3\xa9sum\xc3\xa9 \xe2\x82\xac").split()


def text_lines(rng, size, width=72):
    """Plain text of about size bytes in lines of up to width characters."""
    out = []
    total = 0
    line = []
    length = 0
    while total < size:
        w = rng.choice(WORDS)
        if length + len(w) + 1 > width:
            s = b" ".join(line) + b"\n"
            out.append(s)
            total += len(s)
            line, length = [], 0
            if rng.random() < 0.08:
                out.append(b"\n")
                total += 1
        line.append(w)
        length += len(w) + 1
    return b"".join(out)


def html_text(rng, size):
    parts = [b"<html>\n<head><title>Report</title></head>\n<body>\n"]
    total = 0
    while total < size:
        para = b"<p>" + text_lines(rng, 400, 76).replace(b"\n", b" ").strip() + b"</p>\n"
        parts.append(para)
        total += len(para)
    parts.append(b"</body>\n</html>\n")
    return b"".join(parts)


def headers(subject, extra=b""):
    return (b"Return-Path: <alice@example.org>\n"
            b"Received: from mail.example.org (mail.example.org [192.0.2.10])\n"
            b"\tby mx.example.net with ESMTPS id 4F2A1C3B; Tue, 1 Dec 2026 10:00:00 +0000\n"
            b"From: Alice <alice@example.org>\n"
            b"To: Bob <bob@example.net>\n"
            b"Subject: " + subject + b"\n"
            b"Date: Tue, 1 Dec 2026 10:00:00 +0000\n"
            b"Message-ID: <bench." + subject.replace(b" ", b".") + b"@example.org>\n"
            + extra + b"MIME-Version: 1.0\n")


def b64_lines(data):
    return base64.encodebytes(data)  # 76 characters a line


def attachment_message(rng, raw_size):
    text = text_lines(rng, 4000)
    blob = rng.randbytes(raw_size)
    body = (b"This is a multi-part message in MIME format.\n\n"
            b"--=_bench_mixed\n"
            b"Content-Type: text/plain; charset=utf-8\n"
            b"Content-Transfer-Encoding: 8bit\n\n" + text + b"\n"
            b"--=_bench_mixed\n"
            b"Content-Type: application/octet-stream; name=\"data.bin\"\n"
            b"Content-Transfer-Encoding: base64\n"
            b"Content-Disposition: attachment; filename=\"data.bin\"\n\n"
            + b64_lines(blob) +
            b"\n--=_bench_mixed--\n")
    return headers(b"attachment",
                   b"Content-Type: multipart/mixed; boundary=\"=_bench_mixed\"\n") + b"\n" + body


def generate(cls, rng):
    if cls == "plain-5k":
        return (headers(b"plain", b"Content-Type: text/plain; charset=utf-8\n"
                        b"Content-Transfer-Encoding: 8bit\n") + b"\n" + text_lines(rng, 5000))
    if cls == "alt-60k":
        t = text_lines(rng, 30000)
        h = html_text(rng, 30000)
        return (headers(b"alternative",
                        b"Content-Type: multipart/alternative; boundary=\"=_bench_alt\"\n")
                + b"\n--=_bench_alt\nContent-Type: text/plain; charset=utf-8\n"
                b"Content-Transfer-Encoding: 8bit\n\n" + t +
                b"\n--=_bench_alt\nContent-Type: text/html; charset=utf-8\n"
                b"Content-Transfer-Encoding: 8bit\n\n" + h + b"\n--=_bench_alt--\n")
    if cls == "mixed-35m":
        return attachment_message(rng, 25 * 1024 * 1024)
    if cls == "mixed-200m":
        return attachment_message(rng, 148 * 1000 * 1000)
    if cls == "qp-10m":
        t = text_lines(rng, 10 * 1000 * 1000, 100)  # long lines: soft breaks too
        qp = binascii.b2a_qp(t)
        qp = qp[:qp.index(b"\n", 10 * 1000 * 1000 - 400) + 1]
        return (headers(b"quoted printable", b"Content-Type: text/plain; charset=utf-8\n"
                        b"Content-Transfer-Encoding: quoted-printable\n") + b"\n" + qp)
    if cls == "b64-10m":
        t = text_lines(rng, 10 * 1000 * 1000 * 3 // 4)
        return (headers(b"base64 text", b"Content-Type: text/plain; charset=utf-8\n"
                        b"Content-Transfer-Encoding: base64\n") + b"\n" + b64_lines(t))
    if cls == "html-10m":
        return (headers(b"html", b"Content-Type: text/html; charset=utf-8\n"
                        b"Content-Transfer-Encoding: 8bit\n") + b"\n" + html_text(rng, 10 * 1000 * 1000))
    if cls == "headers-1m":
        extra = []
        total = 0
        i = 0
        while total < 1000 * 1000:
            line = b"X-Trace-%d: %s\n" % (i, text_lines(rng, 60, 70).replace(b"\n", b" ").strip())
            extra.append(line)
            total += len(line)
            i += 1
        return (headers(b"big header block", b"".join(extra) +
                        b"Content-Type: text/plain; charset=utf-8\n") + b"\n" + text_lines(rng, 2000))
    raise ValueError(cls)


CLASSES = ["plain-5k", "alt-60k", "mixed-35m", "mixed-200m", "qp-10m", "b64-10m", "html-10m",
           "headers-1m"]

# --------------------------------------------------------------------------
# a streaming MIME reader for the correctness check


class Leaf:
    def __init__(self, ctype, cte):
        self.ctype = ctype
        self.cte = cte
        self.sha = hashlib.sha256()
        self.tail = b""
        self.pending = b""  # base64 characters not yet a whole group

    def add(self, line):
        if self.cte == "base64":
            s = self.pending + b"".join(line.split())
            cut = len(s) - len(s) % 4
            self.pending = s[cut:]
            try:
                data = binascii.a2b_base64(s[:cut]) if cut else b""
            except binascii.Error:
                data = b""
        elif self.cte == "quoted-printable":
            data = binascii.a2b_qp(line)
        else:
            data = line
        self.sha.update(data)
        self.tail = (self.tail + data)[-65536:]


def header_params(value):
    """The type and a dict of parameters of a Content-Type value."""
    parts = value.split(b";")
    params = {}
    for p in parts[1:]:
        if b"=" in p:
            k, v = p.split(b"=", 1)
            params[k.strip().lower()] = v.strip().strip(b'"')
    return parts[0].strip().lower(), params


class MimeReader:
    def __init__(self):
        self.leaves = []
        self.stack = []  # boundaries, innermost last
        self.mode = "headers"
        self.hdr = []
        self.leaf = None
        self.rest = b""

    def feed(self, chunk):
        data = self.rest + chunk
        lines = data.split(b"\n")
        self.rest = lines.pop()
        for line in lines:
            self.line(line + b"\n")

    def close(self):
        if self.rest:
            self.line(self.rest)
        self.finish_leaf()
        return self.leaves

    def finish_leaf(self):
        if self.leaf is not None:
            self.leaves.append(self.leaf)
            self.leaf = None

    def delimiter(self, line):
        if not line.startswith(b"--"):
            return None
        s = line.rstrip()
        for depth in range(len(self.stack) - 1, -1, -1):
            b = b"--" + self.stack[depth]
            if s == b:
                return depth, False
            if s == b + b"--":
                return depth, True
        return None

    def line(self, line):
        if self.mode == "headers":
            if line.strip() == b"":
                self.start_body()
            elif line[:1] in (b" ", b"\t") and self.hdr:
                self.hdr[-1] += line
            else:
                self.hdr.append(line)
            return
        d = self.delimiter(line)
        if d is not None:
            depth, final = d
            self.finish_leaf()
            del self.stack[depth + 1:]
            if final:
                self.stack.pop()
                self.mode = "skip"
            else:
                self.mode = "headers"
                self.hdr = []
            return
        if self.mode == "body" and self.leaf is not None:
            self.leaf.add(line)

    def start_body(self):
        ctype, cte, params = b"text/plain", b"7bit", {}
        for h in self.hdr:
            name, _, value = h.partition(b":")
            name = name.strip().lower()
            value = b" ".join(value.split())
            if name == b"content-type":
                ctype, params = header_params(value)
            elif name == b"content-transfer-encoding":
                cte = value.strip().lower()
        self.hdr = []
        if ctype.startswith(b"multipart/") and b"boundary" in params:
            self.stack.append(params[b"boundary"])
            self.mode = "skip"
        else:
            self.leaf = Leaf(ctype.decode("latin-1"), cte.decode("latin-1"))
            self.mode = "body"


def read_leaves(fd_or_path):
    r = MimeReader()
    with open(fd_or_path, "rb", buffering=0) as f:
        while True:
            chunk = f.read(1 << 20)
            if not chunk:
                break
            r.feed(chunk)
    return r.close()


def verdict(input_leaves, output_leaves, status):
    if status != 0:
        return "status %d" % status
    want = {l.sha.hexdigest() for l in input_leaves if not l.ctype.startswith("text/")}
    have = {l.sha.hexdigest() for l in output_leaves}
    if want - have:
        return "ATTACHMENT CHANGED"
    found = set()
    for l in output_leaves:
        if l.ctype.startswith("text/"):
            if PLAIN_TOKEN in l.tail:
                found.add("plain")
            if HTML_TOKEN in l.tail:
                found.add("html")
    if not found:
        return "no footer"
    return "ok: " + "+".join(sorted(found)) + (" (attachment same)" if want else "")


# --------------------------------------------------------------------------
# running


def spawn(argv, stdin_path, consumer_argv):
    """Run argv with stdin from a file and stdout into consumer; the wall
    time, the exit status and the peak RSS in KiB (meaningless here: a
    spawned child's count starts from this process's own)."""
    r, w = os.pipe()
    try:
        fcntl.fcntl(w, F_SETPIPE_SZ, 1 << 20)
    except OSError:
        pass
    cons = subprocess.Popen(consumer_argv, stdin=r, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    os.close(r)
    fin = os.open(stdin_path, os.O_RDONLY)
    devnull = os.open(os.devnull, os.O_WRONLY)
    actions = [(os.POSIX_SPAWN_DUP2, fin, 0), (os.POSIX_SPAWN_DUP2, w, 1),
               (os.POSIX_SPAWN_DUP2, devnull, 2)]
    t0 = time.perf_counter()
    pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=actions)
    _, status, ru = os.wait4(pid, 0)
    t1 = time.perf_counter()
    os.close(w)
    os.close(fin)
    os.close(devnull)
    cons.communicate()
    return t1 - t0, os.waitstatus_to_exitcode(status), ru.ru_maxrss


def checked_run(argv, path, parse):
    """Run argv once under /usr/bin/time for its peak RSS, its output parsed
    into leaf parts as it streams (or only counted); status, KiB, leaves."""
    with tempfile.NamedTemporaryFile(prefix="tm-rss.") as rf, open(path, "rb") as fin:
        proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rf.name] + argv, stdin=fin,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        r = MimeReader()
        while True:
            chunk = proc.stdout.read(1 << 20)
            if not chunk:
                break
            if parse:
                r.feed(chunk)
        st = proc.wait()
        text = open(rf.name).read().split()
        kib = int(text[-1]) if text and text[-1].isdigit() else 0
    return st, kib, r.close() if parse else None


def rss_median(argv, path, runs):
    """The median peak RSS in KiB of runs more runs, output discarded."""
    values = []
    for _ in range(runs):
        with tempfile.NamedTemporaryFile(prefix="tm-rss.") as rf, open(path, "rb") as fin:
            subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rf.name] + argv, stdin=fin,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
            text = open(rf.name).read().split()
            if text and text[-1].isdigit():
                values.append(int(text[-1]))
    return int(statistics.median(values)) if values else 0


def tools(binary, fdir, which, before=None):
    p, h = os.path.join(fdir, "footer.txt"), os.path.join(fdir, "footer.html")
    all_tools = {
        "cat": ["cat"],
        "altermime": ["altermime", "--input=-", "--disclaimer=" + p, "--disclaimer-html=" + h,
                      "--force-into-b64"],
        "tm text": [binary, "-p", p, "-h", h],
        "tm mime": [binary, "-P", p],
        "tm smart": [binary, "-s", "-p", p, "-h", h],
    }
    chosen = [(k, v) for k, v in all_tools.items() if k in which]
    if before:
        # Another build of the filter beside this one, with the text footers.
        chosen.append(("tm before", [before, "-p", p, "-h", h]))
    return chosen


def ensure_installed(command, package):
    """Install a Debian package when its command is missing; whether it is there."""
    if shutil.which(command):
        return True
    if os.geteuid() == 0 and shutil.which("apt-get"):
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        subprocess.run(["apt-get", "update", "-qq"], check=False)
        subprocess.run(["apt-get", "install", "-y", "-qq", package], check=False, env=env)
    return shutil.which(command) is not None


def fmt_ratio(a, b):
    return "%.2f" % (a / b) if b else "-"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(ROOT, "build", "trailmarker"))
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--classes", default=",".join(CLASSES))
    ap.add_argument("--tools", default="cat,altermime,tm text,tm mime,tm smart")
    ap.add_argument("--out", default=HERE, help="where results.md, results.dat, throughput.png go")
    ap.add_argument("--keep", help="generate the messages into this directory and keep them")
    ap.add_argument("--no-check", action="store_true")
    ap.add_argument("--before", help="another trailmarker binary, run beside as \"tm before\"")
    ap.add_argument("--callgrind", action="store_true",
                    help="only count instructions per input byte (valgrind) on mixed-35m")
    args = ap.parse_args()
    if args.callgrind:
        callgrind(os.path.abspath(args.binary), args.keep)
        return

    binary = os.path.abspath(args.binary)
    which = args.tools.split(",")
    if not ensure_installed("/usr/bin/time", "time"):
        sys.exit("/usr/bin/time is needed for the peak RSS")
    ensure_installed("gnuplot", "gnuplot-nox")
    if "altermime" in which and not ensure_installed("altermime", "altermime"):
        print("altermime is not available; leaving it out", file=sys.stderr)
        which.remove("altermime")
    classes = args.classes.split(",")
    work = args.keep or tempfile.mkdtemp(prefix="tm-bench.")
    os.makedirs(work, exist_ok=True)
    # The filter may need a temporary file in its working directory.
    os.chdir(work)
    with open("footer.txt", "wb") as f:
        f.write(PLAIN_FOOTER)
    with open("footer.html", "wb") as f:
        f.write(HTML_FOOTER)
    tl = tools(binary, work, which, os.path.abspath(args.before) if args.before else None)

    rows = []
    try:
        for cls in classes:
            path = os.path.join(work, cls + ".eml")
            if not os.path.exists(path):
                data = generate(cls, random.Random(cls))
                with open(path, "wb") as f:
                    f.write(data)
                del data
            size = os.path.getsize(path)
            inner = 1 if size >= 1000000 else 20
            input_leaves = None if args.no_check else read_leaves(path)
            times = {name: [] for name, _ in tl}
            rss = {name: 0 for name, _ in tl}
            status = {name: 0 for name, _ in tl}
            for _ in range(args.reps):
                for name, argv in tl:
                    total = 0.0
                    for _ in range(inner):
                        t, st, _ = spawn(argv, path, ["cksum"])
                        total += t
                        status[name] = status[name] or st
                    times[name].append(total / inner)
            checks = {}
            for name, argv in tl:
                st, _, leaves = checked_run(argv, path, not args.no_check)
                rss[name] = rss_median(argv, path, 5)
                checks[name] = verdict(input_leaves, leaves, st) if leaves is not None else "-"
            med = {name: statistics.median(times[name]) for name, _ in tl}
            for name, _ in tl:
                rows.append(dict(cls=cls, size=size, tool=name, t=med[name],
                                 mbs=size / med[name] / 1e6, rss=rss[name],
                                 vs_cat=med.get("cat"), vs_alt=med.get("altermime"),
                                 check=checks[name], status=status[name]))
            print("done %s (%.1f MB)" % (cls, size / 1e6), file=sys.stderr, flush=True)
    finally:
        if not args.keep:
            os.chdir("/")
            shutil.rmtree(work, ignore_errors=True)

    lines = ["| class | size | tool | median ms | MB/s | x cat | x altermime | peak RSS KiB | check |",
             "|---|---:|---|---:|---:|---:|---:|---:|---|"]
    for r in rows:
        # ratios of throughput: above 1 is faster than the peer
        lines.append("| %s | %s | %s | %.2f | %.0f | %s | %s | %d | %s |" % (
            r["cls"], human(r["size"]), r["tool"], r["t"] * 1000, r["mbs"],
            fmt_ratio(r["vs_cat"], r["t"]) if r["vs_cat"] else "-",
            fmt_ratio(r["vs_alt"], r["t"]) if r["vs_alt"] else "-",
            r["rss"], r["check"]))
    table = "\n".join(lines)
    print(table)
    os.makedirs(args.out, exist_ok=True)
    path = os.path.join(args.out, "results.md")
    kept = ""  # the sections of other benchmarks ("## ...") after the table stay
    if os.path.exists(path):
        old = open(path).read()
        kept = old[old.find("\n## "):] if "\n## " in old else ""
    with open(path, "w") as f:
        f.write(table + "\n" + kept)
    write_plot(rows, args.out)


def callgrind(binary, keep):
    """Instructions per input byte of the filter with text footers on mixed-35m."""
    if not ensure_installed("valgrind", "valgrind"):
        sys.exit("valgrind is needed")
    work = keep or tempfile.mkdtemp(prefix="tm-callgrind.")
    os.makedirs(work, exist_ok=True)
    try:
        path = os.path.join(work, "mixed-35m.eml")
        if not os.path.exists(path):
            with open(path, "wb") as f:
                f.write(generate("mixed-35m", random.Random("mixed-35m")))
        with open(os.path.join(work, "footer.txt"), "wb") as f:
            f.write(PLAIN_FOOTER)
        out = os.path.join(work, "callgrind.out")
        with open(path, "rb") as fin:
            subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, binary,
                            "-p", os.path.join(work, "footer.txt")], stdin=fin,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=work,
                           check=True)
        total = 0
        with open(out) as f:
            for line in f:
                if line.startswith(("summary:", "totals:")):
                    total = int(line.split()[1])
        size = os.path.getsize(path)
        print("mixed-35m: %d instructions for %d input bytes: %.2f per byte" % (
            total, size, total / size))
    finally:
        if not keep:
            shutil.rmtree(work, ignore_errors=True)


def human(n):
    for unit, div in (("MB", 1e6), ("KB", 1e3)):
        if n >= div:
            return "%.1f %s" % (n / div, unit)
    return "%d B" % n


def write_plot(rows, out):
    names = []
    for r in rows:
        if r["tool"] not in names:
            names.append(r["tool"])
    classes = []
    for r in rows:
        if r["cls"] not in classes:
            classes.append(r["cls"])
    dat = os.path.join(out, "results.dat")
    with open(dat, "w") as f:
        f.write("class " + " ".join('"%s"' % n for n in names) + "\n")
        for c in classes:
            vals = {r["tool"]: r["mbs"] for r in rows if r["cls"] == c}
            f.write(c + " " + " ".join("%.1f" % vals.get(n, 0) for n in names) + "\n")
    if not shutil.which("gnuplot"):
        print("gnuplot missing: no plot", file=sys.stderr)
        return
    png = os.path.join(out, "throughput.png")
    cols = " , ".join("'%s' using %d:xtic(1) title columnheader(%d)" % (dat, i + 2, i + 2)
                      for i in range(len(names)))
    script = ("set terminal pngcairo size 1100,560 noenhanced\n"
              "set output '%s'\n"
              "set style data histogram\nset style histogram cluster gap 1\n"
              "set style fill solid border -1\nset boxwidth 0.9\n"
              "set logscale y\nset ylabel 'MB/s (whole process, median)'\n"
              "set yrange [1:*]\nset grid ytics\nset key top right\n"
              "set xtics rotate by -20\n"
              "plot %s\n") % (png, cols)
    subprocess.run(["gnuplot"], input=script.encode(), check=False)


if __name__ == "__main__":
    main()
