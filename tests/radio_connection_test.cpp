// The radio hub's connections: the request's outcomes, the pairing with the
// system, the watchdog and the discovery's time limit, links lost at each
// stage, disconnections with and without the instrument's reset, the hub's
// reset and the removal of bonds.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/events.h"
#include "radio/radio_text.h"
#include "sim/bench.h"
#include "support/fixtures.h"
#include "support/radio_bench.h"

namespace qxtest {
namespace {

namespace air = sim::air;
namespace radio = sim::radio;
using Status = ABI::Windows::Foundation::AsyncStatus;

// Twelve hex digits without separators, the form in which the tests hand addresses to the hub,
// look records up and expect them in the pairing list.
constexpr const char* kMac = "778899AABBCC";
// A and M must stay above the expected lines: strings at namespace scope in one file are
// initialised in order, and the lines below are built from these two.
const std::string A = kCardAddress;
const std::string M = kMac;

// An expected line is the event's number, the address it is filed under, then its text. The start
// and the status are filed under the card's address, the outcome under the instrument's.
const std::string kStarted = "6 " + A + " Connection has start on dongle " + A + " with instrument " + M;
const std::string kStatus = "5 " + A + " 1";
const std::string kComplete = "7 " + M + " Connection complete with " + M + " on Dongle: " + A;
// The general abort, told when a request fails. It shares number 8 with the abort by a drop below,
// so only the text tells the two apart.
const std::string kAborted =
    "8 " + M + " Error occured on connection procedure => Performing a disconnection on the instrument on Dongle: " + A;
const std::string kAbortedByDrop = "8 " + M + " Connection abort on dongle " + A + ". Disconnection during connection!";
const std::string kDisconnected = "10 " + M + " Device " + M + " disconnected from Dongle: " + A;

// Asks the simulated system's store, which is separate from the card's own GetListPair(); tests
// check both where both must change. The parse result is dereferenced unchecked, so the text must
// be a valid address.
bool StoreHolds(const std::string& mac) { return radio::IsPaired(*air::Address::Parse(mac)); }

// ---------------------------------------------------------------- outcomes

TEST_F(RadioCardTest, EachConnectionOutcomeIsReportedAndTheNextRequestIsTaken) {
  // One card serves all the cases, so each case also shows that the failure before it left the
  // card able to take another request.
  MakeCard();
  auto instrument = AddInstrument(RadioInstrument(kMac));
  // Names the asynchronous call that resolves the address. The bare key addresses the start of the
  // call, and a suffix such as .put_Completed or .GetResults a later step of it.
  const std::string startKey = "BluetoothLEDeviceStatics.FromBluetoothAddressAsync";
  struct Case {
    const char* name;
    std::string fault;                    // a fault switched on for one call
    std::optional<radio::Outcome> outcome;  // how the address resolution ends
    bool unknown;                         // no device has the address any more
    bool result;
    std::vector<std::string> transcript;
    qx::InstrState state;
    bool found;      // the record is still in the found list
    bool connected;  // it is in the connected list
  };
  // The operation starts and completes, but with status Error. That differs from the faults, where
  // one of the calls around the operation fails.
  radio::Outcome failed;
  failed.status = Status::Error;
  // Success stands last because it moves the record from the found list to the connected one. A
  // start that fails gives only event 16: the started, status and abort lines appear once the
  // operation has begun. Only the missing device ends the record as Aborted and takes it off the
  // found list; the other failures leave it Found, ready to be tried again.
  const std::vector<Case> cases = {
      {"start fails", startKey, std::nullopt, false, false, {"16 " + A + " Can't start connection"},
       qx::InstrState::Found, true, false},
      {"put_Completed fails", startKey + ".put_Completed", std::nullopt, false, false,
       {kStarted, kStatus, "16 " + A + " Can't call put_Completed for connection", kAborted}, qx::InstrState::Found,
       true, false},
      {"status Error", "", failed, false, false, {kStarted, kStatus, kAborted}, qx::InstrState::Found, true, false},
      {"GetResults fails", startKey + ".GetResults", std::nullopt, false, false,
       {kStarted, kStatus, "16 " + A + " Can't get result from callback", kAborted}, qx::InstrState::Found, true,
       false},
      {"no device", "", std::nullopt, true, false, {kStarted, kStatus, kAborted}, qx::InstrState::Aborted, false,
       false},
      {"success", "", std::nullopt, false, true, {kStarted, kStatus, kComplete}, qx::InstrState::Connected, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The record is looked up anew in each round, since the case without a device takes it off the
    // found list.
    const qx::InstrPtr found = Find(kMac);
    ASSERT_NE(found, nullptr);
    // The transcript is compared whole below, so the events of the search must be gone before the
    // request.
    StopScanAndClear();
    // The count of 1 confines the fault to this case; the next one starts with working calls.
    if (!c.fault.empty()) sim::bench().faults().Fail(c.fault, 1);
    if (c.outcome) radio::SetOutcome(startKey, *c.outcome, 1);
    // Removed only after it was found: the hub holds a record whose address no longer leads to a
    // device.
    if (c.unknown) air::TheAir().Remove(instrument->address());
    EXPECT_EQ(card->ConnectInstr(found), c.result);
    EXPECT_EQ(Transcript(), c.transcript);
    // The event counters must rise by exactly one from line to line, which shows that no event was
    // lost or numbered twice. The loop starts at 1 to compare with the one before, so a single
    // event passes as it is.
    const std::vector<std::int32_t> counters = Counters();
    for (std::size_t i = 1; i < counters.size(); ++i) EXPECT_EQ(counters[i], counters[i - 1] + 1);
    EXPECT_FALSE(card->IsConnectionPending());
    EXPECT_FALSE(card->IsRadioConnecting());
    EXPECT_EQ(found->state.load(), c.state);
    EXPECT_EQ(card->GetFoundInstr(kMac) != nullptr, c.found);
    // Compares pointers: the connected record must be the very object that was found, not a second
    // record with the same address.
    EXPECT_EQ(card->GetConnectedInstr(kMac) == found, c.connected);
    // Put back on the air so that the next case can find it.
    if (c.unknown) instrument = AddInstrument(RadioInstrument(kMac));
  }
  // A mode-3 instrument needs no bond: the pairing list is left alone.
  EXPECT_TRUE(card->GetListPair().empty());
}

TEST_F(RadioCardTest, AnInstrumentAskingToBePairedIsPairedAndListedOnce) {
  MakeCard();
  AddInstrument(RadioInstrument(kMac, "QX-R7 3003", 0x05, air::Need::Encryption));
  // The capture starts before the search and the connection, so that the pairing's output falls
  // inside it.
  StdoutCapture out;
  ASSERT_NE(Connected(kMac), nullptr);
  const std::string printed = out.Take();
  for (const char* line : {"Device can be pair: 1", "Device isn't paired, Start pairing device...",
                           "Pair Profil, need use encryption", "Accept pairing request!", "PairingStatus: 0 Level: 2",
                           "Pairing success", "addToListPair: 778899AABBCC"}) {
    // The newline makes the match reach the end of the line: "Level: 2" would not be satisfied by
    // "Level: 20". The order of the lines is not checked.
    EXPECT_NE(printed.find(std::string(line) + "\n"), std::string::npos) << line;
  }
  // Comparing the whole vector also catches a double entry, which a search for the address would
  // let through.
  EXPECT_EQ(card->GetListPair(), (std::vector<std::string>{kMac}));
  EXPECT_TRUE(StoreHolds(kMac));
  EXPECT_EQ(card->GetConnectedInstr(kMac)->bondHandle.load(), 1);
}

// ---------------------------------------------------------------- pairing

TEST_F(RadioCardTest, PairingDecisions) {
  // Each case is one answer to whether a pairing is needed, possible and good enough to go on
  // with. The printed lines show which branch was taken, the events how the request ended.
  const std::string pairKey = "DeviceInformationCustomPairing.PairWithProtectionLevelAsync";
  struct Case {
    const char* name;
    std::uint8_t flags;
    air::Need need;
    bool stored;     // the system has paired it already
    bool canPair;
    std::optional<radio::Outcome> outcome;
    bool connects;
    std::vector<std::string> printed;  // lines that must be on standard output
    // The value 255, also written 0xFF, stands where no pairing was needed or none gave a result.
    // A value of 1 does not prove success: the case that fails at Encryption has it too.
    std::uint8_t bondHandle;
    std::uint8_t addressType = 0;  // the instrument's on the air; the hub knows only the 48 bits
  };
  // The operation itself completes; the refusal is in its result, printed as "PairingStatus: 19
  // Level: 2".
  radio::Outcome failedWithEncryption;
  failedWithEncryption.resultStatus = 19;
  failedWithEncryption.levelUsed = radio::ProtectionLevel::Encryption;
  // Status 3 is no error for the hub: it prints "Pairing success" and the connection goes on.
  radio::Outcome alreadyPaired;
  alreadyPaired.resultStatus = 3;
  // Here the operation ends without a usable result, so no PairingStatus line is expected and the
  // bond handle stays 0xFF.
  radio::Outcome canceled;
  canceled.status = Status::Canceled;
  // The level decides what a failed pairing means. Status 19 at Level 1 belongs to an instrument
  // that needs no encryption, and the connection goes on; the same 19 at Level 2 ends it.
  const std::vector<Case> cases = {
      {"already paired, mode 2", 0x05, air::Need::Encryption, true, true, std::nullopt, true,
       {"Already paired Level: 2"}, 1},
      {"already paired, mode 3", 0x06, air::Need::None, true, true, std::nullopt, true, {"Already paired Level: 2"},
       255},
      {"not pairable", 0x05, air::Need::Encryption, false, false, std::nullopt, false, {"Device can't be pair: 0"},
       0xFF},
      {"no need: Failed at None", 0x06, air::Need::None, false, true, std::nullopt, true,
       {"Simple profil, no encryption needed", "PairingStatus: 19 Level: 1", "No need of pairing, simple profil"},
       255},
      {"Failed at Encryption", 0x05, air::Need::Encryption, false, true, failedWithEncryption, false,
       {"PairingStatus: 19 Level: 2"}, 1},
      {"AlreadyPaired", 0x05, air::Need::Encryption, false, true, alreadyPaired, true, {"Pairing success"}, 1},
      {"canceled", 0x05, air::Need::Encryption, false, true, canceled, false, {"Pair Profil, need use encryption"},
       0xFF},
      {"random address, paired", 0x05, air::Need::Encryption, false, true, std::nullopt, true,
       {"PairingStatus: 0 Level: 2", "Pairing success"}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bench starts afresh for each case, so the clock's scale, the instrument, its profile and
    // the planned outcome are set again, all before the card starts.
    sim::bench().Reset();
    sim::bench().clock().SetScale(kScale);
    sim::recorder().Clear();
    // The address type goes to the instrument, the pairing profile and the stored bond, while
    // Find() gets the text alone. The random-address case thus shows that the 48 bits are enough
    // to connect and pair.
    const air::Address address = *air::Address::Parse(kMac, c.addressType);
    air::InstrumentConfig config = RadioInstrument(kMac, "QX-R7 3003", c.flags, c.need);
    config.address = address;
    AddInstrument(config);
    radio::PairingProfile profile;
    profile.canPair = c.canPair;
    radio::SetPairingProfile(address, profile);
    if (c.outcome) radio::SetOutcome(pairKey, *c.outcome, 1);
    MakeCard();
    // Stored after the card started, so that the card does not unpair it
    // first as a device it knew.
    if (c.stored) {
      // A bond has two sides: the system's store and the instrument's own memory of the card. Both
      // are set, so that the two agree about the pairing.
      radio::AddPairing({address, radio::ProtectionLevel::Encryption, ""});
      air::TheAir().Find(address)->AddBond(*air::Address::Parse(kCardAddress));
    }
    {
      // The record and the capture live in this inner block, so the test's hold on the record is
      // gone before the card is closed and the registrations are counted.
      const qx::InstrPtr found = Find(kMac);
      ASSERT_NE(found, nullptr);
      sim::recorder().Clear();
      StdoutCapture out;
      const bool connected = card->ConnectInstr(found);
      const std::string printed = out.Take();
      EXPECT_EQ(connected, c.connects) << printed;
      for (const std::string& line : c.printed) EXPECT_NE(printed.find(line + "\n"), std::string::npos) << line;
      EXPECT_EQ(found->bondHandle.load(), c.bondHandle);
      // A refused pairing is told by the abort alone.
      EXPECT_EQ(CountEvents(16), 0u);
      // Exactly one final event: 7 when the connection completes, 8 when it is aborted.
      EXPECT_EQ(CountEvents(c.connects ? 7 : 8), 1u) << ::testing::PrintToString(Transcript());
    }
    // The order matters: the card lets go of its handlers, the pool finishes the callbacks under
    // way, and only then must the count of registrations be zero.
    card->Close();
    card.reset();
    EXPECT_TRUE(radio::WaitPoolIdle());
    EXPECT_EQ(radio::LiveRegistrations(), 0u);
  }
}

TEST_F(RadioCardTest, APairingThatCannotStartLeavesNoRegistrationBehind) {
  MakeCard();
  AddInstrument(RadioInstrument(kMac, "QX-R7 3003", 0x05, air::Need::Encryption));
  const qx::InstrPtr found = Find(kMac);
  ASSERT_NE(found, nullptr);
  sim::recorder().Clear();
  // The card stays open in this test, so the count is compared with this starting value and not
  // with zero.
  const std::size_t registered = radio::LiveRegistrations();  // the watcher's
  // The handler for pairing requests is added before this call, so a failure here must take the
  // handler off again.
  sim::bench().faults().Fail("DeviceInformationCustomPairing.PairWithProtectionLevelAsync", 1);
  EXPECT_FALSE(card->ConnectInstr(found));
  EXPECT_EQ(Messages(16), (std::vector<std::string>{"Can't start pairing"}));
  const auto direct = std::dynamic_pointer_cast<qx::BtInstrDirect>(found);
  // The mark must be down again, or the record would still pass for one that is being paired.
  EXPECT_EQ(direct->pairingInProgress.load(), 0);
  EXPECT_TRUE(radio::WaitPoolIdle());
  EXPECT_EQ(radio::LiveRegistrations(), registered) << "the pairing request's registration is left";
}

// ---------------------------------------------------------------- failures inside the sequence

TEST_F(RadioCardTest, EachFailedStepOfTheSequenceIsReportedAndAbortsTheConnection) {
  // A case is one failing call and the text that event 16 must carry for it.
  struct Case {
    std::string key;
    std::string message;
    // The same failing call can have two messages. IDeviceInformationPairing2 gives "Can't get
    // pairing2" when the instrument is already paired and "Can't get pairingInfo2" when it is
    // about to be, so the key alone does not tell the branch.
    bool stored = false;  // the instrument is paired already (the paired branch)
  };
  const std::string pair = "DeviceInformationCustomPairing.PairWithProtectionLevelAsync";
  const std::string services = "BluetoothLEDevice.GetGattServicesWithCacheModeAsync";
  const std::string chars = "GattDeviceService.GetCharacteristicsWithCacheModeAsync";
  const std::string descriptors = "GattCharacteristic.GetDescriptorsWithCacheModeAsync";
  const std::string cccd = "GattCharacteristic.WriteClientCharacteristicConfigurationDescriptorAsync";
  // The cases follow the sequence: the device, its pairing, the services, their characteristics,
  // the descriptors and the subscription to value changes. An asynchronous step can fail at its
  // start, at put_Completed and at GetResults, each with its own message.
  const std::vector<Case> cases = {
      {"RoGetActivationFactory.Buffer", "Can't get bufferFactory"},
      {"BluetoothLEDevice.get_Name", "Can't get name"},
      {"BluetoothLEDevice.get_ConnectionStatus", "Can't get status"},
      {"BluetoothLEDevice.add_ConnectionStatusChanged", "Can't add Connectionstatus"},
      {"BluetoothLEDevice.QI.IBluetoothLEDevice2", "Can't get device2"},
      {"BluetoothLEDevice.get_DeviceInformation", "Can't get deviceInfo"},
      {"DeviceInformation.QI.IDeviceInformation2", "Can't get deviceInfo2"},
      {"DeviceInformation.get_Pairing", "Can't get pairing"},
      {"DeviceInformationPairing.get_IsPaired", "Can't get IsPaired"},
      {"DeviceInformationPairing.get_CanPair", "Can't get CanPair"},
      {"DeviceInformationPairing.QI.IDeviceInformationPairing2", "Can't get pairing2", true},
      {"DeviceInformationPairing.get_ProtectionLevel", "Can't get protection level", true},
      {"DeviceInformationPairing.QI.IDeviceInformationPairing2", "Can't get pairingInfo2"},
      {"DeviceInformationPairing.get_Custom", "Can't get customPairing"},
      {"DeviceInformationCustomPairing.add_PairingRequested", "Can't add pairing Requested"},
      {pair, "Can't start pairing"},
      {pair + ".put_Completed", "Can't call put_Completed for PairDevice"},
      {"DeviceInformationCustomPairing.remove_PairingRequested", "Can't remove pairingRequest"},
      {"DevicePairingRequestedEventArgs.Accept", "Can't accept pairing"},
      {pair + ".GetResults", "Can't get result from pairing"},
      {"DevicePairingResult.get_Status", "Can't get statut pairing"},
      {"DevicePairingResult.get_ProtectionLevelUsed", "Can't get protection level"},
      {"BluetoothLEDevice.QI.IBluetoothLEDevice3", "Can't convert device to device3"},
      {services, "Can't call gatt services"},
      {services + ".put_Completed", "Can't call put_Completed for discover services async"},
      {services + ".GetResults", "Can't getResult get services"},
      {"GattDeviceServicesResult.get_Services", "Can't getGattServices"},
      {"Vector<GattDeviceService>.get_Size", "Can't get services count"},
      {"Vector<GattDeviceService>.GetAt", "Can't get service at (i)"},
      {"GattDeviceService.get_Uuid", "Can't get service UUID"},
      {"GattDeviceService.get_AttributeHandle", "Can't get service handle"},
      {"GattDeviceService.QI.IGattDeviceService3", "Can't get Service3"},
      {chars, "Can't run char Async"},
      {chars + ".put_Completed", "Can't call put_Completed for discover char async"},
      {chars + ".GetResults", "Can't getResult char"},
      {"GattCharacteristicsResult.get_Characteristics", "Can't get All char from service"},
      {"Vector<GattCharacteristic>.get_Size", "Can't get char count"},
      {"Vector<GattCharacteristic>.GetAt", "Can't get char at (i)"},
      {"GattCharacteristic.get_CharacteristicProperties", "Can't get char Properties"},
      {"GattCharacteristic.get_AttributeHandle", "Can't get char handle"},
      {"GattCharacteristic.get_Uuid", "Can't get char uuid"},
      {"GattCharacteristic.QI.IGattCharacteristic3", "Can't get char3"},
      {descriptors, "Can't descriptor async"},
      {descriptors + ".put_Completed", "Can't call put_Completed for discover descriptor async"},
      {descriptors + ".GetResults", "Can't get descriptor result"},
      {"GattDescriptorsResult.get_Descriptors", "Can't get all descriptor"},
      {"Vector<GattDescriptor>.get_Size", "Can't get size of descriptor"},
      {"Vector<GattDescriptor>.GetAt", "Can't get descriptor at (i)"},
      {"GattDescriptor.get_AttributeHandle", "Can't get descriptor handle"},
      {"GattDescriptor.get_Uuid", "Can't get descriptor UUID"},
      {cccd, "Can't write descriptor async"},
      {cccd + ".put_Completed", "Can't call put_Completed for write descriptor async"},
      {cccd + ".GetResults", "Can't get writeDescriptor result"},
      {"GattCharacteristic.add_ValueChanged", "Can't add value changed to char"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + ": " + c.message);
    // Bench and card are rebuilt for each case, since a failure here leaves the record Aborted and
    // may come after a bond was made.
    sim::bench().Reset();
    sim::bench().clock().SetScale(kScale);
    sim::recorder().Clear();
    AddInstrument(RadioInstrument(kMac, "QX-R7 3003", 0x05, air::Need::Encryption));
    MakeCard();
    if (c.stored) {
      radio::AddPairing({*air::Address::Parse(kMac), radio::ProtectionLevel::Encryption, ""});
      air::TheAir().Find(*air::Address::Parse(kMac))->AddBond(*air::Address::Parse(kCardAddress));
    }
    const qx::InstrPtr found = Find(kMac);
    ASSERT_NE(found, nullptr);
    sim::recorder().Clear();
    // Switched on only after the instrument was found, so that the search cannot use up the single
    // failure.
    sim::bench().faults().Fail(c.key, 1);
    EXPECT_FALSE(card->ConnectInstr(found));
    // One failed step gives one error event; the methods further up the call must not report it
    // again.
    EXPECT_EQ(sim::recorder().Events(16).size(), 1u);
    // No waiting time: the error and the abort must already be recorded when ConnectInstr()
    // returns.
    EXPECT_TRUE(WaitEvent(16, c.message, M, std::chrono::milliseconds(0)));
    EXPECT_TRUE(WaitEvent(8, {}, M, std::chrono::milliseconds(0)));
    EXPECT_EQ(card->GetConnectedInstr(kMac), nullptr);
    // Once the device has been resolved, a failure ends in Aborted, unlike the failures of the
    // address resolution itself, which leave the record Found.
    EXPECT_EQ(found->state.load(), qx::InstrState::Aborted);
    card->Close();
    card.reset();
    EXPECT_TRUE(radio::WaitPoolIdle());
    EXPECT_EQ(radio::LiveRegistrations(), 0u);
  }
}

// ---------------------------------------------------------------- lost links

TEST_F(RadioCardTest, ALinkLostDuringDiscoveryNeverEndsConnected) {
  MakeCard();
  auto instrument = AddInstrument(RadioInstrument(kMac));
  // Paired already: the discovery runs outside the pairing, so the drop is
  // told at once.
  radio::AddPairing({instrument->address(), radio::ProtectionLevel::Encryption, ""});
  instrument->AddBond(*air::Address::Parse(kCardAddress));
  const qx::InstrPtr found = Find(kMac);
  ASSERT_NE(found, nullptr);
  StopScanAndClear();
  // The characteristics of the first service come late; the drop comes
  // meanwhile. The device cannot be closed once the drop is handled, so the
  // rest of the discovery finds the link again and succeeds.
  HoldCharacteristicsDiscovery();
  sim::bench().faults().Fail("BluetoothLEDevice.QI.IClosable", 1);
  // Starts as true, so the check for false passes only if the request has really written its
  // answer.
  bool result = true;
  // ConnectInstr() returns only when the request is over, so it runs on a thread of its own while
  // this one drops the link in the middle of the discovery.
  std::thread request([&] { result = card->ConnectInstr(found); });
  ASSERT_TRUE(Eventually(CharacteristicsAsked));
  instrument->Drop();
  // The join comes before result is read: it orders the other thread's write before the read.
  request.join();
  EXPECT_FALSE(result);
  // Two aborts are expected: first the one told by the drop, then the one with which the request
  // itself ends.
  EXPECT_EQ(Transcript(), (std::vector<std::string>{kStarted, kStatus, "16 " + M + " Can't set asclosable",
                                                    kAbortedByDrop, kAborted}));
  EXPECT_NE(found->state.load(), qx::InstrState::Connected);
  EXPECT_EQ(card->GetConnectedInstr(kMac), nullptr);
  // The aborted record is in neither list, so the instrument must be found again before another
  // request.
  EXPECT_EQ(card->GetFoundInstr(kMac), nullptr);
}

// Follows one instrument through two records: the first is lost and stays listed until the
// instrument is found again, then a new one takes its place.
TEST_F(RadioCardTest, AConnectedInstrumentThatDropsIsLostAndReplacedOnReconnection) {
  MakeCard();
  auto instrument = AddInstrument(RadioInstrument(kMac));
  const qx::BtInstrDirectPtr first = Connected(kMac);
  ASSERT_NE(first, nullptr);
  instrument->Drop();
  ASSERT_TRUE(WaitEvent(9));
  EXPECT_EQ(Transcript(),
            (std::vector<std::string>{"9 " + M + " Non desired disconnection occurs on " + M + " from Dongle: " + A}));
  EXPECT_EQ(first->state.load(), qx::InstrState::Lost);
  // The loss alone does not take the record out of the connected list; only its state changes.
  EXPECT_EQ(card->GetConnectedInstr(kMac), first);
  sim::recorder().Clear();
  // Found again while the lost record is listed: the mode-3 advertisement
  // takes the lost record out (it is no longer Connected: no event).
  StdoutCapture out;
  // The 5 in the expected line is the printed value of the Lost state.
  ASSERT_NE(Connected(kMac), nullptr);
  EXPECT_NE(out.Take().find("Instr " + M + " still exist with connection state = 5"), std::string::npos);
  // The test still holds the first record, so its memory cannot be reused and a different pointer
  // does mean a new object.
  EXPECT_NE(card->GetConnectedInstr(kMac), first);
  // The old record says nothing more when its link state changes.
  sim::recorder().Clear();
  instrument->Drop();
  ASSERT_TRUE(WaitEvent(9));
  // Lets the pool finish before counting, so that a late second event from the old record would be
  // seen.
  EXPECT_TRUE(radio::WaitPoolIdle());
  EXPECT_EQ(CountEvents(9), 1u);
}

TEST_F(RadioCardTest, AConnectedInstrumentAdvertisingAsDiscoverableIsLostUnpairedAndFoundAgain) {
  MakeCard();
  air::InstrumentConfig config = RadioInstrument(kMac, "QX-R7 3003", 0x05, air::Need::Encryption);
  config.maxLinks = 2;  // it goes on advertising while linked
  auto instrument = AddInstrument(config);
  ASSERT_NE(Connected(kMac), nullptr);
  ASSERT_TRUE(StoreHolds(kMac));
  // Scanning while the link is up is what lets the hub see the connected instrument advertise.
  ASSERT_TRUE(StartScan());
  ASSERT_TRUE(WaitEvent(4, {}, kMac));
  const std::vector<std::string> transcript = Transcript();
  const auto lost = std::find(transcript.begin(), transcript.end(),
                              "9 " + M + " Non desired disconnection occurs on " + M + " from Dongle: " + A);
  // rfind() with position 0 tests for a prefix, so the rest of the found event's text does not
  // matter.
  const auto found = std::find_if(transcript.begin(), transcript.end(),
                                  [](const std::string& line) { return line.rfind("4 " + M, 0) == 0; });
  ASSERT_NE(lost, transcript.end());
  EXPECT_LT(lost, found) << "the loss is told before the instrument is found again";
  EXPECT_FALSE(StoreHolds(kMac)) << "unpaired before it was found again";
  EXPECT_EQ(card->GetConnectedInstr(kMac), nullptr);
}

// ---------------------------------------------------------------- watchdog and time limit

TEST_F(RadioCardTest, TheServiceReadIsGivenUpAfterSixtySecondsAndItsLateCompletionChangesNothing) {
  // The test covers more than a minute of the bench's clock, so that clock gets a scale of its own
  // here.
  sim::bench().clock().SetScale(400);
  MakeCard();
  AddInstrument(RadioInstrument(kMac));
  const qx::InstrPtr found = Find(kMac);
  ASSERT_NE(found, nullptr);
  radio::Outcome late;
  // Ten seconds beyond the sixty that the hub waits, so the completion arrives when the read has
  // already been given up.
  late.delayMs = 70000;
  radio::SetOutcome("BluetoothLEDevice.GetGattServicesWithCacheModeAsync", late, 1);
  // The pairing takes a second, so the watchdog's minute ends before the
  // service read's.
  radio::Outcome slow;
  slow.delayMs = 1000;
  radio::SetOutcome("DeviceInformationCustomPairing.PairWithProtectionLevelAsync", slow, 1);
  StopScanAndClear();
  StdoutCapture out;
  EXPECT_FALSE(card->ConnectInstr(found));
  // The late completion comes 10 s later.
  sim::bench().clock().Sleep(15000);
  EXPECT_TRUE(radio::WaitPoolIdle());
  const std::string printed = out.Take();
  EXPECT_NE(printed.find("Start Async recover services\n"), std::string::npos);
  EXPECT_NE(printed.find("End recover services\n"), std::string::npos);
  EXPECT_NE(printed.find("Timeout connection\n"), std::string::npos);
  // This line would be printed if the late completion were still worked on, and the record's
  // services would then not be empty.
  EXPECT_EQ(printed.find("Found 2 services"), std::string::npos) << "the late completion went on: " << printed;
  EXPECT_EQ(printed.find("ServiceCount == 0"), std::string::npos) << "the watchdog fired: no retry";
  EXPECT_TRUE(std::dynamic_pointer_cast<qx::BtInstrDirect>(found)->GetServices().empty());
  // The abort appears once, although both the watchdog and the read's time limit ran out.
  EXPECT_EQ(Transcript(), (std::vector<std::string>{kStarted, kStatus, kAborted}));
}

TEST_F(RadioCardTest, TheWatchdogTellsTimeAcrossTheTickWrap) {
  MakeCard();
  AddInstrument(RadioInstrument(kMac));
  const qx::InstrPtr found = Find(kMac);
  ASSERT_NE(found, nullptr);
  // The watchdog starts a few seconds before the tick wraps.
  sim::bench().clock().SetTick(0xFFFFFFFFu - 5000);
  StdoutCapture out;
  EXPECT_TRUE(card->ConnectInstr(found));
  EXPECT_EQ(out.Take().find("Timeout connection"), std::string::npos);
  // Checked besides the output, since the flag is what the record itself keeps of a timeout.
  EXPECT_EQ(std::dynamic_pointer_cast<qx::BtInstrDirect>(found)->timedOut.load(), 0);
}

// ---------------------------------------------------------------- disconnections

TEST_F(RadioCardTest, ADisconnectionWithResetUnpairsOnceTheInstrumentDrops) {
  MakeCard();
  auto instrument = AddInstrument(RadioInstrument(kMac, "QX-R7 3003", 0x05, air::Need::Encryption));
  const qx::BtInstrDirectPtr connected = Connected(kMac);
  ASSERT_NE(connected, nullptr);
  ASSERT_TRUE(StoreHolds(kMac));
  card->DisconnectInstr(connected, true);
  // With the reset, the disconnection is complete only when the instrument drops the link, so the
  // event has to be waited for.
  ASSERT_TRUE(WaitEvent(10));
  EXPECT_EQ(Transcript(), (std::vector<std::string>{kDisconnected}));
  // The reset is the last thing written to the instrument: it needs the link and so must go out
  // before the drop.
  const auto writes = instrument->Writes();
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(std::string(writes.back().bytes.begin(), writes.back().bytes.end()), "bt rst\r");
  // The bond must go from both places, the system's store and the card's own list.
  EXPECT_FALSE(StoreHolds(kMac));
  EXPECT_TRUE(card->GetListPair().empty());
  EXPECT_EQ(card->GetConnectedInstr(kMac), nullptr);
}

TEST_F(RadioCardTest, DisconnectionsWithoutResetByState) {
  MakeCard();
  AddInstrument(RadioInstrument(kMac));
  const qx::BtInstrDirectPtr connected = Connected(kMac);
  ASSERT_NE(connected, nullptr);
  // Found and Lost records: nothing.
  const qx::InstrPtr other = std::make_shared<qx::BtInstrDirect>(0);
  other->SetMac("000000000001");
  for (qx::InstrState state : {qx::InstrState::Found, qx::InstrState::Lost}) {
    other->state = state;
    card->DisconnectInstr(other, false);
  }
  EXPECT_TRUE(Transcript().empty());
  // Without the reset nothing is waited for: the event is there and the record is off the list
  // when the call returns.
  card->DisconnectInstr(connected, false);
  EXPECT_EQ(Transcript(), (std::vector<std::string>{kDisconnected}));
  // The record keeps the state Disconnecting as its last one; that it has left the list and given
  // up its device is what shows the end.
  EXPECT_EQ(connected->state.load(), qx::InstrState::Disconnecting);
  EXPECT_EQ(card->GetConnectedInstr(kMac), nullptr);
  EXPECT_FALSE(connected->HasDevice());
}

TEST_F(RadioCardTest, AResetSendsTheResetToInstrumentsAskingToBePairedAndLetsTheOthersGo) {
  MakeCard();
  auto asking = AddInstrument(RadioInstrument(kMac, "QX-R7 3003", 0x05, air::Need::Encryption));
  const std::string bonded = "112233445566";
  // This second instrument is entered in the card's list and in the system's store before it is
  // connected, so it counts as bonded already, while the first one asks to be paired.
  card->addToListPair(bonded);
  AddInstrument(RadioInstrument(bonded, "QX-R7 4004", 0x04, air::Need::Encryption));
  radio::AddPairing({*air::Address::Parse(bonded), radio::ProtectionLevel::Encryption, ""});
  ASSERT_NE(Connected(kMac), nullptr);
  ASSERT_NE(Connected(bonded), nullptr);
  card->ResetDongle();
  // The two disconnections are waited for by address, so either may come first.
  EXPECT_TRUE(WaitEvent(10, {}, bonded));
  ASSERT_TRUE(WaitEvent(10, {}, kMac));
  const auto writes = asking->Writes();
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(std::string(writes.back().bytes.begin(), writes.back().bytes.end()), "bt rst\r");
  EXPECT_EQ(card->GetConnectedInstrs().size(), 0u);
}

TEST_F(RadioCardTest, ErasingABondTakesSixHexFields) {
  MakeCard();
  radio::AddPairing({*air::Address::Parse("AABBCCDDEEFF"), radio::ProtectionLevel::Encryption, ""});
  radio::AddPairing({*air::Address::Parse("112233445566"), radio::ProtectionLevel::Encryption, ""});
  struct Case {
    std::string text;
    bool result;
    // Tells whether the system's removal is reached at all: text that is not a full address must
    // be turned down before the call.
    bool called;
  };
  // The order counts: the first case removes the bond that the third asks for again, so that call
  // is made and fails. "AABBCCDDEE" has only five fields and never gets as far as the call.
  const std::vector<Case> cases = {
      {"AABBCCDDEEFF", true, true},
      {"112233445566", true, true},
      {"AABBCCDDEEFF", false, true},  // gone already
      {"AABBCCDDEE", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    // The log and the call count run on through the cases, so each case compares the growth and
    // not the totals.
    const std::size_t before = radio::PairingLog().size();
    const std::uint64_t calls = sim::bench().faults().Count("BluetoothRemoveDevice");
    EXPECT_EQ(card->EraseBond(c.text), c.result) << c.text;
    EXPECT_EQ(sim::bench().faults().Count("BluetoothRemoveDevice") - calls, c.called ? 1u : 0u) << c.text;
    // The log grows by one for a bond really removed, and not for a call that finds none.
    EXPECT_EQ(radio::PairingLog().size() - before, c.result ? 1u : 0u) << c.text;
  }
  EXPECT_TRUE(radio::Pairings().empty());
  // Lower case reads the same.
  radio::AddPairing({*air::Address::Parse("AABBCCDDEEFF"), radio::ProtectionLevel::Encryption, ""});
  EXPECT_TRUE(card->EraseBond("aabbccddeeff"));
}

}  // namespace
}  // namespace qxtest
