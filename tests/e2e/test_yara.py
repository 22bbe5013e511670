"""The YARA engine: the same verdicts as the yara command, root's compiled rules, yara-check,
syscheck, and its findings in scans and upload hooks."""

import hashlib
import os
import re
import subprocess

import pytest

from conftest import INSTALL_ROOT

YARA_DIR = INSTALL_ROOT / "yara"
CACHE = INSTALL_ROOT / "var/matcher-cache/yara-rules.cache"

# Rules written for these tests: regular expressions, counts, offsets, filesize, the externals,
# and the math and hash modules.
FIRST = r"""
import "math"
import "hash"

rule regex_call { strings: $r = /zq_call_[a-f0-9]{6}\(/ condition: $r }
rule counted { strings: $a = "zq-marker" condition: #a >= 3 }
rule at_start { strings: $m = "ZQHEAD" condition: $m at 0 }
rule early { strings: $e = "zq-early" condition: @e[1] < 32 }
rule big_and_named { condition: filesize > 4096 and filename matches /^zq-.*\.dat$/ }
rule by_extension { condition: extension == ".jpg" and filetype == "php" }
rule in_uploads { condition: filepath contains "/uploads/" and owner == "root" }
rule random_bytes { condition: filesize > 2048 and math.entropy(0, filesize) > 7.5 }
rule known_hash { condition: hash.md5(0, filesize) == "%s" }
"""
SECOND = """
rule regex_call { strings: $a = "zq-second" condition: $a }
"""
KNOWN = b"zq known content\n"


def files(top):
    """Name, content and the file type the engine derives, for each test file."""
    return [
        ("a.txt", b"x zq_call_1a2b3c( y", "text"),
        ("b.txt", b"zq-marker zq-marker zq-marker", "text"),
        ("c.txt", b"zq-marker zq-marker", "text"),
        ("d.txt", b"ZQHEAD rest", "text"),
        ("e.txt", b" ZQHEAD not at the start", "text"),
        ("f.txt", b"0123456789 zq-early", "text"),
        ("g.txt", b"x" * 40 + b"zq-early", "text"),
        ("zq-big.dat", b"y" * 5000, "text"),
        ("pic.jpg", b"<?php echo 1; ?>", "php"),
        ("uploads/u.txt", b"plain", "text"),
        ("rand.bin", os.urandom(4096) + b"\0", "binary"),
        ("k.txt", KNOWN, "text"),
        ("s.txt", b"zq-second zq_call_abcdef(", "text"),
        ("clean.txt", b"nothing here", "text"),
        # For the vendor's own rules.
        ("shell.php", b"<?php @eval(base64_decode($_POST['zq'])); ?>", "php"),
        ("avatar.gif", b"GIF89a\x01\x00<?php system($_GET['c']); ?>", "image"),
        ("logo.png", b"<?php echo gzinflate(base64_decode($_COOKIE['k'])); ?>", "php"),
    ]


def yara_cli(rules, path, filetype):
    """What the yara command reports for `path`: namespace.rule names."""
    name = os.path.basename(path)
    ext = os.path.splitext(name)[1].lower()
    args = ["yara", "-e", "-d", f"filename={name}", "-d", f"filepath={path}",
            "-d", f"extension={ext}", "-d", f"filetype={filetype}", "-d", "owner=root"]
    for namespace, rule_file in rules:
        args.append(f"{namespace}:{rule_file}")
    out = subprocess.run([*args, str(path)], check=True, capture_output=True, text=True).stdout
    return sorted(line.split(" ")[0].replace(":", ".", 1) for line in out.splitlines())


def engine(installed, path):
    """What yara-check reports for `path`."""
    r = installed.run("yara-check", path)
    assert r.status == 0, (r.stdout, r.stderr)
    return sorted(l[len("{YARA}."):] for l in r.stdout.splitlines() if l.startswith("{YARA}."))


@pytest.fixture
def rules(installed):
    first = installed.write(YARA_DIR / "custom-first.yar",
                            FIRST % hashlib.md5(KNOWN).hexdigest())
    second = installed.write(YARA_DIR / "torvelund-second.yar", SECOND)
    # The vendor's own rules that the installation carries, too.
    vendor = [(p.stem, p) for p in sorted(YARA_DIR.glob("torvelund-*.yar")) if p != second]
    return [("custom-first", first), ("torvelund-second", second), *vendor]


def test_the_engine_flags_what_the_yara_command_flags(installed, rules):
    top = installed.scratch / "compat"
    for name, content, filetype in files(top):
        path = installed.write(top / name, content)
        assert engine(installed, path) == yara_cli(rules, path, filetype), name
    # Every test rule above is exercised by some file, and the vendor's rules by the shells.
    flagged = {rule for name, content, ft in files(top)
               for rule in yara_cli(rules, top / name, ft)}
    assert len({r for r in flagged if r.startswith(("custom-first.", "torvelund-second."))}) == 10
    assert len({r for r in flagged if r.startswith("torvelund-webshells.")}) >= 2, flagged


def test_yara_check_shows_the_matched_strings_and_their_offsets(installed, rules):
    path = installed.write(installed.scratch / "m.txt", b"abc zq-marker zq-marker zq-marker")
    r = installed.run("yara-check", path)
    assert r.stdout.startswith("{YARA}.custom-first.counted\n"
                        "  0x4:$a: zq-marker\n  0xe:$a: zq-marker\n  0x18:$a: zq-marker\n")
    r = installed.run("yara-check", installed.write(installed.scratch / "n.txt", "none"))
    assert (r.status, r.stdout) == (0, f"No YARA rule matches {installed.scratch}/n.txt\n")


def test_a_finding_is_a_detection_like_any_other(installed, rules):
    site = installed.scratch / "site"
    installed.write(site / "x.txt", b"zq-second")
    installed.write(site / "y.txt", b"clean")
    r = installed.run("scan", site, "--quarantine")
    assert r.status == 0, r.stderr
    assert f"{site}/x.txt : {{YARA}}.torvelund-second.regex_call" in r.stdout
    assert not (site / "x.txt").exists() and (site / "y.txt").exists()
    # The single-file path (the upload hooks' scan) uses it too.
    sample = installed.write(installed.scratch / "up.txt", b"zq-second")
    assert installed.run("scan-file", sample).stdout == "{YARA}.torvelund-second.regex_call\n"


def test_a_broken_file_is_named_and_the_others_still_work(installed, rules):
    broken = installed.write(YARA_DIR / "custom-broken.yara", "rule b { condition: $nope }\n")
    r = installed.run("syscheck")
    # The vendor's own files load too.
    assert re.search(r"^YARA rules: \d+ rules from .*/yara: custom-first\.yar, "
                     r"torvelund-second\.yar(, torvelund-[a-z-]+\.yar)*$", r.stdout, re.M), r.stdout
    assert re.search(rf"^YARA rules: CANNOT LOAD {broken}: line 1: .*\$nope", r.stdout, re.M)
    sample = installed.write(installed.scratch / "s.txt", b"zq-second")
    assert installed.run("scan-file", sample).stdout == "{YARA}.torvelund-second.regex_call\n"


def test_accounts_use_roots_rules_and_cannot_plant_their_own(installed, rules):
    uid, gid, home = installed.add_user("yuri")
    sample = installed.write(f"{home}/s.txt", b"zq-second", owner=(uid, gid))
    torvelund_gid = int(subprocess.run(["getent", "group", "torvelund"], capture_output=True,
                                       text=True, check=True).stdout.split(":")[2])
    # Before root has compiled anything, an account scans without YARA.
    assert installed.run("scan-file", sample, user=(uid, gid, home),
                         groups=(torvelund_gid,)).stdout == "\n"
    installed.run("syscheck")  # root compiles
    assert oct(os.stat(CACHE).st_mode & 0o777) == "0o640"
    as_member = installed.run("scan-file", sample, user=(uid, gid, home), groups=(torvelund_gid,))
    assert as_member.stdout == "{YARA}.torvelund-second.regex_call\n"
    # Outside the group: no rules, and no error.
    outside = installed.run("scan-file", sample, user=(uid, gid, home))
    assert (outside.status, outside.stdout) == (0, "\n")
    # A cache of the account's own in root's place is never loaded.
    os.chown(CACHE, uid, gid)
    planted = installed.run("scan-file", sample, user=(uid, gid, home), groups=(torvelund_gid,))
    assert planted.stdout == "\n"
