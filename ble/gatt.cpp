#include "ble/gatt.h"

#include <algorithm>

namespace qx {

namespace {

std::vector<std::uint32_t> BitIndices(std::uint16_t mask) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < 16; ++i) {
    if ((mask >> i) & 1u) out.push_back(i);
  }
  return out;
}

}  // namespace

Characteristic::Characteristic(std::string uuid, std::uint16_t propertyMask, std::uint16_t handle)
    : handle(handle), uuid(std::move(uuid)), properties(BitIndices(propertyMask)) {}

bool Characteristic::HasProperty(std::uint32_t index) const {
  return std::find(properties.begin(), properties.end(), index) != properties.end();
}

void Characteristic::AddDescriptor(std::shared_ptr<BtDescriptor> descriptor) {
  std::lock_guard<std::mutex> lock(descriptorsMutex_);
  descriptors_.push_back(std::move(descriptor));
}

std::vector<std::shared_ptr<BtDescriptor>> Characteristic::GetDescriptors() const {
  std::lock_guard<std::mutex> lock(descriptorsMutex_);
  return descriptors_;
}

void BtService::AddCharacteristic(std::shared_ptr<Characteristic> characteristic) {
  std::lock_guard<std::mutex> lock(characteristicsMutex_);
  characteristics_.push_back(std::move(characteristic));
}

std::shared_ptr<Characteristic> BtService::GetCharacteristic(const std::string& wanted) const {
  std::lock_guard<std::mutex> lock(characteristicsMutex_);
  for (const auto& c : characteristics_) {
    if (c && c->uuid == wanted) return c;
  }
  return nullptr;
}

std::shared_ptr<Characteristic> BtService::GetWriteCharacteristic() const {
  std::lock_guard<std::mutex> lock(characteristicsMutex_);
  for (const auto& c : characteristics_) {
    if (c && (c->HasProperty(CharProperty::Write) ||
              c->HasProperty(CharProperty::WriteWithoutResponse))) {
      return c;
    }
  }
  return nullptr;
}

std::vector<std::shared_ptr<Characteristic>> BtService::GetCharacteristics() const {
  std::lock_guard<std::mutex> lock(characteristicsMutex_);
  return characteristics_;
}

}  // namespace qx
