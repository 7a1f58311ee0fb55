#!/usr/bin/env bash
# Installs dependencies, builds the test preset and runs every test (unit, end-to-end, MCP interop,
# README examples, the soak test's short form) after checking the release install, the Debian
# package and the Windows zip (scripts/package.sh, which installs nothing on this machine) and
# packing the npm packages (scripts/npm-pack.sh, into build/npm); then builds the windows-test preset
# with mingw-w64 (the unit tests of the platform layer, the codecs, the crypto vectors and the QR
# encoder built from its source, and quillpost.exe), runs those tests under Wine and drives its
# quillpost.exe end to end (tests/windows/wine_e2e.sh) and, beside the Linux build, through a
# Claude Desktop bundle (tests/bundle/bundle_e2e.sh); then builds the asan preset (address and
# undefined-behaviour sanitizers) and runs the whole suite again there. Prints what each phase took at the end.
# SKIP_ASAN=1 leaves out the sanitizer pass, SKIP_WINDOWS=1 the Windows build and its tests.
set -euo pipefail
cd "$(dirname "$0")/.."

timings=()
phase() {  # phase <name> <command...>: runs the command and notes how long it took
  local name=$1 start=$SECONDS
  shift
  echo "=== $name"
  "$@"
  timings+=("$(printf '%-28s %5ds' "$name" $((SECONDS - start)))")
}
report() {
  echo "=== phases"
  printf '%s\n' "${timings[@]}"
  echo "total $SECONDS s"
}
trap report EXIT

phase setup bash scripts/setup.sh
phase "configure test" cmake --preset test
phase "build test" cmake --build --preset test
phase package bash scripts/package.sh
phase "npm pack" bash scripts/npm-pack.sh
phase "ctest test" ctest --test-dir build/test --output-on-failure -j2 </dev/null

if [ "${SKIP_WINDOWS:-}" != 1 ]; then
  # The unit tests that hold no POSIX-only test code, and the exe for the run end to end.
  windows_tests=(crypto_test json_test os_test qr_test tl_test wire_test)
  phase "configure windows-test" cmake --preset windows-test
  phase "build windows-test" cmake --build --preset windows-test --target "${windows_tests[@]}" quillpost
  regex="^(wine_prefix|$(IFS='|'; echo "${windows_tests[*]}"))\$"
  phase "ctest windows-test (Wine)" ctest --test-dir build/windows-test --output-on-failure -j2 \
    -R "$regex" </dev/null
  phase "end to end under Wine" bash tests/windows/wine_e2e.sh build/windows-test/quillpost.exe \
    build/test/quillpost build/test/sandbox/quillpost-sandbox </dev/null
  # The Claude Desktop bundle's server, started as its manifest says, natively and under Wine.
  phase "bundle end to end" bash tests/bundle/bundle_e2e.sh build/test/quillpost \
    build/windows-test/quillpost.exe build/test/sandbox/quillpost-sandbox </dev/null
fi

if [ "${SKIP_ASAN:-}" != 1 ]; then
  phase "configure asan" cmake --preset asan
  phase "build asan" cmake --build --preset asan
  # Undefined behaviour fails the test that meets it instead of only printing a report.
  phase "ctest asan" env UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build/asan --output-on-failure -j2 </dev/null
fi
