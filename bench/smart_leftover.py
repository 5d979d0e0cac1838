#!/usr/bin/env python3
"""smart_leftover.py BINARY [ROUNDS] - what smart mode leaves behind, per round.

Replays every style of the reply-thread table (tests/smart/reply_thread.py)
through BINARY and, for each round, sets the filter's output beside its output
for the same reply made without the old footers.  Printed per style and round:
the bytes the text parts hold beyond that (plain, HTML), and the pixels the
HTML part renders taller in headless Chromium (1024 px wide).  Also for
pairs of messages given with --eml A.eml:B.eml instead, each filtered: a
real client's reply and its reply in the same thread built without footers.
Nothing is asserted: the table itself checks the outputs.
"""
import argparse
import html
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "smart"))
import reply_thread as rt  # noqa: E402


def thread(style, binary, work, rounds):
    """Each round's (output, output for the reply without old footers)."""
    args = [binary, "-s", "-p", style["footers"]["plain"][0], "-h", style["footers"]["html"][0]]
    plain = "Hello all,\n\nthe notes are below.\n\nAda\n"
    html_text = rt.html_wrap("<p>Hello all,</p>\n<p>the notes are below.</p>\n<p>Ada</p>\n")
    ideal = (plain, html_text)
    out = []
    for number in range(rounds + 1):
        run = rt.filtered(args, rt.message(number, plain, html_text, style["cte"]), work, {})
        clean_run = rt.filtered(args, rt.message(number, ideal[0], ideal[1], style["cte"]), work,
                                {})
        parts, clean_parts = rt.text_parts(run.stdout), rt.text_parts(clean_run.stdout)
        out.append((parts, clean_parts))
        clean = {kind: text.replace("\n" + rt.placed(style["footers"][kind][1]), "", 1)
                 for kind, text in parts.items()}
        plain, html_text = rt.reply(style, number + 1, parts)
        ideal = rt.reply(style, number + 1, clean)
    return out


def heights(pages, work):
    """Rendered heights in px of each HTML text, from one headless Chromium run."""
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if chromium is None or not pages:
        return [None] * len(pages)
    frames = "".join('<iframe style="width:1024px;height:10px;border:0" srcdoc="%s"></iframe>'
                     % html.escape(p) for p in pages)
    page = os.path.join(work, "measure.html")
    with open(page, "w") as f:
        f.write("<html><body>%s<pre id=out></pre><script>window.onload=function(){"
                "document.getElementById('out').textContent=Array.from("
                "document.querySelectorAll('iframe')).map(function(i){return i.contentDocument"
                ".documentElement.scrollHeight}).join(' ')}</script></body></html>" % frames)
    flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--user-data-dir=" + os.path.join(work, "profile"), "--virtual-time-budget=5000",
             "--dump-dom", "file://" + page]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        flags.insert(0, "--no-sandbox")
    dom = subprocess.run([chromium] + flags, capture_output=True, text=True).stdout
    start = dom.find('<pre id="out">') + len('<pre id="out">')
    values = dom[start:dom.find("</pre>", start)].split()
    return [int(v) for v in values] if len(values) == len(pages) else [None] * len(pages)


def eml_parts(binary, path, work):
    """The text parts of the message in path, filtered with the shipped footers."""
    args = [binary, "-s", "-p", rt.SMART["plain"][0], "-h", rt.SMART["html"][0]]
    with open(path, "rb") as f:
        return rt.text_parts(rt.filtered(args, f.read(), work, {}).stdout)


def report(name, rounds, work, first=0):
    pages = [p[k] for pair in rounds for p in pair for k in ("html",) if k in p]
    hs = iter(heights(pages, work))
    print(name)
    for number, (parts, clean) in enumerate(rounds, first):
        cells = []
        for kind in ("plain", "html"):
            if kind in parts and kind in clean:
                cells.append("%s %+d bytes" % (kind, len(parts[kind]) - len(clean[kind])))
        if "html" in parts and "html" in clean:
            a, b = next(hs), next(hs)
            cells.append("%s px" % ("?" if a is None or b is None else "%+d" % (a - b)))
        print("  round %d: %s" % (number, ", ".join(cells)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("rounds", nargs="?", type=int, default=rt.ROUNDS)
    parser.add_argument("--eml", action="append", default=[],
                        help="A.eml:B.eml, a message and the same without footers")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    with tempfile.TemporaryDirectory() as work:
        if args.eml:
            report("given messages", [(eml_parts(binary, a, work), eml_parts(binary, b, work))
                                      for a, b in (e.split(":") for e in args.eml)], work, 1)
            return 0
        for style in rt.STYLES:
            report(style["name"], thread(style, binary, work, args.rounds), work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
