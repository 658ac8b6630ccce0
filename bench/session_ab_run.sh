#!/bin/sh
# Runs the session A/B benchmark with the heuristic entity provider on a LoCoMo-format file (the
# public locomo10.json, or one from bench/make_locomo_synthetic.py) and prints the wall time, the
# pair count and the arms' means; with --tune, the tune mode's wall time and its figures.
#
#   bench/session_ab_run.sh FILE [--tune]    (BUILD=<dir> names another build folder)
#   taskset -c 0,1 bench/session_ab_run.sh FILE      to see it on two cores
set -eu

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: bench/session_ab_run.sh FILE [--tune]" >&2
  exit 2
fi
file=$1
mode=${2:-}
here=$(cd "$(dirname "$0")/.." && pwd)
program=${BUILD:-$here/build}/session_ab_benchmark
if [ ! -x "$program" ]; then
  echo "no $program: build the session_ab_benchmark target first" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

start=$(date +%s.%N)
if [ "$mode" = "--tune" ]; then
  "$program" --locomo "$file" --ner-provider heuristic --tune >"$work/report.json" 2>"$work/err"
else
  "$program" --locomo "$file" --ner-provider heuristic --out "$work/report.json" \
    >/dev/null 2>"$work/err"
fi
end=$(date +%s.%N)

echo "file: $file"
echo "cpus allowed: $(grep Cpus_allowed_list /proc/self/status | cut -f2)"
awk -v s="$start" -v e="$end" 'BEGIN { printf "wall time: %.2f s\n", e - s }'

python3 - "$work/report.json" <<'PY'
import json
import sys

report = json.load(open(sys.argv[1]))
print(f"pairs: {report['pairs']}")
if report.get("mode") == "tune":
    for key in ("baseline_full_recall_at_10", "baseline_full_mrr", "cv_mean_test_recall_at_10",
                "cv_mean_test_mrr", "full_data_best_recall_at_10", "full_data_best_mrr"):
        print(f"{key}: {report[key]:.3f}")
    print(f"full_data_best_weights: {report['full_data_best_weights']}")
else:
    print(f"{'arm':20} {'R@5':>6} {'R@10':>6} {'any@10':>6} {'MRR':>6} {'NDCG10':>6} {'ms':>7}")
    for name, a in report["arms"].items():
        print(f"{name:20} {a['recall_at_5']:>6.3f} {a['recall_at_10']:>6.3f} "
              f"{a['recall_any_at_10']:>6.3f} {a['mrr']:>6.3f} {a['ndcg_at_10']:>6.3f} "
              f"{a['mean_latency_ms']:>7.2f}")
PY
