#!/usr/bin/env bash
# CI stage: every benchmark, the cloud path and the Windows probe under Wine
# included, builds and runs once in a token pass. Only that they run without
# error is checked; no timing is.
set -euo pipefail
cd "$(dirname "$0")/../.."
timeout 600 bash scripts/bench.sh --smoke
