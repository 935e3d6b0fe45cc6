#!/usr/bin/env python3
"""Checks the lab the way the service uses it: brings up two modems under a prefix of its own,
talks to them from the host namespace (curl bound to usb<i>, DNS to each gateway), and after `down`
checks that no namespace, process or state of the lab is left.

Exit status: 0 passed, 1 failed, 77 cannot run here (not root, no network namespaces); with CI set
the missing prerequisites fail instead of skipping.
"""

import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import inet_services  # noqa: E402
import lablib  # noqa: E402

PREFIX = f"kvst{os.getpid() % 10000000}"
LABLIB = os.path.join(lablib.LAB_DIR, "lablib.py")
CURL_SECONDS = "5"
ECHO = lablib.ECHO_V4


def in_host(argv, check=True):
    return subprocess.run(lablib.in_ns(lablib.ns_host(PREFIX), argv), capture_output=True, text=True,
                          timeout=60, check=check)


def curl(interface, url, *extra):
    """(status code, body) of one request leaving through usb<interface>."""
    proc = in_host(["curl", "-s", "-m", CURL_SECONDS, "--interface", f"usb{interface}",
                    "-w", "\n%{http_code}", *extra, url], check=False)
    body, _, code = proc.stdout.rpartition("\n")
    return proc.returncode, int(code or 0), body


def dig(server, name, qtype="A", tcp=False):
    argv = [sys.executable, LABLIB, "dig", server, name, "--type", qtype] + (["--tcp"] if tcp else [])
    return json.loads(in_host(argv).stdout)


def modems():
    return lablib.status(PREFIX)["modems"]


class LabTest(unittest.TestCase):
    def test_each_link_egresses_with_its_modems_public_address(self):
        for m in modems():
            with self.subTest(modem=m["index"]):
                rc, code, body = curl(m["index"], f"http://{ECHO}/")
                self.assertEqual((rc, code, body), (0, 200, m["public_address"] + "\n"))

    def test_origin_sees_the_public_address_and_each_modem_has_its_whoami_address(self):
        for m in modems():
            with self.subTest(modem=m["index"]):
                rc, code, body = curl(m["index"], f"http://{m['whoami_address']}/info")
                self.assertEqual((rc, code), (0, 200), body)
                info = json.loads(body)
                self.assertEqual((info["client"], info["server"]), (m["public_address"], m["whoami_address"]))

    def test_modem_dns_answers_from_its_own_zone_and_logs_every_query(self):
        for m in modems():
            gateway, i = m["gateway"], m["index"]
            lablib.read_dns_log(PREFIX, i, clear=True)
            cases = [  # name, type, tcp, rcode, truncated, answers
                ("whoami.lab.test", "A", False, "NOERROR", False, [["A", m["whoami_address"]]]),
                ("Echo.Lab.Test.", "A", False, "NOERROR", False, [["A", ECHO]]),
                ("echo.lab.test", "AAAA", False, "NOERROR", False, [["AAAA", lablib.ECHO_V6]]),
                ("v6only.lab.test", "A", False, "NOERROR", False, []),
                ("v6only.lab.test", "AAAA", True, "NOERROR", False, [["AAAA", lablib.ECHO_V6]]),
                ("v4only.lab.test", "AAAA", False, "NOERROR", False, []),
                ("nosuch.lab.test", "A", False, "NXDOMAIN", False, []),
                ("many.lab.test", "A", False, "NOERROR", True, []),
            ]
            for name, qtype, tcp, rcode, truncated, answers in cases:
                with self.subTest(modem=i, name=name, type=qtype, tcp=tcp):
                    got = dig(gateway, name, qtype, tcp)
                    self.assertEqual((got["rcode"], got["truncated"], got["answers"]), (rcode, truncated, answers))
            with self.subTest(modem=i, name="many.lab.test over TCP"):
                got = dig(gateway, "many.lab.test", "A", tcp=True)
                self.assertEqual(len(got["answers"]), lablib.MANY_RECORDS)
                self.assertEqual(got["answers"][0], ["A", ECHO])
            log = lablib.read_dns_log(PREFIX, i)
            self.assertEqual([(e["name"], e["type"], e["proto"]) for e in log],
                             [(n.rstrip("."), t, "tcp" if tcp else "udp") for n, t, tcp, *_ in cases]
                             + [("many.lab.test", "A", "tcp")])
            self.assertEqual({e["client"] for e in log}, {m["host_address"]})

    def test_https_verifies_with_the_lab_ca_only(self):
        state = lablib.status(PREFIX)
        resolve = f"echo.lab.test:443:{ECHO}"
        for m in state["modems"]:
            with self.subTest(modem=m["index"], ca="lab"):
                got = curl(m["index"], "https://echo.lab.test/", "--cacert", state["ca_cert"], "--resolve", resolve)
                self.assertEqual(got, (0, 200, m["public_address"] + "\n"))
        with self.subTest(ca="system roots"):
            rc, _, _ = curl(1, "https://echo.lab.test/", "--resolve", resolve)
            self.assertEqual(rc, 60)  # curl: peer certificate cannot be authenticated

    def test_rotate_changes_only_that_modems_public_address(self):
        before = {m["index"]: m["public_address"] for m in modems()}
        new = lablib.rotate_public_address(PREFIX, 1)
        self.assertNotIn(new, before.values())
        self.assertEqual(curl(1, f"http://{ECHO}/")[2], new + "\n")
        self.assertEqual(curl(2, f"http://{ECHO}/")[2], before[2] + "\n")

        lablib.rotate_public_address(PREFIX, 2, delay=0.2, background=True)
        for _ in range(100):
            if modems()[1]["public_address"] != before[2]:
                break
            time.sleep(0.1)
        now = modems()[1]["public_address"]
        self.assertNotIn(now, (before[2], new))
        self.assertEqual(curl(2, f"http://{ECHO}/")[2], now + "\n")

    def test_echo_modes(self):
        cases = [  # mode, status, body check
            ("html", 200, lambda b, a: b.startswith("<!DOCTYPE html>")),
            ("garbage", 200, lambda b, a: b == "not an address"),
            ("status:503", 503, lambda b, a: b == a),
            ("ip", 200, lambda b, a: b == a),
        ]
        try:
            for mode, status, body_ok in cases:
                with self.subTest(mode=mode):
                    lablib.set_echo_mode(PREFIX, mode)
                    rc, code, body = curl(1, f"http://{ECHO}/")
                    self.assertEqual((rc, code), (0, status))
                    self.assertTrue(body_ok(body.rstrip("\n"), modems()[0]["public_address"]), body)
            with self.subTest(mode="close"):
                lablib.set_echo_mode(PREFIX, "close")
                self.assertEqual(curl(1, f"http://{ECHO}/")[0], 52)  # curl: empty reply from server
            with self.subTest(mode="html for modem 2 only"):
                lablib.set_echo_mode(PREFIX, "ip")
                lablib.set_echo_mode(PREFIX, "html", modem=2)
                self.assertEqual(curl(1, f"http://{ECHO}/")[2], modems()[0]["public_address"] + "\n")
                self.assertTrue(curl(2, f"http://{ECHO}/")[2].startswith("<!DOCTYPE html>"))
        finally:
            lablib.set_echo_mode(PREFIX, "ip")

    def test_wan_down_cuts_the_modem_off_and_up_restores_it(self):
        m = modems()[1]
        try:
            lablib.set_wan(PREFIX, 2, False)
            self.assertEqual(dig(m["gateway"], "echo.lab.test")["rcode"], "SERVFAIL")
            self.assertEqual(curl(2, f"http://{ECHO}/", "-m", "1")[0], 28)  # curl: timed out
            self.assertEqual(curl(1, f"http://{ECHO}/")[1], 200)
        finally:
            lablib.set_wan(PREFIX, 2, True)
        self.assertEqual(curl(2, f"http://{ECHO}/")[2], m["public_address"] + "\n")
        self.assertEqual(dig(m["gateway"], "echo.lab.test")["answers"], [["A", ECHO]])

    def test_origin_routes(self):
        rc, code, body = curl(1, "http://origin.lab.test/redirect?to=/ip&cookie=a=1&cookie=b=2",
                              "-D", "-", "--resolve", f"origin.lab.test:80:{ECHO}")
        self.assertEqual((rc, code), (0, 302))
        self.assertIn("Location: /ip\nSet-Cookie: a=1\nSet-Cookie: b=2\n", body)
        rc, code, body = curl(1, f"http://{lablib.ORIGIN_V4}/large?bytes=100000&framing=chunked")
        self.assertEqual((rc, code), (0, 200))
        self.assertEqual(body.encode(), (inet_services.PATTERN * 2000)[:100000])

    def test_tcp_and_udp_echo_ports(self):
        script = (
            "import socket, sys\n"
            "t = socket.create_connection((sys.argv[1], 7), timeout=5)\n"
            "t.sendall(b'x' * 300000); t.shutdown(socket.SHUT_WR)\n"
            "n = 0\n"
            "while (d := t.recv(65536)): n += len(d)\n"
            "w = socket.create_connection((sys.argv[1], 8), timeout=5).recv(100).decode().split()[0]\n"
            "u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.settimeout(5)\n"
            "u.sendto(b'ping', (sys.argv[1], 7)); e = u.recvfrom(100)[0].decode()\n"
            "u.sendto(b'ping', (sys.argv[1], 8)); uw = u.recvfrom(100)[0].decode().split()[0]\n"
            "print(n, w, e, uw)\n")
        got = in_host([sys.executable, "-c", script, ECHO]).stdout.split()
        public = modems()[0]["public_address"]  # the host's first default route goes through modem 1
        self.assertEqual(got, ["300000", public, "ping", public])


class ProcessStateTest(unittest.TestCase):
    # Two seconds of a process whose main thread has ended while another thread still runs, as when a
    # multi-threaded proxy is killed and its other threads are still closing its sockets. Raw exit calls
    # end one thread (60) and then the whole process (231) without the interpreter's clean-up.
    HALF_ENDED = ("import ctypes, threading, time\n"
                  "libc = ctypes.CDLL(None)\n"
                  "threading.Thread(target=lambda: (time.sleep(2), libc.syscall(231, 0))).start()\n"
                  "libc.syscall(60, 0)\n")

    def test_a_process_runs_until_its_last_thread_has_ended(self):
        pid = lablib.spawn(PREFIX, None, "half-ended", [sys.executable, "-c", self.HALF_ENDED])
        start = lablib.process_start_time(pid)
        deadline = time.monotonic() + 10
        while (lablib.process_stat(pid) or ("gone",))[0] != "Z" and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual((lablib.process_stat(pid) or ("gone",))[0], "Z", "the main thread never ended")
        self.assertTrue(lablib.pid_alive(pid, start), "ended while its second thread still ran")
        while lablib.pid_alive(pid, start) and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertFalse(lablib.pid_alive(pid, start), "still running after its last thread ended")


def leftovers(pids):
    problems = [f"namespace {ns}" for ns in lablib.lab_namespaces(PREFIX)]
    problems += [f"process {pid}" for pid, start in pids if lablib.pid_alive(pid, start)]
    problems += [f"file {p}" for p in (lablib.state_dir(PREFIX), lablib.PrefixLock(PREFIX).path) if os.path.exists(p)]
    return problems


def main():
    try:
        lablib.check_prerequisites()
    except lablib.LabUnavailable as e:
        if os.environ.get("CI"):
            print(f"FAIL: CI must run the lab selftest, but {e}")
            return 1
        print(f"SKIP: {e}")
        return lablib.SKIP_EXIT
    stray = None
    try:
        state = lablib.up(PREFIX, 2)
        pids = [(v["pid"], None) for v in state["processes"].values()]
        # A process a test starts in a modem's namespace, unknown to the lab, must end with it too.
        stray = subprocess.Popen(lablib.in_ns(lablib.ns_modem(PREFIX, 1), ["sleep", "300"]),
                                 start_new_session=True)
        spawned = lablib.spawn(PREFIX, "inet", "sleeper", ["sleep", "300"])
        pids += [(p, lablib.process_start_time(p)) for p in (stray.pid, spawned)]
        result = unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:], exit=False).result
    finally:
        lablib.down(PREFIX)
        if stray is not None:
            stray.wait(timeout=10)
    problems = leftovers(pids)
    for p in problems:
        print(f"FAIL: left behind after down: {p}")
    return 0 if result.wasSuccessful() and not problems else 1


if __name__ == "__main__":
    sys.exit(main())
