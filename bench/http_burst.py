#!/usr/bin/env python3
"""Opens N connections to 127.0.0.1:PORT, then sends GET PATH on all of them at once, so that N calls begin
together, and waits for every answer. Prints "sent" once the requests are out and "answered N" at the end.

Usage: bench/http_burst.py PORT N PATH
"""
import resource
import selectors
import socket
import sys


def main() -> int:
    port, count, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(count + 64, hard), hard))
    request = f"GET {path} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n".encode()
    conns = [socket.create_connection(("127.0.0.1", port), timeout=30) for _ in range(count)]
    for s in conns:
        s.sendall(request)
    print("sent", flush=True)
    sel = selectors.DefaultSelector()
    for s in conns:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
    answered, open_conns = 0, count
    got = {s: b"" for s in conns}
    while open_conns > 0:
        for key, _ in sel.select(timeout=60):
            s = key.fileobj
            chunk = s.recv(65536)
            if chunk:
                got[s] += chunk
                continue
            sel.unregister(s)
            s.close()
            open_conns -= 1
            if got[s].startswith(b"HTTP/1.1 200"):
                answered += 1
    print(f"answered {answered}", flush=True)
    return 0 if answered == count else 1


if __name__ == "__main__":
    sys.exit(main())
