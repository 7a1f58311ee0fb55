#!/usr/bin/env bash
# Packs the Claude Desktop bundle (.mcpb): bundle/manifest.json.in with the project's version
# and homepage, the Linux binary as server/quillpost and the Windows exe as
# server/quillpost.exe (both stripped), and the licence; packed and validated by the official
# packer, @anthropic-ai/mcpb (pinned in bundle/package-lock.json, installed by setup.sh).
#   bash scripts/mcpb-pack.sh <Linux quillpost> <quillpost.exe> <out.mcpb>
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# = 3 ] || { echo "usage: mcpb-pack.sh <Linux quillpost> <quillpost.exe> <out.mcpb>" >&2; exit 2; }
linux=$1 windows=$2 out=$3
mcpb=bundle/node_modules/.bin/mcpb
[ -x "$mcpb" ] || { echo "mcpb-pack: $mcpb is missing: run scripts/setup.sh" >&2; exit 1; }
for f in "$linux" "$windows"; do [ -f "$f" ] || { echo "mcpb-pack: no $f" >&2; exit 1; }; done

version=$(sed -n 's/^project(quillpost VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
homepage=$(sed -n 's/^ *HOMEPAGE_URL "\([^"]*\)".*/\1/p' CMakeLists.txt)
[ -n "$version" ] && [ -n "$homepage" ] || { echo "mcpb-pack: no version or homepage in CMakeLists.txt" >&2; exit 1; }

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/server"
sed -e "s/@VERSION@/$version/g" -e "s#@HOMEPAGE@#$homepage#g" bundle/manifest.json.in >"$stage/manifest.json"
strip -o "$stage/server/quillpost" "$linux"
x86_64-w64-mingw32-strip -o "$stage/server/quillpost.exe" "$windows"
chmod 755 "$stage/server/quillpost" "$stage/server/quillpost.exe"
cp LICENSE "$stage/"
mkdir -p "$(dirname "$out")"
rm -f "$out"
"$mcpb" pack "$stage" "$out" >"$stage.log" 2>&1 || { cat "$stage.log" >&2; rm -f "$stage.log"; exit 1; }
rm -f "$stage.log"
echo "$out: $(stat -c %s "$out") bytes"
