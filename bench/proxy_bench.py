#!/usr/bin/env python3
"""Side-by-side bench: this project's proxy beside general-purpose proxies from Debian, on the same work, in
one network-namespace lab, in one run.

    bench/proxy_bench.py [--quick] [--ours NAME=PATH ...] [--rounds N] [--seconds S] [--idle-tunnels N]
                         [--rows r1,r2] [--peers p1,p2] [--output FILE] [--profile DIR] [--keep-logs]

Peers: our build(s), squid (pooling its origin connections, and again with pooling off), tinyproxy, dante,
microsocks, and "no proxy" (the clients straight to the origin). 3proxy has no Debian package. Every proxy
listens on 127.0.0.1 in the lab's host namespace and binds its outgoing connections to a local address of its
own on the link to the bench modem; the bench checks that the modem sees that address and the origin the
modem's public address before it measures a peer.

Rounds interleave: in every round each peer runs all its rows, one peer at a time, the order of the peers
rotating from round to round. The report gives medians over rounds and ratios to the best peer and to no
proxy, with the command, the date, the machine and its load. Extra builds of ours (--ours, repeated) run in
the same rounds, so one run compares them side by side.

Needs root. scripts/install-bench-deps.sh installs the peers and tools; `make bench` calls it.
"""

import argparse
import datetime
import json
import os
import platform
import shlex
import shutil
import signal
import subprocess
import sys
import time

import bench_lab
import peers as peer_kinds
import report as reports
import workloads
from bench_lab import lablib

REPO = bench_lab.REPO_DIR
OUR_BINARIES = ["build/release/korvane", "build/release/src/app/korvane"]
FIRST_PEER_PORT = 30100
FULL = {"rounds": 3, "seconds": 6.0, "idle_tunnels": 10000}
QUICK = {"rounds": 1, "seconds": 2.0, "idle_tunnels": 1000}
TOOLS = ["wrk", "nginx", "dnsmasq", "curl", "gcc", "ss", "getent"]


def log(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", file=sys.stderr, flush=True)


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="one short round and 1,000 idle tunnels")
    parser.add_argument("--ours", action="append", default=[], metavar="NAME=PATH",
                        help="a build of ours to run (repeat to compare builds); default: the release build")
    parser.add_argument("--rounds", type=int)
    parser.add_argument("--seconds", type=float, help="length of every timed row")
    parser.add_argument("--idle-tunnels", type=int)
    parser.add_argument("--rows", help="comma-separated row keys: " + ",".join(r.key for r in workloads.ROWS))
    parser.add_argument("--peers", help="comma-separated peer names to run (ours always runs)")
    parser.add_argument("--output", help="markdown report (default: bench/RESULTS.md, quick: build/bench/RESULTS-quick.md)")
    parser.add_argument("--profile", metavar="DIR", help="perf record each of our builds during the timed rows")
    parser.add_argument("--idle-every-round", action="store_true", help="the idle rows in every round, not the first only")
    parser.add_argument("--keep-logs", action="store_true", help="keep the lab's logs under build/lab/")
    args = parser.parse_args()
    args.idle_limit_note = None
    for key, value in (QUICK if args.quick else FULL).items():
        if getattr(args, key) is None:
            setattr(args, key, value)
    if args.rounds < 1 or args.seconds <= 0 or args.idle_tunnels < 1:
        parser.error("rounds, seconds and idle tunnels must be positive")
    if args.output is None:
        args.output = os.path.join(REPO, "build/bench/RESULTS-quick.md" if args.quick else "bench/RESULTS.md")
    return args


def our_builds(specs):
    if not specs:
        found = next((p for p in OUR_BINARIES if os.path.exists(os.path.join(REPO, p))), None)
        if not found:
            sys.exit(f"no release build of ours at {' or '.join(OUR_BINARIES)}: run `make build` first")
        return [peer_kinds.Korvane("korvane", os.path.join(REPO, found))]
    builds = []
    for spec in specs:
        name, sep, path = spec.partition("=")
        if not sep or not name or not os.path.isfile(path):
            sys.exit(f"--ours {spec}: give NAME=PATH of an existing binary")
        builds.append(peer_kinds.Korvane(name, path))
    if len({b.name for b in builds}) != len(builds):
        sys.exit("--ours names must differ")
    return builds


def compile_loadgen():
    out_dir = os.path.join(REPO, "build", "bench")
    os.makedirs(out_dir, exist_ok=True)
    binary = os.path.join(out_dir, "loadgen")
    source = os.path.join(bench_lab.BENCH_DIR, "loadgen.c")
    subprocess.run(["gcc", "-O2", "-Wall", "-Wextra", "-o", binary, source], check=True)
    return binary


def machine_text():
    model = "unknown processor"
    with open("/proc/cpuinfo", encoding="utf-8") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo", encoding="ascii") as f:
        mem_gib = int(f.readline().split()[1]) / (1 << 20)
    return f"{model}, {os.cpu_count()} cores, {mem_gib:.0f} GiB, Linux {platform.release()}"


def load_text():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def header(args, all_peers, started, load_before, load_after, elapsed):
    command = " ".join(shlex.quote(a) for a in sys.argv)
    lines = ["# Side-by-side bench", "",
             f"- command: `{command}`{' (quick mode)' if args.quick else ''}",
             f"- date: {started.strftime('%Y-%m-%d %H:%M %Z').strip()}, took {elapsed / 60:.1f} min",
             f"- machine: {machine_text()}",
             f"- load average (1, 5, 15 min): {load_before} before, {load_after} after",
             f"- {args.rounds} round(s), {args.seconds:g} s per timed row, {args.idle_tunnels:,} idle tunnels"
             f"{' (' + args.idle_limit_note + ')' if args.idle_limit_note else ''}"
             f"{' in every round' if args.idle_every_round else ' in the first round'}; "
             "the order of the peers rotates each round",
             "- peers:"]
    lines += [f"  - {p.name}: {p.version()}" for p in all_peers]
    lines += ["  - 3proxy: not packaged in Debian 12, not run",
              "",
              "The lab: the clients (wrk, curl, bench/loadgen.c) and the proxies run in the host namespace, the "
              "proxies bind their outgoing connections to an address of their own on the link to a simulated "
              "modem (DNS by dnsmasq, NAT), and the origin is nginx behind it. No proxy: the clients reach the "
              "origin through the other modem, the same path. squid caches DNS answers; the other proxies ask "
              "the modem's DNS for every request by name. A rate row opens a tunnel, sends one request, and "
              "the origin closes after its answer.", ""]
    return "\n".join(lines)


def start_checked(lab, peer):
    peer.start()
    if peer.kind != "none":
        peer_kinds.check_egress(lab, peer)


def run_peer(lab, peer, rows, settings, report, round_index):
    """Runs the peer's rows; False when the peer failed and leaves the run."""
    try:
        start_checked(lab, peer)
        for i, row in enumerate(rows):
            if row.fresh and i > 0:
                peer.stop()
                start_checked(lab, peer)
            waiting = f", TIME_WAIT from {peer.address}: {lab.time_wait_sockets(peer.address)}" \
                if peer.kind != "none" else ""
            log(f"  {peer.name}: {row.key}{waiting}")
            try:
                figures = row.run(lab, settings, peer, round_index)
            except (RuntimeError, ValueError, KeyError, subprocess.TimeoutExpired) as e:
                report.row_failures.append(f"round {round_index + 1}, {peer.name}, {row.key}: {e}")
                log(f"    failed: {e}")
                continue
            report.add(row.key, peer.name, figures)
            log("    " + ", ".join(f"{k} {reports.fmt(v) if isinstance(v, (int, float)) else v}"
                                   for k, v in figures.items()))
            if peer.pid and not lablib.pid_alive(peer.pid):
                raise peer_kinds.PeerError(f"ended during {row.key}: {lab.log_tail(peer.process_name)}")
    except peer_kinds.PeerError as e:
        log(f"  {peer.name}: {e}")
        report.failures[peer.name] = str(e)
        return False
    finally:
        peer.stop()
    return True


def run_rounds(args, lab, all_peers, wanted_rows, settings, report):
    active = list(all_peers)
    for r in range(args.rounds):
        order = active[r % len(active):] + active[:r % len(active)]
        log(f"round {r + 1} of {args.rounds}: {', '.join(p.name for p in order)}")
        for peer in order:
            rows = workloads.rows_for(peer, wanted_rows, r, args.idle_every_round)
            if not run_peer(lab, peer, rows, settings, report, r):
                active.remove(peer)
        if not active:
            return


def interrupt(signum, frame):
    raise KeyboardInterrupt


def remove_lab(lab, keep_logs):
    # A second Ctrl+C must not cut the removal short and leave namespaces and processes behind.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    lab.down(keep_logs=keep_logs)


def main():
    args = parse_args()
    if os.geteuid() != 0:
        sys.exit("the bench needs root: it builds network namespaces")
    missing = [t for t in TOOLS if shutil.which(t) is None]
    wanted_rows = set(args.rows.split(",")) if args.rows else {r.key for r in workloads.ROWS}
    unknown = wanted_rows - {r.key for r in workloads.ROWS}
    if unknown:
        sys.exit(f"unknown rows: {', '.join(sorted(unknown))}")

    ours = our_builds(args.ours)
    others = peer_kinds.general_peers() + [peer_kinds.NoProxy()]
    if args.peers:
        chosen = set(args.peers.split(","))
        others = [p for p in others if p.name in chosen]
    missing += peer_kinds.missing_programs(others)
    if missing:
        sys.exit(f"missing: {', '.join(missing)}; scripts/install-bench-deps.sh installs them")
    all_peers = ours + others
    rows = [r for r in workloads.ROWS if r.key in wanted_rows]

    # Ctrl+C and a plain kill both end the run through the same clean-up.
    signal.signal(signal.SIGTERM, interrupt)
    started, load_before, clock = datetime.datetime.now().astimezone(), load_text(), time.monotonic()
    loadgen = compile_loadgen()
    lab = bench_lab.BenchLab(f"kvb{os.getpid() % 100000}", local_addresses=len(all_peers))
    report = reports.Report(all_peers, rows)
    try:
        log(f"bringing up the lab {lab.prefix}")
        lab.up()
        if args.idle_tunnels > lab.tunnel_capacity():
            args.idle_limit_note = (f"{args.idle_tunnels:,} idle tunnels asked; a process may open {lab.open_files:,} "
                                    f"files here, so {lab.tunnel_capacity():,}")
            log(args.idle_limit_note)
            args.idle_tunnels = lab.tunnel_capacity()
        settings = workloads.Settings(seconds=args.seconds, idle_tunnels=args.idle_tunnels, loadgen=loadgen,
                                      workdir=lab.dir, profile_dir=args.profile)
        for k, peer in enumerate(all_peers):
            peer.setup(lab, lab.local_address(k), FIRST_PEER_PORT + k)
        run_rounds(args, lab, all_peers, wanted_rows, settings, report)
    except KeyboardInterrupt:
        log("interrupted: removing the lab")
        remove_lab(lab, args.keep_logs)
        sys.exit(130)
    except BaseException:
        remove_lab(lab, keep_logs=True)
        log(f"the lab's logs stay in {lablib.state_dir(lab.prefix)}")
        raise
    remove_lab(lab, args.keep_logs)

    text = report.markdown(header(args, all_peers, started, load_before, load_text(), time.monotonic() - clock))
    os.makedirs(os.path.dirname(os.path.abspath(args.output)), exist_ok=True)
    with open(args.output, "w", encoding="utf-8") as f:
        f.write(text)
    raw = os.path.join(REPO, "build", "bench", "last-run.json")
    with open(raw, "w", encoding="utf-8") as f:
        json.dump({"results": report.results, "failures": report.failures, "row_failures": report.row_failures},
                  f, indent=1)
    print(report.summary())
    log(f"wrote {args.output} (raw figures: {raw}) in {(time.monotonic() - clock) / 60:.1f} min")


if __name__ == "__main__":
    main()
