/*
 * Keeps the record of one instrument: its texts, advertisement parts, discovered services and
 * addresses. Each group has its own mutex, held only while a value is copied in or out, so a
 * reader gets a whole value, but two calls in a row may see different moments. The advertisement
 * lookups work on a copy of the part list, so no lock is held while they search or decode.
 */
#include "ble/bt_instr.h"

#include <cstdio>

#include "core/text.h"

namespace qx {

GenericBTInstr::GenericBTInstr(std::uint32_t number) : number(number) {}

GenericBTInstr::~GenericBTInstr() = default;

std::string GenericBTInstr::GetName() const {
  std::lock_guard<std::mutex> lock(textMutex_);
  return name;
}

void GenericBTInstr::SetName(std::string value) {
  std::lock_guard<std::mutex> lock(textMutex_);
  name = std::move(value);
}

std::string GenericBTInstr::GetMac() const {
  std::lock_guard<std::mutex> lock(textMutex_);
  return mac;
}

void GenericBTInstr::SetMac(std::string value) {
  std::lock_guard<std::mutex> lock(textMutex_);
  mac = std::move(value);
}

std::string GenericBTInstr::GetAdapterId() const {
  std::lock_guard<std::mutex> lock(textMutex_);
  return adapterId;
}

void GenericBTInstr::SetAdapterId(std::string value) {
  std::lock_guard<std::mutex> lock(textMutex_);
  adapterId = std::move(value);
}

void GenericBTInstr::AddAdvPart(AdvPartPtr part) {
  std::lock_guard<std::mutex> lock(advPartsMutex_);
  advParts.push_back(std::move(part));
}

// The copy holds pointers to the same parts: the lock covers the list, not the contents of a part.
std::vector<AdvPartPtr> GenericBTInstr::GetAdvParts() const {
  std::lock_guard<std::mutex> lock(advPartsMutex_);
  return advParts;
}

// A missing kind falls through to the next: flags, name, device information, instrument value.
// With which = 1 and no name part, the device information comes back if present, otherwise the
// instrument value. A caller that needs one exact kind must check the part it gets.
AdvPartPtr GenericBTInstr::GetAdvPart(std::uint32_t which) const {
  if (which > 3) return nullptr;
  const std::vector<AdvPartPtr> parts = GetAdvParts();
  auto first = [&](auto qualifies) -> AdvPartPtr {
    for (const auto& part : parts) {
      if (part && qualifies(*part)) return part;
    }
    return nullptr;
  };
  if (which == 0) {
    if (auto part = first([](const AdvertismentPacketPart& p) { return p.adType == AD_TYPE_FLAGS; }))
      return part;
  }
  if (which <= 1) {
    // Short and complete names rank equally; whichever was added first wins.
    if (auto part = first([](const AdvertismentPacketPart& p) {
          return p.adType == AD_TYPE_SHORT_NAME || p.adType == AD_TYPE_COMPLETE_NAME;
        }))
      return part;
  }
  if (which <= 2) {
    if (auto part = first([](const AdvertismentPacketPart& p) {
          return p.adType == AD_TYPE_SERVICE_DATA16 && p.uuid16 == UUID16_DEVICE_INFORMATION;
        }))
      return part;
  }
  return first([](const AdvertismentPacketPart& p) {
    return p.adType == AD_TYPE_SERVICE_DATA16 && p.uuid16 == UUID16_INSTRUMENT_VALUE;
  });
}

AdvMode GenericBTInstr::GetAdvMode() const {
  // Only a Flags part says how the instrument advertises; the name or the
  // service data that a fall-through would reach says nothing about it.
  for (const auto& part : GetAdvParts()) {
    if (part && part->adType == AD_TYPE_FLAGS) return GetDiscoverableModeFromFlags(part->data);
  }
  return AdvMode::None;
}

std::string GenericBTInstr::GetAdvString(std::uint32_t which) const {
  const AdvPartPtr part = GetAdvPart(which);
  if (!part) return {};
  // A fall-through that ends at the instrument value still returns its raw bytes here; only which
  // = 3 is decoded to a number.
  if (which != 3) return part->data;
  // The value is a 32-bit number: bytes past the fourth do not belong to it.
  std::uint32_t raw = 0;
  for (std::size_t i = 0; i < part->data.size() && i < 4; ++i) {
    // Least significant byte first: 40 E2 01 00 gives 123456, shown as "12.345600". The unsigned
    // char cast keeps a byte above 0x7F from sign-extending over the higher bits.
    raw |= static_cast<std::uint32_t>(static_cast<unsigned char>(part->data[i])) << (8 * i);
  }
  // The signed cast makes FF FF FF FF read as -1, or "-0.000100". Shorter data leaves the high
  // bytes zero, so FF FF gives 6.5535, and empty data gives zero.
  const double value = static_cast<std::int32_t>(raw) / 10000.0;
  char text[64];
  std::snprintf(text, sizeof text, "%f", value);
  return text;
}

BTInstr::BTInstr() : GenericBTInstr(0) {
  // Capacity only: an eleventh service is still stored.
  services.reserve(10);
  bondHandle = 0;
  resetFlag = 0;
}

BTInstr::~BTInstr() = default;

std::string BTInstr::ToString() {
  return "Instrument numero " + std::to_string(number.load()) + " with MacAddress: " + GetMac() +
         " Type: " + "0" + " on dongle with macAddress " + MacToString(GetDongleAddress());
}

BtServicePtr BTInstr::GetService(const std::string& uuid) const {
  std::lock_guard<std::mutex> lock(servicesMutex);
  for (const auto& service : services) {
    if (service && service->uuid == uuid) return service;
  }
  return nullptr;
}

// The first service with a given UUID stays and a later one is dropped. New ones go at the end,
// because the set-up picks services from GetServices by index.
void BTInstr::AddService(BtServicePtr service) {
  if (!service) return;
  std::lock_guard<std::mutex> lock(servicesMutex);
  for (const auto& listed : services) {
    if (listed && listed->uuid == service->uuid) return;
  }
  services.push_back(std::move(service));
}

std::vector<BtServicePtr> BTInstr::GetServices() const {
  std::lock_guard<std::mutex> lock(servicesMutex);
  return services;
}

BTInstr::Address BTInstr::GetAddress() const {
  std::lock_guard<std::mutex> lock(addressMutex_);
  return address;
}

// The link set-up compares this address with the one in a connection status, so both must use the
// same byte order.
void BTInstr::SetAddress(const Address& value) {
  std::lock_guard<std::mutex> lock(addressMutex_);
  address = value;
}

BTInstr::Address BTInstr::GetDongleAddress() const {
  std::lock_guard<std::mutex> lock(addressMutex_);
  return dongleAddress;
}

void BTInstr::SetDongleAddress(const Address& value) {
  std::lock_guard<std::mutex> lock(addressMutex_);
  dongleAddress = value;
}

std::string BTInstr::GetAdvAddress() const {
  std::lock_guard<std::mutex> lock(addressMutex_);
  return advAddress;
}

void BTInstr::SetAdvAddress(std::string value) {
  std::lock_guard<std::mutex> lock(addressMutex_);
  advAddress = std::move(value);
}

}  // namespace qx
