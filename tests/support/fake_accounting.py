#!/usr/bin/env python3
"""An accounting service on 127.0.0.1 for tests of the signed reads.

  fake_accounting.py --workdir DIR

Prints {"port": N} once it listens and serves until its standard input
closes. A challenge binds principal, operation and payload to a nonce and an
expiry; its signing input is built here from Python's json module alone:
"KAV:VORTAN:REQUEST:V1", a zero byte, then the compact JSON array of the
principal, the nonce, the request hash and the expiry, where the request
hash is the SHA-256 of the sorted, compact, ASCII-escaped JSON of operation
and payload. A read must name a live nonce with the same operation and
payload and carry an Ed25519 signature of that input by the principal's
registered key, checked with the openssl command line (evidence in
DIR/read-<n>/). The answer is the operation's result.

Control routes:
  POST /control/member     {"member_id", "public_key"}: register a key
  POST /control/challenge  {"expires_at", "nonce", "flip_byte"}: shape the
                           next challenge (absolute expiry; a nonce; the index
                           of a signing-input byte to change)
  POST /control/result     {"operation", "answer"}: the next result of it
  GET  /control/log        every service request so far

Standard library only.
"""

import argparse
import base64
import hashlib
import json
import os
import secrets
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DOMAIN = b"KAV:VORTAN:REQUEST:V1"
ED25519_SPKI_PREFIX = bytes.fromhex("302a300506032b6570032100")


def request_hash(operation, payload):
    text = json.dumps({"operation": operation, "payload": payload}, sort_keys=True, separators=(",", ":"),
                      ensure_ascii=True)
    return hashlib.sha256(text.encode("ascii")).hexdigest()


def signing_input(principal, nonce, digest, expires_at):
    return DOMAIN + b"\x00" + json.dumps([principal, nonce, digest, expires_at], separators=(",", ":")).encode()


class State:
    def __init__(self, workdir):
        self.workdir = workdir
        self.lock = threading.Lock()
        self.members = {}
        self.challenges = {}
        self.next_challenge = {}
        self.results = {}
        self.log = []
        self.reads = 0


def default_result(principal, operation, payload):
    if operation == "accounting.balance":
        return {"participant_id": principal, "unit": "micro-VORTAN", "balance": "1500000", "available": "1000000",
                "reserved": "500000"}
    return {"txn_id": payload.get("txn_id"), "buyer_id": principal, "seller_id": "urn:zeledge:member:other",
            "state": "SETTLED"}


def make_handler(state):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self, status, body):
            data = json.dumps(body, separators=(",", ":")).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            if self.path == "/control/log":
                with state.lock:
                    return self.answer(200, {"log": state.log})
            self.answer(404, {"error": "NOT_FOUND"})

        def do_POST(self):
            raw = self.rfile.read(int(self.headers.get("Content-Length") or 0))
            body = json.loads(raw)
            with state.lock:
                if self.path.startswith("/control/"):
                    return self.control(body)
                entry = {"path": self.path, "body": body, "user_agent": self.headers.get("User-Agent"),
                         "content_type": self.headers.get("Content-Type"), "accept": self.headers.get("Accept")}
                state.log.append(entry)
                if self.path == "/accounting/challenge":
                    return self.challenge(body)
                if self.path == "/accounting/read":
                    return self.read(body, entry)
            self.answer(404, {"error": "NOT_FOUND"})

        def control(self, body):
            if self.path == "/control/member":
                state.members[body["member_id"]] = bytes.fromhex(body["public_key"])
            elif self.path == "/control/challenge":
                state.next_challenge = body
            elif self.path == "/control/result":
                state.results[body["operation"]] = body["answer"]
            self.answer(200, {})

        def challenge(self, body):
            shape, state.next_challenge = state.next_challenge, {}
            nonce = shape.get("nonce", secrets.token_hex(32))
            expires_at = shape.get("expires_at", int(time.time()) + 30)
            digest = request_hash(body["operation"], body["payload"])
            data = signing_input(body["principal"], nonce, digest, expires_at)
            state.challenges[nonce] = (body["principal"], body["operation"], body["payload"], data)
            if "flip_byte" in shape:
                i = shape["flip_byte"] % len(data)
                data = data[:i] + bytes([data[i] ^ 0x01]) + data[i + 1:]
            self.answer(200, {"expires_at": expires_at, "nonce": nonce,
                              "signing_input_base64": base64.b64encode(data).decode()})

        def read(self, body, entry):
            found = state.challenges.pop(body.get("nonce"), None)
            if found is None:
                return self.answer(401, {"error": "NONCE_UNKNOWN"})
            principal, operation, payload, data = found
            if body.get("operation") != operation or body.get("payload") != payload:
                return self.answer(401, {"error": "REQUEST_CHANGED"})
            state.reads += 1
            folder = os.path.join(state.workdir, "read-%d" % state.reads)
            os.makedirs(folder)
            files = {"signing_input.bin": data, "signature.bin": base64.b64decode(body["signature"], validate=True),
                     "public.der": ED25519_SPKI_PREFIX + state.members.get(principal, b"\x00" * 32)}
            for name, content in files.items():
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(content)
            verified = subprocess.run(
                ["openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey",
                 os.path.join(folder, "public.der"), "-rawin", "-in", os.path.join(folder, "signing_input.bin"),
                 "-sigfile", os.path.join(folder, "signature.bin")],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
            entry["verified"] = verified
            entry["evidence"] = folder
            if not verified:
                return self.answer(401, {"error": "SIGNATURE_INVALID"})
            result = state.results.pop(operation, None) or default_result(principal, operation, payload)
            self.answer(200, result)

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
    # Nothing to keep: end at once rather than wait for the serving loop.
    os._exit(0)


if __name__ == "__main__":
    main()
