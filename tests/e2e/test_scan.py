"""scan and scan-from-file: listing the files, one recorded scan, its report and list."""

import json
import os
import re

import pytest

from conftest import INSTALL_ROOT

REPORTS = "/root/.torvelund/reports"
MARKER = "torvelund-sample-marker"  # the starter body signature
UPLOADER = '<?php move_uploaded_file($_FILES["f"]["tmp_name"],$_GET["t"]);?>'


def scan_id(run):
    m = re.search(r"^SCANID: (\d{8}-[0-9a-f]{6})$", run.stdout, re.M)
    assert m, run.stdout
    return m.group(1)


def report_of(run):
    sid = scan_id(run)
    with open(f"{REPORTS}/{sid}.report", encoding="utf-8") as f:
        report = json.load(f)
    with open(f"{REPORTS}/{sid}.txt", "rb") as f:
        return report, f.read()


@pytest.fixture
def site(installed):
    top = installed.scratch / "site"
    installed.write(top / "a/index.html", "<p>clean</p>")
    installed.write(top / "a/shell.php", f"<?php // {MARKER}\n")
    installed.write(top / "b/up.php", UPLOADER)
    installed.write(top / "b/clean.js", "console.log(1);\n")
    return top


def test_two_directories_make_one_report_with_both_engines(installed, site):
    r = installed.run("scan", site / "a", site / "b")
    assert r.status == 0
    report, listing = report_of(r)
    assert (report["files_scanned"], report["files_infected"], report["status"]) == (4, 2, "completed")
    assert listing == (f"{site}/a/shell.php: Torvelund.Sample.Marker-1\n"
                       f"{site}/b/up.php:{{SUSPICIOUS}}.php.fileupload.ptrn\n").encode()
    assert r.stdout.index("Started scan\nSCANID: ") < r.stdout.index("Suspicious/Infected files")
    assert "| Files Infected | 2 " in r.stdout


def skipped_of(report):
    with open(report["skipped_file"], encoding="utf-8") as f:
        return f.read()


@pytest.mark.parametrize("limit, scanned, found, skipped", [
    (None, 0, 0, 1),             # the default: 9 MiB
    (20 * 1000 * 1000, 1, 1, 0),  # raised: both engines read the large file
])
def test_files_over_the_size_limit_are_skipped_and_listed_with_why(installed, limit, scanned,
                                                                   found, skipped):
    top = installed.scratch / "big"
    big = installed.write(top / "huge.php", f"<?php eval($_POST['x']); // {MARKER}\n")
    os.truncate(big, 12_800_000)
    installed.write(top / "small.php", "<?php echo 1;\n")
    if limit:
        installed.write(INSTALL_ROOT / "etc/deployment.conf", f"SCAN_MAX_FILE_SIZE={limit}\n")
    r = installed.run("scan", top)
    assert r.status == 0
    report, listing = report_of(r)
    assert (report["files_scanned"], report["files_infected"], report.get("files_skipped", 0)) == (
        scanned + 1, found, skipped)
    warnings = [e.message for e in r.log if e.level == "WARN"]
    if skipped:
        assert skipped_of(report) == f"{big}:larger than 9437184 bytes\n"
        assert "| Files Skipped  | 1 " in r.stdout
        assert len(warnings) == 1 and warnings[0].startswith("1 files were not scanned"), warnings
        shown = installed.run("view-report", scan_id(r))
        assert f"{big} : larger than 9437184 bytes" in shown.stdout
    else:
        assert listing.decode().startswith(f"{big}: Torvelund.Sample.Marker-1"), listing
        assert ("skipped_file" not in report, warnings) == (True, [])


def test_each_unreadable_file_is_skipped_with_its_own_warning(installed):
    uid, gid, home = installed.add_user("dave")
    locked = [installed.write(f"{home}/public_html/{n}.php", f"<?php // {MARKER}\n",
                              mode=0o000, owner=(uid, gid)) for n in ("a", "b")]
    installed.write(f"{home}/public_html/ok.php", "<?php echo 1;\n", owner=(uid, gid))
    r = installed.run("scan", f"{home}/public_html", user=(uid, gid, home))
    assert r.status == 0, r.stderr
    sid = scan_id(r)
    with open(f"{home}/.torvelund/reports/{sid}.report", encoding="utf-8") as f:
        report = json.load(f)
    assert (report["status"], report["files_infected"], report["files_skipped"]) == (
        "completed", 0, 2)
    for path in locked:
        assert r.logged("WARN", f"Not scanned: {path} cannot be opened (Permission denied)")
    assert sorted(skipped_of(report).splitlines()) == [
        f"{p}:cannot be opened (Permission denied)" for p in locked]


@pytest.mark.parametrize("name", ["dir with spaces/x $(id) ;`a`.php", "-rf --help.php",
                                  "quote\"d'.php", "colon: x FOUND.php"])
def test_names_with_shell_characters_are_one_path(installed, name):
    path = installed.write(installed.scratch / "odd" / name, f"<?php // {MARKER}\n")
    from_args = installed.run("scan", path.parent)
    listed = installed.write(installed.scratch / "list.txt", f"{path.parent}\n")
    from_list = installed.run("scan-from-file", listed)
    for r in (from_args, from_list):
        report, listing = report_of(r)
        assert report["files_infected"] == 1
        assert listing.decode().startswith(str(path)), listing


def test_a_name_with_a_line_feed_is_scanned_and_recorded_whole(installed):
    top = installed.scratch / "lf"
    sneaky = installed.write(top / "a\n/home/victim/public_html/index.php", f"<?php // {MARKER}\n")
    second = installed.write(top / "b\rc.php", UPLOADER)
    r = installed.run("scan", top)
    report, listing = report_of(r)
    assert (report["files_scanned"], report["files_infected"]) == (2, 2)
    assert listing == (f'"{sneaky}":" Torvelund.Sample.Marker-1"\n'
                       f'"{second}":{{SUSPICIOUS}}.php.fileupload.ptrn\n').encode()


def test_symbolic_links_are_not_followed(installed, site):
    outside = installed.write(installed.scratch / "outside/secret.php", f"<?php // {MARKER}\n")
    os.symlink(outside.parent, site / "a/linked_dir")
    os.symlink(outside, site / "a/linked.php")
    report, listing = report_of(installed.run("scan", site / "a"))
    assert report["files_scanned"] == 2
    assert b"outside" not in listing


def test_scan_id_file_holds_exactly_the_id(installed, site):
    id_file = installed.scratch / "id"
    r = installed.run("scan", "--scan-id-file", id_file, site / "a")
    assert id_file.read_text() == scan_id(r)


def test_closed_standard_descriptors_never_let_output_into_a_file(installed, site):
    # The files the scan opens must not take the numbers of standard output and error, where
    # its table and log lines go.
    id_file = installed.scratch / "id"
    r = installed.run("scan", "--debug", "--scan-id-file", id_file, site / "a", site / "b",
                      closed_std=True)
    assert r.status == 0
    with open(f"{REPORTS}/{id_file.read_text()}.report", encoding="utf-8") as f:
        report = json.load(f)
    assert (report["files_scanned"], report["files_infected"], report["status"]) == (4, 2, "completed")
    with open(report["report_file"], "rb") as f:
        assert f.read().count(b"\n") == 2


def test_scan_from_file_skips_empty_lines(installed, site):
    listed = installed.write(installed.scratch / "list.txt", f"{site}/a\n\n{site}/b/up.php\n")
    report, _ = report_of(installed.run("scan-from-file", listed))
    assert (report["files_scanned"], report["files_infected"]) == (3, 2)


@pytest.mark.parametrize("args, message", [
    (["scan"], "ERROR: No file/directories provided\n"),
    (["scan-from-file"], "ERROR: file list provided\n"),
    (["scan-from-file", "/no/list.txt"], "ERROR: /no/list.txt  doesn't exists\n"),
])
def test_missing_arguments(installed, args, message):
    r = installed.run(*args)
    assert (r.status, r.stdout) == (1, message)


def test_file_lists_are_removed_after_the_scan(installed, site):
    installed.run("scan", site)
    assert not [n for n in os.listdir(INSTALL_ROOT / "tmp") if n.startswith("torvelund-")]


def test_an_accounts_reports_are_its_own(installed):
    """Another account must not read which files were found infected."""
    uid, gid, home = installed.add_user("alice")
    site = installed.write(f"{home}/public_html/shell.php", UPLOADER, owner=(uid, gid))
    # Made open by an earlier version: closed at the next run.
    os.makedirs(f"{home}/.torvelund/reports", mode=0o755)
    os.chown(f"{home}/.torvelund", uid, gid)
    os.chown(f"{home}/.torvelund/reports", uid, gid)
    r = installed.run("scan", site.parent, user=(uid, gid, home))
    sid = scan_id(r)
    modes = {p: os.stat(p).st_mode & 0o777 for p in (
        f"{home}/.torvelund/reports", f"{home}/.torvelund/tmp",
        f"{home}/.torvelund/reports/{sid}.report", f"{home}/.torvelund/reports/{sid}.txt")}
    assert modes == {p: (0o700 if "." not in os.path.basename(p) else 0o600) for p in modes}
    listing = open(f"{home}/.torvelund/reports/{sid}.txt").read()
    assert str(site) in listing


def test_signatures_clamav_cannot_load_make_the_scan_an_error_that_is_mailed(installed, site,
                                                                            mailbox):
    broken = installed.write(INSTALL_ROOT / "db" / "custom-local.ndb", "junk\n")
    r = installed.run("scan", site, "--email-to", "ops@example.com")
    assert r.status == 1
    report, listing = report_of(r)
    # The second engine's finding still stands; ClamAV's is missing, and the report says why.
    assert (report["status"], listing) == (
        "error", f"{site}/b/up.php:{{SUSPICIOUS}}.php.fileupload.ptrn\n".encode())
    errors = [e.message for e in r.log if e.level == "ERRO"]
    assert any("ClamAV could not load its signatures and scanned nothing: Malformed database"
               in e and str(broken) in e for e in errors), errors
    (message,) = mailbox()
    assert message.get_content().startswith("ERROR: ClamAV could not load its signatures")
    # syscheck names the file.
    r = installed.run("syscheck")
    assert f"Signatures: ClamAV CANNOT LOAD {INSTALL_ROOT}/db: Malformed database ({broken}: " \
           in r.stdout


def test_a_file_clamav_cannot_read_leaves_the_scan_complete(installed):
    uid, gid, home = installed.add_user("bob")
    installed.write(f"{home}/public_html/shell.php", f"<?php // {MARKER}\n", owner=(uid, gid))
    installed.write(f"{home}/public_html/locked.php", "<?php echo 1;\n", mode=0o000,
                    owner=(uid, gid))
    r = installed.run("scan", f"{home}/public_html", user=(uid, gid, home))
    assert r.status == 0, r.stderr
    sid = scan_id(r)
    with open(f"{home}/.torvelund/reports/{sid}.report", encoding="utf-8") as f:
        assert json.load(f)["status"] == "completed"
    r = installed.run("syscheck")
    assert f"Signatures: ClamAV loads {INSTALL_ROOT}/db\n" in r.stdout


def test_scans_leave_the_quarantines_alone_and_never_quarantine_twice(installed):
    """A second scan of /home must not sweep up what the first quarantined: moved again, the
    accounts' restore-file would no longer find it."""
    uid, gid, home = installed.add_user("carol")
    installed.write(f"{home}/public_html/a.php", f"<?php // {MARKER}\n", owner=(uid, gid))
    r = installed.run("scan", f"{home}/public_html", "--quarantine")
    assert r.status == 0 and "/home/.quarantine/scans/a.php." in r.stdout
    # An account's own quarantine, and one that only looks like it, inside its web root.
    mine = installed.write(f"{home}/.torvelund/.quarantine/b.php.1a2b3c", f"<?php // {MARKER}\n",
                           owner=(uid, gid))
    os.chown(f"{home}/.torvelund", uid, gid)
    os.chown(f"{home}/.torvelund/.quarantine", uid, gid)
    fake = installed.write(f"{home}/public_html/.torvelund/.quarantine/c.php",
                           f"<?php // {MARKER}\n", owner=(uid, gid))
    for d in (f"{home}/public_html/.torvelund", f"{home}/public_html/.torvelund/.quarantine"):
        os.chown(d, uid, gid)
    r = installed.run("scan", "/home")
    report, listing = report_of(r)
    assert listing == f"{fake}: Torvelund.Sample.Marker-1\n".encode()
    # Started inside a quarantine, the scan finds what is there, and leaves it there.
    r = installed.run("scan", "/home/.quarantine", f"{home}/.torvelund/.quarantine")
    report, listing = report_of(r)
    assert report["files_infected"] == 2, listing
    quarantined = [p for p in os.listdir("/home/.quarantine/scans") if not p.endswith("info")]
    r = installed.run("quarantine", scan_id(r))
    assert r.stdout.count("Not quarantined again: ") == 2, (r.stdout, r.stderr)
    assert sorted(p for p in os.listdir("/home/.quarantine/scans")
                  if not p.endswith("info")) == sorted(quarantined)
    assert mine.exists()


@pytest.mark.parametrize("starts", [["{s}", "{s}/a"], ["{s}/a", "{s}"], ["{s}/a", "{s}/a/"],
                                    ["{s}/a", "{s}/b/../a"]])
def test_overlapping_start_paths_scan_each_file_once(installed, site, starts):
    r = installed.run("scan", *[p.format(s=site) for p in starts])
    report, listing = report_of(r)
    lines = listing.splitlines()
    assert listing.count(b"shell.php") == 1 and len(set(lines)) == len(lines)
    assert report["files_infected"] == len(lines)


def test_the_log_says_where_the_report_is_and_how_to_quarantine(installed, site):
    r = installed.run("scan", site)
    sid = scan_id(r)
    assert r.logged("INFO", f"Report: {REPORTS}/{sid}.report; quarantine what was found with: "
                            f"torvelund quarantine {sid}")
    assert "Report: " not in r.stdout
    r = installed.run("scan", site / "a" / "index.html", "--quarantine")
    assert r.logged("INFO", f"Report: {REPORTS}/{scan_id(r)}.report")


def test_a_start_path_that_cannot_be_scanned_is_an_error_and_the_others_are_scanned(installed,
                                                                                   site):
    r = installed.run("scan", site / "missing", site / "a")
    assert r.status == 1
    assert r.logged("ERRO", f"Cannot scan {site}/missing: No such file or directory")
    report, listing = report_of(r)
    assert (report["status"], listing) == ("completed",
                                          f"{site}/a/shell.php: Torvelund.Sample.Marker-1\n".encode())
