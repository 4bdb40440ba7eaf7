// The FTDI device base: what its receive thread hands on, how it closes, its
// writes and its line settings, on a virtual chip.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/events.h"
#include "sim/ftdi/ftdi_bench.h"
#include "sim/kernel_objects.h"
#include "support/fixtures.h"
#include "wired/ftdi_device.h"

namespace {

using qxtest::Eventually;
using sim::recorder;
namespace ftdi = sim::ftdi;

// A concrete FTDI device that keeps every block its receive thread hands on.
class BlockDevice : public qx::FTDIDevice {
 public:
  BlockDevice(std::uint64_t handle, std::string serial)
      : FTDIDevice(0, handle, qx::DeviceType::USBDevice, std::move(serial), "Test cable", "COM3") {
    SetState(qx::DeviceState::Ready);
    StartReceiving();
  }
  ~BlockDevice() override { Close(); }

  std::string ToString() override { return "BlockDevice"; }
  std::string GetDeviceInfo() override { return "BlockDevice"; }

  std::vector<std::string> Blocks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_;
  }
  bool WaitBlocks(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return blocks_.size() >= count; });
  }
  // The next block makes the receive thread wait inside OnDataReceived until
  // Open() is called.
  void HoldNext() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = true;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = false;
    cv_.notify_all();
  }
  void StopAfterNext() { stop_ = true; }

 protected:
  bool OnDataReceived(const char* text) override {
    std::unique_lock<std::mutex> lock(mutex_);
    blocks_.emplace_back(text);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
    return !stop_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> blocks_;
  bool hold_ = false;
  std::atomic<bool> stop_{false};
};

class FtdiBase : public qxtest::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    qx::SetHostCallback(&sim::HostRecorder::Callback);
    ftdi::ChipConfig config;
    config.serialNumber = "A1";
    config.comNumber = 3;
    chip = ftdi::Plug(config);
    FT_HANDLE handle = nullptr;
    ASSERT_EQ(FT_OpenEx(const_cast<char*>("A1"), FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_OK);
    device = std::make_shared<BlockDevice>(reinterpret_cast<std::uintptr_t>(handle), "A1");
  }
  void TearDown() override {
    device.reset();
    LibraryTest::TearDown();
  }

  std::vector<std::pair<int, std::string>> Errors() const {
    std::vector<std::pair<int, std::string>> out;
    for (const auto& e : recorder().Events(16)) out.emplace_back(e.code, e.message);
    return out;
  }

  std::shared_ptr<ftdi::Chip> chip;
  std::shared_ptr<BlockDevice> device;
};

TEST_F(FtdiBase, ChunksOfOneCycleFormOneBlockAndCyclesStaySeparate) {
  // A reply that reaches the driver in two chunks while one cycle reads.
  chip->InjectAfterNextRead("34");
  chip->Inject("12");
  ASSERT_TRUE(device->WaitBlocks(1));
  ASSERT_TRUE(chip->WaitDrained());
  // Chunks in two cycles give two blocks.
  chip->Inject("56");
  ASSERT_TRUE(device->WaitBlocks(2));
  chip->Inject("78");
  ASSERT_TRUE(device->WaitBlocks(3));
  EXPECT_EQ(device->Blocks(), (std::vector<std::string>{"1234", "56", "78"}));
}

TEST_F(FtdiBase, NulByteEndsTheTextHandedOn) {
  chip->Inject(std::string("12\0" "34", 5));
  ASSERT_TRUE(device->WaitBlocks(1));
  EXPECT_EQ(device->Blocks().at(0), "12");
}

TEST_F(FtdiBase, StatusWithoutQueuedBytesHandsNothingOn) {
  const auto statusCalls = chip->CountCalls("FT_GetStatus");
  chip->StatusMismatch(5);
  chip->SignalEvent();
  ASSERT_TRUE(Eventually([&] { return chip->CountCalls("FT_GetStatus") > statusCalls; }));
  chip->Inject("ab");
  ASSERT_TRUE(device->WaitBlocks(1));
  EXPECT_EQ(device->Blocks(), (std::vector<std::string>{"ab"}));
}

TEST_F(FtdiBase, FailedStatusCallsReadNothingAndTheLoopGoesOn) {
  // Failed status queries must not leave a stale count for the read.
  for (const char* call : {"FT_GetStatus", "FT_GetQueueStatus"}) {
    SCOPED_TRACE(call);
    const std::size_t before = device->Blocks().size();
    chip->Fail(call, 1);
    chip->Inject("xy");
    // Nothing new arrives to set the event again: the bytes are found when
    // the wait runs out, on the scaled clock.
    sim::bench().clock().SetScale(20);
    ASSERT_TRUE(device->WaitBlocks(before + 1));
    EXPECT_EQ(device->Blocks().back(), "xy");
    ASSERT_TRUE(chip->WaitDrained());
  }
}

TEST_F(FtdiBase, FailedReadReportsPurgesAndTheLoopGoesOn) {
  const auto purges = chip->CountCalls("FT_Purge");
  chip->Fail("FT_Read", 1);
  chip->Inject("lost");
  ASSERT_TRUE(recorder().WaitForEvent(16, "Problem when read on usb"));
  EXPECT_EQ(recorder().Events(16).at(0).source, "A1");
  ASSERT_TRUE(Eventually([&] { return chip->CountCalls("FT_Purge") > purges; }));
  EXPECT_EQ(chip->Queued(), 0u);
  chip->Inject("ok");
  ASSERT_TRUE(Eventually([&] {
    const auto blocks = device->Blocks();
    return !blocks.empty() && blocks.back() == "ok";
  }));
  for (const std::string& block : device->Blocks()) EXPECT_EQ(block.find("lost"), std::string::npos);
}

TEST_F(FtdiBase, BytesArrivingWhileABlockIsHandledAreReadWithoutWaitingOut) {
  // The clock almost stands still: a wait that had to run out would never
  // end within the test's deadline.
  sim::bench().clock().SetScale(0.0001);
  device->HoldNext();
  chip->Inject("first");
  ASSERT_TRUE(device->WaitBlocks(1));
  chip->Inject("second");
  device->Open();
  ASSERT_TRUE(device->WaitBlocks(2));
  EXPECT_EQ(device->Blocks().at(1), "second");
}

TEST_F(FtdiBase, CloseWakesTheThreadClosesTheChipOnceAndIsIdempotent) {
  // Standing clock: Close must not wait for the receive thread's timeout.
  sim::bench().clock().SetScale(0.0001);
  const HANDLE event = chip->NotificationEvent();
  ASSERT_NE(event, nullptr);
  device->Close();
  EXPECT_EQ(device->GetState(), qx::DeviceState::Closed);
  EXPECT_FALSE(chip->IsOpen());
  EXPECT_EQ(sim::LookupHandle(event), nullptr) << "the notification event outlives the device";
  device->Close();
  device.reset();
  EXPECT_EQ(chip->CountCalls("FT_Close"), 1u);
  EXPECT_EQ(ftdi::OpenHandleCount(), 0u);
}

TEST_F(FtdiBase, DestructorClosesADeviceThatWasNeverClosed) {
  device.reset();
  EXPECT_FALSE(chip->IsOpen());
  EXPECT_EQ(chip->CountCalls("FT_Close"), 1u);
}

TEST_F(FtdiBase, NotificationEventStaysValidWhileTheChipIsOpen) {
  // The thread ends early, the chip stays open: the driver may still signal
  // the event, so it must still be the device's.
  device->StopAfterNext();
  chip->Inject("last");
  ASSERT_TRUE(device->WaitBlocks(1));
  ASSERT_TRUE(Eventually([&] { return chip->CountCalls("FT_Purge") >= 2; }));
  EXPECT_TRUE(chip->IsOpen());
  EXPECT_NE(sim::LookupHandle(chip->NotificationEvent()), nullptr);
  chip->Inject("ignored");
  device->Close();
  EXPECT_EQ(device->Blocks(), (std::vector<std::string>{"last"}));
}

TEST_F(FtdiBase, WritesAreReportedUnlessEveryByteWentOut) {
  struct Case {
    bool shortWrite;
    DWORD written;
    FT_STATUS status;
    std::string expectedError;  // empty: none
  };
  const Case cases[] = {
      {false, 0, FT_OK, ""},
      {true, 3, FT_IO_ERROR,
       "Error writing to USB. Wrote 3 of 5 bytes. Application is aborting. Reset hardware and "
       "try again."},
      {true, 0, FT_IO_ERROR,
       "Error writing to USB. Wrote 0 of 5 bytes. Application is aborting. Reset hardware and "
       "try again."},
      // Reported as a success, yet the command was cut.
      {true, 2, FT_OK,
       "Error writing to USB. Wrote 2 of 5 bytes. Application is aborting. Reset hardware and "
       "try again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expectedError);
    recorder().Clear();
    chip->ClearWritten();
    if (c.shortWrite) chip->ShortWrite(c.written, c.status);
    device->SendCmd("abcd\r", "\r", -1);
    const auto errors = recorder().Events(16);
    if (c.expectedError.empty()) {
      EXPECT_TRUE(errors.empty());
      EXPECT_EQ(chip->Written(), "abcd\r");
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].message, c.expectedError);
      EXPECT_EQ(errors[0].source, "A1");
      EXPECT_EQ(device->GetState(), qx::DeviceState::Ready);
    }
  }
}

TEST_F(FtdiBase, SendCmdStoresTheTerminatorAndWritesTheBytesUnchanged) {
  device->SendCmd("Mes?", "END", 4);
  EXPECT_EQ(chip->Written(), "Mes?");
  EXPECT_EQ(device->GetEndOfFrame(), "END");
  // An empty terminator leaves the one in force.
  device->SendCmd("x", "", -1);
  EXPECT_EQ(device->GetEndOfFrame(), "END");
}

TEST_F(FtdiBase, NothingIsWrittenToAClosedChip) {
  device->Close();
  device->SendCmd("abc", "\r", -1);
  EXPECT_FALSE(device->ChangeParamCommunication(9600, 8, 0, 0));
  EXPECT_EQ(chip->CountCalls("FT_Write"), 0u);
  EXPECT_TRUE(recorder().Events().empty());
}

TEST_F(FtdiBase, ChangeParamCommunication) {
  struct Case {
    const char* failing;  // nullptr: none
    bool result;
    std::string error;
    std::optional<ULONG> baud;
    std::optional<UCHAR> wordLength;
  };
  const Case cases[] = {
      {nullptr, true, "", 9600, 8},
      {"FT_SetBaudRate", false, "Error BaudRate", std::nullopt, std::nullopt},
      {"FT_SetDataCharacteristics", false, "Error set param", 9600, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing ? c.failing : "none");
    device.reset();
    chip->Unplug();
    chip->Replug();  // settings back to never set
    FT_HANDLE handle = nullptr;
    ASSERT_EQ(FT_OpenEx(const_cast<char*>("A1"), FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_OK);
    device = std::make_shared<BlockDevice>(reinterpret_cast<std::uintptr_t>(handle), "A1");
    recorder().Clear();
    if (c.failing) chip->Fail(c.failing, 1);
    EXPECT_EQ(device->ChangeParamCommunication(9600, 8, 0, 0), c.result);
    const ftdi::LineSettings settings = chip->Settings();
    EXPECT_EQ(settings.baudRate, c.baud);
    EXPECT_EQ(settings.wordLength, c.wordLength);
    if (c.result) {
      EXPECT_EQ(settings.stopBits, std::optional<UCHAR>(0));
      EXPECT_EQ(settings.parity, std::optional<UCHAR>(0));
    }
    const auto errors = recorder().Events(16);
    if (c.error.empty()) {
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].message, c.error);
      EXPECT_EQ(errors[0].source, "A1");
    }
  }
}

TEST_F(FtdiBase, ParityAndStopBitsReachTheDriverInItsArgumentOrder) {
  // The export takes (baud, data bits, parity, stop bits); the driver takes
  // (word length, stop bits, parity).
  ASSERT_TRUE(device->ChangeParamCommunication(4800, 7, 2, 0));
  const ftdi::LineSettings settings = chip->Settings();
  EXPECT_EQ(settings.wordLength, std::optional<UCHAR>(7));
  EXPECT_EQ(settings.parity, std::optional<UCHAR>(2));
  EXPECT_EQ(settings.stopBits, std::optional<UCHAR>(0));
}

}  // namespace
