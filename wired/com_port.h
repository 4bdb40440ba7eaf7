// What the devices on a COM port share: the port behind the handle they are
// made with, and the start of the link that owns it.
#pragma once

#include <cstdint>

#include "core/device.h"
#include "link/com_link.h"
#include "platform/kernel.h"

namespace qx {

// The port a device on a COM port was made with, from its handle.
HANDLE PortOf(std::uint64_t handle);

// Starts the device's link, which owns the port from then on. When the
// link's thread cannot start, the device is Closed and the port closed before
// the std::system_error goes on: nobody else will ever close the port the
// device was given.
void StartOwningLink(CommunicationDevice& device, ComLink& link);

}  // namespace qx
