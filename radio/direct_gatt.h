// The GATT records of an instrument reached through the computer's radio:
// its services, their characteristics and their descriptors as the runtime
// gave them, with their handles and UUID texts. The instrument owns them;
// Release closes and lets go of the runtime objects (the value-change
// registrations of the characteristics first, then the service), once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "radio/runtime.h"

namespace qx {

// The value written into a configuration descriptor.
enum class CccdValue : std::int32_t {
  None = 0,
  Notify = 1,
  Indicate = 2,
};

class DirectDescriptor {
 public:
  DirectDescriptor(std::uint16_t handle, std::string uuid, ComPtr<IGattDescriptor> descriptor)
      : handle(handle), uuid(std::move(uuid)), descriptor(std::move(descriptor)) {}
  void Release();

  const std::uint16_t handle;
  const std::string uuid;

 private:
  ComPtr<IGattDescriptor> descriptor;
};

class DirectCharacteristic {
 public:
  DirectCharacteristic(std::uint16_t handle, std::string uuid,
                       ComPtr<IGattCharacteristic> characteristic,
                       std::vector<std::uint32_t> properties)
      : handle(handle),
        uuid(std::move(uuid)),
        properties(std::move(properties)),
        characteristic(std::move(characteristic)) {}

  void AddDescriptor(std::shared_ptr<DirectDescriptor> descriptor);
  std::vector<std::shared_ptr<DirectDescriptor>> Descriptors() const;
  // Null once released.
  ComPtr<IGattCharacteristic> Characteristic() const;
  bool Subscribed() const;
  // Keeps the registration for Release; false when one is kept already.
  bool SetSubscription(EventRegistrationToken token);
  // Removes the value-change registration.
  void Unsubscribe();
  // Unsubscribes, closes what can be closed and frees the descriptors.
  void Release();

  const std::uint16_t handle;
  const std::string uuid;
  const std::vector<std::uint32_t> properties;

 private:
  mutable std::mutex mutex_;
  bool subscribed_ = false;
  EventRegistrationToken valueChangedToken{};
  std::vector<std::shared_ptr<DirectDescriptor>> descriptors;
  ComPtr<IGattCharacteristic> characteristic;
};

class DirectService {
 public:
  DirectService(std::uint16_t handle, std::string uuid, ComPtr<IGattDeviceService> service)
      : handle(handle), uuid(std::move(uuid)), service(std::move(service)) {}

  void AddCharacteristic(std::shared_ptr<DirectCharacteristic> characteristic);
  std::vector<std::shared_ptr<DirectCharacteristic>> Characteristics() const;
  ComPtr<IGattDeviceService> Service() const;
  // Unsubscribes every characteristic, then closes the service and the
  // characteristics and descriptors, in that order.
  void Release();

  const std::uint16_t handle;
  const std::string uuid;

 private:
  mutable std::mutex mutex_;
  ComPtr<IGattDeviceService> service;
  std::vector<std::shared_ptr<DirectCharacteristic>> characteristics;
};

}  // namespace qx
