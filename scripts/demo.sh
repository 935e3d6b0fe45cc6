#!/usr/bin/env bash
# The service against simulated modems: a lab with a Huawei E3372, a Huawei E3276, an OLAX U80 and a
# fourth adapter without a supported modem. The API and the proxy ports are forwarded to this machine's
# loopback. Ctrl+C ends the service and tears the lab down.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

prefix=${LAB_PREFIX:-kvdemo}
binary=${KORVANE_BIN:-build/release/korvane}
api_port=${API_PORT:-9876}
models=(e3372 e3276 olax)

if [ "$(id -u)" -ne 0 ]; then
  echo "make demo needs root: it creates network namespaces (try: sudo make demo)" >&2
  exit 1
fi

forwarder=""
service=""
teardown() {
  trap - INT TERM EXIT
  [ -n "$service" ] && kill "$service" 2>/dev/null || true
  [ -n "$forwarder" ] && kill "$forwarder" 2>/dev/null || true
  wait 2>/dev/null || true
  lab/labctl down --prefix "$prefix" >/dev/null 2>&1 || true
  echo "lab $prefix removed"
}
trap teardown INT TERM EXIT

# Runs the command until it succeeds, for at most 30 seconds; gives up at once when the service or the
# forwarder has ended (a forwarder ends at once when a port on 127.0.0.1 is taken).
wait_for() {
  local what=$1 deadline=$((SECONDS + 30))
  shift
  while [ "$SECONDS" -lt "$deadline" ]; do
    if [ -n "$forwarder" ] && ! kill -0 "$forwarder" 2>/dev/null; then
      echo "the port forwarder ended: is 127.0.0.1:$api_port or one of 10001-10008 taken?" >&2
      exit 1
    fi
    if [ -n "$service" ] && ! kill -0 "$service" 2>/dev/null; then
      echo "the service ended before $what answered" >&2
      exit 1
    fi
    "$@" && return 0
    sleep 0.1
  done
  echo "$what did not answer within 30 seconds" >&2
  exit 1
}

service_answers() {
  curl -s -o /dev/null --noproxy '*' --max-time 1 "http://127.0.0.1:$api_port/api/v1/proxy-server"
}

echo "bringing up the lab ($prefix, 4 modems)..."
status=$(lab/labctl up --prefix "$prefix" --modems 4)
ca=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["ca_cert"])' <<<"$status")

for i in 1 2 3; do
  model=${models[$((i - 1))]}
  lab/labctl --prefix "$prefix" spawn m$i "modem$i" -- \
    python3 "$root/lab/modem_sim.py" --model "$model" --listen "192.168.$((10 + i)).1:80" \
    --reconnect-delay 3 --on-reset "$root/lab/labctl --prefix $prefix rotate $i" >/dev/null
done

# The service probes every gateway's web interface in its first pass, so the simulators listen first.
for i in 1 2 3; do
  wait_for "the simulated modem $i" ip netns exec "$prefix-host" \
    curl -s -o /dev/null --noproxy '*' --max-time 1 "http://192.168.$((10 + i)).1/"
done

python3 lab/portfwd.py --netns "$prefix-host" "$api_port" 10001-10008 >/dev/null &
forwarder=$!

ip netns exec "$prefix-host" env SSL_CERT_FILE="$ca" \
  KORVANE_PUBLIC_IP_ECHO_URL=https://echo.lab.test/ KORVANE_FALLBACK_DNS=203.0.113.53 \
  "$binary" -port "$api_port" &
service=$!

# The ports are opened by the first pass, which ends before the API starts: once the API answers
# through the forwarder, every command below works.
wait_for "the service's API on 127.0.0.1:$api_port" service_answers

cat <<MSG

The lab is up: usb1 = Huawei E3372, usb2 = Huawei E3276, usb3 = OLAX U80, usb4 = no supported modem.
The service is running; its API and the proxy ports on 127.0.0.1 are forwarded into the lab. Try:

  page and API      http://127.0.0.1:$api_port/
                    curl -s http://127.0.0.1:$api_port/api/v1/proxy-server
                    curl -s http://127.0.0.1:$api_port/api/v1/list-devices
  HTTP              curl -x http://127.0.0.1:10001 http://origin.lab.test/ip
  HTTPS (CONNECT)   curl -x http://127.0.0.1:10002 --cacert $ca https://origin.lab.test/ip
  SOCKS5            curl --socks5-hostname 127.0.0.1:10003 http://origin.lab.test/ip
  rotation link     curl -s "http://127.0.0.1:$api_port/api/v1/reset-proxy-ip-app?proxy_port=10001"

Each port answers with the public address of its own modem; after a reset that address changes.
Ctrl+C stops the service and removes the lab.

MSG

wait "$service"
