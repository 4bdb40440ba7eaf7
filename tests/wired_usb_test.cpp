// The instrument on an FTDI cable: its check dialogue, the identification of
// its reply, the lines it hands on afterwards and its 10 s watchdog.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/manager.h"
#include "support/fixtures.h"
#include "sim/user32/user32_bench.h"
#include "support/wired_bench.h"
#include "wired/usb_device.h"

namespace {

using qxtest::CodeAndText;
using qxtest::EventsFrom;
using qxtest::FindDevice;
using qxtest::PlugInstrument;
using qxtest::WaitMessages;
using sim::recorder;

class UsbInstrument : public qxtest::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    sim::bench().clock().SetScale(20);
  }
};

TEST_F(UsbInstrument, IdentificationReplies) {
  struct Case {
    std::string serial;
    std::optional<std::string> reply;  // nullopt: no answer to "id?"
    std::vector<CodeAndText> events;
    qx::DeviceState state;
    std::string info;
  };
  const std::string cable = " on USB Serial Converter (COM3)";
  const std::vector<Case> cases = {
      {"S1", "QX-ZU7\r", {{2, "S1 is a Quivex instrument with id ZU7"}}, qx::DeviceState::Ready,
       "ZU7" + cable},
      {"S2", "ID QX-ZU7\r", {{2, "S2 is a Quivex instrument with id ZU7"}}, qx::DeviceState::Ready,
       "ZU7" + cable},
      {"S3", "+12.345\r", {{2, "S3 is a Quivex instrument without id"}}, qx::DeviceState::Ready,
       "Quivex" + cable},
      {"S4", " 1.5 >\r", {{2, "S4 is a Quivex instrument without id"}}, qx::DeviceState::Ready,
       "Quivex" + cable},
      // Less its last character the reply still ends in CR: not a value.
      {"S5",
       "+12.345\r\n",
       {{0, "S5 is not a Quivex instrument with id +12.345"}, {0, "Device S5 isn't compatible!"}},
       qx::DeviceState::Open,
       cable},
      // The prefix must stand on the first line.
      {"S6",
       "abc\rQX12\r",
       {{0, "S6 is not a Quivex instrument with id abc\rQX12"}, {0, "Device S6 isn't compatible!"}},
       qx::DeviceState::Open,
       cable},
      {"S7",
       "hello\r",
       {{0, "S7 is not a Quivex instrument with id hello"}, {0, "Device S7 isn't compatible!"}},
       qx::DeviceState::Open,
       cable},
      {"S8", std::nullopt, {}, qx::DeviceState::Open, cable},
      // No terminator: the reply is never complete.
      {"S9", "QX-ZU7", {}, qx::DeviceState::Open, cable},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    auto instrument = PlugInstrument(c.serial, 3, c.reply);
    // The arrival's walk is over once the dialogue is.
    ASSERT_TRUE(sim::user32::WaitListenersIdle());
    const qx::DevicePtr device = FindDevice(c.serial);
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(qxtest::Eventually([&] { return device->GetState() == c.state; }));
    ASSERT_TRUE(recorder().WaitFor([&](const std::vector<sim::HostEvent>& all) {
      std::size_t n = 0;
      for (const auto& e : all) n += e.source == c.serial && (e.code == 0 || e.code == 2);
      return n >= c.events.size() + 2;  // "Found USB device", "USB device connected!"
    }));
    std::vector<CodeAndText> events;
    for (const auto& e : EventsFrom(c.serial)) {
      if (e.second != "Found USB device" && e.second != "USB device connected!") events.push_back(e);
    }
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(device->GetState(), c.state);
    EXPECT_EQ(device->GetDeviceInfo(), c.info);
    EXPECT_EQ(std::static_pointer_cast<qx::USBDevice>(device)->IsIdentified(),
              c.state == qx::DeviceState::Ready);
    // Gone before its watchdog, which then says nothing.
    qx::DeleteDevice(device);
    instrument.chip->Unplug();
    ASSERT_TRUE(sim::user32::WaitListenersIdle());
  }
  EXPECT_TRUE(recorder().Events(16).empty());
}

TEST_F(UsbInstrument, DialogueOnTheWire) {
  auto instrument = PlugInstrument("A1", 3);
  Start();
  const auto writes = instrument.chip->Writes();
  ASSERT_GE(writes.size(), 4u);
  std::vector<std::string> bytes;
  for (const auto& w : writes) bytes.push_back(w.bytes);
  EXPECT_EQ(bytes, (std::vector<std::string>{"?\r", "?\r", "?\r", "id?\r"}));
  EXPECT_GE(writes[1].tick - writes[0].tick, 100u);
  EXPECT_GE(writes[2].tick - writes[1].tick, 100u);
  EXPECT_GE(writes[3].tick - writes[2].tick, 600u);
  // The readings that answered "?" never reach the host.
  EXPECT_TRUE(qxtest::MessagesFrom("A1", 1).empty());
  EXPECT_EQ(instrument.peer->Stats().readingsSent, 3u);
}

TEST_F(UsbInstrument, LinesAfterIdentification) {
  struct Case {
    std::vector<std::string> blocks;  // each read in a cycle of its own
    std::vector<std::string> lines;   // as the host gets them (separator ",")
  };
  const std::vector<Case> cases = {
      {{"12.5\r13.0\r"}, {"12,5", "13,0"}},
      {{"12.5\r\n13.0\r\n"}, {"12,5", "13,0"}},
      {{"12.5\r", "\n13.0\r"}, {"12,5", "13,0"}},
      {{"12.", "3\r"}, {"12,3"}},
      {{"-0.5 >\r"}, {"-0,5 >"}},
      {{"1.0\t \r"}, {"1,0"}},
      {{"\r"}, {""}},
      {{"abc\r", "4.5"}, {"abc"}},
      {{"\r"}, {"4,5"}},
  };
  auto instrument = PlugInstrument("A1", 3);
  Start(1);
  const qx::DevicePtr device = FindDevice("A1");
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(device->GetState(), qx::DeviceState::Ready);
  std::uint64_t injected = instrument.chip->BytesRead();
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocks.front());
    for (const std::string& block : c.blocks) {
      instrument.chip->Inject(block);
      injected += block.size();
      ASSERT_TRUE(instrument.chip->WaitBytesRead(injected));
    }
    ASSERT_TRUE(WaitMessages("A1", 1, seen + c.lines.size()));
    const auto all = qxtest::MessagesFrom("A1", 1);
    EXPECT_EQ(std::vector<std::string>(all.begin() + seen, all.end()), c.lines);
    seen = all.size();
  }
}

TEST_F(UsbInstrument, HostTerminatorCutsRepliesAndAnEmptyOneKeepsTheTerminatorInForce) {
  auto instrument = PlugInstrument("A1", 3);
  Start(1);
  const qx::DevicePtr device = FindDevice("A1");
  ASSERT_NE(device, nullptr);
  ASSERT_TRUE(qxtest::SendCommandWithEnd(device, "x", "END"));
  instrument.chip->Inject("12.3END");
  ASSERT_TRUE(WaitMessages("A1", 1, 1));
  ASSERT_TRUE(qxtest::SendCommandWithEnd(device, "x", ""));
  instrument.chip->Inject("4.5END");
  ASSERT_TRUE(WaitMessages("A1", 1, 2));
  EXPECT_EQ(qxtest::MessagesFrom("A1", 1), (std::vector<std::string>{"12.3END", "4.5END"}));
}

TEST_F(UsbInstrument, EndlessReplyIsCappedAndRefused) {
  const std::string junk(100000, 'x');
  auto instrument = PlugInstrument("A1", 3, junk + "\r");
  qxtest::StdoutCapture out;
  Start();
  ASSERT_TRUE(WaitMessages("A1", 0, 4));
  const auto infos = qxtest::MessagesFrom("A1", 0);
  const std::string prefix = "A1 is not a Quivex instrument with id ";
  EXPECT_EQ(infos.at(2), prefix + std::string(qx::ReceivedText::kCapacity - 1, 'x'));
  EXPECT_EQ(infos.at(3), "Device A1 isn't compatible!");
  EXPECT_NE(out.Take().find("Receive buffer of A1 full: oldest bytes dropped"), std::string::npos);
}

struct WatchdogCase {
  const char* name;
  std::optional<std::string> reply;
  std::vector<CodeAndText> before;  // events of the dialogue
};

void PrintTo(const WatchdogCase& c, std::ostream* os) { *os << c.name; }

class UsbWatchdog : public UsbInstrument, public ::testing::WithParamInterface<WatchdogCase> {};

TEST_P(UsbWatchdog, RemovesTheInstrumentTenSecondsAfterTheDialogueBegan) {
  const WatchdogCase& c = GetParam();
  // Slow enough that the late bound below leaves the test's own threads
  // tens of real milliseconds to be scheduled.
  sim::bench().clock().SetScale(10);
  auto instrument = PlugInstrument("A1", 3, c.reply);
  std::atomic<std::uint32_t> firedAt{0};
  recorder().ReactTo([](const sim::HostEvent& e) { return e.code == 16; },
                     [&](const sim::HostEvent&) { firedAt = sim::bench().clock().Now(); });
  Start();
  // Refused or silent, it stays listed, Open, until the watchdog.
  ASSERT_TRUE(WaitMessages("A1", 0, 2 + c.before.size()));
  const qx::DevicePtr device = FindDevice("A1");
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->GetState(), qx::DeviceState::Open);

  ASSERT_TRUE(WaitMessages("A1", 16, 1));
  ASSERT_TRUE(qxtest::Eventually([] { return QX_getNumberDeviceConnected() == 0; }));
  std::vector<CodeAndText> expected = {{0, "Found USB device"}, {0, "USB device connected!"}};
  expected.insert(expected.end(), c.before.begin(), c.before.end());
  expected.push_back({16, "USB A1 dont communicate => disconnect it!"});
  expected.push_back({14, "Delete device"});
  auto events = EventsFrom("A1", true);
  events.erase(events.begin());  // the chip's dump
  EXPECT_EQ(events, expected);
  // The watchdog starts just before the first question and looks every
  // 100 ms: it fires at its first look at or after 10 s, and the report
  // reaches the host a moment later.
  const std::uint32_t dialogueBegan = instrument.chip->Writes().at(0).tick;
  EXPECT_GE(firedAt - dialogueBegan, 9900u);
  EXPECT_LE(firedAt - dialogueBegan, 10000u + 100u + 500u);
  EXPECT_TRUE(qxtest::Eventually([&] { return !instrument.chip->IsOpen(); }));
}

INSTANTIATE_TEST_SUITE_P(
    , UsbWatchdog,
    ::testing::Values(
        WatchdogCase{"Silent", std::nullopt, {}},
        WatchdogCase{"Refused",
                     std::string("hello\r"),
                     {{0, "A1 is not a Quivex instrument with id hello"},
                      {0, "Device A1 isn't compatible!"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbInstrument, DeletionDuringTheDialogueStopsItAndSilencesTheWatchdog) {
  // Slow enough for the deletion to land well inside the dialogue.
  sim::bench().clock().SetScale(10);
  auto instrument = PlugInstrument("A1", 3, std::nullopt);
  std::thread init([this] { Start(); });
  ASSERT_TRUE(instrument.chip->WaitWrittenContains("?\r"));
  const std::uint32_t began = sim::bench().clock().Now();
  const qx::DevicePtr device = FindDevice("A1");
  ASSERT_NE(device, nullptr);
  DeviceRef ref = qxtest::RefOf(device);
  QX_disconnect(&ref);
  init.join();
  ASSERT_TRUE(qxtest::WaitBenchTime(began, 11000));
  EXPECT_EQ(instrument.chip->Written().find("id?"), std::string::npos);
  EXPECT_TRUE(recorder().Events(16).empty());
  EXPECT_EQ(QX_getNumberDeviceConnected(), 0u);
  EXPECT_FALSE(instrument.chip->IsOpen());
}

// The instrument is deleted while its accepted reply is being reported,
// just before it would become Ready: the deletion is never undone.
TEST_F(UsbInstrument, DeletionWhileBecomingReadyIsNotUndone) {
  auto instrument = PlugInstrument("A1", 3);
  recorder().BlockWhen([](const sim::HostEvent& e) { return e.code == 2 && e.source == "A1"; });
  // The dialogue is over when the start returns; the reply is judged on the
  // receive thread, which is now held in the report.
  Start();
  ASSERT_TRUE(recorder().WaitBlocked(1));
  const qx::DevicePtr device = FindDevice("A1");
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(device->GetState(), qx::DeviceState::Open);
  // The deletion waits for the receive thread in its turn.
  std::thread deletion([device] { qx::DeleteDevice(device); });
  const bool deletedMeanwhile = qxtest::Eventually([&] {
    return device->GetState() == qx::DeviceState::Closed && QX_getNumberDeviceConnected() == 0;
  });
  recorder().Release();
  deletion.join();
  ASSERT_TRUE(deletedMeanwhile);
  EXPECT_EQ(device->GetState(), qx::DeviceState::Closed);
  EXPECT_EQ(QX_getNumberDeviceConnected(), 0u);
  EXPECT_FALSE(instrument.chip->IsOpen());
}

TEST_F(UsbInstrument, DeletionAfterTheDialogueSilencesTheWatchdog) {
  for (const char* how : {"disconnect", "quit"}) {
    SCOPED_TRACE(how);
    recorder().Clear();
    const std::string serial = std::string(how) == "disconnect" ? "A1" : "B2";
    auto instrument = PlugInstrument(serial, 3, std::nullopt);
    Start();
    const std::uint32_t dialogueEnded = sim::bench().clock().Now();
    const qx::DevicePtr device = FindDevice(serial);
    ASSERT_NE(device, nullptr);
    if (std::string(how) == "disconnect") {
      DeviceRef ref = qxtest::RefOf(device);
      QX_disconnect(&ref);
    } else {
      QX_quit();
    }
    ASSERT_TRUE(qxtest::WaitBenchTime(dialogueEnded, 11000));
    EXPECT_TRUE(recorder().Events(16).empty());
    EXPECT_EQ(sim::ftdi::OpenHandleCount(), 0u);
    QX_quit();
    instrument.chip->Unplug();
  }
}

TEST_F(UsbInstrument, CommandsAreLowerCasedAndEndedWithCr) {
  auto instrument = PlugInstrument("A1", 3);
  Start();
  const qx::DevicePtr device = FindDevice("A1");
  ASSERT_NE(device, nullptr);
  instrument.chip->ClearWritten();
  device->SendCmd("ID? Mes-Z", "\r", -1);
  EXPECT_EQ(instrument.chip->Written(), "id? mes-z\r");
  EXPECT_EQ(device->ToString(), "USBDevice number 0 on COM3 with serial number A1");
}

TEST(ExtractIdentification, TakesTheIdFromTheLastPrefixOfTheFirstLine) {
  struct Case {
    std::string reply;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"QX-ZU7", "ZU7"},  {"ID QX-ZU7", "ZU7"}, {"VN12\rjunk", "VN12"},
      {"abc\rQX12", std::nullopt}, {"", std::nullopt}, {"Q", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    std::string id = "unchanged";
    EXPECT_EQ(qx::ExtractIdentification(c.reply, id), c.id.has_value());
    EXPECT_EQ(id, c.id.value_or("unchanged"));
  }
}

}  // namespace
