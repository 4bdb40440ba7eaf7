// Random and truncated bytes into a BGAPI dongle's port in each state of its
// life (configuring, configured, scanning, connecting, setting a link up,
// connected with readings flowing): nothing crashes or hangs, and after any
// input 260 bytes that start no packet, then a valid response in a read of
// its own, bring the stream back, and that response is handled.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ble/bgapi/dongle_device.h"
#include "sim/air/air.h"
#include "sim/bench.h"
#include "sim/bgapi/bgapi_firmware.h"
#include "support/bgapi_dongle_bench.h"
#include "support/fixtures.h"

namespace {

namespace air = sim::air;
namespace bgapi = sim::bgapi;
using qxtest::BgapiDongleTest;
using qxtest::Eventually;
using qxtest::HexBytes;
using qxtest::Instrument;
using sim::recorder;

const std::string kA = "665544332211";

// Packets of every kind the dongle acts on, for links 0 and 1.
const std::vector<std::string> kCorpus = {
    HexBytes("00 00 00 01"),
    HexBytes("00 02 06 02 00 00"),
    HexBytes("00 02 06 02 81 01"),
    HexBytes("00 02 06 03 00 00"),
    HexBytes("00 02 06 07 00 00"),
    HexBytes("00 03 06 03 00 00 01"),
    HexBytes("00 03 04 01 00 00 00"),
    HexBytes("00 03 04 05 01 81 01"),
    HexBytes("00 0C 00 08 01 00 04 00 02 00 8F 00 03 00 01 01"),
    HexBytes("00 03 04 02 00 00 00"),
    HexBytes("00 00 01 01"),
    HexBytes("00 03 03 00 01 86 01"),
    HexBytes("00 02 06 04 00 00"),
    HexBytes("00 02 06 04 81 01"),
    HexBytes("00 01 00 06 08"),
    HexBytes("00 03 05 00 00 00 00"),
    HexBytes("80 09 01 00 01 80 06 11 22 33 44 55 66"),
    HexBytes("80 03 03 04 01 13 02"),
    HexBytes("80 03 05 01 00 05 03"),
    HexBytes("80 05 04 01 00 00 00 00 00"),
    HexBytes("80 05 04 01 01 0F 04 00 00"),
    HexBytes("80 06 04 04 00 0C 00 02 02 29"),
    HexBytes("80 0A 04 05 00 0A 00 03 05 10 0B 00 00 2A"),
    HexBytes("80 0A 04 05 00 10 00 01 05 31 32 2E 33 0D"),
    HexBytes("80 10 03 00 01 05 11 22 33 44 55 66 01 1C 00 32 00 00 00 FF"),
    HexBytes("80 10 03 00 00 09 11 22 33 44 55 66 01 1C 00 32 00 00 00 FF"),
    HexBytes("80 1B 06 00 C4 00 AB AB AB AB AB AB 01 FF 10 02 01 06 0C 09 51 58 2D 46 55 5A 5A 20 31 32 33"),
    HexBytes("80 14 04 04 00 0B 00 10 40 28 05 30 AE 7D 33 4C 0E 6D AF CA 10 50 B2 C1"),
    HexBytes("80 08 04 02 00 01 00 07 00 02 00 18"),
    HexBytes("80 03 01 00 FF FF 00"),
    HexBytes("80 0C 00 00 01 00 04 00 02 00 8F 00 03 00 01 01"),
};

// One input: random bytes, a known packet cut short, or one with a byte
// changed (its length byte among them).
std::string Input(std::mt19937& random) {
  const std::string& packet = kCorpus[random() % kCorpus.size()];
  switch (random() % 3) {
    case 0: {
      std::string bytes(1 + random() % 48, '\0');
      for (char& c : bytes) c = static_cast<char>(random());
      // Most random bytes start no packet; these do.
      if (random() % 2 == 0) bytes[0] = static_cast<char>(random() % 2 == 0 ? 0x00 : 0x80);
      return bytes;
    }
    case 1:
      return packet.substr(0, 1 + random() % packet.size());
    default: {
      std::string changed = packet;
      changed[random() % changed.size()] = static_cast<char>(random());
      return changed;
    }
  }
}

class BgapiDongleFuzzTest : public BgapiDongleTest {
 protected:
  // The stream is taken up again: after bytes that start no packet, a
  // system_address_get response is handled (the address it gives is the
  // dongle's).
  // Bytes in a read of their own: the library has taken them before the
  // next come.
  // Straight into the port rather than through the firmware's output: the
  // firmware's byte count also grows with its own advertisements and
  // readings, so it could tell these bytes sent while they still wait, and
  // the next input would then join them in one read.
  void Arrive(const std::string& bytes) {
    plugged.port->Inject(bytes);
    ASSERT_TRUE(plugged.port->WaitDrained());
  }

  void Resync(int round) {
    char id[13];
    std::snprintf(id, sizeof id, "A0B0C0D0E%03X", round & 0xFFF);
    const air::Address address = *air::Address::Parse(id);
    std::string response = HexBytes("00 06 00 02");
    // The bytes in the order the dongle sends them.
    for (std::uint8_t byte : address.bytes) response.push_back(static_cast<char>(byte));
    // A read that starts no packet drops what it holds: the response comes
    // in a read of its own.
    Arrive(std::string(260, '\x41'));
    plugged.firmware->Push(response);
    ASSERT_TRUE(Eventually([&] { return dongle->GetIdentifier() == id; }, std::chrono::seconds(20)))
        << "round " << round << ": the stream was not taken up again";
  }
};

TEST_F(BgapiDongleFuzzTest, RandomAndTruncatedBytesInEachState) {
  const struct {
    const char* what;
    std::function<void()> reach;
  } states[] = {
      {"configuring",
       [this] {
         PlugDongle();
         plugged.firmware->WithholdResponse(bgapi::cmd::kSystemGetInfo);
         dongle = Open();
       }},
      {"configured", [this] { Ready(); }},
      {"scanning",
       [this] {
         air::TheAir().Add(Instrument(kA));
         Ready();
         ASSERT_TRUE(StartScan());
       }},
      {"connecting",
       [this] {
         const auto instrument = air::TheAir().Add(Instrument(kA));
         Ready();
         const auto found = Find(kA);
         ASSERT_NE(found, nullptr);
         instrument->SetConnectable(false);
         ASSERT_TRUE(ConnectInstr(found));
       }},
      {"setting a link up",
       [this] {
         const auto instrument = air::TheAir().Add(Instrument(kA));
         Ready();
         const auto found = Find(kA);
         ASSERT_NE(found, nullptr);
         instrument->SetAttDelay(300);
         ASSERT_TRUE(ConnectInstr(found));
         ASSERT_TRUE(WaitEvent(5, "2"));
       }},
      {"connected, readings flowing",
       [this] {
         const auto instrument = air::TheAir().Add(Instrument(kA));
         Ready();
         ASSERT_NE(Connect(kA), nullptr);
         instrument->StartStreaming(100);
       }},
  };
  std::mt19937 random(20250101);
  for (const auto& state : states) {
    SCOPED_TRACE(state.what);
    TearDown();
    SetUp();
    state.reach();
    ASSERT_NE(dongle, nullptr);
    for (int round = 0; round < 60; ++round) {
      // Each input an arrival of its own: bad bytes drop only what came
      // with them, and a cut packet takes the next input's bytes.
      const int inputs = 1 + static_cast<int>(random() % 6);
      for (int i = 0; i < inputs; ++i) Arrive(Input(random));
      Resync(round);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
