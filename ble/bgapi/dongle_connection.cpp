// The dongle primitives of a connection's end, and the received text kept
// per instrument.
#include <string>

#include "ble/bgapi/dongle_commands.h"
#include "ble/bgapi/dongle_device.h"

namespace qx {

namespace {

std::uint8_t LinkByte(const BTInstr& instrument) {
  return static_cast<std::uint8_t>(instrument.connectionHandle.load() & 0xFF);
}

}  // namespace

bool DongleDevice::UseBonding() {
  // False for NaN as well.
  return firmwareVersion.load() >= kBondingVersion;
}

void DongleDevice::OnConnected() {
  // connectingMutex is held by OnConnectionComplete.
  ResetSetup();
  connectionPending = false;
  radioConnecting = false;
  if (const BTInstrPtr instrument = std::dynamic_pointer_cast<BTInstr>(connectingInstr)) {
    SendPacket(bgapi::ConnectionUpdate(LinkByte(*instrument)));
  }
  connectingInstr.reset();
}

void DongleDevice::DropPendingText(const std::string& mac) {
  std::lock_guard<std::mutex> lock(pendingMutex_);
  pendingText.erase(mac);
}

}  // namespace qx
