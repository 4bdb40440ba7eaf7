/*
 * Reads an advertisement's flags as an advertising mode, through the leading decimal digits of
 * their hex text.
 */
#include "ble/adv_part.h"

#include <cstdint>
#include <limits>

#include "core/text.h"

namespace qx {

AdvMode GetDiscoverableModeFromFlags(const std::string& flagsData) {
  const std::string text = ToHex(flagsData);
  std::int64_t value = 0;
  std::size_t digits = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    // The limit is tested after each digit, so value stays below 2.2e10 and cannot overflow 64
    // bits, however long the text.
    value = value * 10 + (c - '0');
    ++digits;
    // A number past the signed 32-bit range is not a mode.
    if (value > std::numeric_limits<std::int32_t>::max()) return AdvMode::None;
  }
  if (digits == 0) return AdvMode::None;
  switch (value) {
    case 4:
      return AdvMode::NotDiscoverable;
    case 5:
      return AdvMode::LimitedDiscoverable;
    case 6:
      return AdvMode::GeneralDiscoverable;
    default:
      return AdvMode::None;
  }
}

}  // namespace qx
