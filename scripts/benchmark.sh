#!/usr/bin/env bash
# Builds and runs the benchmark programs against the bench (a few minutes), one a
# device family and the hot-plug listener's: the wired instruments', the BGAPI
# dongle's, the AT module's, the COM-port devices', the computer radio's and the
# hot-plug listener's.
#   scripts/benchmark.sh                      all of them, every part
#   scripts/benchmark.sh wired a c dongle b   the programs named, each with the parts after it
set -euo pipefail
cd "$(dirname "$0")/.."

families=(wired dongle laird comport radio hotplug)
programs=()
declare -A parts=()
for word in "$@"; do
  if [[ " ${families[*]} " == *" $word "* ]]; then
    programs+=("$word")
    parts[$word]=""
  elif [ ${#programs[@]} -eq 0 ]; then
    echo "usage: $0 [$(IFS='|'; echo "${families[*]}") [PART...]]..." >&2
    exit 2
  else
    last=${programs[-1]}
    parts[$last]="${parts[$last]} $word"
  fi
done
[ ${#programs[@]} -gt 0 ] || programs=("${families[@]}")

scripts/setup.sh
scripts/build.sh plain
status=0
gap=""
for program in "${programs[@]}"; do
  printf '%s' "$gap"
  echo "=== $program"
  # shellcheck disable=SC2086 # the parts are words
  build/plain/benchmarks/qx_${program}_benchmark ${parts[$program]:-} || status=1
  gap=$'\n'
done
exit $status
