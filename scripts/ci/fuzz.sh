#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang (ASan + UBSan) and runs each for a
# bounded time, all side by side; any finding, crash or overrun of the time
# guard fails the stage. New inputs go to build-fuzz, never into the repo:
# the checked-in seeds in fuzz/corpus are only read.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${ORVAN_FUZZ_SECONDS:-60}
guard=$((seconds + 90))
# ORVAN_FUZZ_BUILD: another build directory, for runs beside someone else's.
dir=${ORVAN_FUZZ_BUILD:-build-fuzz}

CC=clang CXX=clang++ cmake -S . -B "$dir" -DORVAN_FUZZ=ON -DORVAN_WERROR=ON -DORVAN_BUILD_TESTS=OFF \
  -DORVAN_BUILD_TOOLS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

# harness:max_len (the longest input worth trying for each; ORVAN_FUZZ_ONLY
# names the harnesses to run, all of them when empty)
harnesses=(reply_text:1100 discovery_list:8192 status_hex:1100 status_flags:8 realtime_replies:64 strict_address:64
           receipt_json:8192 receipt_calls:4096 render:24576 sim_scan:4096 cloud_job:8192 expires:64
           job_signature:8192)
if [ -n "${ORVAN_FUZZ_ONLY:-}" ]; then
  chosen=()
  for h in "${harnesses[@]}"; do
    for only in $ORVAN_FUZZ_ONLY; do [ "${h%%:*}" = "$only" ] && chosen+=("$h"); done
  done
  [ "${#chosen[@]}" -gt 0 ] || { echo "fuzz: no harness named $ORVAN_FUZZ_ONLY"; exit 1; }
  harnesses=("${chosen[@]}")
fi
targets=()
for h in "${harnesses[@]}"; do targets+=("fuzz_${h%%:*}"); done
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
pids=()
for h in "${harnesses[@]}"; do
  name=${h%%:*}
  max_len=${h##*:}
  work="$dir/fuzz-work/$name"
  rm -rf "$work" && mkdir -p "$work/corpus" "$work/artifacts"
  dict=()
  [ -f "fuzz/$name.dict" ] && dict=(-dict="fuzz/$name.dict")
  timeout --kill-after=10 "$guard" "$dir/fuzz/fuzz_$name" "${dict[@]}" \
    -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
    "$work/corpus" "fuzz/corpus/$name" >"$work/log" 2>&1 &
  pids+=($!)
done

failed=0
i=0
for h in "${harnesses[@]}"; do
  name=${h%%:*}
  work="$dir/fuzz-work/$name"
  rc=0
  wait "${pids[$i]}" || rc=$?
  i=$((i + 1))
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/log" | grep -o '[0-9]*$' || true)
  if [ "$rc" -ne 0 ] || [ -n "$(ls -A "$work/artifacts")" ]; then
    echo "fuzz: $name FAILED (exit $rc)"
    tail -n 60 "$work/log"
    ls -l "$work/artifacts"
    failed=1
  else
    echo "fuzz: $name passed, ${runs:-?} inputs in ${seconds}s"
  fi
done
exit "$failed"
