#!/usr/bin/env bash
# Builds the release preset, checks what `cmake --install` puts in place, packs the Debian
# package with CPack and, run as root, installs it with dpkg -i, runs it and removes it with
# dpkg -r. Then builds the windows preset and packs quillpost.exe with the README into
# build/windows/quillpost-<version>-windows-x64.zip, checking that the exe needs no DLL beyond
# Windows' own. Prints the packages' paths last.
#   bash scripts/package.sh            build, check the install tree, pack, dpkg -i / dpkg -r
#   bash scripts/package.sh --no-dpkg  the same without touching the system's packages
#   SKIP_WINDOWS=1 leaves out the Windows package.
set -euo pipefail
cd "$(dirname "$0")/.."
dpkg_check=1
[ "${1:-}" = "--no-dpkg" ] && dpkg_check=0

fail() { echo "package check: $*" >&2; exit 1; }

cmake --preset release >/dev/null
cmake --build --preset release

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The install one-liner of the README, into a scratch prefix instead of /usr/local.
cmake --install build/release --prefix "$work/prefix" >/dev/null
installed=$(cd "$work/prefix" && find . -type f | sort | tr '\n' ' ')
[ "$installed" = "./bin/quillpost ./share/doc/quillpost/README.md " ] ||
  fail "cmake --install put unexpected files in place: $installed"
# A release build talks to Telegram only: no test seams, no sandbox.
if grep -qa -e QUILLPOST_TEST_DCS -e QUILLPOST_TEST_SERVER_KEYS "$work/prefix/bin/quillpost"; then
  fail "the installed binary honours the test seams"
fi
"$work/prefix/bin/quillpost" --help >"$work/help" || fail "quillpost --help failed"
grep -qx '   quillpost - Quillpost server' "$work/help" || fail "quillpost --help printed: $(cat "$work/help")"

(cd build/release && cpack -G DEB >/dev/null)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/release/CMakeCache.txt)
arch=$(dpkg --print-architecture)
deb="build/release/quillpost_${version}_${arch}.deb"
[ -f "$deb" ] || fail "CPack did not write $deb"
depends=$(dpkg-deb -f "$deb" Depends)
echo "$deb: Depends: $depends"
# Everything but the C library and libqrencode (Debian ships it as a shared library only) is
# linked in statically.
names=$(echo "$depends" | tr ',' '\n' | sed 's/(.*//; s/ //g' | sort | tr '\n' ' ')
[ "$names" = "libc6 libqrencode4 " ] || fail "unexpected dependencies: $depends"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort | tr '\n' ' ')
[ "$files" = "./usr/bin/quillpost ./usr/share/doc/quillpost/README.md " ] ||
  fail "the package holds unexpected files: $files"

if ((dpkg_check)); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "package check: dpkg -i / dpkg -r skipped (needs root)"
  else
    # Another dpkg or apt-get run may hold the lock for a while: try again a few times.
    for attempt in 1 2 3 4 5 6; do
      dpkg -i "$deb" >"$work/dpkg.log" 2>&1 && break
      [ "$attempt" -lt 6 ] || { cat "$work/dpkg.log" >&2; fail "dpkg -i failed"; }
      sleep 10
    done
    [ "$(command -v quillpost)" = /usr/bin/quillpost ] || fail "quillpost is not on the PATH after dpkg -i"
    (cd "$work" && env -u TG_APP_ID -u TG_API_HASH quillpost --help) >"$work/help" ||
      fail "the installed quillpost --help failed"
    grep -qx '   quillpost - Quillpost server' "$work/help" || fail "the installed quillpost --help printed: $(cat "$work/help")"
    for attempt in 1 2 3 4 5 6; do
      dpkg -r quillpost >"$work/dpkg.log" 2>&1 && break
      [ "$attempt" -lt 6 ] || { cat "$work/dpkg.log" >&2; fail "dpkg -r failed"; }
      sleep 10
    done
    [ ! -e /usr/bin/quillpost ] && [ ! -e /usr/share/doc/quillpost ] || fail "dpkg -r left files behind"
    status=$(dpkg-query -W -f='${db:Status-Status}' quillpost 2>/dev/null || true)
    [ -z "$status" ] || [ "$status" = not-installed ] || fail "after dpkg -r the package is $status"
    echo "package check: dpkg -i, quillpost --help and dpkg -r passed"
  fi
fi

# The Windows release: one static quillpost.exe and the README in a zip.
if [ "${SKIP_WINDOWS:-}" != 1 ]; then
  cmake --preset windows >/dev/null
  cmake --build --preset windows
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
  winver=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/windows/CMakeCache.txt)
  zip="build/windows/quillpost-${winver}-windows-x64.zip"
  rm -f "$zip"
  zip -q -j -X "$zip" "$exe" README.md
  entries=$(unzip -Z1 "$zip" | sort | tr '\n' ' ')
  [ "$entries" = "README.md quillpost.exe " ] || fail "$zip holds unexpected files: $entries"
  unzip -p "$zip" quillpost.exe | cmp -s - "$exe" || fail "$zip holds another quillpost.exe"
  echo "$exe: $(stat -c %s "$exe") bytes"
  echo "$zip: $(stat -c %s "$zip") bytes"
fi
echo "$deb"
