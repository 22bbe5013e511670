"""cron-scan: the first full scan, then the daily or weekly scans of recently changed files."""

import grp
import json
import os
import pathlib
import socket
import time

import pytest

from conftest import INSTALL_ROOT
from reports import INFECTED, infected_paths, scan_id

MARKER_FILE = INSTALL_ROOT / "etc/firstfullscancomplete"
MARKER_TEXT = b"Dont delete this file. Else torvelund will run full deep scan again."
DAY = 24 * 3600
HOST = socket.gethostname()
SITE = "/home/acct/public_html"


def configure(world, runfullscan, weeklyscanday="Sunday"):
    path = INSTALL_ROOT / "etc/config.json"
    config = json.loads(path.read_text())
    config.update(runfullscan=runfullscan, weeklyscanday=weeklyscanday)
    path.write_text(json.dumps(config))


def aged_files(world, *ages_in_days):
    """Infected files named after their age in days; returns their paths by age."""
    now = time.time()
    paths = {}
    for age in ages_in_days:
        path = world.write(f"{SITE}/{age}d.php", INFECTED)
        os.utime(path, (now - age * DAY, now - age * DAY))
        paths[age] = str(path)
    return paths


def today():
    return time.strftime("%A")


def other_day():
    return "Monday" if today() != "Monday" else "Tuesday"


def test_first_run_scans_everything_even_when_disabled_then_follows_the_config(installed,
                                                                              mailbox):
    configure(installed, "disabled")
    files = aged_files(installed, 1, 30)
    r = installed.run("cron-scan")
    assert r.status == 0, r.stderr
    assert infected_paths(scan_id(r)) == set(files.values())
    assert r.logged("INFO", f"{MARKER_FILE} not found. Running full server scan.")
    [message] = mailbox()
    assert (message["To"], message["From"]) == ("root@localhost", f"torvelund@{HOST}")
    assert message["Subject"] == f"Torvelund initial Full Scan Report [{HOST}]"
    assert MARKER_FILE.read_bytes() == MARKER_TEXT
    assert oct(MARKER_FILE.stat().st_mode & 0o777) == "0o644"

    r = installed.run("cron-scan")
    assert r.stdout == "Full Server scan is diabled in config\n"
    assert len(mailbox()) == 1


@pytest.mark.parametrize("runfullscan, day, limit, subject", [
    ("weekly", today, 8, "Weekly"),
    ("daily", today, 2, "Daily"),
    ("", today, 2, "Daily"),
])
def test_scheduled_scans_take_the_recent_files_and_mail_the_cron_report(
        installed, mailbox, runfullscan, day, limit, subject):
    MARKER_FILE.write_bytes(MARKER_TEXT)
    configure(installed, runfullscan, day())
    files = aged_files(installed, 1, 3, 7, 9)
    r = installed.run("cron-scan", "--email-to", "ops@example.com",
                      "--email-from", "Cron <cron@example.com>")
    assert infected_paths(scan_id(r)) == {p for age, p in files.items() if age < limit}
    [message] = mailbox()
    assert message["Subject"] == f"Torvelund {subject} Scan Report [{HOST}]"
    assert (message["To"], message["From"]) == ("ops@example.com", "Cron <cron@example.com>")
    assert "NOTE: Only new and recently modified files were scanned." in message.get_content()


@pytest.mark.parametrize("weeklyscanday", [other_day(), today().lower()])
def test_weekly_scan_on_another_day_only_says_so(installed, mailbox, weeklyscanday):
    MARKER_FILE.write_bytes(MARKER_TEXT)
    configure(installed, "weekly", weeklyscanday)
    aged_files(installed, 1)
    r = installed.run("cron-scan")
    assert r.stdout == ("Scan is not configured to run today.\n"
                        f"Scan Day =  {weeklyscanday}\n"
                        f"Today =  {today()}\n")
    assert mailbox() == []


def test_a_running_cron_scan_stops_the_next(installed, mailbox, live_process):
    installed.write(INSTALL_ROOT / "tmp/full-server-scan-cron.pid", str(live_process))
    r = installed.run("cron-scan")
    assert r.status == 1
    assert r.logged("ERRO", f"Another cron scan is already running with PID {live_process}")
    assert mailbox() == [] and not MARKER_FILE.exists()


def test_a_running_full_scan_stops_the_first_run_before_the_marker(installed, mailbox,
                                                                  live_process):
    installed.write(INSTALL_ROOT / "tmp/full-server-scan.pid", str(live_process))
    r = installed.run("cron-scan")
    assert r.status == 1
    assert r.logged("ERRO", f"Another scan is already running with PID {live_process}")
    assert not MARKER_FILE.exists() and mailbox() == []


def test_the_installation_schedules_the_cron_scan_and_the_rbl_check_daily(installed):
    entry = pathlib.Path("/etc/cron.d/torvelund")
    assert oct(entry.stat().st_mode & 0o777) == "0o644"
    jobs = [line.split() for line in entry.read_text().splitlines()
            if line and not line.startswith("#") and "=" not in line.split()[0]]
    assert len(jobs) == 2
    program = str(INSTALL_ROOT / "bin/torvelund")
    for job, words in zip(jobs, (["cron-scan"], ["rbl-check", "cron"])):
        minute, hour, day, month, weekday, user, *command = job
        assert (minute.isdigit(), hour.isdigit(), day, month, weekday, user) == \
            (True, True, "*", "*", "*", "root")
        # Nothing once the program is removed; its output appended to root's log.
        assert command == ["test", "-x", program, "&&", program, *words,
                           ">>/var/log/torvelund/cron.log", "2>&1"]
    log = os.stat("/var/log/torvelund/cron.log")
    assert (oct(log.st_mode & 0o777), log.st_uid, grp.getgrgid(log.st_gid).gr_name) == \
        ("0o640", 0, "adm")


def test_a_new_installation_keeps_the_administrators_cron_entry(installed):
    entry = pathlib.Path("/etc/cron.d/torvelund")
    edited = entry.read_text().replace("\n17 3 ", "\n30 1 ")
    entry.write_text(edited)
    installed.install()
    assert entry.read_text() == edited
