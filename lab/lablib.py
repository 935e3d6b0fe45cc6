#!/usr/bin/env python3
"""The network-namespace lab: simulated modems with DNS and NAT in front of a small internet.

Used as a module by Python tests and lab/modem_sim.py, and as a command line (lab/labctl) by
everything else. lab/README.md describes the layout; `labctl --help` lists the commands.
"""

import argparse
import fcntl
import ipaddress
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dnswire  # noqa: E402

LAB_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(LAB_DIR)

DEFAULT_PREFIX = "kvlab"
DEFAULT_MODEMS = 2
MAX_MODEMS = 19  # modem i starts at 203.0.113.<10*i>; .200 and up are the internet's own addresses
SKIP_EXIT = 77  # "cannot run here": the lab's prerequisites are missing; ctest's SKIP_RETURN_CODE

ECHO_V4 = "203.0.113.250"
ORIGIN_V4 = "203.0.113.251"
FALLBACK_DNS_V4 = "203.0.113.53"
INET_GATEWAY_V4 = "203.0.113.254"
ECHO_V6 = "2001:db8::250"
ORIGIN_V6 = "2001:db8::251"
INET_GATEWAY_V6 = "2001:db8::fe"
FIRST_RESERVED_OCTET = 200  # 203.0.113.200-255 belong to the internet namespace, never to a modem
MANY_RECORDS = 40  # many.lab.test: an answer too big for a 512-byte UDP message

ECHO_MODES = ("ip", "html", "garbage", "hang", "close")
LOCK_WAIT_SECONDS = 120
READY_WAIT_SECONDS = 20
STOP_WAIT_SECONDS = 5
MAX_ROTATE_DELAY = 600

PREFIX_RE = re.compile(r"^[a-z][a-z0-9]{0,11}$")


class LabError(Exception):
    """A lab operation failed; the text says what and why."""


class LabUnavailable(LabError):
    """The machine cannot run the lab (not root, no network namespaces, a tool missing)."""


# ---- names and paths -----------------------------------------------------------------------------

def resolve_prefix(prefix=None):
    prefix = prefix or os.environ.get("LAB_PREFIX") or DEFAULT_PREFIX
    if not PREFIX_RE.match(prefix):
        raise LabError(f"bad lab prefix {prefix!r}: 1-12 lower-case letters and digits, starting with a letter")
    return prefix


def state_root():
    return os.environ.get("LAB_STATE_ROOT") or os.path.join(REPO_DIR, "build", "lab")


def state_dir(prefix):
    return os.path.join(state_root(), prefix)


def ns_host(prefix):
    return f"{prefix}-host"


def ns_inet(prefix):
    return f"{prefix}-inet"


def ns_modem(prefix, i):
    return f"{prefix}-m{i}"


def namespace_of(prefix, where):
    """where: "host", "inet", "m<i>", or a modem index."""
    where = str(where)
    if where == "host":
        return ns_host(prefix)
    if where == "inet":
        return ns_inet(prefix)
    match = re.fullmatch(r"m?(\d+)", where)
    if match:
        return ns_modem(prefix, int(match.group(1)))
    raise LabError(f"unknown place {where!r}: use host, inet or m<i>")


def lab_namespaces(prefix):
    """Every namespace of this prefix that exists now, including those of a half-built lab."""
    pattern = re.compile(rf"^{re.escape(prefix)}-(host|inet|m\d+)$")
    try:
        names = os.listdir("/run/netns")
    except FileNotFoundError:
        return []
    return sorted(n for n in names if pattern.match(n))


# How the modems address their links. "distinct": modem i is 192.168.<10+i>.1 and hands the host
# 192.168.<10+i>.100. "hilink": every modem is 192.168.8.1, as HiLink sticks ship, and modems 1 and 2
# hand the host the same address, 192.168.8.100 (modem i > 2 hands out 192.168.8.<98+i>).
LAYOUTS = ("distinct", "hilink")


def host_address(i, layout="distinct"):
    if layout == "hilink":
        return "192.168.8.100" if i <= 2 else f"192.168.8.{98 + i}"
    return f"192.168.{10 + i}.100"


def gateway_address(i, layout="distinct"):
    if layout == "hilink":
        return "192.168.8.1"
    return f"192.168.{10 + i}.1"


def host_address6(i):
    return f"fd00:0:0:{10 + i}::100"


def gateway_address6(i):
    return f"fd00:0:0:{10 + i}::1"


def whoami_address(i):
    return f"203.0.113.{200 + i}"


def whoami_address6(i):
    return f"2001:db8::{200 + i}"


def public_address(octet):
    return f"203.0.113.{octet}"


def public_address6(octet):
    # The modem's IPv6 public address mirrors the last octet of its IPv4 one, so both rotate together.
    return f"2001:db8::{octet}"


# ---- running commands ----------------------------------------------------------------------------

def run(argv, stdin=None):
    proc = subprocess.run(argv, input=stdin, capture_output=True, text=True, timeout=60)
    if proc.returncode != 0:
        raise LabError(f"{' '.join(argv)}: {proc.stderr.strip() or 'exit ' + str(proc.returncode)}")
    return proc.stdout


def ip_batch(commands, ns=None):
    """Runs ip commands in one process, in namespace ns (or where the caller is)."""
    if not commands:
        return
    argv = ["ip"] + (["-n", ns] if ns else []) + ["-batch", "-"]
    run(argv, stdin="\n".join(commands) + "\n")


def in_ns(ns, argv):
    return ["ip", "netns", "exec", ns] + list(argv)


def sysctl(ns, settings):
    run(in_ns(ns, ["sysctl", "-qw"] + [f"{k}={v}" for k, v in settings.items()]))


def write_json(path, value):
    """Atomic, so the services that re-read these files never see half a file."""
    tmp = f"{path}.tmp{os.getpid()}"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(value, f, indent=2)
        f.write("\n")
    os.replace(tmp, path)


def read_json(path, default=None):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return default


class PrefixLock:
    """Serialises lab changes of one prefix across processes (a reset of all modems rotates in
    parallel; the next free address must be picked by one of them at a time)."""

    def __init__(self, prefix):
        os.makedirs(state_root(), exist_ok=True)
        self.path = os.path.join(state_root(), f".{prefix}.lock")
        self.fd = None

    def __enter__(self):
        deadline = time.monotonic() + LOCK_WAIT_SECONDS
        while True:
            fd = os.open(self.path, os.O_RDWR | os.O_CREAT, 0o644)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                if self.still_linked(fd):
                    self.fd = fd
                    return self
            except BlockingIOError:
                pass
            os.close(fd)
            if time.monotonic() > deadline:
                raise LabError(f"lab lock {self.path} still held after {LOCK_WAIT_SECONDS} s")
            time.sleep(0.05)

    def still_linked(self, fd):
        # `down` removes the lock file while holding it; a waiter that then gets the lock on the
        # removed file must take the new one instead.
        try:
            return os.stat(self.path).st_ino == os.fstat(fd).st_ino
        except FileNotFoundError:
            return False

    def remove(self):
        """Called by the holder when the prefix is gone, so nothing of it is left on disk."""
        os.unlink(self.path)

    def __exit__(self, *exc):
        os.close(self.fd)


# ---- processes -----------------------------------------------------------------------------------

def process_stat(pid):
    """(state letter, start time, threads) of pid; None when there is no such process. The start time
    tells our process from a later one that got its number."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return fields[0], fields[19], int(fields[17])
    except (FileNotFoundError, ProcessLookupError, IndexError, ValueError):
        return None


def process_start_time(pid):
    stat = process_stat(pid)
    return stat[1] if stat else None


def pid_alive(pid, start_time=None):
    """Whether the process still runs or still holds what it opened. The main thread of a process that
    is ending turns zombie as soon as it has exited, while the other threads may still be closing the
    process's files (tens of thousands of sockets take a while): until the last of them is gone its ports
    are still taken, and a successor that binds them fails."""
    stat = process_stat(pid)
    if stat is None or (start_time is not None and stat[1] != start_time):
        return False
    state, _, threads = stat
    return state != "Z" or threads > 1


def read_pid_files(prefix):
    pids = {}
    pid_dir = os.path.join(state_dir(prefix), "pids")
    if not os.path.isdir(pid_dir):
        return pids
    for name in sorted(os.listdir(pid_dir)):
        if not name.endswith(".pid"):
            continue
        try:
            with open(os.path.join(pid_dir, name), encoding="ascii") as f:
                pid_text, start = f.read().split()
            pids[name[:-4]] = (int(pid_text), start)
        except (OSError, ValueError):
            continue
    return pids


def spawn(prefix, where, name, argv, env=None, ready_file=None):
    """Starts argv in the background inside the namespace `where` (None: where the caller is), with
    its output in logs/<name>.log and its PID in pids/<name>.pid, so `down` ends it. Returns the PID."""
    if not re.fullmatch(r"[A-Za-z0-9_.-]+", name):
        raise LabError(f"bad process name {name!r}")
    sdir = state_dir(prefix)
    os.makedirs(os.path.join(sdir, "pids"), exist_ok=True)
    os.makedirs(os.path.join(sdir, "logs"), exist_ok=True)
    if ready_file and os.path.exists(ready_file):
        os.unlink(ready_file)
    command = in_ns(namespace_of(prefix, where), argv) if where is not None else list(argv)
    with open(os.path.join(sdir, "logs", f"{name}.log"), "ab") as log:
        proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log, cwd=REPO_DIR,
                                env=env, start_new_session=True)
    start = process_start_time(proc.pid)  # not reaped yet, so still there even if it ended
    # Reaps it if it ends while the caller (a modem simulator, a test) still runs.
    threading.Thread(target=proc.wait, daemon=True).start()
    with open(os.path.join(sdir, "pids", f"{name}.pid"), "w", encoding="ascii") as f:
        f.write(f"{proc.pid} {start}\n")
    return proc.pid


def wait_ready(prefix, name, pid, ready_file):
    deadline = time.monotonic() + READY_WAIT_SECONDS
    while time.monotonic() < deadline:
        if os.path.exists(ready_file):
            return
        if not pid_alive(pid):
            break
        time.sleep(0.05)
    log_path = os.path.join(state_dir(prefix), "logs", f"{name}.log")
    try:
        with open(log_path, encoding="utf-8", errors="replace") as f:
            tail = f.read()[-2000:]
    except FileNotFoundError:
        tail = ""
    raise LabError(f"lab service {name} did not start; its log says:\n{tail}")


def stop_pids(pids):
    """pids: [(pid, start time or None)]. SIGTERM, a bounded wait, then SIGKILL for the rest."""
    alive = [(p, s) for p, s in pids if pid_alive(p, s)]
    for pid, _ in alive:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + STOP_WAIT_SECONDS
    while alive and time.monotonic() < deadline:
        time.sleep(0.05)
        alive = [(p, s) for p, s in alive if pid_alive(p, s)]
    for pid, _ in alive:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    # Even a killed process holds its ports until its last thread has closed them.
    deadline = time.monotonic() + STOP_WAIT_SECONDS
    while alive and time.monotonic() < deadline:
        time.sleep(0.05)
        alive = [(p, s) for p, s in alive if pid_alive(p, s)]


def kill_spawned(prefix, name):
    """Ends one process started with spawn(); True when it was running."""
    entry = read_pid_files(prefix).get(name)
    if entry is None:
        return False
    running = pid_alive(*entry)
    stop_pids([entry])
    os.unlink(os.path.join(state_dir(prefix), "pids", f"{name}.pid"))
    return running


def namespace_pids(ns):
    try:
        out = run(["ip", "netns", "pids", ns])
    except LabError:
        return []
    return [int(p) for p in out.split()]


# ---- prerequisites -------------------------------------------------------------------------------

def check_prerequisites():
    """Raises LabUnavailable with the reason when this machine cannot run the lab."""
    if os.geteuid() != 0:
        raise LabUnavailable("the lab needs root (network namespaces, veth links, iptables)")
    for tool in ("ip", "iptables", "ip6tables", "sysctl", "openssl"):
        if shutil.which(tool) is None:
            raise LabUnavailable(f"the lab needs {tool}; scripts/install-deps.sh installs it")
    probe = f"kvchk{os.getpid()}"
    proc = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True, timeout=30)
    if proc.returncode != 0:
        raise LabUnavailable(f"cannot create network namespaces: {proc.stderr.strip()}")
    subprocess.run(["ip", "netns", "del", probe], capture_output=True, timeout=30)


# ---- certificates and zones ----------------------------------------------------------------------

def certificate_names(modems):
    dns = ["echo.lab.test", "origin.lab.test", "whoami.lab.test", "v4only.lab.test", "v6only.lab.test",
           "many.lab.test", "*.lab.test"]
    ips = [ECHO_V4, ORIGIN_V4, ECHO_V6, ORIGIN_V6]
    ips += [whoami_address(i) for i in range(1, modems + 1)]
    ips += [whoami_address6(i) for i in range(1, modems + 1)]
    return "subjectAltName=" + ",".join([f"DNS:{d}" for d in dns] + [f"IP:{a}" for a in ips])


def make_certificates(sdir, modems):
    """A throw-away CA and a server certificate for every lab name and service address."""
    ca_key, ca = os.path.join(sdir, "ca.key"), os.path.join(sdir, "ca.pem")
    key, csr, cert = (os.path.join(sdir, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(sdir, "server.ext")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run(["openssl", "req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "30",
         "-subj", "/CN=Korvane Lab Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    run(["openssl", "req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=echo.lab.test"])
    with open(ext, "w", encoding="ascii") as f:
        f.write(certificate_names(modems) + "\nbasicConstraints=CA:FALSE\n"
                "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")
    run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
         "-out", cert, "-days", "30", "-extfile", ext])
    return ca, cert, key


def default_zone(i):
    """Modem i's names (i = 0: the internet's public resolver)."""
    whoami = [whoami_address(i), whoami_address6(i)] if i else ["203.0.113.200", "2001:db8::200"]
    return {
        "offline": False,
        "records": {
            "echo.lab.test": {"A": [ECHO_V4], "AAAA": [ECHO_V6]},
            "origin.lab.test": {"A": [ECHO_V4], "AAAA": [ECHO_V6]},
            "whoami.lab.test": {"A": [whoami[0]], "AAAA": [whoami[1]]},
            "v4only.lab.test": {"A": [ECHO_V4]},
            "v6only.lab.test": {"AAAA": [ECHO_V6]},
            "many.lab.test": {"A": [ECHO_V4] + [f"198.51.100.{k}" for k in range(1, MANY_RECORDS)]},
        },
    }


def zone_path(prefix, i):
    return os.path.join(state_dir(prefix), f"zone-{'inet' if i == 0 else f'm{i}'}.json")


def dns_log_path(prefix, i):
    return os.path.join(state_dir(prefix), f"dns-{'inet' if i == 0 else f'm{i}'}.log")


# ---- building the lab ----------------------------------------------------------------------------

def load_state(prefix):
    return read_json(os.path.join(state_dir(prefix), "state.json"))


def save_state(prefix, state):
    write_json(os.path.join(state_dir(prefix), "state.json"), state)


def healthy(prefix, state):
    if state is None:
        return False
    present = set(lab_namespaces(prefix))
    wanted = {ns_host(prefix), ns_inet(prefix)} | {m["namespace"] for m in state["modems"]}
    if not wanted <= present:
        return False
    pids = read_pid_files(prefix)
    return all(name in pids and pid_alive(*pids[name]) for name in state["services_processes"])


def up(prefix=None, modems=DEFAULT_MODEMS, ipv6=False, layout="distinct"):
    """Brings the lab up (or leaves a running one of the same shape alone) and returns its status."""
    prefix = resolve_prefix(prefix)
    if not 1 <= modems <= MAX_MODEMS:
        raise LabError(f"--modems must be 1..{MAX_MODEMS}")
    if layout not in LAYOUTS:
        raise LabError(f"--layout must be one of {', '.join(LAYOUTS)}")
    if ipv6 and layout != "distinct":
        raise LabError("--ipv6 needs the distinct layout")
    check_prerequisites()
    with PrefixLock(prefix):
        state = load_state(prefix)
        if (healthy(prefix, state) and len(state["modems"]) == modems and state["ipv6"] == ipv6
                and state.get("layout", "distinct") == layout):
            return status(prefix)
        teardown(prefix)
        try:
            build(prefix, modems, ipv6, layout)
        except BaseException:
            teardown(prefix)
            raise
    return status(prefix)


def build(prefix, modems, ipv6, layout):
    sdir = state_dir(prefix)
    os.makedirs(os.path.join(sdir, "pids"))
    os.makedirs(os.path.join(sdir, "logs"))
    ca, cert, key = make_certificates(sdir, modems)
    host, inet = ns_host(prefix), ns_inet(prefix)

    for ns in [host, inet] + [ns_modem(prefix, i) for i in range(1, modems + 1)]:
        run(["ip", "netns", "add", ns])
        ip_batch(["link set lo up"], ns)
    sysctl(inet, {"net.ipv4.conf.all.rp_filter": 0, "net.ipv4.conf.default.rp_filter": 0})
    # With the hilink layout every link is the same subnet: replies come back on the link they left by,
    # which the reverse-path filter would take for spoofing.
    sysctl(host, {"net.ipv4.conf.all.rp_filter": 0, "net.ipv4.conf.default.rp_filter": 0})

    links, host_cmds = [], []
    served = [ECHO_V4, ORIGIN_V4] + [whoami_address(i) for i in range(1, modems + 1)]
    if ipv6:
        served += [ECHO_V6, ORIGIN_V6] + [whoami_address6(i) for i in range(1, modems + 1)]
    inet_cmds = [f"addr add {a}/{128 if ':' in a else 32} dev lo" for a in served + [FALLBACK_DNS_V4]]
    state_modems = []
    for i in range(1, modems + 1):
        modem = ns_modem(prefix, i)
        octet = 10 * i
        links.append(f"link add name usb{i} netns {host} type veth peer name lan netns {modem}")
        links.append(f"link add name wan netns {modem} type veth peer name m{i} netns {inet}")
        host_cmds += [f"addr add {host_address(i, layout)}/24 dev usb{i}", f"link set usb{i} up",
                      f"route add default via {gateway_address(i, layout)} dev usb{i} metric {100 + i}"]
        inet_cmds += [f"addr add {INET_GATEWAY_V4}/32 dev m{i}", f"link set m{i} up",
                      f"route add {public_address(octet)}/32 dev m{i}"]
        if ipv6:
            host_cmds += [f"addr add {host_address6(i)}/64 dev usb{i} nodad",
                          f"route add default via {gateway_address6(i)} dev usb{i} metric {100 + i}"]
            inet_cmds += [f"addr add {INET_GATEWAY_V6}/128 dev m{i} nodad",
                          f"route add {public_address6(octet)}/128 dev m{i}"]
        state_modems.append({
            "index": i, "namespace": modem, "host_interface": f"usb{i}",
            "host_address": host_address(i, layout), "prefix_length": 24, "gateway": gateway_address(i, layout),
            "metric": 100 + i, "host_address6": host_address6(i) if ipv6 else None,
            "gateway6": gateway_address6(i) if ipv6 else None,
            "public_address": public_address(octet), "public_address6": public_address6(octet) if ipv6 else None,
            "whoami_address": whoami_address(i), "wan_up": True,
            "dns_log": dns_log_path(prefix, i), "zone": zone_path(prefix, i),
        })
    ip_batch(links)
    for i in range(1, modems + 1):
        configure_modem(prefix, i, 10 * i, ipv6, layout)
    ip_batch(host_cmds, host)
    ip_batch(inet_cmds, inet)

    write_json(os.path.join(sdir, "echo-mode.json"), {"default": "ip", "modems": {}})
    state = {
        "prefix": prefix, "ipv6": ipv6, "layout": layout, "state_dir": sdir, "ca_cert": ca, "server_cert": cert,
        "server_key": key,
        "namespaces": {"host": host, "inet": inet, "modems": [m["namespace"] for m in state_modems]},
        "services": {
            "echo_addresses": [ECHO_V4] + ([ECHO_V6] if ipv6 else []),
            "origin_addresses": [ORIGIN_V4] + ([ORIGIN_V6] if ipv6 else []),
            "inet_addresses": served,
            "echo_url": "https://echo.lab.test/", "echo_url_http": "http://echo.lab.test/",
            "origin_host": "origin.lab.test", "fallback_dns": FALLBACK_DNS_V4,
            "fallback_dns_log": dns_log_path(prefix, 0),
            "tcp_echo_port": 7, "tcp_whoami_port": 8, "udp_echo_port": 7, "udp_whoami_port": 8,
        },
        "modems": state_modems,
        "services_processes": [],
    }
    save_state(prefix, state)

    started = []
    for i in range(0, modems + 1):
        write_json(zone_path(prefix, i), default_zone(i))
        name = "dns-inet" if i == 0 else f"dns-m{i}"
        ready = os.path.join(sdir, f"{name}.ready")
        argv = [sys.executable, os.path.join(LAB_DIR, "dns_server.py"),
                "--listen", FALLBACK_DNS_V4 if i == 0 else gateway_address(i, layout),
                "--zone", zone_path(prefix, i), "--log", dns_log_path(prefix, i), "--ready", ready]
        open(dns_log_path(prefix, i), "a").close()
        started.append((name, spawn(prefix, "inet" if i == 0 else i, name, argv, ready_file=ready), ready))
    ready = os.path.join(sdir, "inet.ready")
    argv = [sys.executable, os.path.join(LAB_DIR, "inet_services.py"), "--state", sdir,
            "--cert", cert, "--key", key, "--ready", ready]
    started.append(("inet", spawn(prefix, "inet", "inet", argv, ready_file=ready), ready))
    for name, pid, ready in started:
        wait_ready(prefix, name, pid, ready)
    state["services_processes"] = [name for name, _, _ in started]
    save_state(prefix, state)


def configure_modem(prefix, i, octet, ipv6, layout):
    modem = ns_modem(prefix, i)
    settings = {"net.ipv4.ip_forward": 1, "net.ipv4.conf.all.rp_filter": 0,
                "net.ipv4.conf.default.rp_filter": 0}
    if ipv6:
        settings["net.ipv6.conf.all.forwarding"] = 1
    sysctl(modem, settings)
    cmds = [f"addr add {gateway_address(i, layout)}/24 dev lan", "link set lan up",
            f"addr add {public_address(octet)}/32 dev wan", "link set wan up",
            f"route add {INET_GATEWAY_V4}/32 dev wan", f"route add default via {INET_GATEWAY_V4} dev wan"]
    if ipv6:
        cmds += [f"addr add {gateway_address6(i)}/64 dev lan nodad",
                 f"addr add {public_address6(octet)}/128 dev wan nodad",
                 f"route add {INET_GATEWAY_V6}/128 dev wan",
                 f"route add default via {INET_GATEWAY_V6} dev wan"]
    ip_batch(cmds, modem)
    run(in_ns(modem, ["iptables", "-t", "nat", "-A", "POSTROUTING", "-o", "wan", "-j", "SNAT",
                      "--to-source", public_address(octet)]))
    if ipv6:
        run(in_ns(modem, ["ip6tables", "-t", "nat", "-A", "POSTROUTING", "-o", "wan", "-j", "SNAT",
                          "--to-source", public_address6(octet)]))


def down(prefix=None, keep_state=False):
    """Ends every process of the lab and removes its namespaces (with their links) and state."""
    prefix = resolve_prefix(prefix)
    with PrefixLock(prefix) as lock:
        teardown(prefix, keep_state)
        lock.remove()


def teardown(prefix, keep_state=False):
    entries = list(read_pid_files(prefix).values())
    namespaces = lab_namespaces(prefix)
    for ns in namespaces:
        # Anything still running inside keeps the namespace (and its links) alive after `ip netns del`.
        entries += [(pid, process_start_time(pid)) for pid in namespace_pids(ns)]
    stop_pids(entries)
    for ns in namespaces:
        run(["ip", "netns", "del", ns])
    sdir = state_dir(prefix)
    if not os.path.isdir(sdir):
        return
    if not keep_state:
        shutil.rmtree(sdir)
        return
    shutil.rmtree(os.path.join(sdir, "pids"), ignore_errors=True)
    state_file = os.path.join(sdir, "state.json")
    if os.path.exists(state_file):
        os.replace(state_file, state_file + ".old")  # the logs stay; the lab is no longer up


def status(prefix=None):
    """The lab's layout as a dict; None when it is not up."""
    prefix = resolve_prefix(prefix)
    state = load_state(prefix)
    if state is None:
        return None
    pids = read_pid_files(prefix)
    state["up"] = healthy(prefix, state)
    state["processes"] = {name: {"pid": pid, "running": pid_alive(pid, start)}
                          for name, (pid, start) in pids.items()}
    return state


def require_state(prefix):
    state = load_state(prefix)
    if state is None:
        raise LabError(f"lab {prefix} is not up")
    return state


def modem_entry(state, i):
    for m in state["modems"]:
        if m["index"] == int(i):
            return m
    raise LabError(f"lab {state['prefix']} has no modem {i}")


# ---- changes while running -----------------------------------------------------------------------

def set_wan(prefix, i, online):
    """Takes modem i's mobile connection down or up: forwarding stops (packets are dropped, as on a
    dead radio link) and its DNS answers SERVFAIL. Addresses and routes stay, so no reconfiguration."""
    prefix = resolve_prefix(prefix)
    with PrefixLock(prefix):
        state = require_state(prefix)
        entry = modem_entry(state, i)
        policy = "ACCEPT" if online else "DROP"
        run(in_ns(entry["namespace"], ["iptables", "-P", "FORWARD", policy]))
        if state["ipv6"]:
            run(in_ns(entry["namespace"], ["ip6tables", "-P", "FORWARD", policy]))
        zone = read_json(entry["zone"])
        zone["offline"] = not online
        write_json(entry["zone"], zone)
        entry["wan_up"] = online
        save_state(prefix, state)


def next_free_octet(state, current):
    used = {int(m["public_address"].rsplit(".", 1)[1]) for m in state["modems"]}
    for step in range(1, FIRST_RESERVED_OCTET):
        octet = (current - 1 + step) % (FIRST_RESERVED_OCTET - 1) + 1
        if octet not in used:
            return octet
    raise LabError("no free public address left in 203.0.113.0/24")


def rotate_public_address(prefix, i, delay=0.0, offline=False, background=False):
    """Gives modem i the next free public address after `delay` seconds and returns it. With
    offline, the modem has no connection during the delay, as a modem that redials. With background,
    returns None at once and a process of the lab (ended by `down`) does the rotation."""
    prefix = resolve_prefix(prefix)
    delay = float(delay)
    if not 0 <= delay <= MAX_ROTATE_DELAY:
        raise LabError(f"rotate delay must be 0..{MAX_ROTATE_DELAY} s")
    i = int(i)
    modem_entry(require_state(prefix), i)
    if background:
        argv = [sys.executable, os.path.abspath(__file__), "rotate", str(i), "--prefix", prefix,
                "--delay", str(delay)] + (["--offline"] if offline else [])
        spawn(prefix, None, f"rotate-m{i}-{time.time_ns()}", argv)
        return None
    if offline:
        set_wan(prefix, i, False)
    time.sleep(delay)
    with PrefixLock(prefix):
        state = require_state(prefix)
        entry = modem_entry(state, i)
        old = int(entry["public_address"].rsplit(".", 1)[1])
        new = next_free_octet(state, old)
        move_public_address(prefix, state, entry, old, new)
        entry["public_address"] = public_address(new)
        if state["ipv6"]:
            entry["public_address6"] = public_address6(new)
        save_state(prefix, state)
    if offline:
        set_wan(prefix, i, True)
    return public_address(new)


def move_public_address(prefix, state, entry, old, new):
    """New route on the internet side first, then the modem's address and SNAT, then the old ones
    go. The modem's wan never loses its last address, which would flush its routes. Connections
    NATed to the old address die, as they do on a carrier reconnect."""
    modem, inet, i = entry["namespace"], ns_inet(prefix), entry["index"]
    families = [(public_address, 32, "iptables")]
    if state["ipv6"]:
        families.append((public_address6, 128, "ip6tables"))
    for addr, bits, tables in families:
        ip_batch([f"route add {addr(new)}/{bits} dev m{i}"], inet)
        ip_batch([f"addr add {addr(new)}/{bits} dev wan" + (" nodad" if bits == 128 else "")], modem)
        run(in_ns(modem, [tables, "-t", "nat", "-R", "POSTROUTING", "1", "-o", "wan", "-j", "SNAT",
                          "--to-source", addr(new)]))
        ip_batch([f"addr del {addr(old)}/{bits} dev wan"], modem)
        ip_batch([f"route del {addr(old)}/{bits} dev m{i}"], inet)


def set_echo_mode(prefix, mode, modem=None):
    """How the echo service answers: "ip" (the caller's address), "html" (a captive-portal page with
    status 200), "garbage" (200 with a body that is no address), "status:<code>" (that status, the
    address as body), "hang" (reads the request, never answers), "close" (closes without answer).
    Without modem: the default for every modem, clearing per-modem modes; with modem: only callers
    coming through that modem."""
    prefix = resolve_prefix(prefix)
    valid = mode in ECHO_MODES or (re.fullmatch(r"status:[1-5]\d\d", mode) is not None)
    if not valid:
        raise LabError(f"bad echo mode {mode!r}: one of {', '.join(ECHO_MODES)}, status:<code>")
    with PrefixLock(prefix):
        state = require_state(prefix)
        path = os.path.join(state["state_dir"], "echo-mode.json")
        modes = read_json(path, {"default": "ip", "modems": {}})
        if modem is None:
            modes = {"default": mode, "modems": {}}
        else:
            modem_entry(state, modem)
            modes["modems"][str(int(modem))] = mode
        write_json(path, modes)


def set_dns(prefix, i, name, rtype=None, values=()):
    """Sets the rtype records of name in modem i's zone (i = 0: the internet's resolver; i = "all":
    every zone). An empty values list removes that type; rtype None removes the name (NXDOMAIN)."""
    prefix = resolve_prefix(prefix)
    if rtype is not None and rtype not in ("A", "AAAA"):
        raise LabError("record type must be A or AAAA")
    for text in values:
        ip = ipaddress.ip_address(text)
        if (ip.version == 4) != (rtype == "A"):
            raise LabError(f"{text} is not an {rtype} address")
    with PrefixLock(prefix):
        state = require_state(prefix)
        zones = range(0, len(state["modems"]) + 1) if str(i) == "all" else [int(i)]
        for z in zones:
            if z:
                modem_entry(state, z)
            zone = read_json(zone_path(prefix, z))
            key = name.lower().rstrip(".")
            if rtype is None:
                zone["records"].pop(key, None)
            elif values:
                zone["records"].setdefault(key, {})[rtype] = list(values)
            elif key in zone["records"]:
                zone["records"][key].pop(rtype, None)
            write_json(zone_path(prefix, z), zone)


def read_dns_log(prefix, i, clear=False):
    """The queries modem i's DNS server received (i = 0 or "inet": the internet's resolver), oldest
    first: dicts with time, name, type, client, client_port, proto, rcode, answers."""
    prefix = resolve_prefix(prefix)
    index = 0 if str(i) == "inet" else int(i)
    path = dns_log_path(prefix, index)
    if not os.path.exists(path):
        raise LabError(f"lab {prefix} has no DNS log for {i}")
    with open(path, encoding="utf-8") as f:
        entries = [json.loads(line) for line in f if line.strip()]
    if clear:
        # The server appends (O_APPEND), so truncating under it is safe.
        with open(path, "r+", encoding="utf-8") as f:
            f.truncate(0)
    return entries


# ---- a DNS client for checks ---------------------------------------------------------------------

def query_dns(server, name, qtype="A", tcp=False, timeout=2.0, port=53):
    """One query to server; returns {"rcode", "truncated", "answers": [(type, text)]}."""
    qid = int.from_bytes(os.urandom(2), "big")
    msg = dnswire.build_query(qid, name, dnswire.type_number(qtype))
    family = socket.AF_INET6 if ":" in server else socket.AF_INET
    if tcp:
        with socket.create_connection((server, port), timeout=timeout) as s:
            s.sendall(struct.pack("!H", len(msg)) + msg)
            length = struct.unpack("!H", recv_exact(s, 2))[0]
            reply = recv_exact(s, length)
    else:
        with socket.socket(family, socket.SOCK_DGRAM) as s:
            s.settimeout(timeout)
            s.sendto(msg, (server, port))
            reply, _ = s.recvfrom(65535)
    result = dnswire.parse_response(reply)
    if result["id"] != qid:
        raise LabError("DNS answer with a foreign id")
    return {"rcode": result["rcode"], "truncated": result["truncated"], "answers": result["answers"]}


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        piece = sock.recv(n - len(data))
        if not piece:
            raise LabError("DNS server closed the TCP connection early")
        data += piece
    return data


# ---- command line --------------------------------------------------------------------------------

def cli(argv=None):
    parser = argparse.ArgumentParser(prog="labctl", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--prefix", help="namespace prefix (default: $LAB_PREFIX or kvlab)")
    sub = parser.add_subparsers(dest="command", required=True)

    def command(name, help_text):
        p = sub.add_parser(name, help=help_text, description=help_text)
        p.add_argument("--prefix", default=argparse.SUPPRESS, help="namespace prefix")
        return p

    command("check", "exit 0 when this machine can run the lab, 77 (with the reason) when not")
    p = command("up", "bring the lab up (idempotent) and print its status as JSON")
    p.add_argument("--modems", type=int, default=DEFAULT_MODEMS)
    p.add_argument("--ipv6", action="store_true", help="also give every link and service IPv6 addresses")
    p.add_argument("--layout", choices=LAYOUTS, default="distinct",
                   help="distinct: modem i is 192.168.<10+i>.1; hilink: every modem is 192.168.8.1")
    p = command("down", "end the lab's processes, remove its namespaces and state (idempotent)")
    p.add_argument("--keep-state", action="store_true", help="keep logs and DNS query logs")
    command("status", "print the layout as JSON; exit 1 when the lab is not up")
    p = command("rotate", "give modem I a new public address; prints it")
    p.add_argument("modem", type=int)
    p.add_argument("--delay", type=float, default=0.0, help="seconds before the switch")
    p.add_argument("--offline", action="store_true", help="no connection during the delay")
    p.add_argument("--background", action="store_true", help="return at once, rotate in the background")
    p = command("wan", "take modem I's mobile connection down or up")
    p.add_argument("modem", type=int)
    p.add_argument("state", choices=["up", "down"])
    p = command("set-echo-mode", "how the echo service answers (all modems, or --modem I)")
    p.add_argument("mode", help="ip | html | garbage | hang | close | status:<code>")
    p.add_argument("--modem", type=int)
    p = command("set-dns", "set or remove records in a modem's zone")
    p.add_argument("modem", help="modem index, 0 for the internet's resolver, or all")
    p.add_argument("name")
    p.add_argument("type", nargs="?", choices=["A", "AAAA"], help="omit to remove the name")
    p.add_argument("values", nargs="*")
    p = command("read-dns-log", "print the queries modem I's DNS received, as a JSON array")
    p.add_argument("modem", help="modem index, or inet for the internet's resolver")
    p.add_argument("--clear", action="store_true", help="empty the log after reading it")
    p = command("dig", "one DNS query; prints {rcode, truncated, answers} as JSON")
    p.add_argument("server")
    p.add_argument("name")
    p.add_argument("--type", default="A")
    p.add_argument("--tcp", action="store_true")
    p.add_argument("--from", dest="where", help="run the query inside host, inet or m<i>")
    p = command("spawn", "start a command in the background in host, inet or m<i>; down ends it")
    p.add_argument("where")
    p.add_argument("name", help="name for its pid and log files")
    p.add_argument("argv", nargs=argparse.REMAINDER)
    p = command("kill", "end a process started with spawn")
    p.add_argument("name")
    p = command("exec", "run a command in host, inet or m<i> in the foreground")
    p.add_argument("where")
    p.add_argument("argv", nargs=argparse.REMAINDER)
    args = parser.parse_args(argv)

    try:
        prefix = resolve_prefix(args.prefix)
        return run_command(args, prefix)
    except LabUnavailable as e:
        print(f"labctl: {e}", file=sys.stderr)
        return SKIP_EXIT
    except (LabError, OSError, ValueError) as e:
        print(f"labctl: {e}", file=sys.stderr)
        return 1


def strip_dashes(argv):
    return argv[1:] if argv and argv[0] == "--" else argv


def run_command(args, prefix):
    c = args.command
    if c == "check":
        check_prerequisites()
    elif c == "up":
        print(json.dumps(up(prefix, args.modems, args.ipv6, args.layout), indent=2))
    elif c == "down":
        down(prefix, args.keep_state)
    elif c == "status":
        state = status(prefix)
        print(json.dumps(state if state else {"prefix": prefix, "up": False}, indent=2))
        return 0 if state and state["up"] else 1
    elif c == "rotate":
        new = rotate_public_address(prefix, args.modem, args.delay, args.offline, args.background)
        if new:
            print(new)
    elif c == "wan":
        set_wan(prefix, args.modem, args.state == "up")
    elif c == "set-echo-mode":
        set_echo_mode(prefix, args.mode, args.modem)
    elif c == "set-dns":
        set_dns(prefix, args.modem, args.name, args.type, args.values)
    elif c == "read-dns-log":
        print(json.dumps(read_dns_log(prefix, args.modem, args.clear), indent=1))
    elif c == "dig":
        if args.where:
            argv = [sys.executable, os.path.abspath(__file__), "dig", args.server, args.name,
                    "--type", args.type] + (["--tcp"] if args.tcp else [])
            os.execvp("ip", in_ns(namespace_of(prefix, args.where), argv))
        print(json.dumps(query_dns(args.server, args.name, args.type, args.tcp)))
    elif c == "spawn":
        argv = strip_dashes(args.argv)
        if not argv:
            raise LabError("spawn needs a command after --")
        print(spawn(prefix, args.where, args.name, argv))
    elif c == "kill":
        if not kill_spawned(prefix, args.name):
            return 1
    elif c == "exec":
        argv = strip_dashes(args.argv)
        if not argv:
            raise LabError("exec needs a command after --")
        os.execvp("ip", in_ns(namespace_of(prefix, args.where), argv))
    return 0


if __name__ == "__main__":
    sys.exit(cli())
