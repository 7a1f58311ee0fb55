#!/usr/bin/env python3
"""Makes the README's picture of `quillpost auth --qr`: a real run of the test build against
the sandbox data centre (a phone app that scans after a few seconds), at a pseudo-terminal,
drawn with scripts/terminal_png.py.

  python3 scripts/auth_qr_picture.py --font /usr/share/consolefonts/Uni2-Terminus16.psf.gz
      [--build build/test] [--out docs/auth-qr.png]
"""
import argparse
import json
import os
import pty
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "test"))
    parser.add_argument("--font", required=True)
    parser.add_argument("--out", default=os.path.join(ROOT, "docs", "auth-qr.png"))
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        fixture = json.load(open(os.path.join(ROOT, "sandbox", "fixtures", "default.json")))
        fixture["qr_login"] = {"phone": "15550001001", "scan_after_ms": 4000, "token_seconds": 30}
        with open(os.path.join(tmp, "fixture.json"), "w") as f:
            json.dump(fixture, f)
        ports = os.path.join(tmp, "ports")
        sandbox = subprocess.Popen(
            [os.path.join(args.build, "sandbox", "quillpost-sandbox"), "--fixture",
             os.path.join(tmp, "fixture.json"), "--ports-file", ports, "--public-key-out",
             os.path.join(tmp, "server.pem")], stdout=subprocess.DEVNULL)
        try:
            for _ in range(600):
                if os.path.exists(ports):
                    break
                time.sleep(0.1)
            home = os.path.join(tmp, "home")
            os.mkdir(home)
            env = {"HOME": home, "PATH": os.environ.get("PATH", ""), "TERM": "xterm",
                   "TG_APP_ID": "12345", "TG_API_HASH": "0123456789abcdef0123456789abcdef",
                   "QUILLPOST_TEST_DCS": open(ports).read().strip(),
                   "QUILLPOST_TEST_SERVER_KEYS": os.path.join(tmp, "server.pem")}
            pid, fd = pty.fork()
            if pid == 0:
                os.execve(os.path.join(args.build, "quillpost"), ["quillpost", "auth", "--qr"], env)
            screen = b""
            while True:
                try:
                    chunk = os.read(fd, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                screen += chunk
            _, status = os.waitpid(pid, 0)
            if status != 0:
                sys.exit("quillpost auth --qr failed:\n" + screen.decode(errors="replace"))
        finally:
            sandbox.terminate()
            sandbox.wait()
        text = os.path.join(tmp, "screen.txt")
        with open(text, "wb") as f:
            f.write(b"$ quillpost auth --qr\r\n" + screen)
        os.makedirs(os.path.dirname(args.out), exist_ok=True)
        subprocess.check_call([sys.executable, os.path.join(ROOT, "scripts", "terminal_png.py"),
                               "--font", args.font, text, args.out])
        print(args.out)


if __name__ == "__main__":
    main()
