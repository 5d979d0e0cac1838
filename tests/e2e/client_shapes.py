#!/usr/bin/env python3
"""client_shapes.py BINARY [PRELOAD] - messages as mail clients write them.

One fixture in shapes/ per client shape (neomutt_attachment.eml is NeoMutt
20220429's own output, sent in batch mode with text_flowed set; the others
are written from each client's structure: Apple Mail's text around inline images and its inline files,
Thunderbird, Outlook, a git patch, a calendar invitation, bounces and read
receipts, digests, encrypted and opaque S/MIME mail), each run with an ASCII
and a UTF-8 footer, with text footers alone and with a MIME footer too, and
judged with Python's email package:

  - each displayed body carries its footer once, where the table says, and
    no other part carries one;
  - every other leaf decodes to the bytes it decoded to before (attachments'
    hashes unchanged);
  - footer parts added are counted;
  - reports, and the mail --signed=wrap cannot wrap, come out byte for byte
    as they went in;
  - format=flowed text decodes (RFC 3676: unflowed, space-unstuffed, DelSp
    honoured) to the text with the footer's lines as they are in the file.

With PRELOAD (the syslog stand-in) log lines arrive on standard error.
"""
import email
import email.policy
import hashlib
import html
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SHAPES = os.path.join(HERE, "shapes")

FOOTERS = {
    "ascii": ("Acme Ltd. list footer", "\n-- \nAcme Ltd. list footer \n> Our motto: mail\n",
              "<p>Acme Ltd. list footer</p>\n"),
    "utf-8": ("Société Générale · 東京 list footer",
              "\n-- \nSociété Générale · 東京 list footer\n From the list\n",
              "<p>Société Générale · 東京 list footer</p>\n"),
}
MIME_TEXT = "MIME footer part of the list"

TEXT = ()  # -p and -h
MIME = ("-P", "mime.txt")

# fixture, extra arguments, per input leaf (email's walk order): P plain
# footer, H HTML footer, - unchanged; footer parts added; None for "the
# output is the input"
SHAPES_TABLE = [
    ("apple_split_plain", TEXT, "--P", 0),
    ("apple_split_plain", MIME, "--P", 0),
    ("apple_split_html", TEXT, "P--H", 0),
    ("apple_split_html", MIME, "----", 1),
    ("apple_inline_text_file", TEXT, "--P", 0),
    ("named_text_file", TEXT, "P-", 0),
    ("named_text_file", MIME, "P-", 0),
    ("git_patch", TEXT, "P-", 0),
    ("thunderbird_attachment", TEXT, "P-", 0),
    ("neomutt_attachment", TEXT, "P-", 0),
    ("neomutt_attachment", MIME, "P-", 0),
    ("outlook_alternative", TEXT, "PH", 0),
    ("outlook_alternative", MIME, "--", 1),
    ("calendar_invite", TEXT, "PH--", 0),
    ("calendar_invite", MIME, "----", 1),
    ("digest_alone", TEXT, "--", 1),
    ("digest_alone", MIME, "--", 1),
    ("mailman_digest", TEXT, "---P", 0),
    ("mailman_digest", MIME, "---P", 1),
    ("bounce_dsn", TEXT, None, 0),
    ("bounce_dsn", MIME, None, 0),
    ("read_receipt_mdn", TEXT, None, 0),
    ("read_receipt_mdn", MIME, None, 0),
    ("pgp_encrypted", ("--signed=wrap",), None, 0),
    ("pgp_encrypted", ("--signed=wrap",) + MIME, None, 0),
    ("smime_opaque", ("--signed=wrap",), None, 0),
]

# Lines the --check run and the log must show for a shape.
SAYS = {
    "bounce_dsn": ("part 1 (multipart/report): passed through unchanged: a delivery or "
                   "disposition report", "notice: the message is a report; passed through "
                   "unchanged"),
    "pgp_encrypted": ("part 1 (multipart/encrypted): passed through unchanged: opaque S/MIME or "
                      "encrypted, a wrapper would hide its text (--signed=wrap)",
                      "notice: opaque S/MIME or encrypted part passed unchanged: wrapped, only "
                      "the footer would show"),
}

faults = []


def run(binary, preload, args, message, work):
    env = dict(os.environ, LC_ALL="C")
    if preload:
        env["LD_PRELOAD"] = preload
        env["ASAN_OPTIONS"] = ":".join(
            o for o in (env.get("ASAN_OPTIONS"), "verify_asan_link_order=0") if o)
    p = subprocess.run([binary] + list(args), input=message, capture_output=True, cwd=work,
                       env=env, timeout=60)
    return p.returncode, p.stdout, p.stderr


def leaves(m):
    return [p for p in m.walk() if not p.is_multipart()]


def unflow(text, delsp):
    """format=flowed text as a reader shows it (RFC 3676 4.1 to 4.4)."""
    out, para = [], None
    for line in text.split("\n"):
        quote = len(line) - len(line.lstrip(">"))
        body = line[quote:]
        if body.startswith(" "):
            body = body[1:]  # space-stuffing
        flowed = body.endswith(" ") and body != "-- "
        if flowed and delsp:
            body = body[:-1]
        if para is not None and para[0] == quote:
            para[1] += body
        else:
            if para is not None:
                out.append(">" * para[0] + para[1])
            para = [quote, body]
        if not flowed:
            out.append(">" * para[0] + para[1])
            para = None
    if para is not None:
        out.append(">" * para[0] + para[1])
    return "\n".join(out)


def text_of(part):
    data = part.get_payload(decode=True) or b""
    text = data.decode(part.get_content_charset() or "us-ascii", "replace").replace("\r\n", "\n")
    if part.get_content_type() == "text/html":
        text = html.unescape(text)
    elif (part.get_param("format") or "").lower() == "flowed":
        text = unflow(text, (part.get_param("delsp") or "").lower() == "yes")
    return text


def digest(part):
    return hashlib.sha256(part.get_payload(decode=True) or b"").hexdigest()


def check(where, inp, out, expected, parts, core, plain_footer):
    a = leaves(email.message_from_bytes(inp, policy=email.policy.compat32))
    b = leaves(email.message_from_bytes(out, policy=email.policy.compat32))
    added = [p for p in b if p.get("Content-Transfer-Encoding") == "quoted-printable"
             and (p.get_content_charset() or "") == "utf-8"
             and text_of(p).strip() in (MIME_TEXT, plain_footer.strip(),
                                        "<p>%s</p>" % core)]
    b = [p for p in b if not any(p is q for q in added)]
    if len(added) != parts:
        faults.append(f"{where}: {len(added)} footer parts, expected {parts}")
    if len(a) != len(b):
        faults.append(f"{where}: {len(b)} leaves besides footer parts, expected {len(a)}")
        return
    for i, (x, y, want) in enumerate(zip(a, b, expected)):
        found = text_of(y).count(core)
        if want == "-":
            if digest(x) != digest(y):
                faults.append(f"{where}: leaf {i} ({x.get_content_type()}) changed")
            if found:
                faults.append(f"{where}: leaf {i} ({x.get_content_type()}) has a footer")
            continue
        if found != 1:
            faults.append(f"{where}: leaf {i} ({x.get_content_type()}) has {found} footers")
            continue
        if want == "P":
            got, before = text_of(y), text_of(x)
            if not got.startswith(before.rstrip("\n")):
                faults.append(f"{where}: leaf {i}: the text before the footer changed")
            lines = plain_footer.split("\n")
            if (x.get_param("format") or "").lower() == "flowed":
                # a fixed line keeps no trailing blank, except the separator
                lines = [ln if ln == "-- " else ln.rstrip(" ") for ln in lines]
            if "\n".join(lines).strip("\n") not in got:
                faults.append(f"{where}: leaf {i}: the footer's lines read {got!r}")


def main():
    binary = os.path.abspath(sys.argv[1])
    preload = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "mime.txt"), "w") as f:
            f.write(MIME_TEXT + "\n")
        for label, (core, plain, html_footer) in FOOTERS.items():
            with open(os.path.join(work, "footer.txt"), "w") as f:
                f.write(plain)
            with open(os.path.join(work, "footer.html"), "w") as f:
                f.write(html_footer)
            for name, extra, expected, parts in SHAPES_TABLE:
                where = f"{name} {' '.join(extra)} [{label}]"
                with open(os.path.join(SHAPES, name + ".eml"), "rb") as f:
                    message = f.read()
                args = ["-p", "footer.txt", "-h", "footer.html"] + list(extra)
                status, out, log = run(binary, preload, args, message, work)
                if status != 0:
                    faults.append(f"{where}: status {status}: {log!r}")
                    continue
                if expected is None:
                    if out != message:
                        faults.append(f"{where}: the output is not the input")
                else:
                    check(where, message, out, expected, parts, core, plain)
                if name in SAYS and preload:
                    if SAYS[name][1] not in log.decode():
                        faults.append(f"{where}: log {log!r}")
                    _, _, said = run(binary, preload, ["--check"] + args, message, work)
                    if SAYS[name][0] not in said.decode():
                        faults.append(f"{where}: --check said {said!r}")
    for fault in faults:
        print("FAIL", fault)
    print(f"{len(SHAPES_TABLE) * len(FOOTERS)} runs, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
