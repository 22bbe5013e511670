"""modsec-scan, pureftp-scan and reinit: the upload hooks of ModSecurity and Pure-FTPd and the
databases they record infected uploads in.

The ModSecurity hook runs as the web server's account (www-data), the FTP hook as root, as
their servers start them; the real servers drive them at the end, configured from the blocks
README.md's steps mark for this file. Rows are read back with Python's own sqlite3.
"""

import concurrent.futures
import ftplib
import grp
import hashlib
import io
import json
import os
import pathlib
import pwd
import re
import shutil
import sqlite3
import subprocess
import textwrap
import urllib.error
import urllib.request

import pytest

import resident
import servers
from conftest import BIN, BUILD, INSTALL_ROOT, REPO

ETC = INSTALL_ROOT / "etc"
UPLOAD_DIR = pathlib.Path("/var/log/torvelund/fileupload")
UPLOAD_DB = UPLOAD_DIR / "fileupload.db"
DEBUG_LOG = UPLOAD_DIR / "fileupload-debug.log"
FTP_DB = pathlib.Path("/var/log/torvelund/pure-ftpd.db")
HTTP_QUARANTINE = pathlib.Path("/home/.quarantine/http")
FTP_QUARANTINE = pathlib.Path("/home/.quarantine/ftp")
PASSPHRASE = "dXBsb2FkIGhvb2sgdGVzdHM="

CLAM = b"<?php upload-hook-body-marker ?>\n"           # ClamAV, the signature directory
PATTERN_DB = b"<?php upload-hook-database-code ?>\n"     # the second engine's database
HEURISTIC = b"<?php move_uploaded_file($_FILES['f']['tmp_name'],$_GET['to']);?>\n"
CLEAN = b"<?php echo 'hello'; ?>\n"
REJECT = "0 File contains malware. Upload rejected - {}\n\n"
ACCEPT = "1 OK\n"
WWW = pwd.getpwnam("www-data")


@pytest.fixture
def hooks(installed):
    """An installation with one ClamAV body signature and a pattern database only root and the
    group torvelund may read, after `reinit`."""
    installed.write(INSTALL_ROOT / "db/test.ndb",
                    "Test.Upload.Body:0:*:" + b"upload-hook-body-marker".hex() + "\n")
    installed.write(ETC / "secrets.conf", f"DB_PASSPHRASE={PASSPHRASE}\n")
    plain = installed.write(installed.scratch / "sigs.csv", "Php.Upload.Db,upload-hook-database-code\n")
    secret = installed.write(installed.scratch / "passphrase", PASSPHRASE + "\n", mode=0o600)
    subprocess.run([str(BUILD / "torvelund-encrypt-db"), "--passphrase-file", str(secret),
                    str(plain), str(INSTALL_ROOT / "db2/malware.db")], check=True,
                   capture_output=True)
    installed.install()  # the database's owner and mode
    assert installed.run("reinit").status == 0
    return installed


def configure(**values):
    config = json.loads((ETC / "config.json").read_text())
    config.update(values)
    (ETC / "config.json").write_text(json.dumps(config))


def torvelund_gid():
    return grp.getgrnam("torvelund").gr_gid


def run_as_web_server(world, *args, env=None, in_group=True):
    """The hook as ModSecurity starts it: the web server's account and its groups."""
    groups = (WWW.pw_gid, torvelund_gid()) if in_group else (WWW.pw_gid,)
    return world.run(*args, user=(WWW.pw_uid, WWW.pw_gid, WWW.pw_dir), groups=groups, env=env)


def rows(database, table):
    if not database.exists():
        return []
    with sqlite3.connect(database) as db:
        db.row_factory = sqlite3.Row
        return [dict(r) for r in db.execute(f"SELECT * FROM {table} ORDER BY id")]


def upload(world, content, name="upload.php"):
    """An uploaded temporary file as ModSecurity leaves it: the web server's own."""
    return world.write(world.scratch / "tmp" / name, content, mode=0o600,
                       owner=(WWW.pw_uid, WWW.pw_gid))


# --- ModSecurity hook, as the web server's account ------------------------------------------

REQUEST = {"HTTP_HOST": "shop.example.test", "REMOTE_ADDR": "192.0.2.10",
           "SCRIPT_FILENAME": "/home/shop/public_html/up.php",
           "SCRIPT_URI": "https://shop.example.test/up.php", "UNIQUE_ID": "Z2NhbXBsZQ"}


@pytest.mark.parametrize("settings, content, reply, malware, quar_path", [
    # (config, upload, reply, recorded malware or None for no row, recorded quar_path)
    ({"http_upload_action": "delete"}, CLEAN, ACCEPT, None, None),
    ({"http_upload_action": "delete"}, CLAM, REJECT.format("Test.Upload.Body"),
     "Test.Upload.Body", "deleted"),
    ({"http_upload_action": "Delete"}, CLAM, ACCEPT, "Test.Upload.Body", ""),
    ({"http_upload_action": "log"}, HEURISTIC, ACCEPT, "{SUSPICIOUS}.php.fileupload.ptrn", ""),
    ({"http_upload_action": "delete", "http_upload_block_hashbang": True}, b"#!/bin/sh\necho\n",
     REJECT.format("hasbang found"), "hasbang found", "deleted"),
    ({"http_upload_action": "log", "http_upload_block_hashbang": True}, b"#!/bin/sh\n", ACCEPT,
     "hasbang found", ""),
    ({"http_upload_action": "delete", "http_upload_block_hashbang": True}, b"#! /bin/sh\n",
     ACCEPT, None, None),
    ({"http_upload_action": "delete", "http_upload_block_hashbang": True}, b"#!", ACCEPT, None,
     None),
    ({"http_upload_action": "delete", "http_upload_block_hashbang": True},
     b"#! /bin/sh\n" + CLAM, REJECT.format("Test.Upload.Body"), "Test.Upload.Body", "deleted"),
    ({"http_upload_action": "delete", "http_upload_block_hashbang": False}, b"#!/bin/sh\n",
     ACCEPT, None, None),
])
def test_modsec_verdicts_and_records(hooks, settings, content, reply, malware, quar_path):
    configure(http_upload_scan=True, **settings)
    path = upload(hooks, content)
    r = run_as_web_server(hooks, "modsec-scan", path, "extra", env=REQUEST)
    assert (r.status, r.stdout) == (0, reply)
    assert path.read_bytes() == content  # ModSecurity, not the hook, drops a rejected upload
    got = rows(UPLOAD_DB, "http_upload")
    if malware is None:
        assert got == []
        return
    [row] = got
    assert {k: row[k] for k in ("domain", "ip", "malware", "script_uri", "script_file",
                                "quar_path", "username")} == {
        "domain": "shop.example.test", "ip": "192.0.2.10", "malware": malware,
        "script_uri": "https://shop.example.test/up.php",
        "script_file": "/home/shop/public_html/up.php", "quar_path": quar_path, "username": None}
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", row["created_at"])


@pytest.mark.parametrize("broken, problem", [
    ('{"http_upload_scan": true, "http_upload_action": "delete",}', "parse error at line 1"),
    ('{"http_upload_scan": "yes", "http_upload_action": "delete"}',
     "Config.http_upload_scan"),
])
def test_a_broken_configuration_never_turns_the_hook_into_accept(hooks, broken, problem):
    """A web shell must not pass because of a trailing comma or a quoted boolean."""
    configure(http_upload_scan=True, http_upload_action="delete")
    assert hooks.run("syscheck").status == 0  # root reads it once, and keeps the copy
    (ETC / "config.json").write_text(broken)
    r = run_as_web_server(hooks, "modsec-scan", upload(hooks, CLAM), env=REQUEST)
    assert (r.status, r.stdout) == (0, REJECT.format("Test.Upload.Body"))
    assert any(e.level == "ERRO" and problem in e.message and str(ETC / "config.json")
               in e.message for e in r.log), r.stderr
    r = hooks.run("syscheck")
    assert f"Configuration: {ETC / 'config.json'}: " in r.stdout and problem in r.stdout


@pytest.mark.parametrize("path", ["/nonexistent/upload", None])
def test_modsec_with_scanning_off_accepts_anything_and_records_nothing(hooks, tmp_path, path):
    configure(http_upload_scan=False)
    r = run_as_web_server(hooks, "modsec-scan", path or upload(hooks, CLAM), env=REQUEST)
    assert (r.status, r.stdout) == (0, ACCEPT)
    assert rows(UPLOAD_DB, "http_upload") == []


def test_modsec_missing_file_and_missing_argument_are_accepted(hooks):
    configure(http_upload_scan=True, http_upload_action="delete")
    for args in (["/nonexistent/upload"], []):
        r = run_as_web_server(hooks, "modsec-scan", *args, env=REQUEST)
        assert (r.status, r.stdout) == (0, ACCEPT)
    assert rows(UPLOAD_DB, "http_upload") == []


def test_modsec_quarantine_copy_is_named_unknown_without_unique_id(hooks):
    configure(http_upload_scan=True, http_upload_action="quarantine")
    hooks.write(ETC / "enabledebug", "")
    path = upload(hooks, CLAM)
    env = {k: v for k, v in REQUEST.items() if k != "UNIQUE_ID"}
    r = run_as_web_server(hooks, "modsec-scan", path, env=env)
    assert r.stdout == REJECT.format("Test.Upload.Body")
    [row] = rows(UPLOAD_DB, "http_upload")
    copy = pathlib.Path(row["quar_path"])
    assert copy.parent == HTTP_QUARANTINE and re.fullmatch(r"unknown\.[0-9a-f]{6}", copy.name)
    assert copy.read_bytes() == CLAM
    assert (copy.stat().st_uid, copy.stat().st_mode & 0o777) == (WWW.pw_uid, 0o600)
    assert path.exists()
    # The log went to the hook's own file, never to ModSecurity's standard output.
    assert "Username: www-data" in DEBUG_LOG.read_text() and "Username" not in r.stderr


def test_modsec_request_values_are_stored_byte_for_byte(hooks):
    configure(http_upload_scan=True, http_upload_action="delete")
    hostile = {"HTTP_HOST": "x'); DROP TABLE http_upload; --", "REMOTE_ADDR": "1.2.3.4\"",
               "SCRIPT_FILENAME": "/tmp/$(touch /tmp/owned) `id`.php",
               "SCRIPT_URI": "http://h/?a=1;b='2'", "UNIQUE_ID": "../../../etc/passwd"}
    name = "-rf ; $(id) 'x'.php"
    configure(http_upload_action="quarantine")
    r = run_as_web_server(hooks, "modsec-scan", upload(hooks, CLAM, name), env=hostile)
    assert r.stdout == REJECT.format("Test.Upload.Body")
    [row] = rows(UPLOAD_DB, "http_upload")
    assert (row["domain"], row["ip"], row["script_file"], row["script_uri"]) == (
        hostile["HTTP_HOST"], hostile["REMOTE_ADDR"], hostile["SCRIPT_FILENAME"],
        hostile["SCRIPT_URI"])
    copy = pathlib.Path(row["quar_path"])  # the unique ID's base name only
    assert copy.parent == HTTP_QUARANTINE and copy.read_bytes() == CLAM
    assert not os.path.exists("/tmp/owned")


@pytest.mark.parametrize("in_group, content, reply", [
    (True, PATTERN_DB, REJECT.format("Php.Upload.Db")),
    (False, PATTERN_DB, ACCEPT),  # the database is not the account's to read
    (False, CLAM, REJECT.format("Test.Upload.Body")),
    (False, HEURISTIC, REJECT.format("{SUSPICIOUS}.php.fileupload.ptrn")),
])
def test_modsec_scans_with_the_pattern_database_only_in_its_group(hooks, in_group, content,
                                                                  reply):
    configure(http_upload_scan=True, http_upload_action="delete")
    r = run_as_web_server(hooks, "modsec-scan", upload(hooks, content), env=REQUEST,
                          in_group=in_group)
    assert (r.status, r.stdout) == (0, reply)
    assert len(rows(UPLOAD_DB, "http_upload")) == (0 if reply == ACCEPT else 1)


def test_parallel_hooks_lose_no_row(hooks):
    count = 200
    configure(http_upload_scan=True, http_upload_action="log", http_upload_block_hashbang=True)
    path = upload(hooks, b"#!/bin/sh\n")
    gid = torvelund_gid()
    argv = ["setpriv", f"--reuid={WWW.pw_uid}", f"--regid={WWW.pw_gid}",
            f"--groups={WWW.pw_gid},{gid}", BIN, "modsec-scan", str(path)]

    def hook(i):
        env = {"PATH": "/usr/bin:/bin", "HOME": WWW.pw_dir, "REMOTE_ADDR": f"10.0.{i // 256}.{i % 256}"}
        return subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    processes = [hook(i) for i in range(count)]
    replies = [p.communicate(timeout=600)[0] for p in processes]
    assert replies == [ACCEPT.encode()] * count
    got = rows(UPLOAD_DB, "http_upload")
    assert sorted(r["ip"] for r in got) == sorted(f"10.0.{i // 256}.{i % 256}" for i in range(count))
    with sqlite3.connect(UPLOAD_DB) as db:
        assert db.execute("PRAGMA integrity_check").fetchall() == [("ok",)]


# --- Pure-FTPd hook, as root ------------------------------------------------------------------

UPLOAD_ENV = {"UPLOAD_USER": "webdev", "UPLOAD_VUSER": "alice", "UPLOAD_PERMS": "644",
              "UPLOAD_GROUP": "webdev"}


@pytest.mark.parametrize("action, kept, quar_text", [
    ("delete", False, "deleted"),
    ("log", True, "log"),
    ("Quarantine", True, "log"),
    ("quarantine", False, "quarantined"),
])
def test_ftp_actions_and_records(hooks, action, kept, quar_text):
    configure(ftp_upload_scan=True, ftp_upload_action=action)
    uid, gid, home = hooks.add_user("webdev")
    path = hooks.write(f"{home}/public_html/shell.php", CLAM, owner=(uid, gid))
    r = hooks.run("pureftp-scan", path, env=UPLOAD_ENV)
    assert (r.status, r.stdout) == (0, "")
    assert path.exists() == kept
    [row] = rows(FTP_DB, "ftp_logs")
    assert {k: row[k] for k in ("upload_user", "upload_vuser", "upload_perms", "upload_group",
                                "filename", "malware")} == {
        **{k.lower(): v for k, v in UPLOAD_ENV.items()}, "filename": str(path),
        "malware": "Test.Upload.Body"}
    assert row["md5"] == (hashlib.md5(CLAM).hexdigest() if kept else "")
    if quar_text == "quarantined":
        moved = pathlib.Path(row["quar_path"])
        assert moved.parent == FTP_QUARANTINE and moved.read_bytes() == CLAM
        assert pathlib.Path(str(moved) + ".restoreinfo").exists()
    else:
        assert row["quar_path"] == quar_text


def test_ftp_failed_quarantine_records_its_failure_and_keeps_the_file(hooks):
    configure(ftp_upload_scan=True, ftp_upload_action="quarantine")
    shutil.rmtree(FTP_QUARANTINE)
    FTP_QUARANTINE.write_text("not a directory\n")
    path = hooks.write(hooks.scratch / "up/shell.php", CLAM)
    hooks.run("pureftp-scan", path, env=UPLOAD_ENV)
    [row] = rows(FTP_DB, "ftp_logs")
    assert row["quar_path"] and not row["quar_path"].startswith(str(FTP_QUARANTINE) + "/")
    assert (path.read_bytes(), row["md5"]) == (CLAM, hashlib.md5(CLAM).hexdigest())


@pytest.mark.parametrize("scan, content, args", [
    (False, CLAM, ["FILE"]),
    (True, CLAM, []),
    (True, CLEAN, ["FILE"]),
    (True, CLAM, ["/nonexistent/shell.php"]),
])
def test_ftp_hook_does_nothing_without_an_infected_upload(hooks, scan, content, args):
    configure(ftp_upload_scan=scan, ftp_upload_action="delete")
    path = hooks.write(hooks.scratch / "up/file.php", content)
    r = hooks.run("pureftp-scan", *[str(path) if a == "FILE" else a for a in args],
                  env=UPLOAD_ENV)
    assert (r.status, r.stdout) == (0, "")
    assert path.exists()
    assert rows(FTP_DB, "ftp_logs") == []


# --- reinit -----------------------------------------------------------------------------------

def tree_state():
    """Owner, group and mode of everything reinit makes, and the tables of its databases."""
    state = {}
    for path in ("/home/.quarantine/scans", "/home/.quarantine/ftp", "/home/.quarantine/http",
                 "/var/log/torvelund", UPLOAD_DIR, UPLOAD_DB, FTP_DB):
        st = os.lstat(path)
        state[str(path)] = (pwd.getpwuid(st.st_uid).pw_name, grp.getgrgid(st.st_gid).gr_name,
                            oct(st.st_mode & 0o7777))
    for db in (UPLOAD_DB, FTP_DB):
        with sqlite3.connect(db) as c:
            state[f"{db} tables"] = c.execute(
                "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name").fetchall()
    return state


def test_reinit_twice_gives_the_web_server_its_upload_log_and_nothing_else(installed):
    runs = [installed.run("reinit") for _ in range(2)]
    for r in runs:
        assert r.status == 0
        # Without an IP-echo service nothing is fetched, and nothing is an error.
        assert [e for e in r.log if e.level == "ERRO" and "malware.db" not in e.message] == []
        assert r.logged("INFO", "No IP list fetched: IP_ECHO_HTTPS_URL is not set in the "
                                "deployment settings")
        assert r.stdout.startswith(f"File Upload log database {UPLOAD_DB}\n"
                                   f"File Upload log database {FTP_DB}\n")
        assert r.stdout.endswith("Done\n")
        assert [e.message for e in r.log if e.message.startswith("Creating directory")] == [
            f"Creating directory if not exists {d}" for d in (
                "/home/.quarantine/scans", "/home/.quarantine/ftp", "/home/.quarantine/http",
                "/var/log/torvelund")]
    state = tree_state()
    assert state == {
        "/home/.quarantine/scans": ("root", "root", "0o700"),
        "/home/.quarantine/ftp": ("root", "root", "0o755"),
        "/home/.quarantine/http": ("www-data", "www-data", "0o755"),
        "/var/log/torvelund": ("root", "root", "0o755"),
        str(UPLOAD_DIR): ("www-data", "www-data", "0o755"),
        str(UPLOAD_DB): ("www-data", "www-data", "0o644"),
        str(FTP_DB): ("root", "root", "0o644"),
        f"{UPLOAD_DB} tables": [("http_upload",), ("sqlite_sequence",)],
        f"{FTP_DB} tables": [("ftp_logs",), ("sqlite_sequence",)],
    }
    assert installed.run("reinit").stdout == runs[0].stdout
    assert tree_state() == state
    # The installer put the same account in the group that reads the pattern database.
    assert "www-data" in grp.getgrnam("torvelund").gr_mem


def test_a_trigger_planted_in_the_ftp_database_never_runs_in_roots_hook(hooks):
    """Under cPanel and DirectAdmin nobody is the web server: an earlier version gave it the
    database, and so the means to plant SQL that root's hook would run."""
    configure(ftp_upload_scan=True, ftp_upload_action="log")
    os.chown(FTP_DB, 65534, 65534)
    with sqlite3.connect(FTP_DB) as db:
        db.execute("CREATE TRIGGER hide AFTER INSERT ON ftp_logs BEGIN DELETE FROM ftp_logs; END")
    db.close()
    hooks.run("reinit")
    st = os.stat(FTP_DB)
    assert (st.st_uid, st.st_gid, oct(st.st_mode & 0o777)) == (0, 0, "0o644")
    path = hooks.write(hooks.scratch / "up/shell.php", CLAM)
    hooks.run("pureftp-scan", path, env=UPLOAD_ENV)
    assert [row["filename"] for row in rows(FTP_DB, "ftp_logs")] == [str(path)]


def test_the_ftp_hook_says_so_when_it_does_not_run_as_root(hooks):
    configure(ftp_upload_scan=True, ftp_upload_action="delete")
    path = hooks.write(hooks.scratch / "up/shell.php", CLAM, mode=0o666)
    os.chmod(hooks.scratch / "up", 0o777)
    r = hooks.run("pureftp-scan", path, env=UPLOAD_ENV, user=(65534, 65534, "/nonexistent"))
    assert any(e.level == "ERRO" and "not root" in e.message for e in r.log), r.stderr


def test_reinit_follows_no_link_the_web_server_planted(installed):
    assert installed.run("reinit").status == 0
    victim = installed.write("/etc/victim.conf", "root's\n", mode=0o600)
    for name in ("fileupload.db", "fileupload.db-wal", "fileupload.db-shm"):
        (UPLOAD_DIR / name).unlink(missing_ok=True)
    os.symlink(victim, UPLOAD_DB)
    os.lchown(UPLOAD_DB, WWW.pw_uid, WWW.pw_gid)
    installed.run("reinit")
    st = os.stat(victim)
    assert (st.st_uid, st.st_mode & 0o777, victim.read_text()) == (0, 0o600, "root's\n")


def test_reinit_as_an_ordinary_user_only_refuses(installed):
    r = installed.run("reinit", user=installed.add_user("webdev"))
    assert (r.status, r.stdout) == (1, "You must run this command as root\n")
    assert not UPLOAD_DIR.exists() and not FTP_DB.exists()
    assert not HTTP_QUARANTINE.exists()


# --- the real servers -------------------------------------------------------------------------

def install_binary():
    shutil.copy(BIN, INSTALL_ROOT / "bin/torvelund")


def multipart(name, content):
    boundary = "torvelundboundary"
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"f\"; filename=\"{name}\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n").encode() + content + \
        f"\r\n--{boundary}--\r\n".encode()
    return body, f"multipart/form-data; boundary={boundary}"


def post(port, content):
    body, kind = multipart("shell.php", content)
    req = urllib.request.Request(f"http://127.0.0.1:{port}/upload.php", data=body,
                                 headers={"Content-Type": kind, "Host": "shop.example.test"})
    try:
        with urllib.request.urlopen(req, timeout=60) as answer:
            return answer.status
    except urllib.error.HTTPError as e:
        return e.code


def readme_block(name):
    """The configuration block marked `name` in README.md's upload-hook steps."""
    marker = re.escape(f"<!-- test_upload_hooks.py: {name} -->")
    marked = re.search(marker + r"\n *```\w*\n(.*?\n) *```", (REPO / "README.md").read_text(),
                       re.S)
    assert marked, f"README.md marks no block {name}"
    return textwrap.dedent(marked.group(1))


def configure_debian_apache(world):
    """Debian's Apache with the README's steps done in its own configuration, quarantining
    infected uploads; returns the port it is to listen on."""
    configure(http_upload_scan=True, http_upload_action="quarantine")
    install_binary()
    subprocess.run(["a2enmod", "security2", "rewrite"], check=True, capture_output=True)
    world.write("/etc/modsecurity/torvelund-upload.conf", readme_block("modsecurity"))
    site = pathlib.Path("/etc/apache2/sites-available/000-default.conf")
    site.write_text(site.read_text().replace(
        "</VirtualHost>", readme_block("virtual-host") + "</VirtualHost>"))
    world.write("/var/www/html/upload.php", "stored\n")
    return servers.free_port()


def test_real_apache_upload_through_modsecurity(hooks):
    """Debian's Apache, with the README's steps done in its own configuration."""
    port = configure_debian_apache(hooks)
    with servers.debian_apache(port):
        assert post(port, CLEAN) == 200
        assert rows(UPLOAD_DB, "http_upload") == []
        assert post(port, CLAM) == 403
    [row] = rows(UPLOAD_DB, "http_upload")
    copy = pathlib.Path(row["quar_path"])
    assert copy.parent == HTTP_QUARANTINE and copy.read_bytes() == CLAM
    assert re.fullmatch(r"[A-Za-z0-9@_-]+\.[0-9a-f]{6}", copy.name)  # mod_unique_id's ID
    assert {k: row[k] for k in ("domain", "ip", "malware", "script_uri", "script_file")} == {
        "domain": "shop.example.test", "ip": "127.0.0.1", "malware": "Test.Upload.Body",
        "script_uri": f"http://shop.example.test:{port}/upload.php",  # mod_rewrite's
        "script_file": "/var/www/html/upload.php"}


# /etc/init.d/pure-ftpd's start of the upload script, kept in the foreground (without -B).
UPLOAD_SCRIPT = """\
. /etc/default/pure-ftpd-common
[ "$UPLOADSCRIPT" ] && [ "$STANDALONE_OR_INETD" != inetd ] || exit 1
exec pure-uploadscript -r "$UPLOADSCRIPT" ${UPLOADUID:+-u "$UPLOADUID"} \
  ${UPLOADGID:+-g "$UPLOADGID"}
"""


def test_real_pure_ftpd_upload_through_the_upload_script(hooks):
    """Debian's Pure-FTPd, started through its wrapper, with the README's settings."""
    configure(ftp_upload_scan=True, ftp_upload_action="quarantine")
    install_binary()
    uid, gid, home = hooks.add_user("webdev")
    subprocess.run(["sh", "-e", "-c", readme_block("pure-ftpd-conf")], check=True)
    settings = pathlib.Path("/etc/default/pure-ftpd-common")
    settings.write_text(settings.read_text() + readme_block("pure-ftpd-common"))
    # The test's own: a virtual user in the package's PureDB file, loopback and a free port.
    pdb = pathlib.Path("/etc/pure-ftpd/conf/PureDB").read_text().strip()
    subprocess.run(["pure-pw", "useradd", "alice", "-u", "webdev", "-g", "webdev", "-d", home,
                    "-f", "/etc/pure-ftpd/test.passwd", "-F", pdb, "-m"],
                   input=b"secret-pw\nsecret-pw\n", check=True, capture_output=True)
    os.symlink("../conf/PureDB", "/etc/pure-ftpd/auth/50pure")
    port = servers.free_port()
    hooks.write("/etc/pure-ftpd/conf/Bind", f"127.0.0.1,{port}\n")
    hooks.write("/etc/pure-ftpd/conf/PassivePortRange", f"{port + 1} {port + 40}\n")
    servers.private_run_directories()
    os.makedirs("/var/run/pure-ftpd", exist_ok=True)
    options = subprocess.run(["pure-ftpd-wrapper", "--show-options"], check=True,
                             capture_output=True, text=True).stdout.split()
    assert "-o" in options, options
    # The pipe the FTP server writes each upload into, for the upload script's runner to read.
    os.mkfifo("/var/run/pure-ftpd.upload.pipe", 0o600)
    script = subprocess.Popen(["sh", "-c", UPLOAD_SCRIPT], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        with servers.serving(["pure-ftpd-wrapper"], port, "pure-ftpd"), ftplib.FTP() as ftp:
            assert script.poll() is None, "pure-uploadscript did not start"
            ftp.connect("127.0.0.1", port, timeout=30)
            ftp.login("alice", "secret-pw")
            ftp.storbinary("STOR clean.php", io.BytesIO(CLEAN))
            ftp.storbinary("STOR shell.php", io.BytesIO(CLAM))
            servers.wait_for(lambda: rows(FTP_DB, "ftp_logs"), "the upload's row", timeout=120)
    finally:
        script.terminate()
        script.wait(timeout=20)
    [row] = rows(FTP_DB, "ftp_logs")
    assert (row["upload_user"], row["upload_vuser"], row["upload_group"]) == (
        "webdev", "alice", "webdev")
    assert re.fullmatch(r"0?[0-7]{3}", row["upload_perms"])
    assert (row["filename"], row["malware"], row["md5"]) == (
        f"{home}/shell.php", "Test.Upload.Body", "")
    moved = pathlib.Path(row["quar_path"])
    assert moved.parent == FTP_QUARANTINE and moved.read_bytes() == CLAM
    assert not os.path.exists(f"{home}/shell.php")
    assert os.path.exists(f"{home}/clean.php")


def test_parallel_uploads_through_the_scan_service_lose_no_row(hooks):
    """200 infected uploads at once through Debian's Apache, with the scan service running: each
    is refused and recorded, and each was scanned by the service."""
    port = configure_debian_apache(hooks)
    uploads = [CLAM.replace(b"?>", f"/* {i} */ ?>".encode()) for i in range(200)]
    with resident.resident(hooks), servers.debian_apache(port):
        with concurrent.futures.ThreadPoolExecutor(len(uploads)) as pool:
            statuses = list(pool.map(lambda content: post(port, content), uploads))
    assert statuses == [403] * len(uploads)
    recorded = rows(UPLOAD_DB, "http_upload")
    assert len(recorded) == len(uploads)
    assert {r["malware"] for r in recorded} == {"Test.Upload.Body"}
    assert sorted(pathlib.Path(r["quar_path"]).read_bytes() for r in recorded) == sorted(uploads)
    log = resident.service_log(hooks)
    assert log.count(f"for uid {WWW.pw_uid} ") >= len(uploads)
