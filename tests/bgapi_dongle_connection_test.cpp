// The BGAPI dongle's connections against the bench's firmware and the
// instruments in the air: the GATT set-up on a table of three services byte
// for byte with its statuses, a connection without discovery, encryption
// asked for in the middle of the set-up and a bonded instrument's
// reconnection, every failed command and procedure of the set-up, the failed
// connect command reported after its start, a connect command not written,
// the scan stop that must reach the dongle before the connect command, the
// link of another instrument left alone, a lost link during the set-up, the
// next attempt's pending flag, link statuses bound only to their attempt,
// host commands and renames, and the instruments' values assembled into
// lines per instrument.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "ble/bgapi/dongle_device.h"
#include "core/constants.h"
#include "sim/air/air.h"
#include "sim/bench.h"
#include "sim/bgapi/bgapi_firmware.h"
#include "support/bgapi_dongle_bench.h"
#include "support/fixtures.h"

namespace {

namespace air = sim::air;
namespace bgapi = sim::bgapi;
using qx::BTInstrPtr;
using qx::InstrState;
using qxtest::BgapiDongleTest;
using qxtest::CommandBytes;
using qxtest::Eventually;
using qxtest::HexBytes;
using qxtest::Instrument;
using qxtest::ShowHex;
using qxtest::StdoutCapture;
using sim::recorder;

constexpr std::int32_t kDataReceived = 1;
constexpr std::int32_t kStatus = 5;
constexpr std::int32_t kStarted = 6;
constexpr std::int32_t kComplete = 7;
constexpr std::int32_t kAborted = 8;
constexpr std::int32_t kUnexpected = 9;
constexpr std::int32_t kDisconnected = 10;
constexpr std::int32_t kError = 16;
constexpr std::int32_t kDataIndication = 17;

const std::string kDongleId = "563412800700";
// On the wire, least significant first: 11 22 33 44 55 66.
const std::string kA = "665544332211";
const std::string kB = "0A0B0C0D0E0F";
const std::string kC = "C0C1C2C3C4C5";
const std::string kWrongState = " Error code: 0x0181 Error: Device in Wrong State";

bool HasLine(const std::string& output, const std::string& line) {
  return ("\n" + output).find("\n" + line + "\n") != std::string::npos;
}

std::uint32_t Tick() { return sim::bench().clock().Now(); }

air::Bytes Text(const std::string& text) { return air::Bytes(text.begin(), text.end()); }

// The table of three services: A, B holding one handle, and the data service.
air::GattTable ThreeServices() {
  air::GattTable table;
  table.Service(0x0001, 0x000B, air::kGenericAccessUuid)
      .Characteristic(0x0003, air::kDeviceNameUuid, air::prop::kRead | air::prop::kWrite, Text("QX-ZU7 1001"))
      .Characteristic(0x0005, air::Uuid(std::uint16_t{0x2A01}), air::prop::kRead, {0, 0})
      .Service(0x000C, 0x000C, air::Uuid(std::uint16_t{0x1801}))
      .Service(0x000D, 0x0020, air::kDataServiceUuid)
      .Characteristic(0x0010, air::kIndicateCharUuid, air::prop::kIndicate)
      .Descriptor(0x0011, air::kCccdUuid)
      .Characteristic(0x0013, air::kNotifyCharUuid, air::prop::kNotify)
      .Descriptor(0x0014, air::kCccdUuid)
      .Characteristic(0x001E, air::kCommandCharUuid, air::prop::kWriteNoResponse)
      .Descriptor(0x001F, air::Uuid(std::uint16_t{0x2901}), Text("cmd"));
  return table;
}

class BgapiDongleConnectionTest : public BgapiDongleTest {
 protected:
  void Fresh() {
    TearDown();
    SetUp();
  }

  std::shared_ptr<air::Instrument> Add(air::InstrumentConfig config) {
    return air::TheAir().Add(std::move(config));
  }

  // The commands since the last ClearCommands, as bytes.
  std::vector<std::string> CommandHex() const {
    std::vector<std::string> out;
    for (const auto& command : Commands()) out.push_back(ShowHex(CommandBytes(command)));
    return out;
  }
  // Those from the last connect command on.
  std::vector<std::string> FromConnect() const {
    const auto all = Commands();
    std::size_t from = all.size();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].name == "gap_connect_direct") from = i;
    }
    std::vector<std::string> out;
    for (std::size_t i = from; i < all.size(); ++i) out.push_back(ShowHex(CommandBytes(all[i])));
    return out;
  }
  bool Sent(const std::string& bytes) const {
    const auto hex = CommandHex();
    return std::find(hex.begin(), hex.end(), bytes) != hex.end();
  }

  // A value from the instrument on the link, as the dongle reports it.
  void PushValue(std::uint8_t connection, const std::string& bytes,
                 std::uint8_t type = bgapi::valuetype::kNotify) {
    air::Bytes payload = {connection, 0x10, 0x00, type, static_cast<std::uint8_t>(bytes.size())};
    payload.insert(payload.end(), bytes.begin(), bytes.end());
    plugged.firmware->PushPacket(bgapi::kEvent, bgapi::evt::kAttclientAttributeValue, payload);
  }
  void PushStatus(std::uint8_t connection, std::uint8_t flags, const std::string& mac) {
    const air::Address address = *air::Address::Parse(mac, 1);
    air::Bytes payload = {connection, flags};
    for (std::uint8_t byte : address.Lsb()) payload.push_back(byte);
    for (std::uint8_t byte : {1, 0x1C, 0, 0x32, 0, 0, 0, 0xFF}) payload.push_back(byte);
    plugged.firmware->PushPacket(bgapi::kEvent, bgapi::evt::kConnectionStatus, payload);
  }
  // Everything pushed before it has been handled once this line arrives.
  void Settle(std::uint8_t connection, const std::string& source) {
    PushValue(connection, "END\r");
    ASSERT_TRUE(recorder().WaitFor([&](const std::vector<sim::HostEvent>& events) {
      return std::any_of(events.begin(), events.end(), [&](const sim::HostEvent& e) {
        return e.code == kDataReceived && e.message == "END" && e.source == source;
      });
    }));
  }
  // The data events as "code source message", the marker left out.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (const auto& e : recorder().NonTraceEvents()) {
      if ((e.code == kDataReceived || e.code == kDataIndication) && e.message != "END") {
        lines.push_back(std::to_string(e.code) + " " + e.source + " " + e.message);
      }
    }
    return lines;
  }
};

// ---------------------------------------------------------------------------
// The set-up

TEST_F(BgapiDongleConnectionTest, TheSetUpWalksThreeServicesAndSkipsTheOneWithoutRoom) {
  auto config = Instrument(kA);
  config.table = ThreeServices();
  const auto instrument = Add(config);
  Ready();
  StdoutCapture out;
  const BTInstrPtr record = Connect(kA);
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(HasLine(out.Take(), "Try connecting to device: " + kA + " WithoutDiscoverServices: 0"));

  EXPECT_EQ(FromConnect(), (std::vector<std::string>{
                               "00 0F 06 03 11 22 33 44 55 66 01 08 00 1C 00 32 00 00 00",
                               "00 08 04 01 00 01 00 FF FF 02 00 28",     // every primary service
                               "00 08 04 02 00 01 00 0B 00 02 03 28",     // A's declarations
                               "00 05 04 03 00 03 00 04 00",              // A's first characteristic
                               "00 05 04 03 00 05 00 0B 00",              // its last, to A's end
                               "00 08 04 02 00 0D 00 20 00 02 03 28",     // B skipped: the data service
                               "00 05 04 03 00 10 00 12 00",              // up to the next value - 1
                               "00 05 04 03 00 13 00 1D 00",
                               "00 05 04 03 00 1E 00 20 00",              // to the service's end
                               "00 08 04 02 00 0D 00 20 00 02 02 29",     // the CCCDs
                               "00 06 04 05 00 14 00 02 01 00",           // notifications on
                               "00 06 04 05 00 11 00 02 02 00",           // indications on
                               "00 09 03 02 00 60 00 70 00 00 00 64 00",  // 120 to 140 ms, 1 s
                           }));
  EXPECT_EQ(Messages(kStatus),
            (std::vector<std::string>{"1", "2", "3", "3", "2", "3", "3", "3", "4", "5", "6", "7"}));
  EXPECT_EQ(Messages(kStarted),
            std::vector<std::string>{"Connection has start on dongle " + kDongleId + " with instrument " + kA});
  // Every event of the attempt carries the next value of the counter.
  std::int32_t counter = -1;
  for (const auto& e : recorder().NonTraceEvents()) {
    if (e.code != kStatus && e.code != kStarted && e.code != kComplete) continue;
    EXPECT_EQ(e.source, e.code == kComplete ? kA : kDongleId);
    if (counter >= 0) {
      EXPECT_EQ(e.sequenceNumber, counter + 1) << e.message;
    }
    counter = e.sequenceNumber;
  }
  EXPECT_EQ(record->state.load(), InstrState::Connected);
  EXPECT_EQ(dongle->GetConnectedInstr(kA), record);
  EXPECT_EQ(dongle->GetFoundInstr(kA), nullptr);
  EXPECT_FALSE(dongle->IsConnectionPending());
  EXPECT_FALSE(dongle->IsRadioConnecting());
  ASSERT_EQ(record->GetServices().size(), 3u);
  const auto data = record->GetService(std::string(qx::SERVICE_UUID));
  ASSERT_NE(data, nullptr);
  const auto characteristics = data->GetCharacteristics();
  ASSERT_EQ(characteristics.size(), 3u);
  EXPECT_EQ(characteristics[0]->cccdHandle.load(), 0x0011);
  EXPECT_EQ(characteristics[1]->cccdHandle.load(), 0x0013 + 1);
  EXPECT_EQ(characteristics[2]->cccdHandle.load(), 0) << "its first descriptor is not a CCCD";

  // A command goes to the write characteristic; the reply comes indicated.
  ClearCommands();
  dongle->SendCmd("?", "\r", static_cast<std::int32_t>(record->number.load()));
  ASSERT_TRUE(WaitEvent(kDataIndication, "12.345"));
  EXPECT_EQ(recorder().Events(kDataIndication).at(0).source, kA);
  EXPECT_EQ(CommandHex(), std::vector<std::string>{"00 06 04 06 00 1E 00 02 3F 0D"});
}

TEST_F(BgapiDongleConnectionTest, AConnectionWithTheWriteHandleSkipsTheDiscovery) {
  Add(Instrument(kA));
  Ready();
  const BTInstrPtr found = Find(kA);
  ASSERT_NE(found, nullptr);
  // A data service the record has already stays, with its own write
  // characteristic.
  auto kept = std::make_shared<qx::BtService>(8, 20, std::string(qx::SERVICE_UUID));
  kept->AddCharacteristic(std::make_shared<qx::Characteristic>(std::string(qx::WRITE_CHAR_UUID), 1u << 2, 0x0020));
  found->AddService(kept);
  recorder().Clear();
  StdoutCapture out;
  EXPECT_TRUE(dongle->ConnectWithHandle(found, 14));
  ASSERT_TRUE(WaitEvent(kComplete));
  const std::string output = out.Take();
  EXPECT_TRUE(HasLine(output, "WriteHandle in Func: 14 Instrument: " + kA)) << output;
  EXPECT_TRUE(HasLine(output, "Try connecting to device: " + kA + " WithoutDiscoverServices: 1")) << output;
  EXPECT_EQ(FromConnect(), (std::vector<std::string>{"00 0F 06 03 11 22 33 44 55 66 01 08 00 1C 00 32 00 00 00",
                                                      "00 09 03 02 00 60 00 70 00 00 00 64 00"}));
  EXPECT_EQ(Messages(kStatus), (std::vector<std::string>{"1", "7"}));
  EXPECT_EQ(found->GetService(std::string(qx::SERVICE_UUID)), kept);
  ClearCommands();
  dongle->SendCmd("?", "\r", static_cast<std::int32_t>(found->number.load()));
  ASSERT_TRUE(WaitCommand("attclient_write_command"));
  EXPECT_EQ(CommandHex(), std::vector<std::string>{"00 06 04 06 00 20 00 02 3F 0D"});
}

TEST_F(BgapiDongleConnectionTest, EncryptionAskedForMidSetUpThenABondedReconnection) {
  auto config = Instrument(kA);
  config.need = air::Need::Encryption;  // advertises 0x05 until bonded
  const auto instrument = Add(config);
  Ready();
  BTInstrPtr record = Connect(kA);
  ASSERT_NE(record, nullptr);
  // The data service's CCCDs are guarded: the step that reads them is
  // refused, the link gets encrypted with a new bond, and the same step runs
  // again on the encrypted link.
  const auto commands = FromConnect();
  const auto encrypt = std::find(commands.begin(), commands.end(), "00 02 05 00 00 01");
  ASSERT_NE(encrypt, commands.end());
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "00 08 04 02 00 08 00 14 00 02 02 29"), 2);
  EXPECT_EQ(*(encrypt - 1), "00 08 04 02 00 08 00 14 00 02 02 29");
  EXPECT_EQ(*(encrypt + 1), "00 08 04 02 00 08 00 14 00 02 02 29");
  EXPECT_EQ(Messages(kAborted), std::vector<std::string>{});
  EXPECT_EQ(dongle->GetListPair(), std::vector<std::string>{kA}) << "bonded with this dongle";
  EXPECT_TRUE(plugged.firmware->BondSlot(instrument->address()).has_value());

  // Bonded, it advertises as NotDiscoverable with three structures: the
  // link is encrypted before the set-up starts, with the bond it has.
  dongle->DisconnectInstr(record, false);
  ASSERT_TRUE(WaitEvent(kDisconnected));
  ASSERT_TRUE(Eventually([&] { return instrument->Flags() == 0x04; }));
  recorder().Clear();
  ClearCommands();
  record = Connect(kA);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->GetAdvMode(), qx::AdvMode::NotDiscoverable);
  const auto again = FromConnect();
  ASSERT_GE(again.size(), 3u);
  EXPECT_EQ(again[1], "00 02 05 00 00 00") << "encrypted before any discovery";
  EXPECT_EQ(again[2], "00 08 04 01 00 01 00 FF FF 02 00 28");
  EXPECT_EQ(std::count(again.begin(), again.end(), "00 02 05 00 00 00"), 1);
}

TEST_F(BgapiDongleConnectionTest, AFailedSetUpCommandAbortsTheConnection) {
  const struct {
    const char* what;
    bgapi::MessageId command;
    bool secured;  // the instrument needs encryption
    std::string aborted;
    std::string error;
  } cases[] = {
      {"services", bgapi::cmd::kAttclientReadByGroupType, false,
       "No services found on instrument => Performing a disconnection on the instrument ",
       "Can't find services (" + kWrongState + ") => errorCode: 385"},
      {"declarations", bgapi::cmd::kAttclientReadByType, false,
       "Can't read characteristics => Performing a disconnection on the instrument ",
       "Can't read characteristics (" + kWrongState + ")"},
      {"notifications", bgapi::cmd::kAttclientAttributeWrite, false,
       "Can't enable indicate or notify => Performing a disconnection on the instrument ",
       "Can't enable indicate or notify (" + kWrongState + ")"},
      {"encryption", bgapi::cmd::kSmEncryptStart, true,
       "Can't start encrypt => Performing a disconnection on the instrument ",
       "Can't start encrypt! (" + kWrongState + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    auto config = Instrument(kA);
    if (c.secured) config.need = air::Need::Encryption;
    const auto instrument = Add(config);
    Ready();
    const BTInstrPtr found = Find(kA);
    ASSERT_NE(found, nullptr);
    plugged.firmware->FailCommand(c.command, 0x0181);
    recorder().Clear();
    ClearCommands();
    ASSERT_TRUE(dongle->ConnectInstr(found));
    ASSERT_TRUE(WaitEvent(kError, c.error));
    const auto aborted = recorder().Events(kAborted);
    ASSERT_EQ(aborted.size(), 1u);
    EXPECT_EQ(aborted[0].message, c.aborted + kA + " on Dongle: " + kDongleId);
    EXPECT_EQ(aborted[0].source, kA);
    EXPECT_EQ(recorder().Events(kError).at(0).source, kDongleId);
    EXPECT_EQ(found->state.load(), InstrState::Aborted);
    EXPECT_EQ(dongle->GetConnectedInstr(kA), nullptr);
    EXPECT_EQ(dongle->GetFoundInstr(kA), nullptr);
    EXPECT_FALSE(dongle->IsConnectionPending());
    EXPECT_FALSE(dongle->IsRadioConnecting());
    // Its link is its own: it is asked down.
    EXPECT_TRUE(WaitCommand("connection_disconnect"));
    EXPECT_TRUE(Sent("00 01 03 00 00"));
    EXPECT_TRUE(Eventually([&] { return instrument->LinkCount() == 0; }));
    EXPECT_TRUE(Eventually([&] { return dongle->RunningWatchdogs() == 0; }));
  }
  // A failure for a handle no instrument owns names none, and drops that
  // handle's link.
  Fresh();
  Ready();
  plugged.firmware->PushPacket(bgapi::kCommand, bgapi::cmd::kAttclientReadByGroupType, {5, 0x81, 0x01});
  ASSERT_TRUE(WaitEvent(kError, "Can't find services (" + kWrongState + ") => errorCode: 385"));
  const auto aborted = recorder().Events(kAborted);
  ASSERT_EQ(aborted.size(), 1u);
  EXPECT_EQ(aborted[0].message,
            "No services found on instrument => Performing a disconnection on the instrument  on Dongle: " + kDongleId);
  EXPECT_EQ(aborted[0].source, "");
  EXPECT_TRUE(WaitCommand("connection_disconnect"));
  EXPECT_TRUE(Sent("00 01 03 00 05"));
}

TEST_F(BgapiDongleConnectionTest, AFailedProcedureAbortsWithTheStepItEnded) {
  const struct {
    const char* what;
    std::uint8_t opcode;
    const char* step;
  } cases[] = {
      {"the services", air::att::kReadByGroupType, "-1"},
      {"a characteristic's handles", air::att::kFindInformation, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    const auto instrument = Add(Instrument(kA));
    Ready();
    const BTInstrPtr found = Find(kA);
    ASSERT_NE(found, nullptr);
    instrument->FailAtt(c.opcode, air::att::kInvalidHandle);
    recorder().Clear();
    ASSERT_TRUE(dongle->ConnectInstr(found));
    const std::string message = "Error occured ( Error code: 0x0401 Error: Invalid Handle) on connection procedure numero " +
                                std::string(c.step) + " => Performing a disconnection on the instrument " + kA +
                                " on Dongle: " + kDongleId;
    ASSERT_TRUE(WaitEvent(kAborted, message)) << Messages(kAborted).size();
    EXPECT_EQ(recorder().Events(kAborted).at(0).source, kA);
    EXPECT_EQ(found->state.load(), InstrState::Aborted);
    EXPECT_TRUE(Eventually([&] { return instrument->LinkCount() == 0; }));
  }
  // A completion for a handle nobody owns is a failure too.
  Fresh();
  Ready();
  plugged.firmware->PushPacket(bgapi::kEvent, bgapi::evt::kAttclientProcedureCompleted, {6, 0, 0, 0, 0});
  ASSERT_TRUE(WaitEvent(kAborted, "Error occured ( Can't find error message for 0000) on connection procedure "
                                  "=> Performing a disconnection on the instrument on Dongle: " + kDongleId));
  EXPECT_EQ(recorder().Events(kAborted).at(0).source, "");
  EXPECT_TRUE(WaitCommand("connection_disconnect"));
  EXPECT_TRUE(Sent("00 01 03 00 06"));
}

TEST_F(BgapiDongleConnectionTest, TheDataServiceLacksWhatStepsFourAndFiveNeed) {
  auto table = [](bool notify, bool notifyCccd, bool indicate) {
    air::GattTable t;
    t.Service(1, 7, air::kGenericAccessUuid).Characteristic(3, air::kDeviceNameUuid, air::prop::kRead);
    t.Service(8, 20, air::kDataServiceUuid);
    if (indicate) t.Characteristic(11, air::kIndicateCharUuid, air::prop::kIndicate).Descriptor(12, air::kCccdUuid);
    t.Characteristic(14, air::kCommandCharUuid, air::prop::kWriteNoResponse);
    if (notify) {
      t.Characteristic(16, air::kNotifyCharUuid, air::prop::kNotify);
      if (notifyCccd) t.Descriptor(17, air::kCccdUuid);
    }
    return t;
  };
  const std::string interrupted = "Connection abort on dongle " + kDongleId + ". Try to rescan and reconnect!";
  const struct {
    const char* what;
    air::GattTable table;
    std::string write;  // the last command of the set-up
    std::int32_t code;  // what ends the attempt
    std::string message;
  } cases[] = {
      // No descriptor was found: the write goes to handle 0, which the
      // instrument refuses.
      {"a Notify characteristic without CCCD", table(true, false, true), "00 06 04 05 00 00 00 02 01 00", kAborted,
       "Error occured ( Error code: 0x0401 Error: Invalid Handle) on connection procedure numero 3 => Performing a "
       "disconnection on the instrument " + kA + " on Dongle: " + kDongleId},
      // Nothing is sent: the watchdog gives the attempt up.
      {"no Notify characteristic", table(false, false, true), "00 08 04 02 00 08 00 14 00 02 02 29", kError,
       "Can't find notify char"},
      {"no Indicate characteristic", table(true, true, false), "00 06 04 05 00 11 00 02 01 00", kError,
       "Can't find indicate char"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    auto config = Instrument(kA);
    config.table = c.table;
    Add(config);
    Ready();
    const BTInstrPtr found = Find(kA);
    ASSERT_NE(found, nullptr);
    ASSERT_TRUE(dongle->ConnectInstr(found));
    ASSERT_TRUE(WaitEvent(c.code, c.message));
    if (c.code == kError) {
      EXPECT_EQ(recorder().Events(kError).at(0).source, kDongleId);
      EXPECT_EQ(found->state.load(), InstrState::Connecting);
      ASSERT_TRUE(WaitEvent(kAborted, interrupted, std::chrono::seconds(20)));
    }
    const auto commands = FromConnect();
    const auto write = std::find(commands.begin(), commands.end(), c.write);
    EXPECT_NE(write, commands.end()) << c.write;
    EXPECT_EQ(found->state.load(), InstrState::Aborted);
    EXPECT_TRUE(Messages(kComplete).empty());
  }
}

TEST_F(BgapiDongleConnectionTest, AnAttemptGivenUpInStepTwoLeavesNoPositionToTheNext) {
  const auto instrument = Add(Instrument(kA));
  Ready();
  const BTInstrPtr found = Find(kA);
  ASSERT_NE(found, nullptr);
  // Lost at the data service's second characteristic.
  std::atomic<int> seen{0};
  recorder().ReactTo([](const sim::HostEvent& e) { return e.code == kStatus && e.message == "3"; },
                     [&](const sim::HostEvent&) {
                       if (++seen == 3) instrument->Drop(air::hci::kConnectionTimeout);
                     },
                     false);
  ASSERT_TRUE(dongle->ConnectInstr(found));
  ASSERT_TRUE(WaitEvent(kAborted, "Connection abort on dongle " + kDongleId + ". Disconnection during connection!"));
  recorder().Clear();
  ClearCommands();
  const BTInstrPtr again = Connect(kA);
  ASSERT_NE(again, nullptr);
  const auto commands = FromConnect();
  EXPECT_NE(std::find(commands.begin(), commands.end(), "00 05 04 03 00 03 00 07 00"), commands.end())
      << "the first characteristic's handles were not read";
  const auto data = again->GetService(std::string(qx::SERVICE_UUID));
  ASSERT_NE(data, nullptr);
  ASSERT_EQ(data->GetCharacteristics().size(), 3u);
  EXPECT_EQ(data->GetCharacteristics()[0]->cccdHandle.load(), 12);
  EXPECT_EQ(data->GetCharacteristics()[2]->cccdHandle.load(), 17);
}

// ---------------------------------------------------------------------------
// Connection attempts

TEST_F(BgapiDongleConnectionTest, AFailedConnectCommandEndsTheAttemptAfterItsStartWasReported) {
  Add(Instrument(kA));
  Ready();
  const BTInstrPtr found = Find(kA);
  ASSERT_NE(found, nullptr);
  // The scan that found it stops first: its later reports are no part of the attempt.
  dongle->AddStopAction();
  ASSERT_TRUE(WaitEvent(12));
  plugged.firmware->FailCommand(bgapi::cmd::kGapConnectDirect, 0x0181);
  recorder().Clear();
  ClearCommands();
  EXPECT_TRUE(dongle->ConnectInstr(found));
  ASSERT_TRUE(WaitEvent(kAborted));
  EXPECT_FALSE(dongle->IsConnectionPending());
  EXPECT_FALSE(dongle->IsRadioConnecting());
  EXPECT_EQ(found->state.load(), InstrState::Aborted);
  const std::vector<std::string> expected = {
      "6 " + kDongleId + " Connection has start on dongle " + kDongleId + " with instrument " + kA,
      "5 " + kDongleId + " 1",
      "8 " + kA + " Error when trying to connect the device(" + kWrongState + ") " + kA + " on Dongle: " + kDongleId,
  };
  EXPECT_EQ(Transcript(), expected);
  EXPECT_TRUE(Eventually([&] { return dongle->RunningWatchdogs() == 0; }));
  // Past the watchdog's deadline: nothing more, and no link was asked down.
  const std::uint32_t from = Tick();
  ASSERT_TRUE(Eventually([&] { return Tick() - from > qx::DongleGeneric::kWatchConnectionMs + 1000; },
                         std::chrono::seconds(10)));
  EXPECT_EQ(Transcript(), expected);
  EXPECT_EQ(CommandNames(), (std::vector<std::string>{"gap_connect_direct"}));
}

TEST_F(BgapiDongleConnectionTest, AConnectCommandThatIsNotWrittenLeavesTheRecordFound) {
  Add(Instrument(kA));
  Ready();
  const BTInstrPtr found = Find(kA);
  ASSERT_NE(found, nullptr);
  dongle->AddStopAction();
  ASSERT_TRUE(WaitEvent(12));
  plugged.port->Fail("WriteFile", 1);
  recorder().Clear();
  ClearCommands();
  EXPECT_FALSE(dongle->ConnectInstr(found));
  EXPECT_EQ(found->state.load(), InstrState::Found);
  EXPECT_FALSE(dongle->IsConnectionPending());
  EXPECT_FALSE(dongle->IsRadioConnecting());
  EXPECT_EQ(dongle->RunningWatchdogs(), 0u);
  EXPECT_TRUE(Transcript().empty());
  EXPECT_TRUE(CommandNames().empty());
  // Asked again at once, it connects.
  EXPECT_TRUE(dongle->ConnectInstr(found));
  EXPECT_TRUE(WaitEvent(kComplete));
}

TEST_F(BgapiDongleConnectionTest, TheScanStopOfARequestReachesTheDongleBeforeTheConnectCommand) {
  Add(Instrument(kA));
  Ready();
  const BTInstrPtr found = Find(kA);
  ASSERT_NE(found, nullptr);
  dongle->AddStopAction();
  ASSERT_TRUE(WaitEvent(12));
  // A scan start whose answer comes late holds the queue: the stop the
  // request queues goes out only once the start has been answered.
  plugged.firmware->DelayResponse(bgapi::cmd::kGapDiscover, 600);
  recorder().Clear();
  ClearCommands();
  // The connection gives the queued stop a second, then goes on without it;
  // at real speed a loaded machine cannot outlast that.
  sim::bench().clock().SetScale(1);
  dongle->AddStartAction(0);
  ASSERT_TRUE(WaitCommand("gap_discover"));
  EXPECT_TRUE(dongle->ConnectInstr(found));
  sim::bench().clock().SetScale(kScale);
  ASSERT_TRUE(WaitEvent(kComplete));
  EXPECT_TRUE(Messages(kAborted).empty());
  const auto names = CommandNames();
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
            (std::vector<std::string>{"gap_discover", "gap_end_procedure", "gap_connect_direct"}));
}

TEST_F(BgapiDongleConnectionTest, TheHandleOfAnotherLinkIsLeftAlone) {
  const auto a = Add(Instrument(kA));
  const auto b = Add(Instrument(kB, "QX-ZU7 2002"));
  const auto c = Add(Instrument(kC, "QX-ZU7 3003"));
  Ready();
  // A is lost on handle 0, and B gets that handle.
  const BTInstrPtr recordA = Connect(kA);
  ASSERT_NE(recordA, nullptr);
  a->Drop(air::hci::kConnectionTimeout);
  ASSERT_TRUE(WaitEvent(kUnexpected));
  EXPECT_EQ(recordA->state.load(), InstrState::Lost);
  // Out of range, it is not found again: the lost record stays listed.
  a->Vanish();
  const BTInstrPtr recordB = Connect(kB);
  ASSERT_NE(recordB, nullptr);
  ASSERT_EQ(recordB->connectionHandle.load(), 0);
  // C is found, then can no longer be reached: its attempt never gets a link
  // and the watchdog gives it up.
  const BTInstrPtr foundC = Find(kC);
  ASSERT_NE(foundC, nullptr);
  c->SetConnectable(false);
  recorder().Clear();
  ClearCommands();
  dongle->DisconnectInstr(recordA, false);  // lost: nothing to ask down
  ASSERT_TRUE(WaitEvent(kDisconnected, "Device " + kA + " disconnected from Dongle: " + kDongleId));
  // At real speed while the request waits for the scan's stop (it gives it a second).
  sim::bench().clock().SetScale(1);
  ASSERT_TRUE(dongle->ConnectInstr(foundC));
  sim::bench().clock().SetScale(kScale);
  ASSERT_TRUE(WaitEvent(kAborted, "Connection abort on dongle " + kDongleId + ". Try to rescan and reconnect!",
                        std::chrono::seconds(20)));
  EXPECT_TRUE(WaitEvent(kError, "Interrupt connection on " + kC));
  EXPECT_EQ(CommandNames(), (std::vector<std::string>{"gap_end_procedure", "gap_connect_direct", "gap_end_procedure"}))
      << "a link on another instrument's handle was asked down";
  // B's link is up and its data arrive.
  EXPECT_EQ(recordB->state.load(), InstrState::Connected);
  dongle->SendCmd("?", "\r", static_cast<std::int32_t>(recordB->number.load()));
  ASSERT_TRUE(WaitEvent(kDataIndication, "12.345"));
  EXPECT_EQ(recorder().Events(kDataIndication).at(0).source, kB);
  EXPECT_TRUE(recorder().Events(kUnexpected).empty());
  EXPECT_EQ(b->LinkCount(), 1u);
}

TEST_F(BgapiDongleConnectionTest, ALinkLostDuringTheSetUpIsNotAskedDownAgain) {
  const auto instrument = Add(Instrument(kA));
  Ready();
  const BTInstrPtr found = Find(kA);
  ASSERT_NE(found, nullptr);
  recorder().Clear();
  recorder().ReactTo([](const sim::HostEvent& e) { return e.code == kStatus && e.message == "3"; },
                     [&](const sim::HostEvent&) { instrument->Drop(air::hci::kConnectionTimeout); });
  StdoutCapture out;
  const bool started = dongle->ConnectInstr(found);
  const bool ended = WaitEvent(kError, "DisconnectReason => Error code: 0x0208 Error: Connection Timeout");
  const std::string output = out.Take();
  ASSERT_TRUE(started);
  ASSERT_TRUE(ended) << testing::PrintToString(Transcript());
  EXPECT_TRUE(HasLine(output, "Device disconnected during connection")) << output;
  EXPECT_EQ(Messages(kAborted),
            std::vector<std::string>{"Connection abort on dongle " + kDongleId + ". Disconnection during connection!"});
  EXPECT_EQ(found->state.load(), InstrState::Aborted);
  EXPECT_FALSE(dongle->IsConnectionPending());
  const auto names = CommandNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "connection_disconnect"), 0)
      << "the dongle had freed the handle already";
}

TEST_F(BgapiDongleConnectionTest, TheNextAttemptKeepsItsPendingFlagAfterTheFirstCompletes) {
  Add(Instrument(kA));
  Add(Instrument(kB, "QX-ZU7 2002"));
  Add(Instrument(kC, "QX-ZU7 3003"));
  Ready();
  dongle->AddStartAction(0);
  ASSERT_TRUE(Eventually(
      [&] { return dongle->GetFoundInstr(kA) && dongle->GetFoundInstr(kB) && dongle->GetFoundInstr(kC); }));
  const auto foundA = dongle->GetFoundInstr(kA);
  const auto foundB = dongle->GetFoundInstr(kB);
  const auto foundC = dongle->GetFoundInstr(kC);
  // The host asks for B from inside A's report, while A's watchdog has
  // still to notice the end of its attempt.
  std::atomic<int> startedB{-1};
  recorder().ReactTo([](const sim::HostEvent& e) { return e.code == kComplete; },
                     [&](const sim::HostEvent&) { startedB = dongle->ConnectInstr(foundB) ? 1 : 0; });
  std::atomic<int> pendingMidSetUp{-1};
  recorder().ReactTo(
      [&](const sim::HostEvent& e) { return e.code == kStatus && e.message == "2" && startedB.load() >= 0; },
      [&](const sim::HostEvent&) { pendingMidSetUp = dongle->IsConnectionPending() ? 1 : 0; });
  ASSERT_TRUE(dongle->ConnectInstr(foundA));
  ASSERT_TRUE(Eventually([&] { return startedB.load() >= 0; }));
  EXPECT_EQ(startedB.load(), 1);
  ASSERT_TRUE(Eventually([&] { return pendingMidSetUp.load() >= 0; }));
  EXPECT_EQ(pendingMidSetUp.load(), 1);
  EXPECT_TRUE(dongle->IsConnectionPending());
  EXPECT_FALSE(dongle->ConnectInstr(foundC)) << "a second attempt slipped in";
  ASSERT_TRUE(WaitEvent(kComplete, "Connection complete with " + kB + " on dongle: " + kDongleId));
  EXPECT_FALSE(dongle->IsConnectionPending());
}

TEST_F(BgapiDongleConnectionTest, ALateCompletionOnAnotherLinkDoesNotCompleteTheAttempt) {
  Add(Instrument(kA));
  Add(Instrument(kB, "QX-ZU7 2002"));
  Ready();
  ASSERT_NE(Connect(kA), nullptr);
  const BTInstrPtr foundB = Find(kB);
  ASSERT_NE(foundB, nullptr);
  recorder().Clear();
  // A's link, set up long ago, reports a completed procedure while B is in
  // the middle of its set-up.
  recorder().ReactTo([](const sim::HostEvent& e) { return e.code == kStatus && e.message == "2"; },
                     [&](const sim::HostEvent&) {
                       plugged.firmware->PushPacket(bgapi::kEvent, bgapi::evt::kAttclientProcedureCompleted,
                                                    {0, 0, 0, 0, 0});
                     });
  ASSERT_TRUE(dongle->ConnectInstr(foundB));
  ASSERT_TRUE(WaitEvent(kComplete, "Connection complete with " + kB + " on dongle: " + kDongleId));
  EXPECT_EQ(Messages(kStatus),
            (std::vector<std::string>{"1", "2", "3", "2", "3", "3", "3", "4", "5", "6", "7"}))
      << "B was completed before its set-up ended";
  const auto data = foundB->GetService(std::string(qx::SERVICE_UUID));
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->GetCharacteristics().size(), 3u);
}

TEST_F(BgapiDongleConnectionTest, ALinkStatusBindsOnlyTheAttemptUnderWayWithItsAddress) {
  const auto a = Add(Instrument(kA));
  const auto b = Add(Instrument(kB, "QX-ZU7 2002"));
  Ready();
  const BTInstrPtr recordB = Connect(kB);
  ASSERT_NE(recordB, nullptr);
  const BTInstrPtr foundA = Find(kA);
  ASSERT_NE(foundA, nullptr);
  a->SetConnectable(false);
  // At real speed until the checks on A's attempt under way are done: the
  // watchdog's 30 s would be 1.5 s at the fixture's scale, which a loaded
  // machine can spend before the checks and find A given up already.
  sim::bench().clock().SetScale(1);
  ASSERT_TRUE(dongle->ConnectInstr(foundA));
  ASSERT_TRUE(WaitCommand("gap_connect_direct", 2));
  recorder().Clear();
  ClearCommands();
  // A new link of another address while A is Connecting: not A's, and
  // nobody's, so it is dropped; a parameter change of B's link is B's.
  PushStatus(5, 0x05, kC);
  PushStatus(6, 0x0F, kC);
  PushStatus(0, 0x09, kB);
  ASSERT_TRUE(WaitCommand("connection_disconnect", 2));
  EXPECT_EQ(CommandHex(), (std::vector<std::string>{"00 01 03 00 05", "00 01 03 00 06"}));
  EXPECT_EQ(foundA->state.load(), InstrState::Connecting);
  EXPECT_EQ(dongle->GetConnectedInstr(kA), nullptr);
  EXPECT_EQ(recordB->connectionHandle.load(), 0);
  EXPECT_EQ(dongle->GetConnectedInstr(kB), recordB);
  // Given up by the watchdog; the dongle reports A's link late: it is not
  // taken back, no set-up runs on it, and it is dropped.
  sim::bench().clock().SetScale(kScale);
  ASSERT_TRUE(WaitEvent(kAborted, "Connection abort on dongle " + kDongleId + ". Try to rescan and reconnect!",
                        std::chrono::seconds(20)));
  // The watchdog ends the connect procedure before it reports the abort;
  // the firmware takes that command on its own thread.
  ASSERT_TRUE(WaitCommand("gap_end_procedure"));
  ClearCommands();
  PushStatus(1, 0x05, kA);
  ASSERT_TRUE(WaitCommand("connection_disconnect"));
  EXPECT_EQ(CommandHex(), std::vector<std::string>{"00 01 03 00 01"});
  EXPECT_EQ(foundA->state.load(), InstrState::Aborted);
  EXPECT_EQ(dongle->GetConnectedInstr(kA), nullptr);
  EXPECT_EQ(b->LinkCount(), 1u);
}

TEST_F(BgapiDongleConnectionTest, DeclarationsAreTakenOnlyWhileTheirStepRuns) {
  Add(Instrument(kA));
  Ready();
  const BTInstrPtr found = Find(kA);
  ASSERT_NE(found, nullptr);
  // A value of a declaration's size in the middle of step 2.
  plugged.firmware->DelayResponse(bgapi::cmd::kAttclientFindInformation, 300);
  recorder().ReactTo([](const sim::HostEvent& e) { return e.code == kStatus && e.message == "3"; },
                     [&](const sim::HostEvent&) {
                       plugged.firmware->PushPacket(bgapi::kEvent, bgapi::evt::kAttclientAttributeValue,
                                                    {0, 0x20, 0, 1, 5, 0x04, 0x21, 0x00, 0x34, 0x12});
                     });
  ASSERT_TRUE(dongle->ConnectInstr(found));
  ASSERT_TRUE(WaitEvent(kComplete));
  for (const auto& service : found->GetServices()) {
    for (const auto& characteristic : service->GetCharacteristics()) {
      EXPECT_NE(characteristic->uuid, "1234") << "a value taken for a declaration";
    }
  }
  EXPECT_EQ(found->GetService(std::string(qx::SERVICE_UUID))->GetCharacteristics().size(), 3u);
}

// ---------------------------------------------------------------------------
// Commands and renames

TEST_F(BgapiDongleConnectionTest, HostCommandsGoToTheLinkOfTheirInstrument) {
  air::GattTable high;
  high.Service(1, 7, air::kGenericAccessUuid)
      .Characteristic(3, air::kDeviceNameUuid, air::prop::kRead | air::prop::kWrite)
      .Service(0x0100, 0x0130, air::kDataServiceUuid)
      .Characteristic(0x0110, air::kIndicateCharUuid, air::prop::kIndicate)
      .Descriptor(0x0111, air::kCccdUuid)
      .Characteristic(0x0113, air::kNotifyCharUuid, air::prop::kNotify)
      .Descriptor(0x0114, air::kCccdUuid)
      .Characteristic(0x0125, air::kCommandCharUuid, air::prop::kWriteNoResponse);
  auto config = Instrument(kB, "QX-ZU7 2002");
  config.table = high;
  Add(Instrument(kA));
  const auto b = Add(config);
  bgapi::FirmwareConfig firmware;
  firmware.resetMs = 4000;
  Ready(firmware);
  ASSERT_NE(Connect(kA), nullptr);
  const BTInstrPtr recordB = Connect(kB);
  ASSERT_NE(recordB, nullptr);
  ASSERT_EQ(recordB->connectionHandle.load(), 1);
  ClearCommands();
  const auto number = static_cast<std::int32_t>(recordB->number.load());
  dongle->SendCmd("?", "\r", number);
  ASSERT_TRUE(WaitEvent(kDataIndication, "12.345"));
  EXPECT_EQ(CommandHex(), std::vector<std::string>{"00 06 04 06 01 25 01 02 3F 0D"});
  ASSERT_TRUE(b->WaitCommands(1));
  EXPECT_EQ(b->Commands().at(0).text, "?");

  // A new name goes into the Device Name characteristic.
  ClearCommands();
  StdoutCapture out;
  EXPECT_FALSE(dongle->ChangeDeviceName(recordB, std::string(33, 'N'))) << "longer than one write";
  EXPECT_FALSE(dongle->ChangeDeviceName(recordB, ""));
  EXPECT_TRUE(dongle->ChangeDeviceName(recordB, "QX-NEW 9"));
  EXPECT_TRUE(HasLine(out.Take(), "Change device name"));
  ASSERT_TRUE(WaitCommand("attclient_write_command"));
  EXPECT_EQ(CommandHex(), std::vector<std::string>{"00 0C 04 06 01 03 00 08 51 58 2D 4E 45 57 20 39"});
  EXPECT_TRUE(Eventually([&] { return b->Name() == "QX-NEW 9"; }));

  // While the dongle restarts nothing is written; a reset command that did
  // not go out leaves the record as it was.
  ClearCommands();
  ASSERT_TRUE(dongle->EraseAllBonds());
  ASSERT_TRUE(Eventually([&] { return dongle->IsResetInProgress(); }));
  StdoutCapture during;
  dongle->SendCmd("BT RST", "\r", number);
  EXPECT_TRUE(HasLine(during.Take(), "Problem when sending command on instrument " + kB + "!"));
  EXPECT_EQ(recordB->state.load(), InstrState::Connected);
  EXPECT_EQ(recordB->resetFlag.load(), 0);
  const auto names = CommandNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "attclient_write_command"), 0);
}

TEST_F(BgapiDongleConnectionTest, ARenameNeedsTheNameCharacteristic) {
  Add(Instrument(kA));
  Ready();
  const BTInstrPtr found = Find(kA);
  ASSERT_NE(found, nullptr);
  ASSERT_TRUE(dongle->ConnectWithHandle(found, 14));
  ASSERT_TRUE(WaitEvent(kComplete));
  {
    StdoutCapture out;
    EXPECT_FALSE(dongle->ChangeDeviceName(found, "QX-NEW 9"));
    EXPECT_TRUE(HasLine(out.Take(), "Serv == NULL"));
  }
  found->AddService(std::make_shared<qx::BtService>(1, 7, std::string(qx::GENERIC_ACCESS_SERVICE_UUID)));
  StdoutCapture out;
  EXPECT_FALSE(dongle->ChangeDeviceName(found, "QX-NEW 9"));
  EXPECT_TRUE(HasLine(out.Take(), "Cha == NULL"));
}

// ---------------------------------------------------------------------------
// Received values

TEST_F(BgapiDongleConnectionTest, ValuesBecomeLinesPerInstrument) {
  Add(Instrument(kA));
  Add(Instrument(kB, "QXYR 2002"));  // the YR variant
  Ready();
  const BTInstrPtr a = Connect(kA);
  const BTInstrPtr b = Connect(kB);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(b->variant.load(), qx::InstrVariant::YR);
  const std::string eof = "\r";
  const std::uint8_t kIndicate = bgapi::valuetype::kIndicate;
  const struct {
    const char* what;
    std::vector<std::tuple<std::uint8_t, std::string, std::uint8_t>> values;  // connection, bytes, type
    std::vector<std::string> lines;
  } cases[] = {
      {"a line over two values", {{0, "12.", 1}, {0, "345\r", 1}}, {"1 " + kA + " 12.345"}},
      {"two lines in one value", {{0, "1\r2\r", 1}}, {"1 " + kA + " 1", "1 " + kA + " 2"}},
      {"a LF after the CR begins no line", {{0, "7\r\n", 1}, {0, "8\r", 1}}, {"1 " + kA + " 7", "1 " + kA + " 8"}},
      {"nor in the next value", {{0, "7\r", 1}, {0, "\n8\r", 1}}, {"1 " + kA + " 7", "1 " + kA + " 8"}},
      {"two instruments interleave",
       {{0, "12.", 1}, {1, "98.", 1}, {0, "345\r", 1}, {1, "765\r", 1}},
       {"1 " + kA + " 12.345", "1 " + kB + " 98.765"}},
      {"indicated by a Standard instrument", {{0, "5\r", kIndicate}}, {"17 " + kA + " 5"}},
      {"indicated by a YR instrument", {{1, "6\r", kIndicate}}, {"1 " + kB + " 6"}},
      {"control characters go", {{0, std::string("1\t2\0" "3\xB5\x7F\r", 8), 1}}, {"1 " + kA + " 123\xB5"}},
      {"an empty line", {{0, "\r", 1}}, {"1 " + kA + " "}},
      {"a link nobody owns", {{5, "99\r", 1}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    recorder().Clear();
    for (const auto& [connection, bytes, type] : c.values) PushValue(connection, bytes, type);
    Settle(0, kA);
    Settle(1, kB);
    EXPECT_EQ(Lines(), c.lines);
  }
  // A value whose length byte claims more than the packet holds is dropped
  // whole; the text before it stays.
  recorder().Clear();
  PushValue(0, "4.");
  plugged.firmware->PushPacket(bgapi::kEvent, bgapi::evt::kAttclientAttributeValue, {0, 0x10, 0, 1, 10, '9', '9', '9'});
  PushValue(0, "5\r");
  Settle(0, kA);
  EXPECT_EQ(Lines(), std::vector<std::string>{"1 " + kA + " 4.5"});

  // Text kept for an instrument goes with its link.
  recorder().Clear();
  PushValue(0, "12.");
  Settle(1, kB);
  dongle->DisconnectInstr(a, false);
  ASSERT_TRUE(WaitEvent(kDisconnected));
  const BTInstrPtr again = Connect(kA);
  ASSERT_NE(again, nullptr);
  recorder().Clear();
  PushValue(again->connectionHandle.load(), "345\r");
  Settle(again->connectionHandle.load(), kA);
  EXPECT_EQ(Lines(), std::vector<std::string>{"1 " + kA + " 345"});

  // Text without an end of frame is capped at the tail.
  recorder().Clear();
  StdoutCapture out;
  const std::size_t total = qx::ReceivedText::kCapacity + 5000;
  for (std::size_t sent = 0; sent < total; sent += 200) PushValue(1, std::string(200, 'x'));
  PushValue(1, "\r");
  ASSERT_TRUE(WaitEvent(kDataReceived));
  const std::string output = out.Take();
  EXPECT_TRUE(HasLine(output, "Receive buffer of " + kB + " full: oldest bytes dropped")) << output.substr(0, 300);
  EXPECT_EQ(recorder().Events(kDataReceived).at(0).message, std::string(qx::ReceivedText::kCapacity - 1, 'x'));
}

}  // namespace
