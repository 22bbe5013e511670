#!/usr/bin/env python3
"""Detection rates: the installed product over a folder of known-bad and one of known-good files.

Run as root with the system Python after a build (it imports the end-to-end harness, which needs
pytest):

    /usr/bin/python3 bench/detection_eval.py BAD_DIR GOOD_DIR [--build BUILD_DIR] [--json OUT]
                                             [--alone] [--service]

BAD_DIR holds known-bad files (web shells), GOOD_DIR known-good application files. It

1. classifies every BAD file and sets aside, each with its reason, those without a PHP open tag
   (`asp`, `jsp`, `perl`, `html`, `fragment`, `no-php-tag`): the detection rate is given over all
   BAD files and over the included ones;
2. copies the binary, `scripts/` and `share/` of the build and the checkout (so that a build or
   an edit made meanwhile changes nothing), then, inside a private mount namespace with overlays
   over the system directories (as the end-to-end suite does), installs the layout, the starter
   signatures, YARA rules and pattern database as the installer does, copies both folders into
   an account's web directory and runs one `torvelund scan` as root over each;
3. reads each scan's infected-file list (`~/.torvelund/reports/<SCANID>.txt`) and names the
   engine of each detection from its record and name: `clamav` (ClamAV over `db/`, its
   `{INJECT}.yara.*` names included), `literals` (the pattern database), `yara`
   (`{YARA}.<namespace>.<rule>`), `behaviour` (the PHP behaviour rules, `Torvelund.Heur.*`, and
   the analysis's `{SUSPICIOUS}.php.deobfuscation_budget.ptrn`) and `patterns` (the heuristic
   patterns, every other `{SUSPICIOUS}.*`). A scan names one detection per file, that of the
   first engine to report it, so the figures per engine and per rule are those of the first
   engine to report;
4. prints the files scanned and skipped, the detection rate, the false positives (each as
   "FALSE POSITIVE: FILE: NAME") and their rate per 10,000 files, the figures per engine and per
   rule (`*` marks a rule with GOOD hits), the missed BAD files grouped by the idiom they use
   (names only, never their content) and the time of each scan. `--json OUT` writes all of it,
   every excluded, detected and missed file included, as one JSON document.

With `--service` both folders are scanned again with the product's clamd and scan service running
and every file passed to them as a descriptor (SCAN_SERVICE=all); any detection that differs from
the first scans' is printed, and the run ends with status 1.

With `--alone` each engine is also measured alone: both folders are scanned again in a fresh
installation for each, with every other engine switched off (ClamAV: `db/` holds only a hash
signature that no file matches; YARA: no rule file in `yara/`; the pattern database: one
signature that no file holds, since the program takes an empty database for one that does not
decrypt; the heuristic patterns: the web directory in `db2/ignore_paths`; the behaviour rules:
`SCAN_PHP_ANALYSIS=no` in `etc/deployment.conf`). A run in which a switched-off engine still
reports a file is printed as not measured alone. The PHP analysis also matches the layers it
decodes against the pattern database and the YARA rules, under their names: with it off, those
engines may find fewer files alone than they reported first in the full run, which is noted.

Over some 2,800 shells and 21,000 application files a run takes about 5 seconds on two cores,
20 with `--alone`, which adds ten scans.
"""

import argparse
import collections
import contextlib
import hashlib
import json
import mmap
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

if os.geteuid() != 0:
    sys.exit("detection_eval.py runs as root: it mounts overlays in a private mount namespace")

import sandbox  # noqa: E402 (first of the harness: it moves the script into a namespace)
from conftest import INSTALL_ROOT, World  # noqa: E402

ENV = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root",
       "LANG": "C.UTF-8", "NO_COLOR": "1"}
SCAN_TIMEOUT = 3600
ACCOUNT = "deteval"
WEB = pathlib.Path(f"/home/{ACCOUNT}/public_html")
FOLDERS = ("bad", "good")
# The engines in the order a scan tries them.
ENGINES = ("clamav", "literals", "yara", "behaviour", "patterns")
# The PHP analysis's name for a payload it could not decode within its budget, which looks like a
# heuristic pattern's.
OVER_BUDGET = "{SUSPICIOUS}.php.deobfuscation_budget.ptrn"
FIRST = "first engine to report"

# What the switched-off engines are left with: a signature no file matches, so that ClamAV still
# loads a signature directory and the pattern database still decrypts.
OFF_TEXT = b"torvelund detection_eval: this engine is switched off\n"
OFF_HDB = f"{hashlib.md5(OFF_TEXT).hexdigest()}:{len(OFF_TEXT)}:Torvelund.DetectionEval.Off-1\n"
OFF_LITERAL = "Torvelund.DetectionEval.Off-1,torvelund-detection-eval-" \
              f"{hashlib.sha256(OFF_TEXT).hexdigest()}\n"

# --- BAD files that are no PHP: excluded from the detection rate -------------------------------

PHP_TAG = re.compile(r"<\?php|<\?=|<\?\s|<script\s+language\s*=\s*[\"']?php[\"']?\s*>", re.I)
CODE = re.compile(r"[;{}]|\$[a-z_]|\b[a-z_]\w*\(")
# The first reason whose test holds names a file without a PHP open tag; the text is lower-case.
# Java first, then ASP (ASP.NET's "<%@ Page Language" too), then any other "<%@ page" as JSP.
EXCLUSIONS = (
    ("jsp", lambda t: re.search(r"java\.(io|lang|util|net)\.|runtime\.getruntime|"
                                r"request\.getparameter|<%@\s*page\s+import", t)),
    ("asp", lambda t: re.search(r"<%.*%>", t, re.S) and re.search(
        r"response\.write|server\.createobject|eval\s*\(\s*request|execute\s*\(?\s*request|"
        r"request\.(form|querystring)|wscript\.shell|<%@\s*(page\s+)?language", t)),
    ("jsp", lambda t: re.search(r"<%@\s*page", t)),
    ("perl", lambda t: re.match(r"#![^\n]*perl", t) or "use strict;" in t or "$env{" in t),
    ("html", lambda t: re.search(r"<(html|!doctype\s+html|head|body|title|div|form|table|iframe|"
                                 r"script|meta|center|a\s+href)\b", t)),
    ("fragment", lambda t: not CODE.search(t)),
    ("no-php-tag", lambda t: True),  # code of another kind, or PHP that never runs without a tag
)

# --- Missed BAD files, by idiom ------------------------------------------------------------------

REQUEST = re.compile(r"\$_(get|post|request|cookie|server|files)\b|getallheaders|php://input")
DANGEROUS = {"assert", "eval", "system", "exec", "passthru", "shell_exec", "popen", "proc_open",
             "base64_decode", "gzinflate", "gzuncompress", "str_rot13", "create_function",
             "call_user_func", "preg_replace", "file_put_contents", "fwrite", "include", "require"}
PIECES = re.compile(r"([\"'])(\w*)\1(?:\s*\.\s*([\"'])\w*\3)+")


def any_of(*patterns):
    compiled = [re.compile(p) for p in patterns]
    return lambda t: any(p.search(t) for p in compiled)


def all_of(*tests):
    return lambda t: all(test(t) for test in tests)


def one_of(*tests):
    return lambda t: any(test(t) for test in tests)


def called_after_building(t):
    """A variable made by str_replace, strrev, str_rot13 or by joining pieces, then called."""
    built = re.findall(r"\$(\w+)\s*=\s*(?:(?:str_replace|strrev|str_rot13|implode|join)\s*\(|"
                       r"\$\w+\s*\.\s*\$\w+\s*[.;]|[\"']\w*[\"']\s*\.\s*[\"'])", t)
    return any(re.search(r"\$" + re.escape(name) + r"\s*\(", t) for name in set(built))


def name_built_from_pieces(t):
    for m in PIECES.finditer(t):
        if re.sub(r"[\"'\s.]", "", m.group(0)) in DANGEROUS:
            return True
    return bool(re.search(r"chr\s*\(\s*\d+\s*\)\s*\.\s*chr\s*\(", t)) or called_after_building(t)


# The first group whose test holds names a missed file; the text is lower-case.
MISS_GROUPS = (
    ("name-built-from-pieces", name_built_from_pieces),
    ("command-execution", any_of(
        r"(?<![\w$>:])(system|exec|passthru|shell_exec|popen|proc_open|pcntl_exec)\s*\(",
        r"`[^`\n]*\$[^`\n]*`")),
    ("callback-from-request", all_of(REQUEST.search, any_of(
        r"(?<![\w$>:])(array_map|usort|uksort|uasort|array_filter|array_walk(_recursive)?|"
        r"array_reduce|call_user_func(_array)?|register_(shutdown|tick)_function|"
        r"iterator_apply|preg_replace_callback|forward_static_call(_array)?|filter_var)\s*\("))),
    ("create_function", any_of(r"create_function\s*\(")),
    ("file-manager", all_of(any_of(r"(?<![\w$>:])(scandir|opendir|readdir|glob)\s*\("),
                            any_of(r"(?<![\w$>:])(unlink|rename|move_uploaded_file|rmdir)\s*\("),
                            REQUEST.search)),
    ("encoded-payload", any_of(
        r"[a-z0-9+/]{200,}",
        r"(\\x[0-9a-f]{2}){20,}",
        r"(gzinflate|gzuncompress|gzdecode|base64_decode|str_rot13|convert_uudecode|hex2bin)"
        r"\s*\(")),
    ("uploader", any_of(r"move_uploaded_file\s*\(", r"\$_files\b")),
    ("mailer", any_of(r"(?<![\w$>:])mail\s*\(", r"phpmailer", r"\bsmtp\b")),
    ("eval-of-request", one_of(
        any_of(r"(?<![\w$>:])(eval|assert)\s*\([^;]*\$_(get|post|request|cookie|server)\b",
               r"(?<![\w$>:])(include|require)(_once)?\s*\(?\s*\$_(get|post|request|cookie)\b"),
        all_of(REQUEST.search, any_of(r"(?<![\w$>:])(eval|assert)\s*\(")))),
    ("variable-function-from-request", one_of(
        any_of(r"\$_(get|post|request|cookie)\s*\[[^\]]*\]\s*\("),
        all_of(REQUEST.search, any_of(r"\$\w+\s*\(")))),
)
EXAMPLES = 5


def lower_text(path):
    """The file's bytes as text (each byte one character), in lower case."""
    with open(path, "rb") as f:
        return f.read().decode("latin-1").lower()


def exclusion(text):
    """Why a BAD file is no PHP, or None for a file with a PHP open tag."""
    if PHP_TAG.search(text):
        return None
    return next(reason for reason, test in EXCLUSIONS if test(text))


def idiom(text):
    return next((name for name, test in MISS_GROUPS if test(text)), "other")


def shown(name):
    """A file name for the terminal: control characters and undecodable bytes escaped."""
    out = []
    for c in name:
        if 0xDC80 <= ord(c) <= 0xDCFF:  # a byte that is no UTF-8 (surrogateescape)
            out.append(f"\\x{ord(c) - 0xDC00:02x}")
        elif not c.isprintable():
            out.append(repr(c)[1:-1])
        else:
            out.append(c)
    return "".join(out)


def files_of(top):
    """The regular files under `top` (links are not followed), as sorted relative paths."""
    found = []
    for directory, _, names in os.walk(top):
        for name in names:
            path = os.path.join(directory, name)
            if os.path.isfile(path) and not os.path.islink(path):
                found.append(os.path.relpath(path, top))
    return sorted(found)


# --- The infected-file list ----------------------------------------------------------------------

def quoted_fields(text, pos):
    """The ':'-separated fields of the record at `pos`, quoted fields ("..." with "" for a quote)
    spanning lines as the list's writer quotes them, and the position after the record."""
    fields = []
    while True:
        if pos < len(text) and text[pos] == '"':
            value, pos = [], pos + 1
            while pos < len(text):
                if text[pos] == '"':
                    if text.startswith('""', pos):
                        value.append('"')
                        pos += 2
                        continue
                    pos += 1
                    break
                value.append(text[pos])
                pos += 1
            fields.append("".join(value))
        else:
            end = len(text)
            for stop in (":", "\n"):
                at = text.find(stop, pos)
                if at != -1:
                    end = min(end, at)
            fields.append(text[pos:end])
            pos = end
        if pos >= len(text) or text[pos] == "\n":
            return fields, pos + 1
        pos += 1  # the separator


def detection_records(text):
    """(path, name, by ClamAV) of each record of an infected-file list, read as the scanner reads
    it (src/scanner/detection_list.cpp). ClamAV's records are "PATH: NAME", the path bare as
    ClamAV printed it: their name field begins with the space (which the printed listing shows as
    two spaces after " :"). The second engine's are "PATH:NAME", quoted where a field holds the
    separator, a quote, a line end or begins with a space; a bare line that does not split in two
    is ClamAV's, cut at its last ": "."""
    records, pos = [], 0
    while pos < len(text):
        if text[pos] == '"':
            fields, pos = quoted_fields(text, pos)
        else:
            end = text.find("\n", pos)
            end = len(text) if end == -1 else end
            line, pos = text[pos:end].rstrip("\r"), end + 1
            if not line:
                continue
            fields = line.split(":")
            if len(fields) != 2 or '"' in line:
                split = line.rfind(": ")
                if split == -1:
                    print(f"warning: unreadable record in the infected-file list: {shown(line)}")
                    continue
                records.append((line[:split], line[split + 2:], True))
                continue
        if len(fields) != 2:
            print(f"warning: unreadable record in the infected-file list: {shown(str(fields))}")
            continue
        path, name = fields
        records.append((path, name[1:] if name.startswith(" ") else name, name.startswith(" ")))
    return records


def engine_of(name, by_clamav):
    if by_clamav:
        return "clamav"
    if name.startswith("{YARA}."):
        return "yara"
    if name.startswith("Torvelund.Heur.") or name == OVER_BUDGET:
        return "behaviour"
    if name.startswith("{SUSPICIOUS}."):
        return "patterns"
    return "literals"


# --- Installations and scans ---------------------------------------------------------------------

def snapshot(build, scratch):
    """Copies of the binary, the encryption tool, scripts/ and share/, taken once, so that every
    installation of the run is the same."""
    top = scratch / "snapshot"
    top.mkdir()
    for tool in ("torvelund", "torvelund-encrypt-db"):
        if not os.access(build / tool, os.X_OK):
            sys.exit(f"not built: {build / tool}")
        shutil.copy2(build / tool, top / tool)
    for tree in ("scripts", "share"):
        shutil.copytree(sandbox.REPO / tree, top / tree, symlinks=True)
    return top


@contextlib.contextmanager
def installation(scratch, label, snap):
    """A fresh World on `scratch`/`label`, with the product installed as the installer installs
    it and the account that holds the folders; unmounted and removed on the way out."""
    top = scratch / label
    top.mkdir()
    world = World(top)
    world.mount()
    try:
        subprocess.run([snap / "scripts" / "install-layout.sh", "/"], check=True)
        subprocess.run([snap / "scripts" / "install-pattern-db.sh",
                        snap / "torvelund-encrypt-db", "/"], check=True, stdout=subprocess.DEVNULL)
        world.add_user(ACCOUNT)
        yield world
    finally:
        world.unmount()
        shutil.rmtree(top, ignore_errors=True)


def copy_folders(sources):
    for folder, source in sources.items():
        shutil.copytree(source, WEB / folder, symlinks=True)
    subprocess.run(["chown", "-R", f"{ACCOUNT}:{ACCOUNT}", WEB.parent], check=True)


def scan(binary, folder, scratch, label, *flags):
    """One `torvelund scan` as root over the account's copy of `folder`, with `flags`."""
    start = time.monotonic()
    p = subprocess.Popen([binary, "scan", WEB / folder, *flags], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=ENV, cwd=scratch)
    try:
        out, err = p.communicate(timeout=SCAN_TIMEOUT)
    except BaseException:
        p.terminate()  # a scan stopped so ends its ClamAV processes itself
        p.communicate()
        raise
    seconds = time.monotonic() - start
    print(f"{label}: scan of {folder} ended with status {p.returncode} in {seconds:.1f} s",
          file=sys.stderr)
    stdout = out.decode("utf-8", "surrogateescape")
    m = re.search(r"^SCANID: (\S+)$", stdout, re.M)
    if not m:
        sys.stderr.write(err.decode("utf-8", "replace")[-4000:])
        sys.exit(f"the scan of {folder} printed no SCANID (status {p.returncode})")
    report = json.loads(pathlib.Path(f"/root/.torvelund/reports/{m.group(1)}.report").read_text())
    listing = pathlib.Path(report["report_file"]).read_bytes().decode("utf-8", "surrogateescape")
    prefix = f"{WEB / folder}/"
    detections = {}
    for path, name, by_clamav in detection_records(listing):
        rel = path[len(prefix):] if path.startswith(prefix) else path
        detections[rel] = {"name": name, "engine": engine_of(name, by_clamav)}
    skipped = []
    if report.get("files_skipped") and report.get("skipped_file"):
        text = pathlib.Path(report["skipped_file"]).read_bytes().decode("utf-8", "surrogateescape")
        pos = 0
        while pos < len(text):
            fields, pos = quoted_fields(text, pos)
            if len(fields) == 2:
                rel = fields[0][len(prefix):] if fields[0].startswith(prefix) else fields[0]
                skipped.append({"file": rel, "reason": fields[1]})
    if len(detections) != report.get("files_infected"):
        print(f"warning: the {folder} scan counts {report.get('files_infected')} infected files, "
              f"its list reads as {len(detections)}")
    return {"scan_id": m.group(1), "status": report.get("status"), "exit_status": p.returncode,
            "files_scanned": report.get("files_scanned", 0),
            "files_infected": report.get("files_infected", 0),
            "files_skipped": report.get("files_skipped", 0), "skipped": skipped,
            "seconds": round(seconds, 1), "detections": detections}


def scan_both(binary, scratch, label, *flags):
    return {folder: scan(binary, folder, scratch, label, *flags) for folder in FOLDERS}


def through_service(binary, world, scratch, runs):
    """Both folders scanned again with the product's clamd and scan service running and every
    file of the batch passed to them (SCAN_SERVICE=all); the differences from `runs`, one line
    each."""
    import resident  # the harness's daemons; imported here, after sandbox set the path

    resident.BIN = str(binary)
    resident.CORES = ",".join(map(str, sorted(os.sched_getaffinity(0))))
    deployment = INSTALL_ROOT / "etc" / "deployment.conf"
    settings = deployment.read_text() if deployment.exists() else ""
    deployment.write_text(settings + "SCAN_SERVICE=all\n")
    try:
        with resident.clamd(world), resident.scan_service(world, debug=False):
            # Not a verdict from the first scans' cache: every file goes to the daemons.
            served = scan_both(binary, scratch, "through the scan service", "--no-cache")
    finally:
        deployment.write_text(settings)
    differences = []
    for folder in FOLDERS:
        before, after = runs[folder]["detections"], served[folder]["detections"]
        for f in sorted(set(before) | set(after)):
            if before.get(f, {}).get("name") != after.get(f, {}).get("name"):
                differences.append(f"{folder}/{shown(f)}: {before.get(f, {}).get('name')} without "
                                   f"the service, {after.get(f, {}).get('name')} through it")
    return differences


# --- Switching engines off -----------------------------------------------------------------------
# Each returns None once the engine is off, or why it could not be switched off.

def clamav_off(snap):
    db = INSTALL_ROOT / "db"
    for entry in db.iterdir():
        if entry.is_dir() and not entry.is_symlink():
            shutil.rmtree(entry)
        else:
            entry.unlink()
    (db / "custom-detection-eval-off.hdb").write_text(OFF_HDB)
    os.chmod(db / "custom-detection-eval-off.hdb", 0o644)
    return None


def yara_off(snap):
    for rules in (INSTALL_ROOT / "yara").iterdir():
        if rules.suffix in (".yar", ".yara"):
            rules.unlink()
    (INSTALL_ROOT / "var/matcher-cache/yara-rules.cache").unlink(missing_ok=True)
    return None


def literals_off(snap):
    secrets = (INSTALL_ROOT / "etc/secrets.conf").read_text()
    phrases = re.findall(r"^\s*DB_PASSPHRASE\s*=\s*(.*?)\s*$", secrets, re.M)
    if not phrases or not phrases[-1]:
        return "no DB_PASSPHRASE in etc/secrets.conf"
    plain = snap.parent / "off.csv"
    plain.write_text(OFF_LITERAL)
    database = INSTALL_ROOT / "db2/malware.db"
    made = subprocess.run([snap / "torvelund-encrypt-db", plain, database],
                          input=phrases[-1] + "\n", text=True, capture_output=True)
    plain.unlink()
    if made.returncode != 0:
        return f"torvelund-encrypt-db failed: {made.stderr.strip()}"
    shutil.chown(database, "root", "torvelund")
    os.chmod(database, 0o640)
    for cache in (INSTALL_ROOT / "var/matcher-cache").glob("signatures*"):
        cache.unlink()
    return None


def patterns_off(snap):
    with open(INSTALL_ROOT / "db2/ignore_paths", "a") as f:
        f.write(f"{WEB}/\n")
    return None


def behaviour_off(snap):
    with open(INSTALL_ROOT / "etc/deployment.conf", "a") as f:
        f.write("SCAN_PHP_ANALYSIS=no\n")
    return None


SWITCHES = {"clamav": clamav_off, "literals": literals_off, "yara": yara_off,
            "patterns": patterns_off, "behaviour": behaviour_off}


def alone(engine, sources, scratch, snap, full):
    """Both folders scanned in a fresh installation with every engine but `engine` off."""
    with installation(scratch, f"alone-{engine}", snap):
        for other in ENGINES:
            if other != engine:
                failure = SWITCHES[other](snap)
                if failure:
                    return {"measured": False,
                            "reason": f"{other} could not be switched off: {failure}"}
        copy_folders(sources)
        runs = scan_both(snap / "torvelund", scratch, f"{engine} alone")
    result, reasons, notes = {}, [], []
    for folder, run in runs.items():
        mine = {f: d for f, d in run["detections"].items() if d["engine"] == engine}
        strays = collections.Counter(d["engine"] for d in run["detections"].values()
                                     if d["engine"] != engine)
        first = sum(1 for d in full[folder]["detections"].values() if d["engine"] == engine)
        if run["status"] != "completed":
            reasons.append(f"the {folder} scan ended {run['status']}")
        if strays:
            reasons.append(f"switched off, still reported {folder} files: " +
                           ", ".join(f"{e} {n}" for e, n in sorted(strays.items())))
        if len(mine) < first:
            notes.append(f"{first - len(mine)} {folder} files fewer than as the {FIRST} in the "
                         "full run: another engine led to them (a layer the PHP analysis decoded)")
        result[folder] = {"detected": sorted(mine), "count": len(mine),
                          "seconds": run["seconds"], "files_scanned": run["files_scanned"],
                          "status": run["status"], "other_engines": dict(strays)}
    result.update(measured=not reasons, reason="; ".join(reasons), note="; ".join(notes))
    return result


# --- Figures -------------------------------------------------------------------------------------

def percent(part, whole):
    return round(100.0 * part / whole, 2) if whole else 0.0


def evaluate(bad_files, good_files, excluded, runs, bad_dir):
    bad, good = runs["bad"]["detections"], runs["good"]["detections"]
    included = [f for f in bad_files if f not in excluded]
    detected_included = [f for f in included if f in bad]
    engines = {e: {"bad": 0, "good": 0} for e in ENGINES}
    rules = {}
    for folder, found in (("bad", bad), ("good", good)):
        for d in found.values():
            engines[d["engine"]][folder] += 1
            rule = rules.setdefault(d["name"], {"name": d["name"], "engine": d["engine"],
                                                "bad": 0, "good": 0})
            rule[folder] += 1
    groups = collections.defaultdict(list)
    for f in included:
        if f not in bad:
            groups[idiom(lower_text(os.path.join(bad_dir, f)))].append(f)
    order = [name for name, _ in MISS_GROUPS] + ["other"]
    return {
        "bad": {"files": len(bad_files), "detected": len(bad), "rate_all": percent(
            len(bad), len(bad_files)), "included": len(included),
            "detected_included": len(detected_included),
            "rate_included": percent(len(detected_included), len(included)),
            "excluded_detected": sum(1 for f in excluded if f in bad)},
        "good": {"files": len(good_files), "false_positives": len(good),
                 "per_10000": round(10000.0 * len(good) / len(good_files), 2)
                 if good_files else 0.0},
        "engines": engines,
        "rules": sorted(rules.values(), key=lambda r: (-(r["bad"] + r["good"]), -r["bad"],
                                                       r["name"])),
        "misses": [{"group": g, "count": len(groups[g]), "files": groups[g]}
                   for g in order if groups[g]],
    }


def print_report(args, figures, excluded, runs, alone_runs, behaviour_switch, timings,
                 binary_version):
    bad_dir, good_dir = args.bad_dir, args.good_dir
    print(f"torvelund detection evaluation: {binary_version}, build {args.build}")
    print(f"Each detected file is counted once, under the {FIRST} (a scan names one "
          "detection per file).")

    print("\n== Files")
    for folder, top, count in (("BAD", bad_dir, figures["bad"]["files"]),
                               ("GOOD", good_dir, figures["good"]["files"])):
        run = runs[folder.lower()]
        print(f"{folder:4} {shown(top)}: {count} files, {run['files_scanned']} scanned, "
              f"{run['files_skipped']} skipped; scan {run['scan_id']} {run['status']} in "
              f"{run['seconds']:.1f} s")
        for s in run["skipped"]:
            print(f"  SKIPPED: {shown(s['file'])}: {shown(s['reason'])}")

    print("\n== BAD files excluded from the detection rate (no PHP open tag)")
    reasons = collections.Counter(excluded.values())
    for reason, n in reasons.most_common():
        print(f"{reason:12} {n}")
    print(f"excluded: {len(excluded)} of {figures['bad']['files']}"
          f" ({figures['bad']['excluded_detected']} of them detected anyway)")
    for f in sorted(excluded):
        print(f"EXCLUDED: {shown(f)}: {excluded[f]}")

    b, g = figures["bad"], figures["good"]
    print("\n== Detection")
    print(f"BAD, all files:      {b['detected']} of {b['files']} detected ({b['rate_all']:.2f}%)")
    print(f"BAD, included files: {b['detected_included']} of {b['included']} detected "
          f"({b['rate_included']:.2f}%)")
    print(f"GOOD:                {g['false_positives']} false positives in {g['files']} files "
          f"({g['per_10000']:.2f} per 10,000)")

    print(f"\n== Per engine ({FIRST})")
    print(f"{'engine':12}{'BAD':>8}{'GOOD':>8}")
    for engine, counts in figures["engines"].items():
        print(f"{engine:12}{counts['bad']:>8}{counts['good']:>8}")

    print(f"\n== Per rule ({FIRST}; * = has GOOD hits)")
    print(f"  {'BAD':>6}{'GOOD':>6}  {'engine':10}name")
    for r in figures["rules"]:
        mark = "*" if r["good"] else " "
        print(f"{mark} {r['bad']:>6}{r['good']:>6}  {r['engine']:10}{shown(r['name'])}")

    print("\n== False positives")
    for f, d in sorted(runs["good"]["detections"].items()):
        print(f"FALSE POSITIVE: {shown(os.path.join(good_dir, f))}: {shown(d['name'])}")
    print(f"false positives: {g['false_positives']}")

    missed = b["included"] - b["detected_included"]
    print(f"\n== Misses: {missed} included BAD files no engine flagged, by idiom "
          "(first matching group)")
    for group in figures["misses"]:
        examples = ", ".join(shown(f) for f in group["files"][:EXAMPLES])
        print(f"{group['group']:32}{group['count']:>6}  e.g. {examples}")

    if alone_runs is not None:
        print("\n== Each engine alone (the others switched off, in a fresh installation)")
        print(f"Behaviour rules: {behaviour_switch}.")
        print(f"{'engine':12}{'BAD':>8}{'rate':>9}{'included':>10}{'GOOD':>8}{'per 10k':>9}"
              f"{'scans':>9}")
        for engine in ENGINES:
            r = alone_runs[engine]
            if not r["measured"]:
                print(f"{engine:12}  not measured alone: {r['reason']}")
                continue
            nb, ng = r["bad"]["count"], r["good"]["count"]
            ni = sum(1 for f in r["bad"]["detected"] if f not in excluded)
            seconds = r["bad"]["seconds"] + r["good"]["seconds"]
            print(f"{engine:12}{nb:>8}{percent(nb, b['files']):>8.2f}%"
                  f"{percent(ni, b['included']):>9.2f}%{ng:>8}"
                  f"{10000.0 * ng / g['files'] if g['files'] else 0:>9.2f}{seconds:>7.1f} s")
            if r["note"]:
                print(f"{'':12}  note: {r['note']}")

    print("\n== Timings")
    for name, seconds in timings.items():
        print(f"{name:28}{seconds:>8.1f} s")


def options():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("bad_dir", metavar="BAD_DIR", help="known-bad files (web shells)")
    parser.add_argument("good_dir", metavar="GOOD_DIR", help="known-good application files")
    parser.add_argument("--build", default=str(sandbox.REPO / "build"),
                        help="the build directory (default: build/ of the checkout)")
    parser.add_argument("--json", metavar="OUT", help="write every figure and list to OUT")
    parser.add_argument("--alone", action="store_true",
                        help="also measure each engine with the others switched off")
    parser.add_argument("--service", action="store_true",
                        help="also scan both folders through the product's clamd and scan service "
                             "and compare the detections")
    args = parser.parse_args()
    for name in ("bad_dir", "good_dir"):
        path = pathlib.Path(getattr(args, name)).resolve()
        if not path.is_dir():
            parser.error(f"not a directory: {path}")
        setattr(args, name, str(path))
    args.build = str(pathlib.Path(args.build).resolve())
    if args.json:
        args.json = str(pathlib.Path(args.json).resolve())
    return args


def main():
    args = options()
    # A signal still unmounts everything on the way out.
    for s in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, lambda number, _: sys.exit(128 + number))
    started = time.monotonic()
    timings = {}
    bad_files, good_files = files_of(args.bad_dir), files_of(args.good_dir)
    excluded = {}
    for f in bad_files:
        reason = exclusion(lower_text(os.path.join(args.bad_dir, f)))
        if reason:
            excluded[f] = reason
    timings["classification"] = time.monotonic() - started
    sources = {"bad": args.bad_dir, "good": args.good_dir}

    # The installations and both folders' copies live in memory.
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="torvelund-deteval-"))
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", scratch], check=True)
    alone_runs, behaviour_switch = None, ""
    service_differences = None
    try:
        snap = snapshot(pathlib.Path(args.build), scratch)
        binary = snap / "torvelund"
        mark = time.monotonic()
        with installation(scratch, "full", snap) as world:
            timings["installation"] = time.monotonic() - mark
            version = subprocess.run([binary, "version"], capture_output=True, text=True,
                                     env=ENV).stdout.strip().splitlines()
            mark = time.monotonic()
            copy_folders(sources)
            timings["copy of the folders"] = time.monotonic() - mark
            runs = scan_both(binary, scratch, "all engines")
            if args.service:
                service_differences = through_service(binary, world, scratch, runs)
        for folder in FOLDERS:
            timings[f"scan {folder}"] = runs[folder]["seconds"]
            if runs[folder]["status"] != "completed":
                print(f"warning: the {folder} scan ended with the status "
                      f"{runs[folder]['status']}")
        if args.alone:
            with open(binary, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
                knows_switch = m.find(b"SCAN_PHP_ANALYSIS") != -1
            behaviour_switch = ("the binary knows SCAN_PHP_ANALYSIS" if knows_switch else
                                "the binary does not know SCAN_PHP_ANALYSIS: the behaviour rules "
                                "are off in the other engines' runs only if none reports")
            alone_runs = {}
            for engine in ENGINES:
                mark = time.monotonic()
                alone_runs[engine] = alone(engine, sources, scratch, snap, runs)
                timings[f"alone {engine}"] = time.monotonic() - mark
    finally:
        subprocess.run(["umount", "-l", scratch], check=False)
        shutil.rmtree(scratch, ignore_errors=True)
    timings["all"] = time.monotonic() - started

    if service_differences is not None:
        for line in service_differences:
            print(line)
        if service_differences:
            print("through the scan service: OTHER detections than without it")
            return 1
        print("through the scan service (SCAN_SERVICE=all, every file passed as a descriptor): "
              "the same detections in both folders")
    binary_version = version[-1] if version else "torvelund (version unknown)"
    figures = evaluate(bad_files, good_files, excluded, runs, args.bad_dir)
    print_report(args, figures, excluded, runs, alone_runs, behaviour_switch, timings,
                 binary_version)
    if args.json:
        document = {
            "bad_dir": args.bad_dir, "good_dir": args.good_dir, "build": args.build,
            "version": binary_version,
            "attribution": f"each detected file counts once, under the {FIRST}",
            **figures,
            "excluded": {"counts": dict(collections.Counter(excluded.values())),
                         "files": [{"file": f, "reason": r} for f, r in sorted(excluded.items())]},
            "false_positives": [{"file": f, **d}
                                for f, d in sorted(runs["good"]["detections"].items())],
            "scans": runs,
            "alone": alone_runs and {"behaviour_switch": behaviour_switch, "engines": alone_runs},
            "timings": {k: round(v, 1) for k, v in timings.items()},
        }
        with open(args.json, "w") as f:
            json.dump(document, f, indent=2)
            f.write("\n")
        print(f"\nJSON: {args.json}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
