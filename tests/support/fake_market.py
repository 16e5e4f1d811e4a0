#!/usr/bin/env python3
"""The marketplace register's door and the VORTAN settlement service on
127.0.0.1, for tests of the market worker.

  fake_market.py --workdir DIR

Prints {"port": N} once it listens, then serves until its standard input
closes. It checks every vote the way a register must, from what it holds
itself: it rebuilds the unsigned vote from the posted fields, the intent and
the proposal, encodes it as RFC 8785 canonical JSON with its own encoder
(keys ordered by UTF-16 code units), recomputes the proposal digest
(terms_hash), the transaction id and the vote digest, and verifies the
Ed25519 signature with `openssl pkeyutl -verify -rawin`. A task whose two
connectors have both voted YES becomes a "HANDSHAKE_MADE" deal whose actor
is the seller of the terms. The settlement side recomputes the commitment of
each ingress document it is sent.

Control routes for the test:
  POST /control/setup    {"door_token", "vortan_token", "latency_ms" (optional),
                          "connectors": {connector_id: {"party_id", "public_hex"}},
                          "proposals": [{"offer_ref", "process_version", "parties", "terms"}]}
  POST /control/task     {"intent_id", "offer_ref", "connectors", "terms_hash",
                          "process_version", "created_at"}  (listed until withdrawn)
  POST /control/withdraw {"intent_id"}
  POST /control/script   {"method", "path", "status", "body" | "raw", "times"}:
                         answer the next such requests with this instead
  GET  /control/log      every request to the door or the service, in order
  GET  /control/settled  every ingress document received, with its commitment

Standard library and the openssl command line only.
"""

import argparse
import hashlib
import json
import os
import re
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote

CONSENT_SCHEMA = "VIZAVAVO_PROCESS_CONSENT_V1"
VOTE_DOMAIN = b"VIZAVAVO:CONSENT_VOTE:V1"
TXN_DOMAIN = b"VIZAVAVO:HANDSHAKE_TXN:V1"
INTENT_SCHEMA = "ZEL_REGISTER_SIGNING_INTENT_V1"
ED25519_SPKI_PREFIX = bytes.fromhex("302a300506032b6570032100")
VOTE_FIELDS = {"intent_id", "connector_id", "decision", "vote_digest", "at", "signature", "signature_suite", "txn_id"}


def jcs_string(text):
    out = ['"']
    for ch in text:
        code = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\b":
            out.append("\\b")
        elif ch == "\f":
            out.append("\\f")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\t":
            out.append("\\t")
        elif code < 0x20:
            out.append("\\u%04x" % code)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def jcs(value):
    """RFC 8785 text of null, booleans, strings, safe integers, lists, dicts."""
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, int):
        if abs(value) > 2**53 - 1:
            raise ValueError("integer outside the safe range")
        return str(value)
    if isinstance(value, str):
        return jcs_string(value)
    if isinstance(value, list):
        return "[" + ",".join(jcs(v) for v in value) + "]"
    if isinstance(value, dict):
        keys = sorted(value, key=lambda k: k.encode("utf-16-be"))
        return "{" + ",".join(jcs_string(k) + ":" + jcs(value[k]) for k in keys) + "}"
    raise ValueError("not canonical: %r" % (value,))


def canonical(value):
    return jcs(value).encode("utf-8")


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


class Refusal(Exception):
    def __init__(self, status, code):
        super().__init__(code)
        self.status = status
        self.code = code


class Store:
    def __init__(self, workdir):
        self.workdir = workdir
        self.lock = threading.RLock()
        self.door_token = None
        self.vortan_token = None
        self.connectors = {}
        self.proposals = {}
        self.tasks = {}  # intent id -> intent, in order of creation
        self.listed = set()
        self.votes = {}  # intent id -> {connector id: vote body}
        self.deals = {}  # txn id -> handshake event
        self.settlements = {}  # txn id -> answer
        self.settled = []
        self.scripts = []
        self.log = []
        self.checks = 0
        self.latency = 0.0

    # ---- the register's own view of a proposal
    def proposal_body(self, p):
        return {"schema": CONSENT_SCHEMA, "handshake_ref": p["offer_ref"], "process_version": p["process_version"],
                "parties": sorted(p["parties"]), "terms": p["terms"]}

    def digest(self, p):
        return sha256_hex(canonical(self.proposal_body(p)))

    def txn_id(self, p):
        return sha256_hex(TXN_DOMAIN + canonical({"handshake_ref": p["offer_ref"], "terms_hash": self.digest(p),
                                                   "parties": sorted(p["parties"])}))

    def verify(self, public_hex, message, signature_hex):
        with self.lock:
            self.checks += 1
            folder = os.path.join(self.workdir, "verify-%d" % self.checks)
        os.makedirs(folder, exist_ok=True)
        try:
            signature = bytes.fromhex(signature_hex)
        except ValueError:
            return False
        paths = {name: os.path.join(folder, name) for name in ("public.der", "message.bin", "signature.bin")}
        with open(paths["public.der"], "wb") as f:
            f.write(ED25519_SPKI_PREFIX + bytes.fromhex(public_hex))
        with open(paths["message.bin"], "wb") as f:
            f.write(message)
        with open(paths["signature.bin"], "wb") as f:
            f.write(signature)
        return subprocess.run(
            ["openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", paths["public.der"], "-rawin",
             "-in", paths["message.bin"], "-sigfile", paths["signature.bin"]],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0

    # ---- door
    def waiting(self, connector):
        with self.lock:
            return {"waiting": [dict(self.tasks[i]) for i in self.tasks
                                if i in self.listed and connector in self.tasks[i]["connectors"]]}

    def vote(self, intent_id, body, entry):
        if not isinstance(body, dict) or set(body) != VOTE_FIELDS:
            raise Refusal(422, "VOTE_FIELD_SET_INVALID")
        with self.lock:
            intent = self.tasks.get(intent_id)
            if intent is None:
                raise Refusal(404, "INTENT_NOT_FOUND")
            connector = body["connector_id"]
            member = self.connectors.get(connector)
            if member is None or connector not in intent["connectors"]:
                raise Refusal(403, "CONNECTOR_NOT_OF_INTENT")
            proposal = self.proposals.get(intent["offer_ref"])
            if proposal is None:
                raise Refusal(422, "NO_PROPOSAL")
            if self.digest(proposal) != intent["terms_hash"]:
                raise Refusal(422, "TERMS_HASH_MISMATCH")
            unsigned = {"schema": CONSENT_SCHEMA, "handshake_ref": intent["offer_ref"],
                        "party_id": member["party_id"], "decision": body["decision"],
                        "proposal_digest": self.digest(proposal), "process_version": intent["process_version"],
                        "at": body["at"]}
            message = canonical(unsigned)
            entry["checks"] = checks = {
                "terms_hash": self.digest(proposal) == intent["terms_hash"],
                "vote_digest": sha256_hex(VOTE_DOMAIN + message) == body["vote_digest"],
                "txn_id": self.txn_id(proposal) == body["txn_id"],
                "suite": body["signature_suite"] == "ed25519-v1",
            }
            public_hex = member["public_hex"]
        checks["signature"] = self.verify(public_hex, message, body["signature"])
        if not all(checks.values()):
            raise Refusal(422, "VOTE_REFUSED")
        with self.lock:
            carried = self.votes.setdefault(intent_id, {})
            if connector in carried:
                return 200, {"duplicate": True}
            carried[connector] = body
            if len(carried) == 2 and all(v["decision"] == "YES" for v in carried.values()):
                self.handshake(intent, proposal, carried)
            return 201, {"recorded": True}

    def handshake(self, intent, proposal, carried):
        a, b = (carried[c] for c in sorted(carried))
        terms = proposal["terms"]
        txn = self.txn_id(proposal)
        self.deals[txn] = {"ref": txn, "actor": terms["seller_id"], "parent": proposal["offer_ref"],
                           "payload": {"terms_hash": intent["terms_hash"], "offer_version": 1,
                                       "vote_a_digest": a["vote_digest"], "vote_b_digest": b["vote_digest"]},
                           "event_type": "HANDSHAKE_MADE", "occurred_at": max(a["at"], b["at"]),
                           "counterparty": terms["buyer_id"]}

    def deal(self, txn):
        with self.lock:
            known = [p for p in self.proposals.values() if self.txn_id(p) == txn]
            if not known:
                raise Refusal(404, "DEAL_NOT_FOUND")
            chain = [{"event_type": "OFFER_SUBMITTED", "ref": known[0]["offer_ref"]}]
            if txn in self.deals:
                chain.append(self.deals[txn])
            return 200, {"chain": chain}

    def intent_view(self, intent_id):
        with self.lock:
            intent = self.tasks.get(intent_id)
            if intent is None:
                raise Refusal(404, "INTENT_NOT_FOUND")
            carried = self.votes.get(intent_id, {})
            return 200, {"state": "SIGNED" if len(carried) == 2 else "OPEN", "intent": dict(intent),
                         "votes_carried": [carried[c] for c in sorted(carried)]}

    # ---- settlement
    def settle(self, document):
        commitment = sha256_hex(canonical(document))
        txn = document["handshake"]["ref"]
        answer = {"txn_id": txn, "settlement": "SETTLED", "outcome_recorded": True, "reason": "",
                  "commitment_hex": commitment}
        with self.lock:
            self.settled.append({"document": document, "commitment_hex": commitment})
            status = 200 if txn in self.settlements else 201
            self.settlements[txn] = answer
        return status, answer

    def settlement(self, txn):
        with self.lock:
            if txn not in self.settlements:
                raise Refusal(404, "SETTLEMENT_NOT_FOUND")
            return 200, self.settlements[txn]

    def script_for(self, method, path):
        with self.lock:
            for s in self.scripts:
                if s["method"] == method and re.fullmatch(s["path"], path):
                    s["times"] -= 1
                    if s["times"] <= 0:
                        self.scripts.remove(s)
                    return s
        return None


def make_handler(store):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def send(self, status, payload=None, raw=None):
            data = raw.encode("utf-8") if raw is not None else json.dumps(payload).encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def read_body(self):
            length = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(length) if length else b""

        def control(self, method, path, raw):
            body = json.loads(raw) if raw else None
            with store.lock:
                if method == "POST" and path == "/control/setup":
                    store.door_token = body["door_token"]
                    store.vortan_token = body["vortan_token"]
                    store.connectors = body["connectors"]
                    store.proposals = {p["offer_ref"]: p for p in body["proposals"]}
                    store.latency = body.get("latency_ms", 0) / 1000.0
                    return self.send(200, {"ok": True})
                if method == "POST" and path == "/control/task":
                    intent = {"schema": INTENT_SCHEMA}
                    intent.update(body)
                    store.tasks[body["intent_id"]] = intent
                    store.listed.add(body["intent_id"])
                    return self.send(200, {"ok": True})
                if method == "POST" and path == "/control/withdraw":
                    store.listed.discard(body["intent_id"])
                    return self.send(200, {"ok": True})
                if method == "POST" and path == "/control/script":
                    body.setdefault("times", 1)
                    store.scripts.append(body)
                    return self.send(200, {"ok": True})
                if method == "GET" and path == "/control/log":
                    return self.send(200, {"log": store.log})
                if method == "GET" and path == "/control/settled":
                    return self.send(200, {"settled": store.settled})
            return self.send(404, {"error": "NO_SUCH_CONTROL"})

        def serve(self, method):
            raw = self.read_body()
            path = self.path.split("?", 1)[0]
            if path.startswith("/control/"):
                return self.control(method, path, raw)
            entry = {"method": method, "path": path, "authorization": self.headers.get("Authorization"),
                     "content_type": self.headers.get("Content-Type"), "raw": raw.decode("utf-8", "replace")}
            with store.lock:
                store.log.append(entry)
            if store.latency:
                time.sleep(store.latency)
            try:
                body = json.loads(raw) if raw else None
            except ValueError:
                body = None
            entry["canonical_body"] = body is not None and canonical(body) == raw
            script = store.script_for(method, path)
            if script is not None:
                entry["scripted"] = script["status"]
                if "raw" in script:
                    return self.send(script["status"], raw=script["raw"])
                return self.send(script["status"], script.get("body"))
            try:
                status, answer = self.route(method, path, body, entry)
            except Refusal as r:
                entry["refused"] = r.code
                return self.send(r.status, {"error": r.code})
            return self.send(status, answer)

        def route(self, method, path, body, entry):
            auth = self.headers.get("Authorization") or ""
            if path.startswith("/settlements/"):
                if auth != "Bearer %s" % store.vortan_token:
                    raise Refusal(401, "UNAUTHORISED")
                if method == "POST" and path == "/settlements/zeledgex":
                    return store.settle(body)
                if method == "GET":
                    return store.settlement(unquote(path[len("/settlements/"):]))
                raise Refusal(404, "NOT_FOUND")
            if auth != "Bearer %s" % store.door_token:
                raise Refusal(401, "UNAUTHORISED")
            m = re.fullmatch(r"/intents/waiting/([^/]+)", path)
            if method == "GET" and m:
                return 200, store.waiting(unquote(m.group(1)))
            m = re.fullmatch(r"/intents/([^/]+)/votes", path)
            if method == "POST" and m:
                entry["intent_id"] = unquote(m.group(1))
                return store.vote(unquote(m.group(1)), body, entry)
            m = re.fullmatch(r"/deal/([0-9a-f]{64})", path)
            if method == "GET" and m:
                return store.deal(m.group(1))
            m = re.fullmatch(r"/intents/([^/]+)", path)
            if method == "GET" and m:
                return store.intent_view(unquote(m.group(1)))
            raise Refusal(404, "NOT_FOUND")

        def do_GET(self):
            self.serve("GET")

        def do_POST(self):
            self.serve("POST")

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--workdir", required=True)
    args = parser.parse_args()
    os.makedirs(args.workdir, exist_ok=True)
    store = Store(args.workdir)
    class Server(ThreadingHTTPServer):
        def handle_error(self, request, client_address):
            # A client killed mid-request is what the kill tests do.
            if not isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
                super().handle_error(request, client_address)

    server = Server(("127.0.0.1", 0), make_handler(store))
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
    print(json.dumps({"port": server.server_address[1]}), flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
