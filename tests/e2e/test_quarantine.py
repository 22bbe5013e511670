"""quarantine-file and restore-file: the move into quarantine, the record beside it, and the way
back, for root and for an account quarantining its own files; quarantine-list and
quarantine-purge over what is quarantined."""

import json
import os
import re
import time

import pytest

from accounts import place
from conftest import strip_colours

QUARANTINE = "/home/.quarantine/scans"
RECORD_KEYS = ["name", "file_path", "quar_path", "quar_info", "size", "perm", "uid", "gid",
               "user", "group", "md5", "malware"]


def quarantine(world, path, malware="Php.Shell", user=None):
    """Runs quarantine-file on `path` and returns the quarantine path it printed."""
    r = world.run("quarantine-file", path, malware, user=user)
    m = re.fullmatch(r"File Quarantined :  (.*)  =>  (.*)\n", r.stdout, re.S)
    assert m and m.group(1) == printable(str(path)), r.stdout
    return unprintable(m.group(2))


def printable(text):
    """A path as the console shows it: bytes that are not UTF-8 as \\xNN."""
    return "".join(f"\\x{ord(c) - 0xdc00:02x}" if 0xdc80 <= ord(c) <= 0xdcff else c
                   for c in text)


def unprintable(shown):
    return re.sub(r"\\x([89a-f][0-9a-f])", lambda m: chr(0xdc00 + int(m.group(1), 16)), shown)


def read_record(quar_path):
    with open(quar_path + ".restoreinfo", "rb") as f:
        raw = f.read()
    return raw, json.loads(raw.decode("utf-8"))


@pytest.fixture
def alice(installed):
    return installed.add_user("alice")


@pytest.mark.parametrize("args, out", [
    ([], "ERROR: Invalid Arguments\n"),
    (["/home/alice/x.php"], "ERROR: Invalid Arguments\n"),
    (["/home/none.php", "M"], "ERROR: File not found  /home/none.php\n"),
])
def test_quarantine_file_argument_errors(installed, args, out):
    r = installed.run("quarantine-file", *args)
    assert (r.status, r.stdout) == (1, out)


def test_quarantine_file_moves_the_file_and_writes_its_record(installed, alice):
    uid, gid, home = alice
    path = installed.write(f"{home}/public_html/shell.php", "<?php evil(); ?>", owner=(uid, gid))
    os.utime(path, (1000000000, 1000000000))

    quar = quarantine(installed, path, "Php.Shell <&>")

    assert re.fullmatch(QUARANTINE + r"/shell\.php\.[0-9a-f]{6}", quar)
    assert not os.path.lexists(path)
    st = os.lstat(quar)
    assert (st.st_uid, st.st_gid, st.st_mode & 0o7777, st.st_mtime) == (uid, gid, 0o400, 1e9)
    # Records say where every account's infected files came from: root's alone.
    assert os.lstat(quar + ".restoreinfo").st_mode & 0o7777 == 0o600
    assert os.lstat(QUARANTINE).st_mode & 0o7777 == 0o700
    raw, record = read_record(quar)
    assert list(record) == RECORD_KEYS
    assert raw.startswith(b'{\n    "name": "shell.php",\n') and raw.endswith(b'"\n}')
    assert b"\\u003c\\u0026\\u003e" in raw
    assert record == {
        "name": "shell.php", "file_path": str(path), "quar_path": quar,
        "quar_info": quar + ".restoreinfo", "size": 16, "perm": "644", "uid": uid, "gid": gid,
        "user": "alice", "group": "alice", "md5": "", "malware": "Php.Shell <&>"}


def test_relative_path_is_recorded_absolute_and_clean(installed, alice):
    uid, gid, home = alice
    place(installed, alice, "public_html/a/x.php")
    place(installed, alice, "public_html/b/y.php")
    r = installed.run("quarantine-file", "./public_html/b/../a/x.php", "M", cwd=home)
    assert r.stdout.startswith("File Quarantined :  ./public_html/b/../a/x.php  =>  ")
    quar = r.stdout.split("  =>  ")[1].rstrip("\n")
    assert read_record(quar)[1]["file_path"] == f"{home}/public_html/a/x.php"


def test_restore_file_restores_each_path_on_its_own(installed, alice):
    uid, gid, home = alice
    taken = installed.write(f"{home}/public_html/taken.php", "old", owner=(uid, gid))
    free = installed.write(f"{home}/public_html/free.php", "content", mode=0o640,
                           owner=(uid, gid))
    os.utime(free, (1100000000, 1100000000))
    q_taken, q_free = quarantine(installed, taken), quarantine(installed, free)
    installed.write(taken, "new")

    r = installed.run("restore-file", q_taken, q_free, "/home/none")

    assert r.stdout == (f"{taken} already exists\n\n"
                        f"RESTORED:  {q_free} => {free}\n"
                        "stat /home/none.restoreinfo: No such file or directory\n")
    assert taken.read_text() == "new"
    st = os.lstat(free)
    assert free.read_text() == "content"
    assert (st.st_uid, st.st_gid, st.st_mode & 0o7777, st.st_mtime) == (uid, gid, 0o640, 1.1e9)
    assert os.path.exists(q_free) and os.path.exists(q_free + ".restoreinfo")


def test_restore_file_without_arguments(installed):
    assert installed.run("restore-file").stdout == "ERROR: No file path provided\n"


def test_restore_into_a_removed_directory_fails(installed, alice):
    uid, gid, home = alice
    path = installed.write(f"{home}/public_html/gone/x.php", "x", owner=(uid, gid))
    quar = quarantine(installed, path)
    os.rmdir(path.parent)
    assert installed.run("restore-file", quar).stdout == "File restore failed\n"
    assert not path.parent.exists()


def test_name_with_every_byte_that_is_not_utf8_comes_back_to_the_same_bytes(installed, alice):
    uid, gid, home = alice
    name = b"n" + bytes(range(0x80, 0x100)) + b".php"
    path = os.fsencode(home) + b"/public_html/" + name
    installed.write(os.fsdecode(path), "bytes", owner=(uid, gid))

    quar = quarantine(installed, os.fsdecode(path))
    raw, record = read_record(quar)
    raw.decode("utf-8")  # the record stays valid UTF-8 JSON
    assert os.fsencode(record["file_path"]) == path
    assert os.fsencode(record["name"]) == name

    r = installed.run("restore-file", quar)
    assert r.stdout == f"RESTORED:  {printable(quar)} => {printable(os.fsdecode(path))}\n"
    with open(path, "rb") as f:
        assert f.read() == b"bytes"
    assert os.listdir(os.fsencode(home) + b"/public_html") == [name]


def test_account_quarantines_into_its_own_quarantine_and_restores(installed, alice):
    uid, gid, home = alice
    path = place(installed, alice, "public_html/x.php")
    quar = quarantine(installed, path, user=alice)
    assert re.fullmatch(home + r"/\.torvelund/\.quarantine/x\.php\.[0-9a-f]{6}", quar)
    r = installed.run("restore-file", quar, user=alice)
    assert r.stdout == f"RESTORED:  {quar} => {path}\n"
    assert os.lstat(path).st_uid == uid and os.lstat(path).st_mode & 0o777 == 0o644


def test_help_lists_restore_file_but_not_the_hidden_quarantine_file(installed):
    out = installed.run().stdout
    assert re.search(r"^  restore-file +Restore a file from quarantine$", out, re.M)
    assert "quarantine-file" not in out


FTP_QUARANTINE = "/home/.quarantine/ftp"
DAY = 86400


def age(quar, days):
    """Dates the quarantine of `quar` back by `days` days (its record's modification time) and
    returns the time as the program prints it."""
    when = int(time.time()) - days * DAY
    os.utime(quar + ".restoreinfo", (when, when))
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(when))


def table_rows(out):
    """The body rows of a boxed table, each as its list of cells."""
    rows = [[cell.strip() for cell in line.split("|")[1:-1]]
            for line in strip_colours(out).splitlines() if line.startswith("|")]
    return rows[1:]


def test_quarantine_list_shows_root_quarantine_and_the_ftp_hook_directory(installed, alice):
    web = place(installed, alice, "public_html/web.php")
    ftp = place(installed, alice, "public_html/ftp.php")
    quar_web = quarantine(installed, web, "Php.Shell")
    quar_scans = quarantine(installed, ftp, "Php.Mailer")
    quar_ftp = os.path.join(FTP_QUARANTINE, os.path.basename(quar_scans))
    os.makedirs(FTP_QUARANTINE, mode=0o700)
    for suffix in ("", ".restoreinfo"):  # where the FTP hook keeps its quarantine
        os.rename(quar_scans + suffix, quar_ftp + suffix)
    ftp_date = age(quar_ftp, 3)

    r = installed.run("quarantine-list")

    assert r.status == 0, r.stdout
    rows = table_rows(r.stdout)
    assert rows[0] == [str(ftp), "alice", ftp_date, "Php.Mailer", quar_ftp]
    assert rows[1][:2] + rows[1][3:] == [str(web), "alice", "Php.Shell", quar_web]
    assert len(rows) == 2


def test_quarantine_list_of_an_empty_quarantine_says_so(installed):
    r = installed.run("quarantine-list")
    assert (r.status, r.stdout) == (0, f"No quarantined files in {QUARANTINE}\n")


def test_quarantine_purge_removes_only_entries_older_than_the_days_given(installed, alice):
    old = place(installed, alice, "public_html/old.php")
    young = place(installed, alice, "public_html/young.php")
    quar_old, quar_young = quarantine(installed, old), quarantine(installed, young)
    old_date = age(quar_old, 31)
    age(quar_young, 29)

    r = installed.run("quarantine-purge", "--older-than", "30")

    assert (r.status, r.stdout) == (0, f"PURGED: {quar_old} from {old} quarantined {old_date}\n"
                                       "Quarantined files purged: 1\n")
    assert not os.path.lexists(quar_old) and not os.path.lexists(quar_old + ".restoreinfo")
    assert os.path.exists(quar_young) and os.path.exists(quar_young + ".restoreinfo")


@pytest.mark.parametrize("args", [[], ["--older-than", "0"], ["--older-than", "-5"],
                                  ["--older-than", "ten"]])
def test_quarantine_purge_without_a_positive_age_deletes_nothing(installed, alice, args):
    quar = quarantine(installed, place(installed, alice, "public_html/x.php"))
    age(quar, 400)
    r = installed.run("quarantine-purge", *args)
    assert r.status == 1
    assert "PURGED" not in r.stdout
    assert os.path.exists(quar) and os.path.exists(quar + ".restoreinfo")


def test_account_lists_and_purges_its_own_quarantine_only(installed, alice):
    uid, gid, home = alice
    own = quarantine(installed, place(installed, alice, "public_html/own.php"), user=alice)
    roots = quarantine(installed, place(installed, alice, "public_html/roots.php"))
    age(own, 10)
    age(roots, 10)
    os.symlink("/etc/passwd", f"{home}/.torvelund/.quarantine/planted")

    listed = installed.run("quarantine-list", user=alice)
    assert listed.status == 0
    assert [row[4] for row in table_rows(listed.stdout)] == [own]
    assert listed.logged("WARN", f"{home}/.torvelund/.quarantine/planted: not a regular file, "
                                 "left out")

    purged = installed.run("quarantine-purge", "--older-than", "7", user=alice)
    assert purged.status == 0
    assert purged.stdout.endswith("Quarantined files purged: 1\n")
    assert not os.path.lexists(own) and os.path.exists(roots)
    assert os.path.islink(f"{home}/.torvelund/.quarantine/planted")
    assert os.path.exists("/etc/passwd")
