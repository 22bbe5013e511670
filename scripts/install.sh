#!/usr/bin/env bash
# Installs torvelund on this Debian 12 machine (as root): packages, build, program and layout
# under /opt/brannok/torvelund, then runs the main job. Idempotent.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build build -j"$(nproc)" --target torvelund torvelund-encrypt-db

scripts/install-layout.sh /
install -m 0755 build/torvelund /opt/brannok/torvelund/bin/torvelund
ln -sfn /opt/brannok/torvelund/bin/torvelund /usr/local/bin/torvelund

# A starter pattern database under a passphrase of this installation, when there is none yet.
conf=/opt/brannok/torvelund/etc/deployment.conf
db=/opt/brannok/torvelund/db2/malware.db
if [[ ! -e "$db" ]]; then
  if ! grep -q '^DB_PASSPHRASE=.' "$conf"; then
    passphrase=$(od -An -tx1 -N13 /dev/urandom | tr -d ' \n')
    sed -i '/^#\? *DB_PASSPHRASE=/d' "$conf"
    echo "DB_PASSPHRASE=$passphrase" >> "$conf"
  fi
  sed -n 's/^DB_PASSPHRASE=//p' "$conf" | tail -n 1 |
    build/torvelund-encrypt-db share/db2/starter.csv "$db" >/dev/null
  chmod 0644 "$db"
fi

# The daily schedule (cron scan, RBL check), written whole.
install -D -m 0644 share/cron.d/torvelund /etc/cron.d/torvelund

# The WAF log collector as a service, started again whenever it ends (log rotation).
install -D -m 0644 share/systemd/torvelund-waflogs.service \
  /etc/systemd/system/torvelund-waflogs.service
if [[ -d /run/systemd/system ]]; then
  systemctl daemon-reload
  systemctl enable --now torvelund-waflogs.service
fi

# The main job: scan the sample site shipped with the sources.
torvelund scan "$PWD/samples/site"
