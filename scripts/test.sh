#!/usr/bin/env bash
# Installs dependencies, builds the test preset and runs every test (unit, end-to-end, MCP interop,
# README examples, the soak test's short form), after checking the release install and the Debian
# package (scripts/package.sh; dpkg -i / dpkg -r only as root).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset test
cmake --build --preset test
bash scripts/package.sh
ctest --test-dir build/test --output-on-failure -j2 </dev/null
