#include "core/manager.h"

#include "core/port_discovery.h"

#include <exception>
#include <string>

#include "core/console.h"
#include "core/deferred_worker.h"
#include "core/device_removal.h"
#include "core/events.h"
#include "core/hotplug.h"
#include "core/threads.h"
#include "platform/kernel.h"
#include "platform/library_pin.h"

namespace qx {

namespace {

struct Manager {
  DeviceList ListInstr;
  std::mutex listMutex;
  std::mutex hotplugMutex;
  std::mutex deleteMutex;
  // Serialises the start and the stop, so two QX_init calls at once start
  // one listener and one discovery.
  std::mutex lifecycleMutex;
  std::atomic<bool> isInitialised{false};
  std::atomic<bool> isListening{true};
  LibraryThread ListenOnUsbThread;
  DeferredWorker worker;
  // Held from the start until a host's QX_quit has seen every library thread
  // end, so that the library's code stays loaded while any may run.
  LibraryPin pin;

  void InitNow(HostCallback callback, std::uint32_t mode);
  void QuitNow();
  void UnpinIfStopped();
};

std::atomic<Manager*> theManager{nullptr};

Manager& M() {
  Manager* manager = theManager.load(std::memory_order_acquire);
  if (manager != nullptr) return *manager;
  static std::mutex creation;
  std::lock_guard<std::mutex> lock(creation);
  manager = theManager.load(std::memory_order_acquire);
  if (manager == nullptr) {
    manager = new Manager();
    theManager.store(manager, std::memory_order_release);
  }
  return *manager;
}

// Unloaded without QX_quit: nothing of the library may keep running once its
// code is gone, and the host is no longer listening.
struct UnloadGuard {
  ~UnloadGuard() {
    Manager* manager = theManager.load();
    if (manager == nullptr) return;
    SetHostCallback(nullptr);
    SetApiCallback(nullptr);
    manager->worker.Drain();
    manager->QuitNow();
    WaitForLibraryThreads();
    ForgetListenerClass();
    theManager.store(nullptr);
    delete manager;
  }
} unloadGuard;

void SetSeparatorByMode(std::uint32_t mode) {
  switch (mode) {
    case 0:
      SetDecimalSeparator('.');
      break;
    case 1:
      SetDecimalSeparator(',');
      break;
    case 2: {
      WCHAR buffer[8] = {};
      // A failed query, or a separator outside ASCII whose low byte would be
      // some unrelated character, keeps the separator in force.
      if (GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, buffer, 8) > 0 && buffer[0] != 0 &&
          buffer[0] <= 0x7F) {
        SetDecimalSeparator(static_cast<char>(buffer[0] & 0xFF));
      }
      break;
    }
    default:
      break;
  }
}

void Manager::InitNow(HostCallback callback, std::uint32_t mode) {
  SetApiCallback(callback);
  SetHostCallback(callback);
  SetSeparatorByMode(mode);
  SendEventToHost("Start => Init", "", static_cast<std::int32_t>(EventCode::Trace), -1);
  {
    std::lock_guard<std::mutex> lock(lifecycleMutex);
    if (!isInitialised.load()) {
      pin.Hold();
      BuildPortNameRegex();
      // Set before the thread starts, so a stop that comes at once is seen.
      isListening.store(true);
      ListenOnUsbThread.Join();
      PrepareListenerStart();
      ListenOnUsbThread = LibraryThread::Start("hot-plug listener", [](ThreadControl&) { listenOnUsb(); });
      Sleep(200);
      // Once the listener is registered, whatever arrives or goes during the
      // walk waits for it and is handled right after it; a walk that began
      // earlier could miss a device that arrived meanwhile.
      WaitListenerSettled();
      {
        std::lock_guard<std::mutex> walk(hotplugMutex);
        isInitialised.store(true);
        FindAlreadyConnectedDevice();
        FindFTDIDevices();
        FindBluetoothRadios();
      }
      SendEventToHost("End_Init", "", static_cast<std::int32_t>(EventCode::InitDone), -1);
    }
  }
  SendEventToHost("End => Init", "", static_cast<std::int32_t>(EventCode::Trace), -1);
}

void Manager::QuitNow() {
  std::lock_guard<std::mutex> lock(lifecycleMutex);
  isListening.store(false);
  WakeListener();
  // The listener may also have ended by itself; a finished thread is joined
  // all the same so that the next start can replace it.
  ListenOnUsbThread.Join();
  for (const DevicePtr& device : ListInstr.Snapshot()) DeleteDevice(device);
  isInitialised.store(false);
}

void Manager::UnpinIfStopped() {
  std::lock_guard<std::mutex> lock(lifecycleMutex);
  // A start that came meanwhile keeps it.
  if (!isInitialised.load()) pin.Release();
}

}  // namespace

void Init(HostCallback callback, std::uint32_t mode) {
  Manager& m = M();
  if (IsHostCallbackThread()) {
    m.worker.Post([callback, mode] { M().InitNow(callback, mode); });
    return;
  }
  m.worker.Drain();
  m.InitNow(callback, mode);
}

void Quit() {
  Manager& m = M();
  if (IsHostCallbackThread()) {
    m.worker.Post([] { M().QuitNow(); });
    return;
  }
  m.worker.Drain();
  m.QuitNow();
  // What the devices left to end on their own (watchdogs, timers) ends
  // before the host hears that the library has stopped: it may unload it.
  WaitForLibraryThreads();
  m.UnpinIfStopped();
}

DeviceSnapshot GetDeviceList() {
  Manager& m = M();
  if (!m.isInitialised.load()) PrintLine("You must call the init() method first!!");
  return m.ListInstr.Snapshot();
}

std::uint32_t GetNextFreeDeviceNumber() { return M().ListInstr.NextFreeNumber(); }

void AppendDevice(DevicePtr device) { M().ListInstr.Append(std::move(device)); }

bool DeleteDevice(const DevicePtr& device) {
  Manager& m = M();
  std::lock_guard<std::mutex> lock(m.deleteMutex);
  if (!device || !m.ListInstr.Contains(device.get())) {
    PrintLine("NULL or not found in ListInstr");
    return false;
  }
  try {
    SendEventToHost("Delete device", device->GetIdentifier(),
                    static_cast<std::int32_t>(EventCode::Trace), -1);
  } catch (const std::exception& e) {
    PrintLine(std::string("Delete device: ") + e.what());
  }
  m.ListInstr.Remove(device.get());
  PrintLine("Device deleted on " + device->GetName());
  // A device that fails here is out of the list already: it must still be
  // closed, or its threads and handle would outlive it.
  try {
    device->OnDeleting();
  } catch (const std::exception& e) {
    PrintLine("Delete device: " + device->GetName() + ": " + e.what());
  }
  try {
    device->Close();
  } catch (const std::exception& e) {
    PrintLine("Close failed on " + device->GetName() + ": " + e.what());
  } catch (...) {
    PrintLine("Close failed on " + device->GetName());
  }
  return true;
}

void DeleteDeviceLater(DevicePtr device) {
  M().worker.Post([device = std::move(device)] { DeleteDevice(device); });
}

void DeleteDeviceForHost(const DevicePtr& device) {
  if (IsHostCallbackThread()) {
    DeleteDeviceLater(device);
  } else {
    DeleteDevice(device);
  }
}

void RequestDeletion(const std::shared_ptr<CommunicationDevice>& device) { DeleteDevice(device); }

void RequestDeletionLater(std::shared_ptr<CommunicationDevice> device) {
  DeleteDeviceLater(std::move(device));
}

std::mutex& listMutex() { return M().listMutex; }
std::mutex& hotplugMutex() { return M().hotplugMutex; }

bool IsInitialised() { return M().isInitialised.load(); }
bool IsListening() { return M().isListening.load(); }
void SetListening(bool value) { M().isListening.store(value); }

}  // namespace qx
