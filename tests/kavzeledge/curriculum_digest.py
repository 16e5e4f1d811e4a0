#!/usr/bin/env python3
"""Independent digest check of the shipped curriculum and request-mode card.

Recomputes each shipped artifact's sha256 with Python's own JSON writer,
json.dumps(payload, sort_keys=True, separators=(",", ":"), ensure_ascii=False),
and compares it with the carrier our code builds; then compares our digest of
awkward payloads (non-ASCII, control characters, reals, big integers, keys
outside the Basic Multilingual Plane) with Python's, and checks that the
verifier accepts reordered keys and refuses a one-character change.

  curriculum_digest.py --share SHARE_DIR --driver TEST_BINARY

Standard library only.
"""

import hashlib
import json
import os
import random
import subprocess
import sys
import tempfile

CURRICULUM_FILE = "KAV_OPERATIONAL_CURRICULUM_v0.2.json"
CARD_FILE = "KAV_REQUEST_MODE_BATTLE_CARD_v1.json"


def digest(payload):
    text = json.dumps(payload, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def run_driver(driver, requests):
    with tempfile.TemporaryDirectory() as tmp:
        path_in = os.path.join(tmp, "in.jsonl")
        path_out = os.path.join(tmp, "out.jsonl")
        with open(path_in, "w", encoding="utf-8") as f:
            for r in requests:
                f.write(json.dumps(r, ensure_ascii=False) + "\n")
        env = dict(os.environ, ZELEDGE_CURRICULUM_IN=path_in, ZELEDGE_CURRICULUM_OUT=path_out)
        env.pop("ZELEDGE_SHARE_DIR", None)
        p = subprocess.run(
            [driver, "--gtest_also_run_disabled_tests", "--gtest_filter=CurriculumHelper.DISABLED_Run"],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        if p.returncode != 0:
            raise AssertionError("driver failed:\n" + p.stdout.decode("utf-8", "replace"))
        with open(path_out, encoding="utf-8") as f:
            answers = [json.loads(line) for line in f]
    assert len(answers) == len(requests), (len(answers), len(requests))
    return answers


def reversed_keys(v):
    if isinstance(v, dict):
        return {k: reversed_keys(v[k]) for k in reversed(list(v))}
    if isinstance(v, list):
        return [reversed_keys(e) for e in v]
    return v


def random_value(r, depth):
    pick = r.randrange(9 if depth < 4 else 5)
    if pick == 0:
        return None
    if pick == 1:
        return r.choice([True, False])
    if pick == 2:
        return r.choice([0, -1, 7, 2**53, -(2**63), 2**63 - 1, 2**64 - 1, r.randint(-10**12, 10**12)])
    if pick == 3:
        return r.choice([0.5, 1.0, 1e-05, 1e16, 1e15, 0.1, -2.5, 1e300, 5e-324, 123456.789,
                         r.uniform(-1e6, 1e6), r.random() * 10 ** r.randint(-30, 30)])
    if pick == 4:
        return random_text(r)
    if pick in (5, 6):
        return [random_value(r, depth + 1) for _ in range(r.randrange(4))]
    return {random_text(r): random_value(r, depth + 1) for _ in range(r.randrange(4))}


def random_text(r):
    out = []
    for _ in range(r.randrange(6)):
        pick = r.random()
        if pick < 0.5:
            out.append(chr(r.randint(0x20, 0x7E)))
        elif pick < 0.6:
            out.append(chr(r.randint(0, 0x1F)))
        elif pick < 0.8:
            cp = r.randint(0x80, 0xFFFD)
            while 0xD800 <= cp <= 0xDFFF:
                cp = r.randint(0x80, 0xFFFD)
            out.append(chr(cp))
        else:
            out.append(chr(r.randint(0x10000, 0x10FFFF)))
    return "".join(out)


def main(argv):
    args = dict(zip(argv[1::2], argv[2::2]))
    share, driver = args["--share"], args["--driver"]
    with open(os.path.join(share, "kavzeledge", CURRICULUM_FILE), encoding="utf-8") as f:
        curriculum = json.load(f)
    with open(os.path.join(share, "kavzeledge", CARD_FILE), encoding="utf-8") as f:
        card = json.load(f)

    # The carriers our code builds from its packaged files.
    (envelopes,) = run_driver(driver, [{"op": "envelopes"}])
    for name, payload, carrier in (("curriculum", curriculum, envelopes["curriculum"]),
                                   ("card", card, envelopes["card"])):
        assert set(carrier) == {"payload", "sha256"}, carrier.keys()
        assert carrier["payload"] == payload, name + ": packaged payload differs from the shipped file"
        assert carrier["sha256"] == digest(payload), (name, carrier["sha256"], digest(payload))
        print("%s sha256 %s agrees" % (name, carrier["sha256"]))

    # Awkward payloads: our digest against Python's.
    r = random.Random(7)
    samples = [
        {"\U00010000": 1, "\uffff": 2, "a": 3, "Z": 4, "\u00e9": 5},
        {"text": "tab\there, nl\n, bell\x07, del\x7f, quote\" backslash\\ \u2028 \U0001f600"},
        {"reals": [1.0, 0.5, 1e-05, 1e16, 1e15, 123456789.0, 0.1, 2.5e-07, 1.7976931348623157e308]},
        {"integers": [0, -0, 2**53 + 1, 2**63 - 1, -(2**63), 2**64 - 1, 2**70, -(2**90)]},
        {"nested": {"b": [{"d": None, "c": True}], "a": False}},
    ] + [random_value(r, 0) for _ in range(300)]
    answers = run_driver(driver, [{"op": "sha256", "payload": s} for s in samples])
    bad = [(s, a) for s, a in zip(samples, answers) if a.get("sha256") != digest(s)]
    assert not bad, "digest disagrees for %r" % (bad[:3],)
    print("%d payload digests agree" % len(samples))

    # Key order is not part of the digest; content is.
    expected = digest(curriculum)
    reordered = reversed_keys(curriculum)
    assert list(reordered) != list(curriculum)
    edited = json.loads(json.dumps(curriculum))
    note = edited["battle_cards"][0]["worked_examples"][0]["lesson"]
    edited["battle_cards"][0]["worked_examples"][0]["lesson"] = ("B" if note[0] == "A" else "A") + note[1:]
    answers = run_driver(driver, [
        {"op": "verify", "payload": reordered, "expected": expected},
        {"op": "verify", "payload": edited, "expected": expected},
        {"op": "verify", "payload": edited, "expected": digest(edited)},
    ])
    codes = [a["code"] for a in answers]
    assert codes == ["OK", "KAV_OPERATIONAL_CURRICULUM_SHA256_MISMATCH", "OK"], codes
    print("reordered keys keep the digest; a one-character change is refused")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
