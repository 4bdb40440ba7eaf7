#include "wired/com_port.h"

namespace qx {

HANDLE PortOf(std::uint64_t handle) { return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(handle)); }

void StartOwningLink(CommunicationDevice& device, ComLink& link) {
  try {
    link.Start();
  } catch (...) {
    device.SetState(DeviceState::Closed);
    CloseHandle(link.Port());
    throw;
  }
}

}  // namespace qx
