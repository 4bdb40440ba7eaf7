// The AT module's reply dispatcher on the bench's module firmware: how a
// line's kind and value are told, lines cut anywhere between arrivals, scans
// through the scan queue with their replies and failures, advertisements
// into found instruments, and connection replies that no attempt takes. Also
// the value patterns, against a regex engine.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "ble/laird/laird_bt5.h"
#include "ble/laird/laird_patterns.h"
#include "ble/laird/laird_text.h"
#include "sim/air/air.h"
#include "sim/bench.h"
#include "sim/host/host_recorder.h"
#include "support/fixtures.h"
#include "support/laird_bench.h"

namespace air = sim::air;
namespace laird = sim::laird;

namespace {

using namespace std::chrono_literals;
using qxtest::LairdTest;

// ---------------------------------------------------------------------------
// Texts and patterns

TEST(LairdText, SplitTrimAndHexCutAndReadTheirText) {
  const struct {
    std::string text;
    std::vector<std::string> pieces;
  } splits[] = {{"a\rb\r", {"a", "b", ""}}, {"a\rb", {"a", "b"}}, {"\r", {"", ""}}, {"", {}},
                {"\r\r", {"", "", ""}},     {"ab", {"ab"}}};
  for (const auto& c : splits) EXPECT_EQ(qx::Split(c.text, '\r'), c.pieces) << c.text;

  const struct {
    std::string text, trimmed;
  } trims[] = {{" \t1 \r\n", "1"}, {"\v\f", ""}, {"", ""}, {"a b", "a b"}, {"\x01x", "\x01x"}};
  for (const auto& c : trims) {
    std::string text = c.text;
    qx::Trim(text, qx::kTrimSet);
    EXPECT_EQ(text, c.trimmed);
  }

  const struct {
    std::string text, bytes;
  } hexes[] = {{"616263", "abc"}, {"41F", std::string("\x41\x0F")}, {"zz", std::string(1, '\0')},
               {"", ""},          {"4z", "\x04"},                   {"ff00", std::string("\xFF\0", 2)}};
  for (const auto& c : hexes) EXPECT_EQ(qx::HexStringToBytes(c.text), c.bytes) << c.text;
}

std::optional<std::vector<std::string>> ByRegex(qx::LairdPattern pattern, const std::string& text) {
  static std::map<qx::LairdPattern, std::regex> compiled;
  auto it = compiled.find(pattern);
  if (it == compiled.end()) {
    it = compiled.emplace(pattern, std::regex(std::string(qx::LairdPatternText(pattern)), std::regex::ECMAScript)).first;
  }
  const std::regex& re = it->second;
  std::smatch m;
  if (!std::regex_match(text, m, re)) return std::nullopt;
  std::vector<std::string> groups;
  for (std::size_t i = 1; i < m.size(); ++i) groups.push_back(m[i].str());
  return groups;
}

TEST(LairdPatterns, TheLinearMatchersGiveTheRegexEnginesGroups) {
  using P = qx::LairdPattern;
  const struct {
    P pattern;
    std::vector<std::string> texts;
  } table[] = {
      {P::ReceiveData, {"1,11,31322E", "1, 11, 3a", "1,11,", "01,016,FF", "1,,A", "1, 2,G"}},
      {P::ThreeNumbers, {"1,0,17", "1, 5, 17", "1,5", "1,,5,1", "1, 5,17 "}},
      {P::Connect, {"1,01001122334455,0,0,0", "1, 01001122334455,0,0,0", "1,0,0,0", "12,ab,1,2,3"}},
      {P::Number, {"0", "12", "", "1a", "-1"}},
      {P::TwoNumbers, {"1,22", "1, 22", "1,  22", "1,", "16,8"}},
      {P::AdvReport,
       {"01001122334455 -60 \"020106\"", "0100112233445560", "0100112233445560\"\"", "01AB -60 \"\"",
        "01AB 60 \"x\"y\"", "AB-1\"", "01 -60 \"a\rb\"", "01 -60\"q\"", "5 \"\"", "0A 1 2 \"\""}},
      {P::BondLine, {"2,16,01001122334455;", "0,0,", "1, 2, a;b", "none", "1,2", "1,2,\n"}},
      {P::Version, {"1.2.3.4", " 1.2.3.4", "1234567", "12.34.56.78", "1.2.3", "1x2y3z4", "1.2\r3.4",
                    "11111111", "1.2.3.4.5"}},
      {P::ServiceLine, {"S>1 ,(7) ,FE011800", "S>8,(20),FC035000", "S>1 ,7 ,FE01", "S>1 ,(7) ,"}},
      {P::CharLine, {"C>11 ,20 ,FC035010 ,10", "C>3,02,FE012A00,2", "C>3 ,0C ,FE01 ,2", "C>3 ,2 ,AB ,"}},
      {P::DescriptorLine, {"D>12 ,FE012902", "D>12,FE012902", "D>12 ,", "D>x ,AB"}},
  };
  for (const auto& row : table) {
    for (const std::string& text : row.texts) {
      EXPECT_EQ(qx::MatchLaird(row.pattern, text), ByRegex(row.pattern, text))
          << qx::LairdPatternText(row.pattern) << " on " << text;
    }
  }
  // Short random texts over each pattern's own alphabet.
  const std::string alphabet = "0123456789aF ,-\"S>C>D()\r\n:.;G";
  std::mt19937 random(7);
  for (int pattern = 0; pattern <= static_cast<int>(P::DescriptorLine); ++pattern) {
    const auto p = static_cast<P>(pattern);
    const std::string seed = table[pattern].texts[0];
    for (int round = 0; round < 3000; ++round) {
      std::string text = seed;
      const int edits = 1 + static_cast<int>(random() % 4);
      for (int e = 0; e < edits; ++e) {
        const std::size_t at = text.empty() ? 0 : random() % (text.size() + 1);
        const char c = alphabet[random() % alphabet.size()];
        switch (random() % 3) {
          case 0: text.insert(at, 1, c); break;
          case 1: if (at < text.size()) text.erase(at, 1); break;
          default: if (at < text.size()) text[at] = c; break;
        }
      }
      ASSERT_EQ(qx::MatchLaird(p, text), ByRegex(p, text)) << qx::LairdPatternText(p) << " on " << text;
    }
  }
}

TEST(LairdPatterns, LongTextsMatchWithoutRecursion) {
  const std::string data(1 << 20, 'A');
  const auto groups = qx::MatchLaird(qx::LairdPattern::AdvReport, "01001122334455 -60 \"" + data + "\"");
  ASSERT_TRUE(groups);
  EXPECT_EQ((*groups)[2].size(), data.size());
  EXPECT_FALSE(qx::MatchLaird(qx::LairdPattern::Version, std::string(1 << 20, '1') + "x"));
}

TEST(LairdText, AReplysKindIsTheFirstKeywordItBeginsWith) {
  using K = qx::LairdReplyKind;
  const struct {
    std::string line;
    K kind;
  } table[] = {{"STOP_SCAN:1", K::ReplyStopScan},         {" STOP_SCAN:1", K::ReplyNone},
               {"\nSTOP_SCAN:1", K::ReplyNone},           {"CONNECTED:x", K::ReplyConnect},
               {"DELETE_ALL_KEY:1", K::ReplyDeleteAllKey}, {"DELETE_KEY:1", K::ReplyDeleteKey},
               {"CONN_PARAMS:x", K::ReplyConnParams},     {"END_DISCOVER_SERVICES", K::ReplyEndDiscoverServices},
               {"ENCRYPT:1", K::ReplyEncrypt},            {"ADV:", K::ReplyAdv},
               {"TM:S>1", K::ReplyTm},                    {"stop_scan:1", K::ReplyNone},
               {"OK", K::ReplyNone}};
  for (const auto& c : table) EXPECT_EQ(qx::KindOfReply(c.line), c.kind) << c.line;
}

// ---------------------------------------------------------------------------
// The dispatcher on the module

TEST_F(LairdTest, EachLineIsToldByItsKeywordAndValue) {
  ASSERT_TRUE(Ready());
  const struct {
    std::string line;
    std::string printed;  // a line the dispatcher prints; empty: none expected
    std::int32_t event;   // an event it gives; 0: none
  } cases[] = {
      {"OK", "", 0},
      {"ERROR", "", 0},
      {"OK ", "Receive wrong answer from dongle: OK ", 0},
      {"FOO:1", "Receive wrong answer from dongle: FOO:1", 0},
      {" STOP_SCAN:1", "Receive wrong answer from dongle:  STOP_SCAN:1", 0},
      {"\nSTART_SCAN:1", "Receive wrong answer from dongle: \nSTART_SCAN:1", 0},
      {"DELETE_ALL_KEY:1", "Wrong Message receive: 1", 0},
      {"PERSISTANT: 2 ", "Wrong Message receive: 2", 0},
      {"CONN_PARAMS:x", "ParamsConn: x", 0},
      {"START_SCAN", "", 0},
      {"START_SCAN:\t0 :more", "StartScan: 0", 19},
      {"START_SCAN:7", "StartScan: 7", 11},
  };
  qxtest::StdoutCapture capture;
  std::size_t marks = 0;
  for (const auto& c : cases) {
    sim::recorder().Clear();
    module.firmware->Push(c.line + "\r");
    // The next stop reply shows that the line before it was handled.
    module.firmware->Push("STOP_SCAN:1\r");
    ASSERT_TRUE(WaitEvent(12)) << c.line;
    ++marks;
    std::vector<std::int32_t> codes;
    for (const auto& e : sim::recorder().NonTraceEvents()) {
      if (e.code != 12 && e.code != 16) codes.push_back(e.code);
    }
    EXPECT_EQ(codes, c.event ? std::vector<std::int32_t>{c.event} : std::vector<std::int32_t>{}) << c.line;
  }
  const std::string out = capture.Take();
  for (const auto& c : cases) {
    if (!c.printed.empty()) {
      EXPECT_NE(out.find(c.printed + "\n"), std::string::npos) << c.printed;
    }
  }
  EXPECT_EQ(out.find("StartScan: 0 :more"), std::string::npos);
}

TEST_F(LairdTest, LinesCutAtAnyByteGiveTheSameEventsOnce) {
  ASSERT_TRUE(Ready());
  const std::string text = "STOP_SCAN:1\rSTART_SCAN:1\r";
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    SCOPED_TRACE(cut);
    sim::recorder().Clear();
    module.firmware->Push(text.substr(0, cut));
    if (cut < text.size()) module.firmware->Push(text.substr(cut));
    ASSERT_TRUE(WaitEvent(11));
    const auto events = sim::recorder().NonTraceEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].code, 12);
    EXPECT_EQ(events[1].code, 11);
    EXPECT_EQ(events[1].sequenceNumber, events[0].sequenceNumber + 1);
  }
}

TEST_F(LairdTest, AScanGoesThroughTheQueueAndItsTimerStopsIt) {
  ASSERT_TRUE(Ready());
  dongle->AddStartAction(2500);
  ASSERT_TRUE(WaitEvent(11, "Start scanning"));
  ASSERT_TRUE(WaitLine("AT+LSCN 2"));
  EXPECT_TRUE(dongle->GetScanner()->IsScanRunning());
  ASSERT_TRUE(WaitEvent(12, "Stop scanning"));
  EXPECT_EQ(CountLines("AT+LSCNX"), 2u);  // the start-up's and the timer's
  EXPECT_FALSE(dongle->GetScanner()->IsScanRunning());
  EXPECT_TRUE(qxtest::Eventually([this] { return !dongle->GetScanner()->IsWaitingAnswerFromDongle(); }));
}

TEST_F(LairdTest, TheScanTimeGoesToTheModuleInWholeSeconds) {
  ASSERT_TRUE(Ready());
  const struct {
    std::uint32_t ms;
    std::string line;
  } cases[] = {{1, "AT+LSCN 0"},        {2, "AT+LSCN 0"},         {999, "AT+LSCN 0"},
               {1000, "AT+LSCN 1"},     {2500, "AT+LSCN 2"},      {60000, "AT+LSCN 60"},
               {static_cast<std::uint32_t>(-5), "AT+LSCN 0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    const std::size_t seen = CountLines(c.line);
    EXPECT_TRUE(dongle->StartScan(c.ms));
    EXPECT_TRUE(WaitLine(c.line, seen + 1));
  }
}

TEST_F(LairdTest, RefusedOrUnsentScanCommandsAreReportedAndFreeTheQueue) {
  ASSERT_TRUE(Ready());
  // Refused start, then a start that works.
  module.firmware->Refuse("AT+LSCN");
  dongle->AddStartAction(1);
  ASSERT_TRUE(WaitEvent(16, "Error starting scan"));
  EXPECT_EQ(Messages(19), std::vector<std::string>{"Can't start scan!"});
  EXPECT_FALSE(dongle->GetScanner()->IsScanRunning());
  dongle->AddStartAction(1);
  ASSERT_TRUE(WaitEvent(11, "Start scanning"));

  // Refused stop while scanning: the scan goes on.
  sim::recorder().Clear();
  module.firmware->Refuse("AT+LSCNX");
  dongle->AddStopAction();
  ASSERT_TRUE(WaitEvent(16, "Error when stoping scan"));
  EXPECT_EQ(Messages(18), std::vector<std::string>{"Can't stop scan!"});
  EXPECT_TRUE(dongle->GetScanner()->IsScanRunning());

  // A stop that cannot be written, then one that can.
  sim::recorder().Clear();
  module.chip->Fail("FT_Write", 1);
  dongle->AddStopAction();
  ASSERT_TRUE(WaitEvent(16, "Error when stoping scan"));
  EXPECT_EQ(Messages(18), std::vector<std::string>{"Can't stop scan!"});
  dongle->AddStopAction();
  ASSERT_TRUE(WaitEvent(12, "Stop scanning"));

  // A start that cannot be written.
  sim::recorder().Clear();
  module.chip->Fail("FT_Write", 1);
  dongle->AddStartAction(1);
  ASSERT_TRUE(WaitEvent(19, "Can't start scan!"));
  EXPECT_TRUE(Messages(16).size() == 1u && Messages(16)[0].rfind("Error writing to LairdBT5.", 0) == 0);
  dongle->AddStartAction(1);
  ASSERT_TRUE(WaitEvent(11, "Start scanning"));
}

air::InstrumentConfig InAir(const std::string& mac, const std::string& name,
                            std::optional<std::uint8_t> flags = std::nullopt) {
  air::InstrumentConfig config;
  config.address = *air::Address::Parse(mac, 1);
  config.name = name;
  config.intervalMs = 50;
  config.serviceValue = std::nullopt;
  config.flags = flags;
  return config;
}

TEST_F(LairdTest, AdvertisementsBecomeFoundInstruments) {
  air::TheAir().Add(InAir("001122334455", "QX-12345"));            // Flags 0x06
  air::TheAir().Add(InAir("A1B2C3D4E5F6", "QX-ZU7 1001", 0x05));   // limited
  air::TheAir().Add(InAir("0A0B0C0D0E0F", "Nothing of ours"));
  ASSERT_TRUE(Ready());
  dongle->AddStartAction(1);
  ASSERT_TRUE(WaitEvent(11));
  ASSERT_TRUE(sim::recorder().WaitFor([](const std::vector<sim::HostEvent>& events) {
    std::size_t found = 0;
    for (const auto& e : events) found += e.code == 4 && e.source != "001122334455" ? 1 : 0;
    return found > 0 && std::any_of(events.begin(), events.end(), [](const sim::HostEvent& e) {
             return e.code == 4 && e.source == "001122334455";
           });
  }));
  // Stopped, and the stop's answer handled: no advertisement replaces a
  // record while it is read.
  dongle->AddStopAction();
  ASSERT_TRUE(WaitEvent(12));
  const auto found = sim::recorder().Events(4);
  bool sawQx = false;
  for (const auto& e : found) {
    if (e.source != "001122334455") continue;
    sawQx = true;
    EXPECT_EQ(e.message, "Found instrument => \n\tMacAddress: 001122334455\n\tName instr: QX-12345\n\tDongle: AABBCCDDEEFF");
    EXPECT_EQ(e.sequenceNumber, -1);
  }
  EXPECT_TRUE(sawQx);
  const auto qx = std::dynamic_pointer_cast<qx::BTInstr>(dongle->GetFoundInstr("001122334455"));
  const auto zu = std::dynamic_pointer_cast<qx::BTInstr>(dongle->GetFoundInstr("A1B2C3D4E5F6"));
  ASSERT_TRUE(qx && zu);
  EXPECT_EQ(qx->GetAdvAddress(), "01001122334455");
  EXPECT_EQ(qx->bondHandle.load(), 0xFF);
  EXPECT_EQ(zu->GetAdvAddress(), "01A1B2C3D4E5F6");
  EXPECT_EQ(zu->bondHandle.load(), 1);
  EXPECT_EQ(qx->rssi.load(), 0);
  EXPECT_FALSE(dongle->GetFoundInstr("0A0B0C0D0E0F"));
}

TEST_F(LairdTest, AdvertisementLinesTakenOnlyWhenWellFormedAndWhileScanning) {
  ASSERT_TRUE(Ready());
  const std::string data = "020106090951582D3132333435";  // Flags 0x06, "QX-12345"
  // Not scanning: not taken.
  module.firmware->Push("ADV:01001122334455 -60 \"" + data + "\"\rSTOP_SCAN:1\r");
  ASSERT_TRUE(WaitEvent(12));
  EXPECT_FALSE(dongle->GetFoundInstr("001122334455"));
  module.firmware->Push("START_SCAN:1\r");
  ASSERT_TRUE(WaitEvent(11));
  const struct {
    std::string line;
    std::string mac;  // found under this MAC; empty: nothing found
  } cases[] = {
      {"ADV:01000000000001 -60 \"" + data + "\"", "000000000001"},
      {"ADV:01000000000002 -60 " + data, ""},                    // no quotes
      {"ADV:01000000000003 -60 \"0201060909\"", ""},             // one part
      {"ADV:0100000000000460 \"" + data + "\"", "0000000000046"},  // no blank: the strength keeps one digit
      {"ADV:0 -60 \"" + data + "\"", ""},                        // no address
      {"ADV: 01000000000005 -60 \"" + data + "\" ", "000000000005"},
  };
  for (const auto& c : cases) {
    sim::recorder().Clear();
    module.firmware->Push(c.line + "\rCONN_PARAMS:x\rSTOP_SCAN:0\r");
    ASSERT_TRUE(WaitEvent(16, "Error when stoping scan")) << c.line;
    const auto found = sim::recorder().Events(4);
    if (c.mac.empty()) {
      EXPECT_TRUE(found.empty()) << c.line;
    } else {
      ASSERT_EQ(found.size(), 1u) << c.line;
      EXPECT_EQ(found[0].source, c.mac);
    }
  }
}

TEST_F(LairdTest, ABondedInstrumentAdvertisingAsNewHasItsBondErased) {
  laird::ModuleConfig config;
  ASSERT_TRUE(Ready(config));
  dongle->addToListPair("A1B2C3D4E5F6");
  air::TheAir().Add(InAir("A1B2C3D4E5F6", "QX-ZU7 1001", 0x05));
  dongle->AddStartAction(1);
  ASSERT_TRUE(WaitLine("AT+BNDD 01A1B2C3D4E5F6"));
  ASSERT_TRUE(WaitEvent(4));
  EXPECT_FALSE(dongle->IsInListPair("A1B2C3D4E5F6"));
}

TEST_F(LairdTest, AConnectReplyNoAttemptTakesOnlyHasItsLinkDropped) {
  ASSERT_TRUE(Ready());
  const struct {
    std::string line;
    std::string drop;  // empty: nothing written
  } cases[] = {
      {"CONNECT:3,01001122334455,0,0,0", "AT+LDSC 3"},
      {"CONNECTED:4,01001122334455,0,0,0", "AT+LDSC 4"},
      {"CONNECT:5, 01001122334455,0,0,0", ""},
      {"CONNECT:junk", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::size_t before = Lines().size();
    const std::size_t marks = CountLines("ATI2009");
    module.firmware->Push(c.line + "\r");
    if (!c.drop.empty()) {
      ASSERT_TRUE(WaitLine(c.drop));
    }
    module.firmware->Push("STOP_SCAN:1\r");
    ASSERT_TRUE(WaitEvent(12));
    sim::recorder().Clear();
    ASSERT_TRUE(dongle->SendAtCmd("ATI2009"));
    ASSERT_TRUE(WaitLine("ATI2009", marks + 1));
    EXPECT_EQ(Lines().size(), before + (c.drop.empty() ? 1 : 2));
  }
  EXPECT_EQ(CountEvents(6) + CountEvents(7) + CountEvents(8), 0u);
}

}  // namespace
