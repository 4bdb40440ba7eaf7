#!/bin/sh
# Runs qxhost (or any command) and checks its exit status and the lines of its
# output (standard output and standard error together). Each expectation is
# a whole line:
#   --expect LINE     must appear after the line the previous --expect matched
#   --somewhere LINE  must appear anywhere
#   --absent LINE     must not appear
#   --status N        the exit status (0 unless given)
#   --stdin FILE      the command's standard input (otherwise none)
#   --from FILE       more expectations, from the comments of a script:
#                     "#expect LINE", "#somewhere LINE", "#absent LINE",
#                     "#status N"
# Lines from different threads may interleave, so a script orders its
# expectations only where the run orders them.
#
# usage: check_run.sh [OPTIONS] -- COMMAND [ARG...]
set -u

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT INT TERM
expectations="$work/expectations"
output="$work/output"
: >"$expectations"
status=0
input=/dev/null

while [ $# -gt 0 ]; do
  case "$1" in
    --expect) printf 'o %s\n' "$2" >>"$expectations"; shift 2 ;;
    --somewhere) printf 's %s\n' "$2" >>"$expectations"; shift 2 ;;
    --absent) printf 'a %s\n' "$2" >>"$expectations"; shift 2 ;;
    --status) status=$2; shift 2 ;;
    --stdin) input=$2; shift 2 ;;
    --from)
      [ -r "$2" ] || { echo "check_run: cannot read $2"; exit 1; }
      sed -n -e 's/^#expect /o /p' -e 's/^#somewhere /s /p' -e 's/^#absent /a /p' "$2" \
        >>"$expectations"
      from_status=$(sed -n 's/^#status \([0-9][0-9]*\)$/\1/p' "$2" | tail -n 1)
      [ -n "$from_status" ] && status=$from_status
      shift 2 ;;
    --) shift; break ;;
    *) echo "check_run: unknown option $1"; exit 1 ;;
  esac
done
[ $# -gt 0 ] || { echo "check_run: no command"; exit 1; }

"$@" <"$input" >"$output" 2>&1
actual=$?

failed=0
if [ "$actual" != "$status" ]; then
  echo "check_run: exit status $actual, expected $status"
  failed=1
fi
awk -v expectations="$expectations" '
  BEGIN {
    n = 0
    while ((getline line < expectations) > 0) {
      kind[n] = substr(line, 1, 1)
      text[n] = substr(line, 3)
      n++
    }
  }
  { out[m++] = $0 }
  END {
    bad = 0
    next_line = 0
    for (i = 0; i < n; i++) {
      if (kind[i] == "o") {
        found = 0
        for (j = next_line; j < m; j++) {
          if (out[j] == text[i]) { found = 1; next_line = j + 1; break }
        }
        if (!found) {
          printf "check_run: missing (in order, after output line %d): %s\n", next_line, text[i]
          bad = 1
        }
      } else {
        found = 0
        for (j = 0; j < m; j++) if (out[j] == text[i]) { found = 1; break }
        if (kind[i] == "s" && !found) {
          printf "check_run: missing: %s\n", text[i]
          bad = 1
        }
        if (kind[i] == "a" && found) {
          printf "check_run: present but must not be: %s\n", text[i]
          bad = 1
        }
      }
    }
    exit bad
  }' "$output" || failed=1

if [ "$failed" -ne 0 ]; then
  echo "check_run: the output of $*:"
  cat "$output"
  exit 1
fi
exit 0
