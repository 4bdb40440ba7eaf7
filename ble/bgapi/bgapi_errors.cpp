/*
 * Turns BGAPI result codes into readable text. FormatBgapiError gets the text from FindBgapiError,
 * a binary search over one constant table, and writes the code as four hex digits whether or not a
 * text was found. The table and the check of its order are done at compile time, so calls share no
 * changing state and need no lock.
 */
#include "ble/bgapi/bgapi_errors.h"

#include <algorithm>
#include <array>

namespace qx {

namespace {

// Built by the compiler: there is nothing to build at run time, and nothing
// to tear down at unload under a reader thread still formatting a reason.
constexpr std::array<BgapiError, 56> kTable = {{
    {0x0180, "Invalid Parameter"},
    {0x0181, "Device in Wrong State"},
    {0x0182, "Out Of Memory"},
    {0x0183, "Feature Not Implemented"},
    {0x0184, "Command Not Recognized"},
    {0x0185, "Timeout"},
    {0x0186, "Not Connected"},
    {0x0187, "Underflow or overflow"},
    {0x0188, "User Attribute"},
    {0x0189, "Invalid License Key"},
    {0x018A, "Command Too Long"},
    {0x018B, "Out of Bonds"},
    {0x0205, "Authentication Failure"},
    {0x0206, "Pin or Key Missing"},
    {0x0207, "Memory Capacity Exceeded"},
    {0x0208, "Connection Timeout"},
    {0x0209, "Connection Limit Exceeded"},
    {0x020C, "Command Disallowed"},
    {0x0212, "Invalid Command Parameters"},
    {0x0213, "Remote User Terminated Connection"},
    {0x0216, "Connection Terminated by Local Host"},
    {0x0222, "LL Response Timeout"},
    {0x0228, "LL Instant Passed"},
    {0x023A, "Controller Busy"},
    {0x023B, "Unacceptable Connection Interval"},
    {0x023C, "Directed Advertising Timeout"},
    {0x023D, "Message Integrity Check Failure"},
    {0x023E, "Connection Failed to be Established"},
    {0x0301, "Passkey Entry Failed"},
    {0x0302, "Out of Band data is not available"},
    {0x0303, "Authentication Requirements"},
    {0x0304, "Confirm Value Failed"},
    {0x0305, "Pairing Not Supported"},
    {0x0306, "Encryption Key Size"},
    {0x0307, "Command Not Supported"},
    {0x0308, "Unspecified Reason"},
    {0x0309, "Repeated Attempts"},
    {0x030A, "Invalid Parameters"},
    {0x0401, "Invalid Handle"},
    {0x0402, "Read Not Permitted"},
    {0x0403, "Write Not Permitted"},
    {0x0404, "Invalid PDU"},
    {0x0405, "Insufficient Authentication"},
    {0x0406, "Request Not Supported"},
    {0x0407, "Invalid Offset"},
    {0x0408, "Insufficient Authorization"},
    {0x0409, "Prepare Queue Full"},
    {0x040A, "Attribute Not Found"},
    {0x040B, "Attribute Not Long"},
    {0x040C, "Insufficient Encryption Key Size"},
    {0x040D, "Invalid Attribute Value Length"},
    {0x040E, "Unlikely Error"},
    {0x040F, "Insufficient Encryption"},
    {0x0410, "Unsupported Group Type"},
    {0x0411, "Insufficient Resources"},
    {0x0480, "Application Error Codes"},
}};

// The lookup halves the table: a code out of order or given twice would be
// missed.
constexpr bool StrictlyIncreasing() {
  // Starts at 1 because each entry is compared with the one before it.
  for (std::size_t i = 1; i < kTable.size(); ++i) {
    if (kTable[i - 1].code >= kTable[i].code) return false;
  }
  return true;
}
static_assert(StrictlyIncreasing(), "BGAPI error codes in increasing order, each once");

// The code's two bytes, the high one first.
std::string FourHexDigits(std::uint16_t code) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text(4, '0');
  // Fills from the right with the low four bits of each round: 0x020C gives C, 0, 2, 0, so the
  // text is "020C" with its leading zero kept.
  for (int i = 3; i >= 0; --i) {
    text[static_cast<std::size_t>(i)] = kDigits[code & 0xF];
    code = static_cast<std::uint16_t>(code >> 4);
  }
  return text;
}

}  // namespace

// The span views the static table, so the caller owns nothing and sees the entries in code order.
std::span<const BgapiError> BgapiErrorTable() { return kTable; }

// The 32-bit parameter keeps large values whole: 0x10180 finds nothing instead of matching 0x0180.
std::string_view FindBgapiError(std::int32_t code) {
  const auto found = std::lower_bound(kTable.begin(), kTable.end(), code,
                                      [](const BgapiError& entry, std::int32_t c) { return entry.code < c; });
  // lower_bound gives the first code not below the one asked for: 0x018C lands on 0x0205, so
  // equality must be tested too. A code above 0x0480 lands on the end, which has to be ruled out
  // before the dereference.
  if (found == kTable.end() || found->code != code) return {};
  return found->text;
}

std::string FormatBgapiError(const std::string& prefix, std::uint16_t code) {
  const std::string_view text = FindBgapiError(code);
  // Empty text can stand for an unknown code because no table entry has an empty one.
  if (text.empty()) return prefix + " Can't find error message for " + FourHexDigits(code);
  // With prefix "Open" and code 0x0185 this gives "Open Error code: 0x0185 Error: Timeout".
  return prefix + " Error code: 0x" + FourHexDigits(code) + " Error: " + std::string(text);
}

}  // namespace qx
