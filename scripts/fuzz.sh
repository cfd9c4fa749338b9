#!/usr/bin/env bash
# Builds the fuzz targets under fuzz/ with Clang (libFuzzer, ASan + UBSan), replays
# every target's seed corpus, then gives each target a short fuzz run from a fixed
# random seed. Exits non-zero on any finding; the input that broke a target lands in
# build/fuzz/artifacts/.
#   FUZZ_RUNS   inputs per target in the fuzz run (default 20000; 0 replays only)
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
RUNS=${FUZZ_RUNS:-20000}
BUILD=build/fuzz

CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSALY_FUZZ=ON \
      -DTESSALY_TESTS=OFF -DTESSALY_WERROR=ON >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target fuzz_all

/usr/bin/python3 fuzz/make_corpus.py "$BUILD/corpus"
mkdir -p "$BUILD/artifacts"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for corpus in "$BUILD"/corpus/*/; do
  target=$(basename "$corpus")
  bin="$BUILD/fuzz/fuzz_$target"
  # Replay: every seed once, as files, so libFuzzer runs them and stops.
  find "$corpus" -type f -print0 | xargs -0 "$bin" -rss_limit_mb=2048 \
      -artifact_prefix="$BUILD/artifacts/$target-" >"$BUILD/$target.replay.log" 2>&1 \
      || { cat "$BUILD/$target.replay.log"; echo "fuzz: $target failed on a seed"; exit 1; }
  if [ "$RUNS" -gt 0 ]; then
    # A bounded run: fixed seed and count, new inputs kept apart from the seeds.
    work="$BUILD/work/$target"
    rm -rf "$work" && mkdir -p "$work"
    "$bin" -seed=1 -runs="$RUNS" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$BUILD/artifacts/$target-" "$work" "$corpus" >"$BUILD/$target.fuzz.log" 2>&1 \
      || { tail -40 "$BUILD/$target.fuzz.log"; echo "fuzz: $target failed"; exit 1; }
  fi
  echo "fuzz: $target ok"
done
