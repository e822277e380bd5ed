"""An S3 stand-in for the remote-file tests, checking signatures with botocore.

Usage: s3_stub_server.py ROOT LOG ACCESS_KEY SECRET_KEY TOKEN REGION

Listens on a free port of 127.0.0.1 and prints it. Objects are addressed
path-style, /BUCKET/KEY, and served from ROOT/BUCKET/KEY: HEAD gives the
length and modification time, GET honours "Range: bytes=A-B" with a 206. A
request whose Authorization does not carry a valid AWS Signature Version 4
for ACCESS_KEY / SECRET_KEY in REGION for "s3" (recomputed by botocore over
the headers it names), or that lacks the session token TOKEN (when not
empty), is answered 403 with S3's SignatureDoesNotMatch page, which, as
S3's does, echoes the request: its access key id, the signature it
provided and the canonical request with its signed headers (the session
token among them). Objects of the bucket "denied-reads" answer HEAD but
refuse every GET: a refusal after a successful open. Every request
appends "METHOD PATH RANGE RESULT" to LOG, and the signature it provided
to LOG.signatures.
"""
import email.utils
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

ROOT, LOG, ACCESS, SECRET, TOKEN, REGION = sys.argv[1:7]
lock = threading.Lock()
REQUIRED = {"host", "x-amz-date", "x-amz-content-sha256"}


def auth_fields(handler):
    auth = handler.headers.get("Authorization", "")
    fields = {}
    for part in auth[len("AWS4-HMAC-SHA256 "):].split(","):
        name, _, value = part.strip().partition("=")
        fields[name] = value
    return fields


def refusal_page(handler):
    """S3's answer to a signature it does not accept: the request echoed."""
    fields = auth_fields(handler)
    signed = fields.get("SignedHeaders", "").split(";")
    canonical = "\n".join([handler.command, handler.path.split("?", 1)[0], ""] +
                           ["%s:%s" % (name, handler.headers.get(name, "")) for name in signed])
    page = ("<Error><Code>SignatureDoesNotMatch</Code><Message>The request signature we calculated does not "
            "match the signature you provided.</Message><AWSAccessKeyId>%s</AWSAccessKeyId>"
            "<SignatureProvided>%s</SignatureProvided><CanonicalRequest>%s</CanonicalRequest></Error>"
            % (fields.get("Credential", "").split("/")[0], fields.get("Signature", ""), canonical))
    return page.encode()


def signature_problem(handler):
    auth = handler.headers.get("Authorization", "")
    scheme = "AWS4-HMAC-SHA256 "
    if not auth.startswith(scheme):
        return "unsigned"
    fields = {}
    for part in auth[len(scheme):].split(","):
        name, _, value = part.strip().partition("=")
        fields[name] = value
    scope = fields.get("Credential", "").split("/")
    if len(scope) != 5 or scope[0] != ACCESS or scope[2] != REGION or scope[3] != "s3":
        return "bad-scope"
    signed = fields.get("SignedHeaders", "").split(";")
    if not REQUIRED.issubset(signed):
        return "missing-signed-header"
    if TOKEN and (handler.headers.get("X-Amz-Security-Token") != TOKEN or "x-amz-security-token" not in signed):
        return "bad-token"
    headers = {name: handler.headers.get(name, "") for name in signed}
    request = AWSRequest(method=handler.command, url="http://" + handler.headers.get("Host", "") + handler.path,
                         headers=headers)
    request.context["timestamp"] = handler.headers.get("X-Amz-Date", "")
    signer = S3SigV4Auth(Credentials(ACCESS, SECRET, TOKEN or None), "s3", REGION)
    canonical = signer.canonical_request(request)
    expected = signer.signature(signer.string_to_sign(request, canonical), request)
    return None if expected == fields.get("Signature") else "bad-signature"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, result):
        with lock:
            with open(LOG, "a") as log:
                log.write("%s %s %s %s\n" % (self.command, self.path, self.headers.get("Range", "-"), result))

    def answer(self, status, headers, body=b""):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.close_connection = True

    def serve(self):
        problem = signature_problem(self)
        if not problem and self.command == "GET" and self.path.startswith("/denied-reads/"):
            problem = "denied"
        self.record(problem or "ok")
        with lock:
            with open(LOG + ".signatures", "a") as log:
                log.write(auth_fields(self).get("Signature", "-") + "\n")
        if problem:
            body = refusal_page(self)
            self.answer(403, [("Content-Length", str(len(body))), ("Content-Type", "application/xml")], body)
            return
        path = os.path.normpath(os.path.join(ROOT, self.path.split("?", 1)[0].lstrip("/")))
        if not path.startswith(ROOT + "/") or not os.path.isfile(path):
            self.answer(404, [("Content-Length", "0")])
            return
        with open(path, "rb") as f:
            data = f.read()
        modified = email.utils.formatdate(os.path.getmtime(path), usegmt=True)
        wanted = self.headers.get("Range")
        if self.command == "HEAD" or not wanted:
            self.answer(200, [("Content-Length", str(len(data))), ("Last-Modified", modified)], data)
            return
        first, _, last = wanted[len("bytes="):].partition("-")
        first, last = int(first), min(int(last), len(data) - 1)
        self.answer(206, [("Content-Length", str(last - first + 1)),
                          ("Content-Range", "bytes %d-%d/%d" % (first, last, len(data)))],
                    data[first:last + 1])

    do_GET = serve
    do_HEAD = serve


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
