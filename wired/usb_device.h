// A handheld measuring instrument on an FTDI cable. Right after it is listed,
// its check dialogue asks "?" three times and then "id?"; the reply decides
// whether it is an instrument of the range. A watchdog that ends on its own
// removes it when no accepted reply has come 10 s after the dialogue began. Once
// identified, every reply line reaches the host as a DataReceived event.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/threads.h"
#include "wired/ftdi_device.h"

namespace qx {

// The instrument id of an identification reply (whole-text MODEL_REGEX match,
// group 1). False leaves id unchanged.
bool ExtractIdentification(std::string reply, std::string& id);

class USBDevice : public FTDIDevice {
 public:
  USBDevice(std::uint32_t deviceNumber, std::uint64_t handle, std::string serialNumber,
            std::string description, std::string name);
  ~USBDevice() override;

  // Lower-cases A to Z, appends CR.
  void SendCmd(std::string cmd, std::string endOfFrame, std::int32_t instrNumber) override;
  std::string ToString() override;
  std::string GetDeviceInfo() override;
  // Not identified yet: Closed at once, so the dialogue stops at its next step.
  void OnDeleting() override;
  // Asks the watchdog to stop, then closes as every FTDI device does.
  void Close() override;

  // The check dialogue, about one second; starts the watchdog. Run once, by
  // the discovery that created the device (which holds it meanwhile). Raises
  // std::system_error when the watchdog cannot start.
  void VerifyInstrument();

  // Judges one identification reply.
  bool Identify(std::string reply);

  std::string GetInstrumentId() const;
  bool IsIdentified() const;

 protected:
  bool OnDataReceived(const char* text) override;

 private:
  static void WatchCommunication(const std::weak_ptr<CommunicationDevice>& device,
                                 ThreadControl& control);

  // The check watchdog ends on its own; the device only asks it to stop.
  std::mutex watchdogMutex_;
  LibraryThread watchdog_;

  mutable std::mutex idMutex_;
  std::string instrumentId;

  // The receive side: the text and the two phase flags change together.
  mutable std::mutex rxMutex_;
  ReceivedText rxBuffer;
  bool identified = true;
  bool idRequested = false;
};

}  // namespace qx
