#!/usr/bin/env python3
"""A hackathon coordinator on 127.0.0.1 for tests of the device client.

  fake_coordinator.py --workdir DIR [--prefix /hackathon/api/v1]

Prints {"port": N} on one line once it listens, then serves until its
standard input closes. It keeps activation codes, devices, offers and
confirmations in memory and answers the device API under the prefix with
the shapes and error codes a coordinator uses. Its canonical bytes come from
Python's json module alone; signatures are checked with the openssl command
line. Every confirmation leaves its evidence in DIR/confirm-<n>/:
proposal.bin (the canonical proposal), message.bin (domain and proposal),
signature.bin, public.der and request.json (what the device posted).

Control routes (outside the prefix) for the test:
  POST /control/code    {"code", "member_id", "display_name"}: issue a code
  POST /control/script  {"method", "path", "status", "body", "content_type"}:
                        answer the next such request with this instead
  POST /control/terms   {"deal_id", "description"}: change an offer's terms
  GET  /control/log     every device request so far, in order

Standard library only.
"""

import argparse
import decimal
import hashlib
import hmac
import json
import os
import re
import secrets
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SIGNING_DOMAIN = b"KAV:HACKATHON:DEAL:V1\n"
SCHEMA = "KAV_HACKATHON_DEAL_V1"
ED25519_SPKI_PREFIX = bytes.fromhex("302a300506032b6570032100")


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


class Refusal(Exception):
    def __init__(self, code, status):
        super().__init__(code)
        self.code = code
        self.status = status


class Store:
    def __init__(self, workdir):
        self.workdir = workdir
        self.lock = threading.RLock()
        self.secret = secrets.token_bytes(32)
        self.codes = {}  # code hash -> {member_id, display_name, redeemed}
        self.devices = {}  # device id -> {member_id, display_name, public_key}
        self.offers = {}  # deal id -> offer
        self.confirmations = {}  # deal id -> {device id: signature}
        self.log = []
        self.scripts = []
        self.confirm_count = 0

    def token_of(self, device_id):
        return hmac.new(self.secret, ("device:" + device_id).encode(), hashlib.sha256).hexdigest()

    def authenticate(self, header):
        if not header or not header.startswith("Bearer "):
            raise Refusal("AUTHENTICATION_REQUIRED", 401)
        token = header[len("Bearer "):]
        for device_id in self.devices:
            if hmac.compare_digest(self.token_of(device_id), token):
                return device_id
        raise Refusal("AUTHENTICATION_REQUIRED", 401)

    def activate(self, body):
        name = body.get("device_name")
        if not isinstance(name, str) or not 1 <= len(name.strip()) <= 80:
            raise Refusal("DEVICE_NAME_REQUIRED", 400)
        key = body.get("public_key")
        if not isinstance(key, str) or not re.fullmatch(r"[0-9a-fA-F]{64}", key):
            raise Refusal("INVALID_PUBLIC_KEY", 400)
        code = body.get("code")
        if not isinstance(code, str):
            raise Refusal("INVALID_ACTIVATION_CODE", 403)
        entry = self.codes.get(hashlib.sha256(code.upper().encode()).hexdigest())
        if entry is None:
            raise Refusal("INVALID_ACTIVATION_CODE", 403)
        if entry["redeemed"] is not None:
            device = self.devices[entry["redeemed"]]
            if device["public_key"] != key:
                raise Refusal("ACTIVATION_CODE_ALREADY_USED", 409)
            device_id = entry["redeemed"]
        else:
            if any(d["public_key"] == key or d["member_id"] == entry["member_id"] for d in self.devices.values()):
                raise Refusal("DEVICE_OR_MEMBER_ALREADY_ACTIVATED", 409)
            device_id = "dev-" + secrets.token_hex(16)
            self.devices[device_id] = {"member_id": entry["member_id"], "display_name": entry["display_name"],
                                       "public_key": key}
            entry["redeemed"] = device_id
        device = self.devices[device_id]
        return 200, {"token": self.token_of(device_id), "member_id": device["member_id"], "device_id": device_id,
                     "display_name": device["display_name"]}

    def proposal(self, offer):
        if offer["joiner"] is None:
            return None
        parties = sorted([self.devices[offer["creator"]]["member_id"], self.devices[offer["joiner"]]["member_id"]])
        return {"schema": SCHEMA, "deal_id": offer["deal_id"], "parties": parties,
                "terms": {"description": offer["description"], "amount": offer["amount"],
                          "currency": offer["currency"]}}

    def view(self, offer, device_id):
        proposal = self.proposal(offer)
        signed = self.confirmations.get(offer["deal_id"], {})
        view = {"deal_id": offer["deal_id"], "status": offer["status"], "proposal": proposal,
                "signatures": len(signed), "can_confirm": proposal is not None and device_id not in signed}
        if offer["creator"] == device_id:
            view["join_code"] = offer["join_code"]
        return view

    def create_offer(self, device_id, body):
        description = str(body.get("description", "")).strip()
        currency = str(body.get("currency", "")).strip().upper()
        try:
            amount = decimal.Decimal(str(body.get("amount"))).quantize(decimal.Decimal("0.01"),
                                                                       rounding=decimal.ROUND_HALF_EVEN)
        except decimal.InvalidOperation:
            raise Refusal("INVALID_AMOUNT", 400)
        if not 1 <= len(description) <= 240 or not amount.is_finite() or amount <= 0:
            raise Refusal("INVALID_DEAL_TERMS", 400)
        if not re.fullmatch(r"[A-Z]{3}", currency):
            raise Refusal("INVALID_CURRENCY", 400)
        deal_id = "deal-" + secrets.token_hex(16)
        offer = {"deal_id": deal_id, "join_code": secrets.token_hex(6).upper(), "creator": device_id,
                 "joiner": None, "description": description, "amount": "%.2f" % amount, "currency": currency,
                 "status": "WAITING_COUNTERPARTY"}
        self.offers[deal_id] = offer
        return 201, {"deal_id": deal_id, "join_code": offer["join_code"], "status": offer["status"]}

    def join(self, device_id, body):
        code = str(body.get("join_code", "")).upper()
        offer = next((o for o in self.offers.values() if o["join_code"] == code), None)
        if offer is None:
            raise Refusal("JOIN_CODE_NOT_FOUND", 404)
        if self.devices[offer["creator"]]["member_id"] == self.devices[device_id]["member_id"]:
            raise Refusal("TWO_DISTINCT_MEMBERS_REQUIRED", 409)
        if offer["joiner"] not in (None, device_id):
            raise Refusal("DEAL_ALREADY_JOINED", 409)
        if offer["joiner"] is None:
            offer["joiner"] = device_id
            offer["status"] = "AWAITING_SIGNATURES"
        return 200, self.view(offer, device_id)

    def visible(self, device_id, deal_id):
        offer = self.offers.get(deal_id)
        if offer is None:
            raise Refusal("DEAL_NOT_FOUND", 404)
        if device_id not in (offer["creator"], offer["joiner"]):
            raise Refusal("DEAL_NOT_VISIBLE", 403)
        return offer

    def confirm(self, device_id, deal_id, body):
        offer = self.visible(device_id, deal_id)
        proposal = self.proposal(offer)
        if proposal is None:
            raise Refusal("WAITING_FOR_COUNTERPARTY", 409)
        data = canonical(proposal)
        digest = hashlib.sha256(data).hexdigest()
        if not hmac.compare_digest(digest, str(body.get("proposal_sha256", ""))):
            raise Refusal("PROPOSAL_DIGEST_MISMATCH", 409)
        self.confirm_count += 1
        folder = os.path.join(self.workdir, "confirm-%d" % self.confirm_count)
        os.makedirs(folder)
        key = bytes.fromhex(self.devices[device_id]["public_key"])
        try:
            signature = bytes.fromhex(str(body.get("signature", "")))
        except ValueError:
            raise Refusal("INVALID_DEVICE_SIGNATURE", 403)
        files = {"proposal.bin": data, "message.bin": SIGNING_DOMAIN + data, "signature.bin": signature,
                 "public.der": ED25519_SPKI_PREFIX + key, "request.json": json.dumps(body).encode()}
        for name, content in files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(content)
        verified = subprocess.run(
            ["openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey",
             os.path.join(folder, "public.der"), "-rawin", "-in", os.path.join(folder, "message.bin"),
             "-sigfile", os.path.join(folder, "signature.bin")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
        if not verified:
            raise Refusal("INVALID_DEVICE_SIGNATURE", 403)
        signed = self.confirmations.setdefault(deal_id, {})
        if device_id in signed and signed[device_id] != signature.hex():
            raise Refusal("CONFLICTING_CONFIRMATION", 409)
        signed[device_id] = signature.hex()
        if len(signed) == 2:
            offer["status"] = "CONFIRMED"
        return 200, {"deal": self.view(offer, device_id)}


def make_handler(store, prefix):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self, status, body, content_type="application/json"):
            data = body if isinstance(body, bytes) else json.dumps(body, separators=(",", ":")).encode()
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Cache-Control", "no-store")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def read_body(self):
            length = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(length) if length else b""

        def do_GET(self):
            self.handle_any("GET")

        def do_POST(self):
            self.handle_any("POST")

        def handle_any(self, method):
            raw = self.read_body()
            path = self.path.split("?", 1)[0]
            with store.lock:
                if path.startswith("/control/"):
                    return self.control(method, path, raw)
                store.log.append({"method": method, "path": path, "body": raw.decode("utf-8", "replace"),
                                  "authorization": self.headers.get("Authorization") is not None,
                                  "user_agent": self.headers.get("User-Agent"),
                                  "accept": self.headers.get("Accept"),
                                  "content_type": self.headers.get("Content-Type")})
                for i, script in enumerate(store.scripts):
                    if script["method"] == method and prefix + script["path"] == path:
                        del store.scripts[i]
                        body = script["body"].encode("utf-8")
                        return self.answer(script["status"], body, script.get("content_type", "application/json"))
                try:
                    status, body = self.route(method, path, raw)
                except Refusal as r:
                    status, body = r.status, {"error": r.code}
                self.answer(status, body)

        def route(self, method, path, raw):
            if not path.startswith(prefix + "/"):
                raise Refusal("NOT_FOUND", 404)
            op = path[len(prefix):]
            body = {}
            if method == "POST":
                if not 1 <= len(raw) <= 65536:
                    raise Refusal("INVALID_JSON", 400)
                try:
                    body = json.loads(raw)
                except ValueError:
                    raise Refusal("INVALID_JSON", 400)
                if not isinstance(body, dict):
                    raise Refusal("INVALID_JSON", 400)
            if method == "POST" and op == "/activate":
                return store.activate(body)
            device_id = store.authenticate(self.headers.get("Authorization"))
            if method == "POST" and op == "/offers":
                return store.create_offer(device_id, body)
            if method == "POST" and op == "/offers/join":
                return store.join(device_id, body)
            if method == "GET" and op == "/deals":
                mine = [o for o in store.offers.values() if device_id in (o["creator"], o["joiner"])]
                return 200, {"deals": [store.view(o, device_id) for o in reversed(mine)]}
            m = re.fullmatch(r"/deals/([^/]+)(/confirm)?", op)
            if m and method == "GET" and not m.group(2):
                return 200, store.view(store.visible(device_id, m.group(1)), device_id)
            if m and method == "POST" and m.group(2):
                return store.confirm(device_id, m.group(1), body)
            raise Refusal("NOT_FOUND", 404)

        def control(self, method, path, raw):
            body = json.loads(raw) if raw else {}
            if method == "POST" and path == "/control/code":
                store.codes[hashlib.sha256(body["code"].upper().encode()).hexdigest()] = {
                    "member_id": body["member_id"], "display_name": body["display_name"], "redeemed": None}
                return self.answer(200, {})
            if method == "POST" and path == "/control/script":
                store.scripts.append(body)
                return self.answer(200, {})
            if method == "POST" and path == "/control/terms":
                store.offers[body["deal_id"]]["description"] = body["description"]
                return self.answer(200, {})
            if method == "GET" and path == "/control/log":
                return self.answer(200, {"log": store.log})
            return self.answer(404, {"error": "NOT_FOUND"})

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--prefix", default="/hackathon/api/v1")
    args = parser.parse_args()
    store = Store(args.workdir)
    server = ThreadingHTTPServer(("127.0.0.1", 0), make_handler(store, args.prefix))
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"port": server.server_address[1]}), flush=True)
    sys.stdin.read()
    # Nothing to keep: end at once rather than wait for the serving loop.
    os._exit(0)


if __name__ == "__main__":
    main()
