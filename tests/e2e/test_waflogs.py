"""waflogs: the WAF collector follows the web server's error log into waf_logs.

The web server is a real Apache 2.4 with ModSecurity 2.9 on 127.0.0.1, writing its error log
where the collector looks for it; the rows are read back with Python's own sqlite3.
"""

import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import time

import pytest

import servers
from conftest import BIN, INSTALL_ROOT, REPO, SANITIZER_ENV, parse_log
from servers import free_port, wait_for

TAG = "waf.example.test"
ERROR_LOG = "/var/log/apache2/error.log"
PID_FILE = "/opt/brannok/torvelund/modsec/waflog.pid"
DATABASE = "/var/log/torvelund/waf.db"
ENV = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root",
       "LANG": "C.UTF-8", **SANITIZER_ENV}
PROBE_ID = "0"

APACHE_RULES = """\
ErrorLog {error_log}
LogLevel warn
SecRuleEngine On
SecRequestBodyAccess On
SecDataDir {root}
SecTmpDir {root}
SecRule ARGS_NAMES|ARGS "@contains attack" \
  "id:1001,phase:2,deny,status:403,log,msg:'{tag}: Attack in args'"
SecRule REQUEST_URI "@contains /blocked" \
  "id:1002,phase:1,deny,status:403,log,msg:'{tag}: Blocked path'"
SecRule REQUEST_HEADERS:User-Agent "@contains evil" \
  "id:2001,phase:1,deny,status:403,log,msg:'Other rule set'"
"""


def request(port, target, headers=()):
    """A raw HTTP/1.0 GET, so that the target and headers reach the server byte for byte."""
    head = f"GET {target} HTTP/1.0\r\nHost: www.example.test\r\n".encode("latin-1")
    for name, value in headers:
        head += name.encode() + b": " + value + b"\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(head + b"\r\n")
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    return int(answer.split(b" ", 2)[1])


def rows(where="modsec_id != ?", params=(PROBE_ID,)):
    if not os.path.exists(DATABASE):
        return []
    with sqlite3.connect(DATABASE) as db:
        # The collector creates the file a moment before its table: no table yet, no rows yet.
        if not db.execute("SELECT 1 FROM sqlite_master WHERE name = 'waf_logs'").fetchone():
            return []
        db.row_factory = sqlite3.Row
        return [dict(r) for r in db.execute(f"SELECT * FROM waf_logs WHERE {where}", params)]


def append(line):
    with open(ERROR_LOG, "ab") as f:
        f.write(line.encode("latin-1") + b"\n")


def modsec_line(date, fields):
    return (f"[{date}] [security2:error] [pid 1:tid 2] [client 192.0.2.7:4242] [client 192.0.2.7]"
            f" ModSecurity: Warning. {fields}")


class Collector:
    """`waflogs start` running in the background, with its output once it ended."""

    def __init__(self):
        self.process = subprocess.Popen([BIN, "waflogs", "start"], env=ENV,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.stdout = self.stderr = None

    def wait_following(self):
        """Appends probe lines until one is stored: from then on no line is missed."""
        def probe_stored():
            append(modsec_line("Mon Jan 01 00:00:00 2024", f'[id "{PROBE_ID}"] [msg "{TAG}: probe"]'))
            time.sleep(0.1)
            return bool(rows("modsec_id = ?", (PROBE_ID,)))
        wait_for(probe_stored, "the collector to follow the log")

    def end(self, timeout=20):
        self.stdout, self.stderr = self.process.communicate(timeout=timeout)
        return self.process.returncode

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


@pytest.fixture
def waf_world(installed):
    """An installation with the rule tag set and an (empty) Apache error log to follow."""
    with open(INSTALL_ROOT / "etc/deployment.conf", "a") as f:
        f.write(f"WAF_RULE_TAG={TAG}\n")
    installed.write(ERROR_LOG, "")
    return installed


@pytest.fixture
def collector(waf_world):
    c = Collector()
    try:
        c.wait_following()
        yield c
    finally:
        c.stop()


@pytest.fixture
def apache(waf_world):
    """Apache with ModSecurity on a free port of 127.0.0.1, writing the followed error log."""
    root = waf_world.scratch / "apache"
    waf_world.write(root / "htdocs/index.html", "hello\n")
    port = free_port()
    with servers.apache(waf_world, root, port, APACHE_RULES.format(
            root=root, error_log=ERROR_LOG, tag=TAG)):
        yield port


def test_real_modsecurity_hits_of_the_product_rules_are_stored(apache, collector):
    assert request(apache, "/index.html?q=attack") == 403
    assert request(apache, "/blocked/page") == 403
    assert request(apache, "/index.html", [("User-Agent", b"evil bot")]) == 403  # other rules
    assert request(apache, "/index.html?q=fine") == 200
    wait_for(lambda: len(rows()) == 2, "two rows")
    time.sleep(0.5)  # nothing more comes

    got = sorted(rows(), key=lambda r: r["modsec_id"])
    with open(ERROR_LOG, encoding="latin-1") as f:
        dates = re.findall(r"^\[(\w{3}) (\w{3}) (\d\d) (\d\d:\d\d:\d\d)\.\d+ (\d{4})\].*"
                           r"\[id \"1001\"\]", f.read(), re.M)
    assert len(dates) == 1
    _, month, day, clock, year = dates[0]
    assert got[0]["created_at"] == time.strftime(
        "%Y-%m-%d ", time.strptime(f"{year} {month} {day}", "%Y %b %d")) + clock
    assert [(r["modsec_id"], r["ip"], r["message"], r["hostname"], r["uri"], r["username"])
            for r in got] == [
        ("1001", "127.0.0.1", " Attack in args", "www.example.test", "/index.html", None),
        ("1002", "127.0.0.1", " Blocked path", "www.example.test", "/blocked/page", None)]
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", got[1]["updated_at"])


def test_hostile_requests_never_store_a_wrong_address_or_rule(apache, collector):
    hostile = [
        ("/blocked[client%206.6.6.6]\"]%20[id%20\"999999\"]/x%01y%1b[31m", ()),
        ("/blocked/[client%206.6.6.6]", [("User-Agent", b'[client 6.6.6.6] "] [id "999999"]')]),
        ("/index.html?x\"]%20[id%20\"999999\"]%20[msg%20\"waf.example.test:%20fake\"]=attack", ()),
        ("/index.html?[client%206.6.6.6]=attack",
         [("Referer", b'http://x/" [id "999999"] [uri "/evil"]')]),
        ("/blocked/ref", [("Referer", b'x"] [uri "/evil"] [client 6.6.6.6]')]),
    ]
    for target, headers in hostile:
        request(apache, target, headers)
    # Every hit is stored: a referer holding a run with a rule ID of its own hides none.
    wait_for(lambda: len(rows()) == 5, "five rows")
    time.sleep(0.5)
    got = rows()
    assert len(got) == 5
    assert [r for r in got if r["ip"] != "127.0.0.1" or r["modsec_id"] not in ("1001", "1002")] == []
    assert {r["message"] for r in got} <= {" Attack in args", " Blocked path"}
    assert any(r["uri"].startswith("/blocked[client") for r in got)


def test_stored_fields_follow_the_log_line(collector):
    cases = [
        # (line, expected row or None)
        (modsec_line("Tue Mar 05 07:08:09.123456 2024",
                     f'[id "11"] [msg "{TAG}: head kept blank"] [hostname "h.test"] [uri "/u"]'),
         ("2024-03-05 07:08:09", "11", "192.0.2.7", " head kept blank", "h.test", "/u")),
        (modsec_line("Wed Dec 16 23:59:59 2026", f'[id "12"] [msg "{TAG}: no uri"] [hostname "h"]'),
         ("2026-12-16 23:59:59", "12", "192.0.2.7", " no uri", "h", "")),
        (modsec_line("Wed Dec 16 23:59:59 2026",
                     f'[id "13"] [msg "{TAG}: x {TAG} y torvelund z"] [uri "/t"]'),
         ("2026-12-16 23:59:59", "13", "192.0.2.7", " x  y  z", "", "/t")),
        (modsec_line("Wed Dec 16 23:59:59 2026", '[id "14"] [msg "Other: not ours"]'), None),
        (modsec_line("Wed Dec 16 23:59:59 2026", f'[id "15"] [msg "x"] [uri "/{TAG}:"]'), None),
        (f'[Wed Dec 16 23:59:59 2026] [core:error] [id "16"] [msg "{TAG}: no marker"]', None),
        ("\x00\x01\xff" * 1000 + "ModSecurity: " + "[" * 100000, None),
        (modsec_line("not a date", f'[id "17"] [msg "{TAG}: odd date"]'), "now"),
    ]
    before = time.strftime("%Y-%m-%d %H:%M:%S")
    for line, _ in cases:
        append(line)
    expected = [c for _, c in cases if c is not None]
    wait_for(lambda: len(rows()) == len(expected), f"{len(expected)} rows")
    after = time.strftime("%Y-%m-%d %H:%M:%S")
    got = {r["modsec_id"]: r for r in rows()}
    for want in expected:
        if want == "now":
            assert before <= got["17"]["created_at"] <= after
            continue
        r = got[want[1]]
        assert (r["created_at"], r["modsec_id"], r["ip"], r["message"], r["hostname"],
                r["uri"]) == want


def test_start_stop_and_status(waf_world, collector):
    pid = collector.process.pid
    with open(PID_FILE) as f:
        assert f.read() == str(pid)
    assert oct(os.stat(PID_FILE).st_mode & 0o777) == "0o644"
    assert waf_world.run("waflogs", "status").stdout == f"Running with pid  {pid}\n"

    second = waf_world.run("waflogs", "start")
    assert second.status == 1
    assert second.logged("ERRO", f"Another instance is alredy running with PID {pid}")

    stopped = waf_world.run("waflogs", "stop")
    assert stopped.stdout == f"Killing pid  {pid}\n"
    assert collector.end() == 0
    assert any(e.level == "ERRO" and e.message == " - Received CTRL+C. Aborting ..."
               for e in parse_log(collector.stderr.decode()))
    assert not os.path.exists(PID_FILE)
    assert waf_world.run("waflogs", "status").stdout == "Not running\n"
    assert waf_world.run("waflogs", "stop").stdout == f"open {PID_FILE}: No such file or directory\n"


@pytest.mark.parametrize("how", ["moved", "removed"])
def test_a_rotated_log_is_waited_for_and_read_from_its_start(waf_world, collector, how):
    append(modsec_line("Tue Mar 05 07:08:09 2024", f'[id "21"] [msg "{TAG}: last one"]'))
    if how == "moved":
        os.rename(ERROR_LOG, ERROR_LOG + ".1")
    else:
        os.remove(ERROR_LOG)
    time.sleep(0.5)
    assert collector.process.poll() is None  # still running, waiting for the new log
    # The web server's first lines in the new log come before the collector finds it.
    append(modsec_line("Tue Mar 05 07:08:10 2024", f'[id "22"] [msg "{TAG}: first of the new"]'))
    wait_for(lambda: [r["modsec_id"] for r in rows("modsec_id != ?", (PROBE_ID,))] == ["21", "22"],
             "the new log's first hit")
    collector.process.send_signal(signal.SIGTERM)
    assert collector.end() == 0
    assert not os.path.exists(PID_FILE)


def test_signals_end_the_collector_cleanly(collector):
    collector.process.send_signal(signal.SIGINT)
    assert collector.end() == 0
    assert not os.path.exists(PID_FILE)


@pytest.mark.parametrize("cpanel", [False, True])
def test_a_missing_error_log_is_waited_for(waf_world, cpanel):
    """Without a log the collector neither ends at once (its unit would start it every 5 s) nor
    misses the log once the web server makes it."""
    os.remove(ERROR_LOG)
    log = ERROR_LOG
    if cpanel:
        waf_world.write("/usr/local/cpanel/version", "11.110\n")
        waf_world.write("/etc/cpanel/ea4/is_ea4", "")
        log = "/usr/local/apache/logs/error_log"
    c = Collector()
    try:
        wait_for(lambda: os.path.exists(PID_FILE), "the collector to start")
        time.sleep(0.5)
        assert c.process.poll() is None
        os.makedirs(os.path.dirname(log), exist_ok=True)
        with open(log, "ab") as f:
            f.write(modsec_line("Tue Mar 05 07:08:09 2024",
                                f'[id "31"] [msg "{TAG}: early"]').encode() + b"\n")
        wait_for(lambda: [r["modsec_id"] for r in rows()] == ["31"], "the early hit")
        c.process.send_signal(signal.SIGTERM)
        assert c.end() == 0
    finally:
        c.stop()
    log_entries = parse_log(c.stderr.decode())
    assert any(e.level == "ERRO" and e.message == "Apache log file not found" for e in log_entries)
    if not cpanel:
        assert any(e.message == "Searched for logs in locations [/var/log/apache2/error_log "
                                "/usr/local/apache/logs/error_log /var/log/httpd/error_log "
                                "/var/log/apache2/error.log /usr/local/apache/logs/error.log "
                                "/var/log/httpd/error.log]" for e in log_entries)


def test_without_a_rule_tag_the_collector_ends_with_a_configuration_error(installed):
    installed.write(ERROR_LOG, "")
    r = installed.run("waflogs", "start")
    assert r.status == 78
    assert any(e.level == "ERRO" and "WAF_RULE_TAG is not set" in e.message for e in r.log)
    assert not os.path.exists(PID_FILE)


@pytest.mark.parametrize("args,out,status", [
    ([], "Not enough arguments. Use start/stop/status\n", 1),
    (["restart"], "Invalid argument:  restart\nUse start, stop or status\n", 1),
    (["stop"], f"open {PID_FILE}: No such file or directory\n", 0),
    (["status"], "Not running\n", 0),
])
def test_command_answers(installed, args, out, status):
    r = installed.run("waflogs", *args)
    assert (r.status, r.stdout) == (status, out)


@pytest.mark.parametrize("args", [[], ["start"], ["restart"]])
def test_only_root_may_run_it(installed, args):
    r = installed.run("waflogs", *args, user=installed.add_user("webdev"))
    assert (r.status, r.stdout) == (1, "You must run this as root user.\n")


def test_service_unit_starts_the_collector_again_whenever_it_ends(installed):
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze not installed")
    shutil.copy(BIN, INSTALL_ROOT / "bin/torvelund")
    unit = REPO / "share/systemd/torvelund-waflogs.service"
    r = subprocess.run(["systemd-analyze", "verify", str(unit)], capture_output=True, text=True)
    assert (r.returncode, r.stderr) == (0, "")
    lines = unit.read_text().splitlines()
    assert "ExecStart=/opt/brannok/torvelund/bin/torvelund waflogs start" in lines
    assert "Restart=always" in lines
    assert "RestartPreventExitStatus=78" in lines


@pytest.mark.parametrize("content", ["", "  \n", "self", "../1", "999999999"])
def test_a_pid_file_naming_no_collector_means_not_running(installed, content):
    installed.write(PID_FILE, content)
    assert installed.run("waflogs", "status").stdout == "Not running\n"
    assert installed.run("waflogs", "stop").stdout == "Not running\n"
