#!/usr/bin/env python3
"""End-to-end figures of the MCP endpoint of a quillpost binary (or any stdio MCP server).

    python3 bench/mcp/run.py [--binary build/release/quillpost] [--runs 50] [--lists 2000]

Prints the medians of:
  start-to-initialize  process start (spawn) to the answer line of "initialize"   goal < 5 ms
  tools/list round trip  one request line written to its answer line read        goal < 0.2 ms
  idle peak RSS          VmHWM of a server that answered initialize/tools/list   goal < 8 MB
The server gets TG_APP_ID, TG_API_HASH and TG_SESSION_PATH (an empty temp file).
"""
import argparse
import os
import statistics
import tempfile
import time

INITIALIZE = (b'{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",'
              b'"capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}\n')
INITIALIZED = b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n'
TOOLS_LIST = b'{"jsonrpc":"2.0","id":2,"method":"tools/list"}\n'


class Server:
    """A server process on two pipes, started with posix_spawn (no fork of this interpreter)."""

    def __init__(self, binary, env):
        in_r, self.stdin = os.pipe()
        self.stdout, out_w = os.pipe()
        devnull = os.open(os.devnull, os.O_WRONLY)
        actions = [(os.POSIX_SPAWN_DUP2, in_r, 0), (os.POSIX_SPAWN_DUP2, out_w, 1),
                   (os.POSIX_SPAWN_DUP2, devnull, 2)]
        self.pid = os.posix_spawn(binary, [binary], env, file_actions=actions)
        for fd in (in_r, out_w, devnull):
            os.close(fd)
        self.buffer = b''

    def answer(self, request):
        os.write(self.stdin, request)
        while b'\n' not in self.buffer:
            chunk = os.read(self.stdout, 65536)
            if not chunk:
                raise SystemExit(f'server ended without answering {request!r}')
            self.buffer += chunk
        line, _, self.buffer = self.buffer.partition(b'\n')
        return line

    def stop(self):
        os.close(self.stdin)
        while os.read(self.stdout, 65536):
            pass
        os.close(self.stdout)
        os.waitpid(self.pid, 0)


def spawn_baseline(env):
    """The cost of starting a trivial process the same way (/bin/true)."""
    t0 = time.perf_counter()
    pid = os.posix_spawn('/bin/true', ['/bin/true'], env)
    os.waitpid(pid, 0)
    return time.perf_counter() - t0


def peak_rss_kib(pid):
    with open(f'/proc/{pid}/status') as f:
        for line in f:
            if line.startswith('VmHWM:'):
                return int(line.split()[1])
    raise SystemExit('no VmHWM in /proc status')


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--binary', default=os.path.join(root, 'build', 'release', 'quillpost'))
    parser.add_argument('--runs', type=int, default=50, help='process starts to time')
    parser.add_argument('--lists', type=int, default=2000, help='tools/list round trips to time')
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        session = os.path.join(tmp, 'session.json')
        open(session, 'w').close()
        env = dict(os.environ, TG_APP_ID='12345', TG_API_HASH='0123456789abcdef0123456789abcdef',
                   TG_SESSION_PATH=session)
        env.pop('TG_DEBUG_LOG', None)

        starts, rss, baseline = [], [], []
        for _ in range(args.runs):
            baseline.append(spawn_baseline(env))
            t0 = time.perf_counter()
            server = Server(args.binary, env)
            server.answer(INITIALIZE)
            starts.append(time.perf_counter() - t0)
            os.write(server.stdin, INITIALIZED)
            server.answer(TOOLS_LIST)
            rss.append(peak_rss_kib(server.pid))
            server.stop()

        server = Server(args.binary, env)
        server.answer(INITIALIZE)
        os.write(server.stdin, INITIALIZED)
        tools = server.answer(TOOLS_LIST)
        trips = []
        for _ in range(args.lists):
            t0 = time.perf_counter()
            server.answer(TOOLS_LIST)
            trips.append(time.perf_counter() - t0)
        server.stop()

    ms = lambda s: f'{s * 1000:.3f} ms'
    print(f'binary: {args.binary} ({tools.count(b"inputSchema")} tools listed)')
    print(f'start-to-initialize    median {ms(statistics.median(starts))}  (goal < 5 ms, {args.runs} runs;'
          f' spawning /bin/true alone: {ms(statistics.median(baseline))})')
    print(f'tools/list round trip  median {ms(statistics.median(trips))}  (goal < 0.2 ms, {args.lists} calls)')
    print(f'idle peak RSS          median {statistics.median(rss) / 1024:.2f} MB  (goal < 8 MB, {args.runs} runs)')


if __name__ == '__main__':
    main()
