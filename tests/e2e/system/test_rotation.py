"""Verified, shared, cooled-down and timed rotation against the real binary in the lab.

Three simulated modems sit behind usb1..usb3: a Huawei E3372, an OLAX U80 and another E3372. A reset
drops a modem's link for a while (its traffic is dropped and its DNS fails, as during a real redial),
then the modem comes back, with a new public address unless it is told to keep the old one. The
service runs with a configuration file that gives the adapters fixed ports and usb3 a one-minute
rotation timer; the cooldown is switched on by a reload at the end.
"""
import json
import os
import re
import signal
import threading
import unittest

from service_lab import API, BINARY, PYTHON, REPO, InHost, lablib, skip_without_lab, wait_for

PREFIX = f"kvr{os.getpid() % 100000}"
MODELS = {1: "e3372", 2: "olax", 3: "e3372"}
PORT = {1: 10001, 2: 10002, 3: 10003}
# Seconds a modem stays off the air during a reset: long enough for a request to land in the middle.
RECONNECT_DELAY = {1: 4, 2: 1, 3: 1}

CONFIG = """
[[adapter]]
interface = "usb1"
ports = [10001]

[[adapter]]
interface = "usb2"
ports = [10002]

[[adapter]]
interface = "usb3"
ports = [10003]
rotate_every_minutes = 1

[rotation]
cooldown_seconds = {cooldown}
extra_attempts = 2
online_wait_seconds = 30
dial_wait_seconds = 30
"""


@unittest.skipUnless(BINARY, "KORVANE_BIN names the service binary")
class Rotation(InHost, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        skip_without_lab()
        cls.status = lablib.up(PREFIX, modems=len(MODELS))
        cls.host = lablib.ns_host(PREFIX)
        cls.service = None
        try:
            labctl = f"{os.path.join(REPO, 'lab', 'labctl')} --prefix {PREFIX}"
            for i, model in MODELS.items():
                lablib.spawn(PREFIX, f"m{i}", f"modem{i}", [
                    PYTHON, os.path.join(REPO, "lab", "modem_sim.py"), "--model", model,
                    "--listen", f"192.168.{10 + i}.1:80", "--reconnect-delay", str(RECONNECT_DELAY[i]),
                    "--on-disconnect", f"{labctl} wan {i} down", "--on-reset", f"{labctl} rotate {i}",
                    "--on-online", f"{labctl} wan {i} up"])
            cls.config_path = os.path.join(cls.status["state_dir"], "korvane.toml")
            cls.write_config(cooldown=0)
            cls.log_path = os.path.join(cls.status["state_dir"], "service.log")
            cls.start_service("-config", cls.config_path)
            wait_for("a port and a driver for every modem", cls.ports_with_drivers, timeout=90)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stop_service()
        lablib.down(PREFIX)

    @classmethod
    def write_config(cls, cooldown):
        with open(cls.config_path, "w") as f:
            f.write(CONFIG.replace("{cooldown}", str(cooldown)))
        os.chmod(cls.config_path, 0o600)

    @classmethod
    def ports_with_drivers(cls):
        entries = cls.api("/api/v1/proxy-server").get("data") or []
        return {e["port"] for e in entries if e["is_support_reset_ip"]} >= set(PORT.values())

    def public_address(self, i):
        return lablib.status(PREFIX)["modems"][i - 1]["public_address"]

    def sim(self, i, config=None):
        """The simulator's state, after merging `config` into its configuration."""
        url = f"http://192.168.{10 + i}.1/__sim/" + ("config" if config is not None else "state")
        args = ["-X", "POST", "-d", json.dumps(config)] if config is not None else []
        return json.loads(self.curl(*args, url))

    def rotate(self, i):
        """(status, headers text, body) of GET /api/v1/rotate for modem i's port."""
        r = self.in_host(["curl", "-s", "-S", "-i", "--max-time", "200",
                          f"{API}/api/v1/rotate?proxy_port={PORT[i]}"], timeout=210)
        head, _, body = r.stdout.replace("\r\n", "\n").partition("\n\n")
        status = int(head.split()[1]) if head else 0
        return status, head, body

    def through(self, i, path="/ip"):
        return self.curl("-x", f"http://127.0.0.1:{PORT[i]}", f"http://origin.lab.test{path}", max_time=60).strip()

    def test_1_an_address_handed_back_is_caught_and_the_modem_reset_again(self):
        self.sim(1, {"sameAddress": 1})
        before_resets = self.sim(1)["acceptedResets"]
        old = self.public_address(1)
        # Two asks at once share one run, and so one answer.
        answers = [None, None]

        def ask(k):
            answers[k] = self.rotate(1)

        threads = [threading.Thread(target=ask, args=(k,)) for k in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.sim(1, {"sameAddress": 0})
        (status, _, body), (status2, _, body2) = answers
        self.assertEqual(status, 200, body)
        self.assertEqual((status2, body2), (status, body))
        # Seconds are written as a plain number, to a tenth.
        self.assertRegex(body, r'"seconds":\d+(\.\d)?[,}]')
        data = json.loads(body)["data"]
        new = self.public_address(1)
        self.assertEqual({k: data[k] for k in ("old_ip", "new_ip", "changed", "attempts")},
                         {"old_ip": old, "new_ip": new, "changed": True, "attempts": 2})
        self.assertNotEqual(new, old)
        self.assertEqual(self.sim(1)["acceptedResets"] - before_resets, 2)
        self.assertEqual(self.through(1), new)
        self.assertIn(f"Rotated usb1 {old} -> {new} after 2 resets", self.service_log())

    def test_2_a_modem_that_never_changes_its_address_fails_the_rotation(self):
        self.sim(2, {"sameAddress": "always"})
        try:
            before_resets = self.sim(2)["acceptedResets"]
            old = self.public_address(2)
            status, _, body = self.rotate(2)
            self.assertEqual(status, 500, body)
            self.assertEqual(json.loads(body),
                             {"message": f"the public address stayed {old} after 3 resets", "success": False})
            self.assertEqual(self.sim(2)["acceptedResets"] - before_resets, 3)
            self.assertEqual(self.public_address(2), old)
        finally:
            self.sim(2, {"sameAddress": 0})

    def test_3_a_request_made_during_the_redial_waits_and_other_modems_are_not_held_up(self):
        old = self.public_address(1)
        answer = {}
        rotation = threading.Thread(target=lambda: answer.update(result=self.rotate(1)))
        rotation.start()
        try:
            wait_for("modem 1 to drop its connection", lambda: not self.sim(1)["connected"], timeout=30, interval=0.1)
            statuses = {a["name"]: a["rotating"] for a in self.api("/api/v1/status")["data"]}
            self.assertEqual(statuses["usb1"], True)
            # Another modem's port answers at once, while modem 1 is still off the air.
            self.assertEqual(self.through(2), self.public_address(2))
            self.assertFalse(self.sim(1)["connected"])
            self.assertTrue(rotation.is_alive())
            # A request through the rotating modem, made in the middle of the redial, gets through once it is back.
            seen = self.through(1)
        finally:
            rotation.join()
        new = self.public_address(1)
        self.assertNotEqual(new, old)
        self.assertEqual(seen, new)
        self.assertEqual(answer["result"][0], 200, answer["result"][2])

    def test_4_the_status_route_shows_addresses_rotations_and_traffic(self):
        adapters = {a["name"]: a for a in self.api("/api/v1/status")["data"]}
        self.assertTrue({"usb1", "usb2", "usb3"} <= set(adapters), adapters)
        usb1 = adapters["usb1"]
        self.assertEqual(usb1["has_driver"], True)
        self.assertEqual(usb1["rotating"], False)
        self.assertEqual(usb1["public_ip"], self.public_address(1))
        self.assertIsInstance(usb1["measured_at"], int)
        last = usb1["last_rotation"]
        self.assertEqual((last["changed"], last["new_ip"], last["error"]), (True, self.public_address(1), ""))
        self.assertNotEqual(last["old_ip"], last["new_ip"])
        self.assertIsNone(usb1["next_rotation"])  # no timer for usb1
        self.assertIsInstance(adapters["usb3"]["next_rotation"], int)
        self.assertEqual(adapters["usb2"]["last_rotation"]["changed"], False)
        port = usb1["ports"][0]
        self.assertEqual((port["port"], port["is_running"], port["rotate_url"]),
                         (PORT[1], True, f"/api/v1/rotate?proxy_port={PORT[1]}"))
        for key in ("bytes_in", "bytes_out", "open_connections", "total_connections"):
            self.assertIsInstance(port[key], int, key)

    def test_5_a_one_minute_timer_rotates_its_modem_once_a_minute(self):
        def timed():
            return re.findall(r"Rotated usb3 (\S+) -> (\S+) after", self.service_log())

        # Two rotations within a little over two minutes of the start.
        rotations = wait_for("two timed rotations of usb3", lambda: len(timed()) >= 2 and timed(), timeout=200)
        self.assertEqual(len(rotations), 2, rotations)
        (old1, new1), (old2, new2) = rotations
        self.assertNotEqual(old1, new1)
        self.assertEqual(old2, new1)
        self.assertEqual(new2, self.public_address(3))
        # The modems without a timer were rotated only when asked.
        self.assertNotIn("Rotated usb2", self.service_log())

    def test_6_a_rotation_inside_the_cooldown_is_refused_with_the_time_to_wait(self):
        self.write_config(cooldown=300)
        self.service.send_signal(signal.SIGHUP)
        wait_for("the reload", lambda: "configuration reloaded from" in self.service_log(), timeout=30)
        resets = self.sim(1)["acceptedResets"]
        status, head, body = self.rotate(1)
        self.assertEqual(status, 429, body)
        wait = int(re.search(r"(?im)^retry-after: *(\d+)$", head).group(1))
        self.assertTrue(0 < wait <= 300, wait)
        self.assertEqual(json.loads(body), {"message": f"the modem was rotated too recently: wait {wait} s",
                                            "success": False})
        # The reset route of the listing's page answers the same way.
        reset = self.api(f"/api/v1/reset-proxy-ip-app?proxy_port={PORT[1]}")
        self.assertEqual(reset["success"], False)
        self.assertIn("rotated too recently", reset["message"])
        self.assertEqual(self.sim(1)["acceptedResets"], resets)


if __name__ == "__main__":
    unittest.main(verbosity=2)
