#!/usr/bin/env python3
"""The Vudarir's device-enrollment route on 127.0.0.1, for tests of the
wallet binding.

  fake_enroll_vudarir.py --workdir DIR --seed-file PATH

Prints {"port": N} once it listens and serves until its standard input
closes. POST /v1/enroll/device is checked with the system's own tools, not
the code under test: the public half of the Ed25519 seed in PATH (64 hex
digits, read at each request) is derived with `openssl pkey`; the posted
document's device_pub_hex must equal it; the body must be the RFC 8785 bytes
of the document this file computes itself; and the signature_hex must verify
with `openssl pkeyutl -verify -rawin` over "ZEL-CHAMBER:DEVICE-ENROLL:V1"
followed by the RFC 8785 bytes of the document without signature_hex. A
failed check is answered 400 {"error": what failed}. Evidence files go to
DIR/request-<n>/.

Control routes:
  POST /control/mode {"mode": "ok" | "refuse" | "other_member" |
                      "no_device_ref", "status": N}: how checked requests are
                      answered ("refuse" answers status N, 409 by default)
  GET  /control/log   every enrollment request: body, checks, answer status

Standard library only.
"""

import argparse
import json
import os
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DOMAIN = b"ZEL-CHAMBER:DEVICE-ENROLL:V1"
# PKCS #8 of an Ed25519 private key: the fixed DER prefix, then the seed.
ED25519_PKCS8_PREFIX = bytes.fromhex("302e020100300506032b657004220420")


def jcs(value):
    """RFC 8785 bytes (text) of value: keys by UTF-16 code units, no floats."""
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, str):
        return json.dumps(value, ensure_ascii=False)
    if isinstance(value, list):
        return "[" + ",".join(jcs(v) for v in value) + "]"
    if isinstance(value, dict):
        keys = sorted(value, key=lambda k: k.encode("utf-16-be"))
        return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + jcs(value[k]) for k in keys) + "}"
    raise ValueError("not canonical: %r" % (value,))


def openssl(*args):
    return subprocess.run(["openssl", *args], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


class State:
    def __init__(self, workdir, seed_file):
        self.workdir = workdir
        self.seed_file = seed_file
        self.lock = threading.Lock()
        self.mode = {"mode": "ok", "status": 409}
        self.log = []


def check(state, folder, body):
    """The checks of one enrollment body: a dict of name -> bool, and the doc."""
    checks = {}
    os.makedirs(folder)
    with open(state.seed_file, encoding="ascii") as f:
        seed = bytes.fromhex(f.read().strip())
    private_der = os.path.join(folder, "private.der")
    public_der = os.path.join(folder, "public.der")
    with open(private_der, "wb") as f:
        f.write(ED25519_PKCS8_PREFIX + seed)
    os.chmod(private_der, 0o600)
    checks["public_key_derived"] = openssl("pkey", "-inform", "DER", "-in", private_der, "-pubout", "-outform",
                                           "DER", "-out", public_der)
    os.remove(private_der)
    public = open(public_der, "rb").read()[-32:] if checks["public_key_derived"] else b""
    try:
        signed = json.loads(body.decode("utf-8"))
    except ValueError:
        return {"json": False}, None
    checks["json"] = isinstance(signed, dict)
    if not checks["json"]:
        return checks, None
    checks["body_is_rfc8785"] = body == jcs(signed).encode("utf-8")
    document = {k: v for k, v in signed.items() if k != "signature_hex"}
    checks["fields"] = sorted(document) == sorted(
        ["member_id", "device_pub_hex", "edge_id", "install_version", "install_hash", "capabilities"])
    checks["device_pub_hex"] = document.get("device_pub_hex") == public.hex() and len(public) == 32
    try:
        signature = bytes.fromhex(signed.get("signature_hex") or "")
    except ValueError:
        signature = b""
    message = os.path.join(folder, "message.bin")
    with open(message, "wb") as f:
        f.write(DOMAIN + jcs(document).encode("utf-8"))
    with open(os.path.join(folder, "signature.bin"), "wb") as f:
        f.write(signature)
    checks["signature"] = len(signature) == 64 and checks["public_key_derived"] and openssl(
        "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", public_der, "-rawin", "-in", message,
        "-sigfile", os.path.join(folder, "signature.bin"))
    return checks, document


def make_handler(state):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def reply(self, status, value):
            body = json.dumps(value).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            if self.path == "/control/log":
                with state.lock:
                    return self.reply(200, {"log": state.log})
            self.reply(404, {"error": "NOT_FOUND"})

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            if self.path == "/control/mode":
                with state.lock:
                    state.mode = {"mode": "ok", "status": 409}
                    state.mode.update(json.loads(body))
                    return self.reply(200, state.mode)
            if self.path != "/v1/enroll/device":
                return self.reply(404, {"error": "NOT_FOUND"})
            with state.lock:
                n = len(state.log) + 1
                mode = dict(state.mode)
                entry = {"path": self.path, "content_type": self.headers.get("Content-Type"),
                         "body": body.decode("utf-8", "replace")}
                state.log.append(entry)
            checks, document = check(state, os.path.join(state.workdir, "request-%d" % n), body)
            failed = [name for name, ok in checks.items() if not ok]
            if failed:
                status, answer = 400, {"error": "CHECK_FAILED:" + ",".join(failed)}
            elif mode["mode"] == "refuse":
                status, answer = mode["status"], {"error": "DEVICE_ALREADY_BOUND"}
            else:
                answer = {"member_id": document["member_id"], "device_ref": "dev-%d" % n,
                          "decision_ref": "dec-%d" % n, "status": "BOUND"}
                if mode["mode"] == "other_member":
                    answer["member_id"] = "someone-else"
                elif mode["mode"] == "no_device_ref":
                    del answer["device_ref"]
                status = 200
            with state.lock:
                entry.update({"checks": checks, "status": status, "answer": answer})
            self.reply(status, answer)

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--seed-file", required=True)
    args = parser.parse_args()
    os.makedirs(args.workdir, exist_ok=True)
    server = ThreadingHTTPServer(("127.0.0.1", 0), make_handler(State(args.workdir, args.seed_file)))
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"port": server.server_address[1]}), flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
