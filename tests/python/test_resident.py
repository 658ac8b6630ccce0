"""End to end: Memory(base_url=...) against the real resident service of a workspace."""

import json

import pytest

import kelvarin


def test_remote_memory_against_the_resident(resident):
    memory = kelvarin.Memory(base_url=resident.url + "/")
    added = memory.add(
        "r1", "alice", "s1", [{"role": "user", "content": "The heron nests by the old mill"}]
    )
    assert added["success"] is True and added["request_id"] == "r1"
    memory.refresh()

    hits = memory.search("heron", "alice")
    assert [h["content"] for h in hits] == ["user: The heron nests by the old mill"]
    memory_id = hits[0]["id"]
    record = memory.get(memory_id, "alice")
    assert record["content"] == "user: The heron nests by the old mill"
    assert record["user_id"] == "alice"
    assert memory.get(memory_id, "bob") is None
    page = memory.list("alice")
    assert [m["id"] for m in page["data"]] == [memory_id]

    other = kelvarin.Memory(base_url=resident.url)
    assert other.get(memory_id, "alice")["content"] == "user: The heron nests by the old mill"

    with pytest.raises(RuntimeError) as raised:
        memory.add("r2", "", "s1", [{"role": "user", "content": "x"}])
    # The service refuses the request; its add route answers with a fixed detail of its own
    # rather than the validation message.
    text = str(raised.value)
    assert text.startswith("remote memory request failed (")
    status, _, body = text[len("remote memory request failed (") :].partition("): ")
    assert not status.startswith("2")
    assert json.loads(body)["detail"]
    assert [m["id"] for m in memory.list("alice")["data"]] == [memory_id]

    assert memory.delete("alice", memory_id) is True
    memory.refresh()
    assert memory.delete("alice", memory_id) is False
    assert other.get(memory_id, "alice") is None
    assert other.list("alice")["data"] == []
