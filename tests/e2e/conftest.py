"""End-to-end harness: every test runs the real binary in its own world.

The program uses fixed system paths, so the suite runs as root inside a private mount
namespace (ctest starts it under `unshare --mount`), and each test gets fresh overlay mounts
over the system directories: whatever a test or the program writes there vanishes with the
test.
"""

import dataclasses
import email
import email.policy
import os
import pathlib
import pty
import re
import shutil
import subprocess
import tempfile
import termios
import threading

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
BIN = os.environ.get("TORVELUND_BIN", str(REPO / "build" / "torvelund"))
BUILD = pathlib.Path(os.environ.get("TORVELUND_BUILD", str(REPO / "build")))
INSTALL_ROOT = pathlib.Path("/opt/brannok/torvelund")
OVERLAID = ("/opt", "/etc", "/var", "/home", "/root", "/usr/local", "/usr/bin", "/usr/sbin",
            "/run")
NOBODY = 65534
LEFTOVERS = ("/opt/brannok", "/root/.torvelund", "/root/.torvelund.yaml", "/home/.quarantine",
             "/var/log/torvelund", "/usr/local/bin/torvelund", "/usr/bin/torvelund")

# A sanitized build (ctest of a build with sanitizers sets TORVELUND_SANITIZERS): every report of
# AddressSanitizer, LeakSanitizer or UndefinedBehaviorSanitizer ends the process that hit it and
# is written to SANITIZER_LOGS, and the test during which one was written fails with it, whatever
# the program's exit status. Processes a test starts with an environment of its own take
# SANITIZER_ENV into it.
SANITIZERS = os.environ.get("TORVELUND_SANITIZERS", "")
SANITIZER_LOGS = pathlib.Path(tempfile.gettempdir()) / f"torvelund-sanitizer-{os.getpid()}"
SANITIZER_ENV = {}
if SANITIZERS:
    _common = f"halt_on_error=1:abort_on_error=1:print_stacktrace=1:log_path={SANITIZER_LOGS}/"
    SANITIZER_ENV = {
        "ASAN_OPTIONS": _common + "asan:detect_leaks=1:detect_stack_use_after_return=1",
        "LSAN_OPTIONS": f"log_path={SANITIZER_LOGS}/lsan",
        "UBSAN_OPTIONS": _common + "ubsan",
    }
    os.environ.update(SANITIZER_ENV)

_ANSI = re.compile(r"\x1b\[[0-9;]*m")
_LOG_LINE = re.compile(
    r"^(PANI|FATA|ERRO|WARN|INFO|DEBU|TRAC)\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\] (.*) $")


def strip_colours(text):
    return _ANSI.sub("", text)


@dataclasses.dataclass
class LogEntry:
    level: str
    time: str
    message: str  # with the padding to 44 characters removed


def parse_log(stderr):
    """The log entries in `stderr`; lines that are not log entries are skipped."""
    entries = []
    for line in strip_colours(stderr).splitlines():
        m = _LOG_LINE.match(line)
        if m:
            message = m.group(3)
            if len(message) == 44:
                message = message.rstrip(" ")
            entries.append(LogEntry(m.group(1), m.group(2), message))
    return entries


@dataclasses.dataclass
class Run:
    status: int
    stdout: str
    stderr: str

    @property
    def log(self):
        return parse_log(self.stderr)

    @property
    def stderr_without_log(self):
        """Standard error without the log entries (a missing database, for one, is logged)."""
        lines = strip_colours(self.stderr).splitlines(keepends=True)
        return "".join(l for l in lines if not _LOG_LINE.match(l.rstrip("\n")))

    def logged(self, level, message):
        """Whether an entry of `level` holds exactly `message`."""
        return any(e.level == level and e.message == message for e in self.log)


class World:
    """A test's private view of the system directories, and the way to run the program in it."""

    def __init__(self, scratch):
        self.scratch = pathlib.Path(scratch)
        self._mounted = []

    def mount(self):
        for target in OVERLAID:
            name = target.strip("/").replace("/", "_")
            upper, work = self.scratch / "upper" / name, self.scratch / "work" / name
            upper.mkdir(parents=True)
            work.mkdir(parents=True)
            subprocess.run(
                ["mount", "-t", "overlay", "overlay", "-o",
                 f"lowerdir={target},upperdir={upper},workdir={work}", target],
                check=True)
            self._mounted.append(target)
        # Every test starts from a machine without the product, whatever this one has.
        for leftover in LEFTOVERS:
            if os.path.isdir(leftover) and not os.path.islink(leftover):
                shutil.rmtree(leftover)
            elif os.path.lexists(leftover):
                os.remove(leftover)

    def unmount(self):
        for target in reversed(self._mounted):
            subprocess.run(["umount", "-l", target], check=False)
        self._mounted.clear()

    def install(self):
        """The installation layout, as the install script creates it."""
        subprocess.run([str(REPO / "scripts" / "install-layout.sh"), "/"], check=True)
        return INSTALL_ROOT

    def run(self, *args, user=None, groups=(), env=None, input=None, cwd=None, timeout=300,
            stderr_tty=False, closed_std=False):
        """Runs the binary with `args`; `user` is a (uid, gid, home) triple to run as, with the
        supplementary group IDs `groups` (none by default). With `stderr_tty` standard error is
        a pseudo-terminal, whose output `stderr` then holds byte for byte. With `closed_std` it
        starts with descriptors 0, 1 and 2 closed, as some daemons leave them."""
        argv = [BIN, *map(str, args)]
        environment = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                       "HOME": "/root", "LANG": "C.UTF-8"}
        if user is not None:
            uid, gid, home = user
            environment["HOME"] = home
            group_option = (f"--groups={','.join(map(str, groups))}" if groups
                            else "--clear-groups")
            argv = ["setpriv", f"--reuid={uid}", f"--regid={gid}", group_option, *argv]
        environment.update(SANITIZER_ENV)
        environment.update(env or {})
        if stderr_tty:
            return _run_with_terminal_stderr(argv, input, environment, cwd or self.scratch,
                                             timeout)
        p = subprocess.run(argv, input=input, capture_output=True, env=environment,
                           cwd=cwd or self.scratch, timeout=timeout,
                           preexec_fn=(lambda: os.closerange(0, 3)) if closed_std else None)
        return Run(p.returncode, p.stdout.decode("utf-8", "surrogateescape"),
                   p.stderr.decode("utf-8", "surrogateescape"))

    def write(self, path, content="", mode=0o644, owner=None):
        path = pathlib.Path(path)
        path.parent.mkdir(parents=True, exist_ok=True)
        data = content.encode("utf-8", "surrogateescape") if isinstance(content, str) else content
        path.write_bytes(data)
        os.chmod(path, mode)
        if owner is not None:
            os.chown(path, owner[0], owner[1])
        return path

    def add_user(self, name):
        """Creates an account with a home directory; returns (uid, gid, home)."""
        subprocess.run(["useradd", "-m", "-s", "/bin/bash", name], check=True,
                       capture_output=True)
        out = subprocess.run(["id", "-u", name], check=True, capture_output=True, text=True)
        uid = int(out.stdout)
        gid = int(subprocess.run(["id", "-g", name], check=True, capture_output=True,
                                 text=True).stdout)
        return uid, gid, f"/home/{name}"


def _run_with_terminal_stderr(argv, input, environment, cwd, timeout):
    """subprocess.run with standard error on a pseudo-terminal that is read while the program
    runs; the terminal passes the bytes through unchanged (no line-end translation)."""
    master, slave = pty.openpty()
    attributes = termios.tcgetattr(slave)
    attributes[1] &= ~termios.OPOST
    termios.tcsetattr(slave, termios.TCSANOW, attributes)
    received = []

    def read_terminal():
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # EIO once the last writer has closed the terminal
                return
            if not chunk:
                return
            received.append(chunk)

    reader = threading.Thread(target=read_terminal)
    reader.start()
    try:
        p = subprocess.run(argv, input=input, stdout=subprocess.PIPE, stderr=slave,
                           env=environment, cwd=cwd, timeout=timeout)
    finally:
        os.close(slave)
        reader.join()
        os.close(master)
    return Run(p.returncode, p.stdout.decode("utf-8", "surrogateescape"),
               b"".join(received).decode("utf-8", "surrogateescape"))


def _in_private_mount_namespace():
    try:
        return os.readlink("/proc/self/ns/mnt") != os.readlink("/proc/1/ns/mnt")
    except PermissionError:
        # Inside a container PID 1's namespace may be unreadable: trust the wrapper's marker.
        return os.environ.get("TORVELUND_PRIVATE_MOUNTS") == "1"


def pytest_sessionstart(session):
    if os.geteuid() != 0:
        pytest.exit("the end-to-end suite runs as root", returncode=2)
    if not _in_private_mount_namespace():
        pytest.exit("run the suite in a private mount namespace "
                    "(ctest does: unshare --mount --propagation private)", returncode=2)
    if not os.access(BIN, os.X_OK):
        pytest.exit(f"binary not found: {BIN}", returncode=2)
    if SANITIZERS:
        SANITIZER_LOGS.mkdir(exist_ok=True)
        os.chmod(SANITIZER_LOGS, 0o1777)  # the program also runs as other accounts


def pytest_sessionfinish(session):
    if SANITIZERS and SANITIZER_LOGS.is_dir() and not any(SANITIZER_LOGS.iterdir()):
        SANITIZER_LOGS.rmdir()


def _sanitizer_reports():
    if not SANITIZERS or not SANITIZER_LOGS.is_dir():
        return {}
    return {p.name: p for p in SANITIZER_LOGS.iterdir()}


@pytest.fixture(autouse=True)
def no_sanitizer_report():
    """Fails the test during which a sanitized process wrote a report."""
    before = _sanitizer_reports()
    yield
    new = [p for name, p in sorted(_sanitizer_reports().items()) if name not in before]
    if new:
        pytest.fail("sanitizer report:\n" + "\n".join(
            p.read_text(errors="replace") for p in new), pytrace=False)


@pytest.fixture(scope="session")
def scratch_root():
    root = tempfile.mkdtemp(prefix="torvelund-e2e-")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", root], check=True)
    yield pathlib.Path(root)
    subprocess.run(["umount", "-l", root], check=False)
    os.rmdir(root)


@pytest.fixture
def world(scratch_root, request):
    scratch = scratch_root / re.sub(r"[^A-Za-z0-9_.-]", "_", request.node.name)
    scratch.mkdir()
    w = World(scratch)
    w.mount()
    try:
        yield w
    finally:
        w.unmount()


@pytest.fixture
def installed(world):
    """A world with the installation layout in place."""
    world.install()
    return world


MAILDIR = "/var/spool/captured-mail"

CAPTURE = f"""#!/bin/sh
# Captures one message per call, as a mail transfer agent would take it with -t.
[ "$1" = "-t" ] || exit 64
mkdir -p {MAILDIR}
cat > "$(mktemp {MAILDIR}/msg.XXXXXX)"
exit "${{SENDMAIL_EXIT:-0}}"
"""


@pytest.fixture
def mailbox(installed):
    """A capturing /usr/sbin/sendmail; returns a function giving the parsed messages."""
    installed.write("/usr/sbin/sendmail", CAPTURE, mode=0o755)

    def messages():
        if not os.path.isdir(MAILDIR):
            return []
        found = []
        for name in sorted(os.listdir(MAILDIR)):
            with open(os.path.join(MAILDIR, name), "rb") as f:
                found.append(email.message_from_binary_file(f, policy=email.policy.default))
        return found
    return messages


def dead_pid():
    """The ID of a process that has ended."""
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


@pytest.fixture
def live_process():
    """The ID of a process that runs for the test."""
    p = subprocess.Popen(["sleep", "300"])
    yield p.pid
    p.kill()
    p.wait()
