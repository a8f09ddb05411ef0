#!/usr/bin/env python3
"""A pass-through in front of the S3 test server that checks request
signatures, which the test server itself does not do.

Every request signed in the header form (Authorization: AWS4-HMAC-SHA256 ...)
whose access key id is known is verified with that key's secret; a signature
that does not match is answered like the service answers it (403,
SignatureDoesNotMatch). Requests that pass, unsigned ones and those of
unknown key ids go on to the server unchanged, which answers them (an unknown
key id with InvalidAccessKeyId).

Usage: signature_gate.py --upstream PORT --key ID:SECRET [--key ...]
Prints the port it listens on (127.0.0.1, chosen by the system) as its first
line of output.
"""

import argparse
import hashlib
import hmac
import http.client
import http.server
import re
import sys
import urllib.parse

UNRESERVED = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~"
AUTH = re.compile(r"AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/([^/]+)/aws4_request,\s*"
                  r"SignedHeaders=([^,]+),\s*Signature=([0-9a-f]+)")


def encode(text):
    return urllib.parse.quote(text, safe=UNRESERVED)


def canonical_query(raw):
    pairs = []
    for item in raw.split("&") if raw else []:
        name, _, value = item.partition("=")
        pairs.append((encode(urllib.parse.unquote(name)), encode(urllib.parse.unquote(value))))
    return "&".join(n + "=" + v for n, v in sorted(pairs))


def hmac_sha256(key, text):
    return hmac.new(key, text.encode(), hashlib.sha256).digest()


def expected_signature(handler, secret, date, region, service, signed_headers):
    path, _, query = handler.path.partition("?")
    lines = []
    for name in signed_headers.split(";"):
        value = handler.headers.get(name, "")
        lines.append(name + ":" + " ".join(value.split()) + "\n")
    canonical = "\n".join([handler.command, path, canonical_query(query), "".join(lines), signed_headers,
                           handler.headers.get("x-amz-content-sha256", "")])
    amz_date = handler.headers.get("x-amz-date", "")
    scope = "/".join([date, region, service, "aws4_request"])
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    key = hmac_sha256(("AWS4" + secret).encode(), date)
    for part in (region, service, "aws4_request"):
        key = hmac_sha256(key, part)
    return hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()


class Gate(http.server.BaseHTTPRequestHandler):
    upstream = 0
    secrets = {}

    def log_message(self, *args):
        pass

    def refuse(self):
        body = (b'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>SignatureDoesNotMatch</Code>'
                b'<Message>The request signature we calculated does not match the signature you provided. '
                b'Check your key and signing method.</Message></Error>')
        self.send_response(403)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length > 0 else b""
        match = AUTH.match(self.headers.get("Authorization", ""))
        if match and match.group(1) in self.secrets:
            key_id, date, region, service, signed, signature = match.groups()
            if signature != expected_signature(self, self.secrets[key_id], date, region, service, signed):
                self.refuse()
                return
        conn = http.client.HTTPConnection("127.0.0.1", self.upstream, timeout=60)
        headers = {k: v for k, v in self.headers.items()}
        conn.request(self.command, self.path, body=body if body else None, headers=headers)
        reply = conn.getresponse()
        data = reply.read()
        self.send_response(reply.status, reply.reason)
        for name, value in reply.getheaders():
            if name.lower() not in ("transfer-encoding", "connection", "content-length", "date", "server"):
                self.send_header(name, value)
        length_header = reply.getheader("Content-Length")
        self.send_header("Content-Length", length_header if self.command == "HEAD" and length_header
                         else str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)
        conn.close()

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_any


class Server(http.server.ThreadingHTTPServer):
    # The programs under test open many connections at once: the default
    # listen backlog of 5 drops the rest, each costing a second or more.
    request_queue_size = 128


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--upstream", type=int, required=True)
    parser.add_argument("--key", action="append", default=[])
    args = parser.parse_args()
    Gate.upstream = args.upstream
    Gate.secrets = dict(k.split(":", 1) for k in args.key)
    server = Server(("127.0.0.1", 0), Gate)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
