"""The system the benchmarks run against: the end-to-end harness's overlays over the system
directories, inside a private mount namespace, so that nothing a benchmark installs outlives it.

Import it before anything else of the harness: a script that is not yet in a private mount
namespace is started again in one.
"""

import contextlib
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

REPO = pathlib.Path(__file__).resolve().parents[1]

if os.environ.get("TORVELUND_PRIVATE_MOUNTS") != "1":
    os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", "env",
                          "TORVELUND_PRIVATE_MOUNTS=1", sys.executable, *sys.argv])

sys.path.insert(0, str(REPO / "tests" / "e2e"))
from conftest import World  # noqa: E402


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
