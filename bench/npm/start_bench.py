#!/usr/bin/env python3
"""Start to the "initialize" answer: the `quillpost` command as npm installs it beside the plain
binary, and the sizes of the npm packages.

    python3 bench/npm/start_bench.py [--binary build/release/quillpost] [--runs 200]

Packs the packages around the binary (scripts/npm-pack.sh), installs them offline into a scratch
prefix, then starts each command `--runs` times, in alternation (each first every other run), writes one initialize request
and takes the time until its answer line arrives; prints medians and the ratio.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'harness'))
from harness import offline_env  # noqa: E402

INITIALIZE = (b'{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",'
              b'"capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}\n')


def start_to_initialize(command, env):
    began = time.perf_counter()
    p = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    p.stdin.write(INITIALIZE)
    p.stdin.flush()
    line = p.stdout.readline()
    took = time.perf_counter() - began
    p.stdin.close()
    p.wait()
    if not line.startswith(b'{'):
        raise RuntimeError(f'{command}: no answer')
    return took


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--binary', default=os.path.join(ROOT, 'build', 'release', 'quillpost'))
    parser.add_argument('--runs', type=int, default=200)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix='qp-npm-bench-')
    out = os.path.join(work, 'npm')
    subprocess.run(['bash', os.path.join(ROOT, 'scripts', 'npm-pack.sh'), '--out', out, '--linux-binary', args.binary],
                   check=True, stdout=subprocess.DEVNULL)
    packages = sorted(os.listdir(out))
    for name in packages:
        print(f'package {name}: {os.path.getsize(os.path.join(out, name))} bytes')
    prefix = os.path.join(work, 'prefix')
    env = dict(os.environ, npm_config_cache=os.path.join(work, 'cache'))
    subprocess.run(['npm', 'install', '--offline', '-g', '--prefix', prefix, '--no-audit', '--no-fund']
                   + [os.path.join(out, p) for p in packages if 'win32' not in p],
                   check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    installed = os.path.join(prefix, 'bin', 'quillpost')
    home = os.path.join(work, 'home')
    os.mkdir(home)
    server_env = offline_env(home)
    commands = {'plain binary': [args.binary], 'npm-installed command': [installed]}
    times = {name: [] for name in commands}
    names = list(commands)
    for run in range(args.runs):
        # Each goes first every other run, so that neither profits from the other's warm-up.
        for name in (names if run % 2 == 0 else names[::-1]):
            times[name].append(start_to_initialize(commands[name], server_env))
    medians = {name: statistics.median(t) * 1000 for name, t in times.items()}
    for name, ms in medians.items():
        print(f'{name}: median {ms:.2f} ms to the initialize answer ({args.runs} runs)')
    print(f'ratio installed/plain: {medians["npm-installed command"] / medians["plain binary"]:.3f}')
    subprocess.run(['rm', '-rf', work])


if __name__ == '__main__':
    main()
