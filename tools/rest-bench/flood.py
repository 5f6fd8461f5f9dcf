#!/usr/bin/env python3
"""Holds thousands of connections open on a running collector REST server (rest-bench-server or
the service) and reports, once a second, the server's thread count and resident memory
(/proc/PID/status) and the health route's latency on a fresh connection meanwhile.

Two kinds of held connections: idle ones (connected, nothing sent) and trickling ones (the head
of a token-checked POST declaring a 1 MiB body, then one body byte per connection per second).

usage: flood.py PORT PID TOKENFILE [--idle N] [--trickle N] [--seconds S]
"""
import argparse
import resource
import socket
import statistics
import time


def status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return int(fields["Threads"]), int(fields["VmRSS"].split()[0])


def health_latency(port):
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(b"POST /api/v2/collector/isalive HTTP/1.1\r\nHost: x\r\n"
                  b"Content-Length: 0\r\nConnection: close\r\n\r\n")
        reply = b""
        while b"\r\n\r\n" not in reply:
            chunk = s.recv(4096)
            if not chunk:
                break
            reply += chunk
    if not reply.startswith(b"HTTP/1.1 200"):
        raise SystemExit(f"health route answered {reply[:40]!r}")
    return (time.monotonic() - start) * 1000


def connect_all(port, n):
    out = []
    for _ in range(n):
        s = socket.socket()
        s.setblocking(True)
        s.connect(("127.0.0.1", port))
        s.setblocking(False)
        out.append(s)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("port", type=int)
    ap.add_argument("pid", type=int)
    ap.add_argument("tokenfile")
    ap.add_argument("--idle", type=int, default=5000)
    ap.add_argument("--trickle", type=int, default=5000)
    ap.add_argument("--seconds", type=int, default=20)
    a = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    token = open(a.tokenfile).read().strip()

    threads0, rss0 = status(a.pid)
    base = statistics.median(health_latency(a.port) for _ in range(20))
    print(f"before: threads={threads0} rss={rss0 // 1024} MiB health={base:.2f} ms (median of 20)")

    idle = connect_all(a.port, a.idle)
    trickle = connect_all(a.port, a.trickle)
    head = (f"POST /api/v2/collector/removeepoch HTTP/1.1\r\nHost: x\r\n"
            f"Authorization: Bearer {token}\r\nContent-Length: 1048576\r\n\r\n").encode()
    for s in trickle:
        s.send(head)
    print(f"holding {len(idle)} idle and {len(trickle)} trickling connections")
    latencies = []
    peak_threads, peak_rss = threads0, rss0
    for sec in range(a.seconds):
        tick = time.monotonic()
        for s in trickle:
            try:
                s.send(b"x")
            except (BlockingIOError, OSError):
                pass
        ms = health_latency(a.port)
        latencies.append(ms)
        threads, rss = status(a.pid)
        peak_threads, peak_rss = max(peak_threads, threads), max(peak_rss, rss)
        print(f"t={sec + 1:3d}s threads={threads} rss={rss // 1024} MiB health={ms:.2f} ms")
        time.sleep(max(0.0, 1.0 - (time.monotonic() - tick)))
    latencies.sort()
    print(f"summary: held={len(idle) + len(trickle)} peak threads={peak_threads} "
          f"peak rss={peak_rss // 1024} MiB health median={statistics.median(latencies):.2f} ms "
          f"max={latencies[-1]:.2f} ms (idle server: {base:.2f} ms)")
    for s in idle + trickle:
        s.close()


if __name__ == "__main__":
    main()
