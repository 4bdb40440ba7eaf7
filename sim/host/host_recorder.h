// A recording host for tests: the callback the host registers with QX_init.
// It keeps every event (texts, code, sequence number, thread, time), can hold
// callbacks until released to show that senders wait, and can run a reaction
// inside the callback, as a host calling back into the library would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qxcomm/qxcomm.h"

namespace sim {

struct HostEvent {
  std::u16string message16;
  std::u16string source16;
  std::string message;  // the low byte of each unit
  std::string source;
  std::int32_t code = 0;
  std::int32_t sequenceNumber = 0;
  bool messageNull = false;
  bool sourceNull = false;
  std::thread::id thread;
  std::uint64_t index = 0;  // order of arrival
  std::chrono::steady_clock::time_point begin;
  std::chrono::steady_clock::time_point end;
};

using EventFilter = std::function<bool(const HostEvent&)>;

class HostRecorder {
 public:
  static HostRecorder& Get();
  // The HostCallback to register.
  static void Callback(BSTR message, BSTR source, std::int32_t code, std::int32_t sequenceNumber);

  // Forgets the events and every block and reaction.
  void Clear();

  std::vector<HostEvent> Events() const;
  std::vector<HostEvent> Events(std::int32_t code) const;
  // Events other than traces (code 14).
  std::vector<HostEvent> NonTraceEvents() const;
  std::size_t Count() const;

  // Waits until pred holds over the events, or the timeout passes. pred runs
  // under the recorder's lock: it reads the events it is given and must not
  // call the recorder.
  bool WaitFor(const std::function<bool(const std::vector<HostEvent>&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool WaitForEvent(std::int32_t code, const std::string& message,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool WaitForCount(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Callbacks whose event matches the filter wait inside the callback until
  // Release(); they are recorded before they wait.
  void BlockWhen(EventFilter filter);
  void Release();
  std::size_t Blocked() const;
  bool WaitBlocked(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Runs inside the callback for matching events (after recording them).
  void ReactTo(EventFilter filter, std::function<void(const HostEvent&)> reaction, bool once = true);

  // The largest number of callbacks that were running at one time.
  int MaxConcurrent() const;

 private:
  struct Reaction {
    EventFilter filter;
    std::function<void(const HostEvent&)> action;
    bool once;
    bool used;
  };
  void Record(BSTR message, BSTR source, std::int32_t code, std::int32_t sequenceNumber);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<HostEvent> events_;
  EventFilter blockFilter_;
  std::uint64_t releaseGeneration_ = 0;
  std::size_t blocked_ = 0;
  std::vector<Reaction> reactions_;
  int running_ = 0;
  int maxRunning_ = 0;
};

inline HostRecorder& recorder() { return HostRecorder::Get(); }

// The low byte of each unit of a BSTR, as the library's own conversion does.
std::string Narrow(BSTR text);

}  // namespace sim
