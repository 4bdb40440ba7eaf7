/*
 * Checks the library's text conversions, its constant tables and its console output. The text
 * tests feed bytes through the qx helpers and the BSTR functions and compare exact results,
 * embedded zeros and null pointers included. The console test lets a second thread write to the
 * same captured stdout and then counts the lines of each writer. No test needs the result of
 * another.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

#include "core/console.h"
#include "core/constants.h"
#include "core/text.h"
#include "platform/oleauto.h"
#include "tests/support/fixtures.h"

namespace {

using qx::BstrToString;
using qx::StringToBstr;

// Frees the string at scope end, so a failed ASSERT, which returns from the test early, still
// releases it. A copy would free the same string twice: build each one in place.
struct OwnedBstr {
  BSTR text;
  ~OwnedBstr() { SysFreeString(text); }
};

TEST(TextHelpers, HexAndMacTexts) {
  EXPECT_EQ(qx::ToHex(""), "");
  EXPECT_EQ(qx::ToHex("abc"), "616263");
  // The length is given because the bytes hold a zero; without it the string would end after FF.
  EXPECT_EQ(qx::ToHex(std::string("\xFF\x00\x0A", 3)), "FF000A");
  // The bytes print in reverse order: 0x11, first in the array, comes out last.
  EXPECT_EQ(qx::MacToString({0x11, 0x22, 0x33, 0x44, 0x55, 0x66}), "665544332211");
  // The literal is split before the 3 because "\03" would be read as one octal escape.
  EXPECT_EQ(qx::RemoveNullChars(std::string("C\0O\0M\0" "3\0", 8)), "COM3");
}

TEST(TextHelpers, TrimRightRemovesOnlyTrailingWhitespace) {
  EXPECT_EQ(qx::TrimRight("  12.345\r\n\t\f\v "), "  12.345");
  EXPECT_EQ(qx::TrimRight("\r\n"), "");
  EXPECT_EQ(qx::TrimRight(""), "");
  EXPECT_EQ(qx::TrimRight("a\rb"), "a\rb");
}

TEST(TextHelpers, BstrRoundTripKeepsEveryByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  OwnedBstr bstr{StringToBstr(all)};
  ASSERT_NE(bstr.text, nullptr);
  // The count must come from the BSTR's stored length, since the very first unit is a zero. The
  // indexing below relies on it.
  ASSERT_EQ(SysStringLen(bstr.text), 256u);
  // Bytes widen by sign extension: 0x80-0xFF become U+FF80-U+FFFF.
  EXPECT_EQ(bstr.text[0x00], u'\0');
  EXPECT_EQ(bstr.text[0x41], u'A');
  EXPECT_EQ(bstr.text[0x7F], char16_t{0x007F});
  EXPECT_EQ(bstr.text[0x80], char16_t{0xFF80});
  EXPECT_EQ(bstr.text[0xB5], char16_t{0xFFB5});
  EXPECT_EQ(bstr.text[0xFF], char16_t{0xFFFF});
  EXPECT_EQ(bstr.text[256], u'\0');
  // Narrowing keeps the low byte, so 0xFFB5 comes back as 0xB5 and nothing is lost.
  EXPECT_EQ(BstrToString(bstr.text), all);
}

TEST(TextHelpers, BstrEdgeCases) {
  OwnedBstr empty{StringToBstr("")};
  ASSERT_NE(empty.text, nullptr);
  EXPECT_EQ(SysStringLen(empty.text), 0u);
  EXPECT_EQ(BstrToString(nullptr), "");

  // U+20AC doesn't fit a byte: only its low half, 0xAC, survives.
  const char16_t euro[] = {0x20AC, 0};
  OwnedBstr e{SysAllocString(euro)};
  EXPECT_EQ(BstrToString(e.text), "\xAC");

  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);

  // A null source with a length still allocates. The three zeros come back only if the conversion
  // goes by the count and not by the first zero.
  OwnedBstr zeros{SysAllocStringLen(nullptr, 3)};
  ASSERT_EQ(SysStringLen(zeros.text), 3u);
  EXPECT_EQ(BstrToString(zeros.text), std::string(3, '\0'));
}

TEST(Constants, TablesAsTheSystemUsesThem) {
  EXPECT_EQ(qx::DLL_VERSION, "v2.03");
  ASSERT_EQ(qx::NAME_TOKENS.size(), 19u);
  EXPECT_EQ(qx::NAME_TOKENS.front(), "QX");
  EXPECT_EQ(qx::NAME_TOKENS.back(), "BentWendo");
  EXPECT_EQ(qx::PORT_NAMES[0], "Bluegiga Bluetooth Low Energy");
  EXPECT_EQ(qx::PORT_NAMES[3], "STMicroelectronics Virtual COM Port");
  EXPECT_EQ(qx::SERIAL_SETTINGS[0].baudRate, 4800);
  EXPECT_EQ(qx::SERIAL_SETTINGS[0].stopBits, 2);
  EXPECT_EQ(qx::SERIAL_SETTINGS[0].dataBits, 7);
  EXPECT_EQ(qx::SERIAL_SETTINGS[0].parity, 2);
  EXPECT_EQ(qx::SERIAL_SETTINGS[1].baudRate, 115200);
  EXPECT_EQ(qx::SERIAL_SETTINGS[2].baudRate, 9600);
}

// The host writes to the same standard output with locks of its own: a line
// of the library must reach the stream whole, its end included.
TEST(Console, ALineStaysWholeBesideAHostWritingTheSameStream) {
  constexpr int kLines = 3000;
  // Capturing starts before the second thread does, so no line of either writer escapes the count.
  qxtest::StdoutCapture capture;
  std::thread host([] {
    for (int i = 0; i < kLines; ++i) {
      std::fwrite("host\n", 1, 5, stdout);
      std::fflush(stdout);
    }
  });
  for (int i = 0; i < kLines; ++i) qx::PrintLine("library");
  // Joined before the capture is taken, or late host lines would be missing.
  host.join();
  std::istringstream lines(capture.Take());
  int host_lines = 0;
  int library_lines = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line == "host") {
      ++host_lines;
    } else if (line == "library") {
      ++library_lines;
    } else {
      ADD_FAILURE() << "a line cut by another: \"" << line << "\"";
      break;
    }
  }
  // The loop above finds cut lines; the totals also find lines that were lost altogether.
  EXPECT_EQ(host_lines, kLines);
  EXPECT_EQ(library_lines, kLines);
}

}  // namespace
