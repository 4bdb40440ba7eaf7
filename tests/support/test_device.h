// A device for tests of the manager and the exports: it records what it is
// asked to do, can fail on demand, and can send events from a thread of its
// own that Close joins, as a device's receive thread would.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/device.h"

namespace qxtest {

struct SentCommand {
  std::string cmd;
  std::string endOfFrame;
  int32_t instrNumber;
};

class TestDevice : public qx::CommunicationDevice {
 public:
  TestDevice(uint32_t number, qx::DeviceType type, std::string identifier,
             std::string name = "COM9");
  ~TestDevice() override;

  void SendCmd(std::string cmd, std::string endOfFrame, int32_t instrNumber) override;
  void Close() override;
  std::string ToString() override;
  std::string GetDeviceInfo() override;
  bool ChangeParamCommunication(uint32_t baudRate, uint32_t dataBits, uint32_t parity,
                                uint32_t stopBits) override;
  std::string GetIdentifier() override;

  // Queues an event for the device's own thread to send.
  void SendFromOwnThread(std::string message, qx::EventCode code = qx::EventCode::DataReceived);
  // Waits until the own thread has sent everything queued.
  bool WaitSent(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  std::vector<SentCommand> Commands() const;
  int CloseCount() const { return closes_.load(); }
  std::vector<uint32_t> LastParams() const;

  std::atomic<bool> throwOnIdentifier{false};
  std::atomic<bool> throwOnInfo{false};
  std::atomic<bool> throwOnClose{false};
  std::atomic<bool> paramResult{true};

 private:
  void Run();

  const std::string identifier_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, qx::EventCode>> outbox_;
  bool stop_ = false;
  bool sending_ = false;
  std::vector<SentCommand> commands_;
  std::vector<uint32_t> params_;
  std::atomic<int> closes_{0};
  std::thread thread_;
};

// Creates a test device with the next free number and lists it, as a
// discovery would.
std::shared_ptr<TestDevice> AddTestDevice(qx::DeviceType type, std::string identifier,
                                          std::string name = "COM9");

}  // namespace qxtest
