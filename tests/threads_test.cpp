// The thread helper every library thread goes through: start, stop and wake,
// join and self-release, start failures, the live count, and QX_quit leaving
// no library thread behind.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "core/manager.h"
#include "core/threads.h"
#include "platform/kernel.h"
#include "sim/ftdi/ftdi_bench.h"
#include "sim/kernel_objects.h"
#include "support/fixtures.h"
#include "support/test_hub.h"
#include "support/wired_bench.h"

namespace {

using qx::LibraryThread;
using qx::ThreadControl;
using qxtest::Eventually;

class Threads : public qxtest::LibraryTest {};

TEST_F(Threads, StopWakesAWaitingThreadAtOnceAndJoinWaitsForIt) {
  sim::bench().clock().SetScale(20);
  std::atomic<bool> stopped{false};
  LibraryThread::Options options;
  options.wakeable = true;
  const DWORD start = timeGetTime();
  LibraryThread thread = LibraryThread::Start(
      "test",
      [&](ThreadControl& control) {
        // An hour of bench time unless asked to stop.
        stopped = control.Wait(3600 * 1000);
      },
      options);
  EXPECT_EQ(qx::LiveThreadCount(), 1u);
  thread.RequestStop();
  thread.Join();
  EXPECT_TRUE(stopped);
  EXPECT_LT(timeGetTime() - start, 60u * 1000u);
  EXPECT_FALSE(thread.Joinable());
  EXPECT_TRUE(sim::WaitNoLiveThreads(std::chrono::seconds(5)));
  EXPECT_EQ(qx::LiveThreadCount(), 0u);
}

TEST_F(Threads, WaitRunsOnTheBenchClockWithAndWithoutAWakeEvent) {
  sim::bench().clock().SetScale(20);
  for (const bool wakeable : {true, false}) {
    SCOPED_TRACE(wakeable);
    // No wake event to be had: the wait polls the stop flag instead.
    if (!wakeable) sim::bench().faults().Fail("CreateEventW", 1);
    DWORD waited = 0;
    bool stop = true;
    LibraryThread::Options options;
    options.wakeable = true;
    LibraryThread::Start(
        "test",
        [&](ThreadControl& control) {
          const DWORD begin = timeGetTime();
          stop = control.Wait(2000);
          waited = timeGetTime() - begin;
        },
        options)
        .Join();
    EXPECT_FALSE(stop);
    EXPECT_GE(waited, 2000u);
    EXPECT_LT(waited, 2000u + 1000u);
  }
}

TEST_F(Threads, AThreadThatIsItsOwnLastOwnerEndsOnItsOwn) {
  // The thread holds the only owner of its own handle and drops it: the
  // destructor runs on the thread itself and must not wait for it.
  struct Holder {
    std::mutex mutex;
    std::unique_ptr<LibraryThread> thread;
  };
  auto holder = std::make_shared<Holder>();
  std::atomic<bool> released{false};
  {
    std::lock_guard<std::mutex> lock(holder->mutex);
    holder->thread = std::make_unique<LibraryThread>(LibraryThread::Start("test", [holder, &released](ThreadControl&) {
      std::unique_ptr<LibraryThread> self;
      {
        std::lock_guard<std::mutex> lock(holder->mutex);
        self = std::move(holder->thread);
      }
      EXPECT_TRUE(self->IsCurrent());
      self.reset();
      released = true;
    }));
  }
  holder.reset();
  ASSERT_TRUE(Eventually([&] { return released.load(); }));
  qx::WaitForLibraryThreads();
  EXPECT_EQ(qx::LiveThreadCount(), 0u);
  EXPECT_EQ(sim::LiveThreadCount(), 0u);
}

TEST_F(Threads, ABodyThatThrowsEndsItsThreadWithALine) {
  qxtest::StdoutCapture out;
  LibraryThread::Start("thrower", [](ThreadControl&) { throw std::runtime_error("boom"); }).Join();
  EXPECT_NE(out.Take().find("Thread thrower ended: boom"), std::string::npos);
  EXPECT_EQ(qx::LiveThreadCount(), 0u);
}

TEST_F(Threads, NoThreadToBeHadRaisesASystemErrorAndCountsNothing) {
  const std::size_t handles = sim::OpenHandleCount();
  sim::bench().faults().Fail("CreateThread", 1);
  bool ran = false;
  try {
    LibraryThread::Start("test", [&](ThreadControl&) { ran = true; });
    ADD_FAILURE() << "started";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(qx::LiveThreadCount(), 0u);
  EXPECT_EQ(sim::OpenHandleCount(), handles);
}

// What QX_quit promises a host that unloads the library right after it: a
// silent instrument's 10 s check watchdog and a timed scan's timer, both of
// which end on their own, have ended by the time it returns. The watchdog is
// held inside the host's callback of its report, so it is still running
// library code when the instrument has been deleted.
TEST_F(Threads, QuitReturnsOnlyOnceNoLibraryThreadRuns) {
  sim::bench().clock().SetScale(20);
  auto instrument = qxtest::PlugInstrument("A1", 3, std::nullopt);
  sim::recorder().BlockWhen([](const sim::HostEvent& e) {
    return e.code == 16 && e.message == "USB A1 dont communicate => disconnect it!";
  });
  Start();
  std::shared_ptr<qxtest::TestHub> hub;
  {
    std::lock_guard<std::mutex> creating(qx::listMutex());
    hub = std::make_shared<qxtest::TestHub>(qx::GetNextFreeDeviceNumber(),
                                            qx::DeviceType::DongleDevice, "00112233AABB");
    qx::AppendDevice(hub);
  }
  hub->AddStartAction(60000);
  ASSERT_TRUE(Eventually([&] { return hub->GetScanner()->RunningTimers() == 1; }));
  hub.reset();
  ASSERT_TRUE(sim::recorder().WaitBlocked(1));

  std::atomic<bool> returned{false};
  std::thread host([&] {
    QX_quit();
    returned = true;
  });
  ASSERT_TRUE(Eventually([] { return QX_getNumberDeviceConnected() == 0; }));
  // Every device is gone; the watchdog is still inside the callback. A quit
  // that did not wait for it would be back well within this window.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned);
  sim::recorder().Release();
  host.join();
  EXPECT_EQ(qx::LiveThreadCount(), 0u);
  EXPECT_EQ(sim::LiveThreadCount(), 0u);
}

}  // namespace
