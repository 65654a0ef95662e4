#!/usr/bin/env bash
# The library at work on one machine, with no printer and no network: a small
# fleet of simulated printers on loopback is found by broadcast, asked for
# its information and its status, and one receipt, composed from a JSON file
# with a logo, a barcode and a QR code, is printed, kept by the printer and
# drawn as a picture. Then the print queue, orvan-agent, takes the same
# receipt over HTTP for the same fleet, holds it while the first printer is
# out of paper and prints it once the paper is back.
#
#   bash scripts/demo.sh
#
# It first installs what is missing (scripts/install-deps.sh --demo) and
# builds the three programs it runs into build/ (with what `cmake --install
# build` installs besides), unless ORVAN_DEMO_BIN names
# a directory that already holds orvanprn, orvan-printer-sim and orvan-agent
# (there or in its agent/). The fleet takes 127.77.0.1 to 127.77.0.3 and the
# loopback broadcast address 127.255.255.255, the agent ORVAN_DEMO_LISTEN
# (default 127.0.0.1:8631); they are stopped when the demo ends. The first
# printer keeps and draws the jobs it receives in ORVAN_DEMO_OUT (default
# build/demo/), which outlives the demo so that its pictures can be looked
# at.
set -euo pipefail
cd "$(dirname "$0")/.."

programs=(orvanprn orvan-printer-sim orvan-agent)
if [ -n "${ORVAN_DEMO_BIN:-}" ]; then
  bin=$ORVAN_DEMO_BIN
else
  bash scripts/install-deps.sh --demo
  echo "Building ${programs[*]} into build/ (log: build/demo-build.log) ..."
  mkdir -p build
  # And whatever else `cmake --install build` installs (the libraries, and
  # orvan-dispatch where the build has it), so that it works after the demo.
  targets=("${programs[@]}" OrvanNetPrn OrvanPrint)
  built() {
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo || return 1
    local all
    all=$(cmake --build build --target help) || return 1
    if grep -qx '\.\.\. orvan-dispatch' <<<"$all"; then targets+=(orvan-dispatch); fi
    cmake --build build -j "$(nproc)" --target "${targets[@]}"
  }
  if ! built >build/demo-build.log 2>&1; then
    tail -n 40 build/demo-build.log >&2
    echo "demo: the build failed; see build/demo-build.log" >&2
    exit 1
  fi
  bin=build/tools
fi
bin=$(cd "$bin" && pwd)
orvanprn=$bin/orvanprn
sim=$bin/orvan-printer-sim
agent=$bin/agent/orvan-agent
[ -x "$agent" ] || agent=$bin/orvan-agent
for program in "$orvanprn" "$sim" "$agent"; do
  [ -x "$program" ] || { echo "demo: $program is missing" >&2; exit 1; }
done

broadcast=127.255.255.255
fleet=(127.77.0.1 127.77.0.2 127.77.0.3)
places=("Front counter" "Kitchen" "Bar")
states=(fine paper-near-end cover-open)
names=(front kitchen bar)
listen=${ORVAN_DEMO_LISTEN:-127.0.0.1:8631}
api=http://$listen

out=${ORVAN_DEMO_OUT:-build/demo}
mkdir -p "$out"
out=$(cd "$out" && pwd)
# A job of an earlier run would pass for this one's.
rm -f "$out"/job-*.bin "$out"/job-*.png "$out"/job-*.txt

work=$(mktemp -d "${TMPDIR:-/tmp}/orvan-demo.XXXXXX")
pids=()
# Every program the demo started, on every way out: each is asked to stop,
# and one that has not within 5 s is killed.
stop_all() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for _ in $(seq 100); do
    alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ "$alive" -eq 0 ] && break
    sleep 0.05
  done
  for pid in "${pids[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

section() { printf '\n== %s\n' "$*"; }
# Shows the command, then runs it.
run() {
  printf '$ orvanprn %s\n' "$*"
  "$orvanprn" "$@"
}
# Shows a command as it would be typed: words that the shell would split
# or expand are quoted.
show() {
  local line="" word
  for word in "$@"; do
    if [[ $word =~ ^[][A-Za-z0-9_./:=@,+%-]+$ ]]; then
      line+=" $word"
    else
      line+=" '$word'"
    fi
  done
  printf '$%s\n' "$line"
}
# Every request is bounded; the shown commands leave the bound out.
curl() {
  command curl --max-time 5 --show-error "$@" && return 0
  echo "demo: no answer from the agent at $listen (curl's exit status $?)" >&2
  return 1
}
# The value of KEY in a JSON answer (the agent's are one line, keys sorted):
# a string's text, or a number.
field() { sed -n 's/.*"'"$2"'":"\{0,1\}\([^",}]*\).*/\1/p' <<<"$1" | head -n 1; }

# The agent comes last, but a port that another program holds is better
# found before the demo has begun; its own start below is the last word.
if timeout 2 bash -c ": >/dev/tcp/${listen%:*}/${listen##*:}" 2>/dev/null; then
  echo "demo: cannot start the agent at $listen: it is taken (by another agent or demo perhaps?)" >&2
  exit 1
fi

section "A fleet of three simulated printers on loopback"
for i in "${!fleet[@]}"; do
  address=${fleet[$i]}
  # The first printer keeps its jobs, and its state is a file that the
  # agent's part changes.
  own=(--status "${states[$i]}")
  if [ "$i" -eq 0 ]; then
    echo "${states[$i]}" >"$work/state-$address"
    own=(--state-file "$work/state-$address" --jobs "$out" --render)
  fi
  "$sim" --address "$address" --broadcast "$broadcast" \
    --maker2 "ORV-80 ${places[$i]}" --print-output "$work/printed-$address" "${own[@]}" \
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

section "The print queue: orvan-agent on the same fleet, at $listen"
printers=()
for i in "${!fleet[@]}"; do printers+=(--printer "${names[$i]}=${fleet[$i]}"); done
agent_args=(--listen "$listen" --db "$work/agent.db" --poll 200 "${printers[@]}")
show orvan-agent "${agent_args[@]}"
"$agent" "${agent_args[@]}" >"$work/agent.out" 2>"$work/agent.log" &
pids+=($!)
for _ in $(seq 100); do
  grep -q '^orvan-agent: listening on http://' "$work/agent.out" && break
  if ! kill -0 "${pids[-1]}" 2>/dev/null; then
    if grep -q 'cannot listen' "$work/agent.log"; then
      echo "demo: cannot start the agent at $listen: it is taken (by another agent or demo perhaps?):" >&2
    else
      echo "demo: the agent did not start:" >&2
    fi
    sed 's/^/  /' "$work/agent.log" >&2
    exit 1
  fi
  sleep 0.05
done
grep '^orvan-agent: listening on http://' "$work/agent.out" ||
  { echo "demo: the agent did not say it was listening within 5 s" >&2; exit 1; }

# The fleet as /v1/printers gives it, a line for each printer (or for the
# printer NAME only): its name, address, state and status.
fleet_table() {
  sed 's/},{"address"/}\n{"address"/g' <<<"$1" | while read -r printer; do
    local name state reason flags
    name=$(field "$printer" name)
    [ -z "${2:-}" ] || [ "$name" = "$2" ] || continue
    state=$(field "$printer" state)
    reason=$(field "$printer" reason)
    flags=$(sed -n 's/.*"flags":\[\([^]]*\)\].*/\1/p' <<<"$printer" | tr -d '"' | sed 's/,/, /g')
    printf '  %-8s %-16s %-18s %s%s\n' "$name" "$(field "$printer" address)" \
      "$state${reason:+ ($reason)}" "$(field "$printer" hex)" "${flags:+ ($flags)}"
  done
}
# Asks /v1/printers until TEST holds for its answer (5 s at most), and
# shows the fleet (or the printer NAME) as it is then.
await_fleet() {
  local test=$1 name=${2:-} answer=""
  show curl -s "$api/v1/printers"
  for _ in $(seq 50); do
    answer=$(curl -s "$api/v1/printers")
    "$test" "$answer" && break
    sleep 0.1
  done
  fleet_table "$answer" "$name"
  "$test" "$answer" || { echo "demo: the agent's view of the fleet did not come within 5 s" >&2; exit 1; }
}
everyone_asked() { [[ $1 == *'"printers":['* && $1 != *'"last_answer":null'* ]]; }

echo
echo "The fleet as the agent sees it, once it has asked each printer (name, address, state, status):"
await_fleet everyone_asked

# A job's state, asked until it is STATE (10 s at most); the last answer is
# shown, and kept in job_json.
job_json=""
await_job() {
  local id=$1 state=$2
  show curl -s "$api/v1/jobs/$id"
  for _ in $(seq 100); do
    job_json=$(curl -s "$api/v1/jobs/$id")
    [ "$(field "$job_json" state)" = "$state" ] && break
    sleep 0.1
  done
  echo "$job_json"
  if [ "$(field "$job_json" state)" != "$state" ]; then
    echo "demo: job $id is not $state within 10 s" >&2
    exit 1
  fi
}

state_file=$work/state-${fleet[0]}
first_held() { [ "$(fleet_table "$1" "${names[0]}" | awk '{print $3}')" = held ]; }
section "The ${places[0],} runs out of paper, and a receipt posted to the agent waits"
printf '$ echo paper-end > %s\n' "$state_file"
echo paper-end >"$state_file"
echo "The agent sees it at its next status poll:"
await_fleet first_held "${names[0]}"
echo
echo "The receipt's logo is a file, which a receipt posted as JSON cannot name: the"
echo "agent gets the bytes that orvanprn compose wrote."
show curl -s -H 'Content-Type: application/octet-stream' --data-binary @receipt.bin "$api/v1/printers/${names[0]}/jobs"
posted=$(cd "$work" &&
  curl -s -H 'Content-Type: application/octet-stream' --data-binary @receipt.bin "$api/v1/printers/${names[0]}/jobs")
echo "$posted"
id=$(field "$posted" id)
[[ $id =~ ^[0-9]+$ ]] || { echo "demo: the agent did not take the job" >&2; exit 1; }
echo "The agent has job $id on disk. It asks the printer's status before it sends:"
await_job "$id" held
reason=$(field "$job_json" reason)
next=$out/job-0002
if [ -e "$next.bin" ]; then
  echo "demo: the printer received the job while it was out of paper" >&2
  exit 1
fi
echo "Job $id is held ($reason), and nothing reached the printer: there is no $next.bin."

section "The paper is back, and the agent prints the job by itself"
printf '$ echo fine > %s\n' "$state_file"
echo fine >"$state_file"
await_job "$id" printed
echo "Job $id is printed: the printer took its bytes and reported no fault after them."
for _ in $(seq 100); do
  [ -e "$next.bin" ] && break
  sleep 0.03
done
[ -e "$next.bin" ] || { echo "demo: the simulated printer did not keep the job as $next.bin within 3 s" >&2; exit 1; }
if ! cmp -s "$next.bin" "$receipt"; then
  echo "demo: the simulated printer kept other bytes in $next.bin than compose wrote" >&2
  exit 1
fi
if [ -s "$next.png" ]; then
  if cmp -s "$next.png" "$out/job-0001.png"; then
    same="the same picture as job-0001.png"
  else
    same="not the same picture as job-0001.png"
  fi
  echo "The simulator kept it as $next.bin, the same $want bytes as compose wrote, and drew it:"
  echo "  $next.png, $same"
else
  echo "The simulator kept it as $next.bin, the same $want bytes as compose wrote, but drew no picture:"
  sed 's/^/  /' "$next.txt"
fi
echo
echo "What the agent logged:"
sed 's/^/  /' "$work/agent.log"

section "The dashboard"
echo "The agent's dashboard is at $api/"
echo "(the fleet and each printer's jobs with their pictures, changing as the printers do)."
if [ -t 0 ]; then
  echo "Press Enter to stop the agent and the fleet (they stop by themselves in 10 minutes)."
  read -r -t 600 || true
fi
echo "Stopping the agent and the fleet."
