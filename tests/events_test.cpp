// Event delivery: trimming, trace filtering, the decimal separator, the
// BSTR texts, the event thread and its order, and the interface's errors.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/events.h"
#include "core/manager.h"
#include "support/fixtures.h"
#include "support/test_device.h"

namespace {

using qx::DeviceType;
using qx::EventCode;
using qxtest::AddTestDevice;
using sim::recorder;

class EventDelivery : public qxtest::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    Start(1);  // separator ","
    recorder().Clear();
    device = AddTestDevice(DeviceType::USBDevice, "A1");
  }
  // Sends from the test thread and returns what the host got.
  sim::HostEvent SendOne(const std::string& message, EventCode code = EventCode::DataReceived) {
    recorder().Clear();
    device->SendEvent(message, "A1", code, -1);
    auto events = recorder().Events();
    EXPECT_EQ(events.size(), 1u) << message;
    return events.empty() ? sim::HostEvent{} : events.front();
  }
  std::shared_ptr<qxtest::TestDevice> device;
};

struct SeparatorCase {
  std::string sent;
  std::string received;
};

// Trimming takes blanks and line ends off the end only: "1.5\t " becomes "1,5", while " 3.2" keeps
// its leading space. A number with a blank and ">" behind it still counts as a bare value, but
// letters next to it or words around it leave the point alone.
TEST_F(EventDelivery, SeparatorOnlyInBareValues) {
  const SeparatorCase cases[] = {
      {"12.345", "12,345"},
      {"-0.5 >", "-0,5 >"},
      {"12.345\r\n", "12,345"},  // trimmed first, then a bare value
      {"12.3mm", "12.3mm"},
      {"value 12.3 ok", "value 12.3 ok"},
      {" 3.2", " 3,2"},
      {"1.5\t ", "1,5"},
  };
  for (const auto& c : cases) EXPECT_EQ(SendOne(c.sent).message, c.received) << c.sent;
}

TEST_F(EventDelivery, SeparatorAppliesWhateverTheCode) {
  EXPECT_EQ(SendOne("1.25", EventCode::Info).message, "1,25");
}

// SendEventToHost is called directly, past the trimming in the device's SendEvent. The line end
// survives and the point stays a point.
TEST_F(EventDelivery, ManagerMessagesAreNotTrimmed) {
  recorder().Clear();
  qx::SendEventToHost("12.345\r\n", "", static_cast<int32_t>(EventCode::Info), -1);
  auto events = recorder().Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "12.345\r\n");
}

TEST_F(EventDelivery, DeviceTracesNeverReachTheHost) {
  recorder().Clear();
  device->SendEvent("progress", "A1", EventCode::Trace, -1);
  // The second event shows that delivery works, so the missing trace was filtered and did not
  // merely fail to arrive.
  device->SendEvent("after", "A1", EventCode::Info, -1);
  auto events = recorder().Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "after");
}

TEST_F(EventDelivery, MissingSenderPrintsALine) {
  recorder().Clear();
  device->SetDataRec(nullptr);
  qxtest::StdoutCapture out;
  device->SendEvent("lost", "A1", EventCode::Info, -1);
  device->SendEvent("trace", "A1", EventCode::Trace, -1);
  // Two lines, one of them for the trace: the check for a missing sender comes before the trace
  // filter.
  EXPECT_EQ(out.Take(), "DataRec is Null\nDataRec is Null\n");
  EXPECT_EQ(recorder().Count(), 0u);
}

TEST_F(EventDelivery, TextsAsUtf16Units) {
  auto e = SendOne("\xB5");
  // The char is widened with its sign: 0xB5 is -75 as a signed char, which is 0xFFB5 in 16 bits
  // and not the 0x00B5 of Latin-1.
  EXPECT_EQ(e.message16, std::u16string(1, char16_t{0xFFB5}));
  recorder().Clear();
  device->SendEvent("x", "", EventCode::Info, 7);
  auto events = recorder().Events();
  ASSERT_EQ(events.size(), 1u);
  // An empty source reaches the host as an empty text, not as a null pointer.
  EXPECT_FALSE(events[0].sourceNull);
  EXPECT_TRUE(events[0].source16.empty());
  EXPECT_EQ(events[0].sequenceNumber, 7);
  EXPECT_EQ(events[0].code, 0);
}

TEST_F(EventDelivery, CallbackRunsOnAnEventThreadThatTheSenderWaitsFor) {
  recorder().Clear();
  recorder().BlockWhen([](const sim::HostEvent& e) { return e.message == "hold"; });
  std::atomic<bool> returned{false};
  // The sender needs its own thread because the held callback keeps SendEvent from returning.
  // While it is blocked the event is already recorded, so its thread can be compared before
  // Release.
  std::thread sender([&] {
    device->SendEvent("hold", "A1", EventCode::Info, -1);
    returned = true;
  });
  ASSERT_TRUE(recorder().WaitBlocked(1));
  EXPECT_FALSE(returned.load());
  auto events = recorder().Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].thread, sender.get_id());
  recorder().Release();
  sender.join();
  EXPECT_TRUE(returned.load());
}

TEST_F(EventDelivery, OneSenderStrictlyInOrder) {
  device->SetState(qx::DeviceState::Ready);
  for (int i = 0; i < 50; ++i) device->SendFromOwnThread(std::to_string(i));
  ASSERT_TRUE(device->WaitSent());
  auto events = recorder().Events();
  ASSERT_EQ(events.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(events[i].message, std::to_string(i));
    if (i > 0) {
      // Each callback may begin only after the one before it has ended. Order alone would not show
      // this, since overlapping callbacks could still be recorded in sequence.
      EXPECT_GE(events[i].begin, events[i - 1].end);
    }
  }
  EXPECT_EQ(recorder().MaxConcurrent(), 1);
}

TEST_F(EventDelivery, TwoSendersOverlap) {
  // Added before BlockWhen and Clear, so that no event of the adding is held or counted.
  auto other = AddTestDevice(DeviceType::USBDevice, "B2");
  recorder().Clear();
  recorder().BlockWhen([](const sim::HostEvent&) { return true; });
  device->SendFromOwnThread("from A");
  other->SendFromOwnThread("from B");
  // Both callbacks are in the host at once.
  ASSERT_TRUE(recorder().WaitBlocked(2));
  recorder().Release();
  ASSERT_TRUE(device->WaitSent());
  ASSERT_TRUE(other->WaitSent());
  auto events = recorder().Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[0].thread, events[1].thread);
}

TEST_F(EventDelivery, NoThreadForTheEventMeansTheSenderRunsTheCallback) {
  recorder().Clear();
  // One refused thread: the event must not be lost, so the callback falls back to the sender's own
  // thread.
  sim::bench().faults().Fail("CreateThread", 1);
  device->SendEvent("kept", "A1", EventCode::Info, -1);
  auto events = recorder().Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "kept");
  EXPECT_EQ(events[0].thread, std::this_thread::get_id());
}

TEST_F(EventDelivery, MegabyteMessage) {
  // 1048576 digits and ".25" make a bare value of 1048579 characters, so the separator still has
  // to change at its very end.
  std::string big(1 << 20, '4');
  big += ".25";
  auto e = SendOne(big);
  ASSERT_EQ(e.message.size(), big.size());
  EXPECT_EQ(e.message.substr(e.message.size() - 3), ",25");
  std::string text(1 << 20, 'x');
  EXPECT_EQ(SendOne(text).message.size(), text.size());
}

// Unlike device events, an error of the interface is delivered on the thread that made the call,
// before the call returns.
TEST_F(EventDelivery, ApiErrorsRunOnTheCallingThread) {
  recorder().Clear();
  BSTR text = QX_toString(99);
  SysFreeString(text);
  auto events = recorder().Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, 16);
  EXPECT_EQ(events[0].message, "DeviceNumber don't exist");
  EXPECT_EQ(events[0].source, "");
  EXPECT_FALSE(events[0].sourceNull);
  EXPECT_EQ(events[0].sequenceNumber, -1);
  EXPECT_EQ(events[0].thread, std::this_thread::get_id());
}

// A plain TEST without the fixture, so nothing has started the library. With both callbacks null
// the two calls must simply return.
TEST(EventDeliveryBeforeInit, EventsAndErrorsAreDropped) {
  qx::SetHostCallback(nullptr);  // as at load, before any QX_init
  qx::SetApiCallback(nullptr);
  sim::recorder().Clear();
  qx::SendEventToHost("x", "", 0, -1);
  qx::ReportApiError("y");
  EXPECT_EQ(sim::recorder().Count(), 0u);
}

}  // namespace
