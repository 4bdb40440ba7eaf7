// The AT module's two reply parsers fed random and truncated input: the
// information query's (no crash, and DeviceReady still comes) and the reply
// dispatcher's, with an instrument connected and one being connected, where
// every keyword gets values of every shape. After each round a good line
// must be handled, and the library must close cleanly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ble/laird/laird_bt5.h"
#include "sim/air/air.h"
#include "sim/bench.h"
#include "sim/host/host_recorder.h"
#include "support/fixtures.h"
#include "support/laird_bench.h"

namespace air = sim::air;

namespace {

using namespace std::chrono_literals;
using qxtest::LairdTest;

// Lines the module really sends, cut and changed below.
const std::vector<std::string> kGood = {
    "STOP_SCAN:1", "START_SCAN:1", "ENABLE_CHAR_SUCCESS:1,0,17", "ENABLE_CHAR_SUCCESS:1,5,17",
    "RECEIVE_DATA:1,11,31322E3334350D", "DELETE_KEY:1", "PERSISTANT:1", "DELETE_ALL_KEY:1",
    "CONNECT:2,01A1B2C3D4E5F6,0,0,0", "DISCON:2,8", "ENCRYPT:1", "ENCRYPT:0",
    "ADV:01A1B2C3D4E5F6 -60 \"020106090951582D3132333435\"", "TM:S>8 ,(20) ,FC035000",
    "TM:C>11 ,20 ,FC035010 ,10", "TM:D>12 ,FE012902", "END_DISCOVER_SERVICES:1", "CONN_PARAMS:1,96,0,2000",
    "I3:1.2.3.4", "I4:01AABBCCDDEEFF", "I2012:9", "BNLP:1,16,01A1B2C3D4E5F6;", "OK", "ERROR"};

// A text of random lines: good ones cut short or changed byte by byte, and
// plain noise, in chunks cut anywhere. No "DISCON:1" and no STOP_SCAN, so
// that the connected instrument's link and the round's closing line stay
// the test's.
std::vector<std::string> Noise(std::mt19937& random, std::size_t lines) {
  const std::string alphabet = "0123456789ABCDEFabcdef ,:>()\"-.;\r\n\t\x01\xFFSCDTMX";
  std::string text;
  for (std::size_t i = 0; i < lines; ++i) {
    std::string line = kGood[random() % kGood.size()];
    switch (random() % 4) {
      case 0: line = line.substr(0, random() % (line.size() + 1)); break;
      case 1:
        for (int e = 0, n = 1 + static_cast<int>(random() % 4); e < n && !line.empty(); ++e) {
          line[random() % line.size()] = alphabet[random() % alphabet.size()];
        }
        break;
      case 2: {
        line.clear();
        for (std::size_t n = random() % 60; n > 0; --n) line += alphabet[random() % alphabet.size()];
        break;
      }
      default: break;
    }
    if (line.rfind("DISCON:1", 0) == 0 || line.find("STOP_SCAN") != std::string::npos) line = "X" + line;
    text += line + "\r";
  }
  std::vector<std::string> chunks;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = 1 + random() % 40;
    chunks.push_back(text.substr(at, n));
    at += n;
  }
  return chunks;
}

air::InstrumentConfig InAir(const std::string& mac, const std::string& name) {
  air::InstrumentConfig config;
  config.address = *air::Address::Parse(mac, 1);
  config.name = name;
  config.intervalMs = 50;
  return config;
}

TEST_F(LairdTest, TheQueryEndsWithDeviceReadyWhateverNoiseComesWithItsAnswers) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    Fresh();
    Plug();
    ASSERT_TRUE(Open());
    std::atomic<bool> stop{false};
    std::thread noise([&] {
      std::mt19937 own(static_cast<unsigned>(round) + 100);
      while (!stop.load()) {
        for (const std::string& chunk : Noise(own, 4)) module.firmware->Push(chunk);
        std::this_thread::sleep_for(2ms);
      }
    });
    dongle->Start();
    const bool ready = WaitEvent(2, {}, 30s);
    stop = true;
    noise.join();
    ASSERT_TRUE(ready);
    // The dispatcher has the line from now on.
    module.firmware->Push("\rSTOP_SCAN:1\r");
    ASSERT_TRUE(WaitEvent(12, "Stop scanning"));
  }
}

TEST_F(LairdTest, TheDispatcherTakesAnyLinesAndHandlesTheNextGoodOne) {
  auto qx = air::TheAir().Add(InAir("001122334455", "QX-ZU7 1001"));
  qx->SetReply("?", "12.345\r");
  air::TheAir().Add(InAir("A1B2C3D4E5F6", "QX-ZU7 1002"));
  ASSERT_TRUE(Ready());
  dongle->AddStartAction(1);
  ASSERT_TRUE(sim::recorder().WaitFor([](const std::vector<sim::HostEvent>& events) {
    bool a = false, b = false;
    for (const auto& e : events) {
      a = a || (e.code == 4 && e.source == "001122334455");
      b = b || (e.code == 4 && e.source == "A1B2C3D4E5F6");
    }
    return a && b;
  }));
  dongle->AddStopAction();
  ASSERT_TRUE(WaitEvent(12));
  ASSERT_TRUE(dongle->ConnectInstr(dongle->GetFoundInstr("001122334455")));
  ASSERT_TRUE(WaitEvent(7));
  const auto second = dongle->GetFoundInstr("A1B2C3D4E5F6");
  ASSERT_TRUE(second);

  std::mt19937 random(5);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    // Every few rounds an attempt is under way while the noise comes.
    if (round % 8 == 0 && !dongle->IsConnectionPending() && second->state.load() == qx::InstrState::Found) {
      dongle->ConnectInstr(second);
    }
    sim::recorder().Clear();
    for (const std::string& chunk : Noise(random, 30)) module.firmware->Push(chunk);
    module.firmware->Push("\rSTOP_SCAN:1\r");
    ASSERT_TRUE(WaitEvent(12, "Stop scanning")) << "the line after the noise was not handled";
  }
  // The connected instrument still reads.
  sim::recorder().Clear();
  dongle->SendCmd("?", "\r", 0);
  EXPECT_TRUE(WaitEvent(17, "12.345"));
}

}  // namespace
