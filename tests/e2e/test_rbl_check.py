"""rbl-check and test20: DNS block-list checks through the real dig, against a local dnsmasq
serving test zones on a loopback address named by an overlaid /etc/resolv.conf."""

import os
import pathlib
import random
import re
import socket
import sqlite3
import subprocess
import time

import pytest

from conftest import INSTALL_ROOT
from servers import http_server

IP = "192.0.2.10"
OTHER_IP = "198.51.100.7"
RBL_DB = "/root/.torvelund/rbl/rbl.db"
ZONES = INSTALL_ROOT / "rbl/dnsbls.db"
IP_LIST = INSTALL_ROOT / "rbl/ips.txt"
REASON = "Listed for testing"
SEPARATOR = "-" * 50


def reverse(ip):
    return ".".join(reversed(ip.split(".")))


@pytest.fixture
def dns(installed):
    """dnsmasq answering the zones under .test (everything else there: no such name)."""
    address = f"127.{random.randint(1, 254)}.{random.randint(1, 254)}.1"
    sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # an upstream that never answers
    sink.bind((address, 0))
    name = reverse(IP)
    args = ["dnsmasq", "--no-daemon", "--conf-file=/dev/null", f"--listen-address={address}",
            "--bind-interfaces", "--port=53", "--no-resolv", "--no-hosts", "--local=/test/",
            "--user=root", f"--pid-file={installed.scratch}/dnsmasq.pid",
            f"--host-record={name}.listed.test,127.0.0.2",
            f"--txt-record={name}.listed.test,{REASON}",
            f"--host-record={name}.twice.test,127.0.0.3",
            f"--txt-record={name}.twice.test,second list",
            f"--host-record={name}.refused.test,127.255.255.254",
            f"--host-record={name}.outside.test,192.0.2.99",
            f"--server=/{name}.timeout.test/{address}#{sink.getsockname()[1]}"]
    server = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if os.path.islink("/etc/resolv.conf"):
        os.remove("/etc/resolv.conf")
    installed.write("/etc/resolv.conf", f"nameserver {address}\noptions timeout:1 attempts:1\n")
    try:
        deadline = time.monotonic() + 10
        while subprocess.run(["dig", "+short", f"{name}.listed.test"], capture_output=True,
                             text=True).stdout.strip() != "127.0.0.2":
            assert time.monotonic() < deadline, "dnsmasq did not answer"
            time.sleep(0.1)
        yield installed
    finally:
        server.terminate()
        server.wait(timeout=10)
        sink.close()


@pytest.fixture
def ip_echo(installed):
    """A plain-HTTP IP-echo service on 127.0.0.1; its answer is settable. The HTTPS address
    points where nothing listens."""
    state = {"answer": f"{IP}\n"}
    with http_server(lambda path: (200, state["answer"].encode())) as url:
        with open(INSTALL_ROOT / "etc/deployment.conf", "a") as f:
            f.write(f"IP_ECHO_HTTP_URL={url}/\n"
                    f"IP_ECHO_HTTPS_URL=https://127.0.0.1:1/\n")
        yield state


def zones(world, *names):
    world.write(ZONES, "\n".join(names) + "\n")


def query(sql, params=()):
    with sqlite3.connect(RBL_DB) as db:
        db.row_factory = sqlite3.Row
        return [dict(r) for r in db.execute(sql, params)]


@pytest.mark.parametrize("args,message", [
    ([], "No IP Address provided"),
    (["10.0.0"], "Invalid IPv4 address: 10.0.0"),
    (["::1"], "Invalid IPv4 address: ::1"),
    (["300.1.1.1"], "Invalid IPv4 address: 300.1.1.1"),
])
def test_arguments_are_checked_before_the_command_runs(installed, args, message):
    r = installed.run("rbl-check", *args)
    assert r.status == 1
    assert message in r.stdout
    assert "Running" not in r.stdout


def test_single_check_prints_each_zones_verdict(dns):
    zones(dns, "clean.test", "# skipped.test", "listed.test", "refused.test", "outside.test",
          "timeout.test")
    r = dns.run("rbl-check", IP)
    assert r.status == 0
    assert r.stdout.splitlines() == [
        f"Running scan on IP  {IP}",
        "CLEAN: clean.test",
        "-" * 30,
        f"LISTED: listed.test {REASON}",
        "ERROR: refused.test : answer 127.255.255.254 is the list refusing the query "
        "(public or unregistered resolver), not a listing",
        "ERROR: outside.test : answer 192.0.2.99 lies outside 127.0.0.0/8: an error of the "
        "list, not a listing",
        "ERROR: timeout.test : Connection Timeout",
    ]
    assert not os.path.exists(RBL_DB)


def test_cron_run_stores_every_verdict_and_mails_the_report(dns, ip_echo, mailbox):
    zones(dns, "clean.test", "listed.test", "timeout.test", "twice.test", "refused.test",
          ";semi.test")
    dns.write(IP_LIST, f"# ours\n\n  {IP}  \n; old\nnot-an-ip\n{OTHER_IP}\n")
    r = dns.run("rbl-check", "cron")
    assert r.stdout == "Running cron \n"
    assert r.logged("ERRO", "not-an-ip is not a valid IPv4 address")

    scans = query("SELECT * FROM scan ORDER BY id")
    assert [(s["ip"], s["listed"], s["num_checked"], s["num_listed"]) for s in scans] == [
        (IP, 1, 6, 2), (OTHER_IP, 0, 6, 0)]
    uuid = scans[0]["uuid"]
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", uuid)
    assert scans[1]["uuid"] == uuid
    log = query("SELECT dnsbl, listed, txt, output, status FROM scan_log WHERE scan_id = ? "
                "ORDER BY id", (scans[0]["id"],))
    timeout_output = log[2]["output"]
    assert "timed out" in timeout_output
    assert log == [
        {"dnsbl": "clean.test", "listed": 0, "txt": "", "output": "", "status": 1},
        {"dnsbl": "listed.test", "listed": 1, "txt": REASON, "output": "127.0.0.2", "status": 0},
        {"dnsbl": "timeout.test", "listed": 0, "txt": "", "output": timeout_output, "status": 0},
        {"dnsbl": "twice.test", "listed": 1, "txt": "second list", "output": "127.0.0.3",
         "status": 0},
        {"dnsbl": "refused.test", "listed": 0, "txt": "", "output": "127.255.255.254",
         "status": 0},
        {"dnsbl": ";semi.test", "listed": 0, "txt": "", "output": "", "status": 1},
    ]
    assert r.logged("INFO", f"RBL scan Complete for IP{IP}{IP} | Blacklisted: true")

    [message] = mailbox()
    fqdn = subprocess.run(["/bin/hostname", "-f"], capture_output=True, text=True).stdout[:-1]
    assert message["Subject"] == f"RBL Scan Report [{fqdn}]"
    assert message["From"] == f"torvelund@{fqdn}"
    assert message["To"] == "root@localhost"
    assert message.get_content() == (
        f"IP {IP} is LISTED in below 2 RBL\n"
        f"listed.test | {REASON} \n"
        "twice.test | second list \n"
        f"{SEPARATOR}\n"
        f"IP {OTHER_IP} is NOT LISTED\n"
        f"{SEPARATOR}\n"
        "\n"
        f"RBL Scan UUID: {uuid}\n")

    # The same report again, by its UUID.
    assert dns.run("test20", uuid).stdout == ""
    assert mailbox()[1].get_content() == message.get_content()


def test_cron_recreates_an_ip_list_without_addresses(dns, ip_echo, mailbox):
    zones(dns, "listed.test")
    dns.write(IP_LIST, "# nothing\n; here\n\n")
    r = dns.run("rbl-check", "cron")
    assert r.logged("INFO", f"Only scanning public IPv4{IP}")
    assert IP_LIST.read_text() == IP
    assert oct(IP_LIST.stat().st_mode & 0o777) == "0o644"
    assert [s["ip"] for s in query("SELECT ip FROM scan")] == [IP]
    assert len(mailbox()) == 1


def test_cron_creates_what_is_missing(dns, ip_echo, mailbox):
    zones(dns, "clean.test")
    r = dns.run("rbl-check", "cron")
    assert r.logged("INFO", "DB Creation done.")
    assert any(e.level == "ERRO" and "https://127.0.0.1:1/" in e.message for e in r.log)
    assert r.logged("INFO", f"{IP_LIST} not found")
    assert IP_LIST.read_text() == IP
    assert [s["ip"] for s in query("SELECT ip FROM scan")] == [IP]
    assert len(mailbox()) == 1


def test_directadmin_history_is_kept_with_the_admin_accounts_rights(dns, ip_echo, mailbox):
    """DirectAdmin's interface reads the history in the admin account's home: a link that
    account planted there must never lead root's writes anywhere."""
    os.makedirs("/usr/local/directadmin", exist_ok=True)
    uid, gid, home = dns.add_user("admin")
    zones(dns, "clean.test")
    victim = pathlib.Path("/root/.ssh/authorized_keys")
    os.makedirs(victim.parent, mode=0o700, exist_ok=True)
    rbl = pathlib.Path(home) / ".torvelund/rbl"
    rbl.mkdir(parents=True)
    for d in (rbl.parent, rbl):
        os.chown(d, uid, gid)
    os.symlink(victim, rbl / "rbl.db")
    os.lchown(rbl / "rbl.db", uid, gid)
    for command in (["reinit"], ["rbl-check", "cron"]):
        dns.run(*command)
        assert not victim.exists(), command
    # Without the link, the history is made there, and it is the account's.
    os.remove(rbl / "rbl.db")
    r = dns.run("rbl-check", "cron")
    assert r.status == 0, r.stderr
    st = os.stat(rbl / "rbl.db")
    assert (st.st_uid, st.st_gid) == (uid, gid)
    with sqlite3.connect(rbl / "rbl.db") as db:
        assert [row[0] for row in db.execute("SELECT ip FROM scan")] == [IP]
    assert len(mailbox()) == 1


def test_cron_without_any_address_sends_nothing(dns, ip_echo, mailbox):
    zones(dns, "clean.test")
    ip_echo["answer"] = "not an address"
    dns.write(IP_LIST, "# only a comment\n")
    r = dns.run("rbl-check", "cron")
    assert r.logged("ERRO", f"No IP found in file {IP_LIST}")
    assert mailbox() == []


def test_missing_zone_list_is_logged_by_every_command_and_checks_nothing(dns):
    os.remove(ZONES)
    r = dns.run("rbl-check", IP)
    assert r.logged("ERRO", "DNSBL file database not found")
    assert r.stdout == f"Running scan on IP  {IP}\n"
    assert dns.run("version").logged("ERRO", "DNSBL file database not found")


def test_test20(installed, mailbox):  # noqa: F811
    assert installed.run("test20").stdout == "Errror no args\n"
    assert mailbox() == []
    installed.write(ZONES, "clean.test\n")
    installed.run("rbl-check", "cron")  # creates the database; no address, no mail
    assert mailbox() == []
    installed.run("test20", "no-such-uuid")
    [message] = mailbox()
    assert message.get_content() == "\nRBL Scan UUID: no-such-uuid\n"
