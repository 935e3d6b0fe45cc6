"""What the end-to-end tests share: the lab library, the service binary, waiting, and the environment
the service runs with in a lab."""
import os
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
