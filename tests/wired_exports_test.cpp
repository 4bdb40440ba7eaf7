// The wired instruments through the exports, as a host sees them: start-up,
// readings, line settings, disconnection and an unplug in the middle of a
// stream.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/fixtures.h"
#include "support/wired_bench.h"

namespace {

using qxtest::Bstr;
using qxtest::FindDevice;
using qxtest::MessagesFrom;
using qxtest::PlugInstrument;
using qxtest::PlugModule;
using qxtest::RefOf;
using qxtest::WaitMessages;
using sim::recorder;
namespace ftdi = sim::ftdi;

// Drives the exported calls against three simulated FTDI chips that are plugged in before each
// test calls Start(), so start-up finds them already present. A1 identifies itself with an id, B2
// answers the id question with a bare value, and T1 is a module that needs no identification. The
// tests act through the exports and then check both sides: the events the recorder collected for
// the host, and the state of each chip.
class WiredExports : public qxtest::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // Slow enough for each instrument's reply to land inside its dialogue.
    sim::bench().clock().SetScale(4);
    a1 = PlugInstrument("A1", 3, std::string("QX-ZU7\r"));
    b2 = PlugInstrument("B2", 4, std::string("+12.345\r"));
    // B2 has two separate answers: "+12.345" to the id question, set when it is plugged, and
    // "-0.5" to each later "?".
    b2.peer->SetReadings(sim::FixedReading("-0.5"));
    t1 = PlugModule("T1", 5);
  }

  qxtest::WiredInstrument a1;
  qxtest::WiredInstrument b2;
  qxtest::WiredModule t1;
};

TEST_F(WiredExports, InitGivesEachDeviceItsEventsInOrder) {
  Start();
  std::vector<std::tuple<int, std::string, std::string>> events;
  for (const auto& e : recorder().Events()) {
    // The text of a chip's dump is replaced by a placeholder, so the rest of the sequence can
    // still be compared exactly.
    const bool dump = e.code == 14 && e.message.rfind("Dev ", 0) == 0;
    events.emplace_back(e.code, e.source, dump ? "<dump>" : e.message);
  }
  const std::vector<std::tuple<int, std::string, std::string>> expected = {
      {14, "", "Start => Init"},
      {14, "", "Start => Thread: listenOnUsb"},
      {14, "", "CreateWindow"},
      {14, "", "Get all event message"},
      {14, "", "Start => FindAlreadyConnectedDevice!"},
      // The three chips' USB device nodes, whose names are no port's.
      {14, "", "Start => checkDeviceNameAndConnect!"},
      {14, "", "Start => checkDeviceNameAndConnect!"},
      {14, "", "Start => checkDeviceNameAndConnect!"},
      {14, "", "End => FindAlreadyConnectedDevice!"},
      {14, "A1", "<dump>"},
      {0, "A1", "Found USB device"},
      {0, "A1", "USB device connected!"},
      {2, "A1", "A1 is a Quivex instrument with id ZU7"},
      {14, "B2", "<dump>"},
      {0, "B2", "Found USB device"},
      {0, "B2", "USB device connected!"},
      {2, "B2", "B2 is a Quivex instrument without id"},
      {14, "T1", "<dump>"},
      {0, "T1", "Found USB device"},
      {0, "T1", "TQ-LD device connected!"},
      {2, "T1", "T1 is a TQLD module."},
      {13, "", "End_Init"},
      {14, "", "End => Init"},
  };
  // Comparing the whole list also catches an extra, missing or reordered event. The devices must
  // come one after another, each finished before the next begins.
  EXPECT_EQ(events, expected);

  ASSERT_EQ(QX_getNumberDeviceConnected(), 3u);
  // Device number, device type, identifier and description. B2 gave no id, so "Quivex" stands
  // where A1 shows "ZU7".
  const std::vector<std::tuple<uint32_t, uint32_t, std::string, std::string>> listed = {
      {0, 0, "A1", "ZU7 on USB Serial Converter (COM3)"},
      {1, 0, "B2", "Quivex on USB Serial Converter (COM4)"},
      {2, 3, "T1", "TQLD on COM5"},
  };
  for (uint32_t i = 0; i < 3; ++i) {
    DeviceInfo info{};
    QX_getDeviceInfo(i, &info);
    Bstr identifier = Bstr::Adopt(info.identifier);
    Bstr description = Bstr::Adopt(info.description);
    EXPECT_EQ(std::make_tuple(info.deviceNumber, info.deviceType, identifier.narrow(),
                              description.narrow()),
              listed[i]);
  }
}

TEST_F(WiredExports, ReadingsArriveWithTheChosenSeparator) {
  // The argument 1 selects the comma as decimal separator: the instrument's "12.345" reaches the
  // host as "12,345".
  Start(1);
  ASSERT_TRUE(qxtest::SendCommand(FindDevice("A1"), "?"));
  ASSERT_TRUE(qxtest::SendCommand(FindDevice("B2"), "?"));
  ASSERT_TRUE(qxtest::SendCommand(FindDevice("T1"), "Mes?"));
  ASSERT_TRUE(WaitMessages("A1", 1, 1));
  ASSERT_TRUE(WaitMessages("B2", 1, 1));
  ASSERT_TRUE(WaitMessages("T1", 1, 1));
  EXPECT_EQ(MessagesFrom("A1", 1), std::vector<std::string>{"12,345"});
  EXPECT_EQ(MessagesFrom("B2", 1), std::vector<std::string>{"-0,5"});
  EXPECT_EQ(MessagesFrom("T1", 1), std::vector<std::string>{"12,3"});

  // Drops the dialogue and the "?" sent so far, so that the comparison below sees this command
  // alone.
  a1.chip->ClearWritten();
  ASSERT_TRUE(qxtest::SendCommand(FindDevice("A1"), "ID?"));
  EXPECT_EQ(a1.chip->Written(), "id?\r");
  ASSERT_TRUE(WaitMessages("A1", 1, 2));
  // Once identified, an instrument's id reply is an ordinary message: it is passed on whole,
  // prefix included, with just the CR removed.
  EXPECT_EQ(MessagesFrom("A1", 1).back(), "QX-ZU7");
}

TEST_F(WiredExports, ChangeParamCommunicationAndDisconnect) {
  Start();
  for (const char* serial : {"A1", "T1"}) {
    SCOPED_TRACE(serial);
    DeviceRef ref = RefOf(FindDevice(serial));
    // Parity and stop bits are both 0 here; their order is covered by
    // ParityAndStopBitsReachTheDriverInItsArgumentOrder in wired_ftdi_test.cpp.
    EXPECT_TRUE(QX_changeParamCommunication(&ref, 9600, 8, 0, 0));
    const ftdi::LineSettings s = ftdi::Find(serial)->Settings();
    EXPECT_EQ(std::make_tuple(s.baudRate, s.wordLength, s.stopBits, s.parity),
              std::make_tuple(std::optional<ULONG>(9600), std::optional<UCHAR>(8),
                              std::optional<UCHAR>(0), std::optional<UCHAR>(0)));
  }
  // Makes one call fail, so the export must return false and report the error under the device's
  // serial number.
  a1.chip->Fail("FT_SetBaudRate", 1);
  DeviceRef a1Ref = RefOf(FindDevice("A1"));
  EXPECT_FALSE(QX_changeParamCommunication(&a1Ref, 19200, 8, 0, 0));
  EXPECT_EQ(MessagesFrom("A1", 16), std::vector<std::string>{"Error BaudRate"});

  // Removes the start-up events, so that B2's list holds only what the disconnection causes.
  recorder().Clear();
  DeviceRef b2Ref = RefOf(FindDevice("B2"));
  QX_disconnect(&b2Ref);
  EXPECT_EQ(qxtest::EventsFrom("B2", true),
            (std::vector<qxtest::CodeAndText>{{14, "Delete device"}}));
  EXPECT_EQ(QX_getNumberDeviceConnected(), 2u);
  EXPECT_EQ(FindDevice("B2"), nullptr);
  EXPECT_FALSE(b2.chip->IsOpen());
  // The others go on.
  ASSERT_TRUE(qxtest::SendCommand(FindDevice("A1"), "?"));
  ASSERT_TRUE(WaitMessages("A1", 1, 1));
  // b2Ref now names a device that is no longer listed, and sending through it must be refused.
  EXPECT_FALSE(QX_sendCmd(Bstr(std::string("?")).get(), &b2Ref, -1));
}

TEST_F(WiredExports, DisconnectWhileReadingsStreamIn) {
  sim::bench().clock().SetScale(20);
  Start();
  for (const auto* cable : {&a1, &b2}) cable->peer->StartStreaming(1);
  // Twenty messages from each instrument show that both receive threads are busy before the
  // disconnections begin.
  ASSERT_TRUE(WaitMessages("A1", 1, 20));
  ASSERT_TRUE(WaitMessages("B2", 1, 20));
  for (const char* serial : {"A1", "B2"}) {
    DeviceRef ref = RefOf(FindDevice(serial));
    QX_disconnect(&ref);
  }
  // Checked at once, without polling: the chip must already be closed when QX_disconnect returns.
  EXPECT_FALSE(a1.chip->IsOpen());
  EXPECT_FALSE(b2.chip->IsOpen());
  EXPECT_EQ(QX_getNumberDeviceConnected(), 1u);
  // Closing in the middle of a stream must not be reported to the host as a read error.
  EXPECT_TRUE(recorder().Events(16).empty());
}

TEST_F(WiredExports, UnplugMidStreamNeitherCrashesNorHangsQuit) {
  sim::bench().clock().SetScale(20);
  Start();
  a1.peer->StartStreaming(1);
  ASSERT_TRUE(WaitMessages("A1", 1, 20));
  // A host keeps writing while the cable goes.
  std::atomic<bool> writing{true};
  std::thread host([&] {
    // The shared pointer keeps the device object alive for this thread, whatever happens to the
    // device list meanwhile.
    const qx::DevicePtr device = FindDevice("A1");
    while (writing) qxtest::SendCommand(device, "?");
  });
  a1.chip->Unplug();
  ASSERT_TRUE(WaitMessages("A1", 16, 1));  // the writes now fail
  writing = false;
  host.join();

  // Quit runs on a thread of its own so that the test can put a limit on it. The 20 seconds are
  // real time, not the scaled bench clock.
  auto quit = std::async(std::launch::async, [] { QX_quit(); });
  ASSERT_EQ(quit.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(QX_getNumberDeviceConnected(), 0u);
  // The handle of the unplugged chip must be released too, not just those of the two still
  // attached.
  EXPECT_EQ(ftdi::OpenHandleCount(), 0u);
}

}  // namespace
