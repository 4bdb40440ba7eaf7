#include "radio/radio_text.h"

#include <cstdio>

namespace qx {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void PutHex(std::string& out, std::uint64_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHex[(value >> shift) & 0xF]);
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string WideToString(const WCHAR* text) {
  std::string out;
  if (text == nullptr) return out;
  for (; *text != 0; ++text) out.push_back(static_cast<char>(*text & 0xFF));
  return out;
}

std::string WideToString(const WCHAR* text, std::size_t units) {
  std::string out;
  if (text == nullptr) return out;
  out.reserve(units);
  for (std::size_t i = 0; i < units; ++i) out.push_back(static_cast<char>(text[i] & 0xFF));
  return out;
}

std::string AddressToMac(std::uint64_t address) {
  std::string out;
  out.reserve(12);
  PutHex(out, address & 0xFFFFFFFFFFFFull, 12);
  return out;
}

std::string GuidToText(const GUID& guid) {
  std::string out;
  out.reserve(32);
  PutHex(out, guid.Data1, 8);
  PutHex(out, guid.Data2, 4);
  PutHex(out, guid.Data3, 4);
  for (BYTE b : guid.Data4) PutHex(out, b, 2);
  return out;
}

std::vector<std::uint32_t> PropertiesToList(std::uint16_t mask) {
  std::vector<std::uint32_t> list;
  for (std::uint32_t bit = 0; bit < 16; ++bit) {
    if ((mask >> bit) & 1u) list.push_back(bit);
  }
  return list;
}

bool ContainsValue(const std::vector<std::uint32_t>& list, std::uint32_t value) {
  for (std::uint32_t v : list) {
    if (v == value) return true;
  }
  return false;
}

std::optional<std::uint16_t> Uuid16FromText(const std::string& text) {
  if (text.size() < 4) return std::nullopt;
  const std::string part = text.substr(4, 4);
  std::uint32_t value = 0;
  std::size_t digits = 0;
  for (char c : part) {
    const int v = HexValue(c);
    if (v < 0) break;
    value = value * 16 + static_cast<std::uint32_t>(v);
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<BondAddress> ReadBondText(const std::string& mac) {
  BondAddress out;
  auto& f = out.fields;
  // Wide targets: a field's value is stored whole, never into a byte.
  const int read = std::sscanf(mac.c_str(), "%02x%02x%02x%02x%02x%02x", &f[0], &f[1], &f[2], &f[3],
                               &f[4], &f[5]);
  if (read < 6) return std::nullopt;
  for (unsigned int v : f) out.address = (out.address << 8) | (v & 0xFFu);
  return out;
}

}  // namespace qx
