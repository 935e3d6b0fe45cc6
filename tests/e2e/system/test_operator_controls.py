"""Operator controls of the real binary in the lab, set by a configuration file.

ApiToken: a service with an API token. Every route refuses a request without it; a rotation link that
carries it as its key rotates modem 1 (an E3372 simulator), and /metrics, read with Debian's Prometheus
text-format parser, counts that rotation and the connections and bytes of HTTP, CONNECT and SOCKS5 requests
through a port, and shows the process's own series and every port's.

StablePorts: a service with a state file and one fixed port, started again and again in one lab: every
modem keeps its port across a restart, the others keep theirs when one modem is unplugged, and a damaged
state file is reported and set aside while the service starts with fresh numbers.
"""
import glob
import json
import os
import subprocess
import sys
import time
import unittest
import urllib.parse

from prometheus_client.parser import text_string_to_metric_families

from service_lab import API, BINARY, PYTHON, REPO, InHost, lablib, service_env, skip_without_lab, wait_for

TOKEN = "lab-token-7f3e+/9"


def simulator(prefix, i, model):
    return [PYTHON, os.path.join(REPO, "lab", "modem_sim.py"), "--model", model,
            "--listen", f"192.168.{10 + i}.1:80", "--reconnect-delay", "1",
            "--on-reset", f"{os.path.join(REPO, 'lab', 'labctl')} --prefix {prefix} rotate {i}"]


class ServiceInLab(InHost):
    """One lab per test class, and the service started in it with a configuration file."""

    @classmethod
    def bring_up(cls, prefix, modems):
        skip_without_lab()
        cls.prefix = prefix
        cls.status = lablib.up(prefix, modems=modems)
        cls.host = lablib.ns_host(prefix)
        cls.state_dir = cls.status["state_dir"]
        cls.config_path = os.path.join(cls.state_dir, "korvane.toml")
        cls.log_path = os.path.join(cls.state_dir, "service.log")
        cls.service = None

    @classmethod
    def start(cls, config):
        with open(cls.config_path, "w") as f:
            f.write(config)
        with open(cls.log_path, "w") as log:
            cls.service = subprocess.Popen(lablib.in_ns(cls.host, [BINARY, "-config", cls.config_path]), stdout=log,
                                           stderr=log, env=service_env(cls.status))

    @classmethod
    def stop(cls):
        if cls.service and cls.service.poll() is None:
            cls.service.terminate()
            cls.service.wait(timeout=30)
        cls.service = None

    @classmethod
    def tearDownClass(cls):
        try:
            cls.stop()
        finally:
            lablib.down(cls.prefix)

    @classmethod
    def show_log_on_failure(cls):
        if os.path.exists(cls.log_path):
            with open(cls.log_path) as f:
                print(f.read(), file=sys.stderr)

    @classmethod
    def request(cls, path, method="GET", headers=()):
        """(status, headers in lower case, body) of one API request."""
        args = ["-i", "-X", method]
        for h in headers:
            args += ["-H", h]
        raw = cls.curl(*args, API + path)
        head, _, body = raw.replace("\r\n", "\n").partition("\n\n")
        lines = head.split("\n")
        if not lines[0].startswith("HTTP/"):
            return 0, {}, raw
        fields = dict((k.strip().lower(), v.strip()) for k, _, v in (line.partition(":") for line in lines[1:]))
        return int(lines[0].split()[1]), fields, body


@unittest.skipUnless(BINARY, "KORVANE_BIN names the service binary")
class ApiToken(ServiceInLab, unittest.TestCase):
    BEARER = f"Authorization: Bearer {TOKEN}"

    @classmethod
    def setUpClass(cls):
        cls.bring_up(f"kvk{os.getpid() % 100000}", modems=2)
        try:
            lablib.spawn(cls.prefix, "m1", "modem1", simulator(cls.prefix, 1, "e3372"))
            cls.start(f'[api]\ntoken = "{TOKEN}"\n')
            wait_for("modem 1's port with its driver", lambda: cls.port_of("usb1", driver=True), timeout=90)
        except BaseException:
            cls.show_log_on_failure()
            cls.tearDownClass()
            raise

    @classmethod
    def ports(cls):
        status, _, body = cls.request("/api/v1/proxy-server", headers=[cls.BEARER])
        return json.loads(body)["data"] if status == 200 else []

    @classmethod
    def port_of(cls, adapter, driver=False):
        for p in cls.ports():
            if p["device_name"].split("/")[0] == adapter and (p["is_support_reset_ip"] or not driver):
                return p["port"]
        return None

    def metrics(self):
        status, fields, body = self.request("/metrics", headers=[self.BEARER])
        self.assertEqual(status, 200, body)
        self.assertEqual(fields.get("content-type"), "text/plain; version=0.0.4")
        samples = {}
        for family in text_string_to_metric_families(body):
            for s in family.samples:
                samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
        return samples

    def test_every_route_refuses_a_request_without_the_token(self):
        rotations = self.metrics()
        routes = [("GET", "/api/v1/list-devices"), ("POST", "/api/v1/reset-device-ip"),
                  ("GET", "/api/v1/reset-proxy-ip-app?proxy_port=10001"), ("POST", "/api/v1/reset-all-ip"),
                  ("GET", "/api/v1/proxy-server"), ("GET", "/metrics")]
        for method, path in routes:
            for credentials in ([], ["Authorization: Bearer wrong"], [f"Authorization: Basic {TOKEN}"]):
                with self.subTest(path=path, credentials=credentials):
                    status, fields, body = self.request(path, method, credentials)
                    self.assertEqual(status, 401, body)
                    self.assertEqual(fields.get("www-authenticate"), "Bearer")
                    self.assertEqual(json.loads(body), {"message": "missing or wrong API token", "success": False})
        status, _, body = self.request("/")
        self.assertEqual(status, 200, "the page itself loads without the token")
        # None of the refused calls reached a modem.
        after = self.metrics()
        for outcome in ("acknowledged", "failed"):
            key = ("korvane_modem_rotations_total", (("adapter", "usb1"), ("outcome", outcome)))
            self.assertEqual(after.get(key, 0), rotations.get(key, 0), outcome)

    def test_a_rotation_link_with_the_key_rotates_and_the_metrics_count_it(self):
        port = self.port_of("usb1", driver=True)
        counted = ("korvane_modem_rotations_total", (("adapter", "usb1"), ("outcome", "acknowledged")))
        before = self.metrics().get(counted, 0)
        address = lablib.status(self.prefix)["modems"][0]["public_address"]
        key = urllib.parse.quote(TOKEN, safe="")
        asked = time.monotonic()
        status, _, body = self.request(f"/api/v1/reset-proxy-ip-app?proxy_port={port}&key={key}")
        self.assertEqual((status, json.loads(body)), (200, {"data": None, "success": True}))
        wait_for("modem 1's new public address",
                 lambda: lablib.status(self.prefix)["modems"][0]["public_address"] != address, timeout=30)
        self.assertEqual(self.metrics().get(counted), before + 1)
        # The old address was first seen before the reset was asked for; an age shorter than the time
        # since then belongs to the new one.
        age = ("korvane_modem_public_address_age_seconds", (("adapter", "usb1"),))
        wait_for("the age of modem 1's new public address",
                 lambda: self.metrics().get(age, float("inf")) < time.monotonic() - asked, timeout=30)

    def test_metrics_hold_the_process_and_every_port(self):
        samples = self.metrics()
        pid = self.service.pid  # the namespace wrapper execs the service: the same process
        with open(f"/proc/{pid}/limits") as f:
            soft = next(int(line.split()[3]) for line in f if line.startswith("Max open files"))
        self.assertEqual(samples[("process_max_fds", ())], soft)
        self.assertGreater(samples[("process_open_fds", ())], 3)
        self.assertGreater(samples[("process_resident_memory_bytes", ())], 1 << 20)
        self.assertGreater(samples[("korvane_uptime_seconds", ())], 0)
        ports = {str(p["port"]) for p in self.ports()}
        self.assertEqual(len(ports), 2, self.ports())
        ages = {dict(labels)["adapter"]: value for (name, labels), value in samples.items()
                if name == "korvane_modem_public_address_age_seconds"}
        self.assertEqual(set(ages), {"usb1", "usb2"})
        self.assertTrue(all(age >= 0 for age in ages.values()), ages)
        for family in ("korvane_port_bytes_in_total", "korvane_port_bytes_out_total",
                       "korvane_port_dial_failures_total", "korvane_port_auth_failures_total"):
            self.assertEqual({dict(labels)["port"] for name, labels in samples if name == family}, ports, family)
        for family in ("korvane_port_connections_total", "korvane_port_connections_open"):
            self.assertEqual({(dict(labels)["port"], dict(labels)["protocol"]) for name, labels in samples if name == family},
                             {(p, proto) for p in ports for proto in ("http", "connect", "socks5_tcp", "socks5_udp")})

    def test_metrics_count_the_traffic_through_a_port(self):
        port = str(self.port_of("usb1"))
        proxy = f"127.0.0.1:{port}"
        before = self.metrics()
        sent = received = 0
        for protocol, args in (("http", ["-x", f"http://{proxy}"]),
                               ("connect", ["-p", "-x", f"http://{proxy}"]),
                               ("socks5_tcp", ["-x", f"socks5h://{proxy}"])):
            out = self.curl("--noproxy", "", "--fail", "-o", "/dev/null", "-w", "%{size_request} %{size_header} "
                            "%{size_download}", *args, "http://origin.lab.test/ip")
            self.assertNotIn("curl failed", out, protocol)
            request, header, body = map(int, out.split())
            sent, received = sent + request, received + header + body

        def closed():
            samples = self.metrics()
            still_open = sum(value for (name, labels), value in samples.items()
                             if name == "korvane_port_connections_open" and dict(labels)["port"] == port)
            return samples if still_open == 0 else None

        after = wait_for("the connections to close", closed, timeout=10)

        def grew(name, **labels):
            key = (name, tuple(sorted(dict(port=port, **labels).items())))
            return after[key] - before[key]

        for protocol in ("http", "connect", "socks5_tcp"):
            self.assertEqual(grew("korvane_port_connections_total", protocol=protocol), 1, protocol)
        # What the clients sent and got, plus the CONNECT and SOCKS5 handshakes that curl does not count.
        self.assertGreaterEqual(grew("korvane_port_bytes_in_total"), sent)
        self.assertGreaterEqual(grew("korvane_port_bytes_out_total"), received)
        self.assertLess(grew("korvane_port_bytes_in_total"), sent + 512)
        self.assertLess(grew("korvane_port_bytes_out_total"), received + 512)
        self.assertEqual(grew("korvane_port_dial_failures_total"), 0)


@unittest.skipUnless(BINARY, "KORVANE_BIN names the service binary")
class StablePorts(ServiceInLab, unittest.TestCase):
    FIXED = 10007  # modem 3's, from the configuration

    @classmethod
    def setUpClass(cls):
        cls.bring_up(f"kvs{os.getpid() % 100000}", modems=3)
        cls.state_file = os.path.join(cls.state_dir, "ports.json")
        cls.config = (f'[proxy]\nstate_file = "{cls.state_file}"\n\n'
                      f'[[adapter]]\ninterface = "usb3"\nports = [{cls.FIXED}]\n')

    def setUp(self):
        for path in glob.glob(self.state_file + "*"):
            os.remove(path)

    def run_service(self, adapters):
        """Starts the service; the ports of `adapters` once it has opened them and recorded their numbers."""
        self.start(self.config)
        self.addCleanup(self.stop)
        try:
            ports = wait_for("a port for every adapter", lambda: self.ports_of(adapters), timeout=90)
            # Records of adapters that are not there stay, for their return.
            wait_for("the state file to hold them",
                     lambda: ports.items() <= (self.recorded() or {}).items(), timeout=30)
        except BaseException:
            self.show_log_on_failure()
            raise
        return ports

    def ports_of(self, adapters):
        answer = self.api("/api/v1/proxy-server").get("data") or []
        ports = {p["device_name"].split("/")[0]: p["port"] for p in answer}
        return ports if set(ports) == set(adapters) else None

    def recorded(self):
        try:
            with open(self.state_file) as f:
                return {r["interface"]: r["port"] for r in json.load(f)["ports"]}
        except (OSError, ValueError, KeyError):
            return None

    def hardware_address(self, adapter):
        out = self.in_host(["ip", "-j", "link", "show", adapter]).stdout
        return json.loads(out)[0]["address"]

    def test_ports_survive_restarts_an_unplugged_modem_and_a_damaged_state_file(self):
        all3 = ("usb1", "usb2", "usb3")
        first = self.run_service(all3)
        self.assertEqual(first["usb3"], self.FIXED)
        self.assertEqual(sorted(first[a] for a in ("usb1", "usb2")), [10001, 10002])
        with open(self.state_file) as f:
            records = json.load(f)["ports"]
        self.assertEqual({(r["interface"], r["hardware_address"], r["index"]) for r in records},
                         {(a, self.hardware_address(a), 0) for a in all3})
        self.stop()

        with self.subTest("restart: every modem keeps its port"):
            self.assertEqual(self.run_service(all3), first)
            self.stop()

        # The modem on the lowest number goes: numbered afresh, another would take it.
        unplugged = "usb1" if first["usb1"] == 10001 else "usb2"
        kept = [a for a in all3 if a != unplugged]
        with self.subTest("a modem unplugged: the others keep theirs"):
            self.in_host(["ip", "link", "set", unplugged, "down"])
            ports = self.run_service(kept)
            self.assertEqual(ports, {a: first[a] for a in kept})
            self.stop()

        with self.subTest("a damaged state file is reported and set aside; the service starts"):
            with open(self.state_file, "w") as f:
                f.write('{"version": 1, "ports": [')
            ports = self.run_service(kept)
            self.assertEqual(ports[kept[-1]], self.FIXED)
            self.assertEqual([p for a, p in ports.items() if a != "usb3"], [10001])
            aside = glob.glob(self.state_file + ".damaged-*")
            self.assertEqual(len(aside), 1)
            with open(aside[0]) as f:
                self.assertEqual(f.read(), '{"version": 1, "ports": [')
            self.assertIn(f"state file {self.state_file} is damaged (not JSON: ", self.service_log())
            self.assertIn(f"; set aside as {aside[0]}; ports are numbered afresh", self.service_log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
