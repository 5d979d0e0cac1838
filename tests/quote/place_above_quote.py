#!/usr/bin/env python3
"""place_above_quote.py BINARY - --place=above-quote over replies as clients write them.

(THUNDERBIRD_REPLIES names another directory of reply-N.eml to judge.)

A table of replies, forwards and first messages, plain and HTML, in the
forms of the common clients: top-posted (the footer goes after the newest
text, before the quote's attribution), bottom-posted, interleaved and
without a quote (the footer ends the text, as with --place=end).  Each goes
through the filter in every transfer encoding, alone and in a
multipart/alternative beside its other form, and is judged by Python's
`email` on the decoded text: the footer once, after the newest text and
before the attribution, or after everything.  An HTML footer must stand
outside every element that the quote starts: each element open around it
also holds the newest text.

Then: old footers in the quote removed in smart mode, a French reply in
latin1, quotes far longer than the memory ring (the footer is placed while
the text streams), an attribution whose quote comes too late (the end, with
a warning), --check's line, and the real Thunderbird replies of
tests/smart/thunderbird, which are bottom-posted: byte for byte what
--place=end makes of them.
"""
import email
import email.message
import email.policy
import glob
import html.parser
import os
import subprocess
import sys
import tempfile

BIN = sys.argv[1]
HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(HERE, "..", "..", "examples")
FOOTER_WORD = "FOOTER-LINE-7"
failures = []

# (name, form, body, where, newest, attribution): where is "above" or "end";
# newest is text of the newest reply, attribution the quote's first words
# (for "end": the last text the footer must follow).
PLAIN = [
    ("gmail top, wrapped attribution", "plain",
     "Thanks, will do.\n\nOn Mon, Jan 1, 2024 at 10:00 AM Bob Smith <\nbob@example.com> wrote:\n\n"
     "> Can you send the report?\n>\n> Bob\n", "above", "Thanks, will do.", "On Mon, Jan 1"),
    ("thunderbird top", "plain",
     "Sure.\n\nOn 1/1/24 10:00, Bob wrote:\n> Can you send it?\n", "above", "Sure.", "On 1/1/24"),
    ("thunderbird top, no blank line", "plain",
     "Sure.\nOn 1/1/24 10:00, Bob wrote:\n> Can you send it?\n", "above", "Sure.", "On 1/1/24"),
    ("apple mail top", "plain",
     "Sure.\n\nSent from my phone\n\n> On 1 Jan 2024, at 10:00, Bob <b@example.com> wrote:\n"
     ">\n> Can you?\n", "above", "Sent from my phone", "> On 1 Jan"),
    ("outlook original message", "plain",
     "Sure.\n\n-----Original Message-----\nFrom: Bob\nSent: Monday\nSubject: x\n\nCan you?\n",
     "above", "Sure.", "-----Original Message-----"),
    ("outlook header block", "plain",
     "Sure.\n\n________________________________\nFrom: Bob <b@example.com>\nSent: Monday\n\n"
     "Can you?\n", "above", "Sure.", "________"),
    ("gmail forward", "plain",
     "FYI\n\n---------- Forwarded message ---------\nFrom: Bob\nDate: Mon\n\nThe report.\n",
     "above", "FYI", "---------- Forwarded"),
    ("apple mail forward", "plain",
     "FYI\n\nBegin forwarded message:\n\nFrom: Bob\nSubject: x\n\nThe report.\n", "above", "FYI",
     "Begin forwarded"),
    ("german", "plain", "Danke.\n\nAm 01.01.2024 um 10:00 schrieb Bob:\n> Text\n", "above",
     "Danke.", "Am 01.01."),
    ("spanish", "plain",
     "Gracias.\n\nEl lun, 1 ene 2024 a las 10:00, Bob (<b@example.com>) escribió:\n> Texto\n",
     "above", "Gracias.", "El lun"),
    ("italian", "plain",
     "Grazie.\n\nIl giorno lun 1 gen 2024 alle ore 10:00 Bob <b@example.com> ha scritto:\n> Testo\n",
     "above", "Grazie.", "Il giorno"),
    ("dutch", "plain", "Dank.\n\nOp ma 1 jan 2024 om 10:00 schreef Bob <b@example.com>:\n> Tekst\n",
     "above", "Dank.", "Op ma"),
    ("nested, top-posted", "plain",
     "Newest.\n\nOn Tue, Carol wrote:\n> Middle.\n>\n> On Mon, Bob wrote:\n>> Oldest.\n", "above",
     "Newest.", "On Tue, Carol"),
    ("bottom-posted", "plain", "On Mon, Bob wrote:\n> Question?\n\nMy answer.\n", "end", "",
     "My answer."),
    ("interleaved", "plain", "On Mon, Bob wrote:\n> One?\nFirst.\n> Two?\nSecond.\n", "end", "",
     "Second."),
    ("first message", "plain", "Hello,\n\nOn Monday we meet.\n\nAda\n", "end", "", "Ada"),
    ("an 'On' line that is no attribution", "plain",
     "On Monday I wrote: the plan\nis ready.\n> not a quote of a reply\nBye\n", "end", "", "Bye"),
]

HTML = [
    ("thunderbird top", "html",
     '<html><body><p>Newest reply.</p><br><div class="moz-cite-prefix">On 1/1/24 10:00, Bob'
     ' wrote:<br></div><blockquote type="cite"><p>Old text.</p></blockquote></body></html>',
     "above", "Newest reply.", "On 1/1/24"),
    ("thunderbird bottom", "html",
     '<html><body><div class="moz-cite-prefix">On 1/1/24 10:00, Bob wrote:<br></div>'
     '<blockquote type="cite"><p>Old text.</p></blockquote><p>Newest reply.</p></body></html>',
     "end", "", "Newest reply."),
    ("thunderbird interleaved", "html",
     '<html><body><div class="moz-cite-prefix">On Mon, Bob wrote:<br></div><blockquote type="cite">'
     '<p>One?</p></blockquote><p>First.</p><blockquote type="cite"><p>Two?</p></blockquote>'
     '<p>Second.</p></body></html>', "end", "", "Second."),
    ("apple mail top, quote in a div", "html",
     '<html><body><div>Newest reply.</div><div><br><blockquote type="cite"><div>On 1 Jan 2024, at'
     ' 10:00, Bob wrote:</div><br><div><div>Old text.</div></div></blockquote></div></body></html>',
     "above", "Newest reply.", "On 1 Jan"),
    ("gmail top", "html",
     '<div dir="ltr">Newest reply.</div><br><div class="gmail_quote"><div dir="ltr" class="gmail_attr">'
     'On Mon, Jan 1, 2024 Bob wrote:<br></div><blockquote class="gmail_quote" style="margin:0px">'
     'Old text.</blockquote></div>', "above", "Newest reply.", "On Mon, Jan"),
    ("gmail newer container", "html",
     '<div dir="ltr">Newest reply.</div><br><div class="gmail_quote gmail_quote_container">'
     '<div dir="ltr" class="gmail_attr">On Mon, Bob wrote:<br></div><blockquote class="gmail_quote">'
     'Old.</blockquote></div>', "above", "Newest reply.", "On Mon, Bob"),
    ("gmail bottom", "html",
     '<div dir="ltr"><div class="gmail_quote"><div class="gmail_attr">On Mon, Bob wrote:</div>'
     '<blockquote class="gmail_quote">Old.</blockquote></div><div>Newest reply.</div></div>', "end",
     "", "Newest reply."),
    ("gmail forward", "html",
     '<div dir="ltr">FYI<br><br><div class="gmail_quote"><div dir="ltr" class="gmail_attr">'
     '---------- Forwarded message ---------<br>From: Bob</div><br>The report.</div></div>',
     "above", "FYI", "---------- Forwarded"),
    ("gmail nested, top-posted", "html",
     '<div dir="ltr">Newest.</div><br><div class="gmail_quote"><div class="gmail_attr">On Tue, Carol'
     ' wrote:</div><blockquote class="gmail_quote"><div>Middle.</div><div class="gmail_quote">'
     '<div class="gmail_attr">On Mon, Bob wrote:</div><blockquote class="gmail_quote">Oldest.'
     '</blockquote></div></blockquote></div>', "above", "Newest.", "On Tue, Carol"),
    ("outlook web", "html",
     '<html><body><div style="font-size:12pt">Newest reply.</div><div id="appendonsend"></div>'
     '<hr style="display:inline-block;width:98%" tabindex="-1"><div id="divRplyFwdMsg" dir="ltr">'
     '<font face="Calibri"><b>From:</b> Bob<br><b>Sent:</b> Monday</font><div>&nbsp;</div></div>'
     '<div>Old text.</div></body></html>', "above", "Newest reply.", "From:"),
    ("outlook desktop", "html",
     "<html><body><div class=WordSection1><p class=MsoNormal>Newest reply.<o:p></o:p></p><div>"
     "<div style='border:none;border-top:solid #E1E1E1 1.0pt;padding:3.0pt 0in 0in 0in'>"
     "<p class=MsoNormal><b>From:</b> Bob</p></div></div><p class=MsoNormal>Old text.</p></div>"
     "</body></html>", "above", "Newest reply.", "From:"),
    ("yahoo", "html",
     '<html><body><div>Newest reply.</div><div id="yahoo_quoted_1" class="yahoo_quoted"><div>On'
     ' Monday, Bob wrote:</div><div>Old text.</div></div></body></html>', "above", "Newest reply.",
     "On Monday"),
    ("forward after a rule", "html",
     "<html><body><p>FYI</p><hr><b>From:</b> Bob<br><b>Subject:</b> x<br><p>The report.</p>"
     "</body></html>", "above", "FYI", "From:"),
    ("a rule that leads no forward", "html",
     "<html><body><p>Part one.</p><hr><p>Part two.</p></body></html>", "end", "", "Part two."),
    ("upper-case tags", "html",
     '<HTML><BODY><P>Newest reply.</P><DIV CLASS="moz-cite-prefix">On Mon, Bob wrote:<BR></DIV>'
     '<BLOCKQUOTE TYPE="cite"><P>Old.</P></BLOCKQUOTE></BODY></HTML>', "above", "Newest reply.",
     "On Mon"),
]


def run(args, data):
    r = subprocess.run([BIN] + args, input=data, capture_output=True)
    return r.returncode, r.stdout, r.stderr.decode("utf-8", "replace")


def text_parts(raw):
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    return {p.get_content_type(): p.get_content() for p in msg.walk()
            if p.get_content_maintype() == "text"}


class Stacks(html.parser.HTMLParser):
    """The ids of the elements open where each of some texts begins, outermost first."""
    VOID = {"br", "hr", "meta", "img", "input", "link", "o:p"}

    def __init__(self, texts):
        super().__init__(convert_charrefs=True)
        self.texts, self.stack, self.at, self.n = texts, [], {}, 0

    def handle_starttag(self, tag, attrs):
        if tag not in self.VOID:
            self.n += 1
            self.stack.append((tag, self.n))

    def handle_endtag(self, tag):
        for i in range(len(self.stack) - 1, -1, -1):
            if self.stack[i][0] == tag:
                del self.stack[i:]
                break

    def handle_data(self, data):
        for t in self.texts:
            if t and t not in self.at and t in data:
                self.at[t] = [n for _, n in self.stack]


def judge(name, text, where, newest, attribution, html_part):
    n = text.count(FOOTER_WORD)
    if n != 1:
        failures.append(f"{name}: the footer {n} times")
        return
    f = text.index(FOOTER_WORD)
    if where == "above":
        if not text.index(newest) + len(newest) <= f < text.index(attribution):
            failures.append(f"{name}: the footer not between the newest text and the attribution")
        if html_part:
            p = Stacks([newest, FOOTER_WORD])
            p.feed(text)
            # The footer's own <p> aside.
            if not set(p.at.get(FOOTER_WORD, [0, 0])[:-1]) <= set(p.at.get(newest, [])):
                failures.append(f"{name}: the footer inside an element the quote starts")
    elif f < text.rindex(attribution) + len(attribution):
        failures.append(f"{name}: the footer not at the end")


def message(parts, cte, charset="utf-8"):
    """A message of one part (subtype, body) or an alternative of two."""
    def part(subtype, body):
        m = email.message.EmailMessage()
        m.set_content(body, subtype=subtype, charset=charset, cte=cte)
        return m
    if len(parts) == 1:
        m = part(*parts[0])
    else:
        m = email.message.EmailMessage()
        m.make_alternative()
        for p in parts:
            m.attach(part(*p))
    m["From"] = "a@example.com"
    m["Subject"] = "Re: x"
    return m.as_bytes(policy=email.policy.SMTP.clone(linesep="\n"))


def main():
    work = tempfile.mkdtemp()
    plain_footer = os.path.join(work, "footer.txt")
    html_footer = os.path.join(work, "footer.html")
    with open(plain_footer, "w") as f:
        f.write(f"-- \n{FOOTER_WORD} Example Corp\n")
    with open(html_footer, "w") as f:
        f.write(f"<p>{FOOTER_WORD} Example Corp</p>\n")
    footers = ["-p", plain_footer, "-h", html_footer]
    above = footers + ["--place=above-quote"]

    # Each form alone in every encoding, then beside its other form.
    for name, form, body, where, newest, attribution in PLAIN + HTML:
        for cte in ("8bit", "quoted-printable", "base64"):
            label = f"{form} {name} ({cte})"
            status, out, err = run(above, message([(form, body)], cte))
            if status != 0:
                failures.append(f"{label}: status {status}: {err}")
                continue
            judge(label, text_parts(out)[f"text/{form}"], where, newest, attribution,
                  form == "html")
    for (pn, _, pb, pw, pnew, pattr), (hn, _, hb, hw, hnew, hattr) in zip(PLAIN, HTML):
        label = f"alternative: {pn} / {hn}"
        status, out, err = run(above, message([("plain", pb), ("html", hb)], "quoted-printable"))
        parts = text_parts(out)
        judge(label + " (plain)", parts["text/plain"], pw, pnew, pattr, False)
        judge(label + " (html)", parts["text/html"], hw, hnew, hattr, True)

    # --place=end keeps today's output; above-quote changes only replies.
    for name, form, body, where, *_ in PLAIN + HTML:
        data = message([(form, body)], "quoted-printable")
        end = run(footers + ["--place=end"], data)[1]
        if end != run(footers, data)[1]:
            failures.append(f"{name}: --place=end is not the default")
        if where == "end" and run(above, data)[1] != end:
            failures.append(f"{form} {name}: above-quote changed a text with no quote above")

    # Smart mode: the old footer in the quote goes, the new one is above it.
    old = "------~----------\n-- \n" + FOOTER_WORD + " Example Corp\n------~~---------\n"
    body = "New text.\n\nOn Mon, Bob wrote:\n> Old text.\n" + "".join("> " + l + "\n" for l in
                                                                      old.splitlines())
    status, out, err = run(["-s"] + above, message([("plain", body)], "8bit"))
    judge("smart mode", text_parts(out)["text/plain"], "above", "New text.", "On Mon, Bob", False)

    # A French reply in latin1: the attribution's "écrit" in its own charset.
    body = "Merci, à bientôt.\n\nLe 01/01/2024 à 10:00, Bob a écrit :\n> Texte\n"
    for cte in ("8bit", "quoted-printable", "base64"):
        out = run(above, message([("plain", body)], cte, "iso-8859-1"))[1]
        judge(f"latin1 ({cte})", text_parts(out)["text/plain"], "above", "bientôt.", "Le 01/01", False)
    # The same with a footer latin1 cannot hold: the part becomes UTF-8, its
    # text converted, and the footer still goes above the quote.
    euro_footer = os.path.join(work, "euro.txt")
    with open(euro_footer, "w") as f:
        f.write(f"-- \n{FOOTER_WORD} € Ω\n")
    for cte in ("8bit", "base64"):
        out = run(["-p", euro_footer, "--place=above-quote"],
                  message([("plain", body)], cte, "iso-8859-1"))[1]
        text = text_parts(out)["text/plain"]
        judge(f"latin1 relabelled ({cte})", text, "above", "bientôt.", "Le 01/01", False)
        if f"{FOOTER_WORD} € Ω" not in text or "a écrit" not in text:
            failures.append(f"latin1 relabelled ({cte}): the text or the footer not converted")

    # Streaming: texts far longer than the ring, newest text long or the quote.
    long_newest = "".join(f"newest line {i} of a long reply\n" for i in range(8000))
    long_quote = "".join(f"> quoted line {i} of a long thread\n" for i in range(60000))
    cases = [
        ("plain, long quote", "plain", "Newest.\n\nOn Mon, Bob wrote:\n" + long_quote, "Newest.",
         "On Mon, Bob"),
        ("plain, long newest text", "plain", long_newest + "\nOn Mon, Bob wrote:\n> Old.\n",
         "line 7999 of a long reply", "On Mon, Bob"),
        ("html, long quote", "html", '<p>Newest.</p><div class="moz-cite-prefix">On Mon, Bob wrote:'
         '</div><blockquote type="cite">' + long_quote.replace("\n", "<br>\n") + "</blockquote>",
         "Newest.", "On Mon, Bob"),
        ("html, long newest text", "html", long_newest.replace("\n", "<br>\n") +
         '<div class="gmail_quote">On Mon, Bob wrote:<blockquote>Old.</blockquote></div>',
         "line 7999 of a long reply", "On Mon, Bob"),
    ]
    # What is placed, as the decoded text shows it: the footer file less its
    # last line end, a line end before it in HTML and one after it.
    placed = {"plain": f"-- \n{FOOTER_WORD} Example Corp\n",
              "html": f"\n<p>{FOOTER_WORD} Example Corp</p>\n"}
    for name, form, body, newest, attribution in cases:
        for cte in ("8bit", "quoted-printable", "base64"):
            status, out, err = run(above, message([(form, body)], cte))
            text = text_parts(out)[f"text/{form}"]
            judge(f"{name} ({cte})", text, "above", newest, attribution, False)
            # Not a byte of the text lost, doubled or moved.
            if text.replace(placed[form], "", 1).rstrip("\n") != body.rstrip("\n"):
                failures.append(f"{name} ({cte}): the text around the footer changed")
            if err:
                failures.append(f"{name} ({cte}): logged {err!r}")

    # The attribution across the ring's edge: the newest text's length moved
    # a few bytes at a time over where the 64 KiB memory ring wraps.
    for pad in range(0, 160, 9):
        newest = "w" * 70 + "\n"
        body = newest * (65536 // 71 - 4) + "last" + "x" * pad + "\n\nOn Mon, Bob wrote:\n> Old.\n"
        for form, text in (("plain", body), ("html", body.replace(
                "On Mon", '<div class="moz-cite-prefix">On Mon').replace(
                "> Old.", '</div><blockquote type="cite">Old.</blockquote>'))):
            out = run(above, message([(form, text)], "8bit"))[1]
            judge(f"{form} at the ring's edge + {pad}", text_parts(out)[f"text/{form}"], "above",
                  "last" + "x" * pad, "On Mon, Bob", False)

    # An attribution whose quote is not held when it must be written.
    body = "Newest.\n\nOn Mon, Bob wrote:\n" + "\n" * 70000 + "> Old.\n" + "tail line\n" * 100
    status, out, err = run(above + ["--log-stderr"], message([("plain", body)], "8bit"))
    judge("quote too far", text_parts(out)["text/plain"], "end", "", "tail line", False)
    if "quoted text too far below its attribution" not in err:
        failures.append(f"quote too far: no warning, {err!r}")

    # --check tells it.
    data = message([("plain", PLAIN[0][2]), ("html", HTML[0][2])], "8bit")
    err = run(above + ["--check"], data)[2]
    for line in ("part 2 (text/plain, 8bit): plain footer placed above the quoted text",
                 "part 3 (text/html, 8bit): HTML footer placed above the quoted text"):
        if line not in err:
            failures.append(f"--check: no line {line!r} in {err!r}")

    # Real Thunderbird replies, top-posted, each to the one before it filtered
    # with the shipped smart footers (thunderbird_rounds.sh made them): the
    # footer once, under the round's text and above the quote, its quoted
    # predecessors gone, and every earlier round's text still there once.
    smart = ["-s", "--place=above-quote", "-p", os.path.join(EXAMPLES, "smart-footer.txt"), "-h",
             os.path.join(EXAMPLES, "smart-footer.html")]
    for n in (1, 2, 3):
        replies = os.environ.get("THUNDERBIRD_REPLIES", os.path.join(HERE, "thunderbird"))
        data = open(os.path.join(replies, f"reply-{n}.eml"), "rb").read()
        status, out, err = run(smart, data)
        for ctype, text in text_parts(out).items():
            label = f"thunderbird round {n} ({ctype})"
            if text.count("example list") != 1 or text.count("------~----------") != 1:
                failures.append(f"{label}: not one footer with its markers")
                continue
            f = text.index("example list")
            if not text.index(f"Round {n}:") < f < text.index("wrote:"):
                failures.append(f"{label}: the footer not under the newest text")
            for earlier in range(1, n):
                if text.count(f"Round {earlier}:") != 1:
                    failures.append(f"{label}: round {earlier}'s text not there once")
            # Where an old footer stood inside the thread nothing is left:
            # the quote keeps its quoting, and no separator stands between blocks.
            after = text[text.index("wrote:"):].splitlines()[1:]
            if ctype == "text/plain" and any(l and not l.startswith(">") for l in after):
                failures.append(f"{label}: a line of the quote lost its quoting")
            if ctype == "text/html" and "<br/><br/>" in text:
                failures.append(f"{label}: a separator left in the quote")

    # Real Thunderbird replies, bottom-posted: as --place=end makes them.
    for path in sorted(glob.glob(os.path.join(HERE, "..", "smart", "thunderbird", "*.eml"))):
        data = open(path, "rb").read()
        if run(["-s"] + above, data)[1] != run(["-s"] + footers, data)[1]:
            failures.append(f"{os.path.basename(path)}: bottom-posted reply changed")

    for f in failures:
        print("FAIL", f)
    print(f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
