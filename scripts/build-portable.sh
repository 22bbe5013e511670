#!/usr/bin/env bash
# Builds the portable binary build-portable/torvelund: every library linked in, glibc included,
# so that it runs on other Linux distributions of the same architecture (RHEL 8 and 9 and their
# rebuilds among them) without any shared library. User and group lookups read /etc/passwd and
# /etc/group; HTTP goes through the host's curl command. Uses ccache when it is installed.
set -euo pipefail
cd "$(dirname "$0")/.."

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# The same build type and flags as the test build, so that ccache serves its objects.
cmake -S . -B build-portable -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -DWARNINGS_AS_ERRORS=ON -DTORVELUND_PORTABLE=ON "${launcher[@]}" >/dev/null
cmake --build build-portable -j"$(nproc)" --target torvelund
