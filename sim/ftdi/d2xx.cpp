// The D2XX calls on the bench's virtual chips.
#include <algorithm>
#include <cstring>

#include "platform/ftd2xx.h"
#include "sim/ftdi/internal.h"

namespace sim::ftdi {
namespace {

// The caller has checked that error holds a value. Zero asks for the call's own fallback; other
// values are returned as the status.
FT_STATUS Injected(const std::optional<std::uint32_t>& error, FT_STATUS fallback) {
  return *error != 0 ? static_cast<FT_STATUS>(*error) : fallback;
}

// One call on a handle: it resolves the handle, enters the fault switches
// (the bench's by name, then the chip's) and logs the call on the chip with
// the status it ends with.
class HandleCall {
 public:
  // The first cause found decides the status: unknown handle, unplugged chip, bench fault, chip
  // fault. The bench's fault switch is entered even for an unknown handle, the chip's only when
  // nothing earlier has failed. chip_ shares ownership, so the chip outlives the call even if it
  // is unplugged meanwhile.
  HandleCall(FT_HANDLE handle, const char* name) : name_(name) {
    const auto global = bench().faults().Enter(name);
    Bus& bus = TheBus();
    bool dead = false;
    {
      std::lock_guard<std::mutex> lock(bus.mutex);
      auto it = bus.handles.find(reinterpret_cast<std::uintptr_t>(handle));
      if (it == bus.handles.end()) {
        status_ = FT_INVALID_HANDLE;
        return;
      }
      chip_ = it->second.chip;
      dead = it->second.dead;
    }
    s_ = &ChipAccess::StateOf(*chip_);
    handle_ = handle;
    if (dead) {
      status_ = FT_IO_ERROR;
    } else if (global) {
      status_ = Injected(global, FT_IO_ERROR);
    } else if (auto own = s_->faults.Enter(name)) {
      status_ = Injected(own, FT_IO_ERROR);
    }
    // A failure is logged here already, so callers return status() without Finish; an unknown
    // handle has no chip to log on.
    if (status_ != FT_OK) Finish(status_);
  }

  bool ok() const { return status_ == FT_OK; }
  FT_STATUS status() const { return status_; }
  Chip::State& s() { return *s_; }
  Chip& chip() { return *chip_; }
  std::shared_ptr<Chip> chipPtr() { return chip_; }

  // Whether the handle is still the chip's open one; call with the chip's
  // lock held.
  FT_STATUS LiveLocked() const {
    // The constructor looked the handle up without the chip's lock, so an unplug or close may have
    // come since. plugged is tested first because TakeOff also clears the handle, and an unplug
    // has to give FT_IO_ERROR.
    if (!s_->plugged) return FT_IO_ERROR;
    if (s_->handle != handle_) return FT_INVALID_HANDLE;
    return FT_OK;
  }

  // Logs the call with its result; takes the chip's lock.
  FT_STATUS Finish(FT_STATUS status) {
    if (s_ == nullptr) return status;
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->Log(name_, status);
    return status;
  }
  // The same, with the lock held.
  FT_STATUS FinishLocked(FT_STATUS status) {
    s_->Log(name_, status);
    return status;
  }

 private:
  const char* name_;
  FT_STATUS status_ = FT_OK;
  std::shared_ptr<Chip> chip_;
  Chip::State* s_ = nullptr;
  FT_HANDLE handle_ = nullptr;
};

// A setter: validates, records under the chip's lock, logs.
template <typename Apply>
FT_STATUS Setter(FT_HANDLE handle, const char* name, Apply apply) {
  // apply runs with the chip's lock held and only for a live handle, so it must not call anything
  // that takes that lock; the status it returns is both logged and returned.
  HandleCall call(handle, name);
  if (!call.ok()) return call.status();
  std::lock_guard<std::mutex> lock(call.s().mutex);
  FT_STATUS status = call.LiveLocked();
  if (status == FT_OK) status = apply(call.s());
  return call.FinishLocked(status);
}

// Shorter text is padded with zeros; text as long as the field fills it without a terminator.
void CopyField(char* field, std::size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

std::size_t BoundedLength(const char* text, std::size_t limit) {
  std::size_t n = 0;
  while (n < limit && text[n] != '\0') ++n;
  return n;
}

}  // namespace
}  // namespace sim::ftdi

using namespace sim::ftdi;
using sim::NowMs;
using sim::Peer;

extern "C" {

// Freezes the list that FT_GetDeviceInfoList reads: later plugs and unplugs do not show until this
// is called again. Each entry shares ownership of its chip, so the entry stays usable after an
// unplug. A successful call is logged on every plugged chip.
FT_STATUS FT_CreateDeviceInfoList(LPDWORD count) {
  const auto global = sim::bench().faults().Enter("FT_CreateDeviceInfoList");
  if (global) return Injected(global, FT_IO_ERROR);
  if (count == nullptr) return FT_INVALID_PARAMETER;
  Bus& bus = TheBus();
  std::lock_guard<std::mutex> busLock(bus.mutex);
  bus.snapshot.clear();
  for (auto& chip : bus.plugged) {
    Chip::State& s = ChipAccess::StateOf(*chip);
    std::lock_guard<std::mutex> lock(s.mutex);
    Snap snap{chip, {}};
    const ChipConfig& config = chip->Config();
    snap.node.Flags = config.flags | (s.handle != nullptr ? 1u : 0u);
    snap.node.Type = config.type;
    snap.node.ID = config.id;
    snap.node.LocId = s.locId;
    CopyField(snap.node.SerialNumber, sizeof snap.node.SerialNumber, config.serialNumber);
    CopyField(snap.node.Description, sizeof snap.node.Description, config.description);
    snap.node.ftHandle = s.handle;
    bus.snapshot.push_back(snap);
    s.Log("FT_CreateDeviceInfoList", FT_OK);
  }
  *count = static_cast<DWORD>(bus.snapshot.size());
  return FT_OK;
}

FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* nodes, LPDWORD count) {
  const auto global = sim::bench().faults().Enter("FT_GetDeviceInfoList");
  if (global) return Injected(global, FT_IO_ERROR);
  if (nodes == nullptr || count == nullptr) return FT_INVALID_PARAMETER;
  Bus& bus = TheBus();
  std::lock_guard<std::mutex> busLock(bus.mutex);
  // *count is read as the room in nodes and set to the entries filled: room for 4 and 2 chips
  // listed gives 2.
  const std::size_t n = std::min<std::size_t>(*count, bus.snapshot.size());
  for (std::size_t i = 0; i < n; ++i) {
    Snap& snap = bus.snapshot[i];
    nodes[i] = snap.node;
    Chip::State& s = ChipAccess::StateOf(*snap.chip);
    std::lock_guard<std::mutex> lock(s.mutex);
    // Only the caller's copy loses its serial; the snapshot keeps it, so once the count set at
    // plug-in is used up the same list gives the serial.
    if (s.emptySerialReadsLeft > 0) {
      --s.emptySerialReadsLeft;
      std::memset(nodes[i].SerialNumber, 0, sizeof nodes[i].SerialNumber);
    }
    s.Log("FT_GetDeviceInfoList", FT_OK);
  }
  *count = static_cast<DWORD>(n);
  return FT_OK;
}

FT_STATUS FT_OpenEx(LPVOID arg, DWORD flags, FT_HANDLE* handle) {
  // A bench fault is not returned yet: the chip is looked up first, so that the failure can be
  // logged on the chip that was asked for.
  const auto global = sim::bench().faults().Enter("FT_OpenEx");
  if (arg == nullptr || handle == nullptr) return FT_INVALID_PARAMETER;
  if (flags != FT_OPEN_BY_SERIAL_NUMBER && flags != FT_OPEN_BY_DESCRIPTION) return FT_INVALID_PARAMETER;
  const char* text = static_cast<const char*>(arg);
  const std::string wanted(text, BoundedLength(text, 256));
  Bus& bus = TheBus();
  std::lock_guard<std::mutex> busLock(bus.mutex);
  std::shared_ptr<Chip> chip;
  for (auto& candidate : bus.plugged) {
    const auto& config = candidate->Config();
    // Chips sit in plug order, so among equal serials or descriptions the one plugged first is
    // chosen; if it is already open, the call fails without trying the next.
    if ((flags == FT_OPEN_BY_SERIAL_NUMBER ? config.serialNumber : config.description) == wanted) {
      chip = candidate;
      break;
    }
  }
  if (!chip) return global ? Injected(global, FT_DEVICE_NOT_FOUND) : FT_DEVICE_NOT_FOUND;
  Chip::State& s = ChipAccess::StateOf(*chip);
  std::lock_guard<std::mutex> lock(s.mutex);
  FT_STATUS status = FT_OK;
  if (global) {
    status = Injected(global, FT_DEVICE_NOT_OPENED);
  } else if (auto own = s.faults.Enter("FT_OpenEx")) {
    status = Injected(own, FT_DEVICE_NOT_OPENED);
  } else if (s.handle != nullptr) {
    status = FT_DEVICE_NOT_OPENED;  // exclusive
  } else if (s.invalidHandleOpens != 0) {
    // Returns FT_OK with a handle of -1 and no session, so calls on it give FT_INVALID_HANDLE and
    // the chip stays free to be opened.
    if (s.invalidHandleOpens > 0) --s.invalidHandleOpens;
    *handle = reinterpret_cast<FT_HANDLE>(static_cast<std::intptr_t>(-1));
  } else {
    bus.nextHandle += 1;
    // Values lie 16 apart: a counter of 1 gives 0x7F0000000010, 2 gives 0x7F0000000020. The
    // counter only goes up, even over a bus reset, so a stale handle does not match a later
    // session.
    const std::uintptr_t value = 0x00007F0000000000ull + (bus.nextHandle << 4);
    bus.handles.emplace(value, Session{chip, false});
    s.handle = reinterpret_cast<FT_HANDLE>(value);
    s.timerBase = NowMs();
    s.event = nullptr;
    s.eventMask = 0;
    s.eventStatus = 0;
    *handle = s.handle;
  }
  s.Log("FT_OpenEx", status);
  return status;
}

FT_STATUS FT_Close(FT_HANDLE handle) {
  HandleCall call(handle, "FT_Close");
  if (!call.ok() && call.status() != FT_IO_ERROR) return call.status();
  // An unplugged chip's handle is released too, with the error.
  Bus& bus = TheBus();
  bool released = false;
  {
    std::lock_guard<std::mutex> busLock(bus.mutex);
    auto it = bus.handles.find(reinterpret_cast<std::uintptr_t>(handle));
    // An FT_IO_ERROR can also come from a fault switch on a live handle; the dead test keeps that
    // handle open, so the close can be tried again.
    if (it != bus.handles.end() && (call.ok() || it->second.dead)) {
      bus.handles.erase(it);
      released = true;
    }
  }
  if (!call.ok()) return call.status();
  if (!released) return call.Finish(FT_INVALID_HANDLE);
  std::shared_ptr<Peer> peer;
  {
    std::lock_guard<std::mutex> lock(call.s().mutex);
    // The two locks are not held together, so the chip may have been replugged and opened anew by
    // now; the newer handle must not be cleared.
    if (call.s().handle == handle) {
      call.s().handle = nullptr;
      call.s().event = nullptr;
      call.s().eventMask = 0;
    }
    call.s().cv.notify_all();
    call.FinishLocked(FT_OK);
  }
  return FT_OK;
}

FT_STATUS FT_GetComPortNumber(FT_HANDLE handle, LONG* number) {
  HandleCall call(handle, "FT_GetComPortNumber");
  if (!call.ok()) return call.status();
  if (number == nullptr) return call.Finish(FT_INVALID_PARAMETER);
  std::lock_guard<std::mutex> lock(call.s().mutex);
  const FT_STATUS status = call.LiveLocked();
  // A chip configured without a COM number gives FT_OK and leaves *number as it was.
  if (status == FT_OK && call.chip().Config().comNumber) *number = *call.chip().Config().comNumber;
  return call.FinishLocked(status);
}

FT_STATUS FT_SetBaudRate(FT_HANDLE handle, ULONG baudRate) {
  return Setter(handle, "FT_SetBaudRate", [&](Chip::State& s) {
    // Both limits are accepted. A refused rate leaves the old one in place, and a stored rate is
    // not zero, so CharMsLocked can divide by it.
    if (baudRate < 300 || baudRate > 3000000) return FT_INVALID_BAUD_RATE;
    s.settings.baudRate = baudRate;
    return FT_OK;
  });
}

FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, UCHAR wordLength, UCHAR stopBits, UCHAR parity) {
  return Setter(handle, "FT_SetDataCharacteristics", [&](Chip::State& s) {
    // All three are checked before one is stored, so a refused call changes nothing. CharMsLocked
    // counts each parity but 0 as one more bit.
    if ((wordLength != FT_BITS_7 && wordLength != FT_BITS_8) ||
        (stopBits != FT_STOP_BITS_1 && stopBits != FT_STOP_BITS_2) || parity > 4) {
      return FT_INVALID_PARAMETER;
    }
    s.settings.wordLength = wordLength;
    s.settings.stopBits = stopBits;
    s.settings.parity = parity;
    return FT_OK;
  });
}

FT_STATUS FT_SetFlowControl(FT_HANDLE handle, USHORT flowControl, UCHAR xon, UCHAR xoff) {
  return Setter(handle, "FT_SetFlowControl", [&](Chip::State& s) {
    // none, RTS/CTS, DTR/DSR, XON/XOFF
    if (flowControl != 0x0000 && flowControl != 0x0100 && flowControl != 0x0200 && flowControl != 0x0400) {
      return FT_INVALID_PARAMETER;
    }
    s.settings.flowControl = flowControl;
    s.settings.xon = xon;
    s.settings.xoff = xoff;
    return FT_OK;
  });
}

FT_STATUS FT_SetTimeouts(FT_HANDLE handle, ULONG readTimeout, ULONG writeTimeout) {
  return Setter(handle, "FT_SetTimeouts", [&](Chip::State& s) {
    s.settings.readTimeout = readTimeout;
    s.settings.writeTimeout = writeTimeout;
    return FT_OK;
  });
}

FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, UCHAR latencyMs) {
  return Setter(handle, "FT_SetLatencyTimer", [&](Chip::State& s) {
    if (latencyMs == 0) return FT_INVALID_PARAMETER;
    s.settings.latencyTimer = latencyMs;
    // The period starts anew, and the line thread is woken because its wait was worked out with
    // the old latency.
    s.timerBase = NowMs();
    s.lineCv.notify_all();
    return FT_OK;
  });
}

FT_STATUS FT_ModemLine13(FT_HANDLE handle) {
  return Setter(handle, "FT_ModemLine13", [&](Chip::State& s) {
    s.modemOps.emplace_back("FT_ModemLine13");
    return FT_OK;
  });
}

FT_STATUS FT_ModemLine10(FT_HANDLE handle) {
  return Setter(handle, "FT_ModemLine10", [&](Chip::State& s) {
    s.modemOps.emplace_back("FT_ModemLine10");
    return FT_OK;
  });
}

FT_STATUS FT_Purge(FT_HANDLE handle, ULONG mask) {
  HandleCall call(handle, "FT_Purge");
  if (!call.ok()) return call.status();
  std::shared_ptr<Peer> peer;
  FT_STATUS status;
  {
    std::lock_guard<std::mutex> lock(call.s().mutex);
    status = call.LiveLocked();
    if (status == FT_OK && (mask & ~(FT_PURGE_RX | FT_PURGE_TX)) != 0) status = FT_INVALID_PARAMETER;
    if (status == FT_OK && (mask & FT_PURGE_RX) != 0) {
      call.s().rx.clear();
      // Bytes still on the timed line are not dropped and arrive later.
      call.s().packet.clear();
      call.s().cv.notify_all();
    }
    if (status == FT_OK && (mask & FT_PURGE_TX) != 0) peer = call.s().peer;
    call.FinishLocked(status);
  }
  // Called without the chip's lock, as a peer may be calling into the chip at that moment and
  // waiting for it.
  if (peer) peer->DropUndelivered();
  return status;
}

FT_STATUS FT_SetEventNotification(FT_HANDLE handle, DWORD mask, LPVOID event) {
  return Setter(handle, "FT_SetEventNotification", [&](Chip::State& s) {
    s.eventMask = event != nullptr ? mask : 0;
    s.event = event;
    return FT_OK;
  });
}

FT_STATUS FT_GetStatus(FT_HANDLE handle, LPDWORD rxBytes, LPDWORD txBytes, LPDWORD eventStatus) {
  HandleCall call(handle, "FT_GetStatus");
  if (!call.ok()) return call.status();
  if (rxBytes == nullptr || txBytes == nullptr || eventStatus == nullptr) {
    return call.Finish(FT_INVALID_PARAMETER);
  }
  std::lock_guard<std::mutex> lock(call.s().mutex);
  const FT_STATUS status = call.LiveLocked();
  if (status != FT_OK) return call.FinishLocked(status);
  Chip::State& s = call.s();
  DWORD rx = static_cast<DWORD>(s.rx.size());
  s.queueReadsZero = false;
  // With 3 bytes queued and mismatchRx 5 this reports 8, and FT_GetQueueStatus says 0 until an
  // FT_GetStatus without the mismatch clears queueReadsZero.
  if (s.mismatchTimes != 0) {
    if (s.mismatchTimes > 0) --s.mismatchTimes;
    rx += s.mismatchRx;
    s.queueReadsZero = true;
  }
  *rxBytes = rx;
  *txBytes = 0;
  *eventStatus = s.eventStatus;
  // Events are reported once: reading them clears them.
  s.eventStatus = 0;
  return call.FinishLocked(FT_OK);
}

FT_STATUS FT_GetQueueStatus(FT_HANDLE handle, LPDWORD rxBytes) {
  HandleCall call(handle, "FT_GetQueueStatus");
  if (!call.ok()) return call.status();
  if (rxBytes == nullptr) return call.Finish(FT_INVALID_PARAMETER);
  std::lock_guard<std::mutex> lock(call.s().mutex);
  const FT_STATUS status = call.LiveLocked();
  if (status == FT_OK) *rxBytes = call.s().queueReadsZero ? 0 : static_cast<DWORD>(call.s().rx.size());
  return call.FinishLocked(status);
}

FT_STATUS FT_Read(FT_HANDLE handle, LPVOID buffer, DWORD count, LPDWORD bytesReturned) {
  HandleCall call(handle, "FT_Read");
  if (bytesReturned != nullptr) *bytesReturned = 0;
  if (!call.ok()) return call.status();
  if (bytesReturned == nullptr || (buffer == nullptr && count != 0)) {
    return call.Finish(FT_INVALID_PARAMETER);
  }
  Chip::State& s = call.s();
  std::unique_lock<std::mutex> lock(s.mutex);
  FT_STATUS status = call.LiveLocked();
  if (status != FT_OK) return call.FinishLocked(status);
  // Waits until the full count is there, the timeout passes or the handle is no longer live. A
  // timeout is no error: 10 bytes asked for with 4 queued returns FT_OK and 4. A read timeout of
  // zero or unset becomes 0xFFFFFFFF ms, about 49 days of bench time.
  if (s.rx.size() < count) {
    const ULONG timeout = s.settings.readTimeout.value_or(0);
    sim::bench().clock().WaitFor(s.cv, lock, timeout == 0 ? 0xFFFFFFFFu : timeout, [&] {
      return s.rx.size() >= count || call.LiveLocked() != FT_OK;
    });
    status = call.LiveLocked();
    if (status != FT_OK) return call.FinishLocked(status);
  }
  const std::size_t n = std::min<std::size_t>(count, s.rx.size());
  if (n > 0) std::memcpy(buffer, s.rx.data(), n);
  s.rx.erase(0, n);
  s.bytesRead += n;
  *bytesReturned = static_cast<DWORD>(n);
  call.FinishLocked(FT_OK);
  if (!s.afterRead.empty()) {
    // Moved out before Arrive, which may release the lock, so that another read cannot deliver the
    // same bytes again.
    std::string more = std::move(s.afterRead);
    s.afterRead.clear();
    ChipAccess::Arrive(call.chip(), lock, std::move(more));  // wakes the waiters
  } else {
    s.cv.notify_all();
  }
  return FT_OK;
}

FT_STATUS FT_Write(FT_HANDLE handle, LPVOID buffer, DWORD count, LPDWORD bytesWritten) {
  HandleCall call(handle, "FT_Write");
  if (bytesWritten != nullptr) *bytesWritten = 0;
  if (!call.ok()) return call.status();
  if (bytesWritten == nullptr || (buffer == nullptr && count != 0)) {
    return call.Finish(FT_INVALID_PARAMETER);
  }
  Chip::State& s = call.s();
  // Held until the peer has the bytes, so concurrent writes reach it in the order they were
  // recorded. The chip's own lock is released before Deliver, which lets the peer answer through
  // FromPeer.
  std::lock_guard<std::mutex> order(s.writeMutex);
  std::shared_ptr<Peer> peer;
  std::string bytes;
  double startMs = 0;
  double charMs = 0;
  FT_STATUS status;
  DWORD n = count;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    status = call.LiveLocked();
    if (status != FT_OK) return call.FinishLocked(status);
    if (s.shortWrites != 0) {
      if (s.shortWrites > 0) --s.shortWrites;
      // A short write takes at most shortWritten bytes: with 4 set and 10 asked for, 4 are
      // recorded and delivered, and the set status is returned, which may be FT_OK.
      n = std::min(count, s.shortWritten);
      status = s.shortStatus;
    }
    bytes.assign(static_cast<const char*>(buffer), n);
    s.written += bytes;
    s.writes.push_back(WriteRecord{sim::bench().clock().Now(), bytes, count, status});
    if (TheBus().timed) {
      charMs = s.CharMsLocked();
      // The call does not wait for the line; it passes the start and character times to the peer.
      // At 1 ms a character, 5 bytes written while the line is busy until 20 start at 20 and end
      // at 25.
      startMs = std::max(NowMs(), s.txBusyUntil);
      s.txBusyUntil = startMs + charMs * n;
    }
    peer = s.peer;
    call.FinishLocked(status);
    s.cv.notify_all();
  }
  if (peer && n > 0) peer->Deliver(std::move(bytes), startMs, charMs);
  *bytesWritten = n;
  return status;
}

}  // extern "C"

// The bench's chips answer from the start; a machine without the driver is
// a Windows matter.
bool D2xxDriverPresent(std::string& reason) {
  reason.clear();
  return true;
}
