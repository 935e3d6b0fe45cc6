"""The update check of production builds against a local HTTPS site with a test CA."""
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from netns import Namespace, require_netns  # noqa: E402
from serving import wait_until_serving  # noqa: E402
from tls_ca import make_ca  # noqa: E402

PRODUCTION = os.environ["KORVANE_PRODUCTION_BIN"]
DEVELOPMENT = os.environ["KORVANE_BIN"]
SITE = "updates.korvane.test"
UNREACHABLE = ("Please ensure your internet connection is stable. Also, consider updating to the latest "
               "version available at " + SITE)
UNDECODABLE = "Please check your internet connection"
PORT = 8443
LOG_LINE = r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d %s\n$"


@require_netns
class UpdateCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.tls = make_ca(cls.tmp.name)
        cls.request_log = os.path.join(cls.tmp.name, "requests.log")
        cls.ns = Namespace("update").__enter__()
        cls.site = cls.ns.popen(
            [sys.executable, os.path.join(os.path.dirname(__file__), "update_site.py"), str(PORT),
             cls.tls["cert"], cls.tls["key"], cls.request_log],
            stdout=subprocess.PIPE, text=True)
        assert cls.site.stdout.readline().strip() == "ready"

    @classmethod
    def tearDownClass(cls):
        cls.site.kill()
        cls.site.wait()
        cls.ns.__exit__(None, None, None)
        cls.tmp.cleanup()

    def start(self, binary, case, port=PORT):
        env = dict(os.environ,
                   SSL_CERT_FILE=self.tls["ca"],
                   KORVANE_PRODUCT_SITE=SITE,
                   KORVANE_UPDATE_INFO_URL=f"https://127.0.0.1:{port}/{case}/proxy-server-download/params.json")
        for name in ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"):
            env.pop(name, None)
        return self.ns.popen([binary], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)

    def requests_for(self, case):
        if not os.path.exists(self.request_log):
            return 0
        with open(self.request_log) as f:
            return sum(f'"/{case}/' in line for line in f)

    def test_documents_that_end_the_program(self):
        banner = "Welcome to Korvane Proxy Server\nRunning on production mode\n"
        cases = [
            ("forced", banner + "Please update Korvane\n", ""),
            ("forced-no-message", banner + "\n", ""),
            ("capitals", banner + "Shouting update\n", ""),
            ("trailing", banner + "first value wins\n", ""),
            ("string", banner, UNDECODABLE),
            ("not-json", banner, UNDECODABLE),
            ("empty", banner, UNDECODABLE),
            ("array", banner, UNDECODABLE),
            ("304", banner, UNREACHABLE),
            ("404", banner, UNREACHABLE),
            ("500", banner, UNREACHABLE),
        ]
        for case, stdout, log_text in cases:
            with self.subTest(case=case):
                proc = self.start(PRODUCTION, case)
                out, err = proc.communicate(timeout=30)
                self.assertEqual(proc.returncode, 1)
                self.assertEqual(out, stdout)
                if log_text:
                    self.assertRegex(err, LOG_LINE % log_text)
                else:
                    self.assertEqual(err, "")

    def test_unreachable_site_ends_the_program(self):
        proc = self.start(PRODUCTION, "false", port=PORT + 1)
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 1)
        self.assertRegex(err, LOG_LINE % UNREACHABLE)

    def test_documents_that_let_the_program_run_on(self):
        for case in ("false", "missing"):
            with self.subTest(case=case):
                proc = self.start(PRODUCTION, case)
                deadline = time.monotonic() + 15
                while self.requests_for(case) == 0 and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertEqual(self.requests_for(case), 1)
                time.sleep(1.0)
                self.assertIsNone(proc.poll(), "the program ended after an accepted check")
                proc.send_signal(signal.SIGTERM)
                out, err = proc.communicate(timeout=10)
                self.assertEqual(proc.returncode, 0)
                self.assertNotIn("Please", out + err)

    def test_development_build_never_asks(self):
        proc = self.start(DEVELOPMENT, "dev-never-asks")
        wait_until_serving(proc)
        time.sleep(1.0)
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=10)
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(self.requests_for("dev-never-asks"), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
