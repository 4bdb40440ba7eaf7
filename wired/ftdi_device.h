// The common base of the devices that reach their peer through an FTDI chip
// and the D2XX driver (an instrument on an FTDI cable, the FTDI-attached
// module): the chip's serial number and description, raw writes, line
// settings, closing, and one receive thread that hands whatever the chip has
// received to the concrete class as one text block.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/device.h"
#include "platform/ftd2xx.h"

namespace qx {

// Received text waiting to be cut into lines at the end of frame. Every
// complete line is taken at once, in order; a LF right after a CR terminator
// belongs to that terminator, not to the next line. The text is capped: a
// peer that never sends a terminator cannot make it grow without bound.
class ReceivedText {
 public:
  static constexpr std::size_t kCapacity = 64 * 1024;

  // owner names the device in the standard-output line written when the cap
  // drops old bytes.
  void Append(std::string_view text, const std::string& owner);
  bool Holds(const std::string& endOfFrame) const;
  // Every complete line, trailing blanks, tabs, CR and LF removed; the
  // unterminated rest stays.
  std::vector<std::string> TakeLines(const std::string& endOfFrame);
  const std::string& Text() const { return text_; }
  // Empties the text; afterCr tells whether what was dropped ended in CR,
  // so that a LF coming next is taken as part of it.
  void Clear(bool afterCr = false);

 private:
  void DropLfAfterCr();

  std::string text_;
  bool skipLf_ = false;
  bool capReported_ = false;
};

// Removes trailing blanks, LF, CR and tabs.
std::string TrimLine(std::string line);

// The threads of the wired devices. Tests make the next starts of one kind
// fail, as a system out of threads would.
enum class WiredThread { Receive, Watchdog };
void FailThreadStartsForTesting(WiredThread kind, int count);
// Raises the system error for an unavailable resource when a failure is due.
void ThrowIfThreadStartFails(WiredThread kind);

class FTDIDevice : public CommunicationDevice {
 public:
  FTDIDevice(std::uint32_t deviceNumber, std::uint64_t handle, DeviceType deviceType,
             std::string serialNumber, std::string description, std::string name);
  ~FTDIDevice() override;

  // Stores the reply terminator and writes the bytes of cmd as they are.
  void SendCmd(std::string cmd, std::string endOfFrame, std::int32_t instrNumber) override;
  // Closed, receive thread joined, chip closed. Safe to call again.
  void Close() override;
  bool ChangeParamCommunication(std::uint32_t baudRate, std::uint32_t dataBits,
                                std::uint32_t parity, std::uint32_t stopBits) override;
  std::string GetIdentifier() override;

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
  void ReceiveThread();

  std::thread receiveThread;
  // The driver sets this event when bytes arrive. The device owns it and
  // closes it only after the chip, so the driver never signals a dead handle.
  HANDLE rxEvent_ = nullptr;

  std::mutex startMutex_;
  std::condition_variable startCv_;
  bool listening_ = false;

  // Serialises Close.
  std::mutex closeMutex_;
  // Writes and setting changes share the chip; closing it takes it alone, so
  // nothing is written to a handle that is being closed.
  std::shared_mutex ioMutex_;
  bool handleOpen_ = false;
};

}  // namespace qx
