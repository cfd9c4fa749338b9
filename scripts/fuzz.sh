#!/usr/bin/env bash
# Builds the fuzz targets under fuzz/ with Clang (libFuzzer, ASan + UBSan) and gives
# each target a short fuzz run from a fixed random seed, which first runs every seed
# of the target's corpus whole. The targets are one program, <build>/fuzz/tessaly_fuzz;
# <build>/fuzz/fuzz_<name>, a link to it, runs target <name> (as does the program with
# TESSALY_FUZZ_TARGET=<name>), and each target keeps a corpus, work folder, logs and
# artifacts of its own. Exits non-zero on any finding; the input that broke a
# target lands in <build>/artifacts/.
#   FUZZ_RUNS     inputs per target in the fuzz run, at the most (default 20000; 0
#                 replays the seeds only)
#   FUZZ_BUDGET   seconds of fuzzing shared out evenly among the targets (default 200):
#                 each target's run lasts its share at the most (at least 1 s), so the
#                 step's length stays put as targets are added; the slow targets
#                 (signature checks) stop on time, the quick ones on count
#   FUZZ_SECONDS  seconds per target's fuzz run, at the most, instead of a share of
#                 the budget
#   FUZZ_BUILD    the build tree (default build/fuzz, configured here); a tree that is
#                 already configured with TESSALY_FUZZ=ON (the test script's sanitizer
#                 tree) is used as it is, so its objects are not compiled twice
#   FUZZ_PREBUILT 1 takes the targets FUZZ_BUILD holds as they are, without building
#                 (the test script links them with the rest and then drops the objects)
#   JOBS          targets fuzzed at once and build jobs (default: processors)
#   TESSALY_UNITY OFF compiles the libraries one source at a time (default ON: in
#                 batches, a fraction of the processor time of a whole build)
# Debug information is line tables only, enough for a finding's stack. The program is
# linked by lld where it is installed: it links every library, and lld does that in
# about a quarter of the default linker's processor time.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
RUNS=${FUZZ_RUNS:-20000}
BUDGET=${FUZZ_BUDGET:-200}
BUILD=${FUZZ_BUILD:-build/fuzz}

if ! grep -q '^TESSALY_FUZZ:BOOL=ON' "$BUILD/CMakeCache.txt" 2>/dev/null; then
  LINKER=
  if command -v ld.lld >/dev/null 2>&1; then
    LINKER=lld
  fi
  CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSALY_FUZZ=ON \
        -DTESSALY_TESTS=OFF -DTESSALY_WERROR=ON -DTESSALY_UNITY=${TESSALY_UNITY:-ON} \
        -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 -DTESSALY_LINKER="$LINKER" >/dev/null
fi
if [ "${FUZZ_PREBUILT:-0}" != 1 ]; then
  cmake --build "$BUILD" -j "$JOBS" --target fuzz_all
fi

/usr/bin/python3 fuzz/make_corpus.py "$BUILD/corpus"
mkdir -p "$BUILD/artifacts"
TARGETS=$(find "$BUILD/corpus" -mindepth 1 -maxdepth 1 -type d | wc -l)
SECONDS_PER_TARGET=${FUZZ_SECONDS:-$((BUDGET / (TARGETS > 0 ? TARGETS : 1)))}
if [ "$SECONDS_PER_TARGET" -lt 1 ]; then
  SECONDS_PER_TARGET=1
fi
echo "fuzz: $TARGETS targets, $SECONDS_PER_TARGET s of fuzzing each at the most"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export BUILD RUNS SECONDS_PER_TARGET

# One target: every seed once, then the bounded run. Prints the target's log on failure.
fuzz_one() {
  local target=$1
  local corpus="$BUILD/corpus/$target" bin="$BUILD/fuzz/fuzz_$target"
  if [ "$RUNS" -eq 0 ]; then
    # Replay only: every seed once, as files, so libFuzzer runs them and stops.
    find "$corpus" -type f -print0 | xargs -0 "$bin" -rss_limit_mb=2048 \
        -artifact_prefix="$BUILD/artifacts/$target-" >"$BUILD/$target.replay.log" 2>&1 \
      || { cat "$BUILD/$target.replay.log"; echo "fuzz: $target failed on a seed"; return 1; }
    echo "fuzz: $target ok"
    return 0
  fi
  # A bounded run: fixed seed, count and time, new inputs kept apart from the seeds.
  # libFuzzer runs every seed before it mutates any (a seed that fails fails the run,
  # and the run outlasts its time until the last seed has run); no length limit is
  # given, so the seeds run whole and mutations grow to the longest seed (4096 bytes at
  # the least).
  local work="$BUILD/work/$target"
  rm -rf "$work" && mkdir -p "$work"
  "$bin" -seed=1 -runs="$RUNS" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 \
      -rss_limit_mb=2048 -artifact_prefix="$BUILD/artifacts/$target-" "$work" "$corpus" \
      >"$BUILD/$target.fuzz.log" 2>&1 \
    || { tail -40 "$BUILD/$target.fuzz.log"; echo "fuzz: $target failed"; return 1; }
  echo "fuzz: $target ok"
}
export -f fuzz_one

# The targets are independent: JOBS of them at once.
for corpus in "$BUILD"/corpus/*/; do basename "$corpus"; done \
  | xargs -P "$JOBS" -I{} bash -c 'fuzz_one "$1"' _ {}
