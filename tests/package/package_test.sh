#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds the consumer against it
# once through find_package and once through pkg-config, and runs both
# against the installed orvan-printer-sim on a free loopback address.
#   package_test.sh BUILD_DIR CMAKE C_COMPILER CONFIG
set -euo pipefail
build=$1 cmake=$2 cc=$3 config=${4:-}
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/build-pkg.XXXXXX")
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "package test: $*" >&2; exit 1; }

prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" ${config:+--config "$config"} >"$work/install.log" ||
  { cat "$work/install.log" >&2; fail "cmake --install failed"; }

pc=$(find "$prefix" -name orvannetprn.pc | head -n1)
config_file=$(find "$prefix" -name OrvanNetPrnConfig.cmake | head -n1)
[ -n "$pc" ] || fail "no orvannetprn.pc under the prefix"
[ -n "$config_file" ] || fail "no OrvanNetPrnConfig.cmake under the prefix"
for f in include/OrvanNetPrn.h include/OrvanPrint.h bin/orvanprn bin/orvan-printer-sim; do
  [ -e "$prefix/$f" ] || fail "$f was not installed"
done
[ -e "$(dirname "$config_file")/OrvanNetPrnConfigVersion.cmake" ] || fail "no version file beside the package"

# --- the simulator, from the prefix
"$prefix/bin/orvan-printer-sim" --address auto --ready-file "$work/ready" --print-output "$work/printed" \
  --status paper-near-end --maker1 "Package Test" --maker2 "Consumer" 2>"$work/sim.log" &
sim_pid=$!
for _ in $(seq 100); do
  [ -s "$work/ready" ] && break
  kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.log" >&2; fail "the simulator did not start"; }
  sleep 0.1
done
[ -s "$work/ready" ] || fail "the simulator wrote no ready file within 10 s"
address=$(cat "$work/ready")
expected="open=1 write=1 status=1 hex=16000300 near_end=1 paper_end=0 cover_open=0 info=1 first=Package Test second=Consumer"

# What the simulator has received once the consumer's connection is drained:
# "package consume", the line feed in place of the last character, and the NUL.
expect_printed() {
  local want=$(( $1 * 17 )) size=0
  for _ in $(seq 50); do
    size=$(stat -c %s "$work/printed")
    [ "$size" -ge "$want" ] && break
    sleep 0.1
  done
  [ "$size" -eq "$want" ] || fail "the simulator received $size bytes, not $want"
  local one
  one=$(printf 'package consume\n\0' | od -An -tx1 | tr -d ' \n')
  [ "$(od -An -tx1 -v "$work/printed" | tr -d ' \n')" = "$(printf "$one%.0s" $(seq "$1"))" ] ||
    fail "the simulator received other bytes: $(od -c "$work/printed")"
}

run_consumer() {  # how, binary, library dir or empty
  local got libs
  got=$(LD_LIBRARY_PATH=$3 "$2" "$address") || fail "$1 consumer failed"
  [ "$got" = "$expected" ] || fail "$1 consumer answered: $got (expected: $expected)"
  if command -v ldd >/dev/null; then
    # Read whole before matching: grep -q stops at its match, and under
    # pipefail the writer's broken pipe would fail a consumer that is right.
    libs=$(LD_LIBRARY_PATH=$3 ldd "$2")
    grep -q "$prefix/.*libOrvanNetPrn" <<<"$libs" ||
      fail "$1 consumer does not use the installed library: $libs"
  fi
  echo "$1: $got"
}

# --- find_package, with a version the package must accept and one it must not
"$cmake" -S "$here" -B "$work/cmake-consumer" -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DORVAN_WANT_VERSION=1.0 >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; fail "configuring the consumer with find_package failed"; }
grep -q "OrvanNetPrn 1.2.0 from $prefix" "$work/configure.log" ||
  fail "find_package did not take the package from the prefix: $(grep OrvanNetPrn "$work/configure.log")"
"$cmake" --build "$work/cmake-consumer" >"$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; fail "building the consumer with find_package failed"; }
if "$cmake" -S "$here" -B "$work/cmake-too-new" -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DORVAN_WANT_VERSION=2.0 >"$work/too-new.log" 2>&1; then
  fail "find_package(OrvanNetPrn 2.0) accepted version 1.2.0"
fi
run_consumer find_package "$work/cmake-consumer/consumer" ""
expect_printed 1
# OrvanPrint from the same package (OrvanNetPrn::OrvanPrint).
got=$("$work/cmake-consumer/print_consumer" "$address") || fail "the OrvanPrint consumer failed"
[ "$got" = "version=1.2.0 status=0 hex=16000300 flags=004 info=0 first=Package Test second=Consumer" ] ||
  fail "the OrvanPrint consumer answered: $got"
if command -v ldd >/dev/null; then
  libs=$(ldd "$work/cmake-consumer/print_consumer")
  grep -q "$prefix/.*libOrvanPrint" <<<"$libs" ||
    fail "the OrvanPrint consumer does not use the installed library: $libs"
fi
echo "find_package, OrvanPrint: $got"

# --- pkg-config
export PKG_CONFIG_PATH=$(dirname "$pc")
[ "$(pkg-config --modversion orvannetprn)" = "1.2.0" ] || fail "pkg-config reports version $(pkg-config --modversion orvannetprn)"
# shellcheck disable=SC2046
"$cc" -o "$work/pc-consumer" "$here/consumer.c" $(pkg-config --cflags orvannetprn) $(pkg-config --libs orvannetprn) ||
  fail "building the consumer with pkg-config failed"
run_consumer pkg-config "$work/pc-consumer" "$(pkg-config --variable=libdir orvannetprn)"
expect_printed 2

[ "$(pkg-config --modversion orvanprint)" = "1.2.0" ] || fail "pkg-config reports OrvanPrint's version $(pkg-config --modversion orvanprint)"
# shellcheck disable=SC2046
"$cc" -o "$work/pc-print-consumer" "$here/print_consumer.c" $(pkg-config --cflags orvanprint) $(pkg-config --libs orvanprint) ||
  fail "building the OrvanPrint consumer with pkg-config failed"
got=$(LD_LIBRARY_PATH="$(pkg-config --variable=libdir orvanprint)" "$work/pc-print-consumer" "$address") ||
  fail "the pkg-config OrvanPrint consumer failed"
[ "$got" = "version=1.2.0 status=0 hex=16000300 flags=004 info=0 first=Package Test second=Consumer" ] ||
  fail "the pkg-config OrvanPrint consumer answered: $got"
echo "pkg-config, OrvanPrint: $got"

# --- the installed tool, which finds OrvanPrint in the prefix's lib/
rc=0
out=$(env -u LD_LIBRARY_PATH "$prefix/bin/orvanprn" status "$address") || rc=$?
[ "$rc" -eq 1 ] || fail "orvanprn status exited with $rc: $out"
grep -q "^Overall  *needs attention: paper near end$" <<<"$out" || fail "orvanprn status showed: $out"
echo "orvanprn: status of a printer near its paper's end, exit 1"

# --- a clean stop
kill -TERM "$sim_pid"
rc=0
wait "$sim_pid" || rc=$?
sim_pid=
[ "$rc" -eq 0 ] || fail "the simulator exited with $rc on SIGTERM"
[ ! -e "$work/ready" ] || fail "the simulator left its ready file behind"
echo "package test passed"
