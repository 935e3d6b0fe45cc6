#!/usr/bin/env python3
"""What one forwarded request or one new tunnel costs our proxy, counted over a fixed amount of work, so
that the load of a shared machine blurs the figures as little as it can.

    bench/unit_cost.py [--ours NAME=PATH ...] [--rows r1,r2] [--units N] [--rounds N] [--instructions]
                       [--output FILE]

For every build of ours and every row (`http_ip`, `http_name`: keep-alive clients of the forwarder, each
request a new origin connection; `connect_rate`, `socks_rate`: new tunnels with one request each), the lab of
`proxy_bench.py` runs a warm-up and then exactly N units with loadgen, and reports per unit:

- the proxy's system calls (`perf stat -e raw_syscalls:sys_enter` on its threads) and context switches;
- its user and system CPU time (from /proc), the median over the rounds; builds alternate within a round;
- with --instructions, a second pass with the build under callgrind: user-space instructions and malloc
  calls per unit. They do not depend on the machine's load; kernel instructions are not counted there (the
  VM exposes no hardware counters), the system calls stand in for them.

Needs root (namespaces), perf and, for --instructions, valgrind.
"""

import argparse
import datetime
import glob
import os
import re
import shlex
import signal
import statistics
import subprocess
import sys
import time

import bench_lab
import peers as peer_kinds
import proxy_bench
import workloads
from bench_lab import lablib

ROWS = {  # row: (loadgen --via, target host, whether the row spreads requests over the origin's ports)
    "http_ip": ("http", None, True),
    "http_name": ("http", bench_lab.ORIGIN_NAME, True),
    "connect_rate": ("connect", None, False),
    "socks_rate": ("socks5", None, False),
}
CONCURRENCY = 20
CALLGRIND_CONCURRENCY = 5
CALLGRIND_START_SECONDS = 120
CALLGRIND_ATTEMPTS = 4
# The service's periodic pass over the adapters (every 10 s, with public-address checks over TLS); a dump
# that holds it measured more than the units.
BACKGROUND = ("healthCheckProxyServer", "libssl.so")
# The rotation timer's tick (every 2 s) falls into every window; its inclusive cost is taken off.
TICK = "RotationTimerLoop"
UNIT_SECONDS_LIMIT = 300


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ours", action="append", default=[], metavar="NAME=PATH")
    parser.add_argument("--rows", default=",".join(ROWS))
    parser.add_argument("--units", type=int, default=5000, help="requests or tunnels per measurement")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--instructions", action="store_true", help="also count instructions under callgrind")
    parser.add_argument("--callgrind-units", type=int,
                        help="units per callgrind window (default a fifth of --units); a window longer than the "
                             "service's 10 s pause between adapter passes cannot be clean")
    parser.add_argument("--output", help="also write the markdown table to this file")
    parser.add_argument("--callgrind-dir", default=os.path.join(proxy_bench.REPO, "build", "bench", "callgrind"),
                        help="where the callgrind dumps stay, for callgrind_annotate")
    args = parser.parse_args()
    args.rows = args.rows.split(",")
    if set(args.rows) - set(ROWS) or args.units < 10 or args.rounds < 1:
        parser.error(f"rows are {', '.join(ROWS)}; at least 10 units and one round")
    if args.callgrind_units is None:
        args.callgrind_units = max(10, args.units // 5)
    return args


class Callgrind(peer_kinds.Korvane):
    """Our build under callgrind, its counters zeroed and dumped around the measured work."""

    def __init__(self, build, out_dir):
        super().__init__(build.name, build.binary)
        self.out = os.path.join(out_dir, f"{build.name}.callgrind")

    def argv(self):
        return ["valgrind", "--tool=callgrind", f"--callgrind-out-file={self.out}", "--dump-instr=no"] + super().argv()

    def start(self):
        old = peer_kinds.START_SECONDS
        peer_kinds.START_SECONDS = CALLGRIND_START_SECONDS
        try:
            super().start()
        finally:
            peer_kinds.START_SECONDS = old

    def zero(self):
        subprocess.run(["callgrind_control", "-z", str(self.pid)], capture_output=True, timeout=60, check=True)

    def dump(self):
        before = set(glob.glob(self.out + ".*"))
        subprocess.run(["callgrind_control", "-d", str(self.pid)], capture_output=True, timeout=60, check=True)
        new = sorted(set(glob.glob(self.out + ".*")) - before, key=os.path.getmtime)
        if not new:
            raise RuntimeError("callgrind wrote no dump")
        os.replace(new[-1], f"{self.out}.{self.row}")
        return callgrind_totals(f"{self.out}.{self.row}")


def callgrind_totals(path):
    """(instructions, calls to malloc, whether periodic work ran) of one callgrind dump."""
    names, current, instructions, mallocs, background = {}, None, None, 0, False
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            background = background or any(b in line for b in BACKGROUND)
            if line.startswith(("summary:", "totals:")):
                instructions = int(line.split()[1])
            elif line.startswith("cfn="):
                m = re.match(r"cfn=\((\d+)\)(?: (.*))?", line.rstrip("\n"))
                if m:
                    if m.group(2):
                        names[m.group(1)] = m.group(2)
                    current = names.get(m.group(1))
            elif line.startswith("fn="):
                m = re.match(r"fn=\((\d+)\) (.*)", line.rstrip("\n"))
                if m:
                    names[m.group(1)] = m.group(2)
            elif line.startswith("calls=") and current == "malloc":
                mallocs += int(line[6:].split()[0])
    if instructions is None:
        raise RuntimeError(f"no totals in {path}")
    return instructions - inclusive_cost(path, TICK), mallocs, background


def inclusive_cost(path, function):
    out = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", path],
                         capture_output=True, text=True, timeout=120).stdout
    costs = [int(line.split()[0].replace(",", "")) for line in out.splitlines()
             if function in line and line.strip()[:1].isdigit()]
    return max(costs, default=0)


def thread_cpu(pid):
    """(user, system) seconds of the process's threads."""
    fields = workloads.proc_stat(pid)
    return int(fields[11]) / workloads.CLK_TCK, int(fields[12]) / workloads.CLK_TCK


def loadgen(lab, settings, peer, row, units, concurrency):
    via, host, spread = ROWS[row]
    argv = [settings.loadgen, "rate", "--via", via, "--proxy", f"127.0.0.1:{peer.port}",
            "--target", f"{bench_lab.ORIGIN}:{bench_lab.ORIGIN_PORT}", "--path", "/small",
            "--concurrency", str(concurrency), "--count", str(units), "--duration", str(UNIT_SECONDS_LIMIT)]
    if host:
        argv += ["--host", host]
    if spread:
        argv += ["--ports", str(len(bench_lab.ORIGIN_PORTS))]
    result = workloads.loadgen_json(lab.run("host", argv, timeout=UNIT_SECONDS_LIMIT + 60, check=False))
    if result["completed"] != units or workloads.failures(result):
        raise RuntimeError(f"{peer.name} {row}: {result['completed']} of {units} units, failures {result['failures']}")
    return result


class SyscallCount:
    """perf stat of the proxy's system calls and context switches while the work runs."""

    def __init__(self, pid, out_path):
        self.out = out_path
        self.proc = subprocess.Popen(["perf", "stat", "-x", ",", "-o", out_path, "-e",
                                      "raw_syscalls:sys_enter,context-switches", "-p", str(pid)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)  # perf attaches to every thread before the work begins

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(timeout=30)
        counts = {}
        with open(self.out, encoding="utf-8") as f:
            for line in f:
                parts = line.strip().split(",")
                if len(parts) > 2 and parts[0].isdigit():
                    counts[parts[2]] = int(parts[0])
        return counts.get("raw_syscalls:sys_enter"), counts.get("context-switches")


def measure(lab, settings, peer, row, units):
    loadgen(lab, settings, peer, row, max(10, units // 10), CONCURRENCY)  # warm-up: caches, pools, the resolver
    count = SyscallCount(peer.pid, os.path.join(settings.workdir, f"perf-{peer.name}-{row}.txt"))
    user0, sys0 = thread_cpu(peer.pid)
    try:
        loadgen(lab, settings, peer, row, units, CONCURRENCY)
    finally:
        syscalls, switches = count.stop()
    user1, sys1 = thread_cpu(peer.pid)
    return {"user_us": (user1 - user0) / units * 1e6, "sys_us": (sys1 - sys0) / units * 1e6,
            "syscalls": syscalls / units, "switches": switches / units}


def measure_instructions(lab, settings, peer, row, units):
    """The service's periodic pass over the adapters (public-address checks over TLS) costs millions of
    instructions; a window it fell into is measured again, and the lowest count is kept if none is clean."""
    loadgen(lab, settings, peer, row, max(10, units // 10), CALLGRIND_CONCURRENCY)
    counts = []
    for _ in range(CALLGRIND_ATTEMPTS):
        peer.zero()
        peer.row = row
        loadgen(lab, settings, peer, row, units, CALLGRIND_CONCURRENCY)
        instructions, mallocs, background = peer.dump()
        counts.append((background, instructions, mallocs))
        if not background:
            break
    background, instructions, mallocs = min(counts)
    return {"instructions": instructions / units, "mallocs": mallocs / units, "clean": not background}


def with_peer(lab, peer, work):
    proxy_bench.start_checked(lab, peer)
    try:
        return work()
    finally:
        peer.stop()


def log(text):
    proxy_bench.log(text)


def run(args, lab, builds, settings):
    native = {(b.name, r): [] for b in builds for r in args.rows}
    for round_index in range(args.rounds):
        order = builds[round_index % len(builds):] + builds[:round_index % len(builds)]
        for build in order:
            def rows(build=build):
                for row in args.rows:
                    figures = measure(lab, settings, build, row, args.units)
                    log(f"round {round_index + 1}, {build.name}, {row}: " + ", ".join(f"{k} {v:.1f}" for k, v in figures.items()))
                    native[(build.name, row)].append(figures)
            with_peer(lab, build, rows)
    counted = {}
    if args.instructions:
        units = args.callgrind_units
        for build in builds:
            os.makedirs(args.callgrind_dir, exist_ok=True)
            wrapped = Callgrind(build, args.callgrind_dir)
            wrapped.setup(lab, build.address, build.api_port)

            def rows(wrapped=wrapped):
                for row in args.rows:
                    counted[(wrapped.name, row)] = measure_instructions(lab, settings, wrapped, row, units)
                    log(f"callgrind, {wrapped.name}, {row}: {counted[(wrapped.name, row)]}")
            with_peer(lab, wrapped, rows)
    return native, counted


def table(args, builds, native, counted):
    lines = ["| build | row | user instructions | malloc calls | system calls | context switches | user CPU µs | system CPU µs |",
             "| --- | --- | --- | --- | --- | --- | --- | --- |"]
    for row in args.rows:
        for b in builds:
            figures = native[(b.name, row)]
            median = {k: statistics.median(f[k] for f in figures) for k in figures[0]} if figures else {}
            c = counted.get((b.name, row), {})
            mark = "" if not c or c["clean"] else " (with periodic work)"
            cells = [f"{c['instructions']:,.0f}{mark}" if c else "-", f"{c['mallocs']:.1f}" if c else "-"]
            cells += [f"{median[k]:.1f}" if k in median else "-" for k in ("syscalls", "switches", "user_us", "sys_us")]
            lines.append(f"| {b.name} | {row} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def main():
    args = parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root: it builds network namespaces")
    builds = proxy_bench.our_builds(args.ours)
    started, load_before = datetime.datetime.now().astimezone(), proxy_bench.load_text()
    loadgen_binary = proxy_bench.compile_loadgen()
    lab = bench_lab.BenchLab(f"kvu{os.getpid() % 100000}", local_addresses=len(builds))
    try:
        lab.up()
        settings = workloads.Settings(seconds=0, idle_tunnels=0, loadgen=loadgen_binary, workdir=lab.dir)
        for k, build in enumerate(builds):
            build.setup(lab, lab.local_address(k), proxy_bench.FIRST_PEER_PORT + k)
        native, counted = run(args, lab, builds, settings)
    except BaseException:
        proxy_bench.remove_lab(lab, keep_logs=True)
        raise
    proxy_bench.remove_lab(lab, keep_logs=False)
    command = " ".join(shlex.quote(a) for a in sys.argv)
    text = (f"- command: `{command}`\n- date: {started.strftime('%Y-%m-%d %H:%M %Z').strip()}\n"
            f"- load average: {load_before} before, {proxy_bench.load_text()} after\n"
            f"- {args.units:,} units per measurement ({CONCURRENCY} at once), {args.rounds} round(s); "
            f"callgrind: {args.callgrind_units:,} units, {CALLGRIND_CONCURRENCY} at once; figures per unit\n\n"
            + table(args, builds, native, counted) + "\n")
    print(text)
    if args.output:
        with open(args.output, "w", encoding="utf-8") as f:
            f.write(text)


if __name__ == "__main__":
    main()
