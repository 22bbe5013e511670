#!/usr/bin/env bash
# Installs torvelund on this Debian 12 machine (as root): builds the Debian package and installs
# it with apt (its dependencies, the program, the layout and starter signatures under
# /opt/brannok/torvelund, the daily cron entries, the services), then runs the main job.
# Idempotent: a second run installs the package again and keeps the settings, the cron entry
# included: a configuration file the administrator changed is kept without a question (dpkg's
# confold), one left as installed follows the package (confdef).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
deb="$(scripts/build-package.sh build-package)"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --reinstall \
  -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold "$deb"

# The main job: scan the sample site shipped with the sources.
torvelund scan "$PWD/samples/site"
