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
source scripts/sandbox_env.sh
start_sandbox build/test/sandbox/quillpost-sandbox "$work" --fixture sandbox/fixtures/default.json

export TG_APP_ID=12345 TG_API_HASH=0123456789abcdef0123456789abcdef
export TG_SESSION_PATH="$work/quillpost/session.json"

echo "== quillpost auth --phone 15550001001 (the sandbox's login code is 12345)"
echo 12345 | build/test/quillpost auth --phone 15550001001
echo
echo "== the session file is $(stat -c '%a' "$TG_SESSION_PATH") (owner only)"
echo "== quillpost as an MCP server, driven by the MCP SDK client"
node interop/demo.mjs build/test/quillpost
