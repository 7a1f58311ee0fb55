#!/usr/bin/env bash
# The official MCP SDK client calls every tool of a quillpost test build against the sandbox
# data centre (interop/demo.mjs). Exits 77 (skipped) when interop/node_modules is missing.
#   run_tools_interop.sh <quillpost> <quillpost-sandbox> <fixture>
set -euo pipefail
interop="$(cd "$(dirname "$0")/../../interop" && pwd -P)"
if [ ! -d "$interop/node_modules/@modelcontextprotocol/sdk" ]; then
  echo "SKIP: $interop/node_modules is missing; run scripts/setup.sh (npm ci in interop/) first"
  exit 77
fi
quillpost=$1 sandbox=$2 fixture=$3
work=$(mktemp -d)
sandbox_pid=""
cleanup() {
  [ -n "$sandbox_pid" ] && kill -TERM "$sandbox_pid" 2>/dev/null && wait "$sandbox_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
"$sandbox" --fixture "$fixture" --ports-file "$work/ports" --public-key-out "$work/server.pem" \
  --preauth "15550001001:$work/session.json" >/dev/null &
sandbox_pid=$!
for _ in $(seq 1 600); do [ -s "$work/ports" ] && break; sleep 0.05; done
[ -s "$work/ports" ] || { echo "the sandbox did not start" >&2; exit 1; }
export QUILLPOST_TEST_DCS=$(cat "$work/ports") QUILLPOST_TEST_SERVER_KEYS="$work/server.pem"
export TG_APP_ID=12345 TG_API_HASH=0123456789abcdef0123456789abcdef TG_SESSION_PATH="$work/session.json"
export HOME="$work" NO_COLOR=1
node "$interop/demo.mjs" "$quillpost"
