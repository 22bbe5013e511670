"""scan-all-accounts: the accounts of whichever panel the server carries, as one mailed scan."""

import fcntl
import os
import socket
import time

import pytest

from conftest import INSTALL_ROOT, dead_pid
from reports import INFECTED, infected_paths, report, scan_id

PID_FILE = INSTALL_ROOT / "tmp/full-server-scan.pid"
DAY = 24 * 3600

# One infected file in the web directories of each panel's layout, and one outside them all.
CANDIDATES = {
    "default_home": "/home/plain/public_html/a.php",
    "default_html": "/var/www/html/b.php",
    "cpanel": "/home/cp/public_html/c.php",
    "cpanel_odd": "/home/o'k $(id) `x`/public_html/d.php",
    "plesk": "/var/www/vhosts/p.example/httpdocs/e.php",
    "directadmin": "/home/da/domains/d.example/public_html/f.php",
}
USERDATADOMAINS = (
    "cp.example: cp==root==main==cp.example==/home/cp/public_html==10.0.0.1:80==\n"
    "sub.cp.example: cp==root==sub==cp.example==/home/cp/public_html/sub==10.0.0.1:80==\n"
    "odd.example: ok==root==main==odd.example==/home/o'k $(id) `x`/public_html==10.0.0.1:80\n")


def mark_panels(world, panels):
    if "cpanel" in panels:
        os.makedirs("/usr/local/cpanel", exist_ok=True)
        world.write("/etc/userdatadomains", USERDATADOMAINS)
    if "plesk" in panels:
        world.write("/usr/local/psa/version", "18.0.50\n")
    if "directadmin" in panels:
        os.makedirs("/usr/local/directadmin", exist_ok=True)


@pytest.mark.parametrize("panels, searched", [
    ((), {"default_home", "default_html", "cpanel", "cpanel_odd", "directadmin"}),
    (("cpanel",), {"cpanel", "cpanel_odd"}),
    (("plesk",), {"plesk"}),
    (("directadmin",), {"directadmin"}),
    (("cpanel", "directadmin"), {"directadmin"}),
    (("cpanel", "plesk"), {"plesk"}),
])
def test_the_last_panel_found_chooses_the_directories(installed, mailbox, panels, searched):
    for path in CANDIDATES.values():
        installed.write(path, INFECTED)
    mark_panels(installed, panels)
    r = installed.run("scan-all-accounts", "--debug")
    assert r.status == 0, r.stderr
    assert infected_paths(scan_id(r)) == {CANDIDATES[k] for k in searched}
    assert r.stdout.endswith("Scan Complete.\n")
    assert [e.message for e in r.log if e.message.startswith("Found ")] == [
        f"Found {p}" for p in ("cpanel", "plesk", "directadmin") if p in panels]


def test_a_discovery_that_finds_nothing_prints_why_and_scans_nothing(installed, mailbox):
    mark_panels(installed, ("plesk",))
    r = installed.run("scan-all-accounts")
    assert "no directory matches /var/www/vhosts/*/httpdocs\n" in r.stdout
    assert report(scan_id(r))["files_scanned"] == 0


@pytest.mark.parametrize("flag", ["--files-modifed", "--files-modified"])
@pytest.mark.parametrize("days, listed", [(3, {"new.php"}), (0, {"new.php", "old.php"})])
def test_the_day_limit_lists_files_modified_within_it(installed, mailbox, days, listed, flag):
    now = time.time()
    for name, age in (("new.php", 2 * DAY), ("old.php", 4 * DAY)):
        path = installed.write(f"/home/acct/public_html/{name}", INFECTED)
        os.utime(path, (now - age, now - age))
    r = installed.run("scan-all-accounts", flag, days)
    assert infected_paths(scan_id(r)) == {f"/home/acct/public_html/{n}" for n in listed}


def test_the_report_is_mailed_also_when_clean(installed, mailbox):
    installed.write("/home/acct/public_html/index.php", "<?php echo 1;\n")
    installed.run("scan-all-accounts", "--email", "ops@example.com")
    installed.run("scan-all-accounts")
    host = socket.gethostname()
    assert sorted((m["To"], m["Subject"]) for m in mailbox()) == [
        ("ops@example.com", f"Torvelund Report [{host}]"),
        ("root@localhost", f"Torvelund Report [{host}]")]
    assert all("*** None found ***" in m.get_content() for m in mailbox())


def test_a_live_pid_file_stops_the_scan_and_a_stale_one_is_taken_over(installed, mailbox,
                                                                     live_process):
    installed.write(PID_FILE, str(live_process))
    r = installed.run("scan-all-accounts")
    assert r.status == 1
    assert r.logged("ERRO", f"Another scan is already running with PID {live_process}")
    assert "Started scan" not in r.stdout and mailbox() == []
    assert PID_FILE.read_text() == str(live_process)

    stale = dead_pid()
    installed.write(PID_FILE, str(stale))
    r = installed.run("scan-all-accounts")
    assert r.status == 0 and "Started scan" in r.stdout
    taken = PID_FILE.read_text()
    assert taken.isdigit() and int(taken) != stale
    assert oct(PID_FILE.stat().st_mode & 0o777) == "0o644"


def test_a_locked_pid_file_stops_the_scan_whatever_it_names(installed, mailbox):
    """Two scans started in the same instant: the PID check alone would let both run."""
    installed.write(PID_FILE, str(dead_pid()))
    with open(PID_FILE, "r+") as held:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        r = installed.run("scan-all-accounts")
    assert r.status == 1
    assert any(e.level == "ERRO" and e.message.startswith("Another scan is already running")
               for e in r.log)
