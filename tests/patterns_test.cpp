/*
 * Checks three text matchers, for bare values, model identifiers and the BT RST text, in two
 * independent ways. Hand-written tables pin down the corner cases, and a random comparison runs
 * the same matchers against std::regex built from the library's own pattern strings. The last test
 * feeds megabyte texts to the value and model matchers alone, without the regex engine. The tests
 * share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>

#include "core/constants.h"
#include "core/patterns.h"

namespace {

struct ValueCase {
  const char* text;
  bool match;
};

TEST(ValuePattern, MatchesOnlyBareValues) {
  // A value needs digits on both sides of the point and at most one sign touching them, then at
  // most one blank and one of >, < or =. So "-0.5 >" passes, while "12.3 >=" has two closing
  // characters and "1.0  >" two blanks.
  const ValueCase cases[] = {
      {"12.345", true},   {"-0.5 >", true},   {"+1.00=", true},   {" 3.2", true},
      {"0.0<", true},     {"3.2 ", true},     {"12", false},      {"12,3", false},
      {"12.3mm", false},  {"12.3 >=", false}, {"12.345\r", false}, {".5", false},
      {"5.", false},      {"--1.0", false},   {"", false},        {"1.0  >", false},
      {"+ 1.0", false},   {"1.2.3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(qx::MatchValue(c.text), c.match) << '"' << c.text << '"';
}

struct ModelCase {
  std::string text;
  bool match;
  std::string id;
};

TEST(ModelPattern, TakesTheLastPrefixOnTheFirstLine) {
  // In "ID QX-ZU7" both QX and ZU are prefixes, and the identifier starts at the later one, giving
  // "ZU7".
  const ModelCase cases[] = {
      {"ID QX-ZU7", true, "ZU7"},
      {"QX-ZU7\r\nfoo\r\nbar", true, "ZU7"},
      {"QXQX", true, "QX"},
      {"VN12\n\r\r\nxx", true, "VN12"},
      {"abc\nQX12", false, ""},
      {"abc\rQX12", false, ""},
      {"", false, ""},
      {"Q", false, ""},
      {"KL", true, "KL"},
      {"xJH 1 2 3", true, "JH 1 2 3"},
  };
  for (const auto& c : cases) {
    const auto id = qx::MatchModel(c.text);
    EXPECT_EQ(id.has_value(), c.match) << c.text;
    if (id) {
      EXPECT_EQ(*id, c.id) << c.text;
    }
  }
}

TEST(BtRstPattern, WholeTextCaseInsensitive) {
  EXPECT_TRUE(qx::MatchBtRst("BT RST"));
  EXPECT_TRUE(qx::MatchBtRst("btrst"));
  EXPECT_TRUE(qx::MatchBtRst("Bt Rst"));
  EXPECT_FALSE(qx::MatchBtRst("xBTRST"));
  EXPECT_FALSE(qx::MatchBtRst("BT RST 1"));
  EXPECT_FALSE(qx::MatchBtRst("BT  RST"));
  EXPECT_FALSE(qx::MatchBtRst(""));
}

// The matchers must agree with the ECMAScript patterns on every input a
// regex engine can handle; random short texts over the characters that
// matter cover the corners.
TEST(Patterns, AgreeWithTheRegexEngine) {
  const std::regex value{std::string(qx::VALUE_REGEX)};
  const std::regex model{std::string(qx::MODEL_REGEX)};
  const std::regex btRst{std::string(qx::BT_RST_REGEX), std::regex::ECMAScript | std::regex::icase};
  // The second alphabet ends in a NUL, so its length, 18, is passed; built from the bare literal,
  // the string would stop before it.
  const std::string alphabet[] = {
      std::string("0123456789.+- ><=x"),
      std::string("QXKLZUWDJHVNab\r\n \0", 18),
      std::string("bBtTrRsS xX"),
  };
  // A fixed seed makes a failing text come back on the next run.
  std::mt19937 rng(12345);
  for (int round = 0; round < 20000; ++round) {
    for (int kind = 0; kind < 3; ++kind) {
      const std::string& chars = alphabet[kind];
      std::string text;
      const int length = static_cast<int>(rng() % 9);
      for (int i = 0; i < length; ++i) text.push_back(chars[rng() % chars.size()]);
      if (kind == 0) {
        ASSERT_EQ(qx::MatchValue(text), std::regex_match(text, value)) << '"' << text << '"';
      } else if (kind == 1) {
        std::smatch m;
        const bool expected = std::regex_match(text, m, model);
        const auto got = qx::MatchModel(text);
        ASSERT_EQ(got.has_value(), expected) << '"' << text << '"';
        if (expected) {
          ASSERT_EQ(*got, m[1].str()) << '"' << text << '"';
        }
      } else {
        ASSERT_EQ(qx::MatchBtRst(text), std::regex_match(text, btRst)) << '"' << text << '"';
      }
    }
  }
}

// Peer text has no length limit: a megabyte must neither crash nor slow the
// matchers down to a crawl.
TEST(Patterns, MegabyteInputs) {
  std::string digits(1 << 20, '7');
  EXPECT_TRUE(qx::MatchValue(digits + ".5"));
  EXPECT_FALSE(qx::MatchValue(digits));
  std::string reply = "QX1" + std::string(1 << 20, 'a') + "\r\n" + std::string(1000, 'b');
  const auto id = qx::MatchModel(reply);
  ASSERT_TRUE(id.has_value());
  // Three characters of "QX1" plus 1048576 letters: the identifier runs to the end of the first
  // line and leaves out the line break and the b's.
  EXPECT_EQ(id->size(), (1u << 20) + 3);
}

}  // namespace
