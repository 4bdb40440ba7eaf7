// One call per kind of device that a test or qxhost plugs in and out while
// the library runs: each puts the device where the system would show it (an
// FTDI chip on the bus and its node in the device tree, or a node with its
// COM port) with the firmware on the far end, and gives back what it
// plugged. Unplug takes it all out again; the device tree posts the arrival
// and the removal (sim/user32).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/bgapi/bgapi_firmware.h"
#include "sim/com/com_bench.h"
#include "sim/ftdi/ftdi_bench.h"
#include "sim/peer.h"
#include "sim/pnp/pnp_bench.h"

namespace sim::plug {

struct Plugged {
  std::shared_ptr<ftdi::Chip> chip;  // for the kinds on an FTDI chip
  std::shared_ptr<pnp::Node> node;
  std::shared_ptr<com::Port> port;  // for the kinds on a COM port
  std::shared_ptr<Peer> peer;

  // The chip leaves the bus (its node goes with it), or the node leaves with
  // its port.
  void Unplug() const;
  bool Present() const;
  // Upper case, as the system keeps it.
  std::string InstanceId() const;
};

// An instrument on an FTDI cable described "USB Serial Converter". idReply:
// its answer to "id?" (nullopt: silence); readings: its answers to "?" in
// turn (empty: a fixed one); unread: "?" gets no answer at all, so that the
// check dialogue's three "?" leave nothing on the line however fast the
// bench's clock runs.
Plugged UsbInstrument(const std::string& serial, std::int32_t comNumber,
                      std::optional<std::string> idReply = std::string("QX-ZU7\r"),
                      std::vector<std::string> readings = {}, bool unread = false);
// A TQ-LD module on its FTDI chip.
Plugged TqldModule(const std::string& serial, std::int32_t comNumber);
// A BGAPI dongle, "Bluegiga Bluetooth Low Energy (COMn)", with its firmware
// answering as the given address (twelve hex digits, most significant
// first); it returns once the firmware has booted.
Plugged Dongle(const std::string& comPort, const std::string& address);
// The dongle of a firmware configuration the caller made.
Plugged Dongle(const bgapi::DongleConfig& config);
// A rotary-table encoder, "STMicroelectronics Virtual COM Port (COMn)" of
// 0483/5740, with `peer` on its port's far end (null: nothing answers).
Plugged RotaryTable(const std::string& comPort, const std::string& serial, std::shared_ptr<Peer> peer);
// A plain USB serial port, "USB Serial Port (COMn)" of a converter that is no
// FTDI chip (067B/2303), with `peer` on its far end.
Plugged PlainPort(const std::string& comPort, const std::string& serial, std::shared_ptr<Peer> peer);
// An FTDI chip of another product id (a dual-channel 6010 by default), with
// nothing on its far end.
Plugged FtdiChip(const std::string& serial, std::uint16_t productId = 0x6010,
                 const std::string& description = "Dual RS232-HS");
// A USB device of no vendor the library knows (a mouse: 046D/C077).
Plugged Foreign(const std::string& serial, const std::string& name = "USB Input Device");

}  // namespace sim::plug
