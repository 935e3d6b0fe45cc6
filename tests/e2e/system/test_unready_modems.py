"""Modems as they are in a real farm, against the real binary in the lab: one whose port 80 accepts and
never answers, one whose web interface comes up after the service, one that goes silent or streams an
endless reply after it was detected.

Modem 1 runs a Huawei E3372 simulator from the start, modem 2 an OLAX U80 simulator started 20 s after
the service, and modem 3 a listener on its port 80 that accepts connections and never answers. The
service runs with its default probe retry delays (30 s, backing off to 5 min).

A second service, in a lab of its own with shortened retry delays, shows that a gateway without a web
server is probed at the backed-off rhythm and never more often, however often the listing asks.
"""
import json
import os
import subprocess
import sys
import time
import unittest

from service_lab import API, BINARY, PYTHON, REPO, InHost, lablib, service_env, skip_without_lab, wait_for

PREFIX = f"kvu{os.getpid() % 100000}"
LATE_START = 20.0  # seconds between the service's start and modem 2's web interface
# The line the service logs when its probe of the silent modem gives up.
SILENT_PROBE = "modem probe of adapter usb3 gateway 192.168.13.1"
# Accepts every connection and holds it, reading nothing, for at most ten minutes.
SILENT_LISTENER = (
    "import socket,time; s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1);"
    "s.bind(('192.168.13.1', 80)); s.listen(64); s.settimeout(1); held=[]; end=time.time()+600\n"
    "while time.time() < end:\n"
    "    try: held.append(s.accept()[0])\n"
    "    except socket.timeout: pass\n")


def simulator(i, model):
    return [PYTHON, os.path.join(REPO, "lab", "modem_sim.py"), "--model", model,
            "--listen", f"192.168.{10 + i}.1:80", "--reconnect-delay", "1",
            "--on-reset", f"{os.path.join(REPO, 'lab', 'labctl')} --prefix {PREFIX} rotate {i}"]


@unittest.skipUnless(BINARY, "KORVANE_BIN names the service binary")
class UnreadyModems(InHost, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        skip_without_lab()
        cls.status = lablib.up(PREFIX, modems=3)
        cls.host = lablib.ns_host(PREFIX)
        cls.service = None
        try:
            lablib.spawn(PREFIX, "m1", "modem1", simulator(1, "e3372"))
            lablib.spawn(PREFIX, "m3", "silent3", [PYTHON, "-c", SILENT_LISTENER])
            wait_for("the silent listener", lambda: cls.in_host(
                ["curl", "-s", "-o", "/dev/null", "--max-time", "1", "http://192.168.13.1/"]).returncode == 28)
            cls.log_path = os.path.join(cls.status["state_dir"], "service.log")
            cls.started = time.monotonic()
            cls.start_service()
            # Whether the silent modem's probe had already given up when the API first answered: a
            # service that waits for every probe answers only after that line. Load-independent, unlike a
            # stopwatch from the start.
            cls.probe_over_when_api_answered = wait_for(
                "the API", lambda: "success" in cls.curl(API + "/api/v1/proxy-server", max_time=4)
                and [SILENT_PROBE in cls.service_log()], timeout=30, interval=0.1)[0]
            time.sleep(max(0.0, LATE_START - (time.monotonic() - cls.started)))
            lablib.spawn(PREFIX, "m2", "modem2", simulator(2, "olax"))
        except BaseException:
            if cls.service:
                print(cls.service_log(), file=sys.stderr)
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stop_service()
        lablib.down(PREFIX)

    def ports(self):
        return {p["device_name"].split("/")[0]: p for p in (self.api("/api/v1/proxy-server").get("data") or [])}

    def timed(self, call):
        started = time.monotonic()
        result = call()
        return result, time.monotonic() - started

    def test_api_answers_at_once_and_the_other_modems_get_drivers_and_ports(self):
        self.assertFalse(self.probe_over_when_api_answered, "the API answered only after the silent modem's probe")
        ports = wait_for("a port for every adapter", lambda: {"usb1", "usb2", "usb3"} <= set(self.ports())
                         and self.ports(), timeout=60)
        self.assertEqual(ports["usb1"]["device_name"], "usb1/E3372h-320 LTE")
        self.assertTrue(ports["usb1"]["is_support_reset_ip"])
        self.assertEqual((ports["usb3"]["device_name"], ports["usb3"]["is_support_reset_ip"]), ("usb3", False))

    def test_log_names_the_silent_modems_timeout(self):
        wait_for("the silent modem's probe to end", lambda: SILENT_PROBE in self.service_log(), timeout=60)
        self.assertIn('modem probe of adapter usb3 gateway 192.168.13.1 error huawei lte driver error: '
                      'Get "http://192.168.13.1/api/device/basic_information": context deadline exceeded',
                      self.service_log())

    def test_listings_answer_within_the_request_limit(self):
        for path in ("/api/v1/list-devices", "/api/v1/proxy-server"):
            with self.subTest(path=path):
                answer, took = self.timed(lambda: self.api(path))
                self.assertTrue(answer.get("success"), answer)
                self.assertLess(took, 13.0)

    def test_late_modem_gets_its_driver_and_change_ip_without_a_restart(self):
        entry = wait_for("modem 2's driver", lambda: self.ports().get("usb2", {}).get("is_support_reset_ip")
                         and self.ports()["usb2"], timeout=max(1.0, 80 - (time.monotonic() - self.started)))
        self.assertEqual(entry["device_name"], "usb2/Olax U80_V1.0")
        self.assertRegex(self.service_log(), r"driver found for adapter usb2 gateway 192\.168\.12\.1 after \d+ probes "
                                             r"that found none: Olax U80_V1\.0")
        before = lablib.status(PREFIX)["modems"][1]["public_address"]
        self.assertEqual(self.api("/api/v1/reset-device-ip", "POST", {"device_id": entry["device_id"]}),
                         {"data": None, "success": True})
        wait_for("modem 2's new public address",
                 lambda: lablib.status(PREFIX)["modems"][1]["public_address"] != before, timeout=20)

    def test_modem_gone_silent_or_flooding_after_detection_holds_up_only_itself(self):
        usb1 = wait_for("modem 1's driver", lambda: self.ports().get("usb1", {}).get("is_support_reset_ip")
                        and self.ports()["usb1"])
        config = ["curl", "-s", "-X", "POST", "-H", "Content-Type: application/json", "http://192.168.11.1/__sim/config",
                  "-d"]
        try:
            for variant in ("hang", "endless"):
                with self.subTest(variant=variant):
                    self.in_host(config + [json.dumps({"fail": {"info": variant}})])
                    listing, took = self.timed(lambda: self.api("/api/v1/list-devices"))
                    self.assertLess(took, 13.0)
                    self.assertIn("usb1/", [d["name"] for d in listing["data"]])
                    reset, took = self.timed(
                        lambda: self.api("/api/v1/reset-device-ip", "POST", {"device_id": usb1["device_id"]}))
                    self.assertLess(took, 13.0)
                    self.assertEqual(reset, {"message": "huawei lte driver error", "success": False})
            log = self.service_log()
            self.assertIn("Reset device ip error huawei lte driver error: Get ", log)
            self.assertIn("Reset device ip error huawei lte driver error: http: response body larger than 1048576 bytes",
                          log)
        finally:
            self.in_host(config + ['{"fail": null}'])

@unittest.skipUnless(BINARY, "KORVANE_BIN names the service binary")
class ProbeRhythm(unittest.TestCase):
    FIRST, LONGEST = 2, 8  # seconds
    PREFIX = f"kvr{os.getpid() % 100000}"

    def setUp(self):
        skip_without_lab()
        self.addCleanup(lablib.down, self.PREFIX)
        status = lablib.up(self.PREFIX, modems=1)
        self.host = lablib.ns_host(self.PREFIX)
        # Counts the connection attempts that reach the modem's port 80, where nothing listens.
        self.modem = lablib.ns_modem(self.PREFIX, 1)
        lablib.run(lablib.in_ns(self.modem, ["iptables", "-I", "INPUT", "-p", "tcp", "--dport", "80", "--syn"]))
        log = open(os.path.join(status["state_dir"], "service.log"), "w")
        self.addCleanup(log.close)
        service = subprocess.Popen(lablib.in_ns(self.host, [BINARY]), stdout=log, stderr=log, env=service_env(
            status, KORVANE_PROBE_RETRY_SECONDS=str(self.FIRST), KORVANE_PROBE_RETRY_MAX_SECONDS=str(self.LONGEST)))
        self.addCleanup(lambda: (service.kill(), service.wait()))

    def attempts(self):
        out = subprocess.run(lablib.in_ns(self.modem, ["iptables", "-n", "-v", "-x", "-L", "INPUT"]),
                             capture_output=True, text=True).stdout
        for line in out.splitlines():
            if "dpt:80" in line:
                return int(line.split()[0])
        raise AssertionError(f"no counting rule in: {out}")

    def test_gateway_without_web_server_is_probed_at_the_backed_off_rhythm(self):
        # A probe is seen only between listings, which a loaded machine slows: each is known to lie
        # between the last reading that had not seen it and the reading that did.
        probes = []  # (earliest, latest) time of each probe
        started = last_reading = time.monotonic()
        seen = 0
        while time.monotonic() - started < 36:  # bounded: about five listings a second
            subprocess.run(lablib.in_ns(self.host, ["curl", "-s", "-o", "/dev/null", "--max-time", "5",
                                                    API + "/api/v1/list-devices"]))
            count = self.attempts()
            now = time.monotonic()
            if count > seen:
                probes += [(last_reading, now)] * (count - seen)
                seen = count
            last_reading = now
            time.sleep(0.2)
        self.assertGreaterEqual(len(probes), 4, "the gateway was not probed again at the shortened delays")
        for i, (before, after) in enumerate(zip(probes, probes[1:]), start=1):
            delay = min(self.FIRST * 2 ** (i - 1), self.LONGEST)
            longest_gap = after[1] - before[0]
            self.assertGreater(longest_gap, delay - 0.1,
                               f"probe {i + 1} came at most {longest_gap:.1f} s after the one before: {probes}")

if __name__ == "__main__":
    unittest.main(verbosity=2)
