// The abstract base of every adapter the library drives, its kinds, states
// and event codes. A device reports to the host only through SendEvent.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace qx {

enum class DeviceType : std::uint32_t {
  USBDevice = 0,
  DongleDevice = 1,
  RS232Device = 2,
  TQLDDevice = 3,
  BluetoothCard = 4,
  LairdBT5 = 5,
  RotaryTableKVD = 6,
};

inline bool IsHub(DeviceType type) {
  return type == DeviceType::DongleDevice || type == DeviceType::BluetoothCard ||
         type == DeviceType::LairdBT5;
}

enum class DeviceState : std::uint32_t {
  None = 0,
  Open = 2,
  Ready = 3,
  Closed = 4,
};

enum class EventCode : std::int32_t {
  Info = 0,
  DataReceived = 1,
  DeviceReady = 2,
  DeviceRemoved = 3,
  InstrFound = 4,
  ConnectionStatus = 5,
  ConnectionStarted = 6,
  ConnectionComplete = 7,
  ConnectionAborted = 8,
  UnexpectedDisconnection = 9,
  Disconnected = 10,
  ScanStarted = 11,
  ScanStopped = 12,
  InitDone = 13,
  Trace = 14,
  Error = 16,
  DataIndication = 17,
  StopScanFailed = 18,
  StartScanFailed = 19,
};

// Devices are held by shared pointers (the device list, the exports'
// snapshots); helpers that may outlive a device hold weak_from_this().
class CommunicationDevice : public std::enable_shared_from_this<CommunicationDevice> {
 public:
  // The event sender: message, source, code, sequence number.
  using DataRecFn = void (*)(std::string message, std::string source, std::int32_t code,
                             std::int32_t sequenceNumber);

  CommunicationDevice(std::uint32_t deviceNumber, std::uint64_t handle, DeviceType deviceType,
                      std::string name);
  CommunicationDevice(const CommunicationDevice&) = delete;
  CommunicationDevice& operator=(const CommunicationDevice&) = delete;
  virtual ~CommunicationDevice();

  // instrNumber chooses the instrument on a hub and is ignored elsewhere.
  virtual void SendCmd(std::string cmd, std::string endOfFrame, std::int32_t instrNumber) = 0;
  // Stops the device's threads, marks it Closed and closes its handle. Must be
  // safe to call more than once.
  virtual void Close() = 0;
  virtual std::string ToString() = 0;
  virtual std::string GetDeviceInfo() = 0;
  virtual bool ChangeParamCommunication(std::uint32_t baudRate, std::uint32_t dataBits,
                                        std::uint32_t parity, std::uint32_t stopBits) = 0;
  virtual std::string GetIdentifier() = 0;
  // The serial number of the FTDI chip the device talks through, "" for a
  // device on no chip. A module's identifier is its own address, so the chip
  // a device stands on is asked for by this, not by GetIdentifier.
  virtual std::string GetChipSerial() const { return {}; }
  // The Windows instance id of the USB device whose port the device was
  // opened on ("USB\\VID_2458&PID_0001\\5&1A2B&0&2"), "" for a device found
  // otherwise: a port's removal is matched by it.
  virtual std::string GetInstanceId() const { return {}; }

  // Called by the manager's deletion before Close: a device whose check
  // dialogue may still be running marks itself Closed here so the dialogue
  // stops at its next step.
  virtual void OnDeleting() {}

  // Trims trailing whitespace, drops traces (code 14) and hands the event to
  // DataRec. Callable from any of the device's threads.
  void SendEvent(std::string message, std::string source, EventCode code,
                 std::int32_t sequenceNumber = -1);

  std::uint32_t GetDeviceNumber() const { return deviceNumber; }
  DeviceType GetDeviceType() const { return deviceType; }
  const std::string& GetName() const { return name; }
  std::uint64_t GetHandle() const { return handle.load(std::memory_order_acquire); }

  DeviceState GetState() const { return state.load(std::memory_order_acquire); }
  void SetState(DeviceState value) { state.store(value, std::memory_order_release); }
  // Moves the state from expected to desired only if nobody changed it meanwhile.
  bool ChangeState(DeviceState expected, DeviceState desired) {
    return state.compare_exchange_strong(expected, desired, std::memory_order_acq_rel);
  }
  bool IsOpenOrReady() const {
    const DeviceState s = GetState();
    return s == DeviceState::Open || s == DeviceState::Ready;
  }

  std::string GetEndOfFrame() const;
  // An empty end of frame leaves the one in force: a reply could never be cut
  // at an empty terminator.
  void SetEndOfFrame(std::string value);

  void SetDataRec(DataRecFn sender) { DataRec.store(sender, std::memory_order_release); }

 protected:
  void SetHandle(std::uint64_t value) { handle.store(value, std::memory_order_release); }

  std::atomic<DataRecFn> DataRec;
  std::atomic<std::uint64_t> handle;
  const DeviceType deviceType;
  std::atomic<DeviceState> state{DeviceState::None};
  const std::uint32_t deviceNumber;
  const std::string name;

 private:
  mutable std::mutex endOfFrameMutex_;
  std::string endOfFrame = "\r";
};

}  // namespace qx
