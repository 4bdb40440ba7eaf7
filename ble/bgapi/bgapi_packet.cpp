/*
 * Recognises packet headers by searching the constant tables, and cuts a byte stream into packets.
 * The framer appends at the back and moves start_ forward as packets are taken, so taken bytes
 * stay in the buffer until the next Append or until nothing else is left. A caller repeats
 * TakePacket after each Append until it returns something other than Packet.
 */
#include "ble/bgapi/bgapi_packet.h"

namespace qx {

namespace {

// The handlers take the row's index as their kind: the enums name the rows.
static_assert(ResponseHeaderTable.size() == static_cast<std::size_t>(BgapiResponseKind::SmEncryptStart) + 1);
static_assert(EventHeaderTable.size() == static_cast<std::size_t>(BgapiEventKind::SystemBoot) + 1);

bool RowMatches(const BgapiHeader& row, const std::uint8_t* header, bool wildcards) {
  for (std::size_t i = 0; i < kBgapiHeaderSize; ++i) {
    // Lets {0x80, 0xFF, 4, 5} match both 80 0A 04 05 and 80 14 04 05. Responses are searched
    // without wildcards, so their length must be equal too.
    if (wildcards && row[i] == kBgapiAnyLength) continue;
    if (row[i] != header[i]) return false;
  }
  return true;
}

// A packet is cut once this much is buffered: the type and the length are
// known then.
constexpr std::size_t kCutAt = 3;

}  // namespace

std::optional<BgapiResponseKind> FindResponseKind(const std::uint8_t* header) {
  for (std::size_t row = 0; row < ResponseHeaderTable.size(); ++row) {
    if (RowMatches(ResponseHeaderTable[row], header, false)) return static_cast<BgapiResponseKind>(row);
  }
  return std::nullopt;
}

std::optional<BgapiEventKind> FindEventKind(const std::uint8_t* header) {
  for (std::size_t row = 0; row < EventHeaderTable.size(); ++row) {
    if (RowMatches(EventHeaderTable[row], header, true)) return static_cast<BgapiEventKind>(row);
  }
  return std::nullopt;
}

std::array<std::uint8_t, 3> MakeUuid16Array(std::uint16_t value) {
  // 0x2803 becomes 02 03 28.
  return {2, static_cast<std::uint8_t>(value & 0xFF), static_cast<std::uint8_t>(value >> 8)};
}

void BgapiFramer::Append(const std::uint8_t* bytes, std::size_t count) {
  if (start_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes, bytes + count);
}

BgapiFramer::Next BgapiFramer::TakePacket(std::vector<std::uint8_t>& packet) {
  const std::size_t buffered = Buffered();
  if (buffered < kCutAt) return Next::NeedMore;
  const std::uint8_t* front = buffer_.data() + start_;
  if (front[0] != kBgapiResponse && front[0] != kBgapiEvent) {
    Clear();
    return Next::Error;
  }
  const std::size_t size = kBgapiHeaderSize + front[1];
  // With 80 03 03 buffered the size is 7, so nothing is taken and start_ stays put. Passing this
  // test also guarantees that the class and id bytes are there.
  if (size > buffered) return Next::NeedMore;
  packet.assign(front, front + size);
  packet.push_back(0);
  start_ += size;
  if (start_ == buffer_.size()) Clear();
  return Next::Packet;
}

void BgapiFramer::Clear() {
  buffer_.clear();
  start_ = 0;
}

}  // namespace qx
