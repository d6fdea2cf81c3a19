#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang in build/fuzz (ASan + UBSan, the
# engine core instrumented for coverage) and runs each for a bounded time inside the
# loopback-only network namespace:
#   scripts/fuzz.sh [seconds per target (default 20)] [target names (default: all)]
# A target's seeds come from tests/fuzz/corpus/<name>/, its dictionary from
# tests/fuzz/<name>.dict; what a run learns stays in build/fuzz/corpus/<name>/. Each target
# runs in a scratch folder of its own (build/fuzz/work/<name>/), where relative paths in
# the stored files it reads land.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-20}
shift || true
dir=build/fuzz

bash scripts/deps.sh

# clang stops constant evaluation far earlier than g++; the Tiger S-boxes are made at
# compile time.
CC=clang CXX=clang++ QUARN_BUILD_TYPE=RelWithDebInfo QUARN_TARGETS=fuzzers \
    bash scripts/build.sh "$dir" -DQUARN_SANITIZE=address -DQUARN_BUILD_GUI=OFF \
    -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link \
    "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -fconstexpr-steps=100000000"

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
    for file in tests/fuzz/*Fuzz.cpp; do
        targets+=("$(basename "$file" .cpp)")
    done
fi

for name in "${targets[@]}"; do
    echo "== fuzz $name for ${seconds}s"
    corpus=$root/$dir/corpus/$name
    work=$root/$dir/work/$name
    rm -rf "$work"
    mkdir -p "$corpus" "$root/$dir/crashes" "$work"
    # -close_fd_mask=1: the engine's log lines (standard output) would slow the runs down.
    args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -close_fd_mask=1
          -artifact_prefix="$root/$dir/crashes/$name-")
    [[ -f tests/fuzz/$name.dict ]] && args+=(-dict="$root/tests/fuzz/$name.dict")
    seeds=()
    [[ -d tests/fuzz/corpus/$name ]] && seeds+=("$root/tests/fuzz/corpus/$name")
    (cd "$work" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        bash "$root/scripts/netns.sh" "$root/$dir/tests/fuzz/$name" "${args[@]}" "$corpus" "${seeds[@]}")
done
echo "== fuzzing found nothing"
