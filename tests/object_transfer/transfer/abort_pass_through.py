#!/usr/bin/env python3
"""A pass-through in front of an S3 store that lacks AbortMultipartUpload.

Started by the tests on 127.0.0.1 with port 0 and the store's endpoint as its
one argument; it prints its port on the first line of standard output and
serves until killed.

Every request goes to the store unchanged (headers included, so request
signatures still check out there), except:
  DELETE ...?uploadId=<id>  the abort: the upload id is forgotten and 204 comes
                            back, as from a store that aborts uploads;
  any request naming a forgotten upload id is answered 404 NoSuchUpload.

Controls for tests (not forwarded):
  POST /__control/fail-parts?count=N&status=S&message=M
      the next N part uploads (N < 0: all) are answered with status S and an
      error document carrying M, instead of reaching the store;
  POST /__control/fail-completes?count=N&status=S&message=M
      the same for the next N completions of multipart uploads (the upload
      stays open on the store);
  GET /__control/open-uploads
      the number of multipart uploads started and neither completed nor
      aborted, as text.
"""
import re
import http.client
import http.server
import socketserver
import sys
import threading
import urllib.parse

UPSTREAM = urllib.parse.urlsplit(sys.argv[1])
ABORTED = set()
OPEN = set()
# Injected failures by request kind: part uploads and upload completions.
FAIL = {kind: {"count": 0, "status": 500, "message": ""} for kind in ("parts", "completes")}
LOCK = threading.Lock()

NO_SUCH_UPLOAD = (b'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>NoSuchUpload</Code>'
                  b'<Message>The specified upload does not exist.</Message></Error>')


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, code, body=b"", content_type="application/xml"):
        self.send_response(code)
        self.send_header("content-length", str(len(body)))
        if body:
            self.send_header("content-type", content_type)
        self.end_headers()
        self.wfile.write(body)

    def control(self, path, query):
        with LOCK:
            if path in ("/__control/fail-parts", "/__control/fail-completes"):
                fail = FAIL[path[len("/__control/fail-"):]]
                fail["count"] = int(query.get("count", ["0"])[0])
                fail["status"] = int(query.get("status", ["500"])[0])
                fail["message"] = query.get("message", [""])[0]
                self.reply(204)
            elif path == "/__control/open-uploads":
                self.reply(200, str(len(OPEN)).encode(), "text/plain")
            else:
                self.reply(404)

    def injected_failure(self, query):
        """The error to answer a part upload or a completion with, or None."""
        if self.command == "PUT" and "partNumber" in query:
            fail = FAIL["parts"]
        elif self.command == "POST" and "uploadId" in query:
            fail = FAIL["completes"]
        else:
            return None
        with LOCK:
            if fail["count"] == 0:
                return None
            if fail["count"] > 0:
                fail["count"] -= 1
            message = fail["message"].replace("&", "&amp;").replace("<", "&lt;")
            body = ('<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>InjectedFailure</Code>'
                    '<Message>%s</Message></Error>' % message).encode()
            return fail["status"], body

    def forward(self):
        split = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(split.query, keep_blank_values=True)
        upload_id = query.get("uploadId", [None])[0]
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length) if length else b""
        if split.path.startswith("/__control/"):
            self.control(split.path, query)
            return
        failure = self.injected_failure(query)
        if failure is not None:
            self.reply(failure[0], failure[1])
            return
        with LOCK:
            aborted = upload_id in ABORTED
            if upload_id is not None and self.command == "DELETE" and not aborted:
                ABORTED.add(upload_id)
                OPEN.discard(upload_id)
                self.reply(204)
                return
        if aborted:
            self.reply(404, NO_SUCH_UPLOAD)
            return
        conn = http.client.HTTPConnection(UPSTREAM.hostname, UPSTREAM.port, timeout=60)
        conn.putrequest(self.command, self.path, skip_host=True, skip_accept_encoding=True)
        for name, value in self.headers.items():
            conn.putheader(name, value)
        conn.endheaders(body if body else None)
        answer = conn.getresponse()
        data = answer.read()
        if self.command == "POST" and answer.status == 200:
            with LOCK:
                if "uploads" in query:
                    started = re.search(rb"<UploadId>([^<]+)</UploadId>", data)
                    if started:
                        OPEN.add(started.group(1).decode())
                elif upload_id is not None:
                    OPEN.discard(upload_id)
        self.send_response(answer.status)
        # A head's length is the object's, not that of its (absent) body.
        dropped = ("transfer-encoding", "connection") + (() if self.command == "HEAD" else ("content-length",))
        for name, value in answer.getheaders():
            if name.lower() not in dropped:
                self.send_header(name, value)
        if self.command != "HEAD":
            self.send_header("content-length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)
        conn.close()

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = forward


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    # The programs under test open many connections at once: the default
    # listen backlog of 5 drops the rest, each costing a second or more.
    request_queue_size = 128


server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
