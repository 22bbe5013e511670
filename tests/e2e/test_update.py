"""update db, db2, ui and user-ui against a download server on 127.0.0.1."""

import grp
import os
import socket
import subprocess

import pytest

from conftest import BUILD, INSTALL_ROOT, NOBODY
from servers import http_server

PASSPHRASE = "Kq7vN2xR9mWp4TzL8cYh3JdFbG"
DB = INSTALL_ROOT / "db"
DB2 = INSTALL_ROOT / "db2"
SIGNING_KEY = INSTALL_ROOT / "etc" / "update-signing.pem"
CPANEL_UI = "/usr/local/cpanel/whostmgr/docroot/cgi/torvelund/version.txt"
CPANEL_USER_UI = "/usr/local/cpanel/base/3rdparty/torvelund/version.txt"
DA_UI = "/usr/local/directadmin/plugins/torvelund/images/admin/version.txt"
DA_USER_UI = "/usr/local/directadmin/plugins/torvelund/images/user/version.txt"

# The publisher's signing key pair, and a key of someone else.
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


class DownloadServer:
    """The vendor's download server: `files` maps URL paths to bytes (or CUT); `requests` lists
    the paths asked for, in order."""

    def __init__(self):
        self.files = {}
        self.requests = []

    def answer(self, path):
        self.requests.append(path)
        body = self.files.get(path)
        if body is None:
            return 404, b"<html><body>Not Found</body></html>\n"
        if body is CUT:
            return 200, b"#!/bin/bash\necho partial\n", 100000
        return 200, body

    def publish_db(self, prefix, version, files):
        """A database at /torvelund/torvelund/<prefix>/: its version, files and file list."""
        base = f"/torvelund/torvelund/{prefix}/"
        self.files[base + "version.txt"] = f"{version}\n".encode()
        self.files[base + "filelist.txt"] = "".join(f"{n}\n" for n in files).encode()
        for name, content in files.items():
            if content is not None:
                self.files[base + name] = content if content is CUT else content.encode()


@pytest.fixture
def server(installed):
    s = DownloadServer()
    with http_server(s.answer) as url:
        s.url = url
        installed.write(INSTALL_ROOT / "etc" / "deployment.conf",
                        f"DB_PASSPHRASE={PASSPHRASE}\nDOWNLOAD_BASE_URL={s.url}\n")
        yield s


def errors(run):
    """The run's error entries, but for the start-up's complaint about a missing database."""
    return [e.message for e in run.log
            if e.level == "ERRO" and not e.message.startswith(f"open {DB2}/malware.db")]


def db_files(directory=DB):
    return {p.name: p.read_text() for p in directory.iterdir() if p.is_file()}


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


# --- update db / db2 ---------------------------------------------------------------------------


def test_equal_versions_touch_nothing(installed, server):
    installed.write(DB / "version.txt", "5\n")
    server.publish_db("db", 5, {"main.hdb": "new\n", "version.txt": "5\n"})
    before = db_files()
    r = installed.run("update", "db")
    assert (r.status, r.stdout) == (
        0, "Updating Malware DB\nThe Malware DB is already up to date\n")
    assert db_files() == before
    assert server.requests == ["/torvelund/torvelund/db/version.txt"]


@pytest.mark.parametrize("words", [["update", "--force", "db"], ["update", "db", "--force"],
                                   ["update", "-f", "db"], ["update", "db", "-f"]])
def test_force_before_or_after_the_sub_command_updates_equal_versions(installed, server, words):
    installed.write(DB / "version.txt", "5\n")
    server.publish_db("db", 5, {"main.hdb": "new main\n", "version.txt": "5\n"})
    r = installed.run(*words)
    assert r.status == 0
    assert r.stdout.startswith("Updating Malware DB\n") and r.stdout.endswith("Done\n")
    assert (DB / "main.hdb").read_text() == "new main\n"


def test_older_local_version_downloads_every_listed_file_and_the_version_last(installed, server):
    installed.write(DB / "version.txt", "4\n")
    installed.write(DB / "main.hdb", "old\n", mode=0o640)
    server.publish_db("db", 5, {"version.txt": "5\n", "main.hdb": "new main\n",
                                "daily.ndb": "daily\n"})
    r = installed.run("update", "db")
    assert r.stdout == ("Updating Malware DB\n"
                        f"Updated {DB}/main.hdb\nUpdated {DB}/daily.ndb\nUpdated {DB}/version.txt\n"
                        "Done\n")
    assert server.requests[-1] == "/torvelund/torvelund/db/version.txt"
    assert (DB / "version.txt").read_text() == "5\n"
    assert (DB / "main.hdb").read_text() == "new main\n"
    assert os.stat(DB / "main.hdb").st_mode & 0o7777 == 0o640  # the replaced file's mode
    st = os.stat(DB / "daily.ndb")
    assert (st.st_mode & 0o7777, st.st_uid, st.st_gid) == (0o644, 0, 0)
    assert not [n for n in os.listdir(DB) if n.startswith(".")]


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
    server.publish_db("db", 7, {"main.hdb": "new main\n", "version.txt": "7\n"})
    r = installed.run("update", "db", "--debug")
    assert r.logged("DEBU", "Latest DB Version: 7")
    for level, message in logged:
        assert r.logged(level, message), r.stderr
    assert (DB / "main.hdb").exists() == updated


def test_db2_corrupt_local_version_has_its_own_message(installed, server):
    installed.write(DB2 / "version.txt", "x\n")
    server.publish_db("db2", 1, {"whitelist.db": "a:b\n"})
    r = installed.run("update", "db2")
    assert r.stdout == f"Updating Malware DB2\nUpdated {DB2}/whitelist.db\nDone\n"
    assert r.logged("INFO", "Db2 Local version file corrupted. Doing force update ...")


def test_names_that_leave_the_directory_and_site_files_are_skipped(installed, server):
    installed.write(DB / "custom-whitelist.fp", "0123456789abcdef0123456789abcdef:1:x\n")
    before_passwd = open("/etc/passwd", "rb").read()
    server.publish_db("db", 2, {"../etc/passwd": "root::0:0::/:/bin/sh\n", "a/b": "x\n",
                                "..": "x\n", ".": "x\n", "custom-whitelist.fp": "vendor\n",
                                "  main.hdb  ": None, "": None, "version.txt": "2\n"})
    server.files["/torvelund/torvelund/db/main.hdb"] = b"new main\n"
    r = installed.run("update", "db")
    assert r.stdout.endswith(f"Updated {DB}/main.hdb\nUpdated {DB}/version.txt\nDone\n")
    assert open("/etc/passwd", "rb").read() == before_passwd
    assert not (INSTALL_ROOT / "etc" / "passwd").exists() and not (DB / "a").exists()
    assert (DB / "custom-whitelist.fp").read_text().startswith("0123456789abcdef")
    assert sorted(server.requests) == sorted(["/torvelund/torvelund/db/version.txt",
                                              "/torvelund/torvelund/db/filelist.txt",
                                              "/torvelund/torvelund/db/main.hdb",
                                              "/torvelund/torvelund/db/version.txt"])


def test_failed_download_mid_update_keeps_every_installed_file(installed, server):
    installed.write(DB / "version.txt", "1\n")
    for name in ("a.hdb", "b.hdb", "c.hdb", "d.hdb"):
        installed.write(DB / name, f"old {name}\n")
    server.publish_db("db", 2, {"a.hdb": "new a\n", "b.hdb": CUT, "c.hdb": None,
                                "d.hdb": "new d\n", "version.txt": "2\n"})
    r = installed.run("update", "db")
    assert r.status == 0 and r.stdout.endswith("Done\n")
    files = db_files()
    assert {n: files[n] for n in ("a.hdb", "b.hdb", "c.hdb", "d.hdb", "version.txt")} == {
        "a.hdb": "new a\n", "b.hdb": "old b.hdb\n", "c.hdb": "old c.hdb\n", "d.hdb": "new d\n",
        "version.txt": "1\n"}
    errs = errors(r)
    assert len(errs) == 3, errs
    assert errs[0].startswith("b.hdb not updated: ")
    assert errs[1].startswith("c.hdb not updated: ") and "response status 404" in errs[1]
    assert errs[2] == (f"{DB}/version.txt not updated: 2 listed files failed; "
                       "the next update retries them")
    assert not [n for n in os.listdir(DB) if n.startswith(".")]
    # The next run sees the old version and tries again.
    server.files["/torvelund/torvelund/db/b.hdb"] = b"new b\n"
    server.files["/torvelund/torvelund/db/c.hdb"] = b"new c\n"
    installed.run("update", "db")
    assert [(DB / n).read_text() for n in ("b.hdb", "c.hdb", "version.txt")] == [
        "new b\n", "new c\n", "2\n"]


@pytest.mark.parametrize("command, line", [("db", "Updating Malware DB"),
                                           ("db2", "Updating Malware DB2")])
def test_server_unreachable_or_version_not_a_number_changes_nothing(installed, server, command,
                                                                    line):
    installed.write(DB / "version.txt", "1\n")
    before = db_files()
    # Not a number: the server's error page.
    r = installed.run("update", command)
    assert (r.status, r.stdout) == (0, line + "\n")
    assert errors(r) == [
        'strconv.Atoi: parsing "<html><body>Not Found</body></html>": invalid syntax']
    # Unreachable: a port nothing listens on.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    installed.write(INSTALL_ROOT / "etc" / "deployment.conf",
                    f"DOWNLOAD_BASE_URL=http://127.0.0.1:{port}\n")
    r = installed.run("update", command, "--force")
    assert (r.status, r.stdout) == (0, line + "\n")
    errs = errors(r)
    assert len(errs) == 1 and "Couldn't connect to server" in errs[0], errs
    assert db_files() == before


def test_ordinary_user_cannot_update_and_still_gets_done(installed, server):
    server.publish_db("db", 3, {"main.hdb": "new\n"})
    before = db_files()
    r = installed.run("update", "db", user=(NOBODY, NOBODY, "/nonexistent"))
    assert r.status == 0 and r.stdout.endswith("Done\n")
    assert any("main.hdb not updated: " in e.message for e in r.log if e.level == "ERRO")
    assert db_files() == before


def encrypt_db(world, plaintext, passphrase, output):
    plain = world.write(world.scratch / "signatures.csv", plaintext)
    secret = world.write(world.scratch / "passphrase", passphrase + "\n", mode=0o600)
    subprocess.run([str(BUILD / "torvelund-encrypt-db"), "--passphrase-file", str(secret),
                    str(plain), str(output)], check=True, capture_output=True)
    return output.read_bytes()


def test_pattern_database_that_does_not_decrypt_here_is_never_installed(installed, server):
    installed.write(DB2 / "version.txt", "1\n")
    old = encrypt_db(installed, "Php.Old.A,old-signature-code\n", PASSPHRASE, DB2 / "malware.db")
    foreign = encrypt_db(installed, "Php.New.A,new-signature-code\n", "another-passphrase-000000",
                         installed.scratch / "foreign.db")
    server.publish_db("db2", 2, {"malware.db": None, "whitelist.db": "x:y\n",
                                 "version.txt": "2\n"})
    server.files["/torvelund/torvelund/db2/malware.db"] = foreign
    r = installed.run("update", "db2")
    assert (DB2 / "malware.db").read_bytes() == old
    assert (DB2 / "version.txt").read_text() == "1\n"
    assert (DB2 / "whitelist.db").read_text() == "x:y\n"
    assert r.logged("ERRO", "malware.db not updated: downloaded malware.db cannot be decrypted "
                            "with this installation's passphrase")
    assert r.stdout.endswith("Done\n")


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
    server.publish_db("db2", 2, {"malware.db": None, "version.txt": "2\n"})
    server.files["/torvelund/torvelund/db2/malware.db"] = new
    r = installed.run("update", "db2")
    assert r.stdout == (f"Updating Malware DB2\nUpdated {DB2}/malware.db\n"
                        f"Updated {DB2}/version.txt\nDone\n")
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
    server.publish_db("db2", 2, {"malware.db": None})
    server.files["/torvelund/torvelund/db2/malware.db"] = new
    installed.run("update", "db2")
    st = os.stat(DB2 / "malware.db")
    assert ((DB2 / "malware.db").read_bytes(), st.st_mode & 0o7777, st.st_uid, st.st_gid) == (
        new, 0o604, 0, 12345)


# --- update ui / user-ui -----------------------------------------------------------------------


def sign(world, script, key=PRIVATE_KEY):
    """The .sig text of `script` (bytes) made by the publisher's tool with `key`."""
    key_file = world.write(world.scratch / "signing-key.pem", key, mode=0o600)
    script_file = world.write(world.scratch / "script.sh", script)
    subprocess.run([str(BUILD / "torvelund-sign-script"), "--key", str(key_file),
                    str(script_file)], check=True, capture_output=True)
    return (world.scratch / "script.sh.sig").read_bytes()


def interface_script(world):
    marker = world.scratch / "ran"
    return marker, f'#!/bin/bash\necho "interface updated"\necho ran >> "{marker}"\n'.encode()


@pytest.fixture
def panel_server(server, installed):
    """A server with signed admin and user interface scripts at version 13."""
    installed.write(SIGNING_KEY, PUBLIC_KEY)
    marker, script = interface_script(installed)
    for remote, path in (("ui", "/update-ui.sh"), ("user-ui", "/update-user-ui.sh")):
        server.files[f"/torvelund/{remote}/version.txt"] = b"13\n"
        server.files[path] = script
        server.files[path + ".sig"] = sign(installed, script)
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
    assert not list((INSTALL_ROOT / "tmp").iterdir())  # the private copy is gone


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
def test_missing_or_corrupt_installed_version_runs_the_script(installed, panel_server, local):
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
    if how == "signature missing":
        del server.files["/update-ui.sh.sig"]
    elif how == "signed with another key":
        server.files["/update-ui.sh.sig"] = sign(installed, script, OTHER_PRIVATE_KEY)
    elif how == "script altered after signing":
        server.files["/update-ui.sh"] = script + b"echo altered\n"
    elif how == "signature not base64":
        server.files["/update-ui.sh.sig"] = b"not a signature\n"
    elif how == "signing key missing":
        os.remove(SIGNING_KEY)
    elif how == "script cut short":
        server.files["/update-ui.sh"] = CUT
    elif how == "script missing":
        del server.files["/update-ui.sh"]


@pytest.mark.parametrize("how", ["signature missing", "signed with another key",
                                 "script altered after signing", "signature not base64",
                                 "signing key missing", "script cut short", "script missing"])
def test_script_that_fails_verification_never_runs(installed, panel_server, how):
    installed.write(CPANEL_UI, "12\n")
    tamper(installed, panel_server, how)
    r = installed.run("update", "ui")
    assert (r.status, r.stdout) == (0, "Updating UI\n")
    assert runs(panel_server) == 0
    errs = errors(r)
    assert len(errs) == 1, errs
    assert errs[0].startswith("ERROR: The interface update script could not be verified: ")
    assert not list((INSTALL_ROOT / "tmp").iterdir())


def test_sign_tool_writes_one_line_of_base64(installed):
    sig = sign(installed, b"#!/bin/bash\n")
    assert sig.endswith(b"\n") and len(sig.strip()) == 88 and b"\n" not in sig.strip()
