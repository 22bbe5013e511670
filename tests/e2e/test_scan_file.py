"""scan-file: the ignore expressions, ClamAV with the product's signatures, the second engine."""

import hashlib
import os
import subprocess

import pytest

from conftest import BUILD

DB = "/opt/brannok/torvelund/db"
ETC = "/opt/brannok/torvelund/etc"
PATTERN_DB = "/opt/brannok/torvelund/db2/malware.db"
PASSPHRASE = "c2NhbiBmaWxlIHRlc3Rz"
MD5_CONTENT = b"md5-signed content\n"
UPLOAD_CONTENT = b"<?php move_uploaded_file($_FILES['f']['tmp_name'],$_GET['to']);?>\n"


@pytest.fixture
def signed(installed):
    """An installation whose signature directory holds an MD5, a body and a YARA signature, and
    whose pattern database holds one literal signature."""
    installed.write(f"{ETC}/deployment.conf", f"DB_PASSPHRASE={PASSPHRASE}\n")
    plain = installed.write(installed.scratch / "signatures.csv", "Php.Db.Sig,db-signature-code\n")
    secret = installed.write(installed.scratch / "passphrase", PASSPHRASE + "\n", mode=0o600)
    subprocess.run([str(BUILD / "torvelund-encrypt-db"), "--passphrase-file", str(secret),
                    str(plain), PATTERN_DB], check=True, capture_output=True)
    installed.write(f"{DB}/test.hdb",
                    f"{hashlib.md5(MD5_CONTENT).hexdigest()}:{len(MD5_CONTENT)}:Test.Md5\n")
    installed.write(f"{DB}/test.ndb", "Test.Body:0:*:" + b"body-signature-marker".hex() + "\n")
    installed.write(f"{DB}/test.yar",
                    'rule TestRule\n{\n  strings:\n    $a = "yara-rule-marker"\n'
                    "  condition:\n    $a\n}\n")
    return installed


@pytest.mark.parametrize("name, content, detection", [
    ("a.php", MD5_CONTENT, "Test.Md5"),
    ("b.php", b"<?php body-signature-marker ?>", "Test.Body"),
    ("c.txt", b"yara-rule-marker", "YARA.TestRule"),  # not renamed as in batch scans
    ("d: e FOUND.php", MD5_CONTENT, "Test.Md5"),       # a colon in the path
    ("e.php", b"<?php echo 1; ?>", ""),
    ("f.php", b"<?php db-signature-code ?>", "Php.Db.Sig"),  # the second engine's database
    ("g.php", UPLOAD_CONTENT, "{SUSPICIOUS}.php.fileupload.ptrn"),  # its heuristic patterns
    ("h.php", UPLOAD_CONTENT + b"body-signature-marker", "Test.Body"),  # ClamAV comes first
])
def test_prints_detection_name_or_an_empty_line(signed, name, content, detection):
    path = signed.write(signed.scratch / "up" / name, content)
    r = signed.run("scan-file", path, "ignored extra argument")
    assert (r.status, r.stdout, r.stderr) == (0, detection + "\n", "")


@pytest.mark.parametrize("target, cause", [("/nonexistent/a.php", "No such file or directory"),
                                           ("{dir}", "not a regular file"),
                                           ("{locked}", "Permission denied")])
def test_a_file_that_cannot_be_scanned_is_an_error_not_clean(signed, target, cause):
    locked = signed.write(signed.scratch / "up/locked.php", b"<?php\n", mode=0o000)
    os.chmod(signed.scratch, 0o755)
    target = target.format(dir=signed.scratch / "up", locked=locked)
    r = signed.run("scan-file", target, user=(65534, 65534, "/nonexistent"))
    assert (r.status, r.stdout) == (1, "")
    assert any(e.level == "ERRO" and e.message == f"Cannot scan {target}: {cause}"
               for e in r.log), r.stderr


def test_without_argument_complains_on_standard_error(signed):
    r = signed.run("scan-file")
    assert (r.status, r.stdout, r.stderr) == (1, "", "No filename provided\n")


def test_name_that_looks_like_an_option_is_scanned_as_a_file(signed):
    # Given to ClamAV bare, this name would make it delete what it finds.
    cwd = signed.scratch / "cwd"
    signed.write(cwd / "--remove=yes", MD5_CONTENT)
    r = signed.run("scan-file", "--", "--remove=yes", cwd=cwd)
    assert r.stdout == "Test.Md5\n"
    assert (cwd / "--remove=yes").exists()


@pytest.mark.parametrize("ignore, user_ignore", [
    ("", "/up/\n"),
    ("\n", ""),              # a blank line matches every path
    ("", "ok\n(unclosed\n"),  # an expression that does not compile: the filter fails
    ("", None),              # a missing file fails the filter too, and is not created
])
def test_ignored_file_is_not_scanned(signed, ignore, user_ignore):
    signed.write(f"{ETC}/ignore_paths", ignore)
    if user_ignore is None:
        os.remove(f"{ETC}/user_ignore_paths")
    else:
        signed.write(f"{ETC}/user_ignore_paths", user_ignore)
    path = signed.write(signed.scratch / "up" / "a.php", MD5_CONTENT)
    r = signed.run("scan-file", path, "--debug")
    assert r.stdout == "\n"
    assert r.logged("DEBU", f"File is whistelisted in ignore Path files {ETC}/ignore_paths "
                            f"and/or {ETC}/user_ignore_paths")
    assert not any(e.message.startswith("ClamScan output") for e in r.log)
    assert os.path.exists(f"{ETC}/user_ignore_paths") == (user_ignore is not None)


def test_clamav_honours_the_whitelists_of_the_signature_directory(signed):
    signed.write(f"{DB}/whitelist.ign2", "Test.Body\n")
    signed.write(f"{DB}/whitelist.fp",
                 f"{hashlib.md5(MD5_CONTENT).hexdigest()}:{len(MD5_CONTENT)}:Allowed\n")
    a = signed.write(signed.scratch / "up" / "a.php", MD5_CONTENT)
    b = signed.write(signed.scratch / "up" / "b.php", b"body-signature-marker")
    assert signed.run("scan-file", a).stdout == "\n"
    assert signed.run("scan-file", b).stdout == "\n"
