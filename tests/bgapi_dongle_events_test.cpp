// The BGAPI dongle's events against the bench's firmware: advertisements
// into found instruments and when they are not taken, a failed bonding, and
// the events whose length bytes claim more than their packet holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ble/bgapi/dongle_device.h"
#include "core/constants.h"
#include "sim/air/air.h"
#include "sim/bgapi/bgapi_firmware.h"
#include "support/bgapi_dongle_bench.h"
#include "support/fixtures.h"

namespace {

namespace air = sim::air;
namespace bgapi = sim::bgapi;
using qx::BTInstrPtr;
using qx::InstrState;
using qxtest::AdvData;
using qxtest::BgapiDongleTest;
using qxtest::Eventually;
using qxtest::Instrument;
using sim::recorder;

constexpr std::int32_t kInstrFound = 4;
constexpr std::int32_t kStatus = 5;
constexpr std::int32_t kComplete = 7;
constexpr std::int32_t kAborted = 8;

const std::string kDongleId = "563412800700";
const std::string kA = "665544332211";  // 11 22 33 44 55 66 on the wire
const std::string kB = "0A0B0C0D0E0F";

class BgapiDongleEventsTest : public BgapiDongleTest {
 protected:
  // A scan response as the dongle sends it: rssi, packet type, the sender
  // (least significant first), its address type, its bond, the data; the
  // data length byte as given, or the data's size.
  void PushScanResponse(const std::string& mac, const air::Bytes& data, int length = -1) {
    const air::Address address = *air::Address::Parse(mac, 1);
    air::Bytes payload = {static_cast<std::uint8_t>(-55), 0};
    for (std::uint8_t byte : address.Lsb()) payload.push_back(byte);
    payload.push_back(1);
    payload.push_back(0xFF);
    payload.push_back(static_cast<std::uint8_t>(length < 0 ? data.size() : static_cast<std::size_t>(length)));
    payload.insert(payload.end(), data.begin(), data.end());
    plugged.firmware->PushPacket(bgapi::kEvent, bgapi::evt::kGapScanResponse, payload);
  }
  // Everything pushed before it has been handled once this one is found.
  void Settle(const std::string& mac) {
    PushScanResponse(mac, AdvData(0x06, "QX-END"));
    ASSERT_TRUE(Eventually([&] { return dongle->GetFoundInstr(mac) != nullptr; }));
  }
};

TEST_F(BgapiDongleEventsTest, AnAdvertisementBecomesAFoundInstrument) {
  auto config = Instrument(kA);
  config.rssi = -47;
  air::TheAir().Add(config);
  Ready();
  const BTInstrPtr found = Find(kA);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->GetAddress(), (qx::BTInstr::Address{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
  EXPECT_EQ(found->GetMac(), kA);
  EXPECT_EQ(found->GetName(), "QX-ZU7 1001");
  EXPECT_EQ(found->rssi.load(), -47);
  EXPECT_EQ(found->bondHandle.load(), 0xFF);
  EXPECT_EQ(found->Step.load(), 0u);
  EXPECT_EQ(found->hasExtraAdvData.load(), 1) << "flags, name and value";
  EXPECT_EQ(found->state.load(), InstrState::Found);
  ASSERT_TRUE(Eventually([] { return !recorder().Events(kInstrFound).empty(); }));
  const auto event = recorder().Events(kInstrFound).at(0);
  EXPECT_EQ(event.message,
            "Found instrument => \n\tMacAddress: " + kA + "\n\tName instr: QX-ZU7 1001\n\tDongle: " + kDongleId);
  EXPECT_EQ(event.source, kA);
  EXPECT_EQ(event.sequenceNumber, -1);
}

TEST_F(BgapiDongleEventsTest, AdvertisementsAreTakenOnlyWhileAScanRuns) {
  Ready();
  const std::uint64_t read = plugged.port->BytesRead();
  PushScanResponse(kA, AdvData(0x06, "QX-ZU7 1001"));
  // Read, and so handled, before the answer that starts the scan: the
  // firmware's thread would otherwise send it after that answer.
  ASSERT_TRUE(Eventually([&] { return plugged.port->BytesRead() > read && plugged.port->Queued() == 0; }));
  ASSERT_TRUE(StartScan());
  Settle("AAAAAAAAAAAA");
  EXPECT_EQ(dongle->GetFoundInstr(kA), nullptr) << "taken before the scan ran";
  PushScanResponse(kB, {});  // no data
  PushScanResponse(kA, AdvData(0x06, "QX-ZU7 1001"));
  Settle("AAAAAAAAAAAB");
  EXPECT_EQ(dongle->GetFoundInstr(kB), nullptr);
  EXPECT_NE(dongle->GetFoundInstr(kA), nullptr);
}

TEST_F(BgapiDongleEventsTest, AConnectAnswerWithNoAttemptUnderWayHoldsNothing) {
  Ready();
  ASSERT_TRUE(StartScan());
  // Accepted, but for no attempt of this host: were the radio held as
  // connecting, no advertisement would be taken again.
  plugged.firmware->PushPacket(bgapi::kCommand, bgapi::cmd::kGapConnectDirect, {0, 0, 0});
  Settle("AAAAAAAAAAAA");
  EXPECT_FALSE(dongle->IsRadioConnecting());
}

TEST_F(BgapiDongleEventsTest, EventsCutShortAreDroppedWhole) {
  const auto b = air::TheAir().Add(Instrument(kB, "QX-ZU7 2002"));
  Ready();
  const BTInstrPtr connected = Connect(kB);
  ASSERT_NE(connected, nullptr);
  const std::size_t services = connected->GetServices().size();
  ASSERT_TRUE(StartScan());
  // The data length claims more than the packet holds, though what is there
  // would make a found instrument.
  PushScanResponse(kA, AdvData(0x06, "QX-ZU7 1001"), 200);
  // A group found on the connected link whose UUID length claims 16 bytes
  // with 2 there.
  plugged.firmware->PushPacket(bgapi::kEvent, bgapi::evt::kAttclientGroupFound,
                               {0, 0x30, 0x00, 0x40, 0x00, 16, 0x0A, 0x18});
  // Payloads that stop before their fixed fields.
  plugged.firmware->PushPacket(bgapi::kEvent, bgapi::evt::kGapScanResponse, {});
  plugged.firmware->PushPacket(bgapi::kEvent, bgapi::evt::kAttclientGroupFound, {});
  plugged.firmware->PushPacket(bgapi::kEvent, bgapi::evt::kAttclientAttributeValue, {});
  plugged.firmware->PushPacket(bgapi::kEvent, bgapi::evt::kGapScanResponse, {0xC4, 0, 1, 2, 3});
  Settle("AAAAAAAAAAAA");
  EXPECT_EQ(dongle->GetFoundInstr(kA), nullptr) << "a scan response cut short was taken";
  EXPECT_EQ(connected->GetServices().size(), services) << "a group found cut short was taken";
  // The stream goes on: the same advertisement whole is taken.
  PushScanResponse(kA, AdvData(0x06, "QX-ZU7 1001"));
  EXPECT_TRUE(Eventually([&] { return dongle->GetFoundInstr(kA) != nullptr; }));
  EXPECT_EQ(connected->state.load(), InstrState::Connected);
  EXPECT_EQ(b->LinkCount(), 1u);
}

TEST_F(BgapiDongleEventsTest, ADeclarationCutShortIsNotTaken) {
  air::TheAir().Add(Instrument(kA));
  Ready();
  const BTInstrPtr found = Find(kA);
  ASSERT_NE(found, nullptr);
  // In the middle of the first step 1: a declaration whose value length
  // claims a 128-bit UUID in a packet of a 16-bit one.
  plugged.firmware->DelayResponse(bgapi::cmd::kAttclientReadByType, 300);
  recorder().ReactTo([](const sim::HostEvent& e) { return e.code == kStatus && e.message == "2"; },
                     [&](const sim::HostEvent&) {
                       plugged.firmware->PushPacket(bgapi::kEvent, bgapi::evt::kAttclientAttributeValue,
                                                    {0, 0x02, 0, 3, 19, 0x02, 0x03, 0x00, 0x34, 0x12});
                     });
  ASSERT_TRUE(dongle->ConnectInstr(found));
  ASSERT_TRUE(WaitEvent(kComplete));
  const auto services = found->GetServices();
  ASSERT_FALSE(services.empty());
  // Generic Access holds its Device Name only.
  EXPECT_EQ(services[0]->GetCharacteristics().size(), 1u);
  EXPECT_EQ(services[0]->GetCharacteristics().at(0)->uuid, std::string(qx::DEVICE_NAME_CHAR_UUID));
}

TEST_F(BgapiDongleEventsTest, AFailedBondingAbortsTheConnection) {
  auto config = Instrument(kA);
  config.need = air::Need::Encryption;
  const auto instrument = air::TheAir().Add(config);
  instrument->RefusePairing(air::sm::kUnspecifiedReason);
  Ready();
  const BTInstrPtr found = Find(kA);
  ASSERT_NE(found, nullptr);
  recorder().Clear();
  ClearCommands();
  ASSERT_TRUE(dongle->ConnectInstr(found));
  ASSERT_TRUE(WaitEvent(kAborted, "Error while bonding => Performing a disconnection on the instrument " + kA +
                                      " on Dongle: " + kDongleId));
  EXPECT_EQ(recorder().Events(kAborted).at(0).source, kA);
  EXPECT_EQ(recorder().Events(kAborted).size(), 1u);
  EXPECT_EQ(found->state.load(), InstrState::Aborted);
  EXPECT_FALSE(dongle->IsConnectionPending());
  EXPECT_TRUE(dongle->GetListPair().empty());
  EXPECT_TRUE(WaitCommand("connection_disconnect"));
  EXPECT_TRUE(Eventually([&] { return instrument->LinkCount() == 0; }));
  const auto names = CommandNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "sm_delete_bonding"), 0) << "it had no bond";
}

}  // namespace
