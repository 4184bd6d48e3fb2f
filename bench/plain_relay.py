#!/usr/bin/python3
"""Plain-tunnel benchmark: 1 GiB each way checked by SHA-256, throughput next to the direct
path, and memory per connection with 10,000 concurrent idle connections that still relay.

Usage: bench/plain_relay.py [--binary build/release/pellaquin] [--gib 1] [--idle 10000]
Run as root (it raises the open-file limits); it starts and stops everything it needs.
"""
import argparse
import hashlib
import json
import os
import resource
import selectors
import socket
import subprocess
import sys
import tempfile
import threading
import time

CHUNK = 1 << 20


def raise_fd_limit(n):
    """Raises the open-file limit towards n; returns the soft limit reached. Raising the hard
    limit needs CAP_SYS_RESOURCE, which not every machine grants even to root."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(n, soft), max(n, hard)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def listener():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(4096)
    return s


def pattern(total):
    """A deterministic byte stream: 64 MiB of random data, sent from a new offset each time
    round, so that reordered or repeated chunks change the digest."""
    block = memoryview(os.urandom(64 * CHUNK))
    sent, turn = 0, 0
    while sent < total:
        offset = (turn * 7919 * 4096) % len(block)
        for part in (block[offset:], block[:offset]):
            for i in range(0, len(part), CHUNK):
                if sent >= total:
                    return
                piece = part[i:i + min(CHUNK, total - sent)]
                sent += len(piece)
                yield piece
        turn += 1


def send_all(sock, total):
    digest = hashlib.sha256()
    for piece in pattern(total):
        sock.sendall(piece)
        digest.update(piece)
    return digest.hexdigest()


def recv_all(sock, total):
    digest = hashlib.sha256()
    buf = bytearray(CHUNK)
    got = 0
    while got < total:
        n = sock.recv_into(buf)
        if n == 0:
            break
        digest.update(memoryview(buf)[:n])
        got += n
    return digest.hexdigest(), got


def transfer(port, backend, total, direction):
    """Moves `total` bytes between a client on `port` and the backend; returns (seconds, ok)."""
    result = {}

    def serve():
        conn, _ = backend.accept()
        with conn:
            if direction == "down":
                result["sent"] = send_all(conn, total)
            else:
                result["received"] = recv_all(conn, total)

    t = threading.Thread(target=serve)
    t.start()
    began = time.monotonic()
    with socket.create_connection(("127.0.0.1", port)) as c:
        if direction == "down":
            digest, got = recv_all(c, total)
            t.join()
            ok = got == total and digest == result["sent"]
        else:
            sent = send_all(c, total)
            t.join()
            ok = result["received"] == (sent, total)
    return time.monotonic() - began, ok


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def idle_connections(port, backend, count, pid):
    """Opens `count` connections through the tunnel, measures the relay's memory, then
    checks that every one of them still relays a byte both ways."""
    held = []
    accepted = []
    stop = threading.Event()

    def accept_all():
        backend.settimeout(0.5)
        while not stop.is_set() and len(accepted) < count:
            try:
                conn, _ = backend.accept()
                accepted.append(conn)
            except socket.timeout:
                pass

    t = threading.Thread(target=accept_all)
    t.start()
    time.sleep(0.5)
    before = rss_kib(pid)
    for _ in range(count):
        held.append(socket.create_connection(("127.0.0.1", port)))
    deadline = time.monotonic() + 120
    while len(accepted) < count and time.monotonic() < deadline:
        time.sleep(0.1)
    stop.set()
    t.join()
    time.sleep(1)
    after = rss_kib(pid)

    # Every connection relays a byte each way.
    for c in held:
        c.sendall(b"x")
    sel = selectors.DefaultSelector()
    for conn in accepted:
        conn.setblocking(False)
        sel.register(conn, selectors.EVENT_READ)
    echoed = 0
    deadline = time.monotonic() + 120
    while echoed < len(accepted) and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=1):
            if key.fileobj.recv(1) == b"x":
                key.fileobj.sendall(b"y")
                echoed += 1
            sel.unregister(key.fileobj)
    back = 0
    for c in held:
        c.settimeout(10)
        back += c.recv(1) == b"y"
    for s in held + accepted:
        s.close()
    return {"connections": count, "accepted": len(accepted), "relayed_both_ways": back,
            "rss_before_kib": before, "rss_after_kib": after,
            "bytes_per_connection": round((after - before) * 1024 / max(count, 1))}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=os.path.join(os.path.dirname(__file__), "../build/release/pellaquin"))
    parser.add_argument("--gib", type=float, default=1.0)
    parser.add_argument("--idle", type=int, default=10000)
    args = parser.parse_args()
    limit = raise_fd_limit(2 * args.idle + 1024)
    # The relay needs two descriptors per connection, and so does this process (client and
    # backend ends); lower the count to fit a fixed hard limit, as the peer harness does.
    idle = min(args.idle, (limit - 200) // 2)
    if idle < args.idle:
        print(f"note: open-file limit {limit} allows {idle} connections, not {args.idle}", file=sys.stderr)

    total = int(args.gib * (1 << 30))
    backend = listener()
    port = listener()
    tunnel_port = port.getsockname()[1]
    port.close()
    with tempfile.TemporaryDirectory() as tmp:
        config = os.path.join(tmp, "bench.json")
        with open(config, "w") as f:
            json.dump({"tunnels": [{"listen": {"address": "127.0.0.1", "port": tunnel_port},
                                    "connect": {"address": "127.0.0.1", "port": backend.getsockname()[1],
                                                "timeout": 5}}]}, f)
        proc = subprocess.Popen([args.binary, "--foreground", "--mono", "--config", config],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(0.5)
            report = {}
            for direction in ("down", "up"):
                direct, direct_ok = transfer(backend.getsockname()[1], backend, total, direction)
                tunnel, tunnel_ok = transfer(tunnel_port, backend, total, direction)
                report[direction] = {"bytes": total, "direct_s": round(direct, 2), "tunnel_s": round(tunnel, 2),
                                     "direct_MBps": round(total / direct / 1e6), "tunnel_MBps": round(total / tunnel / 1e6),
                                     "tunnel_vs_direct": round(direct / tunnel, 2),
                                     "sha256_match": direct_ok and tunnel_ok}
            report["idle"] = idle_connections(tunnel_port, backend, idle, proc.pid)
        finally:
            proc.terminate()
            proc.wait(10)
    print(json.dumps(report, indent=2))
    ok = report["down"]["sha256_match"] and report["up"]["sha256_match"] and \
        report["idle"]["relayed_both_ways"] == idle
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
