"""Remote mode against a scripted HTTP service: the wire form of every call and how answers and
failures come back."""

import json
import socket
import threading
import time

import pytest

import kelvarin

RECORD = {
    "id": "m1",
    "content": "c",
    "role": None,
    "user_id": "a b",
    "session_id": None,
    "created_at": None,
    "expires_at_ms": None,
    "supersedes_id": None,
    "metadata": {},
}
ADDED = {"success": True, "request_id": "r1", "user_id": "u", "session_id": "s"}


def test_every_call_on_the_wire(fake):
    memory = kelvarin.Memory(base_url=fake.url + "///")
    fake.answer(200, {**ADDED, "adjudication": None})
    assert memory.add("r1", "u", "s", [{"role": "user", "content": "hi"}]) == ADDED
    fake.answer(200, RECORD)
    assert memory.get("a b/c", "a b") == RECORD
    fake.answer(200, {"data": [RECORD]})
    assert memory.list("a b") == {"data": [RECORD], "next_cursor": None}
    fake.answer(200, {"data": []})
    memory.list("u", session_id="s 1", limit=0, cursor="c/d", include_inactive=True)
    fake.answer(200, {"data": [{"id": "x", "content": "y", "score": 0.1}]})
    hits = memory.search("q", "u", filters={"b": "2", "a": "1"})
    assert hits == [{"id": "x", "content": "y", "score": 0.1, "role": None, "user_id": None,
                     "session_id": None}]
    fake.answer(200, {"data": []})
    assert memory.search("q", "u", top_k=3, session_id="s", filters={}, scope="sc") == []
    fake.answer(200, RECORD)
    assert memory.update("x~y_z.1-2", "u", "new", role="user", timestamp=-5) == RECORD
    fake.answer(204)
    assert memory.delete("a b", "é") is True
    fake.answer(204)
    assert memory.refresh() is None

    sent = [(r["method"], r["path"], r["body"]) for r in fake.requests]
    assert sent == [
        (
            "POST",
            "/v1/memories",
            b'{"request_id":"r1","messages":[{"role":"user","timestamp":null,"content":"hi",'
            b'"expires_at_ms":null,"supersedes_id":null}],"user_id":"u","session_id":"s"}',
        ),
        ("GET", "/v1/memories/a%20b%2Fc?user_id=a+b&include_inactive=false", b""),
        ("GET", "/v1/memories?user_id=a+b&limit=100&include_inactive=false", b""),
        (
            "GET",
            "/v1/memories?user_id=u&session_id=s+1&limit=0&cursor=c%2Fd&include_inactive=true",
            b"",
        ),
        (
            "POST",
            "/v1/memories/search",
            b'{"query":"q","options":null,"user_id":"u","top_k":10,"session_id":null,'
            b'"scope":null,"filters":{"a":"1","b":"2"},"reference_date":null}',
        ),
        (
            "POST",
            "/v1/memories/search",
            b'{"query":"q","options":null,"user_id":"u","top_k":3,"session_id":"s",'
            b'"scope":"sc","filters":{},"reference_date":null}',
        ),
        (
            "PATCH",
            "/v1/memories/x~y_z.1-2",
            b'{"user_id":"u","memory_id":"x~y_z.1-2","content":"new","role":"user",'
            b'"timestamp":-5,"expires_at_ms":null}',
        ),
        ("DELETE", "/v1/memories/%C3%A9?user_id=a+b", b""),
        ("POST", "/v1/memories/refresh", b""),
    ]
    for request in fake.requests:
        assert "authorization" not in request["headers"]
        assert "expect" not in request["headers"]
        if request["body"]:
            assert request["headers"]["content-type"] == "application/json"
    refresh = fake.requests[-1]["headers"]
    assert refresh.get("content-length", "0") == "0" and "content-type" not in refresh


@pytest.mark.parametrize("key,header", [("", "Bearer "), ("s3cret", "Bearer s3cret")])
def test_the_bearer_key(fake, key, header):
    memory = kelvarin.Memory(base_url=fake.url, api_key=key)
    fake.answer(204)
    memory.refresh()
    assert fake.requests[0]["headers"]["authorization"] == header


ANSWERS = [
    (lambda m: m.get("m", "u"), 404, "", None),
    (lambda m: m.update("m", "u", "c"), 404, "", None),
    (lambda m: m.delete("u", "m"), 404, "", False),
    (lambda m: m.delete("u", "m"), 200, "anything", True),
]


@pytest.mark.parametrize("call,status,body,expected", ANSWERS)
def test_absent_and_deleted(fake, call, status, body, expected):
    memory = kelvarin.Memory(base_url=fake.url)
    fake.answer(status, body)
    assert call(memory) is expected


FAILURES = [
    (
        lambda m: m.delete("u", "m"),
        500,
        "x",
        "remote memory deletion failed (500 Internal Server Error)",
    ),
    (lambda m: m.refresh(), 404, "", "remote memory refresh failed (404 Not Found)"),
    (lambda m: m.refresh(), 599, "", "remote memory refresh failed (599 <unknown status code>)"),
    (
        lambda m: m.add("r", "u", "s", []),
        404,
        '{"detail":"nope"}',
        'remote memory request failed (404 Not Found): {"detail":"nope"}',
    ),
    (
        lambda m: m.get("m", "u"),
        500,
        "",
        "remote memory request failed (500 Internal Server Error): ",
    ),
    (
        lambda m: m.list("u"),
        422,
        b"bad \xff",
        "remote memory request failed (422 Unprocessable Entity): bad \ufffd",
    ),
]


@pytest.mark.parametrize("call,status,body,text", FAILURES)
def test_failed_statuses(fake, call, status, body, text):
    memory = kelvarin.Memory(base_url=fake.url)
    fake.answer(status, body)
    with pytest.raises(RuntimeError) as raised:
        call(memory)
    assert str(raised.value) == text


DECODING = [
    (lambda m: m.search("q", "u"), "", "EOF while parsing a value"),
    (lambda m: m.search("q", "u"), '{"data":[]} x', "trailing characters"),
    (lambda m: m.search("q", "u"), "[" * 200 + "]" * 200, "recursion limit exceeded"),
    (lambda m: m.search("q", "u"), '{"data":[],"data":[]}', "duplicate field `data`"),
    (
        lambda m: m.search("q", "u"),
        '{"data":[{"id":"x","content":"y","score":1,"relation_evidence":null}]}',
        "invalid type: null",
    ),
    (
        lambda m: m.get("m", "u"),
        json.dumps({k: v for k, v in RECORD.items() if k != "metadata"}),
        "missing field `metadata`",
    ),
    (lambda m: m.add("r", "u", "s", []), '{"success":true}', "missing field `request_id`"),
    (lambda m: m.list("u"), '{"next_cursor":null}', "missing field `data`"),
]


@pytest.mark.parametrize("call,body,text", DECODING)
def test_answers_are_read_strictly(fake, call, body, text):
    memory = kelvarin.Memory(base_url=fake.url)
    fake.answer(200, body)
    with pytest.raises(RuntimeError, match=text.replace("[", r"\[")):
        call(memory)


def test_lenient_members_of_answers(fake):
    memory = kelvarin.Memory(base_url=fake.url)
    fake.answer(200, '  {"data":[{"id":"x","content":"y","score":0.5,"extra":1}]}\r\n\t')
    assert memory.search("q", "u")[0]["id"] == "x"
    fake.answer(200, {**ADDED, "success": False, "adjudication": None})
    assert memory.add("r1", "u", "s", [])["success"] is False


def test_a_batch_stops_at_the_first_failure(fake):
    memory = kelvarin.Memory(base_url=fake.url)
    fake.answer(200, ADDED)
    fake.answer(200, ADDED)
    fake.answer(422, '{"detail":"bad"}')
    requests = [
        {"request_id": "r%d" % i, "user_id": "u", "session_id": "s", "messages": []}
        for i in range(5)
    ]
    with pytest.raises(RuntimeError, match=r"^remote memory request failed \(422"):
        memory.add_batch(requests)
    assert [json.loads(r["body"])["request_id"] for r in fake.requests] == ["r0", "r1", "r2"]


def test_nothing_is_sent_for_a_call_that_fails_before_the_backend(fake):
    memory = kelvarin.Memory(base_url=fake.url)
    with pytest.raises(ValueError):
        memory.add("r", "u", "s", [{"role": "user", "content": float("nan")}])
    with pytest.raises(ValueError):
        entry = {"request_id": "r", "user_id": "u", "session_id": "s", "messages": []}
        memory.add_batch([entry] * 129)
    with pytest.raises(OverflowError):
        memory.list("u", limit=-1)
    assert fake.requests == []


def test_transport_failures_are_runtime_errors():
    memory = kelvarin.Memory(base_url="http://127.0.0.1:1")
    with pytest.raises(RuntimeError):
        memory.refresh()
    bad = kelvarin.Memory(base_url="not a url")
    with pytest.raises(RuntimeError):
        bad.list("u")


def test_a_service_that_takes_the_connection_and_never_answers_times_out():
    with socket.socket() as silent:
        # The kernel completes the connection; nobody ever reads or answers it.
        silent.bind(("127.0.0.1", 0))
        silent.listen(1)
        memory = kelvarin.Memory(base_url="http://127.0.0.1:%d" % silent.getsockname()[1])
        with pytest.raises(RuntimeError, match=r"timed out after 30000 ms waiting for the service"):
            memory.refresh()


def test_the_interpreter_runs_other_threads_during_a_call(fake):
    memory = kelvarin.Memory(base_url=fake.url)
    fake.answer(204, "", delay=1.0)
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.05)

    thread = threading.Thread(target=ticker)
    thread.start()
    started = time.monotonic()
    memory.refresh()
    finished = time.monotonic()
    stop.set()
    thread.join()
    during = [t for t in ticks if started < t < finished]
    assert finished - started >= 1.0
    assert len(during) >= 5
