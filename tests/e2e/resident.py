"""The resident engines for the end-to-end tests: the product's clamd, with the configuration
`scan-service clamd-config` writes, on its own socket, and `torvelund scan-service`; each run
under the test's control and always stopped."""

import contextlib
import os
import pathlib
import socket
import subprocess
import time

import pytest

from conftest import BIN, INSTALL_ROOT, SANITIZER_ENV
from servers import stop

CLAMD = "/usr/sbin/clamd"
CLAMD_CONF = INSTALL_ROOT / "etc" / "clamd.conf"
CLAMD_SOCKET = pathlib.Path("/run/torvelund/clamd/clamd.sock")
SERVICE_SOCKET = pathlib.Path("/run/torvelund/scan/scan.sock")
CORES = "2-6"


def answers(path):
    try:
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(2)
            s.connect(str(path))
        return True
    except OSError:
        return False


def wait_for(predicate, what, process, timeout=120):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        if process.poll() is not None:
            pytest.fail(f"{what}: the process ended with status {process.returncode}")
        time.sleep(0.05)
    pytest.fail(f"timed out waiting for {what}")


@contextlib.contextmanager
def clamd(world):
    """Debian's clamd with the installation's generated configuration; yields the process."""
    conf = subprocess.run([BIN, "scan-service", "clamd-config"], check=True, capture_output=True,
                          text=True).stdout
    # Syslog is the unit's; here the daemon's messages go to a file of the test.
    conf = conf.replace("LogSyslog yes\n", f"LogFile {world.scratch}/clamd.log\n")
    world.write(CLAMD_CONF, conf)
    CLAMD_SOCKET.parent.mkdir(parents=True, exist_ok=True)
    process = subprocess.Popen(["taskset", "-c", CORES, CLAMD, "-c", str(CLAMD_CONF)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: answers(CLAMD_SOCKET), "clamd to listen", process)
        yield process
    finally:
        stop(process)


@contextlib.contextmanager
def scan_service(world, debug=True):
    """`torvelund scan-service` (with --debug unless `debug` is false), its log in
    scratch/service.log; yields the process."""
    log = open(world.scratch / "service.log", "ab")
    process = subprocess.Popen(["taskset", "-c", CORES, BIN, "scan-service",
                                *(["--debug"] if debug else [])],
                               stdout=log, stderr=log,
                               env={"PATH": os.environ["PATH"], "HOME": "/root", **SANITIZER_ENV})
    try:
        wait_for(lambda: answers(SERVICE_SOCKET), "the scan service to listen", process)
        yield process
    finally:
        stop(process)
        log.close()


def service_log(world):
    return (world.scratch / "service.log").read_text(errors="replace")


@contextlib.contextmanager
def resident(world):
    """Both daemons."""
    with clamd(world), scan_service(world) as service:
        yield service
