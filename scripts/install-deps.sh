#!/usr/bin/env bash
# Installs what the build and the tests need, when it is missing (Debian).
set -euo pipefail

need=(cmake g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev
      iproute2 util-linux valgrind clang libclang-rt-14-dev
      g++-mingw-w64-i686 binutils-mingw-w64-i686
      libcli11-dev nlohmann-json3-dev libstb-dev libqrencode-dev locales python3-pil
      clang-14 lld-14 llvm-14
      libfreetype-dev libpng-dev xfonts-terminus fonts-noto-cjk fonts-dejavu-core
      zbar-tools libzbar-dev tesseract-ocr tesseract-ocr-eng
      libsqlite3-dev sqlite3 libcpp-httplib-dev chromium chromium-driver
      mono-mcs mono-runtime fpc python3 python3-pip python3-setuptools python3-wheel)
i386=(wine wine32:i386)

missing=()
for p in "${need[@]}" "${i386[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
# Node.js runs the benchmarks' peer encoder. A machine may have its own
# build of it, whose npm is not Debian's package: only a missing one is
# installed.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
