#!/usr/bin/env python3
"""walk_property.py BINARY [--seed N] [--count N] [--keep DIR]

A structural property of the whole filter, on generated messages whose
parts the generator knows: nested multiparts, text/plain and text/html in
7bit, quoted-printable and base64, attachments and other leaves,
signatures, header blocks that are sometimes larger than the 64 KiB ring,
lines near 1000 bytes, CRs inside lines and a missing final LF.

From the tree and the options, the expected output is laid out as a list of
pieces, and the real output must consist of exactly these pieces in order:

- every byte the walk passes through unchanged (header lines, delimiter
  lines, preambles, epilogues, bodies that get no footer) appears as it was,
  less its CRs;
- a text section that receives a footer (or is only re-encoded) must decode,
  in its declared transfer encoding, to its decoded input with the footer
  placed before its trailing matter;
- the only other bytes are the specified insertions: a signed section's
  rewritten Content-Type and empty preamble, the new container's headers and
  delimiter lines under a generated boundary, MIME footer sections, and a
  line end before the program's own lines where the output does not stand
  at a line start;
- the only removals are signature sections and, when the message is
  re-enveloped, the MIME headers of the outer block (which reappear at the
  head of the first inner part).

Runs are seeded and deterministic.  A failing message is written to the
--keep directory (default: the working directory) with its options.
"""

import argparse
import base64
import os
import random
import re
import subprocess
import sys
import tempfile

PREFIX = b"------~----------"
SUFFIX = b"------~~---------"
PLAIN_TAILS = [b" ", b"\t", b"\r", b"\n"]
HTML_TAILS = [b"</html>", b"</HTML>", b"</body>", b"</BODY>", b" ", b"&nbsp;", b"&NBSP;", b"\t",
              b"\r", b"\n", b"<br>", b"<BR>", b"<br/>", b"<BR/>", b"<br />", b"<BR />"]
GENERATED = re.compile(rb"=_trailmarker_boundary_[A-P]{13}_=")
GENERATED_PREFIX = b"=_trailmarker_boundary_"

FOOTERS = {
    "plain": b"\n-- \nThis list is kept by its owners.\nUnsubscribe: stop@lists.invalid\n",
    "html": b"\n<p>This list is kept by its owners.</p>\n",
    "mime": b"List footer: = signs, tabs\tand a line long enough that quoted-printable must "
            b"break it into two.\n",
}


# ---------------------------------------------------------------- the tree

class Leaf:
    def __init__(self, headers, ctype, enc, body, attachment=False, bad=False):
        self.headers = headers  # list of raw header bytes, each ending in LF
        self.ctype = ctype      # lower-case Content-Type value, or None
        self.enc = enc          # "7bit", "qp" or "base64"
        self.body = body        # raw body bytes as in the message
        self.attachment = attachment
        self.bad = bad          # the block cannot be handled (passed through)


class Multipart:
    def __init__(self, headers, ctype, boundary, preamble, parts, epilogue, bad=False):
        self.headers = headers
        self.ctype = ctype
        self.boundary = boundary
        self.preamble = preamble
        self.parts = parts
        self.epilogue = epilogue
        self.bad = bad
        self.final_lf = True  # whether the final delimiter line ends in LF


def serialize(node):
    return b"".join(node.headers) + b"\n" + body_bytes(node)


def body_bytes(node):
    if isinstance(node, Leaf):
        return node.body
    out = node.preamble
    for part in node.parts:
        out += b"--" + node.boundary + b"\n" + serialize(part)
    return (out + b"--" + node.boundary + b"--" + (b"\n" if node.final_lf else b"")
            + node.epilogue)


def is_mime_header(h):
    low = h.lower()
    return low.startswith(b"content-") or low.startswith(b"mime-version:")


# ---------------------------------------------------------------- generator

class Generator:
    def __init__(self, rng):
        self.rng = rng
        self.boundaries = 0

    def word(self, alphabet="abcdefghijklmnopqrstuvwxyz"):
        return "".join(self.rng.choice(alphabet) for _ in range(self.rng.randint(1, 9)))

    def line(self, length=None, high=False, cr=False):
        """A text line without its LF; never begins with a hyphen."""
        r = self.rng
        if length is None:
            length = r.choice([0, r.randint(1, 60), r.randint(60, 200), r.randint(990, 1010)])
        words = []
        size = 0
        while size < length:
            w = self.word()
            if high and r.random() < 0.2:
                w += r.choice(["\u00e9", "\u00fc", "\u20ac"])
            words.append(w)
            size += len(w.encode()) + 1
        s = " ".join(words).encode()[:length]
        if cr and r.random() < 0.1 and len(s) > 2:
            i = r.randrange(1, len(s))
            s = s[:i] + b"\r" + s[i:]
        if s.startswith(b"-"):
            s = b"x" + s
        return s

    def text(self, html=False, lines=None, high=True, cr=False):
        r = self.rng
        n = lines if lines is not None else r.choice([0, 1, r.randint(2, 12), r.randint(12, 60)])
        body = b"".join(self.line(high=high, cr=cr) + b"\n" for _ in range(n))
        if r.random() < 0.2:  # hyphen lines that delimit nothing here
            body += r.choice([b"-- \n", b"--\n", b"--_b999_NOWHERE000--\n", b"--_b00\n"])
        if html:
            body = b"<html><body>\n<p>" + body + b"</p>\n" + r.choice(
                [b"", b"<br>", b"&nbsp;<br />\n"]) + r.choice(
                [b"</body></html>\n", b"</BODY></HTML>\n", b"</body>\n", b""])
        # trailing matter of several kinds
        body += r.choice([b"", b"\n", b"\n\n", b"  \n", b"\t\n \n", b" "])
        return body

    def boundary(self):
        self.boundaries += 1
        # equal lengths and a counter: no boundary is a prefix of another
        return ("_b%03d_%s" % (self.boundaries, "".join(
            self.rng.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") for _ in range(10)))).encode()

    def filler(self):
        """A header block past the ring, as continuation lines of one header."""
        r = self.rng
        target = r.randint(66000, 140000)
        lines = [b"X-Filler: start\n"]
        size = len(lines[0])
        while size < target:
            ln = b"\t" + self.line(r.choice([70, 200, 990])) + b"\n"
            lines.append(ln)
            size += len(ln)
        return b"".join(lines)

    def ordinary_headers(self, top):
        r = self.rng
        hs = []
        if top:
            hs += [b"From: Someone <someone@example.org>\n", b"To: list@example.org\n",
                   b"Subject: " + self.line(r.randint(5, 60)) + b"\n",
                   b"Date: Mon, 21 Dec 2026 10:00:00 +0000\n"]
        if r.random() < (0.25 if top else 0.08):
            hs.append(self.filler())
        if r.random() < 0.2:
            hs.append(b"X-Weird: a\rb folded\n continued\n")
        r.shuffle(hs)
        return hs

    def content_headers(self, ctype_line, enc_name=None, disposition=None):
        hs = [b"Content-Type: " + ctype_line + b"\n"]
        if enc_name is not None:
            hs.append(b"Content-Transfer-Encoding: " + enc_name + b"\n")
        if disposition is not None:
            hs.append(b"Content-Disposition: " + disposition + b"\n")
        self.rng.shuffle(hs)
        return hs

    def leaf(self, top, depth):
        r = self.rng
        kind = r.choice(["plain", "plain", "html", "html", "attachment", "other", "untyped"])
        if kind == "untyped" and not top:
            kind = "plain"
        hs = self.ordinary_headers(top)
        if top:
            hs.append(b"MIME-Version: 1.0\n")
        if kind == "untyped":
            if hs[-1].startswith(b"MIME-Version"):
                hs.pop()
            return Leaf(hs, None, "7bit", self.text(cr=True))
        if kind in ("plain", "html"):
            enc = r.choice(["7bit", "qp", "base64", "none"])
            ctype = b"text/plain" if kind == "plain" else b"text/html"
            ctype_line = r.choice([ctype, ctype + b"; charset=utf-8",
                                   ctype.upper() + b";\n\tcharset=\"utf-8\" (folded)"])
            text = self.text(html=kind == "html", cr=enc in ("7bit", "none"))
            if r.random() < 0.05:
                text = self.text(html=kind == "html", lines=r.randint(400, 1200))
            body, enc_name = encode_body(text, enc, r)
            hs += self.content_headers(ctype_line, enc_name)
            if enc == "none":
                enc = "7bit"
            return Leaf(hs, ctype_line.lower().decode("latin-1"), enc, body)
        if kind == "attachment":
            ctype_line = r.choice([b"application/octet-stream", b"text/plain"])
            data = bytes(r.randrange(256) for _ in range(r.randint(0, 3000)))
            if ctype_line == b"text/plain":
                body, enc_name = self.text(cr=True), b"8bit"
            else:
                body, enc_name = encode_body(data, "base64", r)
            hs += self.content_headers(ctype_line, enc_name, b"attachment; filename=\"a.bin\"")
            return Leaf(hs, ctype_line.decode(), "7bit", body, attachment=True)
        ctype_line = r.choice([b"image/png", b"application/pdf", b"text/enriched"])
        body, enc_name = encode_body(bytes(r.randrange(256) for _ in range(r.randint(0, 2000))),
                                     "base64", r)
        hs += self.content_headers(ctype_line, enc_name)
        return Leaf(hs, ctype_line.decode(), "7bit", body)

    def node(self, top=False, depth=0):
        r = self.rng
        if depth >= 4 or r.random() < (0.35 if top else 0.6):
            node = self.leaf(top, depth)
        else:
            node = self.multipart(top, depth)
        if r.random() < 0.04:
            node.bad = True
            if r.random() < 0.5:
                node.headers = [h for h in node.headers if not h.startswith(b"MIME-Version")]
                node.headers.append(b"MIME-Version: 2.0\n")
            else:
                node.headers += [b"Content-X%d: y\n" % i for i in range(17)]
        return node

    def multipart(self, top, depth):
        r = self.rng
        sub = r.choice(["mixed", "mixed", "alternative", "related", "signed"])
        b = self.boundary()
        quoted = r.random() < 0.6
        param = b"boundary=\"" + b + b"\"" if quoted else b"boundary=" + b
        ctype_line = b"multipart/" + sub.encode() + r.choice([b"; ", b";\n\t"]) + param
        if sub == "signed":
            ctype_line = (b"multipart/signed; protocol=\"application/pgp-signature\";\n "
                          + param)
        hs = self.ordinary_headers(top) + [b"Content-Type: " + ctype_line + b"\n"]
        if top:
            hs.append(b"MIME-Version: 1.0\n")
        parts = [self.node(depth=depth + 1) for _ in range(r.randint(1, 3))]
        for part in parts:  # a delimiter line starts a line
            if isinstance(part, Leaf) and not part.body.endswith(b"\n"):
                part.body += b"\n"
        if sub == "signed":
            sig = r.choice([b"application/pgp-signature", b"application/pkcs7-signature",
                            b"application/x-pkcs7-signature"])
            sbody, sname = encode_body(bytes(r.randrange(256) for _ in range(200)), "base64", r)
            parts = parts[:1] + [Leaf(self.content_headers(sig, sname), sig.decode(), "7bit",
                                      sbody)]
        preamble = r.choice([b"", b"This is a multi-part message.\n", b"\n"])
        epilogue = r.choice([b"", b"epilogue text\n"])
        return Multipart(hs, ctype_line.lower().decode("latin-1"), b, preamble, parts, epilogue)

    def message(self):
        root = self.node(top=True)
        if self.rng.random() < 0.2:  # no final LF
            if isinstance(root, Leaf) and root.body.endswith(b"\n"):
                root.body = root.body[:-1]
            elif isinstance(root, Multipart):
                if root.epilogue:
                    root.epilogue = root.epilogue[:-1]
                else:
                    root.final_lf = False
        return root, serialize(root)


def encode_body(data, enc, r):
    """Body bytes in the named encoding, and the header value naming it."""
    if enc == "base64":
        b = base64.encodebytes(data)  # 76-character lines
        return b, r.choice([b"base64", b"Base64"])
    if enc == "qp":
        return qp_encode(data), r.choice([b"quoted-printable", b"Quoted-Printable"])
    if enc == "none":
        return data, None
    return data, r.choice([b"7bit", b"8bit"])


def qp_encode(data):
    out = []
    for line in data.split(b"\n"):
        enc = b""
        col = 0
        for i, c in enumerate(line):
            last = i == len(line) - 1
            if (33 <= c <= 126 and c != 61) or (c in (32, 9) and not last):
                piece = bytes([c])
            else:
                piece = b"=%02X" % c
            if col + len(piece) > 75:
                enc += b"=\n"
                col = 0
            enc += piece
            col += len(piece)
        out.append(enc)
    return b"\n".join(out)


# ---------------------------------------------------------------- the model

def decode_program(internal, enc):
    """The filter's decoder over a whole text section (internal CR LF form)."""
    if enc == "base64":
        # Each alphabet character six bits, four a group of three bytes; "="
        # and the end close the group so far (two characters one byte, three
        # two, one none); every other byte skipped.
        alphabet = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
        vals = {c: i for i, c in enumerate(alphabet)}
        out = bytearray()
        group = []

        def close():
            bits = 0
            for g in group:
                bits = bits << 6 | vals[g]
            have = 6 * len(group)
            while len(group) > 1 and have >= 8:
                out.append(bits >> (have - 8) & 0xFF)
                have -= 8
            group.clear()

        for c in internal:
            if c in vals:
                group.append(c)
                if len(group) == 4:
                    close()
            elif c == 61:
                close()
        close()
        return bytes(out)
    if enc == "qp":
        hexd = b"0123456789ABCDEFabcdef"
        out = bytearray()
        white = 0
        i = 0
        n = len(internal)
        while i < n:
            c = internal[i]
            if c == 61:
                d = internal[i + 1] if i + 1 < n else None
                e = internal[i + 2] if i + 2 < n else None
                if d == 13 and e == 10:
                    i += 3
                    white = 0
                    continue
                if d is not None and d in hexd and e is not None and e in hexd:
                    out.append(int(bytes([d, e]), 16))
                    i += 3
                    white = 0
                    continue
                raise ValueError("generator wrote a malformed escape")
            if c in (32, 9):
                white += 1
            elif c == 13:
                del out[len(out) - white:]
                white = 0
            else:
                white = 0
            out.append(c)
            i += 1
        return bytes(out)
    return internal


def mark_tail(text, tails):
    mark = len(text)
    changed = True
    while changed:
        changed = False
        for t in tails:
            while mark - len(t) >= 0 and text[mark - len(t):mark] == t:
                mark -= len(t)
                changed = True
    return mark


def encoder_input(decoded, footer, add_footer, tails, in_multipart, enc):
    """What the encoder receives for a text section (no old footers in it)."""
    read = len(decoded)
    boundary_newline = (in_multipart and enc != "base64" and read >= 2
                        and decoded.endswith(b"\r\n"))
    e = decoded
    # The footer's line ends are CR LF, or in base64 text the text's own by
    # its last line end
    nl = b"\r\n"
    last = decoded.rfind(b"\n")
    if enc == "base64" and (last == 0 or (last > 0 and decoded[last - 1:last] != b"\r")):
        nl = b"\n"
    if add_footer and footer is not None:
        mark = mark_tail(decoded, tails)
        removed_newline = False
        if mark < read - len(nl) or (mark == read - len(nl) and not boundary_newline):
            removed_newline = decoded[mark:mark + len(nl)] == nl
        e = (decoded[:mark] + nl + footer.replace(b"\n", nl)
             + (b"" if removed_newline else nl) + decoded[mark:])
    if boundary_newline:
        e = e[:-2]
    return e


def load_footer(text, markers):
    if text.endswith(b"\n"):
        text = text[:-1]
    if not markers:
        return text
    p = text.find(PREFIX)
    if p >= 0:
        if text.find(SUFFIX, p) < 0:
            text += b"\n" + SUFFIX
        return text
    if text.find(SUFFIX) < 0:
        text += b"\n" + SUFFIX
    return PREFIX + b"\n" + text


class Options:
    def __init__(self, plain, html, mime, mime_html, smart):
        self.plain = load_footer(FOOTERS["plain"], smart) if plain else None
        self.html = load_footer(FOOTERS["html"], smart) if html else None
        self.mime = load_footer(FOOTERS["mime"], False) if mime else None
        self.mime_html = mime_html
        self.smart = smart
        self.args = (["-s"] if smart else []) + (["-p", "plain.txt"] if plain else []) + (
            ["-h", "html.html"] if html else []) + (
            [("-H" if mime_html else "-P"), "mime.txt"] if mime else [])
        if not self.args:
            self.args = ["--"]


def lit(b):
    return ("lit", b.replace(b"\r", b""))


SOL = ("sol",)


class Model:
    """The expected output of the walk as pieces (Part by Part of the walk)."""

    def __init__(self, opts, seen):
        self.o = opts
        self.pieces = []
        self.seen = seen  # what the run covered, by kind

    def count(self, kind):
        self.seen[kind] = self.seen.get(kind, 0) + 1

    def add(self, piece):
        if piece[0] == "lit" and not piece[1]:
            return
        self.pieces.append(piece)

    def mime_footer_section(self, boundary_pieces, until):
        for p in [SOL, lit(b"--")] + boundary_pieces + [lit(b"\n"), lit(
                b"Content-Type: text/" + (b"html" if self.o.mime_html else b"plain")
                + b"; charset=UTF-8\nContent-Transfer-Encoding: quoted-printable\n\n")]:
            self.add(p)
        self.add(("text", "qp", self.o.mime + b"\n", until))

    def text_kind(self, node):
        """The footer a part takes as inline text, None, or "break" for a part
        readers show apart, as an attachment (the body ends before it)."""
        if not node.bad and not isinstance(node, Multipart) and (
                node.attachment or not (node.ctype is None or node.ctype.startswith(
                    ("text/", "image/", "message/")))):
            return "break"
        if node.bad or isinstance(node, Multipart) or node.attachment:
            return None
        if node.ctype is None or node.ctype.startswith("text/plain"):
            return "plain" if self.o.plain is not None else None
        return "html" if node.ctype.startswith("text/html") and self.o.html is not None else None

    def walk(self, node, add_footer, can_reenvelope, external, top=False, later=False):
        """Pieces for node; returns whether it asks its parent for a MIME footer.
        later: a text part of its kind follows it in its multipart/mixed, and
        takes the footer."""
        o = self.o
        asks = False
        delimiter = [] if external is None else [lit(b"--" + external + b"\n")]
        if any(len(h) > 65536 for h in node.headers):
            self.count("header block past the ring")
        if node.bad:
            self.count("passed through (bad MIME)")
            for p in delimiter:
                self.add(p)
            self.add(lit(b"".join(node.headers) + b"\n" + body_bytes(node)))
            return False
        ctype = node.ctype or ""
        if ctype.startswith("application/pgp-signature") or ctype.startswith(
                "application/x-pkcs7-signature") or ctype.startswith(
                "application/pkcs7-signature"):
            self.count("signature removed")
            return False
        is_multi = isinstance(node, Multipart)
        unsigning = ctype.startswith("multipart/signed")
        plain = node.ctype is None or ctype.startswith("text/plain")
        html = ctype.startswith("text/html")
        if later:
            add_footer = False
            self.count("footer left to a later text part")
        needs = add_footer and o.mime is not None and (
            ctype.startswith("multipart/alternative")
            or (is_multi and not ctype.startswith("multipart/mixed"))
            or (plain and o.plain is None) or (html and o.html is None))
        reenveloping = False
        if needs:
            add_footer = False
            if can_reenvelope:
                reenveloping = True
                self.count("re-enveloped")
            else:
                asks = True
        for p in delimiter:
            self.add(p)
        rewritten = b"Content-Type: multipart/mixed;\n boundary=\"%s\"\n" % (
            node.boundary if is_multi else b"")
        saved = []
        for h in node.headers:
            text = rewritten if (unsigning and h.lower().startswith(b"content-type:")) else h
            if h.lower().startswith(b"content-"):
                saved.append(text)
            if reenveloping and is_mime_header(h):
                continue
            self.add(lit(text))
        gen = ("gen",)
        if reenveloping:
            for p in [SOL, lit(b"MIME-Version: 1.0\nContent-Type: multipart/mixed;\n boundary=\""),
                      gen, lit(b"\"\n\n\n"), SOL, lit(b"--"), gen, lit(b"\n")]:
                self.add(p)
            for h in saved:
                self.add(lit(h))
            self.add(SOL)
        self.add(lit(b"\n"))
        if is_multi:
            self.add(lit(b"\n") if unsigning else lit(node.preamble))
            needs_footer = False
            kinds = [self.text_kind(part) for part in node.parts]
            mixed = ctype.startswith("multipart/mixed")
            for i, part in enumerate(node.parts):
                rest = kinds[i + 1:]
                rest = rest[:rest.index("break")] if "break" in rest else rest
                later = mixed and kinds[i] not in (None, "break") and kinds[i] in rest
                if self.walk(part, add_footer, False, node.boundary, later=later):
                    needs_footer = True
            if unsigning:
                self.count("signed made mixed")
            if needs_footer:
                self.count("MIME footer in a mixed section")
                self.mime_footer_section([lit(node.boundary)], b"\n--" + node.boundary)
            self.add(lit(b"--" + node.boundary + b"--" + (b"\n" if node.final_lf else b"")
                         + node.epilogue))
        else:
            footer = o.plain if plain else o.html
            if not node.attachment and footer is not None and (plain or html):
                decoded = decode_program(node.body.replace(b"\n", b"\r\n"), node.enc)
                e = encoder_input(decoded, footer, add_footer,
                                  PLAIN_TAILS if plain else HTML_TAILS,
                                  external is not None, node.enc)
                if node.enc == "base64":
                    want = e
                elif node.enc == "qp":
                    want = e.replace(b"\r\n", b"\n")
                else:
                    want = e.replace(b"\r", b"")
                until = None if external is None else b"\n--" + external
                self.count("text section (%s, %s)" % (node.enc, "footer" if add_footer
                                                          else "re-encoded only"))
                self.add(("text", node.enc, want, until))
            else:
                self.add(lit(node.body))
        if reenveloping:
            self.mime_footer_section([gen], b"\n--" + GENERATED_PREFIX)
            for p in [SOL, lit(b"--"), gen, lit(b"--\n")]:
                self.add(p)
        return asks


# ---------------------------------------------------------------- checking

def qp_decode_output(region):
    out = bytearray()
    i = 0
    while i < len(region):
        c = region[i]
        if c == 61:
            if region[i + 1:i + 2] == b"\n":
                i += 2
                continue
            out.append(int(region[i + 1:i + 3], 16))
            i += 3
            continue
        out.append(c)
        i += 1
    return bytes(out)


def check_text(region, enc, want, direct_line_end):
    """None when region, in encoding enc, decodes to want; else a reason.
    direct_line_end: the region ends in the line end written after the
    encoded text, before the next delimiter line."""
    if direct_line_end:
        if not region.endswith(b"\n"):
            return "no line end before the delimiter line"
        region = region[:-1]
    if enc in ("qp", "base64") and any(len(ln) > 76 for ln in region.split(b"\n")):
        return "an encoded line longer than 76 characters"
    try:
        if enc == "qp":
            got = qp_decode_output(region)
        elif enc == "base64":
            got = base64.b64decode(region.replace(b"\n", b""), validate=True)
        else:
            got = region
    except Exception as exc:  # a malformed encoding is a failure too
        return "undecodable %s text (%s)" % (enc, exc)
    if got != want:
        return "decoded text differs:\n  got  %r\n  want %r" % (got[-300:], want[-300:])
    return None


def match(pieces, out):
    """None when out consists of exactly the pieces; else a reason."""
    pos = 0
    gen = None
    for k, piece in enumerate(pieces):
        kind = piece[0]
        if kind == "lit":
            b = piece[1]
            if out[pos:pos + len(b)] != b:
                return "at byte %d: expected %r, found %r" % (pos, b[:120], out[pos:pos + 120])
            pos += len(b)
        elif kind == "sol":
            if pos > 0 and out[pos - 1:pos] != b"\n":
                if out[pos:pos + 1] != b"\n":
                    return "at byte %d: no line end before the program's own line" % pos
                pos += 1
        elif kind == "gen":
            m = GENERATED.match(out, pos)
            if m is None or (gen is not None and m.group(0) != gen):
                return "at byte %d: expected the generated boundary, found %r" % (
                    pos, out[pos:pos + 60])
            gen = m.group(0)
            pos = m.end()
        else:
            _, enc, want, until = piece
            if until is None:
                end = len(out)
            else:
                end = out.find(until, pos)
                if end < 0:
                    return "at byte %d: text section not followed by %r" % (pos, until)
                end += 1
            why = check_text(out[pos:end], enc, want, until is not None)
            if why is not None:
                return "text section at byte %d (%s): %s" % (pos, enc, why)
            pos = end
    if pos != len(out):
        return "output has %d bytes more: %r" % (len(out) - pos, out[pos:pos + 120])
    return None


def run_one(binary, workdir, message, opts):
    for name, key in (("plain.txt", "plain"), ("html.html", "html"), ("mime.txt", "mime")):
        with open(os.path.join(workdir, name), "wb") as f:
            f.write(FOOTERS[key])
    proc = subprocess.run([binary] + opts.args, input=message, cwd=workdir,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    left = [f for f in os.listdir(workdir) if f.startswith("trailmarker.")]
    return proc, left


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--count", type=int, default=200)
    ap.add_argument("--keep", default=".")
    args = ap.parse_args()
    binary = os.path.abspath(args.binary)
    rng = random.Random(args.seed)
    failures = 0
    seen = {}
    with tempfile.TemporaryDirectory() as workdir:
        for i in range(args.count):
            gen = Generator(rng)
            root, message = gen.message()
            flags = [rng.random() < 0.6, rng.random() < 0.6, rng.random() < 0.5,
                     rng.random() < 0.5, rng.random() < 0.3]
            opts = Options(*flags)
            model = Model(opts, seen)
            if not message.endswith(b"\n"):
                model.count("no final LF")
            model.walk(root, True, True, None, top=True)
            proc, left = run_one(binary, workdir, message, opts)
            why = None
            if proc.returncode != 0:
                why = "status %d: %s" % (proc.returncode, proc.stderr[-2000:].decode("latin-1"))
            elif left:
                why = "temporary file left behind"
            else:
                why = match(model.pieces, proc.stdout)
            if why is not None:
                failures += 1
                keep = os.path.join(args.keep, "property-failure-%d-%d" % (args.seed, i))
                with open(keep + ".eml", "wb") as f:
                    f.write(message)
                with open(keep + ".out", "wb") as f:
                    f.write(proc.stdout)
                print("FAIL message %d (seed %d), options %s: %s\n  kept as %s.eml" % (
                    i, args.seed, " ".join(opts.args), why, keep))
    for kind in sorted(seen):
        print("  %5d  %s" % (seen[kind], kind))
    print("%d passed, %d failed" % (args.count - failures, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
