// The texts of BGAPI's result and reason codes, for the dongle's error events
// and traces: the stack's own errors (0x018x), the controller's (0x02xx), the
// pairing failures (0x03xx) and the attribute protocol's (0x04xx). The table
// is a constant of the program, so every reader thread of every dongle reads
// it without a lock, and it never goes away while the library is loaded.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qx {

struct BgapiError {
  std::int32_t code;
  std::string_view text;
};

// All 56 entries, in increasing order of code.
std::span<const BgapiError> BgapiErrorTable();

// The text of a code; empty when the table has none.
std::string_view FindBgapiError(std::int32_t code);

// prefix + " Error code: 0x" + the code in 4 upper-case hex digits + " Error: "
// + its text; for a code not in the table prefix + " Can't find error message
// for " + the 4 digits. The prefix is taken as it is.
std::string FormatBgapiError(const std::string& prefix, std::uint16_t code);

}  // namespace qx
