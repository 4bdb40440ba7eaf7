// The BGAPI link against the bench's COM port: packets framed across and
// within reads and dispatched by their headers, one command at a time with
// its response wait, the line and trace of each way a write ends, handlers
// that throw or send, the reader's failures, Close and unplug with I/O under
// way, and random bytes after which the stream is taken up again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ble/bgapi/bgapi_link.h"
#include "core/text.h"
#include "core/threads.h"
#include "platform/kernel.h"
#include "platform/serial.h"
#include "sim/bench.h"
#include "sim/com/com_bench.h"
#include "sim/kernel_objects.h"
#include "sim/peer.h"
#include "support/fixtures.h"

namespace com = sim::com;
using qx::BgapiEventKind;
using qx::BgapiLink;
using qx::BgapiResponseKind;
using qx::EventCode;
using qxtest::Eventually;
using qxtest::StdoutCapture;

namespace {

const std::string kAdapterId = "0A0B0C0D0E0F";

// A packet with the given header and payload bytes 1, 2, 3...
std::string Packet(int type, int length, int cls, int id) {
  std::string packet = {static_cast<char>(type), static_cast<char>(length), static_cast<char>(cls),
                        static_cast<char>(id)};
  for (int i = 0; i < length; ++i) packet.push_back(static_cast<char>(i + 1));
  return packet;
}

std::vector<std::uint8_t> Command(const std::string& bytes) { return {bytes.begin(), bytes.end()}; }

const std::string kStatus = Packet(0x80, 16, 3, 0);    // connection_status
const std::string kDiscover = Packet(0x00, 2, 6, 2);   // gap_discover response
const std::string kWriteCommandResponse = Packet(0x00, 3, 4, 6);  // no row
const std::string kGarbage = "ABC";                    // 41 42 43
// Marks the end of what a case sent: an event, so that it leaves the
// response wait alone.
const std::string kBoot = Packet(0x80, 12, 0, 0);      // system_boot

struct Dispatched {
  bool event;
  int kind;
  std::string bytes;
  bool operator==(const Dispatched&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Dispatched& d) {
  return out << (d.event ? "event " : "response ") << d.kind << " " << qx::ToHex(d.bytes);
}

Dispatched Event(BgapiEventKind kind, std::string bytes) { return {true, static_cast<int>(kind), std::move(bytes)}; }
Dispatched Response(BgapiResponseKind kind, std::string bytes) {
  return {false, static_cast<int>(kind), std::move(bytes)};
}

struct Note {
  std::string message;
  std::string source;
  EventCode code;
  std::int32_t sequence;
};

// The dongle as the link sees it: it records every packet handed to it and
// every trace and event, and runs the test's hook after each packet.
class RecordingOwner : public qx::BgapiLinkOwner {
 public:
  std::string LinkSource() override { return kAdapterId; }

  void LinkEvent(std::string message, std::string source, EventCode code, std::int32_t sequence) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      notes_.push_back({std::move(message), std::move(source), code, sequence});
    }
    cv_.notify_all();
  }

  bool LinkReady() override { return ready.load(); }

  void HandleResponse(BgapiResponseKind kind, const std::uint8_t* packet, std::size_t size) override {
    Record({false, static_cast<int>(kind), Text(packet, size)}, packet, size);
  }
  void HandleEvent(BgapiEventKind kind, const std::uint8_t* packet, std::size_t size) override {
    Record({true, static_cast<int>(kind), Text(packet, size)}, packet, size);
  }

  std::vector<Dispatched> Packets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }
  std::vector<Note> Notes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return notes_;
  }
  // The trace texts, in order.
  std::vector<std::string> Traces() const {
    std::vector<std::string> traces;
    for (const Note& note : Notes()) {
      if (note.code == EventCode::Trace) traces.push_back(note.message);
    }
    return traces;
  }
  std::size_t CountTraces(const std::string& message) const {
    const auto traces = Traces();
    return static_cast<std::size_t>(std::count(traces.begin(), traces.end(), message));
  }
  bool WaitPackets(const std::function<bool(const std::vector<Dispatched>&)>& pred) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return pred(packets_); });
  }
  bool WaitPacketCount(std::size_t count) const {
    return WaitPackets([&](const std::vector<Dispatched>& p) { return p.size() >= count; });
  }
  bool WaitTrace(const std::string& message) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::any_of(notes_.begin(), notes_.end(), [&](const Note& n) { return n.message == message; });
    });
  }

  std::atomic<bool> ready{true};
  // Runs on the reader thread after each packet was recorded (set before
  // the link starts).
  std::function<void(const Dispatched&)> onPacket;

 private:
  static std::string Text(const std::uint8_t* packet, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(packet), size);
  }

  void Record(Dispatched dispatched, const std::uint8_t* packet, std::size_t size) {
    EXPECT_EQ(packet[size], 0) << "a 0 byte follows every packet";
    {
      std::lock_guard<std::mutex> lock(mutex_);
      packets_.push_back(dispatched);
    }
    cv_.notify_all();
    if (onPacket) onPacket(dispatched);
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Dispatched> packets_;
  std::vector<Note> notes_;
};

// The dongle's firmware at its simplest: answers every command it is sent
// with one fixed reply.
class AnsweringDongle : public sim::Peer {
 public:
  explicit AnsweringDongle(std::string reply) : reply_(std::move(reply)) {}

 protected:
  void OnReceive(std::string_view) override { Send(reply_); }

 private:
  const std::string reply_;
};

class BgapiLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::bench().Reset();
    port_ = com::Plug({"COM9"});
    owner_ = std::make_unique<RecordingOwner>();
  }

  void TearDown() override {
    link_.reset();
    EXPECT_EQ(sim::EventsClosedUnderPendingIo(), 0u) << "an event closed under a pending operation";
    EXPECT_EQ(com::OpenHandleCount(), 0u);
    EXPECT_TRUE(Eventually([] { return qx::LiveThreadCount() == 0; }));
    sim::bench().Reset();
  }

  // A new port, owner and link for the next case of a table.
  void Fresh() {
    TearDown();
    SetUp();
  }

  // Opens the port as the manager does for a dongle: overlapped, with the
  // mask set.
  HANDLE OpenPort() {
    HANDLE handle = CreateFileW(u"\\\\.\\COM9", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE);
    SetCommMask(handle, EV_RXCHAR);
    return handle;
  }

  BgapiLink& StartLink(HANDLE handle = nullptr) {
    link_ = std::make_unique<BgapiLink>(handle != nullptr ? handle : OpenPort(), *owner_);
    link_->Start();
    return *link_;
  }

  // Waits until the reader's WaitCommEvent is under way.
  bool WaitIsPending() const {
    return Eventually([&] {
      for (const auto& call : port_->CallRecords()) {
        if (call.name == "WaitCommEvent" && call.error == ERROR_IO_PENDING) return port_->PendingOperations() >= 1;
      }
      return false;
    });
  }

  // Each chunk arrives once the reader has taken the one before, so each is
  // a read of its own.
  void Arrive(const std::vector<std::string>& chunks) {
    for (const auto& chunk : chunks) {
      port_->Inject(chunk);
      ASSERT_TRUE(port_->WaitDrained());
    }
  }

  // Sends the end mark in a read of its own and waits for it: everything
  // before it has been handled then. The packets before it.
  std::vector<Dispatched> Settle() {
    const std::size_t before = owner_->Packets().size();
    Arrive({kBoot});
    EXPECT_TRUE(owner_->WaitPackets([&](const std::vector<Dispatched>& p) {
      return p.size() > before && p.back() == Event(BgapiEventKind::SystemBoot, kBoot);
    }));
    auto packets = owner_->Packets();
    if (!packets.empty()) packets.pop_back();
    return packets;
  }

  // The pauses of the current thread that the bench logged.
  static std::vector<std::uint32_t> PausesOf(std::thread::id thread) {
    std::vector<std::uint32_t> pauses;
    for (const sim::SleepRecord& pause : sim::bench().clock().SleepLog()) {
      if (pause.thread == thread) pauses.push_back(pause.ms);
    }
    return pauses;
  }

  std::shared_ptr<com::Port> port_;
  std::unique_ptr<RecordingOwner> owner_;
  std::unique_ptr<BgapiLink> link_;  // ends before the owner it feeds
};

// ---------------------------------------------------------------- framing and dispatch

TEST_F(BgapiLinkTest, ReceivedBytesAreFramedAndDispatchedByTheirHeaders) {
  const std::string findInfo16 = Packet(0x80, 6, 4, 4);
  const std::string findInfo128 = Packet(0x80, 20, 4, 4);
  const std::string psKey = Packet(0x80, 9, 1, 0);
  const std::string psKeyEnd = Packet(0x80, 3, 1, 0);
  const std::string connect3 = Packet(0x00, 3, 6, 3);
  const std::string connect2 = Packet(0x00, 2, 6, 3);
  const std::string value = Packet(0x80, 11, 4, 5);
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<Dispatched> expected;
    int packetErrors;
    int events;  // event packets framed, handled or not
  };
  const std::vector<Case> cases = {
      {"an event and a response in one read, in order",
       {kStatus + kDiscover},
       {Event(BgapiEventKind::ConnectionStatus, kStatus), Response(BgapiResponseKind::GapDiscover, kDiscover)},
       0, 1},
      {"an event of 20 bytes read as 7 and 13",
       {kStatus.substr(0, 7), kStatus.substr(7)},
       {Event(BgapiEventKind::ConnectionStatus, kStatus)}, 0, 1},
      {"00 02 alone, then the rest of the response",
       {kDiscover.substr(0, 2), kDiscover.substr(2)},
       {Response(BgapiResponseKind::GapDiscover, kDiscover)}, 0, 0},
      {"41 42 43 drop the response read with them", {kGarbage + kDiscover}, {}, 1, 0},
      {"garbage after a completed partial drops the rest of the buffer",
       {kStatus.substr(0, 7), kStatus.substr(7) + kGarbage + kDiscover},
       {Event(BgapiEventKind::ConnectionStatus, kStatus)}, 1, 1},
      {"find_information_found of 6 bytes", {findInfo16},
       {Event(BgapiEventKind::AttclientFindInformationFound16, findInfo16)}, 0, 1},
      {"find_information_found of 20 bytes", {findInfo128},
       {Event(BgapiEventKind::AttclientFindInformationFound128, findInfo128)}, 0, 1},
      {"find_information_found of 7 bytes goes nowhere", {Packet(0x80, 7, 4, 4)}, {}, 0, 1},
      {"flash_ps_key of 9 bytes", {psKey}, {Event(BgapiEventKind::FlashPsKey, psKey)}, 0, 1},
      {"flash_ps_key of 3 bytes ends the dump", {psKeyEnd}, {Event(BgapiEventKind::FlashPsKeyEnd, psKeyEnd)}, 0, 1},
      {"flash_ps_key of 5 bytes goes nowhere", {Packet(0x80, 5, 1, 0)}, {}, 0, 1},
      {"gap_connect_direct of 3 bytes", {connect3}, {Response(BgapiResponseKind::GapConnectDirect, connect3)}, 0, 0},
      {"gap_connect_direct of 2 bytes", {connect2},
       {Response(BgapiResponseKind::GapConnectDirectResultOnly, connect2)}, 0, 0},
      {"attribute values of any length", {value}, {Event(BgapiEventKind::AttclientAttributeValue, value)}, 0, 1},
      {"the response to attclient_write_command is dropped", {kWriteCommandResponse}, {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    StartLink();
    StdoutCapture out;
    Arrive(c.reads);
    EXPECT_EQ(Settle(), c.expected);
    std::string lines;
    for (int i = 0; i < c.packetErrors; ++i) lines += "Packet error!\n";
    EXPECT_EQ(out.Take(), lines);
    EXPECT_EQ(owner_->CountTraces("Packet error!"), static_cast<std::size_t>(c.packetErrors));
    EXPECT_EQ(owner_->CountTraces("Receive EVENT on Dongle!"), static_cast<std::size_t>(c.events) + 1);
    for (const Note& note : owner_->Notes()) EXPECT_EQ(note.source, kAdapterId) << note.message;
  }
}

// ---------------------------------------------------------------- sending

TEST_F(BgapiLinkTest, SendPacketWritesTheCommandAndWaitsForAnyResponse) {
  struct Case {
    const char* name;
    std::optional<std::string> reply;  // the dongle's answer to the command
    std::string before;                // arrives and is handled before the command
    bool fullWait;
    std::vector<Dispatched> handled;
  };
  const std::vector<Case> cases = {
      {"no answer: the whole wait", std::nullopt, "", true, {}},
      {"a response ends the wait", kDiscover, "", false, {Response(BgapiResponseKind::GapDiscover, kDiscover)}},
      {"a response without a row ends it too", kWriteCommandResponse, "", false, {}},
      {"an event does not", kStatus, "", true, {Event(BgapiEventKind::ConnectionStatus, kStatus)}},
      {"a response come before: no wait", std::nullopt, kDiscover, false,
       {Response(BgapiResponseKind::GapDiscover, kDiscover)}},
  };
  // gap_discover in a command buffer: only its own 5 bytes go out.
  std::vector<std::uint8_t> command(qx::kBgapiCommandBuffer, 0xEE);
  const std::string discover = {0x00, 0x01, 0x06, 0x02, 0x02};
  std::copy(discover.begin(), discover.end(), command.begin());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    if (c.reply) port_->Attach(std::make_shared<AnsweringDongle>(*c.reply));
    BgapiLink& link = StartLink();
    if (!c.before.empty()) {
      Arrive({c.before});
      ASSERT_TRUE(owner_->WaitPacketCount(1));
    }
    sim::bench().clock().StartSleepLog();
    EXPECT_TRUE(link.SendPacket(command));
    const auto pauses = PausesOf(std::this_thread::get_id());
    sim::bench().clock().StopSleepLog();
    EXPECT_EQ(port_->Written(), discover);
    EXPECT_TRUE(std::all_of(pauses.begin(), pauses.end(), [](std::uint32_t ms) { return ms == 10; }));
    if (c.fullWait) {
      EXPECT_EQ(pauses.size(), 50u);
    } else {
      EXPECT_LT(pauses.size(), 50u);
    }
    if (!c.before.empty()) {
      EXPECT_TRUE(pauses.empty());
    }
    if (c.reply) {
      ASSERT_TRUE(port_->WaitDrained());
    }
    EXPECT_EQ(Settle(), c.handled);
    EXPECT_EQ(owner_->CountTraces("Write to dongle success!"), 1u);

    // The flag was used up: the next command with nothing coming back waits
    // its whole time.
    port_->Detach();
    sim::bench().clock().SetScale(50);
    sim::bench().clock().StartSleepLog();
    EXPECT_TRUE(link.SendPacket(command));
    EXPECT_EQ(PausesOf(std::this_thread::get_id()).size(), 50u);
    sim::bench().clock().StopSleepLog();
  }
}

TEST_F(BgapiLinkTest, EachWayAWriteEndsHasItsLineAndTrace) {
  struct Case {
    const char* name;
    std::function<void()> arm;
    // Ends a held write from the far side, once it is pending.
    std::function<void(com::Port&)> finish;
    bool sent;
    std::string line;
    std::vector<std::string> traces;  // those of the write
    std::string onTheWire;
    bool closed = false;  // the link is closed: no later command goes out
  };
  const std::string command = {0x00, 0x00, 0x00, 0x01};  // system_hello
  const std::vector<Case> cases = {
      {"at once", nullptr, nullptr, true, "", {"Write to dongle success!"}, command},
      {"pending, then done", [this] { port_->HoldWrites(true); },
       [](com::Port& p) { p.ReleaseWrites(); }, true, "", {}, command},
      {"pending, then failed", [this] { port_->HoldWrites(true); },
       [](com::Port& p) { p.FailHeldWrites(ERROR_GEN_FAILURE); }, false, "Error when sending data (WAIT_OBJECT)\n",
       {"Error when sending data!"}, ""},
      {"pending, and its wait failed",
       [this] {
         // The reader ends first, so that the failing wait is the write's.
         owner_->ready = false;
         ASSERT_TRUE(owner_->WaitTrace("End DataReceive"));
         port_->HoldWrites(true);
         sim::bench().faults().Fail("WaitForSingleObject", 1, ERROR_INVALID_HANDLE);
       },
       nullptr, false, "Error when sending data (default)\n", {"Error when sending data!"}, ""},
      {"refused", [this] { port_->Fail("WriteFile", 1, ERROR_ACCESS_DENIED); }, nullptr, false,
       "Error when sending data\n", {"Error when sending data!"}, ""},
      {"on a closed link", [this] { link_->Close(); }, nullptr, false, "Error when sending data\n",
       {"Error when sending data!"}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    sim::bench().clock().SetScale(50);
    BgapiLink& link = StartLink();
    ASSERT_TRUE(WaitIsPending());
    if (c.arm) c.arm();
    const std::size_t tracesBefore = owner_->Traces().size();
    StdoutCapture out;
    sim::bench().clock().StartSleepLog();
    std::atomic<bool> sent{false};
    std::thread sender([&] { sent = link.SendPacket(Command(command)); });
    const std::thread::id senderId = sender.get_id();
    if (c.finish) {
      ASSERT_TRUE(Eventually([&] { return port_->CountCalls("WriteFile") == 1 && port_->PendingOperations() == 2; }));
      c.finish(*port_);
    }
    sender.join();
    const auto pauses = PausesOf(senderId);
    sim::bench().clock().StopSleepLog();
    EXPECT_EQ(sent.load(), c.sent);
    EXPECT_EQ(out.Take(), c.line);
    const auto traces = owner_->Traces();
    EXPECT_EQ(std::vector<std::string>(traces.begin() + static_cast<std::ptrdiff_t>(tracesBefore), traces.end()),
              c.traces);
    for (const Note& note : owner_->Notes()) EXPECT_EQ(note.source, kAdapterId);
    EXPECT_EQ(port_->Written(), c.onTheWire);
    // A failed write waits for no response.
    EXPECT_EQ(pauses.size(), c.sent ? 50u : 0u);

    // The link is free for the next command, unless it is closed.
    port_->HoldWrites(false);
    sim::bench().faults().ClearAll();
    if (!c.closed) {
      EXPECT_TRUE(link.SendPacket(Command(command)));
    }
  }
}

TEST_F(BgapiLinkTest, APacketShorterThanItsHeaderSaysIsNotWritten) {
  BgapiLink& link = StartLink();
  StdoutCapture out;
  EXPECT_FALSE(link.SendPacket({0x00, 0x05, 0x06, 0x02, 0x01}));
  EXPECT_FALSE(link.SendPacket({0x00, 0x00, 0x00}));
  EXPECT_FALSE(link.SendPacket({}));
  EXPECT_EQ(out.Take(), "");
  EXPECT_EQ(port_->CountCalls("WriteFile"), 0u);
}

TEST_F(BgapiLinkTest, CommandsGoOutOneAtATimeWithTheirWait) {
  sim::bench().clock().SetScale(20);
  BgapiLink& link = StartLink();
  port_->HoldWrites(true);
  const std::string first = {0x00, 0x00, 0x00, 0x01};
  const std::string second = {0x00, 0x00, 0x01, 0x02};
  std::thread one([&] { EXPECT_TRUE(link.SendPacket(Command(first))); });
  ASSERT_TRUE(Eventually([&] { return port_->CountCalls("WriteFile") == 1; }));
  std::thread two([&] { EXPECT_TRUE(link.SendPacket(Command(second))); });
  // The second waits for the first's write and its response wait.
  port_->ReleaseWrites();
  ASSERT_TRUE(Eventually([&] { return port_->CountCalls("WriteFile") == 2; }));
  const auto writes = port_->Writes();
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes[0].bytes, first);
  EXPECT_EQ(writes[1].bytes, second);
  EXPECT_GE(writes[1].tick - writes[0].tick, 490u) << "the first command's wait ran before the second went out";
  port_->HoldWrites(false);
  one.join();
  two.join();
}

// ---------------------------------------------------------------- handlers

TEST_F(BgapiLinkTest, ACommandSentFromAHandlerWaitsOnlyWhenNoResponseWasSeen) {
  struct Case {
    const char* name;
    std::string trigger;
    std::size_t pauses;
  };
  const std::vector<Case> cases = {
      // The flag is set before the handler runs.
      {"from a response handler", kDiscover, 0},
      // The reader that would end the wait is the thread waiting.
      {"from an event handler", kStatus, 50},
  };
  const std::string next = {0x00, 0x00, 0x00, 0x01};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    sim::bench().clock().SetScale(50);
    std::atomic<bool> sent{false};
    std::thread::id reader;
    owner_->onPacket = [&](const Dispatched& d) {
      if (d.bytes != c.trigger) return;
      reader = std::this_thread::get_id();
      sent = link_->SendPacket(Command(next));
    };
    StartLink();
    sim::bench().clock().StartSleepLog();
    Arrive({c.trigger});
    ASSERT_TRUE(Eventually([&] { return sent.load(); }));
    EXPECT_EQ(PausesOf(reader).size(), c.pauses);
    sim::bench().clock().StopSleepLog();
    EXPECT_EQ(port_->Written(), next);
  }
}

TEST_F(BgapiLinkTest, AHandlerThatThrowsCostsOnlyItsOwnPacket) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"a standard exception", [] { throw std::runtime_error("bad payload"); }, "Catch error: bad payload\n"},
      {"anything else", [] { throw 42; }, "Catch error: \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    owner_->onPacket = [&](const Dispatched& d) {
      if (d.bytes == kStatus) c.fail();
    };
    StartLink();
    StdoutCapture out;
    // The packet behind the failing one is in the same read: it is handled
    // now, not when the dongle next sends.
    Arrive({kStatus + kDiscover});
    ASSERT_TRUE(owner_->WaitPacketCount(2));
    EXPECT_EQ(owner_->Packets()[1], Response(BgapiResponseKind::GapDiscover, kDiscover));
    EXPECT_EQ(out.Take(), c.line);
    // And the reader goes on.
    EXPECT_EQ(Settle().size(), 2u);
  }
}

// ---------------------------------------------------------------- the reader

TEST_F(BgapiLinkTest, TheReadersFailuresAreTracedAndTheFatalOneReported) {
  struct Case {
    const char* name;
    std::function<void(com::Port&)> arm;
    std::vector<std::string> traces;  // between the start and the end
    std::string line;
    bool fatal;     // the Error event
    bool receives;  // the response queued at the start is handled
  };
  const std::vector<Case> cases = {
      {"an event could not be created 4 times",
       [](com::Port&) { sim::bench().faults().Fail("CreateEventW", 4, ERROR_NOT_ENOUGH_MEMORY, 1); },
       std::vector<std::string>(4, "Can't Create Event"), "", false, true},
      {"an event could not be created 5 times",
       [](com::Port&) { sim::bench().faults().Fail("CreateEventW", 5, ERROR_NOT_ENOUGH_MEMORY, 1); },
       std::vector<std::string>(5, "Can't Create Event"), "", true, false},
      {"WaitCommEvent failed", [](com::Port& p) { p.Fail("WaitCommEvent", 1, ERROR_GEN_FAILURE); }, {"ErrorWAit"},
       "", false, false},
      {"ReadFile refused", [](com::Port& p) { p.Fail("ReadFile", 1, ERROR_ACCESS_DENIED); },
       {"Communciation Error5"}, "", false, true},
      {"a pending read failed", [](com::Port& p) { p.FailNextReads(1, ERROR_OPERATION_ABORTED); },
       {"Can't get overlapped result"}, "", false, true},
      {"waiting for a pending read failed",
       [](com::Port& p) {
         // The queued bytes complete the first WaitCommEvent at once, so
         // the first wait of the reader is the read's.
         p.FailNextReads(1, ERROR_OPERATION_ABORTED);
         sim::bench().faults().Fail("WaitForSingleObject", 1, ERROR_INVALID_HANDLE);
       },
       {"WAIT_FAILED"}, "WAIT_FAILED\n", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    // The dongle has spoken before the reader starts.
    HANDLE handle = OpenPort();
    port_->Inject(kDiscover);
    c.arm(*port_);
    StdoutCapture out;
    StartLink(handle);
    if (c.receives) {
      ASSERT_TRUE(owner_->WaitPacketCount(1));
      EXPECT_EQ(owner_->Packets()[0], Response(BgapiResponseKind::GapDiscover, kDiscover));
      link_->Close();
    } else {
      ASSERT_TRUE(owner_->WaitTrace("End DataReceive"));
      EXPECT_TRUE(owner_->Packets().empty());
    }
    EXPECT_EQ(out.Take(), c.line);
    std::vector<std::string> expected = {"Start dataReceived thread"};
    expected.insert(expected.end(), c.traces.begin(), c.traces.end());
    expected.push_back("End DataReceive");
    EXPECT_EQ(owner_->Traces(), expected);
    std::vector<Note> errors;
    for (const Note& note : owner_->Notes()) {
      EXPECT_EQ(note.source, kAdapterId);
      if (note.code != EventCode::Trace) errors.push_back(note);
    }
    if (c.fatal) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].message, "Fatal error when creating Event");
      EXPECT_EQ(errors[0].code, EventCode::Error);
      EXPECT_EQ(errors[0].sequence, -1);
    } else {
      EXPECT_TRUE(errors.empty());
    }
    sim::bench().faults().ClearAll();
  }
}

TEST_F(BgapiLinkTest, TheReaderEndsOnceTheDongleIsNoLongerReady) {
  sim::bench().clock().SetScale(50);
  StartLink();
  ASSERT_TRUE(WaitIsPending());
  owner_->ready = false;
  // Within one pass of the reader: its 2000 ms wait runs out.
  ASSERT_TRUE(owner_->WaitTrace("End DataReceive"));
  EXPECT_EQ(port_->PendingOperations(), 0u) << "its wait was collected";
  EXPECT_EQ(owner_->CountTraces("ErrorWAit"), 0u);
}

// ---------------------------------------------------------------- closing and unplugging

TEST_F(BgapiLinkTest, CloseWithTheReaderWaitingReturnsAtOnce) {
  BgapiLink& link = StartLink();
  ASSERT_TRUE(WaitIsPending());
  StdoutCapture out;
  const std::uint32_t before = sim::bench().clock().Now();
  link.Close();
  EXPECT_LT(sim::bench().clock().Now() - before, 1000u) << "the reader's 2000 ms wait was not sat out";
  EXPECT_FALSE(port_->IsOpen());
  EXPECT_EQ(port_->PendingOperations(), 0u);
  EXPECT_EQ(owner_->Traces(), (std::vector<std::string>{"Start dataReceived thread", "End DataReceive"}));
  EXPECT_EQ(out.Take(), "");
  link.Close();  // again: nothing more
}

TEST_F(BgapiLinkTest, CloseEndsACommandWhoseWriteNeverCompletes) {
  BgapiLink& link = StartLink();
  ASSERT_TRUE(WaitIsPending());
  port_->HoldWrites(true);
  StdoutCapture out;
  std::atomic<bool> sent{true};
  std::thread sender([&] { sent = link.SendPacket(Command({0x00, 0x00, 0x00, 0x01})); });
  ASSERT_TRUE(Eventually([&] { return port_->PendingOperations() == 2; }));
  link.Close();
  sender.join();
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(out.Take(), "Error when sending data (WAIT_OBJECT)\n");
  EXPECT_EQ(owner_->CountTraces("Error when sending data!"), 1u);
}

TEST_F(BgapiLinkTest, UnplugMidStreamEndsTheReaderAndTheCommandUnderWay) {
  BgapiLink& link = StartLink();
  port_->HoldWrites(true);
  StdoutCapture out;
  std::atomic<bool> sent{true};
  std::thread sender([&] { sent = link.SendPacket(Command({0x00, 0x00, 0x00, 0x01})); });
  ASSERT_TRUE(Eventually([&] { return port_->CountCalls("WriteFile") == 1; }));
  // One whole packet and the start of the next, then the dongle is gone.
  Arrive({kStatus + kDiscover.substr(0, 3)});
  ASSERT_TRUE(owner_->WaitPacketCount(1));
  port_->Unplug();
  sender.join();
  EXPECT_FALSE(sent.load());
  ASSERT_TRUE(owner_->WaitTrace("End DataReceive"));
  EXPECT_EQ(owner_->Packets(), std::vector<Dispatched>{Event(BgapiEventKind::ConnectionStatus, kStatus)});
  // The reader's end is only traced; the dongle stays as it is.
  EXPECT_EQ(owner_->CountTraces("ErrorWAit"), 1u);
  EXPECT_FALSE(link.SendPacket(Command({0x00, 0x00, 0x00, 0x01})));
  EXPECT_EQ(out.Take(), "Error when sending data (WAIT_OBJECT)\nError when sending data\n");
  EXPECT_EQ(owner_->CountTraces("Error when sending data!"), 2u);
  link.Close();
}

// ---------------------------------------------------------------- random bytes

TEST_F(BgapiLinkTest, RandomBytesNeitherCrashNorStallAndTheStreamIsTakenUpAgain) {
  std::mt19937 random(1107);
  const std::vector<std::string> valid = {kStatus, kDiscover, Packet(0x80, 6, 4, 4), Packet(0x80, 255, 6, 0),
                                          Packet(0x00, 12, 0, 8), kWriteCommandResponse, Packet(0x80, 3, 1, 0)};
  StartLink();
  StdoutCapture out;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> chunks;
    const int pieces = std::uniform_int_distribution<int>(1, 5)(random);
    for (int p = 0; p < pieces; ++p) {
      std::string chunk;
      if (random() % 2 == 0) {
        const std::string& packet = valid[random() % valid.size()];
        chunk = packet.substr(0, random() % (packet.size() + 1));
      } else {
        const int n = std::uniform_int_distribution<int>(1, 300)(random);
        for (int i = 0; i < n; ++i) {
          const unsigned pick = random() % 4;
          chunk.push_back(static_cast<char>(pick == 0 ? 0x00 : pick == 1 ? 0x80 : random() % 256));
        }
      }
      if (!chunk.empty()) chunks.push_back(std::move(chunk));
    }
    port_->InjectChunks(chunks);
    ASSERT_TRUE(port_->WaitDrained());
    // Whatever was left buffered, this much garbage in one read ends it; the
    // response after it, in a read of its own, is handled.
    Arrive({std::string(260, 'A')});
    const std::string marker = {0x00, 0x01, 0x00, 0x06, static_cast<char>(round)};  // system_get_connections
    Arrive({marker});
    ASSERT_TRUE(owner_->WaitPackets([&](const std::vector<Dispatched>& p) {
      return !p.empty() && p.back() == Response(BgapiResponseKind::SystemGetConnections, marker);
    }));
  }
  for (const Dispatched& d : owner_->Packets()) {
    ASSERT_GE(d.bytes.size(), qx::kBgapiHeaderSize);
    EXPECT_EQ(d.bytes.size(), qx::kBgapiHeaderSize + static_cast<std::uint8_t>(d.bytes[1])) << d;
    EXPECT_EQ(d.bytes[0] == static_cast<char>(0x80), d.event) << d;
  }
  link_->Close();
  out.Take();
}

}  // namespace
