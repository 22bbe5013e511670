"""Reading back the scan reports of root's runs."""

import json
import re

REPORTS = "/root/.torvelund/reports"
MARKER = "torvelund-sample-marker"  # the starter body signature
INFECTED = f"<?php // {MARKER}\n"


def scan_id(run):
    m = re.search(r"^SCANID: (\d{8}-[0-9a-f]{6})$", run.stdout, re.M)
    assert m, run.stdout + run.stderr
    return m.group(1)


def report(sid):
    with open(f"{REPORTS}/{sid}.report", encoding="utf-8") as f:
        return json.load(f)


def infected_paths(sid):
    """The paths of the scan's infected-file list."""
    with open(f"{REPORTS}/{sid}.txt", encoding="utf-8") as f:
        return {line.split(":")[0] for line in f.read().splitlines()}
