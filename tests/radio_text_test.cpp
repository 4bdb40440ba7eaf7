// The radio hub's small conversions and its instruments' event lists.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "radio/instr_event.h"
#include "radio/radio_text.h"

namespace {

// Checks the radio hub's conversions by passing fixed inputs to the library's functions and
// comparing the whole result, table-driven where bad input matters as much as good. The last test
// hooks three handlers on one event, raises it twice and follows which handlers run while one of
// them changes the subscriptions. No test shares state with another, so each can run alone.
TEST(RadioText, AddressesAreTwelveDigitsWithLeadingZeros) {
  EXPECT_EQ(qx::AddressToMac(0x0123456789ABull), "0123456789AB");
  EXPECT_EQ(qx::AddressToMac(0x778899AABBCCull), "778899AABBCC");
  EXPECT_EQ(qx::AddressToMac(0x1ull), "000000000001");
  // Bits above the 48 are no part of the address.
  EXPECT_EQ(qx::AddressToMac(0xFFFF778899AABBCCull), "778899AABBCC");
}

TEST(RadioText, GuidsAreThirtyTwoDigits) {
  // The first three fields print as numbers, high digit first, and the eight tail bytes in array
  // order, so the text differs from the structure's bytes in little-endian memory.
  const GUID service{0xC1B25000u, 0xCAAFu, 0x6D0Eu, {0x4C, 0x33, 0x7D, 0xAE, 0x30, 0x05, 0x28, 0x40}};
  EXPECT_EQ(qx::GuidToText(service), "C1B25000CAAF6D0E4C337DAE30052840");
  const GUID cccd{0x00002902u, 0x0000u, 0x1000u, {0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB}};
  EXPECT_EQ(qx::GuidToText(cccd), "0000290200001000800000805F9B34FB");
}

TEST(RadioText, PropertiesBecomeTheirBitIndices) {
  EXPECT_EQ(qx::PropertiesToList(0x30), (std::vector<std::uint32_t>{4, 5}));
  EXPECT_EQ(qx::PropertiesToList(0x0C), (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(qx::PropertiesToList(0x0), (std::vector<std::uint32_t>{}));
  // 0x8101 has bits 0, 8 and 15 set, which shows that the high byte counts too and that the list
  // runs upwards.
  EXPECT_EQ(qx::PropertiesToList(0x8101), (std::vector<std::uint32_t>{0, 8, 15}));
  EXPECT_TRUE(qx::ContainsValue({4, 5}, 5));
  EXPECT_FALSE(qx::ContainsValue({4}, 5));
}

TEST(RadioText, ShortUuidsAreReadFromDigitsFiveToEight) {
  struct Case {
    std::string text;
    std::optional<std::uint16_t> expected;
  };
  // The first four digits are skipped and up to four are read: "ABCD29" leaves "29", so 0x29,
  // while "ABCD" leaves nothing and gives no value.
  const std::vector<Case> cases = {
      {"0000290200001000800000805F9B34FB", 0x2902},
      {"C1B22902CAAF6D0E4C337DAE30052840", 0x2902},  // any UUID with 2902 there
      {"C1B25010CAAF6D0E4C337DAE30052840", 0x5010},
      {"ABCD29", 0x29},
      {"ABCD", std::nullopt},
      {"AB", std::nullopt},
      {"", std::nullopt},
      {"0000ZZZZ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(qx::Uuid16FromText(c.text), c.expected) << c.text;
}

TEST(RadioText, BondTextsAreReadAsSixHexFields) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> address;
  };
  const std::vector<Case> cases = {
      {"AABBCCDDEEFF", 0xAABBCCDDEEFFull},
      {"aabbccddeeff", 0xAABBCCDDEEFFull},
      {"778899AABBCC trailing", 0x778899AABBCCull},
      {"AABBCCDDEE", std::nullopt},  // ten digits: five fields
      {"", std::nullopt},
      {"GGBBCCDDEEFF", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto bond = qx::ReadBondText(c.text);
    ASSERT_EQ(bond.has_value(), c.address.has_value()) << c.text;
    if (bond) {
      EXPECT_EQ(bond->address, *c.address) << c.text;
    }
  }
  EXPECT_EQ(qx::ReadBondText("0102030405FF")->fields, (std::array<unsigned int, 6>{1, 2, 3, 4, 5, 255}));
}

TEST(RadioText, WideTextsKeepTheLowByteOfEachUnit) {
  // 0x0141 loses its high byte and becomes 0x41, the letter A; 0x00E9 fits in one byte and stays.
  const char16_t text[] = u"QX\u0141\u00E9";
  EXPECT_EQ(qx::WideToString(text), std::string("QX\x41\xE9"));
  EXPECT_EQ(qx::WideToString(nullptr), "");
  // With an explicit length the zero unit is kept as text and does not end the string.
  const char16_t withZero[] = {u'A', 0, u'B'};
  EXPECT_EQ(qx::WideToString(withZero, 3), std::string("A\0B", 3));
}

// ---------------------------------------------------------------- events

struct Receiver {
  int id;
};

// First raise: c runs and removes itself and a, b still runs, and a is skipped although it was
// hooked when the raise began, giving 3, 2. The second raise finds b alone.
TEST(InstrEvent, RaisesNewestFirstAndSkipsWhatAHandlerUnhooks) {
  qx::InstrEvent<int> event;
  Receiver a{1}, b{2}, c{3};
  std::vector<int> calls;
  event.Hook(&a, 1, [&](const int&) { calls.push_back(1); });
  event.Hook(&b, 1, [&](const int&) { calls.push_back(2); });
  // The newest unhooks itself and the oldest while the event is raised.
  event.Hook(&c, 1, [&](const int&) {
    calls.push_back(3);
    EXPECT_EQ(event.Unhook(&c, 1), 0);
    EXPECT_EQ(event.Unhook(&a, 1), 0);
  });
  event.Raise(0);
  EXPECT_EQ(calls, (std::vector<int>{3, 2}));
  calls.clear();
  event.Raise(0);
  EXPECT_EQ(calls, (std::vector<int>{2}));
  // Unhook returns 0 when it removed something and 1 when no subscription matches both the
  // receiver and the number.
  EXPECT_EQ(event.Unhook(&a, 1), 1) << "a subscription that is not there";
  EXPECT_EQ(event.Unhook(&b, 2), 1) << "the receiver's other handler";
  EXPECT_EQ(event.Size(), 1u);
}

}  // namespace
