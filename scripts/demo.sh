#!/usr/bin/env bash
# Demo without a Telegram account: starts the sandbox data centre, logs its demo account in with
# `quillpost auth` (typing the login code at the prompt), then runs quillpost as an MCP server
# under the official MCP SDK client.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset test >/dev/null
cmake --build --preset test --target quillpost quillpost-sandbox

work=$(mktemp -d)
sandbox_pid=""
cleanup() {
  [ -n "$sandbox_pid" ] && kill -TERM "$sandbox_pid" 2>/dev/null && wait "$sandbox_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

build/test/sandbox/quillpost-sandbox --fixture sandbox/fixtures/default.json \
  --ports-file "$work/ports" --public-key-out "$work/server.pem" >/dev/null &
sandbox_pid=$!
for _ in $(seq 1 300); do [ -s "$work/ports" ] && break; sleep 0.05; done
[ -s "$work/ports" ] || { echo "the sandbox did not start" >&2; exit 1; }

export QUILLPOST_TEST_DCS=$(cat "$work/ports")
export QUILLPOST_TEST_SERVER_KEYS="$work/server.pem"
export TG_APP_ID=12345 TG_API_HASH=0123456789abcdef0123456789abcdef
export TG_SESSION_PATH="$work/quillpost/session.json"

echo "== quillpost auth --phone 15550001001 (the sandbox's login code is 12345)"
echo 12345 | build/test/quillpost auth --phone 15550001001
echo
echo "== the session file is $(stat -c '%a' "$TG_SESSION_PATH") (owner only)"
echo "== quillpost as an MCP server, driven by the MCP SDK client"
node interop/demo.mjs build/test/quillpost
