#!/usr/bin/env python3
"""What a user feels: whole processes, each figure beside its floor measured in the same run.

    python3 bench/user/user_bench.py [--build build/test] [--runs 25] [--no-build] [--no-wan]

1. One-shot processes against the sandbox on loopback, paired run by run with a C program that
   only opens and closes a TCP connection to the same data centre (connect_close): `auth` with
   a logged-in session (session file on tmpfs, and on the disk), `--dry`. Also process start to
   the "initialize" answer beside /bin/true spawned the same way. Wall time, CPU time and peak
   resident memory of the child (wait4), medians.
2. A long-running server: its first tool call and its steady-state tool call (medians over
   fresh servers and over calls), and its peak resident memory after 200 tool calls.
3. A wide-area link of --rtt-ms (default 50) round trip: network namespaces joined by a delay
   line (delay_line.py, needs root); how many round trips each tool call and a one-shot `auth`
   wait, as its wall time over the measured round trip of a TCP echo.
4. The kept connection (TG_KEEP_CONNECTION): a long-running server's per-call time with and
   without it, the first call apart, on loopback and over the wide-area link, beside the round
   trip (a TCP connect of the C floor); its resident memory after 100 and after 1,000 calls.
   `--only-keep` runs this part alone.

Prints a Markdown table. The figures need the test preset (the sandbox and its seams).
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'harness'))
sys.path.insert(0, HERE)
from harness import Sandbox, Server, offline_env, process_figures  # noqa: E402
import delay_line  # noqa: E402

PHONE = '15550001001'
CALLS = [('tg_me', {}), ('tg_dialogs', {}), ('tg_dialog', {'name': 'grace'}),
         ('tg_send', {'name': 'grace', 'text': 'bench'}), ('tg_read', {'name': 'grace'})]


def median(values):
    return statistics.median(values) if values else float('nan')


RUNNER = None  # measured_run of the build, set by main()


def measure(argv, env, prefix=()):
    """Runs a child to its end under measured_run: (wall s, CPU s, peak RSS KiB, exit status).
    `prefix` goes before the runner (a namespace wrapper), so it is not counted."""
    out = subprocess.run(list(prefix) + [RUNNER] + list(argv), env=env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout
    wall, cpu, rss, status = out.split()[-4:]
    return int(wall) / 1e6, int(cpu) / 1e6, int(rss), int(status)


def session_dc_address(session_path, dcs):
    """(host, port) of the data centre the session file names."""
    def find_dc(node):
        if isinstance(node, dict):
            for key, value in node.items():
                if key == 'DC' and isinstance(value, int):
                    return value
                found = find_dc(value)
                if found:
                    return found
        return None
    with open(session_path) as f:
        dc = find_dc(json.load(f)) or 2
    for item in dcs.split(','):
        number, _, address = item.partition('=')
        if int(number) == dc:
            host, _, port = address.rpartition(':')
            return host, port
    raise SystemExit(f'DC {dc} is not in {dcs}')


def durable_replace_seconds(folder, size, runs):
    """Median time to replace a file of `size` bytes durably in `folder`."""
    times = []
    target = os.path.join(folder, 'replace-probe')
    for _ in range(runs):
        t0 = time.perf_counter()
        tmp = target + '.tmp'
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.write(fd, b'x' * size)
        os.fsync(fd)
        os.close(fd)
        os.rename(tmp, target)
        dfd = os.open(folder, os.O_RDONLY)
        os.fsync(dfd)
        os.close(dfd)
        times.append(time.perf_counter() - t0)
    os.unlink(target)
    return median(times)


def one_shot(build, runs, rows):
    binary = os.path.join(build, 'quillpost')
    floor = os.path.join(build, 'bench', 'user', 'connect_close')
    with tempfile.TemporaryDirectory() as work, \
            tempfile.TemporaryDirectory(dir='/dev/shm') as shm, \
            tempfile.TemporaryDirectory(dir='/var/tmp') as disk, \
            Sandbox(os.path.join(build, 'sandbox', 'quillpost-sandbox'),
                    os.path.join(ROOT, 'sandbox', 'fixtures', 'default.json'), work,
                    preauth=[f'{PHONE}:session.json']) as dc:
        sessions = {'tmpfs': os.path.join(shm, 'session.json'), 'disk': os.path.join(disk, 'session.json')}
        for path in sessions.values():
            shutil.copy(dc.path('session.json'), path)
        host, port = session_dc_address(dc.path('session.json'), dc.dcs)
        env = {where: dc.env(path) for where, path in sessions.items()}
        figures = {k: [] for k in ('floor', 'tmpfs', 'disk', 'dry', 'true')}
        for _ in range(runs):
            figures['floor'].append(measure([floor, host, port], env['tmpfs']))
            figures['tmpfs'].append(measure([binary, 'auth', '--phone', PHONE], env['tmpfs']))
            figures['disk'].append(measure([binary, 'auth', '--phone', PHONE], env['disk']))
            dry_env = dict(env['tmpfs'], TG_TEST_USERNAME='grace')
            figures['dry'].append(measure([binary, '--dry'], dry_env))
            figures['true'].append(measure(['/bin/true'], env['tmpfs']))
        for name, runs_of in figures.items():
            failed = [r for r in runs_of if r[3] != 0]
            if failed:
                raise SystemExit(f'{name}: {len(failed)} runs failed (exit {failed[0][3]})')
        stat = {k: tuple(median([r[i] for r in v]) for i in range(3)) for k, v in figures.items()}
        size = os.path.getsize(sessions['disk'])
        replace = durable_replace_seconds(disk, size, runs)

    floor_wall = stat['floor'][0]

    def row(label, key, goal=''):
        wall, cpu, rss = stat[key]
        rows.append((label, f'{wall * 1000:.1f} ms', f'{cpu * 1000:.1f} ms', f'{rss / 1024:.1f} MiB',
                     f'{wall / floor_wall:.2f}', goal))
    row('C connect-and-close (floor)', 'floor')
    row('`auth`, logged in, session on tmpfs', 'tmpfs', '≤ 2.0, RSS < 6 MiB')
    row('`auth`, logged in, session on the disk', 'disk')
    row('`--dry` (five checks)', 'dry')
    row('/bin/true', 'true')
    share = replace / stat['disk'][0]
    return {'replace_ms': replace * 1000, 'disk_share': share}


def start_to_initialize(build, runs):
    binary = os.path.join(build, 'quillpost')
    initialize = (json.dumps({'jsonrpc': '2.0', 'id': 1, 'method': 'initialize', 'params': {
        'protocolVersion': '2025-06-18', 'capabilities': {},
        'clientInfo': {'name': 'bench', 'version': '1'}}}) + '\n').encode()
    with tempfile.TemporaryDirectory() as tmp:
        env = offline_env(tmp)
        starts, trues = [], []
        for _ in range(runs):
            t0 = time.perf_counter()
            p = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, env=env)
            p.stdin.write(initialize)
            p.stdin.flush()
            p.stdout.readline()
            starts.append(time.perf_counter() - t0)
            p.stdin.close()
            p.wait()
            t0 = time.perf_counter()
            p = subprocess.Popen(['/bin/true'], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, env=env)
            p.wait()
            trues.append(time.perf_counter() - t0)
            p.stdin.close()
            p.stdout.close()
        return median(starts), median(trues)


def server_figures(build, servers, steady_calls, total_calls):
    binary = os.path.join(build, 'quillpost')
    with tempfile.TemporaryDirectory() as work, \
            Sandbox(os.path.join(build, 'sandbox', 'quillpost-sandbox'),
                    os.path.join(ROOT, 'sandbox', 'fixtures', 'default.json'), work,
                    preauth=[f'{PHONE}:session.json']) as dc:
        env = dc.env(dc.path('session.json'))
        firsts, steady, peak = [], [], None
        for i in range(servers):
            with Server(binary, env) as server:
                server.initialize()
                t0 = time.perf_counter()
                ok, text = server.call('tg_me', {})
                firsts.append(time.perf_counter() - t0)
                if not ok:
                    raise SystemExit('tg_me failed: ' + text)
                if i == servers - 1:
                    for n in range(total_calls - 1):
                        tool, arguments = ('tg_me', {}) if n < steady_calls else CALLS[n % len(CALLS)]
                        t0 = time.perf_counter()
                        ok, text = server.call(tool, arguments)
                        if n < steady_calls:
                            steady.append(time.perf_counter() - t0)
                        if not ok:
                            raise SystemExit(f'{tool} failed: {text}')
                    peak = process_figures(server.pid)['VmHWM']
        return median(firsts), median(steady), peak


def wan_figures(build, rtt_ms, runs):
    """Round trips of each tool call and of a one-shot `auth` over the delay line."""
    binary = os.path.join(build, 'quillpost')
    with tempfile.TemporaryDirectory() as work, delay_line.WideArea(rtt_ms):
        # Programs run in a namespace through small wrappers, so the harness starts them as usual.
        def wrapper(ns, program):
            path = os.path.join(work, f'{ns}-{os.path.basename(program)}')
            with open(path, 'w') as f:
                f.write(f'#!/bin/sh\nexec ip netns exec {ns} {program} "$@"\n')
            os.chmod(path, 0o755)
            return path
        sandbox = wrapper(delay_line.DC_NS, os.path.join(build, 'sandbox', 'quillpost-sandbox'))
        client = wrapper(delay_line.CLIENT_NS, binary)
        floor = os.path.join(build, 'bench', 'user', 'connect_close')
        in_client = delay_line.run_in(delay_line.CLIENT_NS, [])
        dcdir = os.path.join(work, 'dc')
        os.mkdir(dcdir)
        fixture = os.path.join(ROOT, 'sandbox', 'fixtures', 'default.json')
        with _SandboxOn(sandbox, fixture, dcdir, delay_line.DC_ADDR) as dc:
            env = dc.env(dc.path('session.json'))
            host, port = session_dc_address(dc.path('session.json'), dc.dcs)
            rtt = median([measure([floor, host, port], env, in_client)[0] for _ in range(runs)])
            trips = {}
            with Server(client, env) as server:
                server.initialize()
                for tool, arguments in CALLS:
                    times = []
                    for _ in range(runs):
                        t0 = time.perf_counter()
                        ok, text = server.call(tool, arguments)
                        times.append(time.perf_counter() - t0)
                        if not ok:
                            raise SystemExit(f'{tool} failed over the delay line: {text}')
                    trips[tool] = median(times)
            trips['auth (one-shot, logged in)'] = median(
                [measure([binary, 'auth', '--phone', PHONE], env, in_client)[0] for _ in range(runs)])
        return rtt, trips


def per_call(server, calls):
    """The first call's time, then the median of the `calls` after it (tg_me each)."""
    times = []
    for _ in range(calls + 1):
        t0 = time.perf_counter()
        ok, text = server.call('tg_me', {})
        times.append(time.perf_counter() - t0)
        if not ok:
            raise SystemExit('tg_me failed: ' + text)
    return times[0], median(times[1:])


def kept_loopback(build, calls, servers):
    """Loopback: {keep: (first call, steady call)} over fresh servers, the connect floor, and the
    kept server's resident memory (KiB) after 100 and after 1,000 calls."""
    binary = os.path.join(build, 'quillpost')
    floor = os.path.join(build, 'bench', 'user', 'connect_close')
    with tempfile.TemporaryDirectory() as work, \
            Sandbox(os.path.join(build, 'sandbox', 'quillpost-sandbox'),
                    os.path.join(ROOT, 'sandbox', 'fixtures', 'default.json'), work,
                    preauth=[f'{PHONE}:session.json']) as dc:
        host, port = session_dc_address(dc.path('session.json'), dc.dcs)
        connect = median([measure([floor, host, port], dc.env(dc.path('session.json')))[0]
                          for _ in range(25)])
        figures = {}
        for keep in ('0', '1'):
            env = dc.env(dc.path('session.json'), TG_KEEP_CONNECTION=keep)
            firsts, steadies = [], []
            for _ in range(servers):
                with Server(binary, env) as server:
                    server.initialize()
                    first, steady = per_call(server, calls)
                    firsts.append(first)
                    steadies.append(steady)
            figures[keep] = (median(firsts), median(steadies))
        env = dc.env(dc.path('session.json'), TG_KEEP_CONNECTION='1')
        memory = {}
        with Server(binary, env) as server:
            server.initialize()
            for n in range(1, 1001):
                tool, arguments = CALLS[n % len(CALLS)]
                ok, text = server.call(tool, arguments)
                if not ok:
                    raise SystemExit(f'{tool} failed: {text}')
                if n in (100, 1000):
                    memory[n] = process_figures(server.pid)['VmRSS']
        return figures, connect, memory


def kept_wan(build, rtt_ms, calls):
    """Over the delay line: {keep: (first call, steady call)} and the measured round trip."""
    binary = os.path.join(build, 'quillpost')
    with tempfile.TemporaryDirectory() as work, delay_line.WideArea(rtt_ms):
        def wrapper(ns, program):
            path = os.path.join(work, f'{ns}-{os.path.basename(program)}')
            with open(path, 'w') as f:
                f.write(f'#!/bin/sh\nexec ip netns exec {ns} {program} "$@"\n')
            os.chmod(path, 0o755)
            return path
        sandbox = wrapper(delay_line.DC_NS, os.path.join(build, 'sandbox', 'quillpost-sandbox'))
        client = wrapper(delay_line.CLIENT_NS, binary)
        floor = os.path.join(build, 'bench', 'user', 'connect_close')
        in_client = delay_line.run_in(delay_line.CLIENT_NS, [])
        dcdir = os.path.join(work, 'dc')
        os.mkdir(dcdir)
        fixture = os.path.join(ROOT, 'sandbox', 'fixtures', 'default.json')
        with _SandboxOn(sandbox, fixture, dcdir, delay_line.DC_ADDR) as dc:
            host, port = session_dc_address(dc.path('session.json'), dc.dcs)
            rtt = median([measure([floor, host, port], dc.env(dc.path('session.json')), in_client)[0]
                          for _ in range(9)])
            figures = {}
            for keep in ('0', '1'):
                env = dc.env(dc.path('session.json'), TG_KEEP_CONNECTION=keep)
                with Server(client, env) as server:
                    server.initialize()
                    figures[keep] = per_call(server, calls)
            return figures, rtt


def print_kept(build, runs, servers, rtt_ms, wan):
    figures, connect, memory = kept_loopback(build, max(runs, 200), servers)
    print('\n| long-running server, `tg_me` | first call | per call after it | goal |')
    print('|---|---|---|---|')
    for keep, label in (('0', 'without the setting'), ('1', 'with `TG_KEEP_CONNECTION=1`')):
        first, steady = figures[keep]
        goal = 'about 0.7 ms (a client library on its own connection)' if keep == '1' else ''
        print(f'| loopback, {label} | {first * 1000:.2f} ms | {steady * 1000:.3f} ms | {goal} |')
    print(f'| loopback round-trip floor (a TCP connect, C) | | {connect * 1000:.3f} ms | |')
    print(f'\nKept connection, resident memory: {memory[100]} KiB after 100 calls, {memory[1000]} KiB '
          f'after 1,000 ({memory[1000] - memory[100]:+d} KiB; goal: within 1024 KiB).')
    if not wan:
        return
    if os.geteuid() != 0:
        print('\n(the wide-area figures need root: skipped)')
        return
    figures, rtt = kept_wan(build, rtt_ms, max(10, runs))
    print(f'\n| over a {rtt_ms:g} ms link (measured round trip {rtt * 1000:.1f} ms), `tg_me` '
          '| first call | per call after it | round trips per call | goal |')
    print('|---|---|---|---|---|')
    for keep, label in (('0', 'without the setting'), ('1', 'with `TG_KEEP_CONNECTION=1`')):
        first, steady = figures[keep]
        goal = '≤ 1.2' if keep == '1' else ''
        print(f'| {label} | {first * 1000:.0f} ms | {steady * 1000:.1f} ms | {steady / rtt:.2f} | {goal} |')


class _SandboxOn:
    """The harness's Sandbox, listening on `host` (the data centre's namespace address)."""

    def __init__(self, binary, fixture, workdir, host):
        self.args = (binary, fixture, workdir, host)

    def __enter__(self):
        binary, fixture, workdir, host = self.args
        with open(os.path.join(workdir, 'with-host'), 'w') as f:
            f.write(f'#!/bin/sh\nexec {binary} --host {host} "$@"\n')
        os.chmod(os.path.join(workdir, 'with-host'), 0o755)
        self.sandbox = Sandbox(os.path.join(workdir, 'with-host'), fixture, workdir,
                               preauth=[f'{PHONE}:session.json'])
        return self.sandbox

    def __exit__(self, *exc):
        self.sandbox.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--build', default=os.path.join(ROOT, 'build', 'test'))
    parser.add_argument('--runs', type=int, default=25)
    parser.add_argument('--servers', type=int, default=10)
    parser.add_argument('--rtt-ms', type=float, default=50)
    parser.add_argument('--no-build', action='store_true')
    parser.add_argument('--no-wan', action='store_true')
    parser.add_argument('--only-keep', action='store_true', help='only the kept-connection figures')
    args = parser.parse_args()
    if not args.no_build:
        subprocess.run(['cmake', '--build', args.build, '--target', 'quillpost', 'quillpost-sandbox',
                        'connect_close', 'measured_run'], check=True, stdout=subprocess.DEVNULL)
    global RUNNER
    RUNNER = os.path.join(args.build, 'bench', 'user', 'measured_run')

    print(f'load average at start: {os.getloadavg()[0]:.2f}\n')
    if args.only_keep:
        print_kept(args.build, args.runs, args.servers, args.rtt_ms, not args.no_wan)
        return
    rows = []
    disk = one_shot(args.build, args.runs, rows)
    print('| one-shot process | wall | CPU | peak RSS | ratio to the floor | goal |')
    print('|---|---|---|---|---|---|')
    for r in rows:
        print('| ' + ' | '.join(r) + ' |')
    print(f'\nOn the disk, a durable replace of the session file alone takes {disk["replace_ms"]:.2f} ms: '
          f'{disk["disk_share"] * 100:.0f}% of the run.\n')

    start, true = start_to_initialize(args.build, args.runs)
    print('| measure | figure | floor | ratio | goal |')
    print('|---|---|---|---|---|')
    print(f'| process start to the "initialize" answer | {start * 1000:.2f} ms | /bin/true spawned '
          f'the same way: {true * 1000:.2f} ms | {start / true:.2f} | ≤ 1.5 |')
    first, steady, peak = server_figures(args.build, args.servers, args.runs, 200)
    print(f'| long-running server: first tool call (tg_me) | {first * 1000:.2f} ms | the steady-state '
          f'call: {steady * 1000:.2f} ms | {first / steady:.2f} | ≤ 1.2 |')
    print(f'| long-running server: peak RSS after 200 tool calls | {peak / 1024:.1f} MiB | | | < 8 MiB |')

    if args.no_wan:
        return
    if os.geteuid() != 0:
        print('\n(the wide-area figures need root: skipped)')
        return
    rtt, trips = wan_figures(args.build, args.rtt_ms, max(5, args.runs // 5))
    print(f'\n| over a {args.rtt_ms:g} ms round trip (measured: a process that connects takes {rtt * 1000:.1f} ms) '
          '| wall | round trips |')
    print('|---|---|---|')
    for name, wall in trips.items():
        print(f'| {name} | {wall * 1000:.0f} ms | {wall / rtt:.2f} |')
    print_kept(args.build, args.runs, args.servers, args.rtt_ms, True)


if __name__ == '__main__':
    main()
