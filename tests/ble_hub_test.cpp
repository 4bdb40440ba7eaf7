// The hub base: found and connected lists, numbering, the pairing list,
// command sending, the connection rules and the scan hand-over.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "ble/generic_ble.h"
#include "sim/bench.h"
#include "support/fixtures.h"
#include "support/test_hub.h"

namespace {

using qx::DeviceType;
using qx::EventCode;
using qx::InstrMap;
using qx::InstrPtr;
using qx::InstrState;
using qxtest::Answer;
using qxtest::Eventually;
using qxtest::TestHub;
using sim::recorder;

constexpr const char* kHub = "00112233AABB";

// Hub events as the host sees them: (message, source, sequence number) of
// every non-trace event.
struct Seen {
  std::string message;
  std::string source;
  std::int32_t code;
  std::int32_t sequence;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> HostEvents() {
  std::vector<Seen> out;
  for (const auto& e : recorder().NonTraceEvents()) {
    out.push_back({e.message, e.source, e.code, e.sequenceNumber});
  }
  return out;
}

Seen HubError(const std::string& message) { return {message, kHub, 16, -1}; }

class HubBase : public qxtest::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    sim::bench().clock().SetScale(20);  // the 200 ms pause of each connection request
    Start();
    hub = qxtest::AddTestHub(DeviceType::DongleDevice, kHub);
    recorder().Clear();
  }
  bool Answered() const { return !hub->GetScanner()->IsWaitingAnswerFromDongle(); }
  // Runs a scan start through the queue, as the host's scan export does.
  void StartScanNow() {
    const std::size_t before = hub->CountOf("StartScan");
    hub->AddStartAction(0);
    ASSERT_TRUE(hub->WaitForCalls("StartScan", before + 1));
    ASSERT_TRUE(Eventually([&] { return Answered(); }));
  }
  std::vector<std::uint32_t> FoundNumbers(const std::vector<std::string>& macs) {
    std::vector<std::uint32_t> out;
    for (const auto& mac : macs) {
      const InstrPtr record = hub->GetFoundInstr(mac);
      out.push_back(record ? record->number.load() : 9999);
    }
    return out;
  }
  std::shared_ptr<TestHub> hub;
};

TEST_F(HubBase, FoundInstrumentsAreNumberedFromCapacityPerScan) {
  hub->maxInstr = 4;
  StartScanNow();
  EXPECT_EQ(hub->NextFoundNumber(), 4u);
  const InstrPtr a = hub->PlaceFound("AAAAAAAAAAAA", "xQXYR1");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->GetMac(), "AAAAAAAAAAAA");
  EXPECT_EQ(a->GetAdapterId(), kHub);
  EXPECT_EQ(a->GetName(), "QXYR1");
  EXPECT_EQ(a->state.load(), InstrState::Found);
  EXPECT_EQ(a->variant.load(), qx::InstrVariant::YR);
  hub->PlaceFound("BBBBBBBBBBBB", "QX2");
  // Seen again: the new record takes the old one's place and number, and the
  // counter has moved on all the same.
  const InstrPtr again = hub->PlaceFound("AAAAAAAAAAAA", "QX1");
  hub->PlaceFound("CCCCCCCCCCCC", "QX3");
  EXPECT_EQ(FoundNumbers({"AAAAAAAAAAAA", "BBBBBBBBBBBB", "CCCCCCCCCCCC"}),
            (std::vector<std::uint32_t>{4, 5, 7}));
  EXPECT_EQ(hub->GetFoundInstr("AAAAAAAAAAAA"), again);
  EXPECT_EQ(hub->GetFoundInstrs().size(), 3u);

  hub->AddStopAction();
  ASSERT_TRUE(hub->WaitForCalls("StopScan", 1));
  ASSERT_TRUE(Eventually([&] { return Answered(); }));
  StartScanNow();
  EXPECT_TRUE(hub->GetFoundInstrs().empty());
  hub->PlaceFound("DDDDDDDDDDDD", "QX4");
  EXPECT_EQ(FoundNumbers({"DDDDDDDDDDDD"}), std::vector<std::uint32_t>{4});
}

TEST_F(HubBase, FoundInstrumentsAreRefusedDuringAConnection) {
  hub->PlaceFound("AAAAAAAAAAAA", "QX1");
  for (bool pending : {true, false}) {
    hub->SetConnectionPending(pending);
    hub->SetRadioConnecting(!pending);
    EXPECT_EQ(hub->PlaceFound("BBBBBBBBBBBB", "QX2"), nullptr) << pending;
  }
  EXPECT_EQ(hub->GetFoundInstrs().size(), 1u);
  EXPECT_TRUE(HostEvents().empty());
}

TEST_F(HubBase, FoundListIsKeptOnlyWhileAConnectionIsPending) {
  const struct {
    bool pending, radio, cleared;
  } cases[] = {{false, false, true}, {false, true, true}, {true, false, false}, {true, true, false}};
  for (const auto& c : cases) {
    hub->SetConnectionPending(false);
    hub->SetRadioConnecting(false);
    hub->PlaceFound("AAAAAAAAAAAA", "QX1");
    hub->SetConnectionPending(c.pending);
    hub->SetRadioConnecting(c.radio);
    hub->ClearFoundInstrList();
    EXPECT_EQ(hub->GetFoundInstrs().empty(), c.cleared) << c.pending << c.radio;
  }
}

TEST_F(HubBase, PairingList) {
  hub->addToListPair("AABBCCDDEEFF");
  hub->addToListPair("001122334455");
  hub->addToListPair("AABBCCDDEEFF");
  EXPECT_EQ(hub->GetListPair(), (std::vector<std::string>{"AABBCCDDEEFF", "001122334455"}));
  EXPECT_TRUE(hub->IsInListPair("001122334455"));
  EXPECT_FALSE(hub->IsInListPair("aabbccddeeff"));
  {
    qxtest::StdoutCapture capture;
    hub->DeleteFromListPair("112233445566");
    EXPECT_EQ(capture.Take(),
              "Don't find 112233445566 inside listMacPair (AABBCCDDEEFF;001122334455)\n");
  }
  EXPECT_EQ(hub->GetListPair().size(), 2u);
  {
    qxtest::StdoutCapture capture;
    hub->DeleteFromListPair("AABBCCDDEEFF");
    EXPECT_EQ(capture.Take(), "");
  }
  EXPECT_EQ(hub->GetListPair(), std::vector<std::string>{"001122334455"});
}

TEST_F(HubBase, RemovedInstrumentLosesItsBondOnlyWhenMarkedForReset) {
  for (std::uint8_t reset : {0, 1}) {
    hub->ClearCalls();
    hub->addToListPair("AAAAAAAAAAAA");
    const InstrPtr found = hub->PlaceFound("AAAAAAAAAAAA", "QX1");
    found->resetFlag = reset;
    hub->OnInstrRemoved(found);
    EXPECT_EQ(hub->GetFoundInstr("AAAAAAAAAAAA"), nullptr);
    EXPECT_EQ(hub->IsInListPair("AAAAAAAAAAAA"), reset == 0);
    const auto erased = hub->Calls("EraseBond");
    ASSERT_EQ(erased.size(), reset);
    if (reset) {
      EXPECT_EQ(erased[0].mac, "AAAAAAAAAAAA");
    }
  }
}

TEST_F(HubBase, ConnectedListTakesInstrumentsOutOfTheFoundList) {
  const InstrPtr found = hub->PlaceFound("AAAAAAAAAAAA", "QX1");
  hub->AddConnectedInstr(found);
  EXPECT_TRUE(hub->GetFoundInstrs().empty());
  EXPECT_EQ(hub->GetConnectedInstrs(), std::vector<InstrPtr>{found});
  const InstrPtr newer = hub->PlaceConnected("AAAAAAAAAAAA", 1);
  EXPECT_EQ(hub->GetConnectedInstrs(), std::vector<InstrPtr>{newer});
  hub->EraseInstrFromMap(InstrMap::Connected, "BBBBBBBBBBBB");
  EXPECT_EQ(hub->ConnectedMapSize(), 1u);
  hub->EraseInstrFromMap(InstrMap::Connected, "AAAAAAAAAAAA");
  EXPECT_TRUE(hub->GetConnectedInstrs().empty());
}

TEST_F(HubBase, ListsAreGoneAfterClose) {
  hub->PlaceFound("AAAAAAAAAAAA", "QX1");
  hub->PlaceConnected("BBBBBBBBBBBB", 0);
  hub->Close();
  EXPECT_EQ(hub->GetState(), qx::DeviceState::Closed);
  EXPECT_TRUE(hub->GetFoundInstrs().empty());
  EXPECT_TRUE(hub->GetConnectedInstrs().empty());
  EXPECT_EQ(hub->PlaceFound("CCCCCCCCCCCC", "QX3"), nullptr);
  hub->PlaceConnected("DDDDDDDDDDDD", 1);
  EXPECT_EQ(hub->ConnectedMapSize(), 0u);
  hub->EraseInstrFromMap(InstrMap::Found, "AAAAAAAAAAAA");
  hub->ClearFoundInstrList();
  hub->Close();
  EXPECT_TRUE(hub->GetFoundInstrs().empty());
}

TEST_F(HubBase, EventCounterNumbersCountedEventsOnly) {
  hub->SendHubEvent("Scan started", kHub, EventCode::ScanStarted);
  hub->SendHubEvent("oops", kHub, EventCode::Error);
  hub->SendHubEvent("linked", kHub, EventCode::ConnectionComplete);
  hub->SendHubEvent("12.5", "AAAAAAAAAAAA", EventCode::DataReceived);
  hub->SendHubEvent("Can't stop scan!", kHub, EventCode::StopScanFailed);
  hub->SendHubEvent("Can't start scan!", kHub, EventCode::StartScanFailed);
  hub->SendHubEvent("status", kHub, EventCode::ConnectionStatus);
  hub->SendHubEvent("found", kHub, EventCode::InstrFound);
  std::vector<std::int32_t> sequence;
  for (const auto& e : HostEvents()) sequence.push_back(e.sequence);
  EXPECT_EQ(sequence, (std::vector<std::int32_t>{0, -1, 1, -1, 2, 3, 4, -1}));

  // Taken from several threads at once, the numbers stay distinct and consecutive.
  std::vector<std::int32_t> taken[4];
  std::vector<std::thread> threads;
  for (auto& out : taken) {
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) out.push_back(hub->NextEventNumber());
    });
  }
  for (auto& t : threads) t.join();
  std::vector<std::int32_t> all;
  for (auto& out : taken) all.insert(all.end(), out.begin(), out.end());
  std::sort(all.begin(), all.end());
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<std::int32_t>(i + 5));
}

std::vector<std::string> Written(const TestHub& hub) {
  std::vector<std::string> out;
  for (const auto& c : hub.Calls("WriteToInstr")) out.push_back(c.text);
  return out;
}

TEST_F(HubBase, CommandsAreLowerCasedEndedAndCut) {
  hub->PlaceConnected("AAAAAAAAAAAA", 0);
  const std::string c45 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghi";
  const struct {
    const char* what;
    std::string cmd;
    std::vector<std::string> writes;
  } cases[] = {
      {"short", "SVR0", {"svr0\r"}},
      {"19 characters", std::string(19, 'A'), {std::string(19, 'a') + "\r"}},
      {"20 characters", std::string(20, 'B'), {std::string(20, 'b'), "\r"}},
      {"45 characters", c45,
       {"abcdefghijklmnopqrst", "uvwxyz0123456789abcd", "efghi\r"}},
      {"bytes past ASCII kept", "\xC9" "A\xFF", {"\xC9" "a\xFF\r"}},
  };
  for (const auto& c : cases) {
    hub->ClearCalls();
    hub->SendCmd(c.cmd, "\n", 0);
    EXPECT_EQ(Written(*hub), c.writes) << c.what;
    for (const auto& call : hub->Calls("WriteToInstr")) {
      EXPECT_EQ(call.mac, "AAAAAAAAAAAA");
      EXPECT_EQ(call.value, static_cast<std::uint32_t>(InstrState::Connected)) << c.what;
    }
    EXPECT_EQ(hub->GetEndOfFrame(), "\n");
  }
  // An empty command writes nothing and keeps the end of frame.
  hub->ClearCalls();
  hub->SendCmd("", "\r\n", 0);
  EXPECT_TRUE(Written(*hub).empty());
  EXPECT_EQ(hub->GetEndOfFrame(), "\n");
  EXPECT_TRUE(HostEvents().empty());
  EXPECT_EQ(qx::GenericBLE::SplitCommand(""), std::vector<std::string>{});
}

TEST_F(HubBase, ResetCommandMarksTheInstrument) {
  const struct {
    std::string cmd;
    bool reset;
  } cases[] = {{"BT RST", true}, {"btrst", true}, {"Bt Rst", true},  {"BTRST", true},
               {"BT RST 1", false}, {"xbtrst", false}, {"BT  RST", false}, {"BT RS", false}};
  for (const auto& c : cases) {
    const InstrPtr record = hub->PlaceConnected("AAAAAAAAAAAA", 0);
    hub->ClearCalls();
    hub->SendCmd(c.cmd, "\r", 0);
    EXPECT_EQ(record->resetFlag.load(), c.reset ? 1 : 0) << c.cmd;
    EXPECT_EQ(record->state.load(), c.reset ? InstrState::Disconnecting : InstrState::Connected)
        << c.cmd;
    const auto writes = hub->Calls("WriteToInstr");
    ASSERT_EQ(writes.size(), 1u) << c.cmd;
    // The state before the command goes with it, for a hub that could not send.
    EXPECT_EQ(writes[0].value, static_cast<std::uint32_t>(InstrState::Connected)) << c.cmd;
  }
}

TEST_F(HubBase, CommandsGoOnlyToLiveRecords) {
  const struct {
    InstrState state;
    bool written;
  } cases[] = {{InstrState::Connected, true},     {InstrState::Connecting, true},
               {InstrState::Disconnecting, true}, {InstrState::Lost, false},
               {InstrState::Aborted, false}};
  for (const auto& c : cases) {
    hub->ClearInstrMap(InstrMap::Connected);
    hub->PlaceConnected("AAAAAAAAAAAA", 2, c.state);
    hub->ClearCalls();
    recorder().Clear();
    hub->SendCmd("?", "\r", 2);
    EXPECT_EQ(hub->CountOf("WriteToInstr"), c.written ? 1u : 0u) << static_cast<int>(c.state);
    EXPECT_EQ(HostEvents(), c.written ? std::vector<Seen>{}
                                      : std::vector<Seen>{
                                            HubError("Instrument doesn't exist on this dongle")});
  }
  // A lost record and a live one with the same number: the live one.
  hub->ClearInstrMap(InstrMap::Connected);
  hub->PlaceConnected("AAAAAAAAAAAA", 1, InstrState::Lost);
  hub->PlaceConnected("BBBBBBBBBBBB", 1, InstrState::Connected);
  hub->ClearCalls();
  hub->SendCmd("?", "\r", 1);
  ASSERT_EQ(hub->CountOf("WriteToInstr"), 1u);
  EXPECT_EQ(hub->Calls("WriteToInstr")[0].mac, "BBBBBBBBBBBB");
  // The number is looked up before the command is looked at.
  recorder().Clear();
  hub->SendCmd("", "\r", 7);
  EXPECT_EQ(HostEvents(), std::vector<Seen>{HubError("Instrument doesn't exist on this dongle")});
}

TEST_F(HubBase, ConnectionTakesTheLowestFreeNumber) {
  const struct {
    const char* what;
    std::uint32_t max;
    std::vector<std::uint32_t> connected;
    bool accepted;
    std::uint32_t number;
  } cases[] = {
      {"gap at 1", 4, {0, 2}, true, 1},
      {"empty hub", 4, {}, true, 0},
      {"after the last", 4, {0, 1, 2}, true, 3},
      {"hub full", 2, {0, 1}, false, 0},
      {"no capacity yet", 0, {}, false, 0},
  };
  for (const auto& c : cases) {
    hub->ClearInstrMap(InstrMap::Connected);
    hub->maxInstr = c.max;
    for (std::size_t i = 0; i < c.connected.size(); ++i) {
      hub->PlaceConnected(std::string(11, 'C') + std::to_string(i), c.connected[i]);
    }
    const InstrPtr found = hub->PlaceFound("AAAAAAAAAAAA", "QX1");
    hub->ClearCalls();
    recorder().Clear();
    EXPECT_EQ(hub->ConnectInstr(found), c.accepted) << c.what;
    const auto connects = hub->Calls("DoConnect");
    if (c.accepted) {
      ASSERT_EQ(connects.size(), 1u) << c.what;
      EXPECT_EQ(connects[0].value, c.number) << c.what;
      EXPECT_EQ(connects[0].text, "pending") << c.what;
      EXPECT_TRUE(HostEvents().empty()) << c.what;
    } else {
      EXPECT_TRUE(connects.empty()) << c.what;
      EXPECT_FALSE(hub->IsConnectionPending()) << c.what;
      EXPECT_EQ(HostEvents(), std::vector<Seen>{HubError("No free place!")}) << c.what;
    }
  }
}

TEST_F(HubBase, ConnectionRequestsRefusedSilently) {
  const struct {
    const char* what;
    InstrState state;
    bool pending, radio;
    std::string adapter;
  } cases[] = {
      {"already connected", InstrState::Connected, false, false, kHub},
      {"connection pending", InstrState::Found, true, false, kHub},
      {"radio connecting", InstrState::Found, false, true, kHub},
      {"aborted on another hub", InstrState::Aborted, false, false, "FFEEDDCCBBAA"},
      {"lost on another hub", InstrState::Lost, false, false, "FFEEDDCCBBAA"},
  };
  for (const auto& c : cases) {
    auto record = hub->NewRecord();
    record->SetMac("AAAAAAAAAAAA");
    record->SetAdapterId(c.adapter);
    record->state = c.state;
    record->number = 3;
    hub->SetConnectionPending(c.pending);
    hub->SetRadioConnecting(c.radio);
    hub->ClearCalls();
    recorder().Clear();
    EXPECT_FALSE(hub->ConnectInstr(record)) << c.what;
    EXPECT_EQ(hub->CountOf("DoConnect"), 0u) << c.what;
    EXPECT_EQ(record->number.load(), 3u) << c.what;
    EXPECT_TRUE(HostEvents().empty()) << c.what;
  }
  hub->SetConnectionPending(false);
  hub->SetRadioConnecting(false);
  EXPECT_FALSE(hub->ConnectInstr(nullptr));
}

TEST_F(HubBase, RetriedRecordKeepsItsNumberUnlessTaken) {
  hub->maxInstr = 4;
  hub->PlaceConnected("CCCCCCCCCCCC", 0);
  const struct {
    const char* what;
    InstrState state;
    std::uint32_t number;
    std::uint32_t expected;
  } cases[] = {
      {"aborted keeps 3", InstrState::Aborted, 3, 3},
      {"lost keeps 2", InstrState::Lost, 2, 2},
      {"disconnecting keeps 1", InstrState::Disconnecting, 1, 1},
      {"number 0 taken meanwhile", InstrState::Aborted, 0, 1},
  };
  for (const auto& c : cases) {
    auto record = hub->NewRecord();
    record->SetMac("AAAAAAAAAAAA");
    record->SetAdapterId(kHub);
    record->state = c.state;
    record->number = c.number;
    hub->ClearCalls();
    EXPECT_TRUE(hub->ConnectInstr(record)) << c.what;
    ASSERT_EQ(hub->CountOf("DoConnect"), 1u) << c.what;
    EXPECT_EQ(hub->Calls("DoConnect")[0].value, c.expected) << c.what;
  }
}

TEST_F(HubBase, RefusedBondPlaceKeepsTheGivenNumber) {
  hub->maxInstr = 4;
  hub->freePlace = false;
  hub->PlaceConnected("CCCCCCCCCCCC", 0);
  const InstrPtr found = hub->PlaceFound("AAAAAAAAAAAA", "QX1");
  EXPECT_FALSE(hub->ConnectInstr(found));
  EXPECT_EQ(found->number.load(), 1u);
  EXPECT_EQ(hub->CountOf("CheckFreePlace"), 1u);
  EXPECT_EQ(hub->CountOf("DoConnect"), 0u);
  EXPECT_FALSE(hub->IsConnectionPending());
}

TEST_F(HubBase, ConnectionRequestStopsTheScan) {
  // Queued whether a scan runs or not; the queue drops it when none does.
  for (bool scanning : {false, true}) {
    if (scanning) StartScanNow();
    const InstrPtr found = hub->PlaceFound("AAAAAAAAAAAA", "QX1");
    qxtest::StdoutCapture capture;
    EXPECT_TRUE(hub->ConnectInstr(found));
    EXPECT_NE(capture.Take().find("Add stopAction\n"), std::string::npos) << scanning;
  }
  EXPECT_TRUE(hub->WaitForCalls("StopScan", 1));
  EXPECT_TRUE(Eventually([&] { return !hub->GetScanner()->IsScanRunning(); }));
}

TEST_F(HubBase, ConnectionThatThrowsEndsTheAttempt) {
  hub->connectThrows = true;
  hub->SetRadioConnecting(false);
  const InstrPtr found = hub->PlaceFound("AAAAAAAAAAAA", "QX1");
  EXPECT_THROW(hub->ConnectInstr(found), std::runtime_error);
  EXPECT_FALSE(hub->IsConnectionPending());
  EXPECT_FALSE(hub->IsRadioConnecting());
  hub->connectThrows = false;
  EXPECT_TRUE(hub->ConnectInstr(found));
  EXPECT_EQ(hub->CountOf("DoConnect"), 2u);
}

TEST_F(HubBase, ScanStartRules) {
  const struct {
    const char* what;
    bool pending, radio;
    std::uint32_t max;
    std::vector<InstrState> connected;
    const char* error;  // nullptr: allowed
  } cases[] = {
      {"connection pending", true, false, 4, {}, "Can't start a scan during a connection!"},
      {"radio connecting", false, true, 4, {}, "Can't start a scan during a connection!"},
      {"full, all connected", false, false, 2, {InstrState::Connected, InstrState::Connected},
       "Max devices reached on this dongle, scan is useless!"},
      {"full, one lost", false, false, 2, {InstrState::Connected, InstrState::Lost}, nullptr},
      {"room left", false, false, 2, {InstrState::Connected}, nullptr},
      {"no capacity yet", false, false, 0, {}, "Max devices reached on this dongle, scan is useless!"},
  };
  for (const auto& c : cases) {
    hub->ClearInstrMap(InstrMap::Connected);
    for (std::size_t i = 0; i < c.connected.size(); ++i) {
      hub->PlaceConnected(std::string(11, 'C') + std::to_string(i), static_cast<std::uint32_t>(i),
                          c.connected[i]);
    }
    hub->SetConnectionPending(c.pending);
    hub->SetRadioConnecting(c.radio);
    hub->maxInstr = c.max;
    recorder().Clear();
    EXPECT_EQ(hub->CanStartScan(), c.error == nullptr) << c.what;
    EXPECT_EQ(HostEvents(), c.error ? std::vector<Seen>{HubError(c.error)} : std::vector<Seen>{})
        << c.what;
  }
}

TEST_F(HubBase, RefusedScanStartReleasesTheQueue) {
  hub->PlaceFound("AAAAAAAAAAAA", "QX1");
  hub->SetRadioConnecting(true);
  hub->AddStartAction(0);
  hub->AddStartAction(0);
  // Both refused in turn: neither reaches the radio, nor clears the list.
  ASSERT_TRUE(recorder().WaitFor([](const std::vector<sim::HostEvent>& events) {
    return std::count_if(events.begin(), events.end(), [](const auto& e) { return e.code == 16; }) >= 2;
  }));
  EXPECT_TRUE(Eventually([&] { return Answered(); }));
  EXPECT_EQ(hub->CountOf("StartScan"), 0u);
  EXPECT_EQ(hub->GetFoundInstrs().size(), 1u);
  hub->SetRadioConnecting(false);
  StartScanNow();
  EXPECT_TRUE(hub->GetFoundInstrs().empty());
  EXPECT_EQ(HostEvents(),
            (std::vector<Seen>{HubError("Can't start a scan during a connection!"),
                               HubError("Can't start a scan during a connection!"),
                               {"Scan started", kHub, 11, 0}}));
}

}  // namespace
