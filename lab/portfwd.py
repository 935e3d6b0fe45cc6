#!/usr/bin/env python3
"""Forwards TCP ports of this machine's loopback into a network namespace.

The listening sockets are opened in the namespace the program starts in (the machine's own); then the
whole process moves into the target namespace, so every forwarded connection is opened from inside
it. Nothing is added to the machine's namespace but the listening sockets on 127.0.0.1.

    portfwd.py --netns kvlab-host 9876 10001-10004
"""
import argparse
import asyncio
import ctypes
import os
import socket
import sys

CLONE_NEWNET = 0x40000000


def enter_netns(name):
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(f"/var/run/netns/{name}", os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"setns {name}")
    finally:
        os.close(fd)


def parse_ports(specs):
    ports = []
    for spec in specs:
        first, _, last = spec.partition("-")
        ports.extend(range(int(first), int(last or first) + 1))
    return ports


async def pipe(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
        if writer.can_write_eof():
            writer.write_eof()
    except (ConnectionError, OSError):
        writer.close()


async def forward(port, client_reader, client_writer):
    try:
        upstream_reader, upstream_writer = await asyncio.open_connection("127.0.0.1", port)
    except OSError:
        client_writer.close()
        return
    await asyncio.gather(pipe(client_reader, upstream_writer), pipe(upstream_reader, client_writer))
    upstream_writer.close()
    client_writer.close()


async def serve(listeners):
    servers = []
    for port, sock in listeners:
        servers.append(await asyncio.start_server(
            lambda r, w, port=port: forward(port, r, w), sock=sock))
    print("forwarding", " ".join(str(p) for p, _ in listeners), flush=True)
    await asyncio.gather(*(s.serve_forever() for s in servers))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--netns", required=True)
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("ports", nargs="+", help="PORT or FIRST-LAST")
    args = parser.parse_args()

    listeners = []
    for port in parse_ports(args.ports):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            sock.bind((args.bind, port))
        except OSError as e:
            sys.exit(f"cannot listen on {args.bind}:{port}: {e.strerror}")
        sock.listen(128)
        sock.setblocking(False)
        listeners.append((port, sock))
    enter_netns(args.netns)
    asyncio.run(serve(listeners))


if __name__ == "__main__":
    main()
