// The Win32 serial calls on the bench's virtual COM ports, with overlapped
// I/O as on Windows.
#include <cstring>

#include "platform/serial.h"
#include "sim/com/internal.h"

namespace sim::com {
namespace {

// A fault injected with code 0 names no error of its own; the call then fails with the fallback
// for its situation.
DWORD Injected(std::uint32_t error, DWORD fallback) { return error != 0 ? error : fallback; }

// One call on a port handle: it enters the bench's fault switch by name,
// resolves the handle, takes the port's lock for the rest of the call, then
// checks that the handle is still the port's open one and enters the port's
// own fault switch. The call ends through Fail or Succeed, which log it on
// the port and leave the thread's last error.
class PortCall {
 public:
  // The order decides which error wins: a handle that does not resolve, then one dead since an
  // unplug, then one already closed, then the bench's fault, then the port's. The bench's switch
  // is entered in any case, the port's only when nothing before it failed.
  PortCall(HANDLE handle, const char* name) : name_(name), handle_(handle) {
    const auto global = bench().faults().Enter(name);
    object_ = LookupHandleAs<PortHandle>(handle);
    if (!object_) {
      error_ = ERROR_INVALID_HANDLE;
      return;
    }
    s_ = &PortAccess::StateOf(*object_->port);
    lock_ = std::unique_lock<std::mutex>(s_->mutex);
    if (!s_->plugged || object_->generation != s_->generation) {
      error_ = ERROR_BAD_COMMAND;
    } else if (s_->handle != handle) {
      error_ = ERROR_INVALID_HANDLE;  // closed while this call looked it up
    } else if (global) {
      error_ = Injected(*global, ERROR_GEN_FAILURE);
    } else if (auto own = s_->faults.Enter(name)) {
      error_ = Injected(*own, ERROR_GEN_FAILURE);
    }
  }

  bool ok() const { return error_ == ERROR_SUCCESS; }
  Port::State& s() { return *s_; }
  const PortHandle& object() const { return *object_; }
  HANDLE handle() const { return handle_; }
  std::unique_lock<std::mutex>& lock() { return lock_; }

  // The error found on entry.
  BOOL Refuse() { return Fail(error_); }
  // Returns FALSE so that callers can end with it directly. Logging comes first, so the last error
  // is the final thing set.
  BOOL Fail(DWORD error) {
    Log(FALSE, error);
    SetLastError(error);
    return FALSE;
  }
  // An operation under way is reported as on Windows: FALSE with ERROR_IO_PENDING, which the log
  // keeps as well.
  BOOL Pending() { return Fail(ERROR_IO_PENDING); }
  BOOL Succeed() {
    Log(TRUE, ERROR_SUCCESS);
    return TRUE;
  }

  // The event of an operation's OVERLAPPED; false when hEvent is not an event.
  static bool EventOf(const OVERLAPPED* overlapped, std::shared_ptr<EventObject>& event) {
    if (overlapped->hEvent == nullptr) return true;
    event = LookupHandleAs<EventObject>(overlapped->hEvent);
    return event != nullptr;
  }

 private:
  void Log(BOOL result, DWORD error) {
    // Calls on a handle of an earlier plug stay out of the fresh port's log.
    if (s_ != nullptr && object_->generation == s_->generation) s_->Log(name_, result, error);
  }

  const char* name_;
  HANDLE handle_;
  std::shared_ptr<PortHandle> object_;
  Port::State* s_ = nullptr;
  // Declared after object_, so it is destroyed first and the port's mutex is released while the
  // handle object is still held.
  std::unique_lock<std::mutex> lock_;
  DWORD error_ = ERROR_SUCCESS;
};

// Starts an overlapped operation: refuses an OVERLAPPED already under way on
// this handle and an hEvent that is no event.
BOOL Prepare(PortCall& call, LPOVERLAPPED overlapped, Operation::Kind kind, Operation& op) {
  // Two operations on one OVERLAPPED would overwrite each other's result, and FindLocked could not
  // tell them apart. On a refusal the call is already logged and failed, so the caller just
  // returns FALSE.
  if (call.s().FindLocked(call.handle(), overlapped) != call.s().pending.end()) {
    return call.Fail(ERROR_INVALID_PARAMETER);
  }
  if (!PortCall::EventOf(overlapped, op.event)) return call.Fail(ERROR_INVALID_HANDLE);
  op.kind = kind;
  op.handle = call.handle();
  op.overlapped = overlapped;
  return TRUE;
}

// The port name a file name opens: "\\.\NAME" for any port, "COMn" alone
// only for ports 1 to 9 (as on Windows); nullopt otherwise.
std::optional<std::string> PortName(LPCWSTR fileName) {
  // \\.\COM12 gives COM12 and com3 stays com3, while plain COM12 has five characters and is
  // refused. Names over 256 characters or beyond ASCII give nullopt as well.
  std::string name;
  for (std::size_t i = 0; fileName[i] != u'\0'; ++i) {
    if (i >= 256 || fileName[i] > 0x7F) return std::nullopt;
    name.push_back(static_cast<char>(fileName[i]));
  }
  if (name.rfind("\\\\.\\", 0) == 0) return name.substr(4);
  if (name.size() == 4 && SameName(name.substr(0, 3), "COM") && name[3] >= '1' && name[3] <= '9') {
    return name;
  }
  return std::nullopt;
}

// Reported by GetCommState until SetCommState has stored a DCB: 9600 baud, 8 data bits, no parity,
// one stop bit. It passes ValidDcb, so a program may read it, change a field and set it back.
DCB DefaultDcb() {
  DCB dcb{};
  dcb.DCBlength = sizeof(DCB);
  dcb.BaudRate = 9600;
  dcb.fBinary = 1;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  return dcb;
}

bool ValidDcb(const DCB& dcb) {
  return dcb.DCBlength == sizeof(DCB) && dcb.BaudRate > 0 && dcb.ByteSize >= 5 && dcb.ByteSize <= 8 &&
         dcb.Parity <= SPACEPARITY && dcb.StopBits <= TWOSTOPBITS;
}

}  // namespace
}  // namespace sim::com

using namespace sim::com;
using sim::NowMs;

extern "C" {

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD, LPSECURITY_ATTRIBUTES,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE) {
  // Entered before the name is looked at, but applied late: once a port is found, the injected
  // failure is logged on it like any other.
  const auto global = sim::bench().faults().Enter("CreateFileW");
  auto fail = [](DWORD error) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  };
  if (fileName == nullptr) return fail(global ? Injected(*global, ERROR_INVALID_PARAMETER) : ERROR_INVALID_PARAMETER);
  const std::optional<std::string> name = PortName(fileName);
  Bus& bus = TheBus();
  // Held to the end, so the port cannot be unplugged or opened by another call between the lookup
  // and the registration of the handle.
  std::lock_guard<std::mutex> busLock(bus.mutex);
  std::shared_ptr<Port> port;
  for (auto& candidate : bus.plugged) {
    if (name && SameName(candidate->Name(), *name)) {
      port = candidate;
      break;
    }
  }
  if (!port) return fail(global ? Injected(*global, ERROR_FILE_NOT_FOUND) : ERROR_FILE_NOT_FOUND);
  Port::State& s = PortAccess::StateOf(*port);
  std::lock_guard<std::mutex> lock(s.mutex);
  DWORD error = ERROR_SUCCESS;
  if (global) {
    error = Injected(*global, ERROR_GEN_FAILURE);
  } else if (auto own = s.faults.Enter("CreateFileW")) {
    error = Injected(*own, ERROR_GEN_FAILURE);
  } else if ((flagsAndAttributes & FILE_FLAG_OVERLAPPED) == 0 || creationDisposition != OPEN_EXISTING) {
    error = ERROR_INVALID_PARAMETER;  // the bench's ports are overlapped only
  } else if (s.handle != nullptr) {
    error = ERROR_ACCESS_DENIED;  // exclusive
  }
  if (error != ERROR_SUCCESS) {
    s.Log("CreateFileW", FALSE, error);
    return fail(error);
  }
  // The handle object carries the current generation, which PortCall compares on each call to spot
  // handles from before a replug.
  auto object = std::make_shared<PortHandle>(port, s.generation, desiredAccess);
  const HANDLE handle = sim::RegisterHandle(object);
  object->value = handle;
  bus.handles.insert(handle);
  s.handle = handle;
  // Each open starts with an empty queue and waits for no event.
  s.rx.clear();
  s.eventHistory = 0;
  // The mask goes, but the DCB and time-outs set through an earlier handle stay.
  s.settings.eventMask.reset();
  s.cv.notify_all();
  s.Log("CreateFileW", TRUE, ERROR_SUCCESS);
  SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped) {
  PortCall call(file, "ReadFile");
  // Cleared even for a refused call, and left at 0 for a pending one, whose count comes from
  // GetOverlappedResult.
  if (bytesRead != nullptr) *bytesRead = 0;
  if (!call.ok()) return call.Refuse();
  if (overlapped == nullptr || (buffer == nullptr && bytesToRead != 0)) {
    return call.Fail(ERROR_INVALID_PARAMETER);
  }
  if ((call.object().access & GENERIC_READ) == 0) return call.Fail(ERROR_ACCESS_DENIED);
  Operation op;
  if (!Prepare(call, overlapped, Operation::Kind::Read, op)) return FALSE;
  Port::State& s = call.s();
  op.buffer = static_cast<char*>(buffer);
  op.count = bytesToRead;
  op.timeouts = s.settings.timeouts.value_or(COMMTIMEOUTS{});
  // Reads failed through FailNextReads are started and ended in one go: the caller sees
  // ERROR_IO_PENDING, and the error only in the OVERLAPPED. A positive failReads counts down, a
  // negative one does not run out. StartLocked appends, so the last entry is this read.
  if (s.failReads != 0) {
    if (s.failReads > 0) --s.failReads;
    s.StartLocked(std::move(op));
    s.EndLocked(std::prev(s.pending.end()), s.failReadsError, 0);
    return call.Pending();
  }
  const double now = NowMs();
  // Only a read with none before it may finish here; otherwise it would take bytes due to the one
  // in line. A read behind others gets its start time from AdvanceReadsLocked when its turn comes.
  if (s.FirstLocked(Operation::Kind::Read) == s.pending.end()) {
    op.startMs = now;
    if (const std::optional<DWORD> ready = s.ReadReadyLocked(op, now)) {
      s.TakeLocked(op.buffer, *ready);
      Complete(overlapped, op.event.get(), ERROR_SUCCESS, *ready, false);
      if (bytesRead != nullptr) *bytesRead = *ready;
      return call.Succeed();
    }
  }
  s.StartLocked(std::move(op));
  // The service thread may be asleep with no deadline, or not started yet.
  s.WakeServiceLocked();
  return call.Pending();
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped) {
  PortCall call(file, "WriteFile");
  if (bytesWritten != nullptr) *bytesWritten = 0;
  if (!call.ok()) return call.Refuse();
  if (overlapped == nullptr || (buffer == nullptr && bytesToWrite != 0)) {
    return call.Fail(ERROR_INVALID_PARAMETER);
  }
  if ((call.object().access & GENERIC_WRITE) == 0) return call.Fail(ERROR_ACCESS_DENIED);
  Operation op;
  if (!Prepare(call, overlapped, Operation::Kind::Write, op)) return FALSE;
  Port::State& s = call.s();
  std::string bytes;
  if (bytesToWrite != 0) bytes.assign(static_cast<const char*>(buffer), bytesToWrite);
  const bool hold = s.holdWrites;
  const DWORD state = hold ? ERROR_IO_PENDING : ERROR_SUCCESS;
  // Recorded before delivery. A held write starts as ERROR_IO_PENDING and gets its outcome when it
  // is released or aborted; an immediate one is recorded with ERROR_SUCCESS.
  const std::uint64_t record = s.RecordWriteLocked(
      WriteRecord{sim::bench().clock().Now(), bytes, hold ? FALSE : TRUE, state, state});
  if (hold) {
    op.bytes = std::move(bytes);
    op.record = record;
    s.StartLocked(std::move(op));
    return call.Pending();
  }
  s.DeliverLocked(bytes, record);
  Complete(overlapped, op.event.get(), ERROR_SUCCESS, bytesToWrite, false);
  // Comes after Complete, so the write's own result is in place when a wait for EV_TXEMPTY ends.
  s.TxEmptyLocked();
  if (bytesWritten != nullptr) *bytesWritten = bytesToWrite;
  return call.Succeed();
}

BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL wait) {
  PortCall call(file, "GetOverlappedResult");
  if (!call.ok()) return call.Refuse();
  if (overlapped == nullptr || transferred == nullptr) return call.Fail(ERROR_INVALID_PARAMETER);
  Port::State& s = call.s();
  // Still in the list means still under way. Without wait that is ERROR_IO_INCOMPLETE; with it,
  // waiting gives up the port's mutex, so other calls and arriving bytes can end the operation.
  if (s.FindLocked(file, overlapped) != s.pending.end()) {
    if (!wait) return call.Fail(ERROR_IO_INCOMPLETE);
    // On the port's own completion, not the event: the caller may have
    // closed that, and close or unplug end the operation all the same.
    s.cv.wait(call.lock(), [&] { return s.FindLocked(file, overlapped) == s.pending.end(); });
  } else if (overlapped->Internal == ERROR_IO_PENDING) {
    return call.Fail(ERROR_INVALID_PARAMETER);  // under way, but not on this handle
  }
  *transferred = static_cast<DWORD>(overlapped->InternalHigh);
  const DWORD error = static_cast<DWORD>(overlapped->Internal);
  return error == ERROR_SUCCESS ? call.Succeed() : call.Fail(error);
}

BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped) {
  PortCall call(file, "CancelIoEx");
  if (!call.ok()) return call.Refuse();
  // A null overlapped picks all operations of this handle. Each ends with ERROR_OPERATION_ABORTED
  // in its own OVERLAPPED, while this call succeeds; ERROR_NOT_FOUND means nothing was there to
  // end.
  const std::size_t ended = call.s().AbortLocked(
      [&](const Operation& op) {
        return op.handle == file && (overlapped == nullptr || op.overlapped == overlapped);
      },
      ERROR_OPERATION_ABORTED);
  return ended > 0 ? call.Succeed() : call.Fail(ERROR_NOT_FOUND);
}

BOOL GetCommState(HANDLE file, LPDCB dcb) {
  PortCall call(file, "GetCommState");
  if (!call.ok()) return call.Refuse();
  if (dcb == nullptr) return call.Fail(ERROR_INVALID_PARAMETER);
  *dcb = call.s().settings.dcb.value_or(DefaultDcb());
  return call.Succeed();
}

BOOL SetCommState(HANDLE file, LPDCB dcb) {
  PortCall call(file, "SetCommState");
  if (!call.ok()) return call.Refuse();
  if (dcb == nullptr || !ValidDcb(*dcb)) return call.Fail(ERROR_INVALID_PARAMETER);
  call.s().settings.dcb = *dcb;
  return call.Succeed();
}

BOOL GetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts) {
  PortCall call(file, "GetCommTimeouts");
  if (!call.ok()) return call.Refuse();
  if (timeouts == nullptr) return call.Fail(ERROR_INVALID_PARAMETER);
  *timeouts = call.s().settings.timeouts.value_or(COMMTIMEOUTS{});
  return call.Succeed();
}

BOOL SetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts) {
  PortCall call(file, "SetCommTimeouts");
  if (!call.ok()) return call.Refuse();
  if (timeouts == nullptr) return call.Fail(ERROR_INVALID_PARAMETER);
  // Reads under way keep the time-outs they started with.
  call.s().settings.timeouts = *timeouts;
  return call.Succeed();
}

BOOL SetCommMask(HANDLE file, DWORD eventMask) {
  PortCall call(file, "SetCommMask");
  if (!call.ok()) return call.Refuse();
  Port::State& s = call.s();
  // A new mask ends a wait made under the old one: that wait succeeds and reports a mask of 0.
  // Events latched so far were chosen by the old mask and are dropped.
  s.settings.eventMask = eventMask;
  s.eventHistory = 0;
  auto wait = s.FirstLocked(Operation::Kind::Wait);
  if (wait != s.pending.end()) {
    wait->events = 0;
    s.EndLocked(wait, ERROR_SUCCESS, 0);
  }
  return call.Succeed();
}

BOOL GetCommMask(HANDLE file, LPDWORD eventMask) {
  PortCall call(file, "GetCommMask");
  if (!call.ok()) return call.Refuse();
  if (eventMask == nullptr) return call.Fail(ERROR_INVALID_PARAMETER);
  *eventMask = call.s().MaskLocked();
  return call.Succeed();
}

BOOL WaitCommEvent(HANDLE file, LPDWORD eventMask, LPOVERLAPPED overlapped) {
  PortCall call(file, "WaitCommEvent");
  if (!call.ok()) return call.Refuse();
  Port::State& s = call.s();
  // A second wait is refused, which leaves at most one per port; OccurLocked and SetCommMask look
  // only at the first. With an empty mask no event could end the wait.
  const DWORD watched = s.MaskLocked();
  if (eventMask == nullptr || overlapped == nullptr || watched == 0 ||
      s.FirstLocked(Operation::Kind::Wait) != s.pending.end()) {
    return call.Fail(ERROR_INVALID_PARAMETER);
  }
  Operation op;
  if (!Prepare(call, overlapped, Operation::Kind::Wait, op)) return FALSE;
  // Latched events are reported once and then cleared, but EV_RXCHAR follows the queue: as long as
  // unread bytes are there, each wait watching for it returns at once.
  DWORD ready = s.eventHistory & watched;
  if ((watched & EV_RXCHAR) != 0 && !s.rx.empty()) ready |= EV_RXCHAR;
  if (ready != 0) {
    s.eventHistory &= ~ready;
    *eventMask = ready;
    Complete(overlapped, op.event.get(), ERROR_SUCCESS, 0, false);
    return call.Succeed();
  }
  // EndLocked writes through this pointer, so the caller's variable must stay valid until the wait
  // ends.
  op.mask = eventMask;
  s.StartLocked(std::move(op));
  return call.Pending();
}

BOOL ClearCommError(HANDLE file, LPDWORD errors, LPCOMSTAT status) {
  PortCall call(file, "ClearCommError");
  if (!call.ok()) return call.Refuse();
  // No line errors are reported; of the status, cbInQue alone is filled and the rest reads 0.
  if (errors != nullptr) *errors = 0;
  if (status != nullptr) {
    std::memset(status, 0, sizeof *status);
    status->cbInQue = static_cast<DWORD>(call.s().rx.size());
  }
  return call.Succeed();
}

BOOL PurgeComm(HANDLE file, DWORD flags) {
  PortCall call(file, "PurgeComm");
  if (!call.ok()) return call.Refuse();
  // Checked before anything is done, so a call with an unknown flag changes nothing.
  if ((flags & ~(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR)) != 0) {
    return call.Fail(ERROR_INVALID_PARAMETER);
  }
  Port::State& s = call.s();
  auto abort = [&](Operation::Kind kind) {
    s.AbortLocked([&](const Operation& op) { return op.handle == file && op.kind == kind; },
                  ERROR_OPERATION_ABORTED);
  };
  if ((flags & PURGE_RXABORT) != 0) abort(Operation::Kind::Read);
  if ((flags & PURGE_TXABORT) != 0) abort(Operation::Kind::Write);
  // Without PURGE_RXABORT a pending read stays and waits for new bytes. Dropped bytes are not
  // added to bytesRead; the wake-up is for WaitDrained.
  if ((flags & PURGE_RXCLEAR) != 0) {
    s.rx.clear();
    s.cv.notify_all();
  }
  if ((flags & PURGE_TXCLEAR) != 0 && s.peer) s.peer->DropUndelivered();
  return call.Succeed();
}

}  // extern "C"
