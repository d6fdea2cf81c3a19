#!/usr/bin/env bash
# Installs what is missing, builds and runs every test (the README's test command).
# Order by value: the plain run of all tests, then the engine tests under ASan+UBSan,
# then the threaded tests under TSan. Every test runs in a loopback-only network namespace.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/deps.sh

ctest_in_netns() {
    local dir=$1; shift
    bash scripts/netns.sh ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" "$@"
}

echo "== build and test (all)"
QUARN_WERROR_FLAG=-DQUARN_WERROR=${QUARN_WERROR:-ON}
bash scripts/build.sh build/ci "$QUARN_WERROR_FLAG"
ctest_in_netns build/ci

if [[ "${QUARN_SKIP_SANITIZERS:-}" != 1 ]]; then
    echo "== build and test (ASan + UBSan, engine tests)"
    QUARN_BUILD_TYPE=Debug bash scripts/build.sh build/asan -DQUARN_SANITIZE=address -DQUARN_BUILD_GUI=OFF
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest_in_netns build/asan -L engine

    echo "== build and test (TSan, threaded tests)"
    QUARN_BUILD_TYPE=Debug bash scripts/build.sh build/tsan -DQUARN_SANITIZE=thread -DQUARN_BUILD_GUI=OFF
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest_in_netns build/tsan -L threads

    echo "== fuzz the parsers of outside input (bounded)"
    bash scripts/fuzz.sh "${QUARN_FUZZ_SECONDS:-15}"
fi
echo "== all tests passed"
