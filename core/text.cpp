#include "core/text.h"

#include "platform/oleauto.h"

namespace qx {

namespace {
constexpr char kHexDigits[] = "0123456789ABCDEF";
}

std::string ToHex(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    out.push_back(kHexDigits[byte >> 4]);
    out.push_back(kHexDigits[byte & 0x0F]);
  }
  return out;
}

std::string MacToString(const std::array<std::uint8_t, 6>& address) {
  std::string out;
  out.reserve(12);
  for (auto it = address.rbegin(); it != address.rend(); ++it) {
    out.push_back(kHexDigits[*it >> 4]);
    out.push_back(kHexDigits[*it & 0x0F]);
  }
  return out;
}

std::string RemoveNullChars(std::string text) {
  std::erase(text, '\0');
  return text;
}

BSTR StringToBstr(const std::string& text) {
  BSTR out = SysAllocStringLen(nullptr, static_cast<UINT>(text.size()));
  if (out == nullptr) return nullptr;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out[i] = static_cast<OLECHAR>(static_cast<std::int16_t>(static_cast<signed char>(text[i])));
  }
  return out;
}

std::string BstrToString(BSTR text) {
  if (text == nullptr) return {};
  const UINT length = SysStringLen(text);
  std::string out(length, '\0');
  for (UINT i = 0; i < length; ++i) out[i] = static_cast<char>(text[i] & 0xFF);
  return out;
}

std::string TrimRight(std::string text) {
  const auto end = text.find_last_not_of(" \t\n\r\f\v");
  text.erase(end == std::string::npos ? 0 : end + 1);
  return text;
}

}  // namespace qx
