#!/usr/bin/env python3
"""charset_table.py BINARY [PRELOAD] - footers in each part's own charset.

Two sets of cases, each judged by reading the filter's output with Python's
email package and decoding the text part with the charset it declares:

  table     every (declared charset x transfer encoding x footer x plain or
            HTML) combination as a one-part message, run with -p and -h
  fixtures  the whole messages in cases/<name>/ (input.eml, args, the footer
            files and an "expect" file of "key: value" lines, below)

A case passes when the filter exits with 0 and
  - the part decodes in its declared charset without an error;
  - the footer's text appears in it exactly (in HTML after character
    references are read), and so does the part's own text;
  - no byte above 127 stands in a part declared 7bit (or with no transfer
    encoding), nor in a header;
  - a quoted-printable or base64 part is still one, in well-formed lines;
  - the labels are what they should be: a footer the charset holds keeps the
    charset; a plain part whose charset cannot hold it is relabelled
    utf-8, an HTML part keeps its charset (references stand for the rest);
    a 7bit part that needs 8-bit bytes becomes quoted-printable;
  - a part in a charset unknown to iconv is left as it was, with a warning;
  - so is a part in a charset that writes not even line ends as ASCII bytes
    (EBCDIC), with a warning that says so;
  - a UTF-7 part gets every footer converted, an ASCII one too ("C++" is
    "C+-+-" there), and decodes with Python's own UTF-7 codec.
An ASCII footer changes nothing but the text in every other charset.

With PRELOAD (the syslog stand-in) log lines arrive on standard error.

The "expect" keys of a fixture ("#" lines are comments):
  part         the leaf's index among the leaves in walk order (default 0)
  codec        the Python codec that reads it, where its charset cannot
  charset      the charset it declares ("none" for no parameter)
  transfer     its transfer encoding ("none" for no header)
  footer, text must appear in it, decoded (may repeat)
  absent       must not
  raw          must appear in its body as written, before decoding
  header       a line of the message's own header block
  log          a substring of the log; without it nothing may be logged
  mime-footer  yes: a last leaf holds the text given by mime-text
"""
import base64
import email
import email.policy
import html
import os
import quopri
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

# The part's own text, in each charset's script.
TEXTS = {
    "latin": "Caf\u00e9 cr\u00e8me, na\u00efve \u00fcber",
    "cyrillic": "\u041f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440",
    "japanese": "\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8",
    "chinese": "\u4e2d\u6587\u6587\u672c",
    "korean": "\ud55c\uad6d\uc5b4 \ud14d\uc2a4\ud2b8",
    "ascii": "Hello there",
}

# (declared charset or None for no parameter, Python codec, text)
CHARSETS = [
    ("utf-8", "utf-8", "latin"),
    ("us-ascii", "ascii", "ascii"),
    (None, "ascii", "ascii"),
    ("iso-8859-1", "iso-8859-1", "latin"),
    ("iso-8859-15", "iso-8859-15", "latin"),
    ("windows-1252", "windows-1252", "latin"),
    ("koi8-r", "koi8-r", "cyrillic"),
    ("iso-2022-jp", "iso-2022-jp", "japanese"),
    ("shift_jis", "shift_jis", "japanese"),
    ("euc-jp", "euc-jp", "japanese"),
    ("gb2312", "gb2312", "chinese"),
    ("gbk", "gbk", "chinese"),
    ("big5", "big5", "chinese"),
    ("euc-kr", "euc-kr", "korean"),
    ("x-unknown-charset", None, "ascii"),
    ("utf-7", "utf-7", "latin"),
    ("cp037", "cp037", "latin"),
]

# Charsets whose line ends are no ASCII bytes: no text footer there.
NO_ASCII = {"cp037"}

TRANSFERS = [None, "7bit", "8bit", "quoted-printable", "base64"]

FOOTERS = {
    "ascii": "Confidential - Example Corp",
    "western": "Soci\u00e9t\u00e9 G\u00e9n\u00e9rale M\u00fcller, Z\u00fcrich",
    "dash": "Confidential \u2014 Soci\u00e9t\u00e9 G\u00e9n\u00e9rale",
    "mixed": "Confidential \u2014 Soci\u00e9t\u00e9 G\u00e9n\u00e9rale M\u00fcller, \u6771\u4eac",
    "cyrillic": "\u041a\u043e\u043d\u0444\u0438\u0434\u0435\u043d\u0446\u0438\u0430\u043b\u044c"
                "\u043d\u043e",
    "japanese": "\u6a5f\u5bc6\u60c5\u5831 \u6771\u4eac\u672c\u793e",
    "plus": "C++ list",  # "+" opens a shifted run in UTF-7
}


def is_ascii(data):
    return all(b < 128 for b in data)


def encode_body(data, transfer):
    if transfer == "quoted-printable":
        return quopri.encodestring(data)
    if transfer == "base64":
        return base64.encodebytes(data)
    return data


def one_part(kind, charset, transfer, body):
    lines = ["From: sender@example.org", "To: list@example.org", "Subject: charset case",
             "MIME-Version: 1.0",
             "Content-Type: text/%s%s" % (kind, "; charset=" + charset if charset else "")]
    if transfer:
        lines.append("Content-Transfer-Encoding: " + transfer)
    return ("\n".join(lines) + "\n\n").encode() + encode_body(body, transfer)


def run(binary, args, message, cwd, env):
    return subprocess.run([binary] + args, input=message, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, cwd=cwd, env=env, timeout=30)


def leaves(raw):
    msg = email.message_from_bytes(raw, policy=email.policy.compat32)
    return [p for p in msg.walk() if not p.is_multipart()]


def raw_bodies(raw):
    """The undecoded body of each leaf, in walk order, as bytes."""
    msg = email.message_from_bytes(raw, policy=email.policy.compat32)
    return [p.get_payload(decode=False).encode("latin-1", "replace")
            if isinstance(p.get_payload(decode=False), str) else b""
            for p in msg.walk() if not p.is_multipart()]


def labels(part):
    charset = part.get_param("charset")
    transfer = part.get("Content-Transfer-Encoding")
    return (charset.lower() if charset else None,
            transfer.strip().lower() if transfer else None)


def codec_for(charset):
    """The Python codec that reads a declared charset, or None."""
    import codecs
    try:
        return codecs.lookup(charset or "us-ascii").name
    except LookupError:
        return None


def well_formed(transfer, body):
    """What is wrong with body's lines for its transfer encoding, or None."""
    lines = body.replace(b"\r\n", b"\n").split(b"\n")
    if transfer == "base64":
        for line in lines:
            if len(line) > 76 or not re.fullmatch(rb"[A-Za-z0-9+/]*=*", line):
                return "a base64 line out of the alphabet or too long: %r" % line[:80]
        try:
            base64.b64decode(b"".join(lines), validate=True)
        except ValueError as e:
            return "base64 does not decode: %s" % e
    elif transfer == "quoted-printable":
        for line in lines:
            if len(line) > 76 or not is_ascii(line):
                return "a quoted-printable line too long or 8-bit: %r" % line[:80]
            if re.search(rb"=(?![0-9A-F]{2}|$)", line):
                return "a quoted-printable '=' without two hex digits: %r" % line[:80]
    return None


def judge(raw, part_index, expect_footers, texts, absent, kind, failures, where, codec=None):
    """The common checks on one leaf of raw; returns (charset, transfer) or None.

    The part is decoded with codec when given, else with its declared charset."""
    parts = leaves(raw)
    if part_index >= len(parts):
        failures.append("%s: no part %d in the output" % (where, part_index))
        return None
    part = parts[part_index]
    charset, transfer = labels(part)
    header_block = raw.replace(b"\r\n", b"\n").split(b"\n\n", 1)[0]
    if not is_ascii(header_block):
        failures.append("%s: 8-bit bytes in the header block" % where)
    body = raw_bodies(raw)[part_index]
    if transfer in (None, "7bit") and not is_ascii(body):
        failures.append("%s: 8-bit bytes in a part declared %s" % (where, transfer or "(none)"))
    problem = well_formed(transfer, body)
    if problem:
        failures.append("%s: %s" % (where, problem))
    codec = codec or codec_for(charset)
    if codec is None:
        failures.append("%s: declared charset %r is unknown to Python" % (where, charset))
        return charset, transfer
    try:
        text = part.get_payload(decode=True).decode(codec)
    except UnicodeDecodeError as e:
        failures.append("%s: does not decode as %s: %s" % (where, charset, e))
        return charset, transfer
    if kind == "html":
        text = html.unescape(text)
    text = text.replace("\r\n", "\n")
    for piece in expect_footers:
        if piece not in text:
            failures.append("%s: footer %r not in the decoded part:\n%s" % (where, piece, text))
    for piece in texts:
        if piece not in text:
            failures.append("%s: the part's own text %r is lost:\n%s" % (where, piece, text))
    for piece in absent:
        if piece in text:
            failures.append("%s: %r should not be in the part" % (where, piece))
    return charset, transfer


def fits(text, codec):
    """Whether codec holds every character of text as the C library's table
    of that charset does.  Python's Big5 holds more: the rows 0xC6A1-0xC8FE
    of a common extension (kana, Cyrillic), which the C library's lacks; what
    lands there counts as not fitting."""
    try:
        encoded = [ch.encode(codec) for ch in text]
    except UnicodeEncodeError:
        return False
    return codec != "big5" or all(e[:1] not in (b"\xc6", b"\xc7", b"\xc8") for e in encoded)


def encoded_for_html(text, codec):
    """text in codec with &#N; for each character it does not hold."""
    return b"".join(ch.encode(codec) if fits(ch, codec) else ("&#%d;" % ord(ch)).encode()
                    for ch in text)


def expected_labels(kind, charset, codec, transfer, footer):
    """(charset, transfer) the output part should declare.

    A plain part whose charset cannot hold the footer becomes utf-8; an HTML
    part keeps its charset, with references for what does not fit (all that
    is not ASCII when the charset is unknown).  A 7bit part whose footer
    comes out with 8-bit bytes becomes quoted-printable."""
    if kind == "plain" and not fits(footer, codec or "ascii"):
        charset, written = "utf-8", footer.encode()
    else:
        written = encoded_for_html(footer, codec or "ascii")
    if transfer in (None, "7bit") and not is_ascii(written):
        transfer = "quoted-printable"
    return charset, transfer


def table_case(binary, work, env, kind, charset, codec, text_name, transfer, footer_name):
    """The failures of one generated case."""
    footer = FOOTERS[footer_name]
    text = TEXTS[text_name]
    body_bytes = text.encode(codec or "ascii")
    if transfer in (None, "7bit") and not is_ascii(body_bytes):
        text = TEXTS["ascii"]
        body_bytes = text.encode("ascii")
    where = "%s part, charset %s, %s, footer %s" % (kind, charset or "(none)",
                                                    transfer or "no transfer encoding",
                                                    footer_name)
    if kind == "html":
        body_bytes = b"<html><body>\n<p>" + body_bytes + b"</p>\n</body></html>\n"
        footer_text = "<p>" + footer + "</p>\n"
    else:
        body_bytes += b"\n"
        footer_text = "\n-- \n" + footer + "\n"
    footer_file = os.path.join(work, "footer-" + kind)
    with open(footer_file, "w", encoding="utf-8") as f:
        f.write(footer_text)
    message = one_part(kind, charset, transfer, body_bytes)
    result = run(binary, ["-p" if kind == "plain" else "-h", footer_file], message, work, env)
    failures = []
    if result.returncode != 0:
        return ["%s: status %d" % (where, result.returncode)]
    log = result.stderr.decode("utf-8", "replace")
    if charset in NO_ASCII:
        got = judge(result.stdout, 0, [], [text], [footer], kind, failures, where)
        if got is not None and got != (charset, transfer):
            failures.append("%s: labels changed to %s" % (where, got))
        if "footer not added: the part's charset does not write ASCII text" not in log:
            failures.append("%s: no warning that says why: %r" % (where, log))
        return failures
    if codec is None and kind == "plain" and not is_ascii(footer.encode()):
        # Unknown to iconv: the text cannot be read, so the part stays as it was.
        got = judge(result.stdout, 0, [], [text], [footer], kind, failures, where, "latin-1")
        if got is not None and got != (charset, transfer):
            failures.append("%s: labels changed to %s" % (where, got))
        if "charset" not in log:
            failures.append("%s: no warning about the charset in the log: %r" % (where, log))
        return failures
    got = judge(result.stdout, 0, [footer], [text], [], kind, failures, where,
                None if codec else "latin-1")
    if got is None:
        return failures
    want = expected_labels(kind, charset, codec, transfer, footer)
    if got != want:
        failures.append("%s: labels %s, expected %s" % (where, got, want))
    if log:
        failures.append("%s: unexpected log:\n%s" % (where, log))
    return failures


def read_expect(path):
    expect = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            key, _, value = line.partition(": ")
            expect.setdefault(key, []).append(value)
    return expect


def fixture_case(binary, env, case_dir):
    name = os.path.basename(case_dir)
    expect = read_expect(os.path.join(case_dir, "expect"))
    first = lambda key, default=None: expect.get(key, [default])[0]
    with open(os.path.join(case_dir, "args")) as f:
        args = f.read().split()
    with open(os.path.join(case_dir, "input.eml"), "rb") as f:
        message = f.read()
    result = run(binary, args, message, case_dir, env)
    where = "fixture " + name
    if result.returncode != 0:
        return ["%s: status %d" % (where, result.returncode)]
    failures = []
    out = result.stdout
    index = int(first("part", "0"))
    parts = leaves(out)
    kind = parts[index].get_content_subtype() if index < len(parts) else "plain"
    got = judge(out, index, expect.get("footer", []), expect.get("text", []),
                expect.get("absent", []), kind, failures, where, first("codec"))
    if got is not None:
        for key, value in zip(("charset", "transfer"), got):
            if key in expect and first(key) != (value or "none"):
                failures.append("%s: %s %s, expected %s" % (where, key, value or "none",
                                                            first(key)))
    for piece in expect.get("raw", []):
        if piece.encode() not in raw_bodies(out)[index]:
            failures.append("%s: %r not in the part as written" % (where, piece))
    header_lines = out.replace(b"\r\n", b"\n").split(b"\n\n", 1)[0].split(b"\n")
    for line in expect.get("header", []):
        if line.encode() not in header_lines:
            failures.append("%s: no header line %r" % (where, line))
    log = result.stderr.decode("utf-8", "replace")
    for piece in expect.get("log", []):
        if piece not in log:
            failures.append("%s: %r not in the log:\n%s" % (where, piece, log))
    if "log" not in expect and log:
        failures.append("%s: unexpected log:\n%s" % (where, log))
    if first("mime-footer") == "yes":
        last = parts[-1]
        content = last.get_payload(decode=True).decode("utf-8", "replace")
        if len(parts) < 2 or last.get_content_charset() != "utf-8" or \
                first("mime-text", "") not in content:
            failures.append("%s: no MIME footer part at the end" % where)
    if failures:
        failures.append("%s output:\n%s" % (where, out.decode("utf-8", "replace")))
    return failures


def main():
    argv = sys.argv[1:]
    binary = os.path.abspath(argv[0])
    env = dict(os.environ, LC_ALL="C")
    if len(argv) > 1:
        env["LD_PRELOAD"] = os.path.abspath(argv[1])
        env["ASAN_OPTIONS"] = ":".join(
            o for o in (env.get("ASAN_OPTIONS"), "verify_asan_link_order=0") if o)
    failures, outcomes = [], {"passed": 0, "failed": 0}

    def record(got):
        if got:
            failures.extend(got)
            outcomes["failed"] += 1
        else:
            outcomes["passed"] += 1

    with tempfile.TemporaryDirectory() as work:
        for kind in ("plain", "html"):
            for charset, codec, text_name in CHARSETS:
                for transfer in TRANSFERS:
                    if charset in NO_ASCII and transfer in (None, "7bit"):
                        continue  # 7-bit text cannot be EBCDIC
                    for footer_name in FOOTERS:
                        record(table_case(binary, work, env, kind, charset, codec, text_name,
                                          transfer, footer_name))
    cases = os.path.join(HERE, "cases")
    for name in sorted(os.listdir(cases)):
        record(fixture_case(binary, env, os.path.join(cases, name)))
    for line in failures:
        print("FAIL " + line)
    print("%d passed, %d failed" % (outcomes["passed"], outcomes["failed"]))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
