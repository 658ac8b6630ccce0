"""The module itself: its file, its one exported symbol, version(), the class and the
constructor's argument rules."""

import inspect
import pathlib
import subprocess
import sys

import pytest

import kelvarin


def test_the_module_is_one_stable_abi_file_exporting_only_its_init(module_path):
    assert module_path.name == "kelvarin.abi3.so"
    out = subprocess.run(
        ["nm", "-D", "--defined-only", str(module_path)],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    assert [line.split()[-1] for line in out.splitlines() if line.strip()] == ["PyInit_kelvarin"]


def test_import_raises_no_warning():
    out = subprocess.run(
        [sys.executable, "-W", "error", "-c", "import kelvarin; print(kelvarin.version())"],
        capture_output=True,
        text=True,
    )
    assert (out.returncode, out.stdout, out.stderr) == (0, "0.6.0\n", "")


def test_version_and_the_class():
    assert kelvarin.version() == "0.6.0"
    assert kelvarin.__doc__ == ""
    assert kelvarin.Memory.__module__ + "." + kelvarin.Memory.__qualname__ == "builtins.Memory"
    assert repr(kelvarin.Memory) == "<class 'builtins.Memory'>"
    assert issubclass(kelvarin.InternalError, BaseException)
    assert not issubclass(kelvarin.InternalError, Exception)
    assert [name for name in vars(kelvarin) if not name.startswith("__")] == [
        "version",
        "Memory",
        "InternalError",
    ]


def test_memory_cannot_be_subclassed_and_has_no_dict():
    with pytest.raises(TypeError):

        class Sub(kelvarin.Memory):  # noqa: F841
            pass

    memory = kelvarin.Memory()
    with pytest.raises(AttributeError):
        memory.extra = 1


SIGNATURES = [
    (kelvarin.version, "()"),
    (
        kelvarin.Memory,
        "(path=None, base_url=None, api_key=None, ner_provider='heuristic', spacy_model=None)",
    ),
    (kelvarin.Memory.add, "(self, /, request_id, user_id, session_id, messages)"),
    (kelvarin.Memory.add_batch, "(self, /, requests)"),
    (
        kelvarin.Memory.search,
        "(self, /, query, user_id, top_k=10, session_id=None, filters=None, scope=None)",
    ),
    (kelvarin.Memory.get, "(self, /, memory_id, user_id, include_inactive=False)"),
    (
        kelvarin.Memory.list,
        "(self, /, user_id, session_id=None, limit=100, cursor=None, include_inactive=False)",
    ),
    (
        kelvarin.Memory.update,
        "(self, /, memory_id, user_id, content, role=None, timestamp=None, expires_at_ms=None)",
    ),
    (kelvarin.Memory.delete, "(self, /, user_id, memory_id)"),
    (kelvarin.Memory.refresh, "(self, /)"),
]


@pytest.mark.parametrize("function,expected", SIGNATURES)
def test_text_signatures(function, expected):
    assert str(inspect.signature(function)) == expected


def test_docstrings():
    assert kelvarin.Memory.__doc__.startswith("Agent memory backed by kelvarin's `MemoryService`.")
    assert kelvarin.Memory.add_batch.__doc__ == (
        "Add several memories in one call. Each entry is a dict with\n"
        "`request_id`, `user_id`, `session_id`, and `messages`."
    )
    assert kelvarin.Memory.get.__doc__ is None


CONSTRUCTOR_FAILURES = [
    ({"path": "", "base_url": ""}, ValueError, "path and base_url cannot both be set"),
    (
        {"path": "/nonexistent", "base_url": "x", "ner_provider": "bad"},
        ValueError,
        "path and base_url cannot both be set",
    ),
    (
        {"ner_provider": "Spacy"},
        ValueError,
        "ner_provider must be 'heuristic' or 'spacy' (got 'Spacy')",
    ),
    (
        {"ner_provider": " heuristic"},
        ValueError,
        "ner_provider must be 'heuristic' or 'spacy' (got ' heuristic')",
    ),
    (
        {"base_url": "http://127.0.0.1:1", "ner_provider": "x"},
        ValueError,
        "ner_provider must be 'heuristic' or 'spacy' (got 'x')",
    ),
    ({"ner_provider": None}, TypeError, "ner_provider"),
    ({"path": pathlib.Path("/tmp")}, TypeError, "path"),
    ({"base_url": "///"}, RuntimeError, "base_url must not be empty"),
    ({"base_url": ""}, RuntimeError, "base_url must not be empty"),
    (
        {"base_url": "http://example.com/", "api_key": "k"},
        RuntimeError,
        "refusing to send api_key over plain http to non-loopback host example.com",
    ),
    (
        {"base_url": "HTTP://10.0.0.1:9000", "api_key": ""},
        RuntimeError,
        "refusing to send api_key over plain http to non-loopback host 10.0.0.1",
    ),
    ({"unknown": 1}, TypeError, "unknown"),
    (("a", "b", "c", "d", "e", "f"), TypeError, "at most 5"),
]


@pytest.mark.parametrize("arguments,error,text", CONSTRUCTOR_FAILURES)
def test_constructor_failures(arguments, error, text):
    with pytest.raises(error) as raised:
        if isinstance(arguments, dict):
            kelvarin.Memory(**arguments)
        else:
            kelvarin.Memory(*arguments)
    assert text in str(raised.value)


CONSTRUCTOR_SUCCESSES = [
    {},
    {"ner_provider": "spacy", "spacy_model": "en_core_web_sm"},
    {"base_url": "http://127.0.0.1:1///", "spacy_model": "ignored"},
    {"base_url": "http://localhost:1", "api_key": "k"},
    {"base_url": "http://127.9.9.9:1", "api_key": "k"},
    {"base_url": "http://[::1]:1", "api_key": "k"},
    {"base_url": "https://example.com", "api_key": "k"},
    {"base_url": "http://example.com"},
    {"api_key": "ignored without a base_url"},
]


@pytest.mark.parametrize("arguments", CONSTRUCTOR_SUCCESSES)
def test_constructor_successes(arguments):
    assert isinstance(kelvarin.Memory(**arguments), kelvarin.Memory)
