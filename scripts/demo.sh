#!/usr/bin/env bash
# The main job: builds the library and runs the demo host against the default bench.
# Extra arguments go to qxhost (for example --scale 20).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh plain
exec build/plain/qxhost "$@"
