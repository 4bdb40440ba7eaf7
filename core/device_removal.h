// What a device may ask of the manager that owns it: its own removal, now on
// the calling thread or later on the manager's worker. This is the only way a
// device reaches the manager; the manager implements it.
#pragma once

#include <memory>

#include "core/device.h"

namespace qx {

// Takes the device out of the device list, closes it and drops the list's
// share. Must not run on a thread that the device's Close waits for.
void RequestDeletion(const std::shared_ptr<CommunicationDevice>& device);

// The same, run by the manager's worker: for a device's own threads.
void RequestDeletionLater(std::shared_ptr<CommunicationDevice> device);

}  // namespace qx
