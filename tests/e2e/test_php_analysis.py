"""The second engine's analysis of PHP code, as scans and the upload hook run it: behaviour rules
on normalised and decoded code, PHP found inside other files, the over-budget finding and the
settings that turn either off."""

import re

import pytest

from conftest import INSTALL_ROOT
from test_upload_hooks import REJECT, REQUEST, configure, hooks, run_as_web_server, upload  # noqa: F401

DEPLOYMENT = INSTALL_ROOT / "etc" / "deployment.conf"
OVER_BUDGET = "{SUSPICIOUS}.php.deobfuscation_budget.ptrn"

# Names built in pieces, then called with request data: what no literal signature reads.
PIECES = b"<?php $a = 'sy' . 'st'; $b = $a . str_rot13('rz'); $b($_REQUEST['q']);\n"


def nested(code, levels, run=True):
    """`code` under `levels` layers of eval(strrev('...')), an encoding the starter set has no
    signature for; without `run`, each layer only keeps the next in a variable."""
    for _ in range(levels):
        literal = code[::-1].replace("\\", "\\\\").replace("'", "\\'")
        code = f"eval(strrev('{literal}'));" if run else f"$next = strrev('{literal}');"
    return f"<?php {code}\n".encode()


# Layer under layer of encoding and nothing else: more layers than the analysis follows.
DEEP = nested("echo 1;", 10, run=False)


def listing(run, home="/root"):
    sid = re.search(r"^SCANID: (\S+)$", run.stdout, re.M).group(1)
    with open(f"{home}/.torvelund/reports/{sid}.txt", encoding="utf-8") as f:
        return {line.split(":", 1)[0].rsplit("/", 1)[1]: line.split(":", 1)[1].strip()
                for line in f.read().splitlines()}


@pytest.mark.parametrize("name, content, detection", [
    ("pieces.php", PIECES, "Torvelund.Heur.ExecRequest"),
    ("layers.php", nested("system($_POST['c']);", 3), "Torvelund.Heur.EvalDecoded"),
    ("dropper.php", nested("system($_POST['c']);", 3, run=False), "Torvelund.Heur.ExecRequest"),
    # PHP inside another file, found by its opening tag whatever the name.
    ("cache.dat", b"\x00\x00\x01\x00" + PIECES, "Torvelund.Heur.ExecRequest"),
    ("deep.php", DEEP, OVER_BUDGET),
    # Code that looks alike and is harmless.
    ("plain.php", b"<?php $f = 'str' . 'toupper'; echo $f($_GET['name']);\n", ""),
    ("notes.txt", PIECES.replace(b"<?php", b"php:"), ""),
], ids=["pieces", "layers", "dropper", "php-in-data", "deep", "plain", "text"])
def test_scan_and_scan_file_agree(installed, name, content, detection):
    path = installed.write(installed.scratch / "site" / name, content)
    assert installed.run("scan-file", path).stdout == detection + "\n"
    found = listing(installed.run("scan", path.parent))
    assert found.get(name, "") == detection


@pytest.mark.parametrize("setting, pieces, deep", [
    ("", "Torvelund.Heur.ExecRequest", OVER_BUDGET),
    ("SCAN_REPORT_OVER_BUDGET=no\n", "Torvelund.Heur.ExecRequest", ""),
    ("SCAN_PHP_ANALYSIS=no\n", "", ""),
])
def test_settings_turn_the_analysis_or_its_budget_finding_off(installed, setting, pieces, deep):
    installed.write(DEPLOYMENT, setting)
    files = {"pieces.php": PIECES, "deep.php": DEEP}
    for name, content in files.items():
        installed.write(installed.scratch / "site" / name, content)
    found = listing(installed.run("scan", installed.scratch / "site"))
    assert (found.get("pieces.php", ""), found.get("deep.php", "")) == (pieces, deep)


def test_the_upload_hook_rejects_what_the_analysis_finds(hooks):  # noqa: F811
    configure(http_upload_action="delete")
    r = run_as_web_server(hooks, "modsec-scan", upload(hooks, PIECES), env=REQUEST)
    assert r.stdout == REJECT.format("Torvelund.Heur.ExecRequest")
