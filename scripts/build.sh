#!/usr/bin/env bash
# build.sh <kind> [target...]: configures and builds one flavour into build/<kind>,
# all of it or only the targets named (and what they need).
# Kinds: plain, asan (AddressSanitizer + UndefinedBehaviorSanitizer), tsan (ThreadSanitizer).
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-plain}
shift || true
case "$kind" in
  plain) sanitize="" ;;
  asan) sanitize="address" ;;
  tsan) sanitize="thread" ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac

cmake -S . -B "build/$kind" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_SANITIZE="$sanitize" >/dev/null
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build "build/$kind" -j "$(nproc)" "${targets[@]}"
