#!/usr/bin/env python3
"""A modem's DNS relay for the lab: answers A and AAAA from a zone file over UDP and TCP on one
address, and writes one JSON line per query to a log the tests read.

The zone file is JSON: {"offline": bool, "records": {"name": {"A": [...], "AAAA": [...]}}}. It is
re-read whenever it changes, so labctl can edit records or take the modem offline (SERVFAIL, as a
relay whose upstream is gone answers) while the server runs.
"""

import argparse
import asyncio
import json
import os
import signal
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dnswire  # noqa: E402

TCP_IDLE_SECONDS = 10


class Zone:
    def __init__(self, path):
        self.path = path
        self.mtime = None
        self.offline = False
        self.records = {}

    def refresh(self):
        try:
            mtime = os.stat(self.path).st_mtime_ns
        except FileNotFoundError:
            return
        if mtime == self.mtime:
            return
        with open(self.path, encoding="utf-8") as f:
            data = json.load(f)
        self.mtime = mtime
        self.offline = bool(data.get("offline", False))
        self.records = {k.lower().rstrip("."): v for k, v in data.get("records", {}).items()}


class Resolver:
    def __init__(self, zone, log_path):
        self.zone = zone
        self.log = open(log_path, "a", encoding="utf-8", buffering=1)

    def answer(self, msg, client, proto):
        """Returns the response bytes, or None for a message that deserves no answer."""
        try:
            query = dnswire.parse_query(msg)
        except dnswire.FormatError:
            return None
        rcode, answers = self.lookup(query)
        limit = dnswire.UDP_LIMIT if proto == "udp" else None
        reply = dnswire.build_response(query, rcode, answers, limit=limit)
        self.record(query, client, proto, rcode, len(answers), dnswire.is_truncated(reply))
        return reply

    def lookup(self, query):
        if query["opcode"] != 0:
            return dnswire.RCODE_NOTIMP, []
        if query["name"] is None:
            return dnswire.RCODE_FORMERR, []
        self.zone.refresh()
        if self.zone.offline:
            return dnswire.RCODE_SERVFAIL, []
        entry = self.zone.records.get(query["name"].lower().rstrip("."))
        if entry is None:
            return dnswire.RCODE_NXDOMAIN, []
        wanted = {dnswire.TYPE_A: ["A"], dnswire.TYPE_AAAA: ["AAAA"], dnswire.TYPE_ANY: ["A", "AAAA"]}
        answers = []
        for kind in wanted.get(query["qtype"], []):
            answers += [(dnswire.type_number(kind), text) for text in entry.get(kind, [])]
        return dnswire.RCODE_NOERROR, answers

    def record(self, query, client, proto, rcode, count, truncated):
        line = {"time": round(time.time(), 3), "name": query["name"],
                "type": dnswire.type_name(query["qtype"]) if query["qtype"] is not None else None,
                "client": client[0], "client_port": client[1], "proto": proto,
                "rcode": dnswire.RCODE_NAMES[rcode], "answers": count, "truncated": truncated}
        self.log.write(json.dumps(line) + "\n")


class UdpProtocol(asyncio.DatagramProtocol):
    def __init__(self, resolver):
        self.resolver = resolver
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        reply = self.resolver.answer(data, addr, "udp")
        if reply is not None:
            self.transport.sendto(reply, addr)


async def serve_tcp(resolver, reader, writer):
    client = writer.get_extra_info("peername")
    try:
        while True:
            head = await asyncio.wait_for(reader.readexactly(2), TCP_IDLE_SECONDS)
            (length,) = struct.unpack("!H", head)
            msg = await asyncio.wait_for(reader.readexactly(length), TCP_IDLE_SECONDS)
            reply = resolver.answer(msg, client, "tcp")
            if reply is None:
                break
            writer.write(struct.pack("!H", len(reply)) + reply)
            await writer.drain()
    except (asyncio.IncompleteReadError, asyncio.TimeoutError, ConnectionError):
        pass
    finally:
        writer.close()


async def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--listen", required=True, help="address to serve on")
    parser.add_argument("--port", type=int, default=53)
    parser.add_argument("--zone", required=True)
    parser.add_argument("--log", required=True, help="query log, one JSON line per query")
    parser.add_argument("--ready", help="file created once both sockets listen")
    args = parser.parse_args()

    resolver = Resolver(Zone(args.zone), args.log)
    loop = asyncio.get_running_loop()
    await loop.create_datagram_endpoint(lambda: UdpProtocol(resolver), local_addr=(args.listen, args.port))
    server = await asyncio.start_server(lambda r, w: serve_tcp(resolver, r, w), args.listen, args.port,
                                        reuse_address=True)
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    if args.ready:
        open(args.ready, "w").close()
    await stop.wait()
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
