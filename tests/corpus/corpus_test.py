#!/usr/bin/env python3
"""Run trailmarker over a corpus of real messages and judge what it writes.

usage: corpus_test.py BINARY CORPUS_DIR [-j JOBS] [-v] [NAME ...]

Every message below CORPUS_DIR (found at run time, so that messages added
later are covered too) has its CR LF line ends turned into LF, as a mail
server hands it over, and goes through the filter three ways:

  full   -p plain -h html -P mime   text footers, MIME footer where none fits
  mime   -P mime                    a MIME footer only: single parts re-enveloped
  smart  -s -p plain -h html        smart mode, no MIME footer

Each run must exit with 0 within a few seconds and leave no file behind in
its (fresh) working directory.  The output is then read with Python's email
package and compared with the input, part by part, against what the filter
is meant to do with each section: which parts carry a footer, which are
dropped, where a MIME footer part is added, and that every other leaf
decodes to the input's bytes.  Messages that the email package reads
differently from the filter are listed in DIFFERENT_READING; for them (and
for every other message too) a line-level check makes sure that no input
bytes are lost.

Exit status: 0 when every message passes, 1 otherwise, 77 when the corpus
folder is missing (CTest counts that as skipped).
"""

import argparse
import bisect
import collections
import copy
import email
import email.policy
import multiprocessing
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
TIMEOUT_SECONDS = 20
MAX_NESTING = 100  # a section nested deeper is passed through whole

PLAIN_FOOTER = b"Plain footer xq7PLAINzk of the corpus run\n"
HTML_FOOTER = b"<p>HTML footer xq7HTMLzk of the corpus run</p>\n"
MIME_FOOTER = b"MIME footer xq7MIMEzk of the corpus run\n"
PREFIX = b"------~----------"
NEW_BOUNDARY = "=_trailmarker_boundary_"
SUFFIX = b"------~~---------"

MODES = {
    "full": ("-p", "{plain}", "-h", "{html}", "-P", "{mime}"),
    "mime": ("-P", "{mime}"),
    "smart": ("-s", "-p", "{plain}", "-h", "{html}"),
}

# Messages that the email package reads differently from the filter's own,
# deliberate handling of malformed MIME, with the reason.  They are still run
# three ways and must still exit with 0 and lose no bytes (the line check
# below); only the part-by-part comparison is left out.
_HEADER = ("a line in a header block that is not a header ({}): the email package starts the "
           "body there, the filter reads the block on to the empty line")
_DIGEST = ("parts of a multipart/digest without Content-Type: plain text here, message/rfc822 "
           "for the email package")
_NO_START = ("{} has no delimiter line of its own: all that follows is its preamble here, the "
             "email package ends it at the outer delimiter line")
_NO_CLOSE = ("{} has no final delimiter line: its last part runs on to the end of input here, "
             "the email package ends it at the outer delimiter line")
_TWO_TYPES = ("two Content-Type headers, {}: the filter takes the last, the email package the "
              "first")
_BLANK_BOUNDARY = ("the boundary ends in blanks: a line with fewer of them ends a part here (the "
                   "stored delimiter text is cut before trailing blanks) and the final delimiter "
                   "line is final here, for the email package neither")
_EQUALS_BOUNDARY = ("unquoted boundary '----=_...': it ends at the '=' here, so every line that "
                    "begins with '------' is a delimiter line; the email package finds none")
DIFFERENT_READING = {
    "cpython-email/msg_02.txt": _DIGEST,
    "cpython-email/msg_15.txt": _NO_START.format("an inner multipart/alternative"),
    "cpython-email/msg_19.txt": _HEADER.format("no header block: the message begins with text"),
    "cpython-email/msg_30.txt": _DIGEST,
    "cpython-email/msg_33.txt": "the boundary is given only as an RFC 2231 parameter "
                                "(boundary*=), which the email package reads and the filter not",
    "cpython-email/msg_34.txt": _DIGEST,
    "cpython-email/msg_35.txt": _HEADER.format("text right after the headers, no empty line"),
    "cpython-email/msg_38.txt": _NO_CLOSE.format("the multipart '----- =_aaaaaaaaaa3'"),
    "cpython-email/msg_39.txt": _NO_START.format("the innermost multipart/alternative"),
    "cpython-email/msg_47.txt": _HEADER.format("a part's text right after its Content-Type"),
    "mime-tools/double-bound.msg": "a part's header block runs over a delimiter line (part [7]): "
                                   "parts [7] and [8] are one part here, two for the email "
                                   "package",
    "mime-tools/hdr-fakeout.msg": _HEADER.format("a line of one blank, a continuation line here"),
    "mime-tools/multi-bad.msg": _TWO_TYPES.format("multipart/mixed then text/plain"),
    "mime-tools/multi-digest.msg": _DIGEST,
    "mime-tools/multi-frag.msg": _NO_CLOSE.format("an inner multipart/parallel"),
    "mime4j/basic-plain-with-bad-header-separator.msg":
        _HEADER.format("a line of one blank, a continuation line here"),
    "mime4j/ending-boundaries.msg": "the first delimiter line has text after the boundary, and "
                                    "the part it opens ends only at a line that begins with that "
                                    "whole line: here at the end of input",
    "mime4j/malformedHeader-nocrlfcrlf.msg": _HEADER.format("a line without a colon"),
    "mime4j/malformedHeader-noheader.msg":
        _HEADER.format("no header block: the message begins with text"),
    "mime4j/malformedHeaderStartsBody-nocrlfcrlf.msg": _HEADER.format("a line without a colon"),
    "mime4j/malformedHeaderStartsBody-noheader.msg":
        _HEADER.format("no header block: the message begins with text"),
    "mime4j/missing-inner-boundary.msg": _NO_START.format("an inner multipart/alternative"),
    "mime4j/missing-inner-start-boundary.msg": _NO_START.format("an inner multipart/alternative"),
    "mime4j/multipartdigestnestedemptyparts.msg": _DIGEST,
    "mime4j/obsolete.msg": _HEADER.format("a blank before the colon"),
    "mime4j/very-long-boundary.msg": _BLANK_BOUNDARY,
    "mime4j/very-very-long-boundary.msg": _BLANK_BOUNDARY,
    "mime4j/weird-boundary.msg": _BLANK_BOUNDARY,
    "mimekit/empty-multipart.txt": _NO_START.format("an inner multipart/alternative"),
    "mimekit/feedback-report.txt": _HEADER.format("a byte order mark before the first header"),
    "mimekit/issue1189-mbox-02.eml":
        _HEADER.format("base64 right after an attachment's headers"),
    "mimekit/issue358.txt": _HEADER.format("a line without a colon"),
    "mimekit/rfc2060.txt": _NO_CLOSE.format("the multipart '4.x'"),
    "mimekit/simple-mbox-01.eml": _NO_CLOSE.format("each of the multiparts 'xy' and 'xyz'"),
    "mimekit/unmunged-mbox-01.eml": _HEADER.format("a byte order mark before a 'From -' line"),
    "ruby-mail/error_emails-content_transfer_encoding_with_semi_colon.eml":
        "'Content-Transfer-Encoding: quoted-printable;' is quoted-printable here (a prefix "
        "test) and unknown to the email package",
    "ruby-mail/error_emails-multiple_content_types.eml":
        _TWO_TYPES.format("multipart/alternative then text/plain"),
    "ruby-mail/error_emails-multiple_references_with_one_invalid.eml":
        _HEADER.format("a line without a colon"),
    "ruby-mail/mime_emails-raw_email4.eml": "a last delimiter line ends in one hyphen ('--b-'): "
                                            "here it opens one more part, for the email package "
                                            "it is text",
    "ruby-mail/mime_emails-raw_email_with_binary_encoded.eml": _EQUALS_BOUNDARY,
    "ruby-mail/mime_emails-raw_email_with_illegal_boundary.eml": _EQUALS_BOUNDARY,
    "ruby-mail/plain_emails-raw_email_bad_time.eml": _EQUALS_BOUNDARY,
    "ruby-mail/plain_emails-raw_email_incorrect_header.eml":
        _HEADER.format("a line without a colon"),
    "ruby-mail/rfc2822-example13.eml": _HEADER.format("blanks before the colon"),
}


# ---------------------------------------------------------------------------
# How the filter reads a header block (its own rules, not the email package's)

DELIMITERS = frozenset(' \t",./:;<=>?@[\\]')
BOUNDARY_ENDS = frozenset(' \t",:;<=>?@/[\\]')


def heads(head, text):
    """Case-insensitive (ASCII letters only) prefix test."""
    if len(text) < len(head):
        return False
    for h, b in zip(head, text):
        if h != b and not (h.isascii() and b.isascii() and h.lower() == b.lower()):
            return False
    return True


def clean_value(value):
    """The header value with folding, comments and spare blanks removed.

    value is the raw text after the colon and its blank, line ends as LF."""
    out = []

    def last():
        return out[-1] if out else ":"

    i, n = 0, len(value)
    while i < n:
        c = value[i]
        if c == "\n":
            i += 1
            continue
        if c in " \t":
            if last() not in DELIMITERS:
                out.append(c)
            i += 1
            continue
        if c in DELIMITERS and out and out[-1] in " \t":
            out.pop()
        if c == "(":
            depth, i = 1, i + 1
            while i < n and depth:
                if value[i] == "\\":
                    i += 2
                    continue
                depth += {"(": 1, ")": -1}.get(value[i], 0)
                i += 1
            i = min(i, n)
            after = value[i] if i < n else "\0"
            if after == "\n":
                after = "\r"
            if after not in DELIMITERS and last() not in DELIMITERS:
                out.append(" ")
        elif c in '"[':
            close = '"' if c == '"' else "]"
            out.append(c)
            opened = len(out)
            i += 1
            while i < n and value[i] != close:
                ch = value[i]
                if ch == "\\":
                    out.append(ch)
                    if i + 1 < n:
                        out.append(value[i + 1])
                    i += 2
                    continue
                if ch == "\b":
                    if len(out) > opened:
                        out.pop()
                elif ch != "\n":
                    out.append(ch)
                i += 1
            if i < n:
                out.append(close)
                i += 1
        else:
            out.append(c)
            i += 1
    if out and out[-1] == " ":
        out.pop()
    return "".join(out)


def boundary_of(type_body):
    """The delimiter text ("--" and the boundary) the filter finds, or None."""
    if type_body is None or not heads("multipart/", type_body):
        return None
    i = len("multipart/")
    while True:
        j = type_body.find(";", i)
        if j < 0:
            return None
        rest = type_body[j + 1:]
        if heads("boundary=", rest):
            break
        i = j + 1
    value = rest[len("boundary="):]
    if not value.startswith('"'):
        k = 0
        while k < len(value) and value[k] not in BOUNDARY_ENDS:
            k += 1
        return "--" + value[:k]
    out, k = [], 1
    while True:
        if k >= len(value):
            return None
        if value[k] == "\\":
            if k + 1 >= len(value):
                return None
            out.append(value[k + 1])
            k += 2
        elif value[k] == '"':
            return "--" + "".join(out)
        else:
            out.append(value[k])
            k += 1


class View:
    """A section as the filter classifies it from its saved headers."""

    def __init__(self, node):
        self.bad = False
        self.mime_headers = []  # (name, raw value) of the saved Content- headers
        self.type_index = None
        type_body = transfer_body = disposition_body = None
        for name, value in node.raw_items():
            lname = name.lower()
            if lname == "mime-version":
                if not heads("1.0", clean_value(value)):
                    self.bad = True
            elif lname.startswith("content-"):
                if len(self.mime_headers) == 16:
                    self.bad = True
                    continue
                self.mime_headers.append((name, value))
                if lname == "content-type":
                    type_body = clean_value(value)
                    self.type_index = len(self.mime_headers) - 1
                elif lname == "content-transfer-encoding":
                    transfer_body = clean_value(value)
                elif lname == "content-disposition":
                    disposition_body = clean_value(value)
        t = type_body
        self.type = t
        self.boundary = boundary_of(t)
        self.signed = t is not None and heads("multipart/signed", t)
        self.alternative = t is not None and heads("multipart/alternative", t)
        self.mixed = t is not None and heads("multipart/mixed", t)
        self.html = t is not None and heads("text/html", t)
        self.plain = t is None or heads("text/plain", t)
        self.signature = t is not None and any(
            heads(s, t) for s in ("application/x-pkcs7-signature", "application/pgp-signature",
                                  "application/pkcs7-signature"))
        self.attachment = disposition_body is not None and heads("attachment", disposition_body)
        # a part that names a file is one, whatever its disposition
        self.named = any(
            body is not None and re.search(r"(^|;)" + name + r"(\*|\*0\*?)?=", body, re.I)
            for body, name in ((disposition_body, "filename"), (t, "name")))
        self.file = self.attachment or self.named
        self.report = t is not None and heads("multipart/report", t)
        self.digest = t is not None and heads("multipart/digest", t)
        te = transfer_body
        self.quoted_printable = te is not None and heads("quoted-printable", te)
        self.base64 = te is not None and not self.quoted_printable and heads("base64", te)


# ---------------------------------------------------------------------------
# What the filter should make of each section


class Mismatch(Exception):
    """The email package reads the input differently from the filter."""


class Item:
    """What the output holds for one section of the input."""

    def __init__(self, kind, node, view, footer=None, children=None, unsigning=False,
                 mime_footer=False, processed=False):
        # leaf; multipart; verbatim (passed through whole); drop (a signature);
        # envelope (the new container around the message, then a MIME footer)
        self.kind = kind
        self.node = node
        self.view = view
        self.footer = footer  # None, "plain" or "html": the text footer expected in a leaf
        self.children = children or []
        self.unsigning = unsigning  # multipart/signed made multipart/mixed
        self.mime_footer = mime_footer  # a MIME footer part ends this multipart
        self.processed = processed  # a text leaf decoded and encoded again


def no_delimiter_line(node, boundary):
    """A multipart in which neither reader finds a delimiter line."""
    text = node._payload
    return (any(type(d).__name__ == "StartBoundaryNotFoundDefect" for d in node.defects)
            and isinstance(text, str)
            and not any(line.startswith(boundary) for line in text.split("\n")))


def subtree_texts(node):
    """Every body text, preamble and epilogue in node and below it."""
    for part in node.walk():
        for text in (part.preamble, part._payload, part.epilogue):
            if isinstance(text, str):
                yield text


def walked_texts(node):
    """The texts of node's body that the filter searches for its delimiter text:
    the preamble, and the whole of each part, except that within a multipart
    part only its epilogue (its own parts end at its own delimiter lines)."""
    yield "preamble", node.preamble
    for index, child in enumerate(node.get_payload()):
        if View(child).boundary is not None and child.is_multipart():
            yield f"part {index}", child.epilogue
        else:
            for text in subtree_texts(child):
                yield f"part {index}", text


def text_kind(view, cfg):
    """The footer an inline text part takes by its type, None, or "break"
    for a part readers show apart, as an attachment (the body ends there)."""
    if not view.bad and view.boundary is None and (view.attachment or not (
            view.type is None or view.type.lower().startswith(("text/", "image/", "message/")))):
        return "break"
    if view.bad or view.file or view.boundary is not None:
        return None
    if view.plain:
        return "plain" if cfg["plain"] else None
    return "html" if view.html and cfg["html"] else None


def expect(node, add_footer, can_reenvelope, cfg, path, depth=1, later=False, member=False):
    """Item for node, and whether it asks its parent for a MIME footer part.
    later: a text part of its kind comes after it in its multipart/mixed;
    member: it is a member of a digest."""
    if any(type(d).__name__ == "MissingHeaderBodySeparatorDefect" for d in node.defects):
        raise Mismatch(f"{path}: the email package ends the header block at a line that is "
                       f"not a header; the filter reads on to the empty line")
    view = View(node)
    if view.bad or depth > MAX_NESTING:
        return Item("verbatim", node, view), False
    if view.signature:
        return Item("drop", node, view), False
    if member or view.report:
        return Item("verbatim", node, view), False
    if later and text_kind(view, cfg) is not None:
        add_footer = False
    asks = reenveloping = False
    if add_footer and cfg["mime"] and (
            view.alternative or (view.boundary is not None and not view.mixed)
            or (view.plain and not cfg["plain"]) or (view.html and not cfg["html"])):
        add_footer = False
        if can_reenvelope:
            reenveloping = True
        else:
            asks = True
    # a digest alone: its members are messages, a footer part follows them
    section = "mime"
    if add_footer and can_reenvelope and view.digest and not cfg["mime"] and (
            cfg["plain"] or cfg["html"]):
        add_footer = False
        reenveloping = True
        section = "plain" if cfg["plain"] else "html"
    if view.boundary is not None and not view.signed and no_delimiter_line(node, view.boundary):
        if path != "message":
            raise Mismatch(f"{path}: no delimiter line of its own: the filter reads its preamble "
                           f"on to the end of input, the email package ends it at an outer "
                           f"delimiter line")
        # every body line is preamble to the filter too: nothing is changed
        item = Item("leaf", node, view)
    elif view.boundary is not None:
        if not node.is_multipart() or node.get_content_maintype() != "multipart":
            raise Mismatch(f"{path}: the filter reads a multipart with delimiter text "
                           f"{view.boundary!r}, the email package does not (boundary "
                           f"{node.get_boundary()!r})")
        if "--" + (node.get_boundary() or "") != view.boundary.rstrip(" \t"):
            raise Mismatch(f"{path}: boundary read as {view.boundary!r} here, "
                           f"{node.get_boundary()!r} by the email package")
        for name, text in walked_texts(node):
            if isinstance(text, str) and any(
                    line.startswith(view.boundary) for line in text.split("\n")):
                raise Mismatch(f"{path}: a line in its {name} begins with the delimiter text, "
                               f"a delimiter line for the filter but not for the email package")
        if path != "message" and any(
                type(d).__name__ == "CloseBoundaryNotFoundDefect" for d in node.defects):
            raise Mismatch(f"{path}: no final delimiter line: the email package ends it at an "
                           f"outer delimiter line, the filter reads its last part on to the "
                           f"end of input")
        children, wants = [], False
        kinds = [text_kind(View(child), cfg) for child in node.get_payload()]
        for index, child in enumerate(node.get_payload()):
            rest = kinds[index + 1:]
            rest = rest[:rest.index("break")] if "break" in rest else rest
            after = view.mixed and kinds[index] not in (None, "break") and kinds[index] in rest
            item, child_asks = expect(child, add_footer, False, cfg, f"{path}.{index}", depth + 1,
                                      after, view.digest)
            wants = wants or child_asks
            if item.kind != "drop":
                children.append(item)
        item = Item("multipart", node, view, children=children, unsigning=view.signed,
                    mime_footer=wants)
    else:
        if node.get_content_maintype() == "multipart" and node.is_multipart():
            raise Mismatch(f"{path}: the email package reads a multipart, the filter does not")
        footer = None
        text = not view.file and (
            (view.plain and cfg["plain"]) or (not view.plain and view.html and cfg["html"]))
        if text:
            if node.is_multipart():
                raise Mismatch(f"{path}: a text part here, {node.get_content_type()} "
                               f"for the email package")
            ours = "quoted-printable" if view.quoted_printable else "base64" if view.base64 else ""
            theirs = str(node.get("content-transfer-encoding", "")).strip().lower()
            if (theirs in ("quoted-printable", "base64") or ours) and theirs != ours:
                raise Mismatch(f"{path}: transfer encoding {theirs!r} read as {ours or 'none'!r}")
            if add_footer:
                footer = "plain" if view.plain else "html"
        item = Item("leaf", node, view, footer=footer, processed=text)
    if reenveloping:
        item = Item("envelope", node, view, children=[item], footer=section)
    return item, asks


# ---------------------------------------------------------------------------
# Comparing the output with the input


def payload(node):
    data = node.get_payload(decode=True)
    return b"" if data is None else data


def input_text(node, at_end=False, quoted_printable=False):
    """What a leaf of the input should decode to in the output.

    at_end: the leaf ended the input and a delimiter line of the filter's own
    follows it now, which takes the leaf's last line end.  quoted_printable:
    the filter decoded and encoded it again, which drops blanks at the end of
    encoded lines, as decoding should, and turns a decoded CR LF into a line
    break of the encoding."""
    raw = node._payload  # get_payload() would decode 8-bit text by its charset
    if not isinstance(raw, str) or node.get_content_maintype() == "multipart":
        return payload(node)
    if quoted_printable:
        raw = "\n".join(line.rstrip(" \t") for line in raw.split("\n"))
    if at_end and raw.endswith("\n"):
        raw = raw[:-1]
    clone = copy.copy(node)
    clone._payload = raw
    data = payload(clone)
    return data.replace(b"\r\n", b"\n") if quoted_printable else data


def edges(text):
    return "" if text is None else text


class Judge:
    def __init__(self, cfg, footers):
        self.cfg = cfg
        self.footers = footers  # kind -> footer text as placed (markers included)
        self.faults = []
        self.count = collections.Counter()  # what was checked, for the summary

    def fault(self, path, text):
        self.faults.append(f"{path}: {text}")

    def headers(self, path, expected, node):
        got = list(node.raw_items())
        if got != expected:
            self.fault(path, f"headers {got!r}, expected {expected!r}")

    def verbatim(self, path, inp, out, check_headers=True, at_end=False):
        if check_headers:
            self.headers(path, list(inp.raw_items()), out)
        if inp.get_content_type() != out.get_content_type():
            self.fault(path, f"type {out.get_content_type()}, expected {inp.get_content_type()}")
            return
        if inp.is_multipart() != out.is_multipart():
            self.fault(path, "structure changed")
            return
        if not inp.is_multipart():
            self.count["unchanged leaves"] += 1
            if input_text(inp, at_end) != payload(out):
                self.fault(path, "content changed")
            return
        if inp.get_content_maintype() == "multipart":
            self.edges(path, inp, out, at_end=at_end)
        a, b = inp.get_payload(), out.get_payload()
        if len(a) != len(b):
            self.fault(path, f"{len(b)} parts, expected {len(a)}")
            return
        for index, (x, y) in enumerate(zip(a, b)):
            self.verbatim(f"{path}.{index}", x, y)

    def edges(self, path, inp, out, preamble=True, at_end=False):
        """Compares preamble and epilogue.  A multipart without a final
        delimiter line ends in its last part, whose last line end the email
        package drops even at the end of input: only an epilogue is trimmed."""
        if preamble and edges(inp.preamble) != edges(out.preamble):
            self.fault(path, f"preamble {out.preamble!r}, expected {inp.preamble!r}")
        epilogue = edges(inp.epilogue)
        if at_end and epilogue.endswith("\n"):
            epilogue = epilogue[:-1]
        if epilogue != edges(out.epilogue):
            self.fault(path, f"epilogue {out.epilogue!r}, expected {epilogue!r}")

    def item(self, path, item, out, expected_headers=None, at_end=False):
        inp = item.node
        if item.kind == "verbatim":
            self.verbatim(path, inp, out, expected_headers is None, at_end)
            if expected_headers is not None:
                self.headers(path, expected_headers, out)
            return
        if expected_headers is None:
            expected_headers = list(inp.raw_items())
            if item.unsigning and item.view.type_index is not None:
                expected_headers = self.unsigned_headers(item.view, expected_headers)
        self.headers(path, expected_headers, out)
        if item.kind == "envelope":
            self.envelope(path, item, out)
        elif item.kind == "multipart":
            self.multipart(path, item, out, at_end)
        elif item.node.is_multipart():
            self.verbatim(path, inp, out, check_headers=False, at_end=at_end)
        elif item.footer is None:
            self.count["unchanged leaves"] += 1
            if item.processed:
                self.encoded_lines(path, item, out)
            qp = item.processed and item.view.quoted_printable
            if input_text(inp, at_end, qp) != payload(out):
                self.fault(path, "content changed")
        else:
            self.encoded_lines(path, item, out)
            self.footed_leaf(path, item, out)

    def encoded_lines(self, path, item, out):
        """A part the filter encoded itself keeps to the encoding's line length."""
        if not (item is None or item.view.quoted_printable or item.view.base64):
            return
        raw = out._payload
        if isinstance(raw, str) and any(len(line) > 76 for line in raw.split("\n")):
            self.fault(path, "encoded line longer than 76 characters")

    def unsigned_headers(self, view, headers):
        """headers with the Content-Type rewritten from signed to mixed."""
        self.count["signed multiparts"] += 1
        boundary = view.boundary[2:].replace("\\", "\\\\").replace('"', '\\"')
        changed = ("Content-Type", f'multipart/mixed;\n boundary="{boundary}"')
        seen = -1
        result = []
        for header in headers:
            if header[0].lower().startswith("content-"):
                seen += 1
                if seen == view.type_index:
                    result.append(changed)
                    continue
            result.append(header)
        return result

    def footed_leaf(self, path, item, out):
        # base64 text keeps its line ends as data, and the footer takes the
        # text's own (by its last line end; CR LF when it has none)
        a = input_text(item.node, quoted_printable=item.view.quoted_printable)
        nl = b"\n"
        if item.view.base64:
            last = a.rfind(b"\n")
            nl = b"\n" if last == 0 or (last > 0 and a[last - 1:last] != b"\r") else b"\r\n"
        footer = self.footers[item.footer].replace(b"\n", nl)
        b = payload(out)
        if (item.node.get_content_charset() or "").lower() in ("utf-7", "utf7"):
            # written converted: the footer and the text around it compared
            # as UTF-7 decodes them
            nl, footer = nl.decode(), footer.decode("utf-8")
            a, b = a.decode("utf-7"), b.decode("utf-7")
        count = b.count(footer)
        self.count[f"{item.footer} footers"] += 1
        if count != 1:
            self.fault(path, f"{item.footer} footer found {count} times")
            return
        at = b.index(footer)
        before, after = b[:at], b[at + len(footer):]
        if not before.endswith(nl):
            self.fault(path, "footer does not start a line")
            return
        before = before[:-len(nl)]
        if a != before + after and not (after.startswith(nl) and a == before + after[len(nl):]):
            self.fault(path, "content changed around the footer")

    def multipart(self, path, item, out, at_end):
        inp = item.node
        expected_type = "multipart/mixed" if item.unsigning else inp.get_content_type()
        if out.get_content_type() != expected_type or not out.is_multipart():
            self.fault(path, f"type {out.get_content_type()}, expected {expected_type}")
            return
        if out.get_boundary() != inp.get_boundary():
            self.fault(path, f"boundary {out.get_boundary()!r}, expected {inp.get_boundary()!r}")
        if item.unsigning and edges(out.preamble) != "":
            self.fault(path, f"preamble {out.preamble!r} left in an unsigned multipart")
        self.edges(path, inp, out, not item.unsigning, at_end)
        parts = out.get_payload()
        expected = len(item.children) + (1 if item.mime_footer else 0)
        self.count["signatures removed"] += len(inp.get_payload()) - len(item.children)
        if len(parts) != expected:
            self.fault(path, f"{len(parts)} parts, expected {expected}")
            return
        for index, (child, part) in enumerate(zip(item.children, parts)):
            self.item(f"{path}.{index}", child, part)
        if item.mime_footer:
            self.mime_footer(f"{path}.{len(item.children)}", parts[-1])

    def envelope(self, path, item, out):
        if out.get_content_type() != "multipart/mixed" or not out.is_multipart():
            self.fault(path, f"new container is {out.get_content_type()}")
            return
        self.count["new containers"] += 1
        if not (out.get_boundary() or "").startswith(NEW_BOUNDARY):
            self.fault(path, f"new container's boundary {out.get_boundary()!r}")
        if edges(out.preamble) or edges(out.epilogue):
            self.fault(path, f"new container with preamble {out.preamble!r}, "
                             f"epilogue {out.epilogue!r}")
        parts = out.get_payload()
        if len(parts) != 2:
            self.fault(path, f"new container holds {len(parts)} parts, expected 2")
            return
        inner = item.children[0]
        headers = list(item.view.mime_headers)
        if inner.unsigning and item.view.type_index is not None:
            headers = self.unsigned_headers(item.view, headers)
        self.item(f"{path}.0", inner, parts[0], expected_headers=headers, at_end=True)
        self.mime_footer(f"{path}.1", parts[1], item.footer)

    def mime_footer(self, path, part, kind="mime"):
        """A footer part: the MIME footer, or the text footer of kind where
        it serves as one."""
        self.count["MIME footers"] += 1
        self.encoded_lines(path, None, part)
        text = MIME_FOOTER if kind == "mime" else self.footers[kind] + b"\n"
        content = "text/html" if kind == "html" else "text/plain"
        self.headers(path, [("Content-Type", content + "; charset=UTF-8"),
                            ("Content-Transfer-Encoding", "quoted-printable")], part)
        if payload(part) != text:
            self.fault(path, f"MIME footer part holds {payload(part)!r}")

    def top(self, item, inp, out):
        if item.kind == "drop":
            return
        if item.kind == "envelope":
            headers = [h for h in inp.raw_items() if h[0].lower() != "mime-version"
                       and not h[0].lower().startswith("content-")]
            boundary = out.get_boundary() or ""
            headers += [("MIME-Version", "1.0"),
                        ("Content-Type", f'multipart/mixed;\n boundary="{boundary}"')]
            self.item("message", item, out, expected_headers=headers)
        else:
            self.item("message", item, out)


def defects(message):
    found = collections.Counter()
    for part in message.walk():
        for defect in part.defects:
            found[type(defect).__name__] += 1
    return found


# ---------------------------------------------------------------------------
# Lines that must survive whatever the filter does

SIGNATURE_RE = re.compile(
    rb"^content-type:[ \t]*(?:\n[ \t]+)?application/(?:x-pkcs7|pkcs7|pgp)-signature", re.I | re.M)
SIGNED_RE = re.compile(rb"^content-type:[ \t]*(?:\n[ \t]+)?multipart/signed", re.I | re.M)
BASE64_LINE_RE = re.compile(rb"^(?:[A-Za-z0-9+/]{4}){2,}$|^[A-Za-z0-9+/]{16,}$")


def removable_lines(data, reenveloped):
    """Lines that may vanish: signature parts, signed preambles and types,
    and the MIME-Version of a re-enveloped message."""
    lines = data.split(b"\n")
    starts = [0]
    for line in lines:
        starts.append(starts[-1] + len(line) + 1)

    def line_at(offset):
        return bisect.bisect_right(starts, offset) - 1

    removable = collections.Counter()
    for match in SIGNATURE_RE.finditer(data):
        first = line_at(match.start())
        while first > 0 and not lines[first].startswith(b"--"):
            first -= 1
        opening = lines[first].rstrip(b" \t")
        last = line_at(match.end()) + 1
        while last < len(lines) and not lines[last].startswith(opening):
            last += 1
        removable.update(lines[first:last])
    for match in SIGNED_RE.finditer(data):
        first = line_at(match.start())
        last = first + 1
        while last < len(lines) and lines[last][:1] in (b" ", b"\t"):
            last += 1
        removable.update(lines[first:last])
        while last < len(lines) and lines[last] != b"":
            last += 1
        end = last
        while end < len(lines) and not lines[end].startswith(b"--"):
            end += 1
        removable.update(lines[last:end])
    if reenveloped:  # the new container brings its own MIME-Version
        at = 0
        while at < len(lines) and lines[at] != b"":
            if heads("mime-version:", lines[at].decode("latin-1")):
                removable[lines[at]] += 1
                at += 1
                while at < len(lines) and lines[at][:1] in (b" ", b"\t"):
                    removable[lines[at]] += 1
                    at += 1
            else:
                at += 1
    return removable


def safe_line(line, previous):
    """A line that no re-encoding of a text part can change."""
    return (0 < len(line) <= 54 and b"=" not in line and not previous.endswith(b"=")
            and all(32 <= c < 127 or c == 9 for c in line) and not BASE64_LINE_RE.match(line))


def footer_joins(output, footers):
    """Lines split by a footer placed in them, joined again."""
    joined = collections.Counter()
    for footer in footers:
        at = output.find(b"\n" + footer)
        while at >= 0:
            start = output.rfind(b"\n", 0, at) + 1
            after = at + 1 + len(footer)
            if output.startswith(b"\n", after):
                after += 1
            end = output.find(b"\n", after)
            end = len(output) if end < 0 else end
            joined[(output[start:at] + output[after:end]).rstrip(b" \t")] += 1
            at = output.find(b"\n" + footer, after)
    return joined


def lost_lines(data, output, mode, footers, reenveloped):
    """Input lines missing from the output, as a Counter."""
    data = data.replace(b"\r", b"")
    output = output.replace(b"\r", b"")
    lines = data.split(b"\n")
    if mode == "mime":  # nothing is re-encoded: every line must be there
        wanted = collections.Counter(lines)
        have = collections.Counter(output.split(b"\n"))
    else:
        wanted = collections.Counter(
            line.rstrip(b" \t") for line, previous in zip(lines, [b""] + lines)
            if safe_line(line.rstrip(b" \t"), previous))
        have = collections.Counter(line.rstrip(b" \t") for line in output.split(b"\n"))
        have += footer_joins(output, footers)
    return wanted - have - removable_lines(data, reenveloped)


# ---------------------------------------------------------------------------
# Running the filter


def run(binary, footer_dir, mode, data):
    """(status or None on a timeout, output, files left behind, standard error) of one run."""
    args = [a.format(plain=os.path.join(footer_dir, "plain"), html=os.path.join(footer_dir, "html"),
                     mime=os.path.join(footer_dir, "mime")) for a in MODES[mode]]
    work = tempfile.mkdtemp(prefix="corpus-run-")
    try:
        proc = subprocess.run([binary] + args, input=data, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, cwd=work, timeout=TIMEOUT_SECONDS)
        return proc.returncode, proc.stdout, sorted(os.listdir(work)), proc.stderr
    except subprocess.TimeoutExpired:
        return None, b"", sorted(os.listdir(work)), b"timed out"
    finally:
        shutil.rmtree(work, ignore_errors=True)


def parse(data):
    return email.message_from_bytes(data, policy=email.policy.default)


def check_message(task):
    binary, footer_dir, path, name = task
    with open(path, "rb") as f:
        data = f.read().replace(b"\r\n", b"\n")
    faults = []
    counts = collections.Counter()
    listed = name in DIFFERENT_READING
    for mode in MODES:
        cfg = {"plain": "-p" in MODES[mode], "html": "-h" in MODES[mode],
               "mime": "-P" in MODES[mode]}
        status, output, leftover, stderr = run(binary, footer_dir, mode, data)
        where = f"{name} [{mode}]"
        if status != 0:
            faults.append(f"{where}: exit status {status} {stderr[-300:]!r}")
            continue
        if leftover:
            faults.append(f"{where}: files left behind: {leftover}")
        footers = {"plain": PLAIN_FOOTER.rstrip(b"\n"), "html": HTML_FOOTER.rstrip(b"\n")}
        if mode == "smart":
            footers = {k: PREFIX + b"\n" + v + b"\n" + SUFFIX for k, v in footers.items()}
        lost = lost_lines(data, output, mode, footers.values(), NEW_BOUNDARY.encode() in output)
        if lost:
            sample = list(lost.items())[:3]
            faults.append(f"{where}: {sum(lost.values())} input lines lost, e.g. {sample}")
        if listed:
            continue
        try:
            inp, out = parse(data), parse(output)
            item, _ = expect(inp, True, True, cfg, "message")
        except Mismatch as e:
            faults.append(f"{where}: read differently, list it: {e}")
            continue
        if item.kind == "drop":
            if output:
                faults.append(f"{where}: a signature message gave output")
            continue
        judge = Judge(cfg, footers)
        try:
            judge.top(item, inp, out)
        except Exception as e:  # a broken output can trip the email package itself
            judge.fault("message", f"comparison failed: {type(e).__name__}: {e}")
        faults += [f"{where}: {f}" for f in judge.faults]
        counts += judge.count
        before, after = defects(inp), defects(out)
        if set(after) - set(before):
            faults.append(f"{where}: output has defects {dict(after)}, input {dict(before)}")
    return name, faults, counts


def corpus_files(root):
    found = []
    for folder, _, files in os.walk(root):
        for file in files:
            if file.endswith(".md") or re.search(r"(?i)licen[cs]e|readme", file):
                continue  # notes on the corpus, not messages
            path = os.path.join(folder, file)
            found.append((os.path.relpath(path, root), path))
    return sorted(found)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary")
    parser.add_argument("corpus")
    parser.add_argument("names", nargs="*", help="only these messages (paths below the corpus)")
    parser.add_argument("-j", "--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("-v", "--verbose", action="store_true")
    args = parser.parse_args()
    if not os.path.isdir(args.corpus):
        print(f"skipped: no corpus folder {args.corpus}; put the messages there, or "
              "configure with -DTRAILMARKER_CORPUS_DIR=FOLDER")
        return SKIP
    files = corpus_files(args.corpus)
    if args.names:
        files = [f for f in files if f[0] in args.names]
    unknown = sorted(set(DIFFERENT_READING) - {name for name, _ in corpus_files(args.corpus)})
    footer_dir = tempfile.mkdtemp(prefix="corpus-footers-")
    try:
        for kind, text in (("plain", PLAIN_FOOTER), ("html", HTML_FOOTER), ("mime", MIME_FOOTER)):
            with open(os.path.join(footer_dir, kind), "wb") as f:
                f.write(text)
        tasks = [(os.path.abspath(args.binary), footer_dir, path, name) for name, path in files]
        with multiprocessing.Pool(max(1, args.jobs)) as pool:
            results = pool.map(check_message, tasks, chunksize=1)
    finally:
        shutil.rmtree(footer_dir, ignore_errors=True)
    failed = 0
    counts = collections.Counter()
    for name, faults, checked in results:
        counts += checked
        if faults:
            failed += 1
            for fault in faults:
                print(fault)
        elif args.verbose:
            print(f"{name}: ok")
    for name in unknown:
        print(f"note: {name} is listed in DIFFERENT_READING but not in the corpus")
    print(f"{len(results)} messages, {failed} failed, {len(DIFFERENT_READING)} read differently "
          f"by the email package")
    print("checked in the three runs: "
          + ", ".join(f"{n} {what}" for what, n in sorted(counts.items())))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
