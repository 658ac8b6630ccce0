"""Named entities of documents with spaCy, for kelvarin's key-entity ranker.

Run as `python3 -I spacy_ner.py` it reads one request until the end of its input, writes one reply
object to standard output and exits with status 0 (or 1 with the reason on standard error). With
`--serve` it reads one request per line and writes exactly one reply line per request, answering a
request it cannot serve with an object that has the key "error".

Request: {"model": "en_core_web_sm", "documents": [{"id": "...", "text": "..."}, ...]}
Reply:   {"documents": [{"id": "...", "entities": [{"text", "label", "start", "end", "score"}]}]}

Offsets are UTF-8 byte offsets into the document text, like those of the built-in ranker. spaCy's
entity recogniser gives no per-entity score, so "score" is null.
"""

import json
import sys


def fail(message):
    sys.stderr.write("spacy_ner: %s\n" % message)
    sys.stderr.flush()
    sys.exit(1)


try:
    import spacy  # noqa: E402
except Exception as exc:  # ImportError, or a broken installation
    fail("cannot import spaCy (%s); install it with `pip install spacy`" % exc)

_models = {}


def load(model):
    nlp = _models.get(model)
    if nlp is None:
        nlp = spacy.load(model)
        _models[model] = nlp
    return nlp


def byte_offsets(text):
    """Maps character offsets of `text` to UTF-8 byte offsets."""
    offsets = [0] * (len(text) + 1)
    total = 0
    for i, ch in enumerate(text):
        offsets[i] = total
        total += len(ch.encode("utf-8", "surrogatepass"))
    offsets[len(text)] = total
    return offsets


def answer(request):
    nlp = load(request["model"])
    docs = request["documents"]
    texts = [d["text"] for d in docs]
    out = []
    for d, doc in zip(docs, nlp.pipe(texts)):
        offsets = byte_offsets(d["text"])
        out.append({
            "id": d["id"],
            "entities": [
                {
                    "text": ent.text,
                    "label": ent.label_,
                    "start": offsets[ent.start_char],
                    "end": offsets[ent.end_char],
                    "score": None,
                }
                for ent in doc.ents
            ],
        })
    return {"documents": out}


def write_line(obj):
    sys.stdout.write(json.dumps(obj, ensure_ascii=False, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def serve():
    for line in sys.stdin:
        if not line.strip():
            continue
        try:
            reply = answer(json.loads(line))
        except Exception as exc:  # a model that cannot load, a malformed request
            reply = {"error": str(exc)}
        write_line(reply)


def once():
    try:
        request = json.loads(sys.stdin.read())
    except Exception as exc:
        fail("cannot read the request: %s" % exc)
    try:
        load(request["model"])
    except Exception as exc:
        fail("cannot load spaCy model %r: %s" % (request.get("model"), exc))
    try:
        reply = answer(request)
    except Exception as exc:
        fail(str(exc))
    write_line(reply)


if __name__ == "__main__":
    if "--serve" in sys.argv[1:]:
        serve()
    else:
        once()
