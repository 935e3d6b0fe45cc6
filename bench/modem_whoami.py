#!/usr/bin/env python3
"""Answers every HTTP request with the caller's address as the modem sees it, before its NAT.

The bench runs it on the bench modem's LAN address. A proxy that binds its outgoing connections to its own
local address shows that address here; the origin behind the NAT only ever sees the modem's public one.

    modem_whoami.py --listen ADDRESS --port PORT --ready FILE
"""

import argparse
import http.server


class Whoami(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = f"{self.client_address[0]}\n".encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def log_message(self, *args):
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--listen", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--ready", required=True)
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer((args.listen, args.port), Whoami)
    open(args.ready, "w").close()
    server.serve_forever()


if __name__ == "__main__":
    main()
