"""What scan does after the scan: quarantine, then mail the report."""

import json
import os
import re
import socket

import pytest

from accounts import place

REPORTS = "/root/.torvelund/reports"
MARKER = "torvelund-sample-marker"  # the starter body signature


def scan_id(run):
    return re.search(r"^SCANID: (\S+)$", run.stdout, re.M).group(1)


def report(sid):
    with open(f"{REPORTS}/{sid}.report", encoding="utf-8") as f:
        return json.load(f)


@pytest.fixture
def infected(installed):
    # On the file system of the quarantine directory: a file is moved there, not copied.
    return installed.write("/home/site/shell.php", f"<?php // {MARKER}\n")


def test_quarantine_moves_the_files_and_rewrites_the_list(installed, infected):
    r = installed.run("scan", "--quarantine", infected.parent)
    sid = scan_id(r)
    assert not infected.exists()
    with open(f"{REPORTS}/{sid}.txt", encoding="utf-8") as f:
        path, name, quarantined = f.read().rstrip("\n").split(":")
    assert (path, name) == (str(infected), "Torvelund.Sample.Marker-1")
    assert quarantined.startswith("/home/.quarantine/scans/shell.php.")
    assert os.path.exists(quarantined) and report(sid)["quarantine"] is True
    assert r.stdout.rstrip("\n").endswith("Files Quarantined")


def test_quarantine_of_a_clean_scan(installed):
    installed.write(installed.scratch / "site/clean.php", "<?php echo 1;\n")
    r = installed.run("scan", "--quarantine", installed.scratch / "site")
    assert "There are no infected files to quarantine\n" in r.stdout
    assert report(scan_id(r))["quarantine"] is False


def test_mail_only_when_positive_skips_a_clean_scan(installed, mailbox):
    installed.write(installed.scratch / "site/clean.php", "<?php echo 1;\n")
    r = installed.run("scan", "--email-to", "ops@example.com", "--email-when-positive",
                      installed.scratch / "site")
    assert r.stdout.endswith("0 Infected files. Not emailing report.\n")
    assert mailbox() == []


def test_a_clean_report_is_mailed_without_the_positive_flag(installed, mailbox):
    installed.write(installed.scratch / "site/clean.php", "<?php echo 1;\n")
    installed.run("scan", "--email-to", "ops@example.com", installed.scratch / "site")
    [message] = mailbox()
    host = socket.gethostname()
    assert message["To"] == "ops@example.com"
    assert message["From"] == f"torvelund@{host}"
    assert message["Subject"] == f"Torvelund Report [{host}]"
    assert "*** None found ***" in message.get_content()


def test_quarantined_scan_is_mailed_with_its_quarantine_paths(installed, infected, mailbox):
    installed.run("scan", "--quarantine", "--email-to", "ops@example.com",
                  "--email-from", "Scanner Bot <bot@example.com>", infected.parent)
    [message] = mailbox()
    body = message.get_content()
    assert message["From"] == "Scanner Bot <bot@example.com>"
    assert re.search(r"^\| Quarantined +\| true +\|$", body, re.M)
    assert re.search(rf"^{re.escape(str(infected))} : Torvelund.Sample.Marker-1  =>  "
                     r"/home/\.quarantine/scans/shell\.php\.[0-9a-f]{6}$", body, re.M)


def test_a_failing_mailer_is_reported(installed, infected, mailbox):
    r = installed.run("scan", "--email-to", "ops@example.com", infected.parent,
                      env={"SENDMAIL_EXIT": "75"})
    assert r.stdout.endswith("ERROR Sending email\n")


@pytest.mark.parametrize("decoy", ["a\n{victim}", "a\r{victim}", "a\n{victim}\n"])
def test_a_name_with_a_line_feed_never_quarantines_another_accounts_file(installed, decoy):
    """Hostile: an account builds a path that reads as another account's file after a line feed
    (a directory "a\n" holding home/victor/public_html/index.php)."""
    attacker, victim = installed.add_user("mallory"), installed.add_user("victor")
    target = place(installed, victim, "public_html/index.php", f"<?php // {MARKER}\n")
    bait = place(installed, attacker, "public_html/" + decoy.format(victim=target),
                 f"<?php // {MARKER}\n")
    r = installed.run("scan", "--quarantine", "/home/mallory/public_html")
    assert target.read_text() == f"<?php // {MARKER}\n", r.stdout
    assert not os.path.lexists(bait), r.stdout
    assert report(scan_id(r))["files_infected"] == 1
