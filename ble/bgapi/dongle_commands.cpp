/*
 * Builds each command as a complete byte vector and reads addresses out of received payloads. The
 * builders put their parameters into a payload in wire order, low byte first, and Make sets the
 * header before it, taking the length from the payload itself. No state is kept between calls, so
 * the order in which commands are sent is up to the caller.
 */
#include "ble/bgapi/dongle_commands.h"

#include <utility>

namespace qx::bgapi {

namespace {

void Put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// The length byte 2 goes in front, so this adds 3 bytes where Put16 adds 2.
void PutUuid(std::vector<std::uint8_t>& out, std::uint16_t uuid) {
  const auto array = MakeUuid16Array(uuid);
  out.insert(out.end(), array.begin(), array.end());
}

// Connection intervals count 1.25 ms, supervision time-outs 10 ms, scan
// intervals and windows 0.625 ms.
constexpr std::uint16_t kConnectIntervalMin = 0x0008;  // 10 ms
constexpr std::uint16_t kConnectIntervalMax = 0x001C;  // 35 ms
// Bluetooth wants the supervision time-out to be more than twice the longest interval when no
// events are skipped: 500 ms against 70 ms here, 1 s against 280 ms for the update values below.
constexpr std::uint16_t kConnectTimeout = 0x0032;      // 500 ms
constexpr std::uint16_t kUpdateIntervalMin = 0x0060;   // 120 ms
constexpr std::uint16_t kUpdateIntervalMax = 0x0070;   // 140 ms
constexpr std::uint16_t kUpdateTimeout = 0x0064;       // 1 s
constexpr std::uint16_t kScanInterval = 0x0040;        // 40 ms
constexpr std::uint16_t kScanWindow = 0x0030;          // 30 ms
constexpr std::uint8_t kAddressType = 1;
constexpr std::uint8_t kObservation = 2;

}  // namespace

// The length has one byte, so a payload must not exceed 255 bytes; the longest built here is
// ConnectDirect's, with 15. SendPacket reads this byte to know how much to write.
Command Make(std::uint8_t cls, std::uint8_t id, std::vector<std::uint8_t> payload) {
  Command packet;
  packet.reserve(kBgapiHeaderSize + payload.size());
  packet.push_back(kBgapiResponse);
  packet.push_back(static_cast<std::uint8_t>(payload.size()));
  packet.push_back(cls);
  packet.push_back(id);
  for (const std::uint8_t byte : payload) packet.push_back(byte);
  return packet;
}

Command SystemReset() { return Make(0, 0, {0}); }
Command SystemAddressGet() { return Make(0, 2); }
Command SystemGetConnections() { return Make(0, 6); }
Command SystemGetInfo() { return Make(0, 8); }
Command FlashPsDump() { return Make(1, 1); }
Command FlashPsEraseAll() { return Make(1, 2); }

// Key 0x8001 gives 00 02 01 05 01 80.
Command FlashPsErase(std::uint16_t key) {
  std::vector<std::uint8_t> payload;
  Put16(payload, key);
  return Make(1, 5, std::move(payload));
}

Command ConnectionDisconnect(std::uint8_t connection) { return Make(3, 0, {connection}); }

// Sent by OnConnected once set-up is complete, to move the link from the short intervals of
// ConnectDirect to longer ones. The 0 stands before the time-out here but after it in
// ConnectDirect, so the field lines cannot be copied from one to the other.
Command ConnectionUpdate(std::uint8_t connection) {
  std::vector<std::uint8_t> payload = {connection};
  Put16(payload, kUpdateIntervalMin);
  Put16(payload, kUpdateIntervalMax);
  Put16(payload, 0);
  Put16(payload, kUpdateTimeout);
  return Make(3, 2, std::move(payload));
}

Command ReadByGroupType(std::uint8_t connection) {
  std::vector<std::uint8_t> payload = {connection};
  // 0x0001 to 0xFFFF is the whole range of attribute handles, as 0 is not a valid one.
  Put16(payload, 0x0001);
  Put16(payload, 0xFFFF);
  PutUuid(payload, kPrimaryService);
  return Make(4, 1, std::move(payload));
}

// Both ends of the range are included. Connection 1, handles 0x0010 to 0x0020 and UUID 0x2803 give
// 00 08 04 02 01 10 00 20 00 02 03 28.
Command ReadByType(std::uint8_t connection, std::uint16_t start, std::uint16_t end,
                   std::uint16_t uuid) {
  std::vector<std::uint8_t> payload = {connection};
  Put16(payload, start);
  Put16(payload, end);
  PutUuid(payload, uuid);
  return Make(4, 2, std::move(payload));
}

// Takes no UUID, so the range alone limits the answer. For characteristics at 0x0010 and 0x0014
// the set-up asks for 0x0010 to 0x0013, which keeps the second one's attributes out.
Command FindInformation(std::uint8_t connection, std::uint16_t start, std::uint16_t end) {
  std::vector<std::uint8_t> payload = {connection};
  Put16(payload, start);
  Put16(payload, end);
  return Make(4, 3, std::move(payload));
}

Command AttributeWrite(std::uint8_t connection, std::uint16_t attribute, std::uint16_t value) {
  std::vector<std::uint8_t> payload = {connection};
  Put16(payload, attribute);
  // The value is no UUID but travels in the same form, a length and two bytes: kIndications is
  // sent as 02 02 00.
  PutUuid(payload, value);
  return Make(4, 5, std::move(payload));
}

Command EncryptStart(std::uint8_t connection, std::uint8_t bonding) {
  return Make(5, 0, {connection, bonding});
}

Command SetBondableMode() { return Make(5, 1, {1}); }
Command DeleteBonding(std::uint8_t bond) { return Make(5, 2, {bond}); }
Command Discover() { return Make(6, 2, {kObservation}); }

Command ConnectDirect(const std::array<std::uint8_t, 6>& address) {
  std::vector<std::uint8_t> payload(address.begin(), address.end());
  payload.push_back(kAddressType);
  Put16(payload, kConnectIntervalMin);
  Put16(payload, kConnectIntervalMax);
  Put16(payload, kConnectTimeout);
  Put16(payload, 0);
  return Make(6, 3, std::move(payload));
}

Command EndProcedure() { return Make(6, 4); }

Command SetScanParameters() {
  std::vector<std::uint8_t> payload;
  Put16(payload, kScanInterval);
  // The window may not be longer than the interval; 30 of 40 ms means listening three quarters of
  // the time.
  Put16(payload, kScanWindow);
  payload.push_back(0);
  return Make(6, 7, std::move(payload));
}

std::array<std::uint8_t, 6> Payload::Address(std::size_t at) const {
  std::array<std::uint8_t, 6> address{};
  // U8 checks each index, so a payload that ends early fills the rest with 0: Address(2) on 6
  // bytes gives four received bytes and two zeros.
  for (std::size_t i = 0; i < address.size(); ++i) address[i] = U8(at + i);
  return address;
}

}  // namespace qx::bgapi
