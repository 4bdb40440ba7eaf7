// The AT module's tests on the bench: a module plugged with its firmware,
// its chip opened and set up as the manager does, the library's LairdBT5 on
// it, the recording host, and helpers that read what went over the wire.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ble/laird/laird_bt5.h"
#include "sim/laird/laird_firmware.h"

namespace qxtest {

class LairdTest : public ::testing::Test {
 protected:
  // The bench clock runs this much faster: the 5.2 s start-up and the 2 s
  // waits pass in tens of milliseconds.
  static constexpr double kScale = 25;

  void SetUp() override;
  void TearDown() override;

  // Closes the module under test and starts again on an empty bench.
  void Fresh();
  sim::laird::Firmware& Plug(sim::laird::ModuleConfig config = {});
  // The library's module on the plugged chip, as the manager builds it
  // (constructed, not started).
  std::shared_ptr<qx::LairdBT5> Open();
  // Opened, started and ready (DeviceReady seen); the recorder is cleared.
  std::shared_ptr<qx::LairdBT5> Ready(sim::laird::ModuleConfig config = {});
  // Closes and lets go of the module under test.
  void Release();

  bool WaitEvent(std::int32_t code, const std::string& message = {},
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Messages of the events of a code, in order.
  std::vector<std::string> Messages(std::int32_t code) const;
  std::size_t CountEvents(std::int32_t code) const;

  // The lines the firmware took, in order.
  std::vector<std::string> Lines() const;
  std::size_t CountLines(const std::string& line) const;
  // Waits until the firmware has taken that line `count` times.
  bool WaitLine(const std::string& line, std::size_t count = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  sim::laird::Module module;
  std::shared_ptr<qx::LairdBT5> dongle;
};

// The start-up's lines up to its scan stop.
std::vector<std::string> StartupLines();

}  // namespace qxtest
