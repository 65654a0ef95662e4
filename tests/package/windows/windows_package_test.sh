#!/usr/bin/env bash
# The installed Windows package as its users get it: installs the MinGW build
# into a temporary prefix, builds one caller against it and runs that caller
# under Wine (a prefix of its own) against orvan-printer-sim on a free
# loopback address; then checks what the caller reports, what its import
# table asks the DLLs for, and the bytes the printer received, a composed
# receipt among them.
#   windows_package_test.sh CALLER WIN_BUILD_DIR SIM CMAKE
# CALLER: mingw  caller.c, MinGW gcc, -lOrvanNetPrn -lOrvanPrint
#         cmake  caller.c, a MinGW CMake project with find_package(OrvanNetPrn)
#         msvc   caller_nocrt.c, clang-cl for i686-pc-windows-msvc and
#                lld-link against the .lib files, no C runtime
# It runs in a user and network namespace of its own, so that its discovery
# broadcast on loopback reaches its own simulator only, and no other test's
# broadcast reaches that simulator.
# Exits 77 (skipped) when a tool or the namespace is missing, unless
# ORVAN_REQUIRE_WINE is set.
set -euo pipefail
caller=$1 win_build=$2 sim=$3 cmake=$4
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)

fail() {
  echo "windows package test ($caller): $*" >&2
  # What the printer and the program said, for a failure seen only once.
  local log
  for log in "${work:-}/sim.log" "${work:-}/err.log"; do
    [ -s "$log" ] && { echo "--- $(basename "$log")"; tail -n 30 "$log"; } >&2
  done
  exit 1
}
skip() {
  [ -z "${ORVAN_REQUIRE_WINE:-}" ] || fail "$*"
  echo "windows package test ($caller): skipped: $*" >&2
  exit 77
}

if [ -z "${ORVAN_PACKAGE_TEST_NETNS:-}" ]; then
  unshare -rn true 2>/dev/null || skip "cannot make a network namespace (unshare -rn)"
  exec env ORVAN_PACKAGE_TEST_NETNS=1 unshare -rn bash "$0" "$@"
fi
ip link set lo up || fail "cannot bring up loopback in the namespace"
tool() {  # first of the names on PATH
  local name
  for name in "$@"; do
    if command -v "$name" >/dev/null; then command -v "$name"; return; fi
  done
  skip "none of $* is installed"
}

[ -f "$win_build/OrvanNetPrn.dll" ] || skip "no MinGW build with OrvanNetPrn.dll in '$win_build'"
[ -x "$sim" ] || skip "no simulator at '$sim'"
wine=$(tool wine)
wineserver=$(tool wineserver)
objdump=$(tool i686-w64-mingw32-objdump)
case $caller in
  mingw) cc=$(tool i686-w64-mingw32-gcc-posix i686-w64-mingw32-gcc) ;;
  cmake) ;;
  msvc)
    clang_cl=$(tool clang-cl clang-cl-14)
    lld_link=$(tool lld-link lld-link-14)
    dlltool=$(tool llvm-dlltool llvm-dlltool-14)
    ;;
  *) fail "unknown caller '$caller'" ;;
esac

work=$(mktemp -d "${TMPDIR:-/tmp}/orvan-winpkg.XXXXXX")
export WINEPREFIX=$work/wine WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
sim_pid=
server=
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  [ -z "$server" ] || timeout 60 "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# --- the package
prefix=$work/prefix
"$cmake" --install "$win_build" --prefix "$prefix" >"$work/install.log" ||
  { cat "$work/install.log" >&2; fail "cmake --install failed"; }
echo "installed:"
(cd "$prefix" && find . -type f | sort | sed 's|^\./|  |')
for f in bin/OrvanNetPrn.dll bin/OrvanPrint.dll include/OrvanNetPrn.h include/OrvanPrint.h include/OrvanReceipt.h \
         lib/libOrvanNetPrn.dll.a lib/libOrvanPrint.dll.a lib/OrvanNetPrn.lib lib/OrvanPrint.lib \
         lib/OrvanNetPrn.def lib/OrvanPrint.def lib/cmake/OrvanNetPrn/OrvanNetPrnConfig.cmake; do
  [ -f "$prefix/$f" ] || fail "$f was not installed"
done
# The plain-name .def that used to lie beside the header links nothing.
[ -z "$(find "$prefix/include" -name '*.def')" ] || fail "a .def lies beside the headers"

# --- the caller
exe=$work/caller.exe
case $caller in
  mingw)
    "$cc" -std=c99 -Wall -Wextra -Werror -o "$exe" "$here/caller.c" -I"$prefix/include" \
      -L"$prefix/lib" -lOrvanNetPrn -lOrvanPrint 2>"$work/build.log" ||
      { cat "$work/build.log" >&2; fail "building caller.c with -lOrvanNetPrn -lOrvanPrint failed"; }
    ;;
  cmake)
    # A cross toolchain that searches its own root only does not look in
    # CMAKE_PREFIX_PATH; the package's folder, given directly, it takes.
    "$cmake" -S "$here" -B "$work/consumer" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" \
      -DOrvanNetPrn_DIR="$prefix/lib/cmake/OrvanNetPrn" >"$work/configure.log" 2>&1 ||
      { cat "$work/configure.log" >&2; fail "configuring the find_package project failed"; }
    grep -q "OrvanNetPrn 1.2.0 from $prefix/lib/cmake/OrvanNetPrn" "$work/configure.log" ||
      fail "find_package did not take the package from the prefix: $(grep OrvanNetPrn "$work/configure.log")"
    "$cmake" --build "$work/consumer" >"$work/build.log" 2>&1 ||
      { cat "$work/build.log" >&2; fail "building the find_package project failed"; }
    want="$prefix/lib/libOrvanNetPrn.dll.a
$prefix/lib/libOrvanPrint.dll.a"
    [ "$(cat "$work/consumer/linked.txt")" = "$want" ] ||
      fail "the imported targets link $(cat "$work/consumer/linked.txt"), not the package's import libraries"
    cp "$work/consumer/caller.exe" "$exe"
    ;;
  msvc)
    "$dlltool" -m i386 -k -d "$here/kernel32.def" -l "$work/kernel32.lib"
    # After --, a path that starts with / is a file, not an option.
    "$clang_cl" --target=i686-pc-windows-msvc /nologo /c /W4 /WX /O1 /GS- /Zl -I"$prefix/include" \
      /Fo"$work/caller_nocrt.obj" -- "$here/caller_nocrt.c" >"$work/build.log" 2>&1 ||
      { cat "$work/build.log" >&2; fail "clang-cl failed"; }
    "$lld_link" /nologo /NODEFAULTLIB /ENTRY:caller_entry /SUBSYSTEM:CONSOLE "/OUT:$exe" \
      "$work/caller_nocrt.obj" "$prefix/lib/OrvanNetPrn.lib" "$prefix/lib/OrvanPrint.lib" \
      "$work/kernel32.lib" >>"$work/build.log" 2>&1 ||
      { cat "$work/build.log" >&2; fail "lld-link against OrvanNetPrn.lib and OrvanPrint.lib failed"; }
    ;;
esac

# What the program asks each DLL for: every export by its plain name.
"$objdump" -p "$exe" >"$work/imports.txt"
imported() {  # the names imported from DLL $1, sorted
  awk -v dll="$1" '
    /DLL Name:/ { name = $3; inside = (tolower(name) == tolower(dll)); next }
    inside && /^\t[0-9a-f]+\t/ { print $NF }
    inside && /^$/ { inside = 0 }' "$work/imports.txt" | sort
}
netprn_names=$(printf '%s\n' KasoNetWriteOpen KasoNetWrite KasoNetWriteClose KasoNetGetStatus \
  IsSingularity IsPaperEnd IsPaperNearEnd IsCoverOpen IsCashdrawerOpen IsCuterError PrinterBusy \
  RunFeedKey ExistRestoreError ExistAutoRestoreError GetManufacturerInfo NetGetPrinterIP | sort)
[ "$(imported OrvanNetPrn.dll)" = "$netprn_names" ] ||
  fail "imports from OrvanNetPrn.dll: $(imported OrvanNetPrn.dll | tr '\n' ' ')"
# Both callers call every function of OrvanPrint.h and OrvanReceipt.h.
print_names=$(printf '%s\n' orvan_error_text orvan_version orvan_open orvan_send orvan_close \
  orvan_print orvan_status orvan_realtime_status orvan_channel_status orvan_info orvan_discover \
  orvan_receipt_new orvan_receipt_free orvan_receipt_error orvan_receipt_encoding orvan_receipt_style \
  orvan_receipt_size orvan_receipt_align orvan_receipt_text orvan_receipt_line orvan_receipt_rule \
  orvan_receipt_feed orvan_receipt_barcode orvan_receipt_qr orvan_receipt_image orvan_receipt_cut \
  orvan_receipt_drawer orvan_receipt_raw orvan_receipt_bytes orvan_receipt_unmapped \
  orvan_receipt_from_json | sort)
[ "$(imported OrvanPrint.dll)" = "$print_names" ] ||
  fail "imports from OrvanPrint.dll: $(imported OrvanPrint.dll | tr '\n' ' ') (want: $(echo $print_names))"
def_names=$(awk '/^EXPORTS/ { on = 1; next } on && NF { sub(/@.*/, "", $1); print $1 }' \
  "$prefix/lib/OrvanPrint.def" | sort)
[ "$def_names" = "$print_names" ] || fail "the installed OrvanPrint.def names $(echo $def_names)"
if [ "$caller" = msvc ]; then
  dlls=$(grep 'DLL Name:' "$work/imports.txt" | awk '{ print tolower($3) }' | sort | tr '\n' ' ')
  [ "$dlls" = "kernel32.dll orvannetprn.dll orvanprint.dll " ] || fail "the no-runtime caller imports from $dlls"
fi

# --- the printer
"$sim" --address auto --ready-file "$work/ready" --print-output "$work/printed" --realtime-mode reply \
  --status-hex 3A280199 --maker1 "Orvan Win Test" --maker2 "Wine Caller" \
  --broadcast 127.255.255.255 2>"$work/sim.log" &
sim_pid=$!
for _ in $(seq 100); do
  [ -s "$work/ready" ] && break
  kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.log" >&2; fail "the simulator did not start"; }
  sleep 0.1
done
[ -s "$work/ready" ] || fail "the simulator wrote no ready file within 10 s"
address=$(cat "$work/ready")

# --- under Wine, the DLLs found on WINEPATH in the installed bin/
mkdir -p "$WINEPREFIX"
"$wineserver" -p
server=1
timeout 240 "$wine" wineboot -i >"$work/wineboot.log" 2>&1 ||
  { tail -n 20 "$work/wineboot.log" >&2; fail "could not make a Wine prefix"; }
rc=0
WINEPATH="Z:${prefix//\//\\}\\bin" timeout 90 "$wine" "$exe" "$address" 127.255.255.255 \
  >"$work/out.raw" 2>"$work/err.log" || rc=$?
tr -d '\r' <"$work/out.raw" >"$work/out.txt"
[ "$rc" -eq 0 ] || fail "the caller exited with $rc: $(cat "$work/out.txt" "$work/err.log")"

# The status reply 3A 28 01 99 sets, in OrvanStatus's bit order: near end,
# cover open, drawer open (bit 2 of byte 0 clear), cutter error, busy and
# recoverable error; the unusual flag is clear (bit 4 of byte 0 set). Asked
# over the print port, the same state is the four replies 1A 16 1E 1E.
# The callers' receipt on 384 dots, worked out from the commands and the
# code pages. Each setting is sent just before the first character it
# changes, the code page (ESC t) and Chinese mode (FS &, FS .) only before a
# character that needs them.
spaces=$(printf '20%.0s' $(seq 24))
rule=$(printf '3D%.0s' $(seq 32))
receipt=1B40
receipt+=1B45011D21101B61014361661B7413820A # Café: bold, 2 x 1, centred; é is 82 in 858 (ESC t 19)
receipt+=1B45001D21001B6100546561${spaces}322E3530D50A # Tea and 2.50€ on 32 cells; € is D5
receipt+=${rule}0A                          # 32 of = fill 384 dots
receipt+=1B6401                             # ESC d 1
receipt+=1D68321D77021D48001D6B44083936333835303734 # EAN-8, no text, with its check digit 4
receipt+=1D286B0400314132001D286B03003143041D286B0300314530 # QR model 2, module 4, level L
receipt+=1D286B0700315030313034321D286B0300315130 # its data, then print
receipt+=1D76300002000200FF00AAAA           # GS v 0: 2 bytes x 2 rows, black below 128
receipt+=1C26D6D0206F6B0A                   # 中 ok: Chinese mode, 中 is D6D0
receipt+=1C2E1B741184A0203F0A               # Да 中 in 866: out of Chinese mode, ESC t 17, Д 84, а A0, 中 as ?
receipt+=1D564200                           # partial cut, fed to the cutter
receipt+=1B70013333                         # pin 5, 101 ms as 51 units of 2 ms, on and off
receipt+=000AFF                             # the raw bytes

cat >"$work/expected.txt" <<EOF
legacy.open=1
legacy.write=1
legacy.write.text=77696E206C656761630A00
legacy.close=1
legacy.status=1
legacy.hex=3A280199
legacy.flags=0011111010
legacy.info=1
legacy.first=Orvan Win Test
legacy.second=Wine Caller
legacy.discover.null=-1
orvan.version=1.2.0
orvan.error.refused=connection refused
orvan.open=0
orvan.send=0
orvan.channel.status=0
orvan.channel.hex=1A161E1E
orvan.send.empty=0
orvan.close=0
orvan.status=0
orvan.hex=3A280199
orvan.size=4
orvan.flags=0011111010
orvan.realtime=0
orvan.realtime.hex=1A161E1E
orvan.realtime.flags=0011111010
orvan.realtime.unrecoverable=0
orvan.print=0
orvan.info=0
orvan.first=Orvan Win Test
orvan.second=Wine Ca
orvan.discover.bad=2
orvan.discover=0
orvan.discover.self=1
orvan.discover.some=1
receipt.new.bad=1
receipt.encoding=0
receipt.style=0
receipt.size.bad=1
receipt.size.why=character size is 1 to 8 in each direction, not 9 x 1
receipt.size=0
receipt.size.after=
receipt.align=0
receipt.text=0
receipt.line=0
receipt.rule=0
receipt.feed=0
receipt.barcode=0
receipt.qr=0
receipt.image=0
receipt.unmapped=1
receipt.cut=0
receipt.drawer=0
receipt.raw=0
receipt.bytes=$receipt
receipt.print=0
receipt.json=0
receipt.json.bytes=1B401B450148690A1D564100
receipt.json.error=
receipt.json.bad=1
receipt.json.bad.null=1
receipt.json.bad.error=elements[0].fee
EOF
diff -u "$work/expected.txt" "$work/out.txt" >&2 || fail "the caller reported other results (above)"

# On the wire, one connection each: KasoNetWrite's line with its line feed
# and NUL, orvan_send's bytes exactly and the real-time status query after
# them, orvan_realtime_status's query, orvan_print's, and the receipt's. The
# simulator serves each connection on a thread of its own and writes what
# it reads as it reads it, so a busy machine may have it write a later
# connection's few bytes before an earlier one's: any order of the blocks is
# right, nothing else.
hex() { printf "$1" | od -An -tx1 -v | tr -d ' \n'; }
legacy=$(hex 'win legac\n\0') exact=$(hex '\0\033@exact\0') cut=$(hex '\035V\0')
query=$(hex '\020\004\001\020\004\002\020\004\003\020\004\004')
receipt_hex=$(echo "$receipt" | tr 'A-F' 'a-f')
# Whether $1 is the blocks after it, one after another in some order.
in_some_order() {
  local rest=$1 i
  shift
  [ $# -gt 0 ] || { [ -z "$rest" ]; return; }
  for ((i = 1; i <= $#; i++)); do
    [ "${rest#"${!i}"}" != "$rest" ] || continue
    in_some_order "${rest#"${!i}"}" "${@:1:i-1}" "${@:i+1}" && return 0
  done
  return 1
}
want=$legacy$exact$query$query$cut$receipt_hex
for _ in $(seq 50); do
  [ "$(stat -c %s "$work/printed")" -ge $(( ${#want} / 2 )) ] && break
  sleep 0.1
done
got=$(od -An -tx1 -v "$work/printed" | tr -d ' \n')
# The channel's bytes and its query are two blocks: each is read as it comes.
in_some_order "$got" "$legacy" "$exact" "$query" "$query" "$cut" "$receipt_hex" ||
  fail "the printer received $got, not the five connections' $legacy, $exact $query, $query, $cut and $receipt_hex"

kill -TERM "$sim_pid"
wait "$sim_pid" || fail "the simulator exited with $? on SIGTERM"
sim_pid=
echo "windows package test ($caller) passed:"
sed 's/^/  /' "$work/out.txt"
