// The FTDI-attached module: Ready as soon as it exists, commands and replies
// are CR-ended text lines, and every reply line reaches the host as a
// DataReceived event.
#pragma once

#include <cstdint>
#include <string>

#include "wired/ftdi_device.h"

namespace qx {

class TQLDDevice : public FTDIDevice {
 public:
  TQLDDevice(std::uint32_t deviceNumber, std::uint64_t handle, std::string serialNumber,
             std::string description, std::string name);
  ~TQLDDevice() override;

  // Appends CR; the letter case is kept.
  void SendCmd(std::string cmd, std::string endOfFrame, std::int32_t instrNumber) override;
  std::string ToString() override;
  std::string GetDeviceInfo() override;

 protected:
  bool OnDataReceived(const char* text) override;

 private:
  // Used only by the receive thread.
  ReceivedText rxBuffer;
};

}  // namespace qx
