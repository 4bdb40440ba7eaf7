// A thousand plugs and unplugs of mixed kinds in random order, several
// devices plugged at once, on a fast clock: unplugs during an instrument's
// identification, during a reading, and while the host stops the library.
// Every listed device is deleted once, every ready one that goes is reported
// removed once, nothing still plugged is, and nothing is left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ble/bgapi/dongle_device.h"
#include "core/manager.h"
#include "core/threads.h"
#include "sim/bench.h"
#include "sim/com/com_bench.h"
#include "sim/ftdi/ftdi_bench.h"
#include "sim/kernel_objects.h"
#include "sim/plug.h"
#include "sim/pnp/pnp_bench.h"
#include "sim/user32/user32_bench.h"
#include "support/fixtures.h"
#include "support/wired_bench.h"

namespace {

namespace plug = sim::plug;
using sim::recorder;

enum class Kind { Instrument, SilentInstrument, Module, Dongle, Rotary, Port, OtherChip, Foreign };

struct Slot {
  Kind kind;
  std::int32_t com;
  std::optional<plug::Plugged> plugged;
  std::string source;  // what the library names the device by
};

std::string Hex12(std::uint32_t n) {
  char text[13];
  std::snprintf(text, sizeof text, "A0A1A2%06X", n & 0xFFFFFFu);
  return text;
}

class HotplugStress : public qxtest::LibraryTest {};

TEST_F(HotplugStress, ThousandMixedCyclesLoseNothingAndLeaveNothing) {
  sim::bench().clock().SetScale(100);
  const std::size_t handlesBefore = sim::OpenHandleCount();
  std::vector<Slot> slots = {
      {Kind::Instrument, 3}, {Kind::Instrument, 4}, {Kind::SilentInstrument, 5}, {Kind::Module, 6},
      {Kind::Dongle, 7},     {Kind::Rotary, 8},     {Kind::Port, 9},             {Kind::OtherChip, 10},
      {Kind::Foreign, 11}};
  std::mt19937 random(4242);
  std::uint32_t serial = 0;
  // Sources of devices unplugged while the library ran and listened.
  std::set<std::string> unpluggedWhileRunning;
  // Sources unplugged while the host stopped the library.
  std::set<std::string> unpluggedAtQuit;

  auto plugSlot = [&](Slot& slot) {
    const std::string id = std::to_string(++serial);
    switch (slot.kind) {
      case Kind::Instrument:
        slot.source = "I" + id;
        slot.plugged = plug::UsbInstrument(slot.source, slot.com, std::string("QX-ZU7\r"), {"1.000", "2.000"});
        break;
      case Kind::SilentInstrument:
        slot.source = "S" + id;
        slot.plugged = plug::UsbInstrument(slot.source, slot.com, std::nullopt);
        break;
      case Kind::Module:
        slot.source = "M" + id;
        slot.plugged = plug::TqldModule(slot.source, slot.com);
        break;
      case Kind::Dongle:
        slot.source = Hex12(serial);
        slot.plugged = plug::Dongle("COM" + std::to_string(slot.com), slot.source);
        break;
      case Kind::Rotary:
        slot.source = "R" + id;
        slot.plugged = plug::RotaryTable("COM" + std::to_string(slot.com), slot.source, nullptr);
        break;
      case Kind::Port:
        slot.source = "P" + id;
        slot.plugged = plug::PlainPort("COM" + std::to_string(slot.com), slot.source, nullptr);
        break;
      case Kind::OtherChip:
        slot.source = "D" + id;
        slot.plugged = plug::FtdiChip(slot.source);
        break;
      case Kind::Foreign:
        slot.source = "F" + id;
        slot.plugged = plug::Foreign(slot.source);
        break;
    }
  };
  auto unplugSlot = [&](Slot& slot, std::set<std::string>& into) {
    slot.plugged->Unplug();
    slot.plugged.reset();
    into.insert(slot.source);
  };

  Start();
  constexpr int kCycles = 1000;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    if (cycle > 0 && cycle % 250 == 0) {
      // What went so far has been handled; then the host stops the library
      // while more devices go.
      ASSERT_TRUE(sim::user32::WaitListenersIdle(std::chrono::seconds(60)));
      std::vector<Slot*> going;
      for (Slot& slot : slots) {
        if (slot.plugged && random() % 2) going.push_back(&slot);
      }
      std::thread unplugger([&] {
        for (Slot* slot : going) unplugSlot(*slot, unpluggedAtQuit);
      });
      QX_quit();
      unplugger.join();
      Start();
    }
    Slot& slot = slots[random() % slots.size()];
    if (!slot.plugged) {
      plugSlot(slot);
      switch (random() % 4) {
        case 0:  // gone during its identification, or its port's opening
          unplugSlot(slot, unpluggedWhileRunning);
          break;
        case 1:  // gone during a reading
          if (slot.kind == Kind::Instrument && sim::user32::WaitListenersIdle()) {
            if (const qx::DevicePtr device = qxtest::FindDevice(slot.source)) {
              qxtest::SendCommand(device, "?");
              unplugSlot(slot, unpluggedWhileRunning);
            }
          }
          break;
        default:  // stays a while
          break;
      }
    } else {
      unplugSlot(slot, unpluggedWhileRunning);
    }
  }
  ASSERT_TRUE(sim::user32::WaitListenersIdle(std::chrono::seconds(60)));
  // Whatever is still plugged is listed if it was ever ready, and was never
  // reported removed.
  std::set<std::string> stillPlugged;
  for (const Slot& slot : slots) {
    if (slot.plugged) stillPlugged.insert(slot.source);
  }

  std::map<std::string, int> removals, ready;
  for (const sim::HostEvent& e : recorder().Events()) {
    if (e.code == 3) ++removals[e.source];
    if (e.code == 2) ++ready[e.source];
  }
  // Each source is unplugged once: it is reported removed at most once. (A
  // dongle that went before it told its address is reported without one.)
  for (const auto& [source, n] : removals) {
    if (source.empty()) continue;
    SCOPED_TRACE(source);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(stillPlugged.count(source), 0u);
  }
  // A device that was ready and went while the library listened was
  // reported gone; a silent instrument may have been taken by its watchdog.
  int reported = 0;
  for (const auto& [source, n] : ready) {
    if (unpluggedWhileRunning.count(source) == 0 || unpluggedAtQuit.count(source) != 0) continue;
    if (source[0] == 'S') continue;
    SCOPED_TRACE(source);
    EXPECT_EQ(removals[source], 1);
    ++reported;
  }
  EXPECT_GT(reported, 50);
  for (const std::string& source : stillPlugged) {
    if (ready.count(source) && source[0] != 'S') EXPECT_NE(qxtest::FindDevice(source), nullptr) << source;
  }

  // The host stops the library while the rest goes.
  std::thread unplugger([&] {
    for (Slot& slot : slots) {
      if (slot.plugged) unplugSlot(slot, unpluggedAtQuit);
    }
  });
  QX_quit();
  unplugger.join();
  // Every listing of an FTDI device (each start lists what is plugged) ended
  // in exactly one deletion.
  std::map<std::string, int> listings, deletes;
  for (const sim::HostEvent& e : recorder().Events()) {
    if (e.code == 0 && (e.message == "USB device connected!" || e.message == "TQ-LD device connected!")) {
      ++listings[e.source];
    }
    if (e.code == 14 && e.message == "Delete device" && !e.source.empty() && e.source[0] != 'A') ++deletes[e.source];
  }
  EXPECT_EQ(deletes, listings);
  EXPECT_TRUE(qx::GetDeviceList().empty());
  EXPECT_EQ(qx::LiveThreadCount(), 0u);
  EXPECT_EQ(qx::DongleDevice::Count(), 0);
  EXPECT_EQ(sim::user32::WindowCount(), 0u);
  EXPECT_EQ(sim::user32::RegistrationCount(), 0u);
  EXPECT_EQ(sim::user32::TimerCount(), 0u);
  EXPECT_EQ(sim::ftdi::OpenHandleCount(), 0u);
  EXPECT_EQ(sim::com::OpenHandleCount(), 0u);
  EXPECT_EQ(sim::pnp::OpenSetCount(), 0u);
  EXPECT_EQ(sim::OpenHandleCount(), handlesBefore);
}

}  // namespace
