#!/usr/bin/env python3
"""Prints the content address of the Context Capsule read on standard input.

The address is the lower-case hex SHA-256 of the capsule without its
artifact_sha256 field, written by Python's own JSON writer with sorted keys,
"," and ":" separators and non-ASCII characters written directly. Standard
library only.
"""

import hashlib
import json
import sys

capsule = json.loads(sys.stdin.buffer.read().decode("utf-8"))
capsule.pop("artifact_sha256", None)
text = json.dumps(capsule, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
sys.stdout.write(hashlib.sha256(text.encode("utf-8")).hexdigest() + "\n")
