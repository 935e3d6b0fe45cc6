#!/usr/bin/env python3
"""Soak and fault bench: the release build in the bench's network-namespace lab (bench/bench_lab.py), under
load and under faults, in one run.

    bench/soak.py [--quick] [--binary PATH] [--output FILE] [--keep-logs]

Load, all through the port of the bench modem: idle tunnels held at once (10,000; quick 1,000), then short
HTTP requests from wrk (1,000,000; quick 20,000), then SOCKS5 UDP bursts. Faults, in the same run: the
other modem's link pulled and restored while tunnels through both modems are open, the bench modem's DNS
silent, the public-address echo hanging. Throughout, a probe sends one request on a new connection five
times a second; its p99 latency is given per step. The service's descriptors and resident memory are
read at every step and again after everything has closed.

Writes a "## Soak" section into bench/RESULTS.md (quick: build/bench/SOAK-quick.md). Needs root.
"""

import argparse
import datetime
import json
import os
import shlex
import signal
import subprocess
import sys
import threading
import time

import bench_lab
import peers as peer_kinds
import proxy_bench
import workloads
from bench_lab import lablib

REPO = bench_lab.REPO_DIR
CLIENTS = os.path.join(bench_lab.BENCH_DIR, "soak_clients.py")
FULL = {"idle_tunnels": 10000, "requests": 1_000_000, "http_seconds": 780, "udp_associations": 50,
        "udp_datagrams": 1000, "udp_spray": 2000, "echo_hang_seconds": 75}
QUICK = {"idle_tunnels": 1000, "requests": 20_000, "http_seconds": 120, "udp_associations": 10,
         "udp_datagrams": 200, "udp_spray": 300, "echo_hang_seconds": 15}
API_PORT = 30100
ORIGIN_URL = f"http://{bench_lab.ORIGIN}:{bench_lab.ORIGIN_PORT}/small"
BY_NAME_URL = f"http://{bench_lab.ORIGIN_NAME}:{bench_lab.ORIGIN_PORT}/small"
LIVE_TUNNELS = 4
SETTLE_SECONDS = 5
RECOVERY_SECONDS = 120
DNS_FAILURE_SECONDS = 60
WRK_ROUND_SECONDS = 20


def log(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", file=sys.stderr, flush=True)


# ---- the service's figures ---------------------------------------------------------------------------

def descriptors(pid):
    return sum(len(os.listdir(f"/proc/{p}/fd")) for p in workloads.tree_pids(pid) if os.path.isdir(f"/proc/{p}/fd"))


def rss_mib(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


class Sampler:
    """Descriptors and RSS of the service twice a second; the peak of each since the last `peak()`."""

    def __init__(self, pid):
        self.pid, self.stop, self.lock = pid, threading.Event(), threading.Lock()
        self.max_fds, self.max_rss = 0, 0.0
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.wait(0.5):
            try:
                fds, rss = descriptors(self.pid), rss_mib(self.pid)
            except (FileNotFoundError, ProcessLookupError):
                return
            with self.lock:
                self.max_fds, self.max_rss = max(self.max_fds, fds), max(self.max_rss, rss)

    def peak(self):
        with self.lock:
            figures = (self.max_fds, self.max_rss)
            self.max_fds, self.max_rss = 0, 0.0
        return figures


class Probe:
    """soak_clients.py probe in the host namespace; its lines are read into a list of samples."""

    def __init__(self, lab, port):
        argv = lab.argv_in("host", [sys.executable, CLIENTS, "probe", "--proxy", f"127.0.0.1:{port}",
                                    "--url", ORIGIN_URL, "--timeout", "10"])
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.samples, self.lock = [], threading.Lock()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.samples.append(json.loads(line))

    def window(self, since, until):
        with self.lock:
            chosen = [s for s in self.samples if since <= s["t"] < until]
        ok = sorted(s["ms"] for s in chosen if s["status"] == 200)
        failed = [s.get("error") or f"status {s['status']}" for s in chosen if s["status"] != 200]
        p99 = ok[min(len(ok) - 1, int(len(ok) * 0.99))] if ok else None
        p50 = ok[len(ok) // 2] if ok else None
        return {"probes": len(chosen), "probe_failures": len(failed), "probe_p50_ms": p50, "probe_p99_ms": p99,
                "probe_errors": sorted(set(failed))[:3]}

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


# ---- the run -----------------------------------------------------------------------------------------

class Soak:
    def __init__(self, args, lab, service):
        self.args, self.lab, self.service = args, lab, service
        self.steps, self.faults, self.notes = [], [], []
        self.pid = service.pid
        self.sampler = Sampler(self.pid)
        self.probe = None
        self.port1 = self.port2 = None
        self.step_started = time.time()

    # -- helpers

    def clients(self, *argv, timeout=60):
        out = self.lab.run("host", [sys.executable, CLIENTS, *argv], timeout=timeout, check=False)
        lines = [json.loads(line) for line in out.stdout.splitlines() if line.startswith("{")]
        if not lines:
            raise RuntimeError(f"soak_clients {argv[0]} gave nothing: {out.stderr[-500:]}")
        return lines[-1]

    def fetch(self, port, url=ORIGIN_URL, timeout=10):
        return self.clients("fetch", "--proxy", f"127.0.0.1:{port}", "--url", url, "--timeout", str(timeout),
                            timeout=timeout + 30)

    def clients_proc(self, *argv):
        return subprocess.Popen(self.lab.argv_in("host", [sys.executable, CLIENTS, *argv]), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def api(self, path):
        out = self.lab.run("host", ["curl", "-sS", "--max-time", "10", f"http://127.0.0.1:{API_PORT}{path}"],
                           timeout=20, check=False)
        return json.loads(out.stdout) if out.returncode == 0 and out.stdout.startswith("{") else None

    def record(self, step, **figures):
        """One row: figures of the step, the service's descriptors and RSS now and at their peak during it,
        and the probe's latency over the step."""
        now = time.time()
        peak_fds, peak_rss = self.sampler.peak()
        row = {"step": step, "fds": descriptors(self.pid), "rss_mib": round(rss_mib(self.pid), 1),
               "peak_fds": max(peak_fds, 0), "peak_rss_mib": round(peak_rss, 1), **figures}
        if self.probe:
            row.update(self.probe.window(self.step_started, now))
        self.steps.append(row)
        self.step_started = now
        log(f"{step}: " + ", ".join(f"{k} {v}" for k, v in row.items() if k != "step"))
        if not lablib.pid_alive(self.pid):
            raise RuntimeError(f"the service ended during {step}: {self.lab.log_tail(self.service.process_name)}")

    def wait_for(self, what, predicate, seconds=RECOVERY_SECONDS):
        """Seconds until predicate() holds (None when it does not within `seconds`)."""
        start = time.monotonic()
        while time.monotonic() - start < seconds:
            if predicate():
                return round(time.monotonic() - start, 2)
            time.sleep(0.5)
        log(f"{what}: not within {seconds} s")
        return None

    def ports_by_modem(self):
        """{modem index: port}: each running port asked for the public address the origin sees."""
        listing = self.api("/api/v1/proxy-server") or {}
        publics = {m["public_address"]: m["index"] for m in self.lab.state["modems"]}
        found = {}
        for entry in listing.get("data", []):
            if entry.get("is_running"):
                got = self.fetch(entry["port"], f"http://{bench_lab.ORIGIN}:{bench_lab.ORIGIN_PORT}/ip")
                modem = publics.get(got["body"].strip())
                if got["status"] == 200 and modem:
                    found[modem] = entry["port"]
        return found

    # -- steps

    def start(self):
        ports = {}

        def both_found():
            ports.update(self.ports_by_modem())
            return len(ports) == 2

        self.wait_for("a port per modem", both_found, 60)
        if len(ports) != 2:
            raise RuntimeError(f"ports found per modem: {ports}")
        self.port1, self.port2 = ports[1], ports[2]
        log(f"ports: modem 1 {self.port1}, modem 2 {self.port2}")
        # Warm the service up (first connections, the resolver, the public address) before the start figure.
        for url in (ORIGIN_URL, BY_NAME_URL):
            self.fetch(self.port2, url)
        time.sleep(SETTLE_SECONDS)
        self.probe = Probe(self.lab, self.port2)
        time.sleep(2)
        self.record("start")
        self.start_fds, self.start_rss = self.steps[-1]["fds"], self.steps[-1]["rss_mib"]

    def idle_tunnels_and_link_pull(self):
        argv = [self.args.loadgen, "idle", "--via", "connect", "--proxy", f"127.0.0.1:{self.port2}",
                "--target", f"{bench_lab.ORIGIN}:{bench_lab.ORIGIN_PORT}", "--host",
                f"{bench_lab.ORIGIN}:{bench_lab.ORIGIN_PORT}", "--path", "/small", "--count",
                str(self.args.idle_tunnels), "--concurrency", "200", "--duration", "300"]
        idle = subprocess.Popen(self.lab.argv_in("host", argv), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        live = {}
        try:
            opened = json.loads(idle.stdout.readline() or "{}")
            if "open" not in opened:
                raise RuntimeError(f"loadgen idle gave no result: {idle.stderr.read()[-500:]}")
            for modem, port in ((1, self.port1), (2, self.port2)):
                live[modem] = self.clients_proc("tunnels", "--proxy", f"127.0.0.1:{port}", "--target",
                                                f"{bench_lab.ORIGIN}:{bench_lab.ORIGIN_PORT}", "--count",
                                                str(LIVE_TUNNELS))
                live[modem].opened = json.loads(live[modem].stdout.readline() or "{}")
            time.sleep(SETTLE_SECONDS)
            self.record("idle tunnels held", tunnels=opened["open"], errors=workloads.failures(opened),
                        open_seconds=opened["seconds"])
            self.link_pull(live)
            idle.stdin.close()
            kept = json.loads(idle.stdout.readline() or "{}")
            idle.wait(timeout=120)
        finally:
            for proc in [idle, *live.values()]:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
        self.notes.append(f"idle tunnels still open when the client let go, after the link pull: "
                          f"{kept.get('still_open')} of {opened['open']}")
        self.settle_and_record("idle tunnels closed", still_open=kept.get("still_open"))

    def link_pull(self, live):
        modem1 = lablib.modem_entry(self.lab.state, 1)
        link, host = modem1["host_interface"], lablib.ns_host(self.lab.prefix)
        lablib.ip_batch([f"link set {link} down"], host)
        pulled = time.monotonic()
        time.sleep(3)
        during = self.fetch(self.port1, f"http://{bench_lab.ORIGIN}:{bench_lab.ORIGIN_PORT}/ip", timeout=15)
        listed = any(e.get("port") == self.port1 for e in (self.api("/api/v1/proxy-server") or {}).get("data", []))
        lablib.ip_batch([f"link set {link} up",
                         f"route replace default via {modem1['gateway']} dev {link} metric {modem1['metric']}"], host)
        restored = time.monotonic()
        back = self.wait_for("the pulled modem's port to serve through it again", lambda: self.fetch(
            self.port1, f"http://{bench_lab.ORIGIN}:{bench_lab.ORIGIN_PORT}/ip")["body"].strip()
            == modem1["public_address"])
        checks = {}
        for modem, proc in live.items():
            proc.stdin.write("check\n")
            proc.stdin.flush()
            checks[modem] = json.loads(proc.stdout.readline() or "{}")
            proc.stdin.close()
        self.faults.append({
            "fault": f"modem 1's link ({link}) down for {restored - pulled:.0f} s, then up again",
            "during": f"port {self.port1} still listed: {listed}; a request through it: "
                      f"{describe(during)}",
            "after": f"port {self.port1} served through modem 1 again {back} s after the link came back; "
                     f"tunnels open through the pulled modem before the pull: {checks[1].get('alive')} of "
                     f"{live[1].opened.get('open')} still carried a request {errors_text(checks[1])}; through "
                     f"the other modem: {checks[2].get('alive')} of {live[2].opened.get('open')} "
                     f"{errors_text(checks[2])}"})
        self.record("link pulled and restored", recovery_seconds=back)

    def http_requests(self):
        """wrk in rounds of WRK_ROUND_SECONDS until the requests are done or the time is up: wrk itself
        stops on time only."""
        script = os.path.join(self.lab.dir, "soak-wrk.lua")
        with open(script, "w", encoding="ascii") as f:
            f.write(workloads.wrk_proxy_script(bench_lab.ORIGIN))
        argv = ["wrk", "-t", "2", "-c", "50", "-d", f"{WRK_ROUND_SECONDS}s", "--timeout", "10s", "--latency",
                "-s", script, f"http://127.0.0.1:{self.port2}/"]
        started, done, errors, kinds, p99s = time.monotonic(), 0, 0, {}, []
        while done < self.args.requests and time.monotonic() - started < self.args.http_seconds:
            out = self.lab.run("host", argv, timeout=WRK_ROUND_SECONDS + 120, check=False)
            figures = workloads.parse_wrk(out.stdout)
            if "requests" not in figures:
                raise RuntimeError(f"wrk gave no figures: {out.stdout[-500:]} {out.stderr[-500:]}")
            done += figures["requests"]
            errors += figures["errors"]
            for kind, n in figures["error_kinds"].items():
                kinds[kind] = kinds.get(kind, 0) + n
            p99s.append(figures.get("p99_ms", 0))
        seconds = time.monotonic() - started
        self.record("HTTP requests", requests=done, seconds=round(seconds), req_per_s=round(done / seconds),
                    errors=errors, error_kinds=kinds, wrk_p99_ms=max(p99s))
        self.settle_and_record("HTTP connections closed")

    def udp_bursts(self):
        result = self.clients("udp", "--proxy", f"127.0.0.1:{self.port2}", "--echo",
                              f"{lablib.ECHO_V4}:{self.lab.state['services']['udp_echo_port']}",
                              "--associations", str(self.args.udp_associations), "--datagrams",
                              str(self.args.udp_datagrams), "--spray", str(self.args.udp_spray), timeout=600)
        self.record("UDP bursts", **result)
        self.settle_and_record("UDP associations closed")

    def dns_silent(self):
        ns = lablib.ns_modem(self.lab.prefix, bench_lab.BENCH_MODEM)
        rules = [["-p", "udp", "--dport", "53", "-j", "DROP"], ["-p", "tcp", "--dport", "53", "-j", "DROP"]]
        for rule in rules:
            lablib.run(lablib.in_ns(ns, ["iptables", "-I", "INPUT", *rule]))
        try:
            during = self.fetch(self.port2, BY_NAME_URL, timeout=DNS_FAILURE_SECONDS)
            by_ip = self.fetch(self.port2)
        finally:
            for rule in rules:
                lablib.run(lablib.in_ns(ns, ["iptables", "-D", "INPUT", *rule]))
        back = self.wait_for("requests by name again", lambda: self.fetch(self.port2, BY_NAME_URL)["status"] == 200)
        self.faults.append({
            "fault": "the bench modem's DNS silent (its port 53 drops every query)",
            "during": f"a request by name: {describe(during)}; by address meanwhile: {describe(by_ip)}",
            "after": f"requests by name served again {back} s after the DNS came back"})
        self.record("modem DNS silent and back", recovery_seconds=back)

    def echo_hanging(self):
        before = self.port_state_text()
        lablib.set_echo_mode(self.lab.prefix, "hang")
        hang_end = time.monotonic() + self.args.echo_hang_seconds
        seen = set()
        try:
            while time.monotonic() < hang_end:
                seen.add(self.port_state_text())
                time.sleep(5)
            during = self.fetch(self.port2)
        finally:
            lablib.set_echo_mode(self.lab.prefix, "ip")
        back = self.wait_for("the public address measured again",
                             lambda: self.public_ip(self.port2) == self.lab.public_address, 150)
        self.faults.append({
            "fault": f"the public-address echo hanging (reads the request, never answers) for "
                     f"{self.args.echo_hang_seconds} s",
            "during": f"ports as /api/v1/status listed them before: {before}; during: {'; '.join(sorted(seen))}; "
                      f"a request through the port: "
                      f"{describe(during)}",
            "after": f"the bench port's public address measured again {back} s after the echo answered again "
                     f"(the service measures every 60 s)"})
        self.record("echo hanging and back", recovery_seconds=back)

    def port_states(self):
        """{port: entry} of /api/v1/status, where each port says its measured public address."""
        found, todo = {}, [self.api("/api/v1/status")]
        while todo:
            item = todo.pop()
            if isinstance(item, dict):
                if "port" in item and "public_ip" in item:
                    found[item["port"]] = item
                todo += item.values()
            elif isinstance(item, list):
                todo += item
        return found

    def port_state_text(self):
        return ", ".join(f"{port} running={e.get('is_running')} public_ip={e.get('public_ip')}"
                         for port, e in sorted(self.port_states().items()))

    def public_ip(self, port):
        return self.port_states().get(port, {}).get("public_ip")

    def settle_and_record(self, step, **figures):
        time.sleep(SETTLE_SECONDS)
        self.record(step, **figures)

    def finish(self):
        self.probe.close()
        self.probe = None
        time.sleep(SETTLE_SECONDS)
        self.record("end, everything closed")
        end = self.steps[-1]
        self.notes.append(f"after everything closed: {end['fds']} descriptors (start {self.start_fds}), "
                          f"RSS {end['rss_mib']} MiB (start {self.start_rss} MiB, "
                          f"{end['rss_mib'] - self.start_rss:+.1f} MiB)")
        self.trimmed_rss()

    def trimmed_rss(self):
        """How much of what the service still holds is free heap glibc keeps: gdb asks it to give free
        pages back (malloc_trim) and the RSS is read again."""
        out = subprocess.run(["gdb", "-p", str(self.pid), "-batch", "-ex", "call (int)malloc_trim(0)"],
                             capture_output=True, text=True, timeout=120, check=False)
        if out.returncode != 0:
            self.notes.append(f"gdb could not ask for malloc_trim: {out.stderr.strip()[-200:]}")
            return
        time.sleep(1)
        self.notes.append(f"RSS after glibc gave its free pages back (malloc_trim through gdb): "
                          f"{rss_mib(self.pid):.1f} MiB; what that gave back was free heap the allocator kept, "
                          "not memory the service still used")


def describe(result):
    if result.get("error"):
        return f"failed after {result['seconds']} s ({result['error']})"
    body = " ".join(result["body"].split())[:160]
    return f"status {result['status']} after {result['seconds']} s, body \"{body}\""


def errors_text(check):
    return f"({', '.join(f'{k}: {v}' for k, v in check.get('errors', {}).items())})" if check.get("errors") else ""


# ---- the report --------------------------------------------------------------------------------------

COLUMNS = [("step", "step"), ("fds", "fds"), ("peak_fds", "peak fds"), ("rss_mib", "RSS MiB"),
           ("peak_rss_mib", "peak RSS MiB"), ("probe_p99_ms", "probe p99 ms"), ("probe_failures", "probe failures"),
           ("work", "work"), ("errors", "errors")]
WORK_KEYS = ["tunnels", "open_seconds", "still_open", "requests", "seconds", "req_per_s", "wrk_p99_ms",
             "error_kinds", "associations", "sent", "received", "spray_sent", "echo_after_spray",
             "recovery_seconds"]


def cell(value):
    if value is None:
        return "-"
    if isinstance(value, float):
        return f"{value:,.1f}"
    if isinstance(value, int):
        return f"{value:,}"
    if isinstance(value, dict):
        return ", ".join(f"{k} {v}" for k, v in value.items()) or "0"
    return str(value).replace("|", "/")


def markdown(args, soak, started, load_before, load_after, elapsed, failure):
    command = " ".join(shlex.quote(a) for a in sys.argv)
    lines = ["## Soak", "",
             f"- command: `{'make soak' + (' QUICK=1' if args.quick else '')}`, which ran `{command}`",
             f"- date: {started.strftime('%Y-%m-%d %H:%M %Z').strip()}, took {elapsed / 60:.1f} min",
             f"- service: {os.path.relpath(os.path.abspath(args.binary), REPO)}",
             f"- machine: {proxy_bench.machine_text()}; load average (1, 5, 15 min) {load_before} before, {load_after} after; "
             "the machine is shared with other builds, which ran during the soak",
             f"- load: {args.idle_tunnels:,} idle CONNECT tunnels held at once"
             f"{' (' + args.idle_note + ')' if args.idle_note else ''}, then up to {args.requests:,} HTTP "
             f"requests (wrk, 2 threads, 50 keep-alive clients, at most {args.http_seconds} s), then "
             f"{args.udp_associations} SOCKS5 UDP associations x {args.udp_datagrams} datagrams in bursts of 50 "
             f"and one association to {args.udp_spray:,} destinations; all through the bench modem's port",
             "- probe: a new connection and one request through that port every 0.2 s; p99 over each step",
             ""]
    if failure:
        lines += [f"**The run failed:** {failure}", ""]
    lines += ["| " + " | ".join(title for _, title in COLUMNS) + " |", "|" + " --- |" * len(COLUMNS)]
    for row in soak.steps:
        work = "; ".join(f"{k.replace('_', ' ')} {cell(row[k])}" for k in WORK_KEYS if k in row)
        values = {**row, "work": work}
        lines.append("| " + " | ".join(cell(values.get(key)) for key, _ in COLUMNS) + " |")
    lines += ["", "Faults:", ""]
    for fault in soak.faults:
        lines += [f"- {fault['fault']}.", f"  - during: {fault['during']}", f"  - after: {fault['after']}"]
    if soak.notes:
        lines += [""] + [f"- {note}" for note in soak.notes]
    probe_errors = sorted({e for row in soak.steps for e in row.get("probe_errors", [])})
    if probe_errors:
        lines += ["", "Probe errors seen: " + "; ".join(probe_errors)]
    return "\n".join(lines) + "\n"



def write_section(path, text):
    """Replaces the file's "## Soak" section (up to the next second-level heading) or appends one."""
    old = open(path, encoding="utf-8").read() if os.path.exists(path) else ""
    start = old.find("\n## Soak\n")
    if start < 0:
        new = old.rstrip("\n") + ("\n\n" if old else "") + text
    else:
        end = old.find("\n## ", start + 1)
        new = old[:start + 1] + text + (old[end:] if end >= 0 else "")
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(new)


# ---- main --------------------------------------------------------------------------------------------

def parse_args():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="smaller counts, about two minutes")
    parser.add_argument("--binary", default=os.path.join(REPO, "build/release/korvane"))
    parser.add_argument("--output", help="markdown file (default bench/RESULTS.md, quick build/bench/SOAK-quick.md)")
    parser.add_argument("--keep-logs", action="store_true")
    args = parser.parse_args()
    args.idle_note = None
    for key, value in (QUICK if args.quick else FULL).items():
        setattr(args, key, value)
    if args.output is None:
        args.output = os.path.join(REPO, "build/bench/SOAK-quick.md" if args.quick else "bench/RESULTS.md")
    return args


def interrupt(signum, frame):
    raise KeyboardInterrupt


def main():
    args = parse_args()
    if os.geteuid() != 0:
        sys.exit("the soak needs root: it builds network namespaces")
    if not os.path.isfile(args.binary):
        sys.exit(f"no service at {args.binary}: run `make build` first")
    signal.signal(signal.SIGTERM, interrupt)
    started, clock = datetime.datetime.now().astimezone(), time.monotonic()
    load_before = " ".join(f"{x:.2f}" for x in os.getloadavg())
    args.loadgen = proxy_bench.compile_loadgen()
    lab = bench_lab.BenchLab(f"kvs{os.getpid() % 100000}", local_addresses=1)
    service = peer_kinds.Korvane("korvane", args.binary)
    soak, failure = None, None
    try:
        log(f"bringing up the lab {lab.prefix}")
        lab.up()
        if lab.tunnel_capacity() < args.idle_tunnels:
            args.idle_note = (f"{args.idle_tunnels:,} asked; a process may open {lab.open_files:,} files here "
                              f"(the hard limit), so {lab.tunnel_capacity():,}")
            log(args.idle_note)
            args.idle_tunnels = lab.tunnel_capacity()
        service.setup(lab, lab.local_address(0), API_PORT)
        service.start()
        soak = Soak(args, lab, service)
        steps = [soak.start, soak.idle_tunnels_and_link_pull, soak.http_requests, soak.udp_bursts,
                 soak.dns_silent, soak.echo_hanging, soak.finish]
        for step in steps:
            log(f"-- {step.__name__}")
            step()
    except KeyboardInterrupt:
        failure = "interrupted"
    except (RuntimeError, lablib.LabError, subprocess.TimeoutExpired, peer_kinds.PeerError, ValueError) as e:
        failure = str(e)
        log(f"failed: {e}")
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        if soak and soak.probe:
            soak.probe.close()
        service.stop()
        lab.down(keep_logs=args.keep_logs or failure is not None)
    if soak:
        text = markdown(args, soak, started, load_before, " ".join(f"{x:.2f}" for x in os.getloadavg()),
                        time.monotonic() - clock, failure)
        write_section(args.output, text)
        print(text)
        log(f"wrote {args.output} in {(time.monotonic() - clock) / 60:.1f} min")
    sys.exit(1 if failure else 0)



if __name__ == "__main__":
    main()
