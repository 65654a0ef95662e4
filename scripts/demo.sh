#!/usr/bin/env bash
# The library at work on one machine, with no printer and no network: a small
# fleet of simulated printers on loopback is found by broadcast, asked for
# its information and its status, and one receipt, composed from a JSON file
# with a logo, a barcode and a QR code, is printed, kept by the printer and
# drawn as a picture.
#
#   bash scripts/demo.sh
#
# It first builds everything into build/ (the build scripts/test.sh uses),
# unless ORVAN_DEMO_BIN names a directory that already holds orvanprn and
# orvan-printer-sim. The fleet takes 127.77.0.1 to 127.77.0.3 and the loopback
# broadcast address 127.255.255.255; it is stopped when the demo ends. The
# first printer keeps and draws the jobs it receives in ORVAN_DEMO_OUT
# (default build/demo/), which outlives the demo so that its picture can be
# looked at.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -n "${ORVAN_DEMO_BIN:-}" ]; then
  bin=$ORVAN_DEMO_BIN
else
  bash scripts/install-deps.sh
  echo "Building into build/ (log: build/demo-build.log) ..."
  mkdir -p build
  if ! { cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build build -j "$(nproc)"; } \
      >build/demo-build.log 2>&1; then
    tail -n 40 build/demo-build.log >&2
    echo "demo: the build failed; see build/demo-build.log" >&2
    exit 1
  fi
  bin=build/tools
fi
bin=$(cd "$bin" && pwd)
orvanprn=$bin/orvanprn
sim=$bin/orvan-printer-sim
for program in "$orvanprn" "$sim"; do
  [ -x "$program" ] || { echo "demo: $program is missing" >&2; exit 1; }
done

broadcast=127.255.255.255
fleet=(127.77.0.1 127.77.0.2 127.77.0.3)
places=("Front counter" "Kitchen" "Bar")
states=(fine paper-near-end cover-open)

out=${ORVAN_DEMO_OUT:-build/demo}
mkdir -p "$out"
out=$(cd "$out" && pwd)
# A job of an earlier run would pass for this one's.
rm -f "$out"/job-*.bin "$out"/job-*.png "$out"/job-*.txt

work=$(mktemp -d "${TMPDIR:-/tmp}/orvan-demo.XXXXXX")
pids=()
stop_fleet() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap stop_fleet EXIT
trap 'exit 130' INT TERM

section() { printf '\n== %s\n' "$*"; }
# Shows the command, then runs it.
run() {
  printf '$ orvanprn %s\n' "$*"
  "$orvanprn" "$@"
}

section "A fleet of three simulated printers on loopback"
for i in "${!fleet[@]}"; do
  address=${fleet[$i]}
  keep=()
  [ "$i" -eq 0 ] && keep=(--jobs "$out" --render)
  "$sim" --address "$address" --broadcast "$broadcast" --status "${states[$i]}" \
    --maker2 "ORV-80 ${places[$i]}" --print-output "$work/printed-$address" "${keep[@]}" \
    --ready-file "$work/ready-$address" 2>"$work/log-$address" &
  pids+=($!)
done
for i in "${!fleet[@]}"; do
  address=${fleet[$i]}
  for _ in $(seq 100); do
    [ -s "$work/ready-$address" ] && break
    if ! kill -0 "${pids[$i]}" 2>/dev/null; then
      echo "demo: cannot start the simulated printer at $address (is it taken, by another demo perhaps?):" >&2
      sed 's/^/  /' "$work/log-$address" >&2
      exit 1
    fi
    sleep 0.05
  done
  [ -s "$work/ready-$address" ] || { echo "demo: the simulated printer at $address did not start within 5 s" >&2; exit 1; }
  printf '  %-11s  ORV-80 %-13s  status: %s\n' "$address" "${places[$i]}" "${states[$i]}"
done

section "Discovery: one broadcast to $broadcast, then 3 s of listening for replies"
run discover --broadcast "$broadcast"

section "Device information of each printer"
for address in "${fleet[@]}"; do
  run info "$address"
done

section "A receipt composed from examples/receipt.json and printed on ${fleet[0]}"
cp examples/receipt.json examples/logo.png "$work/"
sed 's/^/  /' "$work/receipt.json"
echo
(cd "$work" && run compose receipt.json -o receipt.bin)
(cd "$work" && run print "${fleet[0]}" --receipt receipt.json)
receipt=$work/receipt.bin
printed=$work/printed-${fleet[0]}
want=$(stat -c %s "$receipt")
for _ in $(seq 100); do
  [ "$(stat -c %s "$printed")" -ge "$want" ] && break
  sleep 0.03
done
if cmp -s "$receipt" "$printed"; then
  echo "The simulated printer received $want bytes of ESC/POS, the same as compose wrote."
else
  echo "demo: the simulated printer received other bytes than compose wrote:" >&2
  cmp "$receipt" "$printed" >&2 || true
  exit 1
fi
echo "Its first bytes: $(od -A n -t x1 -N 16 "$printed" | tr -s ' ')..."

section "The receipt as the printer at ${fleet[0]} printed it"
# The simulator renames the job into place once the connection has ended,
# after its picture and text; the print above ended it already, but the
# simulator may not have seen the end yet.
job=$out/job-0001.bin
for _ in $(seq 100); do
  [ -e "$job" ] && break
  sleep 0.03
done
[ -e "$job" ] || { echo "demo: the simulated printer did not keep the job as $job within 3 s" >&2; exit 1; }
if [ -s "$out/job-0001.png" ]; then
  # Width and height are the PNG header's two big-endian words after "IHDR".
  read -r width height < <(od -A n -t u1 -j 16 -N 8 "$out/job-0001.png" |
    awk '{print $1*16777216 + $2*65536 + $3*256 + $4, $5*16777216 + $6*65536 + $7*256 + $8}')
  same=""
  cmp -s "$out/job-0001.png" docs/receipt.png && same=", the README's docs/receipt.png"
  echo "The simulator kept the job as $job and drew it:"
  echo "  $out/job-0001.png ($width x $height dots$same)"
  echo "Its text, as orvanprn render draws it from the kept job:"
  (cd "$out" && run render job-0001.bin --text)
else
  # A build without the renderer (its fonts or libraries missing).
  echo "The simulator kept the job as $job but drew no picture:"
  sed 's/^/  /' "$out/job-0001.txt"
fi

section "Status of each printer (exit status 0: fine, 1: needs attention)"
for address in "${fleet[@]}"; do
  rc=0
  run status "$address" || rc=$?
  echo "(exit status $rc)"
  [ "$rc" -le 1 ] || { echo "demo: no status from $address" >&2; exit 1; }
  echo
done

section "What the printer at ${fleet[0]} logged"
sed 's/^/  /' "$work/log-${fleet[0]}"
