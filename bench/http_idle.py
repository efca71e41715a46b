#!/usr/bin/env python3
"""Opens N keep-alive connections to 127.0.0.1:PORT, makes one GET /health on each, and keeps them all open
and idle until its standard input closes. Prints "ready N" once every connection has had its answer.

Usage: bench/http_idle.py PORT N
"""
import resource
import socket
import sys


def main() -> int:
    port, count = int(sys.argv[1]), int(sys.argv[2])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = count + 64
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))
    request = b"GET /health HTTP/1.1\r\nHost: bench\r\n\r\n"
    conns = []
    for i in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(request)
        got = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                print(f"connection {i} closed before its answer", file=sys.stderr)
                return 1
            got += chunk
            head, sep, body = got.partition(b"\r\n\r\n")
            if not sep:
                continue
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
            if len(body) >= length:
                break
        conns.append(s)
    print(f"ready {len(conns)}", flush=True)
    sys.stdin.read()  # hold them until told to let go
    for s in conns:
        s.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
