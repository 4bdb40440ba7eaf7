// What qxhost receives and says: the host callback that prints every event as
// "code source message", qxhost's own "# " lines under the same lock so that
// lines never interleave, and the count of events that the demo and the
// wait-event command wait on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qxcomm/qxcomm.h"
#include "sim/bench.h"
#include "tools/qxhost/library.h"

namespace qxhost {

// Standard output is shared with the library's own lines; each of ours goes
// out whole and flushed, so a line is never cut by another thread's.
class Console {
 public:
  static void Say(const std::string& line) { Write("# " + line + "\n"); }

  static void Event(std::int32_t code, const std::string& source, const std::string& message) {
    Write(std::to_string(code) + " " + source + " " + message + "\n");
  }

 private:
  static void Write(const std::string& text) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
};

// Events counted by code and source. A filter is a code with a source, or a
// code from any source.
class EventLog {
 public:
  using Filter = std::pair<std::int32_t, std::optional<std::string>>;

  void Record(std::int32_t code, const std::string& source) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++counts_[{code, source}];
      ++counts_[{code, std::nullopt}];
    }
    changed_.notify_all();
  }

  std::uint64_t Count(const Filter& filter) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return CountLocked(filter);
  }

  // The events that match any of the filters (a reading from a hub comes
  // with one code or another, as the instrument sent it).
  std::uint64_t Count(const std::vector<Filter>& filters) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return CountLocked(filters);
  }

  // Waits at most ms bench milliseconds until more than `seen` events have
  // matched.
  bool WaitBeyond(const Filter& filter, std::uint64_t seen, std::uint32_t ms) {
    return WaitBeyond(std::vector<Filter>{filter}, seen, ms);
  }
  bool WaitBeyond(const std::vector<Filter>& filters, std::uint64_t seen, std::uint32_t ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return sim::bench().clock().WaitFor(changed_, lock, ms,
                                        [&] { return CountLocked(filters) > seen; });
  }

  // From now on Await counts only events that arrive later (a script that
  // follows the demo does not see the demo's events).
  void UseUpAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    used_ = counts_;
  }

  // Waits for an event that arrived after the last Await that matched the
  // same filter (or since UseUpAll, or since the log began); once met, every
  // event of the filter so far is used up.
  bool Await(const Filter& filter, std::uint32_t ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t seen = CountIn(used_, filter);
    if (!sim::bench().clock().WaitFor(changed_, lock, ms,
                                      [&] { return CountLocked(filter) > seen; })) {
      return false;
    }
    used_[filter] = CountLocked(filter);
    return true;
  }

 private:
  static std::uint64_t CountIn(const std::map<Filter, std::uint64_t>& counts,
                               const Filter& filter) {
    const auto found = counts.find(filter);
    return found == counts.end() ? 0 : found->second;
  }
  std::uint64_t CountLocked(const Filter& filter) const { return CountIn(counts_, filter); }
  std::uint64_t CountLocked(const std::vector<Filter>& filters) const {
    std::uint64_t total = 0;
    for (const Filter& filter : filters) total += CountLocked(filter);
    return total;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<Filter, std::uint64_t> counts_;
  std::map<Filter, std::uint64_t> used_;
};

// The callback registered with QX_init. It has no context pointer, so the
// library binding and the log it records into are installed once, before the
// library is started, and stay for the life of the process.
class EventSink {
 public:
  static void Install(const Library& library, EventLog& log) {
    library_.store(&library);
    log_.store(&log);
  }

  // Prints, then counts: whoever waits for an event finds it already on the
  // output. It calls no QX_ export: the library stops cleanly only when
  // asked from a host thread.
  static void Callback(BSTR message, BSTR source, std::int32_t code, std::int32_t) {
    const Library* library = library_.load();
    EventLog* log = log_.load();
    if (library == nullptr || log == nullptr) return;
    const std::string from = library->Text(source);
    Console::Event(code, from, library->Text(message));
    log->Record(code, from);
  }

 private:
  static inline std::atomic<const Library*> library_{nullptr};
  static inline std::atomic<EventLog*> log_{nullptr};
};

}  // namespace qxhost
