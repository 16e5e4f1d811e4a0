#!/usr/bin/env python3
"""Random JSON values and what independent encoders make of them.

Prints one JSON object per line: the input text and the expected output of
each writer, computed here with Python's json module and a canonical encoder
of its own (keys ordered by UTF-16 code units).
"""
import json
import random
import sys

MAX_SAFE = 2**53 - 1


def rand_char(r):
    pick = r.random()
    if pick < 0.5:
        return chr(r.randint(0x20, 0x7E))
    if pick < 0.6:
        return chr(r.randint(0, 0x1F))
    if pick < 0.65:
        return "\x7f"
    if pick < 0.8:
        cp = r.randint(0x80, 0xFFFD)
        while 0xD800 <= cp <= 0xDFFF:
            cp = r.randint(0x80, 0xFFFD)
        return chr(cp)
    if pick < 0.9:
        return chr(r.randint(0xE000, 0xFFFD))
    return chr(r.randint(0x10000, 0x10FFFF))


def rand_str(r):
    return "".join(rand_char(r) for _ in range(r.randint(0, 8)))


def rand_int(r):
    return r.choice([0, 1, -1, MAX_SAFE, -MAX_SAFE, MAX_SAFE - 1, r.randint(-MAX_SAFE, MAX_SAFE),
                     r.randint(-1000, 1000)])


def rand_float(r):
    return r.choice([0.5, 1.0, 1e-05, 1e16, 1e15, 0.1, -2.5, 1e300, 5e-324, 123456.789,
                     r.uniform(-1e6, 1e6), r.random() * 10 ** r.randint(-30, 30)])


def rand_value(r, depth, floats):
    kinds = ["null", "bool", "int", "str"] + (["float"] if floats else [])
    if depth < 6:
        kinds += ["list", "dict", "dict"]
    k = r.choice(kinds)
    if k == "null":
        return None
    if k == "bool":
        return r.random() < 0.5
    if k == "int":
        return rand_int(r)
    if k == "float":
        return rand_float(r)
    if k == "str":
        return rand_str(r)
    if k == "list":
        return [rand_value(r, depth + 1, floats) for _ in range(r.randint(0, 4))]
    return {rand_str(r): rand_value(r, depth + 1, floats) for _ in range(r.randint(0, 5))}


def canonical(v):
    if isinstance(v, dict):
        items = sorted(v.items(), key=lambda kv: kv[0].encode("utf-16-be"))
        return "{" + ",".join(canonical(k) + ":" + canonical(x) for k, x in items) + "}"
    if isinstance(v, list):
        return "[" + ",".join(canonical(x) for x in v) + "]"
    return json.dumps(v, ensure_ascii=False)


def has_float(v):
    if isinstance(v, float):
        return True
    if isinstance(v, dict):
        return any(has_float(x) for x in v.values())
    if isinstance(v, list):
        return any(has_float(x) for x in v)
    return False


def deep(r):
    v = rand_int(r)
    for _ in range(r.randint(50, 200)):
        v = [v] if r.random() < 0.5 else {rand_str(r): v}
    return v


def main():
    seed, count = int(sys.argv[1]), int(sys.argv[2])
    r = random.Random(seed)
    for i in range(count):
        floats = i % 2 == 1
        v = deep(r) if i % 50 == 0 else rand_value(r, 0, floats)
        case = {
            "input": json.dumps(v, ensure_ascii=r.random() < 0.5),
            "canonical": None if has_float(v) else canonical(v),
            "dumps": json.dumps(v),
            "dumps_raw_sorted": json.dumps(v, ensure_ascii=False, sort_keys=True),
            "dumps_indent2": json.dumps(v, indent=2),
            "compact_sorted": json.dumps(v, ensure_ascii=False, sort_keys=True, separators=(",", ":")),
        }
        print(json.dumps(case))


if __name__ == "__main__":
    main()
