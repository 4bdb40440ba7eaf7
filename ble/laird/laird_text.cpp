#include "ble/laird/laird_text.h"

#include <cstdlib>

namespace qx {

std::vector<std::string> Split(std::string_view text, char delimiter) {
  std::vector<std::string> pieces;
  std::size_t from = 0;
  while (from < text.size()) {
    const std::size_t at = text.find(delimiter, from);
    if (at == std::string_view::npos) {
      pieces.emplace_back(text.substr(from));
      return pieces;
    }
    pieces.emplace_back(text.substr(from, at - from));
    from = at + 1;
  }
  if (!text.empty()) pieces.emplace_back();
  return pieces;
}

void Trim(std::string& text, std::string_view set) {
  const std::size_t last = text.find_last_not_of(set);
  if (last == std::string::npos) {
    text.clear();
    return;
  }
  text.erase(last + 1);
  text.erase(0, text.find_first_not_of(set));
}

std::string HexStringToBytes(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() / 2 + 1);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const std::string pair(text.substr(i, 2));
    bytes.push_back(static_cast<char>(std::strtol(pair.c_str(), nullptr, 16) & 0xFF));
  }
  return bytes;
}

}  // namespace qx
