// The BGAPI dongle on the bench: the firmware of a Bluegiga Bluetooth LE
// dongle at the far end of its virtual COM port, and the one call that plugs
// such a dongle (its USB device node, its port and its firmware).
//
// The firmware takes the BGAPI command packets the library writes
// ([00, payload length, class, id, payload...], integers little-endian,
// addresses least significant byte first, byte arrays as a length and the
// bytes), carries each out on the bench's air through a central of its own
// (whose address is the dongle's), and answers with the response and the
// events the dongle gives: advertisements seen while discovering, links made
// and lost, the results of GATT procedures, the instruments' notifications
// and indications, encryption and bonding, the keys of its persistent store,
// its boot. It boots (a system_boot event) each time its port is plugged and
// after a system_reset; an unplug or a reset takes its radio off the air, so
// its links drop and its scan and connection attempt end.
//
// The dongle's rules, where the protocol leaves them to the device:
// - Connection handles are 0 to maxConnections - 1; gap_connect_direct
//   reserves the lowest free one and answers with it (0x0209 when none is
//   free); the link's connection_status (flags 05) comes once the instrument
//   with that address and address type is reached, for as long as that
//   takes, and a link that fails to come up gives connection_disconnected
//   with 0x0200 + the status. A handle is free again once its
//   connection_disconnected has been sent (or its attempt was ended).
// - Discovering and connecting are GAP procedures, one at a time:
//   gap_discover or gap_connect_direct while one runs gives 0x0181, and
//   gap_end_procedure ends the one that runs (0x0181 when none does).
//   Discovery mode 0 reports advertisers whose Flags say limited, 1 limited
//   or general, 2 every one; with active scanning (gap_set_scan_parameters;
//   active after boot) a scan response follows its advertisement. Packet
//   types: 0 connectable, 2 non-connectable, 6 scannable, 4 scan response.
// - connection_update is answered at once; the parameters take effect one
//   connection interval later, told by a connection_status with the
//   parameters-changed flag (09, or 0B on an encrypted link).
// - One GATT procedure at a time per connection (0x0181 otherwise); each
//   ends with attclient_procedure_completed: result 0 when it covered its
//   range, whether it found anything or not, 0x0400 + the ATT error that cut
//   it short otherwise. A write's completion carries the handle written.
// - sm_encrypt_start encrypts with the bond the dongle holds with the
//   instrument, or pairs (bonding when asked and the dongle is bondable); the
//   result is a connection_status with flags 03 and the bond slot (0xFF:
//   none), or sm_bonding_fail with 0x0300 + the pairing-failed reason,
//   0x0200 + the HCI status (0x0206: a bond one side no longer holds), or
//   0x018B when every bond slot is taken.
// - Bonds live in the persistent store as keys 0x8000 + slot, whose value is
//   the instrument's address (6 bytes, least significant first); the store
//   is the dongle's flash, kept across unplugs and resets. flash_ps_dump
//   lists every key, in key order, then the end marker (key 0xFFFF, no
//   value).
// - HCI reasons and statuses are reported as 0x0200 + the code
//   (connection_disconnected 0x0216 after the host's own disconnect); a
//   command for a handle without a link gives 0x0186, a bad parameter
//   0x0180.
//
// Everything the firmware does runs on its peer thread: commands one at a
// time in arrival order, the air's reports posted to it. Input that is not a
// command it knows (bytes that do not start a packet, an unknown class and
// id, a payload of the wrong size, a packet left unfinished for a second) is
// dropped and counted. Everything here is thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/air/air.h"
#include "sim/com/com_bench.h"
#include "sim/peer.h"
#include "sim/pnp/pnp_bench.h"

namespace sim::bgapi {

using Bytes = air::Bytes;

// ---------------------------------------------------------------- codes

inline constexpr std::uint8_t kCommand = 0x00;  // and responses
inline constexpr std::uint8_t kEvent = 0x80;

struct MessageId {
  std::uint8_t cls = 0;
  std::uint8_t id = 0;
  friend bool operator==(const MessageId&, const MessageId&) = default;
};

// The commands the firmware takes.
namespace cmd {
inline constexpr MessageId kSystemReset{0, 0};
inline constexpr MessageId kSystemHello{0, 1};
inline constexpr MessageId kSystemAddressGet{0, 2};
inline constexpr MessageId kSystemGetConnections{0, 6};
inline constexpr MessageId kSystemGetInfo{0, 8};
inline constexpr MessageId kFlashPsDump{1, 1};
inline constexpr MessageId kFlashPsEraseAll{1, 2};
inline constexpr MessageId kFlashPsErase{1, 5};
inline constexpr MessageId kConnectionDisconnect{3, 0};
inline constexpr MessageId kConnectionUpdate{3, 2};
inline constexpr MessageId kAttclientReadByGroupType{4, 1};
inline constexpr MessageId kAttclientReadByType{4, 2};
inline constexpr MessageId kAttclientFindInformation{4, 3};
inline constexpr MessageId kAttclientAttributeWrite{4, 5};
inline constexpr MessageId kAttclientWriteCommand{4, 6};
inline constexpr MessageId kSmEncryptStart{5, 0};
inline constexpr MessageId kSmSetBondableMode{5, 1};
inline constexpr MessageId kSmDeleteBonding{5, 2};
inline constexpr MessageId kGapDiscover{6, 2};
inline constexpr MessageId kGapConnectDirect{6, 3};
inline constexpr MessageId kGapEndProcedure{6, 4};
inline constexpr MessageId kGapSetScanParameters{6, 7};
}  // namespace cmd

// The events it sends.
namespace evt {
inline constexpr MessageId kSystemBoot{0, 0};
inline constexpr MessageId kFlashPsKey{1, 0};
inline constexpr MessageId kConnectionStatus{3, 0};
inline constexpr MessageId kConnectionDisconnected{3, 4};
inline constexpr MessageId kAttclientProcedureCompleted{4, 1};
inline constexpr MessageId kAttclientGroupFound{4, 2};
inline constexpr MessageId kAttclientFindInformationFound{4, 4};
inline constexpr MessageId kAttclientAttributeValue{4, 5};
inline constexpr MessageId kSmBondingFail{5, 1};
inline constexpr MessageId kGapScanResponse{6, 0};
}  // namespace evt

// Results and reasons.
namespace result {
inline constexpr std::uint16_t kSuccess = 0x0000;
inline constexpr std::uint16_t kInvalidParameter = 0x0180;
inline constexpr std::uint16_t kWrongState = 0x0181;
inline constexpr std::uint16_t kNotConnected = 0x0186;
inline constexpr std::uint16_t kOutOfBonds = 0x018B;
inline constexpr std::uint16_t kHci = 0x0200;  // + the HCI status or reason
inline constexpr std::uint16_t kSm = 0x0300;   // + the pairing-failed reason
inline constexpr std::uint16_t kAtt = 0x0400;  // + the ATT error
}  // namespace result

// connection_status flags.
namespace flag {
inline constexpr std::uint8_t kConnected = 0x01;
inline constexpr std::uint8_t kEncrypted = 0x02;
inline constexpr std::uint8_t kCompleted = 0x04;
inline constexpr std::uint8_t kParametersChanged = 0x08;
}  // namespace flag

// attclient_attribute_value types.
namespace valuetype {
inline constexpr std::uint8_t kNotify = 1;
inline constexpr std::uint8_t kIndicate = 2;
inline constexpr std::uint8_t kReadByType = 3;
}  // namespace valuetype

inline constexpr std::uint16_t kBondKeyBase = 0x8000;   // the key of bond slot 0
inline constexpr std::uint16_t kDumpEndKey = 0xFFFF;    // the key of the dump's end marker

// A packet as it goes on the wire; a payload longer than 255 bytes is cut.
std::string Packet(std::uint8_t type, MessageId msg, const Bytes& payload);
// The name of a command ("gap_discover"); "?" for one the firmware does not take.
std::string_view CommandName(MessageId command);

// ---------------------------------------------------------------- firmware

struct FirmwareConfig {
  // The dongle's address, and its central's on the air.
  air::Address address{{0x00, 0x07, 0x80, 0x12, 0x34, 0x56}, 0};
  // Firmware version and build, as system_get_info and system_boot give them.
  std::uint16_t major = 1;
  std::uint16_t minor = 4;
  std::uint16_t patch = 2;
  std::uint16_t build = 143;
  std::uint16_t linkLayerVersion = 3;
  std::uint8_t protocolVersion = 1;
  std::uint8_t hardware = 1;
  // Simultaneous links (connection handles 0 to maxConnections - 1).
  std::uint8_t maxConnections = 8;
  // Bond slots (keys 0x8000 to 0x8000 + maxBonds - 1).
  std::uint8_t maxBonds = 8;
  // Bench milliseconds from system_reset to system_boot.
  std::uint32_t resetMs = 100;
};

// One command the firmware decoded.
struct CommandRecord {
  MessageId msg;
  std::string name;
  Bytes payload;
  std::uint32_t tick = 0;  // when it arrived
};

struct OutputStats {
  std::uint64_t packets = 0;  // responses and events (pushed packets included)
  std::uint64_t blocks = 0;   // arrivals handed to the port (raw pushes included)
  std::uint64_t bytes = 0;
  std::uint64_t scanResponses = 0;  // gap_scan_response events, counted once sent
};

class Firmware : public Peer {
 public:
  explicit Firmware(FirmwareConfig config = {});
  ~Firmware() override;

  const FirmwareConfig& Config() const;

  // ---- what it saw and did
  std::vector<CommandRecord> Commands() const;
  // Waits (real time) until `count` commands have been decoded and carried
  // out (a command held by a delay counts once it ran).
  bool WaitCommands(std::size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Input dropped as malformed.
  std::uint64_t Malformed() const;
  // system_boot events sent (each plug and each reset).
  std::uint64_t Boots() const;
  // Waits (real time) until `count` have been sent.
  bool WaitBoots(std::uint64_t count,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  OutputStats Stats() const;
  // Boots, resets, links, bonds and dropped input, one line each.
  std::vector<std::string> Log() const;

  // ---- its flash
  std::map<std::uint16_t, Bytes> PsKeys() const;
  void SetPsKey(std::uint16_t key, Bytes value);
  // A bond with the instrument, as pairing leaves it on the dongle's side: a
  // key in the lowest free slot (its slot kept when there is one already),
  // and the central's bond. nullopt: every slot is taken.
  std::optional<std::uint8_t> AddBond(const air::Address& instrument);
  // The slot of its bond with the instrument (the address's bytes compared).
  std::optional<std::uint8_t> BondSlot(const air::Address& instrument) const;

  // ---- knobs on commands of one class and id; `times` counts the commands
  // they apply to (negative: every one until cleared; 0 clears the knob)
  // The command is carried out but its response is not sent.
  void WithholdResponse(MessageId command, int times = 1);
  // The command is carried out `ms` bench milliseconds late, with its
  // response and events; the commands behind it wait for it.
  void DelayResponse(MessageId command, std::uint32_t ms, int times = 1);
  // The command is answered with `code` as its result and not carried out.
  // Commands whose response carries no result are not affected.
  void FailCommand(MessageId command, std::uint16_t code, int times = 1);
  void ClearKnobs();

  // ---- shaping of everything it sends
  // Each packet is split: the first sizes[0] bytes, then sizes[1], ..., the
  // rest in a last chunk; chunks go gapMs apart, in order with what follows.
  // Empty: whole packets.
  void SetChunking(std::vector<std::size_t> sizes, std::uint32_t gapMs = 0);
  // Packets wait until `count` of them are ready and go as one block; back to
  // 1, what waits goes at once.
  void SetMerge(std::size_t count);
  // Off: flash_ps_dump lists the keys without the end marker.
  void SetDumpEndMarker(bool on);

  // ---- raw output, in order with the rest
  // Bytes as they are, no shaping.
  void Push(std::string bytes);
  // A packet, shaped as the firmware's own, with `length` in place of its
  // payload length byte when given (a packet that lies about its size).
  void PushPacket(std::uint8_t type, MessageId msg, Bytes payload,
                  std::optional<std::uint8_t> length = std::nullopt);

  struct State;

 protected:
  void OnReceive(std::string_view bytes) override;
  void OnStart() override;
  void OnStop() override;

 private:
  std::unique_ptr<State> s_;
};

// ---------------------------------------------------------------- the dongle

struct DongleConfig {
  std::string comPort = "COM5";
  // The serial part of the instance id; empty: the dongle's address as
  // twelve hex digits.
  std::string serial;
  FirmwareConfig firmware;
};

struct Dongle {
  std::shared_ptr<pnp::Node> node;
  std::shared_ptr<com::Port> port;
  std::shared_ptr<Firmware> firmware;
};

// Plugs a dongle: a USB device node "USB\VID_2458&PID_0001\<serial>" named
// "Bluegiga Bluetooth Low Energy (<port>)" with its COM port, and the
// firmware on the port's far end. It returns once the firmware has booted, so
// its system_boot has gone while nobody could have the port open.
Dongle Plug(DongleConfig config = {});

}  // namespace sim::bgapi
