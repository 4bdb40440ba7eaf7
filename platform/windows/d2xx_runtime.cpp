// The FTDI D2XX driver on Windows. It is not part of the system, so the
// library does not import it: the first call loads ftd2xx.dll by name and
// takes each entry from it, and a machine without the driver still runs
// the library with its COM ports and radios (every FT_ call then fails).
#include <atomic>
#include <mutex>
#include <string>

#include "platform/ftd2xx.h"
#include "platform/kernel.h"

namespace {

struct Driver {
  HMODULE module = nullptr;
  std::string reason;
};

std::string SystemText(DWORD code) {
  char buffer[256] = {};
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                      0, buffer, sizeof buffer, nullptr);
  std::string text(buffer, length);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return "error " + std::to_string(code) + (text.empty() ? "" : " (" + text + ")");
}

// Loaded once for the process's life: an unload while another thread is
// inside the driver would pull its code away.
const Driver& TheDriver() {
  static const Driver driver = [] {
    Driver d;
    d.module = LoadLibraryW(L"ftd2xx.dll");
    if (d.module == nullptr) d.reason = SystemText(GetLastError());
    return d;
  }();
  return driver;
}

// An entry by name, or (for the two modem-line calls the driver gives only
// by number) by ordinal; null when the driver or the entry is missing.
FARPROC Entry(const char* name) {
  const HMODULE module = TheDriver().module;
  return module == nullptr ? nullptr : GetProcAddress(module, name);
}
FARPROC Entry(WORD ordinal) {
  const HMODULE module = TheDriver().module;
  return module == nullptr ? nullptr
                           : GetProcAddress(module, reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(ordinal)));
}

// Each call looks its entry up once and keeps it.
template <typename Fn, typename Key>
Fn* Bound(std::atomic<Fn*>& slot, Key key) {
  Fn* fn = slot.load(std::memory_order_acquire);
  if (fn == nullptr) {
    fn = reinterpret_cast<Fn*>(reinterpret_cast<void (*)()>(Entry(key)));
    if (fn != nullptr) slot.store(fn, std::memory_order_release);
  }
  return fn;
}

}  // namespace

#define QX_D2XX_CALL(key, name, params, args)           \
  FT_STATUS name params {                               \
    using Fn = FT_STATUS WINAPI params;                 \
    static std::atomic<Fn*> slot{nullptr};              \
    Fn* fn = Bound(slot, key);                          \
    return fn == nullptr ? FT_OTHER_ERROR : fn args;    \
  }

extern "C" {

QX_D2XX_CALL("FT_CreateDeviceInfoList", FT_CreateDeviceInfoList, (LPDWORD count), (count))
QX_D2XX_CALL("FT_GetDeviceInfoList", FT_GetDeviceInfoList, (FT_DEVICE_LIST_INFO_NODE * nodes, LPDWORD count),
             (nodes, count))
QX_D2XX_CALL("FT_OpenEx", FT_OpenEx, (LPVOID arg, DWORD flags, FT_HANDLE* handle), (arg, flags, handle))
QX_D2XX_CALL("FT_Close", FT_Close, (FT_HANDLE handle), (handle))
QX_D2XX_CALL("FT_GetComPortNumber", FT_GetComPortNumber, (FT_HANDLE handle, LONG* number), (handle, number))
QX_D2XX_CALL("FT_SetBaudRate", FT_SetBaudRate, (FT_HANDLE handle, ULONG baudRate), (handle, baudRate))
QX_D2XX_CALL("FT_SetDataCharacteristics", FT_SetDataCharacteristics,
             (FT_HANDLE handle, UCHAR wordLength, UCHAR stopBits, UCHAR parity),
             (handle, wordLength, stopBits, parity))
QX_D2XX_CALL("FT_SetFlowControl", FT_SetFlowControl, (FT_HANDLE handle, USHORT flowControl, UCHAR xon, UCHAR xoff),
             (handle, flowControl, xon, xoff))
QX_D2XX_CALL("FT_SetTimeouts", FT_SetTimeouts, (FT_HANDLE handle, ULONG readTimeout, ULONG writeTimeout),
             (handle, readTimeout, writeTimeout))
QX_D2XX_CALL("FT_SetLatencyTimer", FT_SetLatencyTimer, (FT_HANDLE handle, UCHAR latencyMs), (handle, latencyMs))
QX_D2XX_CALL(static_cast<WORD>(13), FT_ModemLine13, (FT_HANDLE handle), (handle))
QX_D2XX_CALL(static_cast<WORD>(10), FT_ModemLine10, (FT_HANDLE handle), (handle))
QX_D2XX_CALL("FT_Purge", FT_Purge, (FT_HANDLE handle, ULONG mask), (handle, mask))
QX_D2XX_CALL("FT_SetEventNotification", FT_SetEventNotification, (FT_HANDLE handle, DWORD mask, LPVOID event),
             (handle, mask, event))
QX_D2XX_CALL("FT_GetStatus", FT_GetStatus,
             (FT_HANDLE handle, LPDWORD rxBytes, LPDWORD txBytes, LPDWORD eventStatus),
             (handle, rxBytes, txBytes, eventStatus))
QX_D2XX_CALL("FT_GetQueueStatus", FT_GetQueueStatus, (FT_HANDLE handle, LPDWORD rxBytes), (handle, rxBytes))
QX_D2XX_CALL("FT_Read", FT_Read, (FT_HANDLE handle, LPVOID buffer, DWORD count, LPDWORD bytesReturned),
             (handle, buffer, count, bytesReturned))
QX_D2XX_CALL("FT_Write", FT_Write, (FT_HANDLE handle, LPVOID buffer, DWORD count, LPDWORD bytesWritten),
             (handle, buffer, count, bytesWritten))

}  // extern "C"

bool D2xxDriverPresent(std::string& reason) {
  const Driver& driver = TheDriver();
  reason = driver.reason;
  return driver.module != nullptr;
}
