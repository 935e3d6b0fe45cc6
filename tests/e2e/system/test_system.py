"""The whole service as a user meets it: the real binary in the lab with simulated modems.

Three modems (a Huawei E3372, an OLAX U80 and one without a web interface) sit behind usb1..usb3 of
the lab's host namespace, where the service runs. Every client runs in that namespace too.
KORVANE_BIN names the program; a Windows build (korvane.exe) runs under wine (scripts/wine-run.sh).
"""
import json
import os
import signal
import subprocess
import sys
import time
import unittest

from service_lab import API, BINARY, PYTHON, REPO, lablib, service_env, skip_without_lab, wait_for

# A Windows build runs under wine, in a wine prefix kept for the lab: wine makes sockets in its wineserver,
# so that server must start inside the lab's host namespace, never outside it for the same prefix.
UNDER_WINE = BINARY.endswith(".exe")
WINE_PREFIX = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "korvane",
                           "wine-prefix-lab")
PREFIX = f"kve{os.getpid() % 100000}"
MODEMS = {1: "e3372", 2: "olax"}  # modem 3 has no web interface
BUSY_PORT = 10003  # taken by another program before the service starts


class Lab:
    """The lab, its simulated modems and the service, torn down whatever happens."""

    def __init__(self):
        self.status = lablib.up(PREFIX, modems=3)
        self.host = lablib.ns_host(PREFIX)
        if UNDER_WINE:
            # Wine hands IP_UNICAST_IF to Linux, which applies it to UDP only, so korvane.exe's TCP
            # connections would follow the main routing table. Windows sends from a modem's address
            # through that modem by itself; here a routing table per modem link does it.
            lablib.ip_batch([f"rule add from 192.168.{10 + i}.0/24 table {100 + i}" for i in (1, 2, 3)], ns=self.host)
            for i in (1, 2, 3):
                self.restore_default_routes(i)
        for i, model in MODEMS.items():
            lablib.spawn(PREFIX, f"m{i}", f"modem{i}", [
                PYTHON, os.path.join(REPO, "lab", "modem_sim.py"), "--model", model,
                "--listen", f"192.168.{10 + i}.1:80", "--reconnect-delay", "1",
                "--on-reset", f"{os.path.join(REPO, 'lab', 'labctl')} --prefix {PREFIX} rotate {i}"])
        lablib.spawn(PREFIX, "host", "squatter", [
            PYTHON, "-c",
            "import socket,time; s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1);"
            f"s.bind(('0.0.0.0', {BUSY_PORT})); s.listen(); time.sleep(600)"])
        self.log_path = os.path.join(self.status["state_dir"], "service.log")
        self.log = open(self.log_path, "w")
        env = service_env(self.status)
        if UNDER_WINE:
            env["KORVANE_WINE_PREFIX"] = WINE_PREFIX
            # Its wine session ends soon after the program, as close() waits for that.
            env["KORVANE_WINE_LINGER"] = "3"
        self.env = env
        self.service = subprocess.Popen(self.service_command(), stdout=self.log, stderr=self.log, env=env)

    def restore_default_routes(self, i):
        """Gives link usb<i> back the default routes a link loses while it is down."""
        gateway = f"192.168.{10 + i}.1"
        self.run(["ip", "route", "replace", "default", "via", gateway, "dev", f"usb{i}", "metric", str(100 + i)])
        if UNDER_WINE:
            self.run(["ip", "route", "replace", "default", "via", gateway, "dev", f"usb{i}", "table", str(100 + i)])

    def service_command(self, *args):
        if UNDER_WINE:
            return lablib.in_ns(self.host, [os.path.join(REPO, "scripts", "wine-run.sh"), BINARY, *args])
        return lablib.in_ns(self.host, [BINARY, *args])

    def close(self):
        if self.service.poll() is None:
            self.service.kill()
            self.service.wait()
        self.log.close()
        if UNDER_WINE:
            # The prefix's wine server outlives the program for a moment; the next run must start a new one
            # in its own lab, not find this one in a namespace that is gone.
            subprocess.run(lablib.in_ns(self.host, ["wineserver", "-w"]), env=dict(self.env, WINEPREFIX=WINE_PREFIX),
                           timeout=60, check=False)
        lablib.down(PREFIX)

    def service_log(self):
        with open(self.log_path) as f:
            return f.read()

    def run(self, argv, timeout=30):
        return subprocess.run(lablib.in_ns(self.host, argv), capture_output=True, text=True, timeout=timeout)

    def curl(self, *args, max_time=20):
        r = self.run(["curl", "-s", "-S", "--max-time", str(max_time), *args], timeout=max_time + 10)
        return r.stdout if r.returncode == 0 else f"curl failed ({r.returncode}): {r.stderr.strip()}"

    def api(self, path, method="GET", max_time=20):
        out = self.curl("-X", method, API + path, max_time=max_time)
        try:
            return json.loads(out)
        except ValueError:
            return {"raw": out}

    def public_address(self, i):
        return lablib.status(PREFIX)["modems"][i - 1]["public_address"]

    def ports(self):
        return {p["port"]: p for p in (self.api("/api/v1/proxy-server").get("data") or [])}


@unittest.skipUnless(BINARY, "KORVANE_BIN names the service binary")
class Service(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        skip_without_lab()
        cls.lab = Lab()
        try:
            # Modem 3's first number is taken; the next pass, ten seconds later, tries the next number.
            wait_for("a port for every modem", lambda: {10001, 10002, 10004} <= set(cls.lab.ports()), timeout=90)
            # A simulator still starting when the service first looks finds its driver at the next probe,
            # 30 seconds later (a busy machine makes that likely).
            wait_for("a driver for modems 1 and 2",
                     lambda: {10001, 10002} <= {n for n, p in cls.lab.ports().items() if p["is_support_reset_ip"]},
                     timeout=90)
        except BaseException:
            print(cls.lab.service_log(), file=sys.stderr)
            cls.lab.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    def port_of_modem(self, i):
        return {1: 10001, 2: 10002, 3: 10004}[i]

    def test_ports_follow_adapter_order_and_skip_a_taken_number(self):
        ports = self.lab.ports()
        ids = [ports[p]["device_id"] for p in (10001, 10002, 10004)]
        self.assertEqual(ids, sorted(ids), ports)
        self.assertNotIn(BUSY_PORT, ports)
        self.assertRegex(self.lab.service_log(), rf"cannot open port  {BUSY_PORT} ")
        self.assertEqual(ports[10001]["device_name"], "usb1/E3372h-320 LTE")
        self.assertTrue(ports[10001]["is_support_reset_ip"])
        self.assertTrue(ports[10002]["device_name"].startswith("usb2/"))
        self.assertEqual((ports[10004]["device_name"], ports[10004]["is_support_reset_ip"]), ("usb3", False))

    def test_every_protocol_leaves_through_its_own_modem(self):
        ca = self.lab.status["ca_cert"]
        for i in (1, 2, 3):
            port = self.port_of_modem(i)
            want = self.lab.public_address(i) + "\n"
            clients = {
                "http": ["-x", f"http://127.0.0.1:{port}", "http://origin.lab.test/ip"],
                "connect": ["-x", f"http://127.0.0.1:{port}", "--cacert", ca, "https://origin.lab.test/ip"],
                "socks5": ["--socks5", f"127.0.0.1:{port}", "http://203.0.113.251/ip"],
                "socks5-hostname": ["--socks5-hostname", f"127.0.0.1:{port}", "http://origin.lab.test/ip"],
            }
            for name, args in clients.items():
                with self.subTest(modem=i, client=name):
                    self.assertEqual(self.lab.curl(*args), want)

    def test_names_are_resolved_by_the_ports_own_modem(self):
        for i in (1, 2, 3):
            for m in (1, 2, 3):
                lablib.read_dns_log(PREFIX, m, clear=True)
            with self.subTest(modem=i):
                info = json.loads(self.lab.curl("-x", f"http://127.0.0.1:{self.port_of_modem(i)}",
                                                "http://whoami.lab.test/info"))
                self.assertEqual(info["server"], f"203.0.113.{200 + i}")
                for m in (1, 2, 3):
                    asked = [q for q in lablib.read_dns_log(PREFIX, m) if q["name"] == "whoami.lab.test"]
                    self.assertEqual(bool(asked), m == i, f"modem {m} DNS log: {asked}")

    def test_page_is_served_with_the_device_list(self):
        page = self.lab.curl(API + "/")
        self.assertIn("<title>Korvane Proxy Server</title>", page)
        devices = self.lab.api("/api/v1/list-devices")["data"]
        names = [d["name"] for d in devices]
        self.assertEqual(names, sorted(names, reverse=True))
        self.assertEqual({d["name"].split("/")[0] for d in devices}, {"usb1", "usb2", "usb3"})
        # Every modem with its local address and the public address its traffic leaves with, once the
        # service has measured them all.
        def want():
            return {f"usb{i}": [{"local": f"192.168.{10 + i}.100", "public": self.lab.public_address(i)}]
                    for i in (1, 2, 3)}

        def listed():
            return {d["name"].split("/")[0]: [a for a in d["ip_addresses"] if "." in a["local"]]
                    for d in self.lab.api("/api/v1/list-devices")["data"]}
        try:
            wait_for("every modem listed with its public address", lambda: listed() == want(), timeout=90)
        except AssertionError:
            pass  # the comparison below shows what differs
        self.assertEqual(listed(), want())

    def wait_for_new_address(self, i, before):
        port = self.port_of_modem(i)
        after = wait_for(f"a new public address of modem {i}",
                         lambda: self.lab.public_address(i) != before and self.lab.public_address(i))
        wait_for("the port to leave with it",
                 lambda: self.lab.curl("-x", f"http://127.0.0.1:{port}", "http://origin.lab.test/ip") == after + "\n")
        wait_for("the device list to show it", lambda: after in json.dumps(self.lab.api("/api/v1/list-devices")),
                 timeout=90)

    def test_rotation_link_gives_a_new_public_address(self):
        before = self.lab.public_address(1)
        answer = self.lab.api("/api/v1/reset-proxy-ip-app?proxy_port=10001")
        self.assertEqual(answer, {"data": None, "success": True})
        self.wait_for_new_address(1, before)

    def test_rotate_route_answers_with_the_old_and_the_new_address(self):
        before = self.lab.public_address(2)
        # A rotation answers once the modem is back with a new public address.
        answer = self.lab.api("/api/v1/rotate?proxy_port=10002", max_time=120)
        self.assertTrue(answer.get("success"), answer)
        after = self.lab.public_address(2)
        self.assertNotEqual(after, before)
        self.assertEqual({k: answer["data"][k] for k in ("old_ip", "new_ip", "changed")},
                         {"old_ip": before, "new_ip": after, "changed": True})
        self.wait_for_new_address(2, before)

    def test_reset_of_all_modems(self):
        before = {i: self.lab.public_address(i) for i in (1, 2)}
        self.assertEqual(self.lab.api("/api/v1/reset-all-ip", "POST"), {"data": None, "success": True})
        for i in (1, 2):
            self.wait_for_new_address(i, before[i])

    def test_reset_of_an_adapter_without_modem_is_refused(self):
        devices = self.lab.api("/api/v1/list-devices")["data"]
        usb3 = next(d for d in devices if d["name"] == "usb3")
        r = self.lab.curl("-X", "POST", "-H", "Content-Type: application/json",
                          "-d", json.dumps({"device_id": usb3["id"]}), API + "/api/v1/reset-device-ip")
        self.assertEqual(json.loads(r), {"message": "not found driver", "success": False})

    def test_pulled_link_keeps_its_port_and_works_again_once_back(self):
        port = self.port_of_modem(3)
        self.lab.run(["ip", "link", "set", "usb3", "down"], timeout=10)
        try:
            self.assertIn(port, self.lab.ports())
            out = self.lab.curl("-x", f"http://127.0.0.1:{port}", "http://origin.lab.test/ip")
            self.assertNotEqual(out, self.lab.public_address(3) + "\n")
        finally:
            self.lab.run(["ip", "link", "set", "usb3", "up"], timeout=10)
            self.lab.restore_default_routes(3)
        wait_for("the port to work again", lambda: self.lab.curl(
            "-x", f"http://127.0.0.1:{port}", "http://origin.lab.test/ip") == self.lab.public_address(3) + "\n")
        self.assertIn(port, self.lab.ports())

    def bound_address(self, port):
        """The local address a port dials from, as its SOCKS5 CONNECT reply tells (BND.ADDR)."""
        code = ("import socket,sys; s=socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=20);"
                "s.sendall(b'\\x05\\x01\\x00'); s.recv(2);"
                "s.sendall(b'\\x05\\x01\\x00\\x01' + socket.inet_aton('203.0.113.250') + (80).to_bytes(2, 'big'));"
                "r=s.recv(10); print(socket.inet_ntoa(r[4:8]) if r[1] == 0 else 'reply %d' % r[1])")
        return self.lab.run([PYTHON, "-c", code, str(port)]).stdout.strip()

    def test_second_address_of_an_adapter_is_numbered_by_text(self):
        usb1 = self.lab.ports()[10001]["device_id"]
        self.lab.run(["ip", "addr", "add", "192.168.11.101/24", "dev", "usb1"])
        try:
            # The higher text takes index 0: the running port moves to it, the old address gets a new port.
            wait_for("port 10001 to dial from the new address", lambda: self.bound_address(10001) == "192.168.11.101")
            second = wait_for("a second port of usb1", lambda: [
                p for p, e in self.lab.ports().items() if e["device_id"] == usb1 and p != 10001])
            self.assertEqual(len(second), 1)
            self.assertEqual(self.bound_address(second[0]), "192.168.11.100")
        finally:
            self.lab.run(["ip", "addr", "del", "192.168.11.101/24", "dev", "usb1"])
        wait_for("port 10001 to dial from its first address again",
                 lambda: self.bound_address(10001) == "192.168.11.100")
        self.assertIn(second[0], self.lab.ports())

    def test_signals_end_a_running_service_at_once(self):
        # Wine turns SIGINT into the console's Ctrl+C event. Windows has no SIGTERM: its termination events
        # (the console window closed, log-off, shutdown) cannot be sent to a program under wine.
        for sig in (signal.SIGINT,) if UNDER_WINE else (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig):
                proc = subprocess.Popen(self.lab.service_command("-port", "9990"), env=self.lab.env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                self.addCleanup(lambda: proc.poll() is None and proc.kill())
                wait_for("the second service's API",
                         lambda: "success" in self.lab.curl("http://127.0.0.1:9990/api/v1/proxy-server"))
                started = time.monotonic()
                proc.send_signal(sig)
                proc.communicate(timeout=10)
                self.assertEqual(proc.returncode, 0)
                self.assertLess(time.monotonic() - started, 5)


if __name__ == "__main__":
    unittest.main(verbosity=2)
