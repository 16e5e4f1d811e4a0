#!/usr/bin/env python3
"""Inclusion vectors computed independently: a Merkle tree over stamped
requests (leaf = SHA-256(0x00 || stamp), node = SHA-256(0x01 || left ||
right)), receipts with audit paths as [sibling hex, sibling is right]. The
stamp is the stand-in's: SHA-256 of the domain and the compact sorted JSON of
the request with "member" added. Prints one JSON object."""
import hashlib
import json


def h(b):
    return hashlib.sha256(b).digest()


def stamp(request, member):
    extended = dict(request, member=member)
    text = json.dumps(extended, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return h(b"RIRID:THIN_STAMP:V1" + text.encode("utf-8"))


def tree(leaves):
    levels = [leaves]
    while len(levels[-1]) > 1:
        cur = levels[-1]
        nxt = []
        for i in range(0, len(cur), 2):
            right = cur[i + 1] if i + 1 < len(cur) else cur[i]
            nxt.append(h(b"\x01" + cur[i] + right))
        levels.append(nxt)
    return levels


def path(levels, index):
    out = []
    for level in levels[:-1]:
        sib = index ^ 1
        sibling = level[sib] if sib < len(level) else level[index]
        out.append([sibling.hex(), sib > index or sib >= len(level)])
        index //= 2
    return out


member = "zelfx-external-e2e"
requests = [{"request_id": "fx.7.1.%d.0" % i, "edge_seal": ("%02x" % i) * 32, "relation_ref": "fx.7.1.%d.ab" % i}
            for i in range(5)]
leaves = [h(b"\x00" + stamp(r, member)) for r in requests]
levels = tree(leaves)
root = levels[-1][0].hex()
cases = []
for i, r in enumerate(requests):
    cases.append({
        "request": r,
        "receipt": {"status": "anchored", "request_id": r["request_id"], "leaf": leaves[i].hex(), "leaf_index": i,
                    "root": root, "anchored_at_height": 9120,
                    "proof": {"leaf_count": len(leaves), "leaf_index": i, "audit_path": path(levels, i)}},
    })
# One left and one right sibling, spelled out.
a = h(b"\x00" + stamp(requests[0], member))
b = h(b"\x00" + stamp(requests[1], member))
print(json.dumps({
    "member": member,
    "root": root,
    "cases": cases,
    "two_leaf_root": h(b"\x01" + a + b).hex(),
    "leaf0": a.hex(),
    "leaf1": b.hex(),
}))
