// The advertised-name pattern: which names are instruments, the stored name
// and the variant, and the linear matcher against a regex engine.
#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "ble/adv_name.h"
#include "support/test_hub.h"

namespace {

TEST(AdvertisedName, NamesVariantsAndMatches) {
  const struct {
    const char* advertised;
    bool matched;
    const char* name;  // stored name, from the token on
    qx::InstrVariant variant;
  } cases[] = {
      {"QXYR123", true, "QXYR123", qx::InstrVariant::YR},
      {"QX-YR", true, "QX-YR", qx::InstrVariant::Standard},  // the mark does not follow the token
      {"PlainWendo7", true, "Wendo7", qx::InstrVariant::Standard},  // the token that starts last
      {"ABCQX1", true, "QX1", qx::InstrVariant::Standard},
      {"QX", true, "QX", qx::InstrVariant::Standard},
      {"xxQXYR", true, "QXYR", qx::InstrVariant::YR},
      {"QXYRYR1", true, "QXYRYR1", qx::InstrVariant::YR},  // repeated marks lose nothing
      {"RYN-42YR", true, "RYN-42YR", qx::InstrVariant::Standard},
      {"qx123", false, "", qx::InstrVariant::Unset},  // tokens are case-sensitive
      {"QX\n1", false, "", qx::InstrVariant::Unset},  // "." matches no line feed
      {"QX1\r", false, "", qx::InstrVariant::Unset},
      {"", false, "", qx::InstrVariant::Unset},
  };
  for (const auto& c : cases) {
    const qx::AdvNameMatch m = qx::MatchAdvName(c.advertised);
    EXPECT_EQ(m.matched, c.matched) << c.advertised;
    if (!c.matched) continue;
    qxtest::TestHub hub(0, qx::DeviceType::DongleDevice, "00112233AABB");
    const auto record = hub.PlaceFound("AABBCCDDEEFF", c.advertised);
    ASSERT_NE(record, nullptr) << c.advertised;
    EXPECT_EQ(record->GetName(), c.name) << c.advertised;
    EXPECT_EQ(record->variant.load(), c.variant) << c.advertised;
  }
}

TEST(AdvertisedName, PatternText) {
  EXPECT_EQ(qx::AdvNameRegexText(),
            ".*(QX|PRADUN|ZEK|WD|VN|RYN-|GOP-|Brimlet|qNorda|PlixTorne|Wendo|Grelmin|Kluvet|"
            "Trembolix|KWendo|LWendo|NWendo|PlainWendo|BentWendo)(YR)*(.*)");
}

// Names built from pieces that exercise the tokens, overlapping tokens, the
// mark and the line ends give the regex engine's groups and positions.
TEST(AdvertisedName, LinearMatcherAgreesWithTheRegexEngine) {
  const std::regex pattern(qx::AdvNameRegexText(), std::regex::ECMAScript);
  const char* pieces[] = {"QX", "Q", "X", "YR", "Y", "R", "Wendo", "PlainWendo", "KWendo", "Plain",
                          "W", "D", "WD", "RYN-", "RYN", "-", "qNorda", "\n", "\r", "a", "7", "V",
                          "N", "ZEK", "BentWendo"};
  std::mt19937 random(20240611);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> length(0, 6);
  for (int n = 0; n < 5000; ++n) {
    std::string name;
    for (int i = length(random); i > 0; --i) name += pieces[pick(random)];
    std::smatch m;
    const bool expected = std::regex_match(name, m, pattern);
    const qx::AdvNameMatch got = qx::MatchAdvName(name);
    ASSERT_EQ(got.matched, expected) << name;
    if (!expected) continue;
    ASSERT_EQ(got.token, m.str(1)) << name;
    ASSERT_EQ(got.tokenPosition, static_cast<std::size_t>(m.position(1))) << name;
    ASSERT_EQ(got.markMatched, m[2].matched) << name;
    if (got.markMatched) {
      ASSERT_EQ(got.mark, m.str(2)) << name;
      ASSERT_EQ(got.markPosition, static_cast<std::size_t>(m.position(2))) << name;
    }
    ASSERT_EQ(got.rest, m.str(3)) << name;
    ASSERT_EQ(got.restPosition, static_cast<std::size_t>(m.position(3))) << name;
    ASSERT_EQ(got.fromToken, name.substr(static_cast<std::size_t>(m.position(1)))) << name;
  }
}

// A name far longer than any advertisement would overflow a recursive
// engine's stack; the linear matcher takes it in one pass.
TEST(AdvertisedName, LongNamesAreMatchedWithoutRecursion) {
  const std::string tail(200'000, 'a');
  std::string name = "xQXYR9" + tail;
  const qx::AdvNameMatch m = qx::MatchAdvName(name);
  ASSERT_TRUE(m.matched);
  EXPECT_EQ(m.tokenPosition, 1u);
  EXPECT_EQ(m.fromToken, "QXYR9" + tail);
  name.push_back('\n');
  EXPECT_FALSE(qx::MatchAdvName(name).matched);
}

}  // namespace
