"""Waiting for a started program to serve before signalling it."""
import time


def wait_until_serving(proc, timeout=60):
    """Reads the program's log (its stderr, a text pipe) up to the API server's first line, which comes after
    the signal handling is set up: a signal sent earlier would end the program by the default action,
    whatever the machine's load. Returns the lines read."""
    seen = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        line = proc.stderr.readline()
        if not line:
            break
        seen.append(line)
        if "API server" in line:
            return "".join(seen)
    raise AssertionError("the program never started its API server; its log: " + "".join(seen))
