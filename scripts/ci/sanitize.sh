#!/usr/bin/env bash
# The sanitizer stage:
#  1. the whole suite built with AddressSanitizer and UndefinedBehaviorSanitizer
#     (build-asan), every test but the Wine ones (their own stage), the
#     package test, which builds and runs a plain, uninstrumented program
#     against the installed library, and the other languages' bindings,
#     whose runtimes (mono, fpc's programs, python) are uninstrumented too:
#     ASan must be the first library of the process, so an instrumented
#     library cannot serve such a program. The renderer's tests are among
#     them (render_tests, symbols_tests: every prefix, random bytes, 10 MB
#     jobs and oversized headers, none of which may read past its buffer),
#     and the stage fails when they were not built;
#  2. the concurrency tests (both libraries') and the composer's, whose
#     receipts are composed on several threads at once, built with
#     ThreadSanitizer (build-tsan). The renderer is not among them: a render
#     shares nothing with another but constant tables;
#  3. the load tests, plain build (build-rel-valgrind), once under valgrind's
#     leak check with a smaller count (valgrind and the sanitizers do not mix).
# No report is tolerated: every sanitizer stops the process at its first
# finding, and any report file left in the log directories fails the stage
# even if a test's exit status swallowed it.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)

bash scripts/install-deps.sh
source scripts/ci/sanitizer-flags.sh
jobs=$(nproc)

# Fails when a sanitizer wrote any report into $1.
check_reports() {
  local dir=$1 what=$2
  if [ -n "$(ls -A "$dir" 2>/dev/null)" ]; then
    echo "sanitize: $what reported:"
    for f in "$dir"/*; do
      echo "---- $f"
      head -n 80 "$f"
    done
    return 1
  fi
  echo "sanitize: $what: no reports"
}

# ------------------------------------------------------ ASan + UBSan, all
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVAN_WERROR=ON \
  -DCMAKE_C_FLAGS="$ORVAN_ASAN_FLAGS" -DCMAKE_CXX_FLAGS="$ORVAN_ASAN_FLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS="$ORVAN_ASAN_LINK" \
  -DCMAKE_SHARED_LINKER_FLAGS="$ORVAN_ASAN_LINK" >/dev/null
cmake --build build-asan -j "$jobs"

# Where the renderer is not built (its fonts or zbar missing) its tests would
# vanish from the run without a word.
for t in render_tests symbols_tests; do
  [ "$(ctest --test-dir build-asan -L "^$t\$" -N | grep -c 'Test *#')" -gt 0 ] || {
    echo "sanitize: $t was not built under ASan (scripts/install-deps.sh brings what it needs)"
    exit 1
  }
done

asan_logs="$root/build-asan/sanitizer-reports"
rm -rf "$asan_logs" && mkdir -p "$asan_logs"
ASAN_OPTIONS="$ORVAN_ASAN_OPTIONS:log_path=$asan_logs/asan" \
UBSAN_OPTIONS="$ORVAN_UBSAN_OPTIONS:log_path=$asan_logs/ubsan" \
ORVAN_REQUIRE_NETNS=1 \
  ctest --test-dir build-asan -LE 'wine|package|bindings' -j "$((jobs * 2))" --output-on-failure --timeout 300 || {
    check_reports "$asan_logs" "ASan/UBSan" || true
    exit 1
  }
check_reports "$asan_logs" "ASan/UBSan"

# ------------------------------------------------- TSan, concurrency tests
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVAN_WERROR=ON \
  -DCMAKE_C_FLAGS="$ORVAN_TSAN_FLAGS" -DCMAKE_CXX_FLAGS="$ORVAN_TSAN_FLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS="$ORVAN_TSAN_LINK" \
  -DCMAKE_SHARED_LINKER_FLAGS="$ORVAN_TSAN_LINK" >/dev/null
cmake --build build-tsan -j "$jobs" --target concurrency_tests concurrency_netns_tests orvanprint_concurrency_tests composer_tests

tsan_logs="$root/build-tsan/sanitizer-reports"
rm -rf "$tsan_logs" && mkdir -p "$tsan_logs"
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$tsan_logs/tsan" \
ORVAN_REQUIRE_NETNS=1 \
  ctest --test-dir build-tsan -L 'concurrency|composer_tests' -j "$jobs" --output-on-failure --timeout 300 || {
    check_reports "$tsan_logs" "TSan" || true
    exit 1
  }
[ "$(ctest --test-dir build-tsan -L concurrency -N | grep -c 'Test *#')" -gt 0 ] || {
  echo "sanitize: no concurrency tests found for TSan"
  exit 1
}
check_reports "$tsan_logs" "TSan"

# --------------------------------------------- valgrind leak check, load
cmake -S . -B build-rel-valgrind -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVAN_WERROR=ON >/dev/null
cmake --build build-rel-valgrind -j "$jobs" --target load_tests
ORVAN_LOAD_CYCLES=500 timeout 600 valgrind --quiet --leak-check=full \
  --errors-for-leak-kinds=definite,indirect,possible --error-exitcode=1 \
  build-rel-valgrind/tests/load_tests
echo "sanitize: valgrind leak check of the load tests: clean"
