#!/usr/bin/env python3
"""The Windows release as a user gets it: the zip that `make windows-package` made is unpacked, its
program imports only system DLLs, and the unpacked korvane.exe (mode "production") starts under wine,
passes its update check against a local update site, serves its page and API, and ends on Ctrl+C.

The program runs in a network namespace of its own with only loopback in it, so it finds no adapter and
reaches nothing but the local update site. Needs root; without it the test skips, except under CI.

    tests/package/windows_package_test.py [build/korvane-<version>-windows-x64.zip]
"""
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
from netns import Namespace, have_netns  # noqa: E402
from tls_ca import make_ca  # noqa: E402

ZIP = sys.argv.pop(1) if len(sys.argv) > 1 and sys.argv[1].endswith(".zip") else None
SITE_PORT = 8443
API_PORT = 9876
# A prefix of its own: its wine server is started inside this test's namespace and must not be shared
# with programs started outside it (wine makes every socket in the wine server's namespace).
WINE_PREFIX = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "korvane",
                           "wine-prefix-package")
UPDATE_SITE = os.path.join(REPO, "tests", "integration", "app", "update_site.py")


def the_zip():
    if ZIP:
        return ZIP
    found = sorted(glob.glob(os.path.join(REPO, "build", "korvane-*-windows-x64.zip")))
    if not found:
        raise AssertionError("no build/korvane-*-windows-x64.zip; run make windows-package")
    return found[-1]


class UnpackedRelease(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="korvane-winpkg-")
        with zipfile.ZipFile(the_zip()) as z:
            cls.names = z.namelist()
            z.extractall(cls.tmp.name)
        tops = {n.split("/")[0] for n in cls.names}
        assert len(tops) == 1, f"the zip should hold one folder, holds {tops}"
        cls.root = os.path.join(cls.tmp.name, tops.pop())
        cls.exe = os.path.join(cls.root, "korvane.exe")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_holds_the_program_its_readme_and_every_licence(self):
        self.assertTrue(os.path.isfile(self.exe), self.names)
        with open(os.path.join(self.root, "README.txt"), "rb") as f:
            readme = f.read()
        self.assertIn(b"korvane.exe", readme)
        self.assertNotIn(b"\n", readme.replace(b"\r\n", b""), "README.txt has a line without CR LF")
        licences = {os.path.splitext(n)[0] for n in os.listdir(os.path.join(self.root, "licenses"))}
        self.assertLessEqual({"OpenSSL", "c-ares", "pugixml", "Boost", "mingw-w64-runtime", "gcc-runtime-libraries",
                              "page-vue", "page-axios", "page-bootstrap"}, licences)
        for name in os.listdir(os.path.join(self.root, "licenses")):
            with self.subTest(licence=name):
                self.assertGreater(os.path.getsize(os.path.join(self.root, "licenses", name)), 100)

    def test_imports_only_system_dlls(self):
        r = subprocess.run([os.path.join(REPO, "scripts", "windows-imports.sh"), self.exe],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_starts_under_wine_serves_and_ends_on_ctrl_c(self):
        if not have_netns():
            if os.environ.get("CI"):
                self.fail("needs root and iproute2 for a network namespace")
            self.skipTest("needs root and iproute2 for a network namespace")
        if not shutil.which("wine"):
            self.fail("wine is missing (scripts/windows-deps.sh installs it)")
        with Namespace("winpkg") as ns:
            tls = make_ca(self.tmp.name)
            requests = os.path.join(self.tmp.name, "requests.log")
            site = ns.popen([sys.executable, UPDATE_SITE, str(SITE_PORT), tls["cert"], tls["key"], requests],
                            stdout=subprocess.PIPE, text=True)
            self.addCleanup(lambda: (site.kill(), site.wait(), site.stdout.close()))
            self.assertEqual(site.stdout.readline().strip(), "ready")
            env = dict(os.environ, KORVANE_WINE_PREFIX=WINE_PREFIX, SSL_CERT_FILE=tls["ca"],
                       KORVANE_PRODUCT_SITE="updates.korvane.test",
                       KORVANE_UPDATE_INFO_URL=f"https://127.0.0.1:{SITE_PORT}/false/proxy-server-download/params.json")
            for name in ("HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "KORVANE_CONFIG"):
                env.pop(name, None)
            log_path = os.path.join(self.tmp.name, "service.log")
            with open(log_path, "w") as log:
                # The unpacked folder is the working folder, as for a double-click.
                proc = ns.popen([os.path.join(REPO, "scripts", "wine-run.sh"), self.exe, "-port", str(API_PORT)],
                                cwd=self.root, stdout=log, stderr=log, env=env)
            self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
            try:
                page = self.wait_for_page(ns, proc)
                self.assertIn("<title>Korvane Proxy Server</title>", page)
                api = self.curl(ns, f"http://127.0.0.1:{API_PORT}/api/v1/proxy-server")
                self.assertEqual(json.loads(api), {"data": [], "success": True})
                with open(requests) as f:
                    self.assertIn("/false/proxy-server-download/params.json", f.read())
                proc.send_signal(signal.SIGINT)
                self.assertEqual(proc.wait(timeout=20), 0)
            except BaseException:
                with open(log_path) as f:
                    print("the program's output:\n" + f.read(), file=sys.stderr)
                raise
            finally:
                # The prefix's wine server lives on for a moment; it must be gone before the namespace is.
                subprocess.run(ns.command(["wineserver", "-w"]), env=dict(env, WINEPREFIX=WINE_PREFIX), timeout=60,
                               check=False)
            with open(log_path) as f:
                self.assertIn("Running on production mode", f.read())

    @staticmethod
    def curl(ns, url):
        r = ns.run(["curl", "-s", "-S", "--max-time", "10", url], capture_output=True, text=True)
        return r.stdout if r.returncode == 0 else f"curl failed ({r.returncode}): {r.stderr.strip()}"

    def wait_for_page(self, ns, proc):
        # The first start makes the wine prefix (tens of seconds on a busy machine); later ones take seconds.
        deadline = time.monotonic() + 180
        last = ""
        while time.monotonic() < deadline and proc.poll() is None:
            last = self.curl(ns, f"http://127.0.0.1:{API_PORT}/")
            if "<title>" in last:
                return last
            time.sleep(1)
        raise AssertionError(f"the page never answered (exit status {proc.poll()}); last answer: {last!r}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
