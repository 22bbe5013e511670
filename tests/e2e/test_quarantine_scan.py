"""quarantine and restore-scan: a recorded scan's files moved into quarantine and back, run as
root over an account's files. Scans are written as the scan commands record them: a report file
and an infected-file list in root's reports directory."""

import csv
import io
import json
import os
import re

import pytest

from accounts import place

REPORTS = "/root/.torvelund/reports"
QUARANTINE = "/home/.quarantine/scans"
SCAN_ID = "20240305-0a1b2c"
REPORT = f"{REPORTS}/{SCAN_ID}.report"
LIST = f"{REPORTS}/{SCAN_ID}.txt"
RULE = "-" * 30 + "\n"


def record_scan(world, records, status="completed", quarantine=False):
    """Writes the report and the infected-file list (`records`: its lines, as text)."""
    world.write(LIST, records)
    report = {
        "id": SCAN_ID, "files_scanned": 20, "files_infected": records.count("\n"),
        "start_time": "2024-03-05 10:00:00", "end_time": "2024-03-05 10:00:07",
        "status": status, "quarantine": quarantine, "pid": 4242, "scan_path": "",
        "start_time_unix": 1709632800, "end_time_unix": 1709632807, "scan_time": "7 seconds",
        "report_file": LIST, "report_summary_file": REPORT, "scan_percent": 100}
    world.write(REPORT, json.dumps(report, indent=4))


def list_records():
    """The infected-file list as an independent reader of its quoting convention reads it."""
    with open(LIST, newline="", encoding="utf-8", errors="surrogateescape") as f:
        return list(csv.reader(io.StringIO(f.read()), delimiter=":", quotechar='"'))


def report_field(name):
    with open(REPORT) as f:
        return json.load(f)[name]


@pytest.fixture
def alice(installed):
    return installed.add_user("alice")


@pytest.mark.parametrize("command, args, out", [
    ("quarantine", [], "ERROR: No SCANID provided\n"),
    ("quarantine", ["20990101-000000"],
     f"open {REPORTS}/20990101-000000.report: No such file or directory\n"),
    ("restore-scan", ["20990101-000000"],
     f"open {REPORTS}/20990101-000000.report: No such file or directory\n"),
])
def test_argument_errors(installed, command, args, out):
    r = installed.run(command, *args)
    assert (r.status, r.stdout) == (1, out)


def test_restore_scan_without_a_scan_id_shows_its_help(installed):
    r = installed.run("restore-scan")
    assert r.status == 1
    assert r.stdout.startswith(RULE + "ERROR: No SCANID provided\n" + RULE +
                               "Restore all quarantined files of SCANID\n\n"
                               "Usage:\n  torvelund restore-scan SCANID [flags]\n")
    assert r.stdout == RULE + "ERROR: No SCANID provided\n" + RULE + \
        installed.run("restore-scan", "--help").stdout


@pytest.mark.parametrize("status, quarantined, infected, out, exit_status", [
    ("running", False, True, "ERROR: The scan status shows it's still running with PID  4242 . "
                              "Wait for the scan to complete.\n", 1),
    ("completed", True, True, "This scan is already Quarantined.\n", 1),
    ("completed", False, False, "There are no infected files to quarantine\n", 0),
])
def test_refused_scan_is_left_as_it_was(installed, alice, status, quarantined, infected, out,
                                        exit_status):
    path = place(installed, alice, "public_html/a.php")
    record_scan(installed, f"{path}: Php.X\n" if infected else "", status, quarantined)
    before = (open(REPORT, "rb").read(), open(LIST, "rb").read())

    r = installed.run("quarantine", SCAN_ID)

    assert (r.status, r.stdout) == (exit_status, out)
    assert (open(REPORT, "rb").read(), open(LIST, "rb").read()) == before
    assert path.exists()


def test_quarantine_moves_every_listed_file_and_rewrites_the_list(installed, alice):
    uid, gid, home = alice
    kept_times = place(installed, alice, "public_html/a.php", "a", mode=0o640)
    os.utime(kept_times, (1000000000, 1000000000))
    colon = place(installed, alice, "public_html/b:c.php", "b")
    one = place(installed, alice, "public_html/one/s.php", "one")
    two = place(installed, alice, "public_html/two/s.php", "two")
    gone = f"{home}/public_html/gone.php"
    record_scan(installed, f'{kept_times}: Php.X\n"{colon}":{{SUSPICIOUS}}.php.x.ptrn\n'
                           f"lonely\n{gone}: Php.Y\n{one}:Sig\n{two}:Sig\n")

    r = installed.run("quarantine", SCAN_ID)

    records = list_records()
    assert [(p, m) for p, m, _ in records] == [
        (str(kept_times), "Php.X"), (str(colon), "{SUSPICIOUS}.php.x.ptrn"), (gone, "Php.Y"),
        (str(one), "Sig"), (str(two), "Sig")]
    quar = {p: q for p, _, q in records}
    assert quar[gone] == "File Not Found"
    assert r.stdout == (
        f"{kept_times} : Php.X  =>  {quar[str(kept_times)]}\n"
        f"{colon} : {{SUSPICIOUS}}.php.x.ptrn  =>  {quar[str(colon)]}\n"
        "ERROR: Less than two records -  [lonely]\n"
        "File Not Found\n"
        f"{gone} : Php.Y  =>  File Not Found\n"
        f"{one} : Sig  =>  {quar[str(one)]}\n"
        f"{two} : Sig  =>  {quar[str(two)]}\n"
        "Files Quarantined\n")
    for path, content in [(kept_times, "a"), (colon, "b"), (one, "one"), (two, "two")]:
        assert re.fullmatch(re.escape(f"{QUARANTINE}/{path.name}.") + "[0-9a-f]{6}", quar[str(path)])
        assert not os.path.lexists(path)
        with open(quar[str(path)]) as f:
            assert f.read() == content
    assert quar[str(one)] != quar[str(two)]
    st = os.lstat(quar[str(kept_times)])
    assert (st.st_uid, st.st_gid, st.st_mode & 0o7777, st.st_mtime) == (uid, gid, 0o400, 1e9)
    assert report_field("quarantine") is True
    assert os.lstat(LIST).st_mode & 0o777 == 0o600
    assert not os.path.exists(LIST + ".tmp")
    assert installed.run("quarantine", SCAN_ID).stdout == "This scan is already Quarantined.\n"


def test_restore_scan_restores_once_and_then_finds_every_path_taken(installed, alice):
    uid, gid, home = alice
    a = place(installed, alice, "public_html/a.php", "a", mode=0o640)
    os.utime(a, (1000000000, 1000000000))
    b = place(installed, alice, "public_html/sub/b.php", "b")
    record_scan(installed, f"{a}: Php.X\n{b}: Php.X\n{home}/public_html/gone.php: Php.X\n")
    installed.run("quarantine", SCAN_ID)
    qa, qb, _ = [q for _, _, q in list_records()]
    os.rmdir(b.parent)

    r = installed.run("restore-scan", SCAN_ID)

    assert r.stdout == (f"RESTORED:  {qa} => {a}\n"
                        "File restore failed\n"
                        "ERROR: Not an absolute path, not restored: File Not Found\n")
    st = os.lstat(a)
    assert a.read_text() == "a"
    assert (st.st_uid, st.st_gid, st.st_mode & 0o7777, st.st_mtime) == (uid, gid, 0o640, 1e9)
    assert os.path.exists(qa) and os.path.exists(qb)

    again = installed.run("restore-scan", SCAN_ID).stdout
    assert again.startswith(f"{a} already exists\n\nFile restore failed\n")


@pytest.mark.parametrize("quarantined, records, out", [
    (False, "/h/a.php: X\n", f"No quarantined files found for SCAN ID {SCAN_ID}\n"),
    (True, "", f"No quarantined files found for SCAN ID {SCAN_ID} . Number of infected files is 0\n"),
    (True, "/h/a.php:X\n", "ERROR: Not enough entires in line.  [/h/a.php X]\n"),
])
def test_restore_scan_of_a_scan_without_quarantine_paths(installed, quarantined, records, out):
    record_scan(installed, records, quarantine=quarantined)
    assert installed.run("restore-scan", SCAN_ID).stdout == out


def test_names_that_play_on_the_list_format_move_only_the_detected_files(installed, alice):
    """The account names its files so that ClamAV's bare "<path>: <name>" lines would split into
    other paths (its own index.php, a directory, its whole web root), and so that a line feed
    would make another account's file look listed."""
    uid, gid, home = alice
    web = f"{home}/public_html"
    bob = installed.add_user("bob")
    victim = place(installed, bob, "public_html/evil.php", "infected")
    decoys = [place(installed, alice, p, "clean") for p in
              ("public_html/index.php", "public_html/x")]
    infected = [place(installed, alice, f"public_html/{name}", "infected") for name in
                ("index.php: Php.Fake", 'x:"y.php', 'z".php', "..:x/f.php", "tail .php ")]
    line_feed = place(installed, alice, f"public_html/a\n{victim}", "infected")
    # As the scan pipeline writes its detections: ClamAV's sorted with paths bare, and a path
    # with a line feed quoted.
    record_scan(installed, "".join(sorted(f"{p}: Php.Mal\n" for p in infected)) +
                '"' + str(line_feed) + '":Php.Mal\n')
    infected.append(line_feed)

    r = installed.run("quarantine", SCAN_ID)

    assert "ERROR" not in r.stdout and r.stdout.endswith("Files Quarantined\n")
    assert sorted(p for p, _, _ in list_records()) == sorted(str(p) for p in infected)
    assert not any(os.path.lexists(p) for p in infected)
    assert all(p.read_text() == "clean" for p in decoys)
    assert os.path.isdir(f"{web}/..:x") and os.path.isdir(web)
    assert victim.read_text() == "infected"
    assert len(os.listdir(QUARANTINE)) == 2 * len(infected)


def test_help_lists_quarantine_and_restore_scan(installed):
    out = installed.run().stdout
    assert re.search(r"^  quarantine +Quarantines a scan$", out, re.M)
    assert re.search(r"^  restore-scan +Restore all quarantined files of SCANID$", out, re.M)
