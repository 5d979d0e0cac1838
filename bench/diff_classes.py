#!/usr/bin/env python3
"""bench/diff_classes.py LOG [COUNT] - which kind of change each input that
bench/diff_check.sh found differing falls under.

LOG is diff_check.sh's output; the generated inputs are made again with
bench/diff_inputs.py (seeded, COUNT of them as in the run).  Each differing
run is put in every class its input and options reach, read with Python's
email package:

  split body   a multipart/mixed with two inline text parts of a kind whose
               footer is given (only the last takes it now)
  named file   a text part naming a file (filename or name), its footer given
  digest       a multipart/digest (its members are left alone)
  report       a multipart/report (passed through unchanged)
  html marker  smart mode, a lone opening marker ending an HTML blockquote

(diff_check.sh's plain footer has no line that format=flowed text writes
otherwise, so flowed parts differ by none of their own.)

A run in no class is listed as unexplained.
"""
import collections
import email
import email.policy
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def kinds(part, opts):
    """The footer a leaf takes as inline text, or None."""
    if part.is_multipart() or part.get_content_maintype() == "message":
        return None
    ctype = part.get_content_type()
    footer = {"text/plain": "-p", "text/html": "-h"}.get(ctype)
    if footer is None or footer not in opts:
        return None
    if part.get_filename() or part.get_param("name") or (
            str(part.get("Content-Disposition", "")).lower().startswith("attachment")):
        return None
    return ctype


def classes(data, opts):
    found = set()
    m = email.message_from_bytes(data, policy=email.policy.compat32)
    for part in m.walk():
        ctype = part.get_content_type()
        if ctype == "multipart/report":
            found.add("report")
        if ctype == "multipart/digest":
            found.add("digest")
        if ctype == "multipart/mixed" and part.is_multipart():
            seen = [kinds(c, opts) for c in part.get_payload() if not isinstance(c, str)]
            seen = [k for k in seen if k]
            if len(seen) != len(set(seen)):
                found.add("split body")
        if not part.is_multipart() and ctype in ("text/plain", "text/html"):
            footer = "-p" if ctype == "text/plain" else "-h"
            named = part.get_filename() or part.get_param("name")
            if named and (footer in opts or "-P" in opts or "-H" in opts):
                found.add("named file")
            if ctype == "text/html" and "-s" in opts and re.search(
                    rb"------~----------\s*(<br\s*/?>\s*)*(</[a-z]+>\s*)*</blockquote",
                    part.get_payload(decode=True) or b"", re.I):
                found.add("html marker")
    return found


def main():
    log = open(sys.argv[1]).read()
    count = sys.argv[2] if len(sys.argv) > 2 else "400"
    runs = re.findall(r"^DIFFERS(?: \(one after another\))?: (\S+) \[([^\]]*)\]: (\w+)", log, re.M)
    with tempfile.TemporaryDirectory() as gen:
        subprocess.run([sys.executable, os.path.join(HERE, "diff_inputs.py"), gen, count],
                       check=True, capture_output=True)
        by_class = collections.defaultdict(set)
        unexplained = []
        for path, opts, what in runs:
            if "/gen/" in path:
                path = os.path.join(gen, os.path.basename(path))
            elif not os.path.isabs(path):
                path = os.path.join(ROOT, path)
            with open(path, "rb") as f:
                found = classes(f.read(), opts.split())
            for c in found:
                by_class[c].add(os.path.basename(os.path.dirname(path)) + "/" +
                                os.path.basename(path))
            if not found:
                unexplained.append(f"{path} [{opts}]: {what}")
    print(f"{len(runs)} differing runs")
    for c, inputs in sorted(by_class.items()):
        print(f"{c}: {len(inputs)} inputs: {', '.join(sorted(inputs)[:12])}"
              + (" ..." if len(inputs) > 12 else ""))
    print(f"unexplained: {len(unexplained)}")
    for u in unexplained:
        print("  " + u)


if __name__ == "__main__":
    main()
