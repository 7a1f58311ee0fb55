#!/usr/bin/env python3
"""Round trips of a tool call through each kind of proxy over a wide-area link.

    python3 bench/user/proxy_bench.py [--build build/test] [--runs 15] [--rtt-ms 50]

The sandbox, microsocks, tinyproxy and the sandbox's MTProxy front run in the data centre's
namespace of the delay line (delay_line.py, needs root); quillpost runs as an MCP server in the
client's namespace and calls tg_me again and again (every call opens its own connection). Each
figure is the median call time divided by the measured round trip of a TCP echo, directly and
through each proxy. Prints a Markdown table.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'harness'))
sys.path.insert(0, HERE)
from harness import Sandbox, Server  # noqa: E402
import delay_line  # noqa: E402
import user_bench  # noqa: E402

PHONE = '15550001001'
KEY = '0123456789abcdeffedcba9876543210'
DOMAIN = b'example.com'.hex()


def wrapper(work, ns, program, *args):
    path = os.path.join(work, f'{ns}-{os.path.basename(program)}')
    with open(path, 'w') as f:
        f.write(f'#!/bin/sh\nexec ip netns exec {ns} {program} {" ".join(args)} "$@"\n')
    os.chmod(path, 0o755)
    return path


def start_in_dc(argv):
    return subprocess.Popen(delay_line.run_in(delay_line.DC_NS, argv), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--build', default=os.path.join(ROOT, 'build', 'test'))
    parser.add_argument('--runs', type=int, default=15)
    parser.add_argument('--rtt-ms', type=float, default=50)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    user_bench.RUNNER = os.path.join(build, 'bench', 'user', 'measured_run')
    host = delay_line.DC_ADDR
    fixture = os.path.join(ROOT, 'sandbox', 'fixtures', 'default.json')
    with tempfile.TemporaryDirectory() as work, delay_line.WideArea(args.rtt_ms):
        # The MTProxy front's secret is fixed per sandbox: one sandbox per MTProxy kind.
        kinds = [('direct', None, ''), ('socks5', 'socks', ''), ('socks5 with login', 'socks-login', ''),
                 ('http connect', 'http', ''), ('mtproxy plain', 'mt', KEY), ('mtproxy dd', 'mt', 'dd' + KEY),
                 ('mtproxy fake TLS', 'mt', 'ee' + KEY + DOMAIN)]
        rows = []
        rtt = None
        for label, kind, secret in kinds:
            dcdir = os.path.join(work, label.replace(' ', '-'))
            os.mkdir(dcdir)
            extra = ['--host', host]
            if secret:
                extra += ['--mtproxy', secret, '--mtproxy-port-out', os.path.join(dcdir, 'mt.port')]
            sandbox_bin = wrapper(dcdir, delay_line.DC_NS, os.path.join(build, 'sandbox', 'quillpost-sandbox'), *extra)
            client = wrapper(dcdir, delay_line.CLIENT_NS, os.path.join(build, 'quillpost'))
            helpers = []
            with Sandbox(sandbox_bin, fixture, dcdir, preauth=[f'{PHONE}:session.json']) as dc:
                proxy = ''
                if kind == 'socks':
                    helpers.append(start_in_dc(['microsocks', '-i', host, '-p', '1080']))
                    proxy = f'socks5://{host}:1080'
                elif kind == 'socks-login':
                    helpers.append(start_in_dc(['microsocks', '-i', host, '-p', '1081', '-u', 'u', '-P', 'p']))
                    proxy = f'socks5://u:p@{host}:1081'
                elif kind == 'http':
                    conf = os.path.join(dcdir, 'tinyproxy.conf')
                    with open(conf, 'w') as f:
                        f.write(f'Port 3128\nListen {host}\nTimeout 60\nMaxClients 50\nLogLevel Critical\n')
                    helpers.append(start_in_dc(['tinyproxy', '-d', '-c', conf]))
                    proxy = f'http://{host}:3128'
                elif kind == 'mt':
                    with open(os.path.join(dcdir, 'mt.port')) as f:
                        proxy = f'tg://proxy?server={host}&port={f.read().strip()}&secret={secret}'
                time.sleep(0.5)
                env = dc.env(dc.path('session.json'))
                if proxy:
                    env['TG_PROXY'] = proxy
                if rtt is None:
                    dc_host, dc_port = user_bench.session_dc_address(dc.path('session.json'), dc.dcs)
                    floor = os.path.join(build, 'bench', 'user', 'connect_close')
                    in_client = delay_line.run_in(delay_line.CLIENT_NS, [])
                    rtt = user_bench.median([user_bench.measure([floor, dc_host, dc_port], env, in_client)[0]
                                             for _ in range(args.runs)])
                times = []
                with Server(client, env) as server:
                    server.initialize()
                    for _ in range(args.runs):
                        t0 = time.perf_counter()
                        ok, text = server.call('tg_me', {})
                        times.append(time.perf_counter() - t0)
                        if not ok:
                            raise SystemExit(f'tg_me {label}: {text}')
                for h in helpers:
                    h.terminate()
                    h.wait()
                rows.append((label, user_bench.median(times)))
        print(f'Round trip of the link (TCP connect and close): {rtt * 1000:.1f} ms; {args.runs} calls each\n')
        print('| tg_me | median ms | round trips | added by the proxy |')
        print('|---|---|---|---|')
        direct = rows[0][1]
        for label, t in rows:
            print(f'| {label} | {t * 1000:.1f} | {t / rtt:.2f} | {(t - direct) / rtt:+.2f} |')


if __name__ == '__main__':
    main()
