#!/usr/bin/env python3
"""Independent check of a D4 package against the frames a test gate received.

Reads a JSON file {"frames": [hex...], "package": {...}, "session_key": hex}
and recomputes, from the frame bytes alone, the package's original
submission: edge_seal (the commitment at the snapshot's place, which must
also be the SHA-256 snapshot hash of the disclosed body), request_id and
relation_ref. The frame's MAC is recomputed with `openssl dgst -sha256 -mac
HMAC` under the session key. Prints "ok" and exits 0, or names the mismatch.
"""
import hashlib
import json
import struct
import subprocess
import sys
import tempfile

HEADER = 118
MAC = 16


def canonical(value):
    # Snapshot bodies hold only ASCII keys, strings and integers, where
    # canonical JSON is sorted keys without white space.
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def fail(text):
    print(text)
    sys.exit(1)


def openssl_mac(key_hex, data):
    with tempfile.NamedTemporaryFile() as f:
        f.write(data)
        f.flush()
        out = subprocess.run(
            ["openssl", "dgst", "-sha256", "-mac", "HMAC", "-macopt", "hexkey:" + key_hex, "-binary", f.name],
            check=True, capture_output=True).stdout
    return out[:MAC]


def main():
    doc = json.load(open(sys.argv[1]))
    package = doc["package"]
    context = package["context"]
    request = package["request"]
    frame = bytes.fromhex(context["frame_hex"])
    if frame.hex() not in doc["frames"]:
        fail("the package's frame is not one the gate received")
    if frame[:2] != b"ZF" or frame[2] != 2:
        fail("not a version-2 frame")
    edge_id, _session, epoch, frame_seq, first, last, count = struct.unpack(">QQIQQQH", frame[4:50])
    payload_hash = frame[50:82]
    payload = frame[HEADER:HEADER + 32 * count]
    if hashlib.sha256(payload).digest() != payload_hash or last - first + 1 != count:
        fail("payload does not match its header")
    mac = frame[HEADER + 32 * count:HEADER + 32 * count + MAC]
    if openssl_mac(doc["session_key"], frame[:HEADER] + payload) != mac:
        fail("MAC differs from openssl's HMAC-SHA256 under the session key")

    index = context["object_seq"] - first
    seal = payload[32 * index:32 * index + 32].hex()
    lineage = "fx.%d.%d.%d" % (edge_id, epoch, frame_seq)
    body = package["disclosure"]["snapshot"]
    snapshot_hash = hashlib.sha256(b"VIZAVAVO:SNAPSHOT:V1" + canonical(body)).hexdigest()
    want = {
        "edge_seal": seal,
        "request_id": "%s.%d" % (lineage, index),
        "relation_ref": "%s.%s" % (lineage, payload_hash[:8].hex()),
    }
    if snapshot_hash != seal:
        fail("the commitment is not the disclosed snapshot's hash")
    if request != want:
        fail("original submission differs: %r != %r" % (request, want))
    print("ok")


if __name__ == "__main__":
    main()
