#!/usr/bin/env python3
"""Messages sent by SMTP through the milter, compared with the command line.

usage: equivalence.py OUT_DIR CLI FOOTER_DIR SET=PORT... -- PATH...

Each PATH is a message or a directory searched for messages (every regular
file but *.md, and in an end-to-end case folder its input.eml only).  Every
message goes by SMTP to every option set's listener (SET=PORT), and to the
listener "none" without a milter, one recipient each, m<set>-<n>@example.test,
which the Postfix in front writes to OUT_DIR/m<set>-<n> as delivered.

The copy delivered without a milter, less the trace header Postfix puts
first, is what Postfix made of the message before any milter sees it: the
message with LF line ends (CR LF and LF both end a line in SMTP) and a final
line end, and Postfix's own changes (it removes Return-Path, Bcc and
Content-Length fields, turns a leading "From " line into a field of its own,
ends a header block that has no empty line with one).  A message that ends
inside its header block reaches a milter as one with an empty body (the
protocol has no way to tell them apart), so the command line is given it
with the empty line.  Each option set's copy, less its trace header, must be
byte for byte the command line's output for that copy, generated boundaries
masked; where the command line writes nothing (status 0), the milter must
deliver the message as it came.  Under load, Postfix at times cuts a header
line longer than CUT bytes at CUT, in what it queues and in what it hands
the milter; a copy that matches the command line's output for the message
so cut is counted apart, as Postfix's doing.  The counts go to standard
output, with how many messages Postfix itself changed beyond line ends; each
difference is shown, and any makes the exit status 1.
"""

import concurrent.futures
import difflib
import os
import re
import socket
import subprocess
import sys
import time

# The footer files of each option set, in FOOTER_DIR.
OPTION_SETS = {
    "full": ["-p", "plain.txt", "-h", "html.html", "-P", "mime.txt"],
    "mime": ["-P", "mime.txt"],
    "smart": ["-s", "-p", "smart-footer.txt", "-h", "smart-footer.html"],
    "unicode": ["-p", "unicode.txt", "-h", "unicode.html", "-H", "mime.html"],
}
SENDERS = 8
BOUNDARY = re.compile(rb"=_trailmarker_boundary_[A-P]{13}_=")
TRACE = re.compile(rb"Received: from [^\n]*\n(?:[ \t][^\n]*\n)*")
CUT = 60000


def cut_long_header_lines(message):
    """The message with each header line longer than CUT bytes cut there, or None."""
    head, blank, body = message.partition(b"\n\n")
    lines = head.split(b"\n")
    if all(len(line) <= CUT for line in lines):
        return None
    return b"\n".join(line[:CUT] for line in lines) + blank + body


def messages(paths):
    found = []
    for path in paths:
        if os.path.isfile(path):
            found.append(path)
            continue
        for top, dirs, files in os.walk(path):
            dirs.sort()
            if "input.eml" in files:
                found.append(os.path.join(top, "input.eml"))
                continue
            for name in sorted(files):
                if not name.endswith(".md"):
                    found.append(os.path.join(top, name))
    return found


def as_handed_over(raw):
    """The message as the mail server hands it to a filter."""
    lf = raw.replace(b"\r\n", b"\n")
    return lf if lf.endswith(b"\n") else lf + b"\n"


class Smtp:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.file = self.sock.makefile("rb")
        self.reply()
        self.command(b"EHLO sender.example")

    def reply(self):
        lines = []
        while True:
            line = self.file.readline()
            if not line:
                raise ConnectionError("connection closed")
            lines.append(line.decode("latin-1").rstrip("\r\n"))
            if line[3:4] != b"-":
                return int(line[:3]), "\n".join(lines)

    def command(self, line):
        self.sock.sendall(line + b"\r\n")
        return self.reply()

    def send(self, recipient, message):
        for line in (b"MAIL FROM:<sender@example.test>", b"RCPT TO:<%s>" % recipient, b"DATA"):
            code, text = self.command(line)
            if code >= 400:
                self.command(b"RSET")
                return text
        data = as_handed_over(message)
        data = re.sub(rb"(?m)^\.", b"..", data).replace(b"\n", b"\r\n")
        self.sock.sendall(data + b".\r\n")
        code, text = self.reply()
        return None if code == 250 else text


def send_all(jobs, ports):
    """jobs: (set, recipient, path); the SMTP refusals by recipient."""
    refused = {}

    def worker(share):
        connections = {}
        for name, recipient, path in share:
            if name not in connections:
                connections[name] = Smtp(ports[name])
            with open(path, "rb") as f:
                why = connections[name].send(recipient.encode(), f.read())
            if why is not None:
                refused[recipient] = why
        for c in connections.values():
            c.command(b"QUIT")

    with concurrent.futures.ThreadPoolExecutor(SENDERS) as pool:
        list(pool.map(worker, [jobs[i::SENDERS] for i in range(SENDERS)]))
    return refused


def delivered(out_dir, recipient):
    """The copy delivered to recipient without its trace header, or None."""
    local = os.path.join(out_dir, recipient.split("@")[0])
    if not os.path.exists(local + ".done"):
        return None
    with open(local, "rb") as f:
        got = f.read()
    trace = TRACE.match(got)
    return None if trace is None else got[trace.end():]


def expected_output(cli, footer_dir, name, given):
    args = [a if a.startswith("-") else os.path.join(footer_dir, a) for a in OPTION_SETS[name]]
    run = subprocess.run([cli, *args], input=given, capture_output=True, timeout=60)
    return run.returncode, as_handed_over(run.stdout) if run.stdout else b""


def main():
    out_dir, cli, footer_dir = sys.argv[1:4]
    split = sys.argv.index("--")
    ports = dict((s.split("=")[0], int(s.split("=")[1])) for s in sys.argv[4:split])
    paths = messages(sys.argv[split + 1:])
    recipient = lambda name, n: f"m{name}-{n}@example.test"
    jobs = [(name, recipient(name, n), path) for name in ports for n, path in enumerate(paths)]
    started = time.monotonic()
    refused = send_all(jobs, ports)
    sent = time.monotonic()

    # Every accepted message is waited for, a minute at most past the last arrival.
    waiting = [j[1] for j in jobs if j[1] not in refused]
    last, count = time.monotonic(), -1
    while time.monotonic() - last < 60:
        now = sum(1 for r in waiting if os.path.exists(os.path.join(out_dir, r.split("@")[0] + ".done")))
        if now == len(waiting):
            break
        if now != count:
            last, count = time.monotonic(), now
        time.sleep(0.2)
    arrived = time.monotonic()

    plain = [delivered(out_dir, recipient("none", n)) for n in range(len(paths))]
    postfix_changed = 0
    no_empty_line = 0
    for n, path in enumerate(paths):
        with open(path, "rb") as f:
            if plain[n] is not None and plain[n] != as_handed_over(f.read()):
                postfix_changed += 1
        if plain[n] is not None and not plain[n].startswith(b"\n") and b"\n\n" not in plain[n]:
            no_empty_line += 1
            plain[n] += b"\n"
    filtered = [j for j in jobs if j[0] != "none"]
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
        expected = list(pool.map(
            lambda j: None if plain[j[3]] is None else expected_output(cli, footer_dir, j[0], plain[j[3]]),
            [(name, r, path, n) for name, r, path in filtered for n in [paths.index(path)]]))

    differences = 0
    nothing_written = 0
    cut_by_postfix = 0
    by_set = {name: [0, 0] for name in ports if name != "none"}
    for (name, rcpt, path), want in zip(filtered, expected):
        by_set[name][0] += 1
        problem = None
        got = delivered(out_dir, rcpt)
        if want is None:
            problem = "not delivered without a milter"
        elif want[0] != 0:
            problem = f"the command line exited with {want[0]}"
        elif rcpt in refused:
            problem = f"refused: {refused[rcpt]}"
        elif got is None:
            problem = "not delivered"
        else:
            if not want[1]:
                nothing_written += 1
            given = plain[paths.index(path)]
            got = BOUNDARY.sub(b"=_B_=", got)
            want = BOUNDARY.sub(b"=_B_=", want[1] or given)
            cut = cut_long_header_lines(given) if got != want else None
            if cut is not None:
                status, cut_want = expected_output(cli, footer_dir, name, cut)
                if status == 0 and got == BOUNDARY.sub(b"=_B_=", cut_want or cut):
                    cut_by_postfix += 1
                    want = got
            if got != want:
                diff = difflib.unified_diff(
                    want.decode("latin-1").splitlines(), got.decode("latin-1").splitlines(),
                    "command line", "through the milter", lineterm="", n=1)
                problem = "differs:\n" + "\n".join(list(diff)[:40])
        if problem is None:
            by_set[name][1] += 1
        else:
            differences += 1
            print(f"DIFFERENT {name} {path} ({rcpt}): {problem}")
    for name, (total, same) in by_set.items():
        print(f"{name} ({' '.join(OPTION_SETS[name])}): {same} of {total} the same")
    print(f"{len(paths)} messages: {postfix_changed} changed by Postfix itself beyond line ends, "
          f"{no_empty_line} ending inside their header block; {len(jobs)} sent in "
          f"{sent - started:.1f} s, all delivered {arrived - sent:.1f} s later; "
          f"{nothing_written} runs where the command line wrote nothing, {cut_by_postfix} copies "
          f"with a header line cut by Postfix; {differences} differences")
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
