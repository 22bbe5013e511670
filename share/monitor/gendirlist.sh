#!/bin/bash
# torvelund: writes the directories the file monitor watches into etc/monitor.txt, one a line:
# the web directories of every account of the control panel this server carries, or each
# /home/*/public_html and /var/www/html where there is none. `torvelund monitor start` runs it
# before it starts watching, so that accounts made since are watched too. Installations replace
# this script.
#
# The list is the administrator's to write instead: one without this script's first line is
# kept as it is.
set -u
root=/opt/brannok/torvelund
list="$root/etc/monitor.txt"
marker="# Written by $root/monitor/gendirlist.sh; a list without this line is kept as it is."

if [[ -e "$list" ]] && [[ "$(head -n 1 "$list")" != "$marker" ]]; then
  exit 0
fi
tmp=$(mktemp "$list.XXXXXX") || exit 1
if { printf '%s\n' "$marker"; "$root/bin/torvelund" monitor directories; } >"$tmp"; then
  chmod 0644 "$tmp" && mv -f "$tmp" "$list" && exit 0
fi
rm -f "$tmp"
exit 1
