"""A stand-in for the spaCy entity helper, speaking the same exchange.

Run as `python3 -I fake_spacy.py` it reads one request to the end of its input and writes one
reply; with `--serve` it answers one request per line. Entities are the words of each document
that start with a capital letter (label "ORG", byte offsets; the first of each document has the
score 0.75, the others none), and every serve reply carries the helper's process id under "pid".

The request's model picks what the helper does:
  an installed model (FAKE_SPACY_MODELS, comma-separated; default en_core_web_sm): canned reply
  another model name: cannot be loaded ({"error": ...} when serving; exit 1 with a reason once)
  mode:delay:SECONDS   reply after sleeping
  mode:exit            exit with status 3 without replying (reason on standard error)
  mode:surplus         the reply and one more line, written together
  mode:invalid-utf8    a reply line that is not UTF-8
  mode:error           {"error": null} (serving) / the same object on a one-shot run
  mode:error-with-documents   {"error": "x", "documents": [...]}
  mode:crlf            a reply ended by "\r\n"
  mode:hang            never replies
  mode:negative-start  an entity whose start is -1
  mode:two-objects     two reply objects on one run
  mode:nothing         exit 0 without writing anything

FAKE_SPACY_START selects what happens before any request is read:
  ignore-input   never read the input; sleep for a long time
  flood-stderr   write 1 MiB to standard error, then go on normally
  exit           write a reason framed by spaces to standard error and exit 1 at once
"""

import json
import os
import sys
import time

START = os.environ.get("FAKE_SPACY_START", "")
MODELS = set(filter(None, os.environ.get("FAKE_SPACY_MODELS", "en_core_web_sm").split(",")))


def entities(text):
    out = []
    offset = 0
    data = text.encode("utf-8")
    for word in data.split(b" "):
        if word[:1].isupper():
            entity = {
                "text": word.decode("utf-8", "replace"),
                "label": "ORG",
                "start": offset,
                "end": offset + len(word),
            }
            if not out:
                entity["score"] = 0.75
            out.append(entity)
        offset += len(word) + 1
    return out


def documents(request):
    return [{"id": d["id"], "entities": entities(d["text"])} for d in request["documents"]]


def write(data):
    sys.stdout.buffer.write(data)
    sys.stdout.buffer.flush()


def reply_line(request, serving):
    """The bytes to write for one request, or None to write nothing."""
    model = request.get("model", "")
    reply = {"documents": documents(request)}
    if serving:
        reply["pid"] = os.getpid()
    if model.startswith("mode:delay:"):
        time.sleep(float(model.split(":")[2]))
    elif model == "mode:exit":
        sys.stderr.write("exiting on request\n")
        sys.exit(3)
    elif model == "mode:surplus":
        extra = json.dumps({"documents": [], "surplus": True})
        return (json.dumps(reply) + "\n" + extra + "\n").encode()
    elif model == "mode:invalid-utf8":
        return b'{"documents": [], "bad": "\xff\xfe"}\n'
    elif model == "mode:error":
        return b'{"error": null}\n'
    elif model == "mode:error-with-documents":
        reply["error"] = "x"
    elif model == "mode:crlf":
        return (json.dumps(reply) + "\r\n").encode()
    elif model == "mode:hang":
        time.sleep(3600)
    elif model == "mode:negative-start":
        reply = {"documents": [{"id": "a", "entities": [
            {"text": "A", "label": "ORG", "start": -1, "end": 1}]}]}
    elif model == "mode:two-objects":
        return (json.dumps(reply) + "\n" + json.dumps(reply) + "\n").encode()
    elif model == "mode:nothing":
        return None
    elif model not in MODELS:
        if serving:
            return (json.dumps({"error": "Can't find model '%s'" % model}) + "\n").encode()
        sys.stderr.write("  Can't find model '%s'  \n" % model)
        sys.exit(1)
    return (json.dumps(reply) + "\n").encode()


def main():
    serving = "--serve" in sys.argv[1:]
    if START == "ignore-input":
        time.sleep(3600)
    elif START == "flood-stderr":
        sys.stderr.write("x" * (1 << 20))
        sys.stderr.flush()
    elif START == "exit":
        sys.stderr.write("   No module named 'spacy'  \n")
        sys.exit(1)

    if not serving:
        request = json.loads(sys.stdin.buffer.read())
        data = reply_line(request, False)
        if data is not None:
            write(data)
        return
    for line in sys.stdin.buffer:
        data = reply_line(json.loads(line), True)
        if data is not None:
            write(data)


main()
