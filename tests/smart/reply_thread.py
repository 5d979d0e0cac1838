#!/usr/bin/env python3
"""reply_thread.py BINARY [PRELOAD] - reply threads replayed through the filter.

Each thread starts with a multipart/alternative message (text/plain and
text/html) filtered with -s -p -h, and is then answered six times in the
quoting style of one mail client: every reply quotes the previous filtered
message as that client would, adds its own new text on top or below, and goes
through the filter again.  After every round, in each text part:

- exactly one footer, the new one, with one pair of markers;
- no marker text visible: in HTML every marker lies inside an element styled
  display:none, in plain text the markers lie only inside the footer;
- every earlier round's new text is still there, once;
- the part is what the reply would be had the quoted footer never been
  there, plus the new footer: the same text line for line (plain) or word
  for word (HTML);
- nothing is left where the old footer stood: line for line (plain) or tag
  for tag and word for word (HTML), the part is the one the filter makes of
  that reply, less at most some blank lines or <br>s that the removal took
  in (no separator left in a quote, no empty quoted line, no blank <br>).

Then the real replies of Thunderbird saved in thunderbird/ go through the
filter, each beside its reply in the same thread built without footers, with
the same last check.

With PRELOAD (the syslog stand-in) the log lines arrive on standard error,
and no round may log anything.
"""
import email
import email.message
import email.policy
import html
import html.parser
import os
import re
import subprocess
import sys
import tempfile

PREFIX = "------~----------"
SUFFIX = "------~~---------"
FOOTER_TEXT = "example list"
ROUNDS = 6
EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")
# What the removal writes between texts that would run together where an
# old footer stood, once line ends are LF.
SEPARATOR = {"plain": "\n\n", "html": "\n<br/><br/>\n"}


def footers(plain, html_file):
    """The plain and HTML footers of a thread, each as (file, text)."""
    paths = {"plain": os.path.join(EXAMPLES, plain), "html": os.path.join(EXAMPLES, html_file)}
    return {kind: (path, open(path).read()) for kind, path in paths.items()}


# The shipped smart-mode footers, which place their own markers, and the
# shipped footers without markers, which the filter wraps in them.
SMART = footers("smart-footer.txt", "smart-footer.html")
# The same with the HTML markers inside comments, which text-mode readers hide.
COMMENTED = footers("smart-footer.txt", "smart-footer-comment.html")
WRAPPED = footers("footer.txt", "footer.html")


def placed(footer):
    """The footer as the filter writes it: one final LF dropped, markers added when missing."""
    text = footer[:-1] if footer.endswith("\n") else footer
    return text if PREFIX in text else PREFIX + "\n" + text + "\n" + SUFFIX


def new_text(number):
    """A reply's own words: one line to find it by, and one long enough for soft line breaks."""
    return ("Round %d: the room is booked for Tuesday." % number,
            "Round %d, the long line: " % number + "and then we walk to the station " * 4 + "end.")


# Quoting the plain part.

def quote_lines(text, strip_signature=False):
    lines = text.splitlines()
    if strip_signature and "-- " in lines:
        lines = lines[:len(lines) - 1 - lines[::-1].index("-- ")]
    return "".join(("> " + line if line else ">") + "\n" for line in lines)


def plain_reply(number, old, quoted, top, attribution="On Monday, a member wrote:\n"):
    own = "\n".join(new_text(number)) + "\n"
    if top:
        return own + "\n" + attribution + quoted
    return attribution + quoted + "\n" + own


def plain_quoted(strip_signature, top):
    return lambda number, old: plain_reply(number, old, quote_lines(old, strip_signature), top)


def plain_straight_below(number, old):
    """Thunderbird's plain reply typed on the line right after the quote."""
    return ("On Monday, a member wrote:\n" + quote_lines(old, True)
            + "\n".join(new_text(number)) + "\n")


OUTLOOK_HEADERS = ("From: Member <member@example.org>\nSent: Monday, 3 June 2024 10:00\n"
                   "To: example@lists.example.org\nSubject: Re: Meeting notes\n")


def plain_outlook(number, old):
    return plain_reply(number, old, "\n" + old, True,
                       "________________________________\n" + OUTLOOK_HEADERS)


# Quoting the HTML part; old is what lies inside the previous <body>.

def html_own(number):
    return "".join("<p>%s</p>\n" % line for line in new_text(number))


def html_wrap(body):
    return "<html><body>\n%s</body></html>\n" % body


def rewrapped(old, width=72, indent=6):
    """The old HTML as Thunderbird writes it again: indented, and each line
    longer than width broken at its last blank before that column."""
    out = []
    for line in old.splitlines():
        lead, text = indent, line.strip()
        while lead + len(text) > width and " " in text[1:width - lead]:
            cut = text.rindex(" ", 1, width - lead)
            out.append(" " * lead + text[:cut])
            lead, text = indent + 2, text[cut + 1:]
        out.append(" " * lead + text)
    return "\n".join(out) + "\n"


def html_thunderbird(number, old):
    return html_wrap('<div class="moz-cite-prefix">On Monday, a member wrote:<br></div>\n'
                     '<blockquote type="cite" cite="mid:thread@example.org">\n%s</blockquote>\n%s'
                     % (rewrapped(old), html_own(number)))


def html_apple(number, old):
    return html_wrap('%s<div><br><blockquote type="cite"><div>On Monday, a member wrote:</div>'
                     '<br class="Apple-interchange-newline">%s</blockquote></div>\n'
                     % (html_own(number), old))


def html_gmail(number, old):
    return html_wrap('<div dir="ltr">%s</div><br><div class="gmail_quote"><div dir="ltr" '
                     'class="gmail_attr">On Mon, 3 Jun 2024 at 10:00, Member &lt;'
                     'member@example.org&gt; wrote:<br></div><blockquote class="gmail_quote" '
                     'style="margin:0px 0px 0px 0.8ex;border-left:1px solid rgb(204,204,204);'
                     'padding-left:1ex">%s</blockquote></div>\n' % (html_own(number), old))


def html_outlook(number, old):
    headers = "<br>\n".join("<b>%s:</b>%s" % (name, html.escape(value)) for name, value in
                             (line.split(":", 1) for line in OUTLOOK_HEADERS.splitlines()))
    return html_wrap('<div>%s</div>\n<div id="appendonsend"></div>\n'
                     '<hr style="display:inline-block;width:98%%" tabindex="-1">\n'
                     '<div id="divRplyFwdMsg" dir="ltr"><font face="Calibri, sans-serif" '
                     'style="font-size:11pt" color="#000000">%s</font>\n<div>&nbsp;</div>\n'
                     '</div>\n%s' % (html_own(number), headers, old))


def reencoded(old):
    """The old HTML written again: blanks between words as &nbsp;, line ends as <br>."""
    pieces = re.split(r"(<[^>]*>)", old)
    out = "".join(p if p.startswith("<") else p.replace(" ", "&nbsp;") for p in pieces)
    return out.replace("\n", "<br>\n")


def html_reencoding(number, old):
    return html_wrap('%s<blockquote type="cite">%s</blockquote>\n' % (html_own(number),
                                                                    reencoded(old)))


def html_from_plain(number, old_plain):
    """An HTML reply quoting the plain part: "&gt; " quoting, &nbsp; and <br>."""
    quoted = "".join("&gt; %s<br>\n" % html.escape(line).replace(" ", "&nbsp;")
                     for line in old_plain.splitlines())
    return html_wrap("%s<div>On Monday, a member wrote:</div>\n%s" % (html_own(number), quoted))


def html_cite_from_plain(number, old_plain):
    """Thunderbird's HTML reply to a plain message: the plain text quoted in a
    blockquote line by line, its signature dropped from "-- " on (so the
    opening marker above it is left at the end of the quote)."""
    lines = old_plain.splitlines()
    if "-- " in lines:
        lines = lines[:lines.index("-- ")]
    quoted = "".join("%s<br>\n" % html.escape(line) for line in lines)
    return html_wrap('<div class="moz-cite-prefix">On Monday, a member wrote:<br></div>\n'
                     '<blockquote type="cite" cite="mid:thread@example.org">%s</blockquote>\n%s'
                     % (quoted, html_own(number)))


# One row per client: how its replies quote each part, and the transfer
# encodings it writes.  An html function of None sends text/plain alone;
# from_plain marks an HTML reply that quotes the plain part.
STYLES = [
    {"name": "Thunderbird: signature stripped, bottom posting", "footers": SMART,
     "plain": plain_quoted(True, False), "html": html_thunderbird, "cte": ("7bit", "7bit")},
    {"name": "Thunderbird, plain: reply straight below the quote, plain only",
     "footers": SMART, "plain": plain_straight_below, "html": None, "cte": ("7bit", None)},
    {"name": "Thunderbird with the markers in comments", "footers": COMMENTED,
     "plain": plain_quoted(True, False), "html": html_thunderbird, "cte": ("7bit", "7bit")},
    {"name": "Gmail with the markers in comments", "footers": COMMENTED,
     "plain": plain_quoted(False, True), "html": html_gmail,
     "cte": ("quoted-printable", "base64")},
    {"name": "mutt: signature kept, bottom posting, plain only", "footers": SMART,
     "plain": plain_quoted(False, False), "html": None, "cte": ("8bit", None)},
    {"name": "Apple Mail: blockquote type=cite, top posting", "footers": SMART,
     "plain": plain_quoted(False, True), "html": html_apple,
     "cte": ("quoted-printable", "quoted-printable")},
    {"name": "Gmail: gmail_quote, top posting, base64 HTML", "footers": SMART,
     "plain": plain_quoted(False, True), "html": html_gmail,
     "cte": ("quoted-printable", "base64")},
    {"name": "Outlook: unquoted below From:/Sent:/To:/Subject:", "footers": SMART,
     "plain": plain_outlook, "html": html_outlook, "cte": ("base64", "base64")},
    {"name": "old text re-encoded with &nbsp; and <br>", "footers": SMART,
     "plain": plain_quoted(False, True), "html": html_reencoding,
     "cte": ("quoted-printable", "quoted-printable")},
    {"name": "HTML reply quoting the plain part with &gt;", "footers": SMART,
     "plain": plain_quoted(False, True), "html": html_from_plain, "from_plain": True,
     "cte": ("7bit", "quoted-printable")},
    {"name": "Thunderbird, HTML compose: the plain message quoted, signature stripped",
     "footers": SMART, "plain": plain_quoted(True, False), "html": html_cite_from_plain,
     "from_plain": True, "cte": ("7bit", "7bit")},
    # The markers the filter adds around a footer stand in plain view.
    {"name": "footers without markers, top posting", "footers": WRAPPED, "markers_shown": True,
     "plain": plain_quoted(False, True), "html": html_apple,
     "cte": ("7bit", "quoted-printable")},
    {"name": "footers without markers, Thunderbird", "footers": WRAPPED, "markers_shown": True,
     "plain": plain_quoted(True, False), "html": html_thunderbird, "cte": ("7bit", "7bit")},
]


def message(number, plain, html_text, cte):
    msg = email.message.EmailMessage()
    msg["From"] = "member%d@example.org" % (number % 2)
    msg["To"] = "example@lists.example.org"
    msg["Subject"] = ("Re: " if number else "") + "Meeting notes"
    msg["Message-ID"] = "<thread-%d@example.org>" % number
    msg.set_content(plain, cte=cte[0])
    if html_text is not None:
        msg.add_alternative(html_text, subtype="html", cte=cte[1])
    return msg.as_bytes(policy=email.policy.default)


def text_parts(raw):
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    parts = {}
    for part in msg.walk():
        if part.is_multipart():
            continue
        kind = {"text/plain": "plain", "text/html": "html"}.get(part.get_content_type())
        if kind is None or kind in parts:
            raise AssertionError("unexpected part %s" % part.get_content_type())
        # A base64 part keeps the CR LF line ends it was encoded with.
        parts[kind] = part.get_content().replace("\r\n", "\n")
    return parts


def inside_body(text):
    match = re.search(r"<body[^>]*>(.*)</body>", text, re.S)
    if not match:
        raise AssertionError("no body in the HTML part:\n" + text)
    return match.group(1)


class Visible(html.parser.HTMLParser):
    """The text a reader sees, and the text inside elements styled display:none."""
    VOID = {"br", "hr", "img", "meta", "link", "input", "wbr", "col", "area", "base", "source"}

    def __init__(self, text):
        super().__init__()
        self.stack, self.shown, self.hidden = [], [], []
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        if tag in self.VOID:
            return
        style = (dict(attrs).get("style") or "").replace(" ", "").lower()
        self.stack.append((tag, "display:none" in style or bool(self.stack and self.stack[-1][1])))

    def handle_endtag(self, tag):
        for i in range(len(self.stack) - 1, -1, -1):
            if self.stack[i][0] == tag:
                del self.stack[i:]
                return

    def handle_data(self, data):
        (self.hidden if self.stack and self.stack[-1][1] else self.shown).append(data)

    def words(self):
        """The visible words, less the quoting characters of "&gt;" quoting."""
        return [w for w in " ".join(self.shown).replace("\xa0", " ").split() if w.strip(">")]


def plain_lines(text):
    """Non-blank lines as (quote depth, words)."""
    out = []
    for line in text.splitlines():
        match = re.match(r"([> ]*)(.*)", line)
        if match.group(2).strip():
            out.append((match.group(1).count(">"), match.group(2).split()))
    return out


def cut_footer(kind, text, footer, where, failures):
    """The part without its one footer, after checking that it is there once, at the end."""
    if text.count(footer) != 1:
        failures.append("%s: the new footer found %d times" % (where, text.count(footer)))
        return None
    before, after = text.split(footer)
    trailing = r"\s*" if kind == "plain" else r"\s*</body></html>\s*"
    if not re.fullmatch(trailing, after):
        failures.append("%s: the new footer is not at the end" % where)
    return before + after


def check(style, number, parts, expected, filtered, failures):
    for kind in ("plain", "html"):
        if (kind in parts) != (kind in expected):
            failures.append("round %d: %s part %s" % (number, kind,
                                                     "unexpected" if kind in parts else "missing"))
            continue
        if kind not in parts:
            continue
        where = "round %d, %s part" % (number, kind)
        text, footer = parts[kind], placed(style["footers"][kind][1])
        for name, piece in (("footer text", FOOTER_TEXT),
                            ("prefix", PREFIX), ("suffix", SUFFIX)):
            count = text.count(piece)
            if count != footer.count(piece):
                failures.append("%s: %s found %d times" % (where, name, count))
        rest = cut_footer(kind, text, footer, where, failures)
        if rest is None:
            continue
        if kind == "plain":
            if PREFIX in rest or SUFFIX in rest:
                failures.append("%s: a marker outside the footer" % where)
            got, want = plain_lines(rest), plain_lines(expected[kind])
            seen = " ".join(" ".join(words) for _, words in got)
        else:
            visible = Visible(text)
            shown = any(PREFIX in t or SUFFIX in t for t in visible.shown)
            if shown and not style.get("markers_shown"):
                failures.append("%s: a marker outside display:none" % where)
            got, want = Visible(rest).words(), Visible(expected[kind]).words()
            seen = " ".join(got)
        for earlier in range(1, number + 1):
            for line in new_text(earlier):
                if seen.count(" ".join(line.split())) != 1:
                    failures.append("%s: round %d's text lost or doubled" % (where, earlier))
        if got != want:
            failures.append("%s: text differs from the reply without the old footer:\n%s\n%s"
                            % (where, got, want))
        left = leftover(kind, text, filtered[kind])
        if left is not None:
            failures.append("%s: %s left where the old footer stood:\n%s\n"
                            "what the filter makes of the reply without it:\n%s"
                            % (where, left, text, filtered[kind]))


def tokens(kind, text):
    """Plain text as lines, HTML as tags and words (white space dropped), each
    with whether it is padding the removal may take in with an old footer.
    A blank line stands for one, quoted or not."""
    if kind == "plain":
        return [("", True) if re.fullmatch(r"[>\s]*", line) else (line, False)
                for line in text.splitlines()]
    return [(t, re.fullmatch(r"<br\s*/?>|&nbsp;", t, re.I) is not None)
            for t in re.findall(r"<[^>]*>|[^<\s]+", text)]


def leftover(kind, text, filtered):
    """What text holds beyond filtered, the filter's own output for the reply
    that never quoted an old footer, less some of its padding; None for
    nothing."""
    have, want = tokens(kind, text), tokens(kind, filtered)
    i = 0
    for token, is_padding in want:
        if i < len(have) and have[i][0] == token:
            i += 1
        elif not is_padding:
            return "%r where %r belongs" % (have[i][0] if i < len(have) else "the end", token)
    return "%r" % have[i][0] if i < len(have) else None


def reply(style, number, parts):
    """The next reply's parts, quoting parts (each a text, or None for a missing part)."""
    plain = style["plain"](number, parts["plain"])
    if style["html"] is None:
        return plain, None
    if style.get("from_plain"):
        return plain, style["html"](number, parts["plain"])
    old_html = parts.get("html")
    if old_html is None:
        return plain, None
    return plain, style["html"](number, inside_body(old_html))


def filtered(args, raw, work, env):
    """The filter's run over one message."""
    return subprocess.run(args, input=raw, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          cwd=work, env=env)


def run_thread(style, binary, env, work, rounds=ROUNDS):
    """Failures of the thread, and each round's messages: the filter's output
    and its output for the same reply made without the old footers."""
    failures, outputs = [], []
    args = [binary, "-s", "-p", style["footers"]["plain"][0], "-h", style["footers"]["html"][0]]
    first = ("Hello all,\n\nthe notes are below.\n\nAda\n",
             "<p>Hello all,</p>\n<p>the notes are below.</p>\n<p>Ada</p>\n")
    plain, html_text = first[0], html_wrap(first[1])
    ideal = (plain, html_text)
    expected = {"plain": plain, "html": html_text}
    for number in range(rounds + 1):
        raw = message(number, plain, html_text, style["cte"])
        # The thread stays well inside the in-memory buffer.
        if len(raw) >= 32 * 1024:
            failures.append("round %d: input of %d bytes" % (number, len(raw)))
        run = filtered(args, raw, work, env)
        if run.returncode != 0 or run.stderr:
            failures.append("round %d: status %d, log:\n%s"
                            % (number, run.returncode, run.stderr.decode(errors="replace")))
        clean_run = filtered(args, message(number, ideal[0], ideal[1], style["cte"]), work, env)
        outputs.append((run.stdout, clean_run.stdout))
        parts = text_parts(run.stdout)
        check(style, number, parts, expected, text_parts(clean_run.stdout), failures)
        if failures:
            failures.append("round %d output:\n%s" % (number, run.stdout.decode(errors="replace")))
            return failures, outputs
        # The next reply, and the same reply made from the parts without
        # their footers (and the line end the filter wrote before each):
        # what the filter should give back, less its footer.
        clean = {kind: text.replace("\n" + placed(style["footers"][kind][1]), "", 1)
                 for kind, text in parts.items()}
        plain, html_text = reply(style, number + 1, parts)
        ideal = reply(style, number + 1, clean)
        expected = {"plain": ideal[0]}
        if ideal[1] is not None:
            expected["html"] = ideal[1]
    return failures, outputs


# Real replies of Thunderbird 153 (HTML compose sending both parts, and plain
# compose; three rounds each, every one quoting the filter's output for the
# one before), each beside its reply in the same thread built without
# footers, dates and message ids made the same in both.
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "thunderbird")
REAL = [("Thunderbird 153, HTML compose: real replies", "html"),
        ("Thunderbird 153, plain compose: real replies", "plain")]


def run_real(compose, binary, env, work):
    """Failures over the saved real replies of one way of composing."""
    failures = []
    args = [binary, "-s", "-p", SMART["plain"][0], "-h", SMART["html"][0]]
    for number in (1, 2, 3):
        runs = {}
        for label in ("footers", "no-footers"):
            path = os.path.join(FIXTURES, "%s-%s-%d.eml" % (compose, label, number))
            with open(path, "rb") as f:
                runs[label] = filtered(args, f.read(), work, env)
            if runs[label].returncode != 0 or runs[label].stderr:
                failures.append("%s: status %d, log:\n%s" % (path, runs[label].returncode,
                                                              runs[label].stderr.decode()))
        parts, clean = text_parts(runs["footers"].stdout), text_parts(runs["no-footers"].stdout)
        for kind, text in parts.items():
            where = "round %d, %s part" % (number, kind)
            if text.count(FOOTER_TEXT) != 1:
                failures.append("%s: footer text found %d times" % (where,
                                                                     text.count(FOOTER_TEXT)))
            left = leftover(kind, text, clean[kind])
            if left is not None:
                failures.append("%s: %s left where the old footer stood:\n%s" % (where, left,
                                                                                    text))
    return failures


def main():
    binary = os.path.abspath(sys.argv[1])
    env = dict(os.environ)
    if len(sys.argv) > 2:
        env["LD_PRELOAD"] = os.path.abspath(sys.argv[2])
        env["ASAN_OPTIONS"] = ":".join(
            o for o in (env.get("ASAN_OPTIONS"), "verify_asan_link_order=0") if o)
    status = 0
    for style in STYLES:
        with tempfile.TemporaryDirectory() as work:
            failures, _ = run_thread(style, binary, env, work)
        print("%s: %s" % (style["name"], "FAILED" if failures else "ok"))
        for failure in failures:
            print("  " + failure.replace("\n", "\n  "))
        status |= bool(failures)
    for name, compose in REAL:
        with tempfile.TemporaryDirectory() as work:
            failures = run_real(compose, binary, env, work)
        print("%s: %s" % (name, "FAILED" if failures else "ok"))
        for failure in failures:
            print("  " + failure.replace("\n", "\n  "))
        status |= bool(failures)
    return status


if __name__ == "__main__":
    sys.exit(main())
