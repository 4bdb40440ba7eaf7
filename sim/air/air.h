// The bench's air: one model of the Bluetooth LE world, shared by every
// Bluetooth front-end of the bench (the dongle's firmware on a COM port, the
// module's firmware behind an FTDI chip, the computer radio's runtime).
//
// Instruments live in the air: they advertise at their interval, take links,
// pair and bond, and serve an attribute table with the instruments' line
// behaviour on top (commands written to the command characteristic, joined at
// CR; replies and readings sent back as values of at most 20 bytes). A
// front-end owns a Central with its own address and speaks the air's neutral
// terms (scan, connect, GATT procedures, encryption, disconnection) with the
// Bluetooth Core's raw codes: HCI status and reasons, ATT opcodes and errors,
// SM pairing-failed reasons. It translates them into its own dialect.
//
// The air runs on one thread of its own, on the bench clock: advertising
// events, answer delays, streaming and every callback. Callbacks (listener
// calls and the completions of requests) run on that thread, one at a time,
// with no bench lock held, and never inside the call that caused them: a
// callback may call back into its central or link. A call made to the
// central or a link returns an immediate status (0, or a code saying why
// nothing was started); only a call that returned 0 gets its completion.
//
// The link model, where real stacks differ:
// - The ATT MTU is 23 and stays so: a read gives at most 22 bytes (ReadLong
//   goes on with blob reads), a write and a notification or indication carry
//   at most 20.
// - A link's requests reach the instrument in the order they were made, one
//   at a time; write commands keep their place among them. The GATT
//   procedures (by group type, by type, find information, long read) run
//   the requests it takes to cover their range and report what they found
//   and the ATT error of the response that ended them: 0 when the range was
//   covered, Attribute Not Found (0x0A) when the rest of the range held
//   nothing (the normal end of a discovery, found or not), another error when
//   one cut the procedure short.
// - Every request accepted gets its completion exactly once: when the link
//   goes down first, after the disconnection callback, with the reason.
// - Either write (request or command) is taken by a characteristic that has
//   either write property. The instruments confirm nothing: indications are
//   delivered like notifications, in order.
// - An instrument takes `maxLinks` links (one by default) and stops
//   advertising while they are all taken. A connection comes up at the
//   target's next connectable advertising event; every advertising event
//   reaches every scanning central, and an active one gets the scan
//   response right after.
// - A security need guards the data service's values and descriptors (not
//   the declarations, so discovery works): before the link is encrypted they
//   give Insufficient Authentication (0x05) to a central the instrument holds
//   no bond with, Insufficient Encryption (0x0F) to one it does. Pairing
//   encrypts the link (and bonds both sides when asked); Encrypt uses a
//   bond both sides still hold, else fails with PIN or Key Missing (0x06).
//   An instrument with no need does not pair (Pairing Not Supported, 0x05).
// - Subscriptions (CCCD values) of a central the instrument holds a bond with
//   outlast the link; those of any other central end with it.
//
// Everything here is thread-safe. sim::bench().Reset() empties the air:
// instruments gone, centrals closed (their listeners no longer called), the
// centrals' bonds forgotten.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/peer.h"

namespace sim::air {

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------- raw codes

namespace hci {
inline constexpr std::uint8_t kSuccess = 0x00;
inline constexpr std::uint8_t kUnknownConnection = 0x02;  // no such link; an attempt cancelled
inline constexpr std::uint8_t kPinOrKeyMissing = 0x06;
inline constexpr std::uint8_t kConnectionTimeout = 0x08;  // supervision timeout
inline constexpr std::uint8_t kConnectionAlreadyExists = 0x0B;
inline constexpr std::uint8_t kCommandDisallowed = 0x0C;
inline constexpr std::uint8_t kInvalidParameters = 0x12;
inline constexpr std::uint8_t kRemoteUserTerminated = 0x13;
inline constexpr std::uint8_t kLocalHostTerminated = 0x16;
inline constexpr std::uint8_t kFailedToEstablish = 0x3E;
// Advertising report event types.
inline constexpr std::uint8_t kAdvInd = 0x00;         // connectable and scannable
inline constexpr std::uint8_t kAdvScanInd = 0x02;     // scannable only
inline constexpr std::uint8_t kAdvNonconnInd = 0x03;  // neither
inline constexpr std::uint8_t kScanRsp = 0x04;
}  // namespace hci

namespace att {
inline constexpr std::size_t kMtu = 23;
inline constexpr std::size_t kMaxRead = kMtu - 1;   // bytes of a value one read gives
inline constexpr std::size_t kMaxValue = kMtu - 3;  // bytes a write or a notification carries
// Request opcodes (what FailAtt names) and the value PDUs.
inline constexpr std::uint8_t kFindInformation = 0x04;
inline constexpr std::uint8_t kReadByType = 0x08;
inline constexpr std::uint8_t kRead = 0x0A;
inline constexpr std::uint8_t kReadBlob = 0x0C;
inline constexpr std::uint8_t kReadByGroupType = 0x10;
inline constexpr std::uint8_t kWrite = 0x12;
inline constexpr std::uint8_t kNotification = 0x1B;
inline constexpr std::uint8_t kIndication = 0x1D;
inline constexpr std::uint8_t kWriteCommand = 0x52;
// Errors.
inline constexpr std::uint8_t kInvalidHandle = 0x01;
inline constexpr std::uint8_t kReadNotPermitted = 0x02;
inline constexpr std::uint8_t kWriteNotPermitted = 0x03;
inline constexpr std::uint8_t kInsufficientAuthentication = 0x05;
inline constexpr std::uint8_t kInvalidOffset = 0x07;
inline constexpr std::uint8_t kAttributeNotFound = 0x0A;
inline constexpr std::uint8_t kInvalidAttributeValueLength = 0x0D;
inline constexpr std::uint8_t kUnlikelyError = 0x0E;
inline constexpr std::uint8_t kInsufficientEncryption = 0x0F;
inline constexpr std::uint8_t kUnsupportedGroupType = 0x10;
}  // namespace att

namespace sm {
inline constexpr std::uint8_t kAuthenticationRequirements = 0x03;
inline constexpr std::uint8_t kPairingNotSupported = 0x05;
inline constexpr std::uint8_t kUnspecifiedReason = 0x08;
}  // namespace sm

// Characteristic properties.
namespace prop {
inline constexpr std::uint8_t kRead = 0x02;
inline constexpr std::uint8_t kWriteNoResponse = 0x04;
inline constexpr std::uint8_t kWrite = 0x08;
inline constexpr std::uint8_t kNotify = 0x10;
inline constexpr std::uint8_t kIndicate = 0x20;
}  // namespace prop

// ---------------------------------------------------------------- addresses and UUIDs

struct Address {
  std::array<std::uint8_t, 6> bytes{};  // most significant first, as in "001122334455"
  std::uint8_t type = 0;                // 0 public, 1 random

  // Twelve hex digits, most significant first; nullopt otherwise.
  static std::optional<Address> Parse(std::string_view text, std::uint8_t type = 0);
  // Twelve upper-case hex digits.
  std::string Text() const;
  // The bytes as the air interface carries them, least significant first.
  std::array<std::uint8_t, 6> Lsb() const;

  friend auto operator<=>(const Address&, const Address&) = default;
};

// A 16-bit or 128-bit UUID. A 16-bit one equals its 128-bit form on the
// Bluetooth base UUID.
class Uuid {
 public:
  constexpr Uuid() = default;
  constexpr explicit Uuid(std::uint16_t value)
      : bytes_{0x00, 0x00, static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value),
               0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB},
        short_(true) {}
  // Sixteen bytes, most significant first.
  constexpr explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // 4 or 32 hex digits, most significant first; nullopt otherwise.
  static std::optional<Uuid> Parse(std::string_view text);
  // 2 or 16 bytes, least significant first; nullopt otherwise.
  static std::optional<Uuid> FromWire(const std::uint8_t* data, std::size_t size);

  bool IsShort() const { return short_; }
  // The 16-bit value of a short UUID (0 for a 128-bit one).
  std::uint16_t Short() const;
  // As ATT carries it: 2 or 16 bytes, least significant first.
  Bytes Wire() const;
  // "2902", or 32 upper-case hex digits.
  std::string Text() const;
  // The 128-bit form, most significant first.
  const std::array<std::uint8_t, 16>& Long() const { return bytes_; }

  friend bool operator==(const Uuid& a, const Uuid& b) { return a.bytes_ == b.bytes_; }

 private:
  std::array<std::uint8_t, 16> bytes_{};
  bool short_ = false;
};

// The instruments' own UUIDs: C1B2xxxx-CAAF-6D0E-4C33-7DAE30052840.
constexpr Uuid InstrumentUuid(std::uint16_t part) {
  return Uuid(std::array<std::uint8_t, 16>{0xC1, 0xB2, static_cast<std::uint8_t>(part >> 8),
                                           static_cast<std::uint8_t>(part), 0xCA, 0xAF, 0x6D, 0x0E,
                                           0x4C, 0x33, 0x7D, 0xAE, 0x30, 0x05, 0x28, 0x40});
}
inline constexpr Uuid kPrimaryServiceUuid{std::uint16_t{0x2800}};
inline constexpr Uuid kCharacteristicUuid{std::uint16_t{0x2803}};
inline constexpr Uuid kCccdUuid{std::uint16_t{0x2902}};
inline constexpr Uuid kGenericAccessUuid{std::uint16_t{0x1800}};
inline constexpr Uuid kDeviceNameUuid{std::uint16_t{0x2A00}};
inline constexpr Uuid kDataServiceUuid = InstrumentUuid(0x5000);
inline constexpr Uuid kIndicateCharUuid = InstrumentUuid(0x5010);  // replies, indicated
inline constexpr Uuid kCommandCharUuid = InstrumentUuid(0x5012);
inline constexpr Uuid kNotifyCharUuid = InstrumentUuid(0x5013);  // replies, notified

// ---------------------------------------------------------------- attribute tables

struct Attribute {
  std::uint16_t handle = 0;
  Uuid type;        // 0x2800 service, 0x2803 declaration, the value's UUID, a descriptor's
  Bytes value;      // a declaration's value as read; a characteristic's first value
  std::uint8_t properties = 0;  // of a characteristic value
  std::uint16_t groupEnd = 0;   // of a service
  // A service whose values and descriptors a security need protects, and
  // those values and descriptors.
  bool guarded = false;
};

// An instrument's attribute table, written in handle order. A characteristic
// takes its declaration at valueHandle - 1. A table that breaks the order
// throws std::invalid_argument.
class GattTable {
 public:
  // A primary service from start to end; guarded: the instrument's security
  // need protects its values and descriptors.
  GattTable& Service(std::uint16_t start, std::uint16_t end, Uuid uuid, bool guarded = false);
  GattTable& Characteristic(std::uint16_t valueHandle, Uuid uuid, std::uint8_t properties,
                            Bytes value = {});
  // A descriptor of the last characteristic (kCccdUuid: its configuration).
  GattTable& Descriptor(std::uint16_t handle, Uuid uuid, Bytes value = {});

  const std::vector<Attribute>& Attributes() const { return attributes_; }
  const Attribute* At(std::uint16_t handle) const;
  // The value handle of the first characteristic with this UUID; 0 if none.
  std::uint16_t ValueHandle(const Uuid& uuid) const;
  // The configuration descriptor of the characteristic whose value handle
  // this is; 0 if none.
  std::uint16_t CccdOf(std::uint16_t valueHandle) const;

 private:
  std::vector<Attribute> attributes_;
};

// The instruments' table: Generic Access 1..7 with the Device Name (Read,
// Write) at 3; the data service 8..20, guarded, with 5010 (Indicate) at 11 and
// its CCCD at 12, 5012 (Write Without Response) at 14, 5013 (Notify) at 16
// and its CCCD at 17. The AT module's fixed table (indicate 11, CCCD 12,
// write handle 14) fits it.
GattTable DefaultTable();

// ---------------------------------------------------------------- instruments

enum class Need { None, Encryption };

struct InstrumentConfig {
  Address address;
  std::string name = "QX-ZU7 1001";
  Need need = Need::None;
  std::uint32_t intervalMs = 100;
  std::int8_t rssi = -60;
  bool connectable = true;
  std::size_t maxLinks = 1;
  // The Flags value advertised; nullopt: from the need and the bonds (0x06
  // no need, 0x05 a need and no bond, 0x04 bonded).
  std::optional<std::uint8_t> flags;
  // The value of the 0x5000 service data (four bytes, little-endian); nullopt:
  // no such structure.
  std::optional<std::uint32_t> serviceValue = 10000;
  // Raw advertising and scan-response data in place of the built ones. Built:
  // Flags, the name (complete, or shortened to what fits in 31 bytes), the
  // 0x5000 service data; the scan response holds one 0x180A service-data
  // structure with no data.
  std::optional<Bytes> advData;
  std::optional<Bytes> scanResponse;
  GattTable table = DefaultTable();
  ReadingSource readings = FixedReading("12.345");
};

// One write that reached the instrument, taken or refused (error 0: taken).
struct WriteRecord {
  std::uint32_t tick = 0;
  Address central;
  std::uint16_t handle = 0;
  Bytes bytes;
  bool withResponse = false;
  std::uint8_t error = 0;
};

// One value the instrument sent: a notification or an indication.
struct SentValue {
  std::uint32_t tick = 0;
  Address central;
  std::uint8_t opcode = 0;
  std::uint16_t handle = 0;
  Bytes bytes;
};

class Instrument : public std::enable_shared_from_this<Instrument> {
 public:
  ~Instrument();
  Instrument(const Instrument&) = delete;
  Instrument& operator=(const Instrument&) = delete;

  const Address& address() const { return address_; }

  // ---- what it shows
  std::string Name() const;
  // Whether its data service wants an encrypted link (what a host's pairing
  // ceremony learns from its pairing features).
  Need SecurityNeed() const;
  std::uint8_t Flags() const;
  Bytes AdvData() const;
  Bytes ScanResponse() const;
  bool InRange() const;
  std::size_t LinkCount() const;
  // The centrals it holds bonds with.
  std::vector<Address> Bonds() const;
  // A subscription it holds for a central (0 when none).
  std::uint16_t Cccd(const Address& central, std::uint16_t handle) const;

  // ---- settings (they apply from the next advertising event on)
  // Also what a write of the Device Name does.
  void SetName(std::string name);
  void SetAdvData(std::optional<Bytes> data);
  void SetScanResponse(std::optional<Bytes> data);
  void SetFlags(std::optional<std::uint8_t> flags);
  void SetInterval(std::uint32_t ms);
  void SetRssi(std::int8_t rssi);
  void SetConnectable(bool connectable);
  void SetNeed(Need need);
  void AddBond(const Address& central);
  // Forgets every bond and the subscriptions kept with them.
  void ForgetBonds();

  // ---- line behaviour: commands on the command characteristic, joined at
  // CR (LF ignored), compared without regard to letter case. "?" gives a
  // reading; "bt rst" (or "btrst") forgets every bond and drops the links
  // with 0x13; a command with a reply set gets it; others get nothing. A reply
  // goes out in values of at most 20 bytes on the first of 5010 (indicated)
  // and 5013 (notified) that the link has switched on, and not at all when
  // neither is, or when the data service is guarded and the link plain.
  void SetReadings(ReadingSource source);
  // The raw reply to a command; nullopt: none.
  void SetReply(const std::string& command, std::optional<std::string> reply);
  // Readings without being asked, one every intervalMs to every link;
  // `count` of them, or for ever when negative.
  void StartStreaming(std::uint32_t intervalMs, std::int64_t count = -1);
  void StopStreaming();
  // Bytes sent now as a reply is (cut into values of at most 20), to every
  // link, past the silence and the delay.
  void Push(std::string bytes);

  // ---- knobs
  // Drops every link now; the centrals get `reason`.
  void Drop(std::uint8_t reason = hci::kConnectionTimeout);
  // Out of range: no more advertising or answers; its links end with a
  // supervision timeout (0x08) once their timeout has passed.
  void Vanish();
  void Appear();
  // Commands are still taken, nothing is answered.
  void SetSilent(bool silent);
  // Replies leave this many bench milliseconds after their command.
  void SetReplyDelay(std::uint32_t ms);
  // Every request, procedure, pairing and encryption is answered this many
  // bench milliseconds late.
  void SetAttDelay(std::uint32_t ms);
  // The next `times` requests with this opcode (and this handle: the start
  // of a range or the handle read or written; 0: any) get `error`.
  void FailAtt(std::uint8_t opcode, std::uint8_t error, std::uint16_t handle = 0, int times = 1);
  // Pairing fails with this SM reason; nullopt: pairing works again.
  void RefusePairing(std::optional<std::uint8_t> reason);
  // The next `times` connections to it fail with this HCI status (0x3E:
  // the link was never established).
  void FailConnections(std::uint8_t status, int times = 1);

  // ---- what it saw
  std::vector<ReceivedCommand> Commands() const;
  std::vector<WriteRecord> Writes() const;
  std::vector<SentValue> Sent() const;
  // Links, pairing, encryption, bonds, names and lost replies, one line each.
  std::vector<std::string> Log() const;
  // Waits (real time) until `count` commands have been taken.
  bool WaitCommands(std::size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct State;

 private:
  friend struct Access;
  explicit Instrument(InstrumentConfig config);
  const Address address_;
  std::unique_ptr<State> s_;
};

// ---------------------------------------------------------------- centrals

class Link;

struct ScanReport {
  Address address;
  std::uint8_t eventType = hci::kAdvInd;
  std::int8_t rssi = 0;
  Bytes data;
};

struct ConnectResult {
  // 0 with the link; otherwise the attempt ended without one (0x02
  // cancelled, or the status a failed connection gave).
  std::uint8_t status = 0;
  Address address;
  std::shared_ptr<Link> link;
};

// What a central is told, on the air thread. Any member may be empty.
struct CentralListener {
  std::function<void(const ScanReport&)> report;
  std::function<void(const ConnectResult&)> connected;
  // A notification or indication (opcode att::kNotification, kIndication).
  std::function<void(const std::shared_ptr<Link>&, std::uint8_t opcode, std::uint16_t handle,
                     const Bytes& value)>
      value;
  // The link is down; the reason as HCI gives it (0x16 after the central's
  // own Disconnect).
  std::function<void(const std::shared_ptr<Link>&, std::uint8_t reason)> disconnected;
};

struct ConnectParams {
  std::uint32_t supervisionTimeoutMs = 500;
};

class Central {
 public:
  // Closes: a front-end that lets go of its central hears nothing more.
  ~Central();
  Central(const Central&) = delete;
  Central& operator=(const Central&) = delete;

  const Address& address() const { return address_; }

  // Reports every advertising event of every instrument in range; active: the
  // scan response too. Scanning again changes the mode. A report already on
  // its way when the scan stops is not delivered, unless its call has begun.
  std::uint8_t StartScan(bool active);
  void StopScan();
  bool Scanning() const;

  // One attempt at a time (0x0C otherwise; 0x0B when linked to it already).
  // It completes at the target's next connectable advertising event, for as
  // long as that takes.
  std::uint8_t Connect(const Address& target, ConnectParams params = {});
  // The attempt ends with status 0x02; 0x0C when none is under way.
  std::uint8_t CancelConnect();
  std::vector<std::shared_ptr<Link>> Links() const;

  // This central's side of its bonds; they outlast the central (they belong
  // to its address) until a bench reset.
  bool HasBond(const Address& instrument) const;
  std::vector<Address> Bonds() const;
  void AddBond(const Address& instrument);
  void ForgetBond(const Address& instrument);
  void ForgetBonds();

  // Stops the scan and the attempt and drops the links (the instruments see
  // them time out). Once it returns, no listener call or completion of this
  // central runs or starts, except the one it is called from. Later calls
  // return 0x0C.
  void Close();

  struct State;

 private:
  friend struct Access;
  Central(Address address, CentralListener listener);
  const Address address_;
  // Shared with the air's thread, which never holds the central itself: the
  // central's end is its front-end's.
  std::shared_ptr<State> s_;
};

struct Group {
  std::uint16_t start = 0;
  std::uint16_t end = 0;
  Uuid uuid;
};
struct Info {
  std::uint16_t handle = 0;
  Uuid uuid;
};
struct HandleValue {
  std::uint16_t handle = 0;
  Bytes value;
};

// The end of a request or procedure. What it found fills the member of its
// kind: groups (by group type), infos (find information), values (by type),
// value (reads).
struct AttResult {
  std::uint8_t error = 0;  // the ATT error that ended it (see the top of this file)
  std::uint16_t errorHandle = 0;
  std::uint8_t disconnected = 0;  // the link went down first: the reason
  std::vector<Group> groups;
  std::vector<Info> infos;
  std::vector<HandleValue> values;
  Bytes value;
};

struct SecurityResult {
  std::uint8_t hci = 0;  // 0x06: no bond on one side or the other
  std::uint8_t sm = 0;   // the pairing failed with this reason
  std::uint8_t disconnected = 0;
  bool bonded = false;   // the link is encrypted with a bond both sides hold
};

using AttCallback = std::function<void(const AttResult&)>;
using SecurityCallback = std::function<void(const SecurityResult&)>;

// A link of a central with an instrument. The front-end gives it whatever
// connection handle its dialect needs. Every request returns 0 when it is on
// its way, 0x02 when the link is down, 0x12 for a value longer than 20.
class Link : public std::enable_shared_from_this<Link> {
 public:
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  std::uint64_t Id() const { return id_; }
  const Address& Peer() const { return peer_; }
  bool Up() const;
  bool Encrypted() const;

  std::uint8_t ReadByGroupType(std::uint16_t start, std::uint16_t end, Uuid type, AttCallback done);
  std::uint8_t FindInformation(std::uint16_t start, std::uint16_t end, AttCallback done);
  std::uint8_t ReadByType(std::uint16_t start, std::uint16_t end, Uuid type, AttCallback done);
  // One read: at most 22 bytes.
  std::uint8_t Read(std::uint16_t handle, AttCallback done);
  // The whole value: a read, then blob reads until a short one.
  std::uint8_t ReadLong(std::uint16_t handle, AttCallback done);
  std::uint8_t Write(std::uint16_t handle, Bytes value, AttCallback done);
  std::uint8_t WriteCommand(std::uint16_t handle, Bytes value);
  // Encrypts with the bond this central holds.
  std::uint8_t Encrypt(SecurityCallback done);
  // Pairs (Just Works); bond: both sides keep the bond.
  std::uint8_t Pair(bool bond, SecurityCallback done);
  // The instrument sees `reason`; the central's disconnection callback 0x16.
  std::uint8_t Disconnect(std::uint8_t reason = hci::kRemoteUserTerminated);

  struct State;

 private:
  friend struct Access;
  Link(std::uint64_t id, Address peer);
  const std::uint64_t id_;
  const Address peer_;
  std::unique_ptr<State> s_;
};

// ---------------------------------------------------------------- the air

class Air {
 public:
  // Puts an instrument in range (one with the same address and type leaves
  // first, its links dropped).
  std::shared_ptr<Instrument> Add(InstrumentConfig config);
  // Takes it out of the air; its links drop with 0x08. False if none.
  bool Remove(const Address& address);
  std::shared_ptr<Instrument> Find(const Address& address) const;
  std::vector<std::shared_ptr<Instrument>> Instruments() const;

  // A front-end's central, with its own address.
  std::shared_ptr<Central> NewCentral(const Address& address, CentralListener listener);

  // Probes for the benchmarks, on the air thread with the air's lock held:
  // they must be quick and must not call into the air. `advertised`: each
  // advertising event that a scanning central hears, with how many bench
  // milliseconds after its time on the instrument's grid the air thread got
  // to it; `sent`: each value an instrument notifies or indicates. A reset
  // removes them.
  struct Probes {
    std::function<void(const Address& instrument, double lateMs)> advertised;
    std::function<void(const Address& instrument, const Bytes& value)> sent;
  };
  void SetProbes(Probes probes);

  // What a bench reset does.
  void Reset();
};

// The bench's air (created, with its thread, on first use).
Air& TheAir();

}  // namespace sim::air
