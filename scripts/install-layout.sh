#!/usr/bin/env bash
# Creates the installation layout under /opt/brannok/torvelund (below the root given as $1,
# default /). Idempotent: existing settings, lists and signatures are kept.
set -euo pipefail
dest="${1:-/}"
root="${dest%/}/opt/brannok/torvelund"

install -d -m 0755 "$root" "$root/bin" "$root/etc" "$root/db" "$root/db2" "$root/tmp" \
  "$root/reports" "$root/var" "$root/modsec" "$root/rbl"

# Settings: written only when missing.
if [[ ! -e "$root/etc/config.json" ]]; then
  cat > "$root/etc/config.json" <<'JSON'
{
    "http_upload_scan": true,
    "http_upload_action": "log",
    "http_upload_block_hashbang": false,
    "http_upload_block_prohibited_ext": false,
    "http_upload_prohibited_ext": ".php,.py,.pl",
    "ftp_upload_scan": true,
    "ftp_upload_action": "log",
    "monitoring": true,
    "monitoring_action": "log",
    "runfullscan": "daily",
    "weeklyscanday": "Sunday",
    "email": "root@localhost"
}
JSON
  chmod 0644 "$root/etc/config.json"
fi
if [[ ! -e "$root/etc/deployment.conf" ]]; then
  cat > "$root/etc/deployment.conf" <<'CONF'
# Deployment settings of torvelund (KEY=value; see the README for every key).
# DB_PASSPHRASE=
# DOWNLOAD_BASE_URL=
REPORT_EMAIL=root@localhost
# IP_ECHO_HTTPS_URL=
# IP_ECHO_HTTP_URL=
# WAF_RULE_TAG=
PASTE_SITE_DOMAIN=pastebin.com
CONF
  chmod 0644 "$root/etc/deployment.conf"
fi

# Starter signatures, installed when missing (updates replace them later).
share="$(cd "$(dirname "$0")/.." && pwd)/share/db"
for f in "$share"/*; do
  [[ -e "$root/db/$(basename "$f")" ]] || install -m 0644 "$f" "$root/db/"
done

# The starter list of DNS block lists, installed when missing.
[[ -e "$root/rbl/dnsbls.db" ]] || install -m 0644 "${share%/db}/rbl/dnsbls.db" "$root/rbl/dnsbls.db"

# Empty ignore lists, created when missing.
for f in etc/ignore_paths etc/user_ignore_paths etc/user_ignore_inotify \
         db2/ignore_paths db2/ignore_strings; do
  [[ -e "$root/$f" ]] || install -m 0644 /dev/null "$root/$f"
done
