"""A stand-in for the relation extractor script, speaking the same exchange.

Run as `python3 fake_relations.py` it reads one request to the end of its input and writes one
reply; with `--serve` it answers one request per line. Relations come from a canned table keyed by
(session id, turn index); every turn gets one key phrase (its first word, lower case, kind "word").
In key-phrases-only mode the relation list is empty. Every serve reply also carries "pid".

When FAKE_RELATIONS_LOG names a file, each start appends one line to it: "serve" or "once".

The request's model picks what the script does:
  mode:daemon-error    serving: {"error": ...}; run once: the canned reply
  mode:delay:SECONDS   reply after sleeping
  mode:not-json        a reply that is not JSON
  mode:error           {"error": "model failed"}
  mode:exit            exit 1 without replying, the reason on standard error
  mode:too-much        65 MiB of blanks on standard output, then the reply
  mode:hang            never replies
  anything else        the canned reply

FAKE_RELATIONS_DELAY=SECONDS sleeps that long before every reply, whatever the model.

FAKE_RELATIONS_START=flood writes 1 MiB of blanks to standard output and 1 MiB to standard error
before any input is read (blanks around a reply are allowed).
"""

import json
import os
import sys
import time


def relation(subject, predicate, obj, is_place, kind, confidence=0.9):
    return {"subject": subject, "predicate": predicate, "object": obj, "is_place": is_place,
            "object_kind": kind, "confidence": confidence}


CANNED = {
    ("s1", 1): [relation("Nadia", "go_to", "beach", True, "place")],
    ("s1", 2): [relation("Nadia", "go_to", "park", True, "place", 0.8),
                relation("Nadia", "enjoy", "camping", False, "thing", 0.5)],
    ("s2", 3): [relation("Tom", "make", "bread", False, "thing")],
    # Turns of tests/fixtures/datasets/locomo_mini.json.
    ("c1::session_1", 0): [relation("Ava", "sign_up_for", "pottery class", False, "thing")],
    ("c1::session_1", 3): [relation("Ben", "train_for", "city marathon", False, "event")],
    ("c1::session_2", 0): [relation("Ben", "travel_to", "Lisbon", True, "place")],
    ("c1::session_2", 3): [relation("Ben", "eat", "custard tarts", False, "thing")],
    ("c1::session_10", 0): [relation("Ava", "adopt", "rescue dog", False, "thing"),
                            relation("Ava", "name", "Biscuit", False, "person")],
}


def reply_for(request, serving):
    turns = request["turns"]
    relations = []
    key_phrases = []
    for turn in turns:
        words = turn["text"].split()
        if words:
            key_phrases.append({"text": words[0].lower(), "kind": "word",
                                "session_id": turn["session_id"], "doc_id": turn["doc_id"],
                                "turn_idx": turn["turn_idx"]})
        if request["key_phrases_only"]:
            continue
        for canned in CANNED.get((turn["session_id"], turn["turn_idx"]), []):
            item = dict(canned)
            item.update({"session_id": turn["session_id"], "turn_idx": turn["turn_idx"],
                         "doc_id": turn["doc_id"], "session_date": turn["session_date"],
                         "evidence": turn["text"]})
            relations.append(item)
    out = {"relations": relations, "key_phrases": key_phrases}
    if serving:
        out["pid"] = os.getpid()
    return out


def write(data):
    sys.stdout.buffer.write(data)
    sys.stdout.buffer.flush()


def answer(request, serving):
    """The bytes to write for one request."""
    model = request.get("model", "")
    delay = os.environ.get("FAKE_RELATIONS_DELAY")
    if delay:
        time.sleep(float(delay))
    if model == "mode:daemon-error" and serving:
        return b'{"error": "daemon refuses"}\n'
    if model.startswith("mode:delay:"):
        time.sleep(float(model.split(":")[2]))
    elif model == "mode:not-json":
        return b"this is not json\n"
    elif model == "mode:error":
        return b'{"error": "model failed", "relations": [], "key_phrases": []}\n'
    elif model == "mode:exit":
        sys.stderr.write("No module named 'spacy'\n")
        sys.exit(1)
    elif model == "mode:too-much":
        block = b" " * (1 << 20)
        for _ in range(65):
            sys.stdout.buffer.write(block)
    elif model == "mode:hang":
        time.sleep(3600)
    return (json.dumps(reply_for(request, serving)) + "\n").encode()


def main():
    serving = "--serve" in sys.argv[1:]
    log = os.environ.get("FAKE_RELATIONS_LOG")
    if log:
        with open(log, "a") as f:
            f.write("serve\n" if serving else "once\n")
    if os.environ.get("FAKE_RELATIONS_START") == "flood":
        write(b" " * (1 << 20))
        sys.stderr.write("x" * (1 << 20))
        sys.stderr.flush()
    if not serving:
        write(answer(json.loads(sys.stdin.buffer.read()), False))
        return
    for line in sys.stdin.buffer:
        write(answer(json.loads(line), True))


main()
