#!/usr/bin/env bash
# Runs one binding's test program against a small fleet of simulated
# printers, inside a network namespace of its own so that its addresses and
# broadcasts meet nobody else's (tests run side by side) and nothing leaves
# the machine.
#
#   run_binding_test.sh SIMULATOR COMMAND [ARGS...]
#
# COMMAND finds the fleet in the environment:
#   ORVAN_TEST_STATUS        "address,hex,flags ..." one entry per printer: the
#                            status reply it gives as hex, and the ten flags in
#                            the order unusual, paper end, paper near end,
#                            cover open, drawer open, cutter error, busy, feed
#                            key, recoverable, auto-recoverable (1 set, 0 clear)
#   ORVAN_TEST_PRINTER       a printer whose raw print bytes land in
#   ORVAN_TEST_PRINT_OUTPUT    this file (nothing else prints to it)
#   ORVAN_TEST_LEGACY_PRINTER / ORVAN_TEST_LEGACY_PRINT_OUTPUT  the same, a second one
#   ORVAN_TEST_RECEIPT_PRINTER / ORVAN_TEST_RECEIPT_PRINT_OUTPUT  and a third, for receipts
#   ORVAN_TEST_CHANNEL_PRINTER / ORVAN_TEST_CHANNEL_PRINT_OUTPUT  and a fourth, for a
#                            channel that asks real-time status between sends;
#                            its state is the first entry of ORVAN_TEST_STATUS
#   ORVAN_TEST_REALTIME      as ORVAN_TEST_STATUS, for printers in the same
#                            states that serve only the print port, so that
#                            real-time status queries print nothing into the
#                            files above
#   ORVAN_TEST_UNENDING_PRINTER  a printer that never closes its side of a
#                            print connection after the client's
#   ORVAN_TEST_MAKER1, ORVAN_TEST_MAKER2  the device texts of ORVAN_TEST_PRINTER
#   ORVAN_TEST_REFUSED       an address where nothing listens
#   ORVAN_TEST_BROADCAST     a broadcast address that exactly
#   ORVAN_TEST_FLEET           these printers (space-separated) answer
#   ORVAN_TEST_LEGACY_LIST   what NetGetPrinterIP lists (the 255.255.255.255 broadcast)
#   ORVAN_TEST_TMP           a scratch directory of this run
#
# Exit status: COMMAND's; 77 (skipped) when no namespace can be made, unless
# ORVAN_REQUIRE_NETNS is set, when that is a failure.
set -uo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 SIMULATOR COMMAND [ARGS...]" >&2
  exit 2
fi

if [ -z "${ORVAN_BINDINGS_IN_NETNS:-}" ]; then
  if ! unshare -rn true 2>/dev/null; then
    if [ -n "${ORVAN_REQUIRE_NETNS:-}" ]; then
      echo "no network namespace (unshare -rn failed), and ORVAN_REQUIRE_NETNS is set" >&2
      exit 1
    fi
    echo "skipped: no network namespace (unshare -rn failed)" >&2
    exit 77
  fi
  ORVAN_BINDINGS_IN_NETNS=1 exec unshare -rn bash "$0" "$@"
fi

sim=$1
shift

# The same network as the C++ namespace tests: loopback, and a veth pair that
# carries the limited broadcast, which the kernel also delivers to the
# simulators listening on 255.255.255.255 here.
if ! { ip link set lo up &&
       ip link add veth0 type veth peer name veth1 &&
       ip addr add 192.0.2.1/24 dev veth0 &&
       ip link set veth0 up && ip link set veth1 up &&
       ip route add 255.255.255.255 dev veth0; } >/dev/null 2>&1; then
  echo "ip could not set up the namespace (is iproute2 installed?)" >&2
  exit 1
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/orvan-bindings.XXXXXX") || exit 1
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$dir"
}
trap cleanup EXIT

# Four status replies that give each flag its own pattern of set and clear
# over the four printers, so that two flags mixed up cannot both pass; the
# last one also sets every bit that no flag reads.
status_table=(
  "127.0.0.10,082001,1010101010"
  "127.0.0.11,1C4806,0110011001"
  "127.0.0.12,380800A5FF00,0001111000"
  "127.0.0.13,D7F7F0,0000000111"
)
maker1="Till Works Ltd"
maker2="TW-80 Kitchen"

start_sim() {  # name address args...
  local name=$1 address=$2
  shift 2
  "$sim" --address "$address" --ready-file "$dir/$name.ready" "$@" 2>"$dir/$name.log" &
  pids+=($!)
}

for entry in "${status_table[@]}"; do
  IFS=, read -r address hex _ <<<"$entry"
  n=${address##*.}
  args=(--status-hex "$hex" --print-output "$dir/print-$n")
  case $n in
    10) args+=(--maker1 "$maker1" --maker2 "$maker2") ;;
    11 | 12) args+=(--broadcast 127.255.255.255) ;;
    13) args+=(--broadcast 255.255.255.255) ;;
  esac
  start_sim "p$n" "$address" "${args[@]}"
done

IFS=, read -r _ channel_hex _ <<<"${status_table[0]}"
start_sim p14 127.0.0.14 --status-hex "$channel_hex" --realtime-mode reply --print-output "$dir/print-14"
start_sim p15 127.0.0.15 --talk never-close --print-output "$dir/print-15"
realtime_table=()
for entry in "${status_table[@]}"; do
  IFS=, read -r address hex flags <<<"$entry"
  n=$((${address##*.} + 20))
  start_sim "p$n" "127.0.0.$n" --status-hex "$hex" --no-status --no-info
  realtime_table+=("127.0.0.$n,$hex,$flags")
done

for _ in $(seq 200); do
  ready=0
  for f in "$dir"/p1[0-5].ready "$dir"/p3[0-3].ready; do [ -s "$f" ] && ready=$((ready + 1)); done
  [ "$ready" -eq 10 ] && break
  sleep 0.05
done
if [ "$ready" -ne 10 ]; then
  echo "the simulators did not start:" >&2
  tail -n 5 "$dir"/*.log >&2
  exit 1
fi

export ORVAN_TEST_STATUS="${status_table[*]}"
export ORVAN_TEST_REALTIME="${realtime_table[*]}"
export ORVAN_TEST_PRINTER=127.0.0.10 ORVAN_TEST_PRINT_OUTPUT="$dir/print-10"
export ORVAN_TEST_LEGACY_PRINTER=127.0.0.11 ORVAN_TEST_LEGACY_PRINT_OUTPUT="$dir/print-11"
export ORVAN_TEST_RECEIPT_PRINTER=127.0.0.12 ORVAN_TEST_RECEIPT_PRINT_OUTPUT="$dir/print-12"
export ORVAN_TEST_CHANNEL_PRINTER=127.0.0.14 ORVAN_TEST_CHANNEL_PRINT_OUTPUT="$dir/print-14"
export ORVAN_TEST_UNENDING_PRINTER=127.0.0.15
export ORVAN_TEST_MAKER1="$maker1" ORVAN_TEST_MAKER2="$maker2"
export ORVAN_TEST_REFUSED=127.0.0.20
export ORVAN_TEST_BROADCAST=127.255.255.255 ORVAN_TEST_FLEET="127.0.0.11 127.0.0.12"
export ORVAN_TEST_LEGACY_LIST="127.0.0.13@"
mkdir "$dir/scratch" && export ORVAN_TEST_TMP="$dir/scratch"

"$@"
rc=$?
if [ "$rc" -ne 0 ]; then
  echo "--- simulator logs" >&2
  tail -n 20 "$dir"/*.log >&2
fi
exit "$rc"
