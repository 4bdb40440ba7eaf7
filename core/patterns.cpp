#include "core/patterns.h"

#include <cstddef>

namespace qx {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

bool IsModelPrefix(char first, char second) {
  switch (first) {
    case 'Q': return second == 'X';
    case 'K': return second == 'L';
    case 'Z': return second == 'U';
    case 'W': return second == 'D';
    case 'J': return second == 'H';
    case 'V': return second == 'N';
    default: return false;
  }
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool MatchValue(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  if (i < n && (text[i] == '+' || text[i] == ' ' || text[i] == '-')) ++i;
  const std::size_t intStart = i;
  while (i < n && IsDigit(text[i])) ++i;
  if (i == intStart || i >= n || text[i] != '.') return false;
  ++i;
  const std::size_t fracStart = i;
  while (i < n && IsDigit(text[i])) ++i;
  if (i == fracStart) return false;
  if (i < n && text[i] == ' ') ++i;
  if (i < n && (text[i] == '>' || text[i] == '<' || text[i] == '=')) ++i;
  return i == n;
}

std::optional<std::string> MatchModel(std::string_view text) {
  std::size_t lineEnd = 0;
  while (lineEnd < text.size() && !IsLineBreak(text[lineEnd])) ++lineEnd;
  if (lineEnd < 2) return std::nullopt;
  for (std::size_t start = lineEnd - 1; start-- > 0;) {
    if (IsModelPrefix(text[start], text[start + 1])) {
      return std::string(text.substr(start, lineEnd - start));
    }
  }
  return std::nullopt;
}

bool MatchBtRst(std::string_view text) {
  std::size_t i = 0;
  auto take = [&](char lower) {
    if (i < text.size() && Lower(text[i]) == lower) {
      ++i;
      return true;
    }
    return false;
  };
  if (!take('b') || !take('t')) return false;
  if (i < text.size() && text[i] == ' ') ++i;
  return take('r') && take('s') && take('t') && i == text.size();
}

}  // namespace qx
