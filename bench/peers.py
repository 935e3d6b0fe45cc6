"""The proxies the bench runs side by side, each started in the lab's host namespace with a configuration of
the bench's own, listening on 127.0.0.1 and binding its outgoing connections to its own local address.

A peer serves "http" (plain forwarding and CONNECT), "socks5", or both. `start` returns once the peer
accepts connections; `stop` ends it by the PID the lab recorded.
"""

import concurrent.futures
import json
import os
import pwd
import shutil
import subprocess
import time

import bench_lab
from bench_lab import lablib

START_SECONDS = 30


class PeerError(Exception):
    """A peer could not be started or does not behave as configured; the text says why."""


class Peer:
    name = ""
    kind = "peer"  # "ours", "peer" or "none" (the no-proxy baseline)
    protocols = frozenset()
    program = None  # the Debian program it needs
    poll_seconds = 0.1

    def __init__(self):
        self.lab = None
        self.address = None
        self.port = None
        self.pid = None

    def setup(self, lab, address, port):
        """Called once before the first start: the local address to bind and a port to listen on."""
        self.lab, self.address, self.port = lab, address, port
        self.dir = os.path.join(lab.dir, self.name)
        os.makedirs(self.dir, exist_ok=True)

    def serves(self, protocol):
        return protocol in self.protocols

    def start(self):
        self.pid = self.lab.spawn("host", self.process_name, self.argv(), env=self.env())
        deadline = time.monotonic() + START_SECONDS
        while not self.ready():
            if not lablib.pid_alive(self.pid):
                raise PeerError(f"{self.name} ended at start: {self.lab.log_tail(self.process_name)}")
            if time.monotonic() > deadline:
                raise PeerError(f"{self.name} opened no port for {self.address} within {START_SECONDS} s")
            time.sleep(self.poll_seconds)

    def ready(self):
        return self.lab.listening("host", self.port)

    def stop(self):
        if self.pid is not None:
            self.lab.kill(self.process_name)
            self.pid = None

    @property
    def process_name(self):
        return f"peer-{self.name}"

    def env(self):
        return None

    def argv(self):
        raise NotImplementedError

    def version(self):
        return ""

    def write(self, filename, text):
        path = os.path.join(self.dir, filename)
        with open(path, "w", encoding="ascii") as f:
            f.write(text)
        return path

    def hand_dir_to(self, user):
        """For a peer that drops its privileges but still writes its log here."""
        entry = pwd.getpwnam(user)
        os.chown(self.dir, entry.pw_uid, entry.pw_gid)


def package_version(package):
    out = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True)
    return f"{package} {out.stdout.strip()}" if out.returncode == 0 else package


class Korvane(Peer):
    """This project's service, run as it runs on a modem farm: it finds the host's links to both modems
    and opens a port for every local address; the bench uses the port of the address it assigned."""

    kind = "ours"
    protocols = frozenset({"http", "socks5"})
    poll_seconds = 0.5

    def __init__(self, name, binary):
        super().__init__()
        self.name = name
        self.binary = os.path.abspath(binary)

    def argv(self):
        return [self.binary, "-port", str(self.api_port)]

    def setup(self, lab, address, port):
        super().setup(lab, address, port)
        self.api_port = port

    def env(self):
        env = dict(os.environ)
        env.update({"SSL_CERT_FILE": self.lab.state["ca_cert"],
                    "KORVANE_PUBLIC_IP_ECHO_URL": self.lab.state["services"]["echo_url"],
                    "KORVANE_FALLBACK_DNS": self.lab.state["services"]["fallback_dns"]})
        return env

    def ready(self):
        self.port = self.port_of_address()
        return self.port is not None

    def port_of_address(self):
        """The port whose outgoing connections leave from self.address, as the modem sees them."""
        listing = self.lab.run("host", ["curl", "-sS", "--max-time", "5",
                                        f"http://127.0.0.1:{self.api_port}/api/v1/proxy-server"],
                               timeout=10, check=False)
        try:
            ports = [p["port"] for p in json.loads(listing.stdout)["data"] if p["is_running"]]
        except (ValueError, KeyError, TypeError):
            return None
        # A port of another modem's address cannot reach the bench modem's LAN and waits out its time-out,
        # so every port is asked at once.
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, len(ports))) as pool:
            seen = list(pool.map(lambda p: source_address_seen_by_modem(self.lab, p, "http"), ports))
        return next((port for port, address in zip(ports, seen) if address == self.address), None)

    def version(self):
        return f"{self.binary} ({time.strftime('%Y-%m-%d %H:%M', time.localtime(os.path.getmtime(self.binary)))})"


class Squid(Peer):
    protocols = frozenset({"http"})
    program = "squid"

    def __init__(self, pooling):
        super().__init__()
        self.pooling = pooling
        self.name = "squid" if pooling else "squid-nopool"

    def argv(self):
        user = "proxy"
        self.hand_dir_to(user)
        conf = self.write("squid.conf", f"""http_port 127.0.0.1:{self.port}
http_access allow all
tcp_outgoing_address {self.address}
dns_nameservers {self.lab.gateway}
server_persistent_connections {'on' if self.pooling else 'off'}
cache deny all
cache_mem 8 MB
access_log none
cache_store_log none
cache_log {os.path.join(self.dir, 'cache.log')}
pid_filename {os.path.join(self.dir, 'squid.pid')}
coredump_dir {self.dir}
cache_effective_user {user}
netdb_filename none
pinger_enable off
icp_port 0
shutdown_lifetime 0 seconds
max_filedescriptors {bench_lab.OPEN_FILES}
""")
        return ["squid", "-N", "-f", conf]

    def version(self):
        return package_version("squid")


class Tinyproxy(Peer):
    name = "tinyproxy"
    protocols = frozenset({"http"})
    program = "tinyproxy"

    def argv(self):
        self.hand_dir_to("nobody")
        conf = self.write("tinyproxy.conf", f"""User nobody
Group nogroup
Port {self.port}
Listen 127.0.0.1
Bind {self.address}
Timeout 600
MaxClients 20000
LogFile "{os.path.join(self.dir, 'tinyproxy.log')}"
LogLevel Error
""")
        return ["tinyproxy", "-d", "-c", conf]

    def version(self):
        return package_version("tinyproxy-bin")


class Dante(Peer):
    name = "dante"
    protocols = frozenset({"socks5"})
    program = "danted"

    def argv(self):
        conf = self.write("danted.conf", f"""logoutput: {os.path.join(self.dir, 'danted.log')}
internal: 127.0.0.1 port = {self.port}
external: {self.address}
socksmethod: none
clientmethod: none
user.privileged: root
user.unprivileged: nobody
timeout.negotiate: 30
timeout.io: 0
client pass {{
  from: 127.0.0.0/8 to: 0.0.0.0/0
  log: error
}}
socks pass {{
  from: 0.0.0.0/0 to: 0.0.0.0/0
  command: connect
  log: error
}}
""")
        return ["danted", "-f", conf, "-p", os.path.join(self.dir, "danted.pid")]

    def version(self):
        return package_version("dante-server")


class Microsocks(Peer):
    name = "microsocks"
    protocols = frozenset({"socks5"})
    program = "microsocks"

    def argv(self):
        return ["microsocks", "-i", "127.0.0.1", "-p", str(self.port), "-b", self.address]

    def version(self):
        return package_version("microsocks")


class NoProxy(Peer):
    """The clients talk to the origin themselves, from the host's own address through modem 1."""

    name = "no proxy"
    kind = "none"
    protocols = frozenset({"http", "socks5"})

    def setup(self, lab, address, port):
        self.lab = lab

    def start(self):
        pass

    def stop(self):
        pass

    def version(self):
        return "clients straight to the origin"


def general_peers():
    """The general-purpose proxies Debian packages (3proxy is not among them)."""
    return [Squid(pooling=True), Squid(pooling=False), Tinyproxy(), Dante(), Microsocks()]


def missing_programs(peers):
    return sorted({p.program for p in peers if p.program and shutil.which(p.program) is None})


# ---- checks through a peer ----------------------------------------------------------------------

def curl_via(protocol, port):
    if protocol == "http":
        return ["-x", f"http://127.0.0.1:{port}"]
    return ["--socks5-hostname", f"127.0.0.1:{port}"]


def source_address_seen_by_modem(lab, port, protocol, tunnel=True):
    """The local address a peer's outgoing connection came from, as the bench modem saw it."""
    argv = ["curl", "-sS", "--max-time", "5", *curl_via(protocol, port)]
    if protocol == "http" and tunnel:
        argv.append("--proxytunnel")
    argv.append(f"http://{lab.gateway}:{bench_lab.WHOAMI_PORT}/")
    out = lab.run("host", argv, timeout=10, check=False)
    return out.stdout.strip() if out.returncode == 0 else None


def public_address_seen_by_origin(lab, port, protocol, host=bench_lab.ORIGIN):
    argv = ["curl", "-sS", "--max-time", "5", *curl_via(protocol, port), f"http://{host}:{bench_lab.ORIGIN_PORT}/ip"]
    out = lab.run("host", argv, timeout=10, check=False)
    if out.returncode != 0:
        return None, out.stderr.strip()
    return out.stdout.strip(), None


def check_egress(lab, peer):
    """Raises PeerError unless every protocol of the peer leaves from its own address through the bench
    modem: the modem sees the peer's address, the origin sees the modem's public address."""
    for protocol in sorted(peer.protocols):
        tunnels = [True, False] if protocol == "http" else [True]
        for tunnel in tunnels:
            seen = source_address_seen_by_modem(lab, peer.port, protocol, tunnel)
            if seen != peer.address:
                way = f"{protocol}{' tunnel' if tunnel and protocol == 'http' else ''}"
                raise PeerError(f"{peer.name}: {way} left from {seen or 'nowhere'}, not {peer.address}")
        for host in (bench_lab.ORIGIN, bench_lab.ORIGIN_NAME):
            public, error = public_address_seen_by_origin(lab, peer.port, protocol, host)
            if public != lab.public_address:
                raise PeerError(f"{peer.name}: the origin saw {public or error} by {protocol} to {host}, "
                                f"not the bench modem's {lab.public_address}")
