#!/usr/bin/env python3
"""Builds edge confirmations from their layout tables and says what a reader
must find in them.

  rail_confirmation_oracle.py SEED COUNT

Prints one JSON object per line: "hex", the confirmation's bytes, and
"facts", computed here from the values packed (struct.pack, big-endian) and
from hashlib, never by reading the bytes back. Kit states range over 0..255,
so states without a name appear; the first case has state 9.

Standard library only.
"""

import hashlib
import json
import random
import struct
import sys

STATE_NAMES = {1: "SENT", 2: "RECEIVED", 3: "ACCEPTED", 4: "FINAL", 5: "PRUNED", 6: "RESENT",
               7: "DLT_ACCEPTED"}


def u64(r):
    return r.choice([0, 1, 2**63, 2**64 - 1, r.getrandbits(64), r.getrandbits(20)])


def u32(r):
    return r.choice([0, 1, 2**31, 2**32 - 1, r.getrandbits(32)])


def build_record(r):
    """N8R1, 128 bytes: magic, flags, edge id, seq, event, receive, object,
    event code, country, assurance, content hash, 16 reserved zero bytes."""
    v = {
        "flags": u32(r),
        "edge_id": r.randbytes(32),
        "seq": r.choice([1, 2**64 - 1, r.getrandbits(40) + 1]),
        "ts_event_ns": u64(r),
        "ts_recv_ns": u64(r),
        "object_id": u64(r),
        "event": r.choice([255, u32(r)]),
        "country": r.getrandbits(16),
        "assurance": r.getrandbits(16),
        "content_hash": r.randbytes(32),
    }
    raw = struct.pack(">4sI32sQQQQIHH32s16s", b"N8R1", v["flags"], v["edge_id"], v["seq"], v["ts_event_ns"],
                      v["ts_recv_ns"], v["object_id"], v["event"], v["country"], v["assurance"],
                      v["content_hash"], bytes(16))
    assert len(raw) == 128
    facts = {
        "seq": v["seq"],
        "edge_id": v["edge_id"].hex(),
        "ts_event_ns": v["ts_event_ns"],
        "ts_recv_ns": v["ts_recv_ns"],
        "object_id": v["object_id"],
        "event": v["event"],
        "country": v["country"],
        "assurance": v["assurance"],
        "content_hash": v["content_hash"].hex(),
        "flags": v["flags"],
    }
    return raw, facts


def build_snapshot(r):
    """N8S1, 144 bytes: magic and four zero bytes, edge id, period start,
    period length, record count, first and last seq, previous, root, 8
    reserved bytes (any value: they are not read)."""
    v = {
        "period_start": u64(r),
        "period_seconds": u32(r),
        "record_count": u32(r),
        "from_seq": u64(r),
        "to_seq": u64(r),
    }
    raw = struct.pack(">8s32sQIIQQ32s32s8s", b"N8S1\0\0\0\0", r.randbytes(32), v["period_start"],
                      v["period_seconds"], v["record_count"], v["from_seq"], v["to_seq"], r.randbytes(32),
                      r.randbytes(32), r.randbytes(8))
    assert len(raw) == 144
    return raw, v


def build_kit(r, state):
    """A 4-byte length L and L bytes: the 111-byte N8K1 head, any middle, and
    the 32-byte seal id last."""
    v = {
        "cell_generation": u64(r),
        "cell_index": u64(r),
        "cell_position": u64(r),
    }
    cell_root = r.randbytes(32)
    middle = r.randbytes(r.choice([0, 0, 1, r.randint(0, 300)]))
    head = struct.pack(">4sQ32sQBQQQ32sH", b"N8K1", u64(r), r.randbytes(32), u64(r), state, v["cell_generation"],
                       v["cell_index"], v["cell_position"], cell_root, len(middle) + 32)
    assert len(head) == 111
    seal_id = r.randbytes(32)
    body = head + middle + seal_id
    v["cell_root"] = cell_root.hex()
    v["seal_id"] = seal_id.hex()
    v["kit_state"] = STATE_NAMES.get(state, str(state))
    return struct.pack(">I", len(body)) + body, v


def build(r, state):
    record, record_facts = build_record(r)
    snapshot, snapshot_facts = build_snapshot(r)
    hashes = r.randint(0, 5)
    path = r.randbytes(32 * hashes)
    kit, kit_facts = build_kit(r, state)
    seal = r.randbytes(r.choice([0, 64, r.randint(0, 200)]))
    head = struct.pack(">8sIIIII", b"N8CF1\0\0\0", len(record), len(snapshot), len(path), len(kit), len(seal))
    assert len(head) == 28
    whole = head + record + snapshot + path + kit + seal
    facts = {
        "confirmation_id": hashlib.sha256(whole).hexdigest(),
        "bytes": len(whole),
        "record": record_facts,
        "period_start": snapshot_facts["period_start"],
        "period_seconds": snapshot_facts["period_seconds"],
        "record_count": snapshot_facts["record_count"],
        "from_seq": snapshot_facts["from_seq"],
        "to_seq": snapshot_facts["to_seq"],
        "snapshot_commitment": hashlib.sha256(snapshot).hexdigest(),
        "kit_state": kit_facts["kit_state"],
        "cell_generation": kit_facts["cell_generation"],
        "cell_index": kit_facts["cell_index"],
        "cell_position": kit_facts["cell_position"],
        "cell_root": kit_facts["cell_root"],
        "seal_id": kit_facts["seal_id"],
        "seal_sha256": hashlib.sha256(seal).hexdigest(),
        "path_length": hashes,
    }
    return whole, facts


def main():
    seed, count = int(sys.argv[1]), int(sys.argv[2])
    r = random.Random(seed)
    for i in range(count):
        state = 9 if i == 0 else r.choice([r.randint(1, 7), r.randint(0, 255)])
        whole, facts = build(r, state)
        print(json.dumps({"hex": whole.hex(), "facts": facts}, sort_keys=True))


if __name__ == "__main__":
    main()
