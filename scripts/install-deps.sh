#!/usr/bin/env bash
# Installs the Debian packages torvelund needs. Idempotent: apt-get skips what is present.
#   scripts/install-deps.sh          build and runtime packages
#   scripts/install-deps.sh --test   also what the test suites need
set -euo pipefail

# clamav-daemon: the product's own clamd (torvelund-clamd.service); installing it also starts
# Debian's own instance with freshclam, which the package leaves to the administrator.
runtime=(clamav clamav-daemon cron bind9-dnsutils inotify-tools curl passwd)  # also the package's Depends
build=(build-essential cmake pkg-config g++ ccache file
       libfmt-dev nlohmann-json3-dev libssl-dev
       libsqlite3-dev libvectorscan-dev libyaml-cpp-dev libre2-dev libyara-dev zlib1g-dev
       # The archives libyara's own modules need, which the portable binary links in.
       libmagic-dev libjansson-dev liblzma-dev libbz2-dev)
tests=(libgtest-dev libgmock-dev python3 python3-pytest
       zsh fish bash-completion util-linux clang-format
       apache2 libapache2-mod-security2 dnsmasq pure-ftpd
       man-db groff-base debootstrap zstd clang libclang-rt-14-dev openssl yara
       python3-cryptography python3-prometheus-client prometheus-node-exporter prometheus)

packages=("${runtime[@]}" "${build[@]}")
if [[ "${1:-}" == "--test" ]]; then
  packages+=("${tests[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
