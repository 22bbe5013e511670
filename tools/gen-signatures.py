#!/usr/bin/env python3
"""Generates the installed starter signature files from their plain-text source.

    tools/gen-signatures.py [--check] [SOURCE]

SOURCE (default share/signatures/starter.sigs) holds one signature a line:

    KIND NAME BODY... -- one-line comment

KIND is `ndb` (a ClamAV body signature), `ldb` (a ClamAV logical signature), `hdb` (a ClamAV
MD5 signature of a whole file) or `db2` (a literal of the pattern database). BODY is written as:

- "text": bytes, with the escapes \\" \\\\ \\n \\r \\t \\xHH;
- {N-M}, {-M}, {N-}: a gap of N to M bytes (ndb and ldb only);
- ("a"|"bc"): one of several byte strings (ndb and ldb only);
- for ldb: the logical expression first (0&1, 0&(1|2), ...), then the sub-signatures separated
  by `;`; a sub-signature followed by `::i` ignores case;
- for hdb: the MD5 in hexadecimal and the file size in bytes;
- for db2: one "text", searched byte for byte in the first 100 KiB of a file.

It writes share/db/torvelund-starter.{ndb,ldb,hdb} and share/db2/starter.csv, the files the
installer installs; with --check it writes nothing and fails when they differ from what the source
gives (the test suite runs it so).
"""

import csv
import io
import pathlib
import re
import sys

REPO = pathlib.Path(__file__).resolve().parents[1]
SOURCE = REPO / "share" / "signatures" / "starter.sigs"
OUTPUTS = {
    "ndb": REPO / "share" / "db" / "torvelund-starter.ndb",
    "ldb": REPO / "share" / "db" / "torvelund-starter.ldb",
    "hdb": REPO / "share" / "db" / "torvelund-starter.hdb",
    "db2": REPO / "share" / "db2" / "starter.csv",
}
# Logical signatures need the engine level of ClamAV 0.99 (functionality level 51) or later.
LDB_TARGET = "Engine:51-255,Target:0"
NAME = re.compile(r"^Torvelund\.[A-Z][A-Za-z0-9]*\.[A-Z][A-Za-z0-9]*-[0-9]+$")
TOKEN = re.compile(r'"(?:[^"\\]|\\.)*"|\{[0-9]*-[0-9]*\}|::i|--|[();|]|[^\s"();|]+')
ESCAPE = re.compile(r'\\(x[0-9A-Fa-f]{2}|.)')
SIMPLE_ESCAPES = {'"': '"', "\\": "\\", "n": "\n", "r": "\r", "t": "\t"}


class SourceError(Exception):
    pass


def text_bytes(token):
    def unescape(m):
        e = m.group(1)
        if e[0] == "x" and len(e) == 3:
            return chr(int(e[1:], 16))
        if e not in SIMPLE_ESCAPES:
            raise SourceError(f"unknown escape \\{e}")
        return SIMPLE_ESCAPES[e]
    return ESCAPE.sub(unescape, token[1:-1]).encode("latin-1")


def check_anchors(tokens):
    """ClamAV needs two fixed bytes in a row between any two gaps (an alternative is no anchor),
    and takes no single fixed byte before alternatives."""
    run = best = depth = 0
    for t in tokens + ["{-}"]:
        if t == "(":
            if run == 1 and depth == 0:
                raise SourceError("one fixed byte cannot stand before alternatives; move it into them")
            depth, run = depth + 1, 0
        elif t == ")":
            depth -= 1
        elif t.startswith('"') and depth == 0:
            run += len(text_bytes(t))
            best = max(best, run)
        elif t.startswith("{") or t == "*":
            if best < 2:
                raise SourceError("a part between gaps needs two fixed bytes in a row")
            run = best = 0


def body_hex(tokens):
    """ClamAV's hexadecimal form of a body made of strings, gaps and alternatives."""
    check_anchors(tokens)
    out = []
    i = 0
    while i < len(tokens):
        t = tokens[i]
        if t.startswith('"'):
            out.append(text_bytes(t).hex())
        elif t.startswith("{"):
            out.append(t)
        elif t == "(":
            choices = []
            i += 1
            while tokens[i] != ")":
                if tokens[i] != "|":
                    if not tokens[i].startswith('"'):
                        raise SourceError(f"only strings may be alternatives, not {tokens[i]}")
                    choices.append(text_bytes(tokens[i]).hex())
                i += 1
            for a in choices:
                if any(b != a and b.startswith(a) for b in choices):
                    raise SourceError("an alternative that begins another is never taken")
            out.append("(" + "|".join(choices) + ")")
        else:
            raise SourceError(f"unexpected {t!r} in a body")
        i += 1
    return "".join(out)


def split_line(line):
    tokens = TOKEN.findall(line)
    if "--" not in tokens:
        raise SourceError("no comment (` -- ` and a line saying what the signature catches)")
    cut = tokens.index("--")
    comment = line[line.index(" -- ") + 4:].strip() if " -- " in line else ""
    if not comment:
        raise SourceError("empty comment")
    return tokens[:cut], comment


def generate(source_text):
    """The text of each output file, keyed by kind."""
    lines = {kind: [] for kind in OUTPUTS}
    names = set()
    for number, line in enumerate(source_text.splitlines(), 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        try:
            tokens, _comment = split_line(line)
            if len(tokens) < 3:
                raise SourceError("a signature needs a kind, a name and a body")
            kind, name, body = tokens[0], tokens[1], tokens[2:]
            if not NAME.match(name):
                raise SourceError(f"name {name} is not Torvelund.Family.Variant-N")
            if name in names:
                raise SourceError(f"name {name} given twice")
            names.add(name)
            if kind == "ndb":
                lines[kind].append(f"{name}:0:*:{body_hex(body)}")
            elif kind == "ldb":
                if ";" not in body:
                    raise SourceError("ldb wants a logical expression and sub-signatures")
                cut = body.index(";")
                logic, subsigs, current = "".join(body[:cut]), [], []
                for t in body[cut + 1:] + [";"]:
                    if t == ";":
                        if current:
                            subsigs.append(current)
                        current = []
                    else:
                        current.append(t)
                parts = []
                for sub in subsigs:
                    nocase = sub[-1] == "::i"
                    parts.append(body_hex(sub[:-1] if nocase else sub) + ("::i" if nocase else ""))
                lines[kind].append(";".join([name, LDB_TARGET, logic, *parts]))
            elif kind == "hdb":
                md5, size = body
                if not re.fullmatch(r"[0-9a-f]{32}", md5) or not size.isdigit():
                    raise SourceError("hdb wants an MD5 and a size")
                lines[kind].append(f"{md5}:{size}:{name}")
            elif kind == "db2":
                if len(body) != 1 or not body[0].startswith('"'):
                    raise SourceError("db2 wants one string")
                code = text_bytes(body[0])
                if len(code) < 8:
                    raise SourceError("a pattern database literal needs at least 8 bytes")
                lines[kind].append([name, code.decode("latin-1")])
            else:
                raise SourceError(f"unknown kind {kind}")
        except (SourceError, IndexError, ValueError) as e:
            raise SourceError(f"{SOURCE.name}:{number}: {e}") from None
    texts = {kind: "".join(l + "\n" for l in lines[kind]) for kind in ("ndb", "ldb", "hdb")}
    buffer = io.StringIO()
    csv.writer(buffer, lineterminator="\n").writerows(lines["db2"])
    texts["db2"] = buffer.getvalue()
    return texts


def main(argv):
    check = "--check" in argv
    args = [a for a in argv if a != "--check"]
    source = pathlib.Path(args[0]) if args else SOURCE
    try:
        texts = generate(source.read_text(encoding="utf-8"))
    except SourceError as e:
        print(f"gen-signatures: {e}", file=sys.stderr)
        return 1
    stale = []
    for kind, path in OUTPUTS.items():
        data = texts[kind].encode("latin-1")
        if check:
            if not path.exists() or path.read_bytes() != data:
                stale.append(str(path.relative_to(REPO)))
        else:
            path.write_bytes(data)
    if stale:
        print("gen-signatures: out of date (run tools/gen-signatures.py): " + ", ".join(stale),
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
