"""Python clients through a proxy port, for the access tests: the standard library's urllib over HTTP and
a SOCKS client library (PySocks, Debian's python3-socks) over SOCKS5.

    python_clients.py urllib PROXY USER PASSWORD URL
    python_clients.py socks PROXY USER PASSWORD URL

PROXY is host:port; an empty USER sends no credentials. Prints one line: "ok <status> <body>" when the
origin answered through the proxy, else "refused <what the client reports>".
"""
import socket
import sys
import urllib.error
import urllib.parse
import urllib.request

import socks

LIMIT = 20  # seconds for any one exchange


def through_urllib(proxy, user, password, url):
    credentials = f"{urllib.parse.quote(user)}:{urllib.parse.quote(password)}@" if user else ""
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({"http": f"http://{credentials}{proxy}"}))
    try:
        with opener.open(url, timeout=LIMIT) as answer:
            return f"ok {answer.status} {answer.read().decode()}"
    except urllib.error.HTTPError as e:
        return f"refused {e.code} {e.headers.get('Proxy-Authenticate', '')}"


def through_socks(proxy, user, password, url):
    host, port = proxy.rsplit(":", 1)
    target = urllib.parse.urlsplit(url)
    s = socks.socksocket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(LIMIT)
    s.set_proxy(socks.SOCKS5, host, int(port), rdns=True, username=user or None, password=password or None)
    try:
        s.connect((target.hostname, target.port))
    except socks.ProxyError as e:
        return f"refused {e.msg}"
    with s:
        s.sendall(f"GET {target.path} HTTP/1.1\r\nHost: {target.netloc}\r\nConnection: close\r\n\r\n".encode())
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    head, _, body = answer.decode().partition("\r\n\r\n")
    return f"ok {head.split()[1]} {body}"


def main():
    mode, proxy, user, password, url = sys.argv[1:]
    clients = {"urllib": through_urllib, "socks": through_socks}
    print(clients[mode](proxy, user, password, url))


if __name__ == "__main__":
    main()
