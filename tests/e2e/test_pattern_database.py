"""Start-up loading of the second engine: the encrypted pattern database, the pattern lists."""

import os
import subprocess

import pytest

from conftest import BUILD, INSTALL_ROOT

PASSPHRASE = "Kq7vN2xR9mWp4TzL8cYh3JdFbG"
DATABASE = INSTALL_ROOT / "db2" / "malware.db"
ENCRYPT = BUILD / "torvelund-encrypt-db"


def encrypt(world, plaintext, passphrase=PASSPHRASE, output=DATABASE):
    """Encrypts `plaintext` with the publisher's tool into `output`; returns the tool's run."""
    plain = world.write(world.scratch / "signatures.csv", plaintext)
    secret = world.write(world.scratch / "passphrase", passphrase + "\n", mode=0o600)
    return subprocess.run([str(ENCRYPT), "--passphrase-file", str(secret), str(plain), str(output)],
                          capture_output=True, text=True)


def configure(world, passphrase=PASSPHRASE):
    world.write(INSTALL_ROOT / "etc" / "deployment.conf", f"DB_PASSPHRASE={passphrase}\n")


@pytest.fixture
def database(installed):
    configure(installed)
    made = encrypt(installed, "Php.Shell.A,eval(gzinflate(\nPhp.Shell.B,\"a,b\"\nPhp.Shell.C,<?php @$_=\n")
    assert made.returncode == 0, made.stderr
    assert made.stdout == f"{DATABASE}: 3 signatures\n"
    return installed


def test_database_loads_at_start_with_the_offset_count(database):
    r = database.run("version", "--debug")
    assert r.stdout == "Torvelund Version 3.0.1\n"
    assert r.logged("DEBU", "123459 Additional Malware Patterns loaded")
    assert not [e for e in r.log if e.level == "ERRO"]


def test_passphrase_never_reaches_output(database):
    r = database.run("version", "--debug")
    assert PASSPHRASE not in r.stdout + r.stderr


@pytest.mark.parametrize("damage", ["wrong passphrase", "truncated", "short"])
def test_undecryptable_database_is_logged_and_the_command_runs(database, damage):
    if damage == "wrong passphrase":
        configure(database, PASSPHRASE[:-1] + "x")
    else:
        data = DATABASE.read_bytes()
        DATABASE.write_bytes(data[:-1] if damage == "truncated" else data[:11])
    r = database.run("version")
    assert (r.status, r.stdout) == (0, "Torvelund Version 3.0.1\n")
    assert r.logged("ERRO", f"ERROR: Decode failed. Unable to load {DATABASE}")


def test_missing_database_is_logged(installed):
    r = installed.run("version")
    assert r.logged("ERRO", f"open {DATABASE}: No such file or directory")


def test_commands_that_do_not_scan_build_no_matcher(database):
    assert database.run("version").status == 0
    assert not os.path.exists(INSTALL_ROOT / "var" / "matcher-cache")


def test_missing_pattern_lists_are_logged(database):
    os.remove(INSTALL_ROOT / "db2" / "ignore_strings")
    r = database.run("version")
    assert r.logged("ERRO", f"ERROR: {INSTALL_ROOT}/db2/ignore_strings no found")
    assert not r.logged("ERRO", f"ERROR: {INSTALL_ROOT}/db2/ignore_paths no found")


def test_encrypt_tool_refuses_an_empty_passphrase(installed):
    made = encrypt(installed, "Php.A,code\n", passphrase="", output=installed.scratch / "out.db")
    assert made.returncode == 1
    assert "empty passphrase" in made.stderr
    assert not (installed.scratch / "out.db").exists()
