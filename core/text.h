// Conversions between bytes, hexadecimal text and the BSTRs of the exported
// interface. Texts are narrow byte strings throughout the library.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/wintypes.h"

namespace qx {

// Two upper-case hex digits per byte, in order.
std::string ToHex(const std::string& bytes);

// A Bluetooth address held least significant byte first, as 12 hex digits,
// most significant first.
std::string MacToString(const std::array<std::uint8_t, 6>& address);

// The text without its zero bytes.
std::string RemoveNullChars(std::string text);

// A new BSTR with one unit per byte. Bytes widen by sign extension, so
// 0x80-0xFF become U+FF80-U+FFFF; hosts rely on taking the low byte back.
BSTR StringToBstr(const std::string& text);

// One byte per unit, the low 8 bits, over the BSTR's stored length; a null
// BSTR gives "".
std::string BstrToString(BSTR text);

// Removes trailing blank, tab, LF, CR, FF and VT.
std::string TrimRight(std::string text);

}  // namespace qx
