#!/usr/bin/env bash
# The suite under the sanitizers, as root, after scripts/install-deps.sh --test:
#   scripts/test-sanitizers.sh          unit, end-to-end and fuzz-corpus tests under
#                                       AddressSanitizer, LeakSanitizer and UndefinedBehavior-
#                                       Sanitizer, then the unit tests under ThreadSanitizer
#   scripts/test-sanitizers.sh --unit   only the unit and fuzz-corpus tests under ASan and UBSan
# A sanitizer report fails the test: the unit tests stop at the first (-fno-sanitize-recover),
# the end-to-end harness fails the test during which the program wrote one (see conftest.py).
set -euo pipefail
cd "$(dirname "$0")/.."

whole=1
if [[ "${1:-}" == "--unit" ]]; then
  whole=0
fi

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=ON -DWARNINGS_AS_ERRORS=ON \
  -DENABLE_SANITIZER_ADDRESS=ON -DENABLE_SANITIZER_UNDEFINED_BEHAVIOR=ON >/dev/null
# The end-to-end tests also run the build's own tools (the pattern database's encryption, the
# script signer): the whole build then.
targets=(--target torvelund_unittest torvelund_fuzz_replay)
tests='^(unit|fuzz_corpus_.*)$'
if ((whole)); then
  targets=()
  tests='^(unit|e2e|fuzz_corpus_.*)$'
fi
cmake --build build-sanitize -j"$(nproc)" "${targets[@]}"
ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1 \
  UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-sanitize --output-on-failure -R "$tests"

if ((whole)); then
  # Every unit test: among them the configuration reload task, the threads of the batch scan and
  # its progress line, drawn by a thread of its own when the log is a terminal.
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=ON -DWARNINGS_AS_ERRORS=ON \
    -DENABLE_SANITIZER_THREAD=ON >/dev/null
  cmake --build build-tsan -j"$(nproc)" --target torvelund_unittest
  TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:second_deadlock_stack=1 \
    build-tsan/tests/unit/torvelund_unittest
fi
