"""Proxy users and allowlists as an operator sets them: the real binary in the lab with a configuration
file, clients of every kind (curl over HTTP, HTTPS through CONNECT and socks5h; Python's urllib; a SOCKS
client library), and SIGHUP changing the users while a tunnel stays open.

One modem (usb1) gives the service one port, 10001. Every client runs in the lab's host namespace and
reaches the port on 127.0.0.1; the allowlist admits 127.0.0.1 only, so a client that connects from
127.0.0.2 stands for one outside it.
"""
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import unittest

from service_lab import API, BINARY, PYTHON, InHost, lablib, skip_without_lab, wait_for

PREFIX = f"kva{os.getpid() % 100000}"
PORT = 10001
PROXY = f"127.0.0.1:{PORT}"
ORIGIN = "origin.lab.test"
CHALLENGE = 'Basic realm="Korvane Proxy Server", charset="UTF-8"'


def config(users):
    entries = ", ".join(f'{name} = "{password}"' for name, password in users.items())
    return f'[proxy]\nallow = ["127.0.0.1/32"]\nusers = {{ {entries} }}\n'


# Python's urllib over HTTP and PySocks (Debian's python3-socks) over SOCKS5, run in the lab. Prints "ok
# <status> <body>" or "refused <what the client reports>".
PYTHON_CLIENT = textwrap.dedent("""
    import socket, sys, urllib.error, urllib.request
    import socks
    kind, proxy, credentials, host, path = sys.argv[1:]
    if kind == "urllib":
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({"http": f"http://{credentials}{proxy}"}))
        try:
            with opener.open(f"http://{host}{path}", timeout=20) as answer:
                print("ok", answer.status, answer.read().decode().strip())
        except urllib.error.HTTPError as e:
            print("refused", e.code, e.headers.get("Proxy-Authenticate"))
    else:
        user, _, password = credentials.rstrip("@").partition(":")
        s = socks.socksocket()
        s.settimeout(20)
        proxy_host, proxy_port = proxy.split(":")
        s.set_proxy(socks.SOCKS5, proxy_host, int(proxy_port), rdns=True, username=user or None,
                    password=password or None)
        try:
            s.connect((host, 80))
        except socks.ProxyError as e:
            print("refused", e.msg)
            sys.exit()
        s.sendall(f"GET {path} HTTP/1.1\\r\\nHost: {host}\\r\\nConnection: close\\r\\n\\r\\n".encode())
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
        head, _, body = answer.decode().partition("\\r\\n\\r\\n")
        print("ok", head.split()[1], body.strip())
""")

# Opens a CONNECT tunnel to the origin with the credentials given, says "open", waits for a line on its
# input, then sends a request through the tunnel and prints the answer's body.
TUNNEL_CLIENT = textwrap.dedent("""
    import base64, socket, sys
    proxy, credentials, host = sys.argv[1:]
    s = socket.create_connection(tuple([proxy.split(":")[0], int(proxy.split(":")[1])]), timeout=30)
    auth = base64.b64encode(credentials.encode()).decode()
    s.sendall(f"CONNECT {host}:80 HTTP/1.1\\r\\nHost: {host}:80\\r\\nProxy-Authorization: Basic {auth}\\r\\n\\r\\n".encode())
    head = b""
    while not head.endswith(b"\\r\\n\\r\\n"):
        head += s.recv(1)
    print(head.split(b"\\r\\n")[0].decode(), flush=True)
    sys.stdin.readline()
    s.sendall(f"GET /ip HTTP/1.1\\r\\nHost: {host}\\r\\nConnection: close\\r\\n\\r\\n".encode())
    answer = b""
    while chunk := s.recv(65536):
        answer += chunk
    print(answer.decode().partition("\\r\\n\\r\\n")[2].strip(), flush=True)
""")


@unittest.skipUnless(BINARY, "KORVANE_BIN names the service binary")
class ProxyAccess(InHost, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        skip_without_lab()
        cls.folder = tempfile.TemporaryDirectory(prefix="korvane-access-")
        cls.config_path = os.path.join(cls.folder.name, "korvane.toml")
        with open(cls.config_path, "w") as f:
            f.write(config({"alice": "secret-1", "bob": "pass:with:colons"}))
        cls.status = lablib.up(PREFIX, modems=1)
        cls.host = lablib.ns_host(PREFIX)
        cls.public = cls.status["modems"][0]["public_address"]
        cls.log_path = os.path.join(cls.status["state_dir"], "service.log")
        cls.start_service("-config", cls.config_path)
        try:
            wait_for("the modem's port", lambda: f'"port":{PORT}' in cls.curl(API + "/api/v1/proxy-server"), timeout=90)
        except BaseException:
            print(cls.service_log(), file=sys.stderr)
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stop_service()
        lablib.down(PREFIX)
        cls.folder.cleanup()

    def proxied(self, *args):
        """curl through the port: the body, else curl's complaint (an answer of 400 or more included)."""
        return self.curl("--noproxy", "", "--fail", *args)

    def python_client(self, kind, credentials):
        r = self.in_host([PYTHON, "-c", PYTHON_CLIENT, kind, PROXY, credentials, ORIGIN, "/ip"])
        return r.stdout.strip() or r.stderr

    def test_curl_passes_with_a_users_credentials_only(self):
        ca = self.status["ca_cert"]
        cases = [
            ("HTTP", ["-x", f"http://alice:secret-1@{PROXY}", f"http://{ORIGIN}/ip"]),
            ("HTTPS through CONNECT", ["-x", f"http://bob:pass:with:colons@{PROXY}", "--cacert", ca,
                                       f"https://{ORIGIN}/ip"]),
            ("socks5h", ["-x", f"socks5h://alice:secret-1@{PROXY}", f"http://{ORIGIN}/ip"]),
        ]
        for name, args in cases:
            with self.subTest(name):
                self.assertEqual(self.proxied(*args), self.public + "\n")
                wrong = [a.replace("secret-1", "secret-2").replace("pass:with", "pass:without") for a in args]
                self.assertIn("curl failed", self.proxied(*wrong))
                missing = [a.replace("alice:secret-1@", "").replace("bob:pass:with:colons@", "") for a in args]
                self.assertIn("curl failed", self.proxied(*missing))
        self.assertEqual(self.curl("-o", "/dev/null", "-w", "%{http_code}", "-x", f"http://{PROXY}",
                                   f"http://{ORIGIN}/ip"), "407")

    def test_python_clients_pass_with_a_users_credentials_only(self):
        cases = [
            ("urllib", "alice:secret-1@", f"ok 200 {self.public}"),
            ("urllib", "", f"refused 407 {CHALLENGE}"),
            ("urllib", "alice:secret-2@", f"refused 407 {CHALLENGE}"),
            ("socks", "bob:pass:with:colons@", f"ok 200 {self.public}"),
            ("socks", "", "refused Socket error: All offered SOCKS5 authentication methods were rejected"),
            ("socks", "bob:wrong@", "refused Socket error: SOCKS5 authentication failed"),
        ]
        for kind, credentials, want in cases:
            with self.subTest(kind=kind, credentials=credentials):
                self.assertEqual(self.python_client(kind, credentials), want)

    def test_a_client_outside_the_allowlist_is_refused_before_it_sends_a_byte(self):
        outside = ("import socket; s = socket.create_connection(('127.0.0.1', %d), source_address=('127.0.0.2', 0),"
                   " timeout=20); print(repr(s.recv(1)))" % PORT)
        r = self.in_host([PYTHON, "-c", outside])
        self.assertEqual(r.stdout.strip(), "b''", r.stderr)
        for proxy in (f"http://alice:secret-1@{PROXY}", f"socks5h://alice:secret-1@{PROXY}"):
            with self.subTest(proxy):
                self.assertIn("curl failed", self.proxied("--interface", "127.0.0.2", "-x", proxy,
                                                          f"http://{ORIGIN}/ip"))
        wait_for("the refusal in the log", lambda: f"client 127.0.0.2 refused at port {PORT}: not in the allowlist"
                 in self.service_log(), timeout=10)

    def test_failed_logins_are_logged_with_the_client_never_the_password(self):
        self.proxied("-x", f"http://alice:a-guessed-password@{PROXY}", f"http://{ORIGIN}/ip")
        line = f"failed proxy login at port {PORT} from 127.0.0.1 over http"
        wait_for("the failed login in the log", lambda: line in self.service_log(), timeout=10)
        self.assertNotIn("a-guessed-password", self.service_log())
        self.assertNotIn("secret-1", self.service_log())

    def test_hangup_applies_new_users_without_dropping_an_open_tunnel(self):
        tunnel = subprocess.Popen(lablib.in_ns(self.host, [PYTHON, "-c", TUNNEL_CLIENT, PROXY, "alice:secret-1",
                                                           ORIGIN]),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.end, tunnel)
        self.assertEqual(tunnel.stdout.readline().strip(), "HTTP/1.1 200 OK")

        reloaded = self.service_log().count("configuration reloaded")
        with open(self.config_path, "w") as f:
            f.write(config({"carol": "secret-3"}))
        self.addCleanup(self.restore_users)
        self.service.send_signal(signal.SIGHUP)
        wait_for("the reload", lambda: self.service_log().count("configuration reloaded") > reloaded, timeout=10)

        self.assertIn("curl failed", self.proxied("-x", f"http://alice:secret-1@{PROXY}", "-p", f"http://{ORIGIN}/ip"))
        self.assertEqual(self.proxied("-x", f"http://carol:secret-3@{PROXY}", f"http://{ORIGIN}/ip"), self.public + "\n")

        tunnel.stdin.write("go\n")
        tunnel.stdin.flush()
        self.assertEqual(tunnel.stdout.readline().strip(), self.public)
        tunnel.wait(timeout=10)
        self.assertIsNone(self.service.poll())

    @staticmethod
    def end(process):
        if process.poll() is None:
            process.kill()
        process.communicate()

    def restore_users(self):
        reloaded = self.service_log().count("configuration reloaded")
        with open(self.config_path, "w") as f:
            f.write(config({"alice": "secret-1", "bob": "pass:with:colons"}))
        self.service.send_signal(signal.SIGHUP)
        wait_for("the reload", lambda: self.service_log().count("configuration reloaded") > reloaded, timeout=10)


if __name__ == "__main__":
    unittest.main(verbosity=2)
