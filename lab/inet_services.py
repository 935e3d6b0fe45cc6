#!/usr/bin/env python3
"""The lab's internet: a public-IP echo service and an origin server, run in the internet namespace.

HTTP on 80 and HTTPS on 443 (certificate from the lab's test CA) serve two sites, told apart by the
Host header: a host name that starts with "echo." (or a literal echo address / no Host at all) gets
the echo service, every other name or address gets the origin. Beside them: TCP and UDP port 7 echo
bytes back verbatim, TCP and UDP port 8 answer "<client address> <client port>\\n".

The echo service answers GET with the caller's address and a line break. Its behaviour per modem
comes from echo-mode.json in the state dir (see lablib.set_echo_mode), re-read when it changes.
"""

import argparse
import asyncio
import http
import ipaddress
import json
import os
import signal
import socket
import ssl
import urllib.parse

HEAD_LIMIT = 64 * 1024
BODY_LIMIT = 64 * 1024 * 1024
IDLE_SECONDS = 60
HANG_SECONDS = 120
TCP_ECHO_IDLE_SECONDS = 600
PATTERN = b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ+/"
CHUNK = 64 * 1024

CAPTIVE_PORTAL = (b"<!DOCTYPE html>\n<html><head><title>Welcome</title></head>\n"
                  b"<body><h1>Your data plan has run out</h1><p>Top up to continue.</p></body></html>\n")


def canonical(addr):
    ip = ipaddress.ip_address(addr.split("%")[0])
    if ip.version == 6 and ip.ipv4_mapped:
        ip = ip.ipv4_mapped
    return str(ip)


class JsonFile:
    """A JSON file re-read only when its modification time changes."""

    def __init__(self, path, default):
        self.path = path
        self.default = default
        self.mtime = None
        self.value = default

    def get(self):
        try:
            mtime = os.stat(self.path).st_mtime_ns
        except FileNotFoundError:
            return self.default
        if mtime != self.mtime:
            try:
                with open(self.path, encoding="utf-8") as f:
                    self.value = json.load(f)
                self.mtime = mtime
            except (OSError, ValueError):
                pass  # caught mid-write by labctl's atomic rename; the next request reads it again
        return self.value


class Request:
    def __init__(self, method, target, version, headers, reader=None):
        self.method = method
        self.target = target
        self.version = version
        self.headers = headers
        self.reader = reader
        self.body = None  # bytes once read_body() ran
        self.body_length = None  # set once the body has been read or drained
        parsed = urllib.parse.urlsplit(target)
        self.path = parsed.path or "/"
        self.query = urllib.parse.parse_qs(parsed.query)
        self.authority = parsed.netloc

    def header(self, name):
        name = name.lower()
        for k, v in self.headers:
            if k.lower() == name:
                return v
        return None

    def host(self):
        """The host name or address the client asked for, without port, lower case."""
        host = self.authority or self.header("host") or ""
        if host.startswith("["):
            return host[1:host.find("]")].lower()
        if host.count(":") == 1:
            host = host.split(":")[0]
        return host.lower()

    async def body_pieces(self):
        """The request body as it arrives, whatever its framing."""
        if (self.header("transfer-encoding") or "").lower().endswith("chunked"):
            while True:
                size_line = await asyncio.wait_for(self.reader.readuntil(b"\r\n"), IDLE_SECONDS)
                size = int(size_line.split(b";")[0].strip(), 16)
                if size == 0:
                    while (await asyncio.wait_for(self.reader.readuntil(b"\r\n"), IDLE_SECONDS)) != b"\r\n":
                        pass
                    return
                while size:
                    piece = await asyncio.wait_for(self.reader.read(min(size, CHUNK)), IDLE_SECONDS)
                    if not piece:
                        raise asyncio.IncompleteReadError(b"", size)
                    size -= len(piece)
                    yield piece
                await asyncio.wait_for(self.reader.readexactly(2), IDLE_SECONDS)
        length = self.header("content-length")
        if length is None:
            return
        if not length.isdigit():
            raise BadRequest("bad content-length")
        left = int(length)
        while left:
            piece = await asyncio.wait_for(self.reader.read(min(left, CHUNK)), IDLE_SECONDS)
            if not piece:
                raise asyncio.IncompleteReadError(b"", left)
            left -= len(piece)
            yield piece

    async def read_body(self):
        if self.body is None:
            body = bytearray()
            async for piece in self.body_pieces():
                body += piece
                if len(body) > BODY_LIMIT:
                    raise BadRequest("body too large")
            self.body = bytes(body)
            self.body_length = len(body)
        return self.body

    async def drain_body(self):
        """Reads the body without keeping it; returns its length."""
        if self.body_length is None:
            n = 0
            async for piece in self.body_pieces():
                n += len(piece)
            self.body_length = n
        return self.body_length

    def param(self, name, default, lo=None, hi=None):
        values = self.query.get(name)
        if not values:
            return default
        if isinstance(default, int):
            try:
                value = int(values[0])
            except ValueError:
                return default
            return max(lo, min(hi, value)) if lo is not None else value
        return values[0]


class BadRequest(Exception):
    pass


async def read_request(reader):
    """Returns a Request, or None when the client closed or went quiet between requests."""
    try:
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), IDLE_SECONDS)
    except (asyncio.IncompleteReadError, asyncio.TimeoutError, ConnectionError):
        return None
    except asyncio.LimitOverrunError:
        raise BadRequest("head too large")
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3 or not parts[2].startswith("HTTP/1."):
        raise BadRequest("bad request line")
    headers = []
    for line in lines[1:]:
        if not line:
            continue
        if ":" not in line:
            raise BadRequest("bad header line")
        k, v = line.split(":", 1)
        headers.append((k.strip(), v.strip()))
    return Request(parts[0], parts[1], parts[2], headers, reader)


class Response:
    """A status, headers and either a bytes body or an async generator of pieces."""

    def __init__(self, status, body=b"", content_type="text/plain", headers=(), stream=None,
                 length=None, framing="length"):
        self.status = status
        self.body = body
        self.headers = [("Content-Type", content_type)] + list(headers)
        self.stream = stream
        self.length = len(body) if stream is None else length
        self.framing = framing


def reason(status):
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return "Status"


async def send(writer, req, resp, keep_alive):
    framing = resp.framing
    if resp.stream is not None and framing == "length" and resp.length is None:
        framing = "chunked"
    if framing == "close":
        keep_alive = False
    lines = [f"HTTP/1.1 {resp.status} {reason(resp.status)}"]
    lines += [f"{k}: {v}" for k, v in resp.headers]
    if framing == "length":
        lines.append(f"Content-Length: {resp.length}")
    elif framing == "chunked":
        lines.append("Transfer-Encoding: chunked")
    lines.append("Connection: " + ("keep-alive" if keep_alive else "close"))
    writer.write(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
    no_body = req.method == "HEAD" or resp.status in (204, 304)
    if not no_body:
        pieces = resp.stream if resp.stream is not None else single(resp.body)
        async for piece in pieces:
            if not piece:
                continue
            if framing == "chunked":
                writer.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            else:
                writer.write(piece)
            await writer.drain()
        if framing == "chunked":
            writer.write(b"0\r\n\r\n")
    await writer.drain()
    return keep_alive


async def single(body):
    yield body


def pattern_bytes(offset, size):
    """The deterministic body of /large and /slow: byte p of a body is PATTERN[p % 64]."""
    start = offset % len(PATTERN)
    reps = (start + size) // len(PATTERN) + 1
    return (PATTERN * reps)[start:start + size]


class Services:
    def __init__(self, state_dir):
        self.state = JsonFile(os.path.join(state_dir, "state.json"), {})
        self.echo_mode = JsonFile(os.path.join(state_dir, "echo-mode.json"), {})

    def echo_addresses(self):
        return set(self.state.get().get("services", {}).get("echo_addresses", []))

    def modem_of(self, client):
        for m in self.state.get().get("modems", []):
            if client in (m.get("public_address"), m.get("public_address6")):
                return m["index"]
        return None

    def mode_for(self, client):
        modes = self.echo_mode.get()
        modem = self.modem_of(client)
        return modes.get("modems", {}).get(str(modem), modes.get("default", "ip"))

    def is_echo(self, req, server_addr):
        host = req.host()
        try:
            ipaddress.ip_address(host)
            literal = True
        except ValueError:
            literal = not host
        if literal:
            return server_addr in self.echo_addresses()
        return host.startswith("echo.")

    async def http_conn(self, reader, writer, tls):
        peer = writer.get_extra_info("peername")
        conn = {"client": canonical(peer[0]), "client_port": peer[1],
                "server": canonical(writer.get_extra_info("sockname")[0]),
                "server_port": writer.get_extra_info("sockname")[1], "tls": tls}
        try:
            while True:
                try:
                    req = await read_request(reader)
                except (BadRequest, ValueError, asyncio.LimitOverrunError):
                    await send(writer, Request("GET", "/", "HTTP/1.1", []),
                               Response(400, b"bad request\n"), False)
                    break
                if req is None:
                    break
                if (req.header("expect") or "").lower() == "100-continue":
                    writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
                keep_alive = (req.version == "HTTP/1.1"
                              and (req.header("connection") or "").lower() != "close")
                if self.is_echo(req, conn["server"]):
                    resp = await self.echo(req, conn, reader)
                else:
                    resp = await self.origin(req, conn)
                if resp is None:
                    break
                await req.drain_body()  # the next request starts after it
                if not await send(writer, req, resp, keep_alive):
                    break
        except (ConnectionError, asyncio.IncompleteReadError, asyncio.TimeoutError, ssl.SSLError,
                BadRequest, ValueError, asyncio.LimitOverrunError):
            pass
        finally:
            writer.close()

    async def echo(self, req, conn, reader):
        mode = self.mode_for(conn["client"])
        answer = (conn["client"] + "\n").encode()
        if mode == "ip":
            return Response(200, answer)
        if mode == "html":
            return Response(200, CAPTIVE_PORTAL, "text/html; charset=utf-8")
        if mode == "garbage":
            return Response(200, b"not an address\n")
        if mode.startswith("status:"):
            return Response(int(mode.split(":", 1)[1]), answer)
        if mode == "hang":
            try:
                await asyncio.wait_for(reader.read(), HANG_SECONDS)
            except asyncio.TimeoutError:
                pass
            return None
        return None  # "close": drop the connection without an answer

    async def origin(self, req, conn):
        path = req.path
        if path in ("/", "/info"):
            info = dict(conn, method=req.method, target=req.target, version=req.version,
                        host=req.host(), headers=req.headers, body_length=await req.drain_body())
            return Response(200, (json.dumps(info) + "\n").encode(), "application/json")
        if path == "/ip":
            return Response(200, (conn["client"] + "\n").encode())
        if path == "/redirect":
            status = req.param("status", 302, 300, 399)
            cookies = req.query.get("cookie", ["redirected=1"])
            headers = [("Location", req.param("to", "/info"))] + [("Set-Cookie", c) for c in cookies]
            return Response(status, b"redirecting\n", headers=headers)
        if path == "/cookies":
            n = req.param("n", 3, 0, 50)
            headers = [("Set-Cookie", f"c{k}=v{k}; Path=/") for k in range(1, n + 1)]
            body = json.dumps({"received": req.header("cookie")}) + "\n"
            return Response(200, body.encode(), "application/json", headers)
        if path.startswith("/status/") and path[8:].isdigit():
            code = max(100, min(599, int(path[8:])))
            return Response(code, f"status {code}\n".encode())
        if path == "/echo":
            return Response(200, await req.read_body(), req.header("content-type") or "application/octet-stream")
        if path == "/upload":
            return Response(200, (json.dumps({"bytes": await req.drain_body()}) + "\n").encode(), "application/json")
        if path == "/large":
            size = req.param("bytes", 1 << 20, 0, 1 << 36)
            return Response(200, content_type="application/octet-stream", stream=large_body(size),
                            length=size, framing=req.param("framing", "length"))
        if path == "/slow":
            chunks = req.param("chunks", 5, 1, 1000)
            delay = req.param("delay", 200, 0, 10000) / 1000
            size = req.param("size", 16, 1, 1 << 20)
            framing = req.param("framing", "chunked")
            return Response(200, content_type="application/octet-stream",
                            stream=slow_body(chunks, delay, size), length=chunks * size, framing=framing)
        return Response(404, b"not found\n")


async def large_body(size):
    sent = 0
    while sent < size:
        n = min(CHUNK, size - sent)
        yield pattern_bytes(sent, n)
        sent += n


async def slow_body(chunks, delay, size):
    for k in range(chunks):
        if k:
            await asyncio.sleep(delay)
        yield pattern_bytes(k * size, size)


async def tcp_echo(reader, writer):
    try:
        while True:
            data = await asyncio.wait_for(reader.read(CHUNK), TCP_ECHO_IDLE_SECONDS)
            if not data:
                # The client finished sending; everything it sent has been echoed, so finish too.
                writer.write_eof()
                await writer.drain()
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.TimeoutError, OSError):
        pass
    finally:
        writer.close()


async def tcp_whoami(reader, writer):
    peer = writer.get_extra_info("peername")
    try:
        writer.write(f"{canonical(peer[0])} {peer[1]}\n".encode())
        await writer.drain()
    except ConnectionError:
        pass
    finally:
        writer.close()


class UdpEcho(asyncio.DatagramProtocol):
    def __init__(self, whoami):
        self.whoami = whoami
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        reply = f"{canonical(addr[0])} {addr[1]}\n".encode() if self.whoami else data
        self.transport.sendto(reply, addr)


def udp_socket(family, host, port):
    sock = socket.socket(family, socket.SOCK_DGRAM)
    if family == socket.AF_INET6:
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    sock.bind((host, port))
    return sock


async def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--state", required=True, help="the lab's state dir")
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--ready", help="file created once every socket listens")
    args = parser.parse_args()

    services = Services(args.state)
    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain(args.cert, args.key)
    hosts = [("0.0.0.0", socket.AF_INET)]
    if socket.has_ipv6 and os.path.exists("/proc/net/if_inet6"):
        hosts.append(("::", socket.AF_INET6))

    loop = asyncio.get_running_loop()
    servers = []
    for host, family in hosts:
        servers.append(await asyncio.start_server(lambda r, w: services.http_conn(r, w, False), host, 80,
                                                  limit=HEAD_LIMIT, reuse_address=True))
        servers.append(await asyncio.start_server(lambda r, w: services.http_conn(r, w, True), host, 443,
                                                  ssl=tls, ssl_handshake_timeout=10, limit=HEAD_LIMIT,
                                                  reuse_address=True))
        servers.append(await asyncio.start_server(tcp_echo, host, 7, reuse_address=True))
        servers.append(await asyncio.start_server(tcp_whoami, host, 8, reuse_address=True))
    # One UDP socket per address: a wildcard socket would answer from the address of the outgoing
    # link, which the modem's NAT does not match to the client's flow.
    for addr in services.state.get()["services"]["inet_addresses"]:
        family = socket.AF_INET6 if ":" in addr else socket.AF_INET
        for port, whoami in ((7, False), (8, True)):
            await loop.create_datagram_endpoint(lambda w=whoami: UdpEcho(w), sock=udp_socket(family, addr, port))

    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    if args.ready:
        open(args.ready, "w").close()
    await stop.wait()
    for server in servers:
        server.close()


if __name__ == "__main__":
    asyncio.run(main())
