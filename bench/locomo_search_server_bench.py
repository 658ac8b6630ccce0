#!/usr/bin/env python3
"""Times the LoCoMo search server: start-up on a LoCoMo-format file, then every question of the
file replayed against /search, first by one client and then by four clients at once, each of the
four on conversations of its own.

    bench/locomo_search_server_bench.py [FILE]     (BUILD=<dir> names another build folder)
    CORES=4 bench/locomo_search_server_bench.py    the server on the first four cores only

Without FILE a synthetic file is written with bench/make_locomo_synthetic.py (seed 7). The server
runs with the heuristic entity ranker and no relation extractor (QUISET_RELATIONS names a missing
script). Each run gets a fresh server, since the conversation state of each conversation grows
with its questions. Prints the start-up time, per run the /search latency percentiles and the
throughput, and the four-client speed-up over one client.
"""

import http.client
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_server(program, path, home):
    port = free_port()
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
               QUISET_RELATIONS=os.path.join(home, "no-extractor.py"))
    command = [program, "--locomo", path, "--bind", f"127.0.0.1:{port}"]
    cores = os.environ.get("CORES")
    if cores:
        command = ["taskset", "-c", f"0-{int(cores) - 1}"] + command
    started = time.monotonic()
    proc = subprocess.Popen(command,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, env=env, text=True)
    for line in proc.stderr:
        if line.startswith("listening on "):
            break
    else:
        proc.wait()
        raise SystemExit(f"server ended before listening (status {proc.returncode})")
    startup = time.monotonic() - started
    # Keep reading its standard error so that warnings never block it.
    threading.Thread(target=lambda: [None for _ in proc.stderr], daemon=True).start()
    return proc, port, startup


def stop_server(proc):
    proc.kill()
    proc.wait()


def replay(port, questions, latencies):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    for conv, question in questions:
        query = urllib.parse.urlencode({"conv": conv, "q": question, "k": 10})
        t0 = time.perf_counter()
        conn.request("GET", "/search?" + query)
        response = conn.getresponse()
        body = response.read()
        latencies.append((time.perf_counter() - t0) * 1000.0)
        if response.status != 200:
            raise SystemExit(f"/search answered {response.status}: {body[:200]!r}")
    conn.close()


def run_clients(port, groups):
    latencies = [[] for _ in groups]
    threads = [threading.Thread(target=replay, args=(port, group, lat))
               for group, lat in zip(groups, latencies)]
    started = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - started
    merged = sorted(x for lat in latencies for x in lat)
    return merged, elapsed


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    index = min(len(sorted_values) - 1, int(round(p / 100.0 * (len(sorted_values) - 1))))
    return sorted_values[index]


def main():
    program = os.path.join(os.environ.get("BUILD", os.path.join(ROOT, "build")),
                           "locomo_benchmark_search_server")
    if not os.access(program, os.X_OK):
        raise SystemExit(f"no {program}: build the locomo_benchmark_search_server target first")
    with tempfile.TemporaryDirectory() as work:
        if len(sys.argv) > 1:
            path = sys.argv[1]
        else:
            path = os.path.join(work, "locomo_synthetic.json")
            subprocess.run([sys.executable, os.path.join(HERE, "make_locomo_synthetic.py"), "7",
                            path], check=True)
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        by_conv = [[(c["sample_id"], qa["question"]) for qa in c["qa"]] for c in data]
        everything = [q for conv in by_conv for q in conv]
        print(f"file: {path}: {len(data)} conversations, {len(everything)} questions")

        throughput = {}
        for clients in (1, 4):
            proc, port, startup = start_server(program, path, work)
            try:
                print(f"start-up: {startup:.1f} s")
                if clients == 1:
                    groups = [everything]
                else:
                    # Whole conversations per client, the largest first to the least loaded.
                    groups = [[] for _ in range(clients)]
                    for conv in sorted(by_conv, key=len, reverse=True):
                        min(groups, key=len).extend(conv)
                merged, elapsed = run_clients(port, groups)
            finally:
                stop_server(proc)
            throughput[clients] = len(merged) / elapsed
            print(f"{clients} client(s): {len(merged)} searches in {elapsed:.1f} s, "
                  f"{throughput[clients]:.1f}/s; latency ms p50 {percentile(merged, 50):.1f} "
                  f"p95 {percentile(merged, 95):.1f} mean {statistics.fmean(merged):.1f}")
        cores = os.environ.get("CORES") or os.cpu_count()
        print(f"speed-up of 4 clients over 1: {throughput[4] / throughput[1]:.2f}x "
              f"on {cores} cores")


main()
