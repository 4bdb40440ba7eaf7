// The word rules of qxhost's scripts and the number words its commands and
// options take: what a line splits into, which lines are refused, and which
// words are numbers.
#include "tools/qxhost/words.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qxhost {
namespace {

struct SplitCase {
  const char* line;
  std::vector<std::string> words;
};

TEST(Words, SplitsLines) {
  const std::vector<SplitCase> cases = {
      {"", {}},
      {"   \t ", {}},
      {"# a comment", {}},
      {"  list  ", {"list"}},
      {"send\t0  ?", {"send", "0", "?"}},
      {"send 0 ? # why", {"send", "0", "?"}},
      // '#' inside a word or inside quotes is text.
      {"send 0 a#b", {"send", "0", "a#b"}},
      {"send 0 \"# not a comment\"", {"send", "0", "# not a comment"}},
      {"send 0 \"id?\"", {"send", "0", "id?"}},
      {"send 0 \"two  blanks\" -1", {"send", "0", "two  blanks", "-1"}},
      // An empty quoted word is a word: the empty source.
      {"wait-event 13 \"\" 500", {"wait-event", "13", "", "500"}},
      {"wait-event 13 \"\"", {"wait-event", "13", ""}},
      // Quoted and bare parts that touch are one word.
      {"send 0 ab\"c d\"e", {"send", "0", "abc de"}},
      {"send-end 0 x \"\\r\\n\"", {"send-end", "0", "x", "\r\n"}},
      {"send-end 0 x \\r", {"send-end", "0", "x", "\r"}},
      {"send 0 \"a\\\"b\" \\\\ \\t", {"send", "0", "a\"b", "\\", "\t"}},
  };
  for (const SplitCase& c : cases) {
    const SplitLine split = SplitWords(c.line);
    EXPECT_EQ(split.error, "") << c.line;
    EXPECT_EQ(split.words, c.words) << c.line;
  }
}

TEST(Words, RefusesMalformedLines) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"send 0 \"id?", "a quote is not closed"},
      {"send 0 \"", "a quote is not closed"},
      {"send-end 0 x \"\\x\"", "unknown escape \"\\x\""},
      {"send 0 ab\\", "a backslash ends the line"},
  };
  for (const auto& [line, error] : cases) {
    EXPECT_EQ(SplitWords(line).error, error) << line;
  }
}

TEST(Words, ReadsNumbers) {
  EXPECT_EQ(ParseUnsigned("0"), 0u);
  EXPECT_EQ(ParseUnsigned("4294967295"), 4294967295u);
  for (const char* bad : {"", "-1", "+1", " 1", "1 ", "1x", "x", "4294967296", "0x10"}) {
    EXPECT_EQ(ParseUnsigned(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(ParseSigned("-1"), -1);
  EXPECT_EQ(ParseSigned("-2147483648"), -2147483647 - 1);
  for (const char* bad : {"", "-", "2147483648", "1.5", "one"}) {
    EXPECT_EQ(ParseSigned(bad), std::nullopt) << bad;
  }
}

TEST(Words, ReadsClockScales) {
  EXPECT_EQ(ParseScale("20"), 20.0);
  EXPECT_EQ(ParseScale("0.5"), 0.5);
  EXPECT_EQ(ParseScale("1e3"), 1000.0);
  EXPECT_EQ(ParseScale("0.001"), kMinScale);
  EXPECT_EQ(ParseScale("1000000"), kMaxScale);
  for (const char* bad :
       {"", "0", "-1", "abc", "nan", "inf", "-inf", "20x", " 20", "0.0009", "1000001", "1e400"}) {
    EXPECT_EQ(ParseScale(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace qxhost
