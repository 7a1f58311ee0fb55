#!/usr/bin/env bash
# Packs the npm packages into build/npm as .tgz files: quillpost (the `quillpost` command, which
# depends optionally on the platform packages) and one package per platform with its native
# binary, chosen by npm through their os and cpu fields: quillpost-linux-x64 from the release
# build and quillpost-win32-x64 from build/windows/quillpost.exe (left out, with a line saying
# so, while there is no Windows build). All carry the project's version, homepage and licence,
# and each passes `npm publish --dry-run`. Beside them, server.json for the MCP registry names
# the npm package and, when build/release/quillpost-<version>.mcpb is there, the bundle (by its
# release download and checksum). Prints the files last.
#   bash scripts/npm-pack.sh [--out DIR] [--linux-binary FILE] [--windows-binary FILE]
# Without --linux-binary it builds the release preset first; --linux-binary packs that file
# instead (for example the test build). The exe is taken as it is (build it with the windows
# preset first); --windows-binary names another one.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=build/npm
linux=""
windows=build/windows/quillpost.exe
while [ $# -gt 0 ]; do
  case $1 in
    --out) out=$2; shift 2 ;;
    --linux-binary) linux=$2; shift 2 ;;
    --windows-binary) windows=$2; shift 2 ;;
    *) echo "npm-pack: unknown argument $1" >&2; exit 2 ;;
  esac
done

version=$(sed -n 's/^project(quillpost VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
homepage=$(sed -n 's/^ *HOMEPAGE_URL "\([^"]*\)".*/\1/p' CMakeLists.txt)
[ -n "$version" ] && [ -n "$homepage" ] || { echo "npm-pack: no version or homepage in CMakeLists.txt" >&2; exit 1; }
# The MCP registry's name: the repository's owner and name under io.github.
mcpname=$(echo "$homepage" | sed -n 's#^https://github.com/\([^/]*\)/\([^/]*\)$#io.github.\1/\2#p')
[ -n "$mcpname" ] || { echo "npm-pack: the homepage $homepage is no GitHub repository" >&2; exit 1; }

if [ -z "$linux" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release
  linux=build/release/quillpost
fi
[ -x "$linux" ] || { echo "npm-pack: $linux is not an executable" >&2; exit 1; }

mkdir -p "$out"
out=$(cd "$out" && pwd)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

fill() {  # template, destination, platform, os, cpu, file
  sed -e "s/@VERSION@/$version/g" -e "s/@PLATFORM@/$3/g" -e "s/@OS@/$4/g" -e "s/@CPU@/$5/g" \
      -e "s#@FILE@#$6#g" -e "s#@HOMEPAGE@#$homepage#g" -e "s#@MCPNAME@#$mcpname#g" "$1" >"$2"
}

# Packs a staged package, and checks that npm would publish it as it is.
pack() {  # folder
  local tgz
  tgz=$(cd "$1" && npm pack --silent --pack-destination "$out")
  (cd "$stage" && npm publish --dry-run --silent --tag dry-run "$out/$tgz" >/dev/null 2>"$stage/publish.log") ||
    { cat "$stage/publish.log" >&2; echo "npm-pack: npm publish --dry-run of $tgz failed" >&2; exit 1; }
}

# One platform package: its binary under the name the launcher looks for.
platform() {  # platform, os, cpu, binary, file in the package
  local dir=$stage/$1
  mkdir -p "$dir/$(dirname "$5")"
  fill npm/platform/package.json.in "$dir/package.json" "$1" "$2" "$3" "$5"
  cp "$4" "$dir/$5"
  chmod 755 "$dir/$5"
  cp LICENSE "$dir/"
  pack "$dir"
}

mkdir -p "$stage/quillpost"
cp -R npm/quillpost/bin npm/quillpost/lib npm/quillpost/install.js README.md LICENSE "$stage/quillpost/"
fill npm/quillpost/package.json.in "$stage/quillpost/package.json" "" "" "" ""
pack "$stage/quillpost"

platform linux-x64 linux x64 "$linux" bin/quillpost
if [ -f "$windows" ]; then
  platform win32-x64 win32 x64 "$windows" quillpost.exe
else
  rm -f "$out/quillpost-win32-x64-$version.tgz"
  echo "npm-pack: quillpost-win32-x64 left out: no Windows build at $windows" >&2
fi

mcpb=build/release/quillpost-$version.mcpb
entry=""
if [ -f "$mcpb" ]; then
  entry=",
    {
      \"registryType\": \"mcpb\",
      \"identifier\": \"$homepage/releases/download/v$version/quillpost-$version.mcpb\",
      \"version\": \"$version\",
      \"fileSha256\": \"$(sha256sum "$mcpb" | cut -d' ' -f1)\",
      \"transport\": {\"type\": \"stdio\"}
    }"
else
  echo "npm-pack: server.json names no bundle: no $mcpb (scripts/package.sh writes it)" >&2
fi
fill npm/server.json.in "$out/server.json" "" "" "" ""
python3 - "$out/server.json" "$entry" <<'PY'
import json, sys
path, entry = sys.argv[1], sys.argv[2]
text = open(path).read().replace("@MCPB_PACKAGE@", entry)
json.loads(text)  # well formed
open(path, "w").write(text)
PY

ls -l "$out"/*-"$version".tgz "$out/server.json" | awk '{print $5, $NF}'
