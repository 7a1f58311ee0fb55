#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

# The build: compilers, CMake, Ninja, OpenSSL, zlib, nlohmann/json, libqrencode (the QR login;
# found with pkg-config). The tests: GoogleTest, Python (README examples, soak test, PNGs of
# the terminal), zbar-tools (zbarimg reads the drawn QR code back), Node.js (MCP interop, demo).
# Benchmarks: Google Benchmark. The fuzz preset: clang-14 and its runtimes (libFuzzer,
# sanitizers). libgcrypt: the crypto backend of the Windows build, tested on Linux too. The
# Windows build: mingw-w64 (posix threads), zlib and libgcrypt for it, and Wine to run its
# tests (GoogleTest is built from the sources libgtest-dev ships). Proxies for the proxy tests:
# microsocks (SOCKS5), tinyproxy (HTTP CONNECT).
pkgs=(build-essential cmake ninja-build pkg-config libssl-dev zlib1g-dev nlohmann-json3-dev
      libqrencode-dev libgtest-dev libbenchmark-dev clang-14 libclang-rt-14-dev nodejs npm python3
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

# The npm packages of the interop tests, and the assistant whose health check the npm package
# test runs (tests/npm/assistant: a native binary of its own, installed from the registry).
for dir in interop tests/npm/assistant; do
  if [ -f "$dir/package-lock.json" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error </dev/null)
  fi
done
