// A measuring instrument on a COM port (an RS232 port or a virtual one).
// Right after it is listed, its check dialogue asks "?" three times, "SVR0"
// and "id?"; the reply decides whether it is an instrument of the range, and
// a watchdog removes it when no reply has been accepted 10 s after it was
// made. Once identified, every CR-ended line it sends reaches the host as a
// DataReceived event, at once. Commands keep their letter case and end with
// CR; replies are cut at CR whatever the end of frame says.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/device.h"
#include "core/threads.h"
#include "link/com_link.h"
#include "link/received_text.h"

namespace qx {

class RS232Device : public CommunicationDevice, private ComSink {
 public:
  // handle: the port, opened for overlapped I/O at the instrument line's
  // settings; the device owns it from here, and closes it before it raises
  // std::system_error when a thread cannot start. Made only through Create,
  // which also starts the watchdog.
  static std::shared_ptr<RS232Device> Create(std::uint32_t deviceNumber, std::uint64_t handle,
                                             DeviceType deviceType, std::string instanceId,
                                             std::string name);
  ~RS232Device() override;

  // Stores the end of frame (the receive side cuts at CR all the same) and
  // writes cmd with CR.
  void SendCmd(std::string cmd, std::string endOfFrame, std::int32_t instrNumber) override;
  // Closed, the watchdog let go, the receive thread woken at once and
  // joined, the port closed. Safe to call again.
  void Close() override;
  std::string ToString() override;
  std::string GetDeviceInfo() override;
  // Sets the port's baud rate, data bits, parity and stop bits (the DCB's
  // codes).
  bool ChangeParamCommunication(std::uint32_t baudRate, std::uint32_t dataBits,
                                std::uint32_t parity, std::uint32_t stopBits) override;
  // The COM port's name.
  std::string GetIdentifier() override;

  // The check dialogue, about 1.1 s; stops at its next step once the device
  // is Closed. Run once by the manager that created the device, which holds
  // it meanwhile.
  void VerifyInstrument();

  // Writes cmd and a CR. Writes from several threads run side by side; a
  // Closed device writes nothing.
  void WritePort(const std::string& cmd);

  // Judges one identification reply, its terminator last.
  bool Identify(std::string reply);

  std::string GetInstrumentId() const;
  bool IsIdentified() const { return identified.load(); }
  std::string GetInstanceId() const override { return instanceId; }

 private:
  RS232Device(std::uint32_t deviceNumber, std::uint64_t handle, DeviceType deviceType,
              std::string instanceId, std::string name);
  void StartWatchdog();
  static void WatchCommunication(const std::weak_ptr<CommunicationDevice>& device, DWORD start,
                                 ThreadControl& control);

  // The receive thread's work on each cycle's bytes.
  void OnReceived(const char* text, std::size_t size);

  // ComSink, on the receive thread.
  bool Receiving() override { return IsOpenOrReady(); }
  bool OnBytes(const char* text, std::size_t size) override;
  void OnReaderEvent(ComReaderEvent event, DWORD error) override;

  mutable std::mutex idMutex_;
  std::string instrumentId;
  const std::string instanceId;
  std::atomic<bool> identified{true};
  // Set by the receive thread when it refuses the reply; it then stops.
  std::atomic<bool> refused_{false};
  const DWORD createdAt_;

  // The check watchdog ends on its own; the device only asks it to stop.
  std::mutex watchdogMutex_;
  LibraryThread watchdog_;

  // The text received and not yet handed on; the manager's thread empties
  // it when it asks for the id, so it is guarded.
  std::mutex rxMutex_;
  ReceivedText rxBuffer;

  // Last: the receive thread it runs uses everything above.
  ComLink link_;
};

}  // namespace qx
