#include "core/device.h"

#include "core/console.h"
#include "core/events.h"
#include "core/text.h"

namespace qx {

CommunicationDevice::CommunicationDevice(std::uint32_t deviceNumber, std::uint64_t handle,
                                         DeviceType deviceType, std::string name)
    : DataRec(&SendEventToHost),
      handle(handle),
      deviceType(deviceType),
      deviceNumber(deviceNumber),
      name(std::move(name)) {}

CommunicationDevice::~CommunicationDevice() = default;

void CommunicationDevice::SendEvent(std::string message, std::string source, EventCode code,
                                    std::int32_t sequenceNumber) {
  message = TrimRight(std::move(message));
  const DataRecFn sender = DataRec.load(std::memory_order_acquire);
  if (sender == nullptr) {
    PrintLine("DataRec is Null");
    return;
  }
  if (code == EventCode::Trace) return;
  sender(std::move(message), std::move(source), static_cast<std::int32_t>(code), sequenceNumber);
}

std::string CommunicationDevice::GetEndOfFrame() const {
  std::lock_guard<std::mutex> lock(endOfFrameMutex_);
  return endOfFrame;
}

void CommunicationDevice::SetEndOfFrame(std::string value) {
  if (value.empty()) return;
  std::lock_guard<std::mutex> lock(endOfFrameMutex_);
  endOfFrame = std::move(value);
}

}  // namespace qx
