#!/usr/bin/env bash
# The Windows stage: builds the DLLs, orvanprn.exe, orvan-agent.exe and the
# probe with MinGW-w64 (build-win), then the Linux side of the Wine tests
# against them (build-wine), and runs those: export and import tables, the
# probe under Wine against simulators on loopback, and the installed package
# linked by MinGW, CMake and Microsoft-ABI callers that run under Wine,
# orvanprn.exe from that package against simulators in a namespace, its
# composed receipts byte for byte as the Linux library composes them and its
# pictures as the Linux renderer draws them, the signed-job checks as the
# Linux build makes them (signature_probe.exe), the agent's end-to-end
# scripts against orvan-agent.exe --console, and the agent as the Windows
# service.
# Here they must run, not skip. ORVAN_CI_WIN_BUILD, ORVAN_CI_WINE_BUILD and
# ORVAN_CI_JOBS name other build folders and a job count.
set -euo pipefail
cd "$(dirname "$0")/../.."

bash scripts/install-deps.sh
jobs=${ORVAN_CI_JOBS:-$(nproc)}
win=${ORVAN_CI_WIN_BUILD:-build-win}
wine_build=${ORVAN_CI_WINE_BUILD:-build-wine}

mkdir -p "$win" "$wine_build"
win=$(cd "$win" && pwd)
wine_build_abs=$(cd "$wine_build" && pwd)

# The renderer's glyphs are rasterised by the host's fontgen (in the Linux
# build) and compiled into the Windows build as they are.
cmake -S . -B "$wine_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVAN_WERROR=ON -DORVAN_WIN_BUILD_DIR="$win"
cmake --build "$wine_build" -j "$jobs" --target orvan_glyphs

cmake -S . -B "$win" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVAN_WERROR=ON \
  -DORVAN_HOST_GLYPHS="$wine_build_abs/tools/render/glyphs.cpp"
cmake --build "$win" -j "$jobs"
# The setup program, which the installer test runs.
cmake --build "$win" -j "$jobs" --target installer
echo "built: $win/OrvanNetPrn.dll and $win/OrvanNetPrn-$(sed -n 's/^project(OrvanNetPrn VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)-setup.exe"

# The Windows package as `cmake --install` lays it out (the package tests
# install their own copies).
rm -rf "$win/package"
cmake --install "$win" --prefix "$win/package" >/dev/null
echo "the Windows package, $win/package:"
(cd "$win/package" && find . -type f | sort)
# Its bindings are exactly the listed files: nothing a build or pip left in
# the source tree.
diff -u <(sed -n 's|^  \([a-z].*[^)]\))\{0,1\}$|\1|p' bindings/files.cmake | tr -d ')' | sort) \
  <(cd "$win/package/bindings" && find . -type f | sed 's|^\./||' | sort) ||
  { echo "the package's bindings are not bindings/files.cmake's list (above)" >&2; exit 1; }

cmake --build "$wine_build" -j "$jobs" --target wine_tests orvanprn_wine_tests signature_wine_tests orvan-printer-sim orvanprn

# Each test makes its own Wine prefix (a few seconds), so they run side by side.
# orvanprn.exe discovers inside a network namespace, which must be there too.
ORVAN_REQUIRE_WINE=1 ORVAN_REQUIRE_NETNS=1 ctest --test-dir "$wine_build" -L wine -j "$jobs" --output-on-failure --timeout 300
