#!/usr/bin/env python3
"""diff_inputs.py DIR [COUNT] - write COUNT random messages (default 400)
for bench/diff_check.sh into DIR, seeded, so every run makes the same ones.

The messages are built to reach the limits of the stream buffer: header
blocks padded across the 65528-byte ring edge and into the temporary file,
body lines of lengths around 1000, 1008 and 65528 bytes, CR LF and bare CR
line ends, NUL and 0xFF bytes, a missing final line end, quoted-printable
with trailing blanks and soft breaks, base64 with odd groups, nested and
alternative multiparts, signatures and old footers for smart mode.
"""
import base64
import binascii
import os
import random
import sys

EDGE_LENGTHS = [0, 1, 2, 75, 76, 77, 998, 999, 1000, 1001, 1006, 1007, 1008, 1009, 1010, 2047,
                4096, 64511, 64512, 64520, 65519, 65526, 65527, 65528, 65529, 65536, 70000,
                131072, 200000]
PAD_SIZES = [0, 0, 0, 500, 63000, 64512, 65000, 65400, 65527, 65528, 65529, 66000, 70001,
             131075, 140000]
OLD_PLAIN = b"\n-- \nold footer line\n"
OLD_HTML = b"<p>old footer</p>"


def text_line(rng, n):
    alphabet = b"abcdefghij klmnop qrstuvwxyz ABCXYZ 0123456789 .,;:=-\t"
    special = b"\x00\xff\r \t=<>&"
    out = bytearray(rng.choice(alphabet) for _ in range(n))
    for _ in range(rng.choice([0, 0, 0, 1, 3])):
        if n:
            out[rng.randrange(n)] = rng.choice(special)
    return bytes(out)


def line_length(rng):
    r = rng.random()
    if r < 0.15:
        return rng.choice(EDGE_LENGTHS)
    if r < 0.25:
        return rng.randrange(0, 1100)
    return rng.randrange(0, 90)


def body_text(rng, size):
    lines = []
    total = 0
    while total < size:
        n = line_length(rng)
        lines.append(text_line(rng, n) + b"\n")
        total += n + 1
    if rng.random() < 0.3:
        lines.append(rng.choice([OLD_PLAIN, b"> " + OLD_PLAIN, OLD_HTML + b"\n",
                                 b"<blockquote>" + OLD_HTML + b"</blockquote>\n"]))
    if rng.random() < 0.3:
        lines.append(b"\n" * rng.randrange(1, 4) + b"  \t\n")
    return b"".join(lines)


def html_body(rng, size):
    return (b"<html><body>\n" + body_text(rng, size) + b"</body>\n</html>\n" +
            (b"\n" if rng.random() < 0.5 else b""))


def encode(rng, data):
    cte = rng.choice([b"7bit", b"8bit", b"quoted-printable", b"quoted-printable", b"base64",
                      b"base64", b"binary", b"x-unknown"])
    if cte == b"quoted-printable":
        enc = binascii.b2a_qp(data)
        if rng.random() < 0.3:  # sloppy: lower-case hex, trailing blanks, bare =
            enc = enc.replace(b"=3D", b"=3d").replace(b"\n", b" \t\n", 3) + b"a=\nb= c=4\n"
    elif cte == b"base64":
        enc = base64.encodebytes(data)
        if rng.random() < 0.3:
            enc = enc.replace(b"\n", b"\n\n", 2) + b"QUJD=\nQQ==\n*junk*\n"
    else:
        enc = data
    return cte, enc


def leaf(rng, depth):
    kind = rng.choice(["plain", "plain", "html", "other", "none"])
    size = rng.choice([0, 10, 300, 3000, 30000, 70000, 140000])
    if kind == "html":
        ctype, data = b"text/html; charset=utf-8", html_body(rng, size)
    elif kind == "other":
        ctype, data = b"application/octet-stream", bytes(rng.randrange(256) for _ in range(size // 8))
    else:
        ctype, data = b"text/plain; charset=iso-8859-1", body_text(rng, size)
    cte, enc = encode(rng, data)
    hdr = b""
    if kind != "none":
        hdr += b"Content-Type: " + ctype + b"\n"
    hdr += b"Content-Transfer-Encoding: " + cte + b"\n"
    if kind == "other" or rng.random() < 0.1:
        hdr += b"Content-Disposition: attachment; filename=\"x.bin\"\n"
    return hdr, enc


def section(rng, depth):
    if depth < 3 and rng.random() < 0.45:
        sub = rng.choice([b"mixed", b"mixed", b"alternative", b"signed", b"related"])
        b = b"b%d_%d" % (depth, rng.randrange(1000))
        hdr = b"Content-Type: multipart/" + sub + b"; boundary=\"" + b + b"\"\n"
        parts = []
        for _ in range(rng.randrange(1, 4)):
            h, body = section(rng, depth + 1)
            parts.append(b"--" + b + (b"  " if rng.random() < 0.1 else b"") + b"\n" + h + b"\n" + body)
        if sub == b"signed":
            parts.append(b"--" + b + b"\nContent-Type: application/pgp-signature\n\nSIG\n")
        body = (b"preamble\n" if rng.random() < 0.5 else b"") + b"".join(parts)
        if rng.random() < 0.9:
            body += b"--" + b + b"--\n" + (b"epilogue\n" if rng.random() < 0.3 else b"")
        return hdr, body
    return leaf(rng, depth)


def message(rng):
    pad = rng.choice(PAD_SIZES) + (rng.randrange(200) if rng.random() < 0.5 else 0)
    hdr = b"From: a@example.org\nTo: b@example.net\nSubject: test\n"
    while pad > 0:
        n = min(pad, rng.choice([70, 900, 5000]))
        hdr += b"X-Pad: " + b"p" * max(n - 8, 0) + b"\n"
        pad -= n
    if rng.random() < 0.9:
        hdr += b"MIME-Version: 1.0\n"
    h, body = section(rng, 0)
    msg = hdr + h + b"\n" + body
    r = rng.random()
    if r < 0.15:
        msg = msg.replace(b"\n", b"\r\n")
    elif r < 0.2:
        msg = msg.replace(b"\n", b"\r")
    r = rng.random()
    if r < 0.1:
        msg = msg.rstrip(b"\n")
    elif r < 0.15:
        msg = msg[:rng.randrange(len(msg) + 1)]
    return msg


def main():
    out = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 400
    os.makedirs(out, exist_ok=True)
    for i in range(count):
        rng = random.Random(i)
        with open(os.path.join(out, "gen%04d.eml" % i), "wb") as f:
            f.write(message(rng))


if __name__ == "__main__":
    main()
