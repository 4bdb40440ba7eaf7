// The BGAPI wire format without a port: the framer fed step by step and fed
// random bytes, the header tables, and the 16-bit UUID parameter.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ble/bgapi/bgapi_packet.h"
#include "core/text.h"

namespace {

using qx::BgapiEventKind;
using qx::BgapiFramer;
using qx::BgapiResponseKind;
using Bytes = std::vector<std::uint8_t>;

std::string HexOf(const Bytes& bytes) {
  return qx::ToHex(std::string(bytes.begin(), bytes.end()));
}

// A packet of the given header with payload bytes 1, 2, 3...
Bytes Packet(std::uint8_t type, std::uint8_t length, std::uint8_t cls, std::uint8_t id) {
  Bytes packet = {type, length, cls, id};
  for (int i = 0; i < length; ++i) packet.push_back(static_cast<std::uint8_t>(i + 1));
  return packet;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes Slice(const Bytes& bytes, std::size_t from, std::size_t to) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

// Appends and takes until the framer wants more; the packets taken (without
// the 0 after them) and the number of errors met.
struct Taken {
  std::vector<Bytes> packets;
  int errors = 0;
};

Taken Feed(BgapiFramer& framer, const Bytes& bytes) {
  Taken taken;
  framer.Append(bytes.data(), bytes.size());
  Bytes packet;
  for (;;) {
    const BgapiFramer::Next next = framer.TakePacket(packet);
    if (next == BgapiFramer::Next::NeedMore) break;
    if (next == BgapiFramer::Next::Error) {
      ++taken.errors;
      break;
    }
    EXPECT_FALSE(packet.empty());
    EXPECT_EQ(packet.back(), 0) << "a 0 byte follows every packet";
    packet.pop_back();
    taken.packets.push_back(packet);
  }
  return taken;
}

const Bytes kStatus = Packet(0x80, 16, 3, 0);  // connection_status, 20 bytes
const Bytes kDiscover = Packet(0x00, 2, 6, 2);  // gap_discover
const Bytes kGarbage = {0x41, 0x42, 0x43};

TEST(BgapiFramer, PacketsAreCutOnlyWhenCompleteAndGarbageDropsTheBuffer) {
  struct Step {
    Bytes bytes;
    std::vector<Bytes> packets;  // taken after these bytes
    int errors;
    std::size_t buffered;  // left afterwards
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"two packets in one read, in order", {{Cat({kStatus, kDiscover}), {kStatus, kDiscover}, 0, 0}}},
      {"an event cut 7 + 13", {{Slice(kStatus, 0, 7), {}, 0, 7}, {Slice(kStatus, 7, 20), {kStatus}, 0, 0}}},
      {"a header's first two bytes wait for the rest",
       {{Slice(kDiscover, 0, 2), {}, 0, 2}, {Slice(kDiscover, 2, 6), {kDiscover}, 0, 0}}},
      {"a packet with its length only", {{{0x00, 0x02, 0x06}, {}, 0, 3}, {Slice(kDiscover, 3, 6), {kDiscover}, 0, 0}}},
      {"garbage drops the good packet behind it", {{Cat({kGarbage, kDiscover}), {}, 1, 0}}},
      {"packets before garbage are taken, those after are dropped",
       {{Cat({kDiscover, kGarbage, kStatus}), {kDiscover}, 1, 0}}},
      {"a partial packet absorbs what follows, garbage or not",
       {{Slice(kStatus, 0, 7), {}, 0, 7}, {kGarbage, {}, 0, 10}}},
      {"two bytes of garbage wait for a third, then drop what came with it",
       {{{0x41, 0x42}, {}, 0, 2}, {kDiscover, {}, 1, 0}}},
      {"after garbage the stream is taken up again", {{kGarbage, {}, 1, 0}, {kDiscover, {kDiscover}, 0, 0}}},
      {"an empty payload", {{{0x00, 0x00, 0x00, 0x01}, {{0x00, 0x00, 0x00, 0x01}}, 0, 0}}},
      {"the longest packet", {{Packet(0x80, 255, 4, 5), {Packet(0x80, 255, 4, 5)}, 0, 0}}},
      {"a read of nothing", {{{}, {}, 0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BgapiFramer framer;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      const Taken taken = Feed(framer, step.bytes);
      ASSERT_EQ(taken.packets.size(), step.packets.size());
      for (std::size_t p = 0; p < step.packets.size(); ++p) EXPECT_EQ(HexOf(taken.packets[p]), HexOf(step.packets[p]));
      EXPECT_EQ(taken.errors, step.errors);
      EXPECT_EQ(framer.Buffered(), step.buffered);
    }
  }
}

TEST(BgapiFramer, RandomBytesNeverGiveABadPacketAndTheStreamResyncs) {
  std::mt19937 random(20240611);
  const std::vector<Bytes> valid = {kStatus, kDiscover, Packet(0x80, 6, 4, 4), Packet(0x80, 255, 6, 0),
                                    Packet(0x00, 0, 0, 1), Packet(0x00, 12, 0, 8)};
  BgapiFramer framer;
  for (int round = 0; round < 3000; ++round) {
    SCOPED_TRACE(round);
    // Random bytes, biased towards the two valid first bytes, and valid
    // packets cut short.
    Bytes input;
    const int pieces = std::uniform_int_distribution<int>(0, 6)(random);
    for (int p = 0; p < pieces; ++p) {
      if (random() % 2 == 0) {
        const Bytes& packet = valid[random() % valid.size()];
        input.insert(input.end(), packet.begin(),
                     packet.begin() + static_cast<std::ptrdiff_t>(random() % (packet.size() + 1)));
      } else {
        const int n = std::uniform_int_distribution<int>(0, 40)(random);
        for (int i = 0; i < n; ++i) {
          const unsigned pick = random() % 4;
          input.push_back(pick == 0 ? 0x00 : pick == 1 ? 0x80 : static_cast<std::uint8_t>(random()));
        }
      }
    }
    // Fed in random cuts.
    std::size_t at = 0;
    while (at < input.size()) {
      const std::size_t n = std::min<std::size_t>(input.size() - at, 1 + random() % 64);
      for (const Bytes& packet : Feed(framer, Slice(input, at, at + n)).packets) {
        ASSERT_GE(packet.size(), qx::kBgapiHeaderSize);
        ASSERT_TRUE(packet[0] == qx::kBgapiResponse || packet[0] == qx::kBgapiEvent);
        ASSERT_EQ(packet.size(), qx::kBgapiHeaderSize + packet[1]);
      }
      // Never more than one packet short of its end.
      ASSERT_LT(framer.Buffered(), qx::kBgapiMaxPacket);
      at += n;
    }
    // Whatever is left, this much garbage ends it, and a good packet after
    // it comes through whole.
    Feed(framer, Bytes(260, 0x41));
    ASSERT_EQ(framer.Buffered(), 0u);
    const Taken taken = Feed(framer, kDiscover);
    ASSERT_EQ(taken.packets.size(), 1u);
    EXPECT_EQ(HexOf(taken.packets[0]), HexOf(kDiscover));
  }
}

TEST(BgapiFramer, ValidPacketsCutAnywhereComeBackWholeAndInOrder) {
  std::mt19937 random(7);
  std::vector<Bytes> sent;
  Bytes stream;
  for (int i = 0; i < 2000; ++i) {
    const std::uint8_t length = static_cast<std::uint8_t>(random() % 3 == 0 ? random() % 256 : random() % 20);
    Bytes packet = Packet(random() % 2 == 0 ? 0x00 : 0x80, length, static_cast<std::uint8_t>(random() % 7),
                          static_cast<std::uint8_t>(random() % 10));
    stream.insert(stream.end(), packet.begin(), packet.end());
    sent.push_back(std::move(packet));
  }
  BgapiFramer framer;
  std::vector<Bytes> received;
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + random() % 300);
    const Taken taken = Feed(framer, Slice(stream, at, at + n));
    ASSERT_EQ(taken.errors, 0);
    received.insert(received.end(), taken.packets.begin(), taken.packets.end());
    at += n;
  }
  ASSERT_EQ(received.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(HexOf(received[i]), HexOf(sent[i])) << i;
  EXPECT_EQ(framer.Buffered(), 0u);
}

TEST(BgapiHeaders, EventLengthsChooseTheRowAndWildcardsMatchAnyLength) {
  const struct {
    qx::BgapiHeader header;
    std::optional<BgapiEventKind> kind;
  } events[] = {
      {{0x80, 6, 4, 4}, BgapiEventKind::AttclientFindInformationFound16},
      {{0x80, 20, 4, 4}, BgapiEventKind::AttclientFindInformationFound128},
      {{0x80, 7, 4, 4}, std::nullopt},
      {{0x80, 9, 1, 0}, BgapiEventKind::FlashPsKey},
      {{0x80, 3, 1, 0}, BgapiEventKind::FlashPsKeyEnd},
      {{0x80, 5, 1, 0}, std::nullopt},
      {{0x80, 0, 6, 0}, BgapiEventKind::GapScanResponse},
      {{0x80, 255, 6, 0}, BgapiEventKind::GapScanResponse},
      {{0x80, 0, 4, 5}, BgapiEventKind::AttclientAttributeValue},
      {{0x80, 40, 4, 2}, BgapiEventKind::AttclientGroupFound},
      {{0x80, 16, 3, 0}, BgapiEventKind::ConnectionStatus},
      {{0x80, 17, 3, 0}, std::nullopt},
      {{0x81, 16, 3, 0}, std::nullopt},  // only the length column is a wildcard
  };
  for (const auto& c : events) {
    EXPECT_EQ(qx::FindEventKind(c.header.data()), c.kind) << HexOf(Bytes(c.header.begin(), c.header.end()));
  }
  const struct {
    qx::BgapiHeader header;
    std::optional<BgapiResponseKind> kind;
  } responses[] = {
      {{0x00, 3, 6, 3}, BgapiResponseKind::GapConnectDirect},
      {{0x00, 2, 6, 3}, BgapiResponseKind::GapConnectDirectResultOnly},
      {{0x00, 3, 4, 6}, std::nullopt},  // attclient_write_command
      {{0x00, 12, 0, 8}, BgapiResponseKind::SystemGetInfo},
      {{0x00, 3, 5, 0}, BgapiResponseKind::SmEncryptStart},
  };
  for (const auto& c : responses) {
    EXPECT_EQ(qx::FindResponseKind(c.header.data()), c.kind) << HexOf(Bytes(c.header.begin(), c.header.end()));
  }
}

TEST(BgapiHeaders, Uuid16ArrayIsItsLengthThenTheValueLowByteFirst) {
  const struct {
    std::uint16_t value;
    Bytes bytes;
  } cases[] = {
      {0x2800, {0x02, 0x00, 0x28}},
      {0x2902, {0x02, 0x02, 0x29}},
      {0x0000, {0x02, 0x00, 0x00}},
      {0xFFFE, {0x02, 0xFE, 0xFF}},
  };
  for (const auto& c : cases) {
    const auto array = qx::MakeUuid16Array(c.value);
    EXPECT_EQ(HexOf(Bytes(array.begin(), array.end())), HexOf(c.bytes));
  }
}

}  // namespace
