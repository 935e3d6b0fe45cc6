"""The bench's lab: the project's network-namespace lab (lab/lablib.py) with two modems, and what the bench
adds inside it.

- Modem 2 is the bench modem. Every proxy binds its outgoing connections to an address of its own on the
  host's link to that modem (192.168.12.100, .101, ...); a policy rule sends whatever leaves from those
  addresses through that modem. Unbound traffic takes the host's first default route, through modem 1, so
  a proxy that ignores its bind setting shows modem 1's public address at the origin and fails the check.
  Own addresses also keep one proxy's TIME_WAIT sockets out of the next one's port search.
- The bench modem's DNS is dnsmasq, as on many real modems, answering the bench's names from host records;
  a small server on its LAN address tells which local address a connection came from.
- The origin is nginx in the internet namespace on 203.0.113.240 (bench.lab.test): small responses, the
  caller's address, and a sparse 64 GiB file for bulk transfers.
- Peers that resolve names with the system resolver find the bench modem's DNS through
  /etc/netns/<host namespace>/resolv.conf, which `ip netns exec` mounts over /etc/resolv.conf.

Everything is started through lablib.spawn, so lablib.down ends it by PID even after a failure; down also
removes the resolv.conf folder, which belongs to the lab's own namespace name.
"""

import os
import resource
import shutil
import subprocess
import sys
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(BENCH_DIR)
sys.path.insert(0, os.path.join(REPO_DIR, "lab"))
import lablib  # noqa: E402

BENCH_MODEM = 2
ORIGIN = "203.0.113.240"
ORIGIN_NAME = "bench.lab.test"
ORIGIN_PORT = 8080  # port 80 of every internet address belongs to the lab's own origin
# The HTTP rows spread their requests over these ports, as traffic to many sites would spread. Toward one
# address and port, the TIME_WAIT sockets of a proxy that closes first would cap every such proxy at about
# 470 new origin connections a second (28,232 ephemeral ports / 60 s).
ORIGIN_PORTS = list(range(ORIGIN_PORT, ORIGIN_PORT + 16))
LARGE_FILE_BYTES = 64 << 30
SMALL_BODY = "x" * 100 + "\n"
WHOAMI_PORT = 7070
POLICY_TABLE = 112
READY_SECONDS = 30
OPEN_FILES = 131072  # 10,000 tunnels are 20,000 descriptors in a proxy
DESCRIPTOR_MARGIN = 1000  # a proxy's own descriptors beside its tunnels


class BenchLab:
    def __init__(self, prefix, local_addresses):
        self.prefix = prefix
        self.address_count = local_addresses
        self.state = None
        self.dir = None
        self.netns_etc = f"/etc/netns/{lablib.ns_host(prefix)}"
        self.created_netns_root = False
        self.open_files = None

    # ---- layout ----------------------------------------------------------------------------------

    @property
    def modem(self):
        return lablib.modem_entry(self.state, BENCH_MODEM)

    @property
    def gateway(self):
        return self.modem["gateway"]

    @property
    def public_address(self):
        return self.modem["public_address"]

    @property
    def unbound_public_address(self):
        return lablib.modem_entry(self.state, 1)["public_address"]

    def tunnel_capacity(self):
        """Idle tunnels a proxy can hold under the open-file limit its processes inherit."""
        return (self.open_files - DESCRIPTOR_MARGIN) // 2

    def local_address(self, k):
        return f"192.168.{10 + BENCH_MODEM}.{100 + k}"

    # ---- bring-up and teardown -------------------------------------------------------------------

    def up(self):
        self.open_files = raise_open_file_limit()
        self.state = lablib.up(self.prefix, modems=2)
        self.dir = os.path.join(self.state["state_dir"], "bench")
        os.makedirs(self.dir, exist_ok=True)
        self.route_bench_addresses()
        self.shorten_nat_memory()
        self.write_resolv_conf()
        self.start_dns()
        self.start_whoami()
        self.start_origin()

    def down(self, keep_logs=False):
        try:
            lablib.down(self.prefix, keep_state=keep_logs)
        finally:
            shutil.rmtree(self.netns_etc, ignore_errors=True)
            if self.created_netns_root:
                try:
                    os.rmdir(os.path.dirname(self.netns_etc))
                except OSError:
                    pass  # another lab's folder appeared there meanwhile

    def route_bench_addresses(self):
        host, link = lablib.ns_host(self.prefix), self.modem["host_interface"]
        subnet = f"192.168.{10 + BENCH_MODEM}.0/24"
        commands = [f"addr add {self.local_address(k)}/24 dev {link}" for k in range(1, self.address_count)]
        commands += [f"rule add from {subnet} lookup {POLICY_TABLE} priority 1000",
                     f"route add {subnet} dev {link} table {POLICY_TABLE}",
                     f"route add default via {self.gateway} dev {link} table {POLICY_TABLE}"]
        lablib.ip_batch(commands, host)

    def shorten_nat_memory(self):
        # A modem's NAT remembers a closed connection for 120 s by default; at the bench's rates that
        # would fill the machine-wide connection-tracking table, and new connections would be dropped.
        for m in self.state["modems"]:
            lablib.sysctl(m["namespace"], {"net.netfilter.nf_conntrack_tcp_timeout_time_wait": 10})

    def write_resolv_conf(self):
        self.created_netns_root = not os.path.isdir(os.path.dirname(self.netns_etc))
        os.makedirs(self.netns_etc, exist_ok=True)
        with open(os.path.join(self.netns_etc, "resolv.conf"), "w", encoding="ascii") as f:
            f.write(f"nameserver {self.gateway}\n")

    def start_dns(self):
        # The lab's own DNS server logs every query for the tests; under a bench load that log would be
        # the bottleneck, so dnsmasq takes the gateway's port 53 instead.
        lablib.kill_spawned(self.prefix, f"dns-m{BENCH_MODEM}")
        records = {ORIGIN_NAME: ORIGIN, "echo.lab.test": lablib.ECHO_V4, "origin.lab.test": lablib.ECHO_V4,
                   "whoami.lab.test": lablib.whoami_address(BENCH_MODEM)}
        argv = ["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                "--bind-interfaces", f"--listen-address={self.gateway}", "--port=53", "--user=root",
                "--pid-file=", f"--log-facility={os.path.join(self.dir, 'dnsmasq.log')}"]
        argv += [f"--host-record={name},{address}" for name, address in records.items()]
        self.spawn(f"m{BENCH_MODEM}", "dnsmasq", argv)
        self.wait_until(lambda: self.resolves(ORIGIN_NAME, ORIGIN), "dnsmasq does not answer")

    def resolves(self, name, address):
        # Through the system resolver of the host namespace, as the peers will ask.
        out = self.run("host", ["getent", "hosts", name], timeout=5, check=False)
        return out.returncode == 0 and address in out.stdout.split()

    def start_whoami(self):
        ready = os.path.join(self.dir, "whoami.ready")
        argv = [sys.executable, os.path.join(BENCH_DIR, "modem_whoami.py"), "--listen", self.gateway,
                "--port", str(WHOAMI_PORT), "--ready", ready]
        self.spawn(f"m{BENCH_MODEM}", "whoami", argv)
        self.wait_until(lambda: os.path.exists(ready), "the modem's whoami server did not start")

    def start_origin(self):
        inet = lablib.ns_inet(self.prefix)
        lablib.ip_batch([f"addr add {ORIGIN}/32 dev lo"], inet)
        large = os.path.join(self.dir, "large.bin")
        with open(large, "wb") as f:
            f.truncate(LARGE_FILE_BYTES)  # sparse: reads as zeros, takes no disk
        os.makedirs(os.path.join(self.dir, "nginx-temp"), exist_ok=True)
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w", encoding="ascii") as f:
            f.write(nginx_conf(self.dir, large))
        self.spawn("inet", "nginx", ["nginx", "-e", os.path.join(self.dir, "nginx-error.log"), "-c", conf,
                                     "-p", self.dir])
        self.wait_until(lambda: self.listening("inet", ORIGIN_PORT), "nginx did not start")

    # ---- processes -------------------------------------------------------------------------------

    def spawn(self, where, name, argv, env=None):
        return lablib.spawn(self.prefix, where, name, argv, env=env)

    def kill(self, name):
        return lablib.kill_spawned(self.prefix, name)

    def log_tail(self, name, size=1500):
        path = os.path.join(self.state["state_dir"], "logs", f"{name}.log")
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                return f.read()[-size:]
        except FileNotFoundError:
            return ""

    def argv_in(self, where, argv):
        return lablib.in_ns(lablib.namespace_of(self.prefix, where), argv)

    def run(self, where, argv, timeout, check=True, input=None):
        """Runs argv in a namespace of the lab and waits, at most timeout seconds (then it is killed)."""
        proc = subprocess.run(self.argv_in(where, argv), capture_output=True, text=True, timeout=timeout,
                              input=input)
        if check and proc.returncode != 0:
            raise lablib.LabError(f"{' '.join(argv)}: {proc.stderr.strip() or 'exit ' + str(proc.returncode)}")
        return proc

    def listening(self, where, port):
        out = self.run(where, ["ss", "-Hltn", f"sport = :{port}"], timeout=10, check=False)
        return bool(out.stdout.strip())

    def time_wait_sockets(self, address):
        """TIME_WAIT sockets from `address` in the host namespace (a proxy's outgoing connections)."""
        out = self.run("host", ["ss", "-Htan", "state", "time-wait", "src", address], timeout=30, check=False)
        return len(out.stdout.splitlines())

    @staticmethod
    def wait_until(predicate, failure, seconds=READY_SECONDS):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if predicate():
                return
            time.sleep(0.1)
        raise lablib.LabError(failure)


def raise_open_file_limit():
    """Everything the bench starts inherits this limit; returns it. Raising the hard limit takes
    CAP_SYS_RESOURCE, which a container's root may lack: then the hard limit it has is the most."""
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (OPEN_FILES, OPEN_FILES))
    except (ValueError, OSError):
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def nginx_conf(workdir, large):
    temp = os.path.join(workdir, "nginx-temp")
    listens = "\n".join(f"    listen {ORIGIN}:{port} backlog=8192;" for port in ORIGIN_PORTS)
    return f"""daemon off;
master_process on;
user root;
worker_processes 2;
worker_rlimit_nofile {OPEN_FILES};
pid {os.path.join(workdir, 'nginx.pid')};
events {{ worker_connections 32768; multi_accept on; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_timeout 600s;
  keepalive_requests 100000000;
  client_header_timeout 600s;
  default_type text/plain;
  client_body_temp_path {temp}/body;
  proxy_temp_path {temp}/proxy;
  fastcgi_temp_path {temp}/fastcgi;
  uwsgi_temp_path {temp}/uwsgi;
  scgi_temp_path {temp}/scgi;
  server {{
{listens}
    location = /small {{ return 200 "{SMALL_BODY.strip()}\\n"; }}
    location = /ip {{ return 200 "$remote_addr\\n"; }}
    location = /large {{ alias {large}; }}
  }}
}}
"""
