#!/usr/bin/env python3
"""A counting relay in front of the blob storage emulator (standard library).

Forwards every request to 127.0.0.1:<target port> as it came and counts what
passes: block uploads (with the most in flight at once, each held for
--block-delay-ms so that overlaps show), block-list commits and ranged reads.
--hold-until N holds each block upload, after its delay, until N have been in
flight at once (at most 30 s), so that a client's parallel uploads all overlap
however slowly a busy machine starts them; the most in flight still counts
every upload that arrives meanwhile.
--fail-block N answers the Nth block upload with 500 without forwarding it.
GET /__stats answers the counts as JSON. Listens on 127.0.0.1 on a port the
system picks and prints that port as the first line of standard output.
"""
import argparse
import http.client
import http.server
import json
import threading
import time

STATS = {"blocks": 0, "inFlight": 0, "maxInFlight": 0, "blockLists": 0, "ranges": 0}
LOCK = threading.Lock()
# Told whenever a block upload starts, for --hold-until.
STARTED = threading.Condition(LOCK)
HOLD_LIMIT_S = 30
ARGS = None


class Relay(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def relay(self):
        if self.path == "/__stats":
            with LOCK:
                body = json.dumps(STATS).encode()
            self.reply(200, body)
            return
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length else b""
        is_block = self.command == "PUT" and "comp=block&" in self.path + "&" and "comp=blocklist" not in self.path
        number = 0
        with LOCK:
            if is_block:
                STATS["blocks"] += 1
                number = STATS["blocks"]
                STATS["inFlight"] += 1
                STATS["maxInFlight"] = max(STATS["maxInFlight"], STATS["inFlight"])
                STARTED.notify_all()
            if "comp=blocklist" in self.path:
                STATS["blockLists"] += 1
            if self.command == "GET" and self.headers.get("x-ms-range"):
                STATS["ranges"] += 1
        try:
            if is_block:
                time.sleep(ARGS.block_delay_ms / 1000.0)
                if ARGS.hold_until:
                    with STARTED:
                        STARTED.wait_for(lambda: STATS["maxInFlight"] >= ARGS.hold_until, HOLD_LIMIT_S)
                if number == ARGS.fail_block:
                    self.reply(500, b"<Error><Code>InternalError</Code><Message>injected</Message></Error>")
                    return
            conn = http.client.HTTPConnection("127.0.0.1", ARGS.target, timeout=60)
            headers = {k: v for k, v in self.headers.items() if k.lower() != "connection"}
            conn.request(self.command, self.path, body=body if self.command not in ("GET", "HEAD") else None,
                         headers=headers)
            resp = conn.getresponse()
            data = resp.read()
            out = [(k, v) for k, v in resp.getheaders()
                   if k.lower() not in ("content-length", "transfer-encoding", "connection")]
            if self.command == "HEAD":
                out.append(("Content-Length", resp.getheader("Content-Length", "0")))
                self.send_response(resp.status)
                for name, value in out:
                    self.send_header(name, value)
                self.end_headers()
            else:
                self.reply(resp.status, data, out)
            conn.close()
        finally:
            if is_block:
                with LOCK:
                    STATS["inFlight"] -= 1

    do_GET = relay
    do_PUT = relay
    do_HEAD = relay
    do_DELETE = relay


class Server(http.server.ThreadingHTTPServer):
    # The programs under test open many connections at once: the default
    # listen backlog of 5 drops the rest, each costing a second or more.
    request_queue_size = 128


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("target", type=int)
    parser.add_argument("--block-delay-ms", type=int, default=0)
    parser.add_argument("--fail-block", type=int, default=0)
    parser.add_argument("--hold-until", type=int, default=0)
    ARGS = parser.parse_args()
    server = Server(("127.0.0.1", 0), Relay)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
