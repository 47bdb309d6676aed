#!/usr/bin/env bash
# Coverage-guided fuzzing: builds the libFuzzer targets of tests/fuzz with
# clang, AddressSanitizer and UndefinedBehaviorSanitizer into build/fuzz and
# runs each for FUZZ_SECONDS (default 60) on a scratch copy of its seed corpus
# and its kept regression inputs. Fails when any target crashes, leaks, hangs
# or breaks one of its invariants; the input that did it is left in
# build/fuzz/work/<target>/ and named in the output.
#
#   FUZZ_SECONDS=900 FUZZ_TARGETS="json_body msgpack_body" scripts/fuzz.sh
#
# to_dict runs the module's code in an embedded interpreter: it is built
# against PYTHON (default .venv/bin/python) and finds orjson in its
# site-packages.
#
# FUZZ_BUILD names another build directory, for a long run that must not
# share binaries with builds made meanwhile.
set -euo pipefail
cd "$(dirname "$0")/.."

FUZZ_SECONDS=${FUZZ_SECONDS:-60}
FUZZ_TARGETS=${FUZZ_TARGETS:-"received_map json_body msgpack_body to_dict"}
BUILD=${FUZZ_BUILD:-build/fuzz}
CLANG_PACKAGES=(clang libclang-rt-14-dev)

log() { printf '[fuzz] %s\n' "$*"; }

# clang and its sanitizer and libFuzzer runtimes, installed only when missing.
missing=()
for pkg in "${CLANG_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
    as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
    log "apt-get install ${missing[*]}"
    as_root apt-get update -qq
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The project's interpreter: to_dict runs embedded in it, with its orjson.
PYTHON=${PYTHON:-.venv/bin/python}
SITE_PACKAGES=$("$PYTHON" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DENVELO_FUZZ=ON -DENVELO_BUILD_PYTHON=ON -DENVELO_BUILD_TESTS=OFF \
    -DPython_EXECUTABLE="$(realpath "$PYTHON")" -Dpybind11_DIR="$("$PYTHON" -m pybind11 --cmakedir)" >/dev/null
targets=()
for target in $FUZZ_TARGETS; do targets+=("fuzz_$target"); done
cmake --build "$BUILD" -j "${JOBS:-2}" --target "${targets[@]}"

# One target: its run, then its summary or, on failure, the end of its log
# and what it left; "failed" as the last line of its report when it failed.
fuzz_one() {
    local target=$1 work="$BUILD/work/$1"
    rm -rf "$work"
    mkdir -p "$work/corpus" "$work/artifacts"
    # libFuzzer adds what it finds to the first directory only: the scratch copy.
    cp tests/fuzz/corpus/"$target"/* "$work/corpus/"
    local inputs=("$work/corpus")
    if [ -d "tests/fuzz/regressions/$target" ]; then inputs+=("tests/fuzz/regressions/$target"); fi
    log "$target: ${FUZZ_SECONDS}s (log: $work/log)"
    # The embedded interpreter keeps caches across inputs: no leak checks there;
    # the conversions' diagnostic lines on standard output are dropped.
    local extra=() asan=${ASAN_OPTIONS:-}
    if [ "$target" = to_dict ]; then extra=(-detect_leaks=0 -close_fd_mask=1); asan="detect_leaks=0${asan:+:$asan}"; fi
    if ASAN_OPTIONS="$asan" PYTHONPATH="$SITE_PACKAGES" "$BUILD/fuzzers/fuzz_$target" -max_total_time="$FUZZ_SECONDS" -timeout=10 \
        -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1 -artifact_prefix="$work/artifacts/" "${extra[@]}" \
        "${inputs[@]}" >"$work/log" 2>&1; then
        grep -E '^#[0-9]+[[:space:]]+DONE' "$work/log" | tail -1 || true
        grep -E '^stat::number_of_executed_units' "$work/log" || true
    else
        log "$target FAILED:"
        tail -40 "$work/log"
        ls "$work/artifacts"
        echo failed
    fi
}

# JOBS targets at a time, each on a core of its own (libFuzzer runs one
# thread); their reports are printed in order once all have ended.
reports="$BUILD/work/reports"
rm -rf "$reports"
mkdir -p "$reports"
running=0
for target in $FUZZ_TARGETS; do
    if [ "$running" -ge "${JOBS:-2}" ]; then wait -n || true; running=$((running - 1)); fi
    fuzz_one "$target" >"$reports/$target" 2>&1 &
    running=$((running + 1))
done
wait

failed=()
for target in $FUZZ_TARGETS; do
    cat "$reports/$target"
    if [ "$(tail -n 1 "$reports/$target")" = failed ]; then failed+=("$target"); fi
done

if [ ${#failed[@]} -gt 0 ]; then
    log "failed: ${failed[*]}"
    exit 1
fi
log "all targets clean"
