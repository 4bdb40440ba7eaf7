// The common base of the devices that reach their peer through an FTDI chip
// and the D2XX driver (an instrument on an FTDI cable, the FTDI-attached
// module): the chip's serial number and description, raw writes, line
// settings, closing, and the chip's link, whose receive thread hands whatever
// the chip has received to the concrete class as one text block.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "core/device.h"
#include "link/ftdi_link.h"
#include "link/received_text.h"
#include "platform/ftd2xx.h"

namespace qx {

class FTDIDevice : public CommunicationDevice, private FtdiSink {
 public:
  FTDIDevice(std::uint32_t deviceNumber, std::uint64_t handle, DeviceType deviceType,
             std::string serialNumber, std::string description, std::string name);
  ~FTDIDevice() override;

  // Stores the reply terminator and writes the bytes of cmd as they are.
  void SendCmd(std::string cmd, std::string endOfFrame, std::int32_t instrNumber) override;
  // Closed, receive thread woken and joined, chip closed. Safe to call again.
  void Close() override;
  bool ChangeParamCommunication(std::uint32_t baudRate, std::uint32_t dataBits,
                                std::uint32_t parity, std::uint32_t stopBits) override;
  std::string GetIdentifier() override;
  std::string GetChipSerial() const override { return serialNumber; }

  const std::string& GetSerialNumber() const { return serialNumber; }
  const std::string& GetDescription() const { return description; }

 protected:
  // One block from the receive thread, cut at its first NUL byte. False ends
  // the thread; the device stays as it is until it is deleted.
  virtual bool OnDataReceived(const char* text) = 0;

  // Starts the receive thread and makes the device the owner of the chip.
  // The concrete constructor calls it last, once its state is set, so the
  // thread never sees a half-built device; it returns once the thread is
  // listening. Raises std::system_error when the thread cannot start (the
  // chip is then left to the caller).
  void StartReceiving();

  FT_HANDLE ChipHandle() const;

  const std::string serialNumber;
  const std::string description;
  // Held by the instrument's check dialogue and its watchdog's final test.
  std::mutex verifyMutex;

 private:
  // FtdiSink, on the receive thread.
  bool Receiving() override { return IsOpenOrReady(); }
  bool OnBlock(const char* text) override { return OnDataReceived(text); }
  void OnReadFailed() override;
  void OnListening() override;

  FtdiLink link_;
};

}  // namespace qx
