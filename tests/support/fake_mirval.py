#!/usr/bin/env python3
"""A company-boundary gateway on 127.0.0.1 for tests of the company client.

  fake_mirval.py --workdir DIR

Prints {"port": N} once it listens and serves until its standard input
closes. A challenge is built here from Python's json module alone: the
twelve-key payload, and as signing input the domain
"MIRVAL:COMPANY_PILOT_SESSION:V1", a zero byte, then the sorted, compact,
ASCII-escaped JSON of the payload. A session is issued only for a live nonce
whose signature verifies, with the openssl command line, over that input
rebuilt from the stored payload (never from what the client sent) by the
registered wallet key (evidence in DIR/session-<n>/).

Control routes:
  POST /control/wallet     {"member_id", "chamber_member_id", "device_id",
                            "public_key"}: the company and its wallet
  POST /control/challenge  shape of the next challenge: "window" (seconds),
                           "issued_offset", "flip_nibble", "extra_key",
                           "bool_time", "hold" (wait for /control/release)
  POST /control/session    "hold": the next session answer waits for
                           /control/release
  POST /control/answer     {"path", "body"}: the next answer to that path;
                           "echo_token" puts the caller's token into it
  POST /control/mode       the mode answer from now on
  GET  /control/held       waits until a request is held (10 s at most)
  POST /control/release    lets the held request go on
  GET  /control/log        every gateway request so far, and the logouts

Standard library only.
"""

import argparse
import hashlib
import json
import os
import secrets
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DOMAIN = b"MIRVAL:COMPANY_PILOT_SESSION:V1\x00"
ED25519_SPKI_PREFIX = bytes.fromhex("302a300506032b6570032100")


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True).encode("ascii")


def sha(text):
    return "sha256:" + hashlib.sha256(text.encode()).hexdigest()


class State:
    def __init__(self, workdir, port_box):
        self.workdir = workdir
        self.port_box = port_box
        self.lock = threading.Lock()
        self.wallet = {}
        self.next_challenge = {}
        self.next_session = {}
        self.answers = {}
        self.challenges = {}
        self.tokens = {}
        self.logouts = []
        self.log = []
        self.sessions = 0
        self.held = threading.Event()
        self.release = threading.Event()
        self.mode = {"mode": "PILOT_MISSION_PASSPORT", "scope": "LOCAL_LAB", "rail_status": "DISCONNECTED",
                     "rail_receipts": True, "workspace_overview": "yes"}

    def origin(self):
        return "http://127.0.0.1:%d" % self.port_box[0]

    def hold(self):
        self.release.clear()
        self.held.set()
        self.release.wait(20)
        self.held.clear()


def rail_of(member):
    return {"schema": "mirval-company-rail/v1", "records": [], "company_id": member, "rail_status": "DISCONNECTED",
            "adapter_state": "DISABLED"}


def make_handler(state):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self, status, body):
            data = json.dumps(body, separators=(",", ":")).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json; charset=utf-8")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def token(self):
            auth = self.headers.get("Authorization") or ""
            return auth[len("Bearer "):] if auth.startswith("Bearer ") else None

        def entry(self, body):
            entry = {"method": self.command, "path": self.path, "body": body, "token": self.token(),
                     "origin": self.headers.get("Origin"), "accept": self.headers.get("Accept"),
                     "cache_control": self.headers.get("Cache-Control"),
                     "content_type": self.headers.get("Content-Type")}
            with state.lock:
                state.log.append(entry)
            return entry

        def do_GET(self):
            if self.path == "/control/log":
                with state.lock:
                    return self.answer(200, {"log": state.log, "logouts": state.logouts,
                                             "sessions": state.sessions})
            if self.path == "/control/held":
                return self.answer(200, {"held": state.held.wait(10)})
            self.entry(None)
            if self.path == "/api/company/mode":
                with state.lock:
                    return self.answer(200, state.mode)
            session = self.session_of()
            if session is None:
                return self.answer(401, {"error": "SESSION_REQUIRED"})
            with state.lock:
                override = state.answers.pop(self.path, None)
            if override is not None:
                body = override["body"]
                if override.get("echo_token"):
                    body = dict(body, note={"seen": self.token()})
                return self.answer(200, body)
            member = session["member_id"]
            if self.path == "/api/company/overview":
                return self.answer(200, {"rail": rail_of(member), "work": [{"id": "work-1"}], "plans": [],
                                         "session": session, "receipts": [], "notifications": []})
            if self.path == "/api/company/session":
                return self.answer(200, {"session": session})
            if self.path == "/api/company/rail":
                return self.answer(200, {"rail": rail_of(member)})
            return self.answer(200, {"items": []})

        def session_of(self):
            with state.lock:
                return state.tokens.get(self.token())

        def do_POST(self):
            raw = self.rfile.read(int(self.headers.get("Content-Length") or 0))
            body = json.loads(raw) if raw else None
            if self.path.startswith("/control/"):
                return self.control(body)
            self.entry(body)
            if self.path == "/api/company/challenge":
                return self.challenge(body)
            if self.path == "/api/company/session":
                return self.session(body)
            if self.path == "/api/company/logout":
                token = self.token()
                with state.lock:
                    state.logouts.append(token)
                    state.tokens.pop(token, None)
                return self.answer(200, {"status": "SIGNED_OUT"})
            if self.session_of() is None:
                return self.answer(401, {"error": "SESSION_REQUIRED"})
            return self.answer(200, {"accepted": True})

        def control(self, body):
            with state.lock:
                if self.path == "/control/wallet":
                    state.wallet = body
                elif self.path == "/control/challenge":
                    state.next_challenge = body
                elif self.path == "/control/session":
                    state.next_session = body
                elif self.path == "/control/answer":
                    state.answers[body["path"]] = body
                elif self.path == "/control/mode":
                    state.mode = body
                elif self.path == "/control/release":
                    state.release.set()
            self.answer(200, {})

        def challenge(self, body):
            with state.lock:
                shape, state.next_challenge = state.next_challenge, {}
                wallet = dict(state.wallet)
            if shape.get("hold"):
                state.hold()
            now = int(time.time())
            issued = now + shape.get("issued_offset", 0)
            payload = {"nonce": secrets.token_hex(32), "schema": "mirval-company-pilot-challenge/v1",
                       "purpose": "COMPANY_PILOT_SESSION", "audience": state.origin(),
                       "device_id": wallet["device_id"], "issued_at": issued, "member_id": body["member_id"],
                       "expires_at": issued + shape.get("window", 30), "public_key": wallet["public_key"],
                       "state_hash": sha("state"), "policy_hash": sha("policy"),
                       "chamber_member_id": wallet["chamber_member_id"]}
            with state.lock:
                state.challenges[payload["nonce"]] = dict(payload)
            data = DOMAIN + canonical(payload)
            challenge = dict(payload, signing_input_hex=data.hex())
            if shape.get("flip_nibble"):
                h = challenge["signing_input_hex"]
                challenge["signing_input_hex"] = h[:-1] + ("0" if h[-1] != "0" else "1")
            if shape.get("extra_key"):
                challenge["extra"] = "x"
            if shape.get("bool_time"):
                challenge["issued_at"] = True
            self.answer(200, challenge)

        def session(self, body):
            with state.lock:
                payload = state.challenges.pop(body.get("nonce"), None)
                shape, state.next_session = state.next_session, {}
                wallet = dict(state.wallet)
                state.sessions += 1
                n = state.sessions
            if payload is None:
                return self.answer(401, {"error": "NONCE_UNKNOWN"})
            folder = os.path.join(state.workdir, "session-%d" % n)
            os.makedirs(folder)
            files = {"message.bin": DOMAIN + canonical(payload), "signature.bin": bytes.fromhex(body["signature"]),
                     "public.der": ED25519_SPKI_PREFIX + bytes.fromhex(wallet["public_key"])}
            for name, content in files.items():
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(content)
            verified = subprocess.run(
                ["openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey",
                 os.path.join(folder, "public.der"), "-rawin", "-in", os.path.join(folder, "message.bin"),
                 "-sigfile", os.path.join(folder, "signature.bin")],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
            if not verified:
                return self.answer(401, {"error": "SIGNATURE_INVALID"})
            now = int(time.time())
            session = {"mode": "PILOT_MISSION_PASSPORT", "scopes": ["company:read"], "agent_id": "agent-1",
                       "device_id": wallet["device_id"], "member_id": body["member_id"], "expires_at": now + 240,
                       "passport_ref": "passport-1", "source_scope": "LOCAL_LAB",
                       "chamber_member_id": wallet["chamber_member_id"], "passport_expires_at": now + 3600,
                       "passport_record_hash": sha("passport")}
            token = secrets.token_hex(32)
            with state.lock:
                state.tokens[token] = session
            if shape.get("hold"):
                state.hold()
            self.answer(200, {"token": token, "session": session})

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--workdir", required=True)
    args = parser.parse_args()
    port_box = [0]
    server = ThreadingHTTPServer(("127.0.0.1", 0), make_handler(State(args.workdir, port_box)))
    server.daemon_threads = True
    port_box[0] = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"port": port_box[0]}), flush=True)
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
