/*
 * Drives the library's BluetoothCard over a simulated radio, with helpers that build on one
 * another. MakeCard must come first, since the scan and connection helpers use the shared card
 * unchecked. From there StartScan leads to Find, Find to Connect, and Connect to Connected, each
 * adding one step and giving up as soon as an earlier one fails. Progress is judged by the events
 * in the recorder, so clearing it decides what a later wait or count can see.
 */
#include "support/radio_bench.h"

#include <algorithm>

#include "core/events.h"
#include "core/threads.h"
#include "platform/bluetooth.h"
#include "platform/kernel.h"
#include "sim/bench.h"
#include "support/fixtures.h"

namespace qxtest {

namespace air = sim::air;

air::Bytes BytesOf(const std::string& text) { return air::Bytes(text.begin(), text.end()); }

// The address text must be one that Address::Parse accepts, because its result is dereferenced
// unchecked.
air::InstrumentConfig RadioInstrument(const std::string& mac, const std::string& name, std::uint8_t flags,
                                      air::Need need) {
  air::InstrumentConfig config;
  config.address = *air::Address::Parse(mac);
  config.name = name;
  config.flags = flags;
  config.need = need;
  config.intervalMs = 50;
  return config;
}

// Pairs of AD type and payload, without the length byte of the on-air form: 0x01 is Flags and 0x09
// the complete local name. Flags 0x06 and name "QX" give {0x01, {06}} and {0x09, {51 58}}.
std::vector<std::pair<std::uint8_t, air::Bytes>> Sections(std::uint8_t flags, const std::string& name) {
  return {{0x01, air::Bytes{flags}}, {0x09, BytesOf(name)}};
}

void RadioCardTest::SetUp() {
  sim::bench().Reset();
  sim::recorder().Clear();
  qx::SetHostCallback(&sim::HostRecorder::Callback);
  sim::bench().clock().SetScale(kScale);
}

// The leak checks come after the card is closed and let go, and before the bench is reset, so they
// count what the test itself left behind. Registrations are counted once the pool has been waited
// for.
void RadioCardTest::TearDown() {
  sim::recorder().Release();
  if (card) card->Close();
  card.reset();
  EXPECT_TRUE(Eventually([] { return qx::LiveThreadCount() == 0; })) << "a library thread is left";
  EXPECT_EQ(sim::radio::OpenRadioHandles(), 0u) << "a radio handle is left open";
  EXPECT_TRUE(sim::radio::WaitPoolIdle());
  EXPECT_EQ(sim::radio::LiveRegistrations(), 0u) << "a runtime handler is left registered";
  qx::SetHostCallback(nullptr);
  sim::bench().Reset();
  sim::recorder().Clear();
}

// Adds a radio only when there is none, so a test can set up its own first; the card is given
// kCardAddress either way.
std::shared_ptr<qx::BluetoothCard> RadioCardTest::MakeCard() {
  if (sim::radio::RadioCount() == 0) {
    sim::radio::RadioConfig radio;
    radio.address = *air::Address::Parse(kCardAddress);
    sim::radio::AddRadio(radio);
  }
  BLUETOOTH_FIND_RADIO_PARAMS params{sizeof(BLUETOOTH_FIND_RADIO_PARAMS)};
  HANDLE handle = nullptr;
  const HBLUETOOTH_RADIO_FIND search = BluetoothFindFirstRadio(&params, &handle);
  EXPECT_NE(search, nullptr);
  // This ends the search only. The radio handle stays open and passes to the card, and TearDown
  // expects none open after the card's Close.
  if (search != nullptr) BluetoothFindRadioClose(search);
  card = std::make_shared<qx::BluetoothCard>(0, handle, "---", kCardAddress, "Bluetooth radio");
  sim::recorder().Clear();
  return card;
}

std::shared_ptr<air::Instrument> RadioCardTest::AddInstrument(air::InstrumentConfig config) {
  return air::TheAir().Add(std::move(config));
}

// An empty message or source matches anything; the conditions given must all hold for one and the
// same event.
bool RadioCardTest::WaitEvent(std::int32_t code, const std::string& message, const std::string& source,
                              std::chrono::milliseconds timeout) {
  return sim::recorder().WaitFor(
      [&](const std::vector<sim::HostEvent>& events) {
        return std::any_of(events.begin(), events.end(), [&](const sim::HostEvent& e) {
          return e.code == code && (message.empty() || e.message == message) &&
                 (source.empty() || e.source == source);
        });
      },
      timeout);
}

std::size_t RadioCardTest::CountEvents(std::int32_t code, const std::string& message) const {
  std::size_t n = 0;
  for (const sim::HostEvent& e : sim::recorder().Events(code)) {
    if (message.empty() || e.message == message) ++n;
  }
  return n;
}

std::vector<std::string> RadioCardTest::Messages(std::int32_t code) const {
  std::vector<std::string> messages;
  for (const sim::HostEvent& e : sim::recorder().Events(code)) messages.push_back(e.message);
  return messages;
}

std::vector<std::string> RadioCardTest::Transcript() const {
  std::vector<std::string> lines;
  for (const sim::HostEvent& e : sim::recorder().NonTraceEvents()) {
    lines.push_back(std::to_string(e.code) + " " + e.source + " " + e.message);
  }
  return lines;
}

// Takes codes 5 to 12, 18 and 19. Others are skipped, such as the found event 4, so their numbers
// leave gaps in the result.
std::vector<std::int32_t> RadioCardTest::Counters() const {
  std::vector<std::int32_t> counters;
  for (const sim::HostEvent& e : sim::recorder().Events()) {
    if ((e.code >= 5 && e.code <= 12) || e.code == 18 || e.code == 19) counters.push_back(e.sequenceNumber);
  }
  return counters;
}

bool RadioCardTest::StartScan() {
  card->AddStartAction(1);
  return WaitEvent(11, "Scan started");
}

// Uses a scan that is already running, otherwise starts one. The found event carries the
// instrument's address as its source, so mac must be written exactly as the library reports it.
qx::InstrPtr RadioCardTest::Find(const std::string& mac) {
  if (!card->GetScanner()->IsScanRunning() && !StartScan()) return nullptr;
  if (!WaitEvent(4, {}, mac)) return nullptr;
  return card->GetFoundInstr(mac);
}

// True means the request was accepted by ConnectInstr; it does not wait for event 7 as Connected
// does.
bool RadioCardTest::Connect(const std::string& mac) {
  const qx::InstrPtr found = Find(mac);
  if (!found) return false;
  return card->ConnectInstr(found);
}

// Also nullptr when the connected record is not a BtInstrDirect, as the cast then fails.
qx::BtInstrDirectPtr RadioCardTest::Connected(const std::string& mac) {
  if (!Connect(mac)) return nullptr;
  if (!WaitEvent(7, {}, mac)) return nullptr;
  sim::recorder().Clear();
  return std::dynamic_pointer_cast<qx::BtInstrDirect>(card->GetConnectedInstr(mac));
}

// Waits for the stop to be reported and the queue to settle before clearing; clearing sooner would
// let late scan events into the next transcript.
void RadioCardTest::StopScanAndClear() {
  if (card->GetScanner()->IsScanRunning()) {
    card->AddStopAction();
    EXPECT_TRUE(WaitEvent(12));
  }
  EXPECT_TRUE(QueueIdle());
  sim::recorder().Clear();
}

// Both conditions are needed: an action already taken off the queue may still be waiting for its
// answer.
bool RadioCardTest::QueueIdle(std::chrono::milliseconds timeout) const {
  return Eventually(
      [&] {
        const auto& scanner = card->GetScanner();
        return scanner->QueueSize() == 0 && !scanner->IsWaitingAnswerFromDongle();
      },
      timeout);
}

namespace {
constexpr const char* kCharacteristicsDiscovery = "GattDeviceService.GetCharacteristicsWithCacheModeAsync";
}  // namespace

// Call it before connecting. The 2000 ms are bench time, about 100 ms real at kScale 20, which is
// the window a test has to act in once CharacteristicsAsked turns true.
void RadioCardTest::HoldCharacteristicsDiscovery() {
  sim::radio::Outcome late;
  late.delayMs = 2000;
  sim::radio::SetOutcome(kCharacteristicsDiscovery, late, 1);
}

// Looks through the recorded calls for the discovery, whatever cache mode it used.
bool RadioCardTest::CharacteristicsAsked() {
  for (const auto& [call, mode] : sim::radio::CacheModes()) {
    if (call == kCharacteristicsDiscovery) return true;
  }
  return false;
}

}  // namespace qxtest
