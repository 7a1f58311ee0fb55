#!/usr/bin/env python3
"""The benchmark table: every figure of quillpost beside its floor, as a ratio.

    python3 bench/table.py [--build build/test] [--runs 30] [--no-build]

Builds the benchmark programs of the test preset (the tool calls need the sandbox seams), then
measures on loopback against the sandbox data centre:

  figure                                   floor (what the machine needs, none of our work)
  process start to the "initialize" answer fork/exec of a trivial program plus a pipe round trip
  tools/list                               a pipe round trip to a running process
  each tool call                           a TCP connect plus the round trips the call needs
  a key exchange (a whole client run)      a TCP connect plus its round trips
  TL decode of a 100-dialog answer         memcpy of the same bytes
  JSON answer of a 100-dialog page         memcpy of the bytes in and out
  idle / peak resident memory              a trivial program's resident memory

ratio = figure / floor (for throughput: floor throughput / figure). Medians throughout.
Pieces: bench/mcp/run.py, bench/tools/tools_bench, bench/client/client_bench, bench/tl/tl_bench,
bench/floor/floor_bench, and tests/harness for the peak memory under 40 calls at once.
"""
import argparse
import importlib.util
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'harness'))
from harness import Sandbox, Server, offline_env, process_figures  # noqa: E402

_spec = importlib.util.spec_from_file_location('mcp_run', os.path.join(ROOT, 'bench', 'mcp', 'run.py'))
mcp_run = importlib.util.module_from_spec(_spec)  # bench/mcp/run.py: spawning and pipe helpers
_spec.loader.exec_module(mcp_run)

# Round trips on the connection of each tool call: the call's first request goes out in the
# packet of the connection's first request (initConnection + help.getConfig), then the call's
# other requests.
TOOL_TRIPS = {'tg_me': 1, 'tg_dialogs': 1, 'tg_dialog': 2, 'tg_send': 2, 'tg_read': 2}
# A run with a new key: req_pq_multi, req_DH_params, set_client_DH_params, the first request,
# users.getUsers.
KEY_EXCHANGE_TRIPS = 5


def run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw).stdout


def mcp_figures(binary, runs, lists):
    """Start-to-initialize, tools/list and idle peak memory of quillpost, with their floors."""
    with tempfile.TemporaryDirectory() as tmp:
        env = offline_env(tmp)
        cat = '/bin/cat'
        starts, cat_starts, rss, cat_rss = [], [], [], []
        for _ in range(runs):
            t0 = time.perf_counter()
            server = mcp_run.Server(binary, env)
            server.answer(mcp_run.INITIALIZE)
            starts.append(time.perf_counter() - t0)
            os.write(server.stdin, mcp_run.INITIALIZED)
            server.answer(mcp_run.TOOLS_LIST)
            rss.append(mcp_run.peak_rss_kib(server.pid))
            server.stop()
            t0 = time.perf_counter()
            echo = mcp_run.Server(cat, env)
            echo.answer(b'x\n')
            cat_starts.append(time.perf_counter() - t0)
            cat_rss.append(mcp_run.peak_rss_kib(echo.pid))
            echo.stop()

        def trips(binary, request):
            server = mcp_run.Server(binary, env)
            if binary != cat:
                server.answer(mcp_run.INITIALIZE)
                os.write(server.stdin, mcp_run.INITIALIZED)
            times = []
            for _ in range(lists):
                t0 = time.perf_counter()
                server.answer(request)
                times.append(time.perf_counter() - t0)
            server.stop()
            return statistics.median(times)

        return {'start': statistics.median(starts), 'start_floor': statistics.median(cat_starts),
                'list': trips(binary, mcp_run.TOOLS_LIST), 'list_floor': trips(cat, mcp_run.TOOLS_LIST),
                'idle_kib': statistics.median(rss), 'cat_kib': statistics.median(cat_rss)}


def tools_figures(build, runs):
    out = run([os.path.join(build, 'bench', 'tools', 'tools_bench'), str(runs)])
    calls = {m.group(1): float(m.group(2)) / 1000
             for m in re.finditer(r'^tools/call (\w+)\s+([\d.]+) ms', out, re.M)}
    page = re.search(r'^decode 100 dialogs \+ encode answer\s+([\d.]+) ms.*\((\d+) bytes in, (\d+) out\)', out, re.M)
    if len(calls) != len(TOOL_TRIPS) or not page:
        raise SystemExit('tools_bench printed an unexpected table:\n' + out)
    return calls, float(page.group(1)) / 1000, int(page.group(2)) + int(page.group(3))


def key_exchange_seconds(build, runs):
    out = run([os.path.join(build, 'bench', 'client', 'client_bench'), str(runs)])
    m = re.search(r'^run with key exchange:\s+median ([\d.]+) ms', out, re.M)
    if not m:
        raise SystemExit('client_bench printed:\n' + out)
    return float(m.group(1)) / 1000


def decode_figures(build):
    out = run([os.path.join(build, 'bench', 'tl', 'tl_bench'), '--benchmark_filter=BM_DecodeDialogsSlice',
               '--benchmark_format=json', '--benchmark_min_time=0.5'])
    [bench] = json.loads(out)['benchmarks']
    return bench['bytes_per_second'], bench['answer_bytes']


def peak_memory_kib(build, fixture, burst=40):
    """quillpost's peak resident memory over the five tools and then `burst` calls at once."""
    with tempfile.TemporaryDirectory() as tmp:
        with Sandbox(os.path.join(build, 'sandbox', 'quillpost-sandbox'), fixture, tmp,
                     preauth=['15550001001:session.json']) as dc:
            with Server(os.path.join(build, 'quillpost'), dc.env(dc.path('session.json'))) as server:
                server.initialize()
                calls = [('tg_me', {}), ('tg_dialogs', {}), ('tg_dialog', {'name': 'grace'}),
                         ('tg_send', {'name': 'grace', 'text': 'bench'}), ('tg_read', {'name': 'grace'})]
                for tool, args in calls:
                    server.call(tool, args)
                ids = [server.send('tools/call', {'name': t, 'arguments': a}) for t, a in (calls * burst)[:burst]]
                for i in ids:
                    server.wait(i)
                return process_figures(server.pid)['VmHWM']


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--build', default=os.path.join(ROOT, 'build', 'test'))
    parser.add_argument('--runs', type=int, default=30, help='timed runs of each figure')
    parser.add_argument('--no-build', action='store_true', help='use the programs as they are built')
    args = parser.parse_args()
    fixture = os.path.join(ROOT, 'sandbox', 'fixtures', 'default.json')
    if not args.no_build:
        subprocess.run(['cmake', '--build', args.build, '--target', 'quillpost', 'quillpost-sandbox',
                        'tools_bench', 'client_bench', 'tl_bench', 'floor_bench'], check=True,
                       stdout=subprocess.DEVNULL)

    mcp = mcp_figures(os.path.join(args.build, 'quillpost'), args.runs, 20 * args.runs)
    floors = json.loads(run([os.path.join(args.build, 'bench', 'floor', 'floor_bench'), str(10 * args.runs),
                             tempfile.gettempdir()]))
    tcp = floors['tcp_ms']
    memcpy = floors['memcpy_bytes_per_s']
    calls, page_seconds, page_bytes = tools_figures(args.build, args.runs)
    exchange = key_exchange_seconds(args.build, 4 * args.runs)
    decode_rate, decode_bytes = decode_figures(args.build)
    peak = peak_memory_kib(args.build, fixture)

    ms = lambda s: f'{s * 1000:.3f} ms'  # noqa: E731
    rows = [
        ('start to "initialize" answer', ms(mcp['start']), ms(mcp['start_floor']),
         'fork/exec + pipe round trip (/bin/cat)', mcp['start'] / mcp['start_floor']),
        ('tools/list', ms(mcp['list']), ms(mcp['list_floor']), 'pipe round trip (/bin/cat)',
         mcp['list'] / mcp['list_floor']),
    ]
    for tool, trips in TOOL_TRIPS.items():
        floor = tcp[trips - 1] / 1000
        rows.append((f'tools/call {tool}', ms(calls[tool]), ms(floor), f'TCP connect + {trips} round trips',
                     calls[tool] / floor))
    floor = tcp[KEY_EXCHANGE_TRIPS - 1] / 1000
    rows.append(('key exchange (whole client run)', ms(exchange), ms(floor),
                 f'TCP connect + {KEY_EXCHANGE_TRIPS} round trips', exchange / floor))
    rows.append((f'TL decode, 100 dialogs ({decode_bytes:.0f} B)', f'{decode_rate / 1e6:.0f} MB/s',
                 f'{memcpy / 1e6:.0f} MB/s', 'memcpy', memcpy / decode_rate))
    floor = page_bytes / memcpy
    rows.append(('JSON answer of a 100-dialog page', ms(page_seconds), ms(floor),
                 f'memcpy of {page_bytes} B in + out', page_seconds / floor))
    rows.append(('idle memory (after tools/list)', f'{mcp["idle_kib"] / 1024:.1f} MiB', f'{mcp["cat_kib"] / 1024:.1f} MiB',
                 'resident memory of /bin/cat', mcp['idle_kib'] / mcp['cat_kib']))
    rows.append(('peak memory (5 tools, then 40 at once)', f'{peak / 1024:.1f} MiB', f'{mcp["cat_kib"] / 1024:.1f} MiB',
                 'resident memory of /bin/cat', peak / mcp['cat_kib']))

    head = ('measure', 'figure', 'floor', 'floor is', 'ratio')
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(4)]
    line = lambda r: '| ' + ' | '.join(str(c).ljust(w) for c, w in zip(r[:4], widths)) + f' | {r[4]:>7} |'  # noqa: E731
    print(line(head))
    print('|' + '|'.join('-' * (w + 2) for w in widths) + '|---------|')
    for r in rows:
        print(line((*r[:4], f'{r[4]:.2f}')))
    replace = floors['replace_ms'] / 1000
    me_floor = tcp[TOOL_TRIPS['tg_me'] - 1] / 1000
    print(f'(medians; loopback against the sandbox data centre; {os.cpu_count()} cores; build {args.build})')
    print(f'Each tool call also saves the session file durably; a 1 KiB file replace with fsync of file and folder '
          f'takes {ms(replace)} on this disk: with it the tg_me floor is {ms(me_floor + replace)}, '
          f'ratio {calls["tg_me"] / (me_floor + replace):.2f}.')


if __name__ == '__main__':
    main()
