// The texts of BGAPI's result and reason codes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ble/bgapi/bgapi_errors.h"

namespace {

TEST(BgapiErrors, CodesBecomeTheirTextOrSayThatThereIsNone) {
  const struct {
    const char* prefix;
    std::uint16_t code;
    const char* text;
  } cases[] = {
      {"DisconnectReason =>", 0x0213, "DisconnectReason => Error code: 0x0213 Error: Remote User Terminated Connection"},
      {"x", 0x018B, "x Error code: 0x018B Error: Out of Bonds"},
      {"x", 0x0180, "x Error code: 0x0180 Error: Invalid Parameter"},  // the first row
      {"x", 0x0480, "x Error code: 0x0480 Error: Application Error Codes"},  // the last row
      {"x", 0x023E, "x Error code: 0x023E Error: Connection Failed to be Established"},
      {"x", 0x0302, "x Error code: 0x0302 Error: Out of Band data is not available"},
      {"", 0x040F, " Error code: 0x040F Error: Insufficient Encryption"},  // an empty prefix keeps the blank
      {"x", 0x0000, "x Can't find error message for 0000"},
      {"x", 0x0190, "x Can't find error message for 0190"},
      // The bases of the families are no entries of their own.
      {"x", 0x0200, "x Can't find error message for 0200"},
      {"x", 0x0300, "x Can't find error message for 0300"},
      {"x", 0x0400, "x Can't find error message for 0400"},
      {"x", 0xFFFF, "x Can't find error message for FFFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qx::FormatBgapiError(c.prefix, c.code), c.text) << std::hex << c.code;
  }
}

TEST(BgapiErrors, TheTableHoldsFiftySixCodesOfTheFourFamilies) {
  const auto table = qx::BgapiErrorTable();
  ASSERT_EQ(table.size(), 56u);
  for (const auto& entry : table) {
    SCOPED_TRACE(entry.code);
    const std::int32_t family = entry.code >> 8;
    EXPECT_TRUE(family >= 1 && family <= 4);
    // The stack's own errors are 0x0180 to 0x018B; the others sit above
    // their family's base.
    if (family == 1) EXPECT_TRUE(entry.code >= 0x0180 && entry.code <= 0x018B);
    else EXPECT_NE(entry.code & 0xFF, 0);
    EXPECT_FALSE(entry.text.empty());
    EXPECT_EQ(qx::FindBgapiError(entry.code), entry.text);
  }
}

}  // namespace
