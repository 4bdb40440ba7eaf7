// The bench's window system keeps the promises the hot-plug listener relies
// on: a thread's queue from its first call to its end, creation and
// destruction messages on the calling thread, thread timers on the bench's
// clock, and device notifications for the USB-device interface class only,
// each with a header that lives until the procedure has returned.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel.h"
#include "platform/setupapi.h"
#include "platform/user32.h"
#include "sim/bench.h"
#include "sim/ftdi/ftdi_bench.h"
#include "sim/plug.h"
#include "sim/user32/user32_bench.h"
#include "support/fixtures.h"

namespace {

namespace user32 = sim::user32;

// One message as TestProc received it. The path stays empty unless a device change brought a
// header; event holds the raw wParam of whatever message came.
struct Seen {
  UINT message;
  std::thread::id thread;
  std::u16string path;  // of a device change
  WPARAM event;
};

// Guards seen, because TestProc runs on the thread that owns the window, which may not be the
// test's own.
std::mutex seenMutex;
std::vector<Seen> seen;

// Logs each message. WM_NCCREATE must be answered with a nonzero value, or the window's creation
// is abandoned and CreateWindowExW gives null.
LRESULT TestProc(HWND, UINT message, WPARAM wParam, LPARAM lParam) {
  Seen s{message, std::this_thread::get_id(), {}, wParam};
  if (message == WM_DEVICECHANGE && lParam != 0) {
    const auto* header = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam);
    // The name runs on past its declared array to a terminating zero. It is copied here because
    // the header is gone once this call returns.
    for (const WCHAR* p = header->dbcc_name; *p != 0; ++p) s.path.push_back(static_cast<char16_t>(*p));
  }
  std::lock_guard<std::mutex> lock(seenMutex);
  seen.push_back(s);
  return message == WM_NCCREATE ? 1 : 0;
}

// Returns a copy and lets go of the lock. Don't call it with seenMutex held: the mutex isn't
// recursive.
std::vector<UINT> Messages() {
  std::lock_guard<std::mutex> lock(seenMutex);
  std::vector<UINT> out;
  for (const Seen& s : seen) out.push_back(s.message);
  return out;
}

// The window belongs to the calling thread, so its messages must be fetched there. A failed class
// registration isn't reported by itself but shows up as a null window, which callers assert on.
HWND MakeWindow() {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = TestProc;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = u"TEST_CLASS";
  RegisterClassExW(&windowClass);
  return CreateWindowExW(0, u"TEST_CLASS", u"test", 0, 0, 0, 0, 0, nullptr, nullptr, GetModuleHandleW(nullptr),
                         nullptr);
}

// Asks for notifications of one interface class, sent to the window; classGuid is the only thing
// that differs between the registrations in these tests.
HDEVNOTIFY Register(HWND window, const GUID& classGuid) {
  DEV_BROADCAST_DEVICEINTERFACE_W filter{};
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = classGuid;
  return RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}

// The tests compare absolute counts of windows, timers and queued messages, so each starts and
// ends with a reset bench. The log is cleared after the reset, which also drops anything the reset
// itself sends to TestProc.
class User32Bench : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::bench().Reset();
    std::lock_guard<std::mutex> lock(seenMutex);
    seen.clear();
  }
  void TearDown() override { sim::bench().Reset(); }
};

// The flags force one order: the id is published, a post fails, asked lets the thread make its
// first window-system call, go allows the posts, and posted lets the thread start reading.
TEST_F(User32Bench, QueueLivesFromTheFirstCallToTheThreadsEnd) {
  std::atomic<DWORD> id{0};
  std::atomic<bool> asked{false}, go{false}, posted{false};
  std::thread thread([&] {
    id = GetCurrentThreadId();
    while (!asked) std::this_thread::yield();
    KillTimer(nullptr, 12345);  // a first call: the queue is there from now on
    go = true;
    while (!posted) std::this_thread::yield();
    // The message after WM_QUIT is never taken: it goes with the thread.
    MSG message{};
    // GetMessageW gives 0 for WM_QUIT, so the loop takes the first WM_NULL, then the quit, and
    // ends.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    }
  });
  while (id == 0) std::this_thread::yield();
  // The thread runs and has an id, but so far has only asked for that id, which makes no queue.
  EXPECT_FALSE(PostThreadMessageW(id, WM_NULL, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
  asked = true;
  while (!go) std::this_thread::yield();
  EXPECT_TRUE(PostThreadMessageW(id, WM_NULL, 0, 0));
  EXPECT_TRUE(PostThreadMessageW(id, WM_QUIT, 0, 0));
  EXPECT_TRUE(PostThreadMessageW(id, WM_NULL, 0, 0));
  // Exactly three, because the thread still spins on posted and has taken none.
  EXPECT_EQ(user32::QueuedMessages(), 3u);
  posted = true;
  thread.join();
  // Two were read and the third was dropped when the thread ended.
  EXPECT_EQ(user32::QueuedMessages(), 0u);
  EXPECT_FALSE(PostThreadMessageW(id, WM_NULL, 0, 0));
}

TEST_F(User32Bench, WindowsGetTheirMessagesOnTheCallingThread) {
  std::thread thread([] {
    HWND window = MakeWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(user32::WindowCount(), 1u);
    EXPECT_TRUE(DestroyWindow(window));
  });
  // Read before the join: afterwards get_id gives the empty id, which would match no message.
  const std::thread::id maker = thread.get_id();
  thread.join();
  EXPECT_EQ(Messages(), (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}));
  std::lock_guard<std::mutex> lock(seenMutex);
  for (const Seen& s : seen) EXPECT_EQ(s.thread, maker);
  EXPECT_EQ(user32::WindowCount(), 0u);
}

TEST_F(User32Bench, ThreadTimersRunOnTheBenchClock) {
  // At 100 times real speed, three periods of 1000 ms take about 30 ms, far below the 2 s limit
  // checked at the end. A timer on the real clock would need 3 s and fail it.
  sim::bench().clock().SetScale(100);
  // Without a window the requested id 0 is ignored; the returned one identifies the timer in
  // wParam and in KillTimer.
  const UINT_PTR timer = SetTimer(nullptr, 0, 1000, nullptr);
  ASSERT_NE(timer, 0u);
  const std::uint32_t start = sim::bench().clock().Now();
  const auto realStart = std::chrono::steady_clock::now();
  MSG message{};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(GetMessageW(&message, nullptr, 0, 0), 1);
    EXPECT_EQ(message.message, WM_TIMER);
    EXPECT_EQ(message.wParam, timer);
    EXPECT_EQ(message.hwnd, nullptr);
  }
  EXPECT_GE(sim::bench().clock().Now() - start, 3000u);
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(2));
  EXPECT_TRUE(KillTimer(nullptr, timer));
  EXPECT_EQ(user32::TimerCount(), 0u);
}

TEST_F(User32Bench, DeviceChangesReachTheUsbRegistrationOnly) {
  HWND window = MakeWindow();
  ASSERT_NE(window, nullptr);
  HDEVNOTIFY ports = Register(window, GUID_DEVCLASS_PORTS);
  ASSERT_NE(ports, nullptr);
  {
    // Drops the messages of the window's creation, so that only device changes are counted below.
    std::lock_guard<std::mutex> lock(seenMutex);
    seen.clear();
  }
  // Plugged while only the Ports class is registered: nothing comes.
  const sim::plug::Plugged first = sim::plug::UsbInstrument("A1", 3);
  HDEVNOTIFY usb = Register(window, GUID_DEVINTERFACE_USB_DEVICE);
  ASSERT_NE(usb, nullptr);
  const sim::plug::Plugged second = sim::plug::UsbInstrument("B2", 4);
  second.Unplug();
  // The arrival and the removal of B2. A1 added nothing, neither when it was plugged nor when the
  // USB registration was made later.
  EXPECT_EQ(user32::QueuedMessages(), 2u);
  // Unplugged means gone from the driver's list by the time its message is read.
  EXPECT_EQ(sim::ftdi::Find("B2"), nullptr);
  MSG message{};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(GetMessageW(&message, nullptr, 0, 0), 1);
    // Nothing reaches TestProc until this call, which runs it on this thread.
    DispatchMessageW(&message);
  }
  {
    std::lock_guard<std::mutex> lock(seenMutex);
    ASSERT_EQ(seen.size(), 2u);
    // Both messages carry the same path, with the serial number B2 as its third part, so a removal
    // can be matched to its arrival.
    const std::u16string path = u"\\\\?\\USB#VID_0403&PID_6001#B2#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
    EXPECT_EQ(seen[0].event, DBT_DEVICEARRIVAL);
    EXPECT_EQ(seen[0].path, path);
    EXPECT_EQ(seen[1].event, DBT_DEVICEREMOVECOMPLETE);
    EXPECT_EQ(seen[1].path, path);
  }
  EXPECT_TRUE(UnregisterDeviceNotification(ports));
  EXPECT_TRUE(UnregisterDeviceNotification(usb));
  EXPECT_FALSE(UnregisterDeviceNotification(nullptr));
  EXPECT_TRUE(DestroyWindow(window));
  EXPECT_EQ(user32::RegistrationCount(), 0u);
}

}  // namespace
