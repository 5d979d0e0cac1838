#!/usr/bin/env python3
"""bench/compat.py [BINARY] - the client shapes under three footer filters.

Runs every shape of tests/e2e/client_shapes.py that needs only a plain and
an HTML footer through trailmarker (BINARY, default build/trailmarker),
altermime (--disclaimer and --disclaimer-html, its HTML footer in HTML
parts: --htmltoo) and MIMEDefang's own boilerplate functions
(bench/mimedefang_boilerplate.pl), each with the ASCII and the UTF-8 footer,
and judges each output as the test does, with Python's email package.
Prints the compatibility table of README (Markdown) and the faults behind
each cross.  Needs the Debian packages altermime and mimedefang.
"""
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import client_shapes as shapes  # noqa: E402

CLIENT = {
    "apple_split_plain": "Apple Mail: text around an inline image",
    "apple_split_html": "Apple Mail: HTML around an inline image",
    "apple_inline_text_file": "Apple Mail: a text file inline",
    "named_text_file": "a script: text named as a file",
    "git_patch": "git format-patch --attach",
    "thunderbird_attachment": "Thunderbird: flowed text, a PDF",
    "neomutt_attachment": "NeoMutt (real output): flowed text, a CSV",
    "outlook_alternative": "Outlook: plain and HTML",
    "calendar_invite": "Google Calendar: an invitation",
    "digest_alone": "a digest (RFC 2046)",
    "mailman_digest": "Mailman: MIME digest",
    "bounce_dsn": "Postfix: a bounce (DSN)",
    "read_receipt_mdn": "Thunderbird: a read receipt",
    "pgp_encrypted": "PGP/MIME encrypted",
    "smime_opaque": "S/MIME opaque signed",
}


def filters(binary):
    def trailmarker(work, message):
        return subprocess.run([binary, "-p", "footer.txt", "-h", "footer.html",
                               "--signed=wrap"], input=message, capture_output=True,
                              cwd=work).stdout

    def altermime(work, message):
        path = os.path.join(work, "message.eml")
        with open(path, "wb") as f:
            f.write(message)
        subprocess.run(["altermime", "--input=" + path, "--disclaimer=footer.txt",
                        "--disclaimer-html=footer.html", "--htmltoo"], capture_output=True,
                       cwd=work)
        with open(path, "rb") as f:
            return f.read()

    def mimedefang(work, message):
        return subprocess.run(["perl", os.path.join(ROOT, "bench", "mimedefang_boilerplate.pl"),
                               "footer.txt", "footer.html"], input=message, capture_output=True,
                              cwd=work, env=dict(os.environ, TMPDIR=work)).stdout

    return [("trailmarker", trailmarker), ("altermime", altermime), ("MIMEDefang", mimedefang)]


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                             os.path.join(ROOT, "build", "trailmarker"))
    rows = {}
    for name, extra, expected, parts in shapes.SHAPES_TABLE:
        if "-P" not in extra:
            rows.setdefault(name, (expected, parts))
    tools = filters(binary)
    table, notes = {}, []
    with tempfile.TemporaryDirectory() as work:
        for label, (core, plain, html_footer) in shapes.FOOTERS.items():
            with open(os.path.join(work, "footer.txt"), "w") as f:
                f.write(plain)
            with open(os.path.join(work, "footer.html"), "w") as f:
                f.write(html_footer)
            for name, (expected, parts) in rows.items():
                with open(os.path.join(shapes.SHAPES, name + ".eml"), "rb") as f:
                    message = f.read()
                for tool, run in tools:
                    out = run(work, message)
                    shapes.faults.clear()
                    if expected is None:
                        if out.replace(b"\r\n", b"\n") != message:
                            shapes.faults.append(f"{name}: changed")
                    else:
                        try:
                            shapes.check(name, message, out, expected, parts, core, plain)
                        except Exception as e:  # a result email cannot read
                            shapes.faults.append(f"{name}: {type(e).__name__}: {e}")
                    table[(name, tool, label)] = not shapes.faults
                    notes += [f"{tool} [{label}] {f}" for f in shapes.faults]
    print("| shape | client | " + " | ".join(t for t, _ in tools) + " |")
    print("|---|---|" + "---|" * len(tools))
    for name in rows:
        cells = []
        for tool, _ in tools:
            marks = ["✓" if table[(name, tool, label)] else "✗" for label in shapes.FOOTERS]
            cells.append(" / ".join(marks))
        print(f"| {name} | {CLIENT.get(name, '')} | " + " | ".join(cells) + " |")
    totals = []
    for tool, _ in tools:
        for label in shapes.FOOTERS:
            right = sum(table[(n, tool, label)] for n in rows)
            totals.append(f"{tool} {label}: {right}/{len(rows)}")
    print("\nright: " + ", ".join(totals))
    print("\nfaults:")
    for n in notes:
        print("  " + n)


if __name__ == "__main__":
    main()
