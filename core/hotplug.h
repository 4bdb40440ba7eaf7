// The hot-plug listener: a thread with a hidden window that the system tells
// of USB device interfaces arriving and going; each arrival runs the
// discovery of its kind, each removal deletes the listed device that went.
#pragma once

#include "platform/user32.h"
#include "platform/wide_text.h"

namespace qx {

// The window procedure of "DevNotifWnd".
LRESULT CALLBACK DevNotifWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// One arrival (removed false) or removal of the device interface at
// interfacePath; the caller holds hotplugMutex().
void OnDeviceChange(const WideString& interfacePath, bool removed);

// Init starts the listener after PrepareListenerStart and begins its
// discovery only once WaitListenerSettled has returned: the listener has
// made its registrations, or given up, so nothing plugged during the walk
// goes unnoticed.
void PrepareListenerStart();
void WaitListenerSettled();

// At unload, once the listener has ended: the window class goes with the
// code of its procedure, so a later load of the library registers its own,
// and the listener's state is freed.
void ForgetListenerClass();

}  // namespace qx
