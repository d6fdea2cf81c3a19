#!/usr/bin/env bash
# Installs what is missing, builds and runs every test (the README's test command).
# Order by value: the plain run of all tests, then the engine tests under ASan+UBSan,
# then a clang ASan+UBSan build (float-cast-overflow; the GUI bridge tests too), then the
# threaded tests under TSan, then the fuzzers. Every test runs in a loopback-only
# network namespace. Each stage runs even when an earlier one failed, so one failing test
# cannot hide the sanitizer and fuzz results; the script fails at the end naming each
# failed stage.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

ctest_in_netns() {
    local dir=$1; shift
    bash scripts/netns.sh ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" "$@"
}

# Line tables are all a failing test's stack trace needs: full debug information makes the
# build folders a fifth larger and every link slower.
lean_debug=(-DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)
lean_release=("-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")

# A full disk fails a build far from its cause: say it first.
free_kib=$(df --output=avail -k . | tail -1)
if (( free_kib < 12 * 1024 * 1024 )); then
    echo "== warning: $((free_kib / 1024 / 1024)) GiB free here; the five build folders take about 10 GiB"
fi

failed_stages=()
# Failed-test lists of an earlier run must not be reported as this run's.
rm -f build/*/Testing/Temporary/LastTestsFailed.log

# run_stage "<name>" <command...>: runs the command in a subshell with errexit on; a
# failure is remembered, not fatal.
run_stage() {
    local name=$1; shift
    echo "== $name"
    local status=0
    set +e
    (set -euo pipefail; "$@")
    status=$?
    set -e
    if [[ $status -ne 0 ]]; then
        echo "== FAILED ($status): $name"
        failed_stages+=("$name")
    fi
}

stage_all() {
    bash scripts/build.sh build/ci "-DQUARN_WERROR=${QUARN_WERROR:-ON}" "${lean_release[@]}"
    # The real hub of the interop tests, built once into the build folder (skipped while
    # its source is unchanged), so that no test waits for the compiler.
    mkdir -p build/ci/interop
    TMPDIR="$PWD/build/ci/interop" sh tests/interop/ptokax/ptokax.sh build >/dev/null
    ctest_in_netns build/ci
}

stage_asan() {
    QUARN_BUILD_TYPE=Debug bash scripts/build.sh build/asan -DQUARN_SANITIZE=address -DQUARN_BUILD_GUI=OFF "${lean_debug[@]}"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest_in_netns build/asan -L engine
}

# clang's UBSan also checks float-to-integer casts; the GUI code (page bridge, link
# service, updater, platform layers) runs under ASan here with its tests.
stage_clang_asan() {
    CC=clang CXX=clang++ QUARN_BUILD_TYPE=Debug bash scripts/build.sh build/clang-asan -DQUARN_SANITIZE=address \
        "-DCMAKE_CXX_FLAGS=-fconstexpr-steps=100000000" "${lean_debug[@]}"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest_in_netns build/clang-asan -L engine
    # Qt and QtWebKit keep caches to the end of the process: no leak check there. The
    # tests that load the plug-in into QtWebKit are left out: it opens plug-ins with
    # RTLD_DEEPBIND, which the sanitizer runtime refuses (the fake-browser plug-in tests
    # run above with the engine's).
    ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest_in_netns build/clang-asan -L gui -E 'PluginPage|PlayWhileDownloading|quarn_plugin_e2e|UpdaterChain'
}

stage_tsan() {
    QUARN_BUILD_TYPE=Debug bash scripts/build.sh build/tsan -DQUARN_SANITIZE=thread -DQUARN_BUILD_GUI=OFF "${lean_debug[@]}"
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest_in_netns build/tsan -L threads
}

stage_fuzz() {
    bash scripts/fuzz.sh "${QUARN_FUZZ_SECONDS:-15}"
}

run_stage "build and test (all)" stage_all
if [[ "${QUARN_SKIP_SANITIZERS:-}" != 1 ]]; then
    run_stage "build and test (ASan + UBSan, engine tests)" stage_asan
    run_stage "build and test (clang ASan + UBSan with float-cast-overflow, engine and GUI bridge tests)" stage_clang_asan
    run_stage "build and test (TSan, threaded tests)" stage_tsan
    run_stage "fuzz the parsers of outside input (bounded)" stage_fuzz
fi

# A skip passes: name each program that skipped tests, or ran once more after a known hang of
# a library, with what it said, so that a skip that became the rule is seen.
for dir in build/ci build/asan build/clang-asan build/tsan; do
    log=$dir/Testing/Temporary/LastTest.log
    [[ -s $log ]] || continue
    awk -v dir="$dir" '
        $0 ~ "^[0-9]+/[0-9]+ Test: " { name = $3; next }
        /^<end of output>$/ { name = ""; next }
        name != "" && /^SKIP   : / {
            if (!header++) print "== skipped in " dir ":"
            if (name != last) print "   " name
            last = name
            print "   | " substr($0, 1, 160)
        }' "$log"
done

if [[ ${#failed_stages[@]} -ne 0 ]]; then
    echo "== ${#failed_stages[@]} stage(s) failed:"
    printf '   - %s\n' "${failed_stages[@]}"
    # The failing tests' output is far up in the log: name them again here, at its end.
    for dir in build/ci build/asan build/clang-asan build/tsan; do
        log=$dir/Testing/Temporary/LastTestsFailed.log
        [[ -s $log ]] || continue
        echo "== failed tests in $dir:"
        sed 's/^/   /' "$log"
        # And what each said last (without the engine's debug lines), so that the end of
        # the log alone tells why.
        while IFS=: read -r _ name; do
            echo "== the end of $name's output:"
            awk -v name="$name" '
                $0 ~ "^[0-9]+/[0-9]+ Test: " && $3 == name { inside = 1; next }
                inside && /^<end of output>$/ { exit }
                inside' "$dir/Testing/Temporary/LastTest.log" | grep -v '^LOG_DEBUG' | tail -n 40 | sed 's/^/   | /'
        done <"$log"
    done
    exit 1
fi
echo "== all tests passed"
