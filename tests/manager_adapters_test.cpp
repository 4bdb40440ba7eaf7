// The manager's start and stop with adapters on the bench.
#include <gtest/gtest.h>

#include <thread>

#include "sim/ftdi/ftdi_bench.h"
#include "support/fixtures.h"
#include "support/wired_bench.h"

namespace {

using qxtest::FindDevice;
using qxtest::PlugInstrument;
using qxtest::PlugModule;
using sim::recorder;

class ManagerAdapters : public qxtest::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    sim::bench().clock().SetScale(20);
    instrument = PlugInstrument("A1", 3);
    module = PlugModule("T1", 5);
  }
  qxtest::WiredInstrument instrument;
  qxtest::WiredModule module;
};

TEST_F(ManagerAdapters, QuitThenInitListsTheSameAdaptersAgain) {
  Start();
  ASSERT_TRUE(recorder().WaitForEvent(2, "A1 is a Quivex instrument with id ZU7"));
  ASSERT_EQ(QX_getNumberDeviceConnected(), 2u);
  QX_quit();
  EXPECT_FALSE(instrument.chip->IsOpen());
  EXPECT_FALSE(module.chip->IsOpen());

  recorder().Clear();
  Start();
  EXPECT_TRUE(recorder().WaitForEvent(13, "End_Init"));
  EXPECT_TRUE(recorder().WaitForEvent(2, "A1 is a Quivex instrument with id ZU7"));
  EXPECT_EQ(QX_getNumberDeviceConnected(), 2u);
  EXPECT_NE(FindDevice("A1"), nullptr);
  EXPECT_NE(FindDevice("T1"), nullptr);
}

TEST_F(ManagerAdapters, TwoInitsAtOnceWalkTheChipsOnce) {
  std::thread a([&] { Start(); });
  std::thread b([&] { Start(); });
  a.join();
  b.join();
  EXPECT_EQ(sim::bench().faults().Count("FT_CreateDeviceInfoList"), 1u);
  EXPECT_EQ(recorder().Events(13).size(), 1u);
  EXPECT_EQ(QX_getNumberDeviceConnected(), 2u);
}

}  // namespace
