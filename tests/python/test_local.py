"""Local mode: the memory service inside the process, in memory or over a store directory."""

import datetime
import os
import subprocess
import sys
import threading

import pytest

import kelvarin


def _message(content, role="user"):
    return [{"role": role, "content": content}]


def _request(i, user="u1"):
    return {
        "request_id": "r%d" % i,
        "user_id": user,
        "session_id": "s1",
        "messages": _message("note number %d about herons" % i),
    }


def test_in_memory_round_trip_writes_nothing(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    memory = kelvarin.Memory()
    added = memory.add("r1", "u1", "s1", _message("The heron nests by the river"))
    assert list(added) == ["success", "request_id", "user_id", "session_id", "adjudication"]
    assert added["success"] is True and added["request_id"] == "r1"
    assert len(added["adjudication"]["doc_ids"]) == 1
    memory.add("r2", "u1", "s1", [{"role": "assistant", "content": "Chess club meets on Friday"}])

    hits = memory.search("heron", "u1")
    assert isinstance(hits, list) and hits
    assert hits[0]["content"] == "user: The heron nests by the river"
    assert list(hits[0])[:3] == ["id", "content", "score"]
    assert isinstance(hits[0]["score"], float)
    assert memory.search("heron", "someone-else") == []

    heron_id = hits[0]["id"]
    record = memory.get(heron_id, "u1")
    assert list(record) == [
        "id",
        "content",
        "role",
        "user_id",
        "session_id",
        "created_at",
        "expires_at_ms",
        "supersedes_id",
        "metadata",
    ]
    assert record["content"] == "user: The heron nests by the river"
    assert memory.get(heron_id, "u2") is None
    assert memory.get("no-such-id", "u1") is None

    first = memory.list("u1", limit=1)
    assert len(first["data"]) == 1 and first["next_cursor"] is not None
    second = memory.list("u1", limit=1, cursor=first["next_cursor"])
    assert len(second["data"]) == 1 and second["next_cursor"] is None
    assert {first["data"][0]["id"], second["data"][0]["id"]} >= {heron_id}
    assert len(memory.list("u1", limit=0)["data"]) == 1

    updated = memory.update(heron_id, "u1", "The heron left", timestamp=None, expires_at_ms=None)
    assert updated["content"] == "user: The heron left"
    assert memory.update(heron_id, "u2", "stolen") is None
    memory.refresh()

    assert memory.delete("u1", heron_id) is True
    assert memory.delete("u1", heron_id) is False
    assert memory.get(heron_id, "u1") is None
    assert len(memory.list("u1")["data"]) == 1
    del memory
    assert os.listdir(tmp_path) == []


def test_persistent_memory_survives_reopening(tmp_path):
    store = str(tmp_path / "store")
    memory = kelvarin.Memory(path=store)
    memory.add("r1", "u1", "s1", _message("The lighthouse keeper feeds gulls"))
    del memory
    assert os.listdir(store)

    again = kelvarin.Memory(path=store)
    hits = again.search("lighthouse", "u1")
    assert [h["content"] for h in hits] == ["user: The lighthouse keeper feeds gulls"]
    assert len(again.list("u1")["data"]) == 1


def test_add_batch_counts():
    memory = kelvarin.Memory()
    with pytest.raises(ValueError, match="^requests must not be empty$"):
        memory.add_batch([])
    responses = memory.add_batch([_request(i) for i in range(128)])
    assert len(responses) == 128
    assert [r["request_id"] for r in responses] == ["r%d" % i for i in range(128)]

    fresh = kelvarin.Memory()
    with pytest.raises(ValueError, match="^requests must contain at most 128 entries$"):
        fresh.add_batch([_request(i) for i in range(129)])
    assert fresh.list("u1")["data"] == []


def test_add_batch_reports_decoding_before_counting():
    memory = kelvarin.Memory()
    bad = [_request(i) for i in range(129)]
    del bad[3]["messages"]
    with pytest.raises(ValueError, match="missing field `messages`"):
        memory.add_batch(bad)


BAD_ADDS = [
    (_message(float("nan")), ValueError, None),
    ([{"role": "user", "content": "x", "timestamp": float("inf")}], ValueError, None),
    ([{"role": "user", "content": datetime.datetime(2024, 1, 1)}], TypeError, "datetime"),
    ({"role": "user", "content": "x"}, ValueError, "expected a sequence"),
    ([{"role": "user"}], ValueError, "missing field `content`"),
    ("[]", ValueError, None),
]


@pytest.mark.parametrize("messages,error,text", BAD_ADDS)
def test_add_refuses_bad_messages_and_stores_nothing(messages, error, text):
    memory = kelvarin.Memory()
    with pytest.raises(error) as raised:
        memory.add("r1", "u1", "s1", messages)
    if text:
        assert text in str(raised.value)
    assert memory.list("u1")["data"] == []


BAD_ARGUMENTS = [
    (lambda m: m.list("u1", limit=-1), OverflowError),
    (lambda m: m.list("u1", limit=None), TypeError),
    (lambda m: m.list("u1", limit=2**64), OverflowError),
    (lambda m: m.search("q", "u1", top_k=-1), OverflowError),
    (lambda m: m.get("id", "u1", include_inactive=1), TypeError),
    (lambda m: m.get("id", "u1", 1), TypeError),
    (lambda m: m.update("id", "u1", "c", timestamp=2**63), OverflowError),
    (lambda m: m.update("id", "u1", "c", expires_at_ms=-1), OverflowError),
    (lambda m: m.search("q", "u1", filters={"k": 1}), TypeError),
    (lambda m: m.search("q", "u1", filters=[("k", "v")]), TypeError),
    (lambda m: m.add("r", "u1", "s1"), TypeError),
    (lambda m: m.add("r", 5, "s1", []), TypeError),
    (lambda m: m.delete("u1", "m", "x"), TypeError),
    (lambda m: m.get("id", user_id="u1", memory_id="id"), TypeError),
    (lambda m: m.refresh(1), TypeError),
]


@pytest.mark.parametrize("call,error", BAD_ARGUMENTS)
def test_argument_types(call, error):
    memory = kelvarin.Memory()
    with pytest.raises(error):
        call(memory)


def test_backend_errors_are_runtime_errors():
    memory = kelvarin.Memory()
    with pytest.raises(RuntimeError, match="^user_id must not be empty$"):
        memory.add("r1", "", "s1", _message("x"))
    with pytest.raises(RuntimeError, match="^user_id must not be empty$"):
        memory.get("m", " ")
    memory.add("r2", "u1", "s1", _message("hello there"))
    found = memory.list("u1")["data"][0]["id"]
    with pytest.raises(RuntimeError, match="role must be user or assistant"):
        memory.update(found, "u1", "x", role="robot")
    # The instance stays usable after failures.
    assert len(memory.list("u1")["data"]) == 1


def test_search_by_keywords_and_positions():
    memory = kelvarin.Memory()
    memory.add("r1", "u1", "s1", _message("The heron nests by the river"))
    by_keyword = memory.search(query="heron", user_id="u1", top_k=5, filters={}, scope=None)
    by_position = memory.search("heron", "u1", 5, "s1", None, None)
    assert [h["content"] for h in by_keyword] == ["user: The heron nests by the river"]
    assert [h["id"] for h in by_position] == [h["id"] for h in by_keyword]


def test_a_call_from_another_thread_escapes_except_exception():
    memory = kelvarin.Memory()
    outcome = {}

    def worker():
        try:
            memory.list("u1")
        except Exception as error:  # noqa: BLE001 - the point is that this does not catch it
            outcome["caught"] = error
        except BaseException as error:  # noqa: BLE001
            outcome["escaped"] = error

    thread = threading.Thread(target=worker)
    thread.start()
    thread.join()
    assert "caught" not in outcome
    assert isinstance(outcome["escaped"], kelvarin.InternalError)
    assert "kelvarin::PyMemory is unsendable, but sent to another thread" in str(
        outcome["escaped"]
    )
    assert memory.list("u1")["data"] == []


def test_a_re_entrant_call_during_conversion_is_refused(monkeypatch):
    import json

    memory = kelvarin.Memory()
    seen = {}
    real_dumps = json.dumps

    def dumps(value):
        # Runs while add holds the instance for exclusive use.
        try:
            memory.list("u1")
        except RuntimeError as error:
            seen["error"] = str(error)
        return real_dumps(value)

    monkeypatch.setattr(json, "dumps", dumps)
    memory.add("r1", "u1", "s1", _message("x"))
    monkeypatch.undo()
    assert seen["error"] == "Already mutably borrowed"
    assert len(memory.list("u1")["data"]) == 1


def test_dropping_on_a_foreign_thread_is_reported_and_leaks(monkeypatch):
    made = []
    thread = threading.Thread(target=lambda: made.append(kelvarin.Memory()))
    thread.start()
    thread.join()
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reports.append(report))
    with pytest.raises(kelvarin.InternalError, match="unsendable, but sent to another thread"):
        made[0].list("u1")
    made.clear()
    assert len(reports) == 1
    assert isinstance(reports[0].exc_value, kelvarin.InternalError)
    assert str(reports[0].exc_value) == (
        "kelvarin::PyMemory is unsendable, but is being dropped on another thread"
    )


def test_memories_alive_at_exit_are_dropped_cleanly(tmp_path):
    script = (
        "import kelvarin\n"
        "local = kelvarin.Memory()\n"
        "local.add('r1', 'u1', 's1', [{'role': 'user', 'content': 'kept until exit'}])\n"
        "stored = kelvarin.Memory(path=%r)\n"
        "stored.add('r1', 'u1', 's1', [{'role': 'user', 'content': 'kept on disk'}])\n"
        % str(tmp_path / "store")
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert (done.returncode, done.stderr) == (0, "")
    again = kelvarin.Memory(path=str(tmp_path / "store"))
    assert [m["content"] for m in again.list("u1")["data"]] == ["user: kept on disk"]
