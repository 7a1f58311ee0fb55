#!/usr/bin/env python3
"""Writes the README's tool examples and troubleshooting table from what the program answers.

    python3 scripts/readme_examples.py --write            rewrite the generated parts of README.md
    python3 scripts/readme_examples.py --check            exit 1 (and show a diff) when they differ

Each generated part sits between a "<!-- BEGIN name -->" and an "<!-- END name -->" line. The
examples come from a quillpost test build (build/test by default, see --build) that serves the
sandbox data centre's demo account (Ada, sandbox/fixtures/default.json); dates are in UTC.
"""
import argparse
import difflib
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'harness'))
from harness import Sandbox, Server  # noqa: E402

# The calls shown for each tool, in order, against one fresh sandbox.
EXAMPLES = [
    ('tg_me', {}),
    ('tg_dialogs', {}),
    ('tg_dialogs', {'only_unread': True}),
    ('tg_dialog', {'name': 'grace'}),
    ('tg_dialog', {'name': 'channel(4003)', 'thread': 610}),
    ('tg_dialog', {'name': 'channel(4004)', 'thread': 701}),
    ('tg_topics', {'name': 'channel(4003)'}),
    ('tg_search', {'query': 'build'}),
    ('tg_search', {'name': 'grace', 'query': 'moth'}),
    ('tg_send', {'name': 'grace', 'text': 'See you at the book club on Friday?'}),
    ('tg_send', {'name': 'channel(4003)', 'text': 'Thanks, Grace!', 'thread': 610, 'reply_to': 612}),
    ('tg_read', {'name': 'grace'}),
    ('tg_read', {'name': 'grace'}),
    ('tg_read', {'name': 'channel(4003)', 'thread': 610}),
]

# What the tool descriptions leave out, shown after a tool's arguments.
NOTES = {
    'tg_dialog': 'With `thread`, the messages of that forum topic (an `id` from `tg_topics`), the '
                 'comments of that channel post (`name` is the channel), or the replies to that message.',
    'tg_topics': 'Only for a supergroup marked `"forum": true` in `tg_dialogs`; `offset` is left out '
                 'on the last page.',
    'tg_search': 'Every word of `query` must begin a word of the message, in any letter case (`build` '
                 'finds "Build is green", not "rebuild"). `since` and `until` are days of the server\'s '
                 'local time, both included. `offset` is the token of the previous answer; the last '
                 'page has none. Across all dialogs (no `name`) a query is needed; in one dialog, with '
                 '`from`, it may be empty (`""`): every message of that sender.',
    'tg_send': 'The text is saved as it stands, as plain text, and replaces the draft that the dialog '
               'had. An empty `text` (`""`) clears the draft: whatever you had typed in that '
               'dialog\'s input field, in every Telegram app, is gone.',
}

# Troubleshooting rows: (id, what the user did or saw, what to do). The error texts are filled
# in from the program (see error_texts).
TROUBLES = [
    ('not_logged_in',
     'Every tool fails with a 401 error such as AUTH_KEY_UNREGISTERED',
     'The session file holds a key that is no longer logged in (the session was ended from '
     'another device, or the account logged out). Run `quillpost auth --phone <number>` again, with `--new` '
     'to log in with a new key; a running server takes the new login with its next call.'),
    ('forgotten_key',
     'Every tool fails at once, saying that Telegram does not know the session\'s key',
     'The data centre answered that it does not know the key in the session file (it ended the '
     'session, or someone on the way, such as a proxy, claims so). quillpost leaves the file as it '
     'is, so when the next call works nothing was lost. Otherwise run `quillpost auth --phone '
     '<number>` again; a running server takes the new login with its next call.'),
    ('flood_wait',
     'A tool fails with FLOOD_WAIT; the number in brackets is in seconds',
     'Telegram limits how often an account may repeat a request. Wait that many seconds before '
     'asking again; quillpost never waits or repeats a refused request by itself.'),
    ('no_session',
     'The client says "Connection closed" (or shows the server as failed or disconnected) as soon '
     'as it starts it',
     'The server stops at start when it finds no session file at the path it was given '
     '(`--session`, `TG_SESSION_PATH`, or `~/.quillpost/session.json`). Usually `quillpost auth` ran '
     'under another `HOME` (another user, `sudo`) or with another session path than the client '
     'gives the server: run it again as the client\'s user, or put its path in the client\'s `env` '
     '(a path written `~/...` there is taken from the home folder).'),
    ('empty_session',
     'Every tool fails at once, saying to run `quillpost auth`',
     'The session file holds no session: it is empty, or it was deleted (then the words are '
     '`session file not found(...)`) while the server ran. Run `quillpost auth --phone <number>`; a '
     'running server takes the new login with its next call.'),
    ('invalid_password',
     '`quillpost auth` fails after the code',
     'The account has two-step verification and the password typed at the prompt (or given '
     'with `--password`) was wrong, or it was missing without a terminal. Run `quillpost auth '
     '--phone <number>` again at a terminal; a new code is sent.'),
    ('wrong_code',
     '`quillpost auth` fails with PHONE_CODE_INVALID (or PHONE_CODE_EXPIRED)',
     'The code was mistyped or too old. Run `quillpost auth` again and type the newest code.'),
    ('no_phone_contact',
     'A dialog named by a phone number is not found',
     'A phone number works only for people in the account\'s contacts. Add the contact in '
     'Telegram, or name the dialog by its username.'),
    ('bad_name',
     'A dialog name is refused',
     'Names are usernames (`grace` or `@grace`), `t.me` links, phone numbers, or a kind and id such '
     'as `user(1003)`, `chat(3001)` or `channel(4003)`. Take the `name` field from `tg_dialogs`.'),
    ('unknown_name',
     'A username is not found',
     'No user or channel has that username. Check the spelling, or take the name from `tg_dialogs`.'),
    ('api_id_invalid',
     '`quillpost auth` fails with API_ID_INVALID',
     'Telegram does not know this API ID and hash as a pair. Copy both again from '
     '<https://my.telegram.org> (API development tools), and check that an old `TG_APP_ID` or '
     '`TG_API_HASH` in the shell or the client\'s `env` does not win over them.'),
    ('http_answer',
     '`quillpost auth` keeps warning "Failed to connect to Telegram" (a tool call fails after 30 '
     'seconds), and the reason says the server answered with HTTP',
     'Something between you and Telegram answers web requests in its place: a captive portal '
     '(hotel, train or café Wi-Fi: log in there in a browser first) or a proxy that lets only web '
     'traffic through. Where a proxy is the way out, give it with `TG_PROXY` (see *Behind a '
     'proxy*).'),
    ('proxy_login',
     '`quillpost auth` (or a tool call) fails at once with a proxy login refused',
     'The proxy refused the user name or password of `TG_PROXY` (`--proxy`). Check them; an `@`, '
     '`:`, `/`, `#` or `%` inside them must be URL-encoded (`%40`, `%3A`, `%2F`, `%23`, `%25`).'),
    ('proxy_secret',
     'The same with an MTProxy and "wrong secret?"',
     'The secret of the `t.me/proxy` or `tg://proxy` link is not the proxy\'s (or the server is no '
     'MTProxy). Paste the link again exactly as the proxy\'s owner gave it.'),
    ('unreachable',
     'A tool call fails after 30 seconds',
     'Telegram could not be reached (no network, a firewall, or a proxy that quillpost does not '
     'use); the text after the colon is the last reason. The call can simply be made again.'),
]

# This one takes half a minute to produce, so it is written here as the program words it
# (src/telegram/connection/client.cpp) and shown without the reason that follows it.
UNREACHABLE = ('handler returned an error: invalid session: connect: Telegram could not be reached '
               'within 30 seconds: ...')


def json_text(value):
    return json.dumps(value, separators=(',', ':'), ensure_ascii=False)


def describe_arguments(schema):
    props = schema.get('properties') or {}
    if not props:
        return 'Arguments: none.'
    required = set(schema.get('required') or [])
    lines = ['Arguments:', '']
    for name, spec in props.items():
        mark = ', required' if name in required else ''
        lines.append(f'- `{name}` ({spec.get("type", "any")}{mark}): {spec.get("description", "")}')
    return '\n'.join(lines)


def tools_section(tools, answers):
    out = []
    by_tool = {}
    for (tool, args), answer in zip(EXAMPLES, answers):
        by_tool.setdefault(tool, []).append((args, answer))
    listed = {tool['name']: tool for tool in tools}
    if set(listed) != set(by_tool):
        raise SystemExit(f'tools/list offers {sorted(listed)}; the examples cover {sorted(by_tool)}')
    for name in by_tool:  # in the order of EXAMPLES
        tool = listed[name]
        out.append(f'### `{name}`: {tool["description"]}')
        out.append('')
        out.append(describe_arguments(tool.get('inputSchema', {})))
        if name in NOTES:
            out.append('')
            out.append(NOTES[name])
        for args, (ok, text) in by_tool.get(name, []):
            out.append('')
            out.append('```json')
            out.append(json_text({'name': name, 'arguments': args}))
            out.append('```')
            out.append('')
            out.append('answers' + ('' if ok else ' with an error (`"isError": true`)') + ':')
            out.append('')
            out.append('```json')
            out.append(text)
            out.append('```')
        out.append('')
    return '\n'.join(out).rstrip('\n')


def troubleshooting_section(texts):
    out = ['| what you see | the program\'s words | what to do |', '|---|---|---|']
    for key, seen, advice in TROUBLES:
        words = texts[key].replace('|', '\\|')
        out.append(f'| {seen} | `{words}` | {advice} |')
    return '\n'.join(out)


def debug_log_error(log_path):
    """The error text of the last fatal event of a JSON debug log (its error field, else its message)."""
    fatal = None
    with open(log_path) as f:
        for line in f:
            line = line.strip()
            if line:
                event = json.loads(line)
                if event.get('level') == 'fatal':
                    fatal = event
    if fatal is None:
        raise SystemExit(f'no fatal event in {log_path}')
    return fatal.get('error', fatal['message'])


def run_auth(quillpost, env, phone, code, password=None):
    log = env['TG_DEBUG_LOG']
    args = [quillpost, 'auth', '--phone', phone]
    if password is not None:
        args += ['--password', password]
    done = subprocess.run(args, input=code + '\n', env=env, capture_output=True, text=True, timeout=120)
    if done.returncode != 1:
        raise SystemExit(f'auth {phone} ended with status {done.returncode}, expected 1')
    return debug_log_error(log)


def first_connect_warning(quillpost, env):
    """Starts `quillpost auth`, waits for its first "Failed to connect to Telegram" warning in
    the debug log, stops it and returns the warning's error text."""
    log = env['TG_DEBUG_LOG']
    process = subprocess.Popen([quillpost, 'auth', '--phone', '15550001001'], stdin=subprocess.PIPE,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if os.path.exists(log):
                with open(log) as f:
                    for line in f:
                        event = json.loads(line) if line.strip() else {}
                        if event.get('message') == 'Failed to connect to Telegram':
                            return event['error']
            if process.poll() is not None:
                break
            time.sleep(0.05)
        raise SystemExit('auth showed no connection warning')
    finally:
        process.kill()
        process.wait()


def refused_login(quillpost, env):
    """Runs `quillpost auth` through a proxy that refuses; it ends at once with status 1. The error
    text of its fatal event."""
    done = subprocess.run([quillpost, 'auth', '--phone', '15550001001'], stdin=subprocess.DEVNULL,
                          capture_output=True, env=env, timeout=60)
    if done.returncode != 1:
        raise SystemExit(f'auth through a refusing proxy ended with status {done.returncode}, expected 1')
    return debug_log_error(env['TG_DEBUG_LOG'])


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def proxy_texts(quillpost, sandbox_bin, fixture, work):
    """The errors of a login through a SOCKS5 proxy that refuses the login and through an
    MTProxy given the wrong secret, with the test's addresses replaced by an example's."""
    texts = {}
    key = '0123456789abcdeffedcba9876543210'
    domain = b'example.com'.hex()
    with Sandbox(sandbox_bin, fixture, work, extra_args=['--mtproxy', 'ee' + key + domain,
                                                         '--mtproxy-port-out', os.path.join(work, 'mtproxy.port')]) as dc:
        port = free_port()
        socks = subprocess.Popen(['microsocks', '-i', '127.0.0.1', '-p', str(port), '-u', 'alice', '-P', 'right'],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(200):
                with socket.socket() as s:
                    if s.connect_ex(('127.0.0.1', port)) == 0:
                        break
                time.sleep(0.025)
            env = dc.env(dc.path('p1.json'), TG_DEBUG_LOG=dc.path('proxy1.log'),
                         TG_PROXY=f'socks5://alice:wrong@127.0.0.1:{port}')
            texts['proxy_login'] = refused_login(quillpost, env).replace(f'127.0.0.1:{port}', 'proxy.example:1080')
        finally:
            socks.kill()
            socks.wait()
        with open(dc.path('mtproxy.port')) as f:
            mt = int(f.read())
        env = dc.env(dc.path('p2.json'), TG_DEBUG_LOG=dc.path('proxy2.log'),
                     TG_PROXY=f'tg://proxy?server=127.0.0.1&port={mt}&secret=ee{"00" * 16}{domain}')
        texts['proxy_secret'] = refused_login(quillpost, env).replace(f'127.0.0.1:{mt}', 'proxy.example:443')
    return texts


def api_id_text(quillpost, sandbox_bin, fixture, work):
    """The login's error when Telegram refuses the API ID and hash."""
    faults = [{'fault': 'rpc_error', 'code': 400, 'message': 'API_ID_INVALID', 'method': 'auth.sendCode'}]
    with Sandbox(sandbox_bin, fixture, work, faults=faults) as dc:
        env = dc.env(dc.path('api.json'), TG_DEBUG_LOG=dc.path('api.log'))
        return run_auth(quillpost, env, '15550001001', '12345')


def http_answer_text(quillpost, sandbox_bin, fixture, work):
    """The connection warning when a web server (a captive portal) answers in Telegram's place."""
    listener = socket.socket()
    listener.bind(('127.0.0.1', 0))
    listener.listen()
    port = listener.getsockname()[1]

    def portal():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            with conn:
                conn.recv(4096)
                conn.sendall(b'HTTP/1.1 302 Found\r\nLocation: http://portal.example/\r\n'
                             b'Content-Length: 0\r\n\r\n')

    thread = threading.Thread(target=portal, daemon=True)
    thread.start()
    try:
        with Sandbox(sandbox_bin, fixture, work) as dc:
            env = dc.env(dc.path('http.json'), TG_DEBUG_LOG=dc.path('http.log'))
            env['QUILLPOST_TEST_DCS'] = ','.join(f'{dc_id}=127.0.0.1:{port}' for dc_id in range(1, 6))
            text = first_connect_warning(quillpost, env)
    finally:
        listener.close()
    return text.replace(f'127.0.0.1:{port}', '149.154.167.50:443')


def generate(build, fixture):
    quillpost = os.path.join(build, 'quillpost')
    sandbox_bin = os.path.join(build, 'sandbox', 'quillpost-sandbox')
    texts = {}
    with tempfile.TemporaryDirectory() as work:
        faults = [{'fault': 'flood_wait', 'method': 'channels.readHistory', 'seconds': 30}]
        with Sandbox(sandbox_bin, fixture, work, preauth=['15550001001:session.json'], faults=faults) as dc:
            with Server(quillpost, dc.env(dc.path('session.json'))) as server:
                server.initialize()
                tools = server.request('tools/list')['tools']
                answers = [server.call(tool, args) for tool, args in EXAMPLES]
                errors = {
                    'flood_wait': ('tg_read', {'name': 'quillnews'}),
                    'no_phone_contact': ('tg_dialog', {'name': '+1 555 000 9999'}),
                    'bad_name': ('tg_dialog', {'name': 'Grace Hopper'}),
                    'unknown_name': ('tg_dialog', {'name': 'nobody_here'}),
                }
                for key, (tool, args) in errors.items():
                    ok, text = server.call(tool, args)
                    if ok:
                        raise SystemExit(f'{tool} {args} did not fail')
                    texts[key] = text

            # A session file that holds no session: an empty one, shown at the default path.
            empty = dc.path('empty.json')
            open(empty, 'w').close()
            with Server(quillpost, dc.env(empty)) as server:
                server.initialize()
                ok, text = server.call('tg_me', {})
                texts['empty_session'] = text.replace(empty, '/home/you/.quillpost/session.json')

            # The server started without a session file, as an MCP client would start it.
            log = dc.path('serve.log')
            env = dc.env('', HOME='/home/you', TG_DEBUG_LOG=log)
            del env['TG_SESSION_PATH']
            done = subprocess.run([quillpost], stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=60)
            if done.returncode != 1:
                raise SystemExit(f'serve without a session file ended with status {done.returncode}')
            texts['no_session'] = debug_log_error(log)

            # Logins: Grace has two-step verification (code 22222); Ada's code is 12345.
            env = dc.env(dc.path('login.json'), TG_DEBUG_LOG=dc.path('auth1.log'))
            texts['invalid_password'] = run_auth(quillpost, env, '15550001002', '22222', 'wrong password')
            env = dc.env(dc.path('login2.json'), TG_DEBUG_LOG=dc.path('auth2.log'))
            texts['wrong_code'] = run_auth(quillpost, env, '15550001001', '54321')
    # A key that is no longer logged in (Telegram answers 401), and one the data centre does not
    # know at all.
    ended = [{'fault': 'rpc_error', 'method': 'users.getUsers', 'code': 401, 'message': 'AUTH_KEY_UNREGISTERED'}]
    for key, faults in (('not_logged_in', ended), ('forgotten_key', [{'fault': 'unknown_key'}])):
        with tempfile.TemporaryDirectory() as work:
            with Sandbox(sandbox_bin, fixture, work, preauth=['15550001001:session.json'], faults=faults) as dc:
                with Server(quillpost, dc.env(dc.path('session.json'))) as server:
                    server.initialize()
                    ok, texts[key] = server.call('tg_me', {})
    with tempfile.TemporaryDirectory() as work:
        texts.update(proxy_texts(quillpost, sandbox_bin, fixture, work))
    with tempfile.TemporaryDirectory() as work:
        texts['api_id_invalid'] = api_id_text(quillpost, sandbox_bin, fixture, work)
    with tempfile.TemporaryDirectory() as work:
        texts['http_answer'] = http_answer_text(quillpost, sandbox_bin, fixture, work)
    texts['unreachable'] = UNREACHABLE
    return {'tool-examples': tools_section(tools, answers),
            'troubleshooting': troubleshooting_section(texts)}


def replace_parts(readme, parts):
    lines = readme.split('\n')
    out, i = [], 0
    seen = set()
    while i < len(lines):
        line = lines[i]
        out.append(line)
        for name, body in parts.items():
            if line.strip() == f'<!-- BEGIN {name} -->':
                end = f'<!-- END {name} -->'
                j = i + 1
                while j < len(lines) and lines[j].strip() != end:
                    j += 1
                if j == len(lines):
                    raise SystemExit(f'README: no "{end}" line')
                out.extend(body.split('\n'))
                out.append(lines[j])
                i = j
                seen.add(name)
        i += 1
    missing = set(parts) - seen
    if missing:
        raise SystemExit(f'README: no "<!-- BEGIN ... -->" line for {", ".join(sorted(missing))}')
    return '\n'.join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument('--write', action='store_true')
    mode.add_argument('--check', action='store_true')
    parser.add_argument('--build', default=os.path.join(ROOT, 'build', 'test'),
                        help='build folder of the test preset (holds quillpost and sandbox/quillpost-sandbox)')
    parser.add_argument('--readme', default=os.path.join(ROOT, 'README.md'))
    parser.add_argument('--fixture', default=os.path.join(ROOT, 'sandbox', 'fixtures', 'default.json'))
    args = parser.parse_args()

    with open(args.readme) as f:
        current = f.read()
    wanted = replace_parts(current, generate(args.build, args.fixture))
    if args.write:
        if wanted != current:
            with open(args.readme, 'w') as f:
                f.write(wanted)
        return 0
    if wanted == current:
        print('README examples match the program')
        return 0
    sys.stdout.writelines(difflib.unified_diff(current.splitlines(True), wanted.splitlines(True),
                                               'README.md', 'README.md as the program answers'))
    print('\nThe README differs from what the program answers: run python3 scripts/readme_examples.py --write')
    return 1


if __name__ == '__main__':
    sys.exit(main())
