// The FTDI-attached module: ready at once, CR-ended commands with their case
// kept, every reply line handed on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/wired_bench.h"

namespace {

using qxtest::FindDevice;
using qxtest::MessagesFrom;
using qxtest::PlugModule;
using qxtest::WaitMessages;
using sim::recorder;

// Checks the module from plugging to the lines the host receives. Each test plugs T1 before
// Start(), then either sends commands and reads what the chip was given, or injects bytes and
// compares the code 1 messages that come out. The clock runs fast, as no test here depends on a
// slow dialogue.
class TqldModule : public qxtest::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    sim::bench().clock().SetScale(20);
  }
};

TEST_F(TqldModule, IsReadyAtOnceAndAnnouncesItself) {
  auto module = PlugModule("T1", 7);
  Start();
  const qx::DevicePtr device = FindDevice("T1");
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->GetDeviceType(), qx::DeviceType::TQLDDevice);
  EXPECT_EQ(device->GetState(), qx::DeviceState::Ready);
  EXPECT_EQ(device->GetDeviceInfo(), "TQLD on COM7");
  EXPECT_EQ(device->ToString(), "TQLDDevice number 0 on COM7 with serial number T1");
  // Without a second argument EventsFrom leaves out the code 14 entries, such as the chip's dump.
  EXPECT_EQ(qxtest::EventsFrom("T1"),
            (std::vector<qxtest::CodeAndText>{{0, "Found USB device"},
                                              {0, "TQ-LD device connected!"},
                                              {2, "T1 is a TQLD module."}}));
  // No check dialogue goes out.
  EXPECT_EQ(module.chip->Written(), "");
}

TEST_F(TqldModule, CommandsKeepTheirCaseAndRepliesReachTheHost) {
  auto module = PlugModule("T1", 7);
  Start();
  const qx::DevicePtr device = FindDevice("T1");
  ASSERT_NE(device, nullptr);
  ASSERT_TRUE(qxtest::SendCommand(device, "Mes?"));
  // The capital M survives, whereas an instrument on a USB cable gets its commands in lower case.
  EXPECT_EQ(module.chip->Written(), "Mes?\r");
  ASSERT_TRUE(WaitMessages("T1", 1, 1));
  EXPECT_EQ(MessagesFrom("T1", 1), (std::vector<std::string>{"12.3"}));
}

TEST_F(TqldModule, EveryCompleteLineIsHandedOn) {
  struct Case {
    std::vector<std::string> blocks;  // each read in a cycle of its own
    std::vector<std::string> lines;
  };
  // An unfinished tail waits for the next block: "12.3\r45" gives "12.3" and keeps "45", which
  // "6\r" completes to "456". An LF after the CR does not become part of the next line, and a lone
  // CR gives an empty line.
  const std::vector<Case> cases = {
      {{"12.", "3\r"}, {"12.3"}},
      {{"A\rB\r"}, {"A", "B"}},
      {{"12.3\r45", "6\r"}, {"12.3", "456"}},
      {{"1.5\r\n2.5\r\n"}, {"1.5", "2.5"}},
      {{"\r"}, {""}},
  };
  auto module = PlugModule("T1", 7);
  Start();
  ASSERT_NE(FindDevice("T1"), nullptr);
  // Both counters run on across the cases, because the chip and the recorder are never reset
  // between them.
  std::uint64_t injected = module.chip->BytesRead();
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocks.front());
    for (const std::string& block : c.blocks) {
      module.chip->Inject(block);
      injected += block.size();
      // Waiting until the block is read keeps the next one from joining it in the same cycle.
      ASSERT_TRUE(module.chip->WaitBytesRead(injected));
    }
    ASSERT_TRUE(WaitMessages("T1", 1, seen + c.lines.size()));
    const auto all = MessagesFrom("T1", 1);
    // Comparing up to the end of the list makes a surplus line fail as well.
    EXPECT_EQ(std::vector<std::string>(all.begin() + seen, all.end()), c.lines);
    seen = all.size();
  }
}

TEST_F(TqldModule, HostTerminatorIsKeptInTheLine) {
  auto module = PlugModule("T1", 7);
  Start();
  const qx::DevicePtr device = FindDevice("T1");
  ASSERT_NE(device, nullptr);
  ASSERT_TRUE(qxtest::SendCommandWithEnd(device, "x", "END"));
  // The first "END" completes "1.5END", and "2.5" stays buffered until the second one arrives.
  // Unlike the CR, this terminator is not cut off.
  module.chip->Inject("1.5END2.5");
  ASSERT_TRUE(WaitMessages("T1", 1, 1));
  module.chip->Inject("END");
  ASSERT_TRUE(WaitMessages("T1", 1, 2));
  EXPECT_EQ(MessagesFrom("T1", 1), (std::vector<std::string>{"1.5END", "2.5END"}));
}

}  // namespace
