#!/usr/bin/env bash
# Sets up a fresh machine for the module (the build's packages only: the test peers
# come with scripts/test.sh) and builds the release tree.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
# The module alone, its libraries compiled in batches as pip's build compiles them (a
# fraction of the processor time of one compile per source): the tree's other targets
# (tests, fuzz targets, benchmarks) are off here, so nothing else is built.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSALY_TESTS=OFF \
      -DTESSALY_UNITY=ON -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build build/release -j "${JOBS:-$(nproc)}" --target tessaly
echo "built build/release"
# The demo: the bundled test server, a few statements through the module, the rows.
/usr/bin/python3 scripts/demo.py
