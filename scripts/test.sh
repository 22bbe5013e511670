#!/usr/bin/env bash
# Installs what the tests need, builds, and runs the whole suite as root: unit, end-to-end and
# fuzz-corpus tests on the release build, a Release build of the program, the whole suite again
# (unit, end-to-end against a sanitized binary, fuzz corpora) under AddressSanitizer,
# LeakSanitizer and UndefinedBehaviorSanitizer, the threaded code's unit tests under
# ThreadSanitizer, and the format check. Longer fuzzing runs: scripts/fuzz.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --test

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
  -DWARNINGS_AS_ERRORS=ON >/dev/null
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure

# The build type a packager uses must build too, warnings included.
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DWARNINGS_AS_ERRORS=ON >/dev/null
cmake --build build-release -j"$(nproc)" --target torvelund

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=ON -DWARNINGS_AS_ERRORS=ON \
  -DENABLE_SANITIZER_ADDRESS=ON -DENABLE_SANITIZER_UNDEFINED_BEHAVIOR=ON >/dev/null
cmake --build build-sanitize -j"$(nproc)" --target torvelund torvelund_unittest torvelund_fuzz_replay
# A sanitizer report fails the test: the unit tests stop at the first (-fno-sanitize-recover), the
# end-to-end harness fails the test during which the program wrote one (see conftest.py).
ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1 \
  UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-sanitize --output-on-failure -R '^(unit|e2e|fuzz_corpus_.*)$'

# The configuration reload task and the threads of the batch scan, under ThreadSanitizer.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=ON -DWARNINGS_AS_ERRORS=ON \
  -DENABLE_SANITIZER_THREAD=ON >/dev/null
cmake --build build-tsan -j"$(nproc)" --target torvelund_unittest
TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:second_deadlock_stack=1 \
  build-tsan/tests/unit/torvelund_unittest \
  --gtest_filter='ConfigReload.*:ConfigStoreTest.*:EngineTest.*:BatchScan.*:ScanFromFileTest.*'

cmake --build build --target check_format
