/*
 * Stands in for a real device in the manager's list: it records commands and parameters instead of
 * sending them, and raises events from a thread of its own. SendFromOwnThread fills an outbox that
 * Run empties, and WaitSent tells when it is done. One mutex guards the outbox, the flags and the
 * records, and one condition variable serves both directions.
 */
#include "support/test_device.h"

#include <stdexcept>

#include "core/manager.h"

namespace qxtest {

TestDevice::TestDevice(uint32_t number, qx::DeviceType type, std::string identifier,
                       std::string name)
    : CommunicationDevice(number, 0, type, std::move(name)), identifier_(std::move(identifier)) {
  SetState(qx::DeviceState::Ready);
  thread_ = std::thread(&TestDevice::Run, this);
}

// The join is skipped if Close has already done it; a thread still joinable here would end the
// process when thread_ is destroyed.
TestDevice::~TestDevice() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Stopping does not drop messages: with two queued when stop_ is set, both are sent before the
// loop returns.
void TestDevice::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || !outbox_.empty(); });
    if (outbox_.empty()) return;  // stopping with nothing left to send
    auto [message, code] = std::move(outbox_.front());
    outbox_.pop_front();
    // Set under the same lock as the pop, so WaitSent cannot take an empty outbox for a finished
    // send.
    sending_ = true;
    // Sent without the lock, so that code reached from the event can call the device's locking
    // methods without deadlock.
    lock.unlock();
    SendEvent(message, identifier_, code, -1);
    lock.lock();
    sending_ = false;
    cv_.notify_all();
  }
}

void TestDevice::SendFromOwnThread(std::string message, qx::EventCode code) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    outbox_.emplace_back(std::move(message), code);
  }
  cv_.notify_all();
}

bool TestDevice::WaitSent(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [this] { return outbox_.empty() && !sending_; });
}

// SetEndOfFrame comes first because endOfFrame is moved from below.
void TestDevice::SendCmd(std::string cmd, std::string endOfFrame, int32_t instrNumber) {
  SetEndOfFrame(endOfFrame);
  std::lock_guard<std::mutex> lock(mutex_);
  commands_.push_back({std::move(cmd), std::move(endOfFrame), instrNumber});
}

// Must not run on the device's own thread, which cannot join itself. Repeated calls are counted
// but join once.
void TestDevice::Close() {
  ++closes_;
  SetState(qx::DeviceState::Closed);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Thrown last, so even a failing Close leaves the thread ended and the state Closed.
  if (throwOnClose) throw std::runtime_error("close failed");
}

std::string TestDevice::ToString() { return "Test device " + identifier_ + " on " + GetName(); }

std::string TestDevice::GetDeviceInfo() {
  if (throwOnInfo) throw std::runtime_error("description unavailable");
  return "Test " + identifier_;
}

// The values are recorded even when paramResult makes the call report failure.
bool TestDevice::ChangeParamCommunication(uint32_t baudRate, uint32_t dataBits, uint32_t parity,
                                          uint32_t stopBits) {
  std::lock_guard<std::mutex> lock(mutex_);
  params_ = {baudRate, dataBits, parity, stopBits};
  return paramResult;
}

std::string TestDevice::GetIdentifier() {
  if (throwOnIdentifier) throw std::runtime_error("identifier unavailable");
  return identifier_;
}

std::vector<SentCommand> TestDevice::Commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

std::vector<uint32_t> TestDevice::LastParams() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return params_;
}

// The list mutex is held from choosing the number to appending, so no other holder can take the
// same number. The caller must not hold it already.
std::shared_ptr<TestDevice> AddTestDevice(qx::DeviceType type, std::string identifier,
                                          std::string name) {
  std::lock_guard<std::mutex> lock(qx::listMutex());
  auto device = std::make_shared<TestDevice>(qx::GetNextFreeDeviceNumber(), type,
                                             std::move(identifier), std::move(name));
  qx::AppendDevice(device);
  return device;
}

}  // namespace qxtest
