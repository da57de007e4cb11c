#!/usr/bin/env bash
# A bystander's read latency while two connections each write a 150 MiB
# configuration part to a database of their own (bench/big_cfg_bench.cpp).
# Every run starts a fresh server on an empty root; the script prints each
# run and the medians of the bystander's p50, p99 and maximum.
#
#   bench/big-cfg-bench.sh [build-dir]      (default: build)
#
# Settings (environment): RUNS=3, WRITERS=2, MIB=150, SERVER=<a cvdbserver
# binary> (default: the build's; another one compares two builds with the
# same client). Everything lives in a temporary folder on the disk of
# TMPDIR, removed at the end; the server does not outlive the script.
set -euo pipefail

build=${1:-build}
runs=${RUNS:-3}
writers=${WRITERS:-2}
mib=${MIB:-150}
server_bin=${SERVER:-}
bench=big-cfg-bench
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"
bench_tools "$build" cvdbserver
big_cfg_bench=$build/bench/big_cfg_bench
[[ -x $big_cfg_bench ]] || { echo "$bench: $big_cfg_bench is missing" >&2; exit 2; }
bench_work

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

echo "server: $server_bin; $writers writers of $mib MiB; $runs runs"
: >"$work/results"
for run in $(seq "$runs"); do
  rm -rf "$work/home" "$work/log"
  port=
  bench_start_server "$work/home"
  line=$("$big_cfg_bench" --port "$port" --writers "$writers" --mib "$mib")
  echo "run $run: $line"
  # p50, p99, max
  awk '{print $3, $6, $9}' <<<"$line" >>"$work/results"
  kill "$server_pid"
  wait "$server_pid" || true
done
printf 'median of %d runs: bystander p50 %s ms, p99 %s ms, max %s ms\n' "$runs" \
  "$(cut -d' ' -f1 "$work/results" | median)" "$(cut -d' ' -f2 "$work/results" | median)" \
  "$(cut -d' ' -f3 "$work/results" | median)"
