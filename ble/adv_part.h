// One AD structure of an instrument's advertisement, and the small
// enumerations that every hub and the exports read off instrument records.
#pragma once

#include <cstdint>
#include <string>

namespace qx {

// The record's state, as the hubs carry it through a connection.
enum class InstrState : std::uint32_t {
  Found = 0,
  Connecting = 2,
  Connected = 3,
  Disconnecting = 4,  // a disconnection or a reset of the instrument was asked for
  Lost = 5,           // the link went down without being asked to
  Aborted = 6,        // the connection attempt was given up
};

enum class InstrVariant : std::uint32_t {
  Unset = 0,  // until the record is first taken into the found list
  Standard = 1,
  YR = 2,  // the advertised name carries the variant mark right after its token
};

// The advertising mode read from the AD Flags byte.
enum class AdvMode : std::uint32_t {
  None = 0,
  NotDiscoverable = 1,      // 0x04: bonded, advertises for its hub
  LimitedDiscoverable = 2,  // 0x05: asks to be paired
  GeneralDiscoverable = 3,  // 0x06: no bonding
};

// AD types the hubs look up; others are kept with their type and never read.
inline constexpr std::uint32_t AD_TYPE_FLAGS = 0x01;
inline constexpr std::uint32_t AD_TYPE_SHORT_NAME = 0x08;
inline constexpr std::uint32_t AD_TYPE_COMPLETE_NAME = 0x09;
inline constexpr std::uint32_t AD_TYPE_SERVICE_DATA16 = 0x16;

inline constexpr std::uint16_t UUID16_DEVICE_INFORMATION = 0x180A;
inline constexpr std::uint16_t UUID16_INSTRUMENT_VALUE = 0x5000;

// Made once from an advertisement and never changed afterwards, so it can be
// shared between threads without a lock.
class AdvertismentPacketPart {
 public:
  AdvertismentPacketPart(std::string data, std::uint32_t adType, std::uint16_t uuid16)
      : data(std::move(data)), adType(adType), uuid16(uuid16) {}
  AdvertismentPacketPart(std::string data, std::uint32_t adType)
      : AdvertismentPacketPart(std::move(data), adType, 0) {}

  // The bytes after the type byte; for service data, after the 16-bit UUID.
  const std::string data;
  const std::uint32_t adType;
  // The service UUID of service data; 0 for a part that carries none.
  const std::uint16_t uuid16;
};

// The Flags bytes are turned into hex text and that text is read as a
// decimal number: 04, 05 and 06 give the three modes; anything else, text
// without leading decimal digits included, gives None. Never throws.
AdvMode GetDiscoverableModeFromFlags(const std::string& flagsData);

}  // namespace qx
