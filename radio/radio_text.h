// Small conversions of the computer radio's hub: runtime texts to the
// library's narrow text, addresses and GUIDs to the library's hex texts,
// characteristic properties to their indices, and the reading of a MAC text
// back into an address.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/wintypes.h"

namespace qx {

// Each UTF-16 unit cut to its low byte, up to the first zero unit; no other
// conversion. A null text gives "".
std::string WideToString(const WCHAR* text);
// The same over a counted text, zero units included.
std::string WideToString(const WCHAR* text, std::size_t units);

// A 48-bit Bluetooth address as 12 upper-case hex digits, most significant
// byte first, with leading zeros; bits above the 48 are not part of it.
std::string AddressToMac(std::uint64_t address);

// The GUID as 32 upper-case hex digits without braces or dashes: Data1,
// Data2, Data3, then the eight bytes of Data4 in their order.
std::string GuidToText(const GUID& guid);

// The index of every set bit of the property mask, ascending: Read 1,
// WriteWithoutResponse 2, Write 3, Notify 4, Indicate 5.
std::vector<std::uint32_t> PropertiesToList(std::uint16_t mask);
bool ContainsValue(const std::vector<std::uint32_t>& list, std::uint32_t value);

// Characters 5 to 8 of a UUID text read as a hex number (the 16-bit UUID of
// one on the Bluetooth base UUID); nothing for a text too short or without
// a hex digit there.
std::optional<std::uint16_t> Uuid16FromText(const std::string& text);

// A MAC text read as six two-digit hex fields, the first the most
// significant. Reads as the C library's scanner does: a field may be
// preceded by blanks and carry a sign, and text after the sixth is ignored.
// Nothing when fewer than six fields were read.
struct BondAddress {
  std::array<unsigned int, 6> fields{};
  std::uint64_t address = 0;
};
std::optional<BondAddress> ReadBondText(const std::string& mac);

}  // namespace qx
