#!/usr/bin/env python3
"""reply_thread.py BINARY [PRELOAD] - a reply thread replayed through the filter.

A multipart/alternative message (text/plain and text/html) is filtered with
-s -p plain -h html, then answered four times: each reply puts its new text
on top and quotes the previous filtered message below it, "> " before every
plain line and the HTML body inside <blockquote type="cite">, and goes
through the filter again.  After every round each text part must hold
exactly one footer with one pair of markers: the quoted copies are gone and
the new footer is in place, while all the replies written so far are kept.

With PRELOAD (the syslog stand-in) the log lines arrive on standard error,
and no round may log anything.
"""
import email
import email.message
import email.policy
import os
import re
import subprocess
import sys
import tempfile

PREFIX = "------~----------"
SUFFIX = "------~~---------"
PLAIN_FOOTER = "-- \nPosted to the example list.\nLeave: example-leave@lists.example.org\n"
HTML_FOOTER = ('<hr>\n<p>Posted to the example list.<br>\n'
               'Leave: <a href="mailto:example-leave@lists.example.org">'
               'example-leave@lists.example.org</a></p>\n')
FOOTER_TEXT = "Posted to the example list."
ROUNDS = 4


def message(number, plain, html):
    msg = email.message.EmailMessage()
    msg["From"] = "member%d@example.org" % (number % 2)
    msg["To"] = "example@lists.example.org"
    msg["Subject"] = ("Re: " if number else "") + "Meeting notes"
    msg["Message-ID"] = "<thread-%d@example.org>" % number
    msg.set_content(plain)
    msg.add_alternative(html, subtype="html", cte="quoted-printable")
    return msg.as_bytes(policy=email.policy.default)


def text_parts(raw):
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    parts = [p for p in msg.walk() if not p.is_multipart()]
    types = [p.get_content_type() for p in parts]
    if types != ["text/plain", "text/html"]:
        raise AssertionError("parts are %s" % types)
    return parts[0].get_content(), parts[1].get_content()


def html_inside_body(html):
    match = re.search(r"<body>(.*)</body>", html, re.S)
    if not match:
        raise AssertionError("no body in the HTML part:\n" + html)
    return match.group(1)


def reply(number, previous):
    plain, html = text_parts(previous)
    quoted = "".join("> " + line + "\n" for line in plain.splitlines())
    new_plain = "Reply %d on top.\n\nOn Monday, a member wrote:\n%s" % (number, quoted)
    new_html = ("<html><body><p>Reply %d on top.</p>\n<blockquote type=\"cite\">%s</blockquote>\n"
                "</body></html>\n" % (number, html_inside_body(html)))
    return message(number, new_plain, new_html)


def check(number, raw, failures):
    plain, html = text_parts(raw)
    placed = {"plain": PREFIX + "\n" + PLAIN_FOOTER + SUFFIX,
              "html": PREFIX + "\n" + HTML_FOOTER + SUFFIX}
    ends = {"plain": r"\n\Z", "html": r"\n</body></html>\n\Z"}
    for kind, text in (("plain", plain), ("html", html)):
        where = "round %d, %s part" % (number, kind)
        for name, piece in (("footer text", FOOTER_TEXT), ("prefix", PREFIX), ("suffix", SUFFIX)):
            count = text.count(piece)
            if count != 1:
                failures.append("%s: %s found %d times" % (where, name, count))
        # The one footer is the new one, unquoted, before the trailing matter.
        if not re.search(re.escape(placed[kind]) + ends[kind], text):
            failures.append("%s: the new footer is not at the end" % where)
        # The new text stays on top and every earlier reply is still quoted.
        top = text if kind == "plain" else re.sub(r"^(<[a-z]+>)*", "", text)
        if number and not top.startswith("Reply %d on top." % number):
            failures.append("%s: does not begin with its new text" % where)
        for earlier in range(1, number + 1):
            if text.count("Reply %d on top." % earlier) != 1:
                failures.append("%s: reply %d lost or doubled" % (where, earlier))
    if failures:
        failures.append("round %d output:\n%s" % (number, raw.decode(errors="replace")))


def main():
    binary = os.path.abspath(sys.argv[1])
    env = dict(os.environ)
    if len(sys.argv) > 2:
        env["LD_PRELOAD"] = os.path.abspath(sys.argv[2])
        env["ASAN_OPTIONS"] = ":".join(
            o for o in (env.get("ASAN_OPTIONS"), "verify_asan_link_order=0") if o)
    failures = []
    with tempfile.TemporaryDirectory() as work:
        for name, text in (("plain", PLAIN_FOOTER), ("html", HTML_FOOTER)):
            with open(os.path.join(work, name), "w") as f:
                f.write(text)
        raw = message(0, "Hello all,\n\nthe notes are below.\n\nAda\n",
                      "<html><body>\n<p>Hello all,</p>\n<p>the notes are below.</p>\n"
                      "<p>Ada</p>\n</body></html>\n")
        for number in range(ROUNDS + 1):
            if number:
                raw = reply(number, raw)
            # The thread stays well inside the in-memory buffer.
            if len(raw) >= 32 * 1024:
                failures.append("round %d: input of %d bytes" % (number, len(raw)))
            run = subprocess.run([binary, "-s", "-p", "plain", "-h", "html"], input=raw,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=work,
                                 env=env)
            if run.returncode != 0 or run.stderr:
                failures.append("round %d: status %d, log:\n%s"
                                % (number, run.returncode, run.stderr.decode(errors="replace")))
            raw = run.stdout
            check(number, raw, failures)
            if failures:
                break
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
