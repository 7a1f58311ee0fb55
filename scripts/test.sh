#!/usr/bin/env bash
# Installs dependencies, builds the test preset and runs every test (unit, end-to-end, MCP interop,
# README examples, the soak test's short form) after checking the release install and the Debian
# package (scripts/package.sh; dpkg -i / dpkg -r only as root) and packing the npm packages
# (scripts/npm-pack.sh, into build/npm); then builds the asan preset
# (address and undefined-behaviour sanitizers) and runs the whole suite again there.
# SKIP_ASAN=1 leaves out the second pass.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset test
cmake --build --preset test
bash scripts/package.sh
bash scripts/npm-pack.sh
ctest --test-dir build/test --output-on-failure -j2 </dev/null

if [ "${SKIP_ASAN:-}" != 1 ]; then
  cmake --preset asan
  cmake --build --preset asan
  # Undefined behaviour fails the test that meets it instead of only printing a report.
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build/asan --output-on-failure -j2 </dev/null
fi
