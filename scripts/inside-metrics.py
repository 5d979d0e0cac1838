#!/usr/bin/env python3
"""scripts/inside-metrics.py [--check | --metrics] [--tests] [-j N] - what the
classes inside the layers show of themselves, read from clang's syntax tree.

Every .h and .cpp of the layer folders is parsed with clang++-14
(-fsyntax-only, the tree dumped as JSON, only the declarations of namespace
trailmarker: the standard library's are never dumped), eight at a time, and
the project's own classes, their bases, their members and the member
accesses in function bodies are gathered; a header seen through many files
counts once.

--check (the default) prints the two rules' violations, one a line, and a
count per rule; the exit status is 1 when there is any:
  A. No class derives from a project class that holds data (one with a
     non-static data member, its own or a base's).  Bases without data
     (byte_source, byte_sink, log_t) are fine, and so are bases outside the
     project (the standard library's).  A base in the same folder is reported
     too, marked "same layer": one layer's classes also hold each other
     rather than derive.  Left alone: a base declared in the same .cpp file
     as the class deriving from it (a helper no other file can see).
  B. No public data members in classes.  A plain value struct is fine: a
     struct whose members are all public and whose bases hold no data
     (outcome, part_plan, decode_t).  Reported: each public data member of a
     `class`, and of a struct that also has a private or protected member.
     Static constexpr and const members are not data; other static members
     are.
--metrics prints the counts: the deepest inheritance chain, the public data
members per class, and the source lines of one folder that reach the fields
of another folder's classes (member accesses, the written ones counted
apart), per pair of folders (--where lists the lines).  With --tests it also parses tests/unit and
counts the public data members the tests touch.
"""
import argparse
import collections
import concurrent.futures
import glob
import json
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LAYERS = ["base", "codec", "buffer", "mime", "footer", "filter", "policy", "driver", "milter"]
CLANG = os.environ.get("CLANG", "clang++-14")
FLAGS = ["-std=c++20", "-fsyntax-only", "-I.", "-Itests", "-fconstexpr-steps=100000000",
         "-DTRAILMARKER_VERSION=\"0\"", "-DTRAILMARKER_CONFDIR=\"/etc/trailmarker\"",
         "-Wno-everything", "-Xclang", "-ast-dump=json",
         "-Xclang", "-ast-dump-filter", "-Xclang", "trailmarker"]
METHODS = {"CXXMethodDecl", "CXXConstructorDecl", "CXXDestructorDecl", "CXXConversionDecl",
           "FunctionTemplateDecl"}
WRITE_OPS = {"=", "++", "--"}


def folder_of(path):
    """The project folder a file is in ('tests' for tests/), or None outside."""
    if not path:
        return None
    path = os.path.normpath(path)
    if os.path.isabs(path):
        if not path.startswith(ROOT + os.sep):
            return None
        path = os.path.relpath(path, ROOT)
    top = path.split(os.sep, 1)[0]
    return top if top in LAYERS or top == "tests" else None


class Walk:
    """One translation unit's dump: clang writes a location's file and line
    only where they change from the last location written, so the walk
    follows the dump in its order and carries both along."""

    def __init__(self):
        self.file = None
        self.line = None
        self.records = []   # dicts: name, file, line, tag, fields, others_private, bases, id
        self.fields = {}    # FieldDecl id -> (record qualified name, field name, folder)
        self.accesses = []  # (file, line, field id, written)

    def bare(self, loc):
        if "spellingLoc" in loc:
            self.bare(loc["spellingLoc"])
            self.bare(loc["expansionLoc"])  # the line it stands on
            return
        if "file" in loc:
            self.file = os.path.normpath(loc["file"])
        if "line" in loc:
            self.line = loc["line"]

    def locate(self, node):
        """Follow a node's own locations; the place of its start."""
        where = None
        if "loc" in node:
            self.bare(node["loc"])
            where = (self.file, self.line)
        if "range" in node:
            self.bare(node["range"].get("begin", {}))
            begin = (self.file, self.line)
            self.bare(node["range"].get("end", {}))
            where = where or begin
        return where

    def walk(self, node, scope, implicit=False, written=False):
        where = self.locate(node)
        kind = node.get("kind")
        inner = node.get("inner", [])
        implicit = implicit or node.get("isImplicit", False)
        if kind == "NamespaceDecl":
            scope = scope + [node.get("name") or "(anonymous namespace)"]
        elif kind == "CXXRecordDecl" and not implicit:
            return self.record(node, scope, where, inner)
        elif kind == "MemberExpr" and not implicit and where:
            self.accesses.append((where[0], where[1], node.get("referencedMemberDecl"), written))
        for i, child in enumerate(inner):
            self.walk(child, scope, implicit, self.writes(node, i, written))

    @staticmethod
    def writes(node, i, written):
        """Whether child i of node is a place written: the left of an
        assignment, the operand of ++ or --, and what holds a place written
        (an array, a struct member reached with a dot)."""
        kind = node.get("kind")
        if kind == "BinaryOperator":
            return i == 0 and node.get("opcode") == "="
        if kind == "CompoundAssignOperator":
            return i == 0
        if kind == "UnaryOperator":
            return node.get("opcode") in WRITE_OPS
        if kind == "CXXOperatorCallExpr":  # inner[0] names the operator
            callee = node["inner"][0]
            while callee.get("inner") and "referencedDecl" not in callee:
                callee = callee["inner"][0]
            name = callee.get("referencedDecl", {}).get("name", "")
            return i == 1 and bool(re.fullmatch(r"operator(=|\+\+|--|[-+*/%&|^]=|<<=|>>=)", name))
        if kind in ("ParenExpr", "ArraySubscriptExpr") or \
                (kind == "ImplicitCastExpr" and node.get("castKind") in ("NoOp", "ArrayToPointerDecay")) \
                or (kind == "MemberExpr" and not node.get("isArrow")):
            return written and i == 0
        return False

    def record(self, node, scope, where, inner):
        if not node.get("completeDefinition") or node.get("tagUsed") == "union":
            for child in inner:  # still walk it: its methods' bodies
                self.walk(child, scope)
            return
        name = "::".join(scope + [node.get("name") or "(anonymous)"])
        tag = node.get("tagUsed")
        rec = {"name": name, "short": node.get("name") or "(anonymous)", "file": where[0],
               "line": where[1], "tag": tag, "fields": [], "others_private": False,
               "bases": [re.sub(r"^(struct|class) ", "", b["type"]["qualType"])
                         for b in node.get("bases", [])],
               "data": False}
        self.records.append(rec)
        access = "private" if tag == "class" else "public"
        for child in inner:
            kind = child.get("kind")
            spot = None
            if kind == "AccessSpecDecl":
                self.locate(child)
                access = child["access"]
                continue
            if kind == "FieldDecl" and not child.get("isImplicit"):
                spot = self.locate(child)
                rec["data"] = True
                self.fields[child["id"]] = (name, child.get("name"), folder_of(spot[0]), access)
                rec["fields"].append((child.get("name"), access, spot))
                for grand in child.get("inner", []):
                    self.walk(grand, scope + [rec["short"]])
                continue
            if kind == "FieldDecl":  # an anonymous union's slot: its members below
                self.walk(child, scope)
                continue
            if kind == "IndirectFieldDecl":
                spot = self.locate(child)
                rec["fields"].append((child.get("name"), access, spot))
                continue
            if kind == "VarDecl":  # a static member
                spot = self.locate(child)
                constant = child.get("constexpr") or \
                    child.get("type", {}).get("qualType", "").startswith("const ")
                if not constant:
                    rec["fields"].append((child.get("name") + " (static)", access, spot))
                for grand in child.get("inner", []):
                    self.walk(grand, scope + [rec["short"]])
                continue
            if kind in METHODS and not child.get("isImplicit") and access != "public":
                rec["others_private"] = True
            self.walk(child, scope + [rec["short"]])


def dump(path):
    """The dumped declarations of one file, as a finished Walk."""
    r = subprocess.run([CLANG] + FLAGS + [path], cwd=ROOT, capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit("%s does not parse:\n%s" % (path, r.stderr[-3000:]))
    text, i = r.stdout, 0
    decoder = json.JSONDecoder()
    w = Walk()
    while True:
        while i < len(text) and text[i].isspace():
            i += 1
        if i >= len(text):
            break
        node, i = decoder.raw_decode(text, i)
        w.file = w.line = None  # each declaration dumped afresh
        w.walk(node, [])
    return path, w


def gather(files, jobs):
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        return list(pool.map(dump, files))


def source_files(with_tests):
    files = []
    for layer in LAYERS:
        files += sorted(glob.glob(os.path.join(ROOT, layer, "*.cpp")))
        files += sorted(glob.glob(os.path.join(ROOT, layer, "*.h")))
    if with_tests:
        files += sorted(glob.glob(os.path.join(ROOT, "tests", "unit", "**", "*.cpp"),
                                  recursive=True))
    return [os.path.relpath(f, ROOT) for f in files]


class Tree:
    """The project's classes and member accesses over all parsed files."""

    def __init__(self, walks):
        self.records = {}
        for _, w in walks:
            for rec in w.records:
                if folder_of(rec["file"]) not in LAYERS:
                    continue
                self.records.setdefault(rec["name"], rec)
        # Field accesses: a line in one file, once per field reached from it.
        self.lines = set()
        for _, w in walks:
            for f, line, fid, written in w.accesses:
                target = w.fields.get(fid)
                if target and folder_of(f):
                    self.lines.add((os.path.normpath(f), line, target[0], target[1], written))

    def base(self, qual):
        name = re.sub(r"<.*>$", "", qual)
        return self.records.get(name)

    def holds_data(self, rec, seen=()):
        if rec["data"]:
            return True
        return any(self.holds_data(b, seen + (rec["name"],))
                   for b in map(self.base, rec["bases"]) if b and b["name"] not in seen)

    def value_struct(self, rec):
        return (rec["tag"] == "struct" and not rec["others_private"]
                and all(a == "public" for _, a, _ in rec["fields"])
                and not any(self.holds_data(b) for b in map(self.base, rec["bases"]) if b))

    def derivations(self):
        """Rule A: (file, line, class, base, base folder, same layer)."""
        out = []
        for rec in self.records.values():
            for b in map(self.base, rec["bases"]):
                if not b or not self.holds_data(b):
                    continue
                same = folder_of(b["file"]) == folder_of(rec["file"])
                if same and b["file"] == rec["file"] and rec["file"].endswith(".cpp"):
                    continue
                out.append((rec["file"], rec["line"], rec["short"], b["short"],
                            folder_of(b["file"]), same))
        return sorted(out)

    def public_data(self):
        """Rule B: (file, line, class, member)."""
        out = []
        for rec in self.records.values():
            if self.value_struct(rec):
                continue
            for name, access, spot in rec["fields"]:
                if access == "public":
                    out.append((spot[0], spot[1], rec["short"], name))
        return sorted(out)

    def chain(self, rec, seen=()):
        """The longest line of project bases from rec, rec first."""
        best = [rec]
        for b in map(self.base, rec["bases"]):
            if b and b["name"] not in seen:
                c = [rec] + self.chain(b, seen + (rec["name"],))
                if len(c) > len(best):
                    best = c
        return best


def check(tree):
    a, b = tree.derivations(), tree.public_data()
    for f, line, cls, base, layer, same in a:
        print("%s:%d: class %s derives from %s (layer %s%s) which holds data"
              % (f, line, cls, base, layer, ", same layer" if same else ""))
    for f, line, cls, member in b:
        print("%s:%d: class %s: public data member %s" % (f, line, cls, member))
    print("derivations from a class that holds data: %d" % len(a))
    print("public data members: %d" % len(b))
    return 1 if a or b else 0


def metrics(tree, test_walks, where=False):
    chains = sorted((tree.chain(r) for r in tree.records.values()), key=len, reverse=True)
    deepest = chains[0] if chains else []
    print("deepest inheritance chain: %d classes (%d derivations): %s"
          % (len(deepest), max(len(deepest) - 1, 0), " : ".join(r["short"] for r in deepest)))
    b = tree.public_data()
    per = collections.Counter(cls for _, _, cls, _ in b)
    print("public data members: %d in %d classes: %s" % (
        len(b), len(per), ", ".join("%s %d" % kv for kv in per.most_common())))
    # A field of a class (not a plain value struct) of another folder, reached
    # from a line of this folder.
    values = {r["name"] for r in tree.records.values() if tree.value_struct(r)}
    field_folder = {r["name"]: folder_of(r["file"]) for r in tree.records.values()}
    for title, want_values in (("fields of another folder's classes", False),
                               ("fields of another folder's plain value structs", True)):
        pairs = collections.Counter()
        written = collections.Counter()
        lines, wlines = set(), set()
        for f, line, cls, field, w in tree.lines:
            here, there = folder_of(f), field_folder.get(cls)
            if not there or here == there or here == "tests" or (cls in values) != want_values:
                continue
            pairs[(here, there, f, line)] = 1
            lines.add((f, line))
            if w:
                written[(here, there, f, line)] = 1
                wlines.add((f, line))
        per_pair = collections.Counter((h, t) for h, t, _, _ in pairs)
        per_pair_w = collections.Counter((h, t) for h, t, _, _ in written)
        print("source lines reaching %s: %d (%d of them write): %s" % (
            title, len(lines), len(wlines),
            ", ".join("%s -> %s %d (%d write)" % (h, t, n, per_pair_w[(h, t)])
                      for (h, t), n in per_pair.most_common())))
        if where:
            for h, t, f, line in sorted(pairs, key=lambda k: (k[2], k[3])):
                print("  %s:%d: %s -> %s%s" % (f, line, h, t,
                                             " (writes)" if (h, t, f, line) in written else ""))
    if test_walks is not None:
        public = {(c, m) for _, _, c, m in b}
        touched = set()
        for _, w in test_walks:
            for f, _, fid, _ in w.accesses:
                target = w.fields.get(fid)
                if target and folder_of(f) == "tests":
                    short = target[0].rsplit("::", 1)[-1]
                    if (short, target[1]) in public:
                        touched.add((short, target[1]))
        print("public data members the unit tests touch: %d of %d" % (len(touched), len(public)))


def unseen(tree, files):
    """Class definitions a plain search finds that the dump did not show
    (declared outside namespace trailmarker): worth a look, since the rules
    see only what is dumped."""
    seen = {(r["file"], r["short"]) for r in tree.records.values()}
    pattern = re.compile(r"^\s*(?:class|struct)\s+(\w+)(?:\s+final)?\s*(?::(?!:)[^;{()]*)?\{")
    out = []
    for f in files:
        if folder_of(f) not in LAYERS:
            continue
        for n, text in enumerate(open(os.path.join(ROOT, f), errors="replace"), 1):
            m = pattern.match(text)
            if m and (os.path.normpath(f), m.group(1)) not in seen:
                out.append("%s:%d: class %s not seen in namespace trailmarker" % (f, n, m.group(1)))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    mode = ap.add_mutually_exclusive_group()
    mode.add_argument("--check", action="store_true", help="report the rules' violations (default)")
    mode.add_argument("--metrics", action="store_true", help="print the counts")
    ap.add_argument("--tests", action="store_true", help="with --metrics: the tests' reach too")
    ap.add_argument("--where", action="store_true",
                    help="with --metrics: list each line that reaches another folder's fields")
    ap.add_argument("-j", type=int, default=8)
    args = ap.parse_args()
    files = source_files(False)
    walks = gather(files, args.j)
    tree = Tree(walks)
    for line in unseen(tree, files):
        print(line, file=sys.stderr)
    if args.metrics:
        tests = gather([f for f in source_files(True) if f not in files], args.j) \
            if args.tests else None
        metrics(tree, tests, args.where)
        return 0
    return check(tree)


if __name__ == "__main__":
    sys.exit(main())
