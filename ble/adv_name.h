// The advertised-name pattern of every hub: any text, then one of the name
// tokens, then any repetitions of the variant mark, then the rest, matched
// against the whole name. Names come from the air and have no length limit,
// so the match runs as one linear scan with the results a backtracking
// ECMAScript engine gives for the pattern text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qx {

struct AdvNameMatch {
  bool matched = false;
  // Group 1: the name token that starts last in the name (the lead is greedy).
  std::size_t tokenPosition = 0;
  std::string token;
  // Group 2: the variant mark, its last repetition when it repeats.
  bool markMatched = false;
  std::size_t markPosition = 0;
  std::string mark;
  // Group 3: whatever follows the token and its marks.
  std::size_t restPosition = 0;
  std::string rest;
  // The advertised name from the token on. Unlike the three groups joined,
  // it keeps every repetition of the mark.
  std::string fromToken;
};

// The pattern text, built once from the name tokens and the variant mark.
const std::string& AdvNameRegexText();

AdvNameMatch MatchAdvName(std::string_view advertisedName);

}  // namespace qx
