// The kernel services of the bench: events and waits on the scalable clock,
// handles that fail cleanly, the last error, the locale and fault switches.
#include <gtest/gtest.h>

#include <thread>

#include "platform/kernel.h"
#include "sim/bench.h"
#include "sim/kernel_objects.h"
#include "support/fixtures.h"

namespace {

class BenchKernel : public ::testing::Test {
 protected:
  void SetUp() override { sim::bench().Reset(); }
  void TearDown() override { sim::bench().Reset(); }
};

TEST_F(BenchKernel, ManualAndAutoResetEvents) {
  HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE automatic = CreateEventExW(nullptr, nullptr, CREATE_EVENT_INITIAL_SET, EVENT_ALL_ACCESS);
  ASSERT_NE(manual, nullptr);
  ASSERT_NE(automatic, nullptr);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(SetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);  // stays set
  EXPECT_TRUE(ResetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);  // consumed by the wait

  std::thread setter([automatic] { SetEvent(automatic); });
  EXPECT_EQ(WaitForSingleObject(automatic, INFINITE), WAIT_OBJECT_0);
  setter.join();
  EXPECT_TRUE(CloseHandle(manual));
  EXPECT_TRUE(CloseHandle(automatic));
}

TEST_F(BenchKernel, StaleHandlesFailWithTheirError) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_TRUE(CloseHandle(event));
  SetLastError(0);
  EXPECT_EQ(WaitForSingleObject(event, 10), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetEvent(event));
  EXPECT_FALSE(CloseHandle(event));
  EXPECT_FALSE(CloseHandle(nullptr));
  EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
}

TEST_F(BenchKernel, LastErrorIsPerThread) {
  SetLastError(42);
  DWORD other = 0;
  std::thread t([&] {
    SetLastError(7);
    other = GetLastError();
  });
  t.join();
  EXPECT_EQ(other, 7u);
  EXPECT_EQ(GetLastError(), 42u);
}

TEST_F(BenchKernel, TimedWaitsAndPausesRunOnTheScaledClock) {
  sim::bench().clock().SetScale(100);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const DWORD start = timeGetTime();
  EXPECT_EQ(WaitForSingleObject(event, 2000), WAIT_TIMEOUT);
  EXPECT_GE(timeGetTime() - start, 2000u);
  const DWORD before = timeGetTime();
  Sleep(1000);
  EXPECT_GE(timeGetTime() - before, 1000u);
  CloseHandle(event);
}

TEST_F(BenchKernel, TickWrapsAround) {
  sim::bench().clock().SetTick(0xFFFFFF00u);
  sim::bench().clock().SetScale(1000);
  const DWORD start = timeGetTime();
  ASSERT_TRUE(qxtest::Eventually([] { return timeGetTime() < 0x80000000u; }));
  EXPECT_GE(timeGetTime() - start, 0x100u - 0x10u);  // unsigned subtraction spans the wrap
}

TEST_F(BenchKernel, FaultSwitchesByName) {
  sim::bench().faults().Fail("CreateEventW", 2, ERROR_ACCESS_DENIED);
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, nullptr), nullptr);
  HANDLE third = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_NE(third, nullptr);
  EXPECT_EQ(sim::bench().faults().Count("CreateEventW"), 3u);
  CloseHandle(third);
}

TEST_F(BenchKernel, LocaleDecimalSeparator) {
  WCHAR buffer[8] = {};
  EXPECT_EQ(GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, buffer, 8), 2);
  EXPECT_EQ(buffer[0], u'.');
  sim::bench().SetDecimalSeparator(u",");
  EXPECT_EQ(GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, nullptr, 0), 2);
  EXPECT_EQ(GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, buffer, 8), 2);
  EXPECT_EQ(buffer[0], u',');
  sim::bench().faults().Fail("GetLocaleInfoW", 1);
  EXPECT_EQ(GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, buffer, 8), 0);
  sim::bench().Reset();
  EXPECT_EQ(GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, buffer, 8), 2);
  EXPECT_EQ(buffer[0], u'.');
}

}  // namespace
