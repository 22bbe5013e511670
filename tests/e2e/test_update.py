"""update db, db2, ui and user-ui against a download mirror on 127.0.0.1, honest and hostile."""

import base64
import grp
import hashlib
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import BUILD, INSTALL_ROOT, NOBODY
from servers import http_server, wait_for

PASSPHRASE = "Kq7vN2xR9mWp4TzL8cYh3JdFbG"
DB = INSTALL_ROOT / "db"
DB2 = INSTALL_ROOT / "db2"
YARA = INSTALL_ROOT / "yara"
UPDATE_DIR = INSTALL_ROOT / "var" / "update"
SIGNING_KEY = INSTALL_ROOT / "etc" / "update-signing.pem"
DEPLOYMENT = INSTALL_ROOT / "etc" / "deployment.conf"
SIGN = BUILD / "torvelund-sign"
CPANEL_UI = "/usr/local/cpanel/whostmgr/docroot/cgi/torvelund/version.txt"
CPANEL_USER_UI = "/usr/local/cpanel/base/3rdparty/torvelund/version.txt"
DA_UI = "/usr/local/directadmin/plugins/torvelund/images/admin/version.txt"
DA_USER_UI = "/usr/local/directadmin/plugins/torvelund/images/user/version.txt"

# The mirror operator's signing key pair, and a key of someone else.
PRIVATE_KEY = """-----BEGIN PRIVATE KEY-----
MC4CAQAwBQYDK2VwBCIEILNOUkYNO/Y89M7zMYvOGveziANEjS30y3nAMQtJvd8R
-----END PRIVATE KEY-----
"""
PUBLIC_KEY = """-----BEGIN PUBLIC KEY-----
MCowBQYDK2VwAyEAQVf16OuDUpwRqvspJz0EJOLge+E0hjxmwd5VP7y76PE=
-----END PUBLIC KEY-----
"""
OTHER_PRIVATE_KEY = """-----BEGIN PRIVATE KEY-----
MC4CAQAwBQYDK2VwBCIEILa4y4P1UcGxqAst9Nc+tPocq4ASiAnVWT5CWtOZaz//
-----END PRIVATE KEY-----
"""

CUT = object()  # a path whose response ends half-way


def hdb(label):
    """A ClamAV MD5 signature file that `label` tells apart from others."""
    data = label.encode()
    return f"{hashlib.md5(data).hexdigest()}:{len(data)}:Test.{label.replace(' ', '.')}\n"


def sha256(text):
    return hashlib.sha256(text.encode()).hexdigest()


def endless():
    """A body that never ends."""
    chunk = b"x" * 65536
    while True:
        yield chunk


def slow_endless():
    """A body that never ends, at some 6 MB/s."""
    chunk = b"x" * 65536
    while True:
        yield chunk
        time.sleep(0.01)


class DownloadServer:
    """The mirror: `files` maps URL paths to bytes, CUT or a callable giving a body iterator;
    `requests` lists the paths asked for, in order."""

    def __init__(self, world):
        self.world = world
        self.files = {}
        self.requests = []
        self.closing = threading.Event()

    def answer(self, path):
        self.requests.append(path)
        body = self.files.get(path)
        if body is None:
            return 404, b"<html><body>Not Found</body></html>\n"
        if body is CUT:
            return 200, b"#!/bin/bash\necho partial\n", 100000
        if callable(body):
            return 200, body()
        return 200, body

    def stall(self):
        """A body that sends a little and then nothing, until the server goes away."""
        yield b"x" * 10
        self.closing.wait(120)

    def publish_db(self, prefix, version, files, channel=None, key=PRIVATE_KEY, expires=None,
                   announced=None):
        """Version `version` of the channel at /torvelund/torvelund/<prefix>/: its files, a
        manifest signed with `key` by the publisher's tool (for `channel`, until `expires`),
        version.txt and filelist.txt. Returns the directory the tool signed."""
        directory = self.world.scratch / f"mirror-{prefix}-{len(self.requests)}-{time.time_ns()}"
        directory.mkdir()
        for name, content in files.items():
            (directory / name).write_bytes(content.encode() if isinstance(content, str) else content)
        key_file = self.world.write(self.world.scratch / "signing-key.pem", key, mode=0o600)
        argv = [str(SIGN), "manifest", "--key", str(key_file), "--channel", channel or prefix,
                "--version", str(version)]
        if expires:
            argv += ["--expires", expires]
        subprocess.run(argv + [str(directory)], check=True, capture_output=True)
        base = f"/torvelund/torvelund/{prefix}/"
        for p in directory.iterdir():
            self.files[base + p.name] = p.read_bytes()
        if announced is not None:
            self.files[base + "version.txt"] = f"{announced}\n".encode()
        return directory


def deploy(world, url, extra=""):
    world.write(DEPLOYMENT, f"DB_PASSPHRASE={PASSPHRASE}\nDOWNLOAD_BASE_URL={url}\n{extra}")


@pytest.fixture
def server(installed):
    """A mirror whose public key the installation holds."""
    s = DownloadServer(installed)
    installed.write(SIGNING_KEY, PUBLIC_KEY)
    with http_server(s.answer) as url:
        s.url = url
        deploy(installed, url)
        yield s
        s.closing.set()


def errors(run):
    """The run's error entries, but for the start-up's complaint about a missing database."""
    return [e.message for e in run.log
            if e.level == "ERRO" and not e.message.startswith(f"open {DB2}/malware.db")]


def db_files(directory=DB):
    return {p.name: p.read_bytes() for p in directory.iterdir() if p.is_file()}


def leftovers():
    """What an update may leave besides the sets and their records: nothing."""
    sets = [d for d in (DB, DB2, YARA) if d.exists()]
    hidden = [p for d in sets for p in d.iterdir() if p.name.startswith(".")]
    own = [p for p in UPDATE_DIR.iterdir() if not p.name.endswith(".records")] \
        if UPDATE_DIR.exists() else []
    return hidden + own


@pytest.mark.parametrize("words", [["update"], ["update", "nothing"], ["update", "--force"]])
def test_update_without_a_sub_command_shows_its_help(installed, words):
    r = installed.run(*words)
    assert r.status == 0
    assert r.stdout.startswith(
        "Updates DB, DB2, UI and User UI\n\nUsage:\n  torvelund update [command]\n")
    for line in ("  db          Update the DB", "  db2         Update DB2",
                 "  ui          Update admin UI", "  user-ui     Update user UI",
                 "  -f, --force   Run force update"):
        assert line in r.stdout.splitlines(), r.stdout


# --- update db / db2 with a signed manifest ------------------------------------------------------


def test_equal_versions_touch_nothing(installed, server):
    installed.write(DB / "version.txt", "5\n")
    server.publish_db("db", 5, {"main.hdb": hdb("new")})
    before = db_files()
    r = installed.run("update", "db")
    assert (r.status, r.stdout) == (
        0, "Updating Malware DB\nThe Malware DB is already up to date\nUpdating YARA rules\n")
    assert db_files() == before
    assert server.requests == ["/torvelund/torvelund/db/version.txt",
                               "/torvelund/torvelund/yara/version.txt"]


@pytest.mark.parametrize("words", [["update", "--force", "db"], ["update", "db", "--force"],
                                   ["update", "-f", "db"], ["update", "db", "-f"]])
def test_force_before_or_after_the_sub_command_updates_equal_versions(installed, server, words):
    installed.write(DB / "version.txt", "5\n")
    server.publish_db("db", 5, {"main.hdb": hdb("new main")})
    r = installed.run(*words)
    assert r.status == 0, r.stderr
    assert r.stdout.startswith("Updating Malware DB\n")
    assert r.stdout.endswith("Done\nUpdating YARA rules\n")
    assert (DB / "main.hdb").read_text() == hdb("new main")


def test_newer_version_installs_the_signed_set_and_nothing_else(installed, server):
    installed.write(DB / "version.txt", "4\n")
    installed.write(DB / "main.hdb", hdb("old"), mode=0o640)
    server.publish_db("db", 5, {"main.hdb": hdb("new main"), "daily.ndb": "Daily.A:0:*:6576696c\n"})
    # Files the mirror lists or serves beyond the manifest are never fetched.
    server.files["/torvelund/torvelund/db/filelist.txt"] += b"evil.ign2\n"
    server.files["/torvelund/torvelund/db/evil.ign2"] = b"Torvelund.Test.Eicar-1\n"
    r = installed.run("update", "db")
    assert r.status == 0, r.stderr
    assert r.stdout == ("Updating Malware DB\n"
                        f"Updated {DB}/daily.ndb\nUpdated {DB}/main.hdb\nUpdated {DB}/version.txt\n"
                        "Done\nUpdating YARA rules\n")
    assert "/torvelund/torvelund/db/filelist.txt" not in server.requests
    assert not (DB / "evil.ign2").exists()
    assert (DB / "version.txt").read_text() == "5\n"
    assert (DB / "main.hdb").read_text() == hdb("new main")
    assert os.stat(DB / "main.hdb").st_mode & 0o7777 == 0o640  # the replaced file's mode
    st = os.stat(DB / "daily.ndb")
    assert (st.st_mode & 0o7777, st.st_uid, st.st_gid) == (0o644, 0, 0)
    assert leftovers() == []
    assert oct(os.stat(UPDATE_DIR).st_mode & 0o777) == "0o700"
    # A file whose bytes already match is not downloaded again.
    server.requests.clear()
    installed.run("update", "db", "--force")
    assert not [p for p in server.requests if p.endswith((".hdb", ".ndb"))]


@pytest.mark.parametrize("local, logged, updated", [
    (None, [("INFO", "Local DB verison file not found. Doing force update ...")], True),
    ("seven\n", [("ERRO", 'strconv.Atoi: parsing "seven": invalid syntax'),
                 ("INFO", "Local version file corrupted. Doing force update ...")], True),
    ("  7\n", [("DEBU", "Local Version: 7")], False),
])
def test_missing_or_corrupt_local_version_forces_the_update(installed, server, local, logged,
                                                            updated):
    if local is not None:
        installed.write(DB / "version.txt", local)
    server.publish_db("db", 7, {"main.hdb": hdb("new main")})
    r = installed.run("update", "db", "--debug")
    assert r.logged("DEBU", "Latest DB Version: 7")
    for level, message in logged:
        assert r.logged(level, message), r.stderr
    assert (DB / "main.hdb").exists() == updated


def test_db2_corrupt_local_version_has_its_own_message(installed, server):
    installed.write(DB2 / "version.txt", "x\n")
    server.publish_db("db2", 1, {"whitelist.db": "a:b\n"})
    r = installed.run("update", "db2")
    assert r.stdout == (f"Updating Malware DB2\nUpdated {DB2}/whitelist.db\n"
                        f"Updated {DB2}/version.txt\nDone\n"), r.stderr
    assert r.logged("INFO", "Db2 Local version file corrupted. Doing force update ...")


def test_site_files_are_never_replaced(installed, server):
    installed.write(DB / "custom-whitelist.fp", "0123456789abcdef0123456789abcdef:1:x\n")
    server.publish_db("db", 2, {"custom-whitelist.fp": "vendor\n", "main.hdb": hdb("new main")})
    r = installed.run("update", "db")
    assert r.stdout.endswith(f"Updated {DB}/main.hdb\nUpdated {DB}/version.txt\nDone\n"
                             "Updating YARA rules\n")
    assert (DB / "custom-whitelist.fp").read_text().startswith("0123456789abcdef")
    assert r.logged("INFO", "Skipping custom-whitelist.fp: the site's own custom-* files are "
                            "never replaced")


def encrypt_db(world, plaintext, passphrase, output):
    plain = world.write(world.scratch / "signatures.csv", plaintext)
    secret = world.write(world.scratch / "passphrase", passphrase + "\n", mode=0o600)
    subprocess.run([str(BUILD / "torvelund-encrypt-db"), "--passphrase-file", str(secret),
                    str(plain), str(output)], check=True, capture_output=True)
    return output.read_bytes()


def malformed_ndb(installed, server):
    """A correctly signed set with a ClamAV signature file that ClamAV cannot load."""
    server.publish_db("db", 9, {"main.hdb": hdb("new main"), "broken.ndb": "junk\n"})


def other_channel(installed, server):
    server.publish_db("db", 9, {"main.hdb": hdb("new main")}, channel="db2")


def another_key(installed, server):
    server.publish_db("db", 9, {"main.hdb": hdb("new main")}, key=OTHER_PRIVATE_KEY)


def expired(installed, server):
    server.publish_db("db", 9, {"main.hdb": hdb("new main")}, expires="2026-01-01T00:00:00Z")


def older_version(installed, server):
    # Version 4 as signed then, announced as 4 again; run with --force over version 5.
    server.publish_db("db", 4, {"main.hdb": hdb("old vendor")})


def version_not_signed(installed, server):
    server.publish_db("db", 4, {"main.hdb": hdb("old vendor")}, announced=9)


def file_added_to_the_manifest(installed, server):
    server.publish_db("db", 9, {"main.hdb": hdb("new main")})
    path = "/torvelund/torvelund/db/manifest.txt"
    text = server.files[path].decode()
    sha = "0" * 64
    head, signature = text.rsplit("signature ", 1)
    server.files[path] = f"{head}file {sha} 23 evil.ign2\nsignature {signature}".encode()
    server.files["/torvelund/torvelund/db/evil.ign2"] = b"Torvelund.Test.Eicar-1\n"


def bytes_differ(installed, server):
    server.publish_db("db", 9, {"main.hdb": hdb("new main"), "daily.ndb": "Daily.A:0:*:6576696c\n"})
    server.files["/torvelund/torvelund/db/daily.ndb"] = b"Daily.A:0:*:6576696d\n"


def endless_body(installed, server):
    server.publish_db("db", 9, {"main.hdb": hdb("new main"), "daily.ndb": "x" * 4096})
    server.files["/torvelund/torvelund/db/daily.ndb"] = endless


def stalled(installed, server):
    server.publish_db("db", 9, {"main.hdb": hdb("new main"), "daily.ndb": "x" * 4096})
    server.files["/torvelund/torvelund/db/daily.ndb"] = server.stall
    deploy(installed, server.url, "UPDATE_LOW_SPEED_LIMIT=1000\nUPDATE_LOW_SPEED_TIME=2\n")


def absurd_version(installed, server):
    server.publish_db("db", 9, {"main.hdb": hdb("new main")}, announced=9223372036854775807)


def cut_short(installed, server):
    server.publish_db("db", 9, {"main.hdb": hdb("new main"), "daily.ndb": "x" * 4096})
    server.files["/torvelund/torvelund/db/daily.ndb"] = CUT


def pattern_database_of_another_passphrase(installed, server):
    foreign = encrypt_db(installed, "Php.New.A,new-signature-code\n", "another-passphrase-000000",
                         installed.scratch / "foreign.db")
    server.publish_db("db2", 9, {"malware.db": foreign, "whitelist.db": "x:y\n"})


@pytest.mark.parametrize("mirror, command, force, error", [
    (file_added_to_the_manifest, "db", False, "statement not signed by the update signing key"),
    (bytes_differ, "db", False, "daily.ndb not downloaded: "),
    (another_key, "db", False, "statement not signed by the update signing key"),
    (other_channel, "db", False, "is for db2, not db"),
    (expired, "db", False, "expired at 2026-01-01T00:00:00Z"),
    (older_version, "db", True, "is of version 4, older than the installed version 5"),
    (version_not_signed, "db", False, "is of version 4, but version.txt says 9"),
    (endless_body, "db", False, "body longer than 4096 bytes"),
    (stalled, "db", False, "daily.ndb not downloaded: "),
    (cut_short, "db", False, "daily.ndb not downloaded: "),
    (absurd_version, "db", False, 'parsing "9223372036854775807": value out of range'),
    (malformed_ndb, "db", False, "ClamAV cannot load the new signature set: "),
    (pattern_database_of_another_passphrase, "db2", False,
     "the new malware.db cannot be decrypted with this installation's passphrase"),
])
def test_a_hostile_mirror_gets_nothing_installed(installed, server, mirror, command, force,
                                                 error):
    directory = DB if command == "db" else DB2
    installed.write(directory / "version.txt", "5\n")
    installed.write(directory / "main.hdb", hdb("old main"))
    encrypt_db(installed, "Php.Old.A,old-signature-code\n", PASSPHRASE, DB2 / "malware.db")
    before = (db_files(DB), db_files(DB2))
    mirror(installed, server)
    started = time.monotonic()
    r = installed.run("update", command, *(["--force"] if force else []), timeout=60)
    assert r.status == 1
    assert r.stdout == ("Updating Malware DB\n" if command == "db" else "Updating Malware DB2\n")
    errs = errors(r)
    assert len(errs) == 1 and error in errs[0], errs
    assert (db_files(DB), db_files(DB2)) == before
    assert leftovers() == []
    assert time.monotonic() - started < 30
    # The set in place still loads.
    assert subprocess.run(["clamscan", "--no-summary", f"--database={DB}", "/etc/hostname"],
                          capture_output=True).returncode == 0


def test_the_administrators_changed_files_are_kept_beside_the_vendors(installed, server):
    # The first update: db2's own lists are the administrator's when they hold something, an
    # empty one (as the installer makes them) is the vendor's to fill.
    installed.write(DB2 / "ignore_paths", "/home/site/cache/\n")
    installed.write(DB2 / "ignore_strings", "")
    server.publish_db("db2", 1, {"ignore_paths": "/\n", "ignore_strings": "vendor string\n",
                                 "whitelist.db": "a:b\n"})
    r = installed.run("update", "db2")
    assert r.status == 0, r.stderr
    assert (DB2 / "ignore_paths").read_text() == "/home/site/cache/\n"
    assert (DB2 / "ignore_paths.vendor-new").read_text() == "/\n"
    assert (DB2 / "ignore_strings").read_text() == "vendor string\n"
    assert r.logged("WARN", f"{DB2}/ignore_paths was changed here and is kept; the vendor's "
                            "version is ignore_paths.vendor-new")
    assert f"Kept {DB2}/ignore_paths (changed here); the new version is " \
           "ignore_paths.vendor-new\n" in r.stdout
    # From then on the records decide: a vendor file changed here is kept, one left as
    # installed follows the vendor, and one the vendor dropped goes.
    installed.write(DB2 / "whitelist.db", "mine:b\n")
    server.publish_db("db2", 2, {"ignore_paths": "/\n", "ignore_strings": "vendor 2\n",
                                 "whitelist.db": "c:d\n"})
    r = installed.run("update", "db2")
    assert r.status == 0, r.stderr
    assert ((DB2 / "whitelist.db").read_text(), (DB2 / "whitelist.db.vendor-new").read_text(),
            (DB2 / "ignore_strings").read_text()) == ("mine:b\n", "c:d\n", "vendor 2\n")
    server.publish_db("db2", 3, {"ignore_paths": "/\n"})
    r = installed.run("update", "db2")
    assert r.status == 0, r.stderr
    assert f"Removed {DB2}/ignore_strings\n" in r.stdout
    assert not (DB2 / "ignore_strings").exists()
    assert (DB2 / "whitelist.db").read_text() == "mine:b\n"
    assert (DB2 / "ignore_paths").read_text() == "/home/site/cache/\n"


def test_an_update_stopped_after_its_commit_is_finished_by_the_next_run(installed, server):
    """A crash between two renames of the install: the journal finishes it."""
    installed.write(DB / "version.txt", "6\n")
    installed.write(DB / "a.hdb", hdb("new a"))  # renamed before the crash
    installed.write(DB / "b.hdb", hdb("old b"))
    installed.write(UPDATE_DIR / "db.staging" / "b.hdb", hdb("new b"))
    installed.write(UPDATE_DIR / "db.staging" / "version.txt", "7\n")
    installed.write(UPDATE_DIR / "db.journal",
                    f"version 7\ninstall a.hdb\ninstall b.hdb\ninstall version.txt\n"
                    f"record {sha256(hdb('new a'))} a.hdb\nrecord {sha256(hdb('new b'))} b.hdb\n")
    # A download stopped by a hard kill, before its commit, is removed.
    installed.write(UPDATE_DIR / "db2.staging" / "malware.db", "half")
    server.publish_db("db", 7, {"a.hdb": hdb("new a"), "b.hdb": hdb("new b")})
    r = installed.run("update", "db")
    assert (r.status, r.stdout) == (
        0, "Updating Malware DB\nThe Malware DB is already up to date\nUpdating YARA rules\n")
    assert r.logged("INFO", f"Finished the update of {DB} to version 7 that was stopped after "
                            "its files were checked")
    assert [(DB / n).read_text() for n in ("a.hdb", "b.hdb", "version.txt")] == [
        hdb("new a"), hdb("new b"), "7\n"]
    assert leftovers() == []


def curl_children(url):
    out = subprocess.run(["pgrep", "-af", "curl"], capture_output=True, text=True).stdout
    return [line for line in out.splitlines() if url in line]


@pytest.mark.parametrize("how", [signal.SIGTERM, signal.SIGKILL])
def test_an_updater_stopped_mid_download_leaves_no_child_and_no_file(installed, server, how):
    installed.write(DB / "version.txt", "1\n")
    # A cap the body never reaches before the signal.
    server.publish_db("db", 2, {"daily.ndb": bytes(64 << 20)})
    server.files["/torvelund/torvelund/db/daily.ndb"] = slow_endless
    before = db_files()
    env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
           "HOME": "/root", "LANG": "C.UTF-8"}
    p = subprocess.Popen([os.environ.get("TORVELUND_BIN", str(BUILD / "torvelund")), "update",
                          "db"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    staged = UPDATE_DIR / "db.staging" / "daily.ndb"
    wait_for(lambda: staged.exists() and staged.stat().st_size > 1 << 20, "the download")
    p.send_signal(how)
    p.communicate(timeout=30)
    assert p.returncode != 0
    wait_for(lambda: not curl_children(server.url), "curl to end", timeout=10)
    if how == signal.SIGTERM:
        assert leftovers() == []
    installed.run("update", "db2")  # any later update removes what a hard kill left
    assert leftovers() == []
    assert db_files() == before


def test_server_unreachable_or_version_not_a_number_changes_nothing(installed, server):
    installed.write(DB / "version.txt", "1\n")
    before = db_files()
    server.files["/torvelund/torvelund/db/version.txt"] = b"<html>oops</html>\n"
    r = installed.run("update", "db")
    assert (r.status, r.stdout) == (1, "Updating Malware DB\n")
    assert errors(r) == ['strconv.Atoi: parsing "<html>oops</html>": invalid syntax']
    del server.files["/torvelund/torvelund/db/version.txt"]
    r = installed.run("update", "db")
    assert (r.status, len(errors(r))) == (1, 1) and "response status 404" in errors(r)[0]
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    deploy(installed, f"http://127.0.0.1:{port}")
    r = installed.run("update", "db2", "--force")
    assert (r.status, r.stdout) == (1, "Updating Malware DB2\n")
    errs = errors(r)
    assert len(errs) == 1 and "Couldn't connect to server" in errs[0], errs
    assert db_files() == before


def test_an_ordinary_account_cannot_update(installed, server):
    server.publish_db("db", 3, {"main.hdb": hdb("new")})
    before = db_files()
    r = installed.run("update", "db", user=(NOBODY, NOBODY, "/nonexistent"))
    assert (r.status, r.stdout) == (1, "Updating Malware DB\n")
    assert errors(r) == ["Updates must be run as root"]
    assert db_files() == before


@pytest.mark.parametrize("group", [True, False])
def test_new_pattern_database_is_readable_by_the_scanning_group_only(installed, server, group):
    # The installation layout makes the group; /etc is the test's own, so it may go again.
    exists = subprocess.run(["getent", "group", "torvelund"], capture_output=True).returncode == 0
    if group and not exists:
        subprocess.run(["groupadd", "--system", "torvelund"], check=True)
    if not group and exists:
        subprocess.run(["groupdel", "torvelund"], check=True)
    new = encrypt_db(installed, "Php.New.A,new-signature-code\n", PASSPHRASE,
                     installed.scratch / "new.db")
    server.publish_db("db2", 2, {"malware.db": new})
    r = installed.run("update", "db2")
    assert r.stdout == (f"Updating Malware DB2\nUpdated {DB2}/malware.db\n"
                        f"Updated {DB2}/version.txt\nDone\n"), r.stderr
    assert (DB2 / "malware.db").read_bytes() == new
    st = os.stat(DB2 / "malware.db")
    expected = (0o640, grp.getgrnam("torvelund").gr_gid) if group else (0o600, 0)
    assert (st.st_mode & 0o7777, st.st_gid, st.st_uid) == (*expected, 0)
    # The new signatures are compiled before the command ends.
    cache = INSTALL_ROOT / "var" / "matcher-cache"
    assert cache.is_dir() and any(p.stat().st_size > 0 for p in cache.iterdir())


def test_replaced_pattern_database_keeps_its_owner_group_and_mode(installed, server):
    encrypt_db(installed, "Php.Old.A,old-signature-code\n", PASSPHRASE, DB2 / "malware.db")
    os.chown(DB2 / "malware.db", 0, 12345)
    os.chmod(DB2 / "malware.db", 0o604)
    new = encrypt_db(installed, "Php.New.A,new-signature-code\n", PASSPHRASE,
                     installed.scratch / "new.db")
    server.publish_db("db2", 2, {"malware.db": new})
    installed.run("update", "db2")
    st = os.stat(DB2 / "malware.db")
    assert ((DB2 / "malware.db").read_bytes(), st.st_mode & 0o7777, st.st_uid, st.st_gid) == (
        new, 0o604, 0, 12345)


# --- update db: the yara channel --------------------------------------------------------------------

# Rule files of the tests' own: one that compiles, one that does not, and the administrator's.
RULE = 'rule web_marker\n{\n  strings:\n    $a = "torvelund-update-test-marker"\n' \
       '  condition:\n    $a\n}\n'
BROKEN_RULE = "rule broken_marker\n{\n  condition:\n    no_such_identifier\n}\n"
MINE = 'rule mine\n{\n  strings:\n    $a = "site marker"\n  condition:\n    $a\n}\n'


def signed_manifest(channel, version, files, key=PRIVATE_KEY):
    """A manifest of `files` (name: text) signed here, for the names the publisher's tool
    refuses to sign."""
    from cryptography.hazmat.primitives.serialization import load_pem_private_key
    lines = ["torvelund-manifest 1", f"channel {channel}", f"version {version}",
             "expires 2099-01-01T00:00:00Z"]
    lines += [f"file {sha256(text)} {len(text.encode())} {name}" for name, text in files.items()]
    text = "\n".join(lines) + "\n"
    signature = load_pem_private_key(key.encode(), None).sign(text.encode())
    return (text + "signature " + base64.b64encode(signature).decode() + "\n").encode()


def rules_listing(name):
    """A mirror whose signed yara manifest lists `name` beside a vendor rule file."""
    def publish(server):
        files = {"torvelund-web.yar": RULE, name: RULE}
        base = "/torvelund/torvelund/yara/"
        server.files[base + "manifest.txt"] = signed_manifest("yara", 9, files)
        server.files[base + "version.txt"] = b"9\n"
        for file in files:
            server.files[base + file] = RULE.encode()
    return publish


def rules_signed_with_another_key(server):
    server.publish_db("yara", 9, {"torvelund-web.yar": RULE}, key=OTHER_PRIVATE_KEY)


def rules_without_manifest(server):
    server.publish_db("yara", 9, {"torvelund-web.yar": RULE})
    del server.files["/torvelund/torvelund/yara/manifest.txt"]


def rules_signed_for_db(server):
    server.publish_db("yara", 9, {"torvelund-web.yar": RULE}, channel="db")


def rules_version_not_a_number(server):
    server.files["/torvelund/torvelund/yara/version.txt"] = b"<html>oops</html>\n"


def found_by_an_account(installed):
    """What an account's scan-file says of a file holding RULE's string: an account never
    compiles, it reads the rules root compiled last."""
    uid, gid, home = installed.add_user("rena")
    sample = installed.write(f"{home}/s.txt", "x torvelund-update-test-marker x", owner=(uid, gid))
    group = grp.getgrnam("torvelund").gr_gid
    return installed.run("scan-file", sample, user=(uid, gid, home), groups=(group,)).stdout


def signatures_up_to_date(installed, server):
    """Returns the rule files the installation holds: the starter set and the site's own."""
    installed.write(DB / "version.txt", "5\n")
    server.publish_db("db", 5, {"main.hdb": hdb("main")})
    installed.write(YARA / "custom-mine.yar", MINE)
    return db_files(YARA)


def test_update_db_installs_the_signed_yara_rules_and_compiles_them(installed, server):
    before = signatures_up_to_date(installed, server)
    server.publish_db("yara", 3, {"torvelund-web.yar": RULE, "torvelund-broken.yar": BROKEN_RULE})
    r = installed.run("update", "db")
    assert r.status == 0, r.stderr
    assert r.stdout == ("Updating Malware DB\nThe Malware DB is already up to date\n"
                        f"Updating YARA rules\nUpdated {YARA}/torvelund-broken.yar\n"
                        f"Updated {YARA}/torvelund-web.yar\nUpdated {YARA}/version.txt\nDone\n")
    assert db_files(YARA) == {**before, "version.txt": b"3\n", "torvelund-web.yar": RULE.encode(),
                              "torvelund-broken.yar": BROKEN_RULE.encode()}
    # Rules are for root and the scanning group only, as the installer leaves them.
    st = os.stat(YARA / "torvelund-web.yar")
    assert (st.st_mode & 0o7777, st.st_uid, st.st_gid) == (0o640, 0, grp.getgrnam("torvelund").gr_gid)
    # Compiled before the command ends; the file that does not compile is named, and left out.
    assert found_by_an_account(installed) == "{YARA}.torvelund-web.web_marker\n"
    named = f"YARA rule file {YARA}/torvelund-broken.yar does not compile and is left out of the " \
            "rules: "
    assert [e for e in errors(r) if e.startswith(named)], r.stderr
    assert all("torvelund-broken.yar" in e for e in errors(r)), errors(r)
    assert leftovers() == []
    # A file the vendor drops goes, as in the other channels.
    server.publish_db("yara", 4, {"torvelund-web.yar": RULE})
    r = installed.run("update", "db")
    assert r.status == 0, r.stderr
    assert r.stdout.endswith(f"Updated {YARA}/version.txt\nRemoved {YARA}/torvelund-broken.yar\n"
                             "Done\n")
    assert db_files(YARA) == {**before, "version.txt": b"4\n", "torvelund-web.yar": RULE.encode()}
    assert errors(r) == []


@pytest.mark.parametrize("mirror, error", [
    (rules_listing("custom-x.yar"), "lists custom-x.yar, which the yara channel never installs"),
    (rules_listing("torvelund-x.yara"), "lists torvelund-x.yara, which the yara channel never"),
    (rules_listing("../x"), 'file name "../x" is not a plain name of the set'),
    (rules_signed_with_another_key, "statement not signed by the update signing key"),
    (rules_without_manifest, "yara/manifest.txt\": response status 404"),
    (rules_signed_for_db, "is for db, not yara"),
    (rules_version_not_a_number, 'parsing "<html>oops</html>": invalid syntax'),
], ids=["site file", "other extension", "path out of the set", "another key", "unsigned",
        "other channel", "version not a number"])
def test_a_yara_set_not_signed_as_vendor_rules_installs_nothing(installed, server, mirror, error):
    before = signatures_up_to_date(installed, server)
    mirror(server)
    r = installed.run("update", "db")
    assert (r.status, r.stdout) == (1, "Updating Malware DB\nThe Malware DB is already up to date\n"
                                       "Updating YARA rules\n")
    errs = errors(r)
    assert len(errs) == 1 and error in errs[0], errs
    assert db_files(YARA) == before
    assert leftovers() == []


def test_a_mirror_without_yara_rules_leaves_them_with_a_warning(installed, server):
    installed.write(DB / "version.txt", "5\n")
    server.publish_db("db", 6, {"main.hdb": hdb("new main")})
    installed.write(YARA / "custom-mine.yar", MINE)
    before = db_files(YARA)
    r = installed.run("update", "db")
    assert r.status == 0, r.stderr
    assert r.stdout.endswith(f"Updated {DB}/version.txt\nDone\nUpdating YARA rules\n")
    assert (DB / "version.txt").read_text() == "6\n"
    assert r.logged("WARN", "YARA rules not updated: the mirror publishes no yara channel "
                            f"({server.url}/torvelund/torvelund/yara/version.txt not found)")
    assert errors(r) == []
    assert db_files(YARA) == before
    # update db2 leaves the rules alone.
    server.requests.clear()
    installed.run("update", "db2")
    assert not [p for p in server.requests if "/yara/" in p]


def test_a_yara_install_stopped_after_its_commit_is_finished_and_compiled(installed, server):
    installed.write(YARA / "version.txt", "2\n")
    before = db_files(YARA)
    installed.write(UPDATE_DIR / "yara.staging" / "torvelund-web.yar", RULE)
    installed.write(UPDATE_DIR / "yara.staging" / "version.txt", "3\n")
    installed.write(UPDATE_DIR / "yara.journal",
                    "version 3\ninstall torvelund-web.yar\ninstall version.txt\n"
                    f"record {sha256(RULE)} torvelund-web.yar\n")
    r = installed.run("update", "db2")  # any update finishes it
    assert r.logged("INFO", f"Finished the update of {YARA} to version 3 that was stopped after "
                            "its files were checked"), r.stderr
    assert db_files(YARA) == {**before, "torvelund-web.yar": RULE.encode(), "version.txt": b"3\n"}
    assert found_by_an_account(installed) == "{YARA}.torvelund-web.web_marker\n"
    assert leftovers() == []


# --- without a key ---------------------------------------------------------------------------------


@pytest.fixture
def tls_files(world):
    """A certificate for 127.0.0.1 and its key; curl is told to trust it as the CA bundle."""
    cert, key = world.scratch / "cert.pem", world.scratch / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", str(key), "-out",
                    str(cert), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                    "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    return cert, key


def test_without_a_key_updates_are_refused_unless_unsigned_https_is_allowed(installed, tls_files):
    s = DownloadServer(installed)
    with http_server(s.answer, tls=tls_files) as url, http_server(s.answer) as plain_url:
        ca = {"CURL_CA_BUNDLE": str(tls_files[0])}
        installed.write(DB / "version.txt", "1\n")
        s.files["/torvelund/torvelund/db/version.txt"] = b"2\n"
        s.files["/torvelund/torvelund/db/filelist.txt"] = (
            b"  main.hdb  \n\n../etc/passwd\na/b\n..\ncustom-local.ndb\nversion.txt\n")
        s.files["/torvelund/torvelund/db/main.hdb"] = hdb("new main").encode()
        before = db_files()
        for command in ("db", "db2", "ui", "user-ui"):
            deploy(installed, url)
            os.makedirs("/usr/local/cpanel", exist_ok=True)
            r = installed.run("update", command, env=ca)
            assert r.status == 1 and s.requests == [], r.stdout
            (err,) = errors(r)
            assert f"no update signing key at {SIGNING_KEY}" in err, err
            assert '"Running a download mirror"' in err
        # Allowed, but not over plain http.
        deploy(installed, plain_url, "UPDATE_ALLOW_UNSIGNED=yes\n")
        r = installed.run("update", "db")
        assert r.status == 1 and errors(r) == [
            f"Updates are refused: UPDATE_ALLOW_UNSIGNED=yes needs an https:// "
            f"DOWNLOAD_BASE_URL, not {plain_url}"]
        assert db_files() == before and s.requests == []
        # Over https: the file list of the original protocol, its plain names only.
        deploy(installed, url, "UPDATE_ALLOW_UNSIGNED=yes\n")
        r = installed.run("update", "db", env=ca)
        assert r.status == 0, r.stderr
        assert r.stdout == (f"Updating Malware DB\nUpdated {DB}/main.hdb\n"
                            f"Updated {DB}/version.txt\nDone\nUpdating YARA rules\n")
        # YARA rules are code the scanner runs: never taken unsigned, and not even asked for.
        assert r.logged("WARN", "YARA rules not updated: rules are code the scanner runs and "
                                "are installed only when signed; UPDATE_ALLOW_UNSIGNED applies to "
                                "db and db2 alone")
        assert sorted(set(s.requests)) == ["/torvelund/torvelund/db/filelist.txt",
                                           "/torvelund/torvelund/db/main.hdb",
                                           "/torvelund/torvelund/db/version.txt"]
        assert (DB / "version.txt").read_text() == "2\n"
        # Interface scripts run as root: never unsigned.
        r = installed.run("update", "ui", env=ca)
        assert r.status == 1 and "Interface updates are refused" in errors(r)[0]


def test_a_mirror_operator_does_the_whole_job_with_the_signing_tool(installed):
    """The README's steps: a key pair, a signed set, the public key on the server."""
    private, public = installed.scratch / "mirror.pem", installed.scratch / "mirror.pub"
    made = subprocess.run([str(SIGN), "keygen", str(private), str(public)], capture_output=True,
                          text=True)
    assert made.returncode == 0, made.stderr
    assert os.stat(private).st_mode & 0o777 == 0o600
    again = subprocess.run([str(SIGN), "keygen", str(private), str(public)], capture_output=True)
    assert again.returncode != 0  # a key is never overwritten
    s = DownloadServer(installed)
    shutil.copy(public, SIGNING_KEY)
    with http_server(s.answer) as url:
        deploy(installed, url)
        directory = s.publish_db("db", 3, {"main.hdb": hdb("new main")}, key=private.read_text())
        assert sorted(p.name for p in directory.iterdir()) == [
            "filelist.txt", "main.hdb", "manifest.txt", "version.txt"]
        r = installed.run("update", "db")
        assert r.status == 0, r.stderr
        assert (DB / "main.hdb").read_text() == hdb("new main")


@pytest.mark.parametrize("channel, name", [
    ("yara", "custom-x.yar"), ("yara", "torvelund-x.yara"), ("yara", "main.hdb"),
    ("dbx", "main.hdb"),
])
def test_the_signing_tool_refuses_a_set_installations_would_refuse(installed, channel, name):
    key = installed.write(installed.scratch / "signing-key.pem", PRIVATE_KEY, mode=0o600)
    directory = installed.scratch / "set"
    installed.write(directory / "torvelund-web.yar", RULE)
    installed.write(directory / name, RULE)
    r = subprocess.run([str(SIGN), "manifest", "--key", str(key), "--channel", channel,
                        "--version", "3", str(directory)], capture_output=True, text=True)
    assert r.returncode != 0
    assert not (directory / "manifest.txt").exists()


# --- update ui / user-ui ---------------------------------------------------------------------------


def sign_script(world, script, interface, version, key=PRIVATE_KEY):
    """The statement (.sig) of `script` (bytes) made by the publisher's tool."""
    key_file = world.write(world.scratch / "signing-key.pem", key, mode=0o600)
    script_file = world.write(world.scratch / "script.sh", script)
    subprocess.run([str(SIGN), "script", "--key", str(key_file), "--interface", interface,
                    "--version", str(version), str(script_file)], check=True, capture_output=True)
    return (world.scratch / "script.sh.sig").read_bytes()


def interface_script(world):
    marker = world.scratch / "ran"
    return marker, f'#!/bin/bash\necho "interface updated"\necho ran >> "{marker}"\n'.encode()


@pytest.fixture
def panel_server(server, installed):
    """A mirror with signed admin and user interface scripts at version 13."""
    marker, script = interface_script(installed)
    server.script = script
    for remote, path, interface in (("ui", "/update-ui.sh", "admin"),
                                    ("user-ui", "/update-user-ui.sh", "user")):
        server.files[f"/torvelund/{remote}/version.txt"] = b"13\n"
        server.files[path] = script
        server.files[path + ".sig"] = sign_script(installed, script, interface, 13)
    server.marker = marker
    return server


def runs(server):
    return server.marker.read_text().count("ran") if server.marker.exists() else 0


@pytest.mark.parametrize("command", ["ui", "user-ui"])
def test_no_panel_prints_only_no_ui_found(installed, panel_server, command):
    r = installed.run("update", command, "--force")
    assert (r.status, r.stdout) == (0, "No UI found to update.\n")
    assert panel_server.requests == []


@pytest.mark.parametrize("command, local, first, script", [
    ("ui", CPANEL_UI, "Updating UI", "/update-ui.sh"),
    ("user-ui", DA_USER_UI, "Updating User UI", "/update-user-ui.sh"),
])
def test_newer_server_version_runs_the_verified_script_once(installed, panel_server, command,
                                                            local, first, script):
    installed.write(local, "12\n")
    r = installed.run("update", command, "--debug")
    assert r.stdout == f"{first}\ninterface updated\n"
    assert runs(panel_server) == 1
    assert r.logged("DEBU", "Latest version 13") and r.logged("DEBU", "local version 12")
    assert panel_server.requests.count(script) == 1
    assert panel_server.requests.count(script + ".sig") == 1
    assert leftovers() == []  # the private copy is gone


def test_both_panels_present_uses_the_cpanel_paths(installed, panel_server):
    installed.write(CPANEL_UI, "13\n")
    installed.write(DA_UI, "12\n")
    r = installed.run("update", "ui")
    assert r.stdout == "Updating UI\nTorvelund UI is already up to date\n"
    assert runs(panel_server) == 0


def test_equal_version_with_force_runs_the_script(installed, panel_server):
    installed.write(CPANEL_USER_UI, "13\n")
    assert installed.run("update", "user-ui").stdout == (
        "Updating User UI\nTorvelund User UI is already up to date\n")
    assert runs(panel_server) == 0
    installed.run("update", "-f", "user-ui")
    assert runs(panel_server) == 1


@pytest.mark.parametrize("local", [None, "thirteen\n"])
def test_missing_or_corrupt_installed_version_runs_any_signed_version(installed, panel_server,
                                                                      local):
    os.makedirs("/usr/local/directadmin", exist_ok=True)
    if local is not None:
        installed.write(DA_UI, local)
    r = installed.run("update", "ui")
    assert runs(panel_server) == 1
    if local is None:
        assert r.logged("INFO", f"{DA_UI} not found. Doing force update.")
    else:
        assert errors(r) == [
            'strconv.Atoi: parsing "thirteen": invalid syntax',
            f"Local version file {DA_UI} corrupted. Doing force udpate."]


def tamper(installed, server, how):
    script = server.files["/update-ui.sh"]
    if how == "statement missing":
        del server.files["/update-ui.sh.sig"]
    elif how == "signed with another key":
        server.files["/update-ui.sh.sig"] = sign_script(installed, script, "admin", 13,
                                                        OTHER_PRIVATE_KEY)
    elif how == "script altered after signing":
        server.files["/update-ui.sh"] = script.replace(b"updated", b"UPDATED")
    elif how == "a bare signature, the old format":
        server.files["/update-ui.sh.sig"] = b"c2lnbmF0dXJl\n"
    elif how == "script cut short":
        server.files["/update-ui.sh"] = CUT
    elif how == "script missing":
        del server.files["/update-ui.sh"]
    elif how == "an old version replayed":
        server.files["/torvelund/ui/version.txt"] = b"5\n"
        server.files["/update-ui.sh.sig"] = sign_script(installed, script, "admin", 5)
    elif how == "signed for another version than announced":
        server.files["/update-ui.sh.sig"] = sign_script(installed, script, "admin", 14)
    elif how == "the user script served as the admin script":
        server.files["/update-ui.sh.sig"] = server.files["/update-user-ui.sh.sig"]
    elif how == "a manifest served as a statement":
        directory = server.publish_db("db", 13, {"update-ui.sh": script})
        server.files["/update-ui.sh.sig"] = (directory / "manifest.txt").read_bytes()


@pytest.mark.parametrize("how, force, error", [
    ("statement missing", False, "response status 404"),
    ("signed with another key", False, "statement not signed by the update signing key"),
    ("script altered after signing", False, "its bytes are not the signed script"),
    ("a bare signature, the old format", False, 'not a "torvelund-ui-script 1" statement'),
    ("script cut short", False, "/update-ui.sh"),
    ("script missing", False, "response status 404"),
    ("an old version replayed", True, "signed as version 5, older than the installed version 9"),
    ("signed for another version than announced", False,
     "signed as version 14, but the mirror's version.txt says 13"),
    ("the user script served as the admin script", False,
     "signed for the user interface, not the admin interface"),
    ("a manifest served as a statement", False, 'not a "torvelund-ui-script 1" statement'),
])
def test_a_script_that_fails_verification_never_runs(installed, panel_server, how, force, error):
    installed.write(CPANEL_UI, "9\n")
    tamper(installed, panel_server, how)
    r = installed.run("update", "ui", *(["--force"] if force else []))
    assert (r.status, r.stdout) == (1, "Updating UI\n")
    assert runs(panel_server) == 0
    errs = errors(r)
    assert len(errs) == 1, errs
    assert errs[0].startswith("ERROR: The interface update script could not be verified: ")
    assert error in errs[0], errs[0]
    assert pathlib.Path(CPANEL_UI).read_text() == "9\n"
    assert leftovers() == []
