#!/usr/bin/env bash
# The Claude Desktop bundle end to end: packs one around the test builds (scripts/mcpb-pack.sh,
# the same manifest as the release's), validates and unpacks it with the official tool, and
# starts its server as the manifest says, natively and through Wine, against the sandbox
# (tests/bundle/start_server.mjs). The Linux run keeps the default session path, ~/...
#   bundle_e2e.sh <Linux quillpost> <quillpost.exe> <quillpost-sandbox>
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd -P)"
linux=$(realpath "$1") exe=$(realpath "$2") sandbox=$(realpath "$3")
mcpb="$root/bundle/node_modules/.bin/mcpb"
[ -x "$mcpb" ] || { echo "bundle_e2e: $mcpb is missing: run scripts/setup.sh" >&2; exit 1; }
wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64

work=$(mktemp -d)
bash "$root/scripts/mcpb-pack.sh" "$linux" "$exe" "$work/quillpost.mcpb" >/dev/null
"$mcpb" unpack "$work/quillpost.mcpb" "$work/bundle" >/dev/null
"$mcpb" validate "$work/bundle/manifest.json" >/dev/null
echo "ok: mcpb validate"

source "$root/scripts/sandbox_env.sh"
mkdir -p "$work/sandbox" "$work/home/.quillpost"
session="$work/home/.quillpost/session.json"
start_sandbox "$sandbox" "$work/sandbox" --fixture "$root/sandbox/fixtures/default.json" --preauth "15550001001:$session"
trap 'stop_sandbox; rm -rf "$work"' EXIT
export HOME="$work/home" NO_COLOR=1
settings='{"app_id": 12345, "api_hash": "0123456789abcdef0123456789abcdef", "allow": "grace",
           "read_only": true, "keep_connection": true}'
node "$root/tests/bundle/start_server.mjs" "$work/bundle" linux "$settings"
# Wine's home folder is not $HOME: the session path is given.
export WINEDEBUG=-all WINEPREFIX="$(dirname "$exe")/wineprefix" WINEDLLOVERRIDES="mscoree,mshtml="
node "$root/tests/bundle/start_server.mjs" "$work/bundle" win32 \
  "${settings%\}}, \"session_path\": \"$session\"}" "$wine"
WINEPREFIX="$WINEPREFIX" "$(dirname "$(readlink -f "$wine")")/wineserver" -w 2>/dev/null || true
echo "bundle_e2e: all passed"
