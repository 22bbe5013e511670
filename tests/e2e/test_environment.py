"""Per-account directories and the start-up every command pays for."""

import os
import stat


def test_root_gets_its_reports_shared_quarantine_and_install_tmp(installed):
    assert installed.run("version").status == 0
    for path in ("/root/.torvelund/reports", "/home/.quarantine/scans",
                 "/opt/brannok/torvelund/tmp"):
        assert os.path.isdir(path), path


def test_other_accounts_keep_everything_in_their_home(installed):
    alice = installed.add_user("alice")
    r = installed.run("version", user=alice)
    assert (r.status, r.stdout) == (0, "Torvelund Version 3.0.1\n")
    for name in ("reports", ".quarantine", "tmp"):
        path = f"/home/alice/.torvelund/{name}"
        st = os.stat(path)
        # The quarantine, the reports and the lists of scanned names: nobody else may look in.
        assert stat.S_IMODE(st.st_mode) == 0o700 and st.st_uid == alice[0], path


def test_near_empty_whitelist_is_deleted_at_start(installed):
    small = installed.write("/opt/brannok/torvelund/db/whitelist.fp", "abcd")
    kept = installed.write("/opt/brannok/torvelund/db/custom-whitelist.fp", "abcde")
    r = installed.run("version")
    assert not small.exists() and kept.exists()
    assert r.logged("ERRO", f"CORRUPTED FILE{small}. Deleting it")
