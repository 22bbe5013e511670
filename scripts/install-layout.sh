#!/usr/bin/env bash
# Creates the installation layout under /opt/brannok/torvelund (below the root given as DEST,
# default /):
#   install-layout.sh [--package] [DEST]
# Idempotent: existing settings, lists and the administrator's own signature files and cron
# entry are kept; the vendor's starter signatures (db/torvelund-*) and YARA rules
# (yara/torvelund-*.yar) follow the release until an update has installed the vendor's own set
# (db/version.txt, yara/version.txt). --package: run by the Debian package's postinst, whose own
# files (the cron entry, a configuration file) are dpkg's.
set -euo pipefail
package=false
if [[ "${1:-}" == --package ]]; then
  package=true
  shift
fi
dest="${1:-/}"
root="${dest%/}/opt/brannok/torvelund"
share="$(cd "$(dirname "$0")/.." && pwd)/share"

# The group of the accounts that scan with the pattern database: its secrets, the database and
# the compiled signature set are readable by root and this group only. The web server's account
# joins it, so that the upload hooks scan with the database. It is found as `torvelund reinit`
# finds it (which gives it the upload log and quarantine): nobody under cPanel or DirectAdmin,
# else the first of www-data and apache that exists.
group=torvelund
getent group "$group" >/dev/null || groupadd --system "$group"
if [[ -e "${dest%/}/usr/local/cpanel" || -e "${dest%/}/usr/local/directadmin" ]]; then
  web_candidates=(nobody)  # the panels' web servers run as nobody
else
  web_candidates=(www-data apache)
fi
for account in "${web_candidates[@]}"; do
  if getent passwd "$account" >/dev/null; then
    id -nG "$account" | tr ' ' '\n' | grep -qx "$group" || usermod -a -G "$group" "$account"
    break
  fi
done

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
# Deployment settings of torvelund (KEY=value; see the README for every key). Readable by
# every account: the pattern database passphrase lives in secrets.conf.
# DOWNLOAD_BASE_URL=
REPORT_EMAIL=root@localhost
# IP_ECHO_HTTPS_URL=
# IP_ECHO_HTTP_URL=
# WAF_RULE_TAG=
PASTE_SITE_DOMAIN=pastebin.com
# Copies of one content in a scan share one scan of their bytes (no: each is scanned itself).
# SCAN_SHARING=yes
# Clean verdicts are kept across root's scans until the signatures or the program change.
# SCAN_VERDICT_CACHE=yes
# Contents the verdict cache holds at most, the least recently used dropped first.
# SCAN_VERDICT_CACHE_ENTRIES=1000000
CONF
  chmod 0644 "$root/etc/deployment.conf"
fi

if [[ ! -e "$root/etc/secrets.conf" ]]; then
  cat > "$root/etc/secrets.conf" <<'CONF'
# Deployment secrets of torvelund (KEY=value, read over deployment.conf), readable by root and
# the group torvelund only.
CONF
fi

# The vendor's starter signatures (fixed names torvelund-*), until an update has installed the
# vendor's own set. Every other file of db/ is the administrator's (custom-*.ndb, ...).
if [[ ! -e "$root/db/version.txt" ]]; then
  for f in "$share"/db/torvelund-*; do
    cmp -s "$f" "$root/db/$(basename "$f")" || install -m 0644 "$f" "$root/db/"
  done
fi

# The YARA rules, which root alone compiles (into var/matcher-cache/yara-rules.cache) and so alone
# writes: the vendor's files (fixed names torvelund-*.yar) follow the release, and one it no
# longer ships goes, until an update has installed the vendor's own set. Every other file is the
# administrator's (custom-*.yar, custom-*.yara). Rule files are root's and the group's only, like
# the pattern database; links are neither followed nor changed.
yara="$root/yara"
if [[ -L "$yara" || ( -e "$yara" && ! -d "$yara" ) ]]; then
  echo "install-layout.sh: $yara is not a directory: its YARA rules are left as they are" >&2
else
  install -d -m 0750 -o root -g "$group" "$yara"
  if [[ ! -e "$yara/version.txt" ]]; then
    for f in "$share"/yara/torvelund-*.yar; do
      installed="$yara/$(basename "$f")"
      if [[ -L "$installed" ]] || ! cmp -s "$f" "$installed"; then
        install -m 0640 -o root -g "$group" "$f" "$installed"  # replaces a link, never follows it
      fi
    done
    for f in "$yara"/torvelund-*.yar; do
      if [[ ( -e "$f" || -L "$f" ) && ! -e "$share/yara/$(basename "$f")" ]]; then
        rm -f "$f"
      fi
    done
  fi
  find "$yara" -mindepth 1 -maxdepth 1 -type f \( -name '*.yar' -o -name '*.yara' \) \
    -exec chown root:"$group" {} + -exec chmod 0640 {} +
fi

# What holds or reveals the pattern database or the YARA rules: root and the group only.
for f in etc/secrets.conf db2/malware.db var/matcher-cache/signatures.hsdb \
         var/matcher-cache/yara-rules.cache var/matcher-cache/yara-factors.hsdb; do
  if [[ -f "$root/$f" && ! -L "$root/$f" ]]; then
    chown root:"$group" "$root/$f"
    chmod 0640 "$root/$f"
  fi
done

# The wrappers the web server's and the FTP server's upload hooks are configured with: their
# runners pass the uploaded file's path as the only argument.
install -d -m 0755 "$root/hooks"
for f in modsec-scan pureftp-scan; do
  install -m 0755 "$share/hooks/$f" "$root/hooks/$f"
done

# What writes the file monitor's list of watched directories (etc/monitor.txt) from the panel's
# accounts, so that the monitor's unit starts after an installation.
install -d -m 0755 "$root/monitor"
install -m 0755 "$share/monitor/gendirlist.sh" "$root/monitor/gendirlist.sh"

# The starter list of DNS block lists, installed when missing.
[[ -e "$root/rbl/dnsbls.db" ]] || install -m 0644 "${share%/db}/rbl/dnsbls.db" "$root/rbl/dnsbls.db"

# Empty ignore lists, created when missing.
for f in etc/ignore_paths etc/user_ignore_paths etc/user_ignore_inotify \
         db2/ignore_paths db2/ignore_strings; do
  [[ -e "$root/$f" ]] || install -m 0644 /dev/null "$root/$f"
done

# The log directory (reinit makes it too) and the log of the cron runs, which names what the
# scans found in every account: readable by root and the group adm only, kept so on every run.
[[ -d "${dest%/}/var/log/torvelund" ]] || install -d -m 0755 "${dest%/}/var/log/torvelund"
cron_log="${dest%/}/var/log/torvelund/cron.log"
[[ -e "$cron_log" ]] || install -m 0640 /dev/null "$cron_log"
if [[ -f "$cron_log" && ! -L "$cron_log" ]]; then
  log_group=root
  getent group adm >/dev/null && log_group=adm
  chown root:"$log_group" "$cron_log"
  chmod 0640 "$cron_log"
fi

# The daily schedule (share/cron/torvelund): cron-scan decides from config.json (runfullscan,
# weeklyscanday) whether today's run scans, and mails its own report; rbl-check checks the
# server's addresses against the DNS block lists; both append their output to the log above. The
# file is the administrator's once written: written only when missing. The package ships it as a
# configuration file, which dpkg alone installs and keeps (even deleted: never written here then).
cron_entry="${dest%/}/etc/cron.d/torvelund"
if [[ "$package" == false && ! -e "$cron_entry" && ! -L "$cron_entry" ]]; then
  install -d -m 0755 "${dest%/}/etc/cron.d"
  install -m 0644 "$share/cron/torvelund" "$cron_entry"
fi
