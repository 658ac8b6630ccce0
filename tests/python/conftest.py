"""Shared fixtures: a scripted HTTP service standing in for the resident, and the real resident."""

import gc
import http.server
import json
import os
import pathlib
import signal
import socket
import subprocess
import threading
import time

import pytest


@pytest.fixture(autouse=True, scope="session")
def private_home(tmp_path_factory):
    """Whatever the code under test reads or writes under the home folder stays in a temporary
    one."""
    home = tmp_path_factory.mktemp("home")
    saved = {name: os.environ.get(name) for name in ("HOME", "XDG_CONFIG_HOME")}
    os.environ["HOME"] = str(home)
    os.environ["XDG_CONFIG_HOME"] = str(home / ".config")
    yield home
    for name, value in saved.items():
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value


@pytest.fixture(autouse=True)
def collect_on_the_owner_thread():
    """A test that keeps an exception keeps its frames, and so its Memory, in a reference cycle.
    Collected here, on the thread that made the Memory, rather than by a collection that happens
    to run on a server thread (where a Memory is refused and leaked)."""
    yield
    gc.collect()


class FakeService:
    """Answers each request with the next scripted answer (status, body, delay) and records
    method, path with query, headers and body of every request."""

    def __init__(self):
        self.requests = []
        self.answers = []
        self.default = (200, b"{}", 0.0)
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                fake.requests.append(
                    {
                        "method": self.command,
                        "path": self.path,
                        "headers": {k.lower(): v for k, v in self.headers.items()},
                        "body": body,
                    }
                )
                status, answer, delay = fake.answers.pop(0) if fake.answers else fake.default
                if delay:
                    time.sleep(delay)
                if isinstance(answer, str):
                    answer = answer.encode()
                self.send_response(status)
                self.send_header("Content-Length", str(len(answer)))
                if answer:
                    self.send_header("Content-Type", "application/json")
                self.end_headers()
                self.wfile.write(answer)

            do_GET = do_POST = do_PATCH = do_DELETE = _serve

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def answer(self, status, body=b"", delay=0.0):
        if not isinstance(body, (bytes, str)):
            body = json.dumps(body)
        self.answers.append((status, body, delay))

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def fake():
    service = FakeService()
    yield service
    service.close()


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Resident:
    """`kelvarin --resident-server` in a temporary workspace, listening on a loopback port."""

    def __init__(self, root):
        binary = os.environ.get("KELVARIN_BINARY")
        if not binary:
            pytest.skip("KELVARIN_BINARY is not set (run through ctest)")
        self.port = _free_port()
        self.bind = "127.0.0.1:%d" % self.port
        workspace = root / "workspace"
        home = root / "home"
        (workspace / ".kelvarin").mkdir(parents=True)
        home.mkdir()
        (workspace / ".kelvarin" / "server.toml").write_text(
            'resident_http_bind = "%s"\n' % self.bind
        )
        env = dict(os.environ, HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"))
        self.process = subprocess.Popen(
            [binary, "--resident-server"],
            cwd=workspace,
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
        )
        self.err = b""
        self._seen = threading.Condition()
        # Drained all along, so the service never blocks on a full pipe.
        self._reader = threading.Thread(target=self._drain, daemon=True)
        self._reader.start()
        self.url = "http://" + self.bind
        if not self._wait_for(b"Kelvarin resident HTTP listening on " + self.bind.encode()):
            self.stop()
            pytest.fail("the resident did not start:\n" + self.err.decode(errors="replace"))

    def _drain(self):
        fd = self.process.stderr.fileno()
        while True:
            chunk = os.read(fd, 65536)
            with self._seen:
                if chunk:
                    self.err += chunk
                self._seen.notify_all()
            if not chunk:
                return

    def _wait_for(self, text, timeout=60.0):
        deadline = time.monotonic() + timeout
        with self._seen:
            while text not in self.err:
                left = deadline - time.monotonic()
                if left <= 0 or self.process.poll() is not None:
                    return text in self.err
                self._seen.wait(min(left, 0.5))
        return True

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._reader.join(timeout=10)
        self.process.stderr.close()


@pytest.fixture
def resident(tmp_path):
    service = Resident(tmp_path)
    yield service
    service.stop()


@pytest.fixture
def module_path():
    import kelvarin

    return pathlib.Path(kelvarin.__file__)
