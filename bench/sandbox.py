"""The system the benchmarks run against: the end-to-end harness's overlays over the system
directories, inside a private mount namespace, so that nothing a benchmark installs outlives it.

Import it before anything else of the harness: a script that is not yet in a private mount
namespace is started again in one.
"""

import contextlib
import os
import pathlib
import random
import shutil
import subprocess
import sys
import tempfile

REPO = pathlib.Path(__file__).resolve().parents[1]

if os.environ.get("TORVELUND_PRIVATE_MOUNTS") != "1":
    os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", "env",
                          "TORVELUND_PRIVATE_MOUNTS=1", sys.executable, *sys.argv])

sys.path.insert(0, str(REPO / "tests" / "e2e"))
from conftest import INSTALL_ROOT, World  # noqa: E402

PASSPHRASE = "Rb8wQ3nZ6kTy2VmC9xLp4HsJ"
ALPHABET = "abcdefghijklmnopqrstuvwxyz"


@contextlib.contextmanager
def overlaid_system(prefix, tmpfs=True):
    """Yields the harness's World, mounted, and its scratch directory (on a tmpfs of its own
    unless `tmpfs` is false, when the overlays' upper layers stay on the disk that holds the
    temporary directory); unmounts and removes both on the way out, whatever happened."""
    scratch = pathlib.Path(tempfile.mkdtemp(prefix=prefix))
    if tmpfs:
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", scratch], check=True)
    world = World(scratch)
    world.mount()
    try:
        yield world, scratch
    finally:
        world.unmount()
        if tmpfs:
            subprocess.run(["umount", "-l", scratch], check=False)
        shutil.rmtree(scratch, ignore_errors=True)


def install_signatures(world, scratch, count, binary_dir, patterns=""):
    """`count` random literal signatures of 20 letters in both engines: a ClamAV body-signature
    file (db/bench.ndb, beside the starter files the layout installed) and the encrypted pattern
    database (made with torvelund-encrypt-db from them and the CSV lines `patterns`, under the
    passphrase of etc/secrets.conf); and a sendmail that swallows the report's mail. Returns the
    signatures' texts."""
    rng = random.Random(42)
    codes = ["".join(rng.choice(ALPHABET) for _ in range(20)) for _ in range(count)]
    ndb = "".join(f"Bench.Sig{i}:0:*:{c.encode().hex()}\n" for i, c in enumerate(codes))
    world.write(INSTALL_ROOT / "db/bench.ndb", ndb)
    plain = world.write(scratch / "signatures.csv", patterns + "".join(
        f"Bench.Sig{i},{c}\n" for i, c in enumerate(codes)))
    secret = world.write(scratch / "passphrase", PASSPHRASE + "\n", mode=0o600)
    database = INSTALL_ROOT / "db2/malware.db"
    subprocess.run([binary_dir / "torvelund-encrypt-db", "--passphrase-file", secret, plain,
                    database], check=True, stdout=subprocess.DEVNULL)
    for path in (database, world.write(INSTALL_ROOT / "etc/secrets.conf",
                                       f"DB_PASSPHRASE={PASSPHRASE}\n")):
        shutil.chown(path, "root", "torvelund")  # as the layout keeps them
        os.chmod(path, 0o640)
    world.write("/usr/sbin/sendmail", "#!/bin/sh\ncat >/dev/null\n", mode=0o755)
    return codes


def cpu_seconds(pid):
    """User + system time of the process, its threads and its waited-for children."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = sum(int(v) for v in fields[11:15])  # utime stime cutime cstime
    return ticks / os.sysconf("SC_CLK_TCK")
