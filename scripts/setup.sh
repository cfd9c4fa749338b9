#!/usr/bin/env bash
# Sets up a fresh machine for the module (the build's packages only: the test peers
# come with scripts/test.sh) and builds the release tree.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSALY_TESTS=OFF \
      -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build build/release -j "${JOBS:-$(nproc)}"
echo "built build/release"
# The demo: the bundled test server, a few statements through the module, the rows.
/usr/bin/python3 scripts/demo.py
