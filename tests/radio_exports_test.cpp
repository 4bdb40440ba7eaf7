// The computer's radio through the exported interface, as a host uses it:
// found at QX_init, scanned, connected (and so paired), read, disconnected
// with or without the instrument's reset, and found again after a restart;
// and a host that calls back into the library from its callback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/manager.h"
#include "sim/air/air.h"
#include "sim/bench.h"
#include "sim/radio/radio_bench.h"
#include "support/fixtures.h"
#include "support/radio_bench.h"

namespace qxtest {
namespace {

namespace air = sim::air;
namespace radio = sim::radio;

constexpr const char* kMac = "778899AABBCC";
constexpr auto kDeadline = std::chrono::seconds(20);

class RadioExportsTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    sim::bench().clock().SetScale(20);
    radio::RadioConfig config;
    config.address = *air::Address::Parse(kCardAddress);
    radio::AddRadio(config);
    instrument = air::TheAir().Add(RadioInstrument(kMac, "QX-R7 3003", 0x05, air::Need::Encryption));
  }

  bool WaitEvent(std::int32_t code, const std::string& source = {}, std::chrono::milliseconds timeout = kDeadline,
                 std::size_t count = 1) {
    return sim::recorder().WaitFor(
        [&](const std::vector<sim::HostEvent>& events) {
          std::size_t n = 0;
          for (const auto& e : events) n += e.code == code && (source.empty() || e.source == source);
          return n >= count;
        },
        timeout);
  }

  // The hub's device number once QX_init has listed it.
  std::uint32_t Hub() {
    for (const qx::DevicePtr& device : qx::GetDeviceList()) {
      if (device->GetIdentifier() == kCardAddress) return device->GetDeviceNumber();
    }
    ADD_FAILURE() << "the radio's hub is not listed";
    return 99;
  }

  // Index in the list of the instrument with the MAC; -1 when absent.
  static int IndexOf(std::uint32_t hub, const std::string& mac, bool connected) {
    const std::uint32_t count = connected ? QX_getNumberInstrConnectedByDongle(hub) : QX_getNumberInstrFound(hub);
    for (std::uint32_t i = 0; i < count; ++i) {
      InstrumentInfo info{};
      const bool ok = connected ? QX_getBTInstrFromDongle(hub, i, &info) : QX_getFoundBTInstr(hub, i, &info);
      if (!ok) continue;
      const std::string found = sim::Narrow(info.mac);
      const std::uint32_t number = info.number;
      SysFreeString(info.adapterId);
      SysFreeString(info.mac);
      SysFreeString(info.name);
      if (found == mac) return static_cast<int>(number);
    }
    return -1;
  }

  // Scans until the instrument is found; its number.
  int ScanFor(std::uint32_t hub, const std::string& mac = kMac) {
    Bstr none(std::u16string{});
    QX_runAScan(2, none.get(), hub);
    if (!WaitEvent(4, mac)) return -1;
    return IndexOf(hub, mac, false);
  }

  static std::string Paired(std::uint32_t hub) { return Bstr::Adopt(QX_getPairedDeviceFromDongle(hub)).narrow(); }

  std::shared_ptr<air::Instrument> instrument;
};

TEST_F(RadioExportsTest, AHostScansConnectsReadsAndLetsGoWithTheReset) {
  Start(1);  // comma as the decimal separator
  const std::uint32_t hub = Hub();
  const int found = ScanFor(hub);
  ASSERT_GE(found, 0);
  ASSERT_TRUE(QX_connectInstr(hub, static_cast<std::uint32_t>(found), 0));
  ASSERT_TRUE(WaitEvent(7, kMac));
  EXPECT_TRUE(radio::IsPaired(instrument->address()));
  EXPECT_EQ(Paired(hub), kMac);
  const int number = IndexOf(hub, kMac, true);
  ASSERT_GE(number, 0);
  Bstr ask(std::string("?"));
  DeviceRef ref{hub, 4};
  ASSERT_TRUE(QX_sendCmd(ask.get(), &ref, number));
  ASSERT_TRUE(WaitEvent(17, kMac));
  const auto readings = sim::recorder().Events(17);
  EXPECT_EQ(readings.front().message, "12,345");
  EXPECT_EQ(readings.front().sequenceNumber, -1);

  QX_disconnectInstr(hub, static_cast<std::uint32_t>(number), 1);
  ASSERT_TRUE(WaitEvent(10, kMac));
  EXPECT_FALSE(radio::IsPaired(instrument->address()));
  EXPECT_EQ(Paired(hub), "");
  EXPECT_EQ(QX_getNumberInstrConnectedByDongle(hub), 0u);
}

TEST_F(RadioExportsTest, AfterARestartTheStoredInstrumentIsUnpairedAndPairedAgain) {
  Start();
  std::uint32_t hub = Hub();
  int found = ScanFor(hub);
  ASSERT_GE(found, 0);
  ASSERT_TRUE(QX_connectInstr(hub, static_cast<std::uint32_t>(found), 0));
  const int number = IndexOf(hub, kMac, true);
  ASSERT_GE(number, 0);
  QX_disconnectInstr(hub, static_cast<std::uint32_t>(number), 0);
  ASSERT_TRUE(WaitEvent(10, kMac));
  EXPECT_TRUE(radio::IsPaired(instrument->address())) << "no reset: the bond stays";
  radio::AddPairing({*air::Address::Parse("0A1B2C3D4E5F"), radio::ProtectionLevel::Encryption, "headset"});
  QX_quit();

  sim::recorder().Clear();
  Start();
  hub = Hub();
  std::vector<std::string> known;
  for (const auto& e : sim::recorder().Events(0)) {
    const std::string prefix = "==============================> Found already connected device: ";
    if (e.message.rfind(prefix, 0) == 0) known.push_back(e.message.substr(prefix.size()));
  }
  EXPECT_EQ(known, (std::vector<std::string>{kMac, "0A1B2C3D4E5F"}));
  EXPECT_EQ(Paired(hub), std::string(kMac) + ";0A1B2C3D4E5F");

  const std::size_t logBefore = radio::PairingLog().size();
  found = ScanFor(hub);
  ASSERT_GE(found, 0);
  ASSERT_TRUE(QX_connectInstr(hub, static_cast<std::uint32_t>(found), 0));
  const std::vector<std::string> log = radio::PairingLog();
  ASSERT_GE(log.size(), logBefore + 2);
  EXPECT_EQ(log[logBefore], std::string("unpaired ") + kMac);
  EXPECT_EQ(log[logBefore + 1].rfind(std::string("paired ") + kMac, 0), 0u) << log[logBefore + 1];
  EXPECT_EQ(Paired(hub), std::string("0A1B2C3D4E5F;") + kMac);
}

// ---------------------------------------------------------------- calls from inside the callback

TEST_F(RadioExportsTest, TheHostConnectsFromInstrFound) {
  Start();
  const std::uint32_t hub = Hub();
  sim::recorder().ReactTo([](const sim::HostEvent& e) { return e.code == 4 && e.source == kMac; },
                          [hub](const sim::HostEvent&) {
                            const int number = IndexOf(hub, kMac, false);
                            if (number >= 0) QX_connectInstr(hub, static_cast<std::uint32_t>(number), 0);
                          });
  Bstr none(std::u16string{});
  QX_runAScan(2, none.get(), hub);
  EXPECT_TRUE(WaitEvent(7, kMac));
}

TEST_F(RadioExportsTest, TheHostSendsAndDisconnectsFromDataIndication) {
  Start();
  const std::uint32_t hub = Hub();
  const int found = ScanFor(hub);
  ASSERT_GE(found, 0);
  ASSERT_TRUE(QX_connectInstr(hub, static_cast<std::uint32_t>(found), 0));
  const int number = IndexOf(hub, kMac, true);
  ASSERT_GE(number, 0);
  std::atomic<int> seen{0};
  sim::recorder().ReactTo(
      [](const sim::HostEvent& e) { return e.code == 17; },
      [&, hub, number](const sim::HostEvent&) {
        DeviceRef ref{hub, 4};
        if (++seen == 1) {
          Bstr ask(std::string("?"));
          QX_sendCmd(ask.get(), &ref, number);
        } else if (seen == 2) {
          QX_disconnectInstr(hub, static_cast<std::uint32_t>(number), 0);
        }
      },
      false);
  Bstr ask(std::string("?"));
  DeviceRef ref{hub, 4};
  ASSERT_TRUE(QX_sendCmd(ask.get(), &ref, number));
  EXPECT_TRUE(WaitEvent(10, kMac));
  EXPECT_EQ(seen.load(), 2);
}

TEST_F(RadioExportsTest, TheHostResetsALostInstrumentFromUnexpectedDisconnection) {
  Start();
  const std::uint32_t hub = Hub();
  const int found = ScanFor(hub);
  ASSERT_GE(found, 0);
  ASSERT_TRUE(QX_connectInstr(hub, static_cast<std::uint32_t>(found), 0));
  const int number = IndexOf(hub, kMac, true);
  ASSERT_GE(number, 0);
  sim::recorder().ReactTo([](const sim::HostEvent& e) { return e.code == 9; },
                          [hub, number](const sim::HostEvent&) {
                            QX_disconnectInstr(hub, static_cast<std::uint32_t>(number), 1);
                          });
  instrument->Drop();
  ASSERT_TRUE(WaitEvent(9, kMac));
  EXPECT_TRUE(Eventually([&] { return !radio::IsPaired(instrument->address()); }, kDeadline));
  EXPECT_TRUE(Eventually([&] { return QX_getNumberInstrConnectedByDongle(hub) == 0; }, kDeadline));
}

TEST_F(RadioExportsTest, TheHostResetsTheHubFromDisconnected) {
  Start();
  const std::uint32_t hub = Hub();
  const int found = ScanFor(hub);
  ASSERT_GE(found, 0);
  ASSERT_TRUE(QX_connectInstr(hub, static_cast<std::uint32_t>(found), 0));
  const int number = IndexOf(hub, kMac, true);
  std::atomic<bool> reset{false};
  sim::recorder().ReactTo([](const sim::HostEvent& e) { return e.code == 10; },
                          [&, hub](const sim::HostEvent&) {
                            QX_resetDongle(hub);
                            reset = true;
                          });
  auto done = std::async(std::launch::async, [&] { QX_disconnectInstr(hub, static_cast<std::uint32_t>(number), 0); });
  ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(reset.load());
}

TEST_F(RadioExportsTest, TheHostQuitsFromConnectionComplete) {
  Start();
  const std::uint32_t hub = Hub();
  const int found = ScanFor(hub);
  ASSERT_GE(found, 0);
  sim::recorder().ReactTo([](const sim::HostEvent& e) { return e.code == 7; },
                          [](const sim::HostEvent&) { QX_quit(); });
  auto connecting =
      std::async(std::launch::async, [&] { return QX_connectInstr(hub, static_cast<std::uint32_t>(found), 0); });
  ASSERT_EQ(connecting.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(connecting.get());
  EXPECT_TRUE(Eventually([] { return !qx::IsInitialised(); }, kDeadline));
}

TEST_F(RadioExportsTest, QuitWhileAConnectionWaitsEndsItWithAnAbort) {
  Start();
  const std::uint32_t hub = Hub();
  const int found = ScanFor(hub);
  ASSERT_GE(found, 0);
  // The pairing never ends on its own.
  radio::Outcome never;
  never.never = true;
  radio::SetOutcome("DeviceInformationCustomPairing.PairWithProtectionLevelAsync", never, 1);
  auto connecting =
      std::async(std::launch::async, [&] { return QX_connectInstr(hub, static_cast<std::uint32_t>(found), 0); });
  ASSERT_TRUE(WaitEvent(6));
  ASSERT_TRUE(Eventually([] { return sim::bench().faults().Count("DeviceInformationCustomPairing.PairWithProtectionLevelAsync") > 0; }, kDeadline));
  auto quitting = std::async(std::launch::async, [] { QX_quit(); });
  ASSERT_EQ(quitting.wait_for(kDeadline), std::future_status::ready);
  ASSERT_EQ(connecting.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(connecting.get());
  EXPECT_TRUE(WaitEvent(8, kMac, std::chrono::milliseconds(0)));
}

TEST_F(RadioExportsTest, CloseWhileAdvertisementsAndNotificationsFlow) {
  radio::SetConcurrentEvents(true);
  for (int i = 0; i < 10; ++i) {
    air::InstrumentConfig config = RadioInstrument("1000000000" + std::to_string(10 + i), "QX-R7 " + std::to_string(i));
    config.intervalMs = 20;
    air::TheAir().Add(config);
  }
  Start();
  const std::uint32_t hub = Hub();
  const int found = ScanFor(hub);
  ASSERT_GE(found, 0);
  ASSERT_TRUE(QX_connectInstr(hub, static_cast<std::uint32_t>(found), 0));
  instrument->StartStreaming(5);
  Bstr none(std::u16string{});
  QX_runAScan(2, none.get(), hub);
  ASSERT_TRUE(WaitEvent(17, kMac, kDeadline, 20));
  ASSERT_TRUE(WaitEvent(4, {}, kDeadline, 5));
  QX_quit();
  const std::size_t heard = sim::recorder().Count();
  EXPECT_TRUE(radio::WaitPoolIdle());
  instrument->StopStreaming();
  EXPECT_EQ(sim::recorder().Count(), heard) << "an event after QX_quit";
}

}  // namespace
}  // namespace qxtest
