// The checks every export shares: finding a device by its number in the
// export's snapshot and testing its kind, and the wall that keeps exceptions
// from crossing into the host.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <utility>

#include "core/device_list.h"
#include "core/events.h"

namespace qx {

// The position of the first device in the snapshot with that number, or -1.
std::int32_t FindDeviceIndex(const DeviceSnapshot& devices, std::uint32_t deviceNumber);

// Not found: "DeviceNumber don't exist" to the host, and false.
bool CheckDeviceNumber(const DeviceSnapshot& devices, std::uint32_t deviceNumber,
                       std::int32_t& position);

// The device's kind is not among the allowed: "Device <id> isn't a good type!"
// to the host, and false.
bool CheckDeviceType(CommunicationDevice& device, const DeviceType* allowed, std::uint32_t count);
bool CheckDeviceType(CommunicationDevice& device, std::initializer_list<DeviceType> allowed);

// Resolves a number to its device with both checks; null after a report.
DevicePtr CheckedDevice(const DeviceSnapshot& devices, std::uint32_t deviceNumber,
                        std::initializer_list<DeviceType> allowed);

// Runs an export's body; an exception is reported to the host as an error and
// the export gives its failure value.
template <typename R, typename Body>
R Guarded(R failure, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    try {
      ReportApiError(e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      ReportApiError("Unknown error");
    } catch (...) {
    }
  }
  return failure;
}

// For exports that return a text: an exception gives an empty BSTR, as a
// failed check does.
BSTR EmptyBstr();
template <typename Body>
BSTR GuardedBstr(Body&& body) noexcept {
  BSTR result = Guarded<BSTR>(nullptr, std::forward<Body>(body));
  return result != nullptr ? result : EmptyBstr();
}

template <typename Body>
void GuardedVoid(Body&& body) noexcept {
  Guarded(0, [&] {
    body();
    return 0;
  });
}

}  // namespace qx
