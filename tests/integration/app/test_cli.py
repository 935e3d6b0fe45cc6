"""The command line as a user meets it: the built program run as a subprocess."""
import os
import re
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from netns import Namespace, require_netns  # noqa: E402

BINARY = os.environ["KORVANE_BIN"]
BANNER = "Welcome to Korvane Proxy Server\nRunning on development mode\n"
LISTING = "  -port uint\n    \tAPI/UI port (default 9876)\n"
USAGE = f"Usage of {BINARY}:\n" + LISTING


def run(*args):
    return subprocess.run([BINARY, *args], capture_output=True, text=True, timeout=20)


class ArgumentsThatEndAtOnce(unittest.TestCase):
    def test_help_as_first_argument_prints_banner_then_listing(self):
        r = run("help")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, BANNER, LISTING))

    def test_help_options_print_usage_before_the_banner(self):
        for arg in ("-h", "-help", "--help", "--h"):
            with self.subTest(arg=arg):
                r = run(arg)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", USAGE))

    def test_bad_options_complain_with_status_2(self):
        cases = [
            (["-x"], "flag provided but not defined: -x"),
            (["--verbose=1"], "flag provided but not defined: -verbose"),
            (["-port", "abc"], 'invalid value "abc" for flag -port: parse error'),
            (["-port=-1"], 'invalid value "-1" for flag -port: parse error'),
            (["-port=99999999999999999999"], 'invalid value "99999999999999999999" for flag -port: value out of range'),
            (["-port"], "flag needs an argument: -port"),
            (["---port=1"], "bad flag syntax: ---port=1"),
        ]
        for args, complaint in cases:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (2, "", complaint + "\n" + USAGE))


@require_netns
class ProgramThatRuns(unittest.TestCase):
    """Runs inside an empty namespace so that nothing the program does can leave loopback."""

    def start(self, ns, *args):
        proc = ns.popen([BINARY, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def wait_until_serving(self, proc):
        """Reads the log up to the API server's first line, which comes after the signal handling is set
        up: a signal sent earlier would end the program by the default action, whatever the machine's load."""
        seen = []
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            line = proc.stderr.readline()
            if not line:
                break
            seen.append(line)
            if "API server" in line:
                return "".join(seen)
        self.fail("the program never started its API server; its log: " + "".join(seen))

    def assert_runs_until(self, proc, sig):
        head = self.wait_until_serving(proc)
        self.assertIsNone(proc.poll(), "the program ended by itself")
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=10)
        self.assertEqual(proc.returncode, 0, err)
        return out, head + err

    def test_help_after_other_arguments_is_not_honoured(self):
        with Namespace("cli") as ns:
            out, err = self.assert_runs_until(self.start(ns, "-port", "8000", "help"), signal.SIGTERM)
            self.assertEqual(out, BANNER)
            self.assertNotIn("API/UI port", err)

    def test_option_forms_are_accepted(self):
        for args in (["-port=8001"], ["--port", "8002"], ["-port", "0x1F41"], ["-port", "70000"], ["extra", "words"]):
            with self.subTest(args=args), Namespace("cli") as ns:
                out, _ = self.assert_runs_until(self.start(ns, *args), signal.SIGINT)
                self.assertEqual(out, BANNER)

    def test_signals_end_the_program_at_once_with_status_0(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig=sig), Namespace("cli") as ns:
                proc = self.start(ns)
                self.wait_until_serving(proc)
                proc.send_signal(sig)
                proc.communicate(timeout=5)
                self.assertEqual(proc.returncode, 0)

    def test_log_lines_carry_date_and_time(self):
        with Namespace("cli") as ns:
            _, err = self.assert_runs_until(self.start(ns), signal.SIGTERM)
            for line in err.splitlines():
                self.assertRegex(line, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")


if __name__ == "__main__":
    unittest.main(verbosity=2)
