// The radio hub where the plain reading of its behaviour would lose a
// pairing, a frame or the host's view of a link, or would wait for ever.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/events.h"
#include "sim/bench.h"
#include "support/fixtures.h"
#include "support/radio_bench.h"

namespace qxtest {
namespace {

namespace air = sim::air;
namespace radio = sim::radio;

constexpr const char* kMac = "778899AABBCC";
const std::string M = kMac;
const std::string A = kCardAddress;

TEST_F(RadioCardTest, AConnectedInstrumentHeardAgainIsReportedLostBeforeItGoes) {
  MakeCard();
  // Bonded with the card, it advertises for it alone (mode 1) while still
  // linked.
  card->addToListPair(kMac);
  air::InstrumentConfig config = RadioInstrument(kMac, "QX-R7 3003", 0x04, air::Need::Encryption);
  config.maxLinks = 2;
  AddInstrument(config);
  radio::AddPairing({*air::Address::Parse(kMac), radio::ProtectionLevel::Encryption, ""});
  air::TheAir().Find(*air::Address::Parse(kMac))->AddBond(*air::Address::Parse(kCardAddress));
  ASSERT_NE(Connected(kMac), nullptr);
  ASSERT_TRUE(StartScan());
  ASSERT_TRUE(WaitEvent(4, {}, kMac));
  const std::vector<std::string> transcript = Transcript();
  const auto lost = std::find(transcript.begin(), transcript.end(),
                              "9 " + M + " Non desired disconnection occurs on " + M + " from Dongle: " + A);
  ASSERT_NE(lost, transcript.end()) << "the host never hears that the link it had is gone";
  EXPECT_EQ(card->GetConnectedInstr(kMac), nullptr);
}

TEST_F(RadioCardTest, ACardWithoutDeviceFactoryRefusesConnectionsCleanly) {
  sim::bench().faults().Fail("RoGetActivationFactory.BluetoothLEDevice", 1);
  MakeCard();
  auto record = std::make_shared<qx::BtInstrDirect>(0);
  record->SetMac(kMac);
  record->bluetoothAddress = 0x778899AABBCCull;
  EXPECT_FALSE(card->DoConnect(record));
  EXPECT_EQ(Messages(16), (std::vector<std::string>{"Can't start connection"}));
  EXPECT_FALSE(card->IsConnectionPending());
}

TEST_F(RadioCardTest, AFailedConnectionOfAnUnbondedInstrumentRemovesItsNewPairing) {
  MakeCard();
  // Mode 3 and yet secured: paired on the way, then the discovery fails.
  AddInstrument(RadioInstrument(kMac, "QX-R7 3003", 0x06, air::Need::Encryption));
  const qx::InstrPtr found = Find(kMac);
  ASSERT_NE(found, nullptr);
  sim::bench().faults().Fail("GattDescriptor.get_Uuid", 1);
  EXPECT_FALSE(card->ConnectInstr(found));
  EXPECT_TRUE(WaitEvent(16, "Can't get descriptor UUID", M, std::chrono::milliseconds(0)));
  EXPECT_FALSE(radio::IsPaired(*air::Address::Parse(kMac))) << "the pairing of the failed connection stays";
}

TEST_F(RadioCardTest, AWaitThatCannotBeMadeEndsTheConnection) {
  MakeCard();
  AddInstrument(RadioInstrument(kMac));
  const qx::InstrPtr found = Find(kMac);
  ASSERT_NE(found, nullptr);
  StopScanAndClear();
  sim::bench().faults().Fail("CreateEventExW", 1);
  auto connecting = std::async(std::launch::async, [&] { return card->ConnectInstr(found); });
  ASSERT_EQ(connecting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(connecting.get());
  EXPECT_EQ(CountEvents(8), 1u);
  EXPECT_FALSE(card->IsConnectionPending());
}

TEST_F(RadioCardTest, ADisconnectionAskedForDuringTheDiscoveryEndsTheAttempt) {
  MakeCard();
  AddInstrument(RadioInstrument(kMac));
  const qx::InstrPtr found = Find(kMac);
  ASSERT_NE(found, nullptr);
  StopScanAndClear();
  HoldCharacteristicsDiscovery();
  auto connecting = std::async(std::launch::async, [&] { return card->ConnectInstr(found); });
  ASSERT_TRUE(Eventually(CharacteristicsAsked));
  card->DisconnectInstr(found, false);
  ASSERT_EQ(connecting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(connecting.get());
  EXPECT_EQ(CountEvents(10), 1u);
  EXPECT_EQ(CountEvents(7), 0u);
  EXPECT_NE(found->state.load(), qx::InstrState::Connected);
  EXPECT_EQ(card->GetConnectedInstr(kMac), nullptr);
}

TEST_F(RadioCardTest, AResetAskedForDuringTheConnectionOnlyMarksTheRecord) {
  MakeCard();
  AddInstrument(RadioInstrument(kMac));
  const qx::InstrPtr found = Find(kMac);
  ASSERT_NE(found, nullptr);
  StopScanAndClear();
  HoldCharacteristicsDiscovery();
  auto connecting = std::async(std::launch::async, [&] { return card->ConnectInstr(found); });
  ASSERT_TRUE(Eventually(CharacteristicsAsked));
  // Not connected yet: the reset command finds no connected instrument.
  card->DisconnectInstr(found, true);
  EXPECT_EQ(Messages(16), (std::vector<std::string>{"Instrument doesn't exist on this dongle"}));
  EXPECT_EQ(found->resetFlag.load(), 1);
  ASSERT_EQ(connecting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(RadioCardTest, ARefusedConfigurationWriteStaysRefused) {
  // Two configuration descriptors on 5010: the first write is refused, the
  // second taken.
  air::GattTable table;
  table.Service(1, 7, air::kGenericAccessUuid)
      .Characteristic(3, air::kDeviceNameUuid, air::prop::kRead)
      .Service(8, 20, air::kDataServiceUuid, true)
      .Characteristic(11, air::kIndicateCharUuid, air::prop::kIndicate)
      .Descriptor(12, air::kCccdUuid)
      .Descriptor(13, air::kCccdUuid)
      .Characteristic(15, air::kCommandCharUuid, air::prop::kWriteNoResponse);
  air::InstrumentConfig config = RadioInstrument(kMac);
  config.table = table;
  AddInstrument(config);
  radio::Outcome refused;
  refused.resultStatus = 1;
  radio::SetOutcome("GattCharacteristic.WriteClientCharacteristicConfigurationDescriptorAsync", refused, 1);
  MakeCard();
  EXPECT_FALSE(Connect(kMac)) << "the later write hid the refused one";
}

TEST_F(RadioCardTest, BytesWhoseCharacteristicCannotBeToldWaitForTheNextNotification) {
  MakeCard();
  auto instrument = AddInstrument(RadioInstrument(kMac));
  ASSERT_NE(Connected(kMac), nullptr);
  sim::bench().faults().Fail("GattCharacteristic.get_Uuid", 1);
  instrument->Push("1.5\r");
  ASSERT_TRUE(WaitEvent(16, "Can't get char UUID"));
  instrument->Push("2.5\r");
  ASSERT_TRUE(sim::recorder().WaitFor([](const auto& events) {
    std::size_t n = 0;
    for (const auto& e : events) n += e.code == 17;
    return n >= 2;
  }));
  EXPECT_EQ(Messages(17), (std::vector<std::string>{"1.5", "2.5"}));
}

TEST_F(RadioCardTest, ADeviceLinkedAlreadyWhenItConnectsStillReportsItsDrop) {
  MakeCard();
  air::InstrumentConfig config = RadioInstrument(kMac);
  config.maxLinks = 2;  // it goes on advertising while linked
  auto instrument = AddInstrument(config);
  // The first record is taken out when the instrument is heard again, and
  // kept here with its device, so the link stays up for the next one.
  const qx::BtInstrDirectPtr first = Connected(kMac);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(StartScan());
  ASSERT_TRUE(WaitEvent(9));
  const qx::InstrPtr again = Find(kMac);
  ASSERT_NE(again, nullptr);
  ASSERT_NE(again, first);
  ASSERT_TRUE(card->ConnectInstr(again));
  sim::recorder().Clear();
  instrument->Drop();
  EXPECT_TRUE(WaitEvent(9, "Non desired disconnection occurs on " + M + " from Dongle: " + A, M))
      << "the drop of a link that was up before the connection began is not told";
}

}  // namespace
}  // namespace qxtest
