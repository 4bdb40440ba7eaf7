// The GATT table an instrument reached through a USB dongle offers: services,
// their characteristics and the characteristics' descriptors. A dongle fills
// the table on its reader thread while host threads may already look up the
// write characteristic, so every list is guarded by its owner's lock and
// lookups hand out shared pointers that stay valid after the lock is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qx {

// Bit indices of the GATT characteristic properties field.
enum CharProperty : std::uint32_t {
  Broadcast = 0,
  Read = 1,
  WriteWithoutResponse = 2,
  Write = 3,
  Notify = 4,
  Indicate = 5,
  AuthenticatedSignedWrites = 6,
  ExtendedProperties = 7,
};

class BtDescriptor {
 public:
  BtDescriptor(std::uint16_t handle, std::string uuid) : handle(handle), uuid(std::move(uuid)) {}

  const std::uint16_t handle;
  const std::string uuid;
};

class Characteristic {
 public:
  // properties gets every bit index set in propertyMask, in ascending order.
  Characteristic(std::string uuid, std::uint16_t propertyMask, std::uint16_t handle);

  bool HasProperty(std::uint32_t index) const;

  void AddDescriptor(std::shared_ptr<BtDescriptor> descriptor);
  std::vector<std::shared_ptr<BtDescriptor>> GetDescriptors() const;

  // The value handle: commands are written to it and received values name it.
  const std::uint16_t handle;
  const std::string uuid;
  const std::vector<std::uint32_t> properties;
  // Its Client Characteristic Configuration descriptor, once discovery found it.
  std::atomic<std::uint16_t> cccdHandle{0};

 private:
  mutable std::mutex descriptorsMutex_;
  std::vector<std::shared_ptr<BtDescriptor>> descriptors_;
};

class BtService {
 public:
  BtService(std::uint16_t startHandle, std::uint16_t endHandle, std::string uuid)
      : startHandle(startHandle), endHandle(endHandle), uuid(std::move(uuid)) {}

  void AddCharacteristic(std::shared_ptr<Characteristic> characteristic);
  // The first characteristic whose uuid equals the text exactly.
  std::shared_ptr<Characteristic> GetCharacteristic(const std::string& uuid) const;
  // The first characteristic, in the order they were added, that can be
  // written with or without response.
  std::shared_ptr<Characteristic> GetWriteCharacteristic() const;
  std::vector<std::shared_ptr<Characteristic>> GetCharacteristics() const;

  const std::uint16_t startHandle;
  const std::uint16_t endHandle;
  const std::string uuid;

 private:
  mutable std::mutex characteristicsMutex_;
  std::vector<std::shared_ptr<Characteristic>> characteristics_;
};

}  // namespace qx
