#!/usr/bin/env bash
# Fails when an include crosses the layers of the library:
#  - the library (core, link, wired, ble, radio, platform, include) never
#    includes the bench (sim/): it cannot tell the bench from real hardware;
#  - platform/ includes only platform/;
#  - the base files of core/ include only core/, platform/ and the public
#    header; only the manager, the discovery files, the hot-plug listener and
#    the exports include device folders;
#  - link/ (the transports) includes only core/, platform/ and link/;
#  - wired/, ble/ and radio/ never include each other's folders (radio/ builds
#    on ble/; ble/bgapi and ble/laird include ble/ but not each other), and
#    reach the manager only through core/device_removal.h.
set -euo pipefail
cd "$(dirname "$0")/.."

status=0
violation() {
  echo "wrong include: $1: $2 ($3)"
  status=1
}

# Prints "file:line:target" for every quoted include under the given folders.
includes() {
  grep -rnoE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^"]+"' "$@" 2>/dev/null |
    sed -E 's/^([^:]+):([0-9]+):.*"([^"]+)"$/\1:\2:\3/' || true
}

manager_side() {
  case "$1" in
    core/manager.*|core/*discovery*|core/hotplug.cpp|core/exports.cpp|core/hub_exports.cpp) return 0 ;;
  esac
  return 1
}

while IFS=: read -r file line target; do
  [ -n "$file" ] || continue
  where="$file:$line"
  case "$target" in
    sim/*) violation "$where" "$target" "the library never includes the bench" ;;
  esac
  case "$file" in
    platform/*)
      case "$target" in platform/*) ;; *) violation "$where" "$target" "platform/ includes only platform/" ;; esac ;;
    include/*)
      case "$target" in qxcomm/*) ;; *) violation "$where" "$target" "the public header stands alone" ;; esac ;;
    core/*)
      if ! manager_side "$file"; then
        case "$target" in
          core/*|platform/*|qxcomm/*) ;;
          *) violation "$where" "$target" "core base files include only core/ and platform/" ;;
        esac
      fi ;;
    link/*)
      case "$target" in
        core/manager.h|core/export_checks.h) violation "$where" "$target" "links do not reach the manager" ;;
        core/*|platform/*|link/*) ;;
        *) violation "$where" "$target" "link/ includes only core/, platform/ and link/" ;;
      esac ;;
    wired/*|ble/*|radio/*)
      case "$target" in
        core/manager.h|core/export_checks.h)
          violation "$where" "$target" "devices reach the manager through core/device_removal.h" ;;
      esac
      case "$file:$target" in
        wired/*:ble/*|wired/*:radio/*) violation "$where" "$target" "wired/ does not include other device folders" ;;
        ble/*:wired/*|ble/*:radio/*) violation "$where" "$target" "ble/ does not include other device folders" ;;
        radio/*:wired/*) violation "$where" "$target" "radio/ does not include wired/" ;;
        ble/bgapi/*:ble/laird/*|ble/laird/*:ble/bgapi/*)
          violation "$where" "$target" "the two dongle drivers do not include each other" ;;
      esac ;;
  esac
done < <(includes core link wired ble radio platform include)

if [ "$status" -eq 0 ]; then echo "includes: the layers hold"; fi
exit $status
