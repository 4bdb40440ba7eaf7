// ListInstr: every device, in creation order. The list holds shared pointers
// so that a device an export found in its snapshot stays alive until the
// export is done with it, whoever deletes it meanwhile. Its guard is held only
// for the copy, the append or the erase itself, never across a device call.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/device.h"

namespace qx {

using DevicePtr = std::shared_ptr<CommunicationDevice>;
using DeviceSnapshot = std::vector<DevicePtr>;

class DeviceList {
 public:
  DeviceSnapshot Snapshot() const;
  void Append(DevicePtr device);
  // Removes every occurrence; false when the device was not listed.
  bool Remove(const CommunicationDevice* device);
  bool Contains(const CommunicationDevice* device) const;
  std::size_t Size() const;
  // The smallest number, from 0, that no listed device has.
  std::uint32_t NextFreeNumber() const;

 private:
  mutable std::mutex guard_;
  std::vector<DevicePtr> devices_;
};

}  // namespace qx
