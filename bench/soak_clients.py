#!/usr/bin/env python3
"""Small clients of the soak (bench/soak.py), each run inside the lab's host namespace. Standard library
only; every loop is bounded in time or count; the output is one JSON object per line.

    soak_clients.py probe --proxy IP:PORT --url URL [--interval S] [--max-seconds S]
    soak_clients.py fetch --proxy IP:PORT --url URL [--timeout S]
    soak_clients.py tunnels --proxy IP:PORT --target IP:PORT --count N
    soak_clients.py udp --proxy IP:PORT --echo IP:PORT --associations N --datagrams N --spray N

probe:   one plain HTTP request through the proxy on a new connection every interval, a line per request
         ({"t": start time, "ms": latency, "status": code or null, "error": text or null}) until its
         standard input closes.
fetch:   one request, one line: status, the start of the body, seconds, error.
tunnels: opens N CONNECT tunnels that each carry one exchange and prints {"open": n}; then every line on
         standard input makes it send one request through every tunnel and print {"alive": n, "errors": {...}};
         it closes them when its input closes.
udp:     N SOCKS5 UDP associations at once, each sending its datagrams in bursts of 50 to the UDP echo and
         counting the echoes; then one association sends one datagram to each of --spray destinations and
         must still get an echo afterwards.
"""

import argparse
import json
import select
import socket
import struct
import sys
import threading
import time
import urllib.parse

BURST = 50
BURST_WAIT = 0.5


def endpoint(text):
    host, _, port = text.rpartition(":")
    return host, int(port)


def say(obj):
    print(json.dumps(obj), flush=True)


def read_response(sock, deadline):
    """Reads one HTTP/1.1 response with Content-Length (or to EOF); returns (status, body bytes)."""
    data = b""
    while b"\r\n\r\n" not in data:
        data += recv_some(sock, deadline)
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    length = None
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    while length is None or len(body) < length:
        try:
            chunk = recv_some(sock, deadline)
        except EOFError:
            if length is None:
                break
            raise
        body += chunk
    return status, body


def recv_some(sock, deadline):
    left = deadline - time.monotonic()
    if left <= 0:
        raise TimeoutError("timed out")
    sock.settimeout(left)
    chunk = sock.recv(65536)
    if not chunk:
        raise EOFError("connection closed")
    return chunk


def http_via(proxy, url, timeout, keep_alive=False):
    """(status, body, seconds, error) of one absolute-form request through the proxy."""
    host = urllib.parse.urlsplit(url).netloc
    start = time.monotonic()
    try:
        with socket.create_connection(proxy, timeout=timeout) as sock:
            connection = "keep-alive" if keep_alive else "close"
            sock.sendall(f"GET {url} HTTP/1.1\r\nHost: {host}\r\nConnection: {connection}\r\n\r\n".encode())
            status, body = read_response(sock, start + timeout)
        return status, body, time.monotonic() - start, None
    except (OSError, EOFError, ValueError, IndexError) as e:
        return None, b"", time.monotonic() - start, f"{type(e).__name__}: {e}"


def probe(args):
    proxy, stop = endpoint(args.proxy), threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    end = time.monotonic() + args.max_seconds
    while not stop.is_set() and time.monotonic() < end:
        started = time.time()
        status, _, seconds, error = http_via(proxy, args.url, args.timeout)
        say({"t": started, "ms": seconds * 1000, "status": status, "error": error})
        stop.wait(max(0.0, args.interval - seconds))


def fetch(args):
    status, body, seconds, error = http_via(endpoint(args.proxy), args.url, args.timeout)
    say({"status": status, "body": body[:300].decode("utf-8", "replace"), "seconds": round(seconds, 3),
         "error": error})


def open_tunnel(proxy, target, timeout):
    sock = socket.create_connection(proxy, timeout=timeout)
    sock.sendall(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
    deadline = time.monotonic() + timeout
    data = b""
    while b"\r\n\r\n" not in data:
        data += recv_some(sock, deadline)
    if data.split()[1] != b"200":
        raise ValueError(data.split(b"\r\n")[0].decode("latin-1"))
    return sock


def exchange(sock, target, timeout):
    sock.sendall(f"GET /small HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
    status, _ = read_response(sock, time.monotonic() + timeout)
    if status != 200:
        raise ValueError(f"status {status}")


def tunnels(args):
    proxy, socks, errors = endpoint(args.proxy), [], {}
    for _ in range(args.count):
        try:
            sock = open_tunnel(proxy, args.target, args.timeout)
            exchange(sock, args.target, args.timeout)
            socks.append(sock)
        except (OSError, EOFError, ValueError, IndexError) as e:
            errors[type(e).__name__] = errors.get(type(e).__name__, 0) + 1
    say({"open": len(socks), "errors": errors})
    for _ in sys.stdin:
        alive, errors = 0, {}
        for sock in socks:
            try:
                exchange(sock, args.target, args.timeout)
                alive += 1
            except (OSError, EOFError, ValueError, IndexError) as e:
                key = f"{type(e).__name__}: {e}"
                errors[key] = errors.get(key, 0) + 1
        say({"alive": alive, "errors": errors})
    for sock in socks:
        sock.close()


# ---- SOCKS5 UDP ------------------------------------------------------------------------------------

def associate(proxy, timeout):
    """(control connection, relay address) of a new UDP association."""
    ctl = socket.create_connection(proxy, timeout=timeout)
    ctl.sendall(b"\x05\x01\x00")
    deadline = time.monotonic() + timeout
    reply = b""
    while len(reply) < 2:
        reply += recv_some(ctl, deadline)
    if reply[:2] != b"\x05\x00":
        raise ValueError(f"greeting refused: {reply[:2].hex()}")
    ctl.sendall(b"\x05\x03\x00\x01" + bytes(4) + bytes(2))
    reply = reply[2:]
    while len(reply) < 10:
        reply += recv_some(ctl, deadline)
    if reply[1] != 0 or reply[3] != 1:
        raise ValueError(f"associate refused: reply {reply[1]}")
    relay_host = socket.inet_ntoa(reply[4:8])
    if relay_host == "0.0.0.0":
        relay_host = proxy[0]
    return ctl, (relay_host, struct.unpack("!H", reply[8:10])[0])


def udp_header(dest):
    return b"\x00\x00\x00\x01" + socket.inet_aton(dest[0]) + struct.pack("!H", dest[1])


def drain(socks, counts, quiet):
    """Reads replies until none arrives for `quiet` seconds."""
    while True:
        ready, _, _ = select.select(socks, [], [], quiet)
        if not ready:
            return
        for s in ready:
            try:
                s.recv(65536)
                counts[s] = counts.get(s, 0) + 1
            except OSError:
                pass


def udp(args):
    proxy, echo = endpoint(args.proxy), endpoint(args.echo)
    pairs, errors = [], {}
    for _ in range(args.associations):
        try:
            ctl, relay = associate(proxy, args.timeout)
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            u.connect(relay)
            pairs.append((ctl, u))
        except (OSError, EOFError, ValueError) as e:
            errors[type(e).__name__] = errors.get(type(e).__name__, 0) + 1
    socks, counts, sent = [u for _, u in pairs], {}, 0
    header = udp_header(echo)
    for burst in range(0, args.datagrams, BURST):
        for u in socks:
            for k in range(min(BURST, args.datagrams - burst)):
                try:
                    u.send(header + b"soak %d" % (burst + k))
                    sent += 1
                except OSError:
                    errors["send"] = errors.get("send", 0) + 1
        drain(socks, counts, BURST_WAIT)
    received = sum(counts.values())
    spray = spray_destinations(proxy, echo, args)
    for ctl, u in pairs:
        u.close()
        ctl.close()
    say({"associations": len(pairs), "sent": sent, "received": received, "errors": errors, **spray})


def spray_destinations(proxy, echo, args):
    """One association, one datagram to each of args.spray destinations, then one to the echo."""
    if args.spray <= 0:
        return {}
    ctl, relay = associate(proxy, args.timeout)
    with ctl, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
        u.connect(relay)
        host = args.spray_host
        for k in range(args.spray):
            u.send(udp_header((host, 20000 + k)) + b"spray")
            if k % BURST == BURST - 1:
                time.sleep(0.01)
        time.sleep(1)
        echoed = 0
        for _ in range(5):
            u.send(udp_header(echo) + b"after spray")
            ready, _, _ = select.select([u], [], [], 1.0)
            if ready:
                u.recv(65536)
                echoed += 1
        return {"spray_sent": args.spray, "echo_after_spray": echoed}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    for name in ("probe", "fetch", "tunnels", "udp"):
        p = sub.add_parser(name)
        p.add_argument("--proxy", required=True)
        p.add_argument("--timeout", type=float, default=10.0)
    sub.choices["probe"].add_argument("--url", required=True)
    sub.choices["probe"].add_argument("--interval", type=float, default=0.2)
    sub.choices["probe"].add_argument("--max-seconds", type=float, default=3600)
    sub.choices["fetch"].add_argument("--url", required=True)
    sub.choices["tunnels"].add_argument("--target", required=True)
    sub.choices["tunnels"].add_argument("--count", type=int, default=4)
    sub.choices["udp"].add_argument("--echo", required=True)
    sub.choices["udp"].add_argument("--associations", type=int, default=10)
    sub.choices["udp"].add_argument("--datagrams", type=int, default=500)
    sub.choices["udp"].add_argument("--spray", type=int, default=0)
    sub.choices["udp"].add_argument("--spray-host", default="203.0.113.251")
    args = parser.parse_args()
    {"probe": probe, "fetch": fetch, "tunnels": tunnels, "udp": udp}[args.command](args)


if __name__ == "__main__":
    main()
