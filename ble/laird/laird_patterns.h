// Whole-text matchers for the module's reply values. The module's lines have
// no length limit and a backtracking regex engine recurses once per
// character, so each pattern here is matched in linear time by a small
// engine that makes the same choices a backtracking ECMAScript engine makes:
// the groups it gives are the groups std::regex_match gives for the pattern
// texts below (a table test holds them side by side on short inputs).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

// The pattern texts, for reference and for the comparison with a regex
// engine.
inline constexpr std::string_view RECEIVE_DATA_REGEX = R"re((\d+), ?(\d+), ?([0-9A-Fa-f]+))re";
inline constexpr std::string_view THREE_NUMBERS_REGEX = R"re((\d+), ?(\d+), ?(\d+))re";
inline constexpr std::string_view CONNECT_REGEX = R"re((\d+),([0-9A-Fa-f]+),(\d+),(\d+),(\d+))re";
inline constexpr std::string_view NUMBER_REGEX = R"re((\d+))re";
inline constexpr std::string_view TWO_NUMBERS_REGEX = R"re((\d+), ?(\d+))re";
inline constexpr std::string_view ADV_REPORT_REGEX = R"re(([0-9A-Fa-f]+) ?(-?\d+) ?"(.*)")re";
inline constexpr std::string_view BOND_LINE_REGEX = R"re((\d+), ?(\d+), ?(.*))re";
inline constexpr std::string_view VERSION_REGEX = R"re((\d+.\d+).(\d+.\d+))re";
inline constexpr std::string_view SERVICE_LINE_REGEX = R"re(S>(\d+) ?,\((\d+)\) ?,([0-9A-Fa-f]+))re";
inline constexpr std::string_view CHAR_LINE_REGEX = R"re(C>(\d+) ?,([0-9A-Fa-f]+) ?,([0-9A-Fa-f]+) ?,\d+)re";
inline constexpr std::string_view DESCRIPTOR_LINE_REGEX = R"re(D>(\d+) ?,([0-9A-Fa-f]+))re";

enum class LairdPattern {
  ReceiveData,
  ThreeNumbers,
  Connect,
  Number,
  TwoNumbers,
  AdvReport,
  BondLine,
  Version,
  ServiceLine,
  CharLine,
  DescriptorLine,
};

// The pattern's text, as above.
std::string_view LairdPatternText(LairdPattern pattern);

// The groups (1 to n, in order) of a whole-text match; nullopt when the text
// does not match.
std::optional<std::vector<std::string>> MatchLaird(LairdPattern pattern, std::string_view text);

}  // namespace qx
