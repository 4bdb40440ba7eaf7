#!/usr/bin/env bash
# The main job: builds the library and runs the demo host against the default bench.
# Extra arguments go to qxhost (for example --scale 20).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# Only what the demo needs: the library, the bench and qxhost.
scripts/build.sh plain qxhost
exec build/plain/qxhost "$@"
