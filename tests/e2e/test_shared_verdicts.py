"""Scans of many files: each distinct content scanned once, and root's cache of clean verdicts."""

import json
import os
import re
import stat
import subprocess

import resident
from conftest import INSTALL_ROOT
from test_signature_set import install_pattern_db

REPORTS = "/root/.torvelund/reports"
CACHE = INSTALL_ROOT / "var/verdict-cache"
MARKER = "torvelund-sample-marker"  # the starter body signature: Torvelund.Sample.Marker-1
UPLOADER = '<?php move_uploaded_file($_FILES["f"]["tmp_name"],$_GET["t"]);?>'
CLEAN = "<?php\n// Silence is golden.\n"


def scan(installed, *args, **kw):
    r = installed.run("scan", *args, **kw)
    assert r.status == 0, r.stderr
    sid = re.search(r"^SCANID: (\S+)$", r.stdout, re.M).group(1)
    home = kw.get("user", (0, 0, "/root"))[2]
    reports = f"{home}/.torvelund/reports"
    with open(f"{reports}/{sid}.report", encoding="utf-8") as f:
        report = json.load(f)
    with open(f"{reports}/{sid}.txt", "rb") as f:
        return r, report, f.read().decode()


def counts(report):
    return report.get("files_from_cache", 0), report.get("files_shared", 0)


def sites(installed, count, files):
    """`count` sites holding the same `files` (name -> content)."""
    top = installed.scratch / "home"
    for n in range(count):
        for name, content in files.items():
            installed.write(top / f"site{n}" / name, content)
    return top


def test_copies_are_scanned_once_and_each_reported_under_its_own_path(installed):
    top = sites(installed, 3, {"index.php": CLEAN, "wp/up.php": UPLOADER,
                               "wp/mark.js": f"// {MARKER}\n"})
    installed.write(top / "site0/other.php", "<?php echo 'mine';\n")
    _, shared, listing = scan(installed, top)
    assert shared["files_scanned"] == 10 and shared["files_infected"] == 6
    # Four of the ten files are scanned (one of each content); six take their verdict.
    assert counts(shared) == (0, 6)
    for n in range(3):
        assert f"{top}/site{n}/wp/mark.js: Torvelund.Sample.Marker-1\n" in listing
        assert f"{top}/site{n}/wp/up.php:{{SUSPICIOUS}}.php.fileupload.ptrn\n" in listing

    installed.write(INSTALL_ROOT / "etc/deployment.conf", "SCAN_SHARING=no\n")
    _, alone, alone_listing = scan(installed, top)
    assert counts(alone) == (0, 0) and alone_listing == listing


def test_the_same_bytes_under_other_names_or_whitelisted_places_keep_their_own_verdicts(installed):
    top = installed.scratch / "home"
    for place in ("a/x.php", "a/x.txt", "b/x.php", "safe/x.php"):
        installed.write(top / place, UPLOADER)
    installed.write(INSTALL_ROOT / "db2/whitelist.db", "/safe/:{SUSPICIOUS}.php.fileupload.ptrn\n")
    _, report, listing = scan(installed, top)
    # The pattern looks at PHP files only, and the whitelist spares /safe/ only.
    assert listing == (f"{top}/a/x.php:{{SUSPICIOUS}}.php.fileupload.ptrn\n"
                       f"{top}/b/x.php:{{SUSPICIOUS}}.php.fileupload.ptrn\n")
    assert counts(report) == (0, 1)


def test_the_cache_judges_unchanged_content_until_a_signature_changes(installed):
    top = sites(installed, 2, {"index.php": CLEAN, "lib.js": "var later = 1;\n",
                               "up.php": UPLOADER})
    _, first, first_listing = scan(installed, top)
    assert counts(first) == (0, 3)
    # Clean contents are kept; found ones are scanned again every time.
    _, second, listing = scan(installed, top)
    assert counts(second) == (4, 1) and listing == first_listing
    mode = os.stat(CACHE)
    assert (mode.st_uid, stat.S_IMODE(mode.st_mode)) == (0, 0o700)
    assert stat.S_IMODE(os.stat(CACHE / "verdicts.db").st_mode) == 0o600

    _, skipped, _ = scan(installed, "--no-cache", top)
    assert counts(skipped) == (0, 3)

    # One new signature file: every kept verdict is void, and the new signature finds its file.
    installed.write(INSTALL_ROOT / "db/custom-later.ndb",
                    "Local.Later-1:0:*:" + b"var later".hex() + "\n")
    r, after, listing = scan(installed, top)
    assert counts(after) == (0, 3)
    assert f"{top}/site1/lib.js: Local.Later-1\n" in listing and after["files_infected"] == 4


def test_a_corrupted_cache_is_rebuilt_and_never_trusted(installed):
    top = sites(installed, 2, {"index.php": CLEAN})
    scan(installed, top)
    (CACHE / "verdicts.db").write_bytes(b"SQLite format 3\0" + os.urandom(4000))
    for name in ("verdicts.db-wal", "verdicts.db-shm"):
        if (CACHE / name).exists():
            (CACHE / name).unlink()
    r, rebuilt, _ = scan(installed, top)
    assert counts(rebuilt) == (0, 1)
    assert any(e.level == "WARN" and "rebuilt" in e.message for e in r.log), r.stderr
    _, again, _ = scan(installed, top)
    assert counts(again) == (2, 0)


def test_an_account_neither_reads_nor_writes_the_cache(installed):
    uid, gid, home = installed.add_user("tenant")
    site = f"{home}/public_html"
    for n in range(2):
        installed.write(f"{site}/{n}/index.php", CLEAN, owner=(uid, gid))
    os.chown(site, uid, gid)
    scan(installed, site)
    db = CACHE / "verdicts.db"
    for action in (["cat", str(db)], ["python3", "-c", f"import sqlite3; sqlite3.connect('{db}').execute('DELETE FROM verdicts')"],
                   ["touch", str(CACHE / "planted")]):
        denied = subprocess.run(["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups",
                                 *action], capture_output=True)
        assert denied.returncode != 0, action
    # The account's own scan shares within its run and takes nothing from root's cache.
    _, own, _ = scan(installed, site, user=(uid, gid, home))
    assert counts(own) == (0, 1)
    _, roots, _ = scan(installed, site)
    assert counts(roots) == (2, 0)


def test_through_the_service_each_content_is_scanned_once_through_the_descriptor_hashed(installed):
    install_pattern_db()
    top = sites(installed, 3, {"index.php": CLEAN, "up.php": UPLOADER,
                               "mark.js": f"// {MARKER}\n"})
    with resident.resident(installed):
        r, shared, listing = scan(installed, top)
        assert resident.service_log(installed).count("Scanned ") == 3
    assert counts(shared) == (0, 6) and shared["files_infected"] == 6
    installed.write(INSTALL_ROOT / "etc/deployment.conf", "SCAN_SHARING=no\n")
    _, alone, alone_listing = scan(installed, top)
    assert alone_listing == listing
