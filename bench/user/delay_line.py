#!/usr/bin/env python3
"""A wide-area link on one machine: two network namespaces joined by a delay line of ours.

    python3 bench/user/delay_line.py --rtt-ms 50

Creates the namespaces qpwan-dc (address 10.77.0.2) and qpwan-client (10.77.0.1), gives each a
TUN device, prints "ready" once both are up, then moves every IP packet from one device to the
other after half the round-trip time, in order, until it is terminated; the namespaces go with
it. Needs root (network namespaces and /dev/net/tun). The kernel's own delay queue discipline is
not used: it may be missing, and a process of ours shows plainly what the link does.

As a module: WideArea(rtt_ms) starts and stops the line around a `with` block; run_in(ns, argv)
prefixes a command so that it runs in a namespace.
"""
import argparse
import collections
import ctypes
import fcntl
import os
import select
import signal
import struct
import subprocess
import sys
import time

DC_NS, CLIENT_NS = 'qpwan-dc', 'qpwan-client'
DC_ADDR, CLIENT_ADDR = '10.77.0.2', '10.77.0.1'
_TUNSETIFF = 0x400454ca
_IFF_TUN, _IFF_NO_PI = 0x0001, 0x1000
_CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def run_in(ns, argv):
    return ['ip', 'netns', 'exec', ns] + list(argv)


def _ip(*args):
    subprocess.run(['ip'] + list(args), check=True, capture_output=True)


def _setns(fd):
    if _libc.setns(fd, _CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), 'setns')


def _tun_in(ns, name):
    """A TUN device `name` created inside namespace `ns`; the descriptor stays tied to it."""
    home = os.open('/proc/self/ns/net', os.O_RDONLY)
    target = os.open(f'/var/run/netns/{ns}', os.O_RDONLY)
    try:
        _setns(target)
        try:
            fd = os.open('/dev/net/tun', os.O_RDWR)
            fcntl.ioctl(fd, _TUNSETIFF, struct.pack('16sH', name.encode(), _IFF_TUN | _IFF_NO_PI))
        finally:
            _setns(home)
    finally:
        os.close(home)
        os.close(target)
    return fd


def _teardown():
    for ns in (DC_NS, CLIENT_NS):
        subprocess.run(['ip', 'netns', 'del', ns], capture_output=True)


def serve(rtt_ms):
    _teardown()
    for ns in (DC_NS, CLIENT_NS):
        _ip('netns', 'add', ns)
        _ip('-n', ns, 'link', 'set', 'lo', 'up')
    tuns = {}
    for ns, name, addr in ((CLIENT_NS, 'qpwan0', CLIENT_ADDR), (DC_NS, 'qpwan1', DC_ADDR)):
        tuns[ns] = _tun_in(ns, name)
        _ip('-n', ns, 'addr', 'add', addr + '/24', 'dev', name)
        _ip('-n', ns, 'link', 'set', name, 'up')
    try:  # a busy machine must not stretch the link: packets move ahead of other work
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))
    except OSError:
        pass
    a, b = tuns[CLIENT_NS], tuns[DC_NS]
    other = {a: b, b: a}
    queue = collections.deque()  # (due, to_fd, packet): one delay for all, so FIFO is in order
    half = rtt_ms / 2000.0
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    print('ready', flush=True)
    try:
        while not stop:
            now = time.monotonic()
            while queue and queue[0][0] <= now:
                _, to, packet = queue.popleft()
                try:
                    os.write(to, packet)
                except OSError:
                    pass  # the peer's device is down: the packet is lost, as on a real link
            timeout = max(0.0, queue[0][0] - now) if queue else 0.5
            try:
                ready, _, _ = select.select([a, b], [], [], timeout)
            except InterruptedError:
                continue
            arrived = time.monotonic()
            for fd in ready:
                queue.append((arrived + half, other[fd], os.read(fd, 65536)))
    finally:
        os.close(a)
        os.close(b)
        _teardown()


class WideArea:
    """The delay line as a child process, for a `with` block."""

    def __init__(self, rtt_ms):
        self.rtt_ms = rtt_ms
        self.process = None

    def __enter__(self):
        self.process = subprocess.Popen([sys.executable, os.path.abspath(__file__), '--rtt-ms',
                                         str(self.rtt_ms)], stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if line.strip() != 'ready':
            self.process.kill()
            raise RuntimeError('the delay line did not start')
        return self

    def __exit__(self, *exc):
        self.process.terminate()
        self.process.wait(timeout=30)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--rtt-ms', type=float, default=50)
    serve(parser.parse_args().rtt_ms)


if __name__ == '__main__':
    main()
