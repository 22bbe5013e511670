"""The starter signature set: its generated files, its installation, its samples, and who may read
the pattern database."""

import grp
import os
import pathlib
import re
import shutil
import stat
import subprocess
import sys

import pytest

from accounts import place
from conftest import BUILD, INSTALL_ROOT, REPO

DB = INSTALL_ROOT / "db"
ETC = INSTALL_ROOT / "etc"
PATTERN_DB = INSTALL_ROOT / "db2" / "malware.db"
CACHE = INSTALL_ROOT / "var" / "matcher-cache" / "signatures.hsdb"
SAMPLES = REPO / "samples" / "signatures"
SHARE = REPO / "share"
VENDOR_PASSPHRASE = re.search(r"^DB_PASSPHRASE=(.*)$",
                              (SHARE / "vendor" / "secrets.conf").read_text(), re.M).group(1)
STARTER_COUNT = len((SHARE / "db2" / "starter.csv").read_text().splitlines())


def expected_name(sample):
    return sample.name.rsplit(".", 1)[0]


def install_pattern_db():
    subprocess.run([str(REPO / "scripts" / "install-pattern-db.sh"),
                    str(BUILD / "torvelund-encrypt-db"), "/"], check=True)


def listing_of(run, home="/root"):
    """The infected-file list of the scan `run` made by the account whose home is `home`."""
    sid = re.search(r"^SCANID: (\S+)$", run.stdout, re.M).group(1)
    return pathlib.Path(f"{home}/.torvelund/reports/{sid}.txt").read_text(encoding="utf-8")


def detections(listing, top):
    """{file name: detection name} of a listing of files directly inside `top`."""
    found = {}
    for line in listing.splitlines():
        rest = line[len(f"{top}/"):]
        name, _, detection = rest.partition(":")
        found[name] = detection.strip()
    return found


def errors(run):
    return [e for e in run.log if e.level in ("ERRO", "WARN")]


@pytest.fixture
def starter(installed):
    """An installation as the installer leaves it: the set and the starter pattern database."""
    install_pattern_db()
    return installed


def test_generated_files_match_their_source():
    r = subprocess.run([sys.executable, str(REPO / "tools" / "gen-signatures.py"), "--check"],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr


def behaviour_rules():
    """The names of the second engine's behaviour rules, as its source gives them."""
    source = (REPO / "src" / "php" / "behaviour.cpp").read_text()
    return {f"Torvelund.Heur.{name}" for name in re.findall(r'(?:return|found =) \{"(\w+)", ', source)} | {
        "Torvelund.Heur.EmbeddedExecutable"}


def test_every_signature_has_a_sample():
    names = behaviour_rules()
    for kind in ("ndb", "ldb"):
        names |= {l.split(":")[0].split(";")[0]
                  for l in (SHARE / "db" / f"torvelund-starter.{kind}").read_text().splitlines()}
    names |= {l.split(":")[2] for l in (SHARE / "db" / "torvelund-starter.hdb").read_text().splitlines()}
    names |= {l.split(",")[0] for l in (SHARE / "db2" / "starter.csv").read_text().splitlines()}
    samples = {expected_name(s) for s in SAMPLES.iterdir()}
    # The sample family's own samples make up the sample site.
    assert names - samples == {"Torvelund.Sample.Marker-1", "Torvelund.Sample.Known-1",
                               "Torvelund.Sample.Database-1"}
    assert samples <= names


def test_clamav_loads_every_signature_without_a_warning(starter):
    clean = starter.write(starter.scratch / "clean.txt", "clean\n")
    r = subprocess.run(["clamscan", "--debug", f"--database={DB}", str(clean)],
                       capture_output=True, text=True)
    complaints = [l for l in (r.stdout + r.stderr).splitlines()
                  if re.search(r"warning|error|malformed", l, re.I)
                  and "unrar" not in l and str(clean) not in l]
    assert complaints == []
    signatures = sum(len((DB / f"torvelund-starter.{kind}").read_text().splitlines())
                     for kind in ("ndb", "ldb", "hdb"))
    assert f"Known viruses: {signatures}\n" in r.stdout


def test_every_sample_is_detected_by_the_batch_scan_and_by_scan_file(starter):
    top = starter.scratch / "samples"
    shutil.copytree(SAMPLES, top)
    wanted = {s.name: expected_name(s) for s in SAMPLES.iterdir()}

    batch = starter.run("scan", top)
    assert errors(batch) == []
    assert detections(listing_of(batch), top) == wanted

    single = {name: starter.run("scan-file", top / name).stdout.strip() for name in wanted}
    assert single == wanted


def test_installer_moves_the_passphrase_and_keeps_the_administrators_files(installed):
    # An older installation: its passphrase in the settings file, its own signatures.
    installed.write(ETC / "deployment.conf",
                    "DB_PASSPHRASE=abcdefabcdefabcdefabcdefab\nREPORT_EMAIL=ops@example.com\n")
    own = installed.write(DB / "custom-local.ndb", "Local.Sig-1:0:*:" + b"local-mark".hex() + "\n")
    installed.write(DB / "torvelund-starter.ndb", "Old.Starter-1:0:*:6f6c64\n")
    for _ in range(2):  # idempotent
        installed.install()
        install_pattern_db()

    assert "DB_PASSPHRASE" not in (ETC / "deployment.conf").read_text()
    assert "REPORT_EMAIL=ops@example.com" in (ETC / "deployment.conf").read_text()
    assert (ETC / "secrets.conf").read_text().count("DB_PASSPHRASE=") == 1
    assert f"DB_PASSPHRASE={VENDOR_PASSPHRASE}\n" in (ETC / "secrets.conf").read_text()
    group = grp.getgrnam("torvelund").gr_gid
    for path, mode in ((ETC / "deployment.conf", 0o644), (ETC / "secrets.conf", 0o640),
                       (PATTERN_DB, 0o640)):
        st = os.stat(path)
        assert (stat.S_IMODE(st.st_mode), st.st_uid) == (mode, 0), path
        if mode == 0o640:
            assert st.st_gid == group, path
    assert own.read_text() == "Local.Sig-1:0:*:" + b"local-mark".hex() + "\n"
    assert (DB / "torvelund-starter.ndb").read_bytes() == (SHARE / "db" / "torvelund-starter.ndb").read_bytes()
    r = installed.run("version", "--debug")
    assert r.logged("DEBU", f"{STARTER_COUNT + 123456} Additional Malware Patterns loaded")
    if subprocess.run(["getent", "passwd", "www-data"], capture_output=True).returncode == 0:
        assert "www-data" in grp.getgrnam("torvelund").gr_mem


def test_installer_keeps_what_an_update_installed(starter):
    (INSTALL_ROOT / "db2" / "version.txt").write_text("7\n")
    (DB / "version.txt").write_text("7\n")
    starter.write(ETC / "secrets.conf", "DB_PASSPHRASE=publisherpassphrase0123456\n", mode=0o640)
    PATTERN_DB.write_bytes(b"the update's database")
    (DB / "torvelund-starter.ndb").write_text("Updated.Sig-1:0:*:6f6c64\n")
    starter.install()
    install_pattern_db()
    assert PATTERN_DB.read_bytes() == b"the update's database"
    assert "DB_PASSPHRASE=publisherpassphrase0123456\n" in (ETC / "secrets.conf").read_text()
    assert (DB / "torvelund-starter.ndb").read_text() == "Updated.Sig-1:0:*:6f6c64\n"


def test_only_the_group_reads_the_pattern_database(starter):
    shell = (SAMPLES / "Torvelund.PhpShell.EvalRequest-1.php").read_text()
    listed = (SAMPLES / "Torvelund.PhpShell.C99-1.php").read_text()
    uploader = '<?php move_uploaded_file($_FILES["f"]["tmp_name"],$_GET["t"]);?>'
    # A root scan leaves the compiled signature set behind.
    root_file = starter.write(starter.scratch / "root" / "c99.php", listed)
    assert starter.run("scan-file", root_file).stdout == "Torvelund.PhpShell.C99-1\n"
    assert CACHE.exists()

    alice = starter.add_user("alice")
    bob = starter.add_user("bob")
    group = grp.getgrnam("torvelund").gr_gid
    def readable_by_alice(path):
        uid, gid, _ = alice
        return subprocess.run(["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups",
                               "cat", str(path)], capture_output=True).returncode == 0

    assert [readable_by_alice(p) for p in (ETC / "secrets.conf", PATTERN_DB, CACHE)] == [False] * 3
    assert readable_by_alice(ETC / "deployment.conf")  # the settings that are not secret

    for account in (alice, bob):
        place(starter, account, "public_html/shell.php", shell)
        place(starter, account, "public_html/c99.php", listed)
        place(starter, account, "public_html/up.php", uploader)

    # Outside the group: ClamAV and the heuristic patterns, and no error on any command.
    outside = starter.run("scan", f"{alice[2]}/public_html", user=alice)
    assert errors(outside) == []
    assert detections(listing_of(outside, alice[2]), f"{alice[2]}/public_html") == {
        "shell.php": "Torvelund.PhpShell.EvalRequest-1", "up.php": "{SUSPICIOUS}.php.fileupload.ptrn"}
    debug = starter.run("scan-file", f"{alice[2]}/public_html/c99.php", "--debug", user=alice)
    assert debug.stdout == "\n"
    assert errors(debug) == []
    assert any(e.level == "DEBU" and e.message.startswith(f"Pattern database {PATTERN_DB} is not readable")
               for e in debug.log)

    # A member of the group scans with the database.
    member = starter.run("scan", f"{bob[2]}/public_html", user=bob, groups=[group])
    assert errors(member) == []
    assert detections(listing_of(member, bob[2]), f"{bob[2]}/public_html") == {
        "shell.php": "Torvelund.PhpShell.EvalRequest-1", "c99.php": "Torvelund.PhpShell.C99-1",
        "up.php": "{SUSPICIOUS}.php.fileupload.ptrn"}
