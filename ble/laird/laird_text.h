// The text helpers of the AT module's driver: lines and fields cut as a
// stream reader cuts them, values trimmed, hexadecimal text read as bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qx {

// The pieces between the delimiters, and one empty piece more when the text
// ends with the delimiter: "a\rb\r" gives a, b and "", "\r" two empty
// pieces, "" none.
std::vector<std::string> Split(std::string_view text, char delimiter);

// Removes the characters of `set` from the end, then from the start.
void Trim(std::string& text, std::string_view set);
// Tab, LF, VT, FF, CR and blank.
inline constexpr std::string_view kTrimSet = "\t\n\v\f\r ";

// Two characters at a time (one at the end of an odd text), read as base-16
// numbers, the low byte of each kept: "41F" gives 0x41 0x0F; a pair that is
// not hexadecimal gives the value of its hexadecimal lead, or 0.
std::string HexStringToBytes(std::string_view text);

}  // namespace qx
