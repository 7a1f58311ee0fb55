#!/usr/bin/env bash
# Builds the release preset and packs what a user installs, checking each package without
# installing anything on this machine:
# - the Linux binary needs nothing but the C library and no symbol newer than GLIBC_2.34 (so it
#   runs on Ubuntu 22.04, Debian 12, RHEL 9 and newer);
# - `cmake --install` into a scratch prefix puts the binary, the README and the copyright file
#   in place;
# - the Debian package (CPack) holds those files, depends on the C library alone, and its
#   binary, run from an extracted copy, works;
# - the Windows build: one static quillpost.exe (only Windows' own DLLs) and the README and
#   licence in build/windows/quillpost-<version>-windows-x64.zip;
# - the Claude Desktop bundle build/release/quillpost-<version>.mcpb with both binaries
#   (scripts/mcpb-pack.sh), unpacked again and validated with `mcpb validate`.
# Prints the packages' paths last.
#   bash scripts/package.sh        all of it
#   bash scripts/package.sh --deb  the release build and the .deb only
#   SKIP_WINDOWS=1 leaves out the zip and the bundle (which needs the exe).
set -euo pipefail
cd "$(dirname "$0")/.."
windows=1
[ "${1:-}" = "--deb" ] && windows=0
[ "${SKIP_WINDOWS:-}" = 1 ] && windows=0

fail() { echo "package check: $*" >&2; exit 1; }

cmake --preset release >/dev/null
cmake --build --preset release --target quillpost

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bin=build/release/quillpost

# Portable: the GNU C library alone (libm and the loader are part of it), at most 2.34.
needed=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
for lib in $needed; do
  case $lib in
    libc.so.6 | libm.so.6 | ld-linux-x86-64.so.2) ;;
    *) fail "$bin needs $lib (all it needs: $needed)" ;;
  esac
done
glibc=$(objdump -T "$bin" | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -1)
[ "$(printf '%s\n' "$glibc" 2.34 | sort -V | tail -1)" = 2.34 ] ||
  fail "$bin needs GLIBC_$glibc: $(objdump -T "$bin" | grep "GLIBC_$glibc" | head -5)"
echo "$bin: needs $needed; highest symbol GLIBC_$glibc"

# The install one-liner of the README, into a scratch prefix instead of /usr/local.
cmake --install build/release --prefix "$work/prefix" >/dev/null
installed=$(cd "$work/prefix" && find . -type f | sort | tr '\n' ' ')
[ "$installed" = "./bin/quillpost ./share/doc/quillpost/README.md ./share/doc/quillpost/copyright " ] ||
  fail "cmake --install put unexpected files in place: $installed"
# A release build talks to Telegram only: no test seams, no sandbox.
if grep -qa -e QUILLPOST_TEST_DCS -e QUILLPOST_TEST_SERVER_KEYS "$work/prefix/bin/quillpost"; then
  fail "the installed binary honours the test seams"
fi

(cd build/release && cpack -G DEB >/dev/null)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/release/CMakeCache.txt)
arch=$(dpkg --print-architecture)
deb="build/release/quillpost_${version}_${arch}.deb"
[ -f "$deb" ] || fail "CPack did not write $deb"
depends=$(dpkg-deb -f "$deb" Depends)
echo "$deb: Depends: $depends"
names=$(echo "$depends" | tr ',' '\n' | sed 's/(.*//; s/ //g' | sort | tr '\n' ' ')
[ "$names" = "libc6 " ] || fail "unexpected dependencies: $depends"
dpkg-deb -f "$deb" Maintainer | grep -q '@' || fail "no maintainer in $deb"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort | tr '\n' ' ')
[ "$files" = "./usr/bin/quillpost ./usr/share/doc/quillpost/README.md ./usr/share/doc/quillpost/copyright " ] ||
  fail "the package holds unexpected files: $files"
# Its binary, from an extracted copy rather than installed.
dpkg-deb -x "$deb" "$work/deb"
(cd "$work" && env -u TG_APP_ID -u TG_API_HASH "$work/deb/usr/bin/quillpost" --help) >"$work/help" ||
  fail "the packaged quillpost --help failed"
grep -qx '   quillpost - Quillpost server' "$work/help" || fail "the packaged quillpost --help printed: $(cat "$work/help")"
[ "$("$work/deb/usr/bin/quillpost" --version)" = "quillpost $version" ] || fail "the packaged quillpost --version"
grep -q '^License: Expat' "$work/deb/usr/share/doc/quillpost/copyright" || fail "no licence in the copyright file"
echo "$deb: $(stat -c %s "$deb") bytes; $bin: $(stat -c %s "$work/deb/usr/bin/quillpost") bytes stripped"

if ((windows)); then
  # The Windows release: one static quillpost.exe with the README and the licence in a zip.
  cmake --preset windows >/dev/null
  cmake --build --preset windows --target quillpost
  exe=build/windows/quillpost.exe
  # Only DLLs that come with Windows: the C++ runtime, threads, zlib and libgcrypt are inside.
  dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' |
         tr '[:upper:]' '[:lower:]' | sort -u | tr '\n' ' ')
  for dll in $dlls; do
    case $dll in
      kernel32.dll | msvcrt.dll | ws2_32.dll | advapi32.dll | bcrypt.dll | user32.dll | \
      shell32.dll | ole32.dll | userenv.dll | ntdll.dll | api-ms-win-*.dll) ;;
      *) fail "quillpost.exe needs $dll (all it needs: $dlls)" ;;
    esac
  done
  echo "$exe: DLLs: $dlls"
  if grep -qa -e QUILLPOST_TEST_DCS -e QUILLPOST_TEST_SERVER_KEYS "$exe"; then
    fail "the Windows release honours the test seams"
  fi
  zip="build/windows/quillpost-${version}-windows-x64.zip"
  rm -f "$zip"
  zip -q -j -X "$zip" "$exe" README.md LICENSE
  entries=$(unzip -Z1 "$zip" | sort | tr '\n' ' ')
  [ "$entries" = "LICENSE README.md quillpost.exe " ] || fail "$zip holds unexpected files: $entries"
  unzip -p "$zip" quillpost.exe | cmp -s - "$exe" || fail "$zip holds another quillpost.exe"
  echo "$exe: $(stat -c %s "$exe") bytes"
  echo "$zip: $(stat -c %s "$zip") bytes"

  # The Claude Desktop bundle, unpacked again and validated by the official tool.
  mcpb="build/release/quillpost-${version}.mcpb"
  bash scripts/mcpb-pack.sh "$bin" "$exe" "$mcpb"
  bundle/node_modules/.bin/mcpb unpack "$mcpb" "$work/mcpb" >/dev/null
  bundle/node_modules/.bin/mcpb validate "$work/mcpb/manifest.json" >"$work/validate" 2>&1 ||
    fail "mcpb validate: $(cat "$work/validate")"
  entries=$(cd "$work/mcpb" && find . -type f | sort | tr '\n' ' ')
  [ "$entries" = "./LICENSE ./manifest.json ./server/quillpost ./server/quillpost.exe " ] ||
    fail "$mcpb holds unexpected files: $entries"
  [ "$("$work/mcpb/server/quillpost" --version)" = "quillpost $version" ] || fail "the bundle's quillpost --version"
  [ -x "$work/mcpb/server/quillpost.exe" ] || fail "the bundle's quillpost.exe is not executable"
  python3 -c 'import json,sys; m=json.load(open(sys.argv[1])); assert m["version"] == sys.argv[2], m["version"]' \
    "$work/mcpb/manifest.json" "$version" || fail "the bundle's manifest has another version"
fi
ls "$deb"
if ((windows)); then ls "$zip" "$mcpb"; fi
