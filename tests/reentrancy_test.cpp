// A host that calls back into the library from inside its callback never
// deadlocks: the library hands such deletions and shut-downs to a worker.
#include <gtest/gtest.h>

#include "core/manager.h"
#include "support/fixtures.h"
#include "support/test_device.h"

namespace {

using qx::DeviceType;
using qxtest::AddTestDevice;
using qxtest::Eventually;
using sim::HostEvent;
using sim::recorder;

using Reentrancy = qxtest::LibraryTest;

// Makes the host recorder call exports back from inside its own callback and checks that the work
// still completes. Each test registers a reaction for one message, then triggers it through a test
// device's own thread or through a start or disconnect. Because the requested deletion or
// shut-down may finish on another thread, the outcome is mostly polled and not read straight after
// the trigger. RefOf supplies the number and type by which the exports find a device.
DeviceRef RefOf(const qx::CommunicationDevice& d) {
  return DeviceRef{d.GetDeviceNumber(), static_cast<uint32_t>(d.GetDeviceType())};
}

TEST_F(Reentrancy, DisconnectTheSendingDeviceFromItsOwnEvent) {
  Start();
  auto device = AddTestDevice(DeviceType::USBDevice, "A1");
  const DeviceRef ref = RefOf(*device);
  recorder().ReactTo([](const HostEvent& e) { return e.message == "12.5"; },
                     [ref](const HostEvent&) {
                       // The captured reference is const inside the lambda and the export takes a
                       // plain pointer, so a local copy is passed.
                       DeviceRef copy = ref;
                       QX_disconnect(&copy);
                     });
  device->SendFromOwnThread("12.5");
  ASSERT_TRUE(Eventually([&] { return device->CloseCount() == 1; }));
  EXPECT_EQ(QX_getNumberDeviceConnected(), 0u);
  EXPECT_TRUE(recorder().WaitForEvent(14, "Delete device"));
}

TEST_F(Reentrancy, DisconnectFromTheDeleteTrace) {
  Start();
  auto a = AddTestDevice(DeviceType::USBDevice, "A1");
  auto b = AddTestDevice(DeviceType::USBDevice, "B2");
  const DeviceRef refB = RefOf(*b);
  // Matching the source as well as the text keeps B2's own delete trace from setting off a second
  // disconnect.
  recorder().ReactTo(
      [](const HostEvent& e) { return e.message == "Delete device" && e.source == "A1"; },
      [refB](const HostEvent&) {
        DeviceRef copy = refB;
        QX_disconnect(&copy);
      });
  DeviceRef refA = RefOf(*a);
  QX_disconnect(&refA);  // the trace is sent while the deletion is under way
  ASSERT_TRUE(Eventually([&] { return b->CloseCount() == 1; }));
  EXPECT_EQ(a->CloseCount(), 1);
  EXPECT_EQ(QX_getNumberDeviceConnected(), 0u);
}

TEST_F(Reentrancy, QuitFromADeviceEvent) {
  Start();
  auto device = AddTestDevice(DeviceType::USBDevice, "A1");
  recorder().ReactTo([](const HostEvent& e) { return e.message == "bye"; },
                     [](const HostEvent&) { QX_quit(); });
  device->SendFromOwnThread("bye");
  ASSERT_TRUE(Eventually([] { return !qx::IsInitialised(); }));
  EXPECT_EQ(device->CloseCount(), 1);
}

TEST_F(Reentrancy, QuitFromTheEndOfInitThenInitAgain) {
  // Registered before Start, since code 13 is sent while the start is still running.
  recorder().ReactTo([](const HostEvent& e) { return e.code == 13; },
                     [](const HostEvent&) { QX_quit(); });
  auto device = AddTestDevice(DeviceType::USBDevice, "A1");
  Start();
  // The quit asked for inside the callback is finished before this start goes on.
  recorder().Clear();
  Start();
  EXPECT_TRUE(recorder().WaitForEvent(13, "End_Init"));
  EXPECT_TRUE(qx::IsInitialised());
  EXPECT_EQ(QX_getNumberDeviceConnected(), 0u);
  // The device was listed before the first start, so the quit from inside the callback closes it,
  // and the second start begins with an empty list.
  EXPECT_EQ(device->CloseCount(), 1);
}

TEST_F(Reentrancy, InitAndQuitFromTraces) {
  recorder().ReactTo([](const HostEvent& e) { return e.message == "Start => Init"; },
                     [](const HostEvent&) { QX_init(&sim::HostRecorder::Callback, 1); });
  Start();
  QX_quit();  // waits for the start asked for inside the callback, then stops
  EXPECT_FALSE(qx::IsInitialised());
  // The separator can still be read after the quit, when the library is no longer initialised.
  EXPECT_EQ(qx::GetDecimalSeparator(), ',');
}

TEST_F(Reentrancy, ExportsFromInsideACallback) {
  Start();
  auto device = AddTestDevice(DeviceType::USBDevice, "A1");
  // Atomic because the reaction runs on the device's thread while the test thread reads the value.
  std::atomic<uint32_t> seen{0};
  recorder().ReactTo([](const HostEvent& e) { return e.message == "ping"; },
                     [&seen](const HostEvent&) {
                       seen = QX_getNumberDeviceConnected();
                       DeviceInfo info{};
                       QX_getDeviceInfo(0, &info);
                       // The caller owns the strings that the info call fills in, so both are
                       // freed here.
                       SysFreeString(info.identifier);
                       SysFreeString(info.description);
                       DeviceRef ref{0, 0};
                       BSTR cmd = SysAllocString(u"?");
                       QX_sendCmd(cmd, &ref, 0);
                       SysFreeString(cmd);
                     });
  device->SendFromOwnThread("ping");
  // The send returns after the reaction has run, so the count and the command list are read after
  // this wait.
  ASSERT_TRUE(device->WaitSent());
  EXPECT_EQ(seen.load(), 1u);
  EXPECT_EQ(device->Commands().size(), 1u);
}

}  // namespace
