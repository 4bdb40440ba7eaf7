// The dongles' common logic: advertisements into found instruments, the
// pairing filter and the bond rules, the connection watchdog, the reports of
// completed connections and lost links, disconnections, the reset and the
// close, and a host that calls back into the dongle from its callback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>

#include "ble/dongle_generic.h"
#include "core/threads.h"
#include "sim/bench.h"
#include "support/fixtures.h"
#include "support/test_dongle.h"

namespace {

using qx::BTInstrPtr;
using qx::DongleGeneric;
using qx::EventCode;
using qx::InstrMap;
using qx::InstrPtr;
using qx::InstrState;
using qxtest::Eventually;
using qxtest::TestDongle;
using sim::recorder;
namespace adv = qxtest::adv;

// The dongles made by NewDongle carry this address, and the expected reports below are built from
// it, both as the source of an event and as text inside its message.
constexpr const char* kDongle = "00112233AABB";
const std::string kA = "AAAAAAAAAAAA";
const std::string kB = "BBBBBBBBBBBB";
const std::string kC = "CCCCCCCCCCCC";

// ---------------------------------------------------------------------------
// Advertisement data

struct Part {
  // For a service data structure whose UUID was split off, this holds what follows the UUID; in
  // other parts it holds what follows the type byte.
  std::string data;
  std::uint32_t type;
  // Zero unless the structure is of type 0x16 and holds a complete UUID, which is read low byte
  // first. From 07 16 00 50 10 27 00 00 come the UUID 0x5000 and the data 10 27 00 00.
  std::uint16_t uuid;
  bool operator==(const Part&) const = default;
};

// Going through the data as unsigned char keeps a byte such as 0x86 at two digits; a signed char
// would be widened to a long negative pattern. The closing std::dec matters because std::hex
// sticks to the stream and would change numbers printed later.
std::ostream& operator<<(std::ostream& os, const Part& p) {
  os << "{";
  for (unsigned char c : p.data) os << std::hex << static_cast<int>(c) << " ";
  return os << "type " << std::hex << p.type << " uuid " << p.uuid << std::dec << "}";
}

// Parses from a buffer of exactly the input's size, so the sanitizer sees
// any byte read past it.
std::vector<Part> Parse(const std::string& bytes) {
  // An array of length zero still gets a pointer that is not null, so the empty advertisement
  // reaches the parser as a valid address with length 0.
  auto buffer = std::make_unique<std::uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), buffer.get());
  std::vector<qx::AdvPartPtr> parts;
  EXPECT_EQ(DongleGeneric::ParseAdvertisingData(buffer.get(),
                                                static_cast<std::uint32_t>(bytes.size()), parts),
            0);
  std::vector<Part> out;
  // Copies the content out of the shared parts so that the comparisons in the tests go by value
  // and not by pointer.
  for (const auto& p : parts) out.push_back({p->data, p->adType, p->uuid16});
  return out;
}

TEST(DongleAdvertising, ParsesEveryStructureAndNothingPastTheEnd) {
  using adv::Bytes;
  // A structure is a length byte, a type byte and data, and the length counts the type: 02 01 06
  // is type 01 with the one data byte 06. A length running past the input keeps what is there, so
  // 05 09 41 42 gives "AB". A zero length does not end the parse: in 00 00 00 after the flags the
  // second byte is taken as the type and the third as the data. Inputs shorter than three bytes
  // give no parts.
  const struct {
    const char* what;
    std::string bytes;
    std::vector<Part> parts;
  } cases[] = {
      {"flags", Bytes({0x02, 0x01, 0x06}), {{"\x06", 0x01, 0}}},
      {"service data",
       Bytes({0x07, 0x16, 0x00, 0x50, 0x10, 0x27, 0x00, 0x00}),
       {{Bytes({0x10, 0x27, 0x00, 0x00}), 0x16, 0x5000}}},
      {"service data with its UUID only", Bytes({0x03, 0x16, 0x0A, 0x18}), {{"", 0x16, 0x180A}}},
      {"flags, name and value",
       adv::Flags(0x06) + adv::Name("QX1") + adv::Value(10000),
       {{"\x06", 0x01, 0}, {"QX1", 0x09, 0}, {Bytes({0x10, 0x27, 0x00, 0x00}), 0x16, 0x5000}}},
      {"a structure without data",
       Bytes({0x01, 0x09, 0x02, 0x01, 0x06}),
       {{"", 0x09, 0}, {"\x06", 0x01, 0}}},
      {"name cut short", Bytes({0x05, 0x09, 0x41, 0x42}), {{"AB", 0x09, 0}}},
      {"length 0 after the flags",
       Bytes({0x02, 0x01, 0x06, 0x00, 0x00, 0x00}),
       {{"\x06", 0x01, 0}, {Bytes({0x00}), 0x00, 0}}},
      {"service data cut before its UUID", Bytes({0x03, 0x16, 0x00}), {{Bytes({0x00}), 0x16, 0}}},
      {"service data too short for its UUID",
       Bytes({0x02, 0x16, 0x00, 0x50}),
       {{Bytes({0x00, 0x50}), 0x16, 0}}},
      {"lone length byte at the end", Bytes({0x02, 0x01, 0x06, 0x03}), {{"\x06", 0x01, 0}}},
      {"type byte at the end", Bytes({0x02, 0x01, 0x06, 0x03, 0x09}), {{"\x06", 0x01, 0}}},
      {"empty", "", {}},
      {"one byte", Bytes({0x02}), {}},
      {"two bytes", Bytes({0x01, 0x09}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.bytes), c.parts) << c.what;
}

// Random advertisements built from whole structures parse back exactly; any
// cut of one gives its whole structures, then at most one part of the cut
// one; random bytes give parts that each are bytes of the input.
TEST(DongleAdvertising, SeededFuzz) {
  // The fixed seed makes each run parse the same inputs, so the round number in a failure is
  // enough to find it again. Adding or removing a draw changes the inputs that follow it.
  std::mt19937 random(20241106);
  auto byte = [&] { return static_cast<char>(random() & 0xFF); };
  // Lengths run from 0 to max inclusive, so structures without data are generated too.
  auto text = [&](std::size_t max) {
    std::string s(random() % (max + 1), '\0');
    for (char& c : s) c = byte();
    return s;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string bytes;
    std::vector<Part> whole;
    // Offsets just past each structure, in the same order as the expected parts; they tell later
    // which structures survive a cut.
    std::vector<std::size_t> ends;
    const int count = 1 + static_cast<int>(random() % 5);
    for (int i = 0; i < count; ++i) {
      if (random() % 3 == 0) {
        const auto uuid = static_cast<std::uint16_t>(random());
        const std::string data = text(20);
        bytes += adv::ServiceData(uuid, data);
        whole.push_back({data, 0x16, uuid});
      } else {
        auto type = static_cast<std::uint8_t>(random());
        // Type 0x16 would have its first two data bytes taken as a UUID, and the expected part
        // here has the UUID 0 and the data undivided, so that type is swapped for another.
        if (type == 0x16) type = 0x09;
        const std::string data = text(26);
        bytes += adv::Structure(type, data);
        whole.push_back({data, type, 0});
      }
      ends.push_back(bytes.size());
    }
    // A single structure without data is two bytes long, which is below the parser's minimum of
    // three, so that round has no exact result to compare.
    if (bytes.size() >= 3) {
      ASSERT_EQ(Parse(bytes), whole) << round;
    }
    // The cut may be anywhere from nothing to the full length, both included.
    const std::size_t cut = random() % (bytes.size() + 1);
    const std::vector<Part> parts = Parse(bytes.substr(0, cut));
    if (cut < 3) {
      EXPECT_TRUE(parts.empty()) << round;
      continue;
    }
    // A structure counts as complete when the cut falls at its end or later. With ends 3 and 7, a
    // cut at 3 or at 5 leaves one complete and a cut at 7 leaves two.
    const std::size_t complete = static_cast<std::size_t>(
        std::count_if(ends.begin(), ends.end(), [&](std::size_t end) { return end <= cut; }));
    // This has to stop the test on failure, because the comparison below walks that many parts and
    // would run past a shorter list.
    ASSERT_GE(parts.size(), complete) << round;
    ASSERT_LE(parts.size(), complete + 1) << round;
    EXPECT_TRUE(std::equal(whole.begin(), whole.begin() + complete, parts.begin())) << round;
    if (parts.size() > complete) {
      const Part& last = parts.back();
      EXPECT_EQ(last.type, whole[complete].type) << round;
      // A cut service data structure is not divided even if both UUID bytes arrived: 07 16 00 50
      // 10 gives the UUID 0 and the data 00 50 10.
      EXPECT_EQ(last.uuid, 0) << round;
      // A cut that leaves just the length byte, or the length and the type, gives no part for that
      // structure, so a part that is present has at least one data byte.
      EXPECT_FALSE(last.data.empty()) << round;
      // What was there of the structure after its type byte, UUID included.
      const std::size_t start = (complete == 0 ? 0 : ends[complete - 1]) + 2;
      // Worked through for 02 01 06 05 09 41 42 with a longer structure cut at 7: one structure is
      // complete and ends at 3, the data of the next starts at 3 + 2 = 5, and the part must hold
      // the bytes 41 42.
      EXPECT_EQ(last.data, bytes.substr(start, cut - start)) << round;
    }
  }
  for (int round = 0; round < 20000; ++round) {
    const std::string bytes = text(64);
    const std::vector<Part> parts = Parse(bytes);
    // Each part uses up at least a length and a type byte, so n bytes can give no more than n / 2
    // parts. A parser that fails to advance would break this bound.
    ASSERT_LE(parts.size() * 2, bytes.size()) << round;
    // Empty data is found at position 0, so parts without data pass this check.
    for (const Part& p : parts) ASSERT_NE(bytes.find(p.data), std::string::npos) << round;
  }
}

TEST(DongleAdvertising, HexTextTakesTheBytesFromTheLast) {
  // The byte order is reversed but the digits within a byte are not: 86 01 becomes "0186". Each
  // byte keeps two digits, so 0A does not shrink to "A". The last row passes length 0 together
  // with a data pointer that may be null.
  const struct {
    std::vector<std::uint8_t> bytes;
    std::string text;
  } cases[] = {{{0x01, 0x02, 0x03}, "030201"}, {{0x86, 0x01}, "0186"}, {{0x0A}, "0A"}, {{}, ""}};
  for (const auto& c : cases)
    EXPECT_EQ(qx::ConvertToHexString(c.bytes.data(), static_cast<std::uint32_t>(c.bytes.size())),
              c.text);
}

// ---------------------------------------------------------------------------
// Fixture

struct Seen {
  std::string message;
  // The instrument's MAC or the dongle's address, depending on the event. The watchdog's
  // "Interrupt connection" error names the instrument in its text yet has the dongle as its
  // source.
  std::string source;
  std::int32_t code;
  // Found reports (code 4) and errors (code 16) are expected with -1 and use up no number. The
  // other events count from 0: a completed connection gives code 5 with 0, then code 7 with 1.
  std::int32_t sequence;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{\"" << s.message << "\", " << s.source << ", " << s.code << ", " << s.sequence
            << "}";
}

// Trace events are left out, so a change in tracing does not disturb the tests. Comparing the
// whole list checks the order as well, and shows an event too many as a failure.
std::vector<Seen> HostEvents() {
  std::vector<Seen> out;
  for (const auto& e : recorder().NonTraceEvents()) {
    out.push_back({e.message, e.source, e.code, e.sequenceNumber});
  }
  return out;
}

// The line must match as a whole: the newline put in front lets the first line match, and the one
// behind keeps a longer line from passing for a shorter one. A last line without its newline is
// not found.
bool HasLine(const std::string& output, const std::string& line) {
  return ("\n" + output).find("\n" + line + "\n") != std::string::npos;
}

// Simulated milliseconds in 32 unsigned bits. Elapsed time is taken by subtraction, which stays
// right when the counter wraps, so ticks should not be compared with each other directly.
std::uint32_t Tick() { return sim::bench().clock().Now(); }

// Records compared by their MAC, which a failure can show.
std::string MacOf(const InstrPtr& record) { return record ? record->GetMac() : "none"; }

class DongleTest : public qxtest::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    sim::bench().clock().SetScale(20);  // the 200 ms pause of each connection request
    Start();
    dongle = NewDongle();
  }
  std::shared_ptr<TestDongle> NewDongle() {
    auto made = qxtest::AddTestDongle(kDongle);
    // Drops what creating the dongle reported. The recorder is shared, so this also drops events
    // of the test's other dongles; call it before the action under test.
    recorder().Clear();
    return made;
  }
  // A found instrument, as the scan handler takes it.
  BTInstrPtr Found(TestDongle& d, const std::string& mac, const std::string& name = "QX1",
                   std::uint8_t flags = 0x06) {
    return d.Advertise(mac, adv::Flags(flags) + adv::Name(name));
  }
  // A connection attempt under way for a found instrument, with its watchdog.
  BTInstrPtr Connecting(TestDongle& d, const std::string& mac) {
    const BTInstrPtr record = Found(d, mac);
    EXPECT_NE(record, nullptr);
    // The ASSERT macros return without a value and cannot be used in a function that gives one, so
    // the null is handed on by hand and the callers assert on it.
    if (!record) return nullptr;
    EXPECT_TRUE(d.ConnectInstr(record));
    // Counts every watchdog of this dongle, so the helper expects no earlier attempt to be still
    // watched.
    EXPECT_EQ(d.RunningWatchdogs(), 1u);
    // The found report and whatever the request reported are dropped here, so the tests compare
    // just what happens during and after the attempt.
    recorder().Clear();
    return record;
  }
  std::shared_ptr<TestDongle> dongle;
};

// ---------------------------------------------------------------------------
// Found instruments

TEST_F(DongleTest, AdvertisementsBecomeFoundInstruments) {
  enum class Linked { None, Lost, Connected };
  using L = Linked;
  const std::string name = adv::Name("QX1");
  const std::string bonded = adv::Flags(4) + name;  // advertises for the dongle it is bonded to
  const std::string pairing = adv::Flags(5) + name;
  const std::string open = adv::Flags(6) + name;
  const struct {
    const char* what;
    std::string data;
    // With bonding on, an unlisted MAC with flags 4 is refused, while a listed one is taken. Flags
    // 5 or 6 from a listed MAC mean its bond is stale: the entry is erased and the instrument is
    // still taken. With bonding off, neither the flags nor the list change the outcome.
    bool bonding;
    bool listed;  // the MAC is in the pairing list
    Linked linked;
    bool pending;
    // The stored name begins at the token and what stands before it is dropped, so "ABCQX1" gives
    // "QX1". The match is case sensitive, and of two name structures the later one decides even if
    // the earlier one matched.
    const char* name;  // nullptr: not taken
    // Expected to be 1 when there is a third structure beside the flags and the name. A name
    // followed by a value is two structures and stays at 0.
    std::uint8_t extra;
    std::size_t bondsErased;
  } cases[] = {
      {"one structure", name, true, false, L::None, false, nullptr, 0, 0},
      {"flags and name", open, true, false, L::None, false, "QX1", 0, 0},
      {"three structures", open + adv::Value(5), true, false, L::None, false, "QX1", 1, 0},
      {"name without flags", name + adv::Value(5), true, false, L::None, false, "QX1", 0, 0},
      {"the later name counts", adv::Name("abc") + adv::Name("QXZ9", 0x08), true, false, L::None,
       false, "QXZ9", 0, 0},
      {"the later name does not match", name + adv::Name("abc"), true, false, L::None, false,
       nullptr, 0, 0},
      {"token after other text", adv::Flags(6) + adv::Name("ABCQX1"), true, false, L::None, false,
       "QX1", 0, 0},
      {"no token", adv::Flags(6) + adv::Name("qx1"), true, false, L::None, false, nullptr, 0, 0},
      {"bonded to another dongle", bonded, true, false, L::None, false, nullptr, 0, 0},
      {"bonded to this dongle", bonded, true, true, L::None, false, "QX1", 0, 0},
      {"stale bond", open, true, true, L::None, false, "QX1", 0, 1},
      {"stale bond, asks to pair", pairing, true, true, L::None, false, "QX1", 0, 1},
      {"no bonding, flags 04", bonded, false, false, L::None, false, "QX1", 0, 0},
      {"no bonding, listed MAC", open, false, true, L::None, false, "QX1", 0, 0},
      {"a lost record advertises", open, true, false, L::Lost, false, "QX1", 0, 0},
      {"a connected record advertises", open, true, false, L::Connected, false, "QX1", 0, 0},
      {"a connection is pending", open, true, false, L::None, true, nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    // All rows run on the same dongle, so the maps, the pairing list, the log, the bonding switch
    // and the pending flag have to be set afresh before each one.
    dongle->ClearInstrMap(InstrMap::Found);
    dongle->ClearInstrMap(InstrMap::Connected);
    dongle->ClearListPair();
    dongle->Log()->Clear();
    dongle->useBonding = c.bonding;
    dongle->SetConnectionPending(c.pending);
    if (c.listed) dongle->addToListPair(kA);
    if (c.linked != Linked::None) {
      // The record is placed under the MAC that is about to advertise, so the row shows the
      // connected entry giving way to the found one.
      dongle->PlaceLinked(kA, 3, 0,
                          c.linked == Linked::Lost ? InstrState::Lost : InstrState::Connected);
    }
    const BTInstrPtr record =
        dongle->HandleAdvertisement(kA, reinterpret_cast<const std::uint8_t*>(c.data.data()),
                                    static_cast<std::uint32_t>(c.data.size()), {});
    if (c.name == nullptr) {
      EXPECT_EQ(record.get(), nullptr) << c.what;
      EXPECT_TRUE(dongle->GetFoundInstrs().empty()) << c.what;
    } else {
      ASSERT_NE(record, nullptr) << c.what;
      EXPECT_EQ(dongle->GetFoundInstr(kA).get(), record.get()) << c.what;
      EXPECT_EQ(record->GetName(), c.name) << c.what;
      EXPECT_EQ(record->GetMac(), kA) << c.what;
      EXPECT_EQ(record->state.load(), InstrState::Found) << c.what;
      EXPECT_EQ(record->hasExtraAdvData.load(), c.extra) << c.what;
      EXPECT_EQ(record->bondHandle.load(), 0) << c.what;
      // An instrument that advertises is connected to this dongle no more.
      EXPECT_EQ(MacOf(dongle->GetConnectedInstr(kA)), "none") << c.what;
    }
    EXPECT_EQ(dongle->Log()->CountOf("EraseBond"), c.bondsErased) << c.what;
    // A listed MAC stays listed unless its bond was erased, and a MAC that was never listed is not
    // added by advertising.
    EXPECT_EQ(dongle->IsInListPair(kA), c.listed && c.bondsErased == 0) << c.what;
  }
  dongle->SetConnectionPending(false);
  // Taking an advertisement reports nothing by itself. The found report belongs to the scan
  // handler's path, which Found uses and this test does not.
  EXPECT_TRUE(HostEvents().empty());
}


TEST_F(DongleTest, AnAdvertisedRecordIsFilledBeforeItIsListed) {
  // A host may read the found list at any moment: the protocol's fields
  // must be in the record before it is there.
  const std::string data = adv::Flags(6) + adv::Name("QX1");
  // Starting from true makes the test fail as well if the callback is never run.
  bool listedWhileFilled = true;
  const BTInstrPtr record = dongle->HandleAdvertisement(
      kA, reinterpret_cast<const std::uint8_t*>(data.data()), static_cast<std::uint32_t>(data.size()),
      [&](qx::BTInstr& r) {
        listedWhileFilled = dongle->GetFoundInstr(kA) != nullptr;
        // Any value but zero will do, since a record nobody filled has the bond handle 0.
        r.bondHandle = 7;
      });
  ASSERT_NE(record, nullptr);
  EXPECT_FALSE(listedWhileFilled);
  EXPECT_EQ(dongle->GetFoundInstr(kA), record);
  EXPECT_EQ(record->bondHandle.load(), 7);
}
TEST_F(DongleTest, AStaleBondOfAConnectedRecordIsForgottenWithIt) {
  dongle->addToListPair(kA);
  const BTInstrPtr linked = dongle->PlaceLinked(kA, 2, 0);
  linked->bondHandle = 4;
  // The default flags do not claim a bond while the MAC is listed, so this one advertisement drops
  // both the bond and the connected record.
  const BTInstrPtr found = Found(*dongle, kA);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(linked->resetFlag.load(), 1);
  EXPECT_EQ(MacOf(dongle->GetConnectedInstr(kA)), "none");
  EXPECT_FALSE(dongle->IsInListPair(kA));
  // The link table has given up the handle too, so the next link on handle 2 cannot be mistaken
  // for this record's.
  EXPECT_EQ(dongle->HandleOwner(2), "");
  // The pairing list entry goes first, then the bond at the radio. The second call is given the
  // record's bond handle, the 4 set above.
  EXPECT_EQ(dongle->Log()->Ops({"EraseBond", "DeleteBond"}),
            (std::vector<std::string>{"EraseBond", "DeleteBond"}));
  EXPECT_EQ(dongle->Log()->Calls("DeleteBond")[0].value, 4u);
}

TEST_F(DongleTest, FoundInstrumentReport) {
  // A second dongle is used so that the fixture's keeps its own address for the other half of the
  // test.
  auto blank = NewDongle();
  blank->SetAdapterId("");
  ASSERT_NE(Found(*blank, kB), nullptr);
  EXPECT_EQ(HostEvents(),
            (std::vector<Seen>{
                {"Found instrument => \n\tMacAddress: " + kB + "\n\tName instr: QX1\n\tDongle:", kB,
                 4, -1}}));
  recorder().Clear();
  // The report carries the name as stored, from the token on: "xxQXYR7" is announced as QXYR7.
  ASSERT_NE(Found(*dongle, kC, "xxQXYR7"), nullptr);
  EXPECT_EQ(HostEvents(), (std::vector<Seen>{{"Found instrument => \n\tMacAddress: " + kC +
                                                  "\n\tName instr: QXYR7\n\tDongle: " + kDongle,
                                              kC, 4, -1}}));
}

// ---------------------------------------------------------------------------
// Bonds

TEST_F(DongleTest, BondSlotsRefuseOnlyANewInstrumentWhenAllAreTakenByOthers) {
  const struct {
    const char* what;
    bool bonding;
    std::vector<std::string> bonded;
    std::size_t connected;
    bool free;
  } cases[] = {
      {"every slot another's", true, {"X1", "X2", "X3"}, 0, false},
      {"some of them connected", true, {"X1", "X2", "X3"}, 2, false},
      {"all of them connected", true, {"X1", "X2", "X3"}, 3, true},
      {"one slot its own", true, {"X1", kA, "X3"}, 0, true},
      {"a slot free", true, {"X1", "X2"}, 0, true},
      {"more bonds than slots", true, {"X1", "X2", "X3", "X4"}, 0, true},
      {"no bonding", false, {"X1", "X2", "X3"}, 0, true},
  };
  dongle->SetMaxBonds(3);
  for (const auto& c : cases) {
    dongle->ClearListPair();
    dongle->ClearInstrMap(InstrMap::Connected);
    dongle->useBonding = c.bonding;
    for (const auto& mac : c.bonded) dongle->addToListPair(mac);
    for (std::size_t i = 0; i < c.connected; ++i) {
      // The placed records are named C0, C1 and so on and match no bonded MAC, so the outcome can
      // depend just on how many are connected.
      dongle->PlaceLinked("C" + std::to_string(i), static_cast<std::uint16_t>(i),
                          static_cast<std::uint32_t>(i));
    }
    // The record is built directly, without an advertisement, so no filter or erased bond can
    // alter the list before the check.
    auto record = std::make_shared<qx::BTInstr>();
    record->SetMac(kA);
    EXPECT_EQ(dongle->CheckFreePlace(record), c.free) << c.what;
  }
  // A refusal shows in the return value alone and tells the host nothing.
  EXPECT_TRUE(HostEvents().empty());
}

TEST_F(DongleTest, InstrumentResetForgetsItsPairing) {
  const struct {
    InstrState before;
    bool bonded;
    // The pairing is deleted at the radio when the instrument was bonded and is not connected. For
    // a connected one just the list entry goes at this point.
    bool pairingDeleted;
  } cases[] = {{InstrState::Connected, true, false},
               {InstrState::Connecting, true, true},
               {InstrState::Lost, true, true},
               {InstrState::Connecting, false, false}};
  for (const auto& c : cases) {
    dongle->ClearListPair();
    dongle->Log()->Clear();
    if (c.bonded) dongle->addToListPair(kA);
    const BTInstrPtr record = dongle->PlaceLinked(kA, 1, 0, c.before);
    dongle->OnInstrReset(record);
    const auto what = static_cast<int>(c.before);
    EXPECT_EQ(record->resetFlag.load(), 1) << what;
    // The state becomes Disconnecting whatever it was before, so a later loss of the link is
    // reported as one that was asked for.
    EXPECT_EQ(record->state.load(), InstrState::Disconnecting) << what;
    EXPECT_FALSE(dongle->IsInListPair(kA)) << what;
    EXPECT_EQ(dongle->Log()->CountOf("DeletePairing"), c.pairingDeleted ? 1u : 0u) << what;
  }
}

// ---------------------------------------------------------------------------
// Connection reports

TEST_F(DongleTest, ConnectionCompleteReportsAndBondsTheInstrument) {
  const struct {
    bool bonding;
    std::uint8_t flags;  // 0: no Flags part
    // A completed connection enters the pairing list when bonding is on and the advertised flags
    // are 4 or 5. Flags 6, or no flags at all, leave the list alone.
    bool paired;
  } cases[] = {{true, 4, true},  {true, 5, true},   {true, 6, false},
               {true, 0, false}, {false, 4, false}, {false, 5, false}};
  for (const auto& c : cases) {
    auto d = NewDongle();
    d->useBonding = c.bonding;
    const BTInstrPtr record = d->PlaceLinked(kA, 2, 0, InstrState::Connecting);
    std::vector<qx::AdvPartPtr> parts;
    const std::string data = (c.flags != 0 ? adv::Flags(c.flags) : "") + adv::Name("QX1");
    DongleGeneric::ParseAdvertisingData(reinterpret_cast<const std::uint8_t*>(data.data()),
                                        static_cast<std::uint32_t>(data.size()), parts);
    // The flags are looked up among the parts kept in the record, so without this step every row
    // would behave like the one without flags.
    for (auto& p : parts) record->AddAdvPart(p);
    record->procedureStarted = 1;
    // The attempt is set up by hand and not through ConnectInstr, so no watchdog runs beside it
    // and the events come from the completion alone.
    d->SetConnectingInstr(record);
    d->SetConnectionPending(true);
    // Runs on the dongle's reader thread, because the test goes on to check that OnConnected is
    // called on the thread the completion came in on.
    d->OnReader([&] { d->OnConnectionComplete(); });
    ASSERT_TRUE(d->WaitReader());
    const auto what = "flags " + std::to_string(c.flags) + (c.bonding ? " bonding" : "");
    EXPECT_EQ(HostEvents(),
              (std::vector<Seen>{
                  {"7", kDongle, 5, 0},
                  {"Connection complete with " + kA + " on dongle: " + kDongle, kA, 7, 1}}))
        << what;
    EXPECT_EQ(record->state.load(), InstrState::Connected) << what;
    EXPECT_EQ(record->procedureStarted.load(), 0) << what;
    EXPECT_EQ(d->IsInListPair(kA), c.paired) << what;
    const auto connected = d->Log()->Calls("OnConnected");
    ASSERT_EQ(connected.size(), 1u) << what;
    EXPECT_EQ(connected[0].thread, d->ReaderThread()) << what;
    EXPECT_EQ(MacOf(d->ConnectingInstr()), "none") << what;
    EXPECT_FALSE(d->IsConnectionPending()) << what;

    // Once connected, or with no attempt under way, a completion is no news.
    recorder().Clear();
    // The first call finds no attempt under way; the second finds one whose record is already
    // Connected. Both must leave the host and OnConnected alone.
    d->OnConnectionComplete();
    d->SetConnectingInstr(record);
    d->OnConnectionComplete();
    EXPECT_TRUE(HostEvents().empty()) << what;
    EXPECT_EQ(d->Log()->CountOf("OnConnected"), 1u) << what;
    d->SetConnectingInstr(nullptr);
    recorder().Clear();
  }
}

TEST_F(DongleTest, LostLinksAreReportedByState) {
  const std::string reason = "DisconnectReason => Connection timeout";
  const std::string dongleText = std::string(" from Dongle: ") + kDongle;
  // The expected order is fixed: the event about the state comes first and the error with the
  // reason after it. A disconnection that was asked for has no error.
  const Seen aborted{
      std::string("Connection abort on dongle ") + kDongle + ". Disconnection during connection!",
      kA, 8, 0};
  const Seen error{reason, kA, 16, -1};
  const Seen disconnected{"Device " + kA + " disconnected" + dongleText, kA, 10, 0};
  const Seen unexpected{"Non desired disconnection occurs on " + kA + dongleText, kA, 9, 0};
  const struct {
    const char* what;
    InstrState state;
    // Set on a record whose disconnection was asked for with a reset. It changes neither the
    // report nor the final state, but decides whether the bond is forgotten once the link is down.
    std::uint8_t resetFlag;
    std::vector<Seen> events;
    // What goes to standard output. For a loss during the connection this differs from the host's
    // message; in the other rows the two are the same.
    std::string printed;
    InstrState after;
    // Whether the record stays among the connected ones. A link lost unasked keeps its record
    // there as Lost; the other outcomes remove it.
    bool listed;
  } cases[] = {
      {"during the connection",
       InstrState::Connecting,
       0,
       {aborted, error},
       "Device disconnected during connection",
       InstrState::Aborted,
       false},
      {"asked for",
       InstrState::Disconnecting,
       0,
       {disconnected},
       disconnected.message,
       InstrState::Disconnecting,
       false},
      {"asked for with a reset",
       InstrState::Disconnecting,
       1,
       {disconnected},
       disconnected.message,
       InstrState::Disconnecting,
       false},
      {"while connected",
       InstrState::Connected,
       0,
       {unexpected, error},
       unexpected.message,
       InstrState::Lost,
       true},
      {"already lost",
       InstrState::Lost,
       0,
       {unexpected, error},
       unexpected.message,
       InstrState::Lost,
       true},
  };
  for (const auto& c : cases) {
    auto d = NewDongle();
    d->addToListPair(kA);
    const BTInstrPtr record = d->PlaceLinked(kA, 3, 0, c.state);
    record->resetFlag = c.resetFlag;
    record->bondHandle = 7;
    // An attempt under way is more than the record's state: the dongle must also know the record
    // and have its pending flag set, or there would be nothing to abort and clear.
    if (c.state == InstrState::Connecting) {
      d->SetConnectingInstr(record);
      d->SetConnectionPending(true);
    }
    // The capture opens before the work is handed to the reader and is read after the reader has
    // finished, so the printed line cannot fall outside it.
    qxtest::StdoutCapture capture;
    d->OnReader([&] { d->OnInstrDisconnected(record, reason); });
    ASSERT_TRUE(d->WaitReader());
    const std::string out = capture.Take();
    EXPECT_EQ(HostEvents(), c.events) << c.what;
    EXPECT_TRUE(HasLine(out, c.printed)) << c.what << ": " << out;
    EXPECT_EQ(record->state.load(), c.after) << c.what;
    EXPECT_EQ(d->GetConnectedInstr(kA) != nullptr, c.listed) << c.what;
    // This holds for the lost rows too: the record stays in the connected map under its MAC while
    // its handle leads nowhere, which frees the handle for another link.
    EXPECT_EQ(MacOf(d->GetInstrByHandle(3)), "none") << c.what;
    EXPECT_EQ(d->HandleOwner(3), "") << c.what;
    // Only a reset forgets the bond.
    EXPECT_EQ(d->IsInListPair(kA), c.resetFlag == 0) << c.what;
    EXPECT_EQ(d->Log()->CountOf("DeleteBond"), c.resetFlag) << c.what;
    EXPECT_EQ(d->Log()->CountOf("AbortConnection"), c.state == InstrState::Connecting ? 1u : 0u)
        << c.what;
    EXPECT_EQ(MacOf(d->ConnectingInstr()), "none") << c.what;
    EXPECT_FALSE(d->IsConnectionPending()) << c.what;
    recorder().Clear();
  }
  // A report for a handle nobody is on arrives as null and must pass without an event.
  dongle->OnInstrDisconnected(nullptr, reason);
  EXPECT_TRUE(HostEvents().empty());
}

TEST_F(DongleTest, HandlesGiveTheInstrumentOnThem) {
  const BTInstrPtr a = dongle->PlaceLinked(kA, 4, 0);
  EXPECT_EQ(MacOf(dongle->GetInstrByHandle(4)), MacOf(a));
  EXPECT_EQ(MacOf(dongle->GetInstrByHandle(5)), "none");
  // Removing the record by its MAC also ends the lookup by handle, so the two cannot disagree.
  dongle->EraseInstrFromMap(InstrMap::Connected, kA);
  EXPECT_EQ(MacOf(dongle->GetInstrByHandle(4)), "none");
  // Puts the record back so that Close has an entry to clear.
  dongle->AddConnectedInstr(a);
  dongle->Close();
  EXPECT_EQ(MacOf(dongle->GetInstrByHandle(4)), "none");
}

// ---------------------------------------------------------------------------
// Disconnections at the host's request

TEST_F(DongleTest, DisconnectionsByStateAndReset) {
  const struct {
    const char* what;
    InstrState state;
    // With a reset, a record that is connected or connecting is told "bt rst" and stays listed;
    // one that is disconnecting or lost is dropped at once without a report. Without a reset, a
    // live link is asked down through the radio, and a lost or aborted record is dropped and
    // reported.
    bool withReset;
    bool linked;  // the link table lists the record's handle as its own
    bool reset;   // "bt rst" written
    bool radio;   // the link asked down
    bool removed;
    bool reported;  // Disconnected at once
  } cases[] = {
      {"reset, connected", InstrState::Connected, true, true, true, false, false, false},
      {"reset, connecting", InstrState::Connecting, true, true, true, false, false, false},
      {"reset, disconnecting", InstrState::Disconnecting, true, true, false, false, true, false},
      {"reset, lost", InstrState::Lost, true, false, false, false, true, false},
      {"connected", InstrState::Connected, false, true, false, true, false, false},
      {"disconnecting", InstrState::Disconnecting, false, true, false, true, false, false},
      {"connecting, link not reported yet", InstrState::Connecting, false, false, false, false,
       false, false},
      {"lost", InstrState::Lost, false, false, false, false, true, true},
      {"aborted", InstrState::Aborted, false, false, false, false, true, true},
  };
  for (const auto& c : cases) {
    auto d = NewDongle();
    d->addToListPair(kA);
    // Starts from another ending so that the check below proves the reset switched it to a
    // carriage return.
    d->SetEndOfFrame("\n");
    const BTInstrPtr record = d->PlaceLinked(kA, 3, 1, c.state);
    record->bondHandle = 2;
    // Clears the link table's entry while the record keeps its handle number 3. The number alone
    // must then not be enough to ask the radio for a disconnection.
    if (!c.linked) d->Unlink(3);
    qxtest::StdoutCapture capture;
    d->DisconnectInstr(record, c.withReset);
    const std::string out = capture.Take();
    const auto writes = d->Log()->Calls("WriteToInstr");
    // Stops the test on a wrong count, since the first entry is read next.
    ASSERT_EQ(writes.size(), c.reset ? 1u : 0u) << c.what;
    if (c.reset) {
      EXPECT_EQ(writes[0].text, "bt rst\r") << c.what;
      EXPECT_EQ(d->GetEndOfFrame(), "\r") << c.what;
      EXPECT_TRUE(HasLine(out, "Has call Disconnect with reset on instr " + kA)) << c.what;
      EXPECT_EQ(record->state.load(), InstrState::Disconnecting) << c.what;
    }
    const auto radio = d->Log()->Calls("RadioDisconnect");
    ASSERT_EQ(radio.size(), c.radio ? 1u : 0u) << c.what;
    if (c.radio) {
      EXPECT_EQ(radio[0].value, 3u) << c.what;
    }
    if (!c.withReset && !c.removed) {
      EXPECT_EQ(record->state.load(), InstrState::Disconnecting) << c.what;
    }
    EXPECT_EQ(record->resetFlag.load(), c.withReset ? 1 : 0) << c.what;
    EXPECT_EQ(d->GetConnectedInstr(kA) == nullptr, c.removed) << c.what;
    // A record forgotten with a reset loses its bond.
    const bool bondGone = c.removed && c.withReset;
    EXPECT_EQ(d->IsInListPair(kA), !bondGone) << c.what;
    EXPECT_EQ(d->Log()->CountOf("DeleteBond"), bondGone ? 1u : 0u) << c.what;
    const std::string text = "Device " + kA + " disconnected from Dongle: " + kDongle;
    const std::vector<Seen> reported = {{text, kA, 10, 0}};
    EXPECT_EQ(HostEvents(), c.reported ? reported : std::vector<Seen>{}) << c.what;
    EXPECT_EQ(HasLine(out, text), c.reported) << c.what;
    recorder().Clear();
  }
}

// A lost record keeps the handle its link had; the dongle gives the lowest
// free handle to the next link, so another instrument may be on it by now.
TEST_F(DongleTest, AHandleGivenToAnotherLinkStaysThatLinks) {
  const struct {
    const char* what;
    std::function<void(TestDongle&, const BTInstrPtr& lost)> act;
    bool stays;  // the lost record stays listed
  } cases[] = {
      {"the lost record's stale bond is dropped",
       [this](TestDongle& d, const BTInstrPtr&) { ASSERT_NE(Found(d, kA), nullptr); }, false},
      {"the lost record is disconnected",
       [](TestDongle& d, const BTInstrPtr& lost) { d.DisconnectInstr(lost, false); }, false},
      {"the lost record is disconnected with a reset",
       [](TestDongle& d, const BTInstrPtr& lost) { d.DisconnectInstr(lost, true); }, false},
      {"the lost record's link is reported down again",
       [](TestDongle& d, const BTInstrPtr& lost) { d.OnInstrDisconnected(lost, "late"); }, true},
  };
  for (const auto& c : cases) {
    auto d = NewDongle();
    d->addToListPair(kA);
    const BTInstrPtr lost = d->PlaceLinked(kA, 0, 0, InstrState::Lost);
    // Both records hold handle 0, and B is placed second so that the link table names B as its
    // owner.
    const BTInstrPtr b = d->PlaceLinked(kB, 0, 1);
    c.act(*d, lost);
    EXPECT_EQ(d->GetConnectedInstr(kA) != nullptr, c.stays) << c.what;
    EXPECT_EQ(MacOf(d->GetInstrByHandle(0)), MacOf(b)) << c.what;
    // A call to the radio by handle number on behalf of the lost record would take B's link down.
    EXPECT_EQ(d->Log()->CountOf("RadioDisconnect"), 0u) << c.what;
    EXPECT_EQ(d->Log()->CountOf("DisconnectByHandle"), 0u) << c.what;
    EXPECT_EQ(b->state.load(), InstrState::Connected) << c.what;
    // B's commands still go to B.
    d->SendCmd("?", "\r", 1);
    const auto writes = d->Log()->Calls("WriteToInstr");
    ASSERT_EQ(writes.size(), 1u) << c.what;
    EXPECT_EQ(writes[0].mac, kB) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Connection watchdog

TEST_F(DongleTest, WatchdogEndsSoonAfterTheConnection) {
  // A slower clock than the fixture's makes a real scheduling delay cost fewer simulated
  // milliseconds, which the limit of four looks below depends on.
  sim::bench().clock().SetScale(10);
  const BTInstrPtr a = Connecting(*dongle, kA);
  ASSERT_NE(a, nullptr);
  const std::uint32_t started = dongle->Log()->Calls("DoConnect")[0].tick;
  // Lets the attempt run for a good while first, to show that the watchdog keeps waiting and does
  // not clear the pending flag early.
  ASSERT_TRUE(Eventually([&] { return Tick() - started >= 5000; }));
  EXPECT_EQ(dongle->RunningWatchdogs(), 1u);
  EXPECT_TRUE(dongle->IsConnectionPending());
  dongle->OnReader([&] { dongle->OnConnectionComplete(); });
  ASSERT_TRUE(dongle->WaitReader());
  // Read after the reader has finished, so the time allowed starts at the completion or shortly
  // after it.
  const std::uint32_t completed = Tick();
  ASSERT_TRUE(Eventually([&] { return dongle->RunningWatchdogs() == 0; }));
  EXPECT_LE(Tick() - completed, 4 * DongleGeneric::kWatchPollMs);
  EXPECT_FALSE(dongle->IsConnectionPending());
  EXPECT_FALSE(dongle->IsRadioConnecting());
  EXPECT_EQ(a->state.load(), InstrState::Connected);
  EXPECT_EQ(recorder().Events(8).size(), 0u);
  EXPECT_EQ(dongle->Log()->CountOf("AbortConnection"), 0u);
}

TEST_F(DongleTest, WatchdogGivesUpAfterThirtySeconds) {
  // Near the wrap, the deadline's tick is past it.
  for (std::uint32_t from : {1000u, 0xFFFFFFFFu - 10000u}) {
    auto d = NewDongle();
    sim::bench().clock().SetScale(100);
    // Set before the request, because the watchdog measures from the tick at which the attempt
    // starts.
    sim::bench().clock().SetTick(from);
    const BTInstrPtr a = Connecting(*d, kA);
    ASSERT_NE(a, nullptr);
    const std::uint32_t started = d->Log()->Calls("DoConnect")[0].tick;
    ASSERT_TRUE(recorder().WaitFor([](const auto& events) {
      return std::any_of(events.begin(), events.end(), [](const auto& e) { return e.code == 8; });
    }));
    // The event code 8 arrives while the watchdog is still finishing, so its end is awaited
    // separately before the log and the flags are read.
    ASSERT_TRUE(Eventually([&] { return d->RunningWatchdogs() == 0; }));
    EXPECT_EQ(HostEvents(), (std::vector<Seen>{{"Interrupt connection on " + kA, kDongle, 16, -1},
                                               {std::string("Connection abort on dongle ") +
                                                    kDongle + ". Try to rescan and reconnect!",
                                                kA, 8, 0}}))
        << from;
    EXPECT_EQ(d->Log()->Ops({"AbortConnection", "EndProcedure"}),
              (std::vector<std::string>{"AbortConnection", "EndProcedure"}));
    const auto aborted = d->Log()->Calls("AbortConnection");
    ASSERT_EQ(aborted.size(), 1u);
    EXPECT_EQ(MacOf(aborted[0].instrument), MacOf(a));
    // The abort runs on the watchdog's own thread, neither the reader's nor the one that asked for
    // the connection. Whatever it touches is shared between threads.
    EXPECT_NE(aborted[0].thread, d->ReaderThread());
    EXPECT_NE(aborted[0].thread, std::this_thread::get_id());
    EXPECT_GE(aborted[0].tick - started, DongleGeneric::kWatchConnectionMs) << from;
    // The abort may not come early at all but has 2000 ticks to spare at the other end, which at
    // this clock scale is 20 ms of real time.
    EXPECT_LE(aborted[0].tick - started, DongleGeneric::kWatchConnectionMs + 2000) << from;
    EXPECT_EQ(a->state.load(), InstrState::Aborted);
    EXPECT_FALSE(d->IsConnectionPending());
    EXPECT_FALSE(d->IsRadioConnecting());
    recorder().Clear();
  }
}

// The previous attempt's watchdog notices its end only at its next look, by
// which time the host may have asked for the next instrument.
TEST_F(DongleTest, ANewerAttemptKeepsItsPendingFlag) {
  // B has to be found before A's attempt starts, because advertisements are not taken while a
  // connection is pending.
  const BTInstrPtr b = Found(*dongle, kB);
  const BTInstrPtr a = Connecting(*dongle, kA);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // A few of its looks in, A's watchdog watches A.
  const std::uint32_t started = dongle->Log()->Calls("DoConnect")[0].tick;
  ASSERT_TRUE(Eventually([&] { return Tick() - started >= 5 * DongleGeneric::kWatchPollMs; }));
  // Declared outside the block so that the join comes after the hold has been released.
  std::thread next;
  {
    // A's watchdog cannot look at its attempt until B's request is in.
    auto hold = dongle->HoldConnecting();
    // A's attempt is ended by hand on this thread, which leaves its watchdog as the one party that
    // has not noticed yet.
    a->state = InstrState::Connected;
    dongle->OnConnected();
    // The request gets a thread of its own, as it may have to wait for what this thread is
    // holding.
    next = std::thread([&] { EXPECT_TRUE(dongle->ConnectInstr(b)); });
    EXPECT_TRUE(Eventually([&] { return dongle->IsConnectionPending(); }));
  }
  next.join();
  // Two watchdogs can be alive for a while. One left means that A's has seen its end, which is the
  // moment at which it could have cleared B's flag.
  ASSERT_TRUE(Eventually([&] { return dongle->RunningWatchdogs() == 1; }));
  EXPECT_TRUE(dongle->IsConnectionPending());
  EXPECT_EQ(MacOf(dongle->ConnectingInstr()), MacOf(b));
  // So the rules of a pending connection still hold.
  EXPECT_EQ(MacOf(Found(*dongle, kC)), "none");
  EXPECT_FALSE(dongle->CanStartScan());
}

// Once an attempt is given up, a report of the dongle that comes late must
// not complete the abandoned record.
TEST_F(DongleTest, AnAbandonedAttemptIsNotCompletedLater) {
  const struct {
    const char* what;
    // At 100 the thirty seconds pass in about 0.3 s. At 20 they take 1.5 s, which leaves the other
    // ways of ending the attempt to happen well before the deadline.
    double scale;
    std::function<void(TestDongle&, const BTInstrPtr&)> abandon;
  } cases[] = {
      {"the watchdog's deadline", 100,
       [](TestDongle& d, const BTInstrPtr&) {
         ASSERT_TRUE(Eventually([&] { return d.RunningWatchdogs() == 0; }));
       }},
      {"the link lost during the connection", 20,
       [](TestDongle& d, const BTInstrPtr& a) {
         d.OnReader([&d, a] { d.OnInstrDisconnected(a, "gone"); });
         ASSERT_TRUE(d.WaitReader());
       }},
      {"the dongle's own abort", 20,
       [](TestDongle& d, const BTInstrPtr& a) {
         // The record is captured by value because the reader runs this after the call that queued
         // it has returned.
         d.OnReader([&d, a] { d.AbortConnection(a->connectionHandle.load(), a); });
         ASSERT_TRUE(d.WaitReader());
         ASSERT_TRUE(Eventually([&] { return d.RunningWatchdogs() == 0; }));
       }},
  };
  for (const auto& c : cases) {
    auto d = NewDongle();
    sim::bench().clock().SetScale(c.scale);
    const BTInstrPtr a = Connecting(*d, kA);
    ASSERT_NE(a, nullptr);
    c.abandon(*d, a);
    EXPECT_EQ(a->state.load(), InstrState::Aborted) << c.what;
    EXPECT_EQ(MacOf(d->ConnectingInstr()), "none") << c.what;
    // The late report comes in on the reader thread. The dongle must have let go of the record by
    // now, or it would turn an aborted attempt into a connection.
    d->OnReader([&d] { d->OnConnectionComplete(); });
    ASSERT_TRUE(d->WaitReader());
    EXPECT_EQ(recorder().Events(7).size(), 0u) << c.what;
    EXPECT_EQ(d->Log()->CountOf("OnConnected"), 0u) << c.what;
    EXPECT_EQ(a->state.load(), InstrState::Aborted) << c.what;
    recorder().Clear();
  }
}

TEST_F(DongleTest, AWatchdogAbortLeavesAnotherLinkOnTheHandle) {
  sim::bench().clock().SetScale(100);
  const BTInstrPtr b = dongle->PlaceLinked(kB, 0, 0);
  const BTInstrPtr c = Connecting(*dongle, kC);
  ASSERT_NE(c, nullptr);
  // C has no link yet and its handle is still 0, the same number as B's real link. The test means
  // nothing without this coincidence, so it is asserted.
  ASSERT_EQ(c->connectionHandle.load(), 0);
  ASSERT_TRUE(recorder().WaitForEvent(
      8, std::string("Connection abort on dongle ") + kDongle + ". Try to rescan and reconnect!"));
  EXPECT_EQ(MacOf(dongle->GetInstrByHandle(0)), MacOf(b));
  // An abort that went by the handle number alone would have asked down handle 0 and so cut off B.
  EXPECT_EQ(dongle->Log()->CountOf("RadioDisconnect"), 0u);
  EXPECT_EQ(b->state.load(), InstrState::Connected);
}

// ---------------------------------------------------------------------------
// Reset

TEST_F(DongleTest, ResetWithAScanRunning) {
  const BTInstrPtr a = dongle->PlaceLinked(kA, 0, 0);
  const BTInstrPtr b = dongle->PlaceLinked(kB, 1, 1);
  dongle->addToListPair(kA);
  dongle->addToListPair("DDDDDDDDDDDD");
  dongle->AddStartAction(0);
  // The reset has to meet a scan that is really running, since otherwise there would be none to
  // stop.
  ASSERT_TRUE(Eventually([&] { return dongle->GetScanner()->IsScanRunning(); }));
  ASSERT_NE(Found(*dongle, kC), nullptr);
  // Clears what the scan's start logged, so the order checked below holds nothing but the reset's
  // own calls.
  dongle->Log()->Clear();
  qxtest::StdoutCapture capture;
  dongle->ResetDongle();
  const std::string out = capture.Take();
  EXPECT_TRUE(HasLine(out, "Add stopAction"));
  // Waits for the stop and does not just count it, so the test does not depend on its being done
  // when ResetDongle returns.
  EXPECT_TRUE(dongle->Log()->WaitFor("StopScan", 1));
  EXPECT_TRUE(HasLine(out, "Has call Disconnect with reset on instr " + kA));
  EXPECT_TRUE(HasLine(out, "Has call Disconnect with reset on instr " + kB));
  std::vector<std::string> written;
  for (const auto& w : dongle->Log()->Calls("WriteToInstr")) {
    written.push_back(w.mac + " " + w.text);
  }
  // The order in which the two instruments are told is no part of the rule, so the list is sorted
  // before it is compared.
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{kA + " bt rst\r", kB + " bt rst\r"}));
  for (const auto& record : {a, b}) {
    EXPECT_EQ(record->resetFlag.load(), 1);
    EXPECT_EQ(record->state.load(), InstrState::Disconnecting);
  }
  EXPECT_TRUE(dongle->GetConnectedInstrs().empty());
  EXPECT_TRUE(dongle->GetFoundInstrs().empty());
  EXPECT_TRUE(dongle->GetListPair().empty());
  // The instruments are told to reset before the bonds are erased, and the scan parameters are set
  // last.
  EXPECT_EQ(dongle->Log()->Ops({"WriteToInstr", "EraseAllBonds", "SetScanParameters"}),
            (std::vector<std::string>{"WriteToInstr", "WriteToInstr", "EraseAllBonds",
                                      "SetScanParameters"}));
  // The reports of the links going down find nothing left.
  recorder().Clear();
  dongle->OnReader([&] { dongle->OnInstrDisconnected(dongle->GetInstrByHandle(0), "reset"); });
  ASSERT_TRUE(dongle->WaitReader());
  EXPECT_TRUE(HostEvents().empty());
}

TEST_F(DongleTest, ResetWhileTheReaderLosesLinks) {
  for (int round = 0; round < 20; ++round) {
    // Keeps the records alive for the reader, which reads their handles while the reset is
    // emptying the dongle's maps.
    std::vector<BTInstrPtr> linked;
    for (std::uint16_t h = 0; h < 8; ++h) {
      linked.push_back(
          dongle->PlaceLinked("A000000000" + std::to_string(10 + h), h, h,
                              h % 2 ? InstrState::Connected : InstrState::Disconnecting));
    }
    // Competes with the reset below. A lookup gives the record or null depending on which side got
    // there first, and both must be accepted. The list is captured by reference, so the round must
    // not end before WaitReader returns.
    dongle->OnReader([&] {
      for (const BTInstrPtr& record : linked) {
        dongle->OnInstrDisconnected(dongle->GetInstrByHandle(record->connectionHandle.load()),
                                    "gone");
      }
    });
    dongle->ResetDongle();
    ASSERT_TRUE(dongle->WaitReader());
    EXPECT_TRUE(dongle->GetConnectedInstrs().empty()) << round;
  }
  // One call for each round shows that no reset was cut short by the links going down beside it.
  EXPECT_EQ(dongle->Log()->CountOf("EraseAllBonds"), 20u);
  EXPECT_EQ(dongle->Log()->CountOf("SetScanParameters"), 20u);
}

// ---------------------------------------------------------------------------
// Close and destruction

TEST_F(DongleTest, CloseAsksEveryLinkDownAndThenFallsSilent) {
  const BTInstrPtr a = dongle->PlaceLinked(kA, 0, 0);
  const BTInstrPtr b = dongle->PlaceLinked(kB, 1, 1);
  // This attempt has no link in the table yet, so Close must end its watchdog but has no handle of
  // it to ask down.
  const BTInstrPtr d = Connecting(*dongle, "DDDDDDDDDDDD");
  ASSERT_NE(d, nullptr);
  dongle->Log()->Clear();
  dongle->Close();
  // The attempt's watchdog has ended with it.
  EXPECT_EQ(dongle->RunningWatchdogs(), 0u);
  std::vector<std::uint32_t> handles;
  for (const auto& call : dongle->Log()->Calls("RadioDisconnect")) handles.push_back(call.value);
  // Sorted because the order in which the links are asked down is left open.
  std::sort(handles.begin(), handles.end());
  EXPECT_EQ(handles, (std::vector<std::uint32_t>{0, 1}));
  for (const auto& record : {a, b}) {
    EXPECT_EQ(record->state.load(), InstrState::Disconnecting);
    // Close is a plain disconnection: no reset is written to the instruments and their bonds are
    // not marked to be forgotten.
    EXPECT_EQ(record->resetFlag.load(), 0);
  }
  EXPECT_EQ(dongle->Log()->CountOf("WriteToInstr"), 0u);
  EXPECT_EQ(dongle->Log()->CountOf("ClosePort"), 1u);
  EXPECT_EQ(dongle->GetState(), qx::DeviceState::Closed);
  EXPECT_TRUE(HostEvents().empty());
  // Reports that come after it reach no host.
  dongle->OnInstrDisconnected(a, "late");
  dongle->ReportFoundInstr(a);
  EXPECT_TRUE(HostEvents().empty());
  dongle->Log()->Clear();
  // A second Close finds the dongle closed and makes no call at all.
  dongle->Close();
  EXPECT_TRUE(dongle->Log()->Calls().empty());
}

TEST_F(DongleTest, CloseReportsALostRecordDisconnected) {
  // Shares handle 0 with B, whose link is the live one. The lost record is just reported, and the
  // single radio call must be for B.
  dongle->PlaceLinked(kA, 0, 0, InstrState::Lost);
  const BTInstrPtr b = dongle->PlaceLinked(kB, 0, 1);
  dongle->Close();
  EXPECT_EQ(
      HostEvents(),
      (std::vector<Seen>{{"Device " + kA + " disconnected from Dongle: " + kDongle, kA, 10, 0}}));
  const auto radio = dongle->Log()->Calls("RadioDisconnect");
  ASSERT_EQ(radio.size(), 1u);
  EXPECT_EQ(radio[0].mac, kB);
}

TEST_F(DongleTest, DeletionWithoutAPriorClose) {
  // Taken while the fixture's dongle is already running, so its threads are part of the baseline
  // and just those of the dongle made below have to disappear.
  const std::size_t before = qx::LiveThreadCount();
  for (bool closes : {true, false}) {
    // Held outside the block because the calls are examined after the dongle is gone.
    std::shared_ptr<qxtest::DongleLog> log;
    {
      // Made directly and not through the fixture, so leaving the block gives up the test's own
      // reference and lets the destruction begin.
      auto d = std::make_shared<TestDongle>(90, "0A0B0C0D0E0F");
      d->closeOnDestroy = closes;
      log = d->Log();
      d->PlaceLinked(kA, 0, 0);
      d->PlaceLinked(kB, 1, 1);
      ASSERT_NE(Connecting(*d, kC), nullptr);
      log->Clear();
    }
    // The watchdog may have held the last reference for a moment, so the
    // dongle can end on its thread; that thread is counted until then.
    ASSERT_TRUE(Eventually([&] { return qx::LiveThreadCount() == before; })) << closes;
    // The dongle closed itself first, or has had its threads ended without
    // a call into the part of it already gone.
    EXPECT_EQ(log->CountOf("RadioDisconnect"), closes ? 2u : 0u) << closes;
    EXPECT_EQ(log->CountOf("ClosePort"), closes ? 1u : 0u) << closes;
  }
}

// ---------------------------------------------------------------------------
// A host that calls back from inside its callback

// A deadlock cannot be undone: the test reports it and ends the process
// rather than hang in its teardown.
void ExpectReturned(const std::atomic<bool>& returned, const std::string& what) {
  if (Eventually([&] { return returned.load(); }, std::chrono::seconds(20))) return;
  ADD_FAILURE() << what << ": the call made inside the callback never returned";
  // _Exit runs no destructors or exit handlers and may leave buffers unwritten, so the failure
  // message is flushed first or it could be lost.
  std::fflush(stdout);
  std::_Exit(1);
}

TEST_F(DongleTest, AHostConnectsFromInsideItsCallback) {
  // The same request made in two ways: through the exported function, which finds the dongle and
  // the instrument by their numbers, or on the dongle object directly.
  enum class Via { Export, Hub };
  const struct {
    const char* what;
    std::int32_t code;
    double scale;
    Via via;
    bool sameRecord;  // retries the instrument whose attempt ended
    std::function<void(TestDongle&, const BTInstrPtr& a)> end;
  } cases[] = {
      {"the next instrument once connected", 7, 20, Via::Export, false,
       [](TestDongle& d, const BTInstrPtr&) { d.OnReader([&d] { d.OnConnectionComplete(); }); }},
      {"another instrument once the watchdog gave up", 8, 100, Via::Export, false,
       [](TestDongle&, const BTInstrPtr&) {}},
      {"the same instrument once the watchdog gave up", 8, 100, Via::Hub, true,
       [](TestDongle&, const BTInstrPtr&) {}},
      {"another instrument once the link went down", 8, 20, Via::Export, false,
       [](TestDongle& d, const BTInstrPtr& a) {
         d.OnReader([&d, a] { d.OnInstrDisconnected(a, "gone"); });
       }},
  };
  for (const auto& c : cases) {
    auto d = NewDongle();
    sim::bench().clock().SetScale(c.scale);
    // Found before the attempt on A begins, since the dongle takes no advertisement while one is
    // pending.
    const BTInstrPtr b = Found(*d, kB);
    const BTInstrPtr a = Connecting(*d, kA);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    d->ReportLink(a, 5);
    const BTInstrPtr next = c.sameRecord ? a : b;
    // The callback runs on the dongle's reader or watchdog thread while this one waits, so both
    // flags are atomic.
    std::atomic<bool> returned{false};
    std::atomic<bool> accepted{false};
    recorder().ReactTo([&](const sim::HostEvent& e) { return e.code == c.code; },
                       [&](const sim::HostEvent&) {
                         accepted = c.via == Via::Export
                                        ? QX_connectInstr(d->GetDeviceNumber(), next->number.load(),
                                                          0) != 0
                                        : d->ConnectInstr(next);
                         // Set last, so that once this thread sees it the answer stored in
                         // accepted is already there.
                         returned = true;
                       });
    c.end(*d, a);
    ExpectReturned(returned, c.what);
    // The new attempt's watchdog is far from its deadline while it is looked at.
    sim::bench().clock().SetScale(1);
    EXPECT_TRUE(accepted) << c.what;
    // The first DoConnect was A's own attempt, so the request made inside the callback is the
    // second one, at index 1.
    ASSERT_TRUE(d->Log()->WaitFor("DoConnect", 2)) << c.what;
    EXPECT_EQ(MacOf(d->Log()->Calls("DoConnect")[1].instrument), MacOf(next)) << c.what;
    // The ended attempt's watchdog leaves the new one alone.
    ASSERT_TRUE(Eventually([&] { return d->RunningWatchdogs() == 1; })) << c.what;
    EXPECT_TRUE(d->IsConnectionPending()) << c.what;
    EXPECT_EQ(MacOf(d->ConnectingInstr()), MacOf(next)) << c.what;
    EXPECT_EQ(next->state.load(), InstrState::Connecting) << c.what;
    // Ends the new attempt's watchdog as well. Left running, it could reach its deadline once the
    // next row speeds the clock up, and report an abort of its own.
    d->Close();
    recorder().Clear();
  }
}

}  // namespace
