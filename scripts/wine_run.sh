#!/usr/bin/env bash
# wine_run.sh PROGRAM [ARGS...]: runs a Windows program of the Windows build
# under Wine, headless, in a throwaway prefix under build/windows (made on
# first use). The Windows tests run through it. `wine_run.sh --prefix` makes
# the prefix ready and prints its folder, for helpers that put things in it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
export WINEPREFIX="${QX_WINEPREFIX:-$root/build/windows/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
# No browser or .NET runtime to offer; no window to show.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
unset DISPLAY
mkdir -p "$(dirname "$WINEPREFIX")"
(
  flock 9
  if [ ! -f "$WINEPREFIX/.qx-ready" ]; then
    "$wine" wineboot -i >/dev/null 2>&1
    wineserver=$(dirname "$wine")/wineserver
    [ -x "$wineserver" ] || wineserver=wineserver
    "$wineserver" -w || true
    touch "$WINEPREFIX/.qx-ready"
  fi
  # Windows without a display: the library's hidden hot-plug window needs a
  # window system, and the null one draws nothing.
  if [ ! -f "$WINEPREFIX/.qx-null-graphics" ]; then
    "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
    wineserver=$(dirname "$wine")/wineserver
    [ -x "$wineserver" ] || wineserver=wineserver
    "$wineserver" -w || true
    touch "$WINEPREFIX/.qx-null-graphics"
  fi
) 9>"$WINEPREFIX.lock"
if [ "${1:-}" = "--prefix" ]; then
  echo "$WINEPREFIX"
  exit 0
fi
exec "$wine" "$@"
