#!/usr/bin/env python3
"""A small web server whose faults are chosen by the request path.

Started by the tests on 127.0.0.1 with port 0; it prints its port on the
first line of standard output and serves until killed.

Every path ends in /<size>: the body is <size> bytes of a fixed pattern
(byte i is i * 7 + 3 modulo 251). The first segment picks the behaviour:

  /ok/<size>           honours "range" (206 with content-range), else 200
  /missing/<size>      404
  /fail<N>/<size>      500 for the first N requests to this path, then as /ok
  /code<C>/<size>      always code C
  /short/<size>        the right headers, but only half the body, then closes
  /ignore/<size>       200 with the whole body, whatever range was asked for
  /star/<size>         206 with "content-range: bytes 0-0/*"
  /halfrange/<size>    206 with only the first half of the range asked for
                       (headers that match that half); the first-byte
                       probe in full
  /badlen/<size>       200 with "content-length: many" and no body
  /stall/<size>        headers, then silence
  /probe<C>/<size>     answers the first-byte probe ("bytes=0-0") as /ok,
                       every other request with code C
  /redirect/<size>     302 to /ok/<size> on another host name
  /auth/<size>         as /ok, and echoes the authorization header it got
                       in "x-seen-authorization" ("none" without one)
  /whoami/<size>       the authorization header it got as the body ("none"
                       without one)
  /echo/<size>         the request's header lines as the body
  /path/<any...>       the request's path (as it arrived, query included) as
                       the body
  /moved/<path...>     302 to /<path...> on this server (a relative location)

Hostile kinds, also applied to served files (see /hostile below):

  /endless/<size>      200 with a chunked body that never ends
  /huge/<size>         200 announcing the length <size>, then the pattern
                       until the client goes
  /claim/<size>        answers the first-byte probe with a total of 10^18,
                       every other request as /ok
  /trickle/<size>      as /ok, but the body goes out at 2 bytes a second
  /offset0/<size>      a range is answered with 206 and as many bytes from
                       the start of the file, with the content-range of
                       those ("bytes 0-<n-1>/<size>")
  /hostile/<kind>/<name>/<path...>
                       as /files/<path...>, but a file whose name ends with
                       <name> is served with the hostile <kind>

Object-store queries, whatever the path: "?location" answers an empty
location (the default region); "?list-type=2" (an S3 listing) and
"?comp=list" (an Azure listing) answer one truncated page without entries
whose continuation token or marker is always "again".

/sse/<size> (GET and HEAD) answers 400 unless the request carries an
"x-amz-server-side-encryption-customer-key" header; with one, as /ok.

HEAD /claim/<size> answers 200 with a length of 10^18, HEAD /endless/<size>
and /huge/<size> 200 (a blob that exists), a container check
("?restype=container") 200, any other HEAD 404.

GET /count/<path> answers the number of requests made so far to <path>,
GET /count-all the number of all requests.

Options: --root DIR serves the files below DIR under /files/ (ranges
honoured, 404 for a missing file); --exit-after N makes the server go away
(exit at once, dropping every connection) when its N+1st request arrives.
"""
import argparse
import http.server
import os
import re
import socketserver
import sys
import threading
import time

COUNTS = {}
TOTAL = [0]
LOCK = threading.Lock()
OPTIONS = None


PATTERN = bytes((i * 7 + 3) % 251 for i in range(251))


def body(size):
    return (PATTERN * (size // 251 + 1))[:size]


HOSTILE = ("endless", "huge", "claim", "trickle", "offset0")
CLAIMED_TOTAL = 10 ** 18


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, code, data=b"", headers=None, length=None):
        self.send_response(code)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("content-length", str(len(data) if length is None else length))
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()

    def ranged(self, data, extra=None):
        m = re.match(r"bytes=(\d+)-(\d+)$", self.headers.get("range", ""))
        if not m:
            self.send(200, data, extra)
            return
        first, last = int(m.group(1)), min(int(m.group(2)), len(data) - 1)
        if first >= len(data):
            self.send(416, b"", {"content-range": "bytes */%d" % len(data)})
            return
        headers = {"content-range": "bytes %d-%d/%d" % (first, last, len(data))}
        headers.update(extra or {})
        self.send(206, data[first:last + 1], headers)

    def endless_stream(self, data, limit=None):
        # Until the client goes (or limit bytes, when given).
        sent = 0
        block = (data or PATTERN) * (65536 // len(data or PATTERN) + 1)
        try:
            while limit is None or sent < limit:
                piece = block if limit is None else block[: limit - sent]
                if limit is None:
                    self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                else:
                    self.wfile.write(piece)
                sent += len(piece)
        except OSError:
            pass
        self.close_connection = True

    def hostile(self, kind, data):
        rng = self.headers.get("range", "")
        m = re.match(r"bytes=(\d+)-(\d+)$", rng)
        if kind == "endless":
            self.send_response(200)
            self.send_header("transfer-encoding", "chunked")
            self.end_headers()
            self.endless_stream(data)
        elif kind == "huge":
            self.send_response(200)
            self.send_header("content-length", str(max(len(data), 100 << 20)))
            self.end_headers()
            self.endless_stream(data, max(len(data), 100 << 20))
        elif kind == "claim":
            if rng == "bytes=0-0":
                self.send(206, data[:1], {"content-range": "bytes 0-0/%d" % CLAIMED_TOTAL})
            else:
                self.ranged(data)
        elif kind == "trickle":
            self.send_response(200)
            self.send_header("content-length", str(len(data)))
            self.end_headers()
            try:
                for i in range(len(data)):
                    self.wfile.write(data[i:i + 1])
                    self.wfile.flush()
                    time.sleep(0.5)
            except OSError:
                pass
            self.close_connection = True
        elif kind == "offset0":
            if not m:
                self.send(200, data)
                return
            n = min(int(m.group(2)), len(data) - 1) - int(m.group(1)) + 1
            self.send(206, data[:n], {"content-range": "bytes 0-%d/%d" % (n - 1, len(data))})

    def do_HEAD(self):
        # A store's object head: /claim/<size> claims 10^18 bytes.
        parts = self.path.split("?", 1)[0].strip("/").split("/")
        if "restype=container" in self.path:
            self.send(200)
        elif parts[0] == "sse":
            if self.headers.get("x-amz-server-side-encryption-customer-key") is None:
                self.send(400)
            else:
                self.send_response(200)
                self.send_header("content-length", parts[-1])
                self.end_headers()
        elif parts[0] == "claim":
            self.send_response(200)
            self.send_header("content-length", str(CLAIMED_TOTAL))
            self.end_headers()
        elif parts[0] in ("endless", "huge"):
            self.send(200)
        else:
            self.send(404)

    def do_GET(self):
        # A query (a pre-signed URL's) does not pick the behaviour.
        parts = self.path.split("?", 1)[0].strip("/").split("/")
        if parts[0] == "count-all":
            with LOCK:
                n = TOTAL[0]
            self.send(200, str(n).encode())
            return
        with LOCK:
            TOTAL[0] += 1
            if OPTIONS.exit_after is not None and TOTAL[0] > OPTIONS.exit_after:
                os._exit(0)
        hostile = parts[0] == "hostile" and len(parts) > 3
        if (parts[0] == "files" or hostile) and OPTIONS.root:
            rest = parts[3:] if hostile else parts[1:]
            path = os.path.join(OPTIONS.root, *rest)
            if ".." in parts or not os.path.isfile(path):
                self.send(404, b"not here")
                return
            with open(path, "rb") as f:
                data = f.read()
            if hostile and rest[-1].endswith(parts[2]):
                self.hostile(parts[1], data)
            else:
                self.ranged(data)
            return
        if parts[0] == "count":
            key = "/" + "/".join(parts[1:])
            with LOCK:
                n = COUNTS.get(key, 0)
            self.send(200, str(n).encode())
            return
        with LOCK:
            COUNTS[self.path] = COUNTS.get(self.path, 0) + 1
            n = COUNTS[self.path]
        kind = parts[0]
        size = int(parts[-1]) if parts[-1].isdigit() else 0
        data = body(size)
        m = re.match(r"(fail|code|probe)(\d+)$", kind)
        if m and m.group(1) == "probe":
            if self.headers.get("range") == "bytes=0-0":
                self.ranged(data)
            else:
                self.send(int(m.group(2)), b"error")
            return
        query = self.path.split("?", 1)[1] if "?" in self.path else ""
        if re.search(r"(^|&)location(=|&|$)", query):
            self.send(200, b"<?xml version=\"1.0\"?><LocationConstraint/>")
            return
        if "list-type=2" in query:
            self.send(200, b"<?xml version=\"1.0\"?><ListBucketResult><IsTruncated>true</IsTruncated>"
                      b"<NextContinuationToken>again</NextContinuationToken><KeyCount>0</KeyCount>"
                      b"</ListBucketResult>")
            return
        if "comp=list" in query:
            self.send(200, b"<?xml version=\"1.0\"?><EnumerationResults><Blobs/>"
                      b"<NextMarker>again</NextMarker></EnumerationResults>")
            return
        if kind in HOSTILE:
            self.hostile(kind, data)
            return
        if kind == "sse":
            if self.headers.get("x-amz-server-side-encryption-customer-key") is None:
                self.send(400, b"<Error><Code>InvalidRequest</Code><Message>no key</Message></Error>")
            else:
                self.ranged(data)
            return
        if kind == "ok" or (m and m.group(1) == "fail" and n > int(m.group(2))):
            self.ranged(data)
        elif kind == "auth":
            self.ranged(data, {"x-seen-authorization": self.headers.get("authorization", "none")})
        elif m:
            self.send(500 if m.group(1) == "fail" else int(m.group(2)), b"error")
        elif kind == "missing":
            self.send(404, b"not here")
        elif kind == "short":
            self.send(200, data[: size // 2], {"connection": "close"}, length=size)
            self.close_connection = True
        elif kind == "ignore":
            self.send(200, data)
        elif kind == "halfrange":
            r = re.match(r"bytes=(\d+)-(\d+)$", self.headers.get("range", ""))
            first, last = (int(r.group(1)), int(r.group(2))) if r else (0, len(data) - 1)
            last = first + max(0, (last - first + 1) // 2 - 1) if last > first else last
            self.send(206, data[first:last + 1], {"content-range": "bytes %d-%d/%d" % (first, last, len(data))})
        elif kind == "star":
            self.send(206, data[:1], {"content-range": "bytes 0-0/*"})
        elif kind == "badlen":
            self.send(200, b"", length="many")
        elif kind == "stall":
            self.send_response(200)
            self.send_header("content-length", str(size))
            self.end_headers()
            self.wfile.flush()
            time.sleep(3600)
        elif kind == "whoami":
            self.send(200, self.headers.get("authorization", "none").encode())
        elif kind == "path":
            self.send(200, self.path.encode())
        elif kind == "echo":
            self.send(200, str(self.headers).encode())
        elif kind == "moved":
            self.send(302, b"", {"location": "/" + "/".join(parts[1:])})
        elif kind == "redirect":
            host = "localhost:%d" % self.server.server_address[1]
            self.send(302, b"", {"location": "http://%s/ok/%d" % (host, size)})
        else:
            self.send(400, b"unknown behaviour")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    # The programs under test open many connections at once: the default
    # listen backlog of 5 drops the rest, each costing a second or more.
    request_queue_size = 128


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--root")
    parser.add_argument("--exit-after", type=int)
    OPTIONS = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
