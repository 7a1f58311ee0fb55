#!/usr/bin/env python3
"""The search tool across a large account: tg_search without a name (messages.searchGlobal)
against the sandbox, over a generated fixture of 3,000 dialogs and 100,000 messages.

    python3 bench/search/search_bench.py [--build build/test] [--calls 30] [--pages 10]

The fixture is made in a temporary folder on every run (it is never committed). One quillpost
server answers every call, one at a time. Reported, as medians over the calls:

- wall time of a first-page search and of a follow-up page (the offset token of the one before),
  and of tg_me beside them (the floor of one call: connection, one request, one small answer);
- CPU time per call of quillpost and of the sandbox, each read from /proc, so that the
  sandbox's own cost (it scans every message for each request) stands apart;
- quillpost's peak resident memory (VmHWM) after all calls, and its resident memory after the
  first call.

The same with TG_ALLOW naming 1,000 of the dialogs (search pages that leave messages out).
Prints a Markdown table. Needs the test preset (the sandbox and its seams).
"""
import argparse
import json
import os
import random
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'harness'))
from harness import Sandbox, Server, process_figures  # noqa: E402

PHONE = '15550007001'
DIALOGS = 3000
MESSAGES = 100_000
WORDS = ('release notes meeting lunch review deploy green red plan report draft budget ticket '
         'merge branch test coffee friday monday invoice travel photo music book weekend').split()


def make_fixture(path):
    """3,000 dialogs (2,000 users, 500 basic groups, 500 channels) and 100,000 messages; one
    message in 20 holds the word "build"."""
    rng = random.Random(32)
    users = [{'id': 7001, 'access_hash': 17001, 'first_name': 'Bench', 'username': 'bench_owner', 'phone': PHONE}]
    chats, channels, peers = [], [], []
    for i in range(2000):
        uid = 70000 + i
        users.append({'id': uid, 'access_hash': 900000 + i, 'first_name': f'Person {i}', 'username': f'person_{i:04d}'})
        peers.append(f'user:{uid}')
    for i in range(500):
        chats.append({'id': 80000 + i, 'title': f'Group {i}', 'participants_count': 5})
        peers.append(f'chat:{80000 + i}')
    for i in range(500):
        channels.append({'id': 90000 + i, 'access_hash': 990000 + i, 'title': f'Channel {i}',
                         'username': f'channel_{i:04d}', 'megagroup': i % 2 == 0})
        peers.append(f'channel:{90000 + i}')
    rng.shuffle(peers)
    messages = []
    next_id = {}
    base = 1_700_000_000
    for n in range(MESSAGES):
        peer = peers[n % DIALOGS]
        next_id[peer] = next_id.get(peer, 0) + 1
        words = rng.sample(WORDS, 8)
        if n % 20 == 0:
            words[rng.randrange(8)] = 'Build'
        kind, _, ident = peer.partition(':')
        sender = f'user:{7001 if n % 3 == 0 else 70000 + n % 2000}' if kind != 'channel' or n % 2 else None
        m = {'id': next_id[peer], 'peer': peer, 'date': base + n * 7, 'text': ' '.join(words)}
        if sender:
            m['from'] = sender
        messages.append(m)
    account = {'phone': PHONE, 'dc': 2, 'user': 7001, 'code': '70001',
               'dialogs': [{'peer': p} for p in peers], 'messages': messages}
    with open(path, 'w') as f:
        json.dump({'users': users, 'chats': chats, 'channels': channels, 'accounts': [account]}, f)
    return peers


def cpu_seconds(pid):
    """User plus system CPU time of a process so far, in seconds."""
    with open(f'/proc/{pid}/stat') as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


def measure(build, dc, calls, pages, extra_env=None):
    env = dc.env(dc.path('session.json'), **(extra_env or {}))
    figures = {}
    with Server(os.path.join(build, 'quillpost'), env) as server:
        server.initialize()
        ok, text = server.call('tg_me', {})
        if not ok:
            raise SystemExit(text)
        figures['rss_after_first_kib'] = process_figures(server.pid)['VmRSS']

        def timed(tool, args):
            q0, s0, t0 = cpu_seconds(server.pid), cpu_seconds(dc.process.pid), time.perf_counter()
            ok, text = server.call(tool, args)
            t1 = time.perf_counter()
            if not ok:
                raise SystemExit(f'{tool} {args}: {text}')
            return text, t1 - t0, cpu_seconds(server.pid) - q0, cpu_seconds(dc.process.pid) - s0

        me, first, follow, qcpu, scpu, shown = [], [], [], [], [], 0
        for _ in range(calls):
            me.append(timed('tg_me', {})[1])
            text, wall, q, s = timed('tg_search', {'query': 'build'})
            first.append(wall)
            qcpu.append(q)
            scpu.append(s)
        # Follow the tokens for `pages` pages.
        token = json.loads(text).get('offset')
        for _ in range(pages):
            if not token:
                break
            text, wall, q, s = timed('tg_search', {'query': 'build', 'offset': token})
            follow.append(wall)
            qcpu.append(q)
            scpu.append(s)
            answer = json.loads(text)
            shown += len(answer['messages'])
            token = answer.get('offset')
        figures.update(peak_kib=process_figures(server.pid)['VmHWM'], me=me, first=first, follow=follow,
                       qcpu=qcpu, scpu=scpu, shown=shown, followed=len(follow))
    return figures


def ms(values):
    return f'{statistics.median(values) * 1000:.2f} ms' if values else 'n/a'


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--build', default=os.path.join(ROOT, 'build', 'test'))
    parser.add_argument('--calls', type=int, default=30)
    parser.add_argument('--pages', type=int, default=10)
    args = parser.parse_args()
    sandbox = os.path.join(args.build, 'sandbox', 'quillpost-sandbox')
    with tempfile.TemporaryDirectory() as work:
        fixture = os.path.join(work, 'fixture.json')
        peers = make_fixture(fixture)
        allowed = [p for p in peers if p.startswith('user:')][:1000]
        allow = ', '.join(f'person_{int(p.split(":")[1]) - 70000:04d}' for p in allowed)
        rows = []
        with Sandbox(sandbox, fixture, work, preauth=[f'{PHONE}:session.json']) as dc:
            for label, extra in (('every dialog', None), ('TG_ALLOW of 1,000 dialogs', {'TG_ALLOW': allow})):
                f = measure(args.build, dc, args.calls, args.pages, extra)
                rows.append((label, f))
    print(f'Search across {DIALOGS:,} dialogs and {MESSAGES:,} messages ("build" in one message of 20), '
          f'{args.calls} calls each; medians.\n')
    print('| scope | tg_me (floor) | first page | next page | quillpost CPU / call | sandbox CPU / call '
          '| quillpost RSS after 1st call | quillpost peak RSS |')
    print('|---|---|---|---|---|---|---|---|')
    for label, f in rows:
        print(f'| {label} | {ms(f["me"])} | {ms(f["first"])} | {ms(f["follow"])} ({f["followed"]} pages, '
              f'{f["shown"]} shown) | {ms(f["qcpu"])} | {ms(f["scpu"])} | {f["rss_after_first_kib"] / 1024:.1f} MiB '
              f'| {f["peak_kib"] / 1024:.1f} MiB |')
    return 0


if __name__ == '__main__':
    sys.exit(main())
