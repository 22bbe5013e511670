#!/usr/bin/env bash
# Installs what the tests need, builds, and runs the whole suite as root: unit, end-to-end and
# fuzz-corpus tests on the release build, the Debian package (a Release build) and its
# installation test, the portable binary in a bare root file system, the unit tests and fuzz
# corpora again under AddressSanitizer and UndefinedBehaviorSanitizer, and the format check.
# The end-to-end tests under the sanitizers and the threaded code under ThreadSanitizer:
# scripts/test-sanitizers.sh. Longer fuzzing runs: scripts/fuzz.sh.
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

scripts/test-sanitizers.sh --unit

cmake --build build --target check_format
