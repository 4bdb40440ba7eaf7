// The BGAPI commands the dongle is sent, byte for byte, and the reading of
// the payloads it sends back. Shared by the dongle's source files; nothing
// here does I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ble/bgapi/bgapi_packet.h"

namespace qx::bgapi {

using Command = std::vector<std::uint8_t>;

// Header (type 0x00, payload length, class, id), then the payload.
Command Make(std::uint8_t cls, std::uint8_t id, std::vector<std::uint8_t> payload = {});

Command SystemReset();
Command SystemAddressGet();
Command SystemGetConnections();
Command SystemGetInfo();
Command FlashPsDump();
Command FlashPsEraseAll();
Command FlashPsErase(std::uint16_t key);
Command ConnectionDisconnect(std::uint8_t connection);
// Asks for an interval of 120 to 140 ms and a supervision time-out of 1 s.
Command ConnectionUpdate(std::uint8_t connection);
// Every primary service.
Command ReadByGroupType(std::uint8_t connection);
Command ReadByType(std::uint8_t connection, std::uint16_t start, std::uint16_t end,
                   std::uint16_t uuid);
Command FindInformation(std::uint8_t connection, std::uint16_t start, std::uint16_t end);
// value: the two bytes written to a configuration descriptor.
Command AttributeWrite(std::uint8_t connection, std::uint16_t attribute, std::uint16_t value);
Command EncryptStart(std::uint8_t connection, std::uint8_t bonding);
Command SetBondableMode();
Command DeleteBonding(std::uint8_t bond);
// Observation.
Command Discover();
// address: as the scan response gave it, least significant byte first.
Command ConnectDirect(const std::array<std::uint8_t, 6>& address);
Command EndProcedure();
// Passive, interval 40 ms, window 30 ms.
Command SetScanParameters();

inline constexpr std::uint16_t kPrimaryService = 0x2800;
inline constexpr std::uint16_t kCharacteristicDeclaration = 0x2803;
inline constexpr std::uint16_t kClientConfiguration = 0x2902;
inline constexpr std::uint16_t kNotifications = 0x0001;
inline constexpr std::uint16_t kIndications = 0x0002;

// Results.
inline constexpr std::uint16_t kInsufficientAuthentication = 0x0405;
inline constexpr std::uint16_t kInsufficientEncryption = 0x040F;
// The end of a stored-bond dump.
inline constexpr std::uint16_t kDumpEndKey = 0xFFFF;

// connection_status flags.
inline constexpr std::uint8_t kNewLink = 0x05;        // connected, completed
inline constexpr std::uint8_t kEncryptedLink = 0x03;  // connected, encrypted
inline constexpr std::uint8_t kFlagCompleted = 0x04;

// A received packet's payload. Reads past its end give 0: the fixed-size
// packets are checked by their headers, and the variable ones by their
// handlers before any use.
class Payload {
 public:
  Payload(const std::uint8_t* packet, std::size_t size)
      : data_(packet + kBgapiHeaderSize), size_(size > kBgapiHeaderSize ? size - kBgapiHeaderSize : 0) {}

  std::size_t Size() const { return size_; }
  const std::uint8_t* Data() const { return data_; }
  std::uint8_t U8(std::size_t at) const { return at < size_ ? data_[at] : 0; }
  std::uint16_t U16(std::size_t at) const {
    return static_cast<std::uint16_t>(U8(at) | (U8(at + 1) << 8));
  }
  // Whether `count` bytes from `at` are in the payload.
  bool Holds(std::size_t at, std::size_t count) const { return at <= size_ && count <= size_ - at; }
  std::array<std::uint8_t, 6> Address(std::size_t at) const;

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace qx::bgapi
