#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang in build/fuzz (ASan + UBSan, the
# engine core instrumented for coverage) and runs each for a bounded time inside the
# loopback-only network namespace:
#   scripts/fuzz.sh [seconds per target (default 20)] [target names (default: all)]
# A target's seeds come from tests/fuzz/corpus/<name>/, its dictionary from
# tests/fuzz/<name>.dict; what a run learns stays in build/fuzz/corpus/<name>/, what it
# finds in build/fuzz/crashes/.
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

# The stored-file targets make the data files that the lists they read name, and the
# engine takes a relative name from the root folder: run as root, a target could make
# files anywhere. So each target runs in a scratch folder of its own, as "nobody" when
# started by root; only the scratch folder is writable to it. What it learns and any
# crash it finds are copied back into build/fuzz afterwards.
drop=()
if [[ $(id -u) -eq 0 ]]; then
    drop=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
fi
status=0
for name in "${targets[@]}"; do
    echo "== fuzz $name for ${seconds}s"
    corpus=$root/$dir/corpus/$name
    crashes=$root/$dir/crashes
    mkdir -p "$corpus" "$crashes"
    scratch=$(mktemp -d /tmp/quarn-fuzz-run.XXXXXX)
    mkdir -p "$scratch/work" "$scratch/corpus" "$scratch/crashes"
    cp "$root/$dir/tests/fuzz/$name" "$scratch/"
    cp -r "$corpus/." "$scratch/corpus/"
    # -close_fd_mask=1: the engine's log lines (standard output) would slow the runs down.
    args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -close_fd_mask=1
          -artifact_prefix="$scratch/crashes/$name-")
    if [[ -f tests/fuzz/$name.dict ]]; then
        cp "tests/fuzz/$name.dict" "$scratch/"
        args+=(-dict="$scratch/$name.dict")
    fi
    seeds=()
    if [[ -d tests/fuzz/corpus/$name ]]; then
        cp -r "tests/fuzz/corpus/$name" "$scratch/seeds"
        seeds+=("$scratch/seeds")
    fi
    chmod 755 "$scratch"
    [[ ${#drop[@]} -eq 0 ]] || chown -R nobody:nogroup "$scratch"
    set +e
    (cd "$scratch/work" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        bash "$root/scripts/netns.sh" "${drop[@]}" "$scratch/$name" "${args[@]}" "$scratch/corpus" "${seeds[@]}")
    status=$?
    set -e
    cp -r "$scratch/corpus/." "$corpus/"
    cp -r "$scratch/crashes/." "$crashes/"
    rm -rf "$scratch"
    if [[ $status -ne 0 ]]; then
        echo "== fuzz $name failed ($status); its input is in $crashes"
        exit "$status"
    fi
done
echo "== fuzzing found nothing"
