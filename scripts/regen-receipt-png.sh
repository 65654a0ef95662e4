#!/usr/bin/env bash
# Draws docs/receipt.png, the README's picture, afresh: examples/receipt.json
# composed by `orvanprn compose` and drawn by `orvanprn render`, as a printer
# given those bytes would print them. The test ReadmePicture (in
# orvanprn_render_tests) fails while the committed picture is another; run
# this after a change to the composer, the renderer or the example, look at
# the picture, and commit it.
#
#   bash scripts/regen-receipt-png.sh [BUILD_DIR]
#
# BUILD_DIR (default build/) must hold a build with the renderer
# (scripts/install-deps.sh brings its fonts and libraries); the programs are
# built there first.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target orvanprn -j "$(nproc)" >/dev/null
orvanprn=$build/tools/orvanprn

work=$(mktemp -d "${TMPDIR:-/tmp}/orvan-receipt-png.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$orvanprn" compose examples/receipt.json -o "$work/receipt.bin"
# Written beside its place and renamed there, so that a failed render leaves
# the old picture whole.
"$orvanprn" render "$work/receipt.bin" -o docs/.receipt.png.tmp || { rm -f docs/.receipt.png.tmp; exit 1; }
mv docs/.receipt.png.tmp docs/receipt.png
echo "docs/receipt.png: the page of examples/receipt.json ($(stat -c %s docs/receipt.png) bytes)"
