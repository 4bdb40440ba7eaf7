// The rotary-table encoder on its virtual COM port: found by its friendly
// name at start-up, asked "v" then "r", made known by its id, and every line
// it sends after that a reading, in order, however the encoder cuts or joins
// its blocks; its commands, write failures, close and unplug.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/events.h"
#include "core/manager.h"
#include "core/port_discovery.h"
#include "core/threads.h"
#include "platform/serial.h"
#include "sim/bench.h"
#include "sim/com/com_bench.h"
#include "sim/kernel_objects.h"
#include "sim/pnp/pnp_bench.h"
#include "sim/rotary/rotary_encoder.h"
#include "support/fixtures.h"
#include "support/wired_bench.h"
#include "wired/rotary_table_kvd.h"

namespace com = sim::com;
namespace pnp = sim::pnp;
namespace rotary = sim::rotary;
using qxtest::Eventually;
using qxtest::StdoutCapture;

namespace {

// Drives the rotary-table device against a simulated COM port, either with a simulated encoder at
// the far end or with the test itself answering as the encoder. Discovery opens the port and lists
// the device, which writes "v", takes the version, writes "r", takes the id, and then reports each
// finished line to the host under that id. The tests inject blocks, faults and held writes on the
// port and read back the recorder's events, the port's call log and captured standard output. They
// share one bench and one recorder, so whatever a test lists has to be gone before the bench is
// reset. Time runs on the bench clock, mostly twenty times faster than real time.
constexpr const char* kFriendly = "STMicroelectronics Virtual COM Port (COM12)";
constexpr const char* kInstance = "USB\\VID_0483&PID_5740\\KVD0042";

// Tests either go through the library's start or call Connect directly; node_ keeps the plugged
// node for the length of a test.
class RotaryTable : public qxtest::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // Several tests connect a table without starting the library, so the callback is set here and
    // not left to a start.
    qx::SetHostCallback(&sim::HostRecorder::Callback);
    sim::bench().clock().SetScale(20);
  }
  void TearDown() override {
    // Whatever the test left listed goes, and with it every thread and port.
    QX_quit();
    // These counts are read after the quit, so they cover what the device itself opened: a port
    // handle left behind, or an event closed while an operation still used it, fails the test that
    // caused it.
    EXPECT_EQ(com::OpenHandleCount(), 0u);
    EXPECT_EQ(sim::EventsClosedUnderPendingIo(), 0u);
    // Threads may still be on their way out when the quit returns, so the count is polled down to
    // zero.
    EXPECT_TRUE(Eventually([] { return qx::LiveThreadCount() == 0; }));
    LibraryTest::TearDown();
  }

  // A clean bench and recorder for the next case of a table, on the same
  // scaled clock.
  static void Fresh() {
    // The quit comes before the reset, so that devices let go of their ports while the simulated
    // ports still exist.
    QX_quit();
    sim::bench().Reset();
    sim::recorder().Clear();
    sim::bench().clock().SetScale(20);
  }

  // A rotary table's node and port with nothing at the far end: the test
  // answers for the encoder.
  std::shared_ptr<com::Port> PlugBarePort() {
    pnp::NodeConfig config;
    config.instanceId = kInstance;
    // Widens the ASCII name one char at a time; the end pointer comes from strlen, so the closing
    // zero is not part of the name.
    config.friendlyName = std::u16string(kFriendly, kFriendly + std::strlen(kFriendly));
    config.comPort = "COM12";
    node_ = pnp::Plug(config);
    return node_->ComPort();
  }

  // Discovery as the walk does it for the table's node.
  static std::shared_ptr<qx::RotaryTableKVD> Connect() {
    qx::ConnectIfKnownPort(kFriendly, kInstance);
    for (const auto& device : qx::GetDeviceList()) {
      // The type check is what makes the static cast below valid. The first table in the list is
      // returned, or null when discovery made none.
      if (device->GetDeviceType() == qx::DeviceType::RotaryTableKVD) {
        return std::static_pointer_cast<qx::RotaryTableKVD>(device);
      }
    }
    return nullptr;
  }

  // A table on a bare port taken through "v" and "r" by the test.
  std::shared_ptr<qx::RotaryTableKVD> ConnectAnswered(std::shared_ptr<com::Port>& port) {
    port = PlugBarePort();
    auto table = Connect();
    // Checks with EXPECT and returns null by hand, because the ASSERT macros cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(table);
    if (!table) return nullptr;
    // The predicate sees everything written so far, so the second request shows as "vr" and not as
    // "r". Each answer waits for its request: a block sent before "r" would count as part of the
    // version's.
    EXPECT_TRUE(port->WaitWritten([](const std::string& w) { return w == "v"; }));
    port->Inject("KVD 1.2\r");
    EXPECT_TRUE(port->WaitWritten([](const std::string& w) { return w == "vr"; }));
    port->Inject("ENC0042\r");
    EXPECT_TRUE(sim::recorder().WaitForEvent(2, "Found rotarytable encoder"));
    return table;
  }

  // Code 1 marks a reading, and its source is the id and not the port name, so this list stays
  // empty until the id is known.
  static std::vector<std::string> Readings() { return qxtest::MessagesFrom("ENC0042", 1); }

  // Waits for at least this many readings; a test that needs an exact list compares it afterwards.
  static bool WaitReadings(std::size_t count) { return qxtest::WaitMessages("ENC0042", 1, count); }

  std::shared_ptr<pnp::Node> node_;
};

// ---------------------------------------------------------------- start-up

TEST_F(RotaryTable, FoundAtStartUpItIsAskedVersionThenIdAndStreamsReadingsToTheHost) {
  rotary::RotaryTableConfig config;
  config.encoder.intervalMs = 50;
  rotary::RotaryTable bench = rotary::Plug(config);
  // Capture begins before Start, because the port messages checked below are printed during
  // discovery.
  StdoutCapture out;
  Start();
  ASSERT_TRUE(sim::recorder().WaitForEvent(13, "End_Init"));
  ASSERT_TRUE(WaitReadings(4));
  const std::string printed = out.Take();

  // Just the first two letters are compared, since the order of the opening requests is what
  // matters here.
  EXPECT_EQ(bench.encoder->Letters().substr(0, 2), "vr");
  const auto events = qxtest::EventsFrom("ENC0042");
  // One "found" event and the four awaited readings make five; more may have come since, as the
  // encoder goes on streaming.
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events[0], (qxtest::CodeAndText{2, "Found rotarytable encoder"}));
  const std::vector<std::string> readings = Readings();
  // Takes the first four of a list that is still growing, so later readings cannot upset the
  // comparison.
  EXPECT_EQ(std::vector<std::string>(readings.begin(), readings.begin() + 4),
            (std::vector<std::string>{"0.000", "45.000", "90.000", "135.000"}));

  std::vector<std::string> traces;
  for (const auto& e : sim::recorder().Events(14)) traces.push_back(e.message);
  // Gives the position of a trace, or the list's size when it is absent. Once the last trace is
  // known to be present, the chain of comparisons also proves the earlier ones present, as an
  // absent one would get the size and fail.
  auto at = [&](const std::string& text) { return std::find(traces.begin(), traces.end(), text) - traces.begin(); };
  ASSERT_LT(at("Found new rotary table encoder"), static_cast<long>(traces.size()));
  EXPECT_LT(at("Found device with name: " + std::string(kFriendly)), at("Creating port successfull!"));
  EXPECT_LT(at("Creating port successfull!"), at("Rotary Table added!"));
  EXPECT_LT(at("Rotary Table added!"), at("Found new rotary table encoder"));
  EXPECT_NE(printed.find("Try Open donglePort \\\\.\\COM12\nPortOpen OK!\n"), std::string::npos);
  EXPECT_NE(printed.find("Save OK!\n"), std::string::npos);

  const com::PortSettings settings = bench.port->Settings();
  ASSERT_TRUE(settings.dcb && settings.timeouts);
  EXPECT_EQ(settings.dcb->BaudRate, 9600u);
  EXPECT_EQ(settings.dcb->ByteSize, 8);
  EXPECT_EQ(settings.dcb->Parity, NOPARITY);
  EXPECT_EQ(settings.dcb->StopBits, ONESTOPBIT);
  // With all timeouts zero the driver sets no time limit on reads or writes; the waiting is
  // bounded by the reader's own timed wait.
  const COMMTIMEOUTS zero{};
  EXPECT_EQ(std::memcmp(&*settings.timeouts, &zero, sizeof zero), 0);

  ASSERT_EQ(QX_getNumberDeviceConnected(), 1u);
  DeviceInfo info{};
  QX_getDeviceInfo(0, &info);
  EXPECT_EQ(info.deviceType, 6u);
  EXPECT_EQ(sim::Narrow(info.identifier), "ENC0042");
  EXPECT_EQ(sim::Narrow(info.description), "Rotary table (ENC0042) on port (COM12)");
  SysFreeString(info.identifier);
  SysFreeString(info.description);
  qxtest::Bstr text = qxtest::Bstr::Adopt(QX_toString(info.deviceNumber));
  EXPECT_EQ(text.narrow(), "Rotary table N\xB0 0 on COM12 with serial number ENC0042");
  // Index 14 follows the fourteen characters of "Rotary table N". The byte 0xB0 is negative as a
  // signed char, so widening extends its sign and gives 0xFFB0 instead of 0x00B0.
  EXPECT_EQ(text.get()[14], 0xFFB0) << "the degree sign widens as every byte does";
}

TEST_F(RotaryTable, BeforeItsIdIsKnownTheTableHasNoIdentifier) {
  rotary::RotaryTableConfig config;
  rotary::RotaryTable bench = rotary::Plug(config);
  // The encoder still answers "v", so the table gets as far as asking "r" and then stays without
  // an id.
  bench.encoder->SetAnswersId(false);
  const auto table = Connect();
  ASSERT_TRUE(table);
  ASSERT_TRUE(bench.encoder->WaitLetters(2));
  EXPECT_EQ(bench.encoder->Letters(), "vr");
  // Both letters may have been received before the version is stored for readers, hence the
  // polling.
  ASSERT_TRUE(Eventually([&] { return table->GetEncoderVersion() == "KVD 1.2"; }));
  EXPECT_EQ(table->GetIdentifier(), "");
  EXPECT_EQ(table->GetDeviceInfo(), "Rotary table () on port (COM12)");
  EXPECT_EQ(table->GetState(), qx::DeviceState::Ready) << "no watchdog removes a silent encoder";
  EXPECT_TRUE(sim::recorder().Events(2).empty());
}

TEST_F(RotaryTable, UnpluggedBeforeItsIdTheTableStaysQuietAndGoesCleanly) {
  rotary::RotaryTable bench = rotary::Plug();
  // Here even "v" gets no answer, so one letter is all there is to wait for.
  bench.encoder->SetSilent(true);
  const auto table = Connect();
  ASSERT_TRUE(table);
  ASSERT_TRUE(bench.encoder->WaitLetters(1));
  bench.port->Unplug();
  // Its reader ends with the port; the device waits for its deletion.
  ASSERT_TRUE(Eventually([&] { return bench.port->PendingOperations() == 0; }));
  EXPECT_EQ(table->GetIdentifier(), "");
  DeviceRef ref = qxtest::RefOf(table);
  // The device is still listed, so the export finds it and returns true although the port is gone.
  EXPECT_TRUE(QX_sendCmd(qxtest::Bstr(std::string("v")).get(), &ref, -1));
  QX_disconnect(&ref);
  EXPECT_TRUE(qx::GetDeviceList().empty());
  // The test's own pointer keeps the object alive after it has left the list, so its state can
  // still be read.
  EXPECT_EQ(table->GetState(), qx::DeviceState::Closed);
  EXPECT_TRUE(sim::recorder().Events(2).empty());
  EXPECT_TRUE(sim::recorder().Events(16).empty()) << "the class reports no error to the host";
}

// ---------------------------------------------------------------- lines

TEST_F(RotaryTable, EveryCompleteLineIsHandedOnInOrderWhateverTheBlocks) {
  struct Case {
    const char* name;
    std::vector<std::string> blocks;
    std::vector<std::string> readings;
  };
  // In the first case "13" is held back at the end of the first block and joined with ".0" from
  // the second. In the last, everything after the NUL in that block is dropped, so "junk" is no
  // reading, yet "6.0" in the next block is. The explicit length 10 keeps the NUL inside the
  // string.
  const std::vector<Case> cases = {
      {"split across blocks", {"12.5\r13", ".0\r"}, {"12.5", "13.0"}},
      {"two readings in one block", {"1.0\r2.0\r"}, {"1.0", "2.0"}},
      {"CR LF lines", {"1.0\r\n2.0\r\n", "3.0\r"}, {"1.0", "2.0", "3.0"}},
      {"an LF in the next block", {"1.0\r", "\n2.0\r"}, {"1.0", "2.0"}},
      {"trailing blanks", {"4.5 \t\r"}, {"4.5"}},
      {"a NUL ends the block's text", {std::string("5.0\r\0junk\r", 10), "6.0\r"}, {"5.0", "6.0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    std::shared_ptr<com::Port> port;
    auto table = ConnectAnswered(port);
    ASSERT_TRUE(table);
    for (const auto& block : c.blocks) {
      port->Inject(block);
      // Waiting for the port to drain keeps the blocks apart; injected back to back they could be
      // read as one.
      ASSERT_TRUE(port->WaitDrained());
    }
    ASSERT_TRUE(WaitReadings(c.readings.size()));
    EXPECT_EQ(Readings(), c.readings);
    QX_quit();
  }
}

TEST_F(RotaryTable, TheVersionBlockGivesOnlyTheVersionAndTheIdBlockMayCarryReadings) {
  std::shared_ptr<com::Port> port = PlugBarePort();
  auto table = Connect();
  ASSERT_TRUE(table);
  ASSERT_TRUE(port->WaitWritten([](const std::string& w) { return w == "v"; }));
  // Sent before "r" was asked: not the id.
  port->Inject("KVD 1.2\rstale\r");
  ASSERT_TRUE(port->WaitWritten([](const std::string& w) { return w == "vr"; }));
  // One block with two lines: the first becomes the id and the second is a reading, reported under
  // that id and after the "found" event.
  port->Inject("ENC0042\r7.5\r");
  ASSERT_TRUE(WaitReadings(1));
  EXPECT_EQ(table->GetEncoderVersion(), "KVD 1.2");
  EXPECT_EQ(qxtest::EventsFrom("ENC0042"),
            (std::vector<qxtest::CodeAndText>{{2, "Found rotarytable encoder"}, {1, "7.5"}}));
  // "stale" came with the version, so it must not have been used as the id and then as the source
  // of an event.
  EXPECT_TRUE(qxtest::EventsFrom("stale").empty());
}

TEST_F(RotaryTable, AShapedEncoderStillGivesEveryReadingOnce) {
  struct Case {
    const char* name;
    // Before the table is found, and once its id is known.
    std::function<void(rotary::RotaryEncoder&)> before;
    std::function<void(rotary::RotaryEncoder&)> after;
  };
  const auto none = [](rotary::RotaryEncoder&) {};
  // Chunking and delay are set before discovery, so they also act on the version and id answers;
  // merging starts with the readings.
  const std::vector<Case> cases = {
      {"merged in pairs", none, [](rotary::RotaryEncoder& e) { e.SetMerge(2); }},
      {"split into small chunks", [](rotary::RotaryEncoder& e) { e.SetChunking({1, 2, 1}, 5); }, none},
      {"late answers", [](rotary::RotaryEncoder& e) { e.SetDelay(300); }, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    rotary::RotaryTableConfig config;
    // A zero interval leaves the encoder without a stream of its own, so the eight readings
    // started below are all there are.
    config.encoder.intervalMs = 0;
    rotary::RotaryTable bench = rotary::Plug(config);
    c.before(*bench.encoder);
    ASSERT_TRUE(Connect());
    ASSERT_TRUE(sim::recorder().WaitForEvent(2, "Found rotarytable encoder"));
    c.after(*bench.encoder);
    bench.encoder->StartStreaming(40, 8);
    ASSERT_TRUE(WaitReadings(8));
    // The values start again after four, so eight readings are two rounds. A reading lost, doubled
    // or swapped would change the list.
    const std::vector<std::string> sent = {"0.000", "45.000", "90.000", "135.000",
                                           "0.000", "45.000", "90.000", "135.000"};
    EXPECT_EQ(Readings(), sent);
    QX_quit();
  }
}

TEST_F(RotaryTable, AfterGarbledReadingsTheLinesResumeAtTheNextCr) {
  rotary::RotaryTableConfig config;
  config.encoder.intervalMs = 0;
  rotary::RotaryTable bench = rotary::Plug(config);
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(sim::recorder().WaitForEvent(2, "Found rotarytable encoder"));
  // The garbler has a fixed seed, so every run damages the same bytes.
  bench.encoder->SetTransform(sim::Garbler(0.3, 3));
  bench.encoder->StartStreaming(20, 20);
  // Readings are still being garbled until the stream ends; taking the transform away earlier
  // would mix clean lines into the damaged part.
  ASSERT_TRUE(Eventually([&] { return !bench.encoder->Streaming(); }));
  bench.encoder->SetTransform(nullptr);
  // Closes whatever damaged rest is still held, so that the next "0.000" starts a line of its own.
  bench.encoder->Push("\r");
  bench.encoder->StartStreaming(20, 2);
  ASSERT_TRUE(Eventually([&] {
    const auto readings = Readings();
    return readings.size() >= 2 && readings.back() == "45.000";
  }));
  const auto readings = Readings();
  // Just the last two are judged, since the damaged part yields an unknown number of lines before
  // them.
  EXPECT_EQ(readings[readings.size() - 2], "0.000");
  EXPECT_EQ(bench.port->Queued(), 0u);
}

TEST_F(RotaryTable, TwoSecondsOfSilenceDoNotEndTheReader) {
  std::shared_ptr<com::Port> port;
  auto table = ConnectAnswered(port);
  ASSERT_TRUE(table);
  {
    StdoutCapture out;
    // Without a CR this is no reading yet: the text is held and a note goes to standard output,
    // which is captured for this block alone.
    port->Inject("8.");
    ASSERT_TRUE(port->WaitDrained());
    // One pending operation means that the reader has taken the text and is back in its wait.
    ASSERT_TRUE(Eventually([&] { return port->PendingOperations() == 1; }));
    EXPECT_NE(out.Take().find("String w/o C R: 8. From ENC0042\n"), std::string::npos);
  }
  // 2500 ms of bench time outlasts the reader's 2000 ms wait, so at least one timeout passes with
  // "8." still held.
  ASSERT_TRUE(qxtest::WaitBenchTime(sim::bench().clock().Now(), 2500));
  port->Inject("25\r");
  ASSERT_TRUE(WaitReadings(1));
  // The held "8." and the late "25" form one reading, so the timeout threw nothing away.
  EXPECT_EQ(Readings(), std::vector<std::string>{"8.25"});
  // The wait outlived its time-outs: never issued twice.
  for (const auto& call : port->CallRecords()) EXPECT_NE(call.error, ERROR_INVALID_PARAMETER) << call.name;
}

// ---------------------------------------------------------------- commands

TEST_F(RotaryTable, CommandsGoOutLowerCasedWithNoTerminator) {
  std::shared_ptr<com::Port> port;
  auto table = ConnectAnswered(port);
  ASSERT_TRUE(table);
  // Removes the opening "vr" from the record, leaving just the host's commands.
  port->ClearWritten();
  ASSERT_TRUE(qxtest::SendCommand(table, "R"));
  // The new end of frame is not written either: "R" and "Zero1" arrive as "rzero1", with nothing
  // between or after them.
  ASSERT_TRUE(qxtest::SendCommandWithEnd(table, "Zero1", "\n"));
  EXPECT_EQ(port->Written(), "rzero1");
  // The end of frame the host gave is the terminator from now on.
  port->Inject("1.5\r2.5\n");
  ASSERT_TRUE(WaitReadings(1));
  // With LF as the terminator the CR is ordinary text, so both values come as one reading.
  EXPECT_EQ(Readings(), std::vector<std::string>{"1.5\r2.5"});
}

TEST_F(RotaryTable, AFailedWriteIsWrittenOnStandardOutputOnly) {
  struct Case {
    const char* name;
    std::function<void(com::Port&)> arm;
    std::function<void(com::Port&)> finish;  // once the write is pending
    std::string line;
  };
  const std::vector<Case> cases = {
      {"refused at once", [](com::Port& p) { p.Fail("WriteFile", 1); }, nullptr, "Error when sending data"},
      {"pending, then failed", [](com::Port& p) { p.HoldWrites(true); },
       [](com::Port& p) { p.FailHeldWrites(); }, "Error when sending data (WAIT_OBJECT)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    std::shared_ptr<com::Port> port;
    auto table = ConnectAnswered(port);
    ASSERT_TRUE(table);
    // The reader's wait is counted first, so that a second pending operation below can be nothing
    // but the write.
    ASSERT_TRUE(Eventually([&] { return port->PendingOperations() == 1; }));
    StdoutCapture out;
    c.arm(*port);
    // A held write keeps its caller waiting, so the command is sent from a second thread while
    // this one makes it fail.
    std::thread host([&] { qxtest::SendCommand(table, "z"); });
    if (c.finish) {
      ASSERT_TRUE(Eventually([&] { return port->PendingOperations() == 2; }));
      c.finish(*port);
    }
    // The thread is joined before the output is taken, so that the second line of the message is
    // in it.
    host.join();
    const std::string printed = out.Take();
    EXPECT_NE(printed.find(c.line + "\nProblem when sending command on rotary table ENC0042!\n\n"),
              std::string::npos)
        << printed;
    // The reader's wait remains; a count of 2 would mean that the failed write was abandoned while
    // still pending.
    EXPECT_EQ(port->PendingOperations(), 1u) << "nothing of the write is left under way";
    EXPECT_TRUE(sim::recorder().Events(16).empty());
    EXPECT_EQ(table->GetState(), qx::DeviceState::Ready);
    QX_quit();
  }
}

TEST_F(RotaryTable, ChangingTheLineIsAcceptedAndChangesNothing) {
  std::shared_ptr<com::Port> port;
  auto table = ConnectAnswered(port);
  ASSERT_TRUE(table);
  const DCB before = *port->Settings().dcb;
  DeviceRef ref = qxtest::RefOf(table);
  // The export reports success although these values are not applied: the settings stay byte for
  // byte as the open left them.
  EXPECT_TRUE(QX_changeParamCommunication(&ref, 1, 2, 3, 4));
  const DCB after = *port->Settings().dcb;
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
  EXPECT_EQ(port->CountCalls("SetCommState"), 1u) << "only the open set the line";
}

// ---------------------------------------------------------------- closing

TEST_F(RotaryTable, DisconnectWithTheReaderWaitingReturnsAtOnce) {
  std::shared_ptr<com::Port> port;
  auto table = ConnectAnswered(port);
  ASSERT_TRUE(table);
  // The reader must already be in its wait, or a quick disconnect would prove nothing about waking
  // it.
  ASSERT_TRUE(Eventually([&] { return port->PendingOperations() == 1; }));
  DeviceRef ref = qxtest::RefOf(table);
  // At real speed, so that a loaded machine's delays stay well inside the
  // margin.
  sim::bench().clock().SetScale(1);
  const std::uint32_t before = sim::bench().clock().Now();
  QX_disconnect(&ref);
  // Well inside the reader's 2000 ms wait.
  EXPECT_LT(sim::bench().clock().Now() - before, 1000u);
  EXPECT_EQ(table->GetState(), qx::DeviceState::Closed);
  EXPECT_FALSE(port->IsOpen());
  EXPECT_EQ(port->PendingOperations(), 0u);
  EXPECT_EQ(sim::EventsClosedUnderPendingIo(), 0u);
  const auto calls = port->Calls();
  const auto mask = std::find(calls.rbegin(), calls.rend(), "SetCommMask");
  ASSERT_NE(mask, calls.rend()) << "the reader is woken by clearing the mask";
}

TEST_F(RotaryTable, TheHostMayDisconnectItFromInsideAReading) {
  std::shared_ptr<com::Port> port;
  auto table = ConnectAnswered(port);
  ASSERT_TRUE(table);
  const DeviceRef ref = qxtest::RefOf(table);
  // The reaction runs on the table's own receive thread, so the disconnect asks for the deletion
  // of a device whose thread is still inside the callback.
  sim::recorder().ReactTo([](const sim::HostEvent& e) { return e.code == 1; },
                          [ref](const sim::HostEvent&) {
                            DeviceRef copy = ref;
                            QX_disconnect(&copy);
                          });
  port->Inject("1.0\r2.0\r");
  ASSERT_TRUE(Eventually([] { return qx::GetDeviceList().empty(); }));
  EXPECT_TRUE(Eventually([&] { return !port->IsOpen(); }));
  // The second reading may or may not be reported before the device goes, so the first alone is
  // checked.
  EXPECT_EQ(Readings().front(), "1.0");
}

TEST_F(RotaryTable, AConstructorThatCannotStartItsThreadLeavesThePortFree) {
  std::shared_ptr<com::Port> port = PlugBarePort();
  // The next thread after the port is set up is the device's reader.
  sim::recorder().ReactTo(
      [](const sim::HostEvent& e) { return e.message == "Creating port successfull!"; },
      [](const sim::HostEvent&) { sim::bench().faults().Fail("CreateThread", 1, ERROR_NOT_ENOUGH_MEMORY); });
  StdoutCapture out;
  qx::ConnectIfKnownPort(kFriendly, kInstance);
  const std::string printed = out.Take();
  // Clears the fault whether or not it was used, so that the later Connect can start its reader.
  sim::bench().faults().ClearAll();
  EXPECT_TRUE(qx::GetDeviceList().empty());
  EXPECT_NE(printed.find("Can't create the device on COM12"), std::string::npos);
  EXPECT_FALSE(port->IsOpen());
  EXPECT_EQ(com::OpenHandleCount(), 0u);
  // Found again later, it opens.
  ASSERT_TRUE(Connect());
}

// ---------------------------------------------------------------- the id across threads

TEST_F(RotaryTable, TheIdIsSeenEmptyOrWhole) {
  // The handshake is played by hand up to "r", so that the host thread below is already reading
  // when the id arrives.
  std::shared_ptr<com::Port> port = PlugBarePort();
  auto table = Connect();
  ASSERT_TRUE(table);
  ASSERT_TRUE(port->WaitWritten([](const std::string& w) { return w == "v"; }));
  port->Inject("KVD 1.2\r");
  ASSERT_TRUE(port->WaitWritten([](const std::string& w) { return w == "vr"; }));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread host([&] {
    while (!done.load()) {
      // Both getters are polled while the receive thread stores the id. The two accepted values of
      // each are the states before and after it; any other is a half-written text.
      const std::string id = table->GetIdentifier();
      const std::string info = table->GetDeviceInfo();
      if (id != "" && id != "ENC0042") ++torn;
      if (info != "Rotary table () on port (COM12)" && info != "Rotary table (ENC0042) on port (COM12)") ++torn;
    }
  });
  port->Inject("ENC0042\r");
  ASSERT_TRUE(sim::recorder().WaitForEvent(2, "Found rotarytable encoder"));
  done = true;
  host.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(table->GetIdentifier(), "ENC0042");
}

// ---------------------------------------------------------------- peer bytes

TEST_F(RotaryTable, RandomAndTruncatedBlocksNeverStopTheLines) {
  std::shared_ptr<com::Port> port;
  auto table = ConnectAnswered(port);
  ASSERT_TRUE(table);
  // The fixed seed makes the random blocks the same in every run.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(0, 200);
  StdoutCapture out;
  for (int round = 0; round < 100; ++round) {
    std::string block;
    // The length is drawn once, in the loop's first clause, and may be 0, so empty blocks occur as
    // well.
    for (int i = length(random); i > 0; --i) block.push_back(static_cast<char>(byte(random)));
    port->Inject(block);
  }
  // A long run with no terminator reaches the buffer's cap.
  // Read apart from the noise, whose NUL bytes would end its text early:
  // the reader is back in its wait, in a cycle of its own.
  ASSERT_TRUE(port->WaitDrained());
  ASSERT_TRUE(Eventually([&] { return port->PendingOperations() == 1 && port->Queued() == 0; }));
  // Ten characters over the capacity force the oldest text out, which the printed message below
  // confirms.
  port->Inject(std::string(qx::ReceivedText::kCapacity + 10, 'x'));
  // A clean stream cut anywhere: every reading after the next CR.
  const std::string stream = "\r1.5\r2.5\r3.5\r";
  for (std::size_t at = 0; at < stream.size();) {
    // The sizes alternate between 1 and 2: the 13 bytes go out as "\r", "1.", "5", "\r2" and so
    // on. Some cuts thus fall inside a value and others join a CR to the next value's first digit.
    const std::size_t cut = std::min<std::size_t>(stream.size() - at, 1 + at % 3);
    port->Inject(stream.substr(at, cut));
    ASSERT_TRUE(port->WaitDrained());
    at += cut;
  }
  ASSERT_TRUE(Eventually([&] {
    const auto readings = Readings();
    return readings.size() >= 3 && readings.back() == "3.5";
  }));
  const std::string printed = out.Take();
  const auto readings = Readings();
  // Noise may have formed lines of its own, so just the last three are compared.
  EXPECT_EQ(std::vector<std::string>(readings.end() - 3, readings.end()),
            (std::vector<std::string>{"1.5", "2.5", "3.5"}));
  EXPECT_NE(printed.find("Receive buffer of COM12 full: oldest bytes dropped"), std::string::npos);
  EXPECT_EQ(table->GetState(), qx::DeviceState::Ready);
}

}  // namespace
