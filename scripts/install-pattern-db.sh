#!/usr/bin/env bash
# Installs the starter pattern database: scripts/install-pattern-db.sh ENCRYPT_TOOL [ROOT]
# (ENCRYPT_TOOL is the built torvelund-encrypt-db, ROOT default /; run after install-layout.sh).
#
# The database is encrypted under DB_PASSPHRASE of etc/secrets.conf. A passphrase still kept in
# deployment.conf by an older installation moves to secrets.conf. Until an update has installed
# the vendor's own database (db2/version.txt), the installed database is the release's starter
# set, encrypted under the vendor's passphrase (share/vendor/secrets.conf), the one the vendor's
# published databases are encrypted under. The passphrase never appears on a command line.
set -euo pipefail
encrypt="$1"
dest="${2:-/}"
root="${dest%/}/opt/brannok/torvelund"
share="$(cd "$(dirname "$0")/.." && pwd)/share"
conf="$root/etc/deployment.conf"
secrets="$root/etc/secrets.conf"
db="$root/db2/malware.db"
key='^[[:space:]]*DB_PASSPHRASE[[:space:]]*='

# The last DB_PASSPHRASE value of file $1 (empty when there is none).
passphrase_of() {
  [[ -f "$1" ]] || return 0
  sed -n "s/${key}[[:space:]]*//p" "$1" | tail -n 1 | sed 's/[[:space:]]*$//'
}

# Replaces file $1 with the lines of standard input, mode 0640, root and the group torvelund.
replace_private() {
  local tmp
  tmp=$(mktemp "$1.XXXXXX")
  cat > "$tmp"
  chown root:torvelund "$tmp"
  chmod 0640 "$tmp"
  mv -f "$tmp" "$1"
}

passphrase=$(passphrase_of "$secrets")
[[ -n "$passphrase" ]] || passphrase=$(passphrase_of "$conf")
if [[ ! -e "$root/db2/version.txt" ]]; then
  passphrase=$(passphrase_of "$share/vendor/secrets.conf")
  ( umask 077
    tmp=$(mktemp "$db.XXXXXX")
    printf '%s\n' "$passphrase" | "$encrypt" "$share/db2/starter.csv" "$tmp" >/dev/null
    chown root:torvelund "$tmp"
    chmod 0640 "$tmp"
    mv -f "$tmp" "$db" )
fi
if [[ -n "$passphrase" ]]; then
  { grep -v "$key" "$secrets" || true; printf 'DB_PASSPHRASE=%s\n' "$passphrase"; } |
    replace_private "$secrets"
fi
if grep -q "$key" "$conf" 2>/dev/null; then
  { grep -v "$key" "$conf" || true; } > "$conf.new"
  chmod 0644 "$conf.new"
  mv -f "$conf.new" "$conf"
fi
