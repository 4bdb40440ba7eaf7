#include "core/device_list.h"

#include <algorithm>

namespace qx {

DeviceSnapshot DeviceList::Snapshot() const {
  std::lock_guard<std::mutex> lock(guard_);
  return devices_;
}

void DeviceList::Append(DevicePtr device) {
  std::lock_guard<std::mutex> lock(guard_);
  devices_.push_back(std::move(device));
}

bool DeviceList::Remove(const CommunicationDevice* device) {
  std::vector<DevicePtr> removed;  // released after the guard, never under it
  std::lock_guard<std::mutex> lock(guard_);
  auto it = std::stable_partition(devices_.begin(), devices_.end(),
                                  [device](const DevicePtr& d) { return d.get() != device; });
  if (it == devices_.end()) return false;
  removed.assign(std::make_move_iterator(it), std::make_move_iterator(devices_.end()));
  devices_.erase(it, devices_.end());
  return true;
}

bool DeviceList::Contains(const CommunicationDevice* device) const {
  std::lock_guard<std::mutex> lock(guard_);
  return std::any_of(devices_.begin(), devices_.end(),
                     [device](const DevicePtr& d) { return d.get() == device; });
}

std::size_t DeviceList::Size() const {
  std::lock_guard<std::mutex> lock(guard_);
  return devices_.size();
}

std::uint32_t DeviceList::NextFreeNumber() const {
  std::vector<std::uint32_t> used;
  {
    std::lock_guard<std::mutex> lock(guard_);
    used.reserve(devices_.size());
    for (const auto& d : devices_) used.push_back(d->GetDeviceNumber());
  }
  std::sort(used.begin(), used.end());
  std::uint32_t candidate = 0;
  for (std::uint32_t number : used) {
    if (number == candidate) {
      ++candidate;
    } else if (number > candidate) {
      break;
    }
  }
  return candidate;
}

}  // namespace qx
