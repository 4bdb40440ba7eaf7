// Records of the instruments a hub has seen or connected. A record is shared
// by the hub's lists, the exports' copies and the hub's threads (reader,
// watchdog, scan worker, radio completions), so every field that is written
// after the record is first listed is either atomic or behind the record's
// own lock, and lists are handed out as copies.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ble/adv_part.h"
#include "ble/gatt.h"

namespace qx {

using AdvPartPtr = std::shared_ptr<AdvertismentPacketPart>;

class GenericBTInstr {
 public:
  explicit GenericBTInstr(std::uint32_t number);
  GenericBTInstr(const GenericBTInstr&) = delete;
  GenericBTInstr& operator=(const GenericBTInstr&) = delete;
  virtual ~GenericBTInstr();

  virtual std::string ToString() = 0;

  // The advertised name from its name token on.
  std::string GetName() const;
  void SetName(std::string value);
  // 12 upper-case hex digits, most significant byte first; the lists' key.
  std::string GetMac() const;
  void SetMac(std::string value);
  // The address text of the hub that found the instrument.
  std::string GetAdapterId() const;
  void SetAdapterId(std::string value);

  void AddAdvPart(AdvPartPtr part);
  std::vector<AdvPartPtr> GetAdvParts() const;

  // The asked-for part, falling through to the next ones: 0 Flags, 1 the
  // local name, 2 the 0x180A service data, 3 the 0x5000 service data. Each
  // step takes the first qualifying part in advertisement order; a `which`
  // past 3 gives nothing.
  AdvPartPtr GetAdvPart(std::uint32_t which) const;
  // Read from a Flags part only: a record without one is None.
  AdvMode GetAdvMode() const;
  // The part's bytes as they came, except for 3: the 0x5000 value (its first
  // four bytes, little endian, signed) divided by 10000, with six decimals.
  std::string GetAdvString(std::uint32_t which) const;

  std::atomic<std::uint8_t> bondHandle{0xFF};  // 0xFF: none
  std::atomic<std::uint32_t> number;
  std::atomic<InstrState> state{InstrState::Found};
  std::atomic<InstrVariant> variant{InstrVariant::Unset};
  // Asked to reset its pairing: once it leaves the connected list its bond is forgotten.
  std::atomic<std::uint8_t> resetFlag{0};
  // The advertisement held more than two AD structures.
  std::atomic<std::uint8_t> hasExtraAdvData{0};
  // Connected with a known write handle, without GATT discovery.
  std::atomic<std::uint8_t> WithoutDiscoverServices{0};
  // Signal strength of the last scan response.
  std::atomic<std::int8_t> rssi{0};

 private:
  mutable std::mutex textMutex_;
  std::string name;
  std::string mac;
  std::string adapterId;
  mutable std::mutex advPartsMutex_;
  std::vector<AdvPartPtr> advParts;
};

using InstrPtr = std::shared_ptr<GenericBTInstr>;
using BtServicePtr = std::shared_ptr<BtService>;

// An instrument reached through a USB dongle.
class BTInstr : public GenericBTInstr {
 public:
  using Address = std::array<std::uint8_t, 6>;

  BTInstr();
  ~BTInstr() override;

  // "Instrument numero <n> with MacAddress: <mac> Type: 0 on dongle with macAddress <dongle>".
  std::string ToString() override;

  // The first service whose uuid equals the text exactly (case matters).
  BtServicePtr GetService(const std::string& uuid) const;
  // Ignores an empty pointer and a service whose uuid is already listed.
  void AddService(BtServicePtr service);
  std::vector<BtServicePtr> GetServices() const;

  // The raw address as the dongle's scan response gives it, least significant byte first.
  Address GetAddress() const;
  void SetAddress(const Address& value);
  // The dongle's address, most significant byte first.
  Address GetDongleAddress() const;
  void SetDongleAddress(const Address& value);
  // The address as the Laird module reports it: a 2-digit type prefix and 12 hex digits.
  std::string GetAdvAddress() const;
  void SetAdvAddress(std::string value);

  std::atomic<std::uint16_t> connectionHandle{0};
  std::atomic<std::uint32_t> Step{0};
  // The connection procedure was started by an encrypted-link status.
  std::atomic<std::uint8_t> procedureStarted{0};

 private:
  mutable std::mutex addressMutex_;
  Address address{};
  Address dongleAddress{};
  std::string advAddress;
  mutable std::mutex servicesMutex;
  std::vector<BtServicePtr> services;
};

using BTInstrPtr = std::shared_ptr<BTInstr>;

}  // namespace qx
