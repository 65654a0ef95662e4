#!/usr/bin/env bash
# Hunts tests that fail by chance: every test binary of a build, run whole
# (one process for the whole binary, as a developer runs it), shuffled and
# repeated, in several copies at once.
#
#   scripts/soak.sh [plain|asan] [REPEAT] [COPIES] [FILTER]
#
#   plain   the build in build-soak/ (RelWithDebInfo), the default
#   asan    the build in build-soak-asan/ with the flags of the sanitizer stage
#   REPEAT  --gtest_repeat for each copy (default 20)
#   COPIES  copies of each binary running at once (default 4)
#   FILTER  a regular expression; only binaries whose names match (default all)
#
# The Wine tests are left out (they need the Windows build and have a stage of
# their own). All copies of all binaries run side by side, at most
# SOAK_PARALLEL processes at once (default: twice the cores). Logs of failed
# copies are kept in BUILD/soak-logs/. Exits 1 if any copy failed, after
# printing a summary line per binary.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

flavour=${1:-plain}
repeat=${2:-20}
copies=${3:-4}
filter=${4:-.}

bash scripts/install-deps.sh
source scripts/ci/sanitizer-flags.sh
jobs=$(nproc)

case "$flavour" in
  plain)
    build=build-soak
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVAN_WERROR=ON >/dev/null
    env_run=()
    ;;
  asan)
    build=build-soak-asan
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVAN_WERROR=ON \
      -DCMAKE_C_FLAGS="$ORVAN_ASAN_FLAGS" -DCMAKE_CXX_FLAGS="$ORVAN_ASAN_FLAGS" \
      -DCMAKE_EXE_LINKER_FLAGS="$ORVAN_ASAN_LINK" \
      -DCMAKE_SHARED_LINKER_FLAGS="$ORVAN_ASAN_LINK" >/dev/null
    env_run=(ASAN_OPTIONS="$ORVAN_ASAN_OPTIONS" UBSAN_OPTIONS="$ORVAN_UBSAN_OPTIONS")
    ;;
  *)
    echo "soak: unknown build '$flavour' (plain or asan)" >&2
    exit 2
    ;;
esac
cmake --build "$build" -j "$jobs" >/dev/null

logs="$root/$build/soak-logs"
rm -rf "$logs" && mkdir -p "$logs"

mapfile -t binaries < <(find "$build/tests" -maxdepth 1 -type f -executable -name '*_tests' |
                        sort | grep -E -- "$filter" || true)
if [ ${#binaries[@]} -eq 0 ]; then
  echo "soak: no test binary matches '$filter' in $build/tests" >&2
  exit 2
fi

parallel=${SOAK_PARALLEL:-$((jobs * 2))}
echo "soak: $flavour build, ${#binaries[@]} binaries, --gtest_repeat=$repeat, $copies copies each, up to $parallel processes at once"
export logs
run_copy() {
  local bin=$1 copy=$2 name
  name=$(basename "$bin")
  # Each copy is bounded: a hang is a failure too.
  if timeout 3600 "$bin" --gtest_shuffle --gtest_random_seed=0 --gtest_repeat="$SOAK_REPEAT" \
      >"$logs/$name.$copy.log" 2>&1; then
    rm -f "$logs/$name.$copy.log"
    echo "pass $name"
  else
    echo "FAIL $name"
  fi
}
export -f run_copy
export SOAK_REPEAT=$repeat ORVAN_REQUIRE_NETNS=1
[ ${#env_run[@]} -gt 0 ] && export "${env_run[@]}"

start=$(date +%s)
results=$(for bin in "${binaries[@]}"; do
            for c in $(seq 1 "$copies"); do printf '%s %s\n' "$bin" "$c"; done
          done | xargs -P "$parallel" -L 1 bash -c 'run_copy "$0" "$1"')
secs=$(( $(date +%s) - start ))

failed=0
for bin in "${binaries[@]}"; do
  name=$(basename "$bin")
  passed=$(grep -c "^pass $name\$" <<<"$results" || true)
  if [ "$passed" -eq "$copies" ]; then
    echo "soak: $name: $copies/$copies copies passed"
  else
    failed=1
    echo "soak: $name: $((copies - passed)) of $copies copies FAILED; logs in $logs"
    grep -h -E '^\[  FAILED  \]|Failure$|Expected|Which is|Value of' "$logs/$name".*.log | sort | uniq -c |
      sort -rn | head -20 || true
  fi
done
echo "soak: ${secs}s in all"
[ "$failed" -eq 0 ] && echo "soak: all passed"
exit "$failed"
