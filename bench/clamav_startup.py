#!/usr/bin/env python3
"""ClamAV's start-up with the starter signature set against the three-signature set before it.

Every single-file scan (scan-file, each upload hook) starts clamscan once, which loads the whole
signature directory, so what the set adds to that start-up is paid per uploaded file.
`python3 bench/clamav_startup.py [RUNS]` prints the median wall time of `clamscan` over one
small clean file with each directory, and the difference.
"""

import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 30
# The ClamAV part of the sample set the starter set replaced (the third was a database literal).
OLD_SET = {
    "torvelund-starter.ndb":
        "Torvelund.Sample.Marker-1:0:*:746f7276656c756e642d73616d706c652d6d61726b6572\n",
    "torvelund-starter.hdb": "9c87e42094349d9bdc38060ad50293da:39:Torvelund.Sample.Known-1\n",
}


def medians_ms(directories, target):
    """The median wall time of clamscan with each of `directories`; the runs alternate, so that
    the load of a shared machine weighs on both alike."""
    argvs = [["clamscan", "--no-summary", "--infected", f"--database={d}", str(target)]
             for d in directories]
    times = [[] for _ in argvs]
    for argv in argvs:
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)  # warm the page cache
    for _ in range(RUNS):
        for argv, spent in zip(argvs, times):
            start = time.perf_counter()
            subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
            spent.append((time.perf_counter() - start) * 1000)
    return [statistics.median(t) for t in times]


def main():
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="torvelund-clamav-"))
    try:
        old, new = scratch / "old", scratch / "new"
        old.mkdir()
        for name, text in OLD_SET.items():
            (old / name).write_text(text)
        shutil.copytree(REPO / "share" / "db", new)
        target = scratch / "index.php"
        target.write_text("<?php echo 'hello world'; ?>\n" * 40)
        count = sum(len(f.read_text().splitlines()) for f in new.iterdir())
        old_ms, new_ms = medians_ms([old, new], target)
        print(f"clamscan of one small file, median of {RUNS} runs:")
        print(f"  three-signature set: {old_ms:.1f} ms")
        print(f"  starter set, {count} ClamAV signatures: {new_ms:.1f} ms")
        print(f"  difference: {new_ms - old_ms:+.1f} ms")
    finally:
        shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
