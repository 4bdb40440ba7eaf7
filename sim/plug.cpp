// The plug calls of each kind of device.
#include "sim/plug.h"

#include <algorithm>
#include <cstdio>

#include "sim/air/air.h"

namespace sim::plug {

namespace {

// Each byte becomes one UTF-16 unit with no decoding, so the text should be plain ASCII.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// ids is a printf format with one place for the product: 0x5740 in the rotary table's format gives
// "USB\VID_0483&PID_5740\". That fits the 32-byte buffer, and the serial is appended outside it,
// so its length does not matter.
std::string DeviceId(const char* ids, std::uint16_t product, const std::string& serial) {
  char text[32];
  std::snprintf(text, sizeof text, ids, product);
  return text + serial;
}

// Its node comes from the bus's observer, once the chip is on the bus.
Plugged OnChip(ftdi::ChipConfig config, std::shared_ptr<Peer> peer) {
  Plugged out;
  // Copied before the next line moves peer away.
  out.peer = peer;
  out.chip = peer ? ftdi::Plug(config, std::move(peer)) : ftdi::Plug(config);
  char ids[32];
  // The vendor is the upper half of the id and the product the lower: 0x04031234 gives
  // VID_0403&PID_1234. This text plus the serial must match the node's instance id for Find.
  std::snprintf(ids, sizeof ids, "USB\\VID_%04X&PID_%04X\\", (config.id >> 16) & 0xFFFFu, config.id & 0xFFFFu);
  out.node = pnp::Find(ids + config.serialNumber);
  return out;
}

Plugged OnPort(const std::string& deviceId, const std::string& friendlyName, const std::string& description,
               const std::string& comPort, std::shared_ptr<Peer> peer) {
  pnp::NodeConfig config;
  config.instanceId = deviceId;
  config.friendlyName = Wide(friendlyName);
  config.deviceDesc = Wide(description);
  config.comPort = comPort;
  Plugged out;
  out.peer = peer;
  out.node = pnp::Plug(std::move(config), std::move(peer));
  out.port = out.node->ComPort();
  return out;
}

}  // namespace

void Plugged::Unplug() const {
  // Devices made by OnChip can have both a chip and a node, and the chip goes first. The node is
  // used directly only for devices without a chip; with neither, nothing happens.
  if (chip) {
    chip->Unplug();
  } else if (node) {
    node->Unplug();
  }
}

bool Plugged::Present() const {
  if (chip) return chip->Plugged();
  return node && node->Present();
}

std::string Plugged::InstanceId() const { return node ? node->InstanceId() : std::string(); }

Plugged UsbInstrument(const std::string& serial, std::int32_t comNumber, std::optional<std::string> idReply,
                      std::vector<std::string> readings, bool unread) {
  // Without readings the instrument keeps its default fixed reading; otherwise it goes through the
  // given ones in turn.
  auto instrument = readings.empty()
                        ? std::make_shared<LineInstrument>(std::move(idReply))
                        : std::make_shared<LineInstrument>(std::move(idReply), ReadingSequence(std::move(readings)));
  // With no reading commands "?" gets no answer, though it is still logged and counted. "id?" is
  // answered as before.
  if (unread) instrument->SetReadingCommands({});
  ftdi::ChipConfig config;
  config.serialNumber = serial;
  config.comNumber = comNumber;
  return OnChip(config, std::move(instrument));
}

Plugged TqldModule(const std::string& serial, std::int32_t comNumber) {
  ftdi::ChipConfig config;
  config.serialNumber = serial;
  config.description = "TQ-LD";
  config.comNumber = comNumber;
  // The sim:: is needed because this function's own name hides the class.
  return OnChip(config, std::make_shared<sim::TqldModule>());
}

Plugged Dongle(const std::string& comPort, const std::string& address) {
  bgapi::DongleConfig config;
  config.comPort = comPort;
  // An address that does not parse leaves the one DongleConfig starts with.
  if (auto parsed = air::Address::Parse(address, 0)) {
    // The firmware sends its address least significant byte first.
    air::Address reversed = *parsed;
    std::reverse(reversed.bytes.begin(), reversed.bytes.end());
    config.firmware.address = reversed;
  }
  return Dongle(config);
}

// No chip is set, so Unplug and Present work through the node.
Plugged Dongle(const bgapi::DongleConfig& config) {
  bgapi::Dongle dongle = bgapi::Plug(config);
  Plugged out;
  out.node = std::move(dongle.node);
  out.port = std::move(dongle.port);
  out.peer = std::move(dongle.firmware);
  return out;
}

Plugged RotaryTable(const std::string& comPort, const std::string& serial, std::shared_ptr<Peer> peer) {
  return OnPort(DeviceId("USB\\VID_0483&PID_%04X\\", 0x5740, serial),
                "STMicroelectronics Virtual COM Port (" + comPort + ")", "STMicroelectronics Virtual COM Port",
                comPort, std::move(peer));
}

Plugged PlainPort(const std::string& comPort, const std::string& serial, std::shared_ptr<Peer> peer) {
  return OnPort(DeviceId("USB\\VID_067B&PID_%04X\\", 0x2303, serial), "USB Serial Port (" + comPort + ")",
                "USB Serial Port", comPort, std::move(peer));
}

Plugged FtdiChip(const std::string& serial, std::uint16_t productId, const std::string& description) {
  ftdi::ChipConfig config;
  config.serialNumber = serial;
  config.description = description;
  // The vendor fills the upper half and productId the lower, the layout OnChip splits again for
  // the instance id. The null peer leaves nothing at the far end of the line.
  config.id = 0x04030000u | productId;
  return OnChip(config, nullptr);
}

// Only an instance id and a description are given: no COM port, no chip and no peer.
Plugged Foreign(const std::string& serial, const std::string& name) {
  pnp::NodeConfig config;
  config.instanceId = DeviceId("USB\\VID_046D&PID_%04X\\", 0xC077, serial);
  config.deviceDesc = Wide(name);
  Plugged out;
  out.node = pnp::Plug(std::move(config));
  return out;
}

}  // namespace sim::plug
