// What a radio instrument sends and is sent: GATT discovery and its
// subscriptions, received frames, and command writes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/events.h"
#include "sim/bench.h"
#include "support/fixtures.h"
#include "support/radio_bench.h"

namespace qxtest {
namespace {

namespace air = sim::air;
namespace radio = sim::radio;
namespace prop = sim::air::prop;

constexpr const char* kMac = "778899AABBCC";

// The instruments' table with the data characteristics given.
air::GattTable Table(std::uint8_t indicateProps, bool indicateCccd, std::uint8_t notifyProps, bool notifyCccd,
                     bool withCommand = true) {
  air::GattTable table;
  table.Service(1, 7, air::kGenericAccessUuid).Characteristic(3, air::kDeviceNameUuid, prop::kRead | prop::kWrite);
  // A CCCD on a characteristic that is not a data one.
  table.Descriptor(4, air::kCccdUuid);
  table.Service(8, 20, air::kDataServiceUuid, true).Characteristic(11, air::kIndicateCharUuid, indicateProps);
  if (indicateCccd) table.Descriptor(12, air::kCccdUuid);
  if (withCommand) table.Characteristic(14, air::kCommandCharUuid, prop::kWriteNoResponse);
  table.Characteristic(16, air::kNotifyCharUuid, notifyProps);
  if (notifyCccd) table.Descriptor(17, air::kCccdUuid);
  return table;
}

// ---------------------------------------------------------------- discovery

TEST_F(RadioCardTest, ConfigurationDescriptorsFollowTheProperties) {
  struct Case {
    const char* name;
    air::GattTable table;
    std::vector<std::pair<std::uint16_t, std::int32_t>> written;  // value handle, CCCD value
  };
  const std::vector<Case> cases = {
      {"indicate and notify", Table(prop::kIndicate | prop::kNotify, true, prop::kNotify, true), {{11, 2}, {16, 1}}},
      {"notify only", Table(prop::kNotify, true, prop::kNotify, true), {{11, 1}, {16, 1}}},
      {"neither, with a CCCD", Table(prop::kRead, true, prop::kNotify, true), {{11, 0}, {16, 1}}},
      {"no CCCD on 5010", Table(prop::kIndicate, false, prop::kNotify, true), {{16, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::bench().Reset();
    sim::bench().clock().SetScale(kScale);
    sim::recorder().Clear();
    air::InstrumentConfig config = RadioInstrument(kMac);
    config.table = c.table;
    AddInstrument(config);
    MakeCard();
    StdoutCapture out;
    ASSERT_NE(Connected(kMac), nullptr);
    EXPECT_EQ(radio::CccdWrites(), c.written);
    EXPECT_NE(out.Take().find("Wrong strUUID == 00002A0000001000800000805F9B34FB\n"), std::string::npos);
    // Read from the instrument on every call.
    for (const auto& [call, mode] : radio::CacheModes()) {
      EXPECT_EQ(mode, ABI::Windows::Devices::Bluetooth::BluetoothCacheMode::Uncached) << call;
    }
    EXPECT_FALSE(radio::CacheModes().empty());
    card->Close();
    card.reset();
    EXPECT_TRUE(radio::WaitPoolIdle());
  }
}

TEST_F(RadioCardTest, DiscoveryRefusals) {
  struct Case {
    const char* name;
    air::GattTable table;
    std::optional<radio::Outcome> cccdOutcome;
    bool connects;
    const char* printed;
  };
  air::GattTable none;
  air::GattTable emptyData;
  emptyData.Service(1, 7, air::kGenericAccessUuid).Service(8, 20, air::kDataServiceUuid, true);
  air::GattTable emptyOther = air::DefaultTable();
  emptyOther.Service(30, 40, air::Uuid(std::uint16_t{0x180A}));
  radio::Outcome refused;
  refused.resultStatus = 1;  // Unreachable
  const std::vector<Case> cases = {
      {"no service", none, std::nullopt, false, "ServiceCount == 0, retry discover services\n"},
      {"the data service empty", emptyData, std::nullopt, false, "Can't find 0 char on quivex service 5000\n"},
      {"another service empty", emptyOther, std::nullopt, true,
       "Char count: 0 on service 0000180A00001000800000805F9B34FB\n"},
      {"a CCCD write refused", air::DefaultTable(), refused, false, "Can't open pipe\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::bench().Reset();
    sim::bench().clock().SetScale(kScale);
    sim::recorder().Clear();
    air::InstrumentConfig config = RadioInstrument(kMac);
    config.table = c.table;
    AddInstrument(config);
    if (c.cccdOutcome) {
      radio::SetOutcome("GattCharacteristic.WriteClientCharacteristicConfigurationDescriptorAsync", *c.cccdOutcome, 1);
    }
    MakeCard();
    StdoutCapture out;
    EXPECT_EQ(Connect(kMac), c.connects);
    const std::string printed = out.Take();
    EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
    EXPECT_EQ(CountEvents(16), 0u) << "refusals are told by the abort alone";
    card->Close();
    card.reset();
    EXPECT_TRUE(radio::WaitPoolIdle());
  }
}

// ---------------------------------------------------------------- frames

TEST_F(RadioCardTest, ReceivedBytesAreCutIntoFrames) {
  struct Case {
    const char* name;
    std::string instrumentName;
    bool viaNotify;  // 5010 is not subscribed: replies come on 5013
    std::string endOfFrame;
    std::vector<std::string> pushed;
    std::vector<std::string> frames;
    std::int32_t code;
  };
  const std::vector<Case> cases = {
      {"a reading indicated", "QX-R7 3003", false, "\r", {"12.345\r"}, {"12.345"}, 17},
      {"a reading notified", "QX-R7 3003", true, "\r", {"12.345\r"}, {"12.345"}, 1},
      {"a YR instrument", "QXYR7 3003", false, "\r", {"12.345\r"}, {"12.345"}, 1},
      {"split over two", "QX-R7 3003", false, "\r", {"12.", "345\r"}, {"12.345"}, 17},
      // Every complete frame at once, in order.
      {"two in one", "QX-R7 3003", false, "\r", {"1.0\r2.0\r"}, {"1.0", "2.0"}, 17},
      {"a lone CR", "QX-R7 3003", false, "\r", {"\r"}, {""}, 17},
      {"CR LF", "QX-R7 3003", false, "\r\n", {"12.345\r\n", "7\r\n"}, {"12.345", "7"}, 17},
      {"a greater-than sign", "QX-R7 3003", false, ">", {"ok >", "a\rb>"}, {"ok >", "a\rb>"}, 17},
      {"bytes as they are", "QX-R7 3003", false, "\r", {std::string("\x01\xFF\0z\r", 5)},
       {std::string("\x01\xFF\0z", 4)}, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::bench().Reset();
    sim::bench().clock().SetScale(kScale);
    sim::recorder().Clear();
    air::InstrumentConfig config = RadioInstrument(kMac, c.instrumentName);
    if (c.viaNotify) config.table = Table(prop::kIndicate, false, prop::kNotify, true);
    auto instrument = AddInstrument(config);
    MakeCard();
    const qx::BtInstrDirectPtr connected = Connected(kMac);
    ASSERT_NE(connected, nullptr);
    if (c.endOfFrame != "\r") {
      // The end of frame comes with a command to one of the card's instruments.
      card->SendCmd("x", c.endOfFrame, static_cast<std::int32_t>(connected->number.load()));
    }
    for (const std::string& bytes : c.pushed) {
      instrument->Push(bytes);
      EXPECT_TRUE(radio::WaitPoolIdle());
    }
    ASSERT_TRUE(sim::recorder().WaitFor([&](const auto& events) {
      std::size_t n = 0;
      for (const auto& e : events) n += e.code == c.code;
      return n >= c.frames.size();
    }));
    EXPECT_EQ(Messages(c.code), c.frames);
    for (const auto& e : sim::recorder().Events(c.code)) EXPECT_EQ(e.source, kMac);
    card->Close();
    card.reset();
    EXPECT_TRUE(radio::WaitPoolIdle());
  }
}

TEST_F(RadioCardTest, AFrameThatNeverEndsKeepsOnlyItsTail) {
  MakeCard();
  auto instrument = AddInstrument(RadioInstrument(kMac));
  ASSERT_NE(Connected(kMac), nullptr);
  StdoutCapture out;
  std::string bytes;
  for (int i = 0; bytes.size() < 70000; ++i) bytes += std::to_string(i % 10);
  instrument->Push(bytes);
  instrument->Push("END\r");
  const bool came = WaitEvent(17);
  const std::string printed = out.Take();
  ASSERT_TRUE(came);
  const std::vector<std::string> frames = Messages(17);
  ASSERT_EQ(frames.size(), 1u);
  // The tail that fits, its CR trimmed.
  const std::string stream = bytes + "END\r";
  EXPECT_EQ(frames[0], stream.substr(stream.size() - 64 * 1024, 64 * 1024 - 1));
  EXPECT_NE(printed.find(std::string("Receive buffer of ") + kMac + " full: oldest bytes dropped\n"),
            std::string::npos);
}

// Random bytes in random pieces: every frame comes out whole, in order.
TEST_F(RadioCardTest, RandomPiecesGiveTheirFramesInOrder) {
  MakeCard();
  auto instrument = AddInstrument(RadioInstrument(kMac));
  ASSERT_NE(Connected(kMac), nullptr);
  std::mt19937 random(11);
  std::vector<std::string> expected;
  std::string stream;
  for (int i = 0; i < 150; ++i) {
    std::string frame;
    for (int n = static_cast<int>(random() % 30); n > 0; --n) {
      const char c = static_cast<char>('!' + random() % 90);
      frame.push_back(c);
    }
    expected.push_back(frame);
    stream += frame + "\r";
  }
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t n = 1 + random() % 45;
    instrument->Push(stream.substr(at, n));
    at += n;
  }
  ASSERT_TRUE(sim::recorder().WaitFor([&](const auto& events) {
    std::size_t n = 0;
    for (const auto& e : events) n += e.code == 17;
    return n >= expected.size();
  }));
  EXPECT_EQ(Messages(17), expected);
}

// ---------------------------------------------------------------- writes

std::vector<std::string> WrittenTexts(const std::shared_ptr<air::Instrument>& instrument) {
  std::vector<std::string> out;
  for (const auto& write : instrument->Writes()) {
    if (write.handle != 14) continue;  // the command characteristic's
    EXPECT_FALSE(write.withResponse);
    out.emplace_back(write.bytes.begin(), write.bytes.end());
  }
  return out;
}

TEST_F(RadioCardTest, CommandsAreWrittenInPiecesOfTwenty) {
  MakeCard();
  auto instrument = AddInstrument(RadioInstrument(kMac));
  const qx::BtInstrDirectPtr connected = Connected(kMac);
  ASSERT_NE(connected, nullptr);
  card->SendCmd("ABCDEFGHIJKLMNOPQRSTUVWXY", "\r", static_cast<std::int32_t>(connected->number.load()));
  ASSERT_TRUE(Eventually([&] { return WrittenTexts(instrument).size() >= 2; }));
  EXPECT_EQ(WrittenTexts(instrument), (std::vector<std::string>{"abcdefghijklmnopqrst", "uvwxy\r"}));
  EXPECT_TRUE(Transcript().empty());
}

// The pieces go out one write each without waiting for the last: the peer
// must still get them in the order they were cut.
TEST_F(RadioCardTest, ALongCommandReachesTheInstrumentInOrder) {
  MakeCard();
  auto instrument = AddInstrument(RadioInstrument(kMac));
  const qx::BtInstrDirectPtr connected = Connected(kMac);
  ASSERT_NE(connected, nullptr);
  std::string command;
  std::vector<std::string> pieces;
  for (char letter = 'a'; letter <= 'p'; ++letter) {
    pieces.emplace_back(20, letter);
    command += std::string(20, static_cast<char>(letter - 'a' + 'A'));
  }
  pieces.emplace_back("\r");
  card->SendCmd(command, "\r", static_cast<std::int32_t>(connected->number.load()));
  ASSERT_TRUE(Eventually([&] { return WrittenTexts(instrument).size() >= pieces.size(); }));
  EXPECT_EQ(WrittenTexts(instrument), pieces);
}

TEST_F(RadioCardTest, AnInstrumentWithoutCommandCharacteristicRefusesEachPiece) {
  MakeCard();
  air::InstrumentConfig config = RadioInstrument(kMac);
  config.table = Table(prop::kIndicate, true, prop::kNotify, true, false);
  AddInstrument(config);
  const qx::BtInstrDirectPtr connected = Connected(kMac);
  ASSERT_NE(connected, nullptr);
  StdoutCapture out;
  card->SendCmd("BT RST and twenty more", "\r", static_cast<std::int32_t>(connected->number.load()));
  EXPECT_EQ(Messages(16), (std::vector<std::string>{"Can't write cmd", "Can't write cmd"}));
  EXPECT_NE(out.Take().find(std::string("Problem when sending command on instrument ") + kMac + "!\n"),
            std::string::npos);
  EXPECT_EQ(connected->state.load(), qx::InstrState::Connected) << "the reset's mark is taken back";
}

TEST_F(RadioCardTest, WriteCompletionOutcomes) {
  const std::string key = "GattCharacteristic.WriteValueWithOptionAsync";
  struct Case {
    const char* name;
    std::optional<radio::Outcome> outcome;
    std::string fault;
    std::vector<std::string> errors;
    const char* printed;
  };
  radio::Outcome unreachable;
  unreachable.resultStatus = 1;
  const std::vector<Case> cases = {
      {"success", std::nullopt, "", {}, ""},
      {"refused", unreachable, "", {"Can't write cmd"}, ""},
      {"no result", std::nullopt, key + ".GetResults", {"Can't getResult write value on char"}, ""},
      {"cannot start", std::nullopt, key, {"Can't writeValue Async"}, "Problem when sending command on instrument "},
  };
  MakeCard();
  AddInstrument(RadioInstrument(kMac));
  const qx::BtInstrDirectPtr connected = Connected(kMac);
  ASSERT_NE(connected, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::recorder().Clear();
    if (c.outcome) radio::SetOutcome(key, *c.outcome, 1);
    if (!c.fault.empty()) sim::bench().faults().Fail(c.fault, 1);
    StdoutCapture out;
    card->SendCmd("?", "\r", static_cast<std::int32_t>(connected->number.load()));
    // A write that went out is answered with a reading, which comes after
    // the write's completion was handed over.
    if (c.fault != key) {
      EXPECT_TRUE(WaitEvent(17));
    }
    EXPECT_TRUE(radio::WaitPoolIdle());
    const std::string printed = out.Take();
    // The reading the command asks for may come too.
    EXPECT_EQ(Messages(16), c.errors);
    if (*c.printed) {
      EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
    }
  }
}

}  // namespace
}  // namespace qxtest
