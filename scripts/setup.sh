#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

# The build: compilers, CMake, Ninja, OpenSSL, zlib, nlohmann/json, Nayuki's QR Code generator
# (the QR login; a static library). The tests: GoogleTest, Python (README examples, soak test, PNGs of
# the terminal), zbar-tools (zbarimg reads the drawn QR code back), Node.js (MCP interop, demo).
# Benchmarks: Google Benchmark. The fuzz preset: clang-14 and its runtimes (libFuzzer,
# sanitizers). libgcrypt: the crypto backend of the Windows build, tested on Linux too. The
# Windows build: mingw-w64 (posix threads), zlib and libgcrypt for it, and Wine to run its
# tests (GoogleTest is built from the sources libgtest-dev ships). Proxies for the proxy tests:
# microsocks (SOCKS5), tinyproxy (HTTP CONNECT).
pkgs=(build-essential cmake ninja-build pkg-config libssl-dev zlib1g-dev nlohmann-json3-dev
      libqrcodegen-dev libgtest-dev libbenchmark-dev clang-14 libclang-rt-14-dev nodejs npm python3
      zbar-tools libgcrypt20-dev g++-mingw-w64-x86-64-posix libz-mingw-w64-dev
      libgcrypt-mingw-w64-dev wine64 zip unzip microsocks tinyproxy)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js may come from elsewhere than Debian's package; only install it when absent.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq </dev/null
  $SUDO apt-get install -y -qq "${missing[@]}" </dev/null
fi

# The QR encoder's C source for the Windows build, which compiles it (Debian builds it for Linux
# only): Debian's source package of the same version as libqrcodegen-dev, fetched with
# `apt-get source` and unpacked into /usr/local/src/qrcodegen.
qrsrc=/usr/local/src/qrcodegen
qrpkg=$(dpkg-query -W -f='${source:Package}' libqrcodegen-dev)
qrver=$(dpkg-query -W -f='${source:Version}' libqrcodegen-dev)
if [ "$(cat "$qrsrc/.debian-version" 2>/dev/null)" != "$qrver" ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  if ! apt-cache showsrc "$qrpkg" 2>/dev/null | grep -q "^Package: $qrpkg\$"; then
    # apt knows no source packages yet: add source lines beside the binary ones of Debian's
    # own archive (the same mirrors, suites and keys).
    list=/etc/apt/sources.list.d/quillpost-deb-src
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      awk 'BEGIN { RS = ""; ORS = "\n\n" }
           /debian-archive-keyring/ && /(^|\n)Types:[^\n]*deb/ && !/deb-src/ {
             sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' "$f"
    done | $SUDO tee "$list.sources" >/dev/null
    [ -s "$list.sources" ] || $SUDO rm -f "$list.sources"
    if [ -f /etc/apt/sources.list ]; then
      sed -n 's/^deb \(.*\/debian.*\)/deb-src \1/p' /etc/apt/sources.list | $SUDO tee "$list.list" >/dev/null
      [ -s "$list.list" ] || $SUDO rm -f "$list.list"
    fi
    $SUDO apt-get update -qq </dev/null
  fi
  fetch=$(mktemp -d)
  # The upstream tarball alone (checked against the archive's signed index): the C source is
  # used as it is, and the Debian packaging around it is not needed.
  # (As the user running this: apt's own download user could not write into the folder.)
  (cd "$fetch" && apt-get source -qq -o APT::Sandbox::User="$(id -un)" --download-only --tar-only \
     "$qrpkg=$qrver" </dev/null >/dev/null)
  mkdir "$fetch/src"
  tar -xf "$fetch"/*.orig.tar.* -C "$fetch/src" --strip-components=1
  [ -f "$fetch/src/c/qrcodegen.c" ] || { echo "setup: no c/qrcodegen.c in the source package $qrpkg $qrver" >&2; exit 1; }
  echo "$qrver" >"$fetch/src/.debian-version"
  $SUDO rm -rf "$qrsrc"
  $SUDO mkdir -p "$(dirname "$qrsrc")"
  $SUDO cp -R "$fetch/src" "$qrsrc"
  rm -rf "$fetch"
fi

# The npm packages of the interop tests, the assistant whose health check the npm package test
# runs (tests/npm/assistant: a native binary of its own, installed from the registry), and the
# official packer and validator of Claude Desktop bundles (bundle/).
for dir in interop tests/npm/assistant bundle; do
  if [ -f "$dir/package-lock.json" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error </dev/null)
  fi
done
