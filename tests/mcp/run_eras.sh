#!/usr/bin/env bash
# The MCP clients of every era against a quillpost test build and the sandbox data centre
# (interop/eras.mjs). The sandbox holds back its first name resolution for the cancelled call.
# Exits 77 (skipped) when interop/node_modules is missing.
#   run_eras.sh <quillpost> <quillpost-sandbox> <fixture>
set -euo pipefail
interop="$(cd "$(dirname "$0")/../../interop" && pwd -P)"
if [ ! -d "$interop/node_modules/@modelcontextprotocol/client" ]; then
  echo "SKIP: $interop/node_modules is missing; run scripts/setup.sh (npm ci in interop/) first"
  exit 77
fi
quillpost=$1 sandbox=$2 fixture=$3
work=$(mktemp -d)
echo '{"rules":[{"fault":"delay","method":"contacts.resolveUsername","ms":1500,"count":1}]}' >"$work/faults.json"
source "$(dirname "$0")/../../scripts/sandbox_env.sh"
start_sandbox "$sandbox" "$work" --fixture "$fixture" --preauth "15550001001:$work/session.json" \
  --faults "$work/faults.json" --request-log "$work/requests.jsonl"
export TG_APP_ID=12345 TG_API_HASH=0123456789abcdef0123456789abcdef TG_SESSION_PATH="$work/session.json"
export HOME="$work" NO_COLOR=1
node "$interop/eras.mjs" "$quillpost" "$work/requests.jsonl"
