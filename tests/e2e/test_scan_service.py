"""scan-service: the resident engines, the clients that ask them, and the fall-back to scanning
in the client's own process when they give no verdict.

The real clamd runs with the configuration the installation writes, on the product's own socket,
against the starter signature set and the signatures the tests write."""

import array
import grp
import os
import pathlib
import pwd
import re
import shutil
import socket
import stat
import subprocess
import threading
import time

import pytest

import resident
import test_monitor as monitor
from conftest import BUILD, INSTALL_ROOT, REPO
from servers import http_server
from test_signature_set import PATTERN_DB, SAMPLES, VENDOR_PASSPHRASE, install_pattern_db, listing_of
from test_monitor import monitor_world  # noqa: F401 (a fixture)
from test_update import PUBLIC_KEY, SIGNING_KEY, DownloadServer

SITE = REPO / "samples" / "site"
FALLBACK = "; scanning here"


@pytest.fixture
def starter(installed):
    install_pattern_db()
    return installed


def fell_back(run):
    return [e.message for e in run.log if e.level == "DEBU" and e.message.endswith(FALLBACK)]


def verdicts(world, top, *flags):
    """{path: name} of the batch scan of `top` and of scan-file on each of its files, with the
    log entries that say a file was scanned by the client itself."""
    batch = world.run("scan", top, "--debug", *flags)
    assert batch.status == 0, batch.stdout + batch.stderr
    listing = sorted(listing_of(batch).splitlines())
    single = {}
    fallbacks = fell_back(batch)
    for path in sorted(p for p in pathlib.Path(top).rglob("*") if p.is_file()):
        r = world.run("scan-file", path, "--debug")
        single[str(path)] = r.stdout
        fallbacks += fell_back(r)
    return listing, single, fallbacks


@pytest.mark.parametrize("source", [SAMPLES, SITE], ids=["signature-samples", "sample-site"])
def test_the_same_verdicts_through_the_service_and_without_it(starter, source):
    top = starter.scratch / "tree"
    shutil.copytree(source, top)
    with resident.resident(starter):
        listing, single, fallbacks = verdicts(starter, top)
    assert fallbacks == []
    files = sum(1 for p in top.rglob("*") if p.is_file())
    assert resident.service_log(starter).count("Scanned ") == 2 * files  # batch and scan-file
    assert listing and any(v.strip() for v in single.values())

    # The service gone: the clients scan themselves, one debug line a file, the same verdicts.
    listing_without, single_without, fallbacks_without = verdicts(starter, top)
    assert (listing_without, single_without) == (listing, single)
    assert fallbacks_without


BODY_MARKER = b"scan-service-body-marker"
BODY = b"<?php /* " + BODY_MARKER + b" */ ?>\n"
HEURISTIC = b"<?php move_uploaded_file($_FILES['f']['tmp_name'],$_GET['to']);?>\n"
HEURISTIC_NAME = "{SUSPICIOUS}.php.fileupload.ptrn"


@pytest.fixture
def signed(starter):
    """The starter set and one ClamAV body signature of the test's."""
    starter.write(INSTALL_ROOT / "db" / "custom-service.ndb",
                  "Test.Service.Body:0:*:" + BODY_MARKER.hex() + "\n")
    return starter


def ask(path, request=None, descriptor=None):
    """One request on the service's socket, as a client of its own writes it; the reply line."""
    data = request if request is not None else (
        f"TORVELUND-SCAN 1 {len(path.encode())} 4\n".encode() + path.encode() + b"root")
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(60)
        s.connect(str(resident.SERVICE_SOCKET))
        if descriptor is None:
            s.sendall(data)
        else:
            s.sendmsg([data], [(socket.SOL_SOCKET, socket.SCM_RIGHTS,
                                array.array("i", [descriptor]))])
        reply = b""
        while not reply.endswith(b"\n"):
            chunk = s.recv(4096)
            if not chunk:
                break
            reply += chunk
    return reply.decode()


def test_only_a_regular_file_open_for_reading_is_scanned(signed):
    top = signed.scratch / "kinds"
    top.mkdir()
    infected = signed.write(top / "a.php", BODY)
    heuristic = signed.write(top / "b.php", HEURISTIC)
    clean = signed.write(top / "c.txt", b"nothing here\n")
    fifo = top / "fifo"
    os.mkfifo(fifo)
    server, client = socket.socketpair()
    opened = {
        "infected": os.open(infected, os.O_RDONLY),
        "heuristic": os.open(heuristic, os.O_RDONLY),
        "clean": os.open(clean, os.O_RDONLY),
        "fifo": os.open(fifo, os.O_RDONLY | os.O_NONBLOCK),
        "directory": os.open(top, os.O_RDONLY | os.O_DIRECTORY),
        "socket": client.fileno(),
        "path only": os.open(infected, os.O_PATH),
        "write only": os.open(infected, os.O_WRONLY),
    }
    cases = [
        ("infected", "clamav\tTest.Service.Body.UNOFFICIAL\n"),
        ("heuristic", f"engine\t{HEURISTIC_NAME}\n"),
        ("clean", "clean\t\n"),
        ("fifo", "error\ta FIFO, not a regular file\n"),
        ("directory", "error\ta directory, not a regular file\n"),
        ("socket", "error\ta socket, not a regular file\n"),
        ("path only", "error\tthe descriptor is not open for reading\n"),
        ("write only", "error\tthe descriptor is not open for reading\n"),
        (None, "error\tno descriptor came with the request\n"),
    ]
    with resident.resident(signed):
        got = [(what, ask(str(infected), descriptor=opened.get(what))) for what, _ in cases]
        malformed = ask("", request=b"SCAN please\n", descriptor=opened["clean"])
    assert got == cases
    assert malformed == "error\tmalformed request\n"
    log = resident.service_log(signed)
    assert re.search(r"Refused to scan .*a\.php for uid 0 \(pid \d+\): a FIFO, not a regular file",
                     log)
    assert re.search(r"Refused a request of uid 0 \(pid \d+\): no descriptor came", log)
    for fd in opened.values():
        os.close(fd) if fd != client.fileno() else None
    server.close()
    client.close()


def wait_for_text(path, text, timeout=120):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if path.exists() and text in path.read_text(errors="replace"):
            return
        time.sleep(0.1)
    pytest.fail(f"timed out waiting for {text!r} in {path}")


def test_a_request_cut_by_the_service_ending_is_scanned_by_the_client(signed):
    infected = signed.write(signed.scratch / "cut" / "a.php", BODY)
    with resident.clamd(signed) as clamd, resident.scan_service(signed) as service:
        # clamd stopped: the service takes the request and waits on it; then the service dies.
        os.kill(clamd.pid, 19)  # SIGSTOP
        result = {}
        client = threading.Thread(
            target=lambda: result.update(run=signed.run("scan-file", infected, "--debug")))
        client.start()
        wait_for_text(signed.scratch / "service.log", "Scan service listening")
        time.sleep(1)
        service.kill()
        service.wait()
        client.join()
        os.kill(clamd.pid, 18)  # SIGCONT
        # Its socket stays behind, and nobody listens on it: the client scans itself.
        stale = signed.run("scan-file", infected, "--debug")
    for r in (result["run"], stale):
        assert r.stdout == "Test.Service.Body\n"
        assert len(fell_back(r)) == 1, r.stderr


def test_the_socket_admits_root_and_the_group_and_the_rest_scan_themselves(signed):
    top = signed.scratch / "perm"
    files = {"a.php": BODY, "b.txt": b"clean\n"}
    for name, content in files.items():
        signed.write(top / name, content)
    os.chmod(signed.scratch, 0o755)
    www = pwd.getpwnam("www-data")
    group = grp.getgrnam("torvelund").gr_gid
    user = (www.pw_uid, www.pw_gid, www.pw_dir)
    with resident.resident(signed):
        st = os.stat(resident.SERVICE_SOCKET)
        assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid) == (0o660, 0, group)
        inside = {n: signed.run("scan-file", top / n, "--debug", user=user,
                                groups=(www.pw_gid, group)) for n in files}
        outside = {n: signed.run("scan-file", top / n, "--debug", user=user,
                                 groups=(www.pw_gid,)) for n in files}
    assert {n: r.stdout for n, r in inside.items()} == {"a.php": "Test.Service.Body\n",

                                                        "b.txt": "\n"}
    assert {n: r.stdout for n, r in outside.items()} == {n: r.stdout for n, r in inside.items()}
    assert all(fell_back(r) == [] for r in inside.values())
    assert all("Permission denied" in fell_back(r)[0] for r in outside.values())
    assert f"for uid {www.pw_uid} " in resident.service_log(signed)


def test_the_engines_take_an_update_without_a_restart(signed):
    passphrase = VENDOR_PASSPHRASE
    new_code = "scan-service-new-database-code"
    target = signed.write(signed.scratch / "upd" / "a.php", f"<?php {new_code} ?>\n")
    clam_target = signed.write(signed.scratch / "upd" / "b.php", b"<?php reload-clamd-marker ?>\n")
    with resident.resident(signed):
        before = signed.run("scan-file", target, "--debug")
        before_clam = signed.run("scan-file", clam_target, "--debug")
        # The second engine: a new pattern database in place.
        plain = signed.write(signed.scratch / "new.csv", f"Test.Service.NewDb,{new_code}\n")
        secret = signed.write(signed.scratch / "passphrase", passphrase + "\n", mode=0o600)
        staged = signed.scratch / "malware.db"
        subprocess.run([str(BUILD / "torvelund-encrypt-db"), "--passphrase-file", str(secret),
                        str(plain), str(staged)], check=True, capture_output=True)
        shutil.copy(staged, PATTERN_DB.with_name("malware.db.new"))
        os.rename(PATTERN_DB.with_name("malware.db.new"), PATTERN_DB)
        wait_for_text(signed.scratch / "service.log", "The second engine is loaded again")
        after = signed.run("scan-file", target, "--debug")

        # ClamAV: a signature set installed by the updater, which has clamd reload it.
        mirror = DownloadServer(signed)
        signed.write(SIGNING_KEY, PUBLIC_KEY)
        with http_server(mirror.answer) as url:
            deployment = (INSTALL_ROOT / "etc" / "deployment.conf")
            deployment.write_text(deployment.read_text() + f"DOWNLOAD_BASE_URL={url}\n")
            mirror.publish_db("db", 5, {"reload.ndb": "Test.Service.Reloaded:0:*:" +
                                        b"reload-clamd-marker".hex() + "\n"})
            update = signed.run("update", "db")
        assert update.status == 0, update.stdout + update.stderr
        assert update.logged("INFO", "The ClamAV daemon reloads its signatures")
        wait_for_text(signed.scratch / "clamd.log", "Database correctly reloaded")
        after_clam = signed.run("scan-file", clam_target, "--debug")
    assert (before.stdout, after.stdout) == ("\n", "Test.Service.NewDb\n")
    assert (before_clam.stdout, after_clam.stdout) == ("\n", "Test.Service.Reloaded\n")
    assert [fell_back(r) for r in (before, after, before_clam, after_clam)] == [[]] * 4


def test_syscheck_tells_whether_each_daemon_answers(signed):
    service_line = f"Scan service: answers on {resident.SERVICE_SOCKET} ("
    clamd_line = f"ClamAV daemon: answers on {resident.CLAMD_SOCKET}\n"
    with resident.clamd(signed):
        clamd_only = signed.run("syscheck").stdout
        with resident.scan_service(signed):
            both = signed.run("syscheck").stdout
    neither = signed.run("syscheck").stdout
    assert service_line in both and clamd_line in both
    assert service_line not in clamd_only and clamd_line in clamd_only
    assert f"Scan service: not answering on {resident.SERVICE_SOCKET}" in neither
    assert f"ClamAV daemon: not answering on {resident.CLAMD_SOCKET}" in neither


def test_a_monitor_cycle_asks_the_service(installed, monitor_world):
    with resident.resident(installed):
        daemon = monitor_world("log")
        daemon.wait_watching()
        infected = f"{monitor.SITE}/shell.php"
        with open(infected, "w") as f:
            f.write(monitor.INFECTED)
        [row] = monitor.wait_for(monitor.rows, "the infected file's row")
    assert (row["file_path"], row["malware"]) == (infected, monitor.MALWARE)
    assert f"Found {monitor.MALWARE}.UNOFFICIAL in {infected} for uid 0 " in \
        resident.service_log(installed)


@pytest.mark.parametrize("settings, through_service", [
    ("SCAN_SERVICE=single\n", False),
    ("SCAN_SERVICE_BATCH_FILES=2\n", False),
    ("SCAN_SERVICE_BATCH_FILES=3\n", True),
    ("SCAN_SERVICE=all\nSCAN_SERVICE_BATCH_FILES=2\n", True),
], ids=["single", "more-than-the-batch-size", "the-batch-size", "all"])
def test_which_batches_the_service_scans(signed, settings, through_service):
    """scan-file asks the service; a batch of three files asks it only within
    SCAN_SERVICE_BATCH_FILES, or whatever its size with SCAN_SERVICE=all; the verdicts are the
    same either way."""
    top = signed.scratch / "batch"
    infected = signed.write(top / "a.php", BODY)
    for name in ("b.php", "c.txt"):
        signed.write(top / name, f"clean {name}\n")
    deployment = INSTALL_ROOT / "etc" / "deployment.conf"
    deployment.write_text(deployment.read_text() + settings)
    with resident.resident(signed):
        single = signed.run("scan-file", infected, "--debug")
        batch = signed.run("scan", top, "--debug")
    assert single.stdout == "Test.Service.Body\n" and fell_back(single) == []
    assert listing_of(batch) == f"{infected}: Test.Service.Body\n"
    assert resident.service_log(signed).count("Scanned ") == (4 if through_service else 1)
    scanned_here = [e.message for e in batch.log if "more than SCAN_SERVICE_BATCH_FILES" in e.message]
    assert scanned_here == ([] if through_service or "single" in settings else
                            ["3 files listed, more than SCAN_SERVICE_BATCH_FILES (2): the batch is "
                             "scanned here, in shards"])


def test_a_busy_or_slow_service_leaves_the_file_to_the_client(signed):
    """One worker, one place in the queue, one second for clamd, and clamd stopped: the first
    request times out in the service, the second waits for the worker, the third is told the
    service is busy. Each client scans the file itself, to the same verdict."""
    infected = signed.write(signed.scratch / "busy" / "a.php", BODY)
    deployment = INSTALL_ROOT / "etc" / "deployment.conf"
    deployment.write_text(deployment.read_text() + "SCAN_SERVICE_WORKERS=1\nSCAN_SERVICE_QUEUE=1\n"
                          "SCAN_SERVICE_TIMEOUT=1\n")
    with resident.clamd(signed) as clamd, resident.scan_service(signed):
        os.kill(clamd.pid, 19)  # SIGSTOP
        runs = {}
        clients = [threading.Thread(target=lambda i=i: runs.update(
            {i: signed.run("scan-file", infected, "--debug")})) for i in range(3)]
        for client in clients:
            client.start()
            time.sleep(0.3)  # in this order: the worker's, the queue's, then no room
        for client in clients:
            client.join()
        os.kill(clamd.pid, 18)  # SIGCONT
    assert [runs[i].stdout for i in range(3)] == ["Test.Service.Body\n"] * 3
    reasons = [fell_back(runs[i]) for i in range(3)]
    assert all(len(r) == 1 for r in reasons), reasons
    assert any(": busy; scanning here" in r[0] for r in reasons), reasons
    assert any("clamd: receive: Connection timed out" in r[0] for r in reasons), reasons
