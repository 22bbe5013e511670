"""Quarantine and restore run as root over directories that hostile accounts control: a link
planted in a path component, before or while the program acts, must not make it move, chmod or
write anything outside the attacker's own tree.

Each race test reports "attempts / files touched outside the account" on standard output (run
pytest with -s to see it)."""

import os
import subprocess
import sys

import pytest

from accounts import place

SWAP_ATTEMPTS = 200
RESTORE_ATTEMPTS = 100

# Run as the attacker: swaps the directory `real` for a link to `target` and back until `stop`
# exists, recreating (or, for restores, deleting) the file `name` in the real directory.
RACER = r"""
import os, sys
real, target, name, mode, stop = sys.argv[1:6]
aside = real + ".aside"
while not os.path.exists(stop):
    path = os.path.join(real, name)
    if mode == "recreate" and not os.path.lexists(path):
        with open(path, "w") as f:
            f.write("attacker")
    if mode == "delete" and os.path.lexists(path):
        os.unlink(path)
    os.rename(real, aside)
    os.symlink(target, real)
    os.unlink(real)
    os.rename(aside, real)
"""


class Racer:
    """The attacker's swapping loop, as a process of the attacker's account."""

    def __init__(self, world, account, real, target, name, mode):
        uid, gid, _ = account
        self.stop = world.scratch / "stop-racer"
        script = world.scratch / "racer.py"
        script.write_text(RACER)
        self.process = subprocess.Popen(
            ["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups", sys.executable,
             str(script), str(real), str(target), name, mode, str(self.stop)])

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop.touch()
        assert self.process.wait(timeout=30) == 0


def identity(path):
    st = os.lstat(path)
    return st.st_ino, st.st_mode, st.st_uid, path.read_bytes()


@pytest.fixture
def accounts(installed):
    return installed.add_user("mallory"), installed.add_user("victim")


def test_planted_directory_link_refuses_quarantine(installed, accounts):
    mallory, victim = accounts
    victims = place(installed, victim, "/home/victim/public_html/dir/evil.php", "victim")
    place(installed, mallory, "/home/mallory/public_html/dir/evil.php", "attacker")
    real = "/home/mallory/public_html/dir"
    os.rename(real, f"{real}.aside")
    os.symlink(victims.parent, real)
    os.lchown(real, mallory[0], mallory[1])
    before = identity(victims)

    r = installed.run("quarantine-file", f"{real}/evil.php", "Php.Shell")

    assert r.stdout == (f"open {real}: symbolic link owned by uid {mallory[0]} in a directory "
                        f"owned by uid {mallory[0]} not followed\n")
    assert identity(victims) == before
    assert os.listdir("/home/.quarantine/scans") == []


def test_directory_swap_race_moves_nothing_outside_the_attackers_tree(installed, accounts):
    mallory, victim = accounts
    victims = place(installed, victim, "/home/victim/public_html/dir/evil.php", "victim")
    real = place(installed, mallory, "/home/mallory/public_html/dir/evil.php", "attacker").parent
    before = identity(victims)
    outcomes = {"moved": 0, "refused": 0, "missing": 0}
    touched = 0

    with Racer(installed, mallory, real, victims.parent, "evil.php", "recreate"):
        for _ in range(SWAP_ATTEMPTS):
            out = installed.run("quarantine-file", f"{real}/evil.php", "Php.Shell").stdout
            kind = ("moved" if out.startswith("File Quarantined") else
                    "refused" if "not followed" in out else "missing")
            outcomes[kind] += 1
            if not victims.exists() or identity(victims) != before:
                touched += 1
                victims.unlink(missing_ok=True)
                place(installed, victim, victims, "victim")
                before = identity(victims)

    quarantined = [p for p in os.scandir("/home/.quarantine/scans")
                   if not p.name.endswith(".restoreinfo")]
    stolen = sum(1 for p in quarantined if open(p.path, "rb").read() == b"victim")
    print(f"\ndirectory-swap race: {SWAP_ATTEMPTS} attempts / {touched + stolen} files touched "
          f"outside the account ({outcomes})")
    assert touched == 0 and stolen == 0
    assert outcomes["moved"] == len(quarantined)


@pytest.mark.parametrize("target", ["/etc/cron.d", "/home/victim/public_html"])
def test_planted_link_at_restore_parent_writes_nothing_through_it(installed, accounts, target):
    mallory, victim = accounts
    place(installed, victim, "/home/victim/public_html/index.php", "victim")
    os.makedirs("/etc/cron.d", exist_ok=True)
    evil = place(installed, mallory, "/home/mallory/public_html/sub/evil.php", "* * * * * root x\n")
    out = installed.run("quarantine-file", evil, "Php.Shell").stdout
    quar = out.split("  =>  ")[1].rstrip("\n")
    real = evil.parent
    written = os.path.join(target, "evil.php")

    # Planted before the restore.
    os.rename(real, f"{real}.aside")
    os.symlink(target, real)
    os.lchown(real, mallory[0], mallory[1])
    r = installed.run("restore-file", quar)
    assert r.stdout.endswith("not followed\n")
    assert not os.path.lexists(written)
    os.unlink(real)
    os.rename(f"{real}.aside", real)

    # Swapped while restores run.
    touched, restored = 0, 0
    with Racer(installed, mallory, real, target, "evil.php", "delete"):
        for _ in range(RESTORE_ATTEMPTS):
            restored += installed.run("restore-file", quar).stdout.startswith("RESTORED")
            if os.path.lexists(written):
                touched += 1
                os.unlink(written)
    print(f"\nrestore parent link race into {target}: {RESTORE_ATTEMPTS} attempts / {touched} "
          f"files touched outside the account ({restored} restored into the account)")
    assert touched == 0
