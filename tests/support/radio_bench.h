// The radio hub's tests on the bench: a radio of the computer, the
// library's BluetoothCard on it as the radio discovery makes it, the
// recording host, instruments in the air, and helpers that scan, find,
// connect and read what the host heard.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "radio/bluetooth_card.h"
#include "sim/air/air.h"
#include "sim/host/host_recorder.h"
#include "sim/radio/radio_bench.h"

namespace qxtest {

// The card's own address in the tests.
inline constexpr const char* kCardAddress = "B0B1B2B3B4B5";

// An instrument of the air: its name, Flags and security need; a short
// advertising interval so that scans find it at once.
sim::air::InstrumentConfig RadioInstrument(const std::string& mac, const std::string& name = "QX-R7 3003",
                                           std::uint8_t flags = 0x06,
                                           sim::air::Need need = sim::air::Need::None);

// AD structures as the runtime hands them: a Flags section and a complete
// name section.
std::vector<std::pair<std::uint8_t, sim::air::Bytes>> Sections(std::uint8_t flags, const std::string& name);
sim::air::Bytes BytesOf(const std::string& text);

class RadioCardTest : public ::testing::Test {
 protected:
  // Pauses and waits of the bench pass this much faster.
  static constexpr double kScale = 20;

  void SetUp() override;
  void TearDown() override;

  // A radio of the computer (the runtime's adapter) and the card on it, as
  // the discovery makes it. The recorder is cleared afterwards.
  std::shared_ptr<qx::BluetoothCard> MakeCard();

  std::shared_ptr<sim::air::Instrument> AddInstrument(sim::air::InstrumentConfig config);

  // Waits (real time) for an event of the code (and message and source,
  // when given).
  bool WaitEvent(std::int32_t code, const std::string& message = {}, const std::string& source = {},
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::size_t CountEvents(std::int32_t code, const std::string& message = {}) const;
  std::vector<std::string> Messages(std::int32_t code) const;
  // The events other than traces, as "code source message", in order.
  std::vector<std::string> Transcript() const;
  // Sequence numbers of the events of these codes, in order.
  std::vector<std::int32_t> Counters() const;

  // A scan started through the scan queue, until the card reports it.
  bool StartScan();
  // Scanned until the instrument is found; its record.
  qx::InstrPtr Find(const std::string& mac);
  // Found and connected through the hub's connection rules; the request's
  // result.
  bool Connect(const std::string& mac);
  // Found, connected (ConnectionComplete seen) and the recorder cleared;
  // the connected record.
  qx::BtInstrDirectPtr Connected(const std::string& mac);
  // Stops a running scan and clears the recorder, so that what follows has
  // a transcript of its own.
  void StopScanAndClear();
  // The scan queue has nothing queued and waits for no answer.
  bool QueueIdle(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The next discovery of a service's characteristics answers 2 s late, so
  // that what a test does meanwhile meets a connection in its discovery.
  static void HoldCharacteristicsDiscovery();
  // A discovery of characteristics has been asked for.
  static bool CharacteristicsAsked();

  std::shared_ptr<qx::BluetoothCard> card;
};

}  // namespace qxtest
