"""Drives a quillpost test build against the sandbox data centre from Python, with no packages
beyond the standard library. Used by the README example generator and the soak test.

    with Sandbox(sandbox_binary, fixture, workdir, preauth=['15550001001:session.json']) as dc:
        with Server(quillpost_binary, dc.env(session=dc.path('session.json'))) as server:
            server.initialize()
            answer = server.call('tg_me', {})

The quillpost build must honour the test seams (the `test` preset).
"""
import json
import os
import subprocess
import threading
import time


class HarnessError(Exception):
    pass


class Sandbox:
    """A quillpost-sandbox process: started by the constructor, ready once its ports file exists."""

    def __init__(self, binary, fixture, workdir, preauth=(), faults=None, request_log=None, extra_args=()):
        self.workdir = workdir
        ports = self.path('ports')
        args = [binary, '--fixture', fixture, '--ports-file', ports,
                '--public-key-out', self.path('server.pem')]
        for item in preauth:
            phone, _, name = item.partition(':')
            args += ['--preauth', f'{phone}:{self.path(name)}']
        if faults is not None:
            with open(self.path('faults.json'), 'w') as f:
                json.dump({'rules': faults}, f)
            args += ['--faults', self.path('faults.json')]
        if request_log:
            args += ['--request-log', self.path(request_log)]
        args += list(extra_args)
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=open(self.path('sandbox.stderr'), 'w'))
        deadline = time.monotonic() + 60
        while not (os.path.exists(ports) and os.path.getsize(ports) > 0):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise HarnessError('the sandbox did not start: ' + open(self.path('sandbox.stderr')).read())
            time.sleep(0.02)
        with open(ports) as f:
            self.dcs = f.read().strip()

    def path(self, name):
        return os.path.join(self.workdir, name)

    def env(self, session, **extra):
        """The environment of a quillpost process that talks to this sandbox."""
        env = {k: v for k, v in os.environ.items() if not k.startswith(('TG_', 'QUILLPOST_'))}
        env.update(QUILLPOST_TEST_DCS=self.dcs, QUILLPOST_TEST_SERVER_KEYS=self.path('server.pem'),
                   TG_APP_ID='12345', TG_API_HASH='0123456789abcdef0123456789abcdef',
                   TG_SESSION_PATH=session, HOME=self.workdir, NO_COLOR='1', TZ='UTC')
        env.update(extra)
        return env

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=30)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Server:
    """quillpost as an MCP server on two pipes. Requests may be in flight at once; answers are
    matched to them by id."""

    def __init__(self, binary, env, stderr_path=os.devnull):
        self.process = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=open(stderr_path, 'w'), env=env)
        self.pid = self.process.pid
        self.answers = {}
        self.cv = threading.Condition()
        self.closed = False
        self.next_id = 0
        self.write_lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            message = json.loads(line)
            with self.cv:
                if 'id' in message:
                    self.answers[message['id']] = message
                self.cv.notify_all()
        with self.cv:
            self.closed = True
            self.cv.notify_all()

    def send(self, method, params=None, notification=False):
        """Writes one request (or notification) line; returns its id."""
        with self.write_lock:
            message = {'jsonrpc': '2.0', 'method': method}
            if not notification:
                self.next_id += 1
                message['id'] = self.next_id
            if params is not None:
                message['params'] = params
            self.process.stdin.write(json.dumps(message, separators=(',', ':')).encode() + b'\n')
            self.process.stdin.flush()
            return message.get('id')

    def wait(self, request_id, timeout=300):
        deadline = time.monotonic() + timeout
        with self.cv:
            while request_id not in self.answers:
                left = deadline - time.monotonic()
                if self.closed or left <= 0:
                    raise HarnessError(f'no answer to request {request_id}')
                self.cv.wait(left)
            return self.answers.pop(request_id)

    def request(self, method, params=None):
        answer = self.wait(self.send(method, params))
        if 'error' in answer:
            raise HarnessError(f'{method}: {answer["error"]}')
        return answer['result']

    def initialize(self):
        result = self.request('initialize', {'protocolVersion': '2025-06-18', 'capabilities': {},
                                             'clientInfo': {'name': 'harness', 'version': '1'}})
        self.send('notifications/initialized', notification=True)
        return result

    def call(self, tool, arguments):
        """One tools/call: (True, text) for an answer, (False, text) for a tool error."""
        return outcome(self.request('tools/call', {'name': tool, 'arguments': arguments}))

    def close(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.close()
            except BrokenPipeError:
                pass
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def outcome(result):
    """(ok, text) of a tools/call result holding one text item."""
    content = result.get('content', [])
    if len(content) != 1 or content[0].get('type') != 'text':
        raise HarnessError(f'unexpected tool result: {result}')
    return (not result.get('isError', False), content[0]['text'])


def offline_env(home):
    """The environment of a quillpost process that never reaches Telegram (start-up and the MCP
    endpoint only): app credentials, an empty session file in `home`, no debug log."""
    session = os.path.join(home, 'session.json')
    open(session, 'w').close()
    env = dict(os.environ, TG_APP_ID='12345', TG_API_HASH='0123456789abcdef0123456789abcdef',
               TG_SESSION_PATH=session, HOME=home)
    env.pop('TG_DEBUG_LOG', None)
    return env


def process_figures(pid):
    """Resident memory (KiB), peak resident memory (KiB), threads and open files of a process."""
    figures = {}
    with open(f'/proc/{pid}/status') as f:
        for line in f:
            key, _, value = line.partition(':')
            if key in ('VmRSS', 'VmHWM', 'Threads'):
                figures[key] = int(value.split()[0])
    figures['fds'] = len(os.listdir(f'/proc/{pid}/fd'))
    return figures
