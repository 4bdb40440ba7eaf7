// The lexical side of qxhost's command language: a script line split into
// words, and the number words that commands take. Kept apart from everything
// that touches the library or the bench so its rules can be tested alone.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qxhost {

struct SplitLine {
  std::vector<std::string> words;
  std::string error;  // empty: the line was well formed
};

// Words are split on blanks and tabs. A double-quoted part keeps its blanks
// and may be empty (`""` is an empty word, the only way to name an empty
// source); quoted and bare parts that touch form one word. `#` at the start
// of a word, outside quotes, begins a comment. Backslash escapes work in and
// out of quotes, so that an end of frame or a reply can carry control
// characters: \r \n \t \\ \". An unknown escape is an error rather than kept
// as it stands, so a typo never reaches an instrument silently.
inline SplitLine SplitWords(std::string_view line) {
  SplitLine out;
  std::string word;
  bool inWord = false;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\') {
      if (i + 1 == line.size()) {
        out.error = "a backslash ends the line";
        return out;
      }
      const char next = line[++i];
      switch (next) {
        case 'r': word.push_back('\r'); break;
        case 'n': word.push_back('\n'); break;
        case 't': word.push_back('\t'); break;
        case '\\': word.push_back('\\'); break;
        case '"': word.push_back('"'); break;
        default:
          out.error = std::string("unknown escape \"\\") + next + "\"";
          return out;
      }
      inWord = true;
    } else if (c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if (quoted) {
      word.push_back(c);
    } else if (c == ' ' || c == '\t') {
      if (inWord) out.words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else if (c == '#' && !inWord) {
      break;
    } else {
      word.push_back(c);
      inWord = true;
    }
  }
  if (quoted) {
    out.error = "a quote is not closed";
    return out;
  }
  if (inWord) out.words.push_back(std::move(word));
  return out;
}

// Digits only (no sign, no blanks), within 32 bits.
inline std::optional<std::uint32_t> ParseUnsigned(std::string_view text) {
  std::uint32_t value = 0;
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// An optional minus sign and digits, within 32 bits.
inline std::optional<std::int32_t> ParseSigned(std::string_view text) {
  std::int32_t value = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The bench clock's speed factors qxhost accepts. Below the floor the bench's
// conversion of a long wait into real nanoseconds no longer fits; above the
// ceiling no timing of the library means anything any more.
inline constexpr double kMinScale = 0.001;
inline constexpr double kMaxScale = 1000000.0;
inline constexpr std::string_view kScaleRange = "0.001 to 1000000";

// A clock speed factor: a plain decimal number (no "inf", "nan" or hex) in
// [kMinScale, kMaxScale].
inline std::optional<double> ParseScale(std::string_view text) {
  double value = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value,
                                         std::chars_format::general);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (!std::isfinite(value) || value < kMinScale || value > kMaxScale) return std::nullopt;
  return value;
}

}  // namespace qxhost
