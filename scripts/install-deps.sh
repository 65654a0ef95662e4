#!/usr/bin/env bash
# Installs what the build and the tests need, when it is missing (Debian).
#
#   bash scripts/install-deps.sh          everything: the build, every test, CI
#   bash scripts/install-deps.sh --demo   only what scripts/demo.sh builds and
#                                         runs (orvanprn, orvan-printer-sim with
#                                         its renderer, orvan-agent, curl)
set -euo pipefail

demo=0
case "${1:-}" in
  "") ;;
  --demo) demo=1 ;;
  *) echo "usage: install-deps.sh [--demo]" >&2; exit 2 ;;
esac

# The three programs: the compiler and CMake; the header-only libraries of
# the top level; the renderer's libraries and the fonts its glyphs are
# rasterised from; the agent's SQLite and HTTP server; curl, which the demo
# talks to the agent with.
demo_need=(cmake g++ make pkg-config
           libcli11-dev nlohmann-json3-dev libstb-dev
           libfreetype-dev libpng-dev libqrencode-dev xfonts-terminus fonts-noto-cjk fonts-dejavu-core
           libsqlite3-dev libcpp-httplib-dev curl)
# The tests, the sanitizer and fuzz builds, the Windows build under Wine, the
# benchmarks and the bindings.
test_need=(libgtest-dev libgmock-dev libbenchmark-dev
           iproute2 util-linux valgrind clang libclang-rt-14-dev
           g++-mingw-w64-i686 binutils-mingw-w64-i686
           locales python3-pil
           clang-14 lld-14 llvm-14
           zbar-tools libzbar-dev tesseract-ocr tesseract-ocr-eng
           sqlite3 chromium chromium-driver
           mono-mcs mono-runtime fpc python3 python3-pip python3-setuptools python3-wheel)
i386=(wine wine32:i386)

need=("${demo_need[@]}")
[ "$demo" -eq 1 ] || need+=("${test_need[@]}" "${i386[@]}")
missing=()
for p in "${need[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
# Node.js runs the benchmarks' peer encoder. A machine may have its own
# build of it, whose npm is not Debian's package: only a missing one is
# installed.
if [ "$demo" -eq 0 ]; then
  command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
fi
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
if [ "$demo" -eq 0 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
