"""The command line as a user meets it: the built program run as a subprocess."""
import os
import re
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from netns import Namespace, require_netns  # noqa: E402
from serving import wait_until_serving  # noqa: E402

BINARY = os.environ["KORVANE_BIN"]
BANNER = "Welcome to Korvane Proxy Server\nRunning on development mode\n"
LISTING = (
    "  -config string\n    \tconfiguration file (TOML); KORVANE_CONFIG names one when this is not given\n"
    "  -port uint\n    \tAPI/UI port (default 9876)\n"
)
USAGE = f"Usage of {BINARY}:\n" + LISTING


def run(*args, env=None):
    environment = {k: v for k, v in os.environ.items() if k != "KORVANE_CONFIG"}
    environment.update(env or {})
    return subprocess.run([BINARY, *args], capture_output=True, text=True, timeout=20, env=environment)


def config_file(test, text):
    """A configuration file in a folder of the test's own, removed after the test."""
    folder = tempfile.TemporaryDirectory(prefix="korvane-cli-")
    test.addCleanup(folder.cleanup)
    path = os.path.join(folder.name, "korvane.toml")
    with open(path, "w") as f:
        f.write(text)
    return path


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
            (["-port", "8000", "-config"], "flag needs an argument: -config"),
            (["---port=1"], "bad flag syntax: ---port=1"),
        ]
        for args, complaint in cases:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (2, "", complaint + "\n" + USAGE))


class ConfigurationFile(unittest.TestCase):
    """A configuration file with a fault stops the start before anything is printed or opened."""

    BAD_FILES = [
        ("[proxy]\nalow = []\n", ":2: proxy.alow: unknown key; expected one of allow, users, state_file, port"),
        ("[api]\ntoken = 5\n",
         ":2: api.token: found an integer; expected a token of visible ASCII characters, without blanks"),
        ("[proxy]\nallow = [\"192.168.1.0/33\"]\n",
         ':2: proxy.allow[0]: "192.168.1.0/33" is not a network; expected a client network such as '
         '"192.168.1.0/24" or "2001:db8::/32" (an address, optionally with a prefix length of 0-32 for IPv4 or '
         "0-128 for IPv6)"),
        ("[[proxy.port]]\nport = 65536\n",
         ":2: proxy.port[0].port: 65536 is out of range; expected a port number from 1 to 65535"),
        ("[[proxy.port]]\nport = 10001\n[[proxy.port]]\nport = 10001\n",
         ":4: proxy.port[1].port: 10001 is given twice (first at line 2); expected each port once"),
    ]

    def test_a_bad_file_named_by_the_option_or_the_environment_ends_with_status_2(self):
        for text, message in self.BAD_FILES:
            path = config_file(self, text)
            for args, env in ((["-config", path], None), (["-port=8000"], {"KORVANE_CONFIG": path})):
                with self.subTest(text=text, args=args):
                    r = run(*args, env=env)
                    self.assertEqual((r.returncode, r.stdout, r.stderr), (2, "", path + message + "\n"))

    def test_a_file_that_cannot_be_read_ends_with_status_2(self):
        r = run("-config", "/nonexistent/korvane.toml")
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (2, "", "cannot read configuration file /nonexistent/korvane.toml: No such file or directory\n"))

    def test_the_option_wins_over_the_environment_and_help_reads_no_file(self):
        bad = config_file(self, "[proxi]\n")
        r = run("-config=/nonexistent/a.toml", env={"KORVANE_CONFIG": bad})
        self.assertEqual(r.returncode, 2)
        self.assertIn("/nonexistent/a.toml", r.stderr)
        r = run("help", env={"KORVANE_CONFIG": bad})
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, BANNER, LISTING))


@require_netns
class ProgramThatRuns(unittest.TestCase):
    """Runs inside an empty namespace so that nothing the program does can leave loopback."""

    def start(self, ns, *args):
        proc = ns.popen([BINARY, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def assert_runs_until(self, proc, sig):
        head = wait_until_serving(proc)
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
                wait_until_serving(proc)
                proc.send_signal(sig)
                proc.communicate(timeout=5)
                self.assertEqual(proc.returncode, 0)

    def test_hangup_rereads_the_file_and_a_bad_one_leaves_the_program_running(self):
        path = config_file(self, "[proxy]\nusers = { alice = \"one\" }\n")
        with Namespace("cli") as ns:
            proc = self.start(ns, "-config", path)
            wait_until_serving(proc)

            def hangup_and_read_log():
                """The reload's log line, without its date and time; other lines may come between."""
                proc.send_signal(signal.SIGHUP)
                for _ in range(100):
                    line = proc.stderr.readline()
                    if not line or "configuration" in line:
                        break
                self.assertIsNone(proc.poll(), "the program ended on SIGHUP")
                return line.split(" ", 2)[2]

            with open(path, "w") as f:
                f.write("[proxy]\nusers = { alice = \"two\" }\n")
            self.assertEqual(hangup_and_read_log(), f"configuration reloaded from {path}\n")
            with open(path, "w") as f:
                f.write("[proxy]\nusers = { alice = 2 }\n")
            self.assertEqual(hangup_and_read_log(),
                             f"configuration not reloaded, the running one stays: {path}:2: proxy.users.alice: "
                             "found an integer; expected the user's password, a string of 1 to 255 bytes\n")
            proc.send_signal(signal.SIGTERM)
            proc.communicate(timeout=10)
            self.assertEqual(proc.returncode, 0)

    def test_log_lines_carry_date_and_time(self):
        with Namespace("cli") as ns:
            _, err = self.assert_runs_until(self.start(ns), signal.SIGTERM)
            for line in err.splitlines():
                self.assertRegex(line, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")


if __name__ == "__main__":
    unittest.main(verbosity=2)
