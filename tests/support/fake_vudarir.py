#!/usr/bin/env python3
"""The Vudarir's dispute routes on 127.0.0.1, for tests of the dispute desk.

  fake_vudarir.py --workdir DIR

Prints {"port": N} once it listens and serves until its standard input
closes. Every dispute request must be signed by the key it names: the
message is rebuilt here from the raw request ("BFJ:VYCAYQH:QVMM:Q2", a line
feed, then method, the path exactly as sent, X-Edge-Time and the SHA-256 of
the body, separated by line feeds) and the signature checked with the
openssl command line (evidence in DIR/request-<n>/). A bad signature is
answered 401 {"detail": "EDGE_SIGNATURE_INVALID"}.

Routes: POST /v1/disputes, GET /v1/disputes/inbox,
POST /v1/disputes/<case>/respond, GET /v1/disputes/<case>,
GET /v1/resolutions/<name>, GET /v1/resolutions/<name>/rail (names are
percent-decoded before lookup).

Control routes:
  POST /control/set   {"case_id", "inbox", "cases", "resolutions", "rails"}:
                      the answers to give (merged into the current ones)
  POST /control/fail  {"status", "body"}: answer the next request so (body
                      as raw text)
  GET  /control/log   every dispute request so far

Standard library only.
"""

import argparse
import hashlib
import json
import os
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DOMAIN = b"BFJ:VYCAYQH:QVMM:Q2\n"
ED25519_SPKI_PREFIX = bytes.fromhex("302a300506032b6570032100")


class State:
    def __init__(self, workdir):
        self.workdir = workdir
        self.lock = threading.Lock()
        self.answers = {"case_id": "case-1", "inbox": [], "cases": {}, "resolutions": {}, "rails": {}}
        self.fail = None
        self.log = []


def verify(state, method, path, headers, body):
    stamp = headers.get("X-Edge-Time") or ""
    message = DOMAIN + ("%s\n%s\n%s\n" % (method, path, stamp)).encode() + hashlib.sha256(body).hexdigest().encode()
    folder = os.path.join(state.workdir, "request-%d" % (len(state.log) + 1))
    os.makedirs(folder)
    try:
        key = bytes.fromhex(headers.get("X-Edge-Key") or "")
        signature = bytes.fromhex(headers.get("X-Edge-Signature") or "")
    except ValueError:
        return False
    files = {"message.bin": message, "signature.bin": signature, "public.der": ED25519_SPKI_PREFIX + key}
    for name, content in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(content)
    fresh = stamp.isdigit() and abs(int(stamp) - time.time()) < 300
    return fresh and len(key) == 32 and subprocess.run(
        ["openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", os.path.join(folder, "public.der"),
         "-rawin", "-in", os.path.join(folder, "message.bin"), "-sigfile", os.path.join(folder, "signature.bin")],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def make_handler(state):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self, status, body):
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            self.serve("GET", b"")

        def do_POST(self):
            self.serve("POST", self.rfile.read(int(self.headers.get("Content-Length") or 0)))

        def serve(self, method, raw):
            with state.lock:
                if self.path.startswith("/control/"):
                    return self.control(method, raw)
                entry = {"method": method, "path": self.path, "body": json.loads(raw) if raw else None,
                         "member": self.headers.get("X-Edge-Member"), "key": self.headers.get("X-Edge-Key"),
                         "content_type": self.headers.get("Content-Type"),
                         "user_agent": self.headers.get("User-Agent")}
                entry["verified"] = verify(state, method, self.path, self.headers, raw)
                state.log.append(entry)
                if not entry["verified"]:
                    return self.answer(401, {"detail": "EDGE_SIGNATURE_INVALID"})
                if state.fail is not None:
                    fail, state.fail = state.fail, None
                    return self.answer(fail["status"], fail["body"].encode())
                return self.route(method, entry)

        def route(self, method, entry):
            parts = [urllib.parse.unquote(p) for p in self.path.split("/")[1:]]
            a = state.answers
            if method == "POST" and parts == ["v1", "disputes"]:
                return self.answer(200, {"case_id": a["case_id"], "state": "OPEN"})
            if method == "GET" and parts == ["v1", "disputes", "inbox"]:
                return self.answer(200, {"requests": a["inbox"]})
            if method == "POST" and len(parts) == 4 and parts[:2] == ["v1", "disputes"] and parts[3] == "respond":
                return self.answer(200, {"case_id": parts[2], "state": "ANSWERED"})
            if method == "GET" and len(parts) == 3 and parts[:2] == ["v1", "disputes"]:
                if parts[2] in a["cases"]:
                    return self.answer(200, a["cases"][parts[2]])
            if method == "GET" and len(parts) == 3 and parts[:2] == ["v1", "resolutions"]:
                if parts[2] in a["resolutions"]:
                    return self.answer(200, a["resolutions"][parts[2]])
            if method == "GET" and len(parts) == 4 and parts[:2] == ["v1", "resolutions"] and parts[3] == "rail":
                if parts[2] in a["rails"]:
                    return self.answer(200, a["rails"][parts[2]])
            self.answer(404, {"detail": "NOT_FOUND"})

        def control(self, method, raw):
            if method == "GET" and self.path == "/control/log":
                return self.answer(200, {"log": state.log})
            body = json.loads(raw)
            if self.path == "/control/set":
                state.answers.update(body)
            elif self.path == "/control/fail":
                state.fail = body
            self.answer(200, {})

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--workdir", required=True)
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), make_handler(State(args.workdir)))
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"port": server.server_address[1]}), flush=True)
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
