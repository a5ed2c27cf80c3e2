#!/usr/bin/env bash
# Runs the checked-download benchmark once and prints both times and their ratio.
# Usage: bench/download_vs_curl.sh [build-dir]   (ORRENTA_BENCH_FILES, ORRENTA_BENCH_MIB)
set -euo pipefail
build=${1:-build}
cmake --build "$build" --target download_bench >/dev/null
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$build/bench/download_bench" --benchmark_format=json --benchmark_out="$json" \
  --benchmark_out_format=json >/dev/null
python3 - "$json" <<'PY'
import json, sys
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
curl = runs["BM_CheckedDownload_CurlThenMd5sum"]
worker = runs["BM_CheckedDownload_Worker"]
mib = worker["bytes_per_second"] * worker["real_time"] / 1000 / 2**20
print(f"data: {mib:.0f} MiB per run")
print(f"curl + md5sum -c: {curl['real_time']:.0f} ms")
print(f"download worker:  {worker['real_time']:.0f} ms (peak RSS {worker['peak_rss_MiB']:.1f} MiB)")
print(f"ratio worker / curl+md5sum: {worker['real_time'] / curl['real_time']:.2f}")
PY
