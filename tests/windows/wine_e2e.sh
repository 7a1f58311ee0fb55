#!/usr/bin/env bash
# The Windows build end to end, on Linux: quillpost.exe runs under Wine against the sandbox
# data centre (a Linux program). Checks `auth` with a code on an account of another data centre
# (so the login migrates), `auth --qr` (the drawn code read back by zbarimg), the session file
# it writes, exit statuses and texts against the Linux build's, and then every tool and the MCP
# checks through the official MCP SDK client, which starts the exe through Wine (the interop
# scripts of tests/mcp, given a wrapper).
#   wine_e2e.sh <quillpost.exe> <Linux quillpost> <quillpost-sandbox>
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd -P)"
exe=$(realpath "$1") linux=$(realpath "$2") sandbox=$(realpath "$3")
wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
[ -x "$wine" ] || { echo "wine_e2e: wine64 is not installed" >&2; exit 1; }

fail() { echo "wine_e2e: $*" >&2; exit 1; }

# The exe's own Wine prefix (the one its build's unit tests use), created on first use.
export WINEDEBUG=-all WINEPREFIX="$(dirname "$exe")/wineprefix" WINEDLLOVERRIDES="mscoree,mshtml="
work=$(mktemp -d)
# A program path for scripts that start a program: the exe through Wine.
cat >"$work/quillpost-wine" <<WRAPPER
#!/bin/sh
exec "$wine" "$exe" "\$@"
WRAPPER
chmod +x "$work/quillpost-wine"
qpw="$work/quillpost-wine"
"$wine" wineboot --init >/dev/null 2>&1 || true

source "$root/scripts/sandbox_env.sh"
mkdir "$work/sandbox"
# The login accounts, with a phone app that scans the QR login's code 1.5 s after it is shown.
python3 - "$root/tests/login/fixture.json" "$work/fixture.json" <<'PY'
import json, sys
fixture = json.load(open(sys.argv[1]))
fixture["qr_login"] = {"phone": "+15550001001", "scan_after_ms": 1500, "token_seconds": 30}
json.dump(fixture, open(sys.argv[2], "w"))
PY
start_sandbox "$sandbox" "$work/sandbox" --fixture "$work/fixture.json" --request-log "$work/requests.jsonl"
export TG_APP_ID=12345 TG_API_HASH=0123456789abcdef0123456789abcdef NO_COLOR=1 HOME="$work"

# Help screens and failures: the same texts and statuses as the Linux build's, and no carriage
# return on either stream.
compare() {  # compare <name> <args...>
  local name=$1 st_l=0 st_w=0
  shift
  "$linux" "$@" </dev/null >"$work/$name.l.out" 2>"$work/$name.l.err" || st_l=$?
  "$qpw" "$@" </dev/null >"$work/$name.w.out" 2>"$work/$name.w.err" || st_w=$?
  [ "$st_l" = "$st_w" ] || fail "$name: exit status $st_w under Wine, $st_l on Linux"
  for s in out err; do
    if grep -q $'\r' "$work/$name.w.$s"; then fail "$name: a carriage return on std$s"; fi
    # Paths may differ: the default session file is $HOME/.quillpost/session.json on Linux
    # and %USERPROFILE%\.quillpost\session.json (backslashes quoted) on Windows.
    sed -i "s#$HOME/.quillpost/session.json#<home>/.quillpost/session.json#g" "$work/$name.l.$s"
    sed -i 's#C:\\\\users\\\\[^\\]*\\\\.quillpost\\\\session.json#<home>/.quillpost/session.json#g' \
      "$work/$name.w.$s"
    cmp -s "$work/$name.l.$s" "$work/$name.w.$s" ||
      fail "$name: std$s differs from Linux: $(diff "$work/$name.l.$s" "$work/$name.w.$s" | head -20)"
  done
  echo "ok: $name (exit status $st_w)"
}
compare help --help
compare auth-help auth --help
compare unknown-flag --no-such-flag
compare auth-without-phone auth

# auth with a code: the account lives on DC 4, the login starts on DC 2 and migrates.
session="$work/session.json"
status=0
printf '44444\n' | TG_SESSION_PATH="$session" "$qpw" auth --phone +15550001004 \
  >"$work/auth.out" 2>"$work/auth.err" || status=$?
[ "$status" = 0 ] || fail "auth exited with $status: $(cat "$work/auth.out" "$work/auth.err")"
grep -q 'Enter code: ' "$work/auth.out" || fail "auth did not prompt for the code: $(cat "$work/auth.out")"
grep -q 'Logged in as' "$work/auth.err" || fail "auth did not greet the account: $(cat "$work/auth.err")"
if grep -q $'\r' "$work/auth.out" "$work/auth.err"; then fail "auth: a carriage return in its output"; fi
python3 - "$session" "$work/requests.jsonl" <<'PY'
import base64, hashlib, json, sys
session = json.load(open(sys.argv[1]))
data = session["Data"]
assert data["DC"] == 4, data["DC"]
assert session["Version"] == 1, session
key = base64.b64decode(data["AuthKey"])
assert len(key) == 256 and any(key), "no auth key"
assert base64.b64decode(data["AuthKeyID"]) == hashlib.sha1(key).digest()[12:20], "AuthKeyID"
assert data["Addr"] == "", data  # the field is kept, empty, as the Linux build writes it
requests = [json.loads(line) for line in open(sys.argv[2])]
calls = [(e.get("dc"), e.get("method")) for e in requests if e.get("event") == "request"]
# The code goes to DC 2, which answers PHONE_MIGRATE_4; the login ends on DC 4.
assert (2, "auth.sendCode") in calls, calls
assert (4, "auth.sendCode") in calls, calls
assert (4, "auth.signIn") in calls, calls
print("ok: auth with a code on DC 4 (migrated), session file", sys.argv[1])
PY
[ "$(stat -c %s "$session")" -gt 0 ] || fail "empty session file"

# Logged in already: no prompt this time.
status=0
TG_SESSION_PATH="$session" "$qpw" auth --phone +15550001004 </dev/null >"$work/again.out" 2>"$work/again.err" || status=$?
[ "$status" = 0 ] || fail "second auth exited with $status: $(cat "$work/again.err")"
if grep -q 'Enter code' "$work/again.out"; then fail "second auth prompted again"; fi
echo "ok: auth again without a prompt"

# A wrong code fails with the Linux build's status.
status=0
printf '00000\n' | TG_SESSION_PATH="$work/other.json" "$qpw" auth --phone +15550001001 \
  >"$work/wrong.out" 2>"$work/wrong.err" || status=$?
[ "$status" != 0 ] || fail "auth with a wrong code succeeded"
status_l=0
printf '00000\n' | TG_SESSION_PATH="$work/other-l.json" "$linux" auth --phone +15550001001 \
  >/dev/null 2>&1 || status_l=$?
[ "$status" = "$status_l" ] || fail "wrong code: exit status $status under Wine, $status_l on Linux"
echo "ok: a wrong code fails (exit status $status)"

# The QR login: the code drawn on standard output (a file here, so plain text) is one that a
# reader scans back to the link printed below it.
status=0
TG_SESSION_PATH="$work/qr.json" "$qpw" auth --qr </dev/null >"$work/qr.out" 2>"$work/qr.err" || status=$?
[ "$status" = 0 ] || fail "auth --qr exited with $status: $(cat "$work/qr.out" "$work/qr.err")"
grep -q 'Logged in as' "$work/qr.err" || fail "auth --qr did not greet the account: $(cat "$work/qr.err")"
link=$(grep -o 'tg://login?token=[A-Za-z0-9_-]*' "$work/qr.out" | tail -1)
[ -n "$link" ] || fail "auth --qr showed no link: $(cat "$work/qr.out")"
python3 "$root/scripts/terminal_png.py" --qr "$work/qr.out" "$work/qr.png"
[ "$(zbarimg --raw -q "$work/qr.png" 2>/dev/null)" = "$link" ] || fail "the drawn code does not read back as $link"
echo "ok: auth --qr, the drawn code read back by zbarimg"
stop_sandbox
trap - EXIT

# Every tool through the official MCP SDK client, and the SDK's protocol checks.
bash "$root/tests/mcp/run_tools_interop.sh" "$qpw" "$sandbox" "$root/sandbox/fixtures/default.json"
bash "$root/tests/mcp/run_interop.sh" "$qpw"
# Wine's server of a prefix outlives the programs for a moment; let it end before cleaning up.
for prefix in "$WINEPREFIX" "$work/.wine"; do
  WINEPREFIX="$prefix" "$(dirname "$(readlink -f "$wine")")/wineserver" -w 2>/dev/null || true
done
rm -rf "$work"
echo "wine_e2e: all passed"
