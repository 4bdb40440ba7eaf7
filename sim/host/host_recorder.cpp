/*
 * Keeps a log of host callbacks under one mutex and lets tests wait on it through one condition
 * variable. A callback is stored first, may then be held until a release, and finally runs its
 * matching reactions with the mutex free. Filters and wait predicates run with the mutex held, so
 * they must not call back into the recorder.
 */
#include "sim/host/host_recorder.h"

#include <algorithm>

namespace sim {

namespace {

std::u16string Units(BSTR text) {
  if (text == nullptr) return {};
  return std::u16string(text, SysStringLen(text));
}

}  // namespace

std::string Narrow(BSTR text) {
  std::string out;
  if (text == nullptr) return out;
  const std::uint32_t length = SysStringLen(text);
  out.reserve(length);
  // Keeps the low byte only: unit 0x20AC becomes 0xAC. Zero units inside the text survive, since
  // the length comes from the BSTR and not from a terminator.
  for (std::uint32_t i = 0; i < length; ++i) out.push_back(static_cast<char>(text[i] & 0xFF));
  return out;
}

HostRecorder& HostRecorder::Get() {
  // Never deleted, so no static destructor can take the mutex away from a late callback.
  static HostRecorder* instance = new HostRecorder();  // library threads may call it during exit
  return *instance;
}

void HostRecorder::Callback(BSTR message, BSTR source, std::int32_t code,
                            std::int32_t sequenceNumber) {
  Get().Record(message, source, code, sequenceNumber);
}

void HostRecorder::Record(BSTR message, BSTR source, std::int32_t code,
                          std::int32_t sequenceNumber) {
  HostEvent event;
  event.begin = std::chrono::steady_clock::now();
  event.message16 = Units(message);
  event.source16 = Units(source);
  event.message = Narrow(message);
  event.source = Narrow(source);
  event.messageNull = message == nullptr;
  event.sourceNull = source == nullptr;
  event.code = code;
  event.sequenceNumber = sequenceNumber;
  event.thread = std::this_thread::get_id();

  std::vector<std::function<void(const HostEvent&)>> actions;
  std::size_t slot;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts held callbacks and those still in a reaction. A reaction that triggers another
    // callback on its own thread therefore raises the count to 2.
    ++running_;
    maxRunning_ = std::max(maxRunning_, running_);
    event.index = events_.size();
    slot = events_.size();
    events_.push_back(event);
    for (auto& reaction : reactions_) {
      if (reaction.used || !reaction.filter(event)) continue;
      // Marked under the lock, before the action runs, so a second concurrent callback cannot take
      // the same one-time reaction.
      if (reaction.once) reaction.used = true;
      actions.push_back(reaction.action);
    }
    // Wakes waiters before any hold, so a test can see the event while its callback is still
    // blocked.
    changed_.notify_all();
    if (blockFilter_ && blockFilter_(event)) {
      // Waiting for a changed number rather than a cleared filter frees this callback even if a
      // new filter is set before it wakes: held at 3, it leaves once the number is 4.
      const std::uint64_t generation = releaseGeneration_;
      ++blocked_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return releaseGeneration_ != generation; });
      --blocked_;
    }
  }
  // Runs on copies without the lock, so an action may use the recorder, even clear it. The event
  // passed has no end time yet.
  for (auto& action : actions) action(event);
  std::lock_guard<std::mutex> lock(mutex_);
  --running_;
  if (slot < events_.size()) events_[slot].end = std::chrono::steady_clock::now();
  changed_.notify_all();
}

void HostRecorder::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
  blockFilter_ = nullptr;
  // Frees held callbacks, which would otherwise wait on with their filter gone.
  ++releaseGeneration_;
  reactions_.clear();
  // Callbacks still inside stay counted: with two running, the new maximum starts at 2, not 0.
  maxRunning_ = running_;
  changed_.notify_all();
}

std::vector<HostEvent> HostRecorder::Events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<HostEvent> HostRecorder::Events(std::int32_t code) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<HostEvent> out;
  for (const auto& e : events_) {
    if (e.code == code) out.push_back(e);
  }
  return out;
}

std::vector<HostEvent> HostRecorder::NonTraceEvents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<HostEvent> out;
  for (const auto& e : events_) {
    if (e.code != 14) out.push_back(e);
  }
  return out;
}

std::size_t HostRecorder::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_.size();
}

bool HostRecorder::WaitFor(const std::function<bool(const std::vector<HostEvent>&)>& pred,
                           std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is tested at once, then after wake-ups and at the timeout, whose result is its
  // last value.
  return changed_.wait_for(lock, timeout, [&] { return pred(events_); });
}

bool HostRecorder::WaitForEvent(std::int32_t code, const std::string& message,
                                std::chrono::milliseconds timeout) {
  return WaitFor(
      [&](const std::vector<HostEvent>& events) {
        return std::any_of(events.begin(), events.end(), [&](const HostEvent& e) {
          return e.code == code && e.message == message;
        });
      },
      timeout);
}

bool HostRecorder::WaitForCount(std::size_t count, std::chrono::milliseconds timeout) {
  return WaitFor([&](const std::vector<HostEvent>& events) { return events.size() >= count; },
                 timeout);
}

void HostRecorder::BlockWhen(EventFilter filter) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Affects later events only; replacing the filter does not free callbacks already held.
  blockFilter_ = std::move(filter);
}

void HostRecorder::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  blockFilter_ = nullptr;
  ++releaseGeneration_;
  changed_.notify_all();
}

std::size_t HostRecorder::Blocked() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // May still be above zero just after a release, because each callback lowers it itself once it
  // wakes.
  return blocked_;
}

bool HostRecorder::WaitBlocked(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return blocked_ >= count; });
}

void HostRecorder::ReactTo(EventFilter filter, std::function<void(const HostEvent&)> reaction,
                           bool once) {
  std::lock_guard<std::mutex> lock(mutex_);
  reactions_.push_back(Reaction{std::move(filter), std::move(reaction), once, false});
}

int HostRecorder::MaxConcurrent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return maxRunning_;
}

}  // namespace sim
