#!/usr/bin/env python3
"""The kept connection end to end: the test build of quillpost as an MCP server with
--keep-connection (TG_KEEP_CONNECTION) against the sandbox data centre, whose request log shows
each connection, request and keep-alive ping.

    python3 tests/keep/keep_e2e.py --build build/test [unittest arguments]

Answers and each call's requests are compared with those of a server without the setting,
against a sandbox of its own in the same state.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'harness'))
from harness import Sandbox, Server  # noqa: E402

BUILD = os.path.join(ROOT, 'build', 'test')
FIXTURE = os.path.join(ROOT, 'sandbox', 'fixtures', 'default.json')
PHONE = '15550001001'

# Every kind of call; the last one fails (a username nobody has).
CALLS = [
    ('tg_me', {}),
    ('tg_dialogs', {}),
    ('tg_dialog', {'name': 'grace'}),
    ('tg_dialog', {'name': '+1 555 000 1002'}),
    ('tg_send', {'name': 'grace', 'text': 'kept <&> draft'}),
    ('tg_read', {'name': 'quillnews'}),
    ('tg_dialog', {'name': 'nobody_here'}),
]


class World:
    """A sandbox with a logged-in session file, and quillpost servers against it."""

    def __init__(self, work, faults=None, others=()):
        self.work = work
        preauth = [f'{PHONE}:session.json'] + [f'{phone}:{phone}.json' for phone in others]
        self.sandbox = Sandbox(os.path.join(BUILD, 'sandbox', 'quillpost-sandbox'), FIXTURE, work,
                               preauth=preauth, faults=faults,
                               request_log='requests.jsonl')
        self.session = self.sandbox.path('session.json')

    def server(self, keep=True, **env):
        settings = dict(env)
        if keep:
            settings.setdefault('TG_KEEP_CONNECTION', '1')
        server = Server(os.path.join(BUILD, 'quillpost'), self.sandbox.env(self.session, **settings),
                        stderr_path=self.sandbox.path('quillpost.stderr'))
        server.initialize()
        return server

    def log(self):
        with open(self.sandbox.path('requests.jsonl')) as f:
            return [json.loads(line) for line in f]

    def mark(self):
        return len(self.log())

    def events(self, since=0, kind=None):
        return [e for e in self.log()[since:] if kind is None or e.get('event') == kind]

    def connects(self, since=0):
        return len(self.events(since, 'connect'))

    def session_inode(self):
        return os.stat(self.session).st_ino  # every save renames a new file over the old one

    def session_salt(self):
        with open(self.session) as f:
            return json.load(f)['Data']['Salt']

    def close(self):
        self.sandbox.stop()


def requests_of(events):
    """(method, body, wrappers) of each request event."""
    return [(e['method'], e.get('body'), tuple(e.get('wrappers', []))) for e in events
            if e.get('event') == 'request']


def without_first_request(requests):
    """The requests of a call, without the connection's first request (help.getConfig)."""
    return [r for r in requests if r[0] != 'help.getConfig']


def connection_threads(pid):
    """Threads of the process waiting in poll(): a connection's (the MCP endpoint's threads wait
    on a pipe or a condition variable)."""
    count = 0
    for task in os.listdir(f'/proc/{pid}/task'):
        try:
            with open(f'/proc/{pid}/task/{task}/wchan') as f:
                count += 'poll' in f.read()
        except OSError:
            pass  # the thread ended meanwhile
    return count


def no_connection_thread(pid):
    """True once no thread has waited in poll() for half a second (a thread that is running at
    the moment of one look waits nowhere)."""
    for _ in range(10):
        if connection_threads(pid):
            return False
        time.sleep(0.05)
    return True


def wait_for(predicate, seconds=20):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


class KeptConnection(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.worlds = []

    def tearDown(self):
        for world in self.worlds:
            world.close()
        self.tmp.cleanup()

    def world(self, faults=None, others=()):
        work = tempfile.mkdtemp(dir=self.tmp.name)
        w = World(work, faults, others)
        self.worlds.append(w)
        return w

    def run_calls(self, world, calls, keep):
        """Each call in turn through one server: [(answer, requests the sandbox saw for it)]."""
        out = []
        with world.server(keep=keep) as server:
            for tool, arguments in calls:
                mark = world.mark()
                answer = server.call(tool, arguments)
                out.append((answer, requests_of(world.events(mark))))
        return out

    def test_sequential_calls_share_one_connection_with_the_requests_of_today(self):
        calls = [CALLS[i % len(CALLS)] for i in range(50)]
        today = self.run_calls(self.world(), calls, keep=False)
        kept_world = self.world()
        inode = kept_world.session_inode()
        kept = self.run_calls(kept_world, calls, keep=True)

        self.assertEqual(kept_world.connects(), 1)
        self.assertEqual([a for a, _ in kept], [a for a, _ in today])
        for i, ((_, got), (_, want)) in enumerate(zip(kept, today)):
            self.assertEqual(without_first_request(got), without_first_request(want), f'call {i}')
        # Only the connection's first request carries initConnection.
        inits = [r for _, reqs in kept for r in reqs if 'initConnection' in r[2]]
        self.assertEqual(len(inits), 1)
        self.assertEqual(inits[0][0], 'help.getConfig')
        self.assertEqual(kept[0][1][0][0], 'help.getConfig')
        for _, reqs in kept[1:]:
            self.assertTrue(all(r[2] == ('invokeWithoutUpdates',) for r in reqs), reqs)
        # The file was written by the connection's first session only (the salt never moved).
        self.assertNotEqual(kept_world.session_inode(), inode)
        written = kept_world.session_inode()
        with kept_world.server() as server:
            for _ in range(5):
                server.call('tg_me', {})
        self.assertEqual(kept_world.connects(), 2)
        self.assertNotEqual(kept_world.session_inode(), written)  # a new connection: a new config

    def test_concurrent_calls_share_the_connection(self):
        today_world = self.world()
        with today_world.server(keep=False) as server:
            want = {tool: server.call(tool, args) for tool, args in CALLS[:3]}
        w = self.world()
        with w.server() as server:
            ids = [(CALLS[i % 3][0], server.send('tools/call', {'name': CALLS[i % 3][0],
                                                                 'arguments': CALLS[i % 3][1]}))
                   for i in range(20)]
            for tool, request_id in ids:
                answer = server.wait(request_id)['result']
                self.assertEqual((not answer['isError'], answer['content'][0]['text']), want[tool])
        self.assertEqual(w.connects(), 1)
        per_call = {'tg_me': 1, 'tg_dialogs': 1, 'tg_dialog': 2}  # tg_dialog resolves first
        want_requests = 1 + sum(per_call[tool] for tool, _ in ids)  # + the first request
        self.assertEqual(len(w.events(kind='request')), want_requests)

    def test_idle_close_and_keep_alive_pings(self):
        w = self.world()
        with w.server(QUILLPOST_TEST_KEEP_IDLE_MS='3000', QUILLPOST_TEST_KEEP_PING_MS='300') as server:
            self.assertTrue(no_connection_thread(server.pid))
            self.assertTrue(server.call('tg_me', {})[0])
            self.assertTrue(wait_for(lambda: connection_threads(server.pid) == 1))
            # Calls closer together than the idle time keep the connection, pinged meanwhile.
            for _ in range(3):
                time.sleep(0.8)
                self.assertTrue(server.call('tg_me', {})[0])
            self.assertEqual(w.connects(), 1)
            pings = w.events(kind='ping')
            self.assertGreater(len(pings), 0)
            self.assertTrue(all(p['disconnect_delay'] == 75 for p in pings))
            # Without calls it closes: its thread ends; the next call connects as a first one.
            self.assertTrue(wait_for(lambda: no_connection_thread(server.pid)))
            mark = w.mark()
            self.assertTrue(server.call('tg_me', {})[0])
            self.assertEqual(w.connects(), 2)
            first = requests_of(w.events(mark))
            self.assertEqual([r[0] for r in first], ['help.getConfig', 'users.getUsers'])
            self.assertIn('initConnection', first[0][2])

    def test_connection_replaced_when_the_server_closes_it_or_it_breaks(self):
        cases = [
            # The data centre closes the connection after answering; the next call connects again.
            ('closed between calls', [{'fault': 'answer_and_close', 'method': 'users.getUsers', 'count': 1}], 1),
            # The connection breaks while the request is out: it is sent once more on a new one.
            ('acknowledged, then closed', [{'fault': 'ack_and_close', 'method': 'messages.getDialogs', 'count': 1}], 2),
            # (The packet answered with a transport error never reaches the request log.)
            ('transport error', [{'fault': 'transport_error', 'code': -429, 'method': 'messages.getDialogs',
                                  'count': 1}], 1),
        ]
        today_world = self.world()
        with today_world.server(keep=False) as server:
            want = [server.call('tg_me', {}), server.call('tg_dialogs', {})]
        for name, rules, dialogs_sent in cases:
            with self.subTest(name):
                w = self.world(rules)
                with w.server() as server:
                    got = [server.call('tg_me', {})]
                    time.sleep(0.2)
                    got.append(server.call('tg_dialogs', {}))
                    time.sleep(0.3)
                    self.assertFalse(server.answers, 'an answer came twice')
                self.assertEqual(got, want)
                self.assertEqual(w.connects(), 2)
                sent = [r for r in requests_of(w.events()) if r[0] == 'messages.getDialogs']
                self.assertEqual(len(sent), dialogs_sent)

    def test_a_call_broken_again_fails_with_the_error_of_today(self):
        rules = [{'fault': 'ack_and_close', 'method': 'messages.getDialogs'}]
        results = []
        for keep in (False, True):
            w = self.world(rules)
            with w.server(keep=keep) as server:
                server.call('tg_me', {})
                results.append(server.call('tg_dialogs', {}))
                self.assertTrue(server.call('tg_me', {})[0])
        self.assertFalse(results[0][0])
        self.assertIn('retry limit reached', results[0][1])
        ports = lambda result: (result[0], re.sub(r'127\.0\.0\.1:\d+', 'ADDRESS', result[1]))  # noqa: E731
        self.assertEqual(ports(results[1]), ports(results[0]))

    def test_salt_moved_on_the_kept_connection_is_saved_once(self):
        w = self.world([{'fault': 'bad_server_salt', 'method': 'messages.getDialogs', 'count': 1}])
        with w.server() as server:
            self.assertTrue(server.call('tg_me', {})[0])
            salt, inode = w.session_salt(), w.session_inode()
            self.assertTrue(server.call('tg_dialogs', {})[0])
            self.assertTrue(wait_for(lambda: w.session_inode() != inode))
            moved = w.session_inode()
            self.assertNotEqual(w.session_salt(), salt)
            for _ in range(3):
                self.assertTrue(server.call('tg_me', {})[0])
            self.assertEqual(w.session_inode(), moved)
        self.assertEqual(w.connects(), 1)
        # The salt in the file is the server's: a new process's first request is taken at once.
        mark = w.mark()
        with w.server(keep=False) as server:
            self.assertTrue(server.call('tg_me', {})[0])
        self.assertEqual({e['packet'] for e in w.events(mark, 'request')}, {1})

    def test_new_session_on_the_kept_connection(self):
        today_world = self.world()
        with today_world.server(keep=False) as server:
            want = server.call('tg_dialogs', {})
        w = self.world([{'fault': 'new_session', 'method': 'messages.getDialogs', 'count': 1}])
        with w.server() as server:
            self.assertTrue(server.call('tg_me', {})[0])
            inode = w.session_inode()
            self.assertEqual(server.call('tg_dialogs', {}), want)
            self.assertTrue(server.call('tg_me', {})[0])
            time.sleep(0.3)
            self.assertFalse(server.answers, 'an answer came twice')
            self.assertEqual(w.session_inode(), inode)  # same salt: nothing to write
        self.assertEqual(w.connects(), 1)
        self.assertEqual(len(w.events(kind='fault')), 1)

    def test_unauthorized_closes_the_kept_connection(self):
        rules = [{'fault': 'rpc_error', 'code': 401, 'message': 'AUTH_KEY_UNREGISTERED',
                  'method': 'users.getUsers', 'count': 1}]
        today_world = self.world(rules)
        with today_world.server(keep=False) as server:
            want = server.call('tg_me', {})
        self.assertEqual(want, (False, 'handler returned an error: invalid session: callback: failed to get '
                                       'self info: rpcDoRequest: rpc error code 401: AUTH_KEY_UNREGISTERED'))
        w = self.world(rules)
        with w.server() as server:
            self.assertTrue(server.call('tg_dialogs', {})[0])
            self.assertTrue(wait_for(lambda: connection_threads(server.pid) == 1))
            self.assertEqual(server.call('tg_me', {}), want)
            # Closed at once, not after the idle time.
            self.assertTrue(wait_for(lambda: no_connection_thread(server.pid), seconds=10))
            self.assertTrue(server.call('tg_me', {})[0])
        self.assertEqual(w.connects(), 2)

    def test_a_new_login_in_the_session_file_is_used_at_once(self):
        alan = '15550001003'
        w = self.world(others=[alan])
        with w.server() as server:
            ok, ada = server.call('tg_me', {})
            self.assertTrue(ok)
            self.assertIn('"first_name":"Ada"', ada)
            # Another process logs another account in: the file is replaced under the server.
            os.replace(w.sandbox.path(f'{alan}.json'), w.session)
            ok, now = server.call('tg_me', {})
            self.assertTrue(ok)
            self.assertIn('"first_name":"Alan"', now)
        self.assertEqual(w.connects(), 2)

    def test_setting_forms(self):
        cases = [('TG_KEEP_CONNECTION', '1', 1), ('TG_KEEP_CONNECTION', 'true', 1),
                 ('TG_KEEP_CONNECTION', '0', 3), ('TG_KEEP_CONNECTION', 'false', 3), (None, None, 3)]
        for name, value, connects in cases:
            with self.subTest(f'{name}={value}'):
                w = self.world()
                env = {name: value} if name else {}
                with w.server(keep=False, **env) as server:
                    for _ in range(3):
                        self.assertTrue(server.call('tg_me', {})[0])
                self.assertEqual(w.connects(), connects)
        with self.subTest('--keep-connection'):
            w = self.world()
            env = w.sandbox.env(w.session)
            proc = subprocess.Popen([os.path.join(BUILD, 'quillpost'), '--keep-connection'], env=env,
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            lines = [{'jsonrpc': '2.0', 'id': 0, 'method': 'initialize',
                      'params': {'protocolVersion': '2025-06-18', 'capabilities': {},
                                 'clientInfo': {'name': 'keep', 'version': '1'}}}]
            out = []
            proc.stdin.write((json.dumps(lines[0]) + '\n').encode())
            proc.stdin.flush()
            out.append(proc.stdout.readline())
            for i in range(1, 4):
                proc.stdin.write((json.dumps({'jsonrpc': '2.0', 'id': i, 'method': 'tools/call',
                                              'params': {'name': 'tg_me', 'arguments': {}}}) + '\n').encode())
                proc.stdin.flush()
                out.append(proc.stdout.readline())
            proc.stdin.close()
            proc.wait(timeout=30)
            self.assertTrue(all(b'"isError":false' in line for line in out[1:]), out)
            self.assertEqual(w.connects(), 1)


if __name__ == '__main__':
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument('--build', default=BUILD)
    known, rest = parser.parse_known_args()
    BUILD = known.build
    unittest.main(argv=[sys.argv[0]] + rest)
