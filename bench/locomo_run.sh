#!/bin/sh
# Runs the LoCoMo retrieval benchmark with the heuristic entity provider on a LoCoMo-format file
# (the public locomo10.json, or one from bench/make_locomo_synthetic.py) and prints the wall time,
# the peak memory (when /usr/bin/time is there), the query latency percentiles and the aggregates.
#
#   bench/locomo_run.sh FILE             (BUILD=<dir> names another build folder)
#   taskset -c 0,1 bench/locomo_run.sh FILE      to see it on two cores
set -eu

if [ $# -ne 1 ]; then
  echo "usage: bench/locomo_run.sh FILE" >&2
  exit 2
fi
file=$1
here=$(cd "$(dirname "$0")/.." && pwd)
program=${BUILD:-$here/build}/locomo_benchmark
if [ ! -x "$program" ]; then
  echo "no $program: build the locomo_benchmark target first" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

start=$(date +%s.%N)
if [ -x /usr/bin/time ]; then
  /usr/bin/time -v -o "$work/time" "$program" --locomo "$file" --ner-provider heuristic \
    --out "$work/report.json" >/dev/null 2>"$work/err"
else
  "$program" --locomo "$file" --ner-provider heuristic --out "$work/report.json" \
    >/dev/null 2>"$work/err"
fi
end=$(date +%s.%N)

echo "file: $file"
echo "cpus allowed: $(grep Cpus_allowed_list /proc/self/status | cut -f2)"
awk -v s="$start" -v e="$end" 'BEGIN { printf "wall time: %.2f s\n", e - s }'
if [ -f "$work/time" ]; then
  sed -n 's/^\tMaximum resident set size (kbytes): \(.*\)/peak memory: \1 kB/p' "$work/time"
  sed -n 's/^\tUser time (seconds): \(.*\)/user time: \1 s/p; s/^\tSystem time (seconds): \(.*\)/system time: \1 s/p' "$work/time"
fi
warnings=$(grep -c '^warning' "$work/err" || true)
echo "warnings on standard error: $warnings"

python3 - "$work/report.json" <<'EOF'
import json
import sys

report = json.load(open(sys.argv[1]))
queries = report["per_query"]


def percentile(values, p):
    # The nearest rank of the position (n - 1) x p, halves away from zero, as the report's own.
    if not values:
        return 0.0
    values = sorted(values)
    position = (len(values) - 1) * p
    index = int(position + 0.5)
    return values[min(len(values) - 1, index)]


for name in ("total_ms", "analysis_ms"):
    values = [q[name] for q in queries]
    mean = sum(values) / len(values) if values else 0.0
    print(f"{name}: n={len(values)} mean={mean:.3f} p50={percentile(values, 0.5):.3f} "
          f"p95={percentile(values, 0.95):.3f} p99={percentile(values, 0.99):.3f} "
          f"max={max(values, default=0.0):.3f}")

print(f"conversations: {report['conversations']}, questions: {len(queries)}")
rows = [("aggregate", report["aggregate"]), ("no adversarial", report["aggregate_no_adversarial"])]
rows += sorted(report.get("by_category", {}).items())
ks = sorted(int(k) for k in report["aggregate"]["recall_at_k"])
header = f"{'':16} {'n':>5}" + "".join(f" {'R@' + str(k):>6}" for k in ks)
header += "".join(f" {'any@' + str(k):>6}" for k in ks) + f" {'MRR':>6} {'NDCG10':>6} {'p95 ms':>7}"
print(header)
for name, a in rows:
    line = f"{name:16} {a['question_count']:>5}"
    line += "".join(f" {a['recall_at_k'][str(k)]:>6.3f}" for k in ks)
    line += "".join(f" {a['recall_any_at_k'][str(k)]:>6.3f}" for k in ks)
    line += f" {a['mrr']:>6.3f} {a['ndcg_at_10']:>6.3f} {a['p95_latency_ms']:>7.3f}"
    print(line)
EOF
