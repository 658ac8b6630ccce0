#!/usr/bin/python3
"""The Python module's overhead: 1,000 in-memory adds of one message each, then 100 searches,
through kelvarin.Memory(), against the same calls made from C++ (build/python_memory_bench).
Target: the Python total within 1.3 times the C++ total.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_memory_bench.py build/python_memory_bench
"""

import re
import subprocess
import sys
import time

import kelvarin

ADDS = 1000
SEARCHES = 100
TEAMS = ["platform", "search", "billing", "mobile", "data", "infra", "design", "support",
         "growth", "security"]
TOPICS = ["release", "migration", "outage", "roadmap", "budget", "hiring", "review", "launch",
          "audit", "backlog", "cache", "index", "schema"]
DAYS = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday"]


def content(i):
    return "note %d: the %s team moved the %s meeting to %s" % (
        i, TEAMS[i % len(TEAMS)], TOPICS[i % len(TOPICS)], DAYS[i % len(DAYS)])


def query(i):
    return "%s %s" % (TEAMS[(i * 7) % len(TEAMS)], TOPICS[(i * 3) % len(TOPICS)])


def python_run():
    memory = kelvarin.Memory()
    add_start = time.perf_counter()
    for i in range(ADDS):
        memory.add("r%d" % i, "u1", "s1", [{"role": "user", "content": content(i)}])
    search_start = time.perf_counter()
    hits = 0
    for i in range(SEARCHES):
        hits += len(memory.search(query(i), "u1"))
    end = time.perf_counter()
    return search_start - add_start, end - search_start, hits


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    py_add, py_search, py_hits = python_run()
    out = subprocess.run([sys.argv[1]], check=True, capture_output=True, text=True).stdout
    fields = dict(re.findall(r"(\w+)=([\d.]+)", out))
    cpp_add, cpp_search = float(fields["add_seconds"]), float(fields["search_seconds"])
    print("python add_seconds=%.4f search_seconds=%.4f hits=%d" % (py_add, py_search, py_hits))
    print(out.strip())
    ratio = (py_add + py_search) / (cpp_add + cpp_search)
    print("ratio python/cpp total=%.3f (target <= 1.3): %s" % (
        ratio, "met" if ratio <= 1.3 else "NOT met"))


if __name__ == "__main__":
    main()
