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
source "$(dirname "$0")/../../scripts/sandbox_env.sh"
start_sandbox "$sandbox" "$work" --fixture "$fixture" --preauth "15550001001:$work/session.json"
export TG_APP_ID=12345 TG_API_HASH=0123456789abcdef0123456789abcdef TG_SESSION_PATH="$work/session.json"
export HOME="$work" NO_COLOR=1
node "$interop/demo.mjs" "$quillpost"
