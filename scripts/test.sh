#!/usr/bin/env bash
# Installs what the tests need, builds, and runs the whole suite as root: unit and end-to-end
# tests on the release build, a Release build of the program, the unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer, the portable binary in a bare root file
# system, and the format check.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --test

# ccache lets the portable build reuse the objects of this one.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
  -DWARNINGS_AS_ERRORS=ON -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure

# The build type a packager uses must build too, warnings included.
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DWARNINGS_AS_ERRORS=ON >/dev/null
cmake --build build-release -j"$(nproc)" --target torvelund

scripts/build-portable.sh
TORVELUND_PORTABLE_BIN=build-portable/torvelund /usr/bin/python3 -m pytest -q -p no:cacheprovider \
  tests/portable

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=ON -DWARNINGS_AS_ERRORS=ON \
  -DENABLE_SANITIZER_ADDRESS=ON -DENABLE_SANITIZER_UNDEFINED_BEHAVIOR=ON >/dev/null
cmake --build build-sanitize -j"$(nproc)" --target torvelund_unittest
ctest --test-dir build-sanitize --output-on-failure -R '^unit$'

cmake --build build --target check_format
