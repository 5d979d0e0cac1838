#!/usr/bin/env python3
"""big_inputs.py DIR - write a dozen large messages into DIR for
bench/diff_check.sh's EXTRA_DIR, seeded, so every run makes the same ones.

Each one takes the stream buffer past its 64 KiB ring into the temporary
file or runs a codec long: header blocks over 64 KiB at the top and inside
parts, a 1 MB header block (also with CR LF line ends), one header folded
over 100 KB, a part's 70 KB Content-Type header (past the 64 KiB a saved
MIME header may hold), body lines of 100 KB to 1 MB, a last line without
its line end, 8 MB quoted-printable and base64 text parts, a 20 MB base64
attachment, lines that end at the ring's edge just before a boundary,
multiparts nested 40 deep, and old footers and signatures after a large
header for smart mode.  About 50 MB in all.
"""
import base64
import binascii
import os
import random
import sys

RING = 65536
WORDS = (b"the of and to in is was for on that with as by at from his her it an were are "
         b"which this be or have had not but what all when can said there use each she do "
         b"caf\xc3\xa9 na\xc3\xafve r\xc3\xa9sum\xc3\xa9 \xe2\x82\xac = < > &").split()


def words(rng, size, width=72):
    """Text of about size bytes in lines of up to width."""
    out, line, total = [], [], 0
    while total < size:
        w = rng.choice(WORDS)
        if sum(len(x) + 1 for x in line) + len(w) > width:
            text = b" ".join(line) + b"\n"
            out.append(text)
            total += len(text)
            line = []
        line.append(w)
    return b"".join(out) + b" ".join(line) + b"\n"


def padding(rng, size, name=b"X-Pad"):
    """Header lines of about size bytes."""
    out, total, i = [], 0, 0
    while total < size:
        line = b"%s-%d: %s\n" % (name, i, words(rng, 60, 200).replace(b"\n", b" ").strip())
        out.append(line)
        total += len(line)
        i += 1
    return b"".join(out)


def top(subject, extra):
    return (b"From: Sender <sender@example.org>\nTo: rcpt@example.net\n"
            b"Subject: " + subject + b"\nDate: Mon, 5 Jan 2026 00:00:00 +0000\n"
            b"Message-ID: <" + subject.replace(b" ", b".") + b"@example.org>\n"
            b"MIME-Version: 1.0\n" + extra)


def text_part(body, ctype=b"text/plain; charset=utf-8", cte=b"8bit", extra=b""):
    return (b"Content-Type: " + ctype + b"\nContent-Transfer-Encoding: " + cte + b"\n"
            + extra + b"\n" + body)


def multipart(kind, boundary, parts, extra=b""):
    """A multipart's header lines and body."""
    body = b"".join(b"--" + boundary + b"\n" + p + (b"" if p.endswith(b"\n") else b"\n")
                    for p in parts)
    return (b"Content-Type: multipart/" + kind + b"; boundary=\"" + boundary + b"\"\n" + extra
            + b"\nThis is a multi-part message in MIME format.\n\n" + body
            + b"--" + boundary + b"--\n")


def long_qp(rng, size):
    t = words(rng, size, 180)  # long lines: soft breaks
    t = t.replace(b".\n", b". \n").replace(b"=\n", b"= \n")  # blanks before line ends
    return binascii.b2a_qp(t)


def messages(rng):
    yield "top-header-70k", top(b"top header 70k", padding(rng, 70000)
                                + b"Content-Type: text/plain; charset=utf-8\n") \
        + b"\n" + words(rng, 20000)
    yield "top-header-1m", top(b"top header 1m", padding(rng, 1000000)) + text_part(
        binascii.b2a_qp(words(rng, 50000, 120)), cte=b"quoted-printable")
    crlf = top(b"crlf header 1m", padding(rng, 1000000)) + text_part(words(rng, 30000))
    yield "crlf-header-1m", crlf.replace(b"\n", b"\r\n")
    yield "folded-header-100k", top(b"folded", b"X-Folded: " + b"\n\t".join(
        words(rng, 120, 70).replace(b"\n", b" ").strip() for _ in range(900)) + b"\n") + \
        text_part(words(rng, 5000))
    yield "alternative-header-200k", top(b"alternative", padding(rng, 200000)) + multipart(
        b"alternative", b"=_alt", [text_part(words(rng, 30000)), text_part(
            b"<html><body><p>" + words(rng, 30000) + b"</p></body></html>\n",
            b"text/html; charset=utf-8")])
    yield "part-headers-100k", top(b"part headers", b"") + multipart(b"mixed", b"=_mixed", [
        text_part(words(rng, 3000), extra=padding(rng, 100000, b"X-Part")),
        b"Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n"
        + padding(rng, 80000, b"X-Blob") + b"\n" + base64.encodebytes(rng.randbytes(500000))])
    yield "part-mime-header-over-limit", top(b"mime header too long", b"") + multipart(
        b"mixed", b"=_limit", [b"Content-Type: text/plain; charset=utf-8; x-long=\"" +
                               b"a" * 70000 + b"\"\n\n" + words(rng, 2000)])
    long_lines = b"".join(rng.choice(b"abcdefghij klmnop=\t").to_bytes(1, "big") * n + b"\n"
                          for n in (100000, 1000000, 65535, 65536, 300000))
    yield "long-lines", top(b"long lines", b"") + text_part(long_lines + b"x" * 70000)
    yield "qp-8m", top(b"big quoted printable", b"") + text_part(
        long_qp(rng, 8000000), cte=b"quoted-printable")
    yield "base64-text-8m", top(b"big base64 text", b"") + multipart(b"alternative", b"=_b64", [
        text_part(base64.encodebytes(words(rng, 6000000)), cte=b"base64"),
        text_part(base64.encodebytes(b"<html><body>" + words(rng, 200000) + b"</body></html>"),
                  b"text/html; charset=utf-8", b"base64")])
    yield "attachment-20m", top(b"attachment", b"") + multipart(b"mixed", b"=_att", [
        text_part(long_qp(rng, 100000), b"text/html; charset=utf-8", b"quoted-printable"),
        b"Content-Type: application/octet-stream; name=\"data.bin\"\n"
        b"Content-Transfer-Encoding: base64\n\n" + base64.encodebytes(rng.randbytes(20000000))])
    # A line ending just before the ring's edge, then the boundary.
    edge = [text_part(b"y" * (RING - k) + b"\n" + words(rng, 500)) for k in (1, 2, 8, 9, 10)]
    yield "ring-edge-boundaries", top(b"ring edge", b"") + multipart(b"mixed", b"=_edge", edge)
    nested = text_part(words(rng, 4000))
    for depth in range(40):
        pad = padding(rng, 70000, b"X-Level") if depth % 10 == 0 else b""
        nested = multipart(b"mixed", b"=_level%d" % depth,
                           [nested, text_part(words(rng, 300))], pad)
    yield "nested-40", top(b"nested", b"") + nested
    yield "smart-old-footer", top(b"smart", padding(rng, 90000)) + multipart(
        b"alternative", b"=_smart", [
            text_part(words(rng, 20000) + b"\n-- \nA signature\n\n-- \nold footer line\n"),
            text_part(b"<html><body><p>" + words(rng, 20000) +
                      b"</p><p>old footer</p></body></html>\n", b"text/html; charset=utf-8")])


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: big_inputs.py DIR")
    os.makedirs(sys.argv[1], exist_ok=True)
    rng = random.Random("big_inputs")
    for name, data in messages(rng):
        with open(os.path.join(sys.argv[1], name + ".eml"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
