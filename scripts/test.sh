#!/usr/bin/env bash
# Checks the include layers, then builds and runs the whole test suite four
# ways: plain, with AddressSanitizer and UndefinedBehaviorSanitizer, with
# ThreadSanitizer, and as the Windows DLL with its Windows tests under Wine.
# Any failure or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

jobs=$(nproc)
status=0
echo "=== include layers"
if ! scripts/check_includes.sh; then
  status=1
fi
for kind in ${QX_TEST_KINDS:-plain asan tsan windows}; do
  echo "=== $kind build"
  scripts/build.sh "$kind"
  echo "=== $kind tests"
  if ! ctest --test-dir "build/$kind" -j "$jobs" --output-on-failure --timeout 300; then
    status=1
  fi
done
# The Windows tests leave Wine's server of their prefix running.
if [ -d build/windows/wineprefix ]; then
  WINEPREFIX="$PWD/build/windows/wineprefix" /usr/lib/wine/wineserver -k 2>/dev/null || true
fi
exit $status
