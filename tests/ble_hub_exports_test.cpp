// The hub exports through the C interface, against test hubs in the device list.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <tuple>

#include "core/constants.h"
#include "platform/kernel.h"
#include "support/fixtures.h"
#include "support/test_device.h"
#include "support/test_hub.h"

namespace {

using qx::DeviceType;
using qx::InstrPtr;
using qx::InstrState;
using qxtest::Answer;
using qxtest::Bstr;
using qxtest::Eventually;
using qxtest::TestHub;
using sim::recorder;

constexpr const char* kDongle = "00112233AABB";
constexpr const char* kCard = "A0B1C2D3E4F5";
constexpr const char* kLaird = "0016A4112233";
constexpr uint32_t kDongleNo = 0, kCardNo = 1, kLairdNo = 2, kUsbNo = 3, kUnknownNo = 42;

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

std::u16string Units(BSTR text) {
  return text == nullptr ? std::u16string() : std::u16string(text, SysStringLen(text));
}

void Free(InstrumentInfo& info) {
  for (BSTR b : {info.adapterId, info.mac, info.name}) SysFreeString(b);
  info.adapterId = info.mac = info.name = nullptr;
}

void Free(InstrumentAdvInfo& adv) {
  for (BSTR b : {adv.adapterId, adv.mac, adv.name, adv.advName, adv.advData180A, adv.advValue5000}) {
    SysFreeString(b);
  }
  adv.adapterId = adv.mac = adv.name = adv.advName = adv.advData180A = adv.advValue5000 = nullptr;
}

class HubExports : public qxtest::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    sim::bench().clock().SetScale(20);
    Start();
    dongle = qxtest::AddTestHub(DeviceType::DongleDevice, kDongle);
    card = qxtest::AddTestHub(DeviceType::BluetoothCard, kCard);
    laird = qxtest::AddTestHub(DeviceType::LairdBT5, kLaird);
    usb = qxtest::AddTestDevice(DeviceType::USBDevice, "A1", "COM3");
    recorder().Clear();
  }
  // Interface errors: code 16 with -1; (message, source).
  static std::vector<std::pair<std::string, std::string>> Errors() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : recorder().Events(16)) {
      EXPECT_EQ(e.sequenceNumber, -1);
      out.emplace_back(e.message, e.source);
    }
    return out;
  }
  static std::vector<std::pair<std::string, std::string>> ApiErrors(
      std::initializer_list<const char*> messages) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const char* m : messages) out.emplace_back(m, "");
    return out;
  }
  // The scan parameters the hub was handed for the calls in `queue`, read up
  // to a marker start queued after them.
  std::vector<uint32_t> StartsQueuedBy(const std::function<void()>& queue) {
    dongle->startAnswer = Answer::Fail;  // every start reaches the hub
    dongle->ClearCalls();
    queue();
    QX_runAScanForTime(777, kDongleNo);
    EXPECT_TRUE(Eventually([&] {
      const auto starts = dongle->Calls("StartScan");
      return !starts.empty() && starts.back().value == 777;
    }));
    std::vector<uint32_t> out;
    for (const auto& c : dongle->Calls("StartScan")) out.push_back(c.value);
    out.pop_back();
    return out;
  }
  std::shared_ptr<TestHub> dongle, card, laird;
  std::shared_ptr<qxtest::TestDevice> usb;
};

struct CheckCase {
  const char* what;
  std::function<bool(uint32_t device)> call;  // true when the export gave its failure value
  bool secondReport;                          // followed by this export's own report
  const char* second;
};

TEST_F(HubExports, EveryExportChecksNumberAndKind) {
  const CheckCase cases[] = {
      {"runAScan", [](uint32_t d) { Bstr a(std::string("5000")); QX_runAScan(1, a.get(), d); return true; }, false, nullptr},
      {"runAScanForTime", [](uint32_t d) { QX_runAScanForTime(5, d); return true; }, true,
       "Can't scan, wrong type of CommunicationDevice"},
      {"runAScanForAddressForReconnection",
       [](uint32_t d) { Bstr a(std::string("AABBCCDDEEFF")); QX_runAScanForAddressForReconnection(a.get(), 0, d); return true; },
       true, "Can't scan, wrong type of CommunicationDevice"},
      {"runAScanForAddress",
       [](uint32_t d) { Bstr a(std::string("AABBCCDDEEFF")); QX_runAScanForAddress(a.get(), 0, d); return true; },
       true, "Can't scan, wrong type of CommunicationDevice"},
      {"stopScan", [](uint32_t d) { QX_stopScan(d); return true; }, false, nullptr},
      {"clearFoundInstrList", [](uint32_t d) { QX_clearFoundInstrList(d); return true; }, false, nullptr},
      {"getNumberInstrFound", [](uint32_t d) { return QX_getNumberInstrFound(d) == 0; }, false, nullptr},
      {"getNumberInstrConnectedByDongle",
       [](uint32_t d) { return QX_getNumberInstrConnectedByDongle(d) == 0; }, false, nullptr},
      {"getFoundBTInstr", [](uint32_t d) { InstrumentInfo i{}; return !QX_getFoundBTInstr(d, 0, &i); }, false, nullptr},
      {"getFoundBTInstrAdv", [](uint32_t d) { InstrumentAdvInfo i{}; return !QX_getFoundBTInstrAdv(d, 0, &i); }, false, nullptr},
      {"getBTInstrFromDongle", [](uint32_t d) { InstrumentInfo i{}; return !QX_getBTInstrFromDongle(d, 0, &i); }, false, nullptr},
      {"getBTInstrAdvFromDongle", [](uint32_t d) { InstrumentAdvInfo i{}; return !QX_getBTInstrAdvFromDongle(d, 0, &i); }, false, nullptr},
      {"connectInstr", [](uint32_t d) { return !QX_connectInstr(d, 8, 0); }, true,
       "Can't connect, wrong type of CommunicationDevice"},
      {"disconnectInstr", [](uint32_t d) { QX_disconnectInstr(d, 0, 0); return true; }, false, nullptr},
      {"resetDongle", [](uint32_t d) { QX_resetDongle(d); return true; }, false, nullptr},
      {"getPairedDeviceFromDongle",
       [](uint32_t d) {
         Bstr paired = Bstr::Adopt(QX_getPairedDeviceFromDongle(d));
         return paired.get() != nullptr && SysStringLen(paired.get()) == 0;
       },
       false, nullptr},
      {"eraseBondOnMasterOnly",
       [](uint32_t d) { Bstr mac(std::string("AABBCCDDEEFF")); return !QX_eraseBondOnMasterOnly(d, mac.get()); },
       false, nullptr},
      {"changeDeviceAdvertisementName",
       [](uint32_t d) { Bstr name(std::string("QXNEW")); return !QX_changeDeviceAdvertisementName(name.get(), static_cast<int32_t>(d), 0); },
       false, nullptr},
  };
  for (const auto& c : cases) {
    for (uint32_t device : {kUnknownNo, kUsbNo}) {
      recorder().Clear();
      EXPECT_TRUE(c.call(device)) << c.what << " on " << device;
      std::vector<std::pair<std::string, std::string>> expected{
          {device == kUnknownNo ? "DeviceNumber don't exist" : "Device A1 isn't a good type!", ""}};
      if (c.secondReport) expected.emplace_back(c.second, "");
      EXPECT_EQ(Errors(), expected) << c.what << " on " << device;
    }
  }
  for (const auto& hub : {dongle, card, laird}) {
    EXPECT_TRUE(hub->Calls().empty());
  }
  // Every hub kind is taken; renaming is for the BGAPI dongle only.
  recorder().Clear();
  for (uint32_t device : {kDongleNo, kCardNo, kLairdNo}) EXPECT_EQ(QX_getNumberInstrFound(device), 0u);
  EXPECT_TRUE(Errors().empty());
  for (uint32_t device : {kCardNo, kLairdNo}) {
    recorder().Clear();
    Bstr name(std::string("QXNEW"));
    EXPECT_FALSE(QX_changeDeviceAdvertisementName(name.get(), static_cast<int32_t>(device), 0));
    EXPECT_EQ(Errors(), (std::vector<std::pair<std::string, std::string>>{
                            {std::string("Device ") + (device == kCardNo ? kCard : kLaird) +
                                 " isn't a good type!",
                             ""}}));
  }
}

TEST_F(HubExports, ScanArguments) {
  const std::string timeMessage =
      "If you want to use the type scan \"TIME\", scan argument must be a number";
  const struct {
    const char* what;
    uint32_t kind;
    const char* argument;  // nullptr: a null BSTR
    std::vector<uint32_t> starts;
    bool reported;
  } cases[] = {
      {"time", 1, "5000", {5000}, false},
      {"time with a unit after it", 1, "5000ms", {5000}, false},
      {"blanks and a sign", 1, " +42", {42}, false},
      {"negative: no time limit", 1, "-1", {0xFFFFFFFFu}, false},
      {"not a number", 1, "abc", {}, true},
      {"empty", 1, "", {}, true},
      {"null", 1, nullptr, {}, true},
      {"past 32 bits", 1, "99999999999", {}, true},
      {"no time limit", 2, "x", {1}, false},
      {"kind 0", 0, "5000", {}, false},
      {"kind 3", 3, "5000", {}, false},
  };
  for (const auto& c : cases) {
    recorder().Clear();
    const auto starts = StartsQueuedBy([&] {
      if (c.argument == nullptr) {
        QX_runAScan(c.kind, nullptr, kDongleNo);
      } else {
        Bstr argument(std::string(c.argument));
        QX_runAScan(c.kind, argument.get(), kDongleNo);
      }
    });
    EXPECT_EQ(starts, c.starts) << c.what;
    using Reports = std::vector<std::pair<std::string, std::string>>;
    const Reports expected = c.reported ? Reports{{timeMessage, kDongle}} : Reports{};
    EXPECT_EQ(Errors(), expected) << c.what;
  }
  const struct {
    int32_t time;
    uint32_t start;
  } timed[] = {{-5, 1}, {0, 0}, {1, 1}, {5000, 5000}};
  for (const auto& c : timed) {
    EXPECT_EQ(StartsQueuedBy([&] { QX_runAScanForTime(c.time, kDongleNo); }),
              std::vector<uint32_t>{c.start})
        << c.time;
  }
  // Scans for an address read it and queue nothing.
  recorder().Clear();
  EXPECT_TRUE(StartsQueuedBy([] {
                Bstr address(std::string("AABBCCDDEEFF"));
                QX_runAScanForAddress(address.get(), 3, kDongleNo);
                QX_runAScanForAddressForReconnection(address.get(), 3, kDongleNo);
                QX_runAScanForAddressForReconnection(nullptr, 3, kDongleNo);
              }).empty());
  EXPECT_TRUE(Errors().empty());
}

TEST_F(HubExports, StopScanAndClearFoundList) {
  Bstr none(std::string(""));
  QX_runAScan(2, none.get(), kDongleNo);
  ASSERT_TRUE(dongle->WaitForCalls("StartScan", 1));
  QX_stopScan(kDongleNo);
  EXPECT_TRUE(dongle->WaitForCalls("StopScan", 1));

  dongle->PlaceFound("AAAAAAAAAAAA", "QX1");
  dongle->SetConnectionPending(true);
  QX_clearFoundInstrList(kDongleNo);
  EXPECT_EQ(QX_getNumberInstrFound(kDongleNo), 1u);
  dongle->SetConnectionPending(false);
  QX_clearFoundInstrList(kDongleNo);
  EXPECT_EQ(QX_getNumberInstrFound(kDongleNo), 0u);
  EXPECT_TRUE(Errors().empty());
}

TEST_F(HubExports, ReadingAFoundInstrument) {
  // Found instruments are numbered from the hub's capacity, 8 here, once a scan started.
  Bstr none(std::string(""));
  QX_runAScan(2, none.get(), kDongleNo);
  ASSERT_TRUE(dongle->WaitForCalls("StartScan", 1));
  const InstrPtr record = dongle->PlaceFound(
      "AABBCCDDEEFF", "xxQXYR12",
      {qxtest::FlagsPart(0x05), qxtest::NamePart("xxQXYR12"), qxtest::ServiceDataPart(0x180A, "ID"),
       qxtest::ServiceDataPart(0x5000, Bytes({0x10, 0x27, 0, 0}))});
  record->bondHandle = 3;
  record->rssi = -42;
  EXPECT_EQ(QX_getNumberInstrFound(kDongleNo), 1u);

  InstrumentInfo info{};
  ASSERT_TRUE(QX_getFoundBTInstr(kDongleNo, 0, &info));
  Bstr adapter = Bstr::Adopt(info.adapterId), mac = Bstr::Adopt(info.mac), name = Bstr::Adopt(info.name);
  EXPECT_EQ(info.number, 8u);
  EXPECT_EQ(info.bondHandle, 3);
  EXPECT_EQ(adapter.narrow(), kDongle);
  EXPECT_EQ(mac.narrow(), "AABBCCDDEEFF");
  EXPECT_EQ(name.narrow(), "QXYR12");
  EXPECT_EQ(info.state, 0u);
  EXPECT_EQ(info.variant, 2u);
  EXPECT_EQ(info.writeHandle, 0);

  InstrumentAdvInfo adv{};
  ASSERT_TRUE(QX_getFoundBTInstrAdv(kDongleNo, 0, &adv));
  Bstr a1 = Bstr::Adopt(adv.adapterId), a2 = Bstr::Adopt(adv.mac), a3 = Bstr::Adopt(adv.name);
  Bstr advName = Bstr::Adopt(adv.advName), advData = Bstr::Adopt(adv.advData180A),
       advValue = Bstr::Adopt(adv.advValue5000);
  EXPECT_EQ(adv.number, 8u);
  EXPECT_EQ(a3.narrow(), "QXYR12");
  EXPECT_EQ(adv.rssi, -42);
  EXPECT_EQ(advName.narrow(), "xxQXYR12");
  EXPECT_EQ(advData.narrow(), "ID");
  EXPECT_EQ(advValue.narrow(), "1.000000");
  EXPECT_EQ(adv.advMode, 2u);
  EXPECT_EQ(reinterpret_cast<const int8_t*>(&adv)[42], -42);
  EXPECT_TRUE(Errors().empty());
}

// The index is checked before the output: an index at or past the end is
// reported whatever the output, a null output at a valid index is refused
// without a word, and the structure is written only when the read succeeds.
TEST_F(HubExports, IndexPastTheEndAndNullOutput) {
  dongle->PlaceFound("AABBCCDDEEFF", "QX1");
  dongle->PlaceConnected("112233445566", 0);
  const struct {
    const char* name;
    std::function<bool(uint32_t, void*)> read;
    std::function<void(void*)> free;
  } readers[] = {
      {"getFoundBTInstr",
       [](uint32_t i, void* out) { return QX_getFoundBTInstr(kDongleNo, i, static_cast<InstrumentInfo*>(out)); },
       [](void* out) { Free(*static_cast<InstrumentInfo*>(out)); }},
      {"getFoundBTInstrAdv",
       [](uint32_t i, void* out) { return QX_getFoundBTInstrAdv(kDongleNo, i, static_cast<InstrumentAdvInfo*>(out)); },
       [](void* out) { Free(*static_cast<InstrumentAdvInfo*>(out)); }},
      {"getBTInstrFromDongle",
       [](uint32_t i, void* out) { return QX_getBTInstrFromDongle(kDongleNo, i, static_cast<InstrumentInfo*>(out)); },
       [](void* out) { Free(*static_cast<InstrumentInfo*>(out)); }},
      {"getBTInstrAdvFromDongle",
       [](uint32_t i, void* out) { return QX_getBTInstrAdvFromDongle(kDongleNo, i, static_cast<InstrumentAdvInfo*>(out)); },
       [](void* out) { Free(*static_cast<InstrumentAdvInfo*>(out)); }},
  };
  // Every event the host got: code, sequence number, message, source.
  using Report = std::tuple<int32_t, int32_t, std::u16string, std::u16string>;
  const Report indexReport{16, -1, u"Index plus grand que la taille de la liste", u""};
  const struct {
    const char* what;
    uint32_t index;  // each list holds one instrument
    bool nullOutput;
    bool result;
    bool reported;
  } cases[] = {
      {"valid index", 0, false, true, false},
      {"valid index, null output", 0, true, false, false},
      {"index at the end", 1, false, false, true},
      {"index at the end, null output", 1, true, false, true},
      {"largest index", 0xFFFFFFFFu, false, false, true},
      {"largest index, null output", 0xFFFFFFFFu, true, false, true},
  };
  for (const auto& reader : readers) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(reader.name) + ": " + c.what);
      alignas(InstrumentAdvInfo) unsigned char out[sizeof(InstrumentAdvInfo)];
      std::memset(out, 0xAB, sizeof out);
      unsigned char before[sizeof out];
      std::memcpy(before, out, sizeof out);
      recorder().Clear();
      EXPECT_EQ(reader.read(c.index, c.nullOutput ? nullptr : out), c.result);
      std::vector<Report> reports;
      for (const auto& e : recorder().Events()) {
        reports.emplace_back(e.code, e.sequenceNumber, e.message16, e.source16);
      }
      EXPECT_EQ(reports, c.reported ? std::vector<Report>{indexReport} : std::vector<Report>{});
      if (c.result) {
        EXPECT_NE(std::memcmp(out, before, sizeof out), 0);
        reader.free(out);
      } else {
        EXPECT_EQ(std::memcmp(out, before, sizeof out), 0);
      }
    }
  }
}

TEST_F(HubExports, BondHandleIsShownForBondedModes) {
  const struct {
    int flags;  // -1: no Flags part
    uint8_t bond;
    uint16_t foundInfo, foundAdv, connected;
  } cases[] = {
      {0x06, 1, 255, 1, 255},
      {0x05, 1, 1, 1, 1},
      {0x04, 0, 0, 0, 0},
      {-1, 1, 255, 1, 255},
  };
  for (const auto& c : cases) {
    dongle->ClearInstrMap(qx::InstrMap::Found);
    dongle->ClearInstrMap(qx::InstrMap::Connected);
    std::vector<qx::AdvPartPtr> parts;
    parts.push_back(qxtest::NamePart("QX1"));
    if (c.flags >= 0) parts.push_back(qxtest::FlagsPart(static_cast<uint8_t>(c.flags)));
    dongle->PlaceFound("AABBCCDDEEFF", "QX1", parts)->bondHandle = c.bond;
    dongle->PlaceConnected("112233445566", 0, InstrState::Connected, parts)->bondHandle = c.bond;
    InstrumentInfo info{};
    InstrumentAdvInfo adv{};
    ASSERT_TRUE(QX_getFoundBTInstr(kDongleNo, 0, &info));
    EXPECT_EQ(info.bondHandle, c.foundInfo) << c.flags;
    Free(info);
    ASSERT_TRUE(QX_getFoundBTInstrAdv(kDongleNo, 0, &adv));
    EXPECT_EQ(adv.bondHandle, c.foundAdv) << c.flags;
    Free(adv);
    ASSERT_TRUE(QX_getBTInstrFromDongle(kDongleNo, 0, &info));
    EXPECT_EQ(info.bondHandle, c.connected) << c.flags;
    Free(info);
    ASSERT_TRUE(QX_getBTInstrAdvFromDongle(kDongleNo, 0, &adv));
    EXPECT_EQ(adv.bondHandle, c.connected) << c.flags;
    Free(adv);
  }
}

TEST_F(HubExports, WriteHandleOfConnectedInstruments) {
  const std::string service(qx::SERVICE_UUID), module(qx::LAIRD_SERVICE_UUID);
  const struct {
    const char* what;
    uint32_t device;
    std::vector<qx::BtServicePtr> services;
    uint16_t handle;
  } cases[] = {
      {"dongle, write", kDongleNo,
       {qxtest::ServiceWithCharacteristic(service, "C1B25012CAAF6D0E4C337DAE30052840", 0x08, 0x0012)}, 0x0012},
      {"laird, write without response", kLairdNo,
       {qxtest::ServiceWithCharacteristic(module, "FC035012", 0x04, 0x000E)}, 0x000E},
      {"dongle, only the module's service", kDongleNo,
       {qxtest::ServiceWithCharacteristic(module, "FC035012", 0x04, 0x0021)}, 0x0021},
      {"dongle, instrument service not writable", kDongleNo,
       {qxtest::ServiceWithCharacteristic(service, "C1B25010CAAF6D0E4C337DAE30052840", 0x20, 0x0010),
        qxtest::ServiceWithCharacteristic(module, "FC035012", 0x04, 0x0021)}, 0},
      {"dongle, no table", kDongleNo, {}, 0},
      {"radio", kCardNo,
       {qxtest::ServiceWithCharacteristic(service, "C1B25012CAAF6D0E4C337DAE30052840", 0x08, 0x0012)}, 0},
  };
  for (const auto& c : cases) {
    const std::shared_ptr<TestHub> hub =
        c.device == kDongleNo ? dongle : (c.device == kLairdNo ? laird : card);
    hub->ClearInstrMap(qx::InstrMap::Connected);
    hub->ClearInstrMap(qx::InstrMap::Found);
    auto record = std::make_shared<qx::BTInstr>();
    for (const auto& s : c.services) record->AddService(s);
    hub->PlaceConnected(record, "AABBCCDDEEFF", 0);
    InstrumentInfo info{};
    InstrumentAdvInfo adv{};
    ASSERT_TRUE(QX_getBTInstrFromDongle(c.device, 0, &info)) << c.what;
    EXPECT_EQ(info.writeHandle, c.handle) << c.what;
    Free(info);
    ASSERT_TRUE(QX_getBTInstrAdvFromDongle(c.device, 0, &adv)) << c.what;
    EXPECT_EQ(adv.writeHandle, c.handle) << c.what;
    Free(adv);
    // A found instrument has no write handle yet, whatever its record holds.
    hub->ClearInstrMap(qx::InstrMap::Connected);
    auto found = std::make_shared<qx::BTInstr>();
    for (const auto& s : c.services) found->AddService(s);
    ASSERT_TRUE(hub->AddFoundInstr(found, "AABBCCDDEEFF", qx::MatchAdvName("QX1")));
    ASSERT_TRUE(QX_getFoundBTInstr(c.device, 0, &info)) << c.what;
    EXPECT_EQ(info.writeHandle, 0) << c.what;
    Free(info);
  }
}

TEST_F(HubExports, AdvertisementTextsCarryRawBytes) {
  const InstrPtr record = card->PlaceFound(
      "AABBCCDDEEFF", "QX1", {qxtest::ServiceDataPart(0x5000, Bytes({0x80, 0xFF, 0, 0}))});
  InstrumentAdvInfo adv{};
  ASSERT_TRUE(QX_getFoundBTInstrAdv(kCardNo, 0, &adv));
  Bstr a1 = Bstr::Adopt(adv.adapterId), a2 = Bstr::Adopt(adv.mac), a3 = Bstr::Adopt(adv.name);
  Bstr advName = Bstr::Adopt(adv.advName), advData = Bstr::Adopt(adv.advData180A),
       advValue = Bstr::Adopt(adv.advValue5000);
  // Both texts fall through to the value part and carry its bytes, one unit each.
  EXPECT_EQ(Units(advName.get()), (std::u16string{0xFF80, 0xFFFF, 0, 0}));
  EXPECT_EQ(Units(advData.get()), (std::u16string{0xFF80, 0xFFFF, 0, 0}));
  EXPECT_EQ(advValue.narrow(), "6.540800");
  EXPECT_EQ(adv.advMode, 0u);
  EXPECT_EQ(adv.rssi, 0);
  EXPECT_EQ(a1.narrow(), kCard);
}

TEST_F(HubExports, ConnectingAFoundInstrument) {
  dongle->maxInstr = 4;
  Bstr none(std::string(""));
  QX_runAScan(2, none.get(), kDongleNo);
  ASSERT_TRUE(dongle->WaitForCalls("StartScan", 1));
  ASSERT_TRUE(Eventually([&] { return !dongle->GetScanner()->IsWaitingAnswerFromDongle(); }));
  dongle->PlaceConnected("112233445566", 0);
  dongle->PlaceFound("AABBCCDDEEFF", "QX1");
  const uint32_t foundNumber = dongle->GetFoundInstr("AABBCCDDEEFF")->number;
  ASSERT_EQ(foundNumber, 4u);

  EXPECT_FALSE(QX_connectInstr(kDongleNo, 0, 0));
  EXPECT_EQ(Errors(), ApiErrors({"FoundInstrument doesn't exist on this dongle"}));
  EXPECT_EQ(dongle->CountOf("DoConnect"), 0u);

  recorder().Clear();
  EXPECT_TRUE(QX_connectInstr(kDongleNo, foundNumber, 0));
  ASSERT_EQ(dongle->CountOf("DoConnect"), 1u);
  EXPECT_EQ(dongle->Calls("DoConnect")[0].mac, "AABBCCDDEEFF");
  EXPECT_EQ(dongle->Calls("DoConnect")[0].value, 1u);
  EXPECT_EQ(dongle->CountOf("ConnectWithHandle"), 0u);

  dongle->connectResult = false;
  EXPECT_FALSE(QX_connectInstr(kDongleNo, 1, 0x12));  // its number is now 1, still found
  ASSERT_EQ(dongle->CountOf("ConnectWithHandle"), 1u);
  EXPECT_EQ(dongle->Calls("ConnectWithHandle")[0].value, 0x12u);
  EXPECT_EQ(dongle->CountOf("DoConnect"), 2u);

  dongle->connectThrows = true;
  EXPECT_FALSE(QX_connectInstr(kDongleNo, 1, 0));
  EXPECT_EQ(Errors(), ApiErrors({"Error: x\n"}));
  EXPECT_FALSE(dongle->IsConnectionPending());
}

// The refusal reaches the host after the hub let go of its connection lock,
// so a host that asks again from inside its callback gets an answer.
TEST_F(HubExports, HostMayAskAgainFromTheRefusal) {
  dongle->maxInstr = 0;
  dongle->PlaceFound("AABBCCDDEEFF", "QX1");
  std::atomic<bool> retried{false};
  recorder().ReactTo([](const sim::HostEvent& e) { return e.message == "No free place!"; },
                     [&](const sim::HostEvent&) { retried = !QX_connectInstr(kDongleNo, 0, 0); });
  EXPECT_FALSE(QX_connectInstr(kDongleNo, 0, 0));
  EXPECT_TRUE(retried.load());
  EXPECT_EQ(recorder().Events(16).size(), 2u);
}

TEST_F(HubExports, CommandsDisconnectionsResetsAndBonds) {
  dongle->PlaceConnected("112233445566", 0);
  DeviceRef ref{kDongleNo, 1};
  Bstr cmd(std::string("SVR0"));
  EXPECT_TRUE(QX_sendCmd(cmd.get(), &ref, 0));
  ASSERT_EQ(dongle->CountOf("WriteToInstr"), 1u);
  EXPECT_EQ(dongle->Calls("WriteToInstr")[0].text, "svr0\r");

  QX_disconnectInstr(kDongleNo, 0, 1);
  ASSERT_EQ(dongle->CountOf("DisconnectInstr"), 1u);
  EXPECT_EQ(dongle->Calls("DisconnectInstr")[0].mac, "112233445566");
  EXPECT_EQ(dongle->Calls("DisconnectInstr")[0].value, 1u);
  QX_disconnectInstr(kDongleNo, 5, 0);
  EXPECT_EQ(Errors(), ApiErrors({"Instrument doesn't exist on this dongle"}));

  QX_resetDongle(kDongleNo);
  EXPECT_EQ(dongle->CountOf("ResetDongle"), 1u);

  for (bool result : {true, false}) {
    dongle->eraseBondResult = result;
    Bstr mac(std::string("aabbccddeeff"));
    EXPECT_EQ(QX_eraseBondOnMasterOnly(kDongleNo, mac.get()), result);
  }
  ASSERT_EQ(dongle->CountOf("EraseBond"), 2u);
  EXPECT_EQ(dongle->Calls("EraseBond")[0].mac, "aabbccddeeff");  // passed on as the host gave it

  // A hub operation that throws does not cross into the host.
  recorder().Clear();
  dongle->resetThrows = true;
  QX_resetDongle(kDongleNo);
  EXPECT_EQ(Errors(), ApiErrors({"reset failed"}));
}

TEST_F(HubExports, PairedDevicesAndRenaming) {
  Bstr empty = Bstr::Adopt(QX_getPairedDeviceFromDongle(kLairdNo));
  ASSERT_NE(empty.get(), nullptr);
  EXPECT_EQ(SysStringLen(empty.get()), 0u);
  laird->addToListPair("AABBCCDDEEFF");
  laird->addToListPair("001122334455");
  Bstr paired = Bstr::Adopt(QX_getPairedDeviceFromDongle(kLairdNo));
  EXPECT_EQ(paired.narrow(), "AABBCCDDEEFF;001122334455");

  dongle->PlaceConnected("112233445566", 2);
  for (bool result : {true, false}) {
    dongle->renameResult = result;
    Bstr name(std::string("QXNEW"));
    EXPECT_EQ(QX_changeDeviceAdvertisementName(name.get(), kDongleNo, 2), result);
  }
  ASSERT_EQ(dongle->CountOf("ChangeDeviceName"), 2u);
  EXPECT_EQ(dongle->Calls("ChangeDeviceName")[0].mac, "112233445566");
  EXPECT_EQ(dongle->Calls("ChangeDeviceName")[0].text, "QXNEW");
  Bstr name(std::string("QXNEW"));
  EXPECT_FALSE(QX_changeDeviceAdvertisementName(name.get(), kDongleNo, 3));
  EXPECT_EQ(Errors(), ApiErrors({"Instrument doesn't exist on this dongle"}));

  recorder().Clear();
  QX_reconnectIfResetPressed();
  EXPECT_EQ(recorder().Count(), 0u);
}

// A hub being deleted while an export still holds it has no lists left.
TEST_F(HubExports, ClosedHubHasEmptyLists) {
  dongle->PlaceFound("AABBCCDDEEFF", "QX1");
  dongle->PlaceConnected("112233445566", 0);
  dongle->Close();
  EXPECT_EQ(QX_getNumberInstrFound(kDongleNo), 0u);
  EXPECT_EQ(QX_getNumberInstrConnectedByDongle(kDongleNo), 0u);
  InstrumentInfo info{};
  EXPECT_FALSE(QX_getFoundBTInstr(kDongleNo, 0, &info));
  EXPECT_EQ(Errors(), ApiErrors({"Index plus grand que la taille de la liste"}));
}

// QX_quit deletes the hubs one after the other. When the dongle's Close
// begins, its scan timer is in a pause that nothing ends early; the deletion
// of the next device must find that timer ended, so Close itself waited for
// it, not only the wait for every library thread at the end of the quit.
TEST_F(HubExports, QuitWaitsForScanTimers) {
  // Real speed: the timer's pause outlasts by far a quit that reaches the
  // next device without waiting for it.
  sim::bench().clock().SetScale(1);
  const auto scanner = dongle->GetScanner();
  std::atomic<bool> cardDeleted{false};
  std::atomic<std::size_t> timersThen{0};
  std::atomic<uint32_t> tickThen{0};
  recorder().ReactTo(
      [](const sim::HostEvent& e) {
        return e.code == 14 && e.message == "Delete device" && e.source == kCard;
      },
      [&](const sim::HostEvent&) {
        timersThen = scanner->RunningTimers();
        tickThen = timeGetTime();
        cardDeleted = true;
      });
  const std::optional<uint32_t> pauseBegan =
      qxtest::StartTimerInAPause([] { QX_runAScanForTime(60000, kDongleNo); });
  ASSERT_TRUE(pauseBegan.has_value());
  ASSERT_EQ(scanner->RunningTimers(), 1u);
  QX_quit();
  std::vector<std::string> deleted;
  for (const auto& e : recorder().Events(14)) {
    if (e.message == "Delete device") deleted.push_back(e.source);
  }
  ASSERT_EQ(deleted, (std::vector<std::string>{kDongle, kCard, kLaird, "A1"}));
  ASSERT_TRUE(cardDeleted);
  EXPECT_EQ(timersThen, 0u);
  EXPECT_GE(tickThen - *pauseBegan, qxtest::kScanTimerRoundMs);
  EXPECT_EQ(scanner->RunningTimers(), 0u);
  EXPECT_EQ(dongle->CountOf("Close"), 1u);
  EXPECT_EQ(QX_getNumberDeviceConnected(), 0u);
}

}  // namespace
