#!/usr/bin/env python3
"""Checks what `kavzeledge rail-edge show` printed against the rail edge's
own files, read here without the code under test.

  rail_edge_show_check.py DATA_DIR SHOW_OUTPUT

The output must be byte-equal to json.dumps(json.loads(out), indent=1,
sort_keys=True) plus a line feed. Every complete line of the archive and the
ledger must parse and there must be no torn tail; the actions shown must be
the fold of the two (archive rows, then every ledger row of a known action
overwriting the members it carries, in ascending local_seq); every
commitment must be SHA-256 over "STUDIO/AI-ACTION/v1" NUL and the envelope's
compact sorted JSON; every action has its outgoing bytes, every confirmed
one its confirmation file; the summary's counts agree. Prints "OK N" (the
number of actions) or the first disagreement, exit 1.
"""

import hashlib
import json
import os
import sys

DOMAIN = b"STUDIO/AI-ACTION/v1\0"
STATES = ("RECORDED", "SENT", "ON_EDGE", "CONFIRMED")


def fail(text):
    print("FAIL " + text)
    sys.exit(1)


def rows(path):
    data = open(path, "rb").read() if os.path.exists(path) else b""
    if data and not data.endswith(b"\n"):
        fail("%s has a torn tail" % path)
    out = []
    for number, line in enumerate(data.split(b"\n")[:-1], 1):
        if not line:
            continue
        try:
            out.append(json.loads(line.decode("utf-8")))
        except ValueError as e:
            fail("%s row %d does not parse: %s" % (path, number, e))
    return out


def uncertain(row):
    if "submission_uncertain" in row:
        return row["submission_uncertain"] is not False
    return row.get("attempts", 0) > 0


def main():
    data_dir, output = sys.argv[1], sys.argv[2]
    folder = os.path.join(data_dir, "rail-edge")
    out = open(output, "rb").read()
    shown = json.loads(out.decode("utf-8"))
    if out != (json.dumps(shown, indent=1, sort_keys=True) + "\n").encode("utf-8"):
        fail("the output is not json.dumps(indent=1, sort_keys=True) and a line feed")
    if sorted(shown) != ["actions", "summary"]:
        fail("show's members are %s" % sorted(shown))

    archive = rows(os.path.join(folder, "actions.jsonl"))
    ledger = rows(os.path.join(folder, "ledger.jsonl"))
    scan = os.path.join(folder, "scan.json")
    if os.path.exists(scan):
        json.load(open(scan, encoding="utf-8"))

    fold = {}
    for a in archive:
        env = a["envelope"]
        line = (DOMAIN + json.dumps(env, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8"))
        if hashlib.sha256(line).hexdigest() != a["commitment"]:
            fail("the commitment of %s is not over its envelope" % env["action_id"])
        if hashlib.sha256(a["question"].encode("utf-8")).hexdigest() != env["question_sha256"]:
            fail("the question hash of %s" % env["action_id"])
        if env["action_id"] in fold:
            continue
        fold[env["action_id"]] = {
            "action_id": env["action_id"], "local_seq": env["local_seq"], "agent": env["agent"], "kind": env["kind"],
            "module": env["module"], "asked_at_ns": env["asked_at_ns"], "commitment": a["commitment"],
            "log_record_sha256": a["log_record_sha256"], "observed_ns": a["observed_ns"], "state": "RECORDED",
            "attempts": 0}
    for row in ledger:
        if row.get("action_id") in fold:
            fold[row["action_id"]].update(row)
    expected = sorted(fold.values(), key=lambda r: r["local_seq"])
    if shown["actions"] != expected:
        fail("the actions shown are not the fold of the archive and the ledger")
    seqs = [r["local_seq"] for r in expected]
    if seqs != list(range(1, len(seqs) + 1)):
        fail("local_seq is not 1..%d: %s" % (len(seqs), seqs))

    for r in expected:
        if not os.path.exists(os.path.join(folder, "outgoing", r["action_id"] + ".otlp")):
            fail("no outgoing bytes for %s" % r["action_id"])
        if r["state"] == "CONFIRMED":
            path = os.path.join(folder, "confirmations", "%d.n8cf" % r["edge_seq"])
            if not open(path, "rb").read().startswith(b"N8CF1\0\0\0"):
                fail("confirmation %s" % path)

    summary = shown["summary"]
    counts = {s: sum(1 for r in expected if r["state"] == s) for s in STATES}
    held = sum(1 for r in expected if r["state"] == "RECORDED" and uncertain(r))
    if summary["actions"] != len(expected) or summary["held"] != held or any(
            summary[s] != counts[s] for s in STATES):
        fail("the summary's counts %s disagree with the files" % summary)
    if summary["torn_tail_bytes"] != {"actions.jsonl": 0, "ledger.jsonl": 0}:
        fail("torn tail bytes %s" % summary["torn_tail_bytes"])
    print("OK %d" % len(expected))


if __name__ == "__main__":
    main()
