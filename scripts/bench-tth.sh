#!/usr/bin/env bash
# TTH hashing speed beside rhash: makes a 1 GiB file of random bytes (in /tmp or the given
# folder), reads it once into the page cache, hashes it with calculateTTH and with
# `rhash --uppercase --tth` in the same run, and prints both speeds and their ratio.
#   scripts/bench-tth.sh [folder]      (QUARN_BENCH_BUILD: build folder, default build/bench)
set -euo pipefail
cd "$(dirname "$0")/.."
folder=${1:-/tmp}
build=${QUARN_BENCH_BUILD:-build/bench}
size=$((1024 * 1024 * 1024))

QUARN_TARGETS=TTHBenchmark bash scripts/build.sh "$build" -DQUARN_BUILD_GUI=OFF >/dev/null

file=$(mktemp "$folder/quarn-tth-bench-XXXXXX.bin")
trap 'rm -f "$file"' EXIT
head -c "$size" /dev/urandom >"$file"
cat "$file" >/dev/null

csv=$(QUARN_TTH_BENCH_FILE="$file" "$build/bench/TTHBenchmark" \
    --benchmark_filter='BM_(FileTTH|TigerTreeInMemory)' --benchmark_format=csv 2>/dev/null)
# CSV columns: name,iterations,real_time,cpu_time,time_unit,bytes_per_second,...,label,...
echo "$csv" | awk -F, '
    /^"?BM_/ {
        gsub(/"/, "");
        split($1, n, "/"); name = (n[1] == "BM_FileTTH") ? n[2] : n[1]; mbs = $6 / 1e6;
        speed[name] = mbs; label[name] = $8;
        printf "%-22s %8.0f MB/s  %s\n", name, mbs, $8;
    }
    END {
        if (!("calculateTTH" in speed) || !("rhash" in speed) || speed["rhash"] == 0) {
            print "benchmark failed"; exit 1;
        }
        if (label["calculateTTH"] != label["rhash"]) {
            print "TTH mismatch between calculateTTH and rhash"; exit 1;
        }
        printf "calculateTTH / rhash   %8.2f\n", speed["calculateTTH"] / speed["rhash"];
    }'
