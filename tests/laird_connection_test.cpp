// The AT module's connections on the bench, with instruments in the air: the
// set-up over each advertising mode (lines, events and their counters, the
// pairing list, the lists), the order of the events against a quick module,
// connect replies the attempt cannot take or that come too late, GATT tables
// of every shape, encryption asked for by a configuration write, the fixed
// table of a known write handle, a host that connects again from its
// callback, the end of a link in each state, values and commands on a live
// link, and bonds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ble/laird/laird_bt5.h"
#include "core/constants.h"
#include "sim/air/air.h"
#include "sim/bench.h"
#include "sim/host/host_recorder.h"
#include "support/fixtures.h"
#include "support/laird_bench.h"

namespace air = sim::air;
namespace laird = sim::laird;

namespace {

using namespace std::chrono_literals;
using qxtest::LairdTest;

const std::string kDongle = "AABBCCDDEEFF";
const std::string kQx = "001122334455";
// The type digits "01" go in front of the twelve address digits. They have to agree with the type
// 1 that Instrument() parses with, since the module's lines and bonds carry all fourteen digits.
const std::string kQxAddress = "01" + kQx;
// The same twelve digits as kDongle, in the form the instruments know the module by: their bonds
// and their configuration values are kept per peer address.
const air::Address kModule{{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}, 1};
// This text ends an attempt whose connect reply was refused as well as one the watchdog gave up. A
// link that drops during the set-up gets a different text under the same code 8.
const std::string kAbortRescan = "Connection abort on dongle " + kDongle + ". Try to rescan and reconnect!";

// The name matters as well as the need: EachValueLineIsOneEventOfItsCharacteristicsKind gives one
// instrument a "QXYR" name, and its indicated values then arrive as code 1 instead of 17.
air::InstrumentConfig Instrument(const std::string& mac, air::Need need = air::Need::None,
                                 const std::string& name = "QX-ZU7 1001") {
  air::InstrumentConfig config;
  // The parse result is dereferenced unchecked, so mac must be twelve digits that parse.
  config.address = *air::Address::Parse(mac, 1);
  config.name = name;
  config.need = need;
  config.intervalMs = 50;
  config.serviceValue = std::nullopt;
  return config;
}

// What the event lists are compared by. The source and the counter are left out on purpose of the
// comparison: tests that care about the source check it on the recorded event, and HubEvents
// checks the counters itself.
struct Seen {
  std::int32_t code;
  std::string message;
  bool operator==(const Seen&) const = default;
};

// Lets gtest print the code and the text of each event when two lists differ.
std::ostream& operator<<(std::ostream& out, const Seen& s) { return out << s.code << " " << s.message; }

std::string Started(const std::string& mac) {
  return "Connection has start on dongle " + kDongle + " with instrument " + mac;
}
std::string Complete(const std::string& mac) {
  return "Connection complete with " + mac + " on dongle: " + kDongle;
}

// The events a connection sends: ConnectionStarted, the statuses given,
// ConnectionComplete.
std::vector<Seen> Connection(const std::string& mac, const std::vector<std::string>& statuses) {
  // Code 6 opens, each status is a code 5, and code 7 closes. With statuses {"1", "2"} the result
  // is 6, 5 "1", 5 "2", 7.
  std::vector<Seen> seen{{6, Started(mac)}};
  for (const std::string& s : statuses) seen.push_back({5, s});
  seen.push_back({7, Complete(mac)});
  return seen;
}

class LairdConnection : public LairdTest {
 protected:
  // The module ready, with a bond in its store for each address given (and
  // the same bond on the instrument's side).
  void Start(const std::vector<std::shared_ptr<air::Instrument>>& bonded = {}) {
    // The bonds go into the module's store between plugging and opening, so they are there before
    // the dongle starts and can fill its pairing list. An ASSERT that fails in here leaves only
    // this helper, not the test that called it.
    Plug();
    for (const auto& instrument : bonded) {
      ASSERT_TRUE(module.firmware->AddBond(instrument->address()));
      instrument->AddBond(kModule);
    }
    ASSERT_TRUE(Open());
    dongle->Start();
    ASSERT_TRUE(WaitEvent(2));
    // Tests compare whole event lists, so the events of the start must be gone before they begin.
    sim::recorder().Clear();
  }

  // Scans until the instrument is found, stops the scan, and gives its record.
  qx::BTInstrPtr Find(const std::string& mac) {
    dongle->AddStartAction(1);
    // The predicate is given the whole record, so a report that came in before the wait began
    // counts too.
    EXPECT_TRUE(sim::recorder().WaitFor([&](const std::vector<sim::HostEvent>& events) {
      for (const auto& e : events) {
        if (e.code == 4 && e.source == mac) return true;
      }
      return false;
    })) << mac;
    dongle->AddStopAction();
    // The stop has to be confirmed before the record is cleared; otherwise its code 12 could land
    // among the events of the connection that follows.
    EXPECT_TRUE(WaitEvent(12));
    sim::recorder().Clear();
    // Null when the instrument is not in the found list or is of another type; Connect passes that
    // null on and the tests assert on it.
    return std::dynamic_pointer_cast<qx::BTInstr>(dongle->GetFoundInstr(mac));
  }

  // Found, connected, and the lines from the connect line on.
  qx::BTInstrPtr Connect(const std::string& mac, std::optional<std::uint32_t> writeHandle = {}) {
    // Returns as soon as the attempt is under way, not when it is complete: the caller waits with
    // Connected() or for an abort. The mark is set after Find, so the scan's lines are left out
    // and the connect line is the first one since the mark.
    const qx::BTInstrPtr record = Find(mac);
    if (!record) return nullptr;
    mark_ = Lines().size();
    const bool started = writeHandle ? dongle->ConnectWithHandle(record, *writeHandle)
                                     : dongle->ConnectInstr(record);
    EXPECT_TRUE(started);
    return record;
  }
  // Waits for the full text with the address in it, so with several instruments the completion of
  // one is not taken for that of another.
  bool Connected(const std::string& mac) { return WaitEvent(7, Complete(mac)); }

  std::vector<std::string> LinesSinceConnect() const {
    const std::vector<std::string> lines = Lines();
    // The min keeps the start iterator in range if there are fewer lines now than when the mark
    // was set; the result is then empty.
    return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(std::min(mark_, lines.size())),
                                    lines.end());
  }

  // The host's events other than traces, errors and found reports; their
  // counters, where they carry one, follow each other.
  std::vector<Seen> HubEvents(bool withErrors = false) const {
    std::vector<Seen> seen;
    // Minus one means no counter seen yet, so the first one may have any value. After that 3, 4, 5
    // passes and 3, 5 fails. Events with a negative number stay in the list but are not checked.
    std::int32_t last = -1;
    for (const auto& e : sim::recorder().NonTraceEvents()) {
      // Skipped before the counter check, so a skipped event that carried a counter would show up
      // as a gap in the ones that are kept.
      if (e.code == 4 || (e.code == 16 && !withErrors)) continue;
      seen.push_back({e.code, e.message});
      if (e.sequenceNumber >= 0) {
        if (last >= 0) {
          EXPECT_EQ(e.sequenceNumber, last + 1) << e.code << " " << e.message;
        }
        last = e.sequenceNumber;
      }
    }
    return seen;
  }

  // Index into Lines() of the first line that LinesSinceConnect gives. Tests also move it by hand
  // to look at the lines of a later step.
  std::size_t mark_ = 0;
};

// ---------------------------------------------------------------------------
// The set-up

TEST_F(LairdConnection, EachAdvertisingModeConnectsWithItsLinesEventsAndBond) {
  // Status 3 goes with AT+PAIR, and 2 and 4 go with the reading of the table. The bonded row
  // encrypts through AT+LENC1 instead and so has no 3, although its link ends up encrypted too.
  const struct Case {
    const char* name;
    air::Need need;
    bool bonded;  // a bond from an earlier session: Flags 0x04
    std::vector<std::string> lines;
    std::vector<std::string> statuses;
  } cases[] = {
      {"general (0x06)", air::Need::None, false,
       {"AT+LCON" + kQxAddress, "AT+GCTM 1", "AT+GCWA 1, 17, 0100", "AT+GCWA 1, 12, 0200",
        "AT+CICP 1,120000,140000,2000000,0"},
       {"1", "2", "4", "5", "7"}},
      {"limited (0x05): paired first", air::Need::Encryption, false,
       {"AT+LCON" + kQxAddress, "AT+PAIR 1", "AT+GCTM 1", "AT+GCWA 1, 17, 0100",
        "AT+GCWA 1, 12, 0200", "AT+CICP 1,120000,140000,2000000,0"},
       {"1", "3", "2", "4", "5", "7"}},
      // The notify subscription needs the encrypted link: written again once
      // the bond has encrypted it.
      {"bonded (0x04): encrypted on demand", air::Need::Encryption, true,
       {"AT+LCON" + kQxAddress, "AT+GCTM 1", "AT+GCWA 1, 17, 0100", "AT+LENC1",
        "AT+GCWA 1, 17, 0100", "AT+GCWA 1, 12, 0200", "AT+CICP 1,120000,140000,2000000,0"},
       {"1", "2", "4", "5", "7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row expects its link to be number 1, so nothing of the previous row's connection may
    // be left over.
    Fresh();
    auto qx = air::TheAir().Add(Instrument(kQx, c.need));
    qx->SetReply("id?", "12.345\r");
    // Both arms of the conditional need the same type, which is why the empty vector is spelled
    // out in full.
    Start(c.bonded ? std::vector{qx} : std::vector<std::shared_ptr<air::Instrument>>{});
    ASSERT_EQ(dongle->IsInListPair(kQx), c.bonded);
    const qx::BTInstrPtr record = Connect(kQx);
    ASSERT_TRUE(record);
    ASSERT_TRUE(Connected(kQx));
    EXPECT_EQ(LinesSinceConnect(), c.lines);
    EXPECT_EQ(HubEvents(), Connection(kQx, c.statuses));
    EXPECT_EQ(record->state.load(), qx::InstrState::Connected);
    EXPECT_EQ(dongle->GetConnectedInstr(kQx), record);
    // A record moves on completion: it is in the connected list and no longer among the found
    // ones.
    EXPECT_FALSE(dongle->GetFoundInstr(kQx));
    // Listed for two different reasons: the limited row gets its bond from the pairing during the
    // set-up, the bonded row had it from the start. The general row never bonds.
    EXPECT_EQ(dongle->IsInListPair(kQx), c.need == air::Need::Encryption);
    EXPECT_FALSE(dongle->IsConnectionPending());
    EXPECT_FALSE(dongle->IsRadioConnecting());
    // The value travels low byte first: 0100 in the line sets 0x0001, notify, and 0200 sets
    // 0x0002, indicate.
    EXPECT_EQ(qx->Cccd(kModule, 17), 0x0001);
    EXPECT_EQ(qx->Cccd(kModule, 12), 0x0002);

    // A command goes out as the chunk's bytes; the reply is indicated.
    sim::recorder().Clear();
    // The command is put in lower case on its way out: "ID?" leaves as 69 64 3F and the terminator
    // as 0D. That is why the instrument's reply is registered under "id?". The host gets the
    // answer without its carriage return.
    dongle->SendCmd("ID?", "\r", static_cast<std::int32_t>(record->number.load()));
    EXPECT_TRUE(WaitLine("AT+GCWC 1, 14, 69643F0D"));
    EXPECT_TRUE(WaitEvent(17, "12.345"));
  }
}

TEST_F(LairdConnection, TheHostSeesTheAttemptStartBeforeAnythingTheModuleAnswersToIt) {
  air::TheAir().Add(Instrument(kQx));
  Start();
  const qx::BTInstrPtr record = Find(kQx);
  ASSERT_TRUE(record);
  // The host holds the ConnectionStarted callback while the module has
  // answered long since.
  sim::recorder().BlockWhen([](const sim::HostEvent& e) { return e.code == 6; });
  std::atomic<bool> returned{false};
  // The connect call runs on a thread of its own because the held callback may keep it from
  // returning, while this thread has to stay free to look at the lines and to release it.
  std::thread host([&] {
    dongle->ConnectInstr(record);
    returned = true;
  });
  ASSERT_TRUE(sim::recorder().WaitBlocked(1));
  // Proves an absence, so it has to wait out the full 500 ms when all is well. The table request
  // is the first line the set-up sends after the connect reply in this mode.
  EXPECT_FALSE(qxtest::Eventually([this] { return CountLines("AT+GCTM 1") > 0; }, 500ms))
      << "the set-up went on before the attempt was announced";
  sim::recorder().Release();
  // Only after Release: joining first could wait for a thread that is itself waiting to be
  // released.
  host.join();
  ASSERT_TRUE(Connected(kQx));
  EXPECT_EQ(HubEvents(), Connection(kQx, {"1", "2", "4", "5", "7"}));
  EXPECT_EQ(record->state.load(), qx::InstrState::Connected);
}

// ---------------------------------------------------------------------------
// Connect replies the attempt cannot take

TEST_F(LairdConnection, ARefusedOrForeignConnectReplyEndsTheAttemptAndDropsOnlyItsOwnLink) {
  const std::string other = "A1B2C3D4E5F6";
  air::TheAir().Add(Instrument(kQx));
  air::TheAir().Add(Instrument(other));
  Start();
  // Another instrument holds link 1.
  const qx::BTInstrPtr first = Connect(other);
  ASSERT_TRUE(first && Connected(other));

  // A link is dropped only if the reply names a handle that can be read and that no other record
  // holds. Handle 2 is free and gets AT+LDSC 2; handle 1 is held by the first instrument and is
  // left alone; the two replies that do not parse give no handle at all.
  const struct Case {
    const char* name;
    std::string reply;
    std::vector<std::string> drops;  // lines after the connect line
  } cases[] = {
      {"malformed", "CONNECT:junk", {}},
      {"a blank after a comma", "CONNECT:2, " + kQxAddress + ",0,0,0", {}},
      {"another instrument", "CONNECT:2,01A0A1A2A3A4A5,0,0,0", {"AT+LDSC 2"}},
      // A handle the module never gives twice; the link on it is not ours.
      {"the other instrument's link", "CONNECT:1,01A0A1A2A3A4A5,0,0,0", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The record keeps the handle of an earlier link, which is the other
    // instrument's now.
    const qx::BTInstrPtr record = Find(kQx);
    ASSERT_TRUE(record);
    // If the failed attempt were ended by this old number, AT+LDSC 1 would cut the first
    // instrument's link. The exact list of drops and the state of that instrument below would both
    // show it.
    record->connectionHandle = 1;
    // Set after Find and just before the connect, so the forged reply meets the attempt under
    // test.
    module.firmware->ReplaceReply("AT+LCON", {c.reply + "\r"});
    mark_ = Lines().size();
    ASSERT_TRUE(dongle->ConnectInstr(record));
    ASSERT_TRUE(WaitEvent(8));
    // The module's own link for the attempt is dropped by the test (the reply
    // named no handle that could be told).
    const std::vector<std::string> lines = LinesSinceConnect();
    // Guards the begin() + 1 below, which steps over the connect line.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), c.drops);
    // Status 2 is missing: the reply was turned down before any table was asked for.
    EXPECT_EQ(HubEvents(), (std::vector<Seen>{{6, Started(kQx)}, {5, "1"}, {8, kAbortRescan}}));
    EXPECT_EQ(sim::recorder().Events(8).at(0).source, kQx);
    EXPECT_EQ(record->state.load(), qx::InstrState::Aborted);
    EXPECT_FALSE(dongle->IsConnectionPending());
    EXPECT_EQ(dongle->GetInstrByHandle(1), first);
    EXPECT_EQ(first->state.load(), qx::InstrState::Connected);
    // The simulated module has made a real link even though its reply was forged. It has to go, so
    // that each row begins with link 1 alone.
    for (const auto& [handle, address] : module.firmware->Links()) {
      if (handle != 1) dongle->DisconnectByHandle(handle);
    }
    // The drop takes effect some time after the call, hence the wait. The events it causes are
    // cleared before the next row.
    ASSERT_TRUE(qxtest::Eventually([this] { return module.firmware->Links().size() == 1; }));
    sim::recorder().Clear();
  }
}

TEST_F(LairdConnection, AReplyAfterTheWatchdogGaveUpOnlyHasItsLinkDropped) {
  air::TheAir().Add(Instrument(kQx));
  Start();
  // The link is made, but the host side never hears of it, so the attempt can end only by the
  // watchdog.
  module.firmware->WithholdReply("AT+LCON");
  const qx::BTInstrPtr record = Connect(kQx);
  ASSERT_TRUE(record);
  // The watchdog has to run out first, which is what the long limit is for.
  ASSERT_TRUE(WaitEvent(8, kAbortRescan, 20s));
  // No reply means no handle was learned, so the lines that end the attempt carry 0. When the link
  // is known they carry its number, as in AnAttemptGivenUpOnItsLinkHearsNothingMoreOfThatLink.
  EXPECT_EQ(LinesSinceConnect(), (std::vector<std::string>{"AT+LCON" + kQxAddress, "AT+LDSC 0", "AT+LDSC 0"}));
  EXPECT_EQ(HubEvents(true), (std::vector<Seen>{{6, Started(kQx)},
                                                {5, "1"},
                                                {16, "Interrupt connection on " + kQx},
                                                {8, kAbortRescan}}));
  ASSERT_TRUE(qxtest::Eventually([this] { return !dongle->IsConnectionPending(); }));
  // The link came up all the same; its report comes now.
  sim::recorder().Clear();
  mark_ = Lines().size();
  // Counted beforehand so that the wait below asks for one line more than there already were, and
  // an earlier one cannot satisfy it.
  const std::size_t ghosts = CountLines("AT+LDSC 1");
  // The connect report alone gets an answer, the drop of its link. The three that follow name the
  // same link and would each move a live set-up on a step; here they must cause neither a line nor
  // an event. The std::string conversions give all elements one type, which the braced list needs.
  for (const std::string& late : {"CONNECT:1," + kQxAddress + ",0,0,0", std::string("ENCRYPT:1"),
                                  std::string("END_DISCOVER_SERVICES:1"), std::string("ENABLE_CHAR_SUCCESS:1,0,17")}) {
    module.firmware->Push(late + "\r");
  }
  ASSERT_TRUE(WaitLine("AT+LDSC 1", ghosts + 1));
  // Used as a marker: lines are handled in order, so when its code 12 arrives the late reports
  // before it have been dealt with, and what is missing from the lists below is really absent.
  module.firmware->Push("STOP_SCAN:1\r");
  ASSERT_TRUE(WaitEvent(12));
  EXPECT_EQ(LinesSinceConnect(), std::vector<std::string>{"AT+LDSC 1"});
  EXPECT_EQ(HubEvents(), (std::vector<Seen>{{12, "Stop scanning"}}));
  EXPECT_FALSE(dongle->IsRadioConnecting());
  EXPECT_EQ(record->state.load(), qx::InstrState::Aborted);
}

TEST_F(LairdConnection, AnAttemptGivenUpOnItsLinkHearsNothingMoreOfThatLink) {
  air::TheAir().Add(Instrument(kQx));
  Start();
  // The link comes up, its table never does.
  module.firmware->WithholdReply("AT+GCTM");
  const qx::BTInstrPtr record = Connect(kQx);
  ASSERT_TRUE(record);
  ASSERT_TRUE(WaitEvent(8, kAbortRescan, 20s));
  // The module drops the link at once and reports it: the record had let it
  // go before, so no second end is reported.
  ASSERT_TRUE(qxtest::Eventually([this] { return module.firmware->Links().empty(); }));
  // The marker again: a second end of the link, had one been reported, would stand before this
  // code 12.
  module.firmware->Push("STOP_SCAN:1\r");
  ASSERT_TRUE(WaitEvent(12));
  EXPECT_EQ(LinesSinceConnect(), (std::vector<std::string>{"AT+LCON" + kQxAddress, "AT+GCTM 1", "AT+LDSC 1",
                                                           "AT+LDSC 1"}));
  // One code 8 and no 9 or 10: the module's own report of the drop finds no record to belong to.
  EXPECT_EQ(HubEvents(true), (std::vector<Seen>{{6, Started(kQx)},
                                                {5, "1"},
                                                {5, "2"},
                                                {16, "Interrupt connection on " + kQx},
                                                {8, kAbortRescan},
                                                {12, "Stop scanning"}}));
  EXPECT_EQ(record->state.load(), qx::InstrState::Aborted);
  EXPECT_FALSE(dongle->GetInstrByHandle(1));
}

// ---------------------------------------------------------------------------
// GATT tables

std::string Table(const std::vector<std::string>& lines) {
  // Turns each entry into one table line and closes the table. {"S>1 ,(5) ,1800"} becomes "TM:S>1
  // ,(5) ,1800\rEND_DISCOVER_SERVICES:1\r". The closing line names link 1 whichever link the table
  // is used for.
  std::string text;
  for (const std::string& line : lines) text += "TM:" + line + "\r";
  return text + "END_DISCOVER_SERVICES:1\r";
}

// S lines give the first handle, the last handle in brackets and the UUID; C lines the value
// handle, the property mask in hex and the UUID; D lines the handle and the UUID. A characteristic
// belongs to the latest service and a descriptor to the latest characteristic, so the order of the
// lines is what builds the tree.
TEST_F(LairdConnection, TableLinesBuildTheRecordsInOrder) {
  auto qx = air::TheAir().Add(Instrument(kQx));
  Start();
  module.firmware->ReplaceReply("AT+GCTM", {Table({
                                               "D>2 ,FE012902",         // no characteristic yet
                                               "C>2 ,02 ,FE01AAAA ,1",  // no service yet
                                               "S>1 ,(5) ,1800",
                                               "C>3 ,02 ,2A00 ,0",
                                               "D>4 ,2902",
                                               "S>8 ,(20) ,FC035000",
                                               "C>11 ,30 ,FC035010 ,10",  // notify and indicate, one CCCD
                                               "D>12 ,FE012902",
                                               "C>14 ,0C ,FC035012 ,13",  // hex letters in the mask
                                               "C>16 ,12 ,FC035013 ,15",  // read and notify, no CCCD
                                               "S>8 ,(20) ,FC035000",     // listed: kept out, but current
                                               "C>30 ,02 ,FC0350FF ,29",
                                               "X>1 ,2",
                                           })});
  // Started before the connect, because the parse messages are printed while the table is read.
  qxtest::StdoutCapture capture;
  const qx::BTInstrPtr record = Connect(kQx);
  ASSERT_TRUE(record && Connected(kQx));
  // Handle 11 both notifies and indicates, so both writes go to its one descriptor, 12. Handle 16
  // can notify but has no descriptor and gets no write.
  EXPECT_EQ(LinesSinceConnect(),
            (std::vector<std::string>{"AT+LCON" + kQxAddress, "AT+GCTM 1", "AT+GCWA 1, 12, 0100",
                                      "AT+GCWA 1, 12, 0200", "AT+CICP 1,120000,140000,2000000,0"}));
  const auto services = record->GetServices();
  // Neither the two orphan lines at the top nor the repeated data service adds an entry.
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[0]->uuid, "1800");
  EXPECT_EQ(services[0]->startHandle, 1);
  EXPECT_EQ(services[0]->endHandle, 5);
  const auto access = services[0]->GetCharacteristics();
  ASSERT_EQ(access.size(), 1u);
  EXPECT_EQ(access[0]->handle, 3);
  EXPECT_EQ(access[0]->uuid, "2A00");
  EXPECT_EQ(access[0]->properties, std::vector<std::uint32_t>{1});
  ASSERT_EQ(access[0]->GetDescriptors().size(), 1u);
  EXPECT_EQ(access[0]->GetDescriptors()[0]->handle, 4);
  EXPECT_EQ(access[0]->GetDescriptors()[0]->uuid, "2902");
  const auto data = services[1]->GetCharacteristics();
  // Handles 11, 14 and 16. Handle 30 followed the repeated service line, so it went to the copy
  // that was kept out and does not show up in the listed one.
  ASSERT_EQ(data.size(), 3u);
  // Properties are the numbers of the bits set in the mask: 30 is 0011 0000 and gives 4 and 5, 0C
  // gives 2 and 3, and 12 gives 1 and 4.
  EXPECT_EQ(data[0]->properties, (std::vector<std::uint32_t>{4, 5}));
  EXPECT_EQ(data[1]->properties, (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(data[2]->properties, (std::vector<std::uint32_t>{1, 4}));
  const std::string out = capture.Take();
  EXPECT_NE(out.find("Can't parse service line: X>1 ,2\n"), std::string::npos);
  EXPECT_NE(out.find("Can't parse services laird\n"), std::string::npos);
  // The command characteristic is the one with hex letters in its mask.
  dongle->SendCmd("?", "\r", static_cast<std::int32_t>(record->number.load()));
  // Handle 14 has mask 0C, bits 2 and 3, the two write properties; reading the mask as decimal
  // would not find it. 3F0D is "?" and the carriage return.
  EXPECT_TRUE(WaitLine("AT+GCWC 1, 14, 3F0D"));
}

TEST_F(LairdConnection, MissingConfigurationDescriptorsSkipTheirStep) {
  // The masks steer each row: 20 is indicate alone, 10 is notify alone. In the last row a
  // characteristic of another service has both and a descriptor as well, yet gets no write,
  // because only the data service is searched.
  const struct Case {
    const char* name;
    std::vector<std::string> table;
    std::vector<std::string> writes;
    bool indicateMissing;
  } cases[] = {
      {"no notify", {"S>8 ,(20) ,FC035000", "C>11 ,20 ,FC035010 ,10", "D>12 ,FE012902", "C>14 ,04 ,FC035012 ,13"},
       {"AT+GCWA 1, 12, 0200"}, false},
      {"no indicate", {"S>8 ,(20) ,FC035000", "C>16 ,10 ,FC035013 ,15", "D>17 ,FE012902", "C>14 ,04 ,FC035012 ,13"},
       {"AT+GCWA 1, 17, 0100"}, true},
      {"descriptors outside the service",
       {"S>1 ,(7) ,FE011800", "C>3 ,30 ,FE012A00 ,2", "D>4 ,FE012902", "S>8 ,(20) ,FC035000",
        "C>14 ,04 ,FC035012 ,13"},
       {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    air::TheAir().Add(Instrument(kQx));
    Start();
    module.firmware->ReplaceReply("AT+GCTM", {Table(c.table)});
    ASSERT_TRUE(Connect(kQx) && Connected(kQx));
    // The table request and the parameter update are sent in every row; only the configuration
    // writes between them vary.
    std::vector<std::string> expected{"AT+LCON" + kQxAddress, "AT+GCTM 1"};
    expected.insert(expected.end(), c.writes.begin(), c.writes.end());
    expected.push_back("AT+CICP 1,120000,140000,2000000,0");
    EXPECT_EQ(LinesSinceConnect(), expected);
    // The statuses are the full set in every row: a skipped write does not skip its status.
    EXPECT_EQ(HubEvents(), Connection(kQx, {"1", "2", "4", "5", "7"}));
    // Only a missing indicate descriptor is reported as an error. A missing notify descriptor
    // passes without one, as the first row shows.
    EXPECT_EQ(Messages(16), c.indicateMissing ? std::vector<std::string>{"Can't find indicate"}
                                              : std::vector<std::string>{});
  }
}

TEST_F(LairdConnection, AKnownWriteHandleGivesTheFixedTable) {
  // The paired row has neither AT+GCTM nor the statuses 2 and 4 that go with it. The other rows
  // still read the table, and none of the rows writes a notify configuration.
  const struct Case {
    const char* name;
    air::Need need;
    std::uint32_t writeHandle;
    std::vector<std::string> lines;
    std::vector<std::string> statuses;
  } cases[] = {
      // Paired: the fixed table counts as the services, no table is read.
      {"limited", air::Need::Encryption, 14,
       {"AT+LCON" + kQxAddress, "AT+PAIR 1", "AT+GCWA 1, 12, 0200", "AT+CICP 1,120000,140000,2000000,0"},
       {"1", "3", "5", "7"}},
      // The table read lists the service already: no notify descriptor.
      {"general", air::Need::None, 14,
       {"AT+LCON" + kQxAddress, "AT+GCTM 1", "AT+GCWA 1, 12, 0200", "AT+CICP 1,120000,140000,2000000,0"},
       {"1", "2", "4", "5", "7"}},
      {"a handle past 16 bits", air::Need::None, 0x1000E,
       {"AT+LCON" + kQxAddress, "AT+GCTM 1", "AT+GCWA 1, 12, 0200", "AT+CICP 1,120000,140000,2000000,0"},
       {"1", "2", "4", "5", "7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    air::TheAir().Add(Instrument(kQx, c.need));
    Start();
    const qx::BTInstrPtr record = Connect(kQx, c.writeHandle);
    ASSERT_TRUE(record && Connected(kQx));
    EXPECT_EQ(LinesSinceConnect(), c.lines);
    EXPECT_EQ(HubEvents(), Connection(kQx, c.statuses));
    // Set by the way of connecting, not by whether a table was read: it is 1 in the rows with
    // AT+GCTM too.
    EXPECT_EQ(record->WithoutDiscoverServices.load(), 1);
    dongle->SendCmd("?", "\r", static_cast<std::int32_t>(record->number.load()));
    EXPECT_TRUE(WaitLine("AT+GCWC 1, 14, 3F0D"));
  }
  // A null record is refused with false and no attempt is made.
  EXPECT_FALSE(dongle->ConnectWithHandle(nullptr, 14));
}

// ---------------------------------------------------------------------------
// A host that connects again from its callback

TEST_F(LairdConnection, TheHostMayConnectAgainFromTheCompletionAndFromTheWatchdogsAbort) {
  const std::string other = "A1B2C3D4E5F6";
  air::TheAir().Add(Instrument(kQx));
  auto absent = air::TheAir().Add(Instrument(other));
  Start();
  // One scan for both instruments, since the second record must be at hand when the first
  // connection completes. Find would stop after a single one.
  dongle->AddStartAction(1);
  ASSERT_TRUE(sim::recorder().WaitFor([&](const std::vector<sim::HostEvent>& events) {
    bool a = false, b = false;
    for (const auto& e : events) {
      a = a || (e.code == 4 && e.source == kQx);
      b = b || (e.code == 4 && e.source == other);
    }
    return a && b;
  }));
  dongle->AddStopAction();
  ASSERT_TRUE(WaitEvent(12));
  const qx::InstrPtr second = dongle->GetFoundInstr(other);
  ASSERT_TRUE(second);
  // Gone only after it was found: the record exists, but attempts on it cannot be answered.
  absent->Vanish();
  // Counted in the callbacks and read by the test thread, so it is atomic. It goes up only after
  // ConnectInstr has returned, so a call that hung inside a callback would keep it below 2.
  std::atomic<int> reentered{0};
  // From the completion, the next instrument; from the abort of that one
  // (it is out of range), the same again.
  sim::recorder().ReactTo([](const sim::HostEvent& e) { return e.code == 7; },
                          [&](const sim::HostEvent&) {
                            dongle->ConnectInstr(second);
                            reentered += 1;
                          });
  sim::recorder().ReactTo([](const sim::HostEvent& e) { return e.code == 8; },
                          [&](const sim::HostEvent&) {
                            dongle->ConnectInstr(second);
                            reentered += 1;
                          });
  ASSERT_TRUE(dongle->ConnectInstr(dongle->GetFoundInstr(kQx)));
  // One from the completion of the first instrument, one from the abort of the attempt that this
  // started. The second needs the watchdog to run out, hence the 20 s.
  ASSERT_TRUE(qxtest::Eventually([&] { return reentered.load() == 2; }, 20s));
  // Two connect lines show that both calls from the callbacks reached the module and were not
  // merely accepted.
  EXPECT_EQ(CountLines("AT+LCON01" + other), 2u);
  // The second retry is given up in turn.
  ASSERT_TRUE(qxtest::Eventually([this] { return CountEvents(8) == 2; }, 20s));
}

// ---------------------------------------------------------------------------
// Ends of links

TEST_F(LairdConnection, TheEndOfALinkIsReportedByTheRecordsState) {
  const std::string mac = kQx;
  // The state the record is in when DISCON arrives decides the outcome: a lost link stays listed
  // as Lost, a wanted end is code 10 with no error, and an end during the set-up is an abort. The
  // error text "19" is the reason field of the report.
  const struct Case {
    const char* name;
    std::vector<Seen> events;
    std::vector<std::string> lines;  // after the report
    bool listed;
    qx::InstrState state;
  } cases[] = {
      {"connected", {{9, "Non desired disconnection occurs on " + mac + " from Dongle: " + kDongle}, {16, "19"}},
       {}, true, qx::InstrState::Lost},
      {"disconnecting", {{10, "Device " + mac + " disconnected from Dongle: " + kDongle}}, {"AT+LDSC 1"}, false,
       qx::InstrState::Disconnecting},
      {"connecting",
       {{8, "Connection abort on dongle " + kDongle + ". Disconnection during connection!"}, {16, "19"}},
       {"AT+LDSC 1", "AT+LDSC 1"}, false, qx::InstrState::Aborted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    air::TheAir().Add(Instrument(mac));
    Start();
    const bool connecting = std::string(c.name) == "connecting";
    // Without its table the attempt stays in the middle of the set-up, with the link already up.
    if (connecting) module.firmware->WithholdReply("AT+GCTM");
    const qx::BTInstrPtr record = Connect(mac);
    ASSERT_TRUE(record);
    if (connecting) {
      // Once the table has been asked for, the record holds link 1, so the report that follows
      // finds it in the connecting state.
      ASSERT_TRUE(WaitLine("AT+GCTM 1"));
    } else {
      ASSERT_TRUE(Connected(mac));
    }
    sim::recorder().Clear();
    mark_ = Lines().size();
    // No record has link 9, so this report must add nothing to the exact lists below.
    module.firmware->Push("DISCON:9,19\r");
    if (std::string(c.name) == "disconnecting") {
      // The module's own report of the end it was asked for.
      dongle->DisconnectInstr(record, false);
    } else {
      module.firmware->Push("DISCON:1,19\r");
    }
    // Waits for the last expected event, so that the earlier ones are in the record when the lists
    // are compared.
    ASSERT_TRUE(WaitEvent(c.events.back().code, c.events.back().message));
    EXPECT_EQ(HubEvents(true), c.events);
    for (const auto& e : sim::recorder().NonTraceEvents()) EXPECT_EQ(e.source, mac);
    // Lines may go out after the event, so their number is awaited first. The exact comparison
    // that follows still catches one too many.
    ASSERT_TRUE(qxtest::Eventually([&] { return LinesSinceConnect().size() >= c.lines.size(); }));
    EXPECT_EQ(LinesSinceConnect(), c.lines);
    EXPECT_EQ(dongle->GetConnectedInstr(mac) != nullptr, c.listed);
    if (c.state != qx::InstrState::Disconnecting) {
      EXPECT_EQ(record->state.load(), c.state);
    }
    // A record that is no longer listed must not be found by its handle either. For the listed
    // one, both outcomes are allowed.
    EXPECT_FALSE(dongle->GetInstrByHandle(1) && !c.listed);
  }
}

// ---------------------------------------------------------------------------
// Values and commands

TEST_F(LairdConnection, EachValueLineIsOneEventOfItsCharacteristicsKind) {
  const std::string yr = "A1B2C3D4E5F6";
  const std::string bare = "0A0B0C0D0E0F";
  air::TheAir().Add(Instrument(kQx));
  air::TheAir().Add(Instrument(yr, air::Need::None, "QXYR 2002"));
  air::TheAir().Add(Instrument(bare, air::Need::None, "QX-ZU7 3003"));
  Start();
  ASSERT_TRUE(Connect(kQx) && Connected(kQx));
  ASSERT_TRUE(Connect(yr) && Connected(yr));
  // Replaced only now, so the first two instruments connected with their normal tables. This one
  // has a service, but not the data service.
  module.firmware->ReplaceReply("AT+GCTM", {Table({"S>1 ,(7) ,FE011800", "C>3 ,02 ,FE012A00 ,2"})});
  const qx::BTInstrPtr bareRecord = Connect(bare);
  ASSERT_TRUE(bareRecord && Connected(bare));
  // 31322E3334350D is "12.345" and a carriage return. Trailing returns, line feeds and blanks are
  // cut, so 2020 still makes an event, with an empty text. Handles may have blanks or leading
  // zeros in front. An unknown link, a value that is not hex and a missing field make no event.
  const struct Case {
    std::string line;
    std::int32_t code;  // 0: no event
    std::string message;
    std::string source;
  } cases[] = {
      {"RECEIVE_DATA:1,11,31322E3334350D", 17, "12.345", kQx},
      {"RECEIVE_DATA:1, 16, 31322E3334350D", 1, "12.345", kQx},
      {"RECEIVE_DATA:1,016,31322E3334350D", 1, "12.345", kQx},
      {"RECEIVE_DATA:1,11,2020", 17, "", kQx},
      {"RECEIVE_DATA:1,11,31320D0A", 17, "12", kQx},
      {"RECEIVE_DATA:2,11,31322E3334350D", 1, "12.345", yr},
      {"RECEIVE_DATA:2,16,3132", 1, "12", yr},
      {"RECEIVE_DATA:3,11,3132", 0, "", ""},  // no data service
      {"RECEIVE_DATA:9,11,3132", 0, "", ""},
      {"RECEIVE_DATA:1,11,zz", 0, "", ""},
      {"RECEIVE_DATA:1,11", 0, "", ""},
  };
  std::string printed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    sim::recorder().Clear();
    {
      qxtest::StdoutCapture capture;
      // Value and marker go in one push; the marker's code 12 ends the wait even in rows where the
      // value itself makes no event.
      module.firmware->Push(c.line + "\rSTOP_SCAN:1\r");
      WaitEvent(12);
      // Collected over all rows, since only the row on link 3 prints the message looked for after
      // the loop.
      printed += capture.Take();
    }
    ASSERT_EQ(CountEvents(12), 1u);
    std::vector<Seen> expected;
    if (c.code != 0) expected.push_back({c.code, c.message});
    expected.push_back({12, "Stop scanning"});
    std::vector<Seen> seen;
    for (const auto& e : sim::recorder().NonTraceEvents()) {
      seen.push_back({e.code, e.message});
      if (e.code == c.code) EXPECT_EQ(e.source, c.source);
    }
    EXPECT_EQ(seen, expected);
  }
  // Size 1 is the single service in that instrument's table.
  EXPECT_NE(printed.find("Serv == null size:1\n"), std::string::npos);

  // Commands: one line per 20-character chunk, bytes in upper-case hex.
  mark_ = Lines().size();
  // 44 letters and the terminator are 45 bytes, so the chunks are 20, 20 and 5. The last is four
  // letters and 0D.
  const std::string command(44, 'A');
  dongle->SendCmd(command, "\r", 0);
  // A byte above 7F has to come out as the two digits E9, neither sign-extended nor changed by the
  // lower-casing.
  dongle->SendCmd("\xE9?", "\r", 0);
  ASSERT_TRUE(WaitLine("AT+GCWC 1, 14, E93F0D"));
  std::string hex20;
  for (int i = 0; i < 20; ++i) hex20 += "61";
  EXPECT_EQ(LinesSinceConnect(), (std::vector<std::string>{"AT+GCWC 1, 14, " + hex20, "AT+GCWC 1, 14, " + hex20,
                                                           "AT+GCWC 1, 14, 61616161" "0D",
                                                           "AT+GCWC 1, 14, E93F0D"}));
  // No data service: nothing written.
  const std::size_t before = Lines().size();
  // The same line may have been sent before, so the wait below asks for one more than this count.
  const std::size_t marks = CountLines("ATI2009");
  {
    qxtest::StdoutCapture writes;
    dongle->SendCmd("?", "\r", static_cast<std::int32_t>(bareRecord->number.load()));
    printed = writes.Take();
  }
  // A marker for the outgoing side: if the command had written anything, it would stand before
  // this line, and the total would have grown by more than one.
  ASSERT_TRUE(dongle->SendAtCmd("ATI2009"));
  ASSERT_TRUE(WaitLine("ATI2009", marks + 1));
  EXPECT_EQ(Lines().size(), before + 1);
  EXPECT_NE(printed.find("Service is null on instr " + bare + "\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Bonds and the reset

TEST_F(LairdConnection, BondsGoByTheirAddressAndTheResetErasesThemAll) {
  auto qx = air::TheAir().Add(Instrument(kQx, air::Need::Encryption));
  Start();
  const qx::BTInstrPtr record = Connect(kQx);
  ASSERT_TRUE(record && Connected(kQx));
  // The pairing during the connect put the bond in the module's store under the full fourteen
  // digits, type included.
  ASSERT_EQ(module.firmware->Bonds(), std::vector<std::string>{kQxAddress});
  ASSERT_TRUE(dongle->IsInListPair(kQx));

  // A pairing deleted by the record's own address.
  auto ghost = std::make_shared<qx::BTInstr>();
  // The same twelve digits as kQx but type 00 instead of 01. The line must carry this address as
  // it stands, not one rebuilt with the usual type.
  ghost->SetAdvAddress("00001122334455");
  dongle->DeletePairing(ghost);
  EXPECT_TRUE(WaitLine("AT+BNDD 00001122334455"));

  // The reset: the instrument is told to forget its pairing, then the
  // module's bonds go and its scan settings come back.
  sim::recorder().Clear();
  mark_ = Lines().size();
  dongle->ResetDongle();
  // The start has already sent this line once, so the second one is the reset's, and it is the
  // last of its sequence.
  ASSERT_TRUE(WaitLine("ATS212=30", 2));
  const std::vector<std::string> lines = LinesSinceConnect();
  // The instrument's own line plus the five at the end. The check also keeps end() - 5 within the
  // list.
  ASSERT_GE(lines.size(), 6u);
  // This has to come first, while the link is still up to carry it.
  EXPECT_EQ(lines.front(), "AT+GCWC 1, 14, 6274207273740D");
  // Before these, the instrument's end may have erased its bond already.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 5, lines.end()),
            (std::vector<std::string>{"AT+BNDX", "ATS112=0", "ATS207=1", "ATS211=40", "ATS212=30"}));
  EXPECT_TRUE(module.firmware->Bonds().empty());
  EXPECT_FALSE(dongle->IsInListPair(kQx));
  EXPECT_EQ(dongle->ConnectedMapSize(), 0u);
}

}  // namespace
