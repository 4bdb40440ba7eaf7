#include "link/com_link.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "platform/kernel.h"

namespace qx {

namespace {

// A pending operation that must end now: asks for its end and collects it,
// so that neither its OVERLAPPED nor its event goes away under it.
void CancelAndCollect(HANDLE port, OVERLAPPED& operation) {
  CancelIoEx(port, &operation);
  DWORD ignored = 0;
  GetOverlappedResult(port, &operation, &ignored, TRUE);
}

}  // namespace

ComLink::ComLink(HANDLE port, ComSink& sink, Options options)
    : port_(port), sink_(sink), options_(options) {}

ComLink::~ComLink() { Close(); }

void ComLink::Start() {
  // Without an event a write waits on the port's own completion instead.
  // Writes side by side each make their own.
  if (!options_.concurrentWrites) writeEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  try {
    reader_ = LibraryThread::Start("COM receive", [this](ThreadControl& control) { Run(control); });
  } catch (...) {
    if (writeEvent_ != nullptr) {
      CloseHandle(writeEvent_);
      writeEvent_ = nullptr;
    }
    throw;
  }
  {
    std::unique_lock<std::mutex> lock(startMutex_);
    startCv_.wait(lock, [this] { return listening_; });
  }
  std::unique_lock<std::shared_timed_mutex> io(ioMutex_);
  portOpen_ = true;
}

void ComLink::Listening() {
  {
    std::lock_guard<std::mutex> lock(startMutex_);
    listening_ = true;
  }
  startCv_.notify_all();
}

HANDLE ComLink::CreateReaderEvent() {
  for (int tried = 0; tried < std::max(1, options_.eventTries); ++tried) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event != nullptr) return event;
    sink_.OnReaderEvent(ComReaderEvent::EventCreateFailed, GetLastError());
    if (Stopping()) return nullptr;
  }
  return nullptr;
}

void ComLink::Run(ThreadControl&) {
  if (options_.setUpPort) {
    PurgeComm(port_, PURGE_RXABORT | PURGE_RXCLEAR);
    SetCommMask(port_, EV_RXCHAR);
  }
  sink_.OnReaderEvent(ComReaderEvent::Started, ERROR_SUCCESS);

  OVERLAPPED wait{};
  OVERLAPPED read{};
  wait.hEvent = CreateReaderEvent();
  read.hEvent = wait.hEvent != nullptr ? CreateReaderEvent() : nullptr;
  Listening();
  if (read.hEvent == nullptr) {
    if (wait.hEvent != nullptr) CloseHandle(wait.hEvent);
    if (!Stopping()) sink_.OnReaderEvent(ComReaderEvent::EventsFailed, ERROR_SUCCESS);
    sink_.OnReaderEvent(ComReaderEvent::Ended, ERROR_SUCCESS);
    return;
  }

  std::string buffer;
  DWORD events = 0;
  bool waitPending = false;
  while (GoOn()) {
    if (!waitPending) {
      events = 0;
      if (!WaitCommEvent(port_, &events, &wait)) {
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) {
          // Close clears the mask, which makes a wait issued after it fail:
          // that is the stop, not a failure.
          if (!Stopping()) sink_.OnReaderEvent(ComReaderEvent::WaitFailed, error);
          break;
        }
        waitPending = true;
      }
    }
    if (waitPending) {
      // A stop asked for just before the wait was issued found nothing to
      // complete.
      if (Stopping()) break;
      const DWORD waited = WaitForSingleObject(wait.hEvent, options_.waitMs);
      if (waited == WAIT_TIMEOUT) continue;  // the same wait, once more
      DWORD ignored = 0;
      if (waited != WAIT_OBJECT_0) {
        if (!Stopping()) sink_.OnReaderEvent(ComReaderEvent::WaitFailed, GetLastError());
        break;
      }
      waitPending = false;
      // The event says the wait has ended; its result is still collected
      // with a wait. Wine's serial stack can end a wait before the call that
      // started it has marked it under way, which leaves it marked so for
      // good: a look without waiting would take it for one not yet ended.
      // Its wait takes the set event as the end; the system's returns at
      // once.
      if (!GetOverlappedResult(port_, &wait, &ignored, TRUE)) {
        const DWORD error = GetLastError();
        // A wait the port ended without an event is no failure: Wine's
        // serial stack ends every wait so when it cannot watch the line's
        // modem status (a pseudo-terminal's), and a changed mask too. The
        // queue decides; the next wait is a new one. The link's own stop
        // ends its wait the same way and is seen just below.
        if (error != ERROR_OPERATION_ABORTED) {
          if (!Stopping()) sink_.OnReaderEvent(ComReaderEvent::WaitFailed, error);
          break;
        }
      }
      if (!GoOn()) break;
    }
    if (options_.checkMask) {
      DWORD mask = 0;
      if (!GetCommMask(port_, &mask) || (mask & EV_RXCHAR) == 0) continue;
    }
    if (!ReadQueued(read, buffer)) break;
  }

  if (waitPending) CancelAndCollect(port_, wait);
  CloseHandle(wait.hEvent);
  CloseHandle(read.hEvent);
  sink_.OnReaderEvent(ComReaderEvent::Ended, ERROR_SUCCESS);
}

bool ComLink::ReadQueued(OVERLAPPED& read, std::string& buffer) {
  DWORD total = 0;
  for (;;) {
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(port_, &errors, &status)) {
      // A port that cannot tell its queue is gone (on Wine, a line whose far
      // end hung up, while its waits go on ending): reading on would find
      // nothing for ever.
      if (!Stopping()) sink_.OnReaderEvent(ComReaderEvent::WaitFailed, GetLastError());
      return false;
    }
    // One cycle hands on at most one chunk, so a peer that never pauses
    // cannot keep the reader from its sink.
    const DWORD wanted = std::min(status.cbInQue, kMaxReadChunk - total);
    if (wanted == 0) break;
    buffer.resize(total + wanted);
    DWORD got = 0;
    const ReadOutcome outcome = ReadOnce(read, buffer.data() + total, wanted, got);
    if (outcome == ReadOutcome::Stop) return false;
    if (outcome == ReadOutcome::Failed) break;
    total += std::min(got, wanted);
    if (!options_.readUntilEmpty || got == 0 || total >= kMaxReadChunk || !GoOn()) break;
  }
  if (total == 0) return true;
  buffer.resize(total);
  return sink_.OnBytes(buffer.c_str(), buffer.size());
}

ComLink::ReadOutcome ComLink::ReadOnce(OVERLAPPED& read, char* dest, DWORD wanted, DWORD& got) {
  got = 0;
  if (ReadFile(port_, dest, wanted, &got, &read)) return ReadOutcome::Read;
  const DWORD error = GetLastError();
  // A read that Close cancels is no failure of the port.
  if (error != ERROR_IO_PENDING) {
    if (!Stopping()) sink_.OnReaderEvent(ComReaderEvent::ReadFailed, error);
    return ReadOutcome::Failed;
  }
  // Close cancels what is under way once it has asked for the stop: a read
  // issued after that cancel is this thread's to cancel.
  if (Stopping()) {
    CancelAndCollect(port_, read);
    return ReadOutcome::Stop;
  }
  if (WaitForSingleObject(read.hEvent, INFINITE) != WAIT_OBJECT_0) {
    const DWORD waitError = GetLastError();
    CancelAndCollect(port_, read);
    if (!Stopping()) sink_.OnReaderEvent(ComReaderEvent::ReadWaitFailed, waitError);
    return ReadOutcome::Failed;
  }
  if (!GetOverlappedResult(port_, &read, &got, FALSE)) {
    got = 0;
    if (!Stopping()) sink_.OnReaderEvent(ComReaderEvent::ReadResultFailed, GetLastError());
    return ReadOutcome::Failed;
  }
  return ReadOutcome::Read;
}

ComWriteResult ComLink::Write(const char* bytes, DWORD size) {
  std::shared_lock<std::shared_timed_mutex> io(ioMutex_);
  if (!portOpen_ || closing_.load(std::memory_order_acquire)) return {};
  if (!options_.concurrentWrites) {
    std::lock_guard<std::mutex> one(writeMutex_);
    return WriteOn(writeEvent_, bytes, size);
  }
  // The event belongs to this write alone and goes with it.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const ComWriteResult result = WriteOn(event, bytes, size);
  if (event != nullptr) CloseHandle(event);
  return result;
}

ComWriteResult ComLink::WriteOn(HANDLE event, const char* bytes, DWORD size) {
  OVERLAPPED operation{};
  operation.hEvent = event;
  DWORD written = 0;
  if (WriteFile(port_, bytes, size, &written, &operation)) return {ComWrite::Done, written, ERROR_SUCCESS};
  const DWORD error = GetLastError();
  if (error != ERROR_IO_PENDING) return {ComWrite::Failed, 0, error};
  if (event != nullptr && WaitForSingleObject(event, INFINITE) != WAIT_OBJECT_0) {
    const DWORD waitError = GetLastError();
    CancelAndCollect(port_, operation);
    return {ComWrite::PendingWaitFailed, 0, waitError};
  }
  if (!GetOverlappedResult(port_, &operation, &written, event == nullptr ? TRUE : FALSE)) {
    return {ComWrite::PendingResultFailed, 0, GetLastError()};
  }
  return {ComWrite::DoneAfterPending, written, ERROR_SUCCESS};
}

void ComLink::StopReading() {
  if (reader_.IsCurrent()) {
    stop_.store(true);
    return;
  }
  std::lock_guard<std::mutex> closing(closeMutex_);
  stop_.store(true);
  // Completes the reader's pending wait; a wait issued after this fails, and
  // the reader sees the stop.
  if (reader_.Joinable()) SetCommMask(port_, 0);
  reader_.Join();
}

void ComLink::Close() {
  if (reader_.IsCurrent()) {
    stop_.store(true);
    return;
  }
  std::lock_guard<std::mutex> closing(closeMutex_);
  stop_.store(true);
  closing_.store(true, std::memory_order_release);
  // Completes the reader's pending wait at once, and ends its read if one is
  // under way; a wait issued after this fails, and the reader sees the stop.
  if (reader_.Joinable()) {
    SetCommMask(port_, 0);
    CancelIoEx(port_, nullptr);
  }
  // A write the port never completes holds its share of the port (the
  // reader's own, from its sink, among them): cancel until the port is the
  // closer's alone. Writes that come later find it closed.
  bool wasOpen = false;
  {
    std::unique_lock<std::shared_timed_mutex> io(ioMutex_, std::defer_lock);
    while (!io.try_lock_for(std::chrono::milliseconds(1))) CancelIoEx(port_, nullptr);
    wasOpen = portOpen_;
    portOpen_ = false;
  }
  reader_.Join();
  if (wasOpen) CloseHandle(port_);
  if (writeEvent_ != nullptr) {
    CloseHandle(writeEvent_);
    writeEvent_ = nullptr;
  }
}

}  // namespace qx
