#!/usr/bin/env bash
# The core's C++ tests and the Python suite against the strict build of our
# client library (src/solclient/strict.hpp) in STRICT_BUILD, under ASan and
# UBSan, once for each field that getStringPtr may return of two under one
# name (make test-strict builds it, then runs this):
#   first: creating a second user-property map is refused;
#   last:  it replaces the map with an empty one, a walk of it meets its
#          fields in reverse, and the reporting freedoms are taken (sub-codes
#          numbered otherwise, more room a container, Latin-1 text, an error
#          record cleared by every success).
# Tests of our library's own choices skip themselves there, each with its
# reason. The two modes are independent processes, each mostly one thread:
# they run side by side, each into a log of its own, printed in order when
# both are done. Any failure fails the run.
set -uo pipefail
cd "$(dirname "$0")/.."

BUILD=$(realpath "${STRICT_BUILD:-build/strict}")
PYTHON=${PYTHON:-.venv/bin/python}
PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
LOGS="$BUILD/logs"
mkdir -p "$LOGS"

# One mode: its settings, then its C++ units and its Python run; the status
# of the mode is the last line of its log.
run_mode() {
    local mode=$1 log="$LOGS/$1.log" settings=()
    if [ "$mode" = first ]; then
        settings=(SOLCLIENT_STRICT_MAP_CREATION=refuse SOLCLIENT_STRICT_FIELD_ORDER=added)
    else
        settings=(SOLCLIENT_STRICT_MAP_CREATION=replace SOLCLIENT_STRICT_FIELD_ORDER=reversed
                  SOLCLIENT_STRICT_SUBCODE=4 SOLCLIENT_STRICT_CONTAINER_OVERHEAD=8192
                  SOLCLIENT_STRICT_TEXT=latin1 SOLCLIENT_STRICT_CLEAR_ERRORS=1)
    fi
    settings+=(SOLCLIENT_STRICT_DUPLICATES="$mode" UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
    local failed=""
    {
        echo "== strict library, duplicates $mode (${settings[*]}): C++ units"
        # Each test program once, whole: under ASan a process start costs
        # more than most tests, and ctest would start one a test.
        local program
        for program in "$BUILD"/tests/test_*; do
            [ -f "$program" ] && [ -x "$program" ] || continue
            ( cd "$BUILD/tests" && env "${settings[@]}" GTEST_BRIEF=1 "$program" ) \
                || failed="$failed $(basename "$program")"
        done
        echo "== strict library, duplicates $mode: Python tests"
        # A 64 MiB stack: ASan's frames are several times the usual ones, and
        # Python allows 10,000 levels of C recursion.
        ( ulimit -s 65536 && env "${settings[@]}" LD_PRELOAD="$PRELOAD" \
            ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 PYTHONPATH="$BUILD/python" \
            "$PYTHON" -m pytest -q -p no:cacheprovider ) || failed="$failed Python"
        echo "${failed:-passed}"
    } >"$log" 2>&1
}

run_mode first &
first=$!
run_mode last &
last=$!
wait "$first" "$last"

failed=""
for mode in first last; do
    cat "$LOGS/$mode.log"
    status=$(tail -n 1 "$LOGS/$mode.log")
    [ "$status" = passed ] || failed="$failed $mode:$status"
done
if [ -n "$failed" ]; then echo "== test-strict failed:$failed"; exit 1; fi
echo "== test-strict passed in both modes"
