"""monitor: the daemon scans what its watcher reports and logs, deletes or quarantines it.

The watchers are the kernel's fanotify, read by the daemon, and the real inotifywait where the
settings ask for it; the rows are read back with Python's own sqlite3. The daemon runs at its real
pace (a cycle every 5 seconds), so the tests wait for what they expect by polling, with generous
time-outs.
"""

import json
import os
import signal
import stat
import sqlite3
import subprocess
import time

import pytest

from conftest import BIN, INSTALL_ROOT, dead_pid, parse_log

PID_FILE = INSTALL_ROOT / "etc/monitor.pid"
WATCHER_PID_FILE = INSTALL_ROOT / "tmp/inotify.pid"
DATABASE = "/var/log/torvelund/monitor.db"
SITE = "/home/site"
MARKER = "torvelund-sample-marker"  # the starter body signature
INFECTED = f"<?php // {MARKER}\n"
MALWARE = "Torvelund.Sample.Marker-1"
ENV = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root",
       "LANG": "C.UTF-8"}

pytestmark = pytest.mark.skipif(subprocess.run(["which", "inotifywait"], capture_output=True)
                                .returncode != 0, reason="inotifywait (inotify-tools) missing")


def wait_for(predicate, what, timeout=40):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    pytest.fail(f"timed out waiting for {what}")


def rows():
    if not os.path.exists(DATABASE):
        return []
    with sqlite3.connect(DATABASE) as db:
        db.row_factory = sqlite3.Row
        try:
            return [dict(r) for r in db.execute("SELECT * FROM monitoring_log ORDER BY id")]
        except sqlite3.OperationalError:
            return []


def watchers():
    """The live inotifywait processes of this test's mount namespace."""
    ours = os.readlink("/proc/self/ns/mnt")
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            with open(f"/proc/{entry}/comm") as f:
                comm = f.read().strip()
            if (comm == "inotifywait" and stat[stat.rindex(")") + 2] not in "ZX"
                    and os.readlink(f"/proc/{entry}/ns/mnt") == ours):
                found.append(int(entry))
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            continue
    return found


def watcher_pid():
    return int(WATCHER_PID_FILE.read_text())


def set_action(action):
    path = INSTALL_ROOT / "etc/config.json"
    config = json.loads(path.read_text())
    config["monitoring_action"] = action
    path.write_text(json.dumps(config))


# The settings that choose each watcher. "handles" is fanotify on an ext4 file system, which
# reports directory handles and names (the test's overlays report descriptors only).
WATCHERS = {"handles": "auto", "fanotify": "auto", "descriptors": "fanotify-descriptors",
            "inotify": "inotify"}


def choose_watcher(world, watcher, extra=""):
    world.write(INSTALL_ROOT / "etc/deployment.conf", f"MONITOR_WATCHER={WATCHERS[watcher]}\n{extra}")


class Daemon:
    """`monitor start` in the background; its log goes to a file of the test's scratch."""

    def __init__(self, world, prefix=(), watcher="fanotify"):
        self.watcher = watcher
        self.log_path = world.scratch / f"monitor-{time.monotonic_ns()}.log"
        self.log_file = open(self.log_path, "wb")
        self.process = subprocess.Popen([*prefix, BIN, "monitor", "start"], env=ENV,
                                        stdout=subprocess.PIPE, stderr=self.log_file)

    @property
    def log(self):
        return parse_log(self.log_path.read_text("utf-8", "surrogateescape"))

    def logged(self, level, fragment):
        return any(e.level == level and fragment in e.message for e in self.log)

    def wait_watching(self, count=1):
        if self.watcher == "inotify":
            ready = lambda e: e.message == "inotifywait: Watches established."  # noqa: E731
        else:
            ready = lambda e: "directories through fanotify" in e.message  # noqa: E731
        wait_for(lambda: sum(ready(e) for e in self.log) >= count, "the watcher's watches")
        modes = [e.message for e in self.log if e.message.startswith("fanotify watches")]
        if self.watcher == "handles":
            assert all("directory handles and names, on the whole file system" in m
                       for m in modes) and modes, modes
        elif self.watcher == "descriptors":
            assert all("descriptors of written files" in m for m in modes) and modes, modes

    def end(self, sig=signal.SIGKILL):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        self.process.wait(timeout=30)
        self.log_file.close()


def mount_ext4_home(world):
    """A fresh ext4 file system (a loop image on the test's scratch) mounted on /home."""
    image = world.scratch / "home.img"
    subprocess.run(["truncate", "-s", "512M", image], check=True)
    subprocess.run(["mkfs.ext4", "-q", "-F", image], check=True)
    subprocess.run(["mount", "-o", "loop", image, "/home"], check=True)


@pytest.fixture
def monitor_world(installed):
    """An installation that watches /home/site, with every daemon and watcher ended after."""
    os.makedirs(SITE)
    installed.write(INSTALL_ROOT / "etc/monitor.txt", f"{SITE}\n")
    daemons = []
    ext4 = []

    def start(action="log", prefix=(), watcher="fanotify", settings=""):
        set_action(action)
        if watcher == "handles" and not ext4:
            mount_ext4_home(installed)
            ext4.append("/home")
            os.makedirs(SITE)
        choose_watcher(installed, watcher, settings)
        daemon = Daemon(installed, prefix, watcher)
        daemons.append(daemon)
        return daemon
    yield start
    for daemon in daemons:
        daemon.end()
    for pid in watchers():
        os.kill(pid, signal.SIGKILL)
    wait_for(lambda: not watchers(), "the watchers to end", timeout=10)
    for mount in ext4:
        subprocess.run(["umount", "-l", mount], check=True)


@pytest.mark.parametrize("action", ["log", "delete", "quarantine", "Quarantine"])
def test_each_infected_file_is_acted_on_as_the_configuration_says(monitor_world, action):
    daemon = monitor_world(action)
    daemon.wait_watching()
    infected = f"{SITE}/shell.php"
    with open(f"{SITE}/clean.php", "w") as f:
        f.write("<?php echo 1;\n")
    with open(infected, "w") as f:
        f.write(INFECTED)
    [row] = wait_for(rows, "the infected file's row")
    expected = {"log": "log", "delete": "delete", "quarantine": "quarantine",
                "Quarantine": "log"}[action]
    assert (row["file_path"], row["malware"], row["action"]) == (infected, MALWARE, expected)
    assert os.path.exists(infected) == (expected == "log")
    if expected == "quarantine":
        assert row["quar_path"].startswith("/home/.quarantine/scans/shell.php.")
        with open(row["quar_path"]) as f:
            assert f.read() == INFECTED
        assert os.path.exists(row["quar_path"] + ".restoreinfo")
    else:
        assert row["quar_path"] == ""
    assert daemon.logged("INFO", f"{infected}{MALWARE}{row['quar_path']}{expected}")


def test_scripts_in_caches_and_logs_are_scanned(monitor_world):
    # The built-in expression leaves caches and logs out, but never a script in them.
    daemon = monitor_world("log")
    daemon.wait_watching()
    scripts = [f"{SITE}/wp-content/cache/x.php", f"{SITE}/log/x.php", f"{SITE}/socks.php"]
    for path in scripts:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(INFECTED)
    found = wait_for(lambda: (r := rows()) and len(r) >= len(scripts) and r,
                     "the scripts' rows")
    assert sorted(r["file_path"] for r in found) == sorted(scripts)


def test_the_monitors_files_are_roots_alone(monitor_world):
    # They name every account's files and detections; an earlier version left them readable.
    os.makedirs("/var/log/torvelund", exist_ok=True)
    with open(DATABASE, "w"):
        pass
    os.chmod(DATABASE, 0o644)
    daemon = monitor_world("log")
    daemon.wait_watching()
    with open(f"{SITE}/shell.php", "w") as f:
        f.write(INFECTED)
    wait_for(rows, "the infected file's row")
    for name in ("monitor.db", "inotify.log.processing"):
        path = f"/var/log/torvelund/{name}"
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o600, path


def test_a_failed_quarantine_is_recorded_with_an_empty_quarantine_path(monitor_world):
    os.makedirs("/home/.quarantine", exist_ok=True)
    with open("/home/.quarantine/scans", "w") as f:  # no directory to quarantine into
        f.write("")
    daemon = monitor_world("quarantine")
    daemon.wait_watching()
    infected = f"{SITE}/shell.php"
    with open(infected, "w") as f:
        f.write(INFECTED)
    [row] = wait_for(rows, "the infected file's row")
    assert (row["file_path"], row["action"], row["quar_path"]) == (infected, "quarantine", "")
    assert os.path.exists(infected)


def sweeps_for(watcher):
    """Settings under which only the handle mode can see files moved in by itself: the others
    find them by their periodic sweep, made frequent here."""
    return f"MONITOR_SWEEP_INTERVAL={1000000 if watcher == 'handles' else 1}\n"


MOVING_WATCHERS = ["handles", "descriptors", "inotify"]


@pytest.mark.parametrize("watcher", MOVING_WATCHERS)
def test_every_name_arrives_whole_and_files_moved_in_are_scanned(monitor_world, watcher):
    daemon = monitor_world("log", watcher=watcher, settings=sweeps_for(watcher))
    daemon.wait_watching()
    os.makedirs("/home/elsewhere")
    line_feed = f"{SITE}/innocent.php\nother.php"
    colon = f"{SITE}/a: b:c.php"
    moved = f"{SITE}/moved-in.php"
    for path in (line_feed, colon):
        with open(path, "w") as f:
            f.write(INFECTED)
    with open("/home/elsewhere/upload.tmp", "w") as f:  # written outside, renamed into place
        f.write(INFECTED)
    os.rename("/home/elsewhere/upload.tmp", moved)
    with open(f"{SITE}/thrice.php", "w") as f:  # written three times in one period
        for _ in range(3):
            f.write(INFECTED)
            f.flush()
    found = wait_for(lambda: len(rows()) >= 4 and rows(), "four rows")
    time.sleep(0.5)
    assert sorted(r["file_path"] for r in rows()) == sorted(
        [line_feed, colon, moved, f"{SITE}/thrice.php"])
    assert {r["malware"] for r in found} == {MALWARE}
    assert not os.path.exists(f"{SITE}/innocent.php")  # the name was never split


@pytest.mark.parametrize("watcher", MOVING_WATCHERS)
def test_files_in_a_directory_made_or_moved_in_are_scanned(monitor_world, watcher):
    # inotifywait watches a new directory only once it has seen it made: what is written into
    # it before that, and everything in a directory moved in, raises no event of its own.
    daemon = monitor_world("log", watcher=watcher, settings=sweeps_for(watcher))
    daemon.wait_watching()
    made = [f"{SITE}/new/a.php", f"{SITE}/new/deeper/b.php"]
    for path in made:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(INFECTED)
    for name in ("c.php", "sub/d.php", "sub/link.php", "cache/e.php"):
        os.makedirs(os.path.dirname(f"/home/elsewhere/kit/{name}"), exist_ok=True)
    # /cache/ is what the built-in expression leaves out, but for scripts.
    for name in ("c.php", "sub/d.php", "cache/e.php", "cache/e.html"):
        with open(f"/home/elsewhere/kit/{name}", "w") as f:
            f.write(INFECTED)
    with open("/home/elsewhere/outside.php", "w") as f:
        f.write(INFECTED)
    os.symlink("/home/elsewhere/outside.php", "/home/elsewhere/kit/sub/link.php")
    os.rename("/home/elsewhere/kit", f"{SITE}/kit")
    expected = {*made, f"{SITE}/kit/c.php", f"{SITE}/kit/sub/d.php", f"{SITE}/kit/cache/e.php"}
    wait_for(lambda: {r["file_path"] for r in rows()} >= expected, "rows for every file")
    time.sleep(6)  # a cycle more: nothing else comes, neither the link nor the cache
    assert {r["file_path"] for r in rows()} == expected


def test_commands_on_the_pid_file(installed, live_process):
    def run(*args, **kwargs):
        return installed.run("monitor", *args, **kwargs).stdout

    assert run() == "Not enough arguments. Use start/stop\n"
    assert installed.run("monitor", user=(65534, 65534, "/nonexistent")).stdout == \
        "Not enough arguments. Use start/stop\n"
    assert installed.run("monitor", "status", user=(65534, 65534, "/nonexistent")).stdout == \
        "You must run this as root user.\n"
    assert run("restart") == \
        "ERROR: Invalid argument. Only (start|stop|status) paramteters are accepted.\n"

    # Missing PID file.
    assert run("status") == "stopped\n"
    assert run("stop") == "Monitor is not running\n"
    # A dead process.
    gone = dead_pid()
    PID_FILE.write_text(f"{gone}\n")
    assert run("status") == "stopped\n"
    assert run("stop") == f"Killing process withPID:  {gone}\nDone\n"
    # A live one: start refuses, status names it, stop sends it SIGTERM.
    PID_FILE.write_text(str(live_process))
    assert run("start") == f"Another instance is already running with pid  {live_process}\n"
    assert run("status") == f"Torvelund monitor running with pid: {live_process}\n"
    assert run("stop") == f"Killing process withPID:  {live_process}\nDone\n"
    wait_for(lambda: os.waitpid(live_process, os.WNOHANG)[0] == live_process, "SIGTERM")


@pytest.mark.parametrize("watcher", ["fanotify", "inotify"])
def test_stop_ends_the_daemon_and_a_new_start_scans_what_came_meanwhile(monitor_world, installed,
                                                                          watcher):
    first = monitor_world("log", watcher=watcher)
    first.wait_watching()
    assert installed.run("monitor", "status").stdout == \
        f"Torvelund monitor running with pid: {first.process.pid}\n"
    if watcher == "inotify":
        assert watchers() == [watcher_pid()]
    time.sleep(6)  # a cycle with nothing waiting: the daemon has scanned every change so far

    assert installed.run("monitor", "stop").stdout == \
        f"Killing process withPID:  {first.process.pid}\nDone\n"
    assert first.process.wait(timeout=30) == 0
    assert installed.run("monitor", "status").stdout == "stopped\n"
    assert watchers() == []  # a daemon that stops ends its watcher ...

    # ... and what is written meanwhile is found by the next daemon's sweep.
    with open(f"{SITE}/while-stopped.php", "w") as f:
        f.write(INFECTED)
    os.utime(f"{SITE}/while-stopped.php", (1, 1))  # the change time is what counts
    second = monitor_world("log", watcher=watcher)
    second.wait_watching()
    [row] = wait_for(rows, "the row of the file written between the daemons")
    assert row["file_path"] == f"{SITE}/while-stopped.php"
    assert second.logged("WARN", "the monitor was not running")

    # Killed outright, then started again: still one watcher.
    second.end(signal.SIGKILL)
    third = monitor_world("log", watcher=watcher)
    third.wait_watching()
    if watcher == "inotify":
        assert watchers() == [watcher_pid()]


def test_an_inotifywait_that_dies_is_started_again(monitor_world):
    daemon = monitor_world("log", watcher="inotify")
    daemon.wait_watching()
    first = watcher_pid()
    os.kill(first, signal.SIGKILL)
    with open(f"{SITE}/while-dead.php", "w") as f:  # no watcher sees it: the sweep does
        f.write(INFECTED)
    daemon.wait_watching(count=2)
    assert watchers() == [watcher_pid()] and watcher_pid() != first
    assert daemon.logged("ERRO", f"inotifywait (pid {first}) ended: signal: Killed")
    with open(f"{SITE}/after-restart.php", "w") as f:
        f.write(INFECTED)
    found = wait_for(lambda: len(rows()) >= 2 and rows(), "the rows of both files")
    assert sorted(r["file_path"] for r in found) == [f"{SITE}/after-restart.php",
                                                    f"{SITE}/while-dead.php"]
    assert daemon.logged("WARN", "inotifywait ended")


def test_the_watch_limit_is_reported_with_the_setting_to_raise(monitor_world):
    # The kernel refuses a user namespace inside a chroot (as on a build root).
    if subprocess.run(["unshare", "--user", "--map-root-user", "true"],
                      capture_output=True).returncode != 0:
        pytest.skip("this machine cannot make a user namespace here")
    for sub in ("a", "b", "c", "d"):
        os.makedirs(f"{SITE}/{sub}/deeper")
    # A user namespace of its own gets its own, lower, limit: the machine's stays as it is.
    daemon = monitor_world("log", watcher="inotify", prefix=(
        "unshare", "--user", "--map-root-user", "sh", "-c",
        'echo 3 > /proc/sys/user/max_inotify_watches && exec "$@"', "sh"))
    wait_for(lambda: daemon.logged("ERRO", "fs.inotify.max_user_watches"), "the limit's error")
    assert daemon.logged("ERRO", "the kernel's per-user limit of inotify watches is reached")
    assert daemon.process.poll() is None  # the daemon goes on


def test_an_installation_watches_the_accounts_web_directories(installed):
    """After an installation the monitor starts: the installed script writes its list."""
    os.symlink(BIN, INSTALL_ROOT / "bin/torvelund")
    for account in ("alice", "bob"):
        os.makedirs(f"/home/{account}/public_html")
    os.makedirs("/home/nosite")
    listing = INSTALL_ROOT / "etc/monitor.txt"
    daemon = Daemon(installed)
    try:
        daemon.wait_watching()
        lines = listing.read_text().splitlines()
        expected = ["/home/alice/public_html", "/home/bob/public_html"]
        if os.path.isdir("/var/www/html"):
            expected.append("/var/www/html")
        assert lines[0].startswith("# Written by ") and lines[1:] == expected
        with open("/home/bob/public_html/shell.php", "w") as f:
            f.write(INFECTED)
        [row] = wait_for(rows, "the infected file's row")
        assert row["file_path"] == "/home/bob/public_html/shell.php"
    finally:
        daemon.end()
        for pid in watchers():
            os.kill(pid, signal.SIGKILL)
    # A list the administrator wrote is kept.
    listing.write_text("/home/alice/public_html\n")
    subprocess.run([INSTALL_ROOT / "monitor/gendirlist.sh"], check=True)
    assert listing.read_text() == "/home/alice/public_html\n"


# A writer as an account: writes its files, says so, then stays alive until ended (so that the
# monitor can still tell which account it runs as).
WRITER = """
import os, sys, time
for path in sys.argv[2:]:
    with open(path, "w") as f:
        f.write(sys.argv[1])
print("written", flush=True)
time.sleep(600)
"""

# A flood: N files of clean content, each opened, written and closed.
FLOOD = """
import sys
for i in range(int(sys.argv[2])):
    with open(f"{sys.argv[1]}/f{i}.txt", "w") as f:
        f.write("clean\\n")
"""


@pytest.mark.parametrize("watcher,settings,lost", [
    # The unlimited queue keeps every event while the daemon is held still.
    ("handles", "", None),
    # The kernel's bounded queue overflows; the sweep by change time finds what it dropped.
    ("handles", "MONITOR_TEST_BOUNDED_QUEUE=yes\n", "the kernel's fanotify queue overflowed"),
    ("descriptors", "MONITOR_TEST_BOUNDED_QUEUE=yes\n", "the kernel's fanotify queue overflowed"),
    # The set of files waiting overflows its bound: dropped for the same sweep.
    ("handles", "MONITOR_MAX_PENDING=1000\n", "more than 1000 files were waiting"),
])
def test_a_flood_from_one_account_hides_no_infected_file(monitor_world, installed, watcher,
                                                         settings, lost):
    daemon = monitor_world("delete", watcher=watcher,
                           settings=settings + "MONITOR_FILES_PER_CYCLE=5000\n")
    daemon.wait_watching()
    daemon.end()  # started once to mount the file system; now with two accounts' directories
    accounts = {}
    for name in ("flooder", "victim"):
        uid, gid, home = installed.add_user(name)
        os.makedirs(f"{home}/public_html/flood")
        subprocess.run(["chown", "-R", f"{uid}:{gid}", home], check=True)
        accounts[name] = (uid, gid, f"{home}/public_html")
    installed.write(INSTALL_ROOT / "etc/monitor.txt",
                    "".join(f"{web}\n" for _, _, web in accounts.values()))
    daemon = monitor_world("delete", watcher=watcher,
                           settings=settings + "MONITOR_FILES_PER_CYCLE=5000\n")
    daemon.wait_watching()

    writers = []
    os.kill(daemon.process.pid, signal.SIGSTOP)  # its reader too: the kernel's queue fills
    try:
        uid, gid, web = accounts["flooder"]
        subprocess.run(["/usr/bin/python3", "-c", FLOOD, f"{web}/flood", "30000"],
                       user=uid, group=gid, check=True)
        infected = {}
        for name, (uid, gid, web) in accounts.items():
            paths = [f"{web}/shell{i}.php" for i in range(10)]
            writer = subprocess.Popen(["/usr/bin/python3", "-c", WRITER, INFECTED, *paths],
                                      user=uid, group=gid, stdout=subprocess.PIPE, text=True)
            writers.append(writer)
            assert writer.stdout.readline() == "written\n"
            infected.update({path: uid for path in paths})
    finally:
        os.kill(daemon.process.pid, signal.SIGCONT)
    try:
        found = wait_for(lambda: (r := rows()) and len(r) >= len(infected) and r,
                         "a row for every infected file", timeout=300)
    finally:
        for writer in writers:
            writer.kill()
            writer.wait()
    assert sorted(r["file_path"] for r in found) == sorted(infected)
    assert {r["action"] for r in found} == {"delete"}
    assert not any(os.path.exists(path) for path in infected)
    if lost is None:
        assert not daemon.logged("WARN", "overflowed")
        assert not daemon.logged("WARN", "files were waiting")
        # Each file's writer was still running when its event was read.
        assert {r["file_path"]: r["writer_uid"] for r in found} == infected
    else:
        assert daemon.logged("WARN", lost)


def test_a_directory_moved_in_with_old_files_is_found_by_the_sweep(monitor_world):
    # The descriptor mode reports no moves, and the files of a directory moved in keep their
    # change times: the directory's own change time tells the sweep.
    os.makedirs("/home/elsewhere/kit")
    with open("/home/elsewhere/kit/old.php", "w") as f:
        f.write(INFECTED)
    time.sleep(12)  # older than any sweep's margin
    daemon = monitor_world("log", watcher="descriptors", settings="MONITOR_SWEEP_INTERVAL=1\n")
    daemon.wait_watching()
    time.sleep(6)  # a sweep before the move finds nothing
    assert rows() == []
    os.rename("/home/elsewhere/kit", f"{SITE}/kit")
    [row] = wait_for(rows, "the row of the old file moved in")
    assert row["file_path"] == f"{SITE}/kit/old.php"


def ignored_inodes(pid):
    """The inodes on which the process's fanotify groups hold an ignore mark."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fdinfo"):
        try:
            with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                for line in f:
                    fields = dict(p.split(":", 1) for p in line.split()[1:] if ":" in p)
                    if line.startswith("fanotify ino:") and int(fields.get("ignored_mask", "0"), 16):
                        inodes.add(int(fields["ino"], 16))
        except OSError:
            continue
    return inodes


def test_a_directory_whose_writes_were_ignored_is_watched_once_moved_in(monitor_world):
    # In the handle mode the kernel is asked to stop reporting writes in directories outside the
    # watched ones; moving such a directory in must end that.
    daemon = monitor_world("log", watcher="handles", settings=sweeps_for("handles"))
    daemon.wait_watching()
    os.makedirs("/home/elsewhere/busy")
    for i in range(50):  # writes the monitor sees and drops, asking the kernel to ignore more
        with open(f"/home/elsewhere/busy/log{i % 5}.txt", "a") as f:
            f.write("x")
    busy = os.stat("/home/elsewhere/busy").st_ino
    wait_for(lambda: busy in ignored_inodes(daemon.process.pid), "the directory's ignore mark")
    os.rename("/home/elsewhere/busy", f"{SITE}/busy")
    time.sleep(6)  # the cycle that walks the directory moved in, whose files are clean
    assert rows() == []
    with open(f"{SITE}/busy/log0.txt", "w") as f:  # written after the move
        f.write(INFECTED)
    found = wait_for(lambda: (r := rows()) and r, "the row of the file written after the move")
    assert [r["file_path"] for r in found] == [f"{SITE}/busy/log0.txt"]
