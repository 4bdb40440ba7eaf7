// The instrument on a COM port, made by AddDevice for a port of kind 2: its
// check dialogue on the wire, the identification reply judged once whole,
// the watchdog, every CR-ended line handed on at once and none lost, writes
// side by side and their failures, the line settings, and its removal from
// its own receive thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <regex>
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
#include "sim/peer.h"
#include "support/fixtures.h"
#include "support/wired_bench.h"
#include "wired/rs232_device.h"

namespace com = sim::com;
using qxtest::Eventually;
using qxtest::StdoutCapture;

namespace {

// Drives the instrument device on a simulated COM4, with a scripted line instrument answering its
// check dialogue. Add opens the port and makes the device, which runs the dialogue on the calling
// thread while its receive thread collects the reply and judges it; a watchdog removes a device
// that gets no answer. AddIdentified takes a test past all this to a ready device with an empty
// write record, from where tests inject lines, hold or fail writes and change settings. The
// fixture's instrument and port stay reachable, so a test can script the far end and inspect the
// calls made on it. Table tests call Fresh before each case, because the bench and recorder are
// shared.
class Rs232Device : public qxtest::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    qx::SetHostCallback(&sim::HostRecorder::Callback);
    sim::bench().clock().SetScale(20);
  }
  void TearDown() override {
    // The quit deletes the devices that are still listed; the handle and event counts below depend
    // on it.
    QX_quit();
    EXPECT_EQ(com::OpenHandleCount(), 0u);
    EXPECT_EQ(sim::EventsClosedUnderPendingIo(), 0u);
    EXPECT_TRUE(Eventually([] { return qx::LiveThreadCount() == 0; }));
    LibraryTest::TearDown();
  }

  // A clean bench and recorder for the next case of a table, on the same
  // scaled clock.
  static void Fresh() {
    // Devices are deleted before the bench is reset, since they still use its ports.
    QX_quit();
    sim::bench().Reset();
    sim::recorder().Clear();
    sim::bench().clock().SetScale(20);
  }

  // An instrument on COM4; idReply nullopt: it never answers "id?".
  std::shared_ptr<sim::LineInstrument> PlugInstrument(std::optional<std::string> idReply = std::string("QX-ZU7\r")) {
    // The fixture and the port share the instrument, so a test can still change its answers after
    // it is plugged in.
    instrument_ = std::make_shared<sim::LineInstrument>(std::move(idReply));
    port_ = com::Plug({"COM4"}, instrument_);
    return instrument_;
  }

  // The port opened and the device made as the manager does for kind 2; the
  // check dialogue has run when it returns.
  static bool Add() {
    // The same kind, 2, goes to the open and to AddDevice: the first sets up the line, the second
    // chooses this class of device.
    HANDLE handle = qx::OpenComPort(u"\\\\.\\COM4", 2);
    if (handle == nullptr) return false;
    return qx::AddDevice(handle, "FTDIBUS\\VID_0403+PID_6001+A1", "\\\\.\\COM4", 2);
  }

  // Gives null once the device has left the list; the cast of a null pointer stays null.
  static std::shared_ptr<qx::RS232Device> Listed() {
    return std::static_pointer_cast<qx::RS232Device>(qxtest::FindDevice("COM4"));
  }

  // A device that identified as ZU7, with the wire cleared.
  std::shared_ptr<qx::RS232Device> AddIdentified() {
    PlugInstrument();
    EXPECT_TRUE(Add());
    // The instrument answers "QX-ZU7", and the id is what follows the hyphen.
    EXPECT_TRUE(sim::recorder().WaitForEvent(2, "COM4 is a Quivex instrument with id ZU7"));
    auto device = Listed();
    EXPECT_TRUE(device);
    // The purge after the reply (the reader's first is at its start) is
    // past: what comes now is the instrument's next word.
    EXPECT_TRUE(Eventually([&] { return port_->CountCalls("PurgeComm") == 2; }));
    EXPECT_EQ(device->GetState(), qx::DeviceState::Ready);
    // Empties the write record of the dialogue, so that Written later shows the test's own
    // commands alone.
    port_->ClearWritten();
    return device;
  }

  // The source is the port name even after an id is known, unlike the text that describes the
  // device.
  static std::vector<std::string> Lines() { return qxtest::MessagesFrom("COM4", 1); }

  std::shared_ptr<sim::LineInstrument> instrument_;
  std::shared_ptr<com::Port> port_;
};

// ---------------------------------------------------------------- the check dialogue

TEST_F(Rs232Device, TheCheckDialogueOnTheWireAndThePortsSettings) {
  PlugInstrument();
  ASSERT_TRUE(Add());
  std::vector<std::string> bytes;
  std::vector<std::uint32_t> ticks;
  // Read after Add has returned, when the whole dialogue has been written.
  for (const com::WriteRecord& w : port_->Writes()) {
    bytes.push_back(w.bytes);
    ticks.push_back(w.tick);
  }
  ASSERT_EQ(bytes, (std::vector<std::string>{"?\r", "?\r", "?\r", "SVR0\r", "id?\r"}));
  // Five writes leave four gaps, each of at least 199 ticks of bench time, so the commands do not
  // run into each other.
  for (std::size_t i = 1; i < ticks.size(); ++i) EXPECT_GE(ticks[i] - ticks[i - 1], 199u) << i;
  EXPECT_TRUE(sim::recorder().WaitForEvent(14, "Virtual port added!"));

  const com::PortSettings settings = port_->Settings();
  ASSERT_TRUE(settings.dcb && settings.timeouts);
  EXPECT_EQ(settings.dcb->BaudRate, 4800u);
  EXPECT_EQ(settings.dcb->ByteSize, 7);
  EXPECT_EQ(settings.dcb->Parity, EVENPARITY);
  EXPECT_EQ(settings.dcb->StopBits, TWOSTOPBITS);
  EXPECT_EQ(settings.eventMask, EV_RXCHAR);
  // The readings the "?" drew came before "id?" and reached nobody.
  EXPECT_TRUE(Lines().empty());
}

TEST_F(Rs232Device, TheIdentificationReplyIsJudgedOnceItHoldsACarriageReturn) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;  // the reply to "id?", arrivals 50 ms apart
    std::string ready;                // the DeviceReady text; "" when refused
    std::string info;
    // The default lets the cases above leave the delay out.
    std::uint32_t delayMs = 0;        // the reply's delay after "id?"
  };
  // "QX-ZU7" gives the id ZU7, but "QX1", without a hyphen, is kept whole. "+12." followed by
  // "345" must be judged as one value after its CR, not at the first part. "hello" matches neither
  // form and is refused.
  const std::vector<Case> cases = {
      {"an id", {"QX-ZU7\r"}, "COM4 is a Quivex instrument with id ZU7", "ZU7 (COM4)"},
      {"a bare value", {"+12.345\r"}, "COM4 is a Quivex instrument without id", "Quivex (COM4)"},
      {"an id in two parts", {"QX1", "\r"}, "COM4 is a Quivex instrument with id QX1", "QX1 (COM4)"},
      {"a value in two parts", {"+12.", "345\r"}, "COM4 is a Quivex instrument without id", "Quivex (COM4)"},
      {"an id with CR LF", {"QX-ZU7\r\n"}, "COM4 is a Quivex instrument with id ZU7", "ZU7 (COM4)"},
      {"no instrument of the range", {"hello\r"}, "", ""},
      // Refused once the dialogue has let go of it: the receive thread is
      // the last to hold the device.
      {"no instrument of the range, answering late", {"hello\r"}, "", "", 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    auto instrument = PlugInstrument();
    // The 50 ms between chunks lets the reader see the first part on its own, which is where a
    // judgement made too early would show.
    instrument->SetIdReplyChunks(c.chunks, 50);
    instrument->SetDelay(c.delayMs);
    // "?" unanswered, so that nothing late is taken for the reply.
    instrument->SetReadingCommands({});
    ASSERT_TRUE(Add());
    if (!c.ready.empty()) {
      ASSERT_TRUE(sim::recorder().WaitForEvent(2, c.ready));
      auto device = Listed();
      ASSERT_TRUE(device);
      // The event may reach the host before the state changes, so the state is polled.
      EXPECT_TRUE(Eventually([&] { return device->GetState() == qx::DeviceState::Ready; }));
      EXPECT_EQ(device->GetDeviceInfo(), c.info);
      EXPECT_TRUE(device->IsIdentified());
      // Comparing the complete event list also shows that a reply in two parts is judged once and
      // that no reading was reported.
      EXPECT_EQ(qxtest::EventsFrom("COM4"), (std::vector<qxtest::CodeAndText>{{2, c.ready}}));
    } else {
      ASSERT_TRUE(sim::recorder().WaitForEvent(16, "Device COM4 isn't compatible!"));
      // Removed by another thread than its own receive thread.
      ASSERT_TRUE(Eventually([] { return qx::GetDeviceList().empty(); }));
      // The refusal sends two events in this order: the text with the unknown id, then the error
      // that goes with the removal.
      EXPECT_EQ(qxtest::EventsFrom("COM4"),
                (std::vector<qxtest::CodeAndText>{{0, "COM4 is not a Quivex instrument with id hello"},
                                                  {16, "Device COM4 isn't compatible!"}}));
      EXPECT_TRUE(Eventually([&] { return !port_->IsOpen(); }));
    }
    QX_quit();
  }
}

TEST_F(Rs232Device, AnInstrumentThatNeverAnswersIsRemovedTenSecondsAfterItWasMade) {
  PlugInstrument(std::nullopt);
  // Written on the thread that runs the callback and read by the test, hence atomic; 0 means not
  // yet set.
  std::atomic<std::uint32_t> at{0};
  sim::recorder().ReactTo([](const sim::HostEvent& e) { return e.code == 16; },
                          [&at](const sim::HostEvent&) { at = sim::bench().clock().Now(); });
  // Taken before the device is made, so the measured time includes the dialogue and cannot come
  // out shorter than the watchdog's ten seconds.
  const std::uint32_t start = sim::bench().clock().Now();
  ASSERT_TRUE(Add());
  ASSERT_TRUE(sim::recorder().WaitForEvent(16, "RS232 on port COM4 dont communicate => disconnect it!"));
  // The event can be recorded before the reaction has stored the time, so a second wait is needed.
  ASSERT_TRUE(Eventually([&] { return at.load() != 0; }));
  EXPECT_GE(at.load() - start, 10000u);
  // Polled every 100 ms; a loaded machine may add a few more on the fast clock.
  EXPECT_LT(at.load() - start, 20000u);
  ASSERT_TRUE(Eventually([] { return qx::GetDeviceList().empty(); }));
  EXPECT_TRUE(Eventually([&] { return !port_->IsOpen(); }));
}

TEST_F(Rs232Device, ADeviceDeletedBeforeItsWatchdogEndsIsLeftAlone) {
  PlugInstrument(std::nullopt);
  ASSERT_TRUE(Add());
  DeviceRef ref = qxtest::RefOf(Listed());
  // The device goes long before the ten seconds are over, while its watchdog is still counting.
  QX_disconnect(&ref);
  // 11000 ms lies beyond the watchdog's limit, so an error sent for the deleted device would have
  // been recorded by now.
  ASSERT_TRUE(qxtest::WaitBenchTime(sim::bench().clock().Now(), 11000));
  EXPECT_TRUE(sim::recorder().Events(16).empty());
  EXPECT_TRUE(Eventually([] { return qx::LiveThreadCount() == 0; })) << "the watchdog ended";
}

TEST_F(Rs232Device, ADeviceDeletedDuringItsDialogueIsWrittenToNoMore) {
  // The second "?" makes the host let the device go while the dialogue is
  // still under way on the manager's thread.
  int questions = 0;
  std::atomic<std::size_t> writesAtDeletion{0};
  auto peer = std::make_shared<sim::FunctionPeer>([&](sim::FunctionPeer&, std::string_view bytes) {
    for (char c : bytes) {
      // The counter goes up for question marks alone, so the second "?" of the dialogue is the one
      // that acts.
      if (c == '?' && ++questions == 2) {
        // The first device gets number 0, and 2 is its type; the test has no pointer to it yet, as
        // Add is still running.
        DeviceRef ref{0, 2};
        QX_disconnect(&ref);
        // Counted after the disconnect has returned. Had the dialogue gone on, a third "?", "SVR0"
        // and "id?" would raise the count checked below.
        writesAtDeletion = port_->CountCalls("WriteFile");
      }
    }
  });
  port_ = com::Plug({"COM4"}, peer);
  ASSERT_TRUE(Add());
  ASSERT_TRUE(Eventually([&] { return writesAtDeletion.load() != 0; }));
  EXPECT_TRUE(qx::GetDeviceList().empty());
  EXPECT_EQ(port_->CountCalls("WriteFile"), writesAtDeletion.load()) << "nothing after the deletion";
  EXPECT_TRUE(sim::recorder().WaitForEvent(14, "Virtual port added!"));
}

// ---------------------------------------------------------------- lines

TEST_F(Rs232Device, EveryCarriageReturnEndsALineAndEachGoesAtOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> blocks;
    std::vector<std::string> lines;
  };
  // With "A\rB" the line "A" goes out at once, and "B" waits for "C\r" to become "BC". A lone CR
  // hands on an empty line, and an LF after a CR is dropped even when it opens the next block.
  // After the NUL the rest of the block, "B\r", is lost, so the next line is "C".
  const std::vector<Case> cases = {
      {"two lines in one block", {"A\rB\r"}, {"A", "B"}},
      {"the rest waits for its CR", {"A\rB", "C\r"}, {"A", "BC"}},
      {"a value", {"12.5\r"}, {"12.5"}},
      {"a CR alone", {"\r"}, {""}},
      {"CR LF lines", {"A\r\nB\r\n"}, {"A", "B"}},
      {"the LF in the next block", {"A\r", "\nB\r"}, {"A", "B"}},
      {"a NUL ends the block's text", {std::string("A\r\0B\r", 5), "C\r"}, {"A", "C"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    ASSERT_TRUE(AddIdentified());
    for (const auto& block : c.blocks) {
      port_->Inject(block);
      // Each block in a cycle of its own: the reader is back in its wait.
      ASSERT_TRUE(port_->WaitDrained());
      // The single pending operation is the reader's wait, and an empty queue means that the block
      // has been read.
      ASSERT_TRUE(Eventually([&] { return port_->PendingOperations() == 1 && port_->Queued() == 0; }));
    }
    ASSERT_TRUE(qxtest::WaitMessages("COM4", 1, c.lines.size()));
    EXPECT_EQ(Lines(), c.lines);
    QX_quit();
  }
}

TEST_F(Rs232Device, AReadingThatArrivesWhileTheHostHandlesThePreviousIsKept) {
  ASSERT_TRUE(AddIdentified());
  // Holds the host inside its callback for "1.0", so the next line reaches the port while the
  // previous one is still being handled.
  sim::recorder().BlockWhen([](const sim::HostEvent& e) { return e.code == 1 && e.message == "1.0"; });
  port_->Inject("1.0\r");
  ASSERT_TRUE(sim::recorder().WaitBlocked(1));
  port_->Inject("2.0\r");
  // Released after the second line was injected; the other way round the two would not overlap.
  sim::recorder().Release();
  ASSERT_TRUE(qxtest::WaitMessages("COM4", 1, 2));
  EXPECT_EQ(Lines(), (std::vector<std::string>{"1.0", "2.0"}));
}

TEST_F(Rs232Device, ReadFailuresAreReportedAndEndThatCyclesReads) {
  struct Case {
    const char* name;
    std::function<void(com::Port&)> arm;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ReadFile refused", [](com::Port& p) { p.Fail("ReadFile", 1, ERROR_ACCESS_DENIED); }, "Problem when read on usb"},
      {"a pending read fails", [](com::Port& p) { p.FailNextReads(1); }, "GetOverlappedResults() in ReadFile()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    ASSERT_TRUE(AddIdentified());
    // With the reader in its wait, clearing the call log starts the record at the cycle the
    // injected line sets off, and the fault is armed before that cycle reads.
    ASSERT_TRUE(Eventually([&] { return port_->PendingOperations() == 1; }));
    port_->ClearCalls();
    c.arm(*port_);
    port_->Inject("3.0\r");
    ASSERT_TRUE(qxtest::WaitMessages("COM4", 1, 1));
    // The failed read does not take the text from the port, so the following cycle still delivers
    // the line whole.
    EXPECT_EQ(Lines(), std::vector<std::string>{"3.0"});
    EXPECT_EQ(qxtest::MessagesFrom("COM4", 16), std::vector<std::string>{c.error});
    // The failed read ends the cycle: the next read comes after a new wait,
    // not straight away in the same cycle.
    const auto calls = port_->CallRecords();
    const auto failed = std::find_if(calls.begin(), calls.end(), [](const com::CallRecord& r) {
      // An overlapped read that is merely pending also returns FALSE, with ERROR_IO_PENDING, so
      // that error is left out.
      return r.name == "ReadFile" && r.result == FALSE && r.error != ERROR_IO_PENDING;
    });
    const auto pendingFailed = std::find_if(calls.begin(), calls.end(), [](const com::CallRecord& r) {
      return r.name == "GetOverlappedResult" && r.result == FALSE;
    });
    // The first case fails in ReadFile itself, the second when the result of the pending read is
    // fetched; the search goes on from whichever happened.
    const auto from = failed != calls.end() ? failed : pendingFailed;
    ASSERT_NE(from, calls.end());
    const auto next = std::find_if(from + 1, calls.end(), [](const com::CallRecord& r) { return r.name == "ReadFile"; });
    ASSERT_NE(next, calls.end());
    // Between the failure and the next read there must be a WaitCommEvent; the search returns its
    // end, next, when there is none.
    EXPECT_NE(std::find_if(from, next, [](const com::CallRecord& r) { return r.name == "WaitCommEvent"; }), next);
    QX_quit();
  }
}

// ---------------------------------------------------------------- writes

TEST_F(Rs232Device, CommandsKeepTheirCaseAndEndWithCr) {
  auto device = AddIdentified();
  ASSERT_TRUE(device);
  // Taken before the commands, so that a handle left open by either of them shows as a higher
  // count.
  const std::size_t handles = sim::OpenHandleCount();
  ASSERT_TRUE(qxtest::SendCommand(device, "Mes?"));
  ASSERT_TRUE(qxtest::SendCommandWithEnd(device, "SVR0", "\n"));
  // The "\n" given with the second command is not used on the wire: both end with CR, and "Mes?"
  // keeps its capital.
  EXPECT_EQ(port_->Written(), "Mes?\rSVR0\r");
  EXPECT_EQ(sim::OpenHandleCount(), handles) << "each write's event goes with it";
  // Replies are cut at CR whatever the end of frame.
  port_->Inject("4.0\r");
  ASSERT_TRUE(qxtest::WaitMessages("COM4", 1, 1));
  EXPECT_EQ(Lines(), std::vector<std::string>{"4.0"});
}

TEST_F(Rs232Device, WritesFromTwoThreadsAreUnderWayTogether) {
  auto device = AddIdentified();
  ASSERT_TRUE(device);
  port_->HoldWrites(true);
  std::thread a([&] { device->SendCmd("A", "\r", -1); });
  std::thread b([&] { device->SendCmd("B", "\r", -1); });
  // Three operations are the reader's wait and both writes. If writes took turns, the count would
  // stop at two.
  const bool both = Eventually([&] { return port_->PendingOperations() == 3; });
  // The writes are let go before the result is judged, so that both threads can end and be joined
  // whatever it was.
  port_->HoldWrites(false);
  a.join();
  b.join();
  EXPECT_TRUE(both) << "a write waited for the other to end";
  std::string written = port_->Written();
  // Either thread may write first, so the bytes are compared sorted; CR sorts before the letters.
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, "\r\rAB");
  EXPECT_TRUE(sim::recorder().Events(16).empty());
}

TEST_F(Rs232Device, AWriteThatFailsAtOnceOrPendingIsReported) {
  struct Case {
    const char* name;
    std::function<void(com::Port&)> arm;
    std::function<void(com::Port&)> finish;  // once the write is pending
  };
  const std::vector<Case> cases = {
      {"refused at once", [](com::Port& p) { p.Fail("WriteFile", 1); }, nullptr},
      {"pending, then failed", [](com::Port& p) { p.HoldWrites(true); }, [](com::Port& p) { p.FailHeldWrites(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    auto device = AddIdentified();
    ASSERT_TRUE(device);
    // As the reader's wait is already pending, the second operation counted below is the write.
    ASSERT_TRUE(Eventually([&] { return port_->PendingOperations() == 1; }));
    c.arm(*port_);
    // A pending write holds its caller until it ends, so it needs a thread apart from the one that
    // fails it.
    std::thread host([&] { qxtest::SendCommand(device, "Mes?"); });
    if (c.finish) {
      ASSERT_TRUE(Eventually([&] { return port_->PendingOperations() == 2; }));
      c.finish(*port_);
    }
    host.join();
    // "Mes?" with its CR makes 5 bytes, and none was written. The list must hold exactly one
    // message, so a failure is not reported twice.
    EXPECT_EQ(qxtest::MessagesFrom("COM4", 16),
              std::vector<std::string>{"Error writing to USB. Wrote 0 of 5 bytes. Application is aborting. "
                                       "Reset hardware and try again."});
    // A failed write does not cost the device its place; it stays ready for the next command.
    EXPECT_EQ(device->GetState(), qx::DeviceState::Ready);
    QX_quit();
  }
}

TEST_F(Rs232Device, ADeletedDeviceWritesNothing) {
  auto device = AddIdentified();
  ASSERT_TRUE(device);
  DeviceRef ref = qxtest::RefOf(device);
  QX_disconnect(&ref);
  // Called on the object itself, which the test's pointer keeps alive; the exports could no longer
  // find it in the list.
  device->SendCmd("Mes?", "\r", -1);
  EXPECT_EQ(port_->Written(), "");
  EXPECT_TRUE(sim::recorder().Events(16).empty());
}

// ---------------------------------------------------------------- settings and texts

TEST_F(Rs232Device, ChangingTheLineSetsTheDcbOrSaysWhyNot) {
  struct Case {
    const char* failing;
    bool ok;
    std::string error;
  };
  // A null name means that no call is made to fail. Reading the settings and writing them back can
  // each fail, with a message of its own.
  const std::vector<Case> cases = {
      {nullptr, true, ""},
      {"GetCommState", false, "Can't get CommeState!"},
      {"SetCommState", false, "Can't set CommeState!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing ? c.failing : "none");
    Fresh();
    auto device = AddIdentified();
    ASSERT_TRUE(device);
    if (c.failing) port_->Fail(c.failing, 1);
    DeviceRef ref = qxtest::RefOf(device);
    // 9600, 8, 0, 0 are baud rate, data bits, parity and stop bits; zero means no parity and one
    // stop bit.
    EXPECT_EQ(QX_changeParamCommunication(&ref, 9600, 8, 0, 0) != 0, c.ok);
    const DCB dcb = *port_->Settings().dcb;
    if (c.ok) {
      EXPECT_EQ(dcb.BaudRate, 9600u);
      EXPECT_EQ(dcb.ByteSize, 8);
      EXPECT_EQ(dcb.Parity, NOPARITY);
      EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
      EXPECT_TRUE(sim::recorder().Events(16).empty());
    } else {
      // After either failure the port keeps the 4800 baud set when it was opened.
      EXPECT_EQ(dcb.BaudRate, 4800u);
      EXPECT_EQ(qxtest::MessagesFrom("COM4", 16), std::vector<std::string>{c.error});
    }
    QX_quit();
  }
}

TEST_F(Rs232Device, TheHostSeesItByItsPortName) {
  auto device = AddIdentified();
  ASSERT_TRUE(device);
  DeviceInfo info{};
  QX_getDeviceInfo(0, &info);
  EXPECT_EQ(info.deviceType, 2u);
  // The identifier is the port name; the instrument's own id appears in the description alone.
  EXPECT_EQ(sim::Narrow(info.identifier), "COM4");
  EXPECT_EQ(sim::Narrow(info.description), "ZU7 (COM4)");
  SysFreeString(info.identifier);
  SysFreeString(info.description);
  qxtest::Bstr text = qxtest::Bstr::Adopt(QX_toString(info.deviceNumber));
  // The handle's value differs from run to run, so the pattern fixes just its form, 16 capital hex
  // digits.
  EXPECT_TRUE(std::regex_match(text.narrow(), std::regex("RS232Device number 0 on handle [0-9A-F]{16} on port COM4")))
      << text.narrow();
}

// ---------------------------------------------------------------- peer bytes

TEST_F(Rs232Device, RandomAndTruncatedBlocksNeverStopTheLines) {
  ASSERT_TRUE(AddIdentified());
  // A fixed seed repeats the same noise in every run.
  std::mt19937 random(11);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(0, 200);
  StdoutCapture out;
  for (int round = 0; round < 100; ++round) {
    std::string block;
    for (int i = length(random); i > 0; --i) block.push_back(static_cast<char>(byte(random)));
    port_->Inject(block);
  }
  // Read apart from the noise, whose NUL bytes would end its text early:
  // the reader is back in its wait, in a cycle of its own.
  ASSERT_TRUE(port_->WaitDrained());
  ASSERT_TRUE(Eventually([&] { return port_->PendingOperations() == 1 && port_->Queued() == 0; }));
  // Goes over the buffer's capacity by ten without a CR, so the oldest text has to be dropped
  // before a line can end.
  port_->Inject(std::string(qx::ReceivedText::kCapacity + 10, 'x'));
  const std::string stream = "\r1.5\r2.5\r3.5\r";
  for (std::size_t at = 0; at < stream.size();) {
    // One or two bytes go at a time, depending on the position, so CRs and decimal points fall on
    // both sides of the cuts.
    const std::size_t cut = std::min<std::size_t>(stream.size() - at, 1 + at % 3);
    port_->Inject(stream.substr(at, cut));
    ASSERT_TRUE(port_->WaitDrained());
    at += cut;
  }
  ASSERT_TRUE(Eventually([&] {
    const auto lines = Lines();
    return lines.size() >= 3 && lines.back() == "3.5";
  }));
  const std::string printed = out.Take();
  const auto lines = Lines();
  // The noise may contain CRs and so make lines of its own, which is why the comparison takes the
  // last three.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()), (std::vector<std::string>{"1.5", "2.5", "3.5"}));
  EXPECT_NE(printed.find("Receive buffer of COM4 full: oldest bytes dropped"), std::string::npos);
}

TEST_F(Rs232Device, RandomIdentificationRepliesAreAcceptedOrRefusedCleanly) {
  std::mt19937 random(5);
  // Starts at 1 because a NUL would end the block's text and hide the rest of the reply.
  std::uniform_int_distribution<int> byte(1, 255);
  std::uniform_int_distribution<int> length(0, 40);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    Fresh();
    std::string reply;
    for (int i = length(random); i > 0; --i) {
      char c = static_cast<char>(byte(random));
      // A CR inside the noise would end the reply early, so it is replaced; the one added when
      // plugging is then the only one.
      reply.push_back(c == '\r' ? 'r' : c);
    }
    // Every third a real id behind the noise, which the pattern finds.
    if (round % 3 == 0) reply += "QX-ZU7";
    PlugInstrument(reply + "\r");
    ASSERT_TRUE(Add());
    // Either outcome is accepted, ready or refused; what must not happen is that neither comes.
    ASSERT_TRUE(sim::recorder().WaitFor([](const std::vector<sim::HostEvent>& events) {
      for (const auto& e : events) {
        if (e.code == 2 || (e.code == 16 && e.message == "Device COM4 isn't compatible!")) return true;
      }
      return false;
    }));
    // The branch follows what the device decided and not the round, since random bytes might also
    // pass for a valid reply.
    const bool ready = !sim::recorder().Events(2).empty();
    if (ready) {
      EXPECT_TRUE(Eventually([] {
        auto device = qxtest::FindDevice("COM4");
        return device && device->GetState() == qx::DeviceState::Ready;
      }));
    } else {
      // A refused device has to leave the list before the next round plugs a new one into the same
      // port.
      EXPECT_TRUE(Eventually([] { return qx::GetDeviceList().empty(); }));
    }
    QX_quit();
  }
}

}  // namespace
