"""The maker's update site for tests: HTTPS on loopback, one case per path prefix.

GET /<case>/proxy-server-download/params.json answers the case's status and body; every request is
appended to the log file, so a test can tell whether the program asked at all.
"""
import http.server
import json
import ssl
import sys

CASES = {
    "false": (200, b'{"message":"all good","force_update":false}'),
    "missing": (200, b'{"message":"no key here"}'),
    "forced": (200, b'{"message":"Please update Korvane","force_update":true}'),
    "forced-no-message": (200, b'{"force_update":true}'),
    "capitals": (200, b'{"MESSAGE":"Shouting update","Force_Update":true}'),
    "trailing": (200, b'{"message":"first value wins","force_update":true} and then {"force_update":false}'),
    "string": (200, b'{"message":"x","force_update":"true"}'),
    "not-json": (200, b'<html>captive portal</html>'),
    "empty": (200, b''),
    "array": (200, b'[{"force_update":true}]'),
    "304": (304, b''),
    "404": (404, b'not found'),
    "500": (500, b'oops'),
}


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        case = self.path.strip("/").split("/", 1)[0]
        with open(self.server.log_path, "a") as log:
            log.write(json.dumps({"path": self.path}) + "\n")
        status, body = CASES.get(case, (404, b"unknown case"))
        self.send_response(status)
        if status != 304:
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if status != 304:
            self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    port, cert, key, log_path = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.log_path = log_path
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
