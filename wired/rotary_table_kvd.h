// The encoder of a rotary table on the virtual COM port of its USB chip. At
// creation it asks the encoder "v" (its version) and, once that is answered,
// "r" (its id); the id makes it known to the host with DeviceReady, and from
// then on every line the encoder sends is a reading. Commands go out in lower
// case with no terminator. There is no watchdog: an encoder that never
// answers leaves the device Ready with an empty id.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "core/device.h"
#include "link/com_link.h"
#include "link/received_text.h"

namespace qx {

class RotaryTableKVD : public CommunicationDevice, private ComSink {
 public:
  // handle: the port, opened for overlapped I/O at the encoder's settings
  // with the EV_RXCHAR mask; the device owns it from here, and closes it
  // before it raises std::system_error when its thread cannot start.
  RotaryTableKVD(std::uint32_t deviceNumber, std::uint64_t handle, DeviceType deviceType,
                 std::string name, std::string instanceId);
  ~RotaryTableKVD() override;

  // Lower-cases A to Z, stores the reply terminator, writes cmd as it is.
  void SendCmd(std::string cmd, std::string endOfFrame, std::int32_t instrNumber) override;
  // Closed, the receive thread woken at once and joined, the port closed.
  // Safe to call again.
  void Close() override;
  std::string ToString() override;
  std::string GetDeviceInfo() override;
  // The encoder keeps its own line settings: accepted, nothing changes.
  bool ChangeParamCommunication(std::uint32_t baudRate, std::uint32_t dataBits,
                                std::uint32_t parity, std::uint32_t stopBits) override;
  // The encoder id; "" until "r" is answered.
  std::string GetIdentifier() override;

  // The USB device instance id of the port, by which an unplug finds it.
  std::string GetInstanceId() const override { return instanceId; }
  std::string GetEncoderVersion() const;

  // Writes the bytes of cmd exactly; false when the write failed.
  bool WritePort(const std::string& cmd);

 private:
  void SendNextQuery();
  // Line assembly and the start-up questions, on the receive thread.
  void OnTextReceived(const char* text, std::size_t size);

  // ComSink, on the receive thread.
  bool Receiving() override { return GetState() == DeviceState::Ready; }
  bool OnBytes(const char* text, std::size_t size) override;
  void OnReaderEvent(ComReaderEvent event, DWORD error) override;

  const std::string instanceId;

  // Written once by the receive thread, read by the host's threads.
  mutable std::mutex idMutex_;
  std::string encoderVersion;
  std::string encoderId;

  // The receive thread's own.
  ReceivedText rxBuffer;
  bool encoderFound = false;
  std::uint32_t queryStep = 0;

  // Last: the receive thread it runs uses everything above.
  ComLink link_;
};

}  // namespace qx
