// The device manager: starts and stops the library, owns ListInstr, hands out
// device numbers and is the only place where a device is destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/device_list.h"
#include "qxcomm/qxcomm.h"

namespace qx {

// The bodies of QX_init and QX_quit. Called from inside the host's callback
// they are queued for the manager's worker and return at once; a later call
// from a host thread first waits for that queued work.
void Init(HostCallback callback, std::uint32_t mode);
void Quit();

// A copy of ListInstr. Before QX_init it is empty and a line says so.
DeviceSnapshot GetDeviceList();
std::uint32_t GetNextFreeDeviceNumber();

// Appends a new device; creators hold listMutex() from the creation to here.
void AppendDevice(DevicePtr device);

// Takes the device out of the list, closes it and drops the list's share;
// false when it was not listed (another deletion took it first).
// Must not run on a thread the device's Close joins: such callers use
// DeleteDeviceLater.
bool DeleteDevice(const DevicePtr& device);
// The same deletion, run by the manager's worker.
void DeleteDeviceLater(DevicePtr device);
// QX_disconnect's deletion: at once on a host thread, on the worker when the
// host asks from inside its callback.
void DeleteDeviceForHost(const DevicePtr& device);

// Held while a device is created and appended.
std::mutex& listMutex();
// Held while one device arrival or removal is handled.
std::mutex& hotplugMutex();

bool IsInitialised();
// The hot-plug thread's run flag.
bool IsListening();
void SetListening(bool value);

// Discovery steps of the start-up, in the order Init runs them.
void FindAlreadyConnectedDevice();
void FindFTDIDevices();
void FindBluetoothRadios();

// The hot-plug listener's body; it runs until IsListening() turns false.
void listenOnUsb();
// Wakes the listener so that it sees its run flag at once.
void WakeListener();

}  // namespace qx
