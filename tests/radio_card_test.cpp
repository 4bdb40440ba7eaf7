// The radio hub's construction, scanning and advertisements, on the bench's
// radio and air.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/events.h"
#include "sim/bench.h"
#include "support/fixtures.h"
#include "radio/radio_text.h"
#include "support/radio_bench.h"

namespace qxtest {
namespace {

namespace air = sim::air;
namespace radio = sim::radio;

constexpr const char* kMac = "778899AABBCC";

// ---------------------------------------------------------------- construction

TEST_F(RadioCardTest, EachSetUpFailureIsReportedAndLeavesACardThatNeverScans) {
  struct Case {
    const char* key;
    const char* message;
  };
  // Each row makes one set-up call fail and names the only message the constructor may then send.
  // The constructor still returns an object, which has to answer its queue and close like a
  // working card.
  const std::vector<Case> cases = {
      {"RoGetActivationFactory.BluetoothLEDevice", "Can't active factory"},
      {"RoGetActivationFactory.GattDeviceService", "Can't get gattDeviceServiceStatics"},
      {"RoGetActivationFactory.BluetoothLEAdvertisementWatcher", "Can't get factory for BLE advertisment"},
      {"RoActivateInstance.BluetoothLEAdvertisementFilter", "Can't get BLE advertisement filter"},
      {"BluetoothLEAdvertisementWatcherFactory.Create", "Can't create BLE advertisment"},
      {"BluetoothLEAdvertisementWatcher.put_ScanningMode", "Can't put scanning mode"},
      {"BluetoothLEAdvertisementWatcher.add_Received", "Can't register BLE advertisement for received packet"},
      {"BluetoothLEAdvertisementWatcher.add_Stopped", "Can't register BLE advertisement for stopped event"},
  };
  // With an instrument on the air, the later absence of code 4 shows that no scan ran, not that
  // there was nothing to find.
  AddInstrument(RadioInstrument(kMac));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    sim::recorder().Clear();
    sim::bench().faults().Fail(c.key, 1);
    sim::radio::RadioConfig config;
    config.address = *air::Address::Parse(kCardAddress);
    if (radio::RadioCount() == 0) radio::AddRadio(config);
    auto made = std::make_shared<qx::BluetoothCard>(0, nullptr, "---", kCardAddress, "radio");
    // A transcript entry is the event code, the card's address and the message, separated by
    // blanks.
    EXPECT_EQ(Transcript(), (std::vector<std::string>{std::string("16 ") + kCardAddress + " " + c.message}));
    EXPECT_EQ(radio::InitializedThreads(), 0u) << "the runtime is left initialised";
    // A start and a stop are both answered: the queue is not left waiting
    // for a watcher that was only half made.
    sim::recorder().Clear();
    made->AddStartAction(1);
    made->AddStopAction();
    card = made;
    EXPECT_TRUE(QueueIdle());
    EXPECT_EQ(CountEvents(11), 0u);
    EXPECT_EQ(CountEvents(4), 0u);
    // Closed and released first, so that a registration still counted afterwards is one that the
    // card failed to undo.
    made->Close();
    card.reset();
    EXPECT_EQ(radio::LiveRegistrations(), 0u);
  }
}

TEST_F(RadioCardTest, DevicesTheSystemKnowsStartInThePairingList) {
  radio::AddPairing({*air::Address::Parse("0A1B2C3D4E5F"), radio::ProtectionLevel::Encryption, "headset"});
  radio::AddPairing({*air::Address::Parse(kMac), radio::ProtectionLevel::Encryption, ""});
  // None of the addresses in these three paths may show up in the pairing list: it is to hold the
  // two pairings alone, in the order they were added. The second pairing has an empty name and
  // counts all the same.
  radio::AddInterface(u"\\\\?\\BTHLE#DEV_112233445566#7&1&0#{781aee18-7733-4ce4-add0-91f41c67b592}");
  radio::AddInterface(u"\\\\?\\usb#vid_2458&pid_0001#5&1a2b&0&2#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
  radio::AddInterface(u"\\\\?\\bthle#dev_aabbccddeeff#7&1&0#{781aee18-7733-4ce4-add0-91f41c67b592}", true);
  sim::radio::RadioConfig config;
  config.address = *air::Address::Parse(kCardAddress);
  radio::AddRadio(config);
  card = std::make_shared<qx::BluetoothCard>(0, nullptr, "---", kCardAddress, "radio");
  EXPECT_EQ(Transcript(),
            (std::vector<std::string>{
                std::string("0 ") + kCardAddress + " ==============================> Found already connected device: 0A1B2C3D4E5F",
                std::string("0 ") + kCardAddress + " ==============================> Found already connected device: " + kMac}));
  EXPECT_EQ(card->GetListPair(), (std::vector<std::string>{"0A1B2C3D4E5F", kMac}));
}

TEST_F(RadioCardTest, AnUnreadableInterfaceListGivesNothing) {
  radio::AddPairing({*air::Address::Parse(kMac), radio::ProtectionLevel::Encryption, ""});
  // The pairing exists, but the enumeration that would lead to it fails. The card then comes up
  // with an empty list and sends no error.
  sim::bench().faults().Fail("SetupDiGetClassDevsW", 1);
  sim::radio::RadioConfig config;
  config.address = *air::Address::Parse(kCardAddress);
  radio::AddRadio(config);
  card = std::make_shared<qx::BluetoothCard>(0, nullptr, "---", kCardAddress, "radio");
  EXPECT_EQ(Transcript(), std::vector<std::string>{});
  EXPECT_TRUE(card->GetListPair().empty());
}

TEST_F(RadioCardTest, DeviceOperationsAnswerAsARadio) {
  MakeCard();
  EXPECT_EQ(card->GetIdentifier(), kCardAddress);
  EXPECT_EQ(card->GetDeviceInfo(), std::string("Bluetooth card with mac address: ") + kCardAddress);
  EXPECT_EQ(card->ToString(),
            std::string("Bluetooth card number 0 with mac address ") + kCardAddress + " with 0 instruments connected.");
  EXPECT_TRUE(card->ChangeParamCommunication(9600, 8, 0, 0));
  EXPECT_EQ(card->GetMaxInstr(), 6u);
  card->Close();
  card->Close();  // harmless
  EXPECT_EQ(radio::OpenRadioHandles(), 0u);
}

// ---------------------------------------------------------------- scans

TEST_F(RadioCardTest, EveryScanOutcomeReleasesTheQueue) {
  MakeCard();
  const std::string a = kCardAddress;
  struct Case {
    const char* name;
    const char* fault;  // empty: none
    bool startFirst;    // a scan is running before the action
    bool stop;          // the action is a stop
    std::vector<std::string> transcript;
  };
  // A failing start or stop ends in its own final code, 19 or 18, in place of 11 or 12. In either
  // case the queue has to go on, or later actions would be left waiting.
  const std::vector<Case> cases = {
      {"start", "", false, false, {"11 " + a + " Scan started"}},
      {"start fails", "BluetoothLEAdvertisementWatcher.Start", false, false,
       {"16 " + a + " Can't start the scan", "16 " + a + " Can't start the scan", "19 " + a + " Can't start scan!"}},
      {"stop", "", true, true, {"0 " + a + " Trying to stop scan", "12 " + a + " Stop scanning"}},
      {"stop fails", "BluetoothLEAdvertisementWatcher.Stop", true, true,
       {"0 " + a + " Trying to stop scan", "16 " + a + " Can't stop the scan", "16 " + a + " Can't stop the scan",
        "18 " + a + " Can't stop scan!"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These two steps bring the scan into the state the row needs, since the rows share a card.
    // After "start" the scan still runs, so "start fails" has to stop it first.
    if (c.startFirst && !card->GetScanner()->IsScanRunning()) {
      ASSERT_TRUE(StartScan());
    }
    if (!c.startFirst && card->GetScanner()->IsScanRunning()) {
      card->AddStopAction();
      ASSERT_TRUE(WaitEvent(12));
    }
    // Any action left from the preparation finishes before the recorder is cleared; its events
    // would otherwise land in the row's transcript.
    ASSERT_TRUE(QueueIdle());
    sim::recorder().Clear();
    if (*c.fault) sim::bench().faults().Fail(c.fault, 1);
    if (c.stop) {
      card->AddStopAction();
    } else {
      card->AddStartAction(1);
    }
    // Waiting by count comes first because the events may arrive after the action is queued; the
    // exact comparison once the queue is idle also catches surplus ones.
    ASSERT_TRUE(sim::recorder().WaitForCount(c.transcript.size()));
    EXPECT_TRUE(QueueIdle());
    EXPECT_EQ(Transcript(), c.transcript);
    // The counter goes up by one per counted event.
    const std::vector<std::int32_t> counters = Counters();
    for (std::size_t i = 1; i < counters.size(); ++i) EXPECT_EQ(counters[i], counters[i - 1] + 1);
  }
}

TEST_F(RadioCardTest, ARadioSwitchedOffMidScanLetsTheNextScanStart) {
  MakeCard();
  ASSERT_TRUE(StartScan());
  sim::recorder().Clear();
  // No stop action is queued here: the radio ends the scan by itself. That is reported with 16 and
  // 18, not with the 12 of a wanted stop.
  radio::SetRadioOn(false);
  ASSERT_TRUE(WaitEvent(18, "Can't stop scan!"));
  EXPECT_EQ(Transcript(), (std::vector<std::string>{
                              std::string("16 ") + kCardAddress + " Can't find Bluetooth cards or it's desactived",
                              std::string("18 ") + kCardAddress + " Can't stop scan!"}));
  EXPECT_TRUE(QueueIdle());
  radio::SetRadioOn(true);
  sim::recorder().Clear();
  // The instrument comes on the air only now, so the code 4 at the end can stem from nothing but
  // the second scan.
  AddInstrument(RadioInstrument(kMac));
  EXPECT_TRUE(StartScan()) << "the scan the radio ended must not block the next";
  EXPECT_TRUE(WaitEvent(4, {}, kMac));
}

TEST_F(RadioCardTest, AWatcherAbortedWithAnotherErrorSaysSo) {
  MakeCard();
  ASSERT_TRUE(StartScan());
  sim::recorder().Clear();
  radio::AbortWatchers(ABI::Windows::Devices::Bluetooth::BluetoothError::OtherError);
  ASSERT_TRUE(WaitEvent(18));
  EXPECT_EQ(Messages(16), (std::vector<std::string>{"Error when trying to stop scan, see if your card support BLE"}));
  EXPECT_EQ(CountEvents(12), 0u);
}

TEST_F(RadioCardTest, StartingAStartedScanOnlyReleasesTheQueue) {
  MakeCard();
  ASSERT_TRUE(StartScan());
  sim::recorder().Clear();
  StdoutCapture out;
  card->GetScanner()->SetScanRunning(false);  // the queue hands the start over again
  card->AddStartAction(1);
  EXPECT_TRUE(QueueIdle());
  EXPECT_NE(out.Take().find("Scan alraedy started"), std::string::npos);
  EXPECT_EQ(CountEvents(11), 0u);
}

// ---------------------------------------------------------------- advertisements

TEST_F(RadioCardTest, AdvertisementsPassTheFiltersOrAreDropped) {
  MakeCard();
  ASSERT_TRUE(StartScan());
  card->addToListPair("000000000B0B");
  struct Case {
    const char* name;
    std::uint64_t address;
    std::vector<std::pair<std::uint8_t, air::Bytes>> sections;
    bool found;
    std::string foundName;  // as InstrFound tells it
  };
  // In Bluetooth's section types 0x01 holds the flags, 0x08 and 0x09 the short and the complete
  // name. Flags 0x04 have neither discoverable bit set, and such a device passes only if it is in
  // the pairing list. 0x05 carries the limited and 0x06 the general discoverable bit, and both
  // pass unlisted. Name tokens are matched by case: "qx123" is dropped.
  const std::vector<Case> cases = {
      {"one section", 0x000000000A01, {{0x09, BytesOf("QX-R7 3003")}}, false, ""},
      {"no token", 0x000000000A02, Sections(0x06, "qx123"), false, ""},
      {"two names: the last counts", 0x000000000A03,
       {{0x01, {0x06}}, {0x09, BytesOf("nothing")}, {0x08, BytesOf("QX-R7")}}, true, "QX-R7"},
      {"two names: the last fails", 0x000000000A04,
       {{0x01, {0x06}}, {0x09, BytesOf("QX-R7")}, {0x08, BytesOf("nothing")}}, false, ""},
      {"mode 1, not listed", 0x000000000A05, Sections(0x04, "QX-R7 1"), false, ""},
      {"mode 1, listed", 0x000000000B0B, Sections(0x04, "QX-R7 2"), true, "QX-R7 2"},
      {"leading zeros", 0x0123456789AB, Sections(0x05, "ZEK 4"), true, "ZEK 4"},
      {"empty name section", 0x000000000A07, {{0x01, {0x06}}, {0x09, {}}}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::recorder().Clear();
    radio::InjectAdvertisement(c.address, c.sections);
    // A marker after it: once it is seen, the advertisement was handled.
    radio::InjectAdvertisement(0x0000000000FF, Sections(0x06, "QX-MARK"));
    ASSERT_TRUE(WaitEvent(4, {}, "0000000000FF"));
    const std::string macText = qx::AddressToMac(c.address);
    // Zero wait is enough: the marker, injected later, has already been reported.
    EXPECT_EQ(WaitEvent(4, {}, macText, std::chrono::milliseconds(0)), c.found);
    EXPECT_EQ(card->GetFoundInstr(macText) != nullptr, c.found);
    if (c.found) {
      EXPECT_EQ(Messages(4).front(), "Found instrument => \n\tMacAddress: " + macText + "\n\tName instr: " +
                                         c.foundName + "\n\tTypeInstr: 0\n\tDongle: " + kCardAddress);
    }
  }
}

TEST_F(RadioCardTest, ServiceDataKeepsItsUuidOnlyForTheTwoInstrumentServices) {
  MakeCard();
  ASSERT_TRUE(StartScan());
  // In a 0x16 section the first two bytes are the service UUID, low byte first: 00 50 is 0x5000
  // and the four bytes after it are the data. 0D 18 is 0x180D, not one of the two instrument
  // services, so its bytes stay in the data and the UUID is 0. A lone 0x42 is too short for a UUID
  // and is kept the same way.
  radio::InjectAdvertisement(0x000000000C01, {{0x01, {0x06}},
                                              {0x09, BytesOf("QX-R7 5")},
                                              {0x16, {0x00, 0x50, 0x10, 0x27, 0x00, 0x00}},
                                              {0x16, {0x0A, 0x18, 'i', 'd'}},
                                              {0x16, {0x0D, 0x18, 0x01}},
                                              {0x16, {0x42}}});
  ASSERT_TRUE(WaitEvent(4, {}, "000000000C01"));
  const qx::InstrPtr found = card->GetFoundInstr("000000000C01");
  ASSERT_NE(found, nullptr);
  const auto parts = found->GetAdvParts();
  ASSERT_EQ(parts.size(), 6u);
  // The length is given because the data ends in zero bytes, which a plain literal would lose.
  EXPECT_EQ(parts[2]->data, std::string("\x10\x27\0\0", 4));
  EXPECT_EQ(parts[2]->uuid16, 0x5000);
  EXPECT_EQ(parts[3]->data, "id");
  EXPECT_EQ(parts[3]->uuid16, 0x180A);
  EXPECT_EQ(parts[4]->data, std::string("\x0D\x18\x01", 3));
  EXPECT_EQ(parts[4]->uuid16, 0);
  EXPECT_EQ(parts[5]->data, "\x42");
  EXPECT_EQ(parts[5]->uuid16, 0);
  EXPECT_EQ(found->GetAdvString(3), "1.000000");
  EXPECT_EQ(found->hasExtraAdvData.load(), 1);
}

// Random sections of any count, type and length: nothing breaks, and what
// matches is found.
TEST_F(RadioCardTest, RandomAdvertisementsNeverBreakTheCard) {
  MakeCard();
  ASSERT_TRUE(StartScan());
  std::mt19937 random(7);
  for (int i = 0; i < 400; ++i) {
    std::vector<std::pair<std::uint8_t, air::Bytes>> sections;
    const int count = static_cast<int>(random() % 6);
    for (int s = 0; s < count; ++s) {
      air::Bytes bytes(random() % 40);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
      const std::uint8_t types[] = {0x01, 0x08, 0x09, 0x16, 0xFF, static_cast<std::uint8_t>(random())};
      sections.push_back({types[random() % 6], bytes});
    }
    // About one in three gets a name of 2 to 301 bytes, which goes past the 255 that a one-byte
    // section length could describe.
    if (random() % 3 == 0) sections.push_back({0x09, BytesOf("QX" + std::string(random() % 300, 'x'))});
    radio::InjectAdvertisement(random() & 0xFFFFFFFFFFFFull, sections);
  }
  // The marker is sent after the random ones, so finding it shows that the card still handles
  // advertisements.
  radio::InjectAdvertisement(0x0000000000FF, Sections(0x06, "QX-MARK"));
  EXPECT_TRUE(WaitEvent(4, {}, "0000000000FF"));
}

// ---------------------------------------------------------------- pairing list rules

TEST_F(RadioCardTest, FreePlaceDependsOnExactlySixListedBonds) {
  MakeCard();
  struct Case {
    int listed;
    bool instrumentListed;
    bool expected;
  };
  // With six bonds listed, a new instrument finds no place, but one that is already among the six
  // does.
  const std::vector<Case> cases = {{5, false, true}, {6, false, false}, {6, true, true}, {7, false, true}};
  for (const Case& c : cases) {
    card->ClearListPair();
    // The listed addresses end in 0, 1, 2 and so on, so 000000000000 is in every list here and
    // FFFFFFFFFFFF in none.
    for (int i = 0; i < c.listed; ++i) card->addToListPair("00000000000" + std::to_string(i));
    auto instrument = std::make_shared<qx::BtInstrDirect>(0);
    instrument->SetMac(c.instrumentListed ? "000000000000" : "FFFFFFFFFFFF");
    EXPECT_EQ(card->CheckFreePlace(instrument), c.expected) << c.listed << " " << c.instrumentListed;
  }
}

// ---------------------------------------------------------------- close

TEST_F(RadioCardTest, CloseWhileAdvertisementsFlowLeavesNothingRunning) {
  for (int i = 0; i < 20; ++i) {
    // Twenty distinct addresses, 100000000000 to 100000000013 in hex, sent every 20 ms, and
    // handlers allowed to overlap, make it likely that Close meets handlers in the middle of their
    // work.
    air::InstrumentConfig config = RadioInstrument(qx::AddressToMac(0x100000000000ull + i), "QX-R7 " + std::to_string(i));
    config.intervalMs = 20;
    AddInstrument(config);
  }
  radio::SetConcurrentEvents(true);
  for (int round = 0; round < 5; ++round) {
    MakeCard();
    ASSERT_TRUE(StartScan());
    // Five finds prove that the flow is under way before Close is called.
    ASSERT_TRUE(sim::recorder().WaitFor([](const auto& events) {
      std::size_t found = 0;
      for (const auto& e : events) found += e.code == 4;
      return found >= 5;
    }));
    card->Close();
    // Close may return only when no handler is still inside the card; the reset below would
    // otherwise pull it away from under one.
    EXPECT_EQ(card->RunningHandlers(), 0u);
    // Taken after Close and compared once the pool has drained, so that an event sent by a late
    // handler changes the count.
    const std::size_t heard = sim::recorder().Count();
    EXPECT_TRUE(radio::WaitPoolIdle());
    EXPECT_EQ(sim::recorder().Count(), heard) << "an event after Close";
    card.reset();
    sim::recorder().Clear();
  }
}

}  // namespace
}  // namespace qxtest
