// The hot-plug listener thread, its window and the handling of one device
// arrival or removal.
#include "core/hotplug.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ble/bgapi/dongle_device.h"
#include "ble/generic_ble.h"
#include "core/console.h"
#include "core/constants.h"
#include "core/events.h"
#include "core/manager.h"
#include "core/port_discovery.h"
#include "platform/ftd2xx.h"
#include "platform/kernel.h"
#include "platform/setupapi.h"

namespace qx {

namespace {

const WCHAR kClassName[] = QX_WIDE("UNKNOWN_CLASS");
const WCHAR kWindowName[] = QX_WIDE("DevNotifWnd");

struct Listener {
  std::mutex mutex;
  std::condition_variable settledChanged;
  // Under mutex.
  DWORD threadId = 0;
  bool settled = true;
  HDEVNOTIFY notifications[2] = {nullptr, nullptr};
  // Whether this load of the library registered the class.
  std::atomic<bool> classRegistered{false};
};

// Made at first use and freed by the unload guard, after it has stopped the
// listener through it: no static destructor may free it first.
std::atomic<Listener*> theListener{nullptr};

Listener& TheListener() {
  Listener* listener = theListener.load(std::memory_order_acquire);
  if (listener != nullptr) return *listener;
  static std::mutex creation;
  std::lock_guard<std::mutex> lock(creation);
  listener = theListener.load(std::memory_order_acquire);
  if (listener == nullptr) {
    listener = new Listener();
    theListener.store(listener, std::memory_order_release);
  }
  return *listener;
}

void Trace(const std::string& message) {
  SendEventToHost(message, "", static_cast<std::int32_t>(EventCode::Trace), -1);
}

void Report(const std::string& message, const std::string& source, EventCode code) {
  SendEventToHost(message, source, static_cast<std::int32_t>(code), -1);
}

void MarkSettled() {
  Listener& l = TheListener();
  {
    std::lock_guard<std::mutex> lock(l.mutex);
    l.settled = true;
  }
  l.settledChanged.notify_all();
}

bool IsFtdiBased(DeviceType type) {
  return type == DeviceType::USBDevice || type == DeviceType::TQLDDevice || type == DeviceType::LairdBT5;
}

// ---------------------------------------------------------------- removals

// Each removal's source is taken before the deletion and the event sent
// after it, so the host hears "Delete device" first; a device that another
// deletion took meanwhile was not removed here and is not reported.
void RemoveAndReport(const DevicePtr& device, const std::string& source, const char* message) {
  if (DeleteDevice(device)) Report(message, source, EventCode::DeviceRemoved);
}

void RemoveFtdiDevice() {
  DWORD count = 0;
  if (FT_CreateDeviceInfoList(&count) != FT_OK) {
    // Without the driver's count every chip would look gone.
    PrintLine("FTDI chips cannot be listed: no device removed");
    return;
  }
  if (count == 0) {
    for (const DevicePtr& device : GetDeviceList()) {
      if (!IsFtdiBased(device->GetDeviceType())) continue;
      RemoveAndReport(device, device->GetIdentifier(), "Removing the last USB device");
    }
    return;
  }
  std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(count, FT_DEVICE_LIST_INFO_NODE{});
  DWORD read = count;
  if (FT_GetDeviceInfoList(nodes.data(), &read) != FT_OK) {
    PrintLine("FTDI chips cannot be listed: no device removed");
    return;
  }
  std::set<std::string> present;
  for (DWORD i = 0; i < std::min(read, count); ++i) {
    const char* serial = nodes[i].SerialNumber;
    present.insert(std::string(serial, strnlen(serial, sizeof nodes[i].SerialNumber)));
  }
  // A module's identifier is its own address: the chip it stands on is
  // asked for by its serial number.
  for (const DevicePtr& device : GetDeviceList()) {
    if (!IsFtdiBased(device->GetDeviceType()) || present.count(device->GetChipSerial()) != 0) continue;
    RemoveAndReport(device, device->GetIdentifier(), "Removing FTDI device");
    return;
  }
}

DevicePtr ListedByInstance(DeviceType type, const std::string& instanceId) {
  for (const DevicePtr& device : GetDeviceList()) {
    if (device->GetDeviceType() == type && device->GetInstanceId() == instanceId) return device;
  }
  return nullptr;
}

std::string AdapterIdOf(const DevicePtr& device) {
  if (const auto* hub = dynamic_cast<const GenericBLE*>(device.get())) return hub->GetAdapterId();
  return device->GetIdentifier();
}

// A port already listed under this instance id would only fail to open
// again.
bool AlreadyListed(DeviceType type, const std::string& instanceId) {
  if (!ListedByInstance(type, instanceId)) return false;
  PrintLine("Port of " + instanceId + " already in the list");
  return true;
}

// The vendor of a path, by the same digits IsVidPid reads.
bool IsFtdiVendor(const std::string& id) {
  std::string lower = id;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::vector<std::string> groups;
  return MatchVidPid(lower, groups) && groups.size() > 1 && groups[1] == FTDI_VID;
}

// ---------------------------------------------------------------- the window

void RegisterNotifications(HWND window) {
  static const GUID kClasses[2] = {GUID_DEVCLASS_PORTS, GUID_DEVINTERFACE_USB_DEVICE};
  for (int i = 0; i < 2; ++i) {
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_reserved = 0;
    filter.dbcc_classguid = kClasses[i];
    const HDEVNOTIFY handle = RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    if (handle == nullptr) {
      Report("Could not register for usb devicenotifications!", "", EventCode::Error);
    }
    Listener& l = TheListener();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.notifications[i] = handle;
  }
}

void UnregisterNotifications() {
  HDEVNOTIFY handles[2];
  {
    Listener& l = TheListener();
    std::lock_guard<std::mutex> lock(l.mutex);
    for (int i = 0; i < 2; ++i) {
      handles[i] = l.notifications[i];
      l.notifications[i] = nullptr;
    }
  }
  for (HDEVNOTIFY handle : handles) {
    if (handle != nullptr) UnregisterDeviceNotification(handle);
  }
}

// The header comes from the system; one that is missing, shorter than it
// says it is, or whose name runs past its size is not read.
void HandleDeviceChange(WPARAM event, LPARAM lParam) {
  if (event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE) return;
  if (lParam == 0) return;
  const auto* bytes = reinterpret_cast<const unsigned char*>(lParam);
  DEV_BROADCAST_HDR header;
  std::memcpy(&header.dbch_size, bytes, sizeof header.dbch_size);
  if (header.dbch_size < sizeof(DEV_BROADCAST_HDR)) return;
  std::memcpy(&header, bytes, sizeof header);
  if (header.dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) return;
  constexpr std::size_t kNameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
  if (header.dbch_size < kNameOffset) return;
  const std::size_t units = (header.dbch_size - kNameOffset) / sizeof(WCHAR);
  WideString path;
  bool ended = false;
  for (std::size_t i = 0; i < units; ++i) {
    WCHAR unit;
    std::memcpy(&unit, bytes + kNameOffset + i * sizeof(WCHAR), sizeof unit);
    if (unit == 0) {
      ended = true;
      break;
    }
    path.push_back(unit);
  }
  if (!ended) return;
  std::lock_guard<std::mutex> lock(hotplugMutex());
  OnDeviceChange(path, event != DBT_DEVICEARRIVAL);
}

}  // namespace

// ---------------------------------------------------------------- interface

LRESULT CALLBACK DevNotifWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Called by the system: nothing may leave it by an exception.
  try {
    switch (message) {
      case WM_NCCREATE:
        return 1;
      case WM_CREATE:
        RegisterNotifications(window);
        return 0;
      case WM_DESTROY:
        PrintLine("WMdetroy");
        UnregisterNotifications();
        return 0;
      case WM_DEVICECHANGE:
        HandleDeviceChange(wParam, lParam);
        return 0;
      default:
        return 0;
    }
  } catch (const std::exception& e) {
    PrintLine(std::string("Device change not handled: ") + e.what());
  } catch (...) {
    PrintLine("Device change not handled");
  }
  return 0;
}

void OnDeviceChange(const WideString& interfacePath, bool removed) {
  const std::string id = GetDeviceIdFromPath(interfacePath);
  if (id.empty()) return;
  if (IsVidPid(id, std::string(FTDI_VID), std::string(FTDI_PID))) {
    if (removed) {
      RemoveFtdiDevice();
    } else {
      FindFTDIDevices();
    }
    return;
  }
  if (IsVidPid(id, std::string(DONGLE_VID), std::string(DONGLE_PID))) {
    if (!removed) {
      if (DongleDevice::Count() >= MAX_DONGLES) {
        Report("Maximum number of dongle reached!", "", EventCode::Info);
        return;
      }
      if (AlreadyListed(DeviceType::DongleDevice, id)) return;
      ConnectIfKnownPort(GetFriendlyNameFromInstanceId(ParseDeviceName(interfacePath)), id);
    } else if (const DevicePtr dongle = ListedByInstance(DeviceType::DongleDevice, id)) {
      RemoveAndReport(dongle, AdapterIdOf(dongle), "Removing Dongle device");
    }
    return;
  }
  if (IsVidPid(id, std::string(ROTARY_TABLE_VID), std::string(ROTARY_TABLE_PID))) {
    if (!removed) {
      PrintLine("Connect new KVD table");
      if (AlreadyListed(DeviceType::RotaryTableKVD, id)) return;
      ConnectIfKnownPort(GetFriendlyNameFromInstanceId(ParseDeviceName(interfacePath)), id);
    } else {
      PrintLine("Disonnect new KVD table");
      if (const DevicePtr table = ListedByInstance(DeviceType::RotaryTableKVD, id)) {
        RemoveAndReport(table, table->GetIdentifier(), "Removing KVD table");
      }
    }
    return;
  }
  // Start-up lists the chips of every product id: whichever of them goes,
  // its device goes too. Arrivals of other product ids wait for the next
  // start.
  if (removed && IsFtdiVendor(id)) RemoveFtdiDevice();
}

void listenOnUsb() {
  Listener& l = TheListener();
  {
    std::lock_guard<std::mutex> lock(l.mutex);
    l.threadId = GetCurrentThreadId();
  }
  struct Ending {
    Listener& l;
    ~Ending() {
      {
        std::lock_guard<std::mutex> lock(l.mutex);
        l.threadId = 0;
      }
      MarkSettled();
    }
  } ending{l};

  // The run flag was set by Init before this thread started, so a Quit
  // that came at once is not undone here.
  Trace("Start => Thread: listenOnUsb");
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.style = CS_HREDRAW | CS_VREDRAW;
  windowClass.lpfnWndProc = DevNotifWndProc;
  windowClass.hInstance = instance;
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<std::uintptr_t>(5));
  windowClass.lpszClassName = kClassName;
  if (RegisterClassExW(&windowClass) != 0) {
    l.classRegistered.store(true);
    Trace("CreateWindow");
  } else if (GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    Trace("Cant RegisterWindow");
    Trace("Could not create message window!");
    return;
  }
  const HWND window = CreateWindowExW(0, kClassName, kWindowName, WS_MINIMIZE, 0, 0, CW_USEDEFAULT, 0,
                                      nullptr, nullptr, instance, nullptr);
  if (window == nullptr) {
    Trace("Could not create message window!");
    return;
  }
  Trace("Get all event message");
  MarkSettled();
  for (;;) {
    if (!IsListening()) {
      DestroyWindow(window);
      return;
    }
    // The timer wakes the wait at least once a second, so a cleared run
    // flag is seen even if no wake message gets through.
    const UINT_PTR timer = SetTimer(nullptr, 0, 1000, nullptr);
    MSG message{};
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (timer != 0) KillTimer(nullptr, timer);
    if (got == -1) {
      Trace("ERROR -> GetMessage()");
      continue;
    }
    if (got == 0) {
      PrintLine("Quit");
      SetListening(false);
      DestroyWindow(window);
      return;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

void WakeListener() {
  Listener& l = TheListener();
  std::lock_guard<std::mutex> lock(l.mutex);
  // A listener without a queue yet tests its run flag before its first wait.
  if (l.threadId != 0) PostThreadMessageW(l.threadId, WM_NULL, 0, 0);
}

void PrepareListenerStart() {
  Listener& l = TheListener();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.settled = false;
}

void WaitListenerSettled() {
  Listener& l = TheListener();
  std::unique_lock<std::mutex> lock(l.mutex);
  l.settledChanged.wait(lock, [&] { return l.settled; });
}

void ForgetListenerClass() {
  Listener* l = theListener.exchange(nullptr);
  if (l == nullptr) return;
  if (l->classRegistered.load()) UnregisterClassW(kClassName, GetModuleHandleW(nullptr));
  delete l;
}

}  // namespace qx
