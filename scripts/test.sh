#!/usr/bin/env bash
# Installs dependencies, builds the test preset and runs every test (unit, end-to-end, MCP interop).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset test
cmake --build --preset test
ctest --test-dir build/test --output-on-failure -j2 </dev/null
