#!/usr/bin/env python3
"""fields_table.py BINARY [PRELOAD] - footers filled for each sender.

Each case is a message (its From: header, one text part in a charset and a
transfer encoding), the options, and what the decoded text part must and
must not hold.  The result is read with Python's email package: the part
is decoded with the charset it declares, HTML with its character
references read, so that the check does not rest on the filter's own
decoding.  The directory is a CSV file written as spreadsheets export
them: a byte order mark, CR LF rows, quoted commas, quotes and a line end
inside a quoted field.  Further cases check the CSV errors (status 66,
the file and line named), --check's report, a thread of replies between
two senders in smart mode, and that a footer without fields is placed
byte for byte as without a directory.
"""
import base64
import email
import email.policy
import html
import os
import quopri
import subprocess
import sys
import tempfile

BINARY = os.path.abspath(sys.argv[1])
PRELOAD = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None

DIRECTORY = (
    "\ufeffEmail,Name,Title,Phone\r\n"
    'jane@example.com,"Jane ""JD"" Doe","Head of R&D, Europe",+1 555 0100\r\n'
    "Bob@Example.COM,Bob Brown,Clerk,\r\n"
    'ann@example.com,Ann,"<b>Chief</b> & co",\r\n'
    "j\u00fcrgen@example.de,J\u00fcrgen Gro\u00df,Gesch\u00e4ftsf\u00fchrer,+49 30 1\r\n"
    'taro@example.jp,\u65e5\u672c \u592a\u90ce,"\u90e8\u9577\r\nTokyo",\r\n'
)

PLAIN = "\n-- \n{{name}}\n{{title}}\nPhone: {{phone}}\nMail: {{email}}\n"
HTML = "<p>-- <br>{{name}}<br>{{title}}</p>\n<p>Phone: {{phone}}</p>\n"


def message(sender, charset, transfer, text, kind="plain", extra=""):
    data = text.encode(charset)
    if transfer == "base64":
        body = base64.encodebytes(data)
    elif transfer == "quoted-printable":
        body = quopri.encodestring(data)
    else:
        body = data
    head = (f"From: {sender}\nTo: x@example.net\nSubject: hi\n{extra}MIME-Version: 1.0\n"
            f"Content-Type: text/{kind}; charset={charset}\n"
            f"Content-Transfer-Encoding: {transfer}\n\n")
    return head.encode() + body


def run(args, data, cwd):
    env = dict(os.environ)
    if PRELOAD:
        env["LD_PRELOAD"] = PRELOAD
        # Under the sanitizers the stand-in comes before their runtime.
        env["ASAN_OPTIONS"] = ":".join(
            o for o in (env.get("ASAN_OPTIONS"), "verify_asan_link_order=0") if o)
    return subprocess.run([BINARY] + args, input=data, capture_output=True, cwd=cwd, env=env,
                          timeout=30)


def text_of(raw):
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    part = next(p for p in msg.walk() if not p.is_multipart())
    return part, part.get_content().replace("\r\n", "\n")


# (name, From:, charset, transfer, kind, options beyond the footers, must hold, must not hold)
CASES = [
    ("directory entry", "Jane <jane@example.com>", "utf-8", "7bit", "plain", [],
     ['Jane "JD" Doe', "Head of R&D, Europe", "Phone: +1 555 0100", "Mail: jane@example.com"],
     ["{{"]),
    ("missing entry: the display name", "=?utf-8?q?Zo=C3=AB_Z?= <zoe@example.com>", "utf-8",
     "quoted-printable", "plain", [], ["\n-- \nZo\u00eb Z\nMail: zoe@example.com"],
     ["Phone:", "{{"]),
    ("address without case", '"B." <bob@EXAMPLE.com>', "us-ascii", "7bit", "plain", [],
     ["Bob Brown\nClerk\nMail: bob@EXAMPLE.com"], ["Phone:"]),
    ("old form: name in a comment", "zoe@example.com (Zoe Old)", "us-ascii", "7bit", "plain",
     [], ["Zoe Old\nMail: zoe@example.com"], []),
    ("no From: at all: only the lines without fields", None, "us-ascii", "7bit", "plain", [],
     ["Own text\n\n-- \n"], ["Phone", "Mail", "{{"]),
    ("HTML escaping", "ann@example.com", "utf-8", "quoted-printable", "html", [],
     ["<b>Chief</b> & co"], ["Phone:", "{{"]),
    ("Latin-1 part", "=?iso-8859-1?q?J=FCrgen?= <jurgen@example.de>", "iso-8859-1",
     "quoted-printable", "plain", [], ["J\u00fcrgen\nMail: jurgen@example.de"], []),
    ("Latin-1 part, directory values", "juergen <j\u00fcrgen@example.de>", "iso-8859-1",
     "quoted-printable", "plain", [],
     ["J\u00fcrgen Gro\u00df\nGesch\u00e4ftsf\u00fchrer\nPhone: +49 30 1"], []),
    ("Shift_JIS part", "taro@example.jp", "shift_jis", "8bit", "plain", [],
     ["\u65e5\u672c \u592a\u90ce\n\u90e8\u9577  Tokyo\n"], ["Phone:"]),
    ("Shift_JIS display name", "=?shift_jis?b?" + base64.b64encode("\u65e5\u672c\u8a9e".encode("shift_jis")).decode() +
     "?= <hanako@example.jp>", "shift_jis",
     "base64", "plain", [], ["\u65e5\u672c\u8a9e\nMail: hanako@example.jp"], []),
    ("base64 part", "jane@example.com", "utf-8", "base64", "plain", [],
     ["Head of R&D, Europe"], []),
    ("--sender over From:", "Jane <jane@example.com>", "utf-8", "7bit", "plain",
     ["--sender=ann@example.com"], ["Ann\n<b>Chief</b> & co\nMail: ann@example.com"],
     ["Jane"]),
]


def main():
    failures = []
    with tempfile.TemporaryDirectory() as d:
        def put(name, text, encoding="utf-8"):
            with open(os.path.join(d, name), "w", encoding=encoding, newline="") as f:
                f.write(text)
        put("people.csv", DIRECTORY)
        put("footer.txt", PLAIN)
        put("footer.html", HTML)
        base = ["--directory=people.csv", "-p", "footer.txt", "-h", "footer.html"]
        for name, sender, charset, transfer, kind, args, holds, lacks in CASES:
            own = {"us-ascii": "Own text", "shift_jis": "\u672c\u6587"}.get(charset, "Own t\u00e9xt")
            data = message(sender or "", charset, transfer, own, kind)
            if sender is None:
                data = data.replace(b"From: \n", b"")
            r = run(base + args, data, d)
            if r.returncode != 0:
                failures.append(f"{name}: status {r.returncode}: {r.stderr!r}")
                continue
            part, text = text_of(r.stdout)
            if kind == "html":
                text = html.unescape(text)
            if part.get_content_charset() != charset:
                failures.append(f"{name}: charset {part.get_content_charset()}")
            for h in holds:
                if h not in text:
                    failures.append(f"{name}: {h!r} not in {text!r}")
            for h in lacks:
                if h in text:
                    failures.append(f"{name}: {h!r} in {text!r}")
            if own not in text:
                failures.append(f"{name}: the part's own text lost: {text!r}")

        # The HTML footer's values are escaped, not its own markup.
        r = run(base, message("ann@example.com", "utf-8", "7bit", "x", "html"), d)
        raw = text_of(r.stdout)[1]
        if "<p>-- <br>Ann<br>&lt;b&gt;Chief&lt;/b&gt; &amp; co</p>" not in raw:
            failures.append(f"HTML escaping, as written: {raw!r}")

        # --check shows the footer filled.
        r = run(base + ["--check"], message("jane@example.com", "utf-8", "7bit", "x"), d)
        for line in ["check: sender jane@example.com, in the directory",
                     "check:   | Head of R&D, Europe", "check:   | Phone: +1 555 0100"]:
            if line not in r.stderr.decode():
                failures.append(f"--check: {line!r} not in {r.stderr!r}")

        # A footer without fields is placed byte for byte as without a directory.
        put("fixed.txt", "\n-- \nACME {{ not a field }} {{x y}}\n")
        plain_msg = message("jane@example.com", "utf-8", "7bit", "x")
        with_dir = run(["--directory=people.csv", "-p", "fixed.txt"], plain_msg, d)
        without = run(["-p", "fixed.txt"], plain_msg, d)
        if with_dir.stdout != without.stdout or b"{{ not a field }}" not in without.stdout:
            failures.append("a footer without fields changed with a directory")

        # "{{{{" writes "{{"; unknown fields are empty, their line left out.
        put("escape.txt", "\n-- \n{{{{email}} is {{email}}\nFax: {{fax}}\nend")
        r = run(["-p", "escape.txt"], message("jane@example.com", "utf-8", "7bit", "x"), d)
        text = text_of(r.stdout)[1]
        if "-- \n{{email}} is jane@example.com\nend" not in text:
            failures.append(f"escape and unknown field: {text!r}")

        # A smart-mode thread between two senders: each reply loses the quoted
        # footer of the other sender and gets its own.
        smart = ["-s", "--directory=people.csv", "-p", "footer.txt"]
        first = run(smart, message("jane@example.com", "utf-8", "7bit", "Question?"), d)
        quoted = "".join("> " + line + "\n" for line in text_of(first.stdout)[1].splitlines())
        reply = run(smart, message("bob@example.com", "utf-8", "7bit", "Answer.\n\n" + quoted), d)
        text = text_of(reply.stdout)[1]
        if "Jane" in text or "R&D" in text or text.count("Bob Brown") != 1 or "> Question?" not in text:
            failures.append(f"smart thread, second reply: {text!r}")
        quoted = "".join("> " + line + "\n" for line in text.splitlines())
        again = run(smart, message("jane@example.com", "utf-8", "7bit", "Thanks.\n\n" + quoted), d)
        text = text_of(again.stdout)[1]
        if "Bob Brown" in text or text.count("Head of R&D") != 1 or "> > Question?" not in text:
            failures.append(f"smart thread, third reply: {text!r}")

        # Errors: the file and its line named, status 66.
        for csv, where in [
            ("email,name\na@x,\"open\n", "bad.csv:2"),
            ("email,name\na@x,A\nb@x,B,extra\n", "bad.csv:3"),
            ("name,title\nA,B\n", "bad.csv:1"),
            ("email,name\na@x,\"A\"B\n", "bad.csv:2"),
            ("email,name\na@x,A\nA@X,B\n", "bad.csv:3"),
            ("email,name\r\na@x,\"two\r\nlines\"\r\nb@x,\xff\r\n", "bad.csv:4"),
        ]:
            with open(os.path.join(d, "bad.csv"), "wb") as f:
                f.write(csv.encode("utf-8", "surrogateescape") if "\xff" not in csv else
                        csv.replace("\xff", "").encode() [:-2] + b"\xff\r\n")
            r = run(["--directory=bad.csv", "-p", "footer.txt"], b"From: a@x\n\nx\n", d)
            err = r.stderr.decode(errors="replace")
            if r.returncode != 66 or f"directory file not usable: {where}" not in err or r.stdout:
                failures.append(f"bad CSV {csv!r}: status {r.returncode}, {err!r}")
        r = run(["--directory=missing.csv", "-p", "footer.txt"], b"x\n", d)
        if r.returncode != 66 or b"error opening directory file missing.csv" not in r.stderr:
            failures.append(f"missing directory: {r.returncode} {r.stderr!r}")

    for f in failures:
        print("FAIL:", f)
    print(f"{len(CASES)} table cases and the fixed ones; {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
