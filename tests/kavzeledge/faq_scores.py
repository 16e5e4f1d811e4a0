#!/usr/bin/env python3
"""Independent check of the FAQ agent's ranking.

Recomputes, from the shipped base alone, every entry's score for a table of
questions (3 per distinct query word among the words of its question, 1 per
one among the words of its answer; words are runs of at least 3 ASCII
letters, digits or Croatian letters, compared in lower case, less the stop
words) and the answer the agent must give: the best entry by score, then id,
and up to three following entries as related. Compares with what our agent
answered through the driver in kavzeledge_faq_test.

  faq_scores.py --share SHARE_DIR --driver TEST_BINARY

Standard library only.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

STOP = set("što zašto and are can for how ima moj our sta the tko who why you does gdje kako koji moja that this "
           "what when will with your where".split())
WORD = re.compile(r"[A-Za-z0-9čćđšžČĆĐŠŽ]{3,}")

QUESTIONS = [
    "What is VORTAN?",
    "faq: What is VORTAN?",
    "How long do I have to decide on a deal?",
    "What leaves my machine?",
    "What can I see in the Studio?",
    "Can I bring my own model and keep the key safe?",
    "my booth OFFER NEED",
    "KAKO DOBITI BODOVE za DEAL?",
    "Što je Vudarir i kako otvoriti dispute?",
    "dispute",
    "daily course video",
    "points finale standing badge",
    "How do I install and bind my device",
    "key",
    "What",
    "",
    "xylophone quokka",
    "Šta je ČEK? šta je ček",
    "commitment 32-byte hash fingerprint",
    "Is my balance money? Can it go below zero?",
]


def words(text):
    return {w.lower() for w in WORD.findall(text)}


def expected(base, question):
    text = question[4:] if question.startswith("faq:") else question
    query = words(text.strip()) - STOP
    ranking = []
    for e in base:
        score = 3 * len(query & words(e["q"])) + len(query & words(e["a"]))
        if score > 0:
            ranking.append((-score, e["id"]))
    ranking.sort()
    return query, [[i, -s] for s, i in ranking]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--share", required=True)
    p.add_argument("--driver", required=True)
    args = p.parse_args()
    with open(os.path.join(args.share, "kavzeledge", "faq_base.json"), encoding="utf-8") as f:
        base = json.load(f)["entries"]
    by_id = {e["id"]: e for e in base}
    with tempfile.TemporaryDirectory() as tmp:
        path_in = os.path.join(tmp, "in.jsonl")
        path_out = os.path.join(tmp, "out.jsonl")
        with open(path_in, "w", encoding="utf-8") as f:
            for q in QUESTIONS:
                f.write(json.dumps(q, ensure_ascii=False) + "\n")
        env = dict(os.environ, KAV_FAQ_DRIVER_IN=path_in, KAV_FAQ_DRIVER_OUT=path_out)
        subprocess.run([args.driver, "--gtest_filter=FaqDriver.*"], env=env, check=True, stdout=subprocess.DEVNULL)
        with open(path_out, encoding="utf-8") as f:
            rows = [json.loads(line) for line in f]
    faults = 0
    if len(rows) != len(QUESTIONS):
        print(f"driver answered {len(rows)} of {len(QUESTIONS)} questions")
        return 1
    for q, row in zip(QUESTIONS, rows):
        query, ranking = expected(base, q)
        answer = row["answer"]
        if row["ranking"] != ranking:
            print(f"{q!r}: ranking {row['ranking'][:5]} != {ranking[:5]}")
            faults += 1
        if not query or not ranking:
            if "clarify" not in answer or "id" in answer:
                print(f"{q!r}: expected a clarifying answer, got {answer}")
                faults += 1
            continue
        best = by_id[ranking[0][0]]
        related = [{"id": i, "q": by_id[i]["q"]} for i, _ in ranking[1:4]]
        if answer.get("id") != best["id"] or answer.get("question") != best["q"] or answer.get("related") != related:
            print(f"{q!r}: answered {answer.get('id')} {answer.get('related')}, expected {best['id']} {related}")
            faults += 1
    vortan = expected(base, "What is VORTAN?")[1]
    if [r[0] for r in vortan[:2]] != ["deals-04", "deals-05"] or vortan[0][1] != 3 or vortan[1][1] != 3:
        print(f"'What is VORTAN?' ranks {vortan[:3]}")
        faults += 1
    print(f"{len(QUESTIONS)} questions, {faults} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
