#!/usr/bin/env bash
# The Windows stage: builds OrvanNetPrn.dll and its probe with MinGW-w64
# (build-win), then the Linux side of the Wine tests against them
# (build-wine), and runs those: export and import tables, and the probe
# under Wine against simulators on loopback. Here they must run, not skip.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)

bash scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVAN_WERROR=ON
cmake --build build-win -j "$jobs"
echo "built: $root/build-win/OrvanNetPrn.dll"

cmake -S . -B build-wine -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVAN_WERROR=ON -DORVAN_WIN_BUILD_DIR="$root/build-win"
cmake --build build-wine -j "$jobs" --target wine_tests

# Each test makes its own Wine prefix (a few seconds), so they run side by side.
ORVAN_REQUIRE_WINE=1 ctest --test-dir build-wine -L wine -j "$jobs" --output-on-failure --timeout 300
