#!/usr/bin/env python3
"""generate_cases.py OUT_DIR - write the end-to-end cases too big to commit.

Each case is a directory in the format run_case.sh reads (args, input.eml,
footer.txt, expected.eml, expected.log).  The expected output is built here
from the filter's rules, never taken from the filter:

- a plain footer in an unencoded or quoted-printable part that ends in a line
  end before a delimiter line goes after the text's last line, on a line of
  its own, and is followed by an empty line (the line end of the text moves
  out of the encoded text to stand before the delimiter line);
- at the top level the footer goes before the final line end;
- a section nested deeper than the bound is passed through unchanged, with
  one warning for the whole message.
"""
import os
import sys

FOOTER = "footer text\n"
FOOTER_TEXT = "footer text"
NESTING_LEVELS = 100_000
MEMORY_BYTES = 65_536  # the in-memory ring; the parts below are larger


def write_case(out, name, args, message, expected, log=""):
    d = os.path.join(out, name)
    os.makedirs(d)
    files = {
        "args": args + "\n",
        "input.eml": message,
        "expected.eml": expected,
        "expected.log": log,
        "footer.txt": FOOTER,
    }
    for file_name, text in files.items():
        with open(os.path.join(d, file_name), "w", encoding="latin-1", newline="") as f:
            f.write(text)


def text_lines(total_bytes, form="Line %06d of a part longer than memory, plain text.\n"):
    lines = []
    size = 0
    while size < total_bytes:
        line = form % len(lines)
        lines.append(line)
        size += len(line)
    return "".join(lines)


def mixed(boundary, parts, epilogue="", last_type="text/plain"):
    """A multipart/mixed of text/plain parts, the last of them of last_type
    (only the last plain part of a mixed takes the footer)."""
    head = 'MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary="%s"\n\n' % boundary
    types = ["text/plain"] * (len(parts) - 1) + [last_type]
    body = "".join("--%s\nContent-Type: %s\n\n%s" % (boundary, t, p) for t, p in zip(types, parts))
    return head + body + "--%s--\n" % boundary + epilogue


def in_part(text):
    """A part's text ending in a line end, with the footer placed."""
    return text + FOOTER_TEXT + "\n\n"


def long_parts(out):
    # Unencoded, in a multipart: most of it is written before its end is read.
    text = text_lines(200_000)
    write_case(out, "gen_long_part_in_multipart", "-p footer.txt",
               mixed("b", [text, "Next\n"], "epilogue\n", "text/x-next"),
               mixed("b", [in_part(text), "Next\n"], "epilogue\n", "text/x-next"))
    # Quoted-printable at the top level: decoded and encoded again on the way.
    qp = text_lines(200_000, "Line %06d caf=E9 na=EFve =3D same again.\n")
    head = ("Content-Type: text/plain; charset=iso-8859-1\n"
            "Content-Transfer-Encoding: quoted-printable\n\n")
    write_case(out, "gen_long_part_quoted_printable", "-p footer.txt",
               head + qp, head + qp + FOOTER_TEXT + "\n")


def long_lines(out):
    """Lines longer than memory are streamed unexamined: one in an echoed part
    that begins like a delimiter line, one in the middle of a text part."""
    lookalike = "--b" + "x" * 99_997 + "\n"
    long_line = "w" * 100_000 + "\n"
    head = 'MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary="b"\n\n'
    echoed = "--b\nContent-Type: application/octet-stream\n\n" + lookalike
    text = "--b\nContent-Type: text/plain\n\nbefore\n" + long_line + "after\n"
    write_case(out, "gen_long_lines", "-p footer.txt",
               head + echoed + text + "--b--\n",
               head + echoed + in_part(text) + "--b--\n")


def last_lines(out):
    """A part larger than memory whose last line nearly fills the room kept
    free before each line, so that it ends at, just before or just past the
    point where memory is full, followed by a delimiter line of a short and
    of a 70-character boundary."""
    long_boundary = "----=_Part_" + "0123456789" * 5 + "_abcdefgh"
    assert len(long_boundary) == 70
    text = text_lines(70_000)
    for length in (997, 998, 999, 1000, 1001, 1007, 1008):
        for label, boundary in (("short", "b"), ("70", long_boundary)):
            last = "y" * (length - 1) + "z\n"
            write_case(out, "gen_last_line_%d_boundary_%s" % (length, label), "-p footer.txt",
                       mixed(boundary, [text + last, "Next\n"], last_type="text/x-next"),
                       mixed(boundary, [in_part(text + last), "Next\n"], last_type="text/x-next"))


def deep_nesting(out):
    """One part with a footer, then multipart/mixed nested 100 000 levels."""
    opening = []
    closing = []
    for level in range(1, NESTING_LEVELS + 1):
        opening.append('--n%d_\nContent-Type: multipart/mixed; boundary="n%d_"\n\n' % (level - 1, level))
        closing.append("--n%d_--\n" % level)
    deepest = "--n%d_\nContent-Type: text/plain\n\ndeepest\n" % NESTING_LEVELS
    head = 'MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary="n0_"\n\n'
    first = "--n0_\nContent-Type: text/plain\n\nHello\n"
    rest = "".join(opening) + deepest + "".join(reversed(closing)) + "--n0_--\n"
    write_case(out, "gen_deep_nesting", "-p footer.txt", head + first + rest,
               head + first.replace("Hello\n", in_part("Hello\n")) + rest,
               "warning: MIME nesting too deep\n")


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    long_parts(out)
    long_lines(out)
    last_lines(out)
    deep_nesting(out)


if __name__ == "__main__":
    main()
