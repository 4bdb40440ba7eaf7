// The bench's shared air: instruments that advertise, connect, pair and serve
// their attribute table and line behaviour, and the protocol-neutral central
// that the Bluetooth front-ends stand on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <string>
#include <thread>
#include <vector>

#include "sim/air/air.h"
#include "sim/bench.h"

namespace air = sim::air;

namespace {

using namespace std::chrono_literals;

// Parse gives an optional that is taken here unchecked, so this is for literals known to be well
// formed: twelve hex digits, most significant byte first.
air::Address Addr(const char* text) { return *air::Address::Parse(text); }
air::Bytes B(std::string_view text) { return air::Bytes(text.begin(), text.end()); }
std::string S(const air::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
// The bench clock counts milliseconds that pass faster than real ones when scaled. Tests compare
// differences of ticks with configured times, so their limits hold at whatever scale is set. The
// time-outs given to Wait are real time instead.
std::uint32_t Tick() { return sim::bench().clock().Now(); }

// Sets one callback and leaves the others empty. Probe tests each extra callback before calling
// it, so a partly filled listener is fine there.
air::CentralListener OnReport(std::function<void(const air::ScanReport&)> report) {
  air::CentralListener listener;
  listener.report = std::move(report);
  return listener;
}
air::CentralListener OnDisconnected(std::function<void(const std::shared_ptr<air::Link>&, std::uint8_t)> down) {
  air::CentralListener listener;
  listener.disconnected = std::move(down);
  return listener;
}

// Probe takes this address unless told otherwise. Bonds and CCCD values are looked up by the
// central's address, so a test that needs a stranger must use another one, such as kOther.
const air::Address kCentral = Addr("0A0B0C0D0E0F");
const air::Address kOther = Addr("0A0B0C0D0E10");
const air::Address kQx = Addr("001122334455");
const air::Address kWendo = Addr("665544332211");

// A central whose listener records everything, with waits on what it saw.
class Probe {
 public:
  struct Report {
    air::ScanReport report;
    std::uint32_t tick;
  };
  // One notification or indication as it arrived: the opcode tells the two apart, and the tick is
  // taken in the callback, not when the test looks at it.
  struct Value {
    std::shared_ptr<air::Link> link;
    std::uint8_t opcode;
    std::uint16_t handle;
    std::string bytes;
    std::uint32_t tick;
  };
  struct Down {
    std::shared_ptr<air::Link> link;
    std::uint8_t reason;
    std::uint32_t tick;
  };

  // Each callback records first, under the mutex, and calls the extra listener afterwards with the
  // mutex free, so an extra callback may take locks or close the central. A test can therefore see
  // a recorded event before the extra callback has run. An extra value callback is not forwarded.
  // The central is created last, once everything its callbacks touch exists.
  explicit Probe(air::Address address = kCentral, air::CentralListener extra = {}) : extra_(std::move(extra)) {
    air::CentralListener listener;
    listener.report = [this](const air::ScanReport& r) {
      Record([&] { reports.push_back(Report{r, Tick()}); });
      if (extra_.report) extra_.report(r);
    };
    listener.connected = [this](const air::ConnectResult& r) {
      Record([&] { connects.push_back(r); });
      if (extra_.connected) extra_.connected(r);
    };
    listener.value = [this](const std::shared_ptr<air::Link>& link, std::uint8_t opcode, std::uint16_t handle,
                            const air::Bytes& value) {
      Record([&] { values.push_back(Value{link, opcode, handle, S(value), Tick()}); });
    };
    listener.disconnected = [this](const std::shared_ptr<air::Link>& link, std::uint8_t reason) {
      Record([&] { downs.push_back(Down{link, reason, Tick()}); });
      if (extra_.disconnected) extra_.disconnected(link, reason);
    };
    central = air::TheAir().NewCentral(address, std::move(listener));
  }
  // The callbacks hold a bare pointer to this probe, so the central has to be closed before the
  // members go. The shared pointer alone would not do: a test may still hold a copy of the
  // central.
  ~Probe() { central->Close(); }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // The predicate runs with the mutex held, so it may read the recorded vectors directly but must
  // not call ReportsFrom, ValueCount or Received, which lock the same non-recursive mutex. The
  // result is the predicate's last value, false after the time-out.
  bool Wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, timeout, pred);
  }

  std::size_t ReportsFrom(const air::Address& a, std::optional<std::uint8_t> type = std::nullopt) {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<std::size_t>(std::count_if(reports.begin(), reports.end(), [&](const Report& r) {
      return r.report.address == a && (!type || r.report.eventType == *type);
    }));
  }
  // Counts from the probe's creation, not from the call. To wait for new reports, pass the present
  // count plus the number wanted: with 12 seen, 17 waits for five more. The count is done in place
  // because ReportsFrom would lock the mutex again.
  bool WaitReports(const air::Address& a, std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, timeout, [&] {
      return std::count_if(reports.begin(), reports.end(), [&](const Report& r) { return r.report.address == a; }) >=
             static_cast<std::ptrdiff_t>(n);
    });
  }

  // Connects and waits for the link.
  std::shared_ptr<air::Link> Connect(const air::Address& target, air::ConnectParams params = {}) {
    // Results of earlier attempts stay in the vector, so the wait is for growth. After one failed
    // attempt before is 1, and only a second entry ends the wait.
    std::size_t before;
    {
      std::lock_guard<std::mutex> lock(mutex);
      before = connects.size();
    }
    EXPECT_EQ(central->Connect(target, params), air::hci::kSuccess);
    EXPECT_TRUE(Wait([&] { return connects.size() > before; })) << "no connection to " << target.Text();
    std::lock_guard<std::mutex> lock(mutex);
    // After a time-out the caller gets null instead of an older link. Tests assert the link before
    // using it, because the expectations in here do not stop them.
    if (connects.size() <= before) return nullptr;
    EXPECT_EQ(connects.back().status, air::hci::kSuccess);
    return connects.back().link;
  }

  std::size_t ValueCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return values.size();
  }
  // Like WaitReports, this counts from the start: after three values, waiting for the next one
  // means asking for 4.
  bool WaitValues(std::size_t n) {
    return Wait([&] { return values.size() >= n; });
  }
  // Joins the values in order of arrival, so a test can compare a whole reply without caring where
  // it was split.
  std::string Received() {
    std::lock_guard<std::mutex> lock(mutex);
    std::string all;
    for (const auto& v : values) all += v.bytes;
    return all;
  }

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Report> reports;
  std::vector<air::ConnectResult> connects;
  std::vector<Value> values;
  std::vector<Down> downs;
  std::shared_ptr<air::Central> central;

 private:
  // The function runs under the mutex and must not lock it again. The lock is released before
  // notifying, so a woken waiter does not run straight into it.
  template <typename Fn>
  void Record(Fn&& fn) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      fn();
    }
    cv.notify_all();
  }
  air::CentralListener extra_;
};

// Runs one request and waits for its completion (a result with error 0xFF
// when it never came).
template <typename Result, typename Start>
Result Await(Start&& start) {
  // Shared between the waiter and the completion callback. If the wait gives up after ten seconds,
  // a late completion still writes into a live slot and not into a stack frame that is gone.
  struct Slot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Result> result;
  };
  auto slot = std::make_shared<Slot>();
  // The returned status says whether the request was accepted; the completion brings its result.
  // The callback holds its own reference to the slot.
  const std::uint8_t status = start([slot](const Result& r) {
    {
      std::lock_guard<std::mutex> lock(slot->mutex);
      slot->result = r;
    }
    slot->cv.notify_all();
  });
  EXPECT_EQ(status, air::hci::kSuccess);
  std::unique_lock<std::mutex> lock(slot->mutex);
  // A refused request gets no completion, so a non-zero status skips the wait instead of spending
  // ten seconds on it.
  if (status != 0 || !slot->cv.wait_for(lock, 10s, [&] { return slot->result.has_value(); })) {
    Result failed;
    // The two result types carry their error in different fields, so the choice has to be made at
    // compile time. An AttResult gets 0xFF in error, a SecurityResult in hci.
    if constexpr (std::is_same_v<Result, air::AttResult>) failed.error = 0xFF;
    else failed.hci = 0xFF;
    return failed;
  }
  return *slot->result;
}

// The std::function parameter fixes the type of the completion, which lets tests pass lambdas with
// an auto parameter. The status returned by the lambda is the link call's own, checked in Await.
air::AttResult AwaitAtt(const std::function<std::uint8_t(air::AttCallback)>& start) {
  return Await<air::AttResult>(start);
}
air::SecurityResult AwaitSecurity(const std::function<std::uint8_t(air::SecurityCallback)>& start) {
  return Await<air::SecurityResult>(start);
}

// Writes the value least significant byte first: 0x0002 for indications goes out as 02 00, 0x0001
// for notifications as 01 00. Returns the ATT error, 0 when the write was taken, and so waits for
// the instrument's answer.
std::uint8_t Subscribe(const std::shared_ptr<air::Link>& link, std::uint16_t cccd, std::uint16_t value) {
  return AwaitAtt([&](air::AttCallback done) {
           return link->Write(cccd, {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)},
                              std::move(done));
         })
      .error;
}

// Handle 14 is the command characteristic's value in the default table. A write command has no
// response, so success here means no more than that the link accepted it. Tests use WaitCommands,
// a value, or a later request on the same link to know it was handled.
void Command(const std::shared_ptr<air::Link>& link, const std::string& text) {
  EXPECT_EQ(link->WriteCommand(14, B(text)), air::hci::kSuccess);
}

class AirFixture : public ::testing::Test {
 protected:
  // The reset comes first because it puts the clock back to real speed. For the same reason a test
  // that resets the bench between its cases sets the scale again each time.
  void SetUp() override {
    sim::bench().Reset();
    sim::bench().clock().SetScale(20);
  }
  // Runs after the test body's locals are gone, so the probes have closed their centrals by now.
  void TearDown() override { sim::bench().Reset(); }

  // The address argument replaces whatever address the configuration holds, so one configuration
  // can serve several instruments.
  static std::shared_ptr<air::Instrument> Add(const air::Address& address, air::InstrumentConfig config = {}) {
    config.address = address;
    return air::TheAir().Add(std::move(config));
  }
  static std::shared_ptr<air::Instrument> AddSecured(const air::Address& address) {
    air::InstrumentConfig config;
    config.name = "Wendo 2002";
    config.need = air::Need::Encryption;
    return Add(address, std::move(config));
  }
};

// These add nothing to the fixture; they give each group of tests its own suite name to filter by.
class AirVocabulary : public AirFixture {};
class AirScan : public AirFixture {};
class AirConnect : public AirFixture {};
class AirGatt : public AirFixture {};
class AirLine : public AirFixture {};
class AirSecurity : public AirFixture {};
class AirKnobs : public AirFixture {};
class AirCallbacks : public AirFixture {};
class AirReset : public AirFixture {};

// ---------------------------------------------------------------- vocabulary

TEST_F(AirVocabulary, UuidsAndAddressesInTheirWireOrder) {
  // The data service goes on the wire least significant byte first.
  EXPECT_EQ(air::kDataServiceUuid.Wire(),
            (air::Bytes{0x40, 0x28, 0x05, 0x30, 0xAE, 0x7D, 0x33, 0x4C, 0x0E, 0x6D, 0xAF, 0xCA, 0x00, 0x50, 0xB2, 0xC1}));
  EXPECT_EQ(air::kDataServiceUuid.Text(), "C1B25000CAAF6D0E4C337DAE30052840");
  EXPECT_EQ(air::kCommandCharUuid.Text(), "C1B25012CAAF6D0E4C337DAE30052840");
  EXPECT_EQ(air::Uuid::Parse("C1B25013CAAF6D0E4C337DAE30052840"), air::kNotifyCharUuid);
  EXPECT_EQ(air::kCccdUuid.Wire(), (air::Bytes{0x02, 0x29}));
  EXPECT_EQ(air::kCccdUuid.Text(), "2902");
  // A 16-bit UUID is its 128-bit form on the base UUID.
  EXPECT_EQ(air::Uuid::Parse("0000290200001000800000805F9B34FB"), air::kCccdUuid);
  // A round trip through the wire form, which is the reverse of the text: the text begins with C1
  // and the wire form ends with it.
  const air::Bytes wire = air::kIndicateCharUuid.Wire();
  EXPECT_EQ(air::Uuid::FromWire(wire.data(), wire.size()), air::kIndicateCharUuid);
  EXPECT_FALSE(air::Uuid::Parse("290"));
  EXPECT_FALSE(air::Uuid::FromWire(wire.data(), 3));

  EXPECT_EQ(kQx.Text(), "001122334455");
  EXPECT_EQ(kQx.Lsb(), (std::array<std::uint8_t, 6>{0x55, 0x44, 0x33, 0x22, 0x11, 0x00}));
  EXPECT_FALSE(air::Address::Parse("00112233445"));
  EXPECT_FALSE(air::Address::Parse("0011223344GG"));
  EXPECT_NE(*air::Address::Parse("001122334455", 1), kQx);  // another address type
}

TEST_F(AirVocabulary, TablesOutOfOrderAreRefused) {
  // Each table is built inside a lambda, so the exception comes up within EXPECT_THROW and not
  // while this list is filled. A characteristic is given by its value handle and its declaration
  // takes the handle before it. That is why value handle 2 fails in a service starting at 1: the
  // declaration would land on the service's own handle.
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"characteristic before a service", [] { air::GattTable().Characteristic(3, air::kDeviceNameUuid, 2); }},
      {"descriptor right after a service",
       [] { air::GattTable().Service(1, 5, air::kGenericAccessUuid).Descriptor(2, air::kCccdUuid); }},
      {"declaration on the service's handle",
       [] { air::GattTable().Service(1, 5, air::kGenericAccessUuid).Characteristic(2, air::kDeviceNameUuid, 2); }},
      {"characteristic past the service's end",
       [] { air::GattTable().Service(1, 5, air::kGenericAccessUuid).Characteristic(7, air::kDeviceNameUuid, 2); }},
      {"overlapping services",
       [] { air::GattTable().Service(1, 9, air::kGenericAccessUuid).Service(5, 12, air::kDataServiceUuid); }},
  };
  for (const auto& [name, build] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(build(), std::invalid_argument);
  }
}

// ---------------------------------------------------------------- scanning

TEST_F(AirScan, SeesAdvertisersAtTheirIntervalAndStops) {
  // Half the fixture's speed: an interval of 100 ticks lasts 10 real milliseconds instead of 5, so
  // a late thread wake-up weighs less against the ten percent tolerance below.
  sim::bench().clock().SetScale(10);
  auto fast = Add(kQx);
  air::InstrumentConfig slow;
  slow.intervalMs = 250;
  slow.rssi = -72;
  Add(kWendo, slow);
  Probe probe;
  // A second central that keeps scanning. Its reports prove later that advertising went on while
  // the first probe heard nothing.
  Probe witness(kOther);
  ASSERT_EQ(probe.central->StartScan(false), 0);
  ASSERT_EQ(witness.central->StartScan(false), 0);
  ASSERT_TRUE(probe.WaitReports(kQx, 20));
  ASSERT_TRUE(probe.WaitReports(kWendo, 8));
  probe.central->StopScan();
  // Taken after StopScan returned, yet a report may still be in delivery, which is why the
  // comparison at the end allows one more.
  const std::size_t atStop = probe.ReportsFrom(kQx) + probe.ReportsFrom(kWendo);

  for (const auto& [address, interval, rssi] :
       {std::tuple{kQx, 100u, std::int8_t{-60}}, std::tuple{kWendo, 250u, std::int8_t{-72}}}) {
    SCOPED_TRACE(address.Text());
    // Collects one instrument's ticks in order of arrival. The lock is needed even after the stop,
    // as that last report may still be recorded.
    std::vector<std::uint32_t> ticks;
    {
      std::lock_guard<std::mutex> lock(probe.mutex);
      for (const auto& r : probe.reports) {
        if (r.report.address != address) continue;
        EXPECT_EQ(r.report.eventType, air::hci::kAdvInd);  // passive: no scan responses
        EXPECT_EQ(r.report.rssi, rssi);
        ticks.push_back(r.tick);
      }
    }
    std::vector<std::uint32_t> gaps;
    for (std::size_t i = 1; i < ticks.size(); ++i) gaps.push_back(ticks[i] - ticks[i - 1]);
    // The median ignores single late or early reports that would spoil an average or a maximum.
    // The waits above guarantee at least 8 reports and so at least 7 gaps; nth_element puts the
    // middle one in place without a full sort.
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    const std::uint32_t median = gaps[gaps.size() / 2];
    // With the whole-number division the limits are 90 to 110 ticks for the fast instrument and
    // 225 to 275 for the slow one.
    EXPECT_GE(median, interval * 9 / 10);
    EXPECT_LE(median, interval * 11 / 10);
    // No bursts: never more reports than the time they span allows.
    EXPECT_LE(ticks.size(), (ticks.back() - ticks.front()) / interval + 2);
  }
  {
    // Either instrument may have been heard first, so the expected data is looked up by the
    // report's own address.
    std::lock_guard<std::mutex> lock(probe.mutex);
    const air::ScanReport& first = probe.reports.front().report;
    EXPECT_EQ(first.data, air::TheAir().Find(first.address)->AdvData());
  }

  // The witness goes on seeing the instrument; the stopped scan does not
  // (one report may have been on its way as the scan stopped).
  const std::size_t witnessed = witness.ReportsFrom(kQx);
  ASSERT_TRUE(witness.WaitReports(kQx, witnessed + 5));
  EXPECT_LE(probe.ReportsFrom(kQx) + probe.ReportsFrom(kWendo), atStop + 1);
  EXPECT_FALSE(probe.central->Scanning());
  (void)fast;
}

TEST_F(AirScan, ScanResponsesOnlyWhenActiveAndScannable) {
  struct Case {
    const char* name;
    bool connectable;
    // An empty value is not the same as nullopt: it means there is no scan response, and together
    // with connectable false it makes the instrument non-scannable too.
    std::optional<air::Bytes> scanResponse;  // nullopt: the built one
    bool active;
    std::vector<std::uint8_t> event;         // the reports one advertising event gives
  };
  const std::vector<Case> cases = {
      {"connectable, passive", true, std::nullopt, false, {air::hci::kAdvInd}},
      {"connectable, active", true, std::nullopt, true, {air::hci::kAdvInd, air::hci::kScanRsp}},
      {"scannable only, active", false, std::nullopt, true, {air::hci::kAdvScanInd, air::hci::kScanRsp}},
      {"neither, active", false, air::Bytes{}, true, {air::hci::kAdvNonconnInd}},
      {"neither, passive", false, air::Bytes{}, false, {air::hci::kAdvNonconnInd}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case puts its instrument on the same address, so the air has to be emptied first.
    sim::bench().Reset();
    sim::bench().clock().SetScale(20);
    air::InstrumentConfig config;
    config.connectable = c.connectable;
    config.scanResponse = c.scanResponse;
    auto instrument = Add(kQx, config);
    Probe probe;
    probe.central->StartScan(c.active);
    // Three whole advertising events: three reports for a case with one report per event, six for
    // a case with a scan response.
    ASSERT_TRUE(probe.WaitReports(kQx, 3 * c.event.size()));
    probe.central->StopScan();
    std::lock_guard<std::mutex> lock(probe.mutex);
    // The modulo checks the order as well as the kinds. With two reports per event the even ones
    // must be the advertisement and the odd ones its scan response, with nothing in between.
    for (std::size_t i = 0; i < 3 * c.event.size(); ++i) {
      const air::ScanReport& r = probe.reports[i].report;
      ASSERT_EQ(r.eventType, c.event[i % c.event.size()]) << "report " << i;
      EXPECT_EQ(r.data, r.eventType == air::hci::kScanRsp ? instrument->ScanResponse() : instrument->AdvData());
    }
  }
}

TEST_F(AirScan, AdvertisingDataFollowsNameNeedAndBonds) {
  const air::Bytes qx = {0x02, 0x01, 0x06, 0x0C, 0x09, 'Q', 'X', '-', 'Z', 'U', '7', ' ', '1', '0', '0', '1',
                         0x07, 0x16, 0x00, 0x50, 0x10, 0x27, 0x00, 0x00};
  auto plain = Add(kQx);
  EXPECT_EQ(plain->AdvData(), qx);
  EXPECT_EQ(plain->ScanResponse(), (air::Bytes{0x03, 0x16, 0x0A, 0x18}));

  auto secured = AddSecured(kWendo);
  EXPECT_EQ(secured->Flags(), 0x05);
  EXPECT_EQ(secured->AdvData()[2], 0x05);
  // The flags follow the bonds: 0x05 while a secured instrument has none, 0x04 once it holds one,
  // and back when they are forgotten. SetFlags then overrides what would follow from the bonds.
  secured->AddBond(kCentral);
  EXPECT_EQ(secured->AdvData()[2], 0x04);
  secured->ForgetBonds();
  EXPECT_EQ(secured->AdvData()[2], 0x05);
  secured->SetFlags(0x06);
  EXPECT_EQ(secured->AdvData()[2], 0x06);

  // A name too long for 31 bytes is shortened to what fits.
  plain->SetName("QX-ZU7 0123456789ABCDEFGHIJ");
  // The name gets what the other elements leave: 31 bytes less 3 for the flags and 8 for the
  // service data is 20. Its length and type bytes take two of these, which leaves 18 characters.
  const air::Bytes shortened = plain->AdvData();
  ASSERT_EQ(shortened.size(), 31u);
  EXPECT_EQ(shortened[3], 19);    // type and 18 bytes of the name
  EXPECT_EQ(shortened[4], 0x08);  // shortened local name
  // The name starts at offset 5, after three bytes of flags and the element's length and type, and
  // ends before 5 + 18 = 23.
  EXPECT_EQ(std::string(shortened.begin() + 5, shortened.begin() + 23), "QX-ZU7 0123456789A");

  air::InstrumentConfig bare;
  // Without a service value its element is left out altogether, so the data ends with the name.
  bare.serviceValue = std::nullopt;
  bare.name = "QX";
  EXPECT_EQ(Add(Addr("0000000000AA"), bare)->AdvData(), (air::Bytes{0x02, 0x01, 0x06, 0x03, 0x09, 'Q', 'X'}));
  plain->SetAdvData(air::Bytes{0x02, 0x01, 0x04});
  EXPECT_EQ(plain->AdvData(), (air::Bytes{0x02, 0x01, 0x04}));

  // A scanner sees the change from the next advertising event on.
  plain->SetAdvData(std::nullopt);
  plain->SetName("QX-NEW 7");
  Probe probe;
  probe.central->StartScan(false);
  ASSERT_TRUE(probe.WaitReports(kQx, 1));
  std::lock_guard<std::mutex> lock(probe.mutex);
  // Other instruments advertise in this test too, so the first report from kQx has to be searched
  // for. The wait above guarantees there is one, and the lock keeps the vector from growing while
  // the reference into it is in use.
  const air::Bytes& seen = std::find_if(probe.reports.begin(), probe.reports.end(), [](const auto& r) {
                             return r.report.address == kQx;
                           })->report.data;
  EXPECT_EQ(std::string(seen.begin() + 5, seen.begin() + 13), "QX-NEW 7");
}

// ---------------------------------------------------------------- connecting

TEST_F(AirConnect, ConnectsToAConnectableInstrumentInRangeOnly) {
  auto instrument = Add(kQx);
  Probe probe;
  Probe scanner(kOther);
  auto link = probe.Connect(kQx);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->Peer(), kQx);
  EXPECT_TRUE(link->Up());
  EXPECT_EQ(instrument->LinkCount(), 1u);
  EXPECT_EQ(probe.central->Links().size(), 1u);
  // A second connection to a peer already linked is refused at once through the return value; no
  // connected callback follows.
  EXPECT_EQ(probe.central->Connect(kQx), air::hci::kConnectionAlreadyExists);
  // Its one link taken, it stops advertising.
  auto witness = Add(kWendo);
  // To show that something does not happen, the test waits for five reports of another instrument.
  // By then the linked one, with the same interval, would have been heard as well.
  scanner.central->StartScan(false);
  ASSERT_TRUE(scanner.WaitReports(kWendo, 5));
  EXPECT_EQ(scanner.ReportsFrom(kQx), 0u);

  // Neither a non-connectable nor a vanished instrument takes the attempt;
  // it waits until cancelled, or until the instrument is back.
  const air::Address kNoConnect = Addr("0000000000A1");
  const air::Address kGone = Addr("0000000000A2");
  air::InstrumentConfig advertiser;
  advertiser.connectable = false;
  Add(kNoConnect, advertiser);
  auto gone = Add(kGone);
  gone->Vanish();
  // Three reasons for an attempt to stay open: the instrument takes no connections, it is out of
  // range, or nobody has that address at all. The central cannot tell them apart, so all three
  // must behave alike.
  for (const air::Address& target : {kNoConnect, kGone, Addr("0000000000A3")}) {
    SCOPED_TRACE(target.Text());
    Probe other(kOther);
    ASSERT_EQ(other.central->Connect(target), 0);
    EXPECT_EQ(other.central->Connect(kWendo), air::hci::kCommandDisallowed);  // one attempt at a time
    const std::size_t seen = scanner.ReportsFrom(kWendo);
    ASSERT_TRUE(scanner.WaitReports(kWendo, seen + 5));  // several advertising events pass
    EXPECT_TRUE(other.connects.empty());
    // Cancelling ends the attempt through the connected callback, with kUnknownConnection, the
    // address that was tried and no link. Once that has come there is nothing left to cancel, and
    // another cancel is refused.
    ASSERT_EQ(other.central->CancelConnect(), 0);
    ASSERT_TRUE(other.Wait([&] { return !other.connects.empty(); }));
    EXPECT_EQ(other.connects[0].status, air::hci::kUnknownConnection);
    EXPECT_EQ(other.connects[0].address, target);
    EXPECT_FALSE(other.connects[0].link);
    EXPECT_EQ(other.central->CancelConnect(), air::hci::kCommandDisallowed);
  }
  {
    Probe other(kOther);
    // The attempt is already waiting when the instrument comes back, so it is the return to range
    // that completes it and no second Connect is needed.
    ASSERT_EQ(other.central->Connect(kGone), 0);
    gone->Appear();
    ASSERT_TRUE(other.Wait([&] { return !other.connects.empty(); }));
    EXPECT_EQ(other.connects[0].status, air::hci::kSuccess);
  }
  // The address type is part of the address.
  {
    Probe other(kOther);
    // These are the address digits of kWendo, which is advertising and has a free link, but with
    // type 1. If the type were ignored, this attempt would connect.
    ASSERT_EQ(other.central->Connect(*air::Address::Parse("665544332211", 1)), 0);
    const std::size_t seen = scanner.ReportsFrom(kWendo);
    ASSERT_TRUE(scanner.WaitReports(kWendo, seen + 5));
    EXPECT_TRUE(other.connects.empty());
  }
  (void)witness;
}

TEST_F(AirConnect, FailedConnectionsAndDisconnectionReasons) {
  auto instrument = Add(kQx);
  Probe probe;
  // The failure applies to the next connection only. Connect itself still returns 0, and the error
  // arrives in the connected callback with no link.
  instrument->FailConnections(air::hci::kFailedToEstablish);
  ASSERT_EQ(probe.central->Connect(kQx), 0);
  ASSERT_TRUE(probe.Wait([&] { return !probe.connects.empty(); }));
  EXPECT_EQ(probe.connects[0].status, air::hci::kFailedToEstablish);
  EXPECT_FALSE(probe.connects[0].link);
  EXPECT_EQ(instrument->LinkCount(), 0u);

  // The next attempt goes through; the central's own disconnection: the
  // instrument sees the reason given, the central 0x16.
  auto link = probe.Connect(kQx);
  ASSERT_TRUE(link);
  // The link counts as down as soon as Disconnect returns, while the disconnected callback comes
  // later, so the test still has to wait for it.
  ASSERT_EQ(link->Disconnect(air::hci::kRemoteUserTerminated), 0);
  EXPECT_FALSE(link->Up());
  ASSERT_TRUE(probe.Wait([&] { return !probe.downs.empty(); }));
  EXPECT_EQ(probe.downs[0].reason, air::hci::kLocalHostTerminated);
  EXPECT_EQ(probe.downs[0].link, link);
  // The two ends report different codes for the same event: the instrument logs the 0x13 passed to
  // Disconnect, and the central hears kLocalHostTerminated, which is 0x16.
  EXPECT_EQ(instrument->Log().back(), "link down 0A0B0C0D0E0F 0x13");
  EXPECT_EQ(instrument->LinkCount(), 0u);
  EXPECT_TRUE(probe.central->Links().empty());

  // A link that is down takes nothing.
  EXPECT_EQ(link->Disconnect(), air::hci::kUnknownConnection);
  // A refused request must not call its completion as well, or callers would handle one failure
  // twice. The callback fails the test if it is ever run.
  EXPECT_EQ(link->Read(3, [](const air::AttResult&) { ADD_FAILURE() << "completion of a refused request"; }),
            air::hci::kUnknownConnection);
  EXPECT_EQ(link->WriteCommand(14, B("?\r")), air::hci::kUnknownConnection);
  EXPECT_EQ(link->Encrypt([](const air::SecurityResult&) {}), air::hci::kUnknownConnection);
  // And the instrument advertises again: a new link comes up.
  EXPECT_TRUE(probe.Connect(kQx));
}

// ---------------------------------------------------------------- attribute table

TEST_F(AirGatt, DiscoversTheDefaultTableInRanges) {
  Add(kQx);
  Probe probe;
  auto link = probe.Connect(kQx);
  ASSERT_TRUE(link);

  // The procedure repeats its request from the handle after the last group found. The services end
  // at 8 - 1 = 7 and at 20, so the last request starts at 21 and gets kAttributeNotFound. The
  // groups found before stay in the result.
  const auto services = AwaitAtt([&](auto done) { return link->ReadByGroupType(1, 0xFFFF, air::kPrimaryServiceUuid, done); });
  EXPECT_EQ(services.error, air::att::kAttributeNotFound);  // the normal end: nothing after 20
  ASSERT_EQ(services.groups.size(), 2u);
  EXPECT_EQ(services.groups[0].start, 1);
  EXPECT_EQ(services.groups[0].end, 7);
  EXPECT_EQ(services.groups[0].uuid, air::kGenericAccessUuid);
  EXPECT_EQ(services.groups[1].start, 8);
  EXPECT_EQ(services.groups[1].end, 20);
  EXPECT_EQ(services.groups[1].uuid, air::kDataServiceUuid);

  // Handle -> type, as each range holds them.
  struct Range {
    // The expected outcome of one FindInformation. An error does not mean that infos is empty: the
    // procedure keeps what it found before the error ended it.
    std::uint16_t start, end;
    std::vector<std::pair<std::uint16_t, air::Uuid>> infos;
    std::uint8_t error;
  };
  const air::Uuid decl = air::kCharacteristicUuid;
  // Error 0 comes only when the last attribute found sits on the range's end handle, as in 10..12.
  // In 8..20 the last one is at 17, so the search goes on from 18 and ends with
  // kAttributeNotFound. A range whose start lies after its end, 12..11, is refused as an invalid
  // handle.
  const std::vector<Range> ranges = {
      {1, 7, {{1, air::kPrimaryServiceUuid}, {2, decl}, {3, air::kDeviceNameUuid}}, air::att::kAttributeNotFound},
      {8, 20,
       {{8, air::kPrimaryServiceUuid}, {10, decl}, {11, air::kIndicateCharUuid}, {12, air::kCccdUuid},
        {13, decl}, {14, air::kCommandCharUuid}, {15, decl}, {16, air::kNotifyCharUuid}, {17, air::kCccdUuid}},
       air::att::kAttributeNotFound},
      {10, 12, {{10, decl}, {11, air::kIndicateCharUuid}, {12, air::kCccdUuid}}, 0},  // covered
      {16, 17, {{16, air::kNotifyCharUuid}, {17, air::kCccdUuid}}, 0},
      {18, 20, {}, air::att::kAttributeNotFound},  // empty
      {21, 0xFFFF, {}, air::att::kAttributeNotFound},
      {12, 11, {}, air::att::kInvalidHandle},
  };
  for (const Range& r : ranges) {
    SCOPED_TRACE(std::to_string(r.start) + ".." + std::to_string(r.end));
    const auto found = AwaitAtt([&](auto done) { return link->FindInformation(r.start, r.end, done); });
    EXPECT_EQ(found.error, r.error);
    ASSERT_EQ(found.infos.size(), r.infos.size());
    for (std::size_t i = 0; i < r.infos.size(); ++i) {
      EXPECT_EQ(found.infos[i].handle, r.infos[i].first);
      EXPECT_EQ(found.infos[i].uuid, r.infos[i].second) << found.infos[i].uuid.Text();
    }
  }
  EXPECT_TRUE(AwaitAtt([&](auto done) { return link->ReadByGroupType(21, 0xFFFF, air::kPrimaryServiceUuid, done); })
                  .groups.empty());

  // The declarations by type: properties, value handle, UUID.
  const auto declarations = AwaitAtt([&](auto done) { return link->ReadByType(8, 20, decl, done); });
  EXPECT_EQ(declarations.error, air::att::kAttributeNotFound);
  // Each row holds the declaration's handle, the properties, the value handle and the UUID. The
  // value handle is the declaration's plus one.
  const std::vector<std::tuple<std::uint16_t, std::uint8_t, std::uint16_t, air::Uuid>> expected = {
      {10, air::prop::kIndicate, 11, air::kIndicateCharUuid},
      {13, air::prop::kWriteNoResponse, 14, air::kCommandCharUuid},
      {15, air::prop::kNotify, 16, air::kNotifyCharUuid}};
  ASSERT_EQ(declarations.values.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& [handle, props, valueHandle, uuid] = expected[i];
    const air::Bytes& v = declarations.values[i].value;
    EXPECT_EQ(declarations.values[i].handle, handle);
    // A declaration's value is one byte of properties, two of value handle and a 16-byte UUID,
    // which makes 19.
    ASSERT_EQ(v.size(), 19u);
    EXPECT_EQ(v[0], props);
    // The handle is least significant byte first: bytes 0B 00 give 11. The shift binds tighter
    // than the bitwise or, so no brackets are needed.
    EXPECT_EQ(v[1] | v[2] << 8, valueHandle);
    EXPECT_EQ(air::Uuid::FromWire(v.data() + 3, 16), uuid);
  }
  const auto cccds = AwaitAtt([&](auto done) { return link->ReadByType(1, 0xFFFF, air::kCccdUuid, done); });
  ASSERT_EQ(cccds.values.size(), 2u);
  EXPECT_EQ(cccds.values[0].handle, 12);
  EXPECT_EQ(cccds.values[1].handle, 17);
  EXPECT_EQ(cccds.values[1].value, (air::Bytes{0, 0}));
}

TEST_F(AirGatt, ReadsAndWritesWithinTheMtu) {
  auto instrument = Add(kQx);
  Probe probe;
  auto link = probe.Connect(kQx);
  ASSERT_TRUE(link);
  // Both helpers wait for the answer. A plain read returns at most one response's worth, while a
  // long read goes on with blob reads until the value ends.
  const auto read = [&](std::uint16_t handle) { return AwaitAtt([&](auto done) { return link->Read(handle, done); }); };
  const auto readLong = [&](std::uint16_t handle) {
    return AwaitAtt([&](auto done) { return link->ReadLong(handle, done); });
  };
  EXPECT_EQ(S(read(3).value), "QX-ZU7 1001");

  // One read gives 22 bytes; the long read the whole value, also one that
  // ends exactly on a read's size.
  const std::string forty = "QX-ZU7 0123456789ABCDEFGHIJKLMNOPQRSTUVW";
  // The lengths are 40, 22 and 44 - 22 + 1 = 23. A value of exactly 22 bytes fills the first read,
  // so the reader cannot yet know that it has ended, and one of 23 leaves a single byte for the
  // second read.
  for (const std::string& name : {forty, forty.substr(0, 22), forty.substr(0, 44 - 22 + 1)}) {
    SCOPED_TRACE(name.size());
    instrument->SetName(name);
    EXPECT_EQ(S(read(3).value), name.substr(0, 22));
    const auto whole = readLong(3);
    EXPECT_EQ(whole.error, 0);
    EXPECT_EQ(S(whole.value), name);
  }

  struct Refused {
    const char* name;
    std::function<std::uint8_t(air::AttCallback)> start;
    std::uint8_t error;
  };
  // Handle 9 lies inside the data service's range but holds no attribute. Value 11 can only be
  // indicated, value 16 only notified. A CCCD takes exactly two bytes, and it is the length that
  // is refused here, not the access.
  const std::vector<Refused> refused = {
      {"read of no attribute", [&](auto done) { return link->Read(9, done); }, air::att::kInvalidHandle},
      {"read of handle 0", [&](auto done) { return link->Read(0, done); }, air::att::kInvalidHandle},
      {"read of a value without Read", [&](auto done) { return link->Read(11, done); }, air::att::kReadNotPermitted},
      {"write of a declaration", [&](auto done) { return link->Write(10, {1}, done); }, air::att::kWriteNotPermitted},
      {"write of a value without a write property", [&](auto done) { return link->Write(16, {1}, done); },
       air::att::kWriteNotPermitted},
      {"CCCD of one byte", [&](auto done) { return link->Write(12, {1}, done); },
       air::att::kInvalidAttributeValueLength},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(AwaitAtt(r.start).error, r.error);
  }
  // A refused CCCD write must leave the old value in place.
  EXPECT_EQ(instrument->Cccd(kCentral, 12), 0);

  // Longer than a PDU carries: refused at once, with no completion.
  const air::Bytes twentyOne(21, 'x');
  // With the MTU of 23 and three bytes of opcode and handle, 20 bytes of value are the most that
  // fit. The length is checked before anything is sent, so 21 is an HCI status and not an ATT
  // error.
  EXPECT_EQ(link->Write(14, twentyOne, [](const air::AttResult&) { ADD_FAILURE(); }), air::hci::kInvalidParameters);
  EXPECT_EQ(link->WriteCommand(14, twentyOne), air::hci::kInvalidParameters);
  EXPECT_EQ(link->WriteCommand(14, air::Bytes(20, 'x')), 0);

  // Either write kind goes to a characteristic with either write property.
  EXPECT_EQ(AwaitAtt([&](auto done) { return link->Write(14, B("a"), done); }).error, 0);
  EXPECT_EQ(AwaitAtt([&](auto done) { return link->Write(3, B("QX-ZU7 1002"), done); }).error, 0);
  EXPECT_EQ(instrument->Name(), "QX-ZU7 1002");
}

// ---------------------------------------------------------------- line behaviour

TEST_F(AirLine, ACommandInPiecesGivesOneReplyOnTheSwitchedOnCharacteristic) {
  // The opcode and handle name the characteristic the replies must arrive on. Opcode 0 stands for
  // cases where the commands are taken but their replies have nowhere to go.
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> subscriptions;  // CCCD, value
    std::uint8_t opcode;   // 0: no value at all
    std::uint16_t handle;
  };
  const std::vector<Case> cases = {
      {"indications on 5010", {{12, 0x0002}}, air::att::kIndication, 11},
      {"notifications on 5013", {{17, 0x0001}}, air::att::kNotification, 16},
      {"both: 5010 first", {{17, 0x0001}, {12, 0x0002}}, air::att::kIndication, 11},
      {"notify asked of an indicate-only characteristic", {{12, 0x0001}}, 0, 0},
      {"none", {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::bench().Reset();
    sim::bench().clock().SetScale(20);
    air::InstrumentConfig config;
    // Two different readings, of which the single "?" must use up just the first. If the pieces
    // counted as two commands, 2.5 would appear as well.
    config.readings = sim::ReadingSequence({"1.5", "2.5"});
    auto instrument = Add(kQx, config);
    instrument->SetReply("id?", "QX-ZU7\r");
    Probe probe;
    auto link = probe.Connect(kQx);
    ASSERT_TRUE(link);
    for (const auto& [cccd, value] : c.subscriptions) ASSERT_EQ(Subscribe(link, cccd, value), 0);
    // The command is complete only at the line end, so "?" alone gives nothing yet. The carriage
    // return and line feed together end one command: an empty extra one would break the count of 2
    // below.
    Command(link, "?");
    Command(link, "\r\n");
    Command(link, "ID?\r");  // upper case, as a host might write it
    ASSERT_TRUE(instrument->WaitCommands(2));
    const auto commands = instrument->Commands();
    ASSERT_EQ(commands.size(), 2u);
    // The commands are logged as they were written, "ID?" in capitals, although the reply was set
    // for "id?" and is found regardless of case.
    EXPECT_EQ(commands[0].text, "?");
    EXPECT_EQ(commands[1].text, "ID?");
    if (c.opcode == 0) {
      // Something that must come: the instrument's own push, switched on now.
      ASSERT_EQ(Subscribe(link, 17, 0x0001), 0);
      // Anything sent for the two commands would have arrived ahead of this push. Received being
      // just "done\r" therefore shows that the earlier replies were dropped and not held back
      // until the subscription.
      instrument->Push("done\r");
      ASSERT_TRUE(probe.WaitValues(1));
      EXPECT_EQ(probe.Received(), "done\r");
      // rfind from position 0 returning 0 is a test for a prefix; the rest of the log line is left
      // open.
      EXPECT_EQ(instrument->Log().back().rfind("reply lost, nothing switched on", 0), 0u);
      continue;
    }
    ASSERT_TRUE(probe.WaitValues(2));
    std::lock_guard<std::mutex> lock(probe.mutex);
    ASSERT_EQ(probe.values.size(), 2u);
    EXPECT_EQ(probe.values[0].bytes, "1.5\r");
    EXPECT_EQ(probe.values[1].bytes, "QX-ZU7\r");
    for (const auto& v : probe.values) {
      EXPECT_EQ(v.opcode, c.opcode);
      EXPECT_EQ(v.handle, c.handle);
      EXPECT_EQ(v.link, link);
    }
  }
}

TEST_F(AirLine, LongRepliesAndStreamsGoInValuesOfAtMostTwenty) {
  auto instrument = Add(kQx);
  const std::string reply = "0123456789012345678901234567890123456789ABCD\r";  // 45 bytes
  instrument->SetReply("info?", reply);
  Probe probe;
  auto link = probe.Connect(kQx);
  ASSERT_TRUE(link);
  ASSERT_EQ(Subscribe(link, 17, 0x0001), 0);
  Command(link, "info?\r");
  ASSERT_TRUE(probe.WaitValues(3));
  {
    std::lock_guard<std::mutex> lock(probe.mutex);
    // The count must be exactly 2 even with both characteristics switched on: a reply goes out on
    // one of them, not on each.
    ASSERT_EQ(probe.values.size(), 3u);
    EXPECT_EQ(probe.values[0].bytes.size(), 20u);
    EXPECT_EQ(probe.values[1].bytes.size(), 20u);
    EXPECT_EQ(probe.values[2].bytes.size(), 5u);
  }
  EXPECT_EQ(probe.Received(), reply);
  // The instrument's own record counts values sent, not replies: one reply of 45 bytes gives 20 +
  // 20 + 5.
  EXPECT_EQ(instrument->Sent().size(), 3u);

  // Streaming: the readings come without being asked, `count` of them.
  instrument->SetReadings(sim::ReadingSequence({"7.1", "7.2", "7.3", "7.4"}));
  // One reading every 50 ticks, three in all. The sequence holds four, so a 7.4 ahead of "end\r"
  // would show that the count did not stop the stream.
  instrument->StartStreaming(50, 3);
  ASSERT_TRUE(probe.WaitValues(6));
  instrument->Push("end\r");
  ASSERT_TRUE(probe.WaitValues(7));
  EXPECT_EQ(probe.Received(), reply + "7.1\r7.2\r7.3\rend\r");
}

TEST_F(AirLine, BtRstForgetsTheBondsAndDropsTheLink) {
  auto instrument = AddSecured(kWendo);
  Probe probe;
  auto link = probe.Connect(kWendo);
  ASSERT_TRUE(link);
  // Without an encrypted link this instrument would refuse both the CCCD write and the command, so
  // pairing has to come first.
  ASSERT_TRUE(AwaitSecurity([&](auto done) { return link->Pair(true, done); }).bonded);
  EXPECT_EQ(instrument->Flags(), 0x04);
  ASSERT_EQ(Subscribe(link, 12, 0x0002), 0);
  // This one command undoes the instrument's side of the pairing: the bond, the flag that follows
  // from it and the stored CCCD value. Then it ends the link, and the central hears that as the
  // remote user's doing.
  Command(link, "bt rst\r");
  ASSERT_TRUE(probe.Wait([&] { return !probe.downs.empty(); }));
  EXPECT_EQ(probe.downs[0].reason, air::hci::kRemoteUserTerminated);
  EXPECT_TRUE(instrument->Bonds().empty());
  EXPECT_EQ(instrument->Flags(), 0x05);
  EXPECT_EQ(instrument->Cccd(kCentral, 12), 0);
  // The central still holds its side; the instrument no longer does.
  EXPECT_TRUE(probe.central->HasBond(kWendo));
  link = probe.Connect(kWendo);
  ASSERT_TRUE(link);
  // The central offers its key but the instrument has none to match. The failed encryption leaves
  // the link up, so the read and the new pairing below can use it.
  EXPECT_EQ(AwaitSecurity([&](auto done) { return link->Encrypt(done); }).hci, air::hci::kPinOrKeyMissing);
  // The error depends on the instrument's own bonds: with none left it asks for authentication,
  // even though the central still holds its half.
  EXPECT_EQ(AwaitAtt([&](auto done) { return link->Read(12, done); }).error, air::att::kInsufficientAuthentication);
  // "btrst" is the same command (on a link that may write it).
  ASSERT_TRUE(AwaitSecurity([&](auto done) { return link->Pair(true, done); }).bonded);
  Command(link, "BTRST\r");
  ASSERT_TRUE(probe.Wait([&] { return probe.downs.size() == 2; }));
  EXPECT_EQ(probe.downs[1].reason, air::hci::kRemoteUserTerminated);
}

TEST_F(AirLine, AWrittenDeviceNameRenamesTheInstrument) {
  auto instrument = Add(kQx);
  Probe probe;
  auto link = probe.Connect(kQx);
  ASSERT_TRUE(link);
  ASSERT_EQ(link->WriteCommand(3, B("QX-ZU7 2002")), 0);
  // The write command brings no confirmation. The read goes out behind it on the same link, so its
  // answer proves that the write was handled.
  EXPECT_EQ(S(AwaitAtt([&](auto done) { return link->Read(3, done); }).value), "QX-ZU7 2002");
  EXPECT_EQ(instrument->Name(), "QX-ZU7 2002");
  const air::Bytes adv = instrument->AdvData();
  EXPECT_EQ(std::string(adv.begin() + 5, adv.begin() + 16), "QX-ZU7 2002");
  const auto writes = instrument->Writes();
  ASSERT_EQ(writes.size(), 1u);
  // The log tells both kinds of write apart through withResponse and keeps the address of the
  // central that wrote.
  EXPECT_EQ(writes[0].handle, 3);
  EXPECT_FALSE(writes[0].withResponse);
  EXPECT_EQ(writes[0].central, kCentral);
}

// ---------------------------------------------------------------- security

TEST_F(AirSecurity, TheDataServiceNeedsEncryptionAndABondEncryptsALaterLink) {
  auto instrument = AddSecured(kWendo);
  Probe probe;
  auto link = probe.Connect(kWendo);
  ASSERT_TRUE(link);
  // Discovery works on a plain link; the guarded values do not.
  EXPECT_EQ(AwaitAtt([&](auto done) { return link->FindInformation(8, 20, done); }).infos.size(), 9u);
  EXPECT_EQ(AwaitAtt([&](auto done) { return link->Read(3, done); }).error, 0);  // outside the data service
  EXPECT_EQ(AwaitAtt([&](auto done) { return link->Read(12, done); }).error, air::att::kInsufficientAuthentication);
  EXPECT_EQ(Subscribe(link, 12, 0x0002), air::att::kInsufficientAuthentication);
  // The search by type stops at the first CCCD it may not read, handle 12, and names that handle
  // in the error.
  const auto cccds = AwaitAtt([&](auto done) { return link->ReadByType(8, 20, air::kCccdUuid, done); });
  EXPECT_EQ(cccds.error, air::att::kInsufficientAuthentication);
  EXPECT_EQ(cccds.errorHandle, 12);
  Command(link, "?\r");
  // A write behind it shows the command went nowhere.
  EXPECT_EQ(AwaitAtt([&](auto done) { return link->Write(3, B("Wendo 2002"), done); }).error, 0);
  EXPECT_TRUE(instrument->Commands().empty());
  const auto writes = instrument->Writes();
  ASSERT_EQ(writes.size(), 3u);  // the CCCD, the command, the name
  EXPECT_EQ(writes[1].handle, 14);
  EXPECT_EQ(writes[1].error, air::att::kInsufficientAuthentication);

  // Pairing with a bond: both sides keep it, the Flags turn 04.
  const auto paired = AwaitSecurity([&](auto done) { return link->Pair(true, done); });
  EXPECT_EQ(paired.hci, 0);
  EXPECT_EQ(paired.sm, 0);
  EXPECT_TRUE(paired.bonded);
  EXPECT_TRUE(link->Encrypted());
  // Each side keeps its own record of the bond and either can lose it alone, so both are checked.
  EXPECT_EQ(instrument->Bonds(), std::vector<air::Address>{kCentral});
  EXPECT_TRUE(probe.central->HasBond(kWendo));
  EXPECT_EQ(instrument->Flags(), 0x04);
  ASSERT_EQ(Subscribe(link, 12, 0x0002), 0);
  Command(link, "?\r");
  ASSERT_TRUE(probe.WaitValues(1));

  // A later link starts plain: the bonded central hears Insufficient
  // Encryption, another one Insufficient Authentication.
  ASSERT_EQ(link->Disconnect(), 0);
  link = probe.Connect(kWendo);
  ASSERT_TRUE(link);
  EXPECT_FALSE(link->Encrypted());
  EXPECT_EQ(AwaitAtt([&](auto done) { return link->Read(12, done); }).error, air::att::kInsufficientEncryption);
  // The subscription outlasted the link, but nothing goes out in the clear.
  EXPECT_EQ(instrument->Cccd(kCentral, 12), 0x0002);
  instrument->Push("clear\r");
  // The answer to this read comes after whatever the push could have sent, so the count checked
  // next is final and not merely early.
  EXPECT_EQ(AwaitAtt([&](auto done) { return link->Read(3, done); }).error, 0);
  EXPECT_EQ(probe.ValueCount(), 1u);
  // Encrypt uses the key kept from the earlier pairing and does not pair again.
  const auto encrypted = AwaitSecurity([&](auto done) { return link->Encrypt(done); });
  EXPECT_EQ(encrypted.hci, 0);
  EXPECT_TRUE(encrypted.bonded);
  EXPECT_TRUE(link->Encrypted());
  Command(link, "?\r");  // no CCCD write on this link
  ASSERT_TRUE(probe.WaitValues(2));
  {
    std::lock_guard<std::mutex> lock(probe.mutex);
    EXPECT_EQ(probe.values[1].opcode, air::att::kIndication);
    EXPECT_EQ(probe.values[1].bytes, "12.345\r");
  }

  // The instrument takes one link at a time by default, so the first central has to leave before a
  // stranger can connect.
  ASSERT_EQ(link->Disconnect(), 0);
  Probe stranger(kOther);
  auto other = stranger.Connect(kWendo);
  ASSERT_TRUE(other);
  EXPECT_EQ(AwaitAtt([&](auto done) { return other->Read(12, done); }).error, air::att::kInsufficientAuthentication);
}

TEST_F(AirSecurity, PairingAndEncryptionThatFail) {
  struct Case {
    const char* name;
    air::Need need;
    // Runs before the link is made. It can leave a bond on one side alone, which pairing would not
    // do.
    std::function<void(air::Instrument&, air::Central&)> setup;
    bool pair;  // else encrypt
    std::uint8_t hci;
    std::uint8_t sm;
  };
  const auto none = [](air::Instrument&, air::Central&) {};
  // The two procedures fail in different fields. A failed pairing reports hci 0 and its reason in
  // sm; a failed encryption reports kPinOrKeyMissing in hci with sm 0. Encryption needs both
  // halves of the bond, so losing either one gives the same error.
  const std::vector<Case> cases = {
      {"refused pairing", air::Need::Encryption,
       [](air::Instrument& i, air::Central&) { i.RefusePairing(air::sm::kUnspecifiedReason); }, true, 0,
       air::sm::kUnspecifiedReason},
      {"an instrument with no need does not pair", air::Need::None, none, true, 0, air::sm::kPairingNotSupported},
      {"encryption with no bond", air::Need::Encryption, none, false, air::hci::kPinOrKeyMissing, 0},
      {"the instrument forgot its side", air::Need::Encryption,
       [](air::Instrument&, air::Central& c) { c.AddBond(kWendo); }, false, air::hci::kPinOrKeyMissing, 0},
      {"the central forgot its side", air::Need::Encryption,
       [](air::Instrument& i, air::Central&) { i.AddBond(kCentral); }, false, air::hci::kPinOrKeyMissing, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::bench().Reset();
    sim::bench().clock().SetScale(20);
    air::InstrumentConfig config;
    config.need = c.need;
    auto instrument = Add(kWendo, config);
    Probe probe;
    c.setup(*instrument, *probe.central);
    // Read after the setup, since a bond added there has already changed the flags. The check at
    // the end is that the failed attempt itself changes nothing.
    const auto flags = instrument->Flags();
    auto link = probe.Connect(kWendo);
    ASSERT_TRUE(link);
    const auto result = c.pair ? AwaitSecurity([&](auto done) { return link->Pair(true, done); })
                               : AwaitSecurity([&](auto done) { return link->Encrypt(done); });
    EXPECT_EQ(result.hci, c.hci);
    EXPECT_EQ(result.sm, c.sm);
    EXPECT_FALSE(result.bonded);
    EXPECT_FALSE(link->Encrypted());
    EXPECT_TRUE(link->Up());
    EXPECT_EQ(instrument->Flags(), flags);
  }
  // Pairing works again once the refusal is lifted, without a bond if not
  // asked for one.
  sim::bench().Reset();
  sim::bench().clock().SetScale(20);
  auto instrument = AddSecured(kWendo);
  instrument->RefusePairing(air::sm::kAuthenticationRequirements);
  instrument->RefusePairing(std::nullopt);
  Probe probe;
  auto link = probe.Connect(kWendo);
  ASSERT_TRUE(link);
  // Pairing without a bond encrypts this link but leaves no key on either side, so a later link
  // could not be encrypted from it.
  const auto paired = AwaitSecurity([&](auto done) { return link->Pair(false, done); });
  EXPECT_EQ(paired.sm, 0);
  EXPECT_FALSE(paired.bonded);
  EXPECT_TRUE(link->Encrypted());
  EXPECT_TRUE(instrument->Bonds().empty());
  EXPECT_FALSE(probe.central->HasBond(kWendo));
  EXPECT_EQ(Subscribe(link, 12, 0x0002), 0);
}

// ---------------------------------------------------------------- knobs

TEST_F(AirKnobs, DropAndVanishEndLinksWithTheirReasons) {
  for (const std::uint8_t reason : {air::hci::kConnectionTimeout, air::hci::kRemoteUserTerminated}) {
    SCOPED_TRACE(static_cast<int>(reason));
    sim::bench().Reset();
    sim::bench().clock().SetScale(20);
    auto instrument = Add(kQx);
    Probe probe;
    auto link = probe.Connect(kQx);
    ASSERT_TRUE(link);
    // The instrument ends the link here, so the central hears the very reason given, unlike after
    // its own Disconnect.
    instrument->Drop(reason);
    ASSERT_TRUE(probe.Wait([&] { return !probe.downs.empty(); }));
    EXPECT_EQ(probe.downs[0].reason, reason);
    EXPECT_FALSE(link->Up());
  }

  // Out of range: no more advertising, no answers, and the link times out.
  sim::bench().Reset();
  sim::bench().clock().SetScale(20);
  auto instrument = Add(kQx);
  auto witness = Add(kWendo);
  Probe probe;
  std::vector<std::string> order;
  std::mutex orderMutex;
  // The extra callback keeps a list of its own under its own mutex, so that link losses and
  // request completions can be compared in one order.
  Probe central(kOther, OnDisconnected([&](const std::shared_ptr<air::Link>&, std::uint8_t reason) {
                  std::lock_guard<std::mutex> lock(orderMutex);
                  order.push_back("down " + std::to_string(reason));
                }));
  auto link = central.Connect(kQx, air::ConnectParams{400});
  ASSERT_TRUE(link);
  probe.central->StartScan(false);
  instrument->Drop(air::hci::kConnectionTimeout);  // free to advertise: the scanner sees it
  ASSERT_TRUE(probe.WaitReports(kQx, 1));
  link = central.Connect(kQx, air::ConnectParams{400});
  ASSERT_TRUE(link);
  // Taken before Vanish, so that the time measured cannot come out shorter than the 400 ticks of
  // the link's time-out.
  const std::uint32_t vanished = Tick();
  instrument->Vanish();
  EXPECT_FALSE(instrument->InRange());
  // The link does not know yet that its peer is gone, so the read is accepted. It is ended by the
  // loss of the link: disconnected carries reason 8 and error stays 0, as no ATT answer came.
  ASSERT_EQ(link->Read(3, [&](const air::AttResult& r) {
    {
      std::lock_guard<std::mutex> lock(orderMutex);
      order.push_back("read " + std::to_string(r.disconnected) + " error " + std::to_string(r.error));
    }
    central.cv.notify_all();
  }), 0);
  // The first entry comes from the Drop above, the second from the time-out.
  ASSERT_TRUE(central.Wait([&] { return central.downs.size() == 2; }));
  EXPECT_EQ(central.downs[1].reason, air::hci::kConnectionTimeout);
  EXPECT_GE(central.downs[1].tick - vanished, 400u);
  // Probe records a link loss before it calls the extra callback, and the read completes after
  // that, so two recorded losses do not yet mean three lines in order. The predicate locks
  // orderMutex with the probe's mutex held; the callbacks must not take the two the other way
  // round.
  ASSERT_TRUE(central.Wait([&] {
    std::lock_guard<std::mutex> lock(orderMutex);
    return order.size() == 3;
  }));
  {
    std::lock_guard<std::mutex> lock(orderMutex);
    EXPECT_EQ(order, (std::vector<std::string>{"down 8", "down 8", "read 8 error 0"}));
  }
  // The count is compared after five more reports from the witness, so silence here means that the
  // instrument is gone and not that too little time has passed.
  const std::size_t before = probe.ReportsFrom(kQx);
  ASSERT_TRUE(probe.WaitReports(kWendo, probe.ReportsFrom(kWendo) + 5));
  EXPECT_EQ(probe.ReportsFrom(kQx), before);
  instrument->Appear();
  ASSERT_TRUE(probe.WaitReports(kQx, before + 1));
  EXPECT_TRUE(central.Connect(kQx));
  (void)witness;
}

TEST_F(AirKnobs, SilentAndLateAnswers) {
  auto instrument = Add(kQx);
  Probe probe;
  auto link = probe.Connect(kQx);
  ASSERT_TRUE(link);
  ASSERT_EQ(Subscribe(link, 12, 0x0002), 0);

  // Silent: the command is taken, nothing comes back; the next one after the
  // silence gives the only value.
  instrument->SetSilent(true);
  Command(link, "?\r");
  ASSERT_TRUE(instrument->WaitCommands(1));
  instrument->SetSilent(false);
  Command(link, "id?\r");
  // WaitCommands counts from the start. Waiting for the second command before the reply is set
  // makes sure that it is handled while "id?" still has no answer, so one value remains to come.
  ASSERT_TRUE(instrument->WaitCommands(2));
  instrument->SetReply("id?", "QX\r");
  Command(link, "id?\r");
  ASSERT_TRUE(probe.WaitValues(1));
  ASSERT_TRUE(instrument->WaitCommands(3));
  EXPECT_EQ(probe.Received(), "QX\r");

  // Late replies and late answers, on the bench clock.
  instrument->SetReplyDelay(600);
  Command(link, "?\r");
  ASSERT_TRUE(instrument->WaitCommands(4));
  // The delay is measured from the tick at which the instrument took the command, so the time the
  // command needed to get there does not count towards the 600.
  const std::uint32_t asked = instrument->Commands().back().tick;
  ASSERT_TRUE(probe.WaitValues(2));
  {
    std::lock_guard<std::mutex> lock(probe.mutex);
    EXPECT_GE(probe.values[1].tick - asked, 600u);
  }

  // This delay holds back the answers to requests, and those to pairing too, as the second
  // measurement shows. It is separate from the delay of the line replies.
  instrument->SetAttDelay(500);
  const std::uint32_t start = Tick();
  EXPECT_EQ(S(AwaitAtt([&](auto done) { return link->Read(3, done); }).value), "QX-ZU7 1001");
  EXPECT_GE(Tick() - start, 500u);
  const std::uint32_t pairing = Tick();
  EXPECT_EQ(AwaitSecurity([&](auto done) { return link->Pair(false, done); }).sm, air::sm::kPairingNotSupported);
  EXPECT_GE(Tick() - pairing, 500u);
}

TEST_F(AirKnobs, AnAttErrorOnAChosenRequest) {
  auto instrument = Add(kQx);
  Probe probe;
  auto link = probe.Connect(kQx);
  ASSERT_TRUE(link);
  struct Case {
    const char* name;
    std::uint8_t opcode;
    std::uint16_t handle;
    std::uint8_t error;
    std::function<std::uint8_t(air::AttCallback)> start;
    // Services found by the first request stay in the result when a later one fails. The other
    // procedures fail at their first request, or return no partial value, and so count 0.
    std::size_t foundBefore;  // what the procedure found before the error
  };
  // A fault is picked by opcode and by the handle the request carries; 0 matches any handle. For a
  // search that handle is where the range starts, so a fault on 8 misses the first request, from
  // 1, and hits the one that continues there.
  const std::vector<Case> cases = {
      // The first response holds the 16-bit service; the request from 8 on fails.
      {"second request of a service discovery", air::att::kReadByGroupType, 8, air::att::kUnlikelyError,
       [&](auto done) { return link->ReadByGroupType(1, 0xFFFF, air::kPrimaryServiceUuid, done); }, 1},
      {"any find information", air::att::kFindInformation, 0, air::att::kAttributeNotFound,
       [&](auto done) { return link->FindInformation(1, 7, done); }, 0},
      {"declarations by type", air::att::kReadByType, 8, air::att::kInsufficientEncryption,
       [&](auto done) { return link->ReadByType(8, 20, air::kCharacteristicUuid, done); }, 0},
      {"a read", air::att::kRead, 3, air::att::kReadNotPermitted, [&](auto done) { return link->Read(3, done); }, 0},
      {"a blob read of a long read", air::att::kReadBlob, 3, air::att::kInvalidOffset,
       [&](auto done) { return link->ReadLong(3, done); }, 0},
      {"a CCCD write", air::att::kWrite, 12, air::att::kWriteNotPermitted,
       [&](auto done) { return link->Write(12, {2, 0}, done); }, 0},
  };
  instrument->SetName("QX-ZU7 0123456789ABCDEFGHIJ");  // long enough for a blob read
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An untouched run first, to compare with the run after the fault. It may end in an error of
    // its own, as searches do; 0xFF would mean that it was refused or never finished.
    const auto baseline = AwaitAtt(c.start);
    ASSERT_NE(baseline.error, 0xFF);
    // A fault on another handle leaves the request alone.
    instrument->FailAtt(c.opcode, c.error, 0x7777);
    instrument->FailAtt(c.opcode, c.error, c.handle);
    const auto failed = AwaitAtt(c.start);
    EXPECT_EQ(failed.error, c.error);
    // A fault set for any handle reports the handle of the request it hit: this search starts at
    // 1.
    EXPECT_EQ(failed.errorHandle, c.handle == 0 ? 1 : c.handle);
    EXPECT_EQ(failed.groups.size() + failed.infos.size() + failed.values.size(), c.foundBefore);
    // Once only: the same request again gives what it gave before.
    const auto again = AwaitAtt(c.start);
    EXPECT_EQ(again.error, baseline.error);
    EXPECT_EQ(again.groups.size() + again.infos.size() + again.values.size(),
              baseline.groups.size() + baseline.infos.size() + baseline.values.size());
    EXPECT_EQ(again.value, baseline.value);
  }
  // A write command hit by a fault is dropped without a word.
  instrument->FailAtt(air::att::kWriteCommand, air::att::kWriteNotPermitted, 14);
  Command(link, "?\r");
  Command(link, "?\r");
  // One command is all that arrives, although two were written: the fault took the first, and the
  // second went through because the fault was used up.
  ASSERT_TRUE(instrument->WaitCommands(1));
  EXPECT_EQ(instrument->Commands().size(), 1u);
  const auto writes = instrument->Writes();
  ASSERT_GE(writes.size(), 2u);
  // The log already holds the CCCD writes of the cases above, so the two commands are found from
  // its end.
  EXPECT_EQ(writes[writes.size() - 2].error, air::att::kWriteNotPermitted);
  EXPECT_EQ(writes.back().error, 0);
}

// ---------------------------------------------------------------- callbacks

TEST_F(AirCallbacks, RunOnTheAirThreadAndMayCallBackIntoTheCentral) {
  Add(kQx);
  const std::thread::id test = std::this_thread::get_id();
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> steps;
  std::set<std::thread::id> threads;
  std::shared_ptr<air::Central> central;
  // A callback run from inside a call into the air would find this still true. It is set and
  // cleared in short locked scopes and the call itself is made without the lock; otherwise a
  // nested callback would deadlock in step instead of being reported.
  bool inCall = false;  // set by the air thread around each call into the air it makes
  int rounds = 0;
  // Records the order of the callbacks and the thread each ran on; the notification wakes the test
  // for another look at the count.
  auto step = [&](const std::string& s) {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_FALSE(inCall) << s << " ran inside the call that caused it";
    steps.push_back(s);
    threads.insert(std::this_thread::get_id());
    cv.notify_all();
  };
  auto calling = [&](auto&& fn) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      inCall = true;
    }
    const std::uint8_t status = fn();
    {
      std::lock_guard<std::mutex> lock(mutex);
      inCall = false;
    }
    EXPECT_EQ(status, 0);
  };
  air::CentralListener listener;
  listener.connected = [&](const air::ConnectResult& r) {
    step("connected");
    // The first connection starts the chain of requests; the second is only recorded. Without this
    // the test would go round connecting and disconnecting without end.
    if (rounds++ > 0) return;
    auto link = r.link;
    calling([&] {
      // The link is captured by value so that it outlives the callback that brought it. The rest
      // is captured by reference, which is why the central is closed at the end of the test.
      return link->ReadByGroupType(1, 0xFFFF, air::kPrimaryServiceUuid, [&, link](const air::AttResult& services) {
        step("services " + std::to_string(services.groups.size()));
        calling([&] {
          return link->FindInformation(8, 20, [&, link](const air::AttResult& infos) {
            step("infos " + std::to_string(infos.infos.size()));
            EXPECT_EQ(central->Links().size(), 1u);
            // Scanning is started here to have something for the disconnected callback to stop, so
            // both directions are tried from the air's thread.
            calling([&] { return central->StartScan(true); });
            calling([&] { return link->Disconnect(); });
          });
        });
      });
    });
  };
  listener.disconnected = [&](const std::shared_ptr<air::Link>&, std::uint8_t reason) {
    step("down " + std::to_string(reason));
    central->StopScan();
    // The central is free to connect again from within the callback that reports the loss. This
    // gives the fifth step, a second "connected".
    calling([&] { return central->Connect(kQx); });  // and connects again
  };
  central = air::TheAir().NewCentral(kCentral, listener);
  // The callbacks use central through a reference, so it has to be assigned before the first call
  // that can cause one.
  ASSERT_EQ(central->Connect(kQx), 0);
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return steps.size() >= 5; }));
    EXPECT_EQ(steps[0], "connected");
    EXPECT_EQ(steps[1], "services 2");
    EXPECT_EQ(steps[2], "infos 9");
    EXPECT_EQ(steps[3], "down 22");
    EXPECT_EQ(steps[4], "connected");
    // A single thread ran all the callbacks, and it is not the test's own. State shared with a
    // test therefore needs a lock, though callbacks do not overlap one another.
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(test), 0u);
  }
  // Ends the callbacks while the mutex, the step list and the lambdas they refer to still exist.
  central->Close();
}

TEST_F(AirCallbacks, NothingReachesAClosedCentral) {
  air::InstrumentConfig fast;
  fast.intervalMs = 20;
  fast.maxLinks = 2;  // it goes on advertising with a link
  Add(kQx, fast);
  Probe witness(kOther);
  witness.central->StartScan(true);

  // Closed from another thread: once Close returns, nothing more.
  auto probe = std::make_unique<Probe>();
  probe->central->StartScan(true);
  auto link = probe->Connect(kQx);
  ASSERT_TRUE(link);
  ASSERT_TRUE(probe->WaitReports(kQx, 3));
  probe->central->Close();
  // Unlike StopScan, Close leaves no report on its way, so the comparison below is exact and
  // allows none extra.
  const std::size_t reports = probe->ReportsFrom(kQx);
  const std::size_t witnessed = witness.ReportsFrom(kQx);
  ASSERT_TRUE(witness.WaitReports(kQx, witnessed + 10));
  EXPECT_EQ(probe->ReportsFrom(kQx), reports);
  EXPECT_FALSE(link->Up());  // its link went with it, unheard
  EXPECT_TRUE(probe->downs.empty());
  // A closed central stays closed: it refuses new work, and the front-end has to ask the air for
  // another.
  EXPECT_EQ(probe->central->StartScan(false), air::hci::kCommandDisallowed);
  EXPECT_EQ(probe->central->Connect(kQx), air::hci::kCommandDisallowed);

  // Closed from inside its own report: that report is the last.
  std::shared_ptr<air::Central> self;
  // The lambda refers to self, which is filled in before scanning starts, so it is never called on
  // an empty pointer. Probe records the report before it runs the lambda, hence the count of
  // exactly 1.
  Probe closing(Addr("0A0B0C0D0E11"), OnReport([&](const air::ScanReport&) { self->Close(); }));
  self = closing.central;
  closing.central->StartScan(false);
  ASSERT_TRUE(closing.WaitReports(kQx, 1));
  const std::size_t seen = witness.ReportsFrom(kQx);
  ASSERT_TRUE(witness.WaitReports(kQx, seen + 10));
  EXPECT_EQ(closing.ReportsFrom(kQx), 1u);

  // A central its front-end lets go of closes itself.
  auto count = std::make_shared<std::atomic<int>>(0);
  // The callback holds the counter by shared ownership and refers to nothing in the test's frame.
  auto dropped = air::TheAir().NewCentral(Addr("0A0B0C0D0E12"),
                                          OnReport([count](const air::ScanReport&) { ++*count; }));
  dropped->StartScan(false);
  ASSERT_TRUE(witness.WaitReports(kQx, witness.ReportsFrom(kQx) + 5));
  EXPECT_GT(count->load(), 0);
  // This is the test's only reference. The count is read after the reset and must stay the same
  // over ten more advertising events.
  dropped.reset();
  const int heard = count->load();
  ASSERT_TRUE(witness.WaitReports(kQx, witness.ReportsFrom(kQx) + 10));
  EXPECT_EQ(count->load(), heard);
}

// ---------------------------------------------------------------- reset

TEST_F(AirReset, ABenchResetEmptiesTheAir) {
  auto instrument = AddSecured(kWendo);
  Probe probe;
  probe.central->StartScan(true);
  auto link = probe.Connect(kWendo);
  ASSERT_TRUE(link);
  ASSERT_TRUE(AwaitSecurity([&](auto done) { return link->Pair(true, done); }).bonded);
  // No count is given, so the stream is still running when the bench is reset, and the end of the
  // test can show that the reset stopped it.
  instrument->StartStreaming(20);
  ASSERT_EQ(Subscribe(link, 12, 0x0002), 0);
  ASSERT_TRUE(probe.WaitValues(2));

  sim::bench().Reset();
  EXPECT_TRUE(air::TheAir().Instruments().empty());
  EXPECT_FALSE(air::TheAir().Find(kWendo));
  EXPECT_FALSE(link->Up());
  // The reset closes centrals that existed before it, even though the probe still holds its own.
  // That is why a new Probe is needed below.
  EXPECT_EQ(probe.central->StartScan(true), air::hci::kCommandDisallowed);
  EXPECT_FALSE(probe.central->Scanning());
  const std::size_t values = probe.ValueCount();

  // A new central of the same address holds no bonds; the air works on.
  sim::bench().clock().SetScale(20);
  // A new instrument on the old address, this time with no need for encryption. It shares nothing
  // with the object held since the start of the test.
  Add(kWendo);
  Probe fresh;
  EXPECT_TRUE(fresh.central->Bonds().empty());
  fresh.central->StartScan(false);
  ASSERT_TRUE(fresh.WaitReports(kWendo, 3));
  auto again = fresh.Connect(kWendo);
  ASSERT_TRUE(again);
  EXPECT_EQ(probe.ValueCount(), values);  // the old streaming ended with the reset
}

}  // namespace
