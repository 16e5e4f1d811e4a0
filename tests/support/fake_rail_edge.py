#!/usr/bin/env python3
"""A company edge for the rail edge's tests, on 127.0.0.1: the intake (HTTP
POST, every body and header kept, requests counted), the read plane (TCP:
one line in, the answer, close) and the read proxy (HTTP GET) over one book
of N8R1 records, blobs and confirmations. Control routes on the intake's
port steer it. Prints {"port": N} once it listens; ends when standard input
closes.

The edge keeps what a real one would: for an ingested intake body it walks
the protobuf itself (this file's own reader) down to the log record, keeps
those bytes as the blob and sha256 of them as the record's content hash.

Standard library only.
"""

import hashlib
import json
import socket
import socketserver
import struct
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
RELEASE = threading.Event()
EDGE_ID = hashlib.sha256(b"fake edge").digest()

state = {
    "intake": {"mode": "ok", "status": 200, "refused": "", "record_count": True},
    "log": [],            # intake requests: path, headers, body hex
    "ingested": 0,        # intake bodies already in the book
    "records": [],        # dicts: seq, event, content_hash (bytes), ts_recv_ns
    "blobs": {},          # content hash hex -> bytes
    "dropped": {},        # blobs the edge cannot hand over for now
    "confirm": {},        # seq -> bytes
    "status": {"records": None, "extra": {}},
    "next_seq": 1,
    "reads": [],          # read-plane and proxy lines seen
    "proxy_auth": None,   # expected Authorization header of the proxy
}


# ---- protobuf (reading only what an export request nests)

def varint(data, i):
    shift = value = 0
    while True:
        b = data[i]
        i += 1
        value |= (b & 0x7F) << shift
        if not b & 0x80:
            return value, i
        shift += 7


def fields(data):
    i = 0
    out = []
    while i < len(data):
        key, i = varint(data, i)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, i = varint(data, i)
        elif wire == 1:
            value, i = data[i:i + 8], i + 8
        elif wire == 2:
            n, i = varint(data, i)
            value, i = data[i:i + n], i + n
        elif wire == 5:
            value, i = data[i:i + 4], i + 4
        else:
            raise ValueError("wire type %d" % wire)
        out.append((number, wire, value))
    return out


def log_record_of(request):
    """ExportLogsServiceRequest.resource_logs[0].scope_logs[0].log_records[0]"""
    resource_logs = [v for n, w, v in fields(request) if n == 1 and w == 2][0]
    scope_logs = [v for n, w, v in fields(resource_logs) if n == 2 and w == 2][0]
    return [v for n, w, v in fields(scope_logs) if n == 2 and w == 2][0]


# ---- the book

def pack_record(r):
    return struct.pack(">4sI32sQQQQIHH32s16s", b"N8R1", 0, EDGE_ID, r["seq"], r["ts_recv_ns"] - 5,
                       r["ts_recv_ns"], r["seq"] * 7, r["event"], 276, 2, r["content_hash"], bytes(16))


def add_record(blob, event, content_hash=None):
    seq = state["next_seq"]
    state["next_seq"] += 1
    h = content_hash if content_hash is not None else hashlib.sha256(blob).digest()
    state["blobs"][h.hex()] = blob
    rec = {"seq": seq, "event": event, "content_hash": h, "ts_recv_ns": 1_790_000_000_000_000_000 + seq}
    state["records"].append(rec)
    return rec


def confirmation(seq, kit_state=4, path_hashes=2):
    rec = [r for r in state["records"] if r["seq"] == seq][0]
    record = pack_record(rec)
    period_start = 1_790_000_000
    snapshot = struct.pack(">8s32sQIIQQ32s32s8s", b"N8S1\0\0\0\0", EDGE_ID, period_start, 3600, 3, seq, seq + 2,
                           hashlib.sha256(b"prev").digest(), hashlib.sha256(b"root").digest(), bytes(8))
    path = b"".join(hashlib.sha256(bytes([k])).digest() for k in range(path_hashes))
    head = struct.pack(">4sQ32sQBQQQ32sH", b"N8K1", 42, hashlib.sha256(b"period").digest(), 1_790_000_100,
                       kit_state, 7, 3, 1, hashlib.sha256(b"cell").digest(), 0)
    assert len(head) == 111
    body = head + b"tail" + hashlib.sha256(b"seal id").digest()
    kit = struct.pack(">I", len(body)) + body
    seal = b"SEAL" + bytes(60)
    head28 = b"N8CF1\0\0\0" + struct.pack(">IIIII", len(record), len(snapshot), len(path), len(kit), len(seal))
    return head28 + record + snapshot + path + kit + seal


def answer_line(line):
    with LOCK:
        state["reads"].append(line)
        parts = line.split(" ")
        if parts[0] == "STATUS":
            count = state["status"]["records"]
            if count is None:
                count = str(len(state["records"]))
            lines = ["edge\tfake", "offered\t%d" % len(state["log"]), "tracker_final\t1"]
            if count != "":
                lines.insert(0, "records\t%s" % count)
            for k, v in state["status"]["extra"].items():
                lines.append("%s\t%s" % (k, v))
            return ("\n".join(lines) + "\n").encode()
        if parts[0] == "RECORDS":
            first, last = int(parts[1]), int(parts[2])
            return b"".join(pack_record(r) for r in state["records"] if first <= r["seq"] <= last)
        if parts[0] == "BLOB":
            return state["blobs"].get(parts[1], b"")
        if parts[0] == "CONFIRM":
            return state["confirm"].get(int(parts[1]), b"status\tPENDING")
    return b"unknown\n"


class Plane(socketserver.BaseRequestHandler):
    def handle(self):
        data = b""
        while not data.endswith(b"\n"):
            chunk = self.request.recv(4096)
            if not chunk:
                break
            data += chunk
        self.request.sendall(answer_line(data.decode().strip()))
        self.request.shutdown(socket.SHUT_WR)


class PlaneServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


class Proxy(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        expected = state["proxy_auth"]
        if expected is not None and self.headers.get("Authorization") != expected:
            self.send_response(401)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        parts = self.path.strip("/").split("/")
        line = {"status": lambda: "STATUS", "records": lambda: "RECORDS %s %s" % (parts[1], parts[2]),
                "blob": lambda: "BLOB " + parts[1], "confirm": lambda: "CONFIRM " + parts[1]}.get(parts[0])
        if line is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = answer_line(line())
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Intake(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def json_reply(self, value):
        self.reply(200, json.dumps(value).encode(), [("Content-Type", "application/json")])

    def do_GET(self):
        with LOCK:
            if self.path == "/control/log":
                return self.json_reply({"log": state["log"]})
            if self.path == "/control/ports":
                return self.json_reply({"plane": PLANE_PORT, "proxy": PROXY_PORT})
            if self.path == "/control/reads":
                return self.json_reply({"reads": state["reads"]})
            if self.path.startswith("/control/confirmation/"):
                seq = int(self.path.rsplit("/", 1)[1])
                return self.json_reply({"hex": state["confirm"][seq].hex()})
        self.reply(404)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path.startswith("/control/"):
            with LOCK:
                return self.json_reply(control(self.path[len("/control/"):], json.loads(body or b"null")))
        with LOCK:
            state["log"].append({"path": self.path, "headers": dict(self.headers.items()), "body": body.hex()})
            intake = dict(state["intake"])
            count = len(state["log"])
        if intake["mode"] == "hang":
            RELEASE.wait(60)
            return
        if intake["mode"] == "refuse":
            headers = [("X-ZEL-Refused", intake["refused"])] if intake["refused"] else []
            return self.reply(intake["status"], b"refused", headers)
        self.reply(200, b"{}", [("X-ZEL-Record-Count", str(count))] if intake["record_count"] else [])


def control(name, arg):
    if name == "intake":
        state["intake"].update(arg)
        return state["intake"]
    if name == "ingest":
        seqs = []
        for entry in state["log"][state["ingested"]:]:
            rec = add_record(log_record_of(bytes.fromhex(entry["body"])), arg.get("event", 255))
            seqs.append({"seq": rec["seq"], "content_hash": rec["content_hash"].hex()})
        state["ingested"] = len(state["log"])
        return {"records": seqs}
    if name == "record":
        h = bytes.fromhex(arg["content_hash"]) if "content_hash" in arg else None
        rec = add_record(bytes.fromhex(arg.get("blob", "")), arg.get("event", 255), h)
        return {"seq": rec["seq"], "content_hash": rec["content_hash"].hex()}
    if name == "replace":
        for r in state["records"]:
            if r["seq"] == arg["seq"]:
                r["content_hash"] = hashlib.sha256(b"replaced").digest()
        return {}
    if name == "skip":
        state["next_seq"] += arg.get("count", 1)
        return {}
    if name == "status":
        state["status"].update(arg)
        return state["status"]
    if name == "drop_blob":
        state["dropped"][arg["content_hash"]] = state["blobs"].pop(arg["content_hash"])
        return {}
    if name == "restore_blob":
        state["blobs"][arg["content_hash"]] = state["dropped"].pop(arg["content_hash"])
        return {}
    if name == "put_blob":
        state["blobs"][arg["content_hash"]] = bytes.fromhex(arg["blob"])
        return {}
    if name == "confirm":
        seq = arg["seq"]
        if "text" in arg:
            state["confirm"][seq] = arg["text"].encode()
        elif "hex" in arg:
            state["confirm"][seq] = bytes.fromhex(arg["hex"])
        else:
            state["confirm"][seq] = confirmation(arg.get("of", seq), arg.get("kit_state", 4))
        return {"hex": state["confirm"][seq].hex()}
    if name == "proxy_auth":
        state["proxy_auth"] = arg
        return {}
    raise ValueError(name)


def main():
    global PLANE_PORT, PROXY_PORT
    plane = PlaneServer(("127.0.0.1", 0), Plane)
    proxy = ThreadingHTTPServer(("127.0.0.1", 0), Proxy)
    intake = ThreadingHTTPServer(("127.0.0.1", 0), Intake)
    for s in (plane, proxy, intake):
        s.daemon_threads = True
        threading.Thread(target=s.serve_forever, daemon=True).start()
    PLANE_PORT = plane.server_address[1]
    PROXY_PORT = proxy.server_address[1]
    print(json.dumps({"port": intake.server_address[1]}), flush=True)
    sys.stdin.read()
    RELEASE.set()


if __name__ == "__main__":
    main()
