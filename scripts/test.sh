#!/usr/bin/env bash
# Installs what the tests need, builds, and runs the whole suite as root: unit and end-to-end
# tests on the release build, the Debian package (a Release build) and its installation test,
# the portable binary in a bare root file system, the unit tests again under AddressSanitizer
# and UndefinedBehaviorSanitizer, and the format check.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --test

# ccache lets the portable build reuse the objects of this one.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
  -DWARNINGS_AS_ERRORS=ON -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure

# The build type a packager uses, with the flags Debian's packaging passes, must build too,
# warnings included; it is the Debian package, installed, upgraded and removed on a fresh
# Debian 12 root (the root and apt's downloads are kept under /var/tmp between runs).
deb="$(scripts/build-package.sh build-release -DWARNINGS_AS_ERRORS=ON)"
scripts/test-package.sh "$deb"

scripts/build-portable.sh
TORVELUND_PORTABLE_BIN=build-portable/torvelund /usr/bin/python3 -m pytest -q -p no:cacheprovider \
  tests/portable

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=ON -DWARNINGS_AS_ERRORS=ON \
  -DENABLE_SANITIZER_ADDRESS=ON -DENABLE_SANITIZER_UNDEFINED_BEHAVIOR=ON >/dev/null
cmake --build build-sanitize -j"$(nproc)" --target torvelund_unittest
ctest --test-dir build-sanitize --output-on-failure -R '^unit$'

cmake --build build --target check_format
