#!/usr/bin/env python3
"""everyday_inputs.py BINARY [PRELOAD] - messages as ordinary tools write them.

Three tables, each judged by something other than the filter:

  base64   text parts in base64 as encoders write it: padded or not, lines
           of any length (one 64-byte block and more), blanks and stray
           characters between; the filter's output is decoded with Python's
           base64 and must hold the encoded bytes exactly, then the footer
           (the issue-style groups without a Python reading are in the
           codec tests and the mend_base64_groups case)
  crlf     every end-to-end input and example, saved with CR LF line ends,
           under each option set: standard output, log and status are those
           of the same message with LF line ends, and Python's email package
           finds the footers where the options put them
  bare-lf  base64 text with bare LF line ends (and CR LF, and none), in a
           multipart and at the top level: decoded with Python, the footer
           takes the text's own line ends, with no blank line added, and a
           message that ended in a line end still does

With PRELOAD (the syslog stand-in) log lines arrive on standard error.
"""
import base64
import email
import email.policy
import glob
import os
import random
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
# The trailing matter a footer goes before, as the walk's model has it
sys.path.insert(0, os.path.join(ROOT, "tests", "property"))
from walk_property import HTML_TAILS, PLAIN_TAILS as TAILS, mark_tail  # noqa: E402

PLAIN_FOOTER = b"\n-- \nfooter text\n"
HTML_FOOTER = b"<p>footer text</p>\n"

faults = []
counts = {}


def count(what):
    counts[what] = counts.get(what, 0) + 1


def run(binary, preload, args, message, work):
    env = dict(os.environ, LC_ALL="C")
    if preload:
        # Under AddressSanitizer the preloaded library comes before the runtime.
        env["LD_PRELOAD"] = preload
        env["ASAN_OPTIONS"] = ":".join(
            o for o in (env.get("ASAN_OPTIONS"), "verify_asan_link_order=0") if o)
    p = subprocess.run([binary] + args, input=message, capture_output=True, cwd=work, env=env,
                       timeout=60)
    return p.returncode, p.stdout, p.stderr


def parse(raw):
    return email.message_from_bytes(raw, policy=email.policy.compat32)


def leaves(m):
    return [p for p in m.walk() if not p.is_multipart()]


# ------------------------------------------------------------------ base64

def encodings(data, r):
    """data in base64 as different encoders write it: (name, body)."""
    plain = base64.b64encode(data)
    yield "76-character lines", base64.encodebytes(data)
    yield "one line", plain + b"\n"
    yield "no padding", plain.rstrip(b"=") + b"\n"
    for width in (4, 7, 64, 100):
        lines = [plain[i:i + width] for i in range(0, len(plain), width)]
        yield f"{width}-character lines", b"\n".join(lines) + b"\n"
    yield "unpadded, no last line end", plain.rstrip(b"=")
    noisy = bytearray()
    for c in plain.rstrip(b"="):
        noisy.append(c)
        if r.random() < 0.05:
            noisy += r.choice([b" ", b"\t", b"!", b"\n", b"*", b"\r\n"])
    yield "stray characters between", bytes(noisy) + b"\n"


def base64_table(binary, preload, work):
    r = random.Random(3)
    samples = [b"ABCD", b"Hello world", b"A", b"AB", b"ABC", b"x" * 54, b"y" * 55]
    samples += [bytes(r.randrange(256) for _ in range(n)) + b"." for n in (1, 2, 47, 48, 200, 3000)]
    samples.append(b"".join(b"%06d a long line of text, " % i for i in range(4000)) + b"end")
    for data in samples:
        for name, body in encodings(data, r):
            message = (b"From: a@example.org\nMIME-Version: 1.0\n"
                       b"Content-Type: multipart/mixed; boundary=\"b\"\n\n"
                       b"--b\nContent-Type: text/plain\nContent-Transfer-Encoding: base64\n\n"
                       + body + (b"" if body.endswith(b"\n") else b"\n") + b"--b--\n")
            status, out, _ = run(binary, preload, ["-p", "footer.txt"], message, work)
            where = f"base64 {len(data)} bytes, {name}"
            count("base64 parts")
            if status != 0:
                faults.append(f"{where}: status {status}")
                continue
            part = leaves(parse(out))[0]
            got = base64.b64decode(part.get_payload().replace("\n", ""), validate=True)
            want = placed(data, PLAIN_FOOTER[:-1], TAILS)
            if got != want:
                faults.append(f"{where}: decoded {got[-80:]!r}, expected {want[-80:]!r}")


# -------------------------------------------------------------------- crlf

OPTION_SETS = [
    ["-p", "footer.txt"],
    ["-h", "footer.html"],
    ["-P", "footer.txt"],
    ["-p", "footer.txt", "-h", "footer.html", "-H", "footer.html"],
    ["-s", "-p", "footer.txt", "-h", "footer.html"],
    ["--check", "-p", "footer.txt", "-h", "footer.html", "-P", "footer.txt"],
]


def masked(result):
    """A run's result with generated boundaries made alike."""
    status, out, log = result
    return status, re.sub(rb"=_trailmarker_boundary_[A-P]{13}_=", b"=_B_=", out), log


def crlf_table(binary, preload, work):
    inputs = sorted(glob.glob(os.path.join(HERE, "cases", "*", "input.eml")))
    inputs += sorted(glob.glob(os.path.join(ROOT, "examples", "*.eml")))
    for path in inputs:
        with open(path, "rb") as f:
            lf = f.read()
        first = lf.split(b"\n", 1)[0]
        if first.endswith(b"\r") or b"\n" not in lf:
            continue  # not a message with LF line ends
        crlf = re.sub(rb"(?<!\r)\n", b"\r\n", lf)  # lines in CR LF already stay so
        name = os.path.relpath(path, ROOT)
        for args in OPTION_SETS:
            count("CR LF runs against LF")
            if masked(run(binary, preload, args, crlf, work)) != masked(
                    run(binary, preload, args, lf, work)):
                faults.append(f"{name} {' '.join(args)}: saved with CR LF, the result differs")


# A message as a Windows client saves it: a plain part, an HTML part in
# quoted-printable, an attachment, each with its own MIME headers.
SAVED = (b"From: a@example.org\r\nSubject: saved\r\nMIME-Version: 1.0\r\n"
         b"Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
         b"--outer\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nHello\r\n\r\n"
         b"--outer\r\nContent-Type: text/html; charset=us-ascii\r\n"
         b"Content-Transfer-Encoding: quoted-printable\r\n\r\n"
         b"<html><body><p>Hello, soft =\r\nbreak</p></body></html>\r\n"
         b"--outer\r\nContent-Type: application/octet-stream; name=\"a.bin\"\r\n"
         b"Content-Transfer-Encoding: base64\r\n\r\nAAECAw==\r\n"
         b"--outer--\r\n")


def crlf_judged(binary, preload, work):
    """The saved message read by Python's email package, before and after."""
    before = parse(SAVED)
    types = [p.get_content_type() for p in leaves(before)]
    for args in (["-p", "footer.txt"], ["-h", "footer.html"], ["-P", "footer.txt"]):
        where = f"saved message {' '.join(args)}"
        count("CR LF messages read by the email package")
        status, out, _ = run(binary, preload, args, SAVED, work)
        after = parse(out)
        got = leaves(after)
        if status != 0 or b"\r" in out:
            faults.append(f"{where}: status {status}, or a CR in the output")
            continue
        if after.epilogue or after.preamble:
            faults.append(f"{where}: text outside the parts: {after.preamble!r} {after.epilogue!r}")
        expected_types = types + (["text/plain"] if args[0] == "-P" else [])
        if [p.get_content_type() for p in got] != expected_types:
            faults.append(f"{where}: leaves {[p.get_content_type() for p in got]}")
            continue
        for old, new in zip(leaves(before), got):
            if old.items() != new.items():
                faults.append(f"{where}: {old.get_content_type()} headers {new.items()}")
        bodies = [(p.get_payload(decode=True) or b"").replace(b"\r\n", b"\n") for p in got]
        wanted = {"-p": (0, b"Hello\n\n-- \nfooter text\n"),
                  "-h": (1, b"<p>footer text</p>"),
                  "-P": (3, b"\n-- \nfooter text")}[args[0]]
        if wanted[1] not in bodies[wanted[0]]:
            faults.append(f"{where}: leaf {wanted[0]} holds {bodies[wanted[0]]!r}")
    count("CR LF messages checked")
    status, out, log = run(binary, preload, ["--check", "-p", "footer.txt", "-h", "footer.html"],
                           SAVED, work)
    said = [line for line in log.decode().splitlines() if ": check: part" in line]
    if status != 0 or out or [line.split("(")[1].split(")")[0].split(",")[0] for line in said] != types:
        faults.append(f"saved message --check: {log.decode()!r}")


# ----------------------------------------------------------------- bare lf

def placed(text, footer, tails):
    """text with footer placed, line ends the text's own (by its last)."""
    last = text.rfind(b"\n")
    nl = b"\n" if last == 0 or (last > 0 and text[last - 1:last] != b"\r") else b"\r\n"
    mark = mark_tail(text, tails)
    ends = text[mark:].startswith(nl)
    return text[:mark] + nl + footer.replace(b"\n", nl) + (b"" if ends else nl) + text[mark:]


def bare_lf_table(binary, preload, work):
    texts = [
        (b"text/plain", b"one line\n"),
        (b"text/plain", b"Hello,\nthis was written by a script.\nBye\n"),
        (b"text/plain", b"two blank lines after\n\n\n"),
        (b"text/plain", b"no line end at the end\nat all"),
        (b"text/plain", b"no line end anywhere"),
        (b"text/plain", b"CR LF text\r\nkeeps CR LF\r\n"),
        (b"text/plain", b"CR LF, then\r\na bare LF last\n"),
        (b"text/plain", b"".join(b"line %05d of a long text\n" % i for i in range(5000))),
        (b"text/html", b"<html><body>\n<p>Hi</p>\n</body></html>\n"),
        (b"text/html", b"<p>Hi</p>\r\n</body>\r\n"),
    ]
    for ctype, text in texts:
        html = ctype == b"text/html"
        footer = HTML_FOOTER[:-1] if html else PLAIN_FOOTER[:-1]
        want = placed(text, footer, HTML_TAILS if html else TAILS)
        body = base64.encodebytes(text)
        head = b"Content-Type: " + ctype + b"; charset=utf-8\nContent-Transfer-Encoding: base64\n\n"
        for top in (True, False):
            for last_lf in (True, False) if top else (True,):
                encoded = body if last_lf else body[:-1]
                if top:
                    message = b"From: a@example.org\nMIME-Version: 1.0\n" + head + encoded
                else:
                    message = (b"From: a@example.org\nMIME-Version: 1.0\n"
                               b"Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\n"
                               + head + encoded + b"--b--\n")
                where = (f"bare LF {text[:30]!r}, {'top level' if top else 'in a multipart'}"
                         f"{'' if last_lf else ', no last line end'}")
                status, out, _ = run(binary, preload, ["-p", "footer.txt", "-h", "footer.html"],
                                     message, work)
                count("base64 texts with their own line ends")
                if status != 0:
                    faults.append(f"{where}: status {status}")
                    continue
                got = leaves(parse(out))[0].get_payload(decode=True)
                if got != want:
                    faults.append(f"{where}: decoded {got[-90:]!r}, expected {want[-90:]!r}")
                if top and out.endswith(b"\n") != last_lf:
                    faults.append(f"{where}: the message's last line end is not as it came")


def main():
    binary = os.path.abspath(sys.argv[1])
    preload = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else ""
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "footer.txt"), "wb") as f:
            f.write(PLAIN_FOOTER)
        with open(os.path.join(work, "footer.html"), "wb") as f:
            f.write(HTML_FOOTER)
        base64_table(binary, preload, work)
        crlf_table(binary, preload, work)
        crlf_judged(binary, preload, work)
        bare_lf_table(binary, preload, work)
    for fault in faults:
        print("FAIL", fault)
    print(", ".join(f"{n} {what}" for what, n in sorted(counts.items())))
    total = sum(counts.values())
    print(f"{total - len(faults)} passed, {len(faults)} failed")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
