#!/usr/bin/env bash
# Runs every test: the format and layering checks, the C++ unit tests (Debug,
# AddressSanitizer + UBSan, warnings as errors) through CTest, the Python suites (the
# TDS test server against independent clients, and the module's own suite), the thread
# tests under ThreadSanitizer beside them, with the fuzz targets' seed replays and short
# runs behind them, and the install test, which builds behind everything from the start.
# Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc)}
PY=/usr/bin/python3

# Each step's wall time and the processor time of the run so far (of the commands it
# waited for), so a slow run shows where it went and whether it waited or worked; the
# whole table is printed again at the end of every run, a failed one included (its
# last row is the step that failed). Each step's line and row also give the size of
# build/ and the space left on its disk as the step ends: a full disk once failed a
# run halfway through its build, and the table shows which step grew the trees.
echo "disk at the start:"
df -h .
T0=$SECONDS
TICKS=$(getconf CLK_TCK)
STEP_NAMES=()
STEP_WALL=()
STEP_CPU=()
STEP_DISK=()
STEP_CURRENT="deps"
LAST_WALL=0
LAST_CPU=0
processor_now() {
  local stat
  read -r -a stat </proc/$$/stat
  # Fields 16 and 17 of the shell's stat: the user and system time of its children.
  echo $(((stat[15] + stat[16]) / TICKS))
}
# The size of build/ in MB and the space left on the disk, as "N MB, F free".
disk_now() {
  local used=0
  if [ -d build ]; then
    used=$(du -sm build 2>/dev/null | cut -f1)
  fi
  echo "$used MB, $(df -h . | awk 'NR == 2 { print $4 }') free"
}
step_done() {
  local now cpu disk
  now=$((SECONDS - T0))
  cpu=$(processor_now)
  disk=$(disk_now)
  STEP_NAMES+=("$1")
  STEP_WALL+=($((now - LAST_WALL)))
  STEP_CPU+=($((cpu - LAST_CPU)))
  STEP_DISK+=("$disk")
  LAST_WALL=$now
  LAST_CPU=$cpu
  STEP_CURRENT=${2:-}
  echo "step: $1 done at $now s (processor $cpu s; build/ $disk)"
}
print_steps() {
  local i now cpu
  now=$((SECONDS - T0))
  cpu=$(processor_now)
  echo
  echo "| step | wall s | processor s | build/ at its end |"
  echo "|---|---:|---:|---|"
  for i in "${!STEP_NAMES[@]}"; do
    echo "| ${STEP_NAMES[$i]} | ${STEP_WALL[$i]} | ${STEP_CPU[$i]} | ${STEP_DISK[$i]} |"
  done
  if [ -n "$STEP_CURRENT" ]; then
    echo "| ${STEP_CURRENT} (failed) | $((now - LAST_WALL)) | $((cpu - LAST_CPU)) | $(disk_now) |"
  fi
  echo "| total | $now | $cpu | |"
}
# Work that runs beside the steps (the install test, the thread-test build, the fuzz
# runs): each in its own session, so that an early stop ends everything under it, and
# at the lowest priority, so that the steps in front (whose tests wait on servers,
# peers and time-outs) always get the processors first and the work behind takes only
# what they leave idle: two processors are otherwise idle for a third of a run.
declare -A BG_PID=()
declare -A BG_LOG=()
start_behind() {
  start_behind_at 19 "$@"
}
# The same at the priority given (0 to 19): work behind that a later step waits for
# goes in front of the work behind that only the end of the run waits for.
start_behind_at() {
  local level=$1 name=$2 log=$3
  shift 3
  # A new session is scheduled as a group of its own (Linux's autogroups share the
  # processors between groups first): the group is lowered as well, or the work behind
  # would take an even share from the step in front whatever its own priority.
  setsid bash -c 'echo "$0" >/proc/self/autogroup 2>/dev/null || true; exec nice -n "$0" "$@"' "$level" "$@" \
    >"$log" 2>&1 &
  BG_PID[$name]=$!
  BG_LOG[$name]=$log
}
# Work that runs beside a step at the same priority (tests that mostly wait on servers
# and peers, each with its own free ports): in its own session too, so that an early
# stop ends it.
start_beside() {
  local name=$1 log=$2
  shift 2
  setsid "$@" >"$log" 2>&1 &
  BG_PID[$name]=$!
  BG_LOG[$name]=$log
}
# Waits for the work named, shows its log and fails the run with its status.
# Further arguments are exit statuses that are no failure (pytest's 5: no tests).
wait_behind() {
  local name=$1 rc=0 ok
  shift
  # What the run now waits for goes in front of the rest still behind (as root; else
  # it stays where it is).
  { echo 0 >"/proc/${BG_PID[$name]}/autogroup"; } 2>/dev/null || true
  renice -n 0 -g "${BG_PID[$name]}" >/dev/null 2>&1 || true
  wait "${BG_PID[$name]}" || rc=$?
  unset "BG_PID[$name]"
  cat "${BG_LOG[$name]}"
  for ok in "$@"; do
    [ "$rc" -eq "$ok" ] && rc=0
  done
  if [ "$rc" -ne 0 ]; then
    echo "$name failed ($rc)"
    exit "$rc"
  fi
}
# The install test's copy of the tree and its build live here, not in the system's
# temporary folder, so that they count in build/'s size and go when the test is done.
INSTALL_TMP=build/install-tmp
on_exit() {
  local rc=$? name
  for name in "${!BG_PID[@]}"; do
    kill -- "-${BG_PID[$name]}" 2>/dev/null || true
    echo "--- $name (stopped) ---"
    tail -n 200 "${BG_LOG[$name]}" 2>/dev/null || true
  done
  print_steps
  exit "$rc"
}
trap on_exit EXIT

# The test tools and peers too (their packaged services are kept from starting).
bash scripts/deps.sh --tests
step_done deps "format and layers"

# Every C++ file as the repository's .clang-format writes it.
git ls-files -z -- '*.cpp' '*.h' | xargs -0 -r clang-format --dry-run --Werror
# The include graph follows the library graph; the runtime floor stands alone.
"$PY" scripts/check_layers.py
step_done "format and layers" "sanitizer build"

# Every library, test and benchmark source compiles alone, as a plain (unbatched)
# `cmake -S . -B build` compiles it (the tests are on by default, and the benchmark
# tree builds them too): in the batched trees below a source that forgot a header
# compiles when an earlier source of its batch included it. A syntax check of each
# source (no code generated) runs behind the rest, over a tree configured without
# batches, with the tests and the benchmarks.
mkdir -p build
env CC=clang CXX=clang++ cmake -S . -B build/standalone -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DTESSALY_BENCH=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DPython3_EXECUTABLE=$PY >/dev/null
start_behind "standalone compile" build/standalone.log "$PY" scripts/check_standalone.py build/standalone "$JOBS"

# The install test (a whole build through pip, in a plain interpreter) runs behind the
# rest from the start. The module is built unoptimised (CMake's build type None: no
# flags of its own): the test checks the install and the installed module's work, and
# an optimising compile of every library takes about two thirds more processor time for
# nothing it checks. Clang builds it, as it builds the other trees here: its
# unoptimised build takes about 40% less processor time than GCC's (285 s against 473 s
# on two processors); TESSALY_CI_CLANG=0 keeps GCC, the compiler of a plain pip
# install and of the development trees. Its log is shown at the end, or as soon as the
# run stops early.
mkdir -p build
# Its libraries are compiled in batches of 40 sources, as the trees below compile
# theirs: about a fifth less processor time than pip's default of 12 for an
# unoptimised build.
INSTALL_ENV=(TESSALY_UNITY_BATCH=40)
if [ "${TESSALY_CI_CLANG:-1}" = 1 ]; then
  INSTALL_ENV+=(CC=clang CXX=clang++)
fi
start_behind "install test" build/install-test.log env "${INSTALL_ENV[@]}" CMAKE_BUILD_PARALLEL_LEVEL="$JOBS" \
  TESSALY_BUILD_TYPE=None "$PY" -m pytest -q -rs -p no:cacheprovider --basetemp="$ROOT/$INSTALL_TMP" tests/python/test_install.py

# The libraries and the test programs are compiled in batches (unity build, as pip's
# build does for the libraries): a fraction of the processor time of one compile per
# source. The libraries' batches hold up to 40 sources (pip's default: 12), which
# takes about a twelfth off the thread-test build; the test programs' stay at 8, the
# most their file-local names allow without renames. Debug information is line tables
# only: enough for the sanitizers' reports and a backtrace, at about a quarter less
# compile time than full information.
# The programs are linked by lld (deps.sh), which takes a fraction of the default
# linker's time over the sanitizers' large static libraries.
#
# The sanitizer and thread-test trees are built by Clang (TESSALY_CI_CLANG=0: by
# GCC instead), unoptimised: Clang compiles a sanitized batch at -O0 in about half the
# time GCC takes, while -O1 costs half again on the libraries and twice on the test
# sources, more than the tests would win back. Each library, test program and side of
# the fuzz program gets a precompiled header of the headers its sources share, which
# takes a fifth off the whole build (root CMakeLists.txt, TESSALY_PCH). The Clang tree
# builds the fuzz targets too, over the same libraries (which carry libFuzzer's edge
# counters but not its comparison hooks: see the root CMakeLists.txt), so the
# libraries are compiled once for both; with GCC the fuzz targets get a Clang tree of
# their own. The module's suite preloads Clang's runtime.
CLANG_TREES=${TESSALY_CI_CLANG:-1}

# Drops the build products of a tree that no later step uses: objects, static
# libraries, precompiled headers and the linked programs (the sanitizer trees' programs
# are the bulk of them: about 2.2 GB of a 3.6 GB tree). Logs, fuzz artifacts and the
# paths named after the tree stay. Only a step that passed calls it, so a red run
# leaves its tree whole for a look.
drop_build_products() {
  local tree=$1 keep
  shift
  local prune=()
  for keep in "$@"; do
    prune+=(-path "$tree/$keep" -prune -o)
  done
  find "$tree" "${prune[@]}" -type f \( -name '*.o' -o -name '*.a' -o -name '*.pch' -o -name '*.gch' \
      -o -name '*.so' -o \( -perm -u+x ! -name '*.sh' ! -name '*.py' \) \) -print0 | xargs -0 -r rm -f
}
BUILD=build/asan
CI_FLAGS=(-DTESSALY_UNITY=ON -DTESSALY_UNITY_BATCH=40 -DTESSALY_TEST_UNITY=ON -DCMAKE_CXX_FLAGS_DEBUG=-g1
          -DCMAKE_C_FLAGS_DEBUG=-g1 -DTESSALY_LINKER=lld)
TREE_ENV=()
FUZZ_FLAGS=()
FUZZ_BUILD=build/fuzz
ASAN_RUNTIME=$(gcc -print-file-name=libasan.so)
if [ "$CLANG_TREES" = 1 ]; then
  CI_FLAGS=(-DTESSALY_UNITY=ON -DTESSALY_UNITY_BATCH=40 -DTESSALY_TEST_UNITY=ON -DTESSALY_PCH=ON
            -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 -DTESSALY_LINKER=lld)
  FUZZ_FLAGS=(-DTESSALY_FUZZ=ON)
  FUZZ_BUILD=$BUILD
  TREE_ENV=(CC=clang CXX=clang++)
  ASAN_RUNTIME=$(clang -print-file-name=libclang_rt.asan-x86_64.so)
fi
env "${TREE_ENV[@]}" cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSALY_SANITIZE=ON \
    -DTESSALY_WERROR=ON "${CI_FLAGS[@]}" "${FUZZ_FLAGS[@]}" -DPython3_EXECUTABLE=$PY >/dev/null
cmake --build "$BUILD" -j "$JOBS"
# The tests run the linked programs only: the objects and libraries (1.6 GB of the
# GCC tree) go before they start, while the install test may still be building.
find "$BUILD" -type f \( -name '*.o' -o -name '*.a' -o -name '*.pch' -o -name '*.gch' \) -print0 \
  | xargs -0 -r rm -f
step_done "sanitizer build" "C++ tests"

# The thread tests' tree (ThreadSanitizer; one program, see tests/CMakeLists.txt) is
# built behind the C++ tests, ahead of the rest behind them (the install test and the
# syntax check): its program runs beside the module suite, as soon as it is linked,
# at the steps' own priority (as root; else where it is). Its tests run twice, in two
# halves side by side (GoogleTest's shards: no test runs beside itself): one after
# another they mostly waited on their servers and peers, and were the last six minutes
# of a two-processor run.
TSAN_BUILD=build/tsan
start_behind_at 10 "thread tests" build/thread-tests.log env "${TREE_ENV[@]}" bash -c '
  set -e
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSALY_TSAN=ON -DTESSALY_WERROR=ON "${@:4}" \
      -DPython3_EXECUTABLE="$2" >/dev/null
  cmake --build "$1" -j "$3" --target tests_tsan
  { echo 0 >/proc/self/autogroup; } 2>/dev/null || true
  renice -n 0 -p $$ >/dev/null 2>&1 || true
  echo "thread tests: the program starts, in two shards"
  pids=()
  for shard in 0 1; do
    GTEST_TOTAL_SHARDS=2 GTEST_SHARD_INDEX=$shard TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
      "$1"/tests/tests_tsan --gtest_brief=1 --gtest_repeat=2 >"$1/shard-$shard.log" 2>&1 &
    pids+=($!)
  done
  rc=0
  for shard in 0 1; do
    status=0
    wait "${pids[$shard]}" || status=$?
    echo "--- thread tests, shard $shard of 2 (exit $status) ---"
    cat "$1/shard-$shard.log"
    [ "$status" -eq 0 ] || rc=$status
  done
  exit "$rc"
  ' _ "$TSAN_BUILD" "$PY" "$JOBS" "${CI_FLAGS[@]}"

# The Python suites start many interpreters (every test server, peer and worker): with
# byte code caching off, as some environments set it, each of them compiled the same
# modules again (about a fifth of the server suites' time). The C++ test programs clear
# it for the servers they start.
unset PYTHONDONTWRITEBYTECODE

# The test files run side by side (pytest-xdist) where it is installed: most of their
# time is spent waiting on servers and peers. Each file runs whole on one worker, so
# its tests keep their order and its module-wide fixtures are made once.
PYTEST_PARALLEL=()
if "$PY" -c "import xdist" 2>/dev/null; then
  PYTEST_PARALLEL=(-n "$JOBS" --dist loadfile)
fi
# pytest exits 5 when a folder holds no tests yet; that is not a failure.
run_pytest() {
  local rc=0
  # -rs: every skipped test's reason in the summary, so a green run shows what it left out.
  "$PY" -m pytest -q -rs -p no:cacheprovider "${PYTEST_PARALLEL[@]}" "$@" || rc=$?
  if [ "$rc" -ne 0 ] && [ "$rc" -ne 5 ]; then
    exit "$rc"
  fi
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Two more tests than processors: the TDS program spends much of its time waiting on
# its test servers, and the processors would idle through those waits.
ctest --test-dir "$BUILD" --output-on-failure -j "$((JOBS + 2))" --timeout 3600
# CTest shows a program that skipped tests as "Passed": the programs print each skip
# with its reason (tests/TestMain.cpp), gathered here from CTest's log of their output.
skips=$(grep -h -E '^\[  SKIPPED \] [^ ]+: ' "$BUILD/Testing/Temporary/LastTest.log" 2>/dev/null | sort -u || true)
echo "C++ tests skipped: $(printf '%s' "$skips" | grep -c . || true)"
[ -z "$skips" ] || printf '%s\n' "$skips"
# The module suite's oracle files drive the C++ test programs (tests_dataset,
# tests_mssql) with rows, patterns and statements whose results they check against
# sqlite3, re, sqlparse and Python's own sort. They run here, while those programs are
# still there, and without the module suite's preloaded sanitizer runtime (a Clang
# program carries its own and refuses a second). Once the programs are dropped below
# they would only be skipped, as they were in every run for a while unnoticed: none is
# allowed to skip here.
oracles=$(grep -l -E 'TESSALY_TESTS_[A-Z]+' tests/python/test_*.py || true)
if [ -n "$oracles" ]; then
  rc=0
  # shellcheck disable=SC2086
  TESSALY_TESTS_DATASET="$ROOT/$BUILD/tests/tests_dataset" TESSALY_TESTS_MSSQL="$ROOT/$BUILD/tests/tests_mssql" \
    "$PY" -m pytest -q -rs -p no:cacheprovider "${PYTEST_PARALLEL[@]}" $oracles >build/oracles.log 2>&1 || rc=$?
  cat build/oracles.log
  [ "$rc" -eq 0 ] || exit "$rc"
  if grep -q -E '^SKIPPED|[0-9]+ skipped' build/oracles.log; then
    echo "an oracle file skipped its tests: the C++ test programs it drives are missing"
    exit 1
  fi
fi
# Only the module (the module suite imports it) and the fuzz targets remain of use in
# this tree.
drop_build_products "$BUILD" python/tessaly.cpython-*.so fuzz
step_done "C++ tests" "module suite"

# The server suites, the module suite and the thread tests spend most of their time
# waiting on servers and peers (on two processors, the module suite used about three
# quarters of one, the thread tests half of one): they run side by side, which takes
# about ten minutes off a two-processor run. The thread tests started above.
servers=()
for suite in tests/servers/engine_tests tests/servers/tests; do
  [ -d "$suite" ] && servers+=("$suite")
done
if [ "${#servers[@]}" -gt 0 ]; then
  start_beside "server suites" build/server-suites.log bash -c '
    rc=0
    "$@" || rc=$?
    [ "$rc" -eq 5 ] && rc=0
    exit "$rc"' _ "$PY" -m pytest -q -rs -p no:cacheprovider "${PYTEST_PARALLEL[@]}" "${servers[@]}"
fi
# Every fuzz target replays its seeds under ASan, then fuzzes briefly (Clang, libFuzzer),
# behind the tests, which mostly wait: each run lasts a share of a fixed budget of
# seconds, so it takes what they leave idle. The Clang tree's targets were linked with
# the rest, and its objects are gone, so they are not built again.
if [ "$CLANG_TREES" = 1 ]; then
  start_behind fuzz build/fuzz.log env JOBS="$JOBS" FUZZ_BUILD="$FUZZ_BUILD" FUZZ_PREBUILT=1 bash scripts/fuzz.sh
else
  start_behind fuzz build/fuzz.log env JOBS="$JOBS" FUZZ_BUILD="$FUZZ_BUILD" bash scripts/fuzz.sh
fi

# A peer driver pulls in cffi and the cryptography bindings, whose allocations
# outlive the interpreter: the module's test files that use one run with leak checks
# off, every other file with them on. (Found before the sanitizer runtime is
# preloaded, which every program of the subshell below would carry.)
peers=$(grep -l -E '(import |importorskip\(")(pytds|pymssql|pyodbc)' tests/python/test_*.py || true)
ignored=(--ignore=tests/python/test_install.py)
for f in $oracles; do ignored+=(--ignore="$f"); done
for f in $peers; do ignored+=(--ignore="$f"); done

# The module's suite imports the sanitizer build of the module: the interpreter is
# not instrumented, so the sanitizer runtime (with the C++ runtime, whose exceptions
# it intercepts) is preloaded, and Python objects are allocated with malloc so that
# use-after-free and leaks of them are seen too.
(
  export TESSALY_MODULE_DIR="$ROOT/$BUILD/python"
  export LD_PRELOAD="$ASAN_RUNTIME $(gcc -print-file-name=libstdc++.so)"
  export PYTHONMALLOC=malloc
  run_pytest tests/python "${ignored[@]}"
  if [ -n "$peers" ]; then
    # shellcheck disable=SC2086
    ASAN_OPTIONS="${ASAN_OPTIONS/detect_leaks=1/detect_leaks=0}" run_pytest $peers
  fi
)
step_done "module suite" "server suites"

if [ "${#servers[@]}" -gt 0 ]; then
  wait_behind "server suites"
fi
step_done "server suites" "thread tests"

wait_behind "thread tests"
drop_build_products "$TSAN_BUILD"
step_done "thread tests" fuzz

wait_behind fuzz
drop_build_products "$FUZZ_BUILD" python/tessaly.cpython-*.so
step_done fuzz "standalone compile"

wait_behind "standalone compile"
rm -rf build/standalone
step_done "standalone compile" "install test"

wait_behind "install test" 5
rm -rf "$INSTALL_TMP"
step_done "install test"
echo "all tests passed"
