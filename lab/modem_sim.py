#!/usr/bin/env python3
"""A simulated modem web interface: Huawei HiLink (E3372, E3276) or OLAX U80.

Answers the requests the service sends to a modem the way the devices do, records every request it
receives, can be told to misbehave in the ways real modems do, and runs a command once a reset has
taken effect (the lab uses that to hand the modem a new public address).

    modem_sim.py --model e3372|e3276|olax --listen HOST:PORT --record FILE
                 [--fail KIND=VARIANT ...] [--on-reset CMD] [--reconnect-delay SECONDS]
                 [--on-disconnect CMD] [--on-online CMD] [--same-address N|always]

PORT 0 picks a free port. Once listening, one line "listening HOST:PORT" goes to standard output.

Each request is one JSON line in FILE: {"seq", "client", "method", "target", "path", "query",
"headers": [[name, value], ...] in wire order with the original case, "body": base64}.

Control endpoint on the same port (not recorded):
    POST /__sim/config   JSON object, merged into the configuration; keys:
        "fail": {KIND: VARIANT or null, ...}   (null clears one kind; "fail": null clears all)
        "deviceName", "productFamily", "netMode", "hwVersion", "username", "password",
        "reconnectDelay", "sameAddress"
    GET  /__sim/state    JSON: configuration, connection state, accepted resets, resets completed,
                         the tokens and session of the last web page, connections accepted (TCP
                         connections that carried no control request, port checks included).

A reset drops the mobile connection (the --on-disconnect command runs: the lab cuts the modem's link),
and after the reconnect delay the modem dials again: the --on-reset command runs (the lab hands the
modem a new public address) unless the address is kept, then --on-online (the lab restores the link),
and only then does the modem report itself connected, as a real modem reports the connection once it
holds its new address. --same-address N keeps the address for the first N resets ("always": every
reset), as carriers that hand a redialling modem its old address back. The commands of one modem run
one after the other, in the order their events happened.

Connection state as the modems report it: Huawei GET /api/monitoring/status, ConnectionStatus 900
connecting, 901 connected, 902 disconnected; OLAX ppp_status "ppp_connected", "ppp_connecting",
"ppp_disconnected".

Failure kinds and their variants (a kind's request answers the variant instead of the normal reply):
    every kind:   close (drop the connection without an answer)
                  hang (read the request, never answer; the connection is held until the client
                        leaves, at most 120 s)
                  endless (status 200 and a body without end, until the client leaves or 256 MiB)
                  slow (the normal reply after one second)
    Huawei kinds: info token page mode-get mode-set switch-off switch-on register monitor
        error-root   200 with <error><code>..</code><message></message></error>, as the firmware
        not-xml      200 with an HTML page that is not well-formed XML
        status-500   status 500 with the normal document
        ack-space    acknowledgement "OK " (mode-set, switch-*, register)
        ack-linebreak acknowledgement "\\nOK\\n"
        empty        <response></response> (info)
        empty-mode / missing-mode   NetworkMode empty / absent (mode-get)
        one-tag / three-tags / edge-tag / late-tag / tag-slash / tag-space / short / no-cookie / two-cookies  (page)
    OLAX kinds:   login connect disconnect bearer status
        refuse {"result":"failure"}   result-1 {"result":"1"}   result-number {"result":0}
        result-zero {"result":"0"}   result-success {"result":"success"}   empty-object {}
        not-json (an HTML page)   null (the JSON value null)
        never-connect (status: the connection never comes up after a reset)
        hw-number (status: hw_version given as a number)
"""

import argparse
import base64
import http.server
import json
import secrets
import shlex
import socketserver
import subprocess
import sys
import queue
import threading
import time
import urllib.parse

XML_DECL = '<?xml version="1.0" encoding="UTF-8"?>'

HUAWEI_KINDS = {"info", "token", "page", "mode-get", "mode-set", "switch-off", "switch-on", "register", "monitor"}
OLAX_KINDS = {"login", "connect", "disconnect", "bearer", "status"}

# Firmware error codes: 100002 unsupported path, 100003 no rights, 100005 bad request document,
# 125001 wrong token, 125002 wrong session, 125003 wrong session token.
ERROR_CODE = {
    "info": "100003", "token": "100003", "page": "100003", "mode-get": "125002", "mode-set": "125003",
    "switch-off": "125001", "switch-on": "125001", "register": "125001", "monitor": "100003",
}

# ConnectionStatus of api/monitoring/status.
HUAWEI_CONNECTING, HUAWEI_CONNECTED, HUAWEI_DISCONNECTED = "900", "901", "902"

DEFAULTS = {
    "e3372": {"deviceName": "E3372h-320", "productFamily": "LTE"},
    "e3276": {"deviceName": "E3276", "productFamily": "LTE"},
    "olax": {"hwVersion": "U80_V1.0"},
}


def huawei_error(code):
    return f"{XML_DECL}<error><code>{code}</code><message></message></error>"


def huawei_document(children):
    inner = "".join(f"<{name}>{value}</{name}>" if value is not None else "" for name, value in children)
    return f"{XML_DECL}\r\n<response>\r\n{inner}\r\n</response>\r\n"


def huawei_ack(text="OK"):
    return f"{XML_DECL}<response>{text}</response>"


def xml_child(document, name):
    """The text of the first <name> element of a request document, or None."""
    start = document.find(f"<{name}>")
    if start < 0:
        return None
    start += len(name) + 2
    end = document.find(f"</{name}>", start)
    return document[start:end] if end >= 0 else None


def new_token():
    return secrets.token_hex(16)


class Modem:
    """The state of one simulated modem; every method is called with `lock` held."""

    def __init__(self, args):
        self.model = args.model
        self.lock = threading.Lock()
        self.config = {
            "deviceName": "", "productFamily": "", "hwVersion": "", "netMode": "00",
            "username": "admin", "password": "admin", "reconnectDelay": args.reconnect_delay,
            "sameAddress": parse_same_address(args.same_address), "fail": {},
        }
        self.config.update(DEFAULTS[self.model])
        for spec in args.fail or []:
            kind, _, variant = spec.partition("=")
            self.config["fail"][kind] = variant
        self.on_reset = shlex.split(args.on_reset) if args.on_reset else None
        self.on_disconnect = shlex.split(args.on_disconnect) if args.on_disconnect else None
        self.on_online = shlex.split(args.on_online) if args.on_online else None
        # The commands of the modem's events run on one thread, in order, outside the lock.
        self.events = queue.Queue()
        threading.Thread(target=self._run_events, daemon=True).start()
        self.connected = True
        self.data_switch = 1
        self.ppp_status = "ppp_connected"
        self.generation = 0  # bumps on every disconnect, so a stale reconnect timer does nothing
        self.accepted_resets = 0
        self.completed_resets = 0
        self.token = new_token()  # the E3276 style token of api/webserver/token
        self.sessions = {}  # SessionID -> list of unused csrf tokens (E3372 style)
        self.page_tokens = []  # the tokens of the last web page served
        self.page_session = ""  # and the session it set
        self.connections = 0  # connections accepted, control connections left out
        self.logged_in = set()  # OLAX: client addresses that logged in

    def fail(self, kind):
        return self.config["fail"].get(kind)

    def update(self, body):
        if "fail" in body:
            if body["fail"] is None:
                self.config["fail"] = {}
            else:
                for kind, variant in body["fail"].items():
                    if variant is None:
                        self.config["fail"].pop(kind, None)
                    else:
                        self.config["fail"][kind] = variant
        for key in ("deviceName", "productFamily", "netMode", "hwVersion", "username", "password",
                    "reconnectDelay"):
            if key in body:
                self.config[key] = body[key]
        if "sameAddress" in body:
            self.config["sameAddress"] = parse_same_address(body["sameAddress"])

    def state(self):
        return {
            "model": self.model, "config": self.config, "connected": self.connected,
            "dataSwitch": self.data_switch, "pppStatus": self.ppp_status,
            "acceptedResets": self.accepted_resets, "completedResets": self.completed_resets,
            "token": self.token, "pageTokens": self.page_tokens, "pageSession": self.page_session,
            "connections": self.connections,
        }

    def disconnect(self):
        self.generation += 1
        self.connected = False
        self.ppp_status = "ppp_disconnected"
        self.events.put(lambda: run_command("on-disconnect", self.on_disconnect))

    def connection_status(self):
        """ConnectionStatus of a Huawei modem."""
        if self.connected:
            return HUAWEI_CONNECTED
        return HUAWEI_CONNECTING if self.ppp_status == "ppp_connecting" else HUAWEI_DISCONNECTED

    def keeps_address(self):
        same = self.config["sameAddress"]
        return same == "always" or self.completed_resets < int(same)

    def reconnect(self, never=False):
        """The modem dials again; after the reconnect delay it is online with a new address."""
        self.accepted_resets += 1
        generation = self.generation
        self.connected = False
        self.ppp_status = "ppp_connecting"
        if never:
            return
        timer = threading.Timer(float(self.config["reconnectDelay"]),
                                lambda: self.events.put(lambda: self._online(generation)))
        timer.daemon = True
        timer.start()

    def _online(self, generation):
        """Runs on the event thread: the new address (unless kept), the link back, then connected."""
        with self.lock:
            if generation != self.generation:
                return
            keep = self.keeps_address()
        if not keep:
            run_command("on-reset", self.on_reset)
        run_command("on-online", self.on_online)
        with self.lock:
            if generation != self.generation:
                return
            self.connected = True
            self.ppp_status = "ppp_connected"
            self.completed_resets += 1

    def _run_events(self):
        while True:
            self.events.get()()


def parse_same_address(value):
    """"always" or a count of resets (0: every reset changes the address)."""
    if value in (None, ""):
        return 0
    if value == "always":
        return value
    count = int(value)
    if count < 0:
        raise ValueError("sameAddress must be a count of resets or \"always\"")
    return count


def run_command(what, argv):
    if not argv:
        return
    try:
        done = subprocess.run(argv, capture_output=True, timeout=60)
        if done.returncode != 0:
            sys.stderr.write(f"{what} command failed ({done.returncode}): "
                             f"{done.stderr.decode(errors='replace')}\n")
    except (OSError, subprocess.TimeoutExpired) as e:
        sys.stderr.write(f"{what} command failed: {e}\n")


class Reply:
    def __init__(self, body="", status=200, headers=None, content_type="text/html"):
        self.body = body.encode() if isinstance(body, str) else body
        self.status = status
        self.headers = list(headers or [])
        self.content_type = content_type


CLOSE = object()  # drop the connection without an answer
HANG = object()  # never answer
ENDLESS = object()  # a body without end
SLOW_DELAY = 1.0
HANG_LIMIT = 120.0
ENDLESS_LIMIT = 256 * 1024 * 1024


def misbehaviour(variant):
    """The sentinel of a variant every kind knows; None for the others."""
    return {"close": CLOSE, "hang": HANG, "endless": ENDLESS}.get(variant)


class Huawei:
    """HiLink web interface: XML under api/, web pages under html/."""

    def __init__(self, modem):
        self.m = modem

    def route(self, method, path, req):
        routes = {
            ("GET", "/api/device/basic_information"): ("info", self.basic_information),
            ("GET", "/api/webserver/token"): ("token", self.webserver_token),
            ("GET", "/html/content.html"): ("page", self.content_page),
            ("GET", "/api/net/net-mode"): ("mode-get", self.get_net_mode),
            ("POST", "/api/net/net-mode"): ("mode-set", self.set_net_mode),
            ("GET", "/api/dialup/mobile-dataswitch"): (None, self.get_data_switch),
            ("POST", "/api/dialup/mobile-dataswitch"): (None, self.set_data_switch),
            ("POST", "/api/net/register"): ("register", self.register),
            ("GET", "/api/monitoring/status"): ("monitor", self.monitoring_status),
        }
        entry = routes.get((method, path))
        if entry is None:
            if path.startswith("/api/"):
                return Reply(huawei_error("100002"))
            return Reply("<html><head><title>404 Not Found</title></head><body>Not Found</body></html>",
                         status=404)
        kind, handler = entry
        if kind is None and path == "/api/dialup/mobile-dataswitch" and method == "POST":
            mode = xml_child(req.body_text(), "dataswitch")
            kind = "switch-off" if mode == "0" else "switch-on"
        return self.with_failure(kind, lambda: handler(req))

    def with_failure(self, kind, normal):
        variant = self.m.fail(kind) if kind else None
        if variant is None:
            return normal()
        if misbehaviour(variant):
            return misbehaviour(variant)
        if variant == "slow":
            return SlowReply(normal)
        if variant == "error-root":
            return Reply(huawei_error(ERROR_CODE[kind]))
        if variant == "not-xml":
            return Reply("<html><body>Service unavailable<br></body></html>")
        if variant == "status-500":
            reply = normal()
            reply.status = 500
            return reply
        if variant == "ack-space":
            return Reply(huawei_ack("OK "))
        if variant == "ack-linebreak":
            return Reply(huawei_ack("\nOK\n"))
        if variant == "empty":
            return Reply(f"{XML_DECL}<response></response>")
        return normal()  # variants that shape the normal reply (page, mode-get) are read there

    def basic_information(self, req):
        c = self.m.config
        return Reply(huawei_document([
            ("productfamily", c["productFamily"]), ("classify", "hilink"), ("multimode", "0"),
            ("restore_default_status", "0"), ("sim_savepin_enable", "0"), ("devicename", c["deviceName"]),
        ]))

    def monitoring_status(self, req):
        return Reply(huawei_document([
            ("ConnectionStatus", self.m.connection_status()), ("WifiConnectionStatus", ""),
            ("SignalStrength", ""), ("SignalIcon", "4"), ("CurrentNetworkType", "19"),
            ("CurrentServiceDomain", "3"), ("RoamingStatus", "0"), ("BatteryStatus", ""),
            ("BatteryLevel", ""), ("SimlockStatus", "0"), ("PrimaryDns", ""), ("SecondaryDns", ""),
            ("CurrentWifiUser", ""), ("TotalWifiUser", ""), ("ServiceStatus", "2"), ("SimStatus", "1"),
            ("WifiStatus", ""), ("CurrentNetworkTypeEx", "101"), ("maxsignal", "5"),
        ]))

    def webserver_token(self, req):
        return Reply(huawei_document([("token", self.m.token)]))

    def content_page(self, req):
        variant = self.m.fail("page")
        tokens = [new_token() for _ in range(3 if variant == "three-tags" else 2)]
        session = secrets.token_hex(32)
        if variant == "one-tag":
            tokens = tokens[:1]
        close = {"tag-slash": '"/>', "tag-space": '" >'}.get(variant, '">')
        tags = "".join(f'<meta name="csrf_token" content="{t}{close}\r\n' for t in tokens)
        head = ('<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Transitional//EN" '
                '"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd">\r\n'
                '<html xmlns="http://www.w3.org/1999/xhtml">\r\n<head>\r\n'
                '<meta http-equiv="Content-Type" content="text/html; charset=utf-8" />\r\n'
                '<meta http-equiv="X-UA-Compatible" content="IE=edge" />\r\n')
        if variant in ("edge-tag", "late-tag"):
            # The second tag ends with byte 1024 of the page, or one byte later.
            first = f'<meta name="csrf_token" content="{tokens[0]}">\r\n'
            tags = f'<meta name="csrf_token" content="{tokens[1]}">'
            end = 1024 if variant == "edge-tag" else 1025
            head += first + "<!--" + "-" * (end - len(tags) - len(head) - len(first) - 9) + "-->\r\n"
            tags += "\r\n"
        body = head + tags + "<title>HUAWEI</title>\r\n"
        if variant != "short":
            body += '<script type="text/javascript" src="../js/jquery-1.8.3.min.js"></script>\r\n' * 20
        body += "</head>\r\n<body></body>\r\n</html>\r\n"
        headers = []
        if variant == "no-cookie":
            session = ""
        else:
            if variant == "two-cookies":
                headers.append(("Set-Cookie", f"SessionID={secrets.token_hex(32)};path=/;HttpOnly;"))
            headers.append(("Set-Cookie", f"SessionID={session};path=/;HttpOnly;"))
        self.m.sessions[session] = list(tokens)
        self.m.page_tokens = tokens
        self.m.page_session = session
        while len(self.m.sessions) > 16:
            self.m.sessions.pop(next(iter(self.m.sessions)))
        return Reply(body, headers=headers)

    def session_ok(self, req):
        """The request's session ("" when the firmware runs without sessions), or None when refused."""
        session = "" if self.m.fail("page") == "no-cookie" else req.cookie("SessionID")
        return session if session in self.m.sessions else None

    def get_net_mode(self, req):
        if self.session_ok(req) is None:
            return Reply(huawei_error("125002"))
        variant = self.m.fail("mode-get")
        mode = {"empty-mode": "", "missing-mode": None}.get(variant, self.m.config["netMode"])
        return Reply(huawei_document([
            ("NetworkMode", mode), ("NetworkBand", "3FFFFFFF"), ("LTEBand", "7FFFFFFFFFFFFFFF"),
        ]))

    def set_net_mode(self, req):
        session = self.session_ok(req)
        if session is None:
            return Reply(huawei_error("125002"))
        token = req.header("__RequestVerificationToken")
        if token not in self.m.sessions[session]:
            return Reply(huawei_error("125003"))
        self.m.sessions[session].remove(token)
        mode = xml_child(req.body_text(), "NetworkMode")
        if mode is None or xml_child(req.body_text(), "LTEBand") is None:
            return Reply(huawei_error("100005"))
        self.m.config["netMode"] = mode
        fresh = new_token()
        self.m.sessions[session].append(fresh)
        self.m.disconnect()
        self.m.reconnect()
        return Reply(huawei_ack(), headers=[("__RequestVerificationToken", fresh)])

    def token_ok(self, req):
        return req.header("__RequestVerificationToken") == self.m.token

    def get_data_switch(self, req):
        return Reply(huawei_document([("dataswitch", str(self.m.data_switch))]))

    def set_data_switch(self, req):
        if not self.token_ok(req):
            return Reply(huawei_error("125001"))
        mode = xml_child(req.body_text(), "dataswitch")
        if mode not in ("0", "1"):
            return Reply(huawei_error("100005"))
        if mode == "0":
            self.m.data_switch = 0
            self.m.disconnect()
        elif self.m.data_switch == 0:
            self.m.data_switch = 1
            self.m.reconnect()
        return Reply(huawei_ack())

    def register(self, req):
        if not self.token_ok(req):
            return Reply(huawei_error("125001"))
        if xml_child(req.body_text(), "Mode") is None:
            return Reply(huawei_error("100005"))
        return Reply(huawei_ack())


class Olax:
    """ZTE-style goform interface of the OLAX U80: form commands, JSON answers."""

    COMMANDS = {"LOGIN": "login", "CONNECT_NETWORK": "connect", "DISCONNECT_NETWORK": "disconnect",
                "SET_BEARER_PREFERENCE": "bearer"}

    RESULT_VARIANTS = {
        "refuse": '{"result":"failure"}', "result-1": '{"result":"1"}', "result-number": '{"result":0}',
        "result-zero": '{"result":"0"}', "result-success": '{"result":"success"}', "empty-object": "{}",
        "not-json": "<html><body>Bad Request</body></html>", "null": "null",
    }

    def __init__(self, modem):
        self.m = modem

    def route(self, method, path, req):
        if method == "POST" and path == "/goform/goform_set_cmd_process":
            form = urllib.parse.parse_qs(req.body_text(), keep_blank_values=True)
            goform = form.get("goformId", [""])[0]
            kind = self.COMMANDS.get(goform)
            return self.with_failure(kind, lambda: self.command(goform, form, req))
        if method == "GET" and path == "/goform/goform_get_cmd_process":
            return self.with_failure("status", lambda: self.status(req))
        return Reply("<html><head><title>404 Not Found</title></head><body>Not Found</body></html>",
                     status=404)

    def with_failure(self, kind, normal):
        variant = self.m.fail(kind) if kind else None
        if misbehaviour(variant):
            return misbehaviour(variant)
        if variant == "slow":
            return SlowReply(normal)
        if variant in self.RESULT_VARIANTS:
            return Reply(self.RESULT_VARIANTS[variant])
        return normal()

    @staticmethod
    def result(text):
        return Reply(json.dumps({"result": text}, separators=(",", ":")))

    def command(self, goform, form, req):
        if goform == "LOGIN":
            def decoded(field):
                try:
                    return base64.b64decode(form.get(field, [""])[0], validate=True).decode()
                except ValueError:
                    return None
            if (decoded("username") != self.m.config["username"]
                    or decoded("password") != self.m.config["password"]):
                return self.result("3")
            self.m.logged_in.add(req.client)
            return self.result("0")
        if req.client not in self.m.logged_in:
            return self.result("failure")
        if goform == "DISCONNECT_NETWORK":
            self.m.disconnect()
            return self.result("success")
        if goform == "CONNECT_NETWORK":
            if self.m.ppp_status == "ppp_disconnected":
                self.m.reconnect(never=self.m.fail("status") == "never-connect")
            return self.result("success")
        if goform == "SET_BEARER_PREFERENCE":
            ok = form.get("BearerPreference", [""])[0] in ("NETWORK_auto", "Only_LTE", "Only_WCDMA")
            return self.result("success" if ok else "failure")
        return self.result("failure")

    def status(self, req):
        query = urllib.parse.parse_qs(req.query)
        names = ",".join(query.get("cmd", [""])).split(",")
        values = {"hw_version": self.m.config["hwVersion"], "ppp_status": self.m.ppp_status,
                  "network_type": "LTE", "signalbar": "4"}
        if self.m.fail("status") == "hw-number":
            values["hw_version"] = 80
        if query.get("multi_data", [""])[0] == "1":
            answer = {name: values.get(name, "") for name in names}
        else:
            answer = {names[0]: values.get(names[0], "")}
        return Reply(json.dumps(answer, separators=(",", ":")))


class SlowReply:
    """The normal reply, made once the delay has passed."""

    def __init__(self, normal):
        self.normal = normal


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def version_string(self):
        return "WebServer"

    def log_message(self, format, *args):
        pass

    def setup(self):
        super().setup()
        self.counted = True
        with self.server.modem.lock:
            self.server.modem.connections += 1

    # The request as the device sees it.
    def header(self, name):
        return self.headers.get(name)

    def cookie(self, name):
        for value in self.headers.get_all("Cookie") or []:
            for part in value.split(";"):
                key, _, val = part.strip().partition("=")
                if key == name:
                    return val
        return None

    def body_text(self):
        return self.body.decode("utf-8", errors="replace")

    def read_body(self):
        if (self.headers.get("Transfer-Encoding") or "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    def handle_any(self):
        self.body = self.read_body()
        self.client = self.client_address[0]
        target = urllib.parse.urlsplit(self.path)
        self.query = target.query
        if target.path.startswith("/__sim/"):
            return self.control(target.path)
        self.server.record(self, target)
        with self.server.modem.lock:
            reply = self.server.device.route(self.command, target.path, self)
        if isinstance(reply, SlowReply):
            # Outside the modem's lock, so other requests go on meanwhile.
            time.sleep(SLOW_DELAY)
            with self.server.modem.lock:
                reply = reply.normal()
        if reply is CLOSE:
            self.close_connection = True
            return
        if reply is HANG:
            self.hang()
            return
        if reply is ENDLESS:
            self.stream_endlessly()
            return
        self.send_response(reply.status)
        self.send_header("Content-Type", reply.content_type)
        for name, value in reply.headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(reply.body)))
        self.send_header("Cache-Control", "no-cache")
        self.end_headers()
        self.wfile.write(reply.body)

    def hang(self):
        self.close_connection = True
        self.connection.settimeout(HANG_LIMIT)
        try:
            while self.connection.recv(4096):
                pass
        except OSError:
            pass

    def stream_endlessly(self):
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.end_headers()
        piece = b"<html>" + b"x" * 65530
        sent = 0
        try:
            while sent < ENDLESS_LIMIT:
                self.wfile.write(piece)
                sent += len(piece)
        except OSError:
            pass

    def control(self, path):
        modem = self.server.modem
        with modem.lock:
            if self.counted:
                self.counted = False
                modem.connections -= 1
            if self.command == "POST" and path == "/__sim/config":
                try:
                    modem.update(json.loads(self.body or b"{}"))
                except (ValueError, AttributeError) as e:
                    return self.answer_json(400, {"error": str(e)})
            elif not (self.command == "GET" and path == "/__sim/state"):
                return self.answer_json(404, {"error": "unknown control path"})
            state = json.dumps(modem.state())
        self.answer_json(200, state)

    def answer_json(self, status, value):
        body = (value if isinstance(value, str) else json.dumps(value)).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_OPTIONS = handle_any


# TCPServer rather than HTTPServer: the latter looks up the host's name when binding, which can stall.
class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, modem, record_path):
        super().__init__(address, Handler)
        self.modem = modem
        self.device = Olax(modem) if modem.model == "olax" else Huawei(modem)
        self.record_file = open(record_path, "a", encoding="utf-8") if record_path else None
        self.record_lock = threading.Lock()
        self.seq = 0

    def handle_error(self, request, client_address):
        # Clients hang up early on purpose (a port check, a page read only in part); stay quiet then.
        if isinstance(sys.exc_info()[1], ConnectionError):
            return
        super().handle_error(request, client_address)

    def record(self, handler, target):
        if not self.record_file:
            return
        with self.record_lock:
            self.seq += 1
            line = json.dumps({
                "seq": self.seq, "client": handler.client, "method": handler.command,
                "target": handler.path, "path": target.path, "query": target.query,
                "headers": [[name, value] for name, value in handler.headers.items()],
                "body": base64.b64encode(handler.body).decode(),
            })
            self.record_file.write(line + "\n")
            self.record_file.flush()


def parse_listen(text):
    host, _, port = text.rpartition(":")
    return host.strip("[]"), int(port)


def main():
    parser = argparse.ArgumentParser(description="Simulated modem web interface")
    parser.add_argument("--model", required=True, choices=["e3372", "e3276", "olax"])
    parser.add_argument("--listen", required=True, help="HOST:PORT (PORT 0 picks a free port)")
    parser.add_argument("--record", help="append every request as a JSON line to this file")
    parser.add_argument("--fail", action="append", metavar="KIND=VARIANT")
    parser.add_argument("--on-reset", help="command run once a reset has taken effect")
    parser.add_argument("--reconnect-delay", type=float, default=3.0,
                        help="seconds between an accepted reset and the modem being online again")
    parser.add_argument("--on-disconnect", help="command run when the modem drops its connection")
    parser.add_argument("--on-online", help="command run when the modem is back, before it says so")
    parser.add_argument("--same-address", default="0", metavar="N|always",
                        help="the first N resets (or every one) keep the public address")
    args = parser.parse_args()

    server = Server(parse_listen(args.listen), Modem(args), args.record)
    host, port = server.server_address[:2]
    print(f"listening {host}:{port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
