#include "core/export_checks.h"

#include "core/text.h"

namespace qx {

BSTR EmptyBstr() { return StringToBstr(std::string()); }

std::int32_t FindDeviceIndex(const DeviceSnapshot& devices, std::uint32_t deviceNumber) {
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (devices[i]->GetDeviceNumber() == deviceNumber) return static_cast<std::int32_t>(i);
  }
  return -1;
}

bool CheckDeviceNumber(const DeviceSnapshot& devices, std::uint32_t deviceNumber,
                       std::int32_t& position) {
  position = FindDeviceIndex(devices, deviceNumber);
  if (position < 0) {
    ReportApiError("DeviceNumber don't exist");
    return false;
  }
  return true;
}

bool CheckDeviceType(CommunicationDevice& device, const DeviceType* allowed, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    if (device.GetDeviceType() == allowed[i]) return true;
  }
  ReportApiError("Device " + device.GetIdentifier() + " isn't a good type!");
  return false;
}

bool CheckDeviceType(CommunicationDevice& device, std::initializer_list<DeviceType> allowed) {
  return CheckDeviceType(device, allowed.begin(), static_cast<std::uint32_t>(allowed.size()));
}

DevicePtr CheckedDevice(const DeviceSnapshot& devices, std::uint32_t deviceNumber,
                        std::initializer_list<DeviceType> allowed) {
  std::int32_t position = -1;
  if (!CheckDeviceNumber(devices, deviceNumber, position)) return nullptr;
  const DevicePtr& device = devices[static_cast<std::size_t>(position)];
  if (!CheckDeviceType(*device, allowed)) return nullptr;
  return device;
}

}  // namespace qx
