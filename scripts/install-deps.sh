#!/usr/bin/env bash
# Installs what the build and the tests need, when it is missing (Debian),
# and fetches the sources of the libraries that the Windows build compiles
# itself (below).
#
#   bash scripts/install-deps.sh          everything: the build, every test, CI
#   bash scripts/install-deps.sh --demo   only what scripts/demo.sh builds and
#                                         runs (orvanprn, orvan-printer-sim with
#                                         its renderer, orvan-agent, curl)
set -euo pipefail
cd "$(dirname "$0")/.."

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
           libsqlite3-dev libcpp-httplib-dev libssl-dev curl)
# The tests, the sanitizer and fuzz builds, the Windows build under Wine (and
# its installer, and the tools that unpack and build the Debian sources of
# its libraries), the benchmarks and the bindings; the MQTT client library
# and the broker that the cloud tests start themselves, with the tools
# that make their certificates; Prometheus (and promtool) for the metrics
# and alert rules' tests; PostgreSQL's client library, and the server the
# tests of several dispatchers start as a plain process.
test_need=(libgtest-dev libgmock-dev libbenchmark-dev
           iproute2 util-linux valgrind clang libclang-rt-14-dev
           g++-mingw-w64-i686 binutils-mingw-w64-i686 libz-mingw-w64-dev nsis dpkg-dev tcl perl
           locales python3-pil
           clang-14 lld-14 llvm-14
           zbar-tools libzbar-dev tesseract-ocr tesseract-ocr-eng
           sqlite3 chromium chromium-driver
           libmosquitto-dev libssl-dev mosquitto mosquitto-clients openssl python3-cryptography
           prometheus libpq-dev postgresql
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

# The Windows build links SQLite, the HTTP server library, libpng, the
# QR encoder, the MQTT client library and OpenSSL (its TLS) that MinGW has
# no Debian package of: it compiles them from
# the sources of the same Debian packages the Linux build uses, which
# `apt-get source` fetches here (a deb-src line is added for it). The
# folder is the one cmake/mingw-deps.cmake reads.
mingw_src=${ORVAN_MINGW_SOURCES:-$PWD/build-deps/mingw-src}
mingw_packages=(sqlite3 cpp-httplib libpng1.6 qrencode mosquitto openssl)
need_sources=()
if [ "$demo" -eq 0 ]; then
  for p in "${mingw_packages[@]}"; do
    [ -f "$mingw_src/$p/.fetched" ] || need_sources+=("$p")
  done
fi

have_deb_src() {
  grep -rqsE '^(deb-src |Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/
}

if [ ${#missing[@]} -gt 0 ] || { [ ${#need_sources[@]} -gt 0 ] && ! have_deb_src; }; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages: ${missing[*]}${need_sources:+; no deb-src line for the sources of ${need_sources[*]}} (run as root to install them)" >&2
    exit 1
  fi
  if [ "$demo" -eq 0 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  if [ ${#need_sources[@]} -gt 0 ] && ! have_deb_src; then
    # The same archives as the binary packages come from.
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      sed -e 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
        > /etc/apt/sources.list.d/orvan-deb-src.sources
    else
      . /etc/os-release
      echo "deb-src http://deb.debian.org/debian ${VERSION_CODENAME} main" > /etc/apt/sources.list.d/orvan-deb-src.list
    fi
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  [ ${#missing[@]} -eq 0 ] || apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

for p in "${need_sources[@]}"; do
  echo "install-deps: fetching the Debian sources of $p into $mingw_src/$p"
  rm -rf "$mingw_src/$p" "$mingw_src/$p.download"
  # apt-get source checks the files against the archive's signed checksums.
  # The newest version first; a mirror may lack the newest one's sources,
  # so each version the archive lists is tried in turn.
  fetched=
  for version in $(apt-cache showsrc "$p" | sed -n 's/^Version: //p' | sort -urV); do
    mkdir -p "$mingw_src/$p.download"
    if (cd "$mingw_src/$p.download" && apt-get source -qq "$p=$version" >/dev/null 2>&1); then
      fetched=$version
      break
    fi
    # A mirror may hold a version's upstream tarball but not Debian's
    # packaging of it: then the tarball alone, checked against the
    # signed .dsc that apt fetched and checked, is unpacked as it is.
    dsc=$(find "$mingw_src/$p.download" -maxdepth 1 -name '*.dsc' | head -n 1)
    orig=$(find "$mingw_src/$p.download" -maxdepth 1 -name '*.orig.tar.*' | head -n 1)
    if [ -n "$dsc" ] && [ -n "$orig" ] &&
      grep -q "^ $(sha256sum "$orig" | cut -d' ' -f1) [0-9]* $(basename "$orig")\$" "$dsc"; then
      mkdir -p "$mingw_src/$p.download/tree"
      if tar -xf "$orig" -C "$mingw_src/$p.download/tree" --strip-components=1; then
        fetched="$version (upstream tarball only)"
        rm -f "$mingw_src/$p.download"/*.*
        break
      fi
    fi
    rm -rf "$mingw_src/$p.download"
  done
  [ -n "$fetched" ] || { echo "install-deps: apt-get source $p failed for every version" >&2; exit 1; }
  # The folder it unpacks into is named after the version.
  tree=$(find "$mingw_src/$p.download" -mindepth 1 -maxdepth 1 -type d | head -n 1)
  [ -n "$tree" ] || { echo "install-deps: apt-get source $p unpacked nothing" >&2; exit 1; }
  mv "$tree" "$mingw_src/$p"
  rm -rf "$mingw_src/$p.download"
  if [ "$p" = sqlite3 ]; then
    # Debian ships SQLite's source tree; its build makes the amalgamation
    # (sqlite3.c and sqlite3.h) that the Windows build compiles.
    echo "install-deps: making the SQLite amalgamation"
    mkdir -p "$mingw_src/sqlite3/orvan-amalgamation"
    (cd "$mingw_src/sqlite3/orvan-amalgamation" && ../configure --disable-tcl >configure.log 2>&1 &&
      make -j "$(nproc)" sqlite3.c >make.log 2>&1) || {
      echo "install-deps: making the SQLite amalgamation failed; see $mingw_src/sqlite3/orvan-amalgamation" >&2
      exit 1
    }
  fi
  echo "$fetched" > "$mingw_src/$p/.fetched"
done
