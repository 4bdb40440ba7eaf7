#include "ble/laird/laird_patterns.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace qx {

namespace {

enum class Class : std::uint8_t { Literal, Digit, Hex, Any };
enum class Repeat : std::uint8_t { One, Optional, Star };

struct Token {
  Class cls = Class::Literal;
  char literal = 0;
  Repeat repeat = Repeat::One;
};

struct Group {
  std::size_t first;  // first token of the group
  std::size_t end;    // one past its last token
};

// A pattern of single-character atoms, each once, optional or repeated, and
// groups that are not repeated: enough for the module's patterns, and small
// enough that the first match a backtracking engine finds can be told from
// a table of which pattern tails can match which text tails.
struct Compiled {
  std::vector<Token> tokens;
  std::vector<Group> groups;
};

Compiled Compile(std::string_view text) {
  Compiled compiled;
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '(') {
      open.push_back(compiled.groups.size());
      compiled.groups.push_back({compiled.tokens.size(), 0});
      continue;
    }
    if (c == ')') {
      compiled.groups[open.back()].end = compiled.tokens.size();
      open.pop_back();
      continue;
    }
    if (c == '?' || c == '*') {
      compiled.tokens.back().repeat = c == '?' ? Repeat::Optional : Repeat::Star;
      continue;
    }
    if (c == '+') {
      Token more = compiled.tokens.back();
      more.repeat = Repeat::Star;
      compiled.tokens.push_back(more);
      continue;
    }
    Token token;
    if (c == '\\' && i + 1 < text.size()) {
      ++i;
      if (text[i] == 'd') {
        token.cls = Class::Digit;
      } else {
        token.literal = text[i];
      }
    } else if (c == '[') {
      // The only bracket the patterns use.
      token.cls = Class::Hex;
      i = text.find(']', i);
    } else if (c == '.') {
      token.cls = Class::Any;
    } else {
      token.literal = c;
    }
    compiled.tokens.push_back(token);
  }
  return compiled;
}

bool Takes(const Token& token, char c) {
  switch (token.cls) {
    case Class::Literal: return c == token.literal;
    case Class::Digit: return c >= '0' && c <= '9';
    case Class::Hex:
      return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    case Class::Any: return c != '\n' && c != '\r';
  }
  return false;
}

std::optional<std::vector<std::string>> Run(const Compiled& p, std::string_view s) {
  const std::size_t n = s.size();
  const std::size_t k = p.tokens.size();
  // tail[i * (k + 1) + t]: tokens t.. can match s[i..n) exactly.
  std::vector<std::uint8_t> tail((n + 1) * (k + 1), 0);
  auto at = [&](std::size_t i, std::size_t t) -> std::uint8_t& { return tail[i * (k + 1) + t]; };
  at(n, k) = 1;
  for (std::size_t i = n + 1; i-- > 0;) {
    for (std::size_t t = k; t-- > 0;) {
      const Token& token = p.tokens[t];
      const bool one = i < n && Takes(token, s[i]);
      switch (token.repeat) {
        case Repeat::One: at(i, t) = one && at(i + 1, t + 1); break;
        case Repeat::Optional: at(i, t) = at(i, t + 1) || (one && at(i + 1, t + 1)); break;
        case Repeat::Star: at(i, t) = at(i, t + 1) || (one && at(i + 1, t)); break;
      }
    }
  }
  if (!at(0, 0)) return std::nullopt;
  // The engine's first match: each optional atom taken when the rest can
  // still match, each repetition as long as the rest can still match.
  std::vector<std::size_t> position(k + 1, 0);
  std::size_t i = 0;
  for (std::size_t t = 0; t < k; ++t) {
    position[t] = i;
    const Token& token = p.tokens[t];
    switch (token.repeat) {
      case Repeat::One: ++i; break;
      case Repeat::Optional:
        if (i < n && Takes(token, s[i]) && at(i + 1, t + 1)) ++i;
        break;
      case Repeat::Star: {
        std::size_t run = i;
        while (run < n && Takes(token, s[run])) ++run;
        while (!at(run, t + 1)) --run;
        i = run;
        break;
      }
    }
  }
  position[k] = i;
  std::vector<std::string> groups;
  groups.reserve(p.groups.size());
  for (const Group& group : p.groups) {
    const std::size_t from = position[group.first];
    groups.emplace_back(s.substr(from, position[group.end] - from));
  }
  return groups;
}

constexpr std::array<std::string_view, 11> kTexts = {
    RECEIVE_DATA_REGEX, THREE_NUMBERS_REGEX, CONNECT_REGEX,     NUMBER_REGEX,
    TWO_NUMBERS_REGEX,  ADV_REPORT_REGEX,    BOND_LINE_REGEX,   VERSION_REGEX,
    SERVICE_LINE_REGEX, CHAR_LINE_REGEX,     DESCRIPTOR_LINE_REGEX};

const std::array<Compiled, 11>& Patterns() {
  static const std::array<Compiled, 11> compiled = [] {
    std::array<Compiled, 11> all;
    for (std::size_t i = 0; i < kTexts.size(); ++i) all[i] = Compile(kTexts[i]);
    return all;
  }();
  return compiled;
}

}  // namespace

std::string_view LairdPatternText(LairdPattern pattern) {
  return kTexts[static_cast<std::size_t>(pattern)];
}

std::optional<std::vector<std::string>> MatchLaird(LairdPattern pattern, std::string_view text) {
  return Run(Patterns()[static_cast<std::size_t>(pattern)], text);
}

}  // namespace qx
