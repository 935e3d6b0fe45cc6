#!/usr/bin/env python3
"""Keeps README.md honest: runs its commands the way a newcomer does, in a clean clone of this checkout,
and checks what the README promises they do.

- `make run ARGS="-port 8080"` builds and serves the API (run in a network namespace of its own, so the
  service finds no adapter and sends nothing beyond loopback), and Ctrl+C stops it;
- `make production` leaves build/production/korvane, which starts in production mode and serves the API
  (its update check answered by a local stand-in for the product site);
- `setcap` grants the production program CAP_NET_RAW, and the source-routing commands are taken by the
  kernel and route the modem's address through its adapter;
- `make demo` lists three modems with a driver and four ports, the proxy commands (HTTP, CONNECT, SOCKS5)
  answer with each modem's public address, the rotation link answers success and port 10001's address
  changes, and Ctrl+C leaves no namespace behind;
- `make clean` removes build/.

Every command is taken as the README shows it: the test fails when the README no longer shows it.
The clone shares ccache with this checkout (the Makefile sets CCACHE_BASEDIR) and npm's cache, so a warm
run spends its time on linking, not compiling.

Needs root (network namespaces; the demo's lab). Run by .ci/run after `make test`; it runs make itself.
Exit status: 0 passed, 1 failed, 77 not root.

    tests/readme/readme_test.py [--keep]
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# The README's commands, exactly as it shows them.
MAKE_RUN = 'make run ARGS="-port 8080"'
MAKE_PRODUCTION = "make production"
RUN_PRODUCTION = "sudo ./build/production/korvane -port 9876"
GRANT_NET_RAW = "sudo setcap cap_net_raw+ep build/production/korvane"
SOURCE_ROUTING = ("ip rule add from 192.168.8.100 table 108",
                  "ip route add default via 192.168.8.1 dev wwan0 table 108")
MAKE_CLEAN = "make clean"
MAKE_DEMO = "sudo make demo"
LIST_DEVICES = "curl -s http://127.0.0.1:9876/api/v1/list-devices"
LIST_PORTS = "curl -s http://127.0.0.1:9876/api/v1/proxy-server"
HTTP_PROXY_IP = "curl -x http://127.0.0.1:10001 http://origin.lab.test/ip"
CONNECT_PROXY_IP = "curl -x http://127.0.0.1:10002 --cacert build/lab/kvdemo/ca.pem https://origin.lab.test/ip"
SOCKS_PROXY_IP = "curl --socks5-hostname 127.0.0.1:10003 http://origin.lab.test/ip"
ROTATION_LINK = 'curl -s "http://127.0.0.1:9876/api/v1/reset-proxy-ip-app?proxy_port=10001"'

DEMO_PREFIX = "kvdemo"
DEMO_READY = "Ctrl+C stops the service and removes the lab."
BUILD_LIMIT = 45 * 60  # a cold build on a small machine takes a quarter of an hour
STARTED = time.monotonic()


class Failure(Exception):
    pass


def log(text):
    print(f"[{time.monotonic() - STARTED:7.1f}s] {text}", flush=True)


def as_root(command):
    """The test runs as root, so the README's `sudo` is left out."""
    return command.removeprefix("sudo ")


class Readme:
    def __init__(self, clone):
        with open(os.path.join(clone, "README.md"), encoding="utf-8") as f:
            self.lines = f.read().splitlines()

    def shows(self, command, promise=""):
        """The command as the README shows it, on a line that also states the promised result."""
        if not any(command in line and promise in line for line in self.lines):
            said = f" with the result {promise!r}" if promise else ""
            raise Failure(f"README.md no longer shows {command!r}{said}")
        return command


def shell(command, cwd, timeout=30, netns=None):
    argv = ["sh", "-c", command]
    if netns:
        argv = ["ip", "netns", "exec", netns, *argv]
    done = subprocess.run(argv, cwd=cwd, capture_output=True, text=True, timeout=timeout)
    # What went to standard error explains a failure; on success it is only curl's progress meter.
    return done.returncode, done.stdout if done.returncode == 0 else done.stdout + done.stderr


def tail(path, lines=40):
    with open(path, encoding="utf-8", errors="replace") as f:
        return "".join(f.readlines()[-lines:])


class Background:
    """A command in a process group of its own, stopped as Ctrl+C in its terminal would stop it."""

    def __init__(self, command, cwd, log_path, netns=None, env=None):
        argv = ["sh", "-c", command]
        if netns:
            argv = ["ip", "netns", "exec", netns, *argv]
        self.log_path = log_path
        self.log_file = open(log_path, "w", encoding="utf-8")
        self.process = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                        stdout=self.log_file, stderr=subprocess.STDOUT,
                                        start_new_session=True)

    def running(self):
        return self.process.poll() is None

    def output(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_until(self, what, ready, limit):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if ready():
                return
            if not self.running():
                raise Failure(f"ended (status {self.process.returncode}) before {what}:\n"
                              f"{tail(self.log_path)}")
            time.sleep(0.5)
        raise Failure(f"no {what} within {limit} s:\n{tail(self.log_path)}")

    def interrupt(self, limit=60):
        """Ctrl+C: SIGINT to the whole process group; returns the exit status."""
        os.killpg(self.process.pid, signal.SIGINT)
        try:
            return self.process.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            raise Failure(f"still running {limit} s after Ctrl+C:\n{tail(self.log_path)}") from None

    def stop(self):
        if self.running():
            for sig in (signal.SIGTERM, signal.SIGKILL):
                try:
                    os.killpg(self.process.pid, sig)
                    self.process.wait(timeout=10)
                    break
                except (ProcessLookupError, subprocess.TimeoutExpired):
                    continue
        self.log_file.close()


class Namespace:
    """A network namespace with only loopback: the service finds no adapter, nothing leaves it."""

    def __init__(self):
        self.name = f"kvreadme{os.getpid()}"

    def __enter__(self):
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        subprocess.run(["ip", "-n", self.name, "link", "set", "lo", "up"], check=True)
        return self

    def __exit__(self, *exc):
        left = subprocess.run(["ip", "netns", "pids", self.name], capture_output=True, text=True).stdout
        subprocess.run(["ip", "netns", "del", self.name], check=False)
        if left.strip() and exc[0] is None:
            raise Failure(f"processes left in {self.name}: {left.split()}")

    def api_answers(self, port, path="/api/v1/proxy-server"):
        code, body = shell(f"curl -s --max-time 2 http://127.0.0.1:{port}{path}", REPO, netns=self.name)
        return code == 0 and '"success":true' in body


def clean_environment():
    env = dict(os.environ)
    for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        env.pop(name, None)
    # The page's npm packages come from the cache `make test` filled, as objects come from ccache.
    env["npm_config_prefer_offline"] = "true"
    return env


def check_make_run(readme, clone, work, env):
    command = readme.shows(MAKE_RUN)
    with Namespace() as ns:
        log(f"{command} (in {ns.name})")
        service = Background(command, clone, os.path.join(work, "make-run.log"), netns=ns.name, env=env)
        try:
            service.wait_until("an answer from the API on port 8080", lambda: ns.api_answers(8080),
                               BUILD_LIMIT)
            log("make run: the API answers on port 8080")
            status = service.interrupt()
            if ns.api_answers(8080):
                raise Failure("the API still answers after Ctrl+C")
            log(f"make run: stopped by Ctrl+C (status {status})")
        finally:
            service.stop()


def check_production(readme, clone, work, env):
    command = readme.shows(MAKE_PRODUCTION)
    log(command)
    build = Background(command, clone, os.path.join(work, "make-production.log"), env=env)
    try:
        build.process.wait(timeout=BUILD_LIMIT)
    finally:
        build.stop()
    if build.process.returncode != 0:
        raise Failure(f"{command} failed:\n{tail(build.log_path)}")
    binary = os.path.join(clone, "build/production/korvane")
    if not os.access(binary, os.X_OK):
        raise Failure(f"{command} left no program at build/production/korvane")
    log("make production: build/production/korvane is there")

    run = as_root(readme.shows(RUN_PRODUCTION))
    site = os.path.join(work, "site")
    os.makedirs(os.path.join(site, "proxy-server-download"), exist_ok=True)
    with open(os.path.join(site, "proxy-server-download/params.json"), "w", encoding="utf-8") as f:
        f.write('{"force_update": false}\n')
    with Namespace() as ns:
        site_server = Background(f"exec {sys.executable} -m http.server 8081 --bind 127.0.0.1 --directory {site}",
                                 work, os.path.join(work, "site.log"), netns=ns.name)
        service = None
        try:
            site_server.wait_until("the update site", lambda: shell(
                "curl -sf http://127.0.0.1:8081/proxy-server-download/params.json", REPO,
                netns=ns.name)[0] == 0, 30)
            production_env = dict(env, KORVANE_UPDATE_INFO_URL=(
                "http://127.0.0.1:8081/proxy-server-download/params.json"))
            service = Background(run, clone, os.path.join(work, "production.log"), netns=ns.name,
                                 env=production_env)
            service.wait_until("an answer from the API on port 9876", lambda: ns.api_answers(9876), 60)
            if "Running on production mode" not in service.output():
                raise Failure(f"build/production/korvane does not say it runs in production mode:\n"
                              f"{service.output()}")
            service.interrupt()
            log("build/production/korvane: production mode, the API answers, Ctrl+C stops it")
        finally:
            if service:
                service.stop()
            site_server.stop()

    grant = readme.shows(GRANT_NET_RAW)
    code, out = shell(as_root(grant), clone)
    _, caps = shell("getcap build/production/korvane", clone)
    if code != 0 or "cap_net_raw=ep" not in caps:
        raise Failure(f"{grant} failed (status {code}): {out!r}; getcap shows {caps!r}")
    log("setcap: build/production/korvane holds cap_net_raw")


def check_source_routing(readme):
    """The policy routing the README gives for kernels that refuse binding to an interface: on a stand-in
    for the modem's adapter, the kernel takes both commands and routes the address by its own table."""
    with Namespace() as ns:
        for setup in ("ip link add wwan0 type veth peer name wwan0-modem",
                      "ip addr add 192.168.8.100/24 dev wwan0", "ip link set wwan0-modem up",
                      "ip link set wwan0 up"):
            code, out = shell(setup, REPO, netns=ns.name)
            if code != 0:
                raise Failure(f"{setup} failed (status {code}): {out!r}")
        for command in SOURCE_ROUTING:
            code, out = shell(readme.shows(command), REPO, netns=ns.name)
            if code != 0:
                raise Failure(f"{command} failed (status {code}): {out!r}")
        _, route = shell("ip route get 203.0.113.1 from 192.168.8.100", REPO, netns=ns.name)
        if "via 192.168.8.1 dev wwan0" not in route or "table 108" not in route:
            raise Failure(f"with the README's rule, 192.168.8.100 is routed {route!r}")
    log("source routing: the README's rule and route send 192.168.8.100 out through wwan0")


def check_clean(readme, clone):
    command = readme.shows(MAKE_CLEAN)
    code, out = shell(command, clone)
    if code != 0 or os.path.exists(os.path.join(clone, "build")):
        raise Failure(f"{command} left build/ behind (status {code}): {out!r}")
    log("make clean: build/ is gone")


def demo_namespaces():
    names = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, check=True).stdout
    return [line.split()[0] for line in names.splitlines() if line.startswith(f"{DEMO_PREFIX}-")]


def check_demo(readme, clone, work, env):
    if demo_namespaces():
        raise Failure(f"a demo is already running here ({demo_namespaces()}); stop it first")
    command = as_root(readme.shows(MAKE_DEMO))
    log(command)
    demo = Background(command, clone, os.path.join(work, "demo.log"), env=env)
    try:
        demo.wait_until("the demo's commands", lambda: DEMO_READY in demo.output(), BUILD_LIMIT)
        log("make demo: the service answers and the commands are printed")
        check_demo_commands(readme, clone)
        status = demo.interrupt()
        left = demo_namespaces()
        if left:
            raise Failure(f"Ctrl+C left namespaces behind: {left}")
        log(f"make demo: Ctrl+C removed every namespace (status {status})")
    finally:
        demo.stop()
        if demo_namespaces():
            subprocess.run(["lab/labctl", "down", "--prefix", DEMO_PREFIX], cwd=clone, check=False)


def json_of(readme, clone, command, promise):
    code, out = shell(readme.shows(command, promise), clone)
    try:
        answer = json.loads(out)
    except json.JSONDecodeError:
        raise Failure(f"{command} answered (status {code}): {out!r}") from None
    if answer.get("success") is not True:
        raise Failure(f"{command} answered {out}")
    return answer


def public_address(readme, clone, command, promise):
    code, out = shell(readme.shows(command, promise), clone)
    if code != 0:
        raise Failure(f"{command} failed (status {code}): {out!r}")
    return out.strip()


def check_demo_commands(readme, clone):
    devices = json_of(readme, clone, LIST_DEVICES, "three modems")["data"]
    with_driver = sorted(d["name"] for d in devices if d["has_driver"])
    if len(devices) != 4 or len(with_driver) != 3:
        raise Failure(f"the demo lists {len(devices)} adapters, {with_driver} with a driver; "
                      f"expected 4, three with a driver: {devices}")
    ports = sorted(p["port"] for p in json_of(readme, clone, LIST_PORTS, "10001")["data"])
    if ports != [10001, 10002, 10003, 10004]:
        raise Failure(f"the demo's ports are {ports}, expected 10001-10004")
    log(f"demo: modems with a driver {with_driver}, ports {ports}")

    for command, promise in ((HTTP_PROXY_IP, "203.0.113.10"), (CONNECT_PROXY_IP, "203.0.113.20"),
                             (SOCKS_PROXY_IP, "203.0.113.30")):
        address = public_address(readme, clone, command, promise)
        if address != promise:
            raise Failure(f"{command} answered {address!r}, the README says {promise}")

    code, out = shell(readme.shows(ROTATION_LINK, '{"data":null,"success":true}'), clone)
    if out.strip() != '{"data":null,"success":true}':
        raise Failure(f"the rotation link answered {out!r} (status {code})")
    deadline = time.monotonic() + 60
    address = "203.0.113.10"
    while address == "203.0.113.10" and time.monotonic() < deadline:
        time.sleep(1)
        code, out = shell(readme.shows(HTTP_PROXY_IP, "a new address"), clone)
        address = out.strip() if code == 0 else address
    if address == "203.0.113.10":
        raise Failure("port 10001's public address did not change within 60 s of the rotation link")
    log(f"demo: the rotation link answered success; port 10001 now leaves from {address}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keep", action="store_true", help="keep the clone and the logs")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("readme test: needs root (network namespaces and the demo's lab)", file=sys.stderr)
        return 77

    status = subprocess.run(["git", "status", "--porcelain", "--untracked-files=no"], cwd=REPO,
                            capture_output=True, text=True, check=True).stdout
    if status:
        log("note: uncommitted changes are not in the clone; the test runs the last commit")
    work = tempfile.mkdtemp(prefix="korvane-readme-")
    clone = os.path.join(work, "korvane")
    try:
        subprocess.run(["git", "clone", "--quiet", REPO, clone], check=True)
        log(f"cloned into {clone}")
        readme = Readme(clone)
        env = clean_environment()
        check_make_run(readme, clone, work, env)
        check_production(readme, clone, work, env)
        check_source_routing(readme)
        check_demo(readme, clone, work, env)
        check_clean(readme, clone)
    except Failure as failure:
        log(f"FAILED: {failure}")
        log(f"logs kept in {work}")
        return 1
    log("passed: the README's commands do what it says")
    if args.keep:
        log(f"kept {work}")
    else:
        shutil.rmtree(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
