#include "radio/direct_gatt.h"

#include <utility>

#include "core/console.h"

namespace qx {

namespace {

// Closes what offers it; true when there was nothing to close or it closed.
template <typename T>
bool CloseIfClosable(const ComPtr<T>& object) {
  ComPtr<IClosable> closable;
  if (FAILED(object.As(&closable)) || !closable) return true;
  return SUCCEEDED(closable->Close());
}

}  // namespace

void DirectDescriptor::Release() {
  ComPtr<IGattDescriptor> held = std::move(descriptor);
  if (!held) return;
  PrintLine("Delete descriptor with UUID " + uuid);
  if (!CloseIfClosable(held)) PrintLine("Close descriptor nosuccess" + uuid);
}

void DirectCharacteristic::AddDescriptor(std::shared_ptr<DirectDescriptor> descriptor) {
  std::lock_guard<std::mutex> lock(mutex_);
  descriptors.push_back(std::move(descriptor));
}

std::vector<std::shared_ptr<DirectDescriptor>> DirectCharacteristic::Descriptors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return descriptors;
}

ComPtr<IGattCharacteristic> DirectCharacteristic::Characteristic() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return characteristic;
}

bool DirectCharacteristic::Subscribed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return subscribed_;
}

bool DirectCharacteristic::SetSubscription(EventRegistrationToken token) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (subscribed_) return false;
  subscribed_ = true;
  valueChangedToken = token;
  return true;
}

void DirectCharacteristic::Unsubscribe() {
  ComPtr<IGattCharacteristic> held;
  EventRegistrationToken token{};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!subscribed_) return;
    subscribed_ = false;
    token = valueChangedToken;
    valueChangedToken = {};
    held = characteristic;
  }
  if (held) held->remove_ValueChanged(token);
}

void DirectCharacteristic::Release() {
  Unsubscribe();
  ComPtr<IGattCharacteristic> held;
  std::vector<std::shared_ptr<DirectDescriptor>> owned;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held = std::move(characteristic);
    owned.swap(descriptors);
  }
  if (held) {
    PrintLine("Delete characteristic with UUID " + uuid);
    if (!CloseIfClosable(held)) PrintLine("Close char nosuccess" + uuid);
  }
  for (const auto& descriptor : owned) descriptor->Release();
}

void DirectService::AddCharacteristic(std::shared_ptr<DirectCharacteristic> characteristic) {
  std::lock_guard<std::mutex> lock(mutex_);
  characteristics.push_back(std::move(characteristic));
}

std::vector<std::shared_ptr<DirectCharacteristic>> DirectService::Characteristics() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return characteristics;
}

ComPtr<IGattDeviceService> DirectService::Service() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return service;
}

void DirectService::Release() {
  ComPtr<IGattDeviceService> held;
  std::vector<std::shared_ptr<DirectCharacteristic>> owned;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held = std::move(service);
    owned.swap(characteristics);
  }
  // The value registrations go before the service is closed: a service
  // closed first would leave them with nothing to be removed from.
  for (const auto& characteristic : owned) characteristic->Unsubscribe();
  if (held) {
    PrintLine("Delete service with UUID " + uuid);
    if (!CloseIfClosable(held)) PrintLine("Close Services nosuccess" + uuid);
  }
  for (const auto& characteristic : owned) characteristic->Release();
}

}  // namespace qx
