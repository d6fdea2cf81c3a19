#!/bin/sh
# The wrapper of the GUI tests, run on a stand-in program that ends with the statuses of a
# case in turn: a known hang (77) is run again once, and a second one fails.
# Usage: RerunAfterKnownHangTest.sh <wrapper>
wrapper=$1
box=$(mktemp -d) || exit 1
trap 'rm -rf "$box"' EXIT
# The stand-in: its nth run ends with the nth of $STATUSES.
cat >"$box/program" <<'PROGRAM'
#!/bin/sh
echo run >>"$RUNS"
set -- $STATUSES
shift $(($(wc -l <"$RUNS") - 1))
exit "$1"
PROGRAM
chmod +x "$box/program"

failed=0
# statuses of the program's runs | the wrapper's status | runs
while IFS='|' read -r statuses expected runs; do
    rm -f "$box/runs"
    RUNS="$box/runs" STATUSES="$statuses" sh "$wrapper" "$box/program" >"$box/output" 2>&1
    status=$?
    ran=$(wc -l <"$box/runs")
    if [ "$status" -ne "$expected" ] || [ "$ran" -ne "$runs" ]; then
        echo "FAIL: runs ending $statuses: status $status (expected $expected), $ran runs (expected $runs)"
        sed 's/^/  | /' "$box/output"
        failed=1
    fi
done <<'CASES'
0|0|1
1|1|1
77 0|0|2
77 1|1|2
77 77|1|2
CASES
exit $failed
