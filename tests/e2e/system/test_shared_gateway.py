"""HiLink sticks as they ship, against the real binary in the lab: three modems that are all 192.168.8.1,
two of which hand the host the same address, 192.168.8.100 (the lab's hilink layout).

Each modem runs a Huawei E3372 simulator whose reset rotates that modem's public address. The service
runs in the host namespace with the privilege to bind sockets to an interface, so every port, every name
lookup and every modem request leaves through its own adapter.
"""
import json
import os
import unittest

from service_lab import BINARY, PYTHON, REPO, InHost, lablib, skip_without_lab, wait_for

PREFIX = f"kvh{os.getpid() % 100000}"
MODEMS = (1, 2, 3)


@unittest.skipUnless(BINARY, "KORVANE_BIN names the service binary")
class SharedGateway(InHost, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        skip_without_lab()
        cls.status = lablib.up(PREFIX, modems=len(MODEMS), layout="hilink")
        cls.host = lablib.ns_host(PREFIX)
        cls.service = None
        try:
            for i in MODEMS:
                lablib.spawn(PREFIX, f"m{i}", f"modem{i}", [
                    PYTHON, os.path.join(REPO, "lab", "modem_sim.py"), "--model", "e3372",
                    "--listen", "192.168.8.1:80", "--reconnect-delay", "1",
                    "--on-reset", f"{os.path.join(REPO, 'lab', 'labctl')} --prefix {PREFIX} rotate {i}"])
            cls.log_path = os.path.join(cls.status["state_dir"], "service.log")
            cls.start_service()
            cls.port = wait_for("a port and a driver for every modem", cls.ports_with_drivers, timeout=90)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stop_service()
        lablib.down(PREFIX)

    @classmethod
    def ports_with_drivers(cls):
        """{modem index: its port} once every adapter has a port whose modem has a driver."""
        entries = cls.api("/api/v1/proxy-server").get("data") or []
        found = {int(e["device_name"].split("/")[0][len("usb"):]): e["port"]
                 for e in entries if e["is_support_reset_ip"]}
        return found if set(found) == set(MODEMS) else None

    def public_address(self, i):
        return lablib.status(PREFIX)["modems"][i - 1]["public_address"]

    def seen_through(self, i):
        return self.curl("-x", f"http://127.0.0.1:{self.port[i]}", "http://origin.lab.test/ip").strip()

    def device_ids(self):
        return {int(d["name"].split("/")[0][len("usb"):]): d["id"] for d in self.api("/api/v1/list-devices")["data"]}

    def test_the_lab_gives_every_modem_one_gateway_and_two_of_them_one_host_address(self):
        modems = self.status["modems"]
        self.assertEqual({m["gateway"] for m in modems}, {"192.168.8.1"})
        self.assertEqual([m["host_address"] for m in modems], ["192.168.8.100", "192.168.8.100", "192.168.8.101"])

    def test_every_port_leaves_through_its_own_modem(self):
        seen = {i: self.seen_through(i) for i in MODEMS}
        self.assertEqual(seen, {i: self.public_address(i) for i in MODEMS})
        self.assertEqual(len(set(seen.values())), len(MODEMS), seen)

    def test_the_listing_shows_each_adapter_with_its_own_public_address(self):
        def listed():
            devices = self.api("/api/v1/list-devices")["data"]
            return {d["name"]: [a["public"] for a in d["ip_addresses"]] for d in devices}

        # A reset run before this test is followed by the service's re-measuring the addresses.
        want = {f"usb{i}/E3372h-320 LTE": [self.public_address(i)] for i in MODEMS}
        wait_for("every adapter listed with its own public address", lambda: listed() == want, timeout=30)

    def test_names_are_resolved_by_the_ports_own_modem(self):
        for i in MODEMS:
            for m in MODEMS:
                lablib.read_dns_log(PREFIX, m, clear=True)
            with self.subTest(modem=i):
                info = json.loads(self.curl("-x", f"http://127.0.0.1:{self.port[i]}", "http://whoami.lab.test/info"))
                self.assertEqual(info["server"], f"203.0.113.{200 + i}")
                for m in MODEMS:
                    asked = [q for q in lablib.read_dns_log(PREFIX, m) if q["name"] == "whoami.lab.test"]
                    self.assertEqual(bool(asked), m == i, f"modem {m} DNS log: {asked}")

    def test_binding_is_permitted_here_so_nothing_is_said_about_telling_adapters_apart(self):
        self.assertNotIn("cannot be told apart", self.service_log())

    def rotates_exactly(self, asked, reset):
        """Runs `reset` and checks that the modems `asked` get new public addresses, their ports leave
        with them, and every other modem keeps its address."""
        before = {i: self.public_address(i) for i in MODEMS}
        self.assertEqual(reset(), {"data": None, "success": True})
        for i in asked:
            after = wait_for(f"a new public address of modem {i}",
                             lambda: self.public_address(i) != before[i] and self.public_address(i))
            wait_for(f"port {self.port[i]} to leave with it", lambda: self.seen_through(i) == after)
        for i in set(MODEMS) - set(asked):
            self.assertEqual(self.public_address(i), before[i], f"modem {i} was reset too")
            self.assertEqual(self.seen_through(i), before[i])

    def test_reset_by_device_id_reaches_only_that_modem(self):
        ids = self.device_ids()
        self.rotates_exactly([2], lambda: self.api("/api/v1/reset-device-ip", "POST", {"device_id": ids[2]}))

    def test_reset_by_proxy_port_reaches_only_that_modem(self):
        self.rotates_exactly([1], lambda: self.api(f"/api/v1/reset-proxy-ip-app?proxy_port={self.port[1]}"))

    def test_reset_of_all_reaches_every_modem(self):
        self.rotates_exactly(MODEMS, lambda: self.api("/api/v1/reset-all-ip", "POST"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
