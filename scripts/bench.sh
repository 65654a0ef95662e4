#!/usr/bin/env bash
# Builds the benchmarks (Release, build-bench/) and runs every library/raw
# pair and the receipt composer against an npm encoder, then the agent end to
# end against direct orvan_print and its time to hold per status source,
# then the cloud path through a broker against the agents' own API, the
# time from a printer's fault to a firing alert in Prometheus, then
# the DLL's failure probe under Wine and the Windows build's agent under
# Wine against the Linux agent.
# Prints Google Benchmark's report followed by the table of ratios; keeps the
# text and the JSON of the run under build-bench/runs/.
#
#   scripts/bench.sh [--smoke] [more orvan_bench flags, e.g. --benchmark_filter=print]
#
# --smoke builds in build-bench-smoke/ and gives every benchmark one token
# pass, only to show that all of them still build and run (CI does this
# through scripts/ci/bench-smoke.sh); it checks no figure.
set -euo pipefail
cd "$(dirname "$0")/.."

smoke=0
if [ "${1:-}" = "--smoke" ]; then
  smoke=1
  shift
fi
if [ "$smoke" -eq 1 ]; then
  build=build-bench-smoke win=build-bwin-smoke
else
  build=build-bench win=build-bwin
fi

bash scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DORVAN_BUILD_BENCH=ON -DORVAN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target orvan_bench >/dev/null

mkdir -p "$build/runs"
stamp=$(date -u +%Y%m%dT%H%M%SZ)
log="$build/runs/$stamp.txt"
{
  echo "run:      $stamp ($([ "$smoke" -eq 1 ] && echo smoke || echo full))"
  echo "commit:   $(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
  echo "cpus:     $(nproc), $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
  echo "kernel:   $(uname -sr)"
  echo "compiler: $(c++ --version | head -1)"
  echo "load:     $(cut -d' ' -f1-3 /proc/loadavg)"
} | tee "$log"

# The receipt benchmark's peer: an ESC/POS encoder from npm, installed from
# bench/peer's lock file into the build directory (never the source tree),
# and again only when the lock file changes. Without node, or without the
# registry, the receipt benchmark runs alone and says why.
peer_flags=()
if command -v node >/dev/null && command -v npm >/dev/null; then
  peer="$PWD/$build/peer"
  mkdir -p "$peer"
  cp bench/peer/package.json bench/peer/package-lock.json bench/peer/compose.mjs "$peer/"
  if cmp -s "$peer/package-lock.json" "$peer/node_modules/.installed-lock" 2>/dev/null; then
    peer_flags=(--orvan_receipt_peer="$peer")
  elif (cd "$peer" && npm ci --no-audit --no-fund --loglevel=error) >"$peer/npm.log" 2>&1; then
    cp "$peer/package-lock.json" "$peer/node_modules/.installed-lock"
    peer_flags=(--orvan_receipt_peer="$peer")
  else
    echo "receipt peer skipped: npm ci failed in $peer (see npm.log there)" | tee -a "$log"
  fi
else
  echo "receipt peer skipped: it needs node and npm on the PATH" | tee -a "$log"
fi

status=0
bench_flags=(--benchmark_enable_random_interleaving=true
             --benchmark_out="$build/runs/$stamp.json" --benchmark_out_format=json "${peer_flags[@]}")
[ "$smoke" -eq 1 ] && bench_flags+=(--orvan_smoke)
if ! "$build/bench/orvan_bench" "${bench_flags[@]}" "$@" 2>&1 | tee -a "$log"; then
  status=1
fi

# Status queries past the end of the ports a bind before connect can take:
# a run of its own, so that it starts from a fresh namespace.
sustained_flags=(--orvan_sustained --benchmark_out="$build/runs/$stamp-sustained.json" --benchmark_out_format=json)
[ "$smoke" -eq 1 ] && sustained_flags+=(--orvan_smoke)
if ! "$build/bench/orvan_bench" "${sustained_flags[@]}" 2>&1 | tee -a "$log"; then
  status=1
fi

# The agent end to end against direct orvan_print from as many threads, in a
# network namespace of its own (bench/agent_bench.py).
agent_flags=(--out "$build/runs/$stamp-agent.json")
[ "$smoke" -eq 1 ] && agent_flags+=(--smoke)
if ! cmake --build "$build" -j "$jobs" --target orvan-agent orvan-printer-sim OrvanPrint >/dev/null ||
   ! /usr/bin/python3 -B bench/agent_bench.py --agent "$build/tools/agent/orvan-agent" \
       --sim "$build/tools/orvan-printer-sim" --orvanprint "$build/libOrvanPrint.so" "${agent_flags[@]}" 2>&1 |
     tee -a "$log"; then
  status=1
fi

# The time from a printer's state change to the agent's hold, for each
# status source (bench/hold_bench.py; reported only).
hold_flags=(--out "$build/runs/$stamp-hold.json")
[ "$smoke" -eq 1 ] && hold_flags+=(--smoke)
if ! /usr/bin/python3 -B bench/hold_bench.py --agent "$build/tools/agent/orvan-agent" \
     --sim "$build/tools/orvan-printer-sim" "${hold_flags[@]}" 2>&1 | tee -a "$log"; then
  status=1
fi

# Stations: a printer's fault to its first job on the backup, with
# failover_after 0 and 5 s, and a station's throughput against one
# printer's (bench/station_bench.py; a missed target is reported).
station_flags=(--out "$build/runs/$stamp-station.json")
[ "$smoke" -eq 1 ] && station_flags+=(--smoke)
if ! /usr/bin/python3 -B bench/station_bench.py --agent "$build/tools/agent/orvan-agent" \
     --sim "$build/tools/orvan-printer-sim" "${station_flags[@]}" 2>&1 | tee -a "$log"; then
  status=1
fi

# The cloud path (orvan-dispatch, a mosquitto, the agents) against the same
# jobs posted to the agents directly, its latency and its recovery from a
# broker SIGKILL, in a network namespace of its own (bench/cloud_bench.py).
cloud_flags=(--out "$build/runs/$stamp-cloud.json")
[ "$smoke" -eq 1 ] && cloud_flags+=(--smoke)
if ! cmake --build "$build" -j "$jobs" --target orvan-agent orvan-printer-sim orvan-dispatch >/dev/null ||
   ! /usr/bin/python3 -B bench/cloud_bench.py --agent "$build/tools/agent/orvan-agent" \
       --sim "$build/tools/orvan-printer-sim" --dispatch "$build/tools/dispatch/orvan-dispatch" "${cloud_flags[@]}" 2>&1 |
     tee -a "$log"; then
  status=1
fi

# Several dispatchers on one PostgreSQL against one on SQLite, and the
# takeover of a SIGKILLed one's printers (bench/dispatch_pg_bench.py).
pg_flags=(--out "$build/runs/$stamp-dispatch-pg.json")
[ "$smoke" -eq 1 ] && pg_flags+=(--smoke)
if ! /usr/bin/python3 -B bench/dispatch_pg_bench.py --agent "$build/tools/agent/orvan-agent" \
       --sim "$build/tools/orvan-printer-sim" --dispatch "$build/tools/dispatch/orvan-dispatch" "${pg_flags[@]}" 2>&1 |
     tee -a "$log"; then
  status=1
fi

# Signed jobs: the agent's cost of checking one (bench/signing_cost.cpp),
# and the cloud path signed against unsigned (bench/signing_bench.py).
signing_flags=(--out "$build/runs/$stamp-signing.json")
cost_flags=(--out "$build/runs/$stamp-signing-cost.json")
[ "$smoke" -eq 1 ] && signing_flags+=(--smoke) && cost_flags+=(--smoke)
if ! cmake --build "$build" -j "$jobs" --target orvan_signing_cost orvan-agent orvan-printer-sim orvan-dispatch \
       >/dev/null ||
   ! "$build/bench/orvan_signing_cost" "${cost_flags[@]}" 2>&1 | tee -a "$log" ||
   ! /usr/bin/python3 -B bench/signing_bench.py --agent "$build/tools/agent/orvan-agent" \
       --sim "$build/tools/orvan-printer-sim" --dispatch "$build/tools/dispatch/orvan-dispatch" "${signing_flags[@]}" \
       2>&1 | tee -a "$log"; then
  status=1
fi

# A printer's fault to a firing alert in Debian's Prometheus with the
# shipped rules, and the agent's throughput while /metrics is scraped every
# second (bench/metrics_bench.py).
metrics_flags=(--out "$build/runs/$stamp-metrics.json")
[ "$smoke" -eq 1 ] && metrics_flags+=(--smoke)
if ! /usr/bin/python3 -B bench/metrics_bench.py --agent "$build/tools/agent/orvan-agent" \
     --sim "$build/tools/orvan-printer-sim" "${metrics_flags[@]}" 2>&1 | tee -a "$log"; then
  status=1
fi

# The DLL under Wine: cross-build it in a directory of our own, build the
# probe beside it, and let orvan_bench start the simulators and run it.
if [ -f cmake/mingw-i686.cmake ] && command -v i686-w64-mingw32-gcc >/dev/null && command -v wine >/dev/null; then
  # The toolchain is read only when the directory is first configured.
  toolchain=()
  [ -f "$win/CMakeCache.txt" ] || toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake)
  cmake -S . -B "$win" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$win" -j "$jobs" --target OrvanNetPrn >/dev/null
  mkdir -p "$win/probe"
  i686-w64-mingw32-gcc -std=c11 -O2 -Wall -Wextra -Werror -o "$win/probe/orvan_wine_probe.exe" \
    bench/wine/refused_probe.c -lws2_32
  cp "$win/OrvanNetPrn.dll" "$win/probe/"
  export WINEPREFIX="$PWD/$win/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  probe_flags=(--orvan_wine_probe="$PWD/$win/probe/orvan_wine_probe.exe")
  [ "$smoke" -eq 1 ] && probe_flags+=(--orvan_smoke)
  if ! "$build/bench/orvan_bench" "${probe_flags[@]}" 2>&1 | tee -a "$log"; then
    status=1
  fi
  # Wine's server lingers a few seconds after its last client; wait for it
  # so that nothing of this run outlives the script.
  timeout 60 wineserver -w || true

  # The Windows build's agent under Wine against the Linux agent, on the
  # same jobs and simulators (reported only; bench/agent_bench.py
  # --wine-agent). Its libraries come from the Debian sources that
  # install-deps fetched.
  wine_agent_flags=(--out "$build/runs/$stamp-agent-wine.json" --wine-prefix "$PWD/$win/agent-bench-prefix")
  [ "$smoke" -eq 1 ] && wine_agent_flags+=(--smoke)
  if ! cmake --build "$win" -j "$jobs" --target orvan-agent >/dev/null ||
     ! /usr/bin/python3 -B bench/agent_bench.py --agent "$build/tools/agent/orvan-agent" \
         --sim "$build/tools/orvan-printer-sim" --wine-agent "$PWD/$win/orvan-agent.exe" "${wine_agent_flags[@]}" 2>&1 |
       tee -a "$log"; then
    status=1
  fi
  rm -rf "$win/agent-bench-prefix"
else
  echo "Windows probe skipped: needs cmake/mingw-i686.cmake, i686-w64-mingw32-gcc and wine" | tee -a "$log"
fi

echo "kept: $log and $build/runs/$stamp.json"
exit "$status"
