"""What the end-to-end tests share: the lab library, the service binary, waiting, and the environment
the service runs with in a lab."""
import json
import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(REPO, "lab"))
import lablib  # noqa: E402

BINARY = os.environ.get("KORVANE_BIN", "")
API = "http://127.0.0.1:9876"
# The lab's namespaces start programs faster with Debian's interpreter than with a version manager's shim.
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


def wait_for(what, probe, timeout=60.0, interval=0.5):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = probe()
        if last:
            return last
        time.sleep(interval)
    raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}; last seen: {last!r}")


def skip_without_lab():
    """Skips the test where the lab cannot run, except under CI, where that fails it."""
    try:
        lablib.check_prerequisites()
    except lablib.LabUnavailable as e:
        if os.environ.get("CI"):
            raise
        raise unittest.SkipTest(str(e))


def service_env(status, **extra):
    """The service's environment in the lab of `status`: its CA, echo service and fallback resolver, no
    proxy."""
    env = dict(os.environ, SSL_CERT_FILE=status["ca_cert"],
               KORVANE_PUBLIC_IP_ECHO_URL=status["services"]["echo_url"],
               KORVANE_FALLBACK_DNS=status["services"]["fallback_dns"], **extra)
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "all_proxy"):
        env.pop(name, None)
    return env


class InHost:
    """Clients of a test class whose service runs in the lab namespace `cls.host` and logs to
    `cls.log_path`; every client runs in that namespace too."""

    @classmethod
    def in_host(cls, argv, timeout=60):
        return subprocess.run(lablib.in_ns(cls.host, argv), capture_output=True, text=True, timeout=timeout)

    @classmethod
    def curl(cls, *args, max_time=30):
        r = cls.in_host(["curl", "-s", "-S", "--max-time", str(max_time), *args])
        return r.stdout if r.returncode == 0 else f"curl failed ({r.returncode}): {r.stderr.strip()}"

    @classmethod
    def api(cls, path, method="GET", body=None):
        """The API's JSON answer, or {"raw": what came instead}."""
        args = ["-X", method]
        if body is not None:
            args += ["-H", "Content-Type: application/json", "-d", json.dumps(body)]
        out = cls.curl(*args, API + path)
        try:
            return json.loads(out)
        except ValueError:
            return {"raw": out}

    @classmethod
    def start_service(cls, *args):
        """Starts the service in the host namespace with `args`, its output in `cls.log_path`."""
        with open(cls.log_path, "w") as log:
            cls.service = subprocess.Popen(lablib.in_ns(cls.host, [BINARY, *args]), stdout=log, stderr=log,
                                           env=service_env(cls.status))

    @classmethod
    def stop_service(cls):
        """Kills the service if it was started and still runs: no test here needs its orderly end."""
        service = getattr(cls, "service", None)
        if service and service.poll() is None:
            service.kill()
            service.wait()

    @classmethod
    def service_log(cls):
        with open(cls.log_path) as f:
            return f.read()
