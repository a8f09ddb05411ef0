#!/usr/bin/env python3
"""A stand-in cloud instance-metadata service for tests (standard library).

Serves GET requests from a reply folder: the reply to /a/b is the file
<root>/a/b (query ignored), with the status in <root>/a/b.status when that
file exists (200 otherwise); a missing file is a 404. Every request is
appended to <root>/requests.log as one line: the path with its query, a tab
and the value of its Metadata header. Listens on 127.0.0.1 on a port the
system picks and prints that port as the first line of standard output.
"""
import http.server
import os
import sys
import threading


class Handler(http.server.BaseHTTPRequestHandler):
    root = "."
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def do_GET(self):
        with Handler.lock:
            with open(os.path.join(Handler.root, "requests.log"), "a") as log:
                log.write(self.path + "\t" + str(self.headers.get("Metadata", "")) + "\n")
        path = self.path.split("?", 1)[0].lstrip("/")
        full = os.path.normpath(os.path.join(Handler.root, path))
        if not full.startswith(os.path.abspath(Handler.root) + os.sep) or not os.path.isfile(full):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        status = 200
        if os.path.isfile(full + ".status"):
            with open(full + ".status") as f:
                status = int(f.read().strip())
        with open(full, "rb") as f:
            body = f.read()
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(http.server.ThreadingHTTPServer):
    # The programs under test open many connections at once: the default
    # listen backlog of 5 drops the rest, each costing a second or more.
    request_queue_size = 128


def main():
    Handler.root = os.path.abspath(sys.argv[1])
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
