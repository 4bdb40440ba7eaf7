#!/usr/bin/env bash
# build.sh <kind> [target...]: configures and builds one flavour into build/<kind>,
# all of it or only the targets named (and what they need).
# Kinds: plain, asan (AddressSanitizer + UndefinedBehaviorSanitizer), tsan (ThreadSanitizer),
# windows (the Windows x64 DLL and its test programs, cross-built with mingw-w64).
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-plain}
shift || true
config=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
case "$kind" in
  plain) config+=(-DQX_SANITIZE=) ;;
  asan) config+=(-DQX_SANITIZE=address) ;;
  tsan) config+=(-DQX_SANITIZE=thread) ;;
  windows) config=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/windows-x64.cmake) ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac

cmake -S . -B "build/$kind" -G Ninja "${config[@]}" >/dev/null
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build "build/$kind" -j "$(nproc)" "${targets[@]}"
