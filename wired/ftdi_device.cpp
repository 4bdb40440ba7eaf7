#include "wired/ftdi_device.h"

namespace qx {

FTDIDevice::FTDIDevice(std::uint32_t deviceNumber, std::uint64_t handle, DeviceType deviceType,
                       std::string serialNumber, std::string description, std::string name)
    : CommunicationDevice(deviceNumber, handle, deviceType, std::move(name)),
      serialNumber(std::move(serialNumber)),
      description(std::move(description)),
      link_(reinterpret_cast<FT_HANDLE>(static_cast<std::uintptr_t>(handle)), *this) {}

FTDIDevice::~FTDIDevice() { FTDIDevice::Close(); }

FT_HANDLE FTDIDevice::ChipHandle() const {
  return reinterpret_cast<FT_HANDLE>(static_cast<std::uintptr_t>(GetHandle()));
}

void FTDIDevice::StartReceiving() { link_.Start(); }

void FTDIDevice::OnListening() {
  SendEvent("FTDI ReceiveThread started!", serialNumber, EventCode::Trace);
}

void FTDIDevice::OnReadFailed() {
  SendEvent("Problem when read on usb", serialNumber, EventCode::Error);
}

void FTDIDevice::SendCmd(std::string cmd, std::string endOfFrame, std::int32_t /*instrNumber*/) {
  SetEndOfFrame(std::move(endOfFrame));
  DWORD written = 0;
  FT_STATUS status = FT_OK;
  // A device being deleted writes nothing more.
  if (!link_.WithChip([&](FT_HANDLE chip) {
        status = FT_Write(chip, cmd.data(), static_cast<DWORD>(cmd.size()), &written);
      })) {
    return;
  }
  if (status != FT_OK || written != cmd.size()) {
    SendEvent("Error writing to USB. Wrote " + std::to_string(written) + " of " +
                  std::to_string(cmd.size()) +
                  " bytes. Application is aborting. Reset hardware and try again.",
              serialNumber, EventCode::Error);
  }
}

bool FTDIDevice::ChangeParamCommunication(std::uint32_t baudRate, std::uint32_t dataBits,
                                          std::uint32_t parity, std::uint32_t stopBits) {
  const char* failure = nullptr;
  if (!link_.WithChip([&](FT_HANDLE chip) {
        if (FT_SetBaudRate(chip, baudRate) != FT_OK) {
          failure = "Error BaudRate";
        } else if (FT_SetDataCharacteristics(chip, static_cast<UCHAR>(dataBits),
                                             static_cast<UCHAR>(stopBits),
                                             static_cast<UCHAR>(parity)) != FT_OK) {
          failure = "Error set param";
        }
      })) {
    return false;
  }
  if (failure == nullptr) return true;
  SendEvent(failure, serialNumber, EventCode::Error);
  return false;
}

void FTDIDevice::Close() {
  SetState(DeviceState::Closed);
  link_.Close();
}

std::string FTDIDevice::GetIdentifier() { return serialNumber; }

}  // namespace qx
