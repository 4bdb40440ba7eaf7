// Shared test fixtures: a fresh bench and recorder per test, the library
// started with the recording host, and the library stopped afterwards.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/events.h"
#include "qxcomm/qxcomm.h"
#include "sim/bench.h"
#include "sim/host/host_recorder.h"

namespace qxtest {

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::bench().Reset();
    sim::recorder().Clear();
    // As at load, even when several tests share one process.
    qx::SetHostCallback(nullptr);
    qx::SetApiCallback(nullptr);
    qx::SetDecimalSeparator('.');
  }
  void TearDown() override {
    sim::recorder().Release();
    QX_quit();
    sim::recorder().Clear();
    sim::bench().Reset();
  }
  // QX_init with the recording host.
  void Start(uint32_t mode = 0) { QX_init(&sim::HostRecorder::Callback, mode); }
};

// Polls cond until it holds or the deadline passes.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Whether one of the events has this code, source and message.
inline bool Has(const std::vector<sim::HostEvent>& events, std::int32_t code, const std::string& source,
                const std::string& message) {
  return std::any_of(events.begin(), events.end(), [&](const sim::HostEvent& e) {
    return e.code == code && e.source == source && e.message == message;
  });
}

// Waits until the recording host has had an event with this code, source
// and message.
inline bool WaitFor(std::int32_t code, const std::string& source, const std::string& message,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return sim::recorder().WaitFor(
      [&](const std::vector<sim::HostEvent>& events) { return Has(events, code, source, message); }, timeout);
}

// Captures the library's standard output lines for the lifetime of the object.
class StdoutCapture {
 public:
  StdoutCapture() { ::testing::internal::CaptureStdout(); }
  ~StdoutCapture() {
    if (!taken_) ::testing::internal::GetCapturedStdout();
  }
  std::string Take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStdout();
  }

 private:
  bool taken_ = false;
};

// A BSTR owned by the test.
class Bstr {
 public:
  explicit Bstr(const std::u16string& text)
      : text_(SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()))) {}
  explicit Bstr(const std::string& bytes);
  static Bstr Adopt(BSTR text) {
    Bstr b;
    b.text_ = text;
    return b;
  }
  Bstr(Bstr&& other) noexcept : text_(other.text_) { other.text_ = nullptr; }
  Bstr& operator=(Bstr&&) = delete;
  ~Bstr() { SysFreeString(text_); }
  BSTR get() const { return text_; }
  std::string narrow() const { return sim::Narrow(text_); }

 private:
  Bstr() = default;
  BSTR text_ = nullptr;
};

inline Bstr::Bstr(const std::string& bytes) : text_(SysAllocStringLen(nullptr, static_cast<uint32_t>(bytes.size()))) {
  for (size_t i = 0; i < bytes.size(); ++i) text_[i] = static_cast<unsigned char>(bytes[i]);
}

}  // namespace qxtest
