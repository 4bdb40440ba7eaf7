#include "ble/adv_name.h"

#include "core/constants.h"

namespace qx {

const std::string& AdvNameRegexText() {
  static const std::string text = [] {
    std::string pattern = ".*(";
    for (std::size_t i = 0; i < NAME_TOKENS.size(); ++i) {
      if (i > 0) pattern += "|";
      pattern += NAME_TOKENS[i];
    }
    pattern += ")(";
    pattern += VARIANT_MARK[0];
    pattern += ")*(.*)";
    return pattern;
  }();
  return text;
}

AdvNameMatch MatchAdvName(std::string_view name) {
  AdvNameMatch result;
  // "." matches neither CR nor LF, and the leading and trailing ".*" between
  // them must cover every character outside the token and its marks.
  if (name.find_first_of("\r\n") != std::string_view::npos) return result;
  const std::string_view mark = VARIANT_MARK[0];
  // The greedy lead gives up one character at a time from the end, and at
  // each position the alternatives are tried in their order.
  for (std::size_t p = name.size() + 1; p-- > 0;) {
    for (std::string_view token : NAME_TOKENS) {
      if (name.substr(p).substr(0, token.size()) != token) continue;
      result.matched = true;
      result.tokenPosition = p;
      result.token = std::string(token);
      std::size_t q = p + token.size();
      while (!mark.empty() && name.substr(q).substr(0, mark.size()) == mark) {
        result.markMatched = true;
        result.markPosition = q;
        q += mark.size();
      }
      if (result.markMatched) result.mark = std::string(mark);
      result.restPosition = q;
      result.rest = std::string(name.substr(q));
      result.fromToken = std::string(name.substr(p));
      return result;
    }
  }
  return result;
}

}  // namespace qx
