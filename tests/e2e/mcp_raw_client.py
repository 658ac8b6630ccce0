#!/usr/bin/env python3
"""Drives `kelvarin --claude-code-serve ROOT` with raw JSON-RPC over its standard input and output.

    mcp_raw_client.py KELVARIN ROOT GOLDEN

Each case writes its bytes to a fresh server, closes the input and compares what comes back: the
exact reply bytes, the exit status and, for a message that cannot be read, the warning on standard
error. GOLDEN
is the file holding the expected "tools/list" reply; with KELVARIN_UPDATE_GOLDEN=1 it is written
instead of compared. Prints one line per failed case and exits 1 when any failed.
"""

import json
import os
import subprocess
import sys

LIMIT = 1048576
INITIALIZE_REPLY = (
    b'{"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{"listChanged":false}},'
    b'"protocolVersion":"2024-11-05","serverInfo":{"name":"kelvarin","version":"0.6.0"}}}'
)

failures = []


def serve(binary, root, data, option="--claude-code-serve"):
    args = [binary, option, root] if option == "--claude-code-serve" else [binary, option]
    done = subprocess.run(args, input=data, capture_output=True, timeout=60, cwd=root)
    return done.returncode, done.stdout, done.stderr.decode("utf-8", "replace")


def check(name, got, want):
    if got != want:
        shown_got = got if len(repr(got)) < 400 else repr(got)[:400] + "..."
        shown_want = want if len(repr(want)) < 400 else repr(want)[:400] + "..."
        failures.append(f"{name}: got {shown_got!r}, want {shown_want!r}")


def line(obj):
    return json.dumps(obj, separators=(",", ":")).encode() + b"\n"


def block(body, headers=()):
    head = b"".join(h + b"\r\n" for h in headers)
    return head + b"Content-Length: %d\r\n\r\n" % len(body) + body


def request(id_, method, params=None):
    msg = {"jsonrpc": "2.0", "id": id_, "method": method}
    if params is not None:
        msg["params"] = params
    return msg


def padded_line(total):
    """A line request of exactly `total` bytes, line feed included."""
    prefix = b'{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"pad":"'
    suffix = b'"}}\n'
    return prefix + b"x" * (total - len(prefix) - len(suffix)) + suffix


def padded_body(total):
    prefix = b'{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"pad":"'
    suffix = b'"}}'
    return prefix + b"x" * (total - len(prefix) - len(suffix)) + suffix


def error_reply(code, words):
    kind = "Parse error" if code == -32700 else "Invalid Request"
    message = json.dumps(kind + ": " + words, separators=(",", ":"))
    return b'{"jsonrpc":"2.0","id":null,"error":{"code":%d,"message":%s}}' % (
        code, message.encode())


def answered(name, result, words, framed=False, then=b""):
    """A message that cannot be read: answered with a parse error under id null, in its framing,
    followed by `then`; the server goes on to the end of its input."""
    status, out, err = result
    reply = error_reply(-32700, words)
    reply = b"Content-Length: %d\r\n\r\n" % len(reply) + reply if framed else reply + b"\n"
    check(name + " status", status, 0)
    check(name + " output", out, reply + then)
    if "warning: unreadable MCP message answered with" not in err:
        failures.append(f"{name}: standard error lacks the warning: {err[-400:]!r}")


def main():
    binary, root, golden = sys.argv[1:4]
    init = line(request(1, "initialize"))

    check("initialize", serve(binary, root, init), (0, INITIALIZE_REPLY + b"\n", ""))
    status, out, _ = serve(binary, root, block(json.dumps(request(1, "initialize")).encode()))
    check("initialize framed", (status, out),
          (0, b"Content-Length: %d\r\n\r\n" % len(INITIALIZE_REPLY) + INITIALIZE_REPLY))
    status, out, _ = serve(binary, root, init + block(line(request(2, "initialize"))[:-1]) + init)
    second = INITIALIZE_REPLY.replace(b'"id":1', b'"id":2')
    check("both framings", (status, out),
          (0, INITIALIZE_REPLY + b"\n" + b"Content-Length: %d\r\n\r\n" % len(second) + second
           + INITIALIZE_REPLY + b"\n"))

    listing = line(request(1, "tools/list"))
    status, out, _ = serve(binary, root, listing + listing)
    replies = out.split(b"\n")
    check("tools/list twice", (status, len(replies), replies[0] == replies[1]), (0, 3, True))
    if os.environ.get("KELVARIN_UPDATE_GOLDEN") == "1":
        with open(golden, "wb") as f:
            f.write(replies[0] + b"\n")
    else:
        with open(golden, "rb") as f:
            check("tools/list golden", replies[0] + b"\n", f.read())
    check("tools/list codex", serve(binary, root, listing, "--codex-serve")[1], replies[0] + b"\n")
    names = [tool["name"] for tool in json.loads(replies[0])["result"]["tools"]]
    check("tool count", len(names), 18)

    notification = line({"jsonrpc": "2.0", "method": "notifications/initialized"})
    check("notification and null id",
          serve(binary, root, notification + line(request(None, "initialize")) + init),
          (0, INITIALIZE_REPLY + b"\n", ""))
    status, out, _ = serve(binary, root, b'{"jsonrpc":"2.0","id":1,"method":\n' + init)
    check("malformed json", (status, out.startswith(b'{"jsonrpc":"2.0","id":null,"error":'
                                                    b'{"code":-32700,"message":"Parse error: '),
                             out.endswith(b"\n" + INITIALIZE_REPLY + b"\n")), (0, True, True))

    status, out, _ = serve(binary, root, padded_line(LIMIT))
    check("line at the limit", (status, out.startswith(b'{"jsonrpc":"2.0","id":1,')), (0, True))
    answered("line over the limit", serve(binary, root, padded_line(LIMIT + 1) + init),
             "MCP line or request exceeds 1048576 byte limit", then=INITIALIZE_REPLY + b"\n")
    status, out, _ = serve(binary, root, block(padded_body(LIMIT)))
    check("body at the limit", (status, out.startswith(b"Content-Length: ")), (0, True))
    answered("body over the limit", serve(binary, root, block(padded_body(LIMIT + 1)) + init),
             "MCP request body exceeds 1048576 byte limit: 1048577 bytes", framed=True,
             then=INITIALIZE_REPLY + b"\n")

    body = json.dumps(request(1, "initialize")).encode()
    headers99 = [b"X-Header-%d: v" % i for i in range(99)]
    status, out, _ = serve(binary, root, block(body, headers99))
    check("100 header lines", (status, out.startswith(b"Content-Length: ")), (0, True))
    answered("101 header lines",
             serve(binary, root, block(body, headers99 + [b"X-Last: v"]) + init),
             "too many MCP headers", framed=True, then=INITIALIZE_REPLY + b"\n")
    answered("duplicate Content-Length",
             serve(binary, root, b"Content-Length: %d\r\n" % len(body) + block(body) + init),
             "duplicate Content-Length header", framed=True, then=INITIALIZE_REPLY + b"\n")
    plus = b'{"id":1,"method":"x"}'
    status, out, _ = serve(binary, root, b"Content-Length:+%d\r\n\r\n" % len(plus) + plus)
    check("Content-Length with a plus sign", (status, b'"code":-32601' in out), (0, True))
    # The body after a block that names no length is a line of its own.
    answered("lower-case Content-Length",
             serve(binary, root, b"content-length: %d\r\n\r\n" % len(body) + body),
             "missing Content-Length header", framed=True, then=INITIALIZE_REPLY + b"\n")
    check("blank first line", serve(binary, root, b"\r\n" + init),
          (0, INITIALIZE_REPLY + b"\n", ""))
    check("end inside headers", serve(binary, root, b"Content-Type: x\r\n")[:2], (0, b""))
    status, out, _ = serve(binary, root, b"Content-Length: 40\r\n\r\n{\"id\":1")
    check("end inside a body", (status, out), (1, b""))

    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
