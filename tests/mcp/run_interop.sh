#!/usr/bin/env bash
# Runs the MCP SDK interop check (interop/check.mjs) against a server binary.
# Exits 77 (reported as skipped) when interop/node_modules has not been installed.
set -euo pipefail
interop="$(cd "$(dirname "$0")/../../interop" && pwd -P)"
if [ ! -d "$interop/node_modules/@modelcontextprotocol/sdk" ]; then
  echo "SKIP: $interop/node_modules is missing; run scripts/setup.sh (npm ci in interop/) first"
  exit 77
fi
exec node "$interop/check.mjs" "$@"
