#!/usr/bin/env bash
# build.sh <kind>: configures and builds one flavour into build/<kind>.
# Kinds: plain, asan (AddressSanitizer + UndefinedBehaviorSanitizer), tsan (ThreadSanitizer).
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-plain}
case "$kind" in
  plain) sanitize="" ;;
  asan) sanitize="address" ;;
  tsan) sanitize="thread" ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac

cmake -S . -B "build/$kind" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_SANITIZE="$sanitize" >/dev/null
cmake --build "build/$kind" -j "$(nproc)"
