#!/usr/bin/env bash
# The generated manual page renders through man(1) without a warning of groff's (every kind of
# warning turned on) and shows its sections and commands:  tests/check_manual.sh PAGE
set -euo pipefail
page="$1"
out="$(mktemp)"
trap 'rm -f "$out"' EXIT

warnings="$(MANWIDTH=80 man --warnings=w -l "$page" 2>&1 >"$out")"
if [[ -n "$warnings" ]]; then
  printf 'groff warns about %s:\n%s\n' "$page" "$warnings"
  exit 1
fi
for text in NAME SYNOPSIS DESCRIPTION COMMANDS "GLOBAL FLAGS" FILES "EXIT STATUS" \
            "scan-all-accounts" "update user-ui" "--files-modifed int" "/etc/cron.d/torvelund"; do
  grep -qF -- "$text" "$out" || { echo "the rendered page lacks: $text"; exit 1; }
done
echo "manual page renders cleanly: $(wc -l < "$out") lines"
