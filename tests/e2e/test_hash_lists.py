"""blacklist-file, whitelist-file and their removal: the administrator's MD5 lists."""

import hashlib
import os

import pytest

from conftest import INSTALL_ROOT
from reports import INFECTED

BLACKLIST = INSTALL_ROOT / "db/custom-blacklist.hdb"
WHITELIST = INSTALL_ROOT / "db/custom-whitelist.fp"


def entry(path, name):
    data = path.read_bytes()
    return f"{hashlib.md5(data).hexdigest()}:{len(data)}:{name}\n"


def test_blacklisting_twice_adds_two_lines_and_one_removal_takes_both(installed):
    sample = installed.write(installed.scratch / "site/dropper.php", "<?php eval($x); ?>\n")
    other = installed.write(installed.scratch / "site/kept.php", "<?php echo 2; ?>\n")
    for path in (sample, sample, other):
        r = installed.run("blacklist-file", path, "php.malware.4")
        assert r.stdout == "SUCCESS: file is blacklisted\n"
    assert BLACKLIST.read_text() == entry(sample, "php.malware.4") * 2 + entry(other, "php.malware.4")
    # ClamAV takes the list as a hash database.
    assert installed.run("scan-file", sample).stdout == "php.malware.4\n"

    r = installed.run("unblacklist-file", sample, "ignored")
    assert r.stdout == "SUCCESS: File MD5 Hash removed from user Blacklist\n"
    assert BLACKLIST.read_text() == entry(other, "php.malware.4")
    assert oct(BLACKLIST.stat().st_mode & 0o777) == "0o644"
    assert not [n for n in os.listdir(BLACKLIST.parent) if ".tmp-" in n]
    r = installed.run("unblacklist-file", sample)
    assert r.stdout == "File not found in user blacklist\n"


def test_names_with_quotes_dollars_and_back_quotes_are_stored_literally(installed):
    sample = installed.write(installed.scratch / "a file; $(id).php", INFECTED)
    name = "it's \"$HOME\" `id` $(reboot) \\n"
    assert installed.run("whitelist-file", sample, name).stdout == "SUCCESS: file is whitelisted\n"
    assert WHITELIST.read_text() == entry(sample, name)
    # The whitelisted sample is clean to the scanner from now on.
    assert installed.run("scan-file", sample).stdout == "\n"
    r = installed.run("unwhitelist-file", sample)
    assert r.stdout == "SUCCESS: File MD5 Hash removed from user whitelist\n"


@pytest.mark.parametrize("command, args, expected", [
    ("whitelist-file", ["{f}"],
     "ERROR : Invalid argumernts\ntorvelund whitelist-file /file/path  comment\n"),
    ("whitelist-file", ["{f}", "a", "b"],
     "ERROR : Invalid argumernts\ntorvelund whitelist-file /file/path  comment\n"),
    ("blacklist-file", [],
     "ERROR : Invalid argumernts\ntorvelund blacklist-file /file/path  php.malware.4\n"),
    ("blacklist-file", ["{f}.missing", "x"], "ERROR:  {f}.missing  does not exists\n"),
    ("unwhitelist-file", [], "ERROR: No filename provided\n"),
    ("unwhitelist-file", ["{f}.missing"], "ERROR:  {f}.missing doesn't exists\n"),
    ("unwhitelist-file", ["{f}"], "File not found in user whitelist\n"),
    ("unblacklist-file", ["{f}"], "File not found in user blacklist\n"),
    # One entry is one line: a line end would leave half of it behind on removal.
    ("whitelist-file", ["{f}", "a\nb:c"], "ERROR:  the name or comment may not hold a line end "
                                          "or another control character\n"),
    ("blacklist-file", ["{f}", "Php.A\r\nx"], "ERROR:  the name or comment may not hold a "
                                              "line end or another control character\n"),
])
def test_refusals_leave_the_lists_alone(installed, command, args, expected):
    sample = installed.write(installed.scratch / "x.php", "<?php echo 1;\n")
    r = installed.run(command, *[a.format(f=sample) for a in args])
    assert r.stdout == expected.format(f=sample)
    assert not BLACKLIST.exists() and not WHITELIST.exists()


def test_a_list_the_account_may_not_write_is_an_error_not_a_success(installed):
    sample = installed.write(installed.scratch / "x.php", "<?php echo 1;\n")
    os.chmod(installed.scratch, 0o755)
    r = installed.run("whitelist-file", sample, "x", user=(65534, 65534, "/nonexistent"))
    assert r.stdout.startswith("ERROR:  ") and "Permission denied" in r.stdout, r.stdout
    assert "SUCCESS" not in r.stdout


def test_without_sigtool_nothing_is_listed(installed):
    for directory in ("/usr/bin", "/usr/sbin", "/usr/local/cpanel/3rdparty/bin"):
        if os.path.lexists(f"{directory}/sigtool"):
            os.remove(f"{directory}/sigtool")
    sample = installed.write(installed.scratch / "x.php", "<?php echo 1;\n")
    r = installed.run("blacklist-file", sample, "php.malware.4")
    assert r.stdout == "ERROR:  Something went wrong with sigtool\n"
    assert not BLACKLIST.exists()
