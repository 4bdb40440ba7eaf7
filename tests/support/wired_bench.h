// Helpers for the tests of the wired instruments: instruments and modules on
// virtual FTDI chips, and the devices and events the library made of them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/manager.h"
#include "qxcomm/qxcomm.h"
#include "sim/ftdi/ftdi_bench.h"
#include "sim/host/host_recorder.h"
#include "support/fixtures.h"

namespace qxtest {

struct WiredInstrument {
  std::shared_ptr<sim::ftdi::Chip> chip;
  std::shared_ptr<sim::LineInstrument> peer;
};

// An instrument on a cable; idReply nullopt: it never answers "id?".
inline WiredInstrument PlugInstrument(const std::string& serial, int com,
                                      std::optional<std::string> idReply = std::string("QX-ZU7\r"),
                                      const std::string& description = "USB Serial Converter") {
  sim::ftdi::ChipConfig config;
  config.serialNumber = serial;
  config.description = description;
  config.comNumber = com;
  WiredInstrument out;
  out.chip = sim::ftdi::Plug(config);
  out.peer = std::make_shared<sim::LineInstrument>(std::move(idReply));
  out.chip->Attach(out.peer);
  return out;
}

struct WiredModule {
  std::shared_ptr<sim::ftdi::Chip> chip;
  std::shared_ptr<sim::TqldModule> peer;
};

inline WiredModule PlugModule(const std::string& serial, int com,
                              const std::string& description = "TQ-LD") {
  sim::ftdi::ChipConfig config;
  config.serialNumber = serial;
  config.description = description;
  config.comNumber = com;
  WiredModule out;
  out.chip = sim::ftdi::Plug(config);
  out.peer = std::make_shared<sim::TqldModule>();
  out.chip->Attach(out.peer);
  return out;
}

// The listed device with this identifier, or null.
inline qx::DevicePtr FindDevice(const std::string& identifier) {
  for (const qx::DevicePtr& device : qx::GetDeviceList()) {
    if (device->GetIdentifier() == identifier) return device;
  }
  return nullptr;
}

inline DeviceRef RefOf(const qx::DevicePtr& device) {
  return DeviceRef{device->GetDeviceNumber(), static_cast<uint32_t>(device->GetDeviceType())};
}

using CodeAndText = std::pair<int, std::string>;

// The events from one source, traces left out unless asked for.
inline std::vector<CodeAndText> EventsFrom(const std::string& source, bool traces = false) {
  std::vector<CodeAndText> out;
  for (const sim::HostEvent& e : sim::recorder().Events()) {
    if (e.source == source && (traces || e.code != 14)) out.emplace_back(e.code, e.message);
  }
  return out;
}

// The messages of one code from one source.
inline std::vector<std::string> MessagesFrom(const std::string& source, int code) {
  std::vector<std::string> out;
  for (const sim::HostEvent& e : sim::recorder().Events(code)) {
    if (e.source == source) out.push_back(e.message);
  }
  return out;
}

// Waits until the source has sent count events of the code.
inline bool WaitMessages(const std::string& source, int code, std::size_t count) {
  return sim::recorder().WaitFor([&](const std::vector<sim::HostEvent>& events) {
    std::size_t n = 0;
    for (const sim::HostEvent& e : events) n += e.source == source && e.code == code;
    return n >= count;
  });
}

// Sends a command as a host would.
inline bool SendCommand(const qx::DevicePtr& device, const std::string& command) {
  DeviceRef ref = RefOf(device);
  return QX_sendCmd(Bstr(command).get(), &ref, -1) != 0;
}

inline bool SendCommandWithEnd(const qx::DevicePtr& device, const std::string& command,
                               const std::string& endOfFrame) {
  DeviceRef ref = RefOf(device);
  return QX_sendCmdWithDefineEndTrame(Bstr(command).get(), &ref, Bstr(endOfFrame).get(), -1) != 0;
}

// Waits until the bench clock has moved on by ms from tick.
inline bool WaitBenchTime(std::uint32_t tick, std::uint32_t ms) {
  return Eventually([&] { return sim::bench().clock().Now() - tick >= ms; },
                    std::chrono::seconds(30));
}

}  // namespace qxtest
