// Plugging a BGAPI dongle: its USB device node, the COM port that comes and
// goes with it, and its firmware on the port's far end.
#include "sim/bgapi/bgapi_firmware.h"

namespace sim::bgapi {

Dongle Plug(DongleConfig config) {
  auto firmware = std::make_shared<Firmware>(config.firmware);
  const std::string serial = config.serial.empty() ? config.firmware.address.Text() : config.serial;
  const std::string name = "Bluegiga Bluetooth Low Energy";
  const std::string friendly = name + " (" + config.comPort + ")";
  pnp::NodeConfig node;
  node.instanceId = "USB\\VID_2458&PID_0001\\" + serial;
  node.friendlyName = std::u16string(friendly.begin(), friendly.end());
  node.deviceDesc = std::u16string(name.begin(), name.end());
  node.comPort = config.comPort;
  Dongle dongle;
  const std::uint64_t boots = firmware->Boots();
  dongle.node = pnp::Plug(std::move(node), firmware);
  dongle.port = dongle.node->ComPort();
  dongle.firmware = std::move(firmware);
  // Its system_boot goes out before anyone can have the port open, as a
  // dongle's does while it enumerates: nobody hears it.
  dongle.firmware->WaitBoots(boots + 1);
  return dongle;
}

}  // namespace sim::bgapi
