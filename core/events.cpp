#include "core/events.h"

#include <atomic>
#include <system_error>

#include "core/device.h"
#include "core/patterns.h"
#include "core/text.h"
#include "core/threads.h"
#include "platform/oleauto.h"

namespace qx {

namespace {

std::atomic<HostCallback> hostCallback{nullptr};
std::atomic<HostCallback> apiCallback{nullptr};
std::atomic<char> decimalSeparator{'.'};

thread_local bool inHostCallback = false;

// Marks the thread for the time of one callback, restoring the mark of an
// outer callback when the host sends from inside one.
class CallbackScope {
 public:
  CallbackScope() : outer_(inHostCallback) { inHostCallback = true; }
  ~CallbackScope() { inHostCallback = outer_; }

 private:
  bool outer_;
};

// Owns the two BSTRs of one event.
class EventTexts {
 public:
  EventTexts(const std::string& message, const std::string& source)
      : message_(StringToBstr(message)), source_(StringToBstr(source)) {}
  ~EventTexts() {
    SysFreeString(message_);
    SysFreeString(source_);
  }
  EventTexts(const EventTexts&) = delete;
  EventTexts& operator=(const EventTexts&) = delete;
  BSTR message() const { return message_; }
  BSTR source() const { return source_; }

 private:
  BSTR message_;
  BSTR source_;
};

}  // namespace

void SetHostCallback(HostCallback callback) { hostCallback.store(callback); }
void SetApiCallback(HostCallback callback) { apiCallback.store(callback); }
HostCallback GetHostCallback() { return hostCallback.load(); }
HostCallback GetApiCallback() { return apiCallback.load(); }
void SetDecimalSeparator(char separator) { decimalSeparator.store(separator); }
char GetDecimalSeparator() { return decimalSeparator.load(); }

bool IsHostCallbackThread() { return inHostCallback; }

void SendEventToHost(std::string message, std::string source, std::int32_t code,
                     std::int32_t sequenceNumber) {
  const HostCallback callback = hostCallback.load();
  if (callback == nullptr) return;
  if (MatchValue(message)) {
    const char separator = decimalSeparator.load();
    for (char& c : message) {
      if (c == '.') c = separator;
    }
  }
  EventTexts texts(message, source);
  auto deliver = [&] {
    CallbackScope scope;
    callback(texts.message(), texts.source(), code, sequenceNumber);
  };
  LibraryThread::Options options;
  options.stackSize = kEventThreadStack;
  try {
    LibraryThread::Start("event", [&deliver](ThreadControl&) { deliver(); }, options).Join();
  } catch (const std::system_error&) {
    // Out of threads: the sender waits for the host either way, so running the
    // callback here keeps the order and loses nothing.
    deliver();
  }
}

void ReportApiError(std::string message) {
  const HostCallback callback = apiCallback.load();
  if (callback == nullptr) return;
  EventTexts texts(message, std::string());
  callback(texts.message(), texts.source(), static_cast<std::int32_t>(EventCode::Error), -1);
}

}  // namespace qx
