#!/usr/bin/env bash
# Installs torvelund on this Debian 12 machine (as root): packages, build, program, layout and
# starter signatures under /opt/brannok/torvelund, then runs the main job. Idempotent.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build build -j"$(nproc)" --target torvelund torvelund-encrypt-db

scripts/install-layout.sh /
install -m 0755 build/torvelund /opt/brannok/torvelund/bin/torvelund
ln -sfn /opt/brannok/torvelund/bin/torvelund /usr/local/bin/torvelund

# The starter pattern database, under the vendor's passphrase (see the README).
scripts/install-pattern-db.sh build/torvelund-encrypt-db /

# The services: the WAF log collector, started again whenever it ends (log rotation), and the
# file monitor, started again when it fails.
for unit in share/systemd/*.service; do
  install -D -m 0644 "$unit" "/etc/systemd/system/$(basename "$unit")"
done
if [[ -d /run/systemd/system ]]; then
  systemctl daemon-reload
  for unit in share/systemd/*.service; do
    systemctl enable --now "$(basename "$unit")"
  done
fi

# The main job: scan the sample site shipped with the sources.
torvelund scan "$PWD/samples/site"
