// A BGAPI dongle driven through the exports as a host drives it: found by
// QX_init on its port, scanning, two instruments connected (one plain, one
// that needs an encrypted link), commands and readings, disconnections with
// and without reset, the pairing list, the dongle's reset, and the ways a
// dongle goes away while it works: the host's disconnect in the middle of a
// connection, and its node unplugged while readings flow. Then the bonds: a
// bonded instrument that comes back, bonds read back after a restart and
// erased on the master only; renaming; connections with the host's write
// handle and retried from inside the callback of an abandoned one; and the
// host's disconnect while the dongle waits for its stored bonds.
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
using qxtest::Has;
using qxtest::WaitFor;
using sim::HostEvent;
using sim::recorder;

constexpr std::int32_t kDataReceived = 1;
constexpr std::int32_t kDeviceReady = 2;
constexpr std::int32_t kInstrFound = 4;
constexpr std::int32_t kConnectionStatus = 5;
constexpr std::int32_t kStarted = 6;
constexpr std::int32_t kComplete = 7;
constexpr std::int32_t kAborted = 8;
constexpr std::int32_t kUnexpected = 9;
constexpr std::int32_t kDisconnected = 10;
constexpr std::int32_t kScanStarted = 11;
constexpr std::int32_t kScanStopped = 12;
constexpr std::int32_t kError = 16;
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
// A second one like it, for a second bond.
const std::string kSecond = "0A0B0C0D0E1F";
const std::string kSecondName = "QX-ZU7 1003";

std::string FoundText(const std::string& mac, const std::string& name) {
  return "Found instrument => \n\tMacAddress: " + mac + "\n\tName instr: " + name + "\n\tDongle: " + kDongleId;
}
std::string CompleteText(const std::string& mac) {
  return "Connection complete with " + mac + " on dongle: " + kDongleId;
}
std::string DisconnectedText(const std::string& mac) {
  return "Device " + mac + " disconnected from Dongle: " + kDongleId;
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
    auto plain = qxtest::Instrument(kPlain, kPlainName);
    plain_ = air::TheAir().Add(plain);
    auto secure = qxtest::Instrument(kSecure, kSecureName);
    secure.need = air::Need::Encryption;
    secure_ = air::TheAir().Add(secure);
    if (!PlugsAtSetUp()) return;
    PlugDongle();
    ASSERT_NO_FATAL_FAILURE(StartUntilReady());
  }

  // A fixture that sets its dongle up itself plugs it and starts the library
  // in its test.
  virtual bool PlugsAtSetUp() const { return true; }

  void PlugDongle() {
    bgapi::DongleConfig config;
    config.comPort = "COM5";
    config.firmware.address = air::Address{{0x00, 0x07, 0x80, 0x12, 0x34, 0x56}, 0};
    dongle_ = bgapi::Plug(config);
  }

  // QX_init, then the one dongle found and configured.
  void StartUntilReady() {
    Start();
    ASSERT_TRUE(recorder().WaitForEvent(kDeviceReady,
                                        "Dongle configuration OK! (Version: 1.42, Build: 143, MaxConnection: 8)"));
    ASSERT_NO_FATAL_FAILURE(ReadDongleRef());
  }

  void ReadDongleRef() {
    ASSERT_EQ(QX_getNumberDeviceConnected(), 1u);
    DeviceInfo info{};
    QX_getDeviceInfo(0, &info);
    ref_ = DeviceRef{info.deviceNumber, info.deviceType};
    SysFreeString(info.identifier);
    SysFreeString(info.description);
    ASSERT_EQ(info.deviceType, static_cast<std::uint32_t>(qx::DeviceType::DongleDevice));
  }

  // The library stopped and started again: the dongle is found and
  // configured anew, its stored bonds read back from its dump.
  void Restart() {
    QX_quit();
    recorder().Clear();
    ASSERT_NO_FATAL_FAILURE(StartUntilReady());
  }

  void TearDown() override {
    LibraryTest::TearDown();
    EXPECT_EQ(qx::LiveThreadCount(), 0u) << "a library thread outlived QX_quit";
    EXPECT_EQ(sim::com::OpenHandleCount(), 0u) << "the dongle's port is still open";
  }

  std::uint32_t Hub() const { return ref_.deviceNumber; }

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
  // The host reads a list position by position, each read on a copy of its
  // own. While a scan runs, an instrument found meanwhile may take a
  // position before the others and push them on: a read during which the
  // count changed, or that saw one record twice, is read again.
  using CountExport = std::uint32_t (*)(std::uint32_t);
  using ReadExport = QX_BOOL (*)(std::uint32_t, std::uint32_t, InstrumentInfo*);
  std::vector<Listed> ReadList(CountExport count, ReadExport read) const {
    std::vector<Listed> list;
    Eventually(
        [&] {
          list.clear();
          const std::uint32_t n = count(Hub());
          for (std::uint32_t i = 0; i < n; ++i) {
            InstrumentInfo info{};
            if (read(Hub(), i, &info)) list.push_back(Copy(info));
          }
          std::vector<std::string> macs;
          for (const Listed& listed : list) macs.push_back(listed.mac);
          std::sort(macs.begin(), macs.end());
          return list.size() == n && count(Hub()) == n &&
                 std::adjacent_find(macs.begin(), macs.end()) == macs.end();
        },
        std::chrono::seconds(5));
    return list;
  }
  std::vector<Listed> Found() const { return ReadList(&QX_getNumberInstrFound, &QX_getFoundBTInstr); }
  std::vector<Listed> Connected() const {
    return ReadList(&QX_getNumberInstrConnectedByDongle, &QX_getBTInstrFromDongle);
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

  // What the host received from position `from` of the record on.
  static std::vector<HostEvent> EventsFrom(std::size_t from) {
    std::vector<HostEvent> events = recorder().Events();
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(std::min(from, events.size())));
    return events;
  }
  // An event of the code and source from position `from` on, with the
  // message when one is given.
  static bool WaitFrom(std::size_t from, std::int32_t code, const std::string& source,
                       std::optional<std::string> message = std::nullopt,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return recorder().WaitFor(
        [&](const std::vector<HostEvent>& events) {
          for (std::size_t i = from; i < events.size(); ++i) {
            const HostEvent& e = events[i];
            if (e.code == code && e.source == source && (!message || e.message == *message)) return true;
          }
          return false;
        },
        timeout);
  }

  // The commands the dongle's firmware took from position `from` on.
  std::size_t CommandCount() const { return dongle_.firmware->Commands().size(); }
  std::vector<bgapi::CommandRecord> CommandsFrom(std::size_t from) const {
    std::vector<bgapi::CommandRecord> commands = dongle_.firmware->Commands();
    commands.erase(commands.begin(),
                   commands.begin() + static_cast<std::ptrdiff_t>(std::min(from, commands.size())));
    return commands;
  }
  std::vector<bgapi::CommandRecord> CommandsNamed(std::size_t from, const std::string& name) const {
    std::vector<bgapi::CommandRecord> named;
    for (auto& command : CommandsFrom(from)) {
      if (command.name == name) named.push_back(std::move(command));
    }
    return named;
  }

  // A timed scan, until each instrument has been reported by it.
  void ScanFor(const std::vector<std::string>& macs) {
    const std::size_t from = recorder().Count();
    QX_runAScanForTime(3000, Hub());
    for (const std::string& mac : macs) ASSERT_TRUE(WaitFrom(from, kInstrFound, mac)) << mac << " not found";
  }

  // Disconnected without reset, until the host is told.
  void Disconnect(const std::string& mac) {
    const auto connected = WithMac(Connected(), mac);
    ASSERT_TRUE(connected.has_value()) << mac << " is not connected";
    const std::size_t from = recorder().Count();
    QX_disconnectInstr(Hub(), connected->number, 0);
    ASSERT_TRUE(WaitFrom(from, kDisconnected, mac, DisconnectedText(mac)));
  }

  // The dongle's own address on the air, as the instruments log their
  // centrals.
  std::string Central() const { return dongle_.firmware->Config().address.Text(); }

  // The events other than traces from position `from` on, and the dongle's
  // log: what a failed wait shows.
  std::string Story(std::size_t from) const {
    std::string story;
    for (const HostEvent& e : EventsFrom(from)) {
      if (e.code != 14) story += "\n  " + std::to_string(e.code) + " " + e.source + " " + e.message;
    }
    for (const std::string& line : dongle_.firmware->Log()) story += "\n  dongle: " + line;
    return story;
  }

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

// ---------------------------------------------------------------- bonds

// The instrument that needs encryption bonds at its first connection and
// then comes back, advertising for its bonded dongle only (Flags 04). Its
// link is encrypted with the bond before anything else goes to it, so none
// of the set-up is refused, and the readings it sends only on an encrypted
// link reach the host. With the host's write handle there is no set-up at
// all: the subscriptions a bonded instrument keeps carry the readings.
TEST_F(BgapiExports, ABondedInstrumentReconnectsEncryptedFirst) {
  ScanForBoth();
  std::size_t from = CommandCount();
  Connect(kSecure);
  {
    // The first time, the set-up runs until the instrument refuses a
    // descriptor, and the dongle pairs and bonds (bonding 1).
    const auto names = CommandsFrom(from);
    const auto encrypt = std::find_if(names.begin(), names.end(), [](const auto& c) { return c.name == "sm_encrypt_start"; });
    const auto discovery =
        std::find_if(names.begin(), names.end(), [](const auto& c) { return c.name == "attclient_read_by_group_type"; });
    ASSERT_NE(encrypt, names.end());
    ASSERT_NE(discovery, names.end());
    EXPECT_LT(discovery, encrypt);
    EXPECT_EQ(qxtest::ShowHex(qxtest::CommandBytes(*encrypt)), "00 02 05 00 00 01");
  }
  ASSERT_EQ(Paired(), kSecure);
  const auto slot = dongle_.firmware->BondSlot(secure_->address());
  ASSERT_TRUE(slot.has_value());

  struct Case {
    const char* what;
    std::uint32_t writeHandle;
    const char* reading;
  };
  for (const Case& c : {Case{"discovered", 0, "-0.250"}, Case{"with the host's write handle", 14, "7.125"}}) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Disconnect(kSecure));
    // A disconnection without reset keeps the bond on both sides.
    EXPECT_EQ(Paired(), kSecure);
    EXPECT_EQ(dongle_.firmware->BondSlot(secure_->address()), slot);
    EXPECT_EQ(secure_->Bonds(), std::vector<air::Address>{dongle_.firmware->Config().address});
    ASSERT_EQ(secure_->Flags(), 0x04);

    ASSERT_NO_FATAL_FAILURE(ScanFor({kSecure}));
    const auto found = WithMac(Found(), kSecure);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->bondHandle, *slot) << "the dongle's bond slot, as its advertisement report gave it";

    const std::size_t events = recorder().Count();
    const std::size_t logged = secure_->Log().size();
    from = CommandCount();
    ASSERT_TRUE(QX_connectInstr(Hub(), found->number, c.writeHandle));
    ASSERT_TRUE(WaitFrom(events, kComplete, kSecure, CompleteText(kSecure))) << "not connected again";

    const auto commands = CommandsFrom(from);
    auto first = [&](const char* name) {
      return std::find_if(commands.begin(), commands.end(), [&](const auto& command) { return command.name == name; });
    };
    const auto encrypt = first("sm_encrypt_start");
    ASSERT_NE(encrypt, commands.end()) << "the link was not encrypted";
    // Bonding 0: the bond the dongle holds encrypts the link; nothing new
    // is paired.
    EXPECT_EQ(qxtest::ShowHex(qxtest::CommandBytes(*encrypt)), "00 02 05 00 00 00");
    EXPECT_EQ(CommandsNamed(from, "sm_encrypt_start").size(), 1u) << "no request was refused for want of encryption";
    const auto discovery = first("attclient_read_by_group_type");
    if (c.writeHandle == 0) {
      ASSERT_NE(discovery, commands.end());
      EXPECT_LT(encrypt, discovery) << "the set-up began on a plain link";
    } else {
      EXPECT_EQ(discovery, commands.end()) << "a connection with the host's write handle discovers nothing";
    }
    // The instrument saw its link encrypted with its bond, not paired anew.
    const auto log = secure_->Log();
    const std::vector<std::string> since(log.begin() + static_cast<std::ptrdiff_t>(std::min(logged, log.size())), log.end());
    EXPECT_NE(std::find(since.begin(), since.end(), "encrypted " + Central()), since.end()) << ::testing::PrintToString(since);
    EXPECT_TRUE(std::none_of(since.begin(), since.end(), [](const std::string& line) {
      return line.rfind("bonded", 0) == 0 || line.rfind("paired", 0) == 0;
    })) << ::testing::PrintToString(since);
    EXPECT_EQ(Paired(), kSecure) << "listed once";

    secure_->SetReadings(sim::FixedReading(c.reading));
    ASSERT_TRUE(Send("?", kSecure));
    EXPECT_TRUE(WaitFrom(events, kDataIndication, kSecure, std::string(c.reading))) << "no reading";
  }
}

// Bonds made in one run are listed by the dongle's dump in the next, which
// gives the library their keys. Erasing one on the master only frees the
// dongle's slot and leaves the instrument bonded: it goes on advertising for
// its bonded dongle only, and the scan hides it as paired to another dongle
// until it is reset by hand. The other bond stays until its instrument
// forgets it: then it advertises as discoverable, and the dongle drops its
// stale bond and lists it.
TEST_F(BgapiExports, EraseBondOnMasterOnlyAfterARestart) {
  auto config = qxtest::Instrument(kSecond, kSecondName);
  config.need = air::Need::Encryption;
  const auto second = air::TheAir().Add(config);
  ASSERT_NO_FATAL_FAILURE(ScanFor({kSecure, kSecond}));
  Connect(kSecure);
  Connect(kSecond);
  ASSERT_EQ(Paired(), kSecure + ";" + kSecond);
  ASSERT_NO_FATAL_FAILURE(Disconnect(kSecure));
  ASSERT_NO_FATAL_FAILURE(Disconnect(kSecond));
  const auto secureSlot = dongle_.firmware->BondSlot(secure_->address());
  const auto secondSlot = dongle_.firmware->BondSlot(second->address());
  ASSERT_EQ(secureSlot, std::optional<std::uint8_t>(0));
  ASSERT_EQ(secondSlot, std::optional<std::uint8_t>(1));

  ASSERT_NO_FATAL_FAILURE(Restart());
  EXPECT_EQ(Paired(), kSecure + ";" + kSecond) << "the dump lists the stored bonds in key order";

  std::size_t from = CommandCount();
  const Bstr mac(kSecure);
  EXPECT_TRUE(QX_eraseBondOnMasterOnly(Hub(), mac.get()));
  EXPECT_EQ(Paired(), kSecond);
  ASSERT_TRUE(Eventually([&] { return !CommandsNamed(from, "flash_ps_erase").empty(); }));
  const auto erased = CommandsFrom(from);
  ASSERT_EQ(erased.size(), 1u);
  // Its key, bond slot 0's.
  EXPECT_EQ(qxtest::ShowHex(qxtest::CommandBytes(erased[0])), "00 02 01 05 00 80");
  EXPECT_TRUE(Eventually([&] { return !dongle_.firmware->BondSlot(secure_->address()).has_value(); }));
  // On the master only: the instrument keeps its bond and advertises for
  // its bonded dongle.
  EXPECT_EQ(secure_->Bonds(), std::vector<air::Address>{dongle_.firmware->Config().address});
  EXPECT_EQ(secure_->Flags(), 0x04);
  from = CommandCount();
  EXPECT_FALSE(QX_eraseBondOnMasterOnly(Hub(), mac.get())) << "erased once";
  EXPECT_TRUE(CommandsFrom(from).empty());

  // The second instrument is reset by hand: it forgets its bond and
  // advertises as discoverable again.
  second->ForgetBonds();
  ASSERT_EQ(second->Flags(), 0x05);
  const std::size_t events = recorder().Count();
  from = CommandCount();
  QX_runAScanForTime(3000, Hub());
  // The whole scan: every instrument in range advertised many times in it.
  ASSERT_TRUE(WaitFrom(events, kScanStopped, kDongleId, std::string("Stop scanning")));
  const auto scanned = EventsFrom(events);
  EXPECT_GT(CountOf(scanned, kInstrFound, kPlain), 0u);
  EXPECT_GT(CountOf(scanned, kInstrFound, kSecond), 0u) << "a stale bond does not hide its instrument";
  EXPECT_EQ(CountOf(scanned, kInstrFound, kSecure), 0u) << "an instrument bonded elsewhere was listed";
  const auto found = Found();
  EXPECT_FALSE(WithMac(found, kSecure).has_value());
  EXPECT_TRUE(WithMac(found, kSecond).has_value());
  EXPECT_EQ(Paired(), "") << "the stale pairing stayed";
  const auto stale = CommandsNamed(from, "flash_ps_erase");
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(qxtest::ShowHex(qxtest::CommandBytes(stale[0])), "00 02 01 05 01 80");
  EXPECT_TRUE(Eventually([&] { return !dongle_.firmware->BondSlot(second->address()).has_value(); }));

  // Reset by hand, the first one is listed again and bonds anew.
  secure_->ForgetBonds();
  ASSERT_NO_FATAL_FAILURE(ScanFor({kSecure}));
  Connect(kSecure);
  EXPECT_EQ(Paired(), kSecure);
  EXPECT_TRUE(dongle_.firmware->BondSlot(secure_->address()).has_value());
  const std::size_t reading = recorder().Count();
  ASSERT_TRUE(Send("?", kSecure));
  EXPECT_TRUE(WaitFrom(reading, kDataIndication, kSecure, std::string("12.345")));
}

// The bond of a connected instrument erased on the master only: its slot in
// the dongle is free at once and the next instrument to bond takes it. The
// first instrument's later reset must not take that bond with it: the other
// instrument stays paired, and comes back encrypted with its bond.
TEST_F(BgapiExports, ASlotErasedUnderAConnectedInstrumentKeepsTheNextBond) {
  auto config = qxtest::Instrument(kSecond, kSecondName);
  config.need = air::Need::Encryption;
  const auto second = air::TheAir().Add(config);
  ASSERT_NO_FATAL_FAILURE(ScanFor({kSecure}));
  Connect(kSecure);
  ASSERT_NO_FATAL_FAILURE(Disconnect(kSecure));
  ASSERT_NO_FATAL_FAILURE(Restart());
  ASSERT_NO_FATAL_FAILURE(ScanFor({kSecure}));
  Connect(kSecure);
  ASSERT_EQ(WithMac(Connected(), kSecure).value().bondHandle, 0u);

  const Bstr mac(kSecure);
  ASSERT_TRUE(QX_eraseBondOnMasterOnly(Hub(), mac.get()));
  EXPECT_EQ(WithMac(Connected(), kSecure).value().bondHandle, 0xFFu) << "the erased bond is still shown";
  ASSERT_TRUE(Eventually([&] { return !dongle_.firmware->BondSlot(secure_->address()).has_value(); }));
  ASSERT_NO_FATAL_FAILURE(ScanFor({kSecond}));
  Connect(kSecond);
  ASSERT_EQ(dongle_.firmware->BondSlot(second->address()), std::optional<std::uint8_t>(0))
      << "the new bond did not take the freed slot";
  ASSERT_EQ(Paired(), kSecond);

  const auto connected = WithMac(Connected(), kSecure);
  ASSERT_TRUE(connected.has_value());
  std::size_t events = recorder().Count();
  QX_disconnectInstr(Hub(), connected->number, 1);
  ASSERT_TRUE(WaitFrom(events, kDisconnected, kSecure, DisconnectedText(kSecure)));
  EXPECT_TRUE(Eventually([&] { return secure_->Bonds().empty(); }));
  EXPECT_EQ(Paired(), kSecond);
  EXPECT_EQ(dongle_.firmware->BondSlot(second->address()), std::optional<std::uint8_t>(0))
      << "the reset took another instrument's bond";

  ASSERT_NO_FATAL_FAILURE(Disconnect(kSecond));
  ASSERT_NO_FATAL_FAILURE(ScanFor({kSecond}));
  const std::size_t logged = second->Log().size();
  events = recorder().Count();
  const auto found = WithMac(Found(), kSecond);
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(QX_connectInstr(Hub(), found->number, 0));
  ASSERT_TRUE(WaitFrom(events, kComplete, kSecond, CompleteText(kSecond)));
  const auto log = second->Log();
  const std::vector<std::string> since(log.begin() + static_cast<std::ptrdiff_t>(std::min(logged, log.size())), log.end());
  EXPECT_NE(std::find(since.begin(), since.end(), "encrypted " + Central()), since.end())
      << "not encrypted with its bond: " << ::testing::PrintToString(since);
  ASSERT_TRUE(Send("?", kSecond));
  EXPECT_TRUE(WaitFrom(events, kDataIndication, kSecond, std::string("12.345")));
}

// ---------------------------------------------------------------- renaming

// A new name goes to the connected instrument's Device Name characteristic
// in one write command, byte for byte. A name one write cannot hold (more
// than 32 bytes) and an empty name are refused and nothing is sent.
TEST_F(BgapiExports, RenamingAConnectedInstrument) {
  ScanForBoth();
  Connect(kPlain);
  const auto connected = WithMac(Connected(), kPlain);
  ASSERT_TRUE(connected.has_value());
  const auto number = static_cast<std::int32_t>(connected->number);

  struct Case {
    std::string name;
    bool accepted;
    // The instrument takes at most 20 bytes in one write.
    bool reaches;
  };
  const Case cases[] = {
      {"QX" + std::string(31, 'L'), false, false},
      {"", false, false},
      {"QX" + std::string(30, 'M'), true, false},
      {"QX" + std::string(18, 'T'), true, true},
      {"QX-NEW 7", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.name.size()) + " bytes");
    const std::size_t from = CommandCount();
    const std::size_t written = plain_->Writes().size();
    const Bstr name(c.name);
    EXPECT_EQ(QX_changeDeviceAdvertisementName(name.get(), static_cast<std::int32_t>(Hub()), number), c.accepted);
    if (!c.accepted) {
      EXPECT_TRUE(CommandsNamed(from, "attclient_write_command").empty()) << "a refused name was sent";
      continue;
    }
    ASSERT_TRUE(Eventually([&] { return !CommandsNamed(from, "attclient_write_command").empty(); }));
    // Connection 0, the Device Name's handle 3, the name's length and bytes.
    std::string expected = {0x00, static_cast<char>(4 + c.name.size()), 0x04, 0x06, 0x00, 0x03, 0x00,
                            static_cast<char>(c.name.size())};
    expected += c.name;
    const auto writes = CommandsNamed(from, "attclient_write_command");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(qxtest::ShowHex(qxtest::CommandBytes(writes[0])), qxtest::ShowHex(expected));
    if (!c.reaches) continue;
    ASSERT_TRUE(Eventually([&] { return plain_->Name() == c.name; })) << "the instrument was not renamed";
    const auto seen = plain_->Writes();
    ASSERT_EQ(seen.size(), written + 1);
    EXPECT_EQ(seen.back().handle, 3u);
    EXPECT_EQ(std::string(seen.back().bytes.begin(), seen.back().bytes.end()), c.name);
    EXPECT_FALSE(seen.back().withResponse);
    EXPECT_EQ(seen.back().error, 0u);
  }

  // Let go, it advertises under its new name.
  ASSERT_NO_FATAL_FAILURE(Disconnect(kPlain));
  const std::size_t events = recorder().Count();
  ASSERT_NO_FATAL_FAILURE(ScanFor({kPlain}));
  EXPECT_TRUE(Has(EventsFrom(events), kInstrFound, kPlain, FoundText(kPlain, "QX-NEW 7")));
}

// ---------------------------------------------------------------- connections

// A host that knows the instrument's command characteristic connects with
// its handle: nothing is discovered, the connection completes at the link's
// first status, and commands go to that handle, here one the instruments'
// usual table does not have.
TEST_F(BgapiExports, ConnectingWithTheHostsWriteHandle) {
  const std::string moved = "5A5B5C5D5E5F";
  air::GattTable table;
  table.Service(1, 7, air::kGenericAccessUuid)
      .Characteristic(3, air::kDeviceNameUuid, air::prop::kRead | air::prop::kWrite)
      .Service(0x20, 0x30, air::kDataServiceUuid)
      .Characteristic(0x22, air::kIndicateCharUuid, air::prop::kIndicate)
      .Descriptor(0x23, air::kCccdUuid)
      .Characteristic(0x25, air::kCommandCharUuid, air::prop::kWriteNoResponse)
      .Characteristic(0x27, air::kNotifyCharUuid, air::prop::kNotify)
      .Descriptor(0x28, air::kCccdUuid);
  auto config = qxtest::Instrument(moved, "QX-ZU7 1004");
  config.table = table;
  const auto instrument = air::TheAir().Add(config);
  ASSERT_NO_FATAL_FAILURE(ScanFor({moved}));
  const auto found = WithMac(Found(), moved);
  ASSERT_TRUE(found.has_value());

  const std::size_t events = recorder().Count();
  const std::size_t from = CommandCount();
  ASSERT_TRUE(QX_connectInstr(Hub(), found->number, 0x25));
  ASSERT_TRUE(WaitFrom(events, kComplete, moved, CompleteText(moved)));
  std::vector<std::string> statuses;
  for (const HostEvent& e : EventsFrom(events)) {
    if (e.code == kConnectionStatus) statuses.push_back(e.message);
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"1", "7"})) << "the set-up ran its steps";
  for (const char* discovery : {"attclient_read_by_group_type", "attclient_read_by_type", "attclient_find_information",
                                "attclient_attribute_write"}) {
    EXPECT_TRUE(CommandsNamed(from, discovery).empty()) << discovery;
  }
  const auto connected = WithMac(Connected(), moved);
  ASSERT_TRUE(connected.has_value());
  EXPECT_EQ(connected->writeHandle, 0x25u);

  const std::size_t sent = CommandCount();
  ASSERT_TRUE(Send("?", moved));
  ASSERT_TRUE(instrument->WaitCommands(1)) << "the command did not reach the instrument";
  EXPECT_EQ(instrument->Commands().at(0).text, "?");
  const auto writes = CommandsNamed(sent, "attclient_write_command");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(qxtest::ShowHex(qxtest::CommandBytes(writes[0])), "00 06 04 06 00 25 00 02 3F 0D");
  const auto seen = instrument->Writes();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().handle, 0x25u);
  EXPECT_EQ(seen.back().error, 0u);
}

// A connection attempt to an instrument gone out of range is given up by the
// watchdog (30 s on the bench clock). The host retries from inside the
// ConnectionAborted callback, on the thread the watchdog waits for: the
// abandoned record has left the found list, so its number is refused, and
// another found instrument's connection goes through and completes.
TEST_F(BgapiExports, RetryingFromInsideTheAbortedCallback) {
  ScanForBoth();
  const auto plain = WithMac(Found(), kPlain);
  const auto secure = WithMac(Found(), kSecure);
  ASSERT_TRUE(plain.has_value());
  ASSERT_TRUE(secure.has_value());
  plain_->Vanish();
  std::atomic<bool> asked{false};
  std::atomic<bool> staleRefused{false};
  std::atomic<bool> accepted{false};
  recorder().ReactTo([](const HostEvent& e) { return e.code == kAborted && e.source == kPlain; },
                     [&](const HostEvent&) {
                       staleRefused = !QX_connectInstr(Hub(), plain->number, 0);
                       accepted = QX_connectInstr(Hub(), secure->number, 0);
                       asked = true;
                     });
  const std::size_t events = recorder().Count();
  ASSERT_TRUE(QX_connectInstr(Hub(), plain->number, 0));
  ASSERT_TRUE(WaitFrom(events, kAborted, kPlain,
                       "Connection abort on dongle " + kDongleId + ". Try to rescan and reconnect!"));
  ASSERT_TRUE(WaitFrom(events, kComplete, kSecure, CompleteText(kSecure), std::chrono::seconds(5)))
      << "the retry did not complete" << Story(events);
  EXPECT_TRUE(asked);
  EXPECT_TRUE(staleRefused);
  EXPECT_TRUE(accepted);
  const auto seen = EventsFrom(events);
  EXPECT_TRUE(Has(seen, kError, kDongleId, "Interrupt connection on " + kPlain));
  EXPECT_TRUE(Has(seen, kError, "", "FoundInstrument doesn't exist on this dongle"));
  const auto aborted = std::find_if(seen.begin(), seen.end(), [](const HostEvent& e) { return e.code == kAborted; });
  ASSERT_NE(aborted, seen.end());
  EXPECT_LT(aborted->end - aborted->begin, std::chrono::seconds(2)) << "the export held the callback";
  const auto connected = Connected();
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].mac, kSecure);
  ASSERT_TRUE(Send("?", kSecure));
  EXPECT_TRUE(WaitFrom(events, kDataIndication, kSecure, std::string("12.345")));
}

// The same, the host's way to reach the instrument it lost: from inside the
// ConnectionAborted callback it scans again (the instrument is back in
// range), and connects it from inside the found callback.
TEST_F(BgapiExports, RescanningFromInsideTheAbortedCallbackAndReconnecting) {
  ScanForBoth();
  const auto plain = WithMac(Found(), kPlain);
  ASSERT_TRUE(plain.has_value());
  plain_->Vanish();
  std::atomic<bool> attemptEnded{false};
  std::atomic<bool> rescanned{false};
  std::atomic<bool> accepted{false};
  recorder().ReactTo([](const HostEvent& e) { return e.code == kAborted && e.source == kPlain; },
                     [&](const HostEvent&) {
                       // Back in range once the dongle has ended the
                       // attempt: were it back before, the attempt could
                       // still reach it.
                       attemptEnded = Eventually([&] {
                         const auto log = dongle_.firmware->Log();
                         return std::any_of(log.begin(), log.end(), [](const std::string& line) {
                           return line.find("attempt ended") != std::string::npos;
                         });
                       });
                       plain_->Appear();
                       QX_runAScanForTime(3000, Hub());
                       rescanned = true;
                     });
  recorder().ReactTo([&](const HostEvent& e) { return e.code == kInstrFound && e.source == kPlain && rescanned; },
                     [&](const HostEvent&) {
                       const auto listed = WithMac(Found(), kPlain);
                       if (listed) accepted = QX_connectInstr(Hub(), listed->number, 0);
                     });
  const std::size_t events = recorder().Count();
  ASSERT_TRUE(QX_connectInstr(Hub(), plain->number, 0));
  ASSERT_TRUE(WaitFrom(events, kAborted, kPlain,
                       "Connection abort on dongle " + kDongleId + ". Try to rescan and reconnect!"));
  ASSERT_TRUE(WaitFrom(events, kComplete, kPlain, CompleteText(kPlain), std::chrono::seconds(5)))
      << "the retry did not complete" << Story(events);
  EXPECT_TRUE(attemptEnded) << "the dongle did not end the attempt";
  EXPECT_TRUE(accepted);
  for (const HostEvent& e : EventsFrom(events)) {
    if (e.code != kAborted && e.code != kInstrFound) continue;
    EXPECT_LT(e.end - e.begin, std::chrono::seconds(2)) << "the export held the callback of event " << e.code;
  }
  EXPECT_EQ(CountOf(EventsFrom(events), kAborted, kPlain), 1u) << "the retry was given up as well";
  ASSERT_TRUE(Send("?", kPlain));
  EXPECT_TRUE(WaitFrom(events, kDataReceived, kPlain, std::string("12.345")));
}

// ---------------------------------------------------------------- the dump wait

// A dongle whose stored-bond dump never ends: its configuration thread waits
// for the end (at most 20 s) when the host lets go of it.
class BgapiExportsDumpHeld : public BgapiExports {
 protected:
  bool PlugsAtSetUp() const override { return false; }
};

TEST_F(BgapiExportsDumpHeld, DisconnectingTheDongleDuringItsDumpWait) {
  // The library's own threads, without a dongle.
  Start();
  const std::size_t libraryThreads = qx::LiveThreadCount();
  QX_quit();
  // Slower than the other tests: the dump's wait takes 5 s of real time, far
  // more than a disconnection that does not wait for it.
  sim::bench().clock().SetScale(4);
  PlugDongle();
  dongle_.firmware->SetDumpEndMarker(false);
  recorder().Clear();
  Start();
  ASSERT_NO_FATAL_FAILURE(ReadDongleRef());
  ASSERT_TRUE(Eventually([&] { return !CommandsNamed(0, "flash_ps_dump").empty(); }))
      << "the configuration did not ask for the dump";
  const std::uint32_t dumped = CommandsNamed(0, "flash_ps_dump")[0].tick;

  QX_disconnect(&ref_);
  const std::uint32_t returned = sim::bench().clock().Now();
  EXPECT_LT(returned - dumped, qx::DongleDevice::kPsDumpWaitMs) << "QX_disconnect waited for the dump";
  EXPECT_EQ(QX_getNumberDeviceConnected(), 0u);
  EXPECT_EQ(sim::com::OpenHandleCount(), 0u) << "the port is still held";
  // Long before the dump's wait would end: the thread that waited is gone,
  // so no DeviceReady can follow.
  EXPECT_TRUE(Eventually([&] { return qx::LiveThreadCount() == libraryThreads; }, std::chrono::seconds(2)))
      << qx::LiveThreadCount() << " library threads, " << libraryThreads << " without a dongle";
  EXPECT_TRUE(recorder().Events(kDeviceReady).empty()) << "DeviceReady from a dongle let go of";

  // The port opens again: started anew, the library finds the dongle, and
  // with its dump ended this time it becomes ready.
  dongle_.firmware->SetDumpEndMarker(true);
  sim::bench().clock().SetScale(20);
  QX_quit();
  recorder().Clear();
  ASSERT_NO_FATAL_FAILURE(StartUntilReady());
  EXPECT_EQ(recorder().Events(kDeviceReady).size(), 1u);
}

}  // namespace
