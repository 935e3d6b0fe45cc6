"""The bench's rows: each runs one kind of load against one peer for a bounded time and returns its
figures. HTTP keep-alive load comes from wrk; new tunnels, bulk transfer and idle tunnels from loadgen.c.

CPU is the peer's own: user plus system time of its process tree, read from /proc before and after the
load. Memory is the proportional set size (Pss) of that tree, so pages its processes share count once.
"""

import dataclasses
import json
import os
import re
import subprocess
import time

import bench_lab

CLIENTS = 50          # keep-alive clients of the HTTP rows, and tunnels opened at once in the rate rows
IDLE_OPEN_AT_ONCE = 200
IDLE_OPEN_SECONDS = 180
IDLE_SETTLE_SECONDS = 2
CLK_TCK = os.sysconf("SC_CLK_TCK")


@dataclasses.dataclass
class Settings:
    seconds: float        # length of every timed row
    idle_tunnels: int
    loadgen: str          # path of the compiled loadgen
    workdir: str
    profile_dir: str = None


@dataclasses.dataclass(frozen=True)
class Row:
    key: str
    title: str
    protocol: str          # peers that serve it ("http" or "socks5")
    baseline: bool         # whether the no-proxy clients run it too
    run: object            # run(lab, settings, peer, round index) -> dict of figures, "value" the main one
    fresh: bool = False    # runs on a newly started peer, so what earlier rows left in its memory does not count
    first_round_only: bool = False


# ---- process figures -------------------------------------------------------------------------------

def proc_stat(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            return f.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):
        return None


def tree_pids(root):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            fields = proc_stat(entry)
            if fields:
                children.setdefault(int(fields[1]), []).append(int(entry))
    pids, todo = [], [root]
    while todo:
        pid = todo.pop()
        pids.append(pid)
        todo += children.get(pid, [])
    return pids


def tree_cpu_seconds(root):
    """User and system time of root and its live descendants, plus what root's ended children used."""
    ticks = 0
    for pid in tree_pids(root):
        fields = proc_stat(pid)
        if fields:
            ticks += int(fields[11]) + int(fields[12])
            if pid == root:
                ticks += int(fields[13]) + int(fields[14])
    return ticks / CLK_TCK


def tree_pss_kib(root):
    total = 0
    for pid in tree_pids(root):
        try:
            with open(f"/proc/{pid}/smaps_rollup", encoding="ascii") as f:
                total += sum(int(line.split()[1]) for line in f if line.startswith("Pss:"))
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


class PeerCPU:
    """CPU seconds a peer's processes spend between construction and `seconds()`; None for no proxy."""

    def __init__(self, peer):
        self.pid = peer.pid
        self.start = tree_cpu_seconds(self.pid) if self.pid else None

    def seconds(self):
        return tree_cpu_seconds(self.pid) - self.start if self.pid else None


class Profile:
    """perf record of one of our builds during a timed row, when the bench was asked for profiles."""

    def __init__(self, settings, peer, row_key, round_index):
        self.proc = None
        if not settings.profile_dir or peer.kind != "ours":
            return
        os.makedirs(settings.profile_dir, exist_ok=True)
        name = re.sub(r"[^A-Za-z0-9_.-]", "_", f"{peer.name}-{row_key}-r{round_index + 1}.data")
        self.proc = subprocess.Popen(
            # The software clock: in a VM without hardware counters the default event records next to nothing.
            ["perf", "record", "-q", "-e", "cpu-clock", "-F", "2000", "-g", "-p", str(peer.pid),
             "-o", os.path.join(settings.profile_dir, name), "--", "sleep", str(settings.seconds)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def __enter__(self):
        return self

    def __exit__(self, failed, *_):
        if not self.proc:
            return
        if failed:
            self.proc.kill()
        try:
            self.proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


# ---- wrk: HTTP keep-alive ---------------------------------------------------------------------------

DURATION_UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3}


def wrk_milliseconds(text):
    match = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text)
    return float(match.group(1)) * DURATION_UNITS[match.group(2)]


def parse_wrk(out):
    figures = {}
    if m := re.search(r"Requests/sec:\s+([\d.]+)", out):
        figures["value"] = float(m.group(1))
    if m := re.search(r"(\d+) requests in", out):
        figures["requests"] = int(m.group(1))
    for pct, key in (("50", "p50_ms"), ("99", "p99_ms")):
        if m := re.search(rf"^\s+{pct}%\s+(\S+)", out, re.MULTILINE):
            figures[key] = wrk_milliseconds(m.group(1))
    kinds = {}
    if m := re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out):
        kinds = dict(zip(("connect", "read", "write", "timeout"), (int(g) for g in m.groups())))
    if m := re.search(r"Non-2xx or 3xx responses: (\d+)", out):
        kinds["non-2xx"] = int(m.group(1))
    # wrk counts a connection the proxy closes after a response as a read error and opens a new one; a
    # proxy without client keep-alive (tinyproxy) shows one per request. Those are listed, not counted.
    figures["errors"] = sum(v for k, v in kinds.items() if k != "read")
    figures["error_kinds"] = {k: v for k, v in kinds.items() if v}
    return figures


def wrk_proxy_script(host):
    """wrk has no proxy setting: it talks to the proxy and sends the absolute form a proxy expects, each
    request to the next of the origin's ports."""
    ports = ", ".join(str(p) for p in bench_lab.ORIGIN_PORTS)
    return f"""local ports = {{{ports}}}
local next_port = 0
request = function()
  next_port = next_port % #ports + 1
  local authority = "{host}:" .. ports[next_port]
  return wrk.format("GET", "http://" .. authority .. "/small", {{["Host"] = authority}})
end
"""


def http_row(host):
    def run(lab, settings, peer, round_index):
        argv = ["wrk", "-t", "2", "-c", str(CLIENTS), "-d", f"{settings.seconds:g}s", "--timeout", "5s", "--latency"]
        if peer.kind != "none":
            script = os.path.join(settings.workdir, f"wrk-{re.sub(r'[^a-z0-9]', '_', host)}.lua")
            with open(script, "w", encoding="ascii") as f:
                f.write(wrk_proxy_script(host))
            argv += ["-s", script, f"http://127.0.0.1:{peer.port}/"]
        else:
            # Straight to the origin the clients keep their connections, so one port serves.
            argv.append(f"http://{host}:{bench_lab.ORIGIN_PORT}/small")
        cpu = PeerCPU(peer)
        with Profile(settings, peer, f"http_{host}", round_index):
            out = lab.run("host", argv, timeout=settings.seconds + 60, check=False)
            used = cpu.seconds()
        figures = parse_wrk(out.stdout)
        if "value" not in figures:
            raise RuntimeError(f"wrk gave no rate: {out.stdout[-500:]} {out.stderr[-500:]}")
        if used is not None and figures.get("requests"):
            figures["cpu_us_per_req"] = used / figures["requests"] * 1e6
        return figures
    return run


# ---- loadgen: new tunnels, bulk, idle ----------------------------------------------------------------

def loadgen_argv(settings, peer, mode, via):
    argv = [settings.loadgen, mode, "--via", via if peer.kind != "none" else "direct",
            "--target", f"{bench_lab.ORIGIN}:{bench_lab.ORIGIN_PORT}", "--host", f"{bench_lab.ORIGIN}:{bench_lab.ORIGIN_PORT}"]
    if peer.kind != "none":
        argv += ["--proxy", f"127.0.0.1:{peer.port}"]
    return argv


def loadgen_json(out):
    for line in out.stdout.splitlines():
        if line.startswith("{"):
            return json.loads(line)
    raise RuntimeError(f"loadgen gave no result: {out.stderr.strip()[-500:]}")


def failures(result):
    return sum(result.get("failures", {}).values())


def bulk_row(via):
    def run(lab, settings, peer, round_index):
        argv = loadgen_argv(settings, peer, "bulk", via) + ["--path", "/large", "--duration", f"{settings.seconds:g}"]
        cpu = PeerCPU(peer)
        with Profile(settings, peer, f"{via}_bulk", round_index):
            result = loadgen_json(lab.run("host", argv, timeout=settings.seconds + 60, check=False))
            used = cpu.seconds()
        figures = {"value": result["mb_per_second"], "errors": failures(result), "bytes": result["bytes"]}
        if used is not None and result["bytes"]:
            figures["cpu_s_per_gb"] = used / (result["bytes"] / 1e9)
        return figures
    return run


def rate_row(via):
    def run(lab, settings, peer, round_index):
        argv = loadgen_argv(settings, peer, "rate", via) + [
            "--path", "/small", "--concurrency", str(CLIENTS), "--duration", f"{settings.seconds:g}", "--close", "server"]
        cpu = PeerCPU(peer)
        with Profile(settings, peer, f"{via}_rate", round_index):
            result = loadgen_json(lab.run("host", argv, timeout=settings.seconds + 60, check=False))
            used = cpu.seconds()
        figures = {"value": result["per_second"], "p50_ms": result["p50_ms"], "p99_ms": result["p99_ms"],
                   "errors": failures(result), "error_kinds": {k: v for k, v in result["failures"].items() if v}}
        if used is not None and result["completed"]:
            figures["cpu_us_per_conn"] = used / result["completed"] * 1e6
        return figures
    return run


def idle_row(via):
    def run(lab, settings, peer, round_index):
        argv = loadgen_argv(settings, peer, "idle", via) + [
            "--path", "/small", "--count", str(settings.idle_tunnels), "--concurrency", str(IDLE_OPEN_AT_ONCE),
            "--duration", str(IDLE_OPEN_SECONDS)]
        time.sleep(IDLE_SETTLE_SECONDS)
        before = tree_pss_kib(peer.pid)
        proc = subprocess.Popen(lab.argv_in("host", argv), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        try:
            opened = json.loads(proc.stdout.readline() or "{}")
            if "open" not in opened:
                raise RuntimeError(f"loadgen idle gave no result: {proc.stderr.read()[-500:]}")
            time.sleep(IDLE_SETTLE_SECONDS)
            held = tree_pss_kib(peer.pid)
            proc.stdin.close()
            kept = json.loads(proc.stdout.readline() or "{}")
            proc.wait(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        figures = {"value": opened["open"], "open": opened["open"], "errors": failures(opened),
                   "open_seconds": opened["seconds"], "still_open": kept.get("still_open"),
                   "pss_before_kib": before, "pss_held_kib": held}
        if opened["open"]:
            figures["kib_per_tunnel"] = (held - before) / opened["open"]
        return figures
    return run


ROWS = [
    Row("http_ip", f"HTTP forward, {CLIENTS} keep-alive clients, literal IP", "http", True, http_row(bench_lab.ORIGIN)),
    Row("http_name", f"HTTP forward, {CLIENTS} keep-alive clients, by host name", "http", True,
        http_row(bench_lab.ORIGIN_NAME)),
    Row("connect_bulk", "CONNECT bulk, one tunnel", "http", True, bulk_row("connect")),
    Row("socks_bulk", "SOCKS5 bulk, one tunnel", "socks5", True, bulk_row("socks5")),
    Row("connect_rate", f"new CONNECT tunnels, {CLIENTS} at once, one request each", "http", True, rate_row("connect")),
    Row("socks_rate", f"new SOCKS5 tunnels, {CLIENTS} at once, one request each", "socks5", True, rate_row("socks5")),
    # Memory per idle tunnel varies by a few percent between rounds, while opening thousands of tunnels
    # takes half of a full run's time: the idle rows run in the first round unless asked otherwise.
    Row("idle_connect", "idle CONNECT tunnels held", "http", False, idle_row("connect"), fresh=True,
        first_round_only=True),
    Row("idle_socks", "idle SOCKS5 tunnels held", "socks5", False, idle_row("socks5"), fresh=True,
        first_round_only=True),
]


def rows_for(peer, wanted, round_index, every_round):
    return [r for r in ROWS if r.key in wanted and peer.serves(r.protocol) and (peer.kind != "none" or r.baseline)
            and (round_index == 0 or every_round or not r.first_round_only)]
