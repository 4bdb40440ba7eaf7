// The BGAPI wire format as the dongle driver sees it: the headers of the
// responses and events it acts on, the framer that cuts the received byte
// stream into packets, and the 16-bit UUID parameter. Nothing here does I/O
// or runs a thread, so the framer and the tables are tested and fuzzed
// directly; the link (bgapi_link.h) feeds them from the COM port.
//
// A packet is a 4-byte header (message type, payload length, class, id) and
// the payload: 0x00 is a command or its response, 0x80 an event. No other
// first byte is valid here, so a packet is at most 4 + 255 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qx {

inline constexpr std::uint8_t kBgapiResponse = 0x00;
inline constexpr std::uint8_t kBgapiEvent = 0x80;
inline constexpr std::size_t kBgapiHeaderSize = 4;
inline constexpr std::size_t kBgapiMaxPacket = kBgapiHeaderSize + 255;
// Commands are built in a buffer of this size (header and at most 43
// payload bytes).
inline constexpr std::size_t kBgapiCommandBuffer = 47;

using BgapiHeader = std::array<std::uint8_t, kBgapiHeaderSize>;

// The responses the dongle acts on, by the row of ResponseHeaderTable that
// recognises them.
enum class BgapiResponseKind : std::uint8_t {
  SystemHello = 0,
  FlashPsEraseAll = 1,
  SmSetBondableMode = 2,
  GapDiscover = 3,
  GapConnectDirectResultOnly = 4,  // a reply of 2 bytes: the result without a handle
  GapSetScanParameters = 5,
  GapConnectDirect = 6,
  AttclientReadByGroupType = 7,
  AttclientAttributeWrite = 8,
  SystemAddressGet = 9,
  SystemGetInfo = 10,
  AttclientReadByType = 11,
  FlashPsDump = 12,
  ConnectionDisconnect = 13,
  GapEndProcedure = 14,
  SystemGetConnections = 15,
  SmEncryptStart = 16,
};

// The events the dongle acts on, by the row of EventHeaderTable that
// recognises them.
enum class BgapiEventKind : std::uint8_t {
  FlashPsKey = 0,  // a key with its 6-byte value
  ConnectionDisconnected = 1,
  SmBondingFail = 2,
  AttclientProcedureCompleted = 3,
  AttclientFindInformationFound16 = 4,  // a 16-bit UUID
  AttclientAttributeValue = 5,
  ConnectionStatus = 6,
  GapScanResponse = 7,
  AttclientFindInformationFound128 = 8,  // a 128-bit UUID
  AttclientGroupFound = 9,
  FlashPsKeyEnd = 10,  // an empty value: the end of a store dump
  SystemBoot = 11,
};

// A response is recognised by its whole header.
inline constexpr std::array<BgapiHeader, 17> ResponseHeaderTable = {{
    {0x00, 0, 0, 1},   // system_hello
    {0x00, 0, 1, 2},   // flash_ps_erase_all
    {0x00, 0, 5, 1},   // sm_set_bondable_mode
    {0x00, 2, 6, 2},   // gap_discover
    {0x00, 2, 6, 3},   // gap_connect_direct, result only
    {0x00, 2, 6, 7},   // gap_set_scan_parameters
    {0x00, 3, 6, 3},   // gap_connect_direct
    {0x00, 3, 4, 1},   // attclient_read_by_group_type
    {0x00, 3, 4, 5},   // attclient_attribute_write
    {0x00, 6, 0, 2},   // system_address_get
    {0x00, 12, 0, 8},  // system_get_info
    {0x00, 3, 4, 2},   // attclient_read_by_type
    {0x00, 0, 1, 1},   // flash_ps_dump
    {0x00, 3, 3, 0},   // connection_disconnect
    {0x00, 2, 6, 4},   // gap_end_procedure
    {0x00, 1, 0, 6},   // system_get_connections
    {0x00, 3, 5, 0},   // sm_encrypt_start
}};

// A row byte kBgapiAnyLength matches any value (only the length column has
// it, for the events whose payload varies); the first row that matches wins.
inline constexpr std::uint8_t kBgapiAnyLength = 0xFF;
inline constexpr std::array<BgapiHeader, 12> EventHeaderTable = {{
    {0x80, 9, 1, 0},                // flash_ps_key, 6-byte value
    {0x80, 3, 3, 4},                // connection_disconnected
    {0x80, 3, 5, 1},                // sm_bonding_fail
    {0x80, 5, 4, 1},                // attclient_procedure_completed
    {0x80, 6, 4, 4},                // attclient_find_information_found, 16-bit UUID
    {0x80, kBgapiAnyLength, 4, 5},  // attclient_attribute_value
    {0x80, 16, 3, 0},               // connection_status
    {0x80, kBgapiAnyLength, 6, 0},  // gap_scan_response
    {0x80, 20, 4, 4},               // attclient_find_information_found, 128-bit UUID
    {0x80, kBgapiAnyLength, 4, 2},  // attclient_group_found
    {0x80, 3, 1, 0},                // flash_ps_key, empty value
    {0x80, 12, 0, 0},               // system_boot
}};

// The row recognising a received header; nullopt for a packet the dongle
// does not act on.
std::optional<BgapiResponseKind> FindResponseKind(const std::uint8_t* header);
std::optional<BgapiEventKind> FindEventKind(const std::uint8_t* header);

// A 16-bit UUID parameter (and a 2-byte descriptor value) as BGAPI's byte
// array: its length, then the value little-endian.
std::array<std::uint8_t, 3> MakeUuid16Array(std::uint16_t value);

// The received bytes not yet cut into packets. Owned by one thread.
class BgapiFramer {
 public:
  enum class Next {
    Packet,    // one complete packet was taken
    NeedMore,  // what is left is kept for the next bytes
    Error,     // the bytes at the front start no packet: all were dropped
  };

  // Keeps the bytes after what is buffered. Raises std::bad_alloc when the
  // buffer cannot grow; what was buffered before stays.
  void Append(const std::uint8_t* bytes, std::size_t count);

  // Takes the packet at the front into `packet`: its header and payload,
  // then one 0 byte after them (packet.size() is the packet's size + 1). A
  // packet is cut only once 3 bytes are buffered. On Error everything
  // buffered is dropped, complete packets behind the bad bytes included: the
  // stream is taken up again with the next bytes appended.
  Next TakePacket(std::vector<std::uint8_t>& packet);

  void Clear();
  std::size_t Buffered() const { return buffer_.size() - start_; }

 private:
  std::vector<std::uint8_t> buffer_;
  // Bytes before this were taken; they go when the next bytes come, so that
  // a read holding many packets is not moved once per packet.
  std::size_t start_ = 0;
};

}  // namespace qx
