"""A throwaway network namespace with only loopback, for running the service in isolation.

Everything the service would otherwise reach (adapters, gateways, DNS) is absent inside, so a test can
start the real binary without any traffic leaving loopback.
"""
import os
import shutil
import subprocess
import unittest


def have_netns():
    return os.geteuid() == 0 and shutil.which("ip") is not None


def require_netns(test_case_class):
    """Skips a TestCase class with a clear reason where namespaces cannot be made (CI runs as root)."""
    if have_netns():
        return test_case_class
    return unittest.skip("needs root and iproute2 to create a network namespace")(test_case_class)


class Namespace:
    def __init__(self, tag):
        self.name = f"kvt-{tag}-{os.getpid()}"

    def __enter__(self):
        subprocess.run(["ip", "netns", "del", self.name], stderr=subprocess.DEVNULL, check=False)
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        self.run(["ip", "link", "set", "lo", "up"], check=True)
        return self

    def __exit__(self, *exc):
        subprocess.run(["ip", "netns", "del", self.name], check=False)

    def command(self, argv):
        return ["ip", "netns", "exec", self.name, *argv]

    def run(self, argv, **kwargs):
        return subprocess.run(self.command(argv), **kwargs)

    def popen(self, argv, **kwargs):
        return subprocess.Popen(self.command(argv), **kwargs)
