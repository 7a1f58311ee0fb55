#!/usr/bin/env python3
"""Soak test: many tool calls of every kind through one quillpost MCP server against the sandbox
data centre, with faults switched on for a share of them.

    python3 tests/soak/soak.py                      long form: 1000 sequential, then 200 at once
    python3 tests/soak/soak.py --short              short form (CI): 150 sequential, 40 at once
    python3 tests/soak/soak.py --keep               the same through a kept connection (TG_KEEP_CONNECTION)

Faults (sandbox --faults, each on every N-th occasion): dropped connections, answers delayed past
the client's 5-second resend interval, bad server salts, and FLOOD_WAIT on a connection's first
request. None of them may show in an answer: every call must get exactly the answer (or the
error) that a fault-free sandbox gives it. Afterwards the server's threads and open files must be
back where they were before the soak, its resident memory within a small margin of it, and the
session file intact and still logged in. Prints the figures; exits 1 on the first failure.
"""
import argparse
import base64
import collections
import json
import os
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'harness'))
from harness import Sandbox, Server, outcome, process_figures  # noqa: E402

# Every kind of call, answers and errors alike. In the steady state reached after the warm-up
# (the draft saved, the dialogs read) each has one exact result.
CALLS = [
    ('tg_me', {}),
    ('tg_dialogs', {}),
    ('tg_dialogs', {'only_unread': True}),
    ('tg_dialog', {'name': 'grace'}),
    ('tg_dialog', {'name': 'https://t.me/quillnews'}),
    ('tg_dialog', {'name': '+1 555 000 1002'}),
    ('tg_send', {'name': 'grace', 'text': 'soak draft <&> \u2028 done'}),
    ('tg_read', {'name': 'grace'}),
    ('tg_read', {'name': 'quillnews'}),
    ('tg_dialog', {'name': 'nobody_here'}),
    ('tg_dialog', {'name': '+1 555 000 9999'}),
    ('tg_send', {'name': 'two words', 'text': 'x'}),
]
# The last three are errors: a username nobody has, a phone number that is no contact, a name
# the resolver refuses.
ERRORS = 3

RESEND_INTERVAL_MS = 5000


def faults(share):
    """Fault rules; `share` scales how often each fires (1 = the standard mix)."""
    n = lambda every: max(1, round(every / share))  # noqa: E731
    return [
        {'fault': 'drop_connection', 'after': 1, 'every': n(41)},
        {'fault': 'bad_server_salt', 'every': n(29)},
        {'fault': 'flood_wait', 'method': 'help.getConfig', 'seconds': 3, 'every': n(23)},
        {'fault': 'delay', 'method': 'messages.getHistory', 'ms': RESEND_INTERVAL_MS + 700, 'every': n(20)},
    ]


class Failure(Exception):
    pass


def check(condition, text):
    if not condition:
        raise Failure(text)


def warm_up(server):
    """Brings the account to its steady state and returns each call's result there."""
    for _ in range(2):
        for tool, args in CALLS:
            server.call(tool, args)
    return [server.call(tool, args) for tool, args in CALLS]


def reference_results(build, fixture, work):
    """Each call's result against a sandbox without faults."""
    os.makedirs(work)
    with Sandbox(os.path.join(build, 'sandbox', 'quillpost-sandbox'), fixture, work,
                 preauth=['15550001001:session.json']) as dc:
        with Server(os.path.join(build, 'quillpost'), dc.env(dc.path('session.json'))) as server:
            server.initialize()
            first = warm_up(server)
            again = [server.call(tool, args) for tool, args in CALLS]
            check(first == again, 'the fault-free answers are not steady after the warm-up')
            for i, ((tool, args), (ok, text)) in enumerate(zip(CALLS, first)):
                check(ok == (i < len(CALLS) - ERRORS), f'{tool} {args}: unexpected result {text}')
            return first


def settle(pid, baseline, seconds=60):
    """Waits (at most `seconds`) for the threads and open files to come back to the baseline."""
    deadline = time.monotonic() + seconds
    while True:
        now = process_figures(pid)
        if (now['Threads'], now['fds']) == (baseline['Threads'], baseline['fds']) or time.monotonic() > deadline:
            return now
        time.sleep(0.1)


def session_key(path):
    with open(path, 'rb') as f:
        raw = f.read()
    check(raw and not raw.endswith(b'\n'), f'session file {path} is empty or ends with a line break')
    data = json.loads(raw)['Data']
    key, key_id = base64.b64decode(data['AuthKey']), base64.b64decode(data['AuthKeyID'])
    check(len(key) == 256 and len(key_id) == 8, 'session file holds a cut key')
    return data['DC'], key, key_id


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--build', default=os.path.join(ROOT, 'build', 'test'))
    parser.add_argument('--fixture', default=os.path.join(ROOT, 'sandbox', 'fixtures', 'default.json'))
    parser.add_argument('--short', action='store_true', help='the short form run in CI')
    parser.add_argument('--sequential', type=int)
    parser.add_argument('--concurrent', type=int)
    parser.add_argument('--fault-share', type=float, default=1.0, help='scales how often faults fire')
    parser.add_argument('--keep', action='store_true', help='the server keeps its connection between calls')
    parser.add_argument('--rss-margin-kib', type=int, default=4096,
                        help='growth of resident memory over the soak still counted as "back"')
    args = parser.parse_args()
    sequential = args.sequential or (150 if args.short else 1000)
    concurrent = args.concurrent or (40 if args.short else 200)

    quillpost = os.path.join(args.build, 'quillpost')
    started = time.monotonic()
    with tempfile.TemporaryDirectory() as tmp:
        expected = reference_results(args.build, args.fixture, os.path.join(tmp, 'reference'))
        work = os.path.join(tmp, 'soak')
        os.makedirs(work)
        rules = faults(args.fault_share)
        with Sandbox(os.path.join(args.build, 'sandbox', 'quillpost-sandbox'), args.fixture, work,
                     preauth=['15550001001:session.json'], faults=rules, request_log='requests.jsonl') as dc:
            session = dc.path('session.json')
            dc_id, key, key_id = session_key(session)
            env = dc.env(session, TG_KEEP_CONNECTION='1') if args.keep else dc.env(session)
            with Server(quillpost, env, stderr_path=dc.path('quillpost.stderr')) as server:
                server.initialize()
                warm_up(server)
                # A burst as large as the soak's before the baseline: the allocator's arenas and
                # glibc's cache of thread stacks grow to their size here, not during the soak.
                ids = [server.send('tools/call', {'name': CALLS[i % len(CALLS)][0],
                                                  'arguments': CALLS[i % len(CALLS)][1]})
                       for i in range(concurrent)]
                for i in ids:
                    server.wait(i)
                time.sleep(1)  # the burst's threads end
                baseline = process_figures(server.pid)

                mismatches = []
                durations = collections.defaultdict(list)
                t0 = time.monotonic()
                for i in range(sequential):
                    k = i % len(CALLS)
                    tool, arguments = CALLS[k]
                    c0 = time.monotonic()
                    got = server.call(tool, arguments)
                    durations[tool].append(time.monotonic() - c0)
                    if got != expected[k]:
                        mismatches.append((tool, arguments, got, expected[k]))
                t1 = time.monotonic()
                middle = process_figures(server.pid)
                ids = [(i % len(CALLS), server.send('tools/call', {'name': CALLS[i % len(CALLS)][0],
                                                                   'arguments': CALLS[i % len(CALLS)][1]}))
                       for i in range(concurrent)]
                peak_threads = 0
                for k, request_id in ids:
                    peak_threads = max(peak_threads, process_figures(server.pid)['Threads'])
                    answer = server.wait(request_id)
                    got = outcome(answer['result']) if 'result' in answer else (False, str(answer))
                    if got != expected[k]:
                        mismatches.append((*CALLS[k], got, expected[k]))
                t2 = time.monotonic()
                after = settle(server.pid, baseline)

                # The session file: whole, the same logged-in key, and the server still works.
                end_dc, end_key, end_key_id = session_key(session)
                me_ok, me = server.call('tg_me', {})
                final = process_figures(server.pid)

        fired = collections.Counter()
        connects = 0
        with open(os.path.join(work, 'requests.jsonl')) as log:
            for line in log:
                event = json.loads(line)
                if event.get('event') == 'fault':
                    fired[event['fault']] += 1
                elif event.get('event') == 'connect':
                    connects += 1

    print(f'soak: {sequential} sequential calls in {t1 - t0:.1f} s, then {concurrent} at once in {t2 - t1:.1f} s '
          f'({len(CALLS)} kinds of call; {connects} connections)')
    print('faults fired: ' + ', '.join(f'{name} {fired[name]}' for name in
                                       ('drop_connection', 'bad_server_salt', 'flood_wait', 'delay')))
    for tool, times in sorted(durations.items()):
        times.sort()
        print(f'  {tool:<10} {len(times):5} sequential calls, median {times[len(times) // 2] * 1000:7.1f} ms, '
              f'max {times[-1] * 1000:7.1f} ms')
    print(f'server before: {baseline["VmRSS"]} KiB resident, {baseline["Threads"]} threads, {baseline["fds"]} open files')
    print(f'after the sequential calls: {middle["VmRSS"]} KiB resident')
    print(f'server after:  {after["VmRSS"]} KiB resident, {after["Threads"]} threads, {after["fds"]} open files '
          f'(peak {final["VmHWM"]} KiB resident, {peak_threads} threads)')
    print(f'total {time.monotonic() - started:.1f} s')

    failures = []
    for tool, arguments, got, want in mismatches[:10]:
        failures.append(f'{tool} {json.dumps(arguments)}: got {got}, want {want}')
    if mismatches:
        failures.append(f'{len(mismatches)} call(s) did not get their exact result')
    if (after['Threads'], after['fds']) != (baseline['Threads'], baseline['fds']):
        failures.append(f'threads/open files did not come back: {baseline} -> {after}')
    if after['VmRSS'] > baseline['VmRSS'] + args.rss_margin_kib:
        failures.append(f'resident memory grew by {after["VmRSS"] - baseline["VmRSS"]} KiB '
                        f'(margin {args.rss_margin_kib} KiB)')
    if (end_dc, end_key, end_key_id) != (dc_id, key, key_id):
        failures.append('the session file no longer holds the logged-in key of DC 2')
    if not me_ok or me != expected[0][1]:
        failures.append(f'tg_me after the soak: {me}')
    for rule in rules:
        # A kept connection sends few first requests: the flood wait on them may never come.
        if args.keep and rule.get('method') == 'help.getConfig':
            continue
        if not fired[rule['fault']]:
            failures.append(f'fault {rule["fault"]} never fired')
    for f in failures:
        print('FAIL: ' + f)
    print('soak passed' if not failures else 'soak failed')
    return 1 if failures else 0


if __name__ == '__main__':
    try:
        sys.exit(main())
    except Failure as e:
        print(f'FAIL: {e}')
        sys.exit(1)
