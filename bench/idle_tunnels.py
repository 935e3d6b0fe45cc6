#!/usr/bin/env python3
"""Resident memory of one proxy port holding many idle CONNECT tunnels.

Starts korvane_bench_proxy_port (one port for 127.0.0.2), an idle echo server on 127.0.0.1 in this
process, opens N CONNECT tunnels through the port, moves one small message through every tunnel and
back (so each has carried data in both directions), lets them go idle, and reads VmRSS of the port's
process from /proc before and after. Loopback only; everything it starts ends with it.

    bench/idle_tunnels.py [--binary build/release/bench/korvane_bench_proxy_port] [--tunnels 1000]

Prints one JSON object: tunnels, rss_before_kib, rss_idle_kib, kib_per_tunnel.
"""

import argparse
import asyncio
import json
import os
import resource
import subprocess
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def vm_rss_kib(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


ECHOES = set()


async def echo(reader, writer):
    ECHOES.add(asyncio.current_task())
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except ConnectionError:
        pass
    finally:
        writer.close()
        ECHOES.discard(asyncio.current_task())


async def open_tunnel(proxy_port, target_port):
    reader, writer = await asyncio.open_connection("127.0.0.1", proxy_port)
    writer.write(f"CONNECT 127.0.0.1:{target_port} HTTP/1.1\r\nHost: 127.0.0.1:{target_port}\r\n\r\n".encode())
    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 30)
    if not head.startswith(b"HTTP/1.1 200"):
        raise RuntimeError(f"tunnel refused: {head!r}")
    writer.write(b"ping")
    if await asyncio.wait_for(reader.readexactly(4), 30) != b"ping":
        raise RuntimeError("echo mismatch")
    return reader, writer


async def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=os.path.join(REPO, "build/release/bench/korvane_bench_proxy_port"))
    parser.add_argument("--tunnels", type=int, default=1000)
    args = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < 2 * args.tunnels + 64:
        sys.exit(f"need {2 * args.tunnels + 64} open files, the limit is {hard}")

    server = await asyncio.start_server(echo, "127.0.0.1", 0, backlog=1024)
    target_port = server.sockets[0].getsockname()[1]
    proc = subprocess.Popen([args.binary, "127.0.0.2"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        proxy_port = int(proc.stdout.readline())
        await asyncio.sleep(0.5)
        before = vm_rss_kib(proc.pid)
        tunnels = []
        # A few hundred at a time: the port's listen backlog is the system's, not ours.
        for start in range(0, args.tunnels, 200):
            count = min(200, args.tunnels - start)
            tunnels += await asyncio.gather(*(open_tunnel(proxy_port, target_port) for _ in range(count)))
        await asyncio.sleep(2)
        idle = vm_rss_kib(proc.pid)
        print(json.dumps({"tunnels": len(tunnels), "rss_before_kib": before, "rss_idle_kib": idle,
                          "kib_per_tunnel": round((idle - before) / len(tunnels), 2)}))
        for _, writer in tunnels:
            writer.close()
        # The port passes each close on to the echo server, whose handlers then end by themselves.
        if ECHOES:
            await asyncio.wait(set(ECHOES), timeout=30)
    finally:
        proc.stdin.close()
        proc.wait(timeout=30)
        server.close()


if __name__ == "__main__":
    asyncio.run(main())
