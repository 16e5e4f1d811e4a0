#!/usr/bin/env python3
"""Independent verifier of book files and record disclosures.

Recomputes every hash from the bytes on disk with its own canonical JSON
encoder, trusting nothing the writer stored:

  verify_book.py book BOOK_FILE              chain, record hashes, event keys
  verify_book.py disclosure DISCLOSURE_FILE [STORE]
                                             record hash, Merkle path, snapshot hash;
                                             with a snapshot store, that the snapshot is
                                             one of its chain's
  verify_book.py snapshots BOOK_FILE STORE   the book, and the snapshot chain of STORE
                                             (a file sink's lines or a custody journal)
                                             against it: seq, prev, ranges, roots
  verify_book.py batch                       one JSON array of the arguments above per
                                             standard-input line, one verdict line each
  verify_book.py seal BOOK_FILE DISCLOSURE_FILE
                                             the snapshot root over the book's range
  verify_book.py selftest --writer BINARY    writes books with our code and checks
                                             that both sides agree, and that edits
                                             are caught

Standard library only.
"""

import hashlib
import json
import os
import re
import sqlite3
import subprocess
import sys
import tempfile

DOMAIN_BOOK = b"VIZAVAVO:BOOK:V1"
DOMAIN_RECORD = b"VIZAVAVO:RECORD:V1"
DOMAIN_EVENT = b"VIZAVAVO:EVENT:V1"
DOMAIN_SNAPSHOT = b"VIZAVAVO:SNAPSHOT:V1"
GENESIS = "0" * 64
MAX_SAFE = 2**53 - 1
ENTRY_FIELDS = {"seq", "prev", "record_hash", "event_key", "entry_hash", "record"}


class Broken(Exception):
    pass


# ---- canonical JSON for null, booleans, strings, safe integers, arrays, objects


def _canon_string(s):
    out = ['"']
    for ch in s:
        c = ord(ch)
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
        elif c < 0x20:
            out.append("\\u%04x" % c)
        elif 0xD800 <= c <= 0xDFFF:
            raise Broken("unpaired surrogate in a string")
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def _canon(v):
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, int):
        if abs(v) > MAX_SAFE:
            raise Broken("integer outside the safe range")
        return str(v)
    if isinstance(v, float):
        raise Broken("floating-point number in canonical data")
    if isinstance(v, str):
        return _canon_string(v)
    if isinstance(v, list):
        return "[" + ",".join(_canon(x) for x in v) + "]"
    if isinstance(v, dict):
        keys = sorted(v, key=lambda k: k.encode("utf-16-be"))
        return "{" + ",".join(_canon_string(k) + ":" + _canon(v[k]) for k in keys) + "}"
    raise Broken("value of kind %s cannot be canonical" % type(v).__name__)


def canonical(v):
    return _canon(v).encode("utf-8")


def sha_hex(domain, value):
    return hashlib.sha256(domain + canonical(value)).hexdigest()


def record_hash(record):
    return sha_hex(DOMAIN_RECORD, record)


DOC_KINDS = {"CONTRACT", "PURCHASE_ORDER", "ORDER_CONFIRMATION", "DELIVERY_NOTE", "GOODS_RECEIPT", "INVOICE",
             "PAYMENT", "CREDIT_MEMO"}
HEX64 = re.compile(r"[0-9a-f]{64}\Z")
DOCUMENT_NUMBER = re.compile(r"[A-Za-z0-9][A-Za-z0-9/_-]{0,34}\Z")


def event_key(record):
    # What enters the key must be what the grammar admits, or the key names
    # no event at all.
    for field in ("relation_ref", "doc_kind", "originator_doc_no"):
        if not isinstance(record.get(field), str):
            raise Broken("the record's %s is missing or not text" % field)
    if not HEX64.match(record["relation_ref"]):
        raise Broken("relation_ref is not a sha-256 hex digest")
    if record["doc_kind"] not in DOC_KINDS:
        raise Broken("doc_kind %r is not a document kind" % record["doc_kind"])
    if not DOCUMENT_NUMBER.match(record["originator_doc_no"]):
        raise Broken("originator_doc_no %r is not a document number" % record["originator_doc_no"])
    return sha_hex(
        DOMAIN_EVENT,
        {
            "relation_ref": record["relation_ref"],
            "doc_kind": record["doc_kind"],
            "originator_doc_no": record["originator_doc_no"],
        },
    )


def entry_hash(seq, prev, rh):
    return sha_hex(DOMAIN_BOOK, {"seq": seq, "prev": prev, "record_hash": rh})


# ---- Merkle tree (RFC 6962, recursive definition)


def leaf(rh):
    return hashlib.sha256(b"\x00" + bytes.fromhex(rh)).digest()


def node(left, right):
    return hashlib.sha256(b"\x01" + left + right).digest()


def mth(leaves):
    if not leaves:
        return hashlib.sha256(b"").digest()
    if len(leaves) == 1:
        return leaves[0]
    k = 1
    while k * 2 < len(leaves):
        k *= 2
    return node(mth(leaves[:k]), mth(leaves[k:]))


# ---- checks


def read_book(path):
    with open(path, "rb") as f:
        data = f.read()
    if data and not data.endswith(b"\n"):
        raise Broken("the last line has no line feed")
    lines = data.split(b"\n")[:-1] if data else []
    entries = []
    for i, raw in enumerate(lines):
        text = raw.decode("utf-8")
        try:
            obj = json.loads(text)
        except ValueError:
            raise Broken("line %d is not JSON" % i)
        # The line format itself: sorted keys at every depth, ", " and ": ",
        # non-ASCII as itself.
        if json.dumps(obj, sort_keys=True, ensure_ascii=False) != text:
            raise Broken("line %d is not in the book's line format" % i)
        if not isinstance(obj, dict) or set(obj) != ENTRY_FIELDS:
            raise Broken("line %d does not hold exactly the entry fields" % i)
        entries.append(obj)
    return entries


def verify_entries(entries):
    prev = GENESIS
    seen_records, seen_events = set(), set()
    for i, e in enumerate(entries):
        if type(e["seq"]) is not int or e["seq"] != i:
            raise Broken("entry %d: seq is %r" % (i, e["seq"]))
        if e["prev"] != prev:
            raise Broken("entry %d: prev does not match the previous entry" % i)
        if record_hash(e["record"]) != e["record_hash"]:
            raise Broken("entry %d: record_hash does not re-derive from the record" % i)
        if entry_hash(e["seq"], e["prev"], e["record_hash"]) != e["entry_hash"]:
            raise Broken("entry %d: entry_hash does not re-derive" % i)
        try:
            derived = event_key(e["record"])
        except Broken as cause:
            raise Broken("entry %d: event_key cannot be derived from the record: %s" % (i, cause))
        if derived != e["event_key"]:
            raise Broken("entry %d: event_key does not re-derive from the record" % i)
        if e["record_hash"] in seen_records or e["event_key"] in seen_events:
            raise Broken("entry %d: repeats an earlier record or event" % i)
        seen_records.add(e["record_hash"])
        seen_events.add(e["event_key"])
        prev = e["entry_hash"]
    return prev


def snapshot_hash(body):
    return sha_hex(DOMAIN_SNAPSHOT, body)


def verify_disclosure(d):
    body = d["snapshot"]
    expected_keys = {"snapshot_schema", "member_id", "seq", "prev_snapshot", "root", "record_count",
                     "from_seq", "to_seq", "period"}
    if set(body) != expected_keys or body["snapshot_schema"] != "VIZAVAVO_SNAPSHOT_V1":
        raise Broken("not a snapshot body")
    if "snapshot_hash" in d and snapshot_hash(body) != d["snapshot_hash"]:
        raise Broken("snapshot hash does not re-derive")
    if record_hash(d["record"]) != d["record_hash"]:
        raise Broken("record hash does not re-derive")
    current = leaf(d["record_hash"])
    for step in d["path"]:
        sibling = bytes.fromhex(step["hash"])
        if len(sibling) != 32:
            raise Broken("path step is not 32 bytes")
        current = node(sibling, current) if step["side"] == "L" else node(current, sibling)
    if current.hex() != body["root"]:
        raise Broken("Merkle path does not lead to the snapshot root")
    if len(d["path"]) > max(0, (body["record_count"] - 1).bit_length()):
        raise Broken("Merkle path is longer than the tree is deep")


SNAPSHOT_INTS = ("seq", "record_count", "from_seq", "to_seq")
SNAPSHOT_STRS = ("member_id", "prev_snapshot", "root", "period")


def check_snapshot_body(body):
    if not isinstance(body, dict) or body.get("snapshot_schema") != "VIZAVAVO_SNAPSHOT_V1":
        raise Broken("unknown snapshot schema")
    if set(body) != set(SNAPSHOT_INTS + SNAPSHOT_STRS + ("snapshot_schema",)):
        raise Broken("not a snapshot body")
    for k in SNAPSHOT_INTS:
        if type(body[k]) is not int:
            raise Broken("snapshot field %s is not an integer" % k)
    for k in SNAPSHOT_STRS:
        if not isinstance(body[k], str):
            raise Broken("snapshot field %s is not a string" % k)
    return body


def custody_bodies(path):
    """The saved snapshot bodies of a custody journal, its rows re-chained."""
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    try:
        meta = db.execute("SELECT identity, count, head FROM meta WHERE id = 1").fetchone()
        if meta is None:
            raise Broken("existing state has no identity")
        identity = json.loads(meta[0])
        if set(identity) != {"schema", "member"} or identity["schema"] != "ZELEDGE_SNAPSHOT_CUSTODY_V1" \
                or canonical(identity).decode("utf-8") != meta[0]:
            raise Broken("state identity/configuration mismatch")
        running, c, bodies = GENESIS, 0, []
        for seq, body, digest in db.execute("SELECT seq, body, digest FROM events ORDER BY seq"):
            c += 1
            expect = hashlib.sha256(b"ZELEDGE:LOCAL-EVIDENCE:1\x00" + str(c).encode() + bytes.fromhex(running)
                                    + body.encode("utf-8")).hexdigest()
            event = json.loads(body)
            if seq != c or digest != expect or canonical(event).decode("utf-8") != body:
                raise Broken("damaged evidence journal")
            running = digest
            if event.get("kind") in ("snapshots", "import"):
                bodies.extend(check_snapshot_body(b) for b in event["bodies"])
            elif event.get("kind") not in ("ready", "handoff"):
                raise Broken("unknown custody event")
        if (c, running) != (meta[1], meta[2]):
            raise Broken("evidence journal head mismatch")
        return identity["member"], bodies
    finally:
        db.close()


def sink_bodies(path):
    """The snapshot bodies of a file sink's lines, repeats of a retried send skipped."""
    bodies = []
    with open(path, encoding="utf-8") as f:
        for raw in f:
            if not raw.strip():
                continue
            line = json.loads(raw)
            given = line.pop("snapshot_hash")
            check_snapshot_body(line)
            if snapshot_hash(line) != given:
                raise Broken("imported snapshot hash mismatch")
            if line not in bodies:
                bodies.append(line)
    return None, bodies


def store_bodies(path):
    with open(path, "rb") as f:
        magic = f.read(16)
    return custody_bodies(path) if magic == b"SQLite format 3\x00" else sink_bodies(path)


def verify_chain(entries, member, bodies):
    """The chain rules of the custody, and every root against the book."""
    book_member = entries[0]["record"].get("member_id") if entries else None
    if entries and member is not None and member != book_member:
        raise Broken("state identity/configuration mismatch")
    prev, start = GENESIS, 0
    for k, body in enumerate(bodies):
        to = body["to_seq"]
        if body["member_id"] != book_member or body["seq"] != k or body["prev_snapshot"] != prev or body["from_seq"] != start \
                or not start <= to < len(entries) or body["record_count"] != to - start + 1:
            raise Broken("snapshot %d: snapshot chain/range does not match the local book" % k)
        if mth([leaf(e["record_hash"]) for e in entries[start:to + 1]]).hex() != body["root"]:
            raise Broken("snapshot %d: snapshot root does not match the local book" % k)
        prev, start = snapshot_hash(body), to + 1
    return len(bodies)


def verify_seal(entries, body):
    run = entries[body["from_seq"]: body["to_seq"] + 1]
    if len(run) != body["record_count"]:
        raise Broken("snapshot range is not in the book")
    if mth([leaf(e["record_hash"]) for e in run]).hex() != body["root"]:
        raise Broken("snapshot root does not match the book")


# ---- self test against our own writer


def run_helper(writer, mode, path, **env):
    full = dict(os.environ)
    full.update({"ZELEDGE_BOOK_HELPER": mode, "ZELEDGE_BOOK_PATH": path})
    full.update({k: str(v) for k, v in env.items()})
    p = subprocess.run(
        [writer, "--gtest_also_run_disabled_tests", "--gtest_filter=BookHelper.DISABLED_Run"],
        env=full, capture_output=True, text=True, timeout=600)
    lines = [l[5:] for l in p.stdout.splitlines() if l.startswith("BOOK ")]
    return p.returncode, lines[-1] if lines else p.stderr.strip()


def expect_broken(what, fn):
    try:
        fn()
    except (Broken, KeyError, ValueError, TypeError):
        return
    raise AssertionError("verifier accepted " + what)


def selftest(writer):
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    passed = 0
    with tempfile.TemporaryDirectory(dir=base) as tmp:
        for n, spooled, disclose in ((1, 0, 0), (10000, 1, 6789), (37, 0, 36)):
            path = os.path.join(tmp, "book-%d.jsonl" % n)
            rc, out = run_helper(writer, "write", path, ZELEDGE_BOOK_COUNT=n, ZELEDGE_BOOK_SPOOLED=spooled,
                                 ZELEDGE_BOOK_DISCLOSE=disclose)
            assert rc == 0, "writer failed: %s" % out
            entries = read_book(path)
            assert len(entries) == n, (len(entries), n)
            head = verify_entries(entries)
            rc, out = run_helper(writer, "open", path, ZELEDGE_BOOK_SPOOLED=spooled)
            assert rc == 0 and out == "%d %s" % (n, head), (rc, out, head)
            with open(path + ".disclosure.json") as f:
                disclosure = json.load(f)
            verify_disclosure(disclosure)
            verify_seal(entries, disclosure["snapshot"])
            passed += 1

            # An edited record: both we and the writer's own open refuse it.
            edited = [dict(e) for e in entries]
            last = n - 1
            edited[last] = json.loads(json.dumps(entries[last]))
            rec = edited[last]["record"]
            if "amount" in rec:
                rec["amount"] = "1" + rec["amount"]
            else:
                rec["doc_date"] = "1999-01-01"
            bad = path + ".edited"
            with open(bad, "w", encoding="utf-8") as f:
                for e in edited:
                    f.write(json.dumps(e, sort_keys=True, ensure_ascii=False) + "\n")
            expect_broken("an edited record", lambda: verify_entries(read_book(bad)))
            rc, out = run_helper(writer, "open", bad, ZELEDGE_BOOK_SPOOLED=spooled)
            assert rc == 3 and out == "REFUSED_CHAIN_BROKEN entry %d: record_hash does not re-derive from the record" % last, (rc, out)
            passed += 1

            # A consistent re-hash of the edit still breaks the next link, or
            # the verifier's own recomputation when it is the last entry.
            if n > 1:
                edited[0] = json.loads(json.dumps(entries[0]))
                edited[0]["record"]["doc_date"] = "1999-01-01"
                edited[0]["record_hash"] = record_hash(edited[0]["record"])
                edited[0]["entry_hash"] = entry_hash(0, GENESIS, edited[0]["record_hash"])
                with open(bad, "w", encoding="utf-8") as f:
                    for e in edited:
                        f.write(json.dumps(e, sort_keys=True, ensure_ascii=False) + "\n")
                expect_broken("a re-hashed first entry", lambda: verify_entries(read_book(bad)))
                rc, out = run_helper(writer, "open", bad, ZELEDGE_BOOK_SPOOLED=spooled)
                assert rc == 3 and out == "REFUSED_CHAIN_BROKEN entry 1: prev does not match the previous entry", (rc, out)
                passed += 1

            # A re-hashed record whose originator number the grammar refuses:
            # both name the number, not a stale key.
            edited = [json.loads(json.dumps(e)) for e in entries]
            edited[last]["record"]["originator_doc_no"] = "NO 1"
            edited[last]["record_hash"] = record_hash(edited[last]["record"])
            edited[last]["entry_hash"] = entry_hash(last, edited[last]["prev"], edited[last]["record_hash"])
            with open(bad, "w", encoding="utf-8") as f:
                for e in edited:
                    f.write(json.dumps(e, sort_keys=True, ensure_ascii=False) + "\n")
            try:
                verify_entries(read_book(bad))
                raise AssertionError("verifier accepted an invalid originator_doc_no")
            except Broken as cause:
                assert "originator_doc_no 'NO 1' is not a document number" in str(cause), cause
            rc, out = run_helper(writer, "open", bad, ZELEDGE_BOOK_SPOOLED=spooled)
            assert rc == 3 and out == ("REFUSED_CHAIN_BROKEN entry %d: event_key cannot be derived from the record: "
                                       "originator_doc_no: not a document number: 'NO 1'" % last), (rc, out)
            passed += 1

            # A disclosure whose path or record was altered.
            if disclosure["path"]:
                d = json.loads(json.dumps(disclosure))
                h = bytearray.fromhex(d["path"][0]["hash"])
                h[0] ^= 1
                d["path"][0]["hash"] = h.hex()
                expect_broken("a flipped path bit", lambda: verify_disclosure(d))
                d = json.loads(json.dumps(disclosure))
                d["path"][-1]["side"] = "R" if d["path"][-1]["side"] == "L" else "L"
                expect_broken("a flipped side", lambda: verify_disclosure(d))
            d = json.loads(json.dumps(disclosure))
            d["record"]["doc_date"] = "1999-01-01"
            expect_broken("an altered disclosed record", lambda: verify_disclosure(d))
            d = json.loads(json.dumps(disclosure))
            d["snapshot"]["period"] = "other"
            expect_broken("an altered snapshot body", lambda: verify_disclosure(d))
            passed += 1
    print("%d passed, 0 failed" % passed)


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    if argv[1] == "selftest" and len(argv) == 4 and argv[2] == "--writer":
        selftest(argv[3])
        return 0
    if argv[1] == "batch":
        for raw in sys.stdin:
            args = json.loads(raw)
            try:
                sys.stdout.write(verdict(args) + "\n")
            except (Broken, KeyError, ValueError, TypeError, UnicodeDecodeError, sqlite3.Error) as e:
                sys.stdout.write("BROKEN %s: %s\n" % (type(e).__name__, e))
        return 0
    try:
        print(verdict(argv[1:]))
    except Broken as e:
        print("BROKEN " + str(e))
        return 1
    except ValueError as e:
        if str(e) == "usage":
            print(__doc__)
            return 2
        raise
    return 0


def verdict(args):
    if len(args) >= 3:
        if args[0] == "snapshots":
            entries = read_book(args[1])
            head = verify_entries(entries)
            member, bodies = store_bodies(args[2])
            n = verify_chain(entries, member, bodies)
            return "OK %d entries, %d snapshots, head %s" % (len(entries), n, head)
        if args[0] == "disclosure" and len(args) == 3:
            with open(args[1]) as f:
                d = json.load(f)
            verify_disclosure(d)
            _, bodies = store_bodies(args[2])
            if snapshot_hash(d["snapshot"]) not in {snapshot_hash(b) for b in bodies}:
                raise Broken("the disclosed snapshot is not one of the chain's")
            return "OK disclosure in the chain"
    argv = [None] + list(args)
    if len(argv) >= 3:
        if argv[1] == "book":
            entries = read_book(argv[2])
            head = verify_entries(entries)
            return "OK %d entries, head %s" % (len(entries), head)
        elif argv[1] == "disclosure":
            with open(argv[2]) as f:
                verify_disclosure(json.load(f))
            return "OK disclosure"
        elif argv[1] == "seal":
            with open(argv[3]) as f:
                verify_seal(read_book(argv[2]), json.load(f)["snapshot"])
            return "OK seal"
        raise ValueError("usage")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
