// The manager's start, stop, device list, numbering and deletion.
#include <gtest/gtest.h>

#include <thread>

#include "core/events.h"
#include "core/manager.h"
#include "sim/kernel_objects.h"
#include "support/fixtures.h"
#include "support/test_device.h"

namespace {

using qx::DeviceType;
using qxtest::AddTestDevice;
using sim::recorder;

std::vector<std::pair<int, std::string>> CodesAndTexts() {
  std::vector<std::pair<int, std::string>> out;
  for (const auto& e : recorder().Events()) out.emplace_back(e.code, e.message);
  return out;
}

using Manager = qxtest::LibraryTest;

TEST_F(Manager, StartUpEventOrder) {
  Start();
  const std::vector<std::pair<int, std::string>> expected = {
      {14, "Start => Init"},
      {14, "Start => Thread: listenOnUsb"},
      {14, "CreateWindow"},
      {14, "Get all event message"},
      {14, "Start => FindAlreadyConnectedDevice!"},
      {14, "End => FindAlreadyConnectedDevice!"},
      {13, "End_Init"},
      {14, "End => Init"}};
  EXPECT_EQ(CodesAndTexts(), expected);
  EXPECT_TRUE(qx::IsInitialised());
}

TEST_F(Manager, SecondInitOnlyReplacesCallbackAndSeparator) {
  Start(0);
  auto device = AddTestDevice(DeviceType::USBDevice, "A1");
  recorder().Clear();
  Start(1);
  const std::vector<std::pair<int, std::string>> expected = {{14, "Start => Init"},
                                                             {14, "End => Init"}};
  EXPECT_EQ(CodesAndTexts(), expected);
  EXPECT_EQ(QX_getNumberDeviceConnected(), 1u);
  recorder().Clear();
  device->SendEvent("1.5", "A1", qx::EventCode::DataReceived, -1);
  EXPECT_EQ(recorder().Events().at(0).message, "1,5");
}

struct SeparatorModeCase {
  std::uint32_t mode;
  std::u16string locale;
  bool localeFails;
  char expected;
};

TEST_F(Manager, SeparatorModes) {
  const SeparatorModeCase cases[] = {
      {0, u",", false, '.'},
      {1, u".", false, ','},
      {2, u",", false, ','},
      {2, u"'", false, '\''},
      {2, u",", true, ';'},                        // failed query: the separator in force stays
      {2, std::u16string(1, u'\u066B'), false, ';'},  // outside ASCII: stays
      {7, u",", false, ';'},                       // unknown mode: stays
  };
  Start();
  for (const auto& c : cases) {
    qx::SetDecimalSeparator(';');
    sim::bench().SetDecimalSeparator(c.locale);
    if (c.localeFails) sim::bench().faults().Fail("GetLocaleInfoW", 1);
    Start(c.mode);
    EXPECT_EQ(qx::GetDecimalSeparator(), c.expected) << "mode " << c.mode;
    sim::bench().faults().ClearAll();
  }
}

TEST_F(Manager, FirstInitWithUnknownModeKeepsThePoint) {
  Start(7);
  EXPECT_EQ(qx::GetDecimalSeparator(), '.');
}

TEST_F(Manager, FreedNumbersAreReused) {
  Start();
  auto d0 = AddTestDevice(DeviceType::USBDevice, "A0");
  auto d1 = AddTestDevice(DeviceType::USBDevice, "A1");
  auto d2 = AddTestDevice(DeviceType::USBDevice, "A2");
  EXPECT_EQ(d0->GetDeviceNumber(), 0u);
  EXPECT_EQ(d1->GetDeviceNumber(), 1u);
  EXPECT_EQ(d2->GetDeviceNumber(), 2u);
  qx::DeleteDevice(d1);
  EXPECT_EQ(AddTestDevice(DeviceType::USBDevice, "B1")->GetDeviceNumber(), 1u);
  EXPECT_EQ(AddTestDevice(DeviceType::USBDevice, "B3")->GetDeviceNumber(), 3u);
}

TEST_F(Manager, QuitDeletesEveryDeviceAndInitStartsAgain) {
  Start();
  auto a = AddTestDevice(DeviceType::USBDevice, "A1", "COM3");
  auto b = AddTestDevice(DeviceType::TQLDDevice, "B2", "COM4");
  recorder().Clear();
  qxtest::StdoutCapture out;
  QX_quit();
  // The listener's window goes first.
  EXPECT_EQ(out.Take(), "WMdetroy\nDevice deleted on COM3\nDevice deleted on COM4\n");
  const std::vector<std::pair<int, std::string>> deleted = {{14, "Delete device"},
                                                            {14, "Delete device"}};
  EXPECT_EQ(CodesAndTexts(), deleted);
  EXPECT_EQ(recorder().Events()[0].source, "A1");
  EXPECT_EQ(recorder().Events()[1].source, "B2");
  EXPECT_EQ(a->CloseCount(), 1);
  EXPECT_EQ(b->CloseCount(), 1);
  EXPECT_FALSE(qx::IsInitialised());

  recorder().Clear();
  Start();
  EXPECT_TRUE(recorder().WaitForEvent(13, "End_Init"));
}

TEST_F(Manager, QuitWithoutInitDoesNothing) {
  qxtest::StdoutCapture out;
  QX_quit();
  EXPECT_EQ(out.Take(), "");
  EXPECT_EQ(recorder().Count(), 0u);
}

TEST_F(Manager, ListenerEndsAndItsHandleIsClosed) {
  const std::size_t before = sim::OpenHandleCount();
  Start();
  QX_quit();
  EXPECT_EQ(sim::OpenHandleCount(), before);
}

TEST_F(Manager, DeleteTwiceOnlyReportsTheSecondTime) {
  Start();
  auto device = AddTestDevice(DeviceType::USBDevice, "A1", "COM3");
  recorder().Clear();
  {
    qxtest::StdoutCapture out;
    qx::DeleteDevice(device);
    EXPECT_EQ(out.Take(), "Device deleted on COM3\n");
  }
  recorder().Clear();
  qxtest::StdoutCapture out;
  qx::DeleteDevice(device);
  qx::DeleteDevice(nullptr);
  EXPECT_EQ(out.Take(), "NULL or not found in ListInstr\nNULL or not found in ListInstr\n");
  EXPECT_EQ(recorder().Count(), 0u);
  EXPECT_EQ(device->CloseCount(), 1);
}

// A failing device is out of the list already: it must still be closed.
TEST_F(Manager, DeletionThatMeetsAnExceptionStillClosesTheDevice) {
  Start();
  auto noId = AddTestDevice(DeviceType::USBDevice, "A1", "COM3");
  auto badClose = AddTestDevice(DeviceType::USBDevice, "B2", "COM4");
  noId->throwOnIdentifier = true;
  badClose->throwOnClose = true;
  qxtest::StdoutCapture out;
  qx::DeleteDevice(noId);
  qx::DeleteDevice(badClose);
  const std::string lines = out.Take();
  EXPECT_NE(lines.find("Device deleted on COM3"), std::string::npos);
  EXPECT_NE(lines.find("Close failed on COM4"), std::string::npos);
  EXPECT_EQ(noId->CloseCount(), 1);
  EXPECT_EQ(badClose->CloseCount(), 1);
  EXPECT_EQ(QX_getNumberDeviceConnected(), 0u);
}

TEST_F(Manager, ExportsBeforeInitSeeAnEmptyList) {
  qxtest::StdoutCapture out;
  EXPECT_EQ(QX_getNumberDeviceConnected(), 0u);
  EXPECT_EQ(out.Take(), "You must call the init() method first!!\n");
}

TEST_F(Manager, TwoInitsAtOnceStartOneListenerAndOneDiscovery) {
  const std::size_t before = sim::OpenHandleCount();
  std::thread a([&] { Start(); });
  std::thread b([&] { Start(); });
  a.join();
  b.join();
  EXPECT_EQ(recorder().Events(13).size(), 1u);
  // Two inits' start and end, one listener's start and one discovery's walk.
  EXPECT_EQ(recorder().Events(14).size(), 9u);
  // One listener: its thread's handle.
  EXPECT_EQ(sim::OpenHandleCount(), before + 1);
  QX_quit();
  EXPECT_EQ(sim::OpenHandleCount(), before);
}

}  // namespace
