#!/usr/bin/python3
"""A loopback HTTP proxy that holds large downloads part way, so that a
picture of the launcher shows a run at a known percent with a speed.

    scripts/holding_proxy.py --upstream PORT [--min-bytes N] [--fraction F]
                             [--trickle-bytes B] [--trickle-ms T]
                             [--missing TEXT[,TEXT...]]

Listens on 127.0.0.1 at a port the system picks and prints
"holding_proxy: port N" once it listens. Every GET and HEAD goes to the
server at 127.0.0.1:PORT and comes back as it answered, except the body of
an answer of at least --min-bytes: its first fraction F goes at once, the
rest --trickle-bytes every --trickle-ms (a steady, slow speed), and a
line "held <path>" is printed when the fast part has gone. A path that
holds one of the --missing texts is answered 404 (a game whose run is to
fail). Nothing but
loopback is ever contacted.
"""

import argparse
import http.client
import http.server
import sys
import threading
import time

HOP_BY_HOP = {
    "connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "te",
    "trailers", "transfer-encoding", "upgrade",
}
PRINT_LOCK = threading.Lock()


def say(line):
    with PRINT_LOCK:
        print(line)
        sys.stdout.flush()


def make_handler(args):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *unused):
            pass

        def relay(self, with_body):
            if any(text and text in self.path for text in args.missing.split(",")):
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            upstream = http.client.HTTPConnection("127.0.0.1", args.upstream, timeout=30)
            headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP_BY_HOP}
            upstream.request(self.command, self.path, headers=headers)
            answer = upstream.getresponse()
            self.send_response(answer.status, answer.reason)
            length = None
            for key, value in answer.getheaders():
                if key.lower() in HOP_BY_HOP:
                    continue
                if key.lower() == "content-length":
                    length = int(value)
                self.send_header(key, value)
            if length is None:
                # Without a length the body ends with the connection.
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()
            if not with_body:
                upstream.close()
                return
            held = length is not None and length >= args.min_bytes
            fast = int(length * args.fraction) if held else None
            sent = 0
            try:
                while True:
                    if held and sent >= fast:
                        if sent == fast:
                            say("held " + self.path)
                        piece = answer.read(args.trickle_bytes)
                        time.sleep(args.trickle_ms / 1000.0)
                    else:
                        want = 65536 if fast is None else min(65536, fast - sent)
                        piece = answer.read(want)
                    if not piece:
                        break
                    self.wfile.write(piece)
                    self.wfile.flush()
                    sent += len(piece)
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True
            upstream.close()

        def do_GET(self):
            self.relay(True)

        def do_HEAD(self):
            self.relay(False)

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--upstream", type=int, required=True)
    parser.add_argument("--min-bytes", type=int, default=16 << 20)
    parser.add_argument("--fraction", type=float, default=0.4)
    parser.add_argument("--trickle-bytes", type=int, default=131072)
    parser.add_argument("--trickle-ms", type=int, default=50)
    parser.add_argument("--missing", default="")
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(args))
    server.daemon_threads = True
    say("holding_proxy: port %d" % server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
