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

# The quarantine and log directories and the SQLite databases of the upload hooks and the RBL
# checker; the web server's account gets what its upload hook writes.
torvelund reinit

# The WAF log collector as a service, started again whenever it ends (log rotation).
install -D -m 0644 share/systemd/torvelund-waflogs.service \
  /etc/systemd/system/torvelund-waflogs.service
if [[ -d /run/systemd/system ]]; then
  systemctl daemon-reload
  systemctl enable --now torvelund-waflogs.service
fi

# The main job: scan the sample site shipped with the sources.
torvelund scan "$PWD/samples/site"
