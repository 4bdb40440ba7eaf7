#!/usr/bin/env bash
# Builds and runs the benchmark programs against the bench (about 20 s).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh plain
exec build/plain/benchmarks/qx_wired_benchmark "$@"
