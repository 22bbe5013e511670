"""--json on the scan and report commands, the Prometheus textfile metrics and structured logs."""

import json
import os
import re
import socket
import sqlite3
import subprocess
import threading
import time
import urllib.request

import pytest
from prometheus_client.parser import text_string_to_metric_families

from conftest import INSTALL_ROOT
from reports import INFECTED

TEXTFILE_DIR = "/var/lib/prometheus/node-exporter"
SCAN_PROM = f"{TEXTFILE_DIR}/torvelund_scan.prom"
STATE_PROM = f"{TEXTFILE_DIR}/torvelund_state.prom"
MARKER = "torvelund-sample-marker"
UPLOADER = '<?php move_uploaded_file($_FILES["f"]["tmp_name"],$_GET["t"]);?>'
SITE = "/home/acct/public_html"
# A name that is not UTF-8: the JSON carries the byte as \udcff, Python's surrogateescape.
ODD_NAME = "odd\udcff.php"


def json_lines(text):
    """Every line of `text` as a JSON object that carries the schema."""
    objects = [json.loads(line) for line in text.splitlines()]
    assert objects and all(o["schema"] == 1 for o in objects), text
    return objects


@pytest.fixture
def site(installed):
    installed.write(f"{SITE}/index.html", "<p>clean</p>")
    installed.write(f"{SITE}/shell.php", f"<?php // {MARKER}\n")
    installed.write(f"{SITE}/up.php", UPLOADER)
    installed.write(f"{SITE}/{ODD_NAME}", INFECTED)
    return SITE


EXPECTED = {f"{SITE}/shell.php": "Torvelund.Sample.Marker-1",
            f"{SITE}/up.php": "{SUSPICIOUS}.php.fileupload.ptrn",
            f"{SITE}/{ODD_NAME}": None}  # the name of reports.INFECTED's signature


def detections_of(objects):
    return {o["path"]: o["detection"] for o in objects if o["type"] == "detection"}


def listed_in_text(stdout):
    """The detections of the text listing: 'path : name' lines."""
    found = {}
    for line in stdout.splitlines():
        m = re.match(r"^(/\S+) :\s+(\S+)", line)
        if m:
            found[m.group(1)] = m.group(2)
    return found


@pytest.mark.parametrize("command", [
    ["scan", SITE],
    ["scan-from-file", "LIST"],
    ["scan-all-accounts"],
    ["cron-scan"],
])
def test_scan_commands_print_one_object_per_detection_then_the_summary(installed, site, mailbox,
                                                                     command):
    installed.write("/root/list.txt", SITE + "\n")
    args = ["/root/list.txt" if a == "LIST" else a for a in command]
    r = installed.run(*args, "--json")
    assert r.status == 0, r.stderr
    objects = json_lines(r.stdout)
    *detections, summary = objects
    assert {o["type"] for o in detections} == {"detection"}
    assert summary["type"] == "summary" and summary["kind"] == command[0]
    assert (summary["status"], summary["files_infected"]) == ("completed", 3)
    assert summary["files_scanned"] >= 4  # the full scans take the rest of /home too
    found = detections_of(objects)
    assert set(found) == set(EXPECTED)
    assert all(o["scan_id"] == summary["scan_id"] and o["quarantine_path"] is None
               for o in detections)
    # The bytes of the odd name come back whole.
    assert os.path.exists(f"{SITE}/{ODD_NAME}".encode("utf-8", "surrogateescape"))
    # The same scan in text lists the same detections (the odd name is shown escaped there).
    text = installed.run(*args)
    shown = listed_in_text(text.stdout)
    for path, name in found.items():
        if path.isascii():
            assert shown[path] == name
    assert "Suspicious/Infected files" not in r.stdout and "SCANID:" in r.stderr


def test_quarantined_scan_names_where_each_file_went(installed, site):
    r = installed.run("scan", SITE, "--quarantine", "--json")
    assert r.status == 0, r.stderr
    objects = json_lines(r.stdout)
    assert objects[-1]["quarantined"] is True
    for o in objects[:-1]:
        assert o["quarantine_path"].startswith("/home/.quarantine/scans/")
    # The listing of the quarantine, one object an entry.
    listing = json_lines(installed.run("quarantine-list", "--json").stdout)
    assert {o["original_path"] for o in listing} == set(EXPECTED)
    assert all(o["type"] == "quarantined" and os.path.exists(o["path"]) for o in listing)
    # Restores are counted for the metrics, those of restore-scan and of restore-file alike.
    assert installed.run("restore-scan", objects[-1]["scan_id"]).status == 0
    os.remove(f"{SITE}/shell.php")
    assert installed.run("restore-file", next(
        o["path"] for o in listing if o["original_path"].endswith("/shell.php"))).status == 0
    assert installed.run("metrics").status == 0
    state = families(open(STATE_PROM, encoding="utf-8").read())
    assert value(state["torvelund_restored_files"]) == 4
    assert value(state["torvelund_quarantine_files"], directory="scans") == 3


def test_scan_file_prints_the_detection_and_the_summary(installed, site):
    infected = json_lines(installed.run("scan-file", f"{SITE}/shell.php", "--json").stdout)
    assert [o["type"] for o in infected] == ["detection", "summary"]
    assert infected[0]["detection"] == "Torvelund.Sample.Marker-1"
    clean = json_lines(installed.run("scan-file", f"{SITE}/index.html", "--json").stdout)
    assert [(o["type"], o["files_infected"]) for o in clean] == [("summary", 0)]


def test_history_report_and_view_report(installed, site):
    ids = [json_lines(installed.run("scan", SITE, "--json").stdout)[-1]["scan_id"]
           for _ in range(2)]
    for command in (["scan-history"], ["report"]):
        history = json_lines(installed.run(*command, "--json").stdout)
        assert sorted(o["scan_id"] for o in history) == sorted(ids)
        assert all(o["type"] == "scan" and o["files_infected"] == 3 for o in history)
    for command in (["view-report", ids[0]], ["report", ids[0]]):
        r = installed.run(*command, "--json")
        [document] = json_lines(r.stdout)
        assert document["type"] == "report" and document["scan_id"] == ids[0]
        assert set(detections_of(document["detections"])) == set(EXPECTED)
    r = installed.run("view-report", "20990101-000000", "--json")
    assert (r.status, r.stdout) == (1, "")
    assert "ERROR: Loading report." in r.stderr


def test_syscheck_prints_one_document(installed):
    [document] = json_lines(installed.run("syscheck", "--json").stdout)
    assert document["type"] == "syscheck"
    tools = {t["name"]: t for t in document["tools"]}
    assert tools["clamscan"]["found"] and tools["clamscan"]["path"].endswith("/clamscan")
    assert {c["check"] for c in document["checks"]} >= {"configuration", "signatures"}
    assert all(c["status"] in ("ok", "warning", "failed") for c in document["checks"])


def test_without_the_flag_the_text_is_unchanged(installed, site):
    r = installed.run("scan", SITE)
    assert "Suspicious/Infected files" in r.stdout and "| Files Infected | 3 " in r.stdout
    assert not any(line.startswith("{") for line in r.stdout.splitlines())


# --- Metrics ---

def families(text):
    """The families of a textfile, read by Prometheus's own parser, by name."""
    return {f.name: f for f in text_string_to_metric_families(text)}


def promtool_check(text):
    """promtool's own lint of the text, when the prometheus package is installed."""
    if subprocess.run(["which", "promtool"], capture_output=True).returncode == 0:
        check = subprocess.run(["promtool", "check", "metrics"], input=text.encode(),
                               capture_output=True)
        assert check.returncode == 0, check.stdout + check.stderr


def value(family, **labels):
    [sample] = [s for s in family.samples if all(s.labels.get(k) == v for k, v in labels.items())
                and s.name == family.name + ("_total" if family.type == "counter" else "")]
    return sample.value


def test_each_scan_kind_keeps_its_series_and_the_exporter_serves_them(installed, site):
    installed.write("/root/list.txt", SITE + "\n")
    assert installed.run("scan", SITE).status == 0
    installed.write(f"{SITE}/clean.html", "<p>x</p>")
    assert installed.run("scan-from-file", "/root/list.txt").status == 0
    text = open(SCAN_PROM, encoding="utf-8").read()
    f = families(text)
    infected = f["torvelund_scan_last_files_infected"]
    assert value(infected, kind="scan") == 3 and value(infected, kind="scan-from-file") == 3
    assert value(f["torvelund_scan_last_files_scanned"], kind="scan-from-file") == 5
    assert value(f["torvelund_scan_last_status"], kind="scan", status="completed") == 1
    assert value(f["torvelund_scan_last_success"], kind="scan") == 1
    end = value(f["torvelund_scan_last_end_timestamp_seconds"], kind="scan")
    assert abs(end - time.time()) < 120
    # The temporary name of the atomic write never ends in .prom, and none is left.
    assert sorted(os.listdir(TEXTFILE_DIR)) == ["torvelund_scan.prom"]
    assert oct(os.stat(SCAN_PROM).st_mode & 0o777) == "0o644"
    promtool_check(text)

    # A real node exporter on 127.0.0.1 serves them.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    exporter = subprocess.Popen(
        ["prometheus-node-exporter", f"--web.listen-address=127.0.0.1:{port}",
         "--collector.disable-defaults", "--collector.textfile",
         f"--collector.textfile.directory={TEXTFILE_DIR}"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        served = None
        for _ in range(100):
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=2) as r:
                    served = r.read().decode()
                break
            except OSError:
                time.sleep(0.1)
        assert served is not None
        f = families(served)
        assert value(f["torvelund_scan_last_files_infected"], kind="scan") == 3
        assert value(f["node_textfile_scrape_error"]) == 0
    finally:
        exporter.terminate()
        exporter.wait()


def test_the_metrics_file_is_never_seen_half_written(installed, site):
    """A reader in a loop during scans always parses a whole file, and every name the writers
    create in the directory, as inotify reports them, is the file itself or a temporary name that
    the collector's *.prom pattern does not take."""
    os.makedirs(TEXTFILE_DIR, exist_ok=True)
    watch = subprocess.Popen(["inotifywait", "-m", "-q", "-e", "create,moved_to", "--format",
                              "%e %f", TEXTFILE_DIR], stdout=subprocess.PIPE, text=True)
    stop = threading.Event()
    reads = []
    problems = []

    def reader():
        while not stop.is_set():
            try:
                text = open(SCAN_PROM, encoding="utf-8").read()
            except FileNotFoundError:
                continue
            try:
                f = families(text)
                assert "torvelund_scan_last_quarantined" in f, text
                reads.append(len(text))
            except Exception as error:  # noqa: BLE001 - any failure to parse is the finding
                problems.append((error, text))

    thread = threading.Thread(target=reader)
    thread.start()
    try:
        time.sleep(0.2)  # the watch is in place
        for _ in range(6):
            assert installed.run("scan", SITE).status == 0
        assert installed.run("metrics").status == 0
    finally:
        stop.set()
        thread.join()
        time.sleep(0.2)
        watch.terminate()
        events = watch.communicate()[0].split("\n")
    assert not problems and reads
    created = [e.split(" ", 1)[1] for e in events if e.startswith("CREATE ")]
    moved = {e.split(" ", 1)[1] for e in events if e.startswith("MOVED_TO ")}
    assert len(created) == 7 and not any(name.endswith(".prom") for name in created), created
    assert moved == {"torvelund_scan.prom", "torvelund_state.prom"}
    assert sorted(os.listdir(TEXTFILE_DIR)) == ["torvelund_scan.prom", "torvelund_state.prom"]


def test_a_metrics_file_that_cannot_be_written_is_a_warning_not_a_failed_scan(installed, site):
    os.makedirs(SCAN_PROM)  # a directory in its place: the rename over it fails
    r = installed.run("scan", SITE, "--fail-on-detection")
    assert r.status == 1  # found something; the scan itself did not fail
    assert any(e.level == "WARN" and e.message.startswith("Metrics not written: ") for e in r.log)


def test_the_metrics_command_reads_the_databases(installed):
    assert installed.run("reinit").status == 0
    dbs = {}
    for path in subprocess.run(["find", "/var/log/torvelund", "-name", "*.db"],
                               capture_output=True, text=True).stdout.split():
        dbs[os.path.basename(path)] = path
    http = next(p for p in dbs.values()
                if sqlite3.connect(p).execute(
                    "SELECT 1 FROM sqlite_master WHERE name='http_upload'").fetchone())
    ftp = next(p for p in dbs.values()
               if sqlite3.connect(p).execute(
                   "SELECT 1 FROM sqlite_master WHERE name='ftp_logs'").fetchone())
    with sqlite3.connect(http) as db:
        db.executemany("INSERT INTO http_upload (malware, quar_path) VALUES ('X', ?)",
                       [("deleted",), ("/home/.quarantine/http/a.123456",), (None,), (None,)])
    with sqlite3.connect(ftp) as db:
        db.executemany("INSERT INTO ftp_logs (malware, quar_path) VALUES ('X', ?)",
                       [("log",), ("deleted",)])
    installed.write(INSTALL_ROOT / "db/version.txt", "42\n")
    old = time.time() - 4 * 86400
    os.utime(INSTALL_ROOT / "db/version.txt", (old, old))
    with sqlite3.connect("/var/log/torvelund/waf.db") as db:
        db.execute('CREATE TABLE waf_logs ("id" INTEGER PRIMARY KEY, "modsec_id" varchar(32), '
                   '"created_at" DATETIME)')
        db.executemany("INSERT INTO waf_logs (modsec_id) VALUES (?)",
                       [("900100",), ("900100",), ('9"\\\n',)])
    r = installed.run("metrics")
    assert r.status == 0, r.stderr + r.stdout
    text = open(STATE_PROM, encoding="utf-8").read()
    promtool_check(text)
    f = families(text)
    assert value(f["torvelund_waf_hits"], rule="900100") == 2
    assert value(f["torvelund_waf_hits"], rule='9"\\\n') == 1  # escaped, and read back whole
    verdicts = f["torvelund_upload_verdicts"]
    assert [value(verdicts, hook="http", action=a) for a in ("delete", "quarantine", "log")] == [
        1, 1, 2]
    assert [value(verdicts, hook="ftp", action=a) for a in ("delete", "quarantine", "log")] == [
        1, 0, 1]
    assert value(f["torvelund_signatures_version"], engine="clamav") == 42
    assert value(f["torvelund_signatures_age_seconds"], engine="clamav") > 3 * 86400
    assert value(f["torvelund_metrics_source_up"], source="http_upload") == 1
    # The hook's database stays its account's: nothing of root's beside it.
    for name in os.listdir(os.path.dirname(http)):
        assert os.stat(os.path.join(os.path.dirname(http), name)).st_uid == os.stat(http).st_uid


def test_the_metrics_command_is_quiet_without_a_textfile_directory(installed):
    installed.write(INSTALL_ROOT / "etc/deployment.conf", "METRICS_TEXTFILE_DIR=/nowhere\n")
    r = installed.run("metrics")
    assert r.status == 0 and "No metrics written" in r.stdout


# --- Structured logs ---

@pytest.mark.parametrize("log_format", ["json", "logfmt"])
def test_structured_log_lines_carry_level_command_and_scan_id(installed, site, log_format):
    installed.write(INSTALL_ROOT / "etc/deployment.conf", f"LOG_FORMAT={log_format}\n")
    r = installed.run("scan", SITE, "--json")
    assert r.status == 0
    summary = json_lines(r.stdout)[-1]
    records = []
    for line in r.stderr.splitlines():
        if line.startswith(("Started scan", "SCANID:")):
            continue
        if log_format == "json":
            records.append(json.loads(line))
        else:
            records.append(dict(re.findall(r'(\w+)=("(?:[^"\\]|\\.)*"|\S+)', line)))
    assert records
    assert all(rec["level"] in ("info", "warning", "error", "debug") for rec in records)
    # Lines of the start-up come before the command is known; every one after names it.
    first = next(i for i, rec in enumerate(records) if "command" in rec)
    assert all(rec.get("command") == "scan" for rec in records[first:])
    later = [rec for rec in records if "scan_id" in rec]
    assert later and all(rec["scan_id"].strip('"') == summary["scan_id"] for rec in later)
