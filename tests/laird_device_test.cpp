// The AT module's driver on the bench's module firmware: the start-up lines
// and their pauses, the information query and DeviceReady whatever the
// module answers (late, split, merged, short, unreadable or not at all), the
// line writer's failures, the receive buffer's cap, the driver's lifetime,
// and bond erasure.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ble/laird/laird_bt5.h"
#include "core/threads.h"
#include "platform/ftd2xx.h"
#include "sim/bench.h"
#include "sim/host/host_recorder.h"
#include "support/fixtures.h"
#include "support/laird_bench.h"

namespace laird = sim::laird;

namespace {

using namespace std::chrono_literals;
using qxtest::LairdTest;

const std::string kReady = "Dongle configuration OK! (Version: 1.2, Build: 3.4, MaxConnection: 8)";

std::uint32_t TickOf(const laird::Firmware& firmware, const std::string& line) {
  for (const auto& c : firmware.Commands()) {
    if (c.line == line) return c.tick;
  }
  return 0;
}

TEST_F(LairdTest, StartUpThenQueryGivesDeviceReadyWhenTheStopAnswerComesAtOnceLateOrNever) {
  const struct Case {
    const char* what;
    std::function<void(laird::Firmware&)> knob;
    std::size_t stopEvents;     // ScanStopped from the start-up's stop
    std::uint32_t minQueryGap;  // bench ms between the stop and "ATI3"
  } cases[] = {
      {"at once", [](laird::Firmware&) {}, 1, 0},
      {"late", [](laird::Firmware& f) { f.DelayReply("AT+LSCNX", 1500); }, 1, 1500},
      {"never", [](laird::Firmware& f) { f.WithholdReply("AT+LSCNX"); }, 0, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    laird::Firmware& firmware = Plug();
    ASSERT_TRUE(firmware.AddBond(*sim::air::Address::Parse("001122334455", 1)));
    ASSERT_TRUE(firmware.AddBond(*sim::air::Address::Parse("112233445566", 1)));
    c.knob(firmware);
    ASSERT_TRUE(Open());
    // The constructor has sent its last line when it returns.
    ASSERT_TRUE(firmware.WaitCommands(qxtest::StartupLines().size()));
    EXPECT_EQ(Lines(), qxtest::StartupLines());
    EXPECT_EQ(CountEvents(2), 0u);
    dongle->Start();
    ASSERT_TRUE(WaitEvent(2));
    const auto ready = sim::recorder().Events(2);
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].message, kReady);
    EXPECT_EQ(ready[0].source, "AABBCCDDEEFF");
    EXPECT_EQ(ready[0].sequenceNumber, -1);
    std::vector<std::string> expected = qxtest::StartupLines();
    for (const char* line : {"ATI3", "ATI4", "ATI2009", "ATI2012", "AT+BNLP"}) expected.push_back(line);
    EXPECT_EQ(Lines(), expected);
    EXPECT_EQ(dongle->GetIdentifier(), "AABBCCDDEEFF");
    EXPECT_EQ(dongle->GetAdapterId(), "AABBCCDDEEFF");
    EXPECT_EQ(dongle->GetChipSerial(), "FTLAIRD5");
    EXPECT_EQ(dongle->GetMaxInstr(), 8u);
    EXPECT_EQ(dongle->GetListPair(), (std::vector<std::string>{"001122334455", "112233445566"}));
    EXPECT_EQ(dongle->GetInfoStep(), qx::LairdBT5::kQueryDone);
    EXPECT_EQ(Messages(12).size(), c.stopEvents);
    // The paced start-up: 200 ms after each ghost disconnection, 2 s of
    // configuration pauses.
    // configuration pauses (arrival ticks, so a tick or two of slack).
    EXPECT_GE(TickOf(firmware, "AT+LDSC 16") - TickOf(firmware, "AT+LDSC 1"), 15u * 200 - 100);
    EXPECT_GE(TickOf(firmware, "AT+LSCNX") - TickOf(firmware, "ATS100=0"), 2000u - 200);
    EXPECT_GE(TickOf(firmware, "ATI3") - TickOf(firmware, "AT+LSCNX"), c.minQueryGap);
  }
}

// What the module answers to each step, and what DeviceReady and the
// driver's fields show then.
TEST_F(LairdTest, TheQueryEndsWithDeviceReadyWhateverTheModuleAnswers) {
  const struct Case {
    const char* what;
    std::function<void(laird::ModuleConfig&)> config;
    std::function<void(laird::Firmware&)> knob;
    std::string ready;
    std::string source;
    std::vector<std::string> bonds;
    std::vector<std::pair<std::string, std::size_t>> asked;  // line, times
  } cases[] = {
      {"a value split over two arrivals", {},
       [](laird::Firmware& f) { f.ReplaceReply("ATI4", {"I4:01AABBCC", "DDEEFF\r"}); }, kReady,
       "AABBCCDDEEFF", {}, {{"ATI4", 1}}},
      {"the value and an OK apart", {},
       [](laird::Firmware& f) {
         f.ReplaceReply("ATI3", {"I3:1.2.3.4\r", "OK\r"});
         f.ReplaceReply("ATI4", {"OK\r", "I4:01AABBCCDDEEFF\r"});
       },
       kReady, "AABBCCDDEEFF", {}, {{"ATI3", 1}, {"ATI4", 1}}},
      {"three lines in one arrival: the last value wins", {},
       [](laird::Firmware& f) { f.ReplaceReply("ATI3", {"X:9.9.9.9\rOK\rI3:1.2.3.4\r"}); }, kReady,
       "AABBCCDDEEFF", {}, {{"ATI3", 1}}},
      {"lines without a colon are no answer", {},
       [](laird::Firmware& f) { f.ReplaceReply("ATI2009", {"ERROR\rno colon\r", "I2009:0\r"}); },
       kReady, "AABBCCDDEEFF", {}, {{"ATI2009", 1}}},
      {"a version with a leading blank", [](laird::ModuleConfig& m) { m.firmware.version = " 1.2.3.4"; },
       {}, "Dongle configuration OK! (Version: 0.0, Build: 0.0, MaxConnection: 8)", "AABBCCDDEEFF", {},
       {{"ATI3", 1}}},
      {"an address too short, each time", {},
       [](laird::Firmware& f) { f.ReplaceReply("ATI4", {"I4:01\r"}, -1); }, kReady, "", {},
       {{"ATI4", 3}}},
      {"an address too short once", {},
       [](laird::Firmware& f) { f.ReplaceReply("ATI4", {"I4:01\r"}, 1); }, kReady, "AABBCCDDEEFF",
       {}, {{"ATI4", 2}}},
      {"capacity 10", [](laird::ModuleConfig& m) { m.firmware.capacity = "10"; }, {},
       "Dongle configuration OK! (Version: 1.2, Build: 3.4, MaxConnection: 15)", "AABBCCDDEEFF", {},
       {}},
      {"capacity 0", [](laird::ModuleConfig& m) { m.firmware.capacity = "0"; }, {},
       "Dongle configuration OK! (Version: 1.2, Build: 3.4, MaxConnection: 0)", "AABBCCDDEEFF", {}, {}},
      {"capacity unreadable", [](laird::ModuleConfig& m) { m.firmware.capacity = "zz"; }, {},
       "Dongle configuration OK! (Version: 1.2, Build: 3.4, MaxConnection: 0)", "AABBCCDDEEFF", {}, {}},
      {"bonds with blanks and a last separator", {},
       [](laird::Firmware& f) {
         f.ReplaceReply("AT+BNLP", {"BNLP:2, 16, 01001122334455;01AABBCCDDEEF0;\r"});
       },
       kReady, "AABBCCDDEEFF", {"001122334455", "AABBCCDDEEF0"}, {}},
      {"bond items of one or two characters", {},
       [](laird::Firmware& f) { f.ReplaceReply("AT+BNLP", {"BNLP:3,16,0;01;01001122334455\r"}); },
       kReady, "AABBCCDDEEFF", {"001122334455"}, {}},
      {"no bonds", {}, [](laird::Firmware& f) { f.ReplaceReply("AT+BNLP", {"BNLP:0,0,\r"}); }, kReady,
       "AABBCCDDEEFF", {}, {}},
      {"a bond list that cannot be read", {},
       [](laird::Firmware& f) { f.ReplaceReply("AT+BNLP", {"BNLP:none\r"}); }, kReady,
       "AABBCCDDEEFF", {}, {{"AT+BNLP", 1}}},
      {"a silent module", {},
       [](laird::Firmware& f) {
         for (const char* line : {"ATI3", "ATI4", "ATI2009", "ATI2012", "AT+BNLP"}) f.WithholdReply(line, -1);
       },
       "Dongle configuration OK! (Version: 0.0, Build: 0.0, MaxConnection: 0)", "", {},
       {{"ATI3", 3}, {"ATI4", 3}, {"ATI2009", 3}, {"ATI2012", 3}, {"AT+BNLP", 3}}},
      {"one step answered only on its second ask", {},
       [](laird::Firmware& f) { f.WithholdReply("ATI2012", 1); }, kReady, "AABBCCDDEEFF", {},
       {{"ATI2012", 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    laird::ModuleConfig config;
    if (c.config) c.config(config);
    laird::Firmware& firmware = Plug(config);
    if (c.knob) c.knob(firmware);
    ASSERT_TRUE(Open());
    dongle->Start();
    ASSERT_TRUE(WaitEvent(2, {}, 20s));
    const auto ready = sim::recorder().Events(2);
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].message, c.ready);
    EXPECT_EQ(ready[0].source, c.source);
    EXPECT_EQ(dongle->GetAdapterId(), c.source);
    EXPECT_EQ(dongle->GetListPair(), c.bonds);
    for (const auto& [line, times] : c.asked) EXPECT_EQ(CountLines(line), times) << line;
    // Every later line goes to the dispatcher.
    firmware.Push("STOP_SCAN:1\r");
    EXPECT_TRUE(WaitEvent(12, "Stop scanning"));
  }
}

// An "OK" that comes while the version is awaited is no version: with the
// version withheld once, the step is asked again and the version kept.
TEST_F(LairdTest, AnOkAloneDoesNotAnswerAQueryStep) {
  laird::Firmware& firmware = Plug();
  firmware.WithholdReply("ATI3", 1);
  ASSERT_TRUE(Open());
  dongle->Start();
  ASSERT_TRUE(WaitLine("ATI3"));
  firmware.Push("OK\r");
  ASSERT_TRUE(WaitEvent(2));
  EXPECT_EQ(Messages(2), std::vector<std::string>{kReady});
  EXPECT_EQ(CountLines("ATI3"), 2u);
}

TEST_F(LairdTest, AWriteThatFailsOrFallsShortIsReportedAfterTheLineLockIsFreed) {
  ASSERT_TRUE(Ready());
  const struct Case {
    const char* what;
    std::function<void()> fault;
    std::string message;
  } cases[] = {
      {"refused", [this] { module.chip->Fail("FT_Write", 1); },
       "Error writing to LairdBT5. Wrote 0 of 9 bytes. Application is aborting. Reset hardware and try "
       "again."},
      {"short, reported as success", [this] { module.chip->ShortWrite(3, FT_OK); },
       "Error writing to LairdBT5. Wrote 3 of 9 bytes. Application is aborting. Reset hardware and try "
       "again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::recorder().Clear();
    // The host writes again from inside the error's callback.
    std::promise<bool> inner;
    sim::recorder().ReactTo([](const sim::HostEvent& e) { return e.code == 16; },
                            [&](const sim::HostEvent&) { inner.set_value(dongle->SendAtCmd("ATI2009")); });
    c.fault();
    auto outer = std::async(std::launch::async, [&] { return dongle->SendAtCmd("AT+LSCNX"); });
    if (outer.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the writer never returned";
      std::abort();
    }
    EXPECT_FALSE(outer.get());
    auto written = inner.get_future();
    ASSERT_EQ(written.wait_for(10s), std::future_status::ready) << "no error was reported";
    EXPECT_TRUE(written.get());
    EXPECT_EQ(Messages(16), std::vector<std::string>{c.message});
    EXPECT_EQ(sim::recorder().Events(16)[0].source, "AABBCCDDEEFF");
  }
}

TEST_F(LairdTest, TextWithoutAnEndIsCappedAndTheNextLineStillCounts) {
  ASSERT_TRUE(Ready());
  qxtest::StdoutCapture capture;
  // Each piece read on its own, so that the text waits for its end.
  for (const std::size_t size : {70 * 1024, 10 * 1024}) {
    const std::uint64_t read = module.chip->BytesRead();
    module.firmware->Push(std::string(size, 'A'));
    ASSERT_TRUE(qxtest::Eventually([&] { return module.chip->BytesRead() >= read + size; }));
  }
  module.firmware->Push("\rSTOP_SCAN:1\r");
  ASSERT_TRUE(WaitEvent(12, "Stop scanning"));
  const std::string out = capture.Take();
  std::size_t reports = 0;
  for (std::size_t at = out.find("full: oldest bytes dropped"); at != std::string::npos;
       at = out.find("full: oldest bytes dropped", at + 1)) {
    ++reports;
  }
  EXPECT_EQ(reports, 1u);
  EXPECT_EQ(out.find(std::string(qx::LairdBT5::kRemainderCap + 1, 'A')), std::string::npos);
}

TEST_F(LairdTest, AReadThatFailsDropsItsTextAndTheReaderGoesOn) {
  ASSERT_TRUE(Ready());
  const std::uint64_t purges = sim::bench().faults().Count("FT_Purge");
  module.chip->Fail("FT_Read", 1);
  module.firmware->Push("STOP_SCAN:1\r");
  ASSERT_TRUE(WaitEvent(16, "Problem when read on usb"));
  // Bytes that come before the purge after the failure go with it.
  ASSERT_TRUE(qxtest::Eventually([&] { return sim::bench().faults().Count("FT_Purge") > purges; }));
  module.firmware->Push("STOP_SCAN:1\r");
  ASSERT_TRUE(WaitEvent(12, "Stop scanning"));
  EXPECT_EQ(CountEvents(12), 1u);
}

TEST_F(LairdTest, TheLastShareGoingClosesTheModuleAndAFailedStartLeavesTheChip) {
  ASSERT_TRUE(Ready());
  const std::uint64_t closes = sim::bench().faults().Count("FT_Close");
  dongle.reset();  // no Close first
  EXPECT_TRUE(qxtest::Eventually([] { return qx::LiveThreadCount() == 0; }));
  EXPECT_EQ(sim::bench().faults().Count("FT_Close"), closes + 1);

  Fresh();
  Plug();
  // The scan queue's worker starts, the receive thread does not.
  sim::bench().faults().Fail("CreateThread", 1, 0, 1);
  const std::uint64_t before = sim::bench().faults().Count("FT_Close");
  EXPECT_THROW(Open(), std::system_error);
  EXPECT_TRUE(qxtest::Eventually([] { return qx::LiveThreadCount() == 0; }));
  EXPECT_EQ(sim::bench().faults().Count("FT_Close"), before);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(LairdTest, EraseBondWritesOnlyAnAddressAndTellsWhetherItWentOut) {
  ASSERT_TRUE(Ready());
  const struct Case {
    std::string mac;
    bool erased;
    std::string line;  // empty: nothing written
  } cases[] = {
      {"001122334455", true, "AT+BNDD 01001122334455"},
      {"00AABBCCDDEEFF", true, "AT+BNDD 00AABBCCDDEEFF"},
      {"aabbccddeeff", true, "AT+BNDD 01aabbccddeeff"},
      {"00112233445", false, ""},
      {"0011223344GG", false, ""},
      {"0011\rAT+BNDX", false, ""},
      {"001122334455\rAT+BNDX", false, ""},
      {"00112233445566AA", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mac);
    dongle->addToListPair(c.mac);
    const std::size_t before = Lines().size();
    EXPECT_EQ(dongle->EraseBond(c.mac), c.erased);
    if (c.erased) {
      ASSERT_TRUE(WaitLine(c.line));
      EXPECT_FALSE(dongle->IsInListPair(c.mac));
    } else {
      // A line that did go out would be seen once the next one is.
      const std::size_t marks = CountLines("ATI2009");
      ASSERT_TRUE(dongle->SendAtCmd("ATI2009"));
      ASSERT_TRUE(WaitLine("ATI2009", marks + 1));
      EXPECT_EQ(Lines().size(), before + 1);
      EXPECT_TRUE(dongle->IsInListPair(c.mac));
      dongle->DeleteFromListPair(c.mac);
    }
  }
  // Not written: not erased.
  dongle->addToListPair("001122334455");
  module.chip->Fail("FT_Write", 1);
  EXPECT_FALSE(dongle->EraseBond("001122334455"));
  EXPECT_TRUE(dongle->IsInListPair("001122334455"));
}

}  // namespace
