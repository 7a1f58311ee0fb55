#!/usr/bin/env bash
# The MCP Inspector's command-line mode (@modelcontextprotocol/inspector-cli, pinned in
# interop/package-lock.json) as a second MCP client: it starts a quillpost test build over stdio,
# lists the tools and calls tg_me and tg_dialogs against the sandbox data centre. Exits 77
# (skipped) when interop/node_modules is missing.
#   run_inspector.sh <quillpost> <quillpost-sandbox> <fixture>
set -euo pipefail
interop="$(cd "$(dirname "$0")/../../interop" && pwd -P)"
cli="$interop/node_modules/@modelcontextprotocol/inspector-cli/build/cli.js"
if [ ! -f "$cli" ]; then
  echo "SKIP: $cli is missing; run scripts/setup.sh (npm ci in interop/) first"
  exit 77
fi
quillpost=$(realpath "$1") sandbox=$2 fixture=$3
work=$(mktemp -d)
source "$(dirname "$0")/../../scripts/sandbox_env.sh"
start_sandbox "$sandbox" "$work" --fixture "$fixture" --preauth "15550001001:$work/session.json"

# The Inspector hands the server only the variables given with -e (and a few of its own). It
# looks for its own package.json as "../package.json" of the working folder, so it runs from
# its build folder.
inspector() {
  (cd "$(dirname "$cli")" && node cli.js --cli "$quillpost" \
    -e "QUILLPOST_TEST_DCS=$QUILLPOST_TEST_DCS" -e "QUILLPOST_TEST_SERVER_KEYS=$QUILLPOST_TEST_SERVER_KEYS" \
    -e TG_APP_ID=12345 -e TG_API_HASH=0123456789abcdef0123456789abcdef \
    -e "TG_SESSION_PATH=$work/session.json" -e "HOME=$work" -e TZ=UTC "$@" </dev/null)
}
inspector --method tools/list >"$work/list.json"
inspector --method tools/call --tool-name tg_me >"$work/me.json"
inspector --method tools/call --tool-name tg_dialogs --tool-arg only_unread=true >"$work/dialogs.json"

python3 - "$work" <<'EOF'
import json, sys
work = sys.argv[1]
load = lambda name: json.load(open(f'{work}/{name}'))
tools = [t['name'] for t in load('list.json')['tools']]
assert sorted(tools) == ['tg_dialog', 'tg_dialogs', 'tg_me', 'tg_read', 'tg_search', 'tg_send', 'tg_topics'], tools
print('tools/list:', ', '.join(tools))
for name, want in [('me.json', '{"id":1001,"first_name":"Ada","last_name":"Lovelace","username":"ada_l"}'),
                   ('dialogs.json', None)]:
    result = load(name)
    assert not result.get('isError', False), result
    [item] = result['content']
    assert item['type'] == 'text', item
    if want is not None:
        assert item['text'] == want, item['text']
    else:
        answer = json.loads(item['text'])
        assert answer['dialogs'] and all(d['last_message'].get('is_unread') for d in answer['dialogs']), answer
    print(f'tools/call {name[:-5]}: {item["text"]}')
EOF
