#!/usr/bin/env python3
"""The npm packages end to end, offline: packs them (scripts/npm-pack.sh) around a quillpost
build, installs the .tgz files into a scratch prefix with `npm install --offline`, and drives
the installed `quillpost` command: its help, an MCP session (initialize, tools/list, a tool
error), that on Linux the command is the native binary itself, the JavaScript launcher when
install scripts are skipped (streams, exit status, signals), and a real assistant's health
check (`claude mcp list`, from tests/npm/assistant) against the sandbox.

    npm_install_test.py --quillpost BUILD/quillpost --sandbox BUILD/quillpost-sandbox --fixture FIXTURE
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'harness'))
from harness import Sandbox, Server  # noqa: E402

ARGS = None
VERSION = None
WORK = None
PACKED = {}    # package name -> .tgz path
SERVER = {}    # server.json beside the packages
PREFIX = None  # the prefix of the normal install
SCRIPTLESS = None  # the prefix of an install with --ignore-scripts


def version():
    with open(os.path.join(ROOT, 'CMakeLists.txt')) as f:
        for line in f:
            if line.startswith('project(quillpost VERSION '):
                return line.split()[2]
    raise RuntimeError('no version in CMakeLists.txt')


def npm_env():
    """npm with a cache and configuration of its own, so that nothing but the .tgz files is used."""
    env = dict(os.environ)
    for key in list(env):
        if key.lower().startswith('npm_config_'):
            del env[key]
    userconfig = os.path.join(WORK, 'npmrc')
    open(userconfig, 'a').close()
    env.update(npm_config_cache=os.path.join(WORK, 'npm-cache'), npm_config_userconfig=userconfig,
               npm_config_update_notifier='false', npm_config_fund='false', npm_config_audit='false')
    return env


def npm_install(prefix, *extra):
    files = [PACKED['quillpost'], PACKED['quillpost-linux-x64']]
    subprocess.run(['npm', 'install', '--offline', '--global', '--prefix', prefix, *extra, *files],
                   check=True, env=npm_env(), cwd=WORK, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def setUpModule():
    global VERSION, WORK, PREFIX, SCRIPTLESS
    VERSION = version()
    WORK = tempfile.mkdtemp(prefix='qp-npm-')
    out = os.path.join(WORK, 'npm')
    subprocess.run(['bash', os.path.join(ROOT, 'scripts', 'npm-pack.sh'), '--out', out,
                    '--linux-binary', ARGS.quillpost], check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL)
    for name in os.listdir(out):
        if name.endswith('.tgz'):
            PACKED[name[:-len('-' + VERSION + '.tgz')]] = os.path.join(out, name)
    with open(os.path.join(out, 'server.json')) as f:
        SERVER.update(json.load(f))
    PREFIX = os.path.join(WORK, 'prefix')
    npm_install(PREFIX)
    SCRIPTLESS = os.path.join(WORK, 'scriptless')
    npm_install(SCRIPTLESS, '--ignore-scripts')


def tearDownModule():
    subprocess.run(['rm', '-rf', WORK])


def manifest(tgz):
    with tarfile.open(tgz) as t:
        return json.load(t.extractfile('package/package.json'))


def session_env(home):
    """A server environment whose session path is a folder: the start passes, every tool fails
    at call time without reaching any network."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(('TG_', 'QUILLPOST_'))}
    env.update(TG_APP_ID='12345', TG_API_HASH='0123456789abcdef0123456789abcdef',
               TG_SESSION_PATH=home, HOME=home, NO_COLOR='1')
    return env


class Packages(unittest.TestCase):
    def test_one_version_and_platforms_chosen_by_os_and_cpu(self):
        main = manifest(PACKED['quillpost'])
        self.assertEqual(main['version'], VERSION)
        self.assertEqual(main['bin'], {'quillpost': 'bin/quillpost'})
        self.assertEqual(main['optionalDependencies'],
                         {'quillpost-linux-x64': VERSION, 'quillpost-win32-x64': VERSION})
        # The only script is the local replacement of the launcher.
        self.assertEqual(main['scripts'], {'postinstall': 'node install.js'})
        linux = manifest(PACKED['quillpost-linux-x64'])
        self.assertEqual((linux['version'], linux['os'], linux['cpu']), (VERSION, ['linux'], ['x64']))
        self.assertNotIn('scripts', linux)
        if 'quillpost-win32-x64' in PACKED:
            win = manifest(PACKED['quillpost-win32-x64'])
            self.assertEqual((win['version'], win['os'], win['cpu']), (VERSION, ['win32'], ['x64']))
            # The Windows build's exe, under the name the launcher starts.
            with tarfile.open(PACKED['quillpost-win32-x64']) as t:
                exe = t.extractfile('package/quillpost.exe').read()
            self.assertEqual(exe[:2], b'MZ')
            with open(os.path.join(ROOT, 'build', 'windows', 'quillpost.exe'), 'rb') as f:
                self.assertEqual(exe, f.read())

    def test_ready_to_publish(self):
        # What the registry and its users read: the licence (also as a file), where the source
        # is, the Node.js the launcher needs, and the MCP registry's name of the server.
        for name, tgz in PACKED.items():
            with self.subTest(name):
                m = manifest(tgz)
                self.assertEqual(m['license'], 'MIT')
                self.assertTrue(m['repository']['url'].startswith('git+https://'))
                self.assertIn('node', m['engines'])
                with tarfile.open(tgz) as t:
                    self.assertIn('MIT License', t.extractfile('package/LICENSE').read().decode())
        main = manifest(PACKED['quillpost'])
        self.assertEqual((main['os'], main['cpu']), (['linux', 'win32'], ['x64']))
        # server.json, beside the packages, names this package at this version.
        self.assertEqual(SERVER['name'], main['mcpName'])
        self.assertEqual(SERVER['version'], VERSION)
        npm = [p for p in SERVER['packages'] if p['registryType'] == 'npm']
        self.assertEqual([(p['identifier'], p['version']) for p in npm], [('quillpost', VERSION)])

    def test_linux_package_holds_the_build(self):
        with tarfile.open(PACKED['quillpost-linux-x64']) as t:
            member = t.getmember('package/bin/quillpost')
            self.assertTrue(member.mode & 0o111)
            with open(ARGS.quillpost, 'rb') as f:
                self.assertEqual(t.extractfile(member).read(), f.read())


class InstalledCommand(unittest.TestCase):
    def command(self, prefix=None):
        return os.path.join(prefix or PREFIX, 'bin', 'quillpost')

    def test_is_the_native_binary_itself(self):
        real = os.path.realpath(self.command())
        with open(real, 'rb') as f:
            self.assertEqual(f.read(4), b'\x7fELF', real)
        self.assertTrue(os.path.samefile(real, os.path.join(PREFIX, 'lib', 'node_modules', 'quillpost', 'bin',
                                                            'quillpost')))
        # Without install scripts the JavaScript launcher stays in place.
        with open(os.path.realpath(self.command(SCRIPTLESS)), 'rb') as f:
            self.assertEqual(f.readline(), b'#!/usr/bin/env node\n')

    def test_help_exit_status_and_streams(self):
        for prefix in (PREFIX, SCRIPTLESS):
            with self.subTest(prefix=os.path.basename(prefix)):
                env = {k: v for k, v in os.environ.items() if not k.startswith('TG_')}
                env['HOME'] = WORK
                help_ = subprocess.run([self.command(prefix), '--help'], capture_output=True, env=env,
                                       stdin=subprocess.DEVNULL)
                self.assertEqual(help_.returncode, 0)
                self.assertTrue(help_.stdout.startswith(b'NAME:\n   quillpost - Quillpost server\n'), help_.stdout)
                self.assertEqual(help_.stderr, b'')
                wrong = subprocess.run([self.command(prefix), '--nope'], capture_output=True, env=env,
                                       stdin=subprocess.DEVNULL)
                self.assertEqual(wrong.returncode, 1)
                self.assertTrue(wrong.stderr.startswith(b'Incorrect Usage: flag provided but not defined: -nope\n'),
                                wrong.stderr)

    def test_mcp_session(self):
        for prefix in (PREFIX, SCRIPTLESS):
            with self.subTest(prefix=os.path.basename(prefix)):
                home = tempfile.mkdtemp(dir=WORK)
                with Server(self.command(prefix), session_env(home)) as server:
                    info = server.initialize()
                    self.assertIn('tools', info['capabilities'])
                    tools = server.request('tools/list')['tools']
                    self.assertEqual([t['name'] for t in tools], ['tg_dialog', 'tg_dialogs', 'tg_me', 'tg_read', 'tg_search', 'tg_send', 'tg_topics'])
                    ok, text = server.call('tg_me', {})
                    self.assertFalse(ok)
                    self.assertTrue(text.startswith('handler returned an error: '), text)
                    server.close()
                    self.assertEqual(server.process.returncode, 0)

    def test_launcher_passes_signals_on(self):
        home = tempfile.mkdtemp(dir=WORK)
        launcher = subprocess.Popen([self.command(SCRIPTLESS)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, env=session_env(home))
        ping = b'{"jsonrpc":"2.0","id":1,"method":"ping"}\n'
        launcher.stdin.write(ping)
        launcher.stdin.flush()
        self.assertEqual(json.loads(launcher.stdout.readline())['id'], 1)  # the program runs
        launcher.send_signal(signal.SIGTERM)  # to the launcher alone
        self.assertEqual(launcher.wait(timeout=60), -signal.SIGTERM)
        launcher.stdin.close()
        launcher.stdout.close()


class Npx(unittest.TestCase):
    """The configuration people paste runs `npx -y quillpost`: the same through `npm exec`, offline,
    with the packed files standing in for the registry."""

    def npx(self):
        script = os.path.join(WORK, 'npx-quillpost')
        if not os.path.exists(script):
            env = npm_env()
            config = ''.join(f"export {k}='{env[k]}'\n" for k in sorted(env) if k.startswith('npm_config_'))
            with open(script, 'w') as f:
                f.write('#!/bin/sh\n' + config +
                        f"exec npm exec --offline --yes --package '{PACKED['quillpost']}' "
                        f"--package '{PACKED['quillpost-linux-x64']}' -- quillpost \"$@\"\n")
            os.chmod(script, 0o755)
        return script

    def test_help_exit_status_and_mcp_session(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith('TG_')}
        env['HOME'] = WORK
        help_ = subprocess.run([self.npx(), '--help'], capture_output=True, env=env, stdin=subprocess.DEVNULL)
        self.assertEqual(help_.returncode, 0, help_.stderr)
        self.assertTrue(help_.stdout.startswith(b'NAME:\n   quillpost - Quillpost server\n'), help_.stdout)
        wrong = subprocess.run([self.npx(), '--nope'], capture_output=True, env=env, stdin=subprocess.DEVNULL)
        self.assertEqual(wrong.returncode, 1)
        self.assertIn(b'Incorrect Usage: flag provided but not defined: -nope\n', wrong.stderr)
        home = tempfile.mkdtemp(dir=WORK)
        with Server(self.npx(), session_env(home)) as server:
            self.assertIn('tools', server.initialize()['capabilities'])
            tools = server.request('tools/list')['tools']
            self.assertEqual(len(tools), 7)
            ok, text = server.call('tg_me', {})
            self.assertFalse(ok)
            self.assertTrue(text.startswith('handler returned an error: '), text)
            server.close()
            self.assertEqual(server.process.returncode, 0)


class Assistant(unittest.TestCase):
    """`claude mcp list` starts every configured server and reports whether it connected."""

    def test_claude_mcp_list_reports_connected(self):
        claude = os.path.join(ROOT, 'tests', 'npm', 'assistant', 'node_modules', '.bin', 'claude')
        if not os.path.exists(claude):
            self.skipTest('tests/npm/assistant/node_modules is missing; run scripts/setup.sh')
        home = tempfile.mkdtemp(dir=WORK)
        with Sandbox(ARGS.sandbox, ARGS.fixture, home, preauth=['15550001001:' + os.path.join(home, 's.json')]) as dc:
            env = {k: v for k, v in os.environ.items() if not k.startswith(('TG_', 'QUILLPOST_', 'ANTHROPIC_'))}
            env.update(HOME=home, CLAUDE_CONFIG_DIR=os.path.join(home, '.claude'), DISABLE_AUTOUPDATER='1',
                       CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC='1', DISABLE_TELEMETRY='1')
            server_env = dc.env(session=dc.path('s.json'))
            add = [claude, 'mcp', 'add', '-s', 'user', 'telegram']
            for key in ('TG_APP_ID', 'TG_API_HASH', 'TG_SESSION_PATH', 'QUILLPOST_TEST_DCS',
                        'QUILLPOST_TEST_SERVER_KEYS'):
                add += ['-e', f'{key}={server_env[key]}']
            add += ['--', self.command()]
            subprocess.run(add, check=True, env=env, cwd=home, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=120)
            listed = subprocess.run([claude, 'mcp', 'list'], env=env, cwd=home, stdin=subprocess.DEVNULL,
                                    capture_output=True, text=True, timeout=120)
            self.assertEqual(listed.returncode, 0, listed.stdout + listed.stderr)
            self.assertIn(f'telegram: {self.command()} - ✔ Connected', listed.stdout)

    def command(self):
        return os.path.join(PREFIX, 'bin', 'quillpost')


if __name__ == '__main__':
    parser = argparse.ArgumentParser()
    parser.add_argument('--quillpost', required=True)
    parser.add_argument('--sandbox', required=True)
    parser.add_argument('--fixture', required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
