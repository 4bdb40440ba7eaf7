// The AT module driven through the exports as a host drives it: found by
// QX_init behind its FTDI chip and ready once its query is done, a timed
// scan, a connection, commands and readings with the host's decimal
// separator, a disconnection; an instrument that pairs, is listed as bonded
// after a restart and connects again, then forgets its pairing on "bt rst";
// the module's reset; and the module unplugged in the middle of a
// connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/threads.h"
#include "sim/air/air.h"
#include "sim/bench.h"
#include "sim/ftdi/ftdi_bench.h"
#include "sim/host/host_recorder.h"
#include "sim/laird/laird_firmware.h"
#include "support/fixtures.h"

namespace {

namespace air = sim::air;
namespace laird = sim::laird;
using qxtest::Bstr;
using qxtest::Eventually;
using sim::HostEvent;
using sim::recorder;

// The address without its type: in the bond list and the ATI4 answer the module's own lines put
// two digits, such as 01, before the twelve.
const std::string kModule = "AABBCCDDEEFF";
const std::string kChip = "FTLAIRD5";
const std::string kReady = "Dongle configuration OK! (Version: 1.2, Build: 3.4, MaxConnection: 8)";
// Flags 06, a Standard instrument: its replies come indicated.
const std::string kPlain = "C0C1C2C3C4C5";
const std::string kPlainName = "QX-LM3 4004";
// Flags 05 until bonded; its data service needs encryption.
const std::string kSecure = "0A0B0C0D0E0F";
const std::string kSecureName = "QX-ZU7 1001";

std::string CompleteText(const std::string& mac) {
  return "Connection complete with " + mac + " on dongle: " + kModule;
}

// All three fields must match exactly, but the event may stand at any place in the log. A caller
// that needs a new event has to clear the log or remember its length first.
bool Has(const std::vector<HostEvent>& events, std::int32_t code, const std::string& source,
         const std::string& message) {
  return std::any_of(events.begin(), events.end(), [&](const HostEvent& e) {
    return e.code == code && e.source == source && e.message == message;
  });
}

class LairdExports : public qxtest::LibraryTest {
 protected:
  // The instruments are in the air and the module is plugged before the test starts the library,
  // so its first search already finds the chip.
  void SetUp() override {
    LibraryTest::SetUp();
    // The module's start-up and the scans pass twenty times faster.
    sim::bench().clock().SetScale(20);
    plain_ = air::TheAir().Add(Instrument(kPlain, kPlainName, air::Need::None));
    secure_ = air::TheAir().Add(Instrument(kSecure, kSecureName, air::Need::Encryption));
    // The 7 is the port number that comes back as COM7 in the device description and in
    // QX_toString.
    module_ = laird::Plug(laird::ModuleConfig{kChip, 7, {}});
  }

  // The base class finishes first, so the two counts are read once its own clean-up is over and
  // show what is left behind.
  void TearDown() override {
    LibraryTest::TearDown();
    EXPECT_EQ(qx::LiveThreadCount(), 0u) << "a library thread outlived QX_quit";
    EXPECT_EQ(sim::ftdi::OpenHandleCount(), 0u) << "the module's chip is still open";
  }

  static air::InstrumentConfig Instrument(const std::string& mac, const std::string& name, air::Need need) {
    air::InstrumentConfig config;
    // The parse result is dereferenced unchecked, so mac must be twelve hex digits. Type 1 is what
    // the module later writes as the prefix 01.
    config.address = *air::Address::Parse(mac, 1);
    config.name = name;
    config.need = need;
    config.intervalMs = 50;
    return config;
  }

  // Fills ref_, on which Hub() and Send() depend, so it has to run before them. A failed ASSERT
  // returns from this helper alone, which is why the tests wrap the call in
  // ASSERT_NO_FATAL_FAILURE.
  void StartUntilReady(std::uint32_t mode = 0) {
    Start(mode);
    ASSERT_TRUE(WaitFor(2, kModule, kReady));
    ASSERT_EQ(QX_getNumberDeviceConnected(), 1u);
    DeviceInfo info{};
    QX_getDeviceInfo(0, &info);
    ref_ = DeviceRef{info.deviceNumber, info.deviceType};
    EXPECT_EQ(sim::Narrow(info.identifier), kModule);
    EXPECT_EQ(sim::Narrow(info.description), "Laird dongle with " + kModule + " (COM7)");
    // The strings returned in the structure belong to the caller. They are freed before the last
    // ASSERT, so its early return cannot leak them.
    SysFreeString(info.identifier);
    SysFreeString(info.description);
    ASSERT_EQ(info.deviceType, 5u);
  }

  static bool WaitFor(std::int32_t code, const std::string& source, const std::string& message,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // The whole log is searched, so an event that arrived before this call satisfies it at once.
    return recorder().WaitFor([&](const std::vector<HostEvent>& events) { return Has(events, code, source, message); },
                              timeout);
  }

  // The number of the instrument in the found list (or the connected one).
  std::optional<std::uint32_t> NumberIn(bool connected, const std::string& mac) const {
    // The loop index is a position in the chosen list; the value returned is the instrument's own
    // number, which the connect, send and disconnect calls take.
    const std::uint32_t n = connected ? QX_getNumberInstrConnectedByDongle(Hub()) : QX_getNumberInstrFound(Hub());
    for (std::uint32_t i = 0; i < n; ++i) {
      InstrumentInfo info{};
      const bool read = connected ? QX_getBTInstrFromDongle(Hub(), i, &info) : QX_getFoundBTInstr(Hub(), i, &info);
      if (!read) continue;
      // Compared before the strings are freed below, since info.mac is gone after that.
      const bool match = sim::Narrow(info.mac) == mac;
      const std::uint32_t number = info.number;
      // Overwritten for each entry read, so after a match it holds the matching instrument's
      // handle, and without one that of the last entry read.
      lastWriteHandle_ = info.writeHandle;
      SysFreeString(info.adapterId);
      SysFreeString(info.mac);
      SysFreeString(info.name);
      if (match) return number;
    }
    return std::nullopt;
  }

  // A timed scan until the instrument is reported, then connected with its
  // number in the found list.
  void ScanAndConnect(const std::string& mac) {
    ASSERT_NO_FATAL_FAILURE(Scan(mac));
    const auto number = NumberIn(false, mac);
    ASSERT_TRUE(number.has_value());
    ASSERT_TRUE(QX_connectInstr(Hub(), *number, 0));
    ASSERT_TRUE(WaitFor(7, mac, CompleteText(mac)));
  }
  // A timed scan until it has reported the instrument and ended.
  void Scan(const std::string& mac) {
    // Remembered before the scan starts, so that events of an earlier scan cannot satisfy the two
    // waits below.
    const std::size_t from = recorder().Count();
    QX_runAScanForTime(2000, Hub());
    ASSERT_TRUE(recorder().WaitFor([&](const std::vector<HostEvent>& events) {
      for (std::size_t i = from; i < events.size(); ++i) {
        if (events[i].code == 4 && events[i].source == mac) return true;
      }
      return false;
    })) << mac << " not found";
    // Searches from the same index as the first wait, so an end that arrived before this wait
    // began still counts. Returning after the end means a connection is not requested in the
    // middle of the scan.
    ASSERT_TRUE(recorder().WaitFor([&](const std::vector<HostEvent>& events) {
      for (std::size_t i = from; i < events.size(); ++i) {
        if (events[i].code == 12) return true;
      }
      return false;
    }));
  }

  // Returns false when the instrument is not in the connected list. Characters are widened one by
  // one, which suits the plain ASCII commands used here. No CR is given: the library adds it, so
  // "bt rst" reaches the module ending in 0D.
  bool Send(const std::string& text, const std::string& mac) {
    const auto number = NumberIn(true, mac);
    if (!number) return false;
    const Bstr command{std::u16string(text.begin(), text.end())};
    return QX_sendCmd(command.get(), &ref_, static_cast<std::int32_t>(*number));
  }

  // Adopt takes over the returned string, so nothing is freed by hand. The result is empty when no
  // instrument is paired, and with one it is the address without its type digits.
  std::string Paired() const { return Bstr::Adopt(QX_getPairedDeviceFromDongle(Hub())).narrow(); }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (const auto& c : module_.firmware->Commands()) lines.push_back(c.line);
    return lines;
  }
  std::uint32_t Hub() const { return ref_.deviceNumber; }

  laird::Module module_;
  std::shared_ptr<air::Instrument> plain_;
  std::shared_ptr<air::Instrument> secure_;
  // Number and type of the module, valid after StartUntilReady; the test that restarts the library
  // fills it again.
  DeviceRef ref_{};
  mutable std::uint16_t lastWriteHandle_ = 0;
};

TEST_F(LairdExports, FoundScannedConnectedReadAndDisconnected) {
  // The instrument answers with a point and a CR; the host is expected to get "12,345", with a
  // comma and no CR.
  plain_->SetReply("?", "12.345\r");
  ASSERT_NO_FATAL_FAILURE(StartUntilReady(1));
  std::vector<std::pair<std::int32_t, std::string>> fromChip;
  // Collected in order and compared as a whole, so a missing, additional or swapped message from
  // the chip fails the test.
  for (const HostEvent& e : recorder().NonTraceEvents()) {
    if (e.source == kChip) fromChip.emplace_back(e.code, e.message);
  }
  EXPECT_EQ(fromChip, (std::vector<std::pair<std::int32_t, std::string>>{{0, "Found USB device"},
                                                                        {0, "Laird BT5 device connected!"}}));
  const Bstr text = Bstr::Adopt(QX_toString(Hub()));
  EXPECT_EQ(text.narrow(), "LairdDevice number 0 on port COM7 with 0 instruments connected.");

  ASSERT_NO_FATAL_FAILURE(ScanAndConnect(kPlain));
  ASSERT_TRUE(NumberIn(true, kPlain).has_value());
  // Handle 14 is the characteristic that takes commands, the same number as in the module's
  // AT+GCWC lines.
  EXPECT_EQ(lastWriteHandle_, 14);
  ASSERT_TRUE(Send("?", kPlain));
  ASSERT_TRUE(WaitFor(17, kPlain, "12,345"));
  EXPECT_NE(std::find(Lines().begin(), Lines().end(), "AT+GCWC 1, 14, 3F0D"), Lines().end());

  const auto number = NumberIn(true, kPlain);
  ASSERT_TRUE(number.has_value());
  QX_disconnectInstr(Hub(), *number, 0);
  ASSERT_TRUE(WaitFor(10, kPlain, "Device " + kPlain + " disconnected from Dongle: " + kModule));
  EXPECT_EQ(QX_getNumberInstrConnectedByDongle(Hub()), 0u);
  EXPECT_TRUE(module_.firmware->Links().empty());
}

TEST_F(LairdExports, APairedInstrumentIsListedAfterARestartConnectsAgainAndForgetsOnBtRst) {
  ASSERT_NO_FATAL_FAILURE(StartUntilReady());
  ASSERT_NO_FATAL_FAILURE(ScanAndConnect(kSecure));
  // The same bond seen from both ends: the library gives the bare address, while the module's
  // store puts the type 01 before it.
  EXPECT_EQ(Paired(), kSecure);
  EXPECT_EQ(module_.firmware->Bonds(), std::vector<std::string>{"01" + kSecure});

  // The log is cleared once the library has stopped. Otherwise the ready and connection messages
  // of the first run would satisfy the waits of the second.
  QX_quit();
  recorder().Clear();
  ASSERT_NO_FATAL_FAILURE(StartUntilReady());
  EXPECT_EQ(Paired(), kSecure);
  // Bonded now, it advertises as not discoverable and is taken for its bond.
  ASSERT_NO_FATAL_FAILURE(ScanAndConnect(kSecure));

  const std::size_t from = recorder().Count();
  ASSERT_TRUE(Send("bt rst", kSecure));
  ASSERT_TRUE(recorder().WaitFor([&](const std::vector<HostEvent>& events) {
    for (std::size_t i = from; i < events.size(); ++i) {
      if (events[i].code == 10 && events[i].source == kSecure) return true;
    }
    return false;
  }));
  // The disconnection is reported when the instrument drops the link, and the module's store may
  // be emptied a little later, so this is polled before the paired list is read.
  ASSERT_TRUE(Eventually([&] { return module_.firmware->Bonds().empty(); }));
  EXPECT_EQ(Paired(), "");
  EXPECT_TRUE(secure_->Bonds().empty());
}

TEST_F(LairdExports, TheResetEndsWithTheBondsErasedAndTheScanSettings) {
  ASSERT_NO_FATAL_FAILURE(StartUntilReady());
  ASSERT_NO_FATAL_FAILURE(ScanAndConnect(kSecure));
  // Lines written so far, which makes lines[mark] the first line the reset causes.
  const std::size_t mark = Lines().size();
  QX_resetDongle(Hub());
  // Six lines are the least expected: the command to the instrument, then the five compared below.
  // Waiting for the last one as well avoids reading the list half way through.
  ASSERT_TRUE(Eventually([&] { return Lines().size() >= mark + 6 && Lines().back() == "ATS212=30"; }));
  const std::vector<std::string> lines = Lines();
  EXPECT_EQ(std::vector<std::string>(lines.end() - 5, lines.end()),
            (std::vector<std::string>{"AT+BNDX", "ATS112=0", "ATS207=1", "ATS211=40", "ATS212=30"}));
  // The hex is "bt rst" and a CR, sent to the instrument while its link is still up.
  EXPECT_EQ(lines[mark], "AT+GCWC 1, 14, 6274207273740D");
  EXPECT_TRUE(module_.firmware->Bonds().empty());
  EXPECT_EQ(Paired(), "");
  EXPECT_EQ(QX_getNumberInstrConnectedByDongle(Hub()), 0u);
}

TEST_F(LairdExports, TheModuleUnpluggedInTheMiddleOfAConnection) {
  ASSERT_NO_FATAL_FAILURE(StartUntilReady());
  // Holds the connection half way: the link comes up, but the answer to the table request stays
  // away, so the library is still waiting when the chip goes.
  module_.firmware->WithholdReply("AT+GCTM");
  ASSERT_NO_FATAL_FAILURE(Scan(kPlain));
  const auto number = NumberIn(false, kPlain);
  ASSERT_TRUE(number.has_value());
  ASSERT_TRUE(QX_connectInstr(Hub(), *number, 0));
  ASSERT_TRUE(Eventually([&] { return std::find(Lines().begin(), Lines().end(), "AT+GCTM 1") != Lines().end(); }));
  module_.chip->Unplug();
  // The host goes on asking; nothing crashes or waits for a module that is
  // gone.
  Send("?", kPlain);
  // Its outcome is not checked, nor that of the command before it; the point is that both return
  // and that QX_quit can still end the threads and close the chip.
  QX_runAScanForTime(1000, Hub());
  QX_quit();
  EXPECT_EQ(sim::ftdi::OpenHandleCount(), 0u);
  EXPECT_EQ(qx::LiveThreadCount(), 0u);
}

}  // namespace
