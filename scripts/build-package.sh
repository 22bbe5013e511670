#!/usr/bin/env bash
# Builds the Debian package, a Release build with the flags Debian's packaging passes
# (dpkg-buildflags: fortification, stack protector, format checks, -O2 -g, relro and now):
#   scripts/build-package.sh [BUILD_DIR [CMAKE_OPTION...]]   (BUILD_DIR default build-package)
# Prints the package's path on standard output (the build's progress goes to standard error).
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build-package}"
shift $(($# > 0 ? 1 : 0))

# Every hardening option (bind now included) unless the caller chose.
export DEB_BUILD_MAINT_OPTIONS="${DEB_BUILD_MAINT_OPTIONS:-hardening=+all}"
# CMake reads no CPPFLAGS: the preprocessor's flags go with the compiler's, as Debian's CMake
# helper passes them.
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags="$(dpkg-buildflags --get LDFLAGS)"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)" >&2
(cd "$dir" && cpack -G DEB) | sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p'
