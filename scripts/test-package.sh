#!/usr/bin/env bash
# Tests the Debian package on a fresh Debian 12 root file system, as root:
#   scripts/test-package.sh PACKAGE.deb
# installs it with apt in a chroot (its dependencies come from the Debian mirror of this
# machine's apt sources) over the cron entry an earlier installer generated, checks the layout
# and the services, runs a scan and quarantines it, changes the settings and the cron entry and
# adds a signature file and a YARA rule file of the administrator's, upgrades to the same build
# with a higher version, checks what an upgrade keeps and what it replaces, then removes and
# purges the package and checks that reports, quarantine, settings and databases stay.
#
# The fresh root is made once by debootstrap and kept, with apt's lists and downloaded packages,
# under $TORVELUND_PACKAGE_CACHE (default /var/tmp/torvelund-package-test); each run works on an
# overlay of it that is thrown away, inside a private mount namespace.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cache="${TORVELUND_PACKAGE_CACHE:-/var/tmp/torvelund-package-test}"
base="$cache/bookworm"

if [[ "${1:-}" != --inside ]]; then
  [[ $# -eq 1 && -f "$1" ]] || { echo "usage: $0 PACKAGE.deb" >&2; exit 2; }
  deb="$(realpath "$1")"
  started=$SECONDS

  # The fresh root, made once: from a base archive of this machine when there is one, else by
  # debootstrap (some five minutes).
  if [[ ! -e "$base/.complete" ]]; then
    rm -rf --one-file-system "$base.new"
    mkdir -p "$base.new"
    seed=/var/tmp/fresh-bookworm/base.tar.zst
    if [[ -r "$seed" ]]; then
      tar --zstd -xpf "$seed" --numeric-owner -C "$base.new"
    else
      debootstrap --variant=minbase bookworm "$base.new" >&2
    fi
    touch "$base.new/.complete"
    rm -rf --one-file-system "$base"
    mv "$base.new" "$base"
  fi
  mkdir -p "$cache/apt-archives/partial" "$cache/apt-lists/partial"

  work="$(mktemp -d "$cache/run.XXXXXX")"
  status=0
  unshare --mount --propagation private "$0" --inside "$deb" "$work" || status=$?
  # The namespace and its mounts are gone: only the overlay's own files are left.
  rm -rf --one-file-system "$work"
  echo "test-package: $([[ $status == 0 ]] && echo passed || echo FAILED) in $((SECONDS - started)) s"
  exit "$status"
fi

# --- Inside the private mount namespace ---
deb="$2"
work="$3"
root="$work/root"
install_root=/opt/brannok/torvelund
mkdir -p "$work/upper" "$work/work" "$root"
mount -t overlay overlay -o "lowerdir=$base,upperdir=$work/upper,workdir=$work/work" "$root"
mount -t proc proc "$root/proc"
mount --bind "$cache/apt-archives" "$root/var/cache/apt/archives"
mount --bind "$cache/apt-lists" "$root/var/lib/apt/lists"
cp /etc/resolv.conf "$root/etc/resolv.conf"
rm -rf "$root/etc/apt/sources.list.d"
cp -a /etc/apt/sources.list.d "$root/etc/apt/"
[[ -e /etc/apt/sources.list ]] && cp /etc/apt/sources.list "$root/etc/apt/"
# No service starts inside the chroot.
printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"
chmod 0755 "$root/usr/sbin/policy-rc.d"

in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}
fail() {
  echo "test-package: FAIL: $*" >&2
  exit 1
}
step() {
  echo "test-package: $*" >&2
}
expect_file() {  # PATH [MODE [GROUP]]
  [[ -f "$root$1" ]] || fail "$1 is missing"
  expect_mode "$@"
}
expect_dir() {  # PATH [MODE [GROUP]]
  [[ -d "$root$1" && ! -L "$root$1" ]] || fail "$1 is not a directory"
  expect_mode "$@"
}
expect_mode() {  # PATH [MODE [GROUP]]
  if [[ -n "${2:-}" ]]; then
    [[ "$(stat -c %a "$root$1")" == "$2" ]] || fail "$1 has mode $(stat -c %a "$root$1"), not $2"
  fi
  if [[ -n "${3:-}" ]]; then
    local group
    group="$(in_root stat -c %G "$1")"
    [[ "$group" == "$3" ]] || fail "$1 belongs to the group $group, not $3"
  fi
}
expect_gone() {
  [[ ! -e "$root$1" && ! -L "$root$1" ]] || fail "$1 is still there"
}
expect_in() {  # PATTERN FILE
  grep -q -- "$1" "$root$2" || fail "$2 does not hold $1"
}
package_version() {
  in_root dpkg-query -W -f '${Version}' torvelund
}
apt_install() {  # without a terminal: a question of dpkg (a changed configuration file) fails it
  in_root apt-get install -y -qq --no-install-recommends -o Dpkg::Use-Pty=0 "$@" </dev/null \
    >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get install $*"; }
}
expect_no_dpkg_copies() {  # PATH: no copy dpkg sets beside a configuration file it asked about
  for suffix in dpkg-old dpkg-dist dpkg-new; do
    expect_gone "$1.$suffix"
  done
}

# The same build under a higher version: the package an upgrade installs.
mkdir -p "$root/tmp/packages" "$work/bumped"
cp "$deb" "$root/tmp/packages/torvelund.deb"
dpkg-deb -R "$deb" "$work/bumped/tree"
version="$(dpkg-deb -f "$deb" Version)"
sed -i "s/^Version: .*/Version: ${version}+upgrade1/" "$work/bumped/tree/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/bumped/tree" "$root/tmp/packages/torvelund-upgrade.deb" >/dev/null

# What an installation from source left, which the package takes over: the program's link in
# /usr/local/bin and the units, copied to /etc/systemd/system and enabled there.
ln -s "$install_root/bin/torvelund" "$root/usr/local/bin/torvelund"
mkdir -p "$root/etc/systemd/system/multi-user.target.wants"
for unit in "$repo"/share/systemd/*.service; do
  grep -q '^WantedBy=multi-user.target' "$unit" || continue  # a timer's service
  cp "$unit" "$root/etc/systemd/system/"
  ln -s "/etc/systemd/system/$(basename "$unit")" "$root/etc/systemd/system/multi-user.target.wants/"
done
# And the cron entry it generated, which the package replaces by its own without asking.
mkdir -p "$root/etc/cron.d"
cat > "$root/etc/cron.d/torvelund" <<'CRON'
# torvelund: the daily scheduled scan and block-list check.
SHELL=/bin/sh
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
17 3 * * * root /opt/brannok/torvelund/bin/torvelund cron-scan >/dev/null 2>&1
45 4 * * * root /opt/brannok/torvelund/bin/torvelund rbl-check cron >/dev/null 2>&1
CRON

step "installing $(basename "$deb") with apt"
in_root apt-get update -qq >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get update"; }
# logrotate (recommended) and systemd for their checks; a minimal root has neither.
apt_install /tmp/packages/torvelund.deb logrotate systemd
[[ "$(package_version)" == "$version" ]] || fail "torvelund $version is not installed"

step "checking the layout"
expect_file "$install_root/bin/torvelund" 755
[[ "$(readlink "$root/usr/bin/torvelund")" == "$install_root/bin/torvelund" ]] ||
  fail "/usr/bin/torvelund is not a link to the program"
[[ "$(in_root torvelund version)" == "Torvelund Version 3.0.1" ]] || fail "torvelund version"
expect_file "$install_root/etc/config.json" 644
expect_file "$install_root/etc/deployment.conf" 644
expect_file "$install_root/etc/secrets.conf" 640 torvelund
expect_in '^DB_PASSPHRASE=.' "$install_root/etc/secrets.conf"
expect_file "$install_root/db2/malware.db" 640 torvelund
for f in ndb ldb hdb; do
  expect_file "$install_root/db/torvelund-starter.$f" 644
done
expect_dir "$install_root/yara" 750 torvelund
expect_file "$install_root/yara/torvelund-webshells.yar" 640 torvelund
expect_file "$install_root/rbl/dnsbls.db"
expect_file "$install_root/etc/ignore_paths"
# The cron entry: the package's configuration file in place of the generated one; each run, if
# the program is there, appends its output to a log only root and the group adm read.
expect_file /etc/cron.d/torvelund 644
cmp -s "$repo/share/cron/torvelund" "$root/etc/cron.d/torvelund" ||
  fail "/etc/cron.d/torvelund is not the package's"
expect_no_dpkg_copies /etc/cron.d/torvelund
in_root dpkg-query --showformat='${Conffiles}\n' --show torvelund |
  grep -q '^ /etc/cron.d/torvelund ' || fail "/etc/cron.d/torvelund is not a configuration file"
guard='root test -x /opt/brannok/torvelund/bin/torvelund && /opt/brannok/torvelund/bin/torvelund'
to_log='>>/var/log/torvelund/cron.log 2>&1$'
expect_in "^17 3 \* \* \* $guard cron-scan $to_log" /etc/cron.d/torvelund
expect_in "^45 4 \* \* \* $guard rbl-check cron $to_log" /etc/cron.d/torvelund
expect_file /var/log/torvelund/cron.log 640 adm
expect_file /etc/logrotate.d/torvelund
expect_file /usr/share/man/man1/torvelund.1.gz
expect_file /usr/share/bash-completion/completions/torvelund
expect_file /usr/share/zsh/vendor-completions/_torvelund
expect_file /usr/share/fish/vendor_completions.d/torvelund.fish
# reinit: what the ModSecurity hook writes belongs to the web server's account.
expect_file /var/log/torvelund/fileupload/fileupload.db
for dir in /var/log/torvelund/fileupload /home/.quarantine/http; do
  owner="$(in_root stat -c %U "$dir")"
  [[ "$owner" == www-data ]] || fail "$dir belongs to $owner, not www-data"
done
units=()
for unit in "$repo"/share/systemd/*.service "$repo"/share/systemd/*.timer; do
  units+=("$(basename "$unit")")
done
expect_gone /usr/local/bin/torvelund
for unit in "${units[@]}"; do
  expect_file "/lib/systemd/system/$unit" 644
  expect_gone "/etc/systemd/system/$unit"
  # Enabled where its [Install] section says; a timer's service has none.
  target="$(sed -n 's/^WantedBy=//p' "$repo/share/systemd/$unit")"
  [[ -z "$target" || "$(readlink "$root/etc/systemd/system/$target.wants/$unit")" == "/lib/systemd/system/$unit" ]] ||
    fail "$unit is not enabled"
done
# The product's clamd's own configuration, written by the installation.
expect_file "$install_root/etc/clamd.conf" 644
expect_in "DatabaseDirectory $install_root/db" "$install_root/etc/clamd.conf"
expect_in "LocalSocket /run/torvelund/clamd/clamd.sock" "$install_root/etc/clamd.conf"
expect_in "SelfCheck 0" "$install_root/etc/clamd.conf"
# The units as systemd reads them, against the installed program.
in_root systemd-analyze verify "${units[@]/#//lib/systemd/system/}" >"$work/verify.log" 2>&1 ||
  { cat "$work/verify.log" >&2; fail "systemd-analyze verify"; }
[[ ! -s "$work/verify.log" ]] || { cat "$work/verify.log" >&2; fail "systemd-analyze verify warned"; }

step "rotating the logs"
mkdir -p "$root/var/log/torvelund/fileupload"
echo 'hook log line' > "$root/var/log/torvelund/fileupload/fileupload-debug.log"
echo '/home/site/public_html/index.php' > "$root/var/log/torvelund/inotify.log"
echo 'not a database' > "$root/var/log/torvelund/fileupload/fileupload.db"
echo 'cron run line' > "$root/var/log/torvelund/cron.log"
in_root logrotate -f /etc/logrotate.d/torvelund >"$work/logrotate.log" 2>&1 ||
  { cat "$work/logrotate.log" >&2; fail "logrotate"; }
[[ ! -s "$work/logrotate.log" ]] || { cat "$work/logrotate.log" >&2; fail "logrotate warned"; }
expect_in 'hook log line' /var/log/torvelund/fileupload/fileupload-debug.log.1
expect_gone /var/log/torvelund/fileupload/fileupload-debug.log
expect_in 'index.php' /var/log/torvelund/inotify.log
expect_in 'not a database' /var/log/torvelund/fileupload/fileupload.db
expect_in 'cron run line' /var/log/torvelund/cron.log.1
expect_file /var/log/torvelund/cron.log 640 adm
[[ ! -s "$root/var/log/torvelund/cron.log" ]] || fail "the new cron.log is not empty"
rm -rf "$root/var/log/torvelund"

step "scanning the sample site and quarantining what it found"
cp -a "$repo/samples/site" "$root/srv/site"
in_root torvelund scan /srv/site >"$work/scan.out" 2>&1 || { cat "$work/scan.out" >&2; fail "scan"; }
grep -q '/srv/site/public_html/eicar.com : *Torvelund.Test.Eicar-1' "$work/scan.out" ||
  { cat "$work/scan.out" >&2; fail "ClamAV found nothing with the starter signatures"; }
grep -q 'mailer.php : Torvelund.Mailer.LeafMailer-1' "$work/scan.out" ||
  { cat "$work/scan.out" >&2; fail "the pattern database found nothing"; }
scan_id="$(sed -n 's/^SCANID: //p' "$work/scan.out")"
expect_file "/root/.torvelund/reports/$scan_id.report"
in_root torvelund quarantine "$scan_id" >"$work/quarantine.out" 2>&1 ||
  { cat "$work/quarantine.out" >&2; fail "quarantine"; }
quarantined="$(find "$root/home/.quarantine/scans" -name '*.restoreinfo' | wc -l)"
((quarantined > 0)) || fail "nothing was quarantined"
# A PHP script with an image's header, which a vendor YARA rule reports; root's scan compiles the
# rules for the group.
mkdir -p "$root/srv/uploads"
printf 'GIF89a;\n<?php echo "avatar"; ?>\n' > "$root/srv/uploads/avatar.php"
in_root torvelund scan /srv/uploads >"$work/scan-yara.out" 2>&1 || { cat "$work/scan-yara.out" >&2; fail "scan"; }
grep -q 'avatar.php : *{YARA}.torvelund-webshells.PhpShell_ImageHeaderPhp' "$work/scan-yara.out" ||
  { cat "$work/scan-yara.out" >&2; fail "the vendor's YARA rules found nothing"; }
expect_file "$install_root/var/matcher-cache/yara-rules.cache" 640 torvelund
# Without a rule tag the WAF collector would store nothing: it ends with the status its unit does
# not restart. With one it creates its database and waits for a web server log, which this
# machine lacks, until it is stopped.
waf_status=0
in_root torvelund waflogs start >/dev/null 2>&1 || waf_status=$?
((waf_status == 78)) || fail "waflogs start without WAF_RULE_TAG ended with status $waf_status, not 78"
echo 'WAF_RULE_TAG=waf.example.test' >> "$root$install_root/etc/deployment.conf"
in_root timeout 5 torvelund waflogs start >/dev/null 2>&1 || true
expect_file /var/log/torvelund/waf.db

step "changing the settings, adding a signature and a YARA rule file, editing vendor's files"
sed -i 's/"email": "[^"]*"/"email": "security@example.test"/' "$root$install_root/etc/config.json"
expect_in security@example.test "$install_root/etc/config.json"
echo 'REPORT_EMAIL=security@example.test' >> "$root$install_root/etc/deployment.conf"
echo 'Local.Test.Marker-1:0:*:746f7276656c756e642d6c6f63616c' > "$root$install_root/db/custom-local.ndb"
echo 'Stale.Vendor.Signature-1:0:*:7374616c65' > "$root$install_root/db/torvelund-starter.ndb"
cat > "$work/custom-mine.yar" <<'YARA'
rule Mine { strings: $m = "torvelund-local" condition: $m }
YARA
cp "$work/custom-mine.yar" "$root$install_root/yara/custom-mine.yar"
echo 'rule Stale { condition: false }' > "$root$install_root/yara/torvelund-webshells.yar"
sed -i 's/^17 3 /30 1 /' "$root/etc/cron.d/torvelund"

step "upgrading to ${version}+upgrade1"
apt_install /tmp/packages/torvelund-upgrade.deb
[[ "$(package_version)" == "${version}+upgrade1" ]] || fail "the upgrade is not installed"
expect_in '"email": "security@example.test"' "$install_root/etc/config.json"
expect_in '^REPORT_EMAIL=security@example.test' "$install_root/etc/deployment.conf"
expect_in Local.Test.Marker-1 "$install_root/db/custom-local.ndb"
cmp -s "$repo/share/db/torvelund-starter.ndb" "$root$install_root/db/torvelund-starter.ndb" ||
  fail "the upgrade kept an outdated vendor signature file"
cmp -s "$work/custom-mine.yar" "$root$install_root/yara/custom-mine.yar" ||
  fail "the upgrade changed the administrator's YARA rule file"
expect_file "$install_root/yara/custom-mine.yar" 640 torvelund
cmp -s "$repo/share/yara/torvelund-webshells.yar" "$root$install_root/yara/torvelund-webshells.yar" ||
  fail "the upgrade kept an outdated vendor YARA rule file"
expect_file "$install_root/etc/secrets.conf" 640 torvelund
# The administrator's cron entry, kept without a question; the log is made again (the rotation's
# check above removed /var/log/torvelund).
expect_in "^30 1 \* \* \* $guard cron-scan " /etc/cron.d/torvelund
! grep -q '^17 3 ' "$root/etc/cron.d/torvelund" || fail "the upgrade wrote the cron entry again"
expect_no_dpkg_copies /etc/cron.d/torvelund
expect_file /var/log/torvelund/cron.log 640 adm
cp -a "$repo/samples/site/public_html/blog" "$root/srv/blog"  # the first copy is quarantined
in_root torvelund scan /srv/blog >"$work/scan2.out" 2>&1 || fail "scan after the upgrade"
grep -q 'Torvelund.Mailer.LeafMailer-1' "$work/scan2.out" ||
  { cat "$work/scan2.out" >&2; fail "the pattern database does not open after the upgrade"; }

step "removing the package"
in_root apt-get remove -y -qq torvelund >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get remove"; }
expect_gone "$install_root/bin/torvelund"
expect_gone /usr/bin/torvelund
for unit in "${units[@]}"; do
  expect_gone "/lib/systemd/system/$unit"
done
# The cron entry, a configuration file, stays until the purge; without the program its lines do
# nothing and print nothing (which cron would mail).
expect_in '^30 1 ' /etc/cron.d/torvelund
while read -r _ _ _ _ _ _ command; do
  out="$(in_root sh -c "$command" </dev/null 2>&1)" || true
  [[ -z "$out" ]] || fail "the cron line '$command' printed after the removal: $out"
done < <(grep '^[0-9]' "$root/etc/cron.d/torvelund")
expect_file "/root/.torvelund/reports/$scan_id.report"
(($(find "$root/home/.quarantine/scans" -name '*.restoreinfo' | wc -l) == quarantined)) ||
  fail "the quarantine lost files"
expect_file /var/log/torvelund/waf.db
expect_in '"email": "security@example.test"' "$install_root/etc/config.json"
expect_file "$install_root/db/custom-local.ndb"
expect_file "$install_root/yara/custom-mine.yar"
expect_file "$install_root/db2/malware.db"

step "purging the package"
in_root apt-get purge -y -qq torvelund >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get purge"; }
expect_gone /etc/logrotate.d/torvelund
expect_gone /etc/cron.d/torvelund
for unit in "${units[@]}"; do
  expect_gone "/etc/systemd/system/multi-user.target.wants/$unit"
done
expect_file "/root/.torvelund/reports/$scan_id.report"
expect_file /var/log/torvelund/waf.db
expect_file "$install_root/etc/config.json"
