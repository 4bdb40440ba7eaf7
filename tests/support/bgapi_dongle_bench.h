// The BGAPI dongle's tests on the bench: a dongle plugged with its firmware,
// its port opened as the manager opens it and the library's DongleDevice on
// it, the recording host, instruments in the air with the addresses the
// dongle connects, and the helpers that read what went over the wire.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ble/bgapi/dongle_device.h"
#include "sim/air/air.h"
#include "sim/bgapi/bgapi_firmware.h"
#include "sim/host/host_recorder.h"

namespace qxtest {

// "00 06 00 02" -> the bytes.
std::string HexBytes(std::string_view text);
// The bytes as "00 06 00 02".
std::string ShowHex(std::string_view bytes);
std::string ShowHex(const std::vector<std::uint8_t>& bytes);

// A command the firmware took, as its packet on the wire.
std::string CommandBytes(const sim::bgapi::CommandRecord& command);

// Opens a port as the manager opens a dongle's: overlapped, 256000 8N1, its
// time-outs and EV_RXCHAR. nullptr when it cannot.
HANDLE OpenDonglePort(const std::string& name);

// Advertising data as a BGAPI dongle reports it: Flags, the complete name,
// then each extra structure given.
sim::air::Bytes AdvData(std::uint8_t flags, const std::string& name,
                        const std::vector<sim::air::Bytes>& extra = {});

// The Bluetooth LE side: an instrument with a random address, as the
// library's connect command names them.
sim::air::InstrumentConfig Instrument(const std::string& address, const std::string& name = "QX-ZU7 1001");

class BgapiDongleTest : public ::testing::Test {
 protected:
  // The bench clock runs this much faster: pauses and waits of seconds pass
  // in tens of milliseconds.
  static constexpr double kScale = 20;

  void SetUp() override;
  void TearDown() override;

  // A dongle plugged with its firmware (not opened).
  sim::bgapi::Dongle& PlugDongle(sim::bgapi::FirmwareConfig firmware = {},
                                 const std::string& comPort = "COM5");
  // The library's dongle on that port, as the manager builds it.
  std::shared_ptr<qx::DongleDevice> Open(std::uint32_t deviceNumber = 0,
                                         const std::string& comPort = "COM5");
  // A dongle plugged, opened and configured (DeviceReady seen), recorder
  // cleared.
  std::shared_ptr<qx::DongleDevice> Ready(sim::bgapi::FirmwareConfig firmware = {});

  // Waits (real time) for an event of the code (and message, when given).
  bool WaitEvent(std::int32_t code, const std::string& message = {},
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Messages of the events of a code, in order.
  std::vector<std::string> Messages(std::int32_t code) const;
  // The events other than traces, as "code source message", in order.
  std::vector<std::string> Transcript() const;

  // Commands the firmware took since the last ClearCommands, by name.
  std::vector<std::string> CommandNames() const;
  std::vector<sim::bgapi::CommandRecord> Commands() const;
  void ClearCommands();
  // Waits until a command of that name has been taken `count` times since
  // the last ClearCommands.
  bool WaitCommand(const std::string& name, std::size_t count = 1,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // A scan started through the scan queue, until the dongle reports it.
  bool StartScan();
  // A scan started through the scan queue and the instrument found.
  qx::BTInstrPtr Find(const std::string& mac, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The dongle's ConnectInstr with the bench clock at real speed while it
  // runs: the request waits a second of bench time for the scan stop it
  // queued, which at the fixture's scale is short enough for a loaded
  // machine to overrun, and the stop then reaches the dongle after the
  // connect command. The clock's scale is the caller's again afterwards.
  bool ConnectInstr(const qx::BTInstrPtr& found);
  // Found, connected and set up (ConnectionComplete seen).
  qx::BTInstrPtr Connect(const std::string& mac);

  sim::bgapi::Dongle plugged;
  std::shared_ptr<qx::DongleDevice> dongle;

 private:
  std::size_t commandsSeen_ = 0;
};

}  // namespace qxtest
