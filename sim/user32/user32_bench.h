// The bench's window system: thread message queues, window classes and
// windows, thread timers on the bench clock, and device notifications,
// behind the calls of platform/user32.h.
//
// Each arrival and removal of a node of the device tree (sim/pnp) is posted
// as WM_DEVICECHANGE to every window registered for the USB-device interface
// class, the only interface class the nodes expose: a registration for any
// other class (the Ports setup class, say) never fires, as on Windows. The
// arrival is posted once the node is in the tree (and its chip in the D2XX
// list), the removal once it is out and I/O on its handles has failed.
// Nothing waits for the window's thread: its procedure runs when that thread
// dispatches the message, and the message's header lives until its next
// GetMessageW or its end.
//
// Every call enters sim::bench().faults() by name first ("RegisterClassExW",
// "CreateWindowExW", "RegisterDeviceNotificationW", "GetMessageW", ...), so a
// test can make any of them fail with a chosen error code. Everything here is
// thread-safe. sim::bench().Reset() clears the knobs below and forgets the
// classes that have no window; windows, timers and queues belong to threads
// and go with them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/user32.h"

namespace sim::user32 {

// ---- knobs
// Posts WM_QUIT to every thread that owns a window with a device
// notification registration (the hot-plug listener); the number of threads.
std::size_t PostQuitToListeners();
// Posts WM_DEVICECHANGE with this event to every window with a device
// notification registration. header: the bytes lParam points to (copied;
// nullopt: lParam 0). The number of windows.
std::size_t PostDeviceChange(WPARAM event, std::optional<std::vector<std::uint8_t>> header);
// The header a device interface's message carries: dbcc_size covers the
// name and its zero unit.
std::vector<std::uint8_t> InterfaceHeader(const std::u16string& path, const GUID& classGuid,
                                          DWORD deviceType = DBT_DEVTYP_DEVICEINTERFACE);
// The next `times` registrations for this interface class fail with `error`
// (a negative count: until the bench is reset).
void FailRegistration(const GUID& classGuid, int times = 1, DWORD error = ERROR_GEN_FAILURE);

// ---- what the library left
std::size_t WindowCount();
std::size_t RegistrationCount();
std::size_t TimerCount();
std::size_t ClassCount();
// Threads with a message queue.
std::size_t QueueCount();
// Messages waiting in every queue.
std::size_t QueuedMessages();
// The interface classes registered now, one entry per registration.
std::vector<GUID> RegisteredClasses();

// Waits (real time) until every thread that owns a window has taken all of
// its messages and waits in GetMessageW for more: what was posted has been
// handled.
bool WaitListenersIdle(std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace sim::user32
