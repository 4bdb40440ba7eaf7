// A BGAPI dongle driven through the exports as a host drives it: found by
// QX_init on its port, scanning, two instruments connected (one plain, one
// that needs an encrypted link), commands and readings, disconnections with
// and without reset, the pairing list, the dongle's reset, and the ways a
// dongle goes away while it works: the host's disconnect in the middle of a
// connection, and its node unplugged while readings flow.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/constants.h"
#include "core/threads.h"
#include "sim/air/air.h"
#include "sim/bench.h"
#include "sim/bgapi/bgapi_firmware.h"
#include "sim/com/com_bench.h"
#include "sim/host/host_recorder.h"
#include "support/bgapi_dongle_bench.h"
#include "support/fixtures.h"

namespace {

namespace air = sim::air;
namespace bgapi = sim::bgapi;
using qxtest::Bstr;
using qxtest::Eventually;
using sim::HostEvent;
using sim::recorder;

constexpr std::int32_t kDataReceived = 1;
constexpr std::int32_t kDeviceReady = 2;
constexpr std::int32_t kInstrFound = 4;
constexpr std::int32_t kStarted = 6;
constexpr std::int32_t kComplete = 7;
constexpr std::int32_t kAborted = 8;
constexpr std::int32_t kUnexpected = 9;
constexpr std::int32_t kDisconnected = 10;
constexpr std::int32_t kScanStarted = 11;
constexpr std::int32_t kDataIndication = 17;

// The dongle's address text: its bytes least significant first.
const std::string kDongleId = "563412800700";
// Advertises Flags 06 and takes plain links; its YR name makes its indicated
// replies plain DataReceived lines.
const std::string kPlain = "665544332211";
const std::string kPlainName = "QXYR 2002";
// Advertises Flags 05 until bonded; its data service needs encryption.
const std::string kSecure = "0A0B0C0D0E0F";
const std::string kSecureName = "QX-ZU7 1001";

std::string FoundText(const std::string& mac, const std::string& name) {
  return "Found instrument => \n\tMacAddress: " + mac + "\n\tName instr: " + name + "\n\tDongle: " + kDongleId;
}
std::string CompleteText(const std::string& mac) {
  return "Connection complete with " + mac + " on dongle: " + kDongleId;
}
std::string DisconnectedText(const std::string& mac) {
  return "Device " + mac + " disconnected from Dongle: " + kDongleId;
}

bool Has(const std::vector<HostEvent>& events, std::int32_t code, const std::string& source,
         const std::string& message) {
  return std::any_of(events.begin(), events.end(), [&](const HostEvent& e) {
    return e.code == code && e.source == source && e.message == message;
  });
}

std::size_t CountOf(const std::vector<HostEvent>& events, std::int32_t code, const std::string& source) {
  return static_cast<std::size_t>(std::count_if(
      events.begin(), events.end(), [&](const HostEvent& e) { return e.code == code && e.source == source; }));
}

// One instrument of the found or connected list, its texts copied out.
struct Listed {
  std::uint32_t number = 0;
  std::uint16_t bondHandle = 0;
  std::string adapterId, mac, name;
  std::uint32_t state = 0;
  std::uint16_t writeHandle = 0;
};

class BgapiExports : public qxtest::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // Start-up pauses, scans and the dongle's waits pass twenty times faster.
    sim::bench().clock().SetScale(20);
    bgapi::DongleConfig config;
    config.comPort = "COM5";
    config.firmware.address = air::Address{{0x00, 0x07, 0x80, 0x12, 0x34, 0x56}, 0};
    dongle_ = bgapi::Plug(config);
    auto plain = qxtest::Instrument(kPlain, kPlainName);
    plain_ = air::TheAir().Add(plain);
    auto secure = qxtest::Instrument(kSecure, kSecureName);
    secure.need = air::Need::Encryption;
    secure_ = air::TheAir().Add(secure);
    Start();
    ASSERT_TRUE(recorder().WaitForEvent(kDeviceReady,
                                        "Dongle configuration OK! (Version: 1.42, Build: 143, MaxConnection: 8)"));
    ASSERT_EQ(QX_getNumberDeviceConnected(), 1u);
    DeviceInfo info{};
    QX_getDeviceInfo(0, &info);
    ref_ = DeviceRef{info.deviceNumber, info.deviceType};
    SysFreeString(info.identifier);
    SysFreeString(info.description);
    ASSERT_EQ(info.deviceType, static_cast<std::uint32_t>(qx::DeviceType::DongleDevice));
  }

  void TearDown() override {
    LibraryTest::TearDown();
    EXPECT_EQ(qx::LiveThreadCount(), 0u) << "a library thread outlived QX_quit";
    EXPECT_EQ(sim::com::OpenHandleCount(), 0u) << "the dongle's port is still open";
  }

  std::uint32_t Hub() const { return ref_.deviceNumber; }

  static bool WaitFor(std::int32_t code, const std::string& source, const std::string& message,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return recorder().WaitFor([&](const std::vector<HostEvent>& events) { return Has(events, code, source, message); },
                              timeout);
  }

  // A timed scan through the export, until both instruments were reported.
  void ScanForBoth() {
    QX_runAScanForTime(3000, Hub());
    ASSERT_TRUE(WaitFor(kScanStarted, kDongleId, "Scan has start"));
    ASSERT_TRUE(WaitFor(kInstrFound, kPlain, FoundText(kPlain, kPlainName)));
    ASSERT_TRUE(WaitFor(kInstrFound, kSecure, FoundText(kSecure, kSecureName)));
  }

  static Listed Copy(const InstrumentInfo& info) {
    Listed listed{info.number, info.bondHandle, sim::Narrow(info.adapterId), sim::Narrow(info.mac),
                  sim::Narrow(info.name), info.state, info.writeHandle};
    SysFreeString(info.adapterId);
    SysFreeString(info.mac);
    SysFreeString(info.name);
    return listed;
  }
  std::vector<Listed> Found() const {
    std::vector<Listed> list;
    const std::uint32_t count = QX_getNumberInstrFound(Hub());
    for (std::uint32_t i = 0; i < count; ++i) {
      InstrumentInfo info{};
      if (QX_getFoundBTInstr(Hub(), i, &info)) list.push_back(Copy(info));
    }
    return list;
  }
  std::vector<Listed> Connected() const {
    std::vector<Listed> list;
    const std::uint32_t count = QX_getNumberInstrConnectedByDongle(Hub());
    for (std::uint32_t i = 0; i < count; ++i) {
      InstrumentInfo info{};
      if (QX_getBTInstrFromDongle(Hub(), i, &info)) list.push_back(Copy(info));
    }
    return list;
  }
  static std::optional<Listed> WithMac(const std::vector<Listed>& list, const std::string& mac) {
    for (const Listed& listed : list) {
      if (listed.mac == mac) return listed;
    }
    return std::nullopt;
  }

  // Connected through the export with its number in the found list.
  void Connect(const std::string& mac) {
    const auto found = WithMac(Found(), mac);
    ASSERT_TRUE(found.has_value()) << mac << " is not in the found list";
    ASSERT_TRUE(QX_connectInstr(Hub(), found->number, 0));
    ASSERT_TRUE(WaitFor(kComplete, mac, CompleteText(mac))) << mac << " not connected";
  }

  bool Send(const std::string& text, const std::string& mac) {
    const auto connected = WithMac(Connected(), mac);
    if (!connected) return false;
    const Bstr command{std::u16string(text.begin(), text.end())};
    return QX_sendCmd(command.get(), &ref_, static_cast<std::int32_t>(connected->number));
  }

  std::string Paired() const { return Bstr::Adopt(QX_getPairedDeviceFromDongle(Hub())).narrow(); }

  bgapi::Dongle dongle_;
  std::shared_ptr<air::Instrument> plain_;
  std::shared_ptr<air::Instrument> secure_;
  DeviceRef ref_{};
};

// ---------------------------------------------------------------- the main road

TEST_F(BgapiExports, ScanConnectBothReadAndDisconnectWithoutAndWithReset) {
  ScanForBoth();
  const auto found = Found();
  ASSERT_EQ(found.size(), 2u);
  for (const auto& [mac, name] : {std::pair{kPlain, kPlainName}, std::pair{kSecure, kSecureName}}) {
    SCOPED_TRACE(mac);
    const auto listed = WithMac(found, mac);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->name, name);
    EXPECT_EQ(listed->adapterId, kDongleId);
    EXPECT_EQ(listed->state, static_cast<std::uint32_t>(qx::InstrState::Found));
    EXPECT_EQ(listed->writeHandle, 0u) << "no write handle is known before a connection";
  }
  // Found instruments are numbered from the dongle's 8 links upward, the
  // connected ones from 0, in the order they were connected.
  EXPECT_GE(std::min(found[0].number, found[1].number), 8u);
  EXPECT_NE(found[0].number, found[1].number);

  Connect(kPlain);
  Connect(kSecure);
  const auto connected = Connected();
  ASSERT_EQ(connected.size(), 2u);
  EXPECT_EQ(WithMac(connected, kPlain)->number, 0u);
  EXPECT_EQ(WithMac(connected, kSecure)->number, 1u);
  for (const std::string& mac : {kPlain, kSecure}) {
    SCOPED_TRACE(mac);
    const auto listed = WithMac(connected, mac);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->state, static_cast<std::uint32_t>(qx::InstrState::Connected));
    EXPECT_EQ(listed->writeHandle, 14u) << "the command characteristic of the instruments' table";
    const auto events = recorder().Events(kStarted);
    EXPECT_TRUE(Has(events, kStarted, kDongleId, "Connection has start on dongle " + kDongleId + " with instrument " + mac));
  }
  EXPECT_EQ(QX_getNumberInstrFound(Hub()), 0u) << "connected instruments leave the found list";
  // Only the instrument whose Flags make it bond joins the pairing list.
  EXPECT_EQ(Paired(), kSecure);
  EXPECT_TRUE(dongle_.firmware->BondSlot(secure_->address()).has_value());

  // "?" asks each for a reading; the plain one's arrives as a plain line, the
  // other one's as an indication.
  plain_->SetReadings(sim::FixedReading("12.345"));
  secure_->SetReadings(sim::FixedReading("-0.250"));
  ASSERT_TRUE(Send("?", kPlain));
  ASSERT_TRUE(Send("?", kSecure));
  EXPECT_TRUE(WaitFor(kDataReceived, kPlain, "12.345"));
  EXPECT_TRUE(WaitFor(kDataIndication, kSecure, "-0.250"));
  ASSERT_TRUE(plain_->WaitCommands(1));
  EXPECT_EQ(plain_->Commands().at(0).text, "?");

  // Without reset: the link is asked down and the bond stays.
  QX_disconnectInstr(Hub(), WithMac(connected, kPlain)->number, 0);
  EXPECT_TRUE(WaitFor(kDisconnected, kPlain, DisconnectedText(kPlain)));
  EXPECT_TRUE(Eventually([&] { return plain_->LinkCount() == 0; }));
  ASSERT_EQ(Connected().size(), 1u);
  EXPECT_EQ(Connected()[0].mac, kSecure);
  EXPECT_EQ(Paired(), kSecure);

  // With reset: the instrument is told to forget its bonds, which drops the
  // link; the pairing and the dongle's bond go with it.
  QX_disconnectInstr(Hub(), WithMac(connected, kSecure)->number, 1);
  EXPECT_TRUE(WaitFor(kDisconnected, kSecure, DisconnectedText(kSecure)));
  EXPECT_EQ(QX_getNumberInstrConnectedByDongle(Hub()), 0u);
  EXPECT_EQ(Paired(), "");
  EXPECT_TRUE(Eventually([&] { return secure_->Bonds().empty(); })) << "the instrument kept its bond";
  EXPECT_TRUE(Eventually([&] { return !dongle_.firmware->BondSlot(secure_->address()).has_value(); }))
      << "the dongle kept its bond";
  const auto all = recorder().Events();
  for (const std::string& mac : {kPlain, kSecure}) {
    EXPECT_EQ(CountOf(all, kUnexpected, mac), 0u) << mac << ": an asked-for disconnection is not unexpected";
    EXPECT_EQ(CountOf(all, kAborted, mac), 0u) << mac << ": no connection was aborted";
  }
}

TEST_F(BgapiExports, ResetDongleDropsEveryInstrumentListAndBond) {
  ScanForBoth();
  Connect(kPlain);
  Connect(kSecure);
  ASSERT_EQ(Paired(), kSecure);
  QX_resetDongle(Hub());
  // The lists are emptied whether or not the ends of the links were reported
  // by then, so only what reached the instruments and the dongle is held to.
  EXPECT_EQ(QX_getNumberInstrConnectedByDongle(Hub()), 0u);
  EXPECT_EQ(QX_getNumberInstrFound(Hub()), 0u);
  EXPECT_EQ(Paired(), "");
  for (const auto& instrument : {plain_, secure_}) {
    EXPECT_TRUE(Eventually([&] { return instrument->LinkCount() == 0; }));
    // Host commands go out lower-cased.
    const auto commands = instrument->Commands();
    EXPECT_TRUE(std::any_of(commands.begin(), commands.end(), [](const auto& c) { return c.text == "bt rst"; }))
        << instrument->address().Text() << " was not told to forget its bonds";
    EXPECT_TRUE(instrument->Bonds().empty());
  }
  EXPECT_TRUE(Eventually([&] {
    const auto keys = dongle_.firmware->PsKeys();
    return std::none_of(keys.begin(), keys.end(), [](const auto& key) { return key.first >= bgapi::kBondKeyBase; });
  })) << "the dongle's bonds were not erased";
  // The dongle works on: a new scan finds both again.
  recorder().Clear();
  ScanForBoth();
  EXPECT_EQ(Found().size(), 2u);
}

// ---------------------------------------------------------------- from inside the callback

TEST_F(BgapiExports, ConnectingFromInsideTheFoundCallback) {
  std::atomic<bool> asked{false};
  std::atomic<bool> accepted{false};
  recorder().ReactTo([](const HostEvent& e) { return e.code == kInstrFound && e.source == kPlain; },
                     [&](const HostEvent&) {
                       const auto listed = WithMac(Found(), kPlain);
                       if (!listed) return;
                       accepted = QX_connectInstr(Hub(), listed->number, 0);
                       asked = true;
                     });
  QX_runAScanForTime(3000, Hub());
  ASSERT_TRUE(WaitFor(kComplete, kPlain, CompleteText(kPlain), std::chrono::seconds(5)))
      << "no connection within the deadline";
  EXPECT_TRUE(asked);
  EXPECT_TRUE(accepted);
  const auto events = recorder().Events(kInstrFound);
  const auto callback = std::find_if(events.begin(), events.end(), [](const HostEvent& e) { return e.source == kPlain; });
  ASSERT_NE(callback, events.end());
  EXPECT_LT(callback->end - callback->begin, std::chrono::seconds(2)) << "the export held the callback";
  ASSERT_TRUE(Send("?", kPlain));
  EXPECT_TRUE(WaitFor(kDataReceived, kPlain, "12.345"));
}

// ---------------------------------------------------------------- the dongle going away

TEST_F(BgapiExports, DisconnectingTheDongleWhileAConnectionIsUnderWay) {
  ScanForBoth();
  // The set-up stalls on its first procedure, so the attempt is still under
  // way when the host lets go of the dongle.
  dongle_.firmware->DelayResponse(bgapi::cmd::kAttclientReadByGroupType, 5000);
  const auto listed = WithMac(Found(), kSecure);
  ASSERT_TRUE(listed.has_value());
  ASSERT_TRUE(QX_connectInstr(Hub(), listed->number, 0));
  ASSERT_TRUE(WaitFor(kStarted, kDongleId, "Connection has start on dongle " + kDongleId + " with instrument " + kSecure));
  ASSERT_TRUE(Eventually([&] { return secure_->LinkCount() == 1; }));
  QX_disconnect(&ref_);
  const std::size_t seen = recorder().Count();
  EXPECT_EQ(QX_getNumberDeviceConnected(), 0u);
  EXPECT_EQ(sim::com::OpenHandleCount(), 0u) << "the port is still held";
  // Until past the delayed answer and the watchdog's 30 s on the bench
  // clock: a closed dongle reports nothing more.
  EXPECT_FALSE(recorder().WaitFor([&](const std::vector<HostEvent>& events) { return events.size() > seen; },
                                  std::chrono::milliseconds(31000 / 20)))
      << "an event came from the dongle after it was closed";
  EXPECT_FALSE(QX_connectInstr(Hub(), listed->number, 0)) << "the dongle is gone";
}

TEST_F(BgapiExports, UnplugMidStreamThenQuit) {
  ScanForBoth();
  Connect(kPlain);
  Connect(kSecure);
  plain_->StartStreaming(40);
  secure_->StartStreaming(40);
  ASSERT_TRUE(recorder().WaitFor([](const std::vector<HostEvent>& events) {
    return CountOf(events, kDataReceived, kPlain) >= 5 && CountOf(events, kDataIndication, kSecure) >= 5;
  })) << "the readings did not flow";
  dongle_.node->Unplug();
  auto quit = std::async(std::launch::async, [] { QX_quit(); });
  ASSERT_EQ(quit.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "QX_quit hangs";
  quit.get();
  EXPECT_EQ(qx::LiveThreadCount(), 0u) << "a library thread outlived QX_quit";
  EXPECT_EQ(QX_getNumberDeviceConnected(), 0u);
}

}  // namespace
