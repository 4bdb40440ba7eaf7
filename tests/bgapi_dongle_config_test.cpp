// The BGAPI dongle from its construction to DeviceReady, against the bench's
// dongle firmware: the start-up commands byte for byte and their pacing, the
// configuration chain for firmware that keeps bonds and for firmware that
// does not, a dump that never ends and a close in the middle of it, the
// address's byte order, the count of dongles, the port when the constructor
// fails, the answers to scan starts and stops, the stored bonds, the port's
// settings and the write command's bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "ble/bgapi/dongle_device.h"
#include "core/threads.h"
#include "platform/serial.h"
#include "sim/bench.h"
#include "sim/com/com_bench.h"
#include "sim/peer.h"
#include "support/bgapi_dongle_bench.h"
#include "support/fixtures.h"

namespace {

namespace air = sim::air;
namespace bgapi = sim::bgapi;
using qxtest::BgapiDongleTest;
using qxtest::CommandBytes;
using qxtest::Eventually;
using qxtest::HexBytes;
using qxtest::ShowHex;
using qxtest::StdoutCapture;
using sim::recorder;

constexpr std::int32_t kInfo = 0;
constexpr std::int32_t kReady = 2;
constexpr std::int32_t kScanStarted = 11;
constexpr std::int32_t kScanStopped = 12;
constexpr std::int32_t kError = 16;
constexpr std::int32_t kStopScanFailed = 18;
constexpr std::int32_t kStartScanFailed = 19;

// The default firmware's address, as the library writes it: the bytes in
// the order the dongle sends them.
const std::string kDongleId = "563412800700";
const std::string kNotConnected = "Error during disconnection ( Error code: 0x0186 Error: Not Connected)";

bool HasLine(const std::string& output, const std::string& line) {
  return ("\n" + output).find("\n" + line + "\n") != std::string::npos;
}

std::uint32_t Tick() { return sim::bench().clock().Now(); }

class BgapiDongleConfigTest : public BgapiDongleTest {
 protected:
  void Fresh() {
    TearDown();
    SetUp();
  }
};

// ---------------------------------------------------------------------------
// Construction

TEST_F(BgapiDongleConfigTest, ANewDongleDropsOldLinksStopsTheScanAndAsksItsAddress) {
  PlugDongle();
  dongle = Open();
  ASSERT_TRUE(WaitEvent(kReady));
  const auto commands = plugged.firmware->Commands();
  const std::vector<std::string> expected = {
      "00 01 03 00 00", "00 01 03 00 01", "00 01 03 00 02", "00 01 03 00 03",
      "00 01 03 00 04", "00 01 03 00 05", "00 01 03 00 06", "00 01 03 00 07",
      "00 00 06 04",                 // gap_end_procedure
      "00 05 06 07 40 00 30 00 00",  // gap_set_scan_parameters: 40 ms, 30 ms, passive
      "00 00 00 02",                 // system_address_get
      "00 00 00 08",                 // system_get_info
      "00 01 05 01 01",              // sm_set_bondable_mode
      "00 00 00 06",                 // system_get_connections
      "00 00 01 01",                 // flash_ps_dump: 1.4.2 keeps bonds
  };
  ASSERT_GE(commands.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(ShowHex(CommandBytes(commands[i])), expected[i]) << "command " << i;
  }
  // Each disconnection is followed by its pause.
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_GE(commands[i + 1].tick - commands[i].tick, qx::DongleDevice::kDisconnectPauseMs) << i;
  }
  // A fresh dongle has none of those links: each answer is reported, before
  // the dongle knows its address.
  const auto events = recorder().NonTraceEvents();
  ASSERT_EQ(events.size(), 9u);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(events[i].code, kError);
    EXPECT_EQ(events[i].message, kNotConnected);
    EXPECT_EQ(events[i].source, "");
    EXPECT_EQ(events[i].sequenceNumber, -1);
  }
  EXPECT_EQ(events[8].code, kReady);
  EXPECT_EQ(events[8].message, "Dongle configuration OK! (Version: 1.42, Build: 143, MaxConnection: 8)");
  EXPECT_EQ(events[8].source, kDongleId);
  EXPECT_EQ(events[8].sequenceNumber, -1);
  EXPECT_TRUE(dongle->IsConfigured());
}

TEST_F(BgapiDongleConfigTest, TheAddressTextKeepsTheBytesInTheOrderTheDongleSendsThem) {
  bgapi::FirmwareConfig firmware;
  firmware.address = *air::Address::Parse("060504030201");  // on the wire 01 02 ... 06
  PlugDongle(firmware);
  dongle = Open(2);
  ASSERT_TRUE(WaitEvent(kReady));
  EXPECT_EQ(dongle->GetIdentifier(), "010203040506");
  EXPECT_EQ(dongle->GetDongleAddress(), (qx::BTInstr::Address{0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(dongle->GetDeviceInfo(), "Bluegiga dongle with 010203040506 (COM5)");
  EXPECT_EQ(dongle->ToString(), "DongleDevice number 2 on port COM5 with 0 instruments connected.");
  EXPECT_EQ(recorder().Events(kReady).at(0).source, "010203040506");
}

// ---------------------------------------------------------------------------
// Configuration

TEST_F(BgapiDongleConfigTest, ConfigurationByFirmware) {
  const std::string bonded = "665544332211";
  const struct {
    const char* what;
    std::uint16_t major, minor, patch, build;
    std::uint8_t connections;
    bool endMarker;
    bool dumped;
    const char* ready;
  } cases[] = {
      {"1.4.2 keeps bonds", 1, 4, 2, 143, 8, true, true,
       "Dongle configuration OK! (Version: 1.42, Build: 143, MaxConnection: 8)"},
      {"1.4.1 keeps none", 1, 4, 1, 77, 4, true, false,
       "Dongle configuration OK! (Version: 1.41, Build: 77, MaxConnection: 4)"},
      {"1.5.0", 1, 5, 0, 12, 3, true, true,
       "Dongle configuration OK! (Version: 1.5, Build: 12, MaxConnection: 3)"},
      {"1.4.2, a dump without end", 1, 4, 2, 143, 8, false, true,
       "Dongle configuration OK! (Version: 1.42, Build: 143, MaxConnection: 8)"},
  };
  // Slower than the fixture's clock, so that the margins below stand for a
  // second of real time: a loaded machine's lag between the firmware's
  // answers and the library's reaction stays inside them, while a wait for
  // the dump's whole time (when the end came) or a wait past it does not.
  constexpr double kDumpScale = 5;
  constexpr std::uint32_t kMarginMs = 5000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    sim::bench().clock().SetScale(kDumpScale);
    bgapi::FirmwareConfig firmware;
    firmware.major = c.major;
    firmware.minor = c.minor;
    firmware.patch = c.patch;
    firmware.build = c.build;
    firmware.maxConnections = c.connections;
    PlugDongle(firmware);
    // Two keys for one instrument (the first stays) and an empty key that
    // does not end the dump.
    plugged.firmware->SetPsKey(0x8001, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
    plugged.firmware->SetPsKey(0x8003, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
    plugged.firmware->SetPsKey(0x1234, {});
    plugged.firmware->SetDumpEndMarker(c.endMarker);
    std::atomic<std::uint32_t> readyTick{0};
    std::atomic<bool> readySeen{false};
    recorder().ReactTo([](const sim::HostEvent& e) { return e.code == kReady; },
                       [&](const sim::HostEvent&) {
                         readyTick = Tick();
                         readySeen = true;
                       });
    dongle = Open();
    ASSERT_TRUE(WaitEvent(kReady, c.ready, std::chrono::seconds(30)));
    // The recorder runs its reactions after it has shown the event.
    ASSERT_TRUE(Eventually([&] { return readySeen.load(); }));
    const auto commands = plugged.firmware->Commands();
    const auto dump = std::find_if(commands.begin(), commands.end(),
                                   [](const bgapi::CommandRecord& r) { return r.name == "flash_ps_dump"; });
    EXPECT_EQ(dump != commands.end(), c.dumped);
    EXPECT_TRUE(dongle->IsConfigured());
    EXPECT_EQ(dongle->GetMaxInstr(), c.connections);
    EXPECT_EQ(dongle->UseBonding(), c.dumped);
    if (c.dumped) {
      EXPECT_EQ(dongle->GetMacAndKey(), (std::unordered_map<std::string, std::uint16_t>{{bonded, 0x8001}}));
      EXPECT_EQ(dongle->GetListPair(), std::vector<std::string>{bonded});
    } else {
      EXPECT_TRUE(dongle->GetMacAndKey().empty());
      EXPECT_TRUE(dongle->GetListPair().empty());
    }
    if (dump != commands.end()) {
      // From the library's write: its wait begins there, while the firmware
      // takes the command a little later on its own thread.
      const auto writes = plugged.port->Writes();
      const auto written = std::find_if(writes.begin(), writes.end(), [&](const sim::com::WriteRecord& w) {
        return w.bytes.find(qxtest::CommandBytes(*dump)) != std::string::npos;
      });
      ASSERT_NE(written, writes.end());
      const std::uint32_t waited = readyTick.load() - written->tick;
      if (c.endMarker) {
        EXPECT_LT(waited, kMarginMs);
      } else {
        EXPECT_GE(waited, qx::DongleDevice::kPsDumpWaitMs);
        EXPECT_LT(waited, qx::DongleDevice::kPsDumpWaitMs + kMarginMs);
      }
    }
  }
}

TEST_F(BgapiDongleConfigTest, ACloseDuringTheDumpWaitEndsAtOnceAndNoDeviceReadyFollows) {
  PlugDongle();
  plugged.firmware->SetDumpEndMarker(false);
  dongle = Open();
  ASSERT_TRUE(plugged.firmware->WaitCommands(15));
  ASSERT_EQ(plugged.firmware->Commands().back().name, "flash_ps_dump");
  const std::uint32_t dumped = Tick();
  dongle->Close();
  EXPECT_LT(Tick() - dumped, 3000u) << "Close waited for the dump";
  EXPECT_EQ(qx::LiveThreadCount(), 0u) << "the configuration thread outlived Close";
  // Past the end of the dump's wait: nothing comes.
  ASSERT_TRUE(Eventually([&] { return Tick() - dumped > qx::DongleDevice::kPsDumpWaitMs + 1000; },
                         std::chrono::seconds(5)));
  EXPECT_TRUE(recorder().Events(kReady).empty());
  EXPECT_FALSE(dongle->IsConfigured());
}

TEST_F(BgapiDongleConfigTest, TheCountRisesWhenAConstructorEndsAndFallsOnceAtClose) {
  PlugDongle({}, "COM5");
  bgapi::FirmwareConfig second;
  second.address = *air::Address::Parse("0007801234AA");
  const bgapi::Dongle other = bgapi::Plug({"COM6", "", second});
  std::atomic<int> duringConstruction{-1};
  recorder().ReactTo([](const sim::HostEvent& e) { return e.code == kError; },
                     [&](const sim::HostEvent&) { duringConstruction = qx::DongleDevice::Count(); });
  auto first = Open(0, "COM5");
  EXPECT_EQ(duringConstruction.load(), 0) << "raised before the constructor ended";
  EXPECT_EQ(qx::DongleDevice::Count(), 1);
  auto next = Open(1, "COM6");
  EXPECT_EQ(qx::DongleDevice::Count(), 2);
  first->Close();
  EXPECT_EQ(qx::DongleDevice::Count(), 1);
  first->Close();
  EXPECT_EQ(qx::DongleDevice::Count(), 1);
  first.reset();
  EXPECT_EQ(qx::DongleDevice::Count(), 1) << "lowered again by the destructor";
  next.reset();  // its destructor closes it
  EXPECT_EQ(qx::DongleDevice::Count(), 0);
}

TEST_F(BgapiDongleConfigTest, AConstructorThatFailsClosesThePortItWasGiven) {
  const struct {
    const char* what;
    int skip;  // thread starts that succeed first
  } cases[] = {
      {"the scan queue's worker", 0},
      {"the link's reader", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    PlugDongle();
    HANDLE port = qxtest::OpenDonglePort("COM5");
    ASSERT_NE(port, nullptr);
    sim::bench().faults().Fail("CreateThread", 1, 0, c.skip);
    EXPECT_THROW(std::make_shared<qx::DongleDevice>(0, port, qx::DeviceType::DongleDevice, "USB\\X", "COM5"),
                 std::system_error);
    EXPECT_EQ(sim::com::OpenHandleCount(), 0u);
    EXPECT_EQ(qx::DongleDevice::Count(), 0);
    EXPECT_TRUE(plugged.port->Written().empty());
  }
}

// ---------------------------------------------------------------------------
// Scan starts and stops

TEST_F(BgapiDongleConfigTest, ScanOutcomesAreReportedAndAlwaysFreeTheQueue) {
  const std::string refused = "( Error code: 0x0181 Error: Device in Wrong State)";
  enum class Ask { Start, Stop, EndProcedure };
  const struct {
    const char* what;
    Ask ask;
    // Set just before the action (a stop's, once the scan runs).
    std::function<void(bgapi::Dongle&)> knob;
    std::vector<std::pair<std::int32_t, std::string>> events;
    bool running;
  } cases[] = {
      {"start accepted", Ask::Start, nullptr, {{kScanStarted, "Scan has start"}}, true},
      {"start refused", Ask::Start,
       [](bgapi::Dongle& d) { d.firmware->FailCommand(bgapi::cmd::kGapDiscover, 0x0181); },
       {{kInfo, "Problem when starting the scan on " + kDongleId + " " + refused},
        {kStartScanFailed, "Can't start scan!"}},
       false},
      {"start not written", Ask::Start, [](bgapi::Dongle& d) { d.port->Fail("WriteFile", 1); },
       {{kStartScanFailed, "Can't start scan!"}}, false},
      {"stop accepted", Ask::Stop, nullptr, {{kScanStopped, "Stop scanning"}}, false},
      {"stop refused while scanning", Ask::Stop,
       [](bgapi::Dongle& d) { d.firmware->FailCommand(bgapi::cmd::kGapEndProcedure, 0x0181); },
       {{kStopScanFailed, "Can't stop scan! Try to stop it again! " + refused + " 2408"}}, true},
      {"stop not written", Ask::Stop, [](bgapi::Dongle& d) { d.port->Fail("WriteFile", 1); },
       {{kError, "Error when stoping scan"}, {kStopScanFailed, "Can't stop scan!270"}}, true},
      // The dongle answers 0x0181 when nothing runs: no event, the queue is
      // freed all the same.
      {"procedure ended while no scan runs", Ask::EndProcedure, nullptr, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    Ready();
    const auto scanner = dongle->GetScanner();
    std::int32_t counter = -1;
    if (c.ask == Ask::Stop) {
      dongle->AddStartAction(0);
      ASSERT_TRUE(WaitEvent(kScanStarted));
      counter = recorder().Events(kScanStarted).at(0).sequenceNumber;
      ASSERT_TRUE(Eventually([&] { return !scanner->IsWaitingAnswerFromDongle(); }));
      recorder().Clear();
    }
    if (c.knob) c.knob(plugged);
    switch (c.ask) {
      case Ask::Start:
        dongle->AddStartAction(0);
        break;
      case Ask::Stop:
        dongle->AddStopAction();
        break;
      case Ask::EndProcedure:
        scanner->SetIsWaitingAnswerFromDongle(true);
        ASSERT_TRUE(dongle->EndProcedure());
        break;
    }
    ASSERT_TRUE(recorder().WaitForCount(c.events.size()));
    ASSERT_TRUE(Eventually([&] { return !scanner->IsWaitingAnswerFromDongle() && scanner->QueueSize() == 0; }))
        << "the queue waits for good";
    const auto events = recorder().NonTraceEvents();
    ASSERT_EQ(events.size(), c.events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].code, c.events[i].first) << i;
      EXPECT_EQ(events[i].message, c.events[i].second) << i;
      EXPECT_EQ(events[i].source, kDongleId) << i;
      if (events[i].code == kInfo || events[i].code == kError) {
        EXPECT_EQ(events[i].sequenceNumber, -1) << i;
      } else {
        // The hub's counter, one step per event that carries it.
        if (counter >= 0) {
          EXPECT_EQ(events[i].sequenceNumber, counter + 1) << i;
        }
        counter = events[i].sequenceNumber;
      }
    }
    EXPECT_EQ(scanner->IsScanRunning(), c.running);
  }
}

TEST_F(BgapiDongleConfigTest, AScanStopAnsweredBeforeDeviceReadyStillFreesTheQueue) {
  PlugDongle();
  plugged.firmware->WithholdResponse(bgapi::cmd::kSystemGetConnections);
  dongle = Open();
  ASSERT_TRUE(WaitCommand("system_get_connections"));
  recorder().Clear();
  const auto scanner = dongle->GetScanner();
  dongle->AddStartAction(0);
  ASSERT_TRUE(WaitEvent(kScanStarted));
  dongle->AddStopAction();
  ASSERT_TRUE(WaitEvent(kScanStopped, "Stop scanning"));
  EXPECT_TRUE(Eventually([&] { return !scanner->IsWaitingAnswerFromDongle(); })) << "the queue stalled";
  EXPECT_FALSE(scanner->IsScanRunning());
  // The queue takes the next action.
  recorder().Clear();
  dongle->AddStartAction(0);
  EXPECT_TRUE(WaitEvent(kScanStarted));
  EXPECT_FALSE(dongle->IsConfigured());
}

// A dongle that was scanning when the library started: the constructor's own
// stop is answered with success, and that answer is not reported.
TEST_F(BgapiDongleConfigTest, TheConstructorsOwnScanStopIsNotReported) {
  auto port = sim::com::Plug({"COM5"});
  auto buffer = std::make_shared<std::string>();
  port->Attach(std::make_shared<sim::FunctionPeer>([buffer](sim::FunctionPeer& self, std::string_view bytes) {
    std::string& received = *buffer;
    received.append(bytes);
    while (received.size() >= 4 && received.size() >= 4u + static_cast<unsigned char>(received[1])) {
      const std::string packet = received.substr(0, 4 + static_cast<unsigned char>(received[1]));
      received.erase(0, packet.size());
      const std::string header = ShowHex(packet.substr(0, 4));
      if (header == "00 01 03 00") self.Send(HexBytes("00 03 03 00") + packet[4] + HexBytes("86 01"));
      if (header == "00 00 06 04") self.Send(HexBytes("00 02 06 04 00 00"));
      if (header == "00 05 06 07") self.Send(HexBytes("00 02 06 07 00 00"));
      if (header == "00 00 00 02") self.Send(HexBytes("00 06 00 02 01 02 03 04 05 06"));
      if (header == "00 00 00 08") self.Send(HexBytes("00 0C 00 08 01 00 04 00 01 00 05 00 03 00 01 01"));
      if (header == "00 01 05 01") self.Send(HexBytes("00 00 05 01"));
      if (header == "00 00 00 06") self.Send(HexBytes("00 01 00 06 08"));
      if (header == "00 01 06 02") self.Send(HexBytes("00 02 06 02 00 00"));
    }
  }));
  StdoutCapture out;
  dongle = Open();
  ASSERT_TRUE(WaitEvent(kReady, "Dongle configuration OK! (Version: 1.41, Build: 5, MaxConnection: 8)"));
  const std::string output = out.Take();
  EXPECT_TRUE(recorder().Events(kScanStopped).empty());
  EXPECT_EQ(output.find("SetIsWaitingAnswerFromDongle"), std::string::npos) << output;
  // A later stop's answer is the scan queue's.
  dongle->AddStartAction(0);
  ASSERT_TRUE(WaitEvent(kScanStarted));
  dongle->AddStopAction();
  EXPECT_TRUE(WaitEvent(kScanStopped, "Stop scanning"));
}

// ---------------------------------------------------------------------------
// Stored bonds

TEST_F(BgapiDongleConfigTest, OneBondIsErasedByItsKeyAndAllBondsWithARestart) {
  PlugDongle();
  plugged.firmware->SetPsKey(0x8000, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
  plugged.firmware->SetPsKey(0x8001, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF});
  dongle = Open();
  ASSERT_TRUE(WaitEvent(kReady));
  ClearCommands();
  {
    StdoutCapture out;
    EXPECT_FALSE(dongle->EraseBond("0A0B0C0D0E0F"));
    EXPECT_TRUE(HasLine(out.Take(), "Dont find mac 0A0B0C0D0E0F inside MacAndKey"));
  }
  EXPECT_EQ(dongle->GetListPair().size(), 2u);
  {
    StdoutCapture out;
    EXPECT_TRUE(dongle->EraseBond("665544332211"));
    EXPECT_TRUE(HasLine(out.Take(), "Erase bond for 665544332211 on dongle " + kDongleId));
  }
  ASSERT_TRUE(WaitCommand("flash_ps_erase"));
  EXPECT_EQ(ShowHex(CommandBytes(Commands().at(0))), "00 02 01 05 00 80");
  EXPECT_EQ(dongle->GetListPair(), std::vector<std::string>{"FFEEDDCCBBAA"});
  EXPECT_EQ(dongle->GetMacAndKey().count("665544332211"), 0u);
  EXPECT_EQ(plugged.firmware->PsKeys().count(0x8000), 0u);
  EXPECT_FALSE(dongle->EraseBond("665544332211")) << "erased once";

  ClearCommands();
  plugged.port->ClearWritten();
  const std::uint64_t boots = plugged.firmware->Boots();
  EXPECT_TRUE(dongle->EraseAllBonds());
  EXPECT_TRUE(dongle->GetMacAndKey().empty());
  ASSERT_TRUE(WaitCommand("system_reset"));
  const auto commands = Commands();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(ShowHex(CommandBytes(commands[0])), "00 01 05 02 FF");
  EXPECT_EQ(ShowHex(CommandBytes(commands[1])), "00 00 01 02");
  EXPECT_EQ(ShowHex(CommandBytes(commands[2])), "00 01 00 00 00");
  // The pause lies between the writes; the firmware's arrival ticks would
  // add its own reading delays to it.
  std::vector<std::uint32_t> writeTicks;
  for (const auto& write : plugged.port->Writes()) {
    if (write.bytes == CommandBytes(commands[0]) || write.bytes == CommandBytes(commands[1])) {
      writeTicks.push_back(write.tick);
    }
  }
  ASSERT_EQ(writeTicks.size(), 2u);
  EXPECT_GE(writeTicks[1] - writeTicks[0], qx::DongleDevice::kBondPauseMs);
  EXPECT_TRUE(Eventually([&] { return plugged.firmware->Boots() > boots; }));
  EXPECT_TRUE(Eventually([&] { return !dongle->IsResetInProgress(); })) << "the boot ends the reset";
  // The pairing list is the hub reset's to clear.
  EXPECT_EQ(dongle->GetListPair(), std::vector<std::string>{"FFEEDDCCBBAA"});
}

TEST_F(BgapiDongleConfigTest, TheBondKeysStandAHostEraseDuringTheDump) {
  PlugDongle();
  std::vector<std::string> macs;
  for (std::uint8_t i = 0; i < 120; ++i) {
    plugged.firmware->SetPsKey(static_cast<std::uint16_t>(0x4000 + i), {i, 0x22, 0x33, 0x44, 0x55, 0x66});
    char mac[13];
    std::snprintf(mac, sizeof mac, "6655443322%02X", i);
    macs.push_back(mac);
  }
  dongle = Open();
  ASSERT_TRUE(WaitCommand("flash_ps_dump"));
  // The host erases each key as soon as it sees it, while the reader fills
  // the table.
  std::set<std::string> erased;
  StdoutCapture out;
  do {
    for (const auto& [mac, key] : dongle->GetMacAndKey()) {
      if (erased.count(mac) == 0) {
        EXPECT_TRUE(dongle->EraseBond(mac)) << mac;
        erased.insert(mac);
      }
    }
  } while (!dongle->IsConfigured());
  out.Take();
  const auto keys = dongle->GetMacAndKey();
  for (const std::string& mac : macs) EXPECT_EQ(keys.count(mac) + erased.count(mac), 1u) << mac;
  const std::size_t erasedCount = erased.size();
  const auto names = CommandNames();
  EXPECT_EQ(static_cast<std::size_t>(std::count(names.begin(), names.end(), "flash_ps_erase")), erasedCount);
}

// ---------------------------------------------------------------------------
// Port settings and command bytes

TEST_F(BgapiDongleConfigTest, LineSettingsGoIntoThePortAsTheyAre) {
  Ready();
  EXPECT_TRUE(dongle->ChangeParamCommunication(9600, 7, EVENPARITY, TWOSTOPBITS));
  const DCB dcb = *plugged.port->Settings().dcb;
  EXPECT_EQ(dcb.BaudRate, 9600u);
  EXPECT_EQ(dcb.ByteSize, 7);
  EXPECT_EQ(dcb.Parity, EVENPARITY);
  EXPECT_EQ(dcb.StopBits, TWOSTOPBITS);
  for (const char* call : {"GetCommState", "SetCommState"}) {
    SCOPED_TRACE(call);
    plugged.port->Fail(call, 1);
    EXPECT_FALSE(dongle->ChangeParamCommunication(256000, 8, NOPARITY, ONESTOPBIT));
    EXPECT_EQ(plugged.port->Settings().dcb->BaudRate, 9600u);
  }
  dongle->Close();
  EXPECT_FALSE(dongle->ChangeParamCommunication(256000, 8, NOPARITY, ONESTOPBIT)) << "closed";
}

TEST_F(BgapiDongleConfigTest, WriteCommandsCarryAtMost32Bytes) {
  std::string full = "00 24 04 06 07 CD AB 20";
  for (int i = 0; i < 32; ++i) full += " 61";
  const struct {
    std::uint8_t connection;
    std::uint16_t handle;
    std::string data;
    std::string bytes;  // empty: refused
  } cases[] = {
      {1, 0x0125, "?\r", "00 06 04 06 01 25 01 02 3F 0D"},
      {0, 0x000E, "", "00 04 04 06 00 0E 00 00"},
      {7, 0xABCD, std::string(32, 'a'), full},
      {0, 0x000E, std::string(33, 'a'), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShowHex(qx::DongleDevice::BuildWriteCommand(c.connection, c.handle, c.data)), c.bytes)
        << c.data.size() << " bytes";
  }
}

TEST_F(BgapiDongleConfigTest, BondDeletionsSendNothingForNoBond) {
  Ready();
  auto instrument = std::make_shared<qx::BTInstr>();
  instrument->SetMac("665544332211");
  instrument->bondHandle = 0xFF;
  {
    StdoutCapture out;
    dongle->DeleteBond(0xFF);
    dongle->DeletePairing(instrument);
    EXPECT_EQ(out.Take(), "");
  }
  instrument->bondHandle = 3;
  StdoutCapture out;
  dongle->DeletePairing(instrument);
  const std::string output = out.Take();
  EXPECT_TRUE(HasLine(output, "DeletePairingLink for mac: 665544332211")) << output;
  EXPECT_TRUE(HasLine(output, "Call DeleteBond")) << output;
  ASSERT_TRUE(WaitCommand("sm_delete_bonding"));
  EXPECT_EQ(CommandNames(), std::vector<std::string>{"sm_delete_bonding"});
  EXPECT_EQ(ShowHex(CommandBytes(Commands().at(0))), "00 01 05 02 03");
}

}  // namespace
