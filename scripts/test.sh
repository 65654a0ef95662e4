#!/usr/bin/env bash
# Builds everything and runs every test. The stages after the main suite each
# live in scripts/ci/.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVAN_WERROR=ON
cmake --build build -j "$jobs"
# Namespace tests must run here, not be skipped.
ORVAN_REQUIRE_NETNS=1 ctest --test-dir build -j "$((jobs * 2))" --output-on-failure --timeout 300

for stage in windows sanitize fuzz bench-smoke; do
  if [ -f "scripts/ci/$stage.sh" ]; then
    echo "== stage: $stage"
    bash "scripts/ci/$stage.sh"
  fi
done
echo "all test stages passed"
