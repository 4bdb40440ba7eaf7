// Host threads hammer the device exports while devices come and go and send
// events. Run under the sanitizers, this shows that snapshots keep devices
// alive and that the shared state is read and written without races.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "core/manager.h"
#include "support/fixtures.h"
#include "support/test_device.h"

namespace {

using qx::DeviceType;
using qxtest::AddTestDevice;

using Stress = qxtest::LibraryTest;

TEST_F(Stress, ExportsWhileDevicesComeAndGo) {
  Start(1);
  std::atomic<bool> stop{false};
  std::vector<std::thread> hosts;
  for (int t = 0; t < 4; ++t) {
    hosts.emplace_back([t, &stop] {
      std::mt19937 rng(t);
      BSTR cmd = SysAllocString(u"?");
      while (!stop.load()) {
        const uint32_t count = QX_getNumberDeviceConnected();
        DeviceInfo info{};
        QX_getDeviceInfo(count == 0 ? 0 : rng() % count, &info);
        SysFreeString(info.identifier);
        SysFreeString(info.description);
        DeviceRef ref{static_cast<uint32_t>(rng() % 6), static_cast<uint32_t>(rng() % 2)};
        QX_sendCmd(cmd, &ref, 0);
        QX_changeParamCommunication(&ref, 9600, 8, 0, 0);
        SysFreeString(QX_toString(rng() % 6));
        if (rng() % 50 == 0) QX_disconnect(&ref);
        if (rng() % 200 == 0) QX_init(&sim::HostRecorder::Callback, rng() % 2);
      }
      SysFreeString(cmd);
    });
  }
  std::mt19937 rng(99);
  for (int round = 0; round < 300; ++round) {
    auto device = AddTestDevice(rng() % 2 ? DeviceType::USBDevice : DeviceType::DongleDevice,
                                "S" + std::to_string(round));
    device->SendFromOwnThread("1.5");
    device->SendFromOwnThread("status");
    if (rng() % 3 == 0) qx::DeleteDevice(device);
    if (rng() % 3 == 0) qx::DeleteDeviceLater(device);
  }
  stop = true;
  for (auto& h : hosts) h.join();
  QX_quit();
  EXPECT_EQ(QX_getNumberDeviceConnected(), 0u);
}

}  // namespace
