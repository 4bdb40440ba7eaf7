/*
 * Drives an FTDI module that needs no check dialogue: the constructor makes it Ready, announces it
 * and starts reception. Commands go down to FTDIDevice with a CR added; received text gathers in
 * rxBuffer and goes out as DataReceived events.
 */
#include "wired/tqld_device.h"

#include <vector>

namespace qx {

TQLDDevice::TQLDDevice(std::uint32_t deviceNumber, std::uint64_t handle, std::string serialNumber,
                       std::string description, std::string name)
    : FTDIDevice(deviceNumber, handle, DeviceType::TQLDDevice, std::move(serialNumber),
                 std::move(description), std::move(name)) {
  SetState(DeviceState::Ready);
  SendEvent(this->serialNumber + " is a TQLD module.", this->serialNumber,
            EventCode::DeviceReady);
  // Last, so that no DataReceived event can come before DeviceReady.
  StartReceiving();
}

// Closed before the fields go: the receive thread may be inside OnDataReceived.
TQLDDevice::~TQLDDevice() { Close(); }

void TQLDDevice::SendCmd(std::string cmd, std::string endOfFrame, std::int32_t /*instrNumber*/) {
  cmd.push_back('\r');
  FTDIDevice::SendCmd(std::move(cmd), std::move(endOfFrame), -1);
}

std::string TQLDDevice::ToString() {
  return "TQLDDevice number " + std::to_string(deviceNumber) + " on " + name +
         " with serial number " + serialNumber;
}

std::string TQLDDevice::GetDeviceInfo() { return "TQLD on " + name; }

bool TQLDDevice::OnDataReceived(const char* text) {
  rxBuffer.Append(text, serialNumber);
  // Lines are cut at GetEndOfFrame(), while SendCmd adds a CR whatever its endOfFrame is.
  for (std::string& line : rxBuffer.TakeLines(GetEndOfFrame())) {
    SendEvent(std::move(line), serialNumber, EventCode::DataReceived);
  }
  return true;
}

}  // namespace qx
