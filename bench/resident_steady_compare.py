#!/usr/bin/env python3
"""Steady-state figures of the resident service for several variants, side by side in one run.

    bench/resident_steady_compare.py WORKSPACE [--rounds=N] [--searches=N] [--idle=S]
        NAME=PROGRAM[,ENV=VALUE...] ...

Each variant is a program (a build of kelvarin) with optional environment settings, e.g.
    glibc=build/kelvarin
    mimalloc=build/kelvarin,LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libmimalloc.so.2
    arenas2=build/kelvarin,GLIBC_TUNABLES=glibc.malloc.arena_max=2

WORKSPACE is a folder whose resident service answers HTTP on the port of its
.kelvarin/server.toml and holds the memories of one user ("user-0" unless --user=ID). Per round,
every variant in turn (the machine is shared and noisy, so the variants alternate, and the order
turns round every other round): start `PROGRAM --resident-server` in WORKSPACE, wait for its first
answer to a search, 20 untimed searches, then --searches timed ones (one connection, one at a
time) -> p50, p99 and the service's processor time per search; its resident memory (VmRSS) and
peak (VmHWM) after them; then its processor time (user + system) over --idle seconds without
requests; then SIGTERM and the time to its end. Prints each round and, at the end, the median of
every figure per variant with the load average. Writes nothing in WORKSPACE but what the service
writes itself; the service's output is appended to WORKSPACE/../resident.log.
"""

import http.client
import json
import os
import random
import re
import signal
import statistics
import subprocess
import sys
import time

WORDS = (
    "ruff Gita upgrade release deploy cache index parser schema tests migration config build "
    "docker kernel python rust memory service latency queue worker retry timeout token auth login"
).split()


def fail(message):
    sys.stderr.write(f"resident_steady_compare: {message}\n")
    sys.exit(1)


def search(connection, user, query):
    body = json.dumps({"query": query, "user_id": user, "top_k": 10})
    connection.request("POST", "/v1/memories/search", body, {"content-type": "application/json"})
    response = connection.getresponse()
    data = response.read()
    if response.status != 200:
        fail(f"a search answered {response.status}: {data[:200]!r}")
    return data


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are the 14th and 15th fields; the split starts at the third.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def run_variant(workspace, port, user, program, env, searches, idle):
    log = open(os.path.join(workspace, "..", "resident.log"), "ab")
    started = time.monotonic()
    process = subprocess.Popen([program, "--resident-server"], cwd=workspace, env=env,
                               stdout=log, stderr=log)
    try:
        return measure(process, started, port, user, program, searches, idle)
    finally:
        # A failed run leaves no service behind.
        if process.poll() is None:
            process.kill()
            process.wait()


def measure(process, started, port, user, program, searches, idle):
    connection = None
    while True:
        if process.poll() is not None:
            fail(f"{program} ended with status {process.returncode} before it answered")
        try:
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            search(connection, user, "ruff Gita upgrade")
            break
        except (ConnectionError, OSError, http.client.HTTPException):
            connection.close()
            time.sleep(0.05)
    first = time.monotonic() - started
    rng = random.Random(7)
    for _ in range(20):
        search(connection, user, " ".join(rng.sample(WORDS, 3)))
    latencies = []
    cpu_before = cpu_seconds(process.pid)
    for _ in range(searches):
        query = " ".join(rng.sample(WORDS, 3))
        t = time.perf_counter()
        search(connection, user, query)
        latencies.append((time.perf_counter() - t) * 1000)
    cpu_per_search = (cpu_seconds(process.pid) - cpu_before) * 1000 / searches
    connection.close()
    latencies.sort()
    figures = {
        "first_s": first,
        "p50_ms": latencies[len(latencies) // 2],
        "p99_ms": latencies[max(0, int(len(latencies) * 0.99) - 1)],
        "cpu_ms_per_search": cpu_per_search,
        "rss_mb": status_kb(process.pid, "VmRSS") / 1024,
        "hwm_mb": status_kb(process.pid, "VmHWM") / 1024,
        "threads": status_kb(process.pid, "Threads"),
    }
    time.sleep(1)
    before = cpu_seconds(process.pid)
    time.sleep(idle)
    figures["idle_cpu_ms"] = (cpu_seconds(process.pid) - before) * 1000
    t = time.monotonic()
    process.send_signal(signal.SIGTERM)
    status = process.wait(timeout=120)
    figures["sigterm_s"] = time.monotonic() - t
    if status != 0:
        fail(f"{program} ended with status {status} on SIGTERM")
    return figures


def main():
    args = sys.argv[1:]
    options = {"rounds": 3, "searches": 200, "idle": 20, "user": "user-0"}
    positional = []
    for arg in args:
        m = re.fullmatch(r"--(rounds|searches|idle|user)=(.+)", arg)
        if m:
            options[m[1]] = m[2] if m[1] == "user" else int(m[2])
        elif arg.startswith("-"):
            fail(__doc__)
        else:
            positional.append(arg)
    if len(positional) < 2:
        fail(__doc__)
    workspace = os.path.abspath(positional[0])
    with open(os.path.join(workspace, ".kelvarin", "server.toml")) as f:
        port = int(re.search(r':(\d+)"', f.read())[1])
    variants = []
    for spec in positional[1:]:
        name, _, rest = spec.partition("=")
        parts = rest.split(",")
        env = dict(os.environ)
        for setting in parts[1:]:
            key, _, value = setting.partition("=")
            env[key] = value
        variants.append((name, os.path.abspath(parts[0]), env))
    print(f"load average {open('/proc/loadavg').read().strip()}", flush=True)
    results = {name: [] for name, _, _ in variants}
    keys = ["first_s", "p50_ms", "p99_ms", "cpu_ms_per_search", "rss_mb", "hwm_mb", "threads", "idle_cpu_ms", "sigterm_s"]
    for round_ in range(options["rounds"]):
        order = variants if round_ % 2 == 0 else list(reversed(variants))
        for name, program, env in order:
            figures = run_variant(workspace, port, options["user"], program, env,
                                  options["searches"], options["idle"])
            results[name].append(figures)
            print(f"round {round_ + 1} {name:10} " +
                  " ".join(f"{k}={figures[k]:.1f}" for k in keys) +
                  f" load={open('/proc/loadavg').read().split()[0]}", flush=True)
    print(f"medians over {options['rounds']} rounds "
          f"(load average {open('/proc/loadavg').read().strip()}):")
    for name, _, _ in variants:
        print(f"  {name:10} " + " ".join(
            f"{k}={statistics.median(r[k] for r in results[name]):.1f}" for k in keys))


if __name__ == "__main__":
    main()
