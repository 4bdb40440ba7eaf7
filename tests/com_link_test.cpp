// The COM link against the bench's COM port: bytes read at once and after a
// pending wait, one wait kept across time-outs and never issued twice, writes
// at once, pending and failing, Close and unplug with I/O under way, and no
// operation's event closed before its completion was collected.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/threads.h"
#include "link/com_link.h"
#include "platform/kernel.h"
#include "platform/serial.h"
#include "sim/bench.h"
#include "sim/com/com_bench.h"
#include "sim/kernel_objects.h"
#include "support/fixtures.h"

namespace com = sim::com;
using qx::ComLink;
using qx::ComReaderEvent;
using qx::ComWrite;
using qxtest::Eventually;

namespace {

struct ReaderEvent {
  ComReaderEvent event;
  DWORD error;
  // Equality goes member by member, so a test can compare a whole list of reports, with order and
  // error codes, in one EXPECT_EQ.
  bool operator==(const ReaderEvent&) const = default;
};

// The link's reader thread calls the overrides while the test thread asks for results. The text
// and the events are therefore touched only under mutex_ and handed out as copies, and receiving
// is atomic because Receiving takes no lock.
class RecordingSink : public qx::ComSink {
 public:
  bool Receiving() override { return receiving.load(); }

  // The hook is copied under the lock but run after its release, so it may call Received or close
  // the link without deadlocking on mutex_. Waiters are notified before the hook runs, so waking
  // from WaitReceived does not mean that the hook has finished.
  bool OnBytes(const char* text, std::size_t size) override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // This reads one char past the block: the link has to end each block with a zero that size
      // does not count.
      EXPECT_EQ(text[size], '\0');
      received_.append(text, size);
      ++blocks_;
      hook = onBytes;
    }
    cv_.notify_all();
    if (hook) hook();
    return true;
  }

  void OnReaderEvent(ComReaderEvent event, DWORD error) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back({event, error});
    }
    cv_.notify_all();
  }

  std::string Received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  std::vector<ReaderEvent> Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // The events other than the reader's start and end.
  std::vector<ReaderEvent> Troubles() const {
    std::vector<ReaderEvent> troubles;
    for (const auto& e : Events()) {
      if (e.event != ComReaderEvent::Started && e.event != ComReaderEvent::Ended) troubles.push_back(e);
    }
    return troubles;
  }
  // Returns at once if enough bytes are already there, and false after ten seconds of real time,
  // whatever the scale of the bench's clock. More than `size` bytes also satisfy it, so the tests
  // compare the text itself afterwards.
  bool WaitReceived(std::size_t size) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return received_.size() >= size; });
  }
  // Looks through the whole history, so an event reported before the call counts too. It cannot be
  // used to wait for a second event of the same kind.
  bool WaitEvent(ComReaderEvent event) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& e : events_) {
        if (e.event == event) return true;
      }
      return false;
    });
  }

  std::atomic<bool> receiving{true};
  // Runs on the reader thread after each block (set before Start).
  std::function<void()> onBytes;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::string received_;
  std::size_t blocks_ = 0;
  std::vector<ReaderEvent> events_;
};

class ComLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::bench().Reset();
    port_ = com::Plug({"COM7"});
    sink_ = std::make_unique<RecordingSink>();
  }

  // The link goes first, because the checks are about what its destruction leaves behind. The
  // handle count is read without polling, so the port has to be closed by the time the destructor
  // returns, while the threads are given time to end.
  void TearDown() override {
    link_.reset();
    EXPECT_EQ(sim::EventsClosedUnderPendingIo(), 0u) << "an event closed under a pending operation";
    EXPECT_EQ(com::OpenHandleCount(), 0u);
    EXPECT_TRUE(Eventually([] { return qx::LiveThreadCount() == 0; }));
    sim::bench().Reset();
  }

  // A new port, sink and link for the next case of a table.
  void Fresh() {
    // Table tests call this at the top of each case, so the first call takes down a link that was
    // never started. The TearDown checks then run once per case, and gtest's own TearDown covers
    // the last one.
    TearDown();
    SetUp();
  }

  // Opens the port as the owners do (overlapped, EV_RXCHAR unless the link
  // sets the port up itself) and starts a link on it.
  ComLink& StartLink(ComLink::Options options = {}) {
    // A failed open is reported with EXPECT, since ASSERT can only be used in a function that
    // returns void. The returned reference holds until link_ is reset or replaced.
    HANDLE handle = CreateFileW(u"\\\\.\\COM7", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE);
    // The mask has to be in place before Start, because the reader's first WaitCommEvent only
    // reports events that the mask selects.
    if (!options.setUpPort) SetCommMask(handle, EV_RXCHAR);
    link_ = std::make_unique<ComLink>(handle, *sink_, options);
    link_->Start();
    return *link_;
  }

  // Waits until the reader's WaitCommEvent is under way.
  bool WaitIsPending() const {
    // A call record stays after its wait has completed, so the record alone proves nothing about
    // now. The count of pending operations is what shows that something is still under way.
    return Eventually([&] {
      for (const auto& call : port_->CallRecords()) {
        if (call.name == "WaitCommEvent" && call.error == ERROR_IO_PENDING) return port_->PendingOperations() >= 1;
      }
      return false;
    });
  }

  // Lets bench time pass by `ms`, read on the bench's tick.
  static void LetBenchTimePass(std::uint32_t ms) {
    const std::uint32_t from = sim::bench().clock().Now();
    // The unsigned difference stays right when the tick wraps: from 0xFFFFFFF0 to 0x10 it gives
    // 32.
    ASSERT_TRUE(Eventually([&] { return sim::bench().clock().Now() - from >= ms; }));
  }

  std::shared_ptr<com::Port> port_;
  std::unique_ptr<RecordingSink> sink_;
  std::unique_ptr<ComLink> link_;  // ends before the sink it feeds
};

// ---------------------------------------------------------------- reading

TEST_F(ComLinkTest, BytesReachTheSinkInOrderAtOnceOrAfterAPendingWait) {
  // A thousand bytes over the largest read chunk, so the reader has to go round more than once
  // before the wait for the tail.
  const std::string big(ComLink::kMaxReadChunk + 1000, 'b');
  struct Case {
    const char* name;
    std::vector<std::string> before;  // queued before the reader starts
    std::vector<std::string> after;   // arriving while its wait is pending
    bool setUpPort;
    std::string expected;
    BOOL firstWait;  // what the first WaitCommEvent returned
  };
  // The link passes bytes on raw: three arrivals "12.3", "45\r" and "\r\n" come out as
  // "12.345\r\r\n", with no line end dropped or merged. firstWait is TRUE where bytes are still
  // queued when the reader starts. In the last case the queue is purged first, so the wait has to
  // pend although "stale" came earlier.
  const std::vector<Case> cases = {
      {"queued: the wait completes at once", {"12.345\r"}, {}, false, "12.345\r", TRUE},
      {"arriving: the pending wait completes", {}, {"12.3", "45\r", "\r\n"}, false, "12.345\r\r\n", FALSE},
      {"more than one read's worth", {big}, {"tail"}, false, big + "tail", TRUE},
      {"a port set up by the link drops what came before", {"stale\r"}, {"fresh\r"}, true, "fresh\r", FALSE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    if (!c.before.empty()) {
      // Bytes reach only an open port: open it first, as a device that
      // started talking before its reader would.
      HANDLE early = CreateFileW(u"COM7", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED, nullptr);
      ASSERT_NE(early, INVALID_HANDLE_VALUE);
      for (const auto& bytes : c.before) port_->Inject(bytes);
      // The mask is set after the bytes were queued, and the wait is still expected to complete at
      // once.
      if (!c.setUpPort) SetCommMask(early, EV_RXCHAR);
      ComLink::Options options;
      options.setUpPort = c.setUpPort;
      // The link takes over the early handle; the test never closes it, and TearDown expects no
      // handle to be left open.
      link_ = std::make_unique<ComLink>(early, *sink_, options);
      link_->Start();
    } else {
      ComLink::Options options;
      options.setUpPort = c.setUpPort;
      StartLink(options);
    }
    if (!c.after.empty()) {
      ASSERT_TRUE(WaitIsPending());
      for (const auto& bytes : c.after) {
        port_->Inject(bytes);
        // Draining the port between arrivals keeps them apart, so that each one has to be noticed
        // on its own instead of being picked up in a single read.
        ASSERT_TRUE(port_->WaitDrained());
      }
    }
    ASSERT_TRUE(sink_->WaitReceived(c.expected.size()));
    EXPECT_EQ(sink_->Received(), c.expected);
    EXPECT_TRUE(sink_->Troubles().empty());
    const auto calls = port_->CallRecords();
    const auto firstWait = std::find_if(calls.begin(), calls.end(),
                                        [](const com::CallRecord& r) { return r.name == "WaitCommEvent"; });
    ASSERT_NE(firstWait, calls.end());
    EXPECT_EQ(firstWait->result, c.firstWait);
    if (c.setUpPort) {
      EXPECT_EQ(port_->Settings().eventMask, EV_RXCHAR);
      const auto purge = std::find_if(calls.begin(), calls.end(),
                                      [](const com::CallRecord& r) { return r.name == "PurgeComm"; });
      // Compares positions in the call list. If PurgeComm was never called, find_if gives the end
      // of the list, which is not before firstWait, so the check fails then too.
      EXPECT_LT(purge, firstWait);
    }
  }
}

// A wait that times out leaves its WaitCommEvent pending in the port, so the reader must go back
// to waiting for the same operation. The call count shows this directly: 20 times 20 ms, or 400 ms
// of bench time, pass with one call recorded.
TEST_F(ComLinkTest, OneWaitIsKeptAcrossTimeOutsAndNeverIssuedTwice) {
  sim::bench().clock().SetScale(50);
  ComLink::Options options;
  options.waitMs = 20;
  StartLink(options);
  ASSERT_TRUE(WaitIsPending());
  // Many time-outs of the reader's wait.
  LetBenchTimePass(20 * options.waitMs);
  EXPECT_EQ(port_->CountCalls("WaitCommEvent"), 1u);
  // A second WaitCommEvent on a handle that already has one pending is refused with
  // ERROR_INVALID_PARAMETER, so this error on a call would give away a repeated wait.
  for (const auto& call : port_->CallRecords()) EXPECT_NE(call.error, ERROR_INVALID_PARAMETER) << call.name;

  port_->Inject("after the quiet\r");
  ASSERT_TRUE(sink_->WaitReceived(16));
  EXPECT_EQ(sink_->Received(), "after the quiet\r");
  // Once the wait has completed the next one is a new one.
  EXPECT_TRUE(Eventually([&] { return port_->CountCalls("WaitCommEvent") == 2; }));
  EXPECT_TRUE(sink_->Troubles().empty());
}

// ERROR_OPERATION_ABORTED on the wait is no trouble to the reader: it reports nothing and issues a
// new wait. Compare the unplug test, where ERROR_BAD_COMMAND ends it.
TEST_F(ComLinkTest, AWaitThePortEndsWithoutAnEventIsWaitedAgain) {
  StartLink();
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(WaitIsPending());
    ASSERT_TRUE(port_->EndPendingWait(ERROR_OPERATION_ABORTED));
    // The first wait is call 1, so rounds 0, 1 and 2 end with 2, 3 and 4 calls. Waiting for the
    // exact count makes the next round meet the new wait and not the one just ended.
    ASSERT_TRUE(Eventually([&] { return port_->CountCalls("WaitCommEvent") == static_cast<std::size_t>(round + 2); }));
  }
  port_->Inject("still here\r");
  ASSERT_TRUE(sink_->WaitReceived(11));
  EXPECT_EQ(sink_->Received(), "still here\r");
  EXPECT_TRUE(sink_->Troubles().empty());
}

TEST_F(ComLinkTest, APortThatCannotTellItsQueueEndsTheReader) {
  StartLink();
  ASSERT_TRUE(WaitIsPending());
  // Armed only once the wait is pending and before any byte arrives, so the failure meets the
  // reader when its wait completes and it asks for the queue's size. That is reported as
  // WaitFailed with the query's own error.
  port_->Fail("ClearCommError", -1, ERROR_NOT_READY);
  port_->Inject("lost\r");
  ASSERT_TRUE(sink_->WaitEvent(ComReaderEvent::Ended));
  EXPECT_EQ(sink_->Troubles(), (std::vector<ReaderEvent>{{ComReaderEvent::WaitFailed, ERROR_NOT_READY}}));
}

// Two places where a read can fail are told apart: ReadFile refusing the call, and a read that
// started but ended with an error. Each fault strikes once, and the text must then arrive exactly
// once, neither lost nor doubled.
TEST_F(ComLinkTest, ReadFailuresAreReportedAndTheReaderGoesOn) {
  struct Case {
    const char* name;
    std::function<void(com::Port&)> arm;
    ReaderEvent expected;
  };
  const std::vector<Case> cases = {
      {"ReadFile refused", [](com::Port& p) { p.Fail("ReadFile", 1, ERROR_ACCESS_DENIED); },
       {ComReaderEvent::ReadFailed, ERROR_ACCESS_DENIED}},
      {"a pending read fails", [](com::Port& p) { p.FailNextReads(1, ERROR_OPERATION_ABORTED); },
       {ComReaderEvent::ReadResultFailed, ERROR_OPERATION_ABORTED}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    StartLink();
    ASSERT_TRUE(WaitIsPending());
    c.arm(*port_);
    port_->Inject("12.5\r");
    // The bytes stay queued after the failure and the next cycle reads them.
    ASSERT_TRUE(sink_->WaitReceived(5));
    EXPECT_EQ(sink_->Received(), "12.5\r");
    EXPECT_EQ(sink_->Troubles(), std::vector<ReaderEvent>{c.expected});
  }
}

TEST_F(ComLinkTest, EventCreationIsTriedAFewTimesThenTheReaderEnds) {
  struct Case {
    int failures;
    bool runs;
  };
  // The limit lies between these two cases: after four failed creations the reader still runs, the
  // fifth ends it.
  for (const Case c : {Case{4, true}, Case{5, false}}) {
    SCOPED_TRACE(c.failures);
    Fresh();
    // The first event is the link's write event; the reader's come next.
    sim::bench().faults().Fail("CreateEventW", c.failures, ERROR_NOT_ENOUGH_MEMORY, 1);
    StartLink();
    // Each failed attempt is reported on its own, so four failures give four equal entries. When
    // the reader gives up, EventsFailed follows them with ERROR_SUCCESS as its error.
    std::vector<ReaderEvent> expected(c.failures, {ComReaderEvent::EventCreateFailed, ERROR_NOT_ENOUGH_MEMORY});
    if (c.runs) {
      port_->Inject("ok\r");
      ASSERT_TRUE(sink_->WaitReceived(3));
    } else {
      expected.push_back({ComReaderEvent::EventsFailed, ERROR_SUCCESS});
      ASSERT_TRUE(sink_->WaitEvent(ComReaderEvent::Ended));
      // Without its events the reader must not start a wait at all.
      EXPECT_EQ(port_->CountCalls("WaitCommEvent"), 0u);
    }
    EXPECT_EQ(sink_->Troubles(), expected);
    sim::bench().faults().ClearAll();
  }
}

TEST_F(ComLinkTest, AReaderThatStopsTakingDataCollectsItsPendingWait) {
  sim::bench().clock().SetScale(50);
  ComLink::Options options;
  options.waitMs = 20;
  ComLink& link = StartLink(options);
  ASSERT_TRUE(WaitIsPending());
  // Nothing wakes the reader here. It finds the change when its 20 ms wait times out, which is why
  // the test sets waitMs that short.
  sink_->receiving = false;
  ASSERT_TRUE(sink_->WaitEvent(ComReaderEvent::Ended));
  // Read straight after Ended without polling, so the reader has to cancel and collect its wait
  // before it reports its end.
  EXPECT_EQ(port_->PendingOperations(), 0u);
  EXPECT_EQ(sim::EventsClosedUnderPendingIo(), 0u);
  // The port stays the owner's to write on until it closes it.
  EXPECT_EQ(link.Write("x", 1).kind, ComWrite::Done);
}

// ---------------------------------------------------------------- writing

TEST_F(ComLinkTest, WritesEndAtOnceAfterPendingOrWithTheirFailure) {
  struct Case {
    const char* name;
    std::function<void(com::Port&)> arm;
    // Ends a held write from the far side, once it is pending.
    std::function<void(com::Port&)> finish;
    ComWrite kind;
    DWORD written;
    DWORD error;
    std::string onTheWire;
  };
  const std::vector<Case> cases = {
      {"at once", nullptr, nullptr, ComWrite::Done, 5, ERROR_SUCCESS, "SVR0\r"},
      {"pending, then done", [](com::Port& p) { p.HoldWrites(true); }, [](com::Port& p) { p.ReleaseWrites(); },
       ComWrite::DoneAfterPending, 5, ERROR_SUCCESS, "SVR0\r"},
      {"pending, then failed", [](com::Port& p) { p.HoldWrites(true); },
       [](com::Port& p) { p.FailHeldWrites(ERROR_GEN_FAILURE); }, ComWrite::PendingResultFailed, 0,
       ERROR_GEN_FAILURE, ""},
      {"refused", [](com::Port& p) { p.Fail("WriteFile", 1, ERROR_ACCESS_DENIED); }, nullptr, ComWrite::Failed, 0,
       ERROR_ACCESS_DENIED, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    ComLink& link = StartLink();
    if (c.arm) c.arm(*port_);
    qx::ComWriteResult result;
    // Write does not return while the port holds the operation, so it runs on its own thread and
    // the test stays free to end it. The result is read only after join.
    std::thread writer([&] { result = link.Write("SVR0\r", 5); });
    if (c.finish) {
      // Two operations are pending: the reader's wait and this write. Finishing earlier could come
      // before the write is held, and there would be nothing to release or fail.
      ASSERT_TRUE(Eventually([&] { return port_->CountCalls("WriteFile") == 1 && port_->PendingOperations() == 2; }));
      c.finish(*port_);
    }
    writer.join();
    EXPECT_EQ(result.kind, c.kind);
    EXPECT_EQ(result.written, c.written);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(port_->Written(), c.onTheWire);
  }
}

TEST_F(ComLinkTest, AFailedWaitForAPendingWriteCancelsAndCollectsIt) {
  // The reader ends first, so that the wait fault meets the write alone.
  sim::bench().clock().SetScale(50);
  ComLink::Options options;
  options.waitMs = 20;
  ComLink& link = StartLink(options);
  sink_->receiving = false;
  ASSERT_TRUE(sink_->WaitEvent(ComReaderEvent::Ended));
  port_->HoldWrites(true);
  // One failure, used up by the wait inside Write. The result then carries the error of that wait,
  // while the port records the write itself as aborted.
  sim::bench().faults().Fail("WaitForSingleObject", 1, ERROR_INVALID_HANDLE);
  const qx::ComWriteResult result = link.Write("r", 1);
  EXPECT_EQ(result.kind, ComWrite::PendingWaitFailed);
  EXPECT_EQ(result.error, ERROR_INVALID_HANDLE);
  // Nothing of the write is left under way on the stack it started from.
  EXPECT_EQ(port_->PendingOperations(), 0u);
  ASSERT_EQ(port_->Writes().size(), 1u);
  EXPECT_EQ(port_->Writes()[0].outcome, ERROR_OPERATION_ABORTED);
}

// ---------------------------------------------------------------- closing

TEST_F(ComLinkTest, CloseWithAWaitPendingReturnsAtOnce) {
  ComLink::Options options;
  options.waitMs = 60000;  // a Close that waited for it would take a minute
  ComLink& link = StartLink(options);
  ASSERT_TRUE(WaitIsPending());
  const std::uint32_t before = sim::bench().clock().Now();
  link.Close();
  // Far below the 60000 ms time-out, so Close has to wake the reader instead of waiting for its
  // next turn.
  EXPECT_LT(sim::bench().clock().Now() - before, 1000u);
  EXPECT_EQ(port_->PendingOperations(), 0u);
  EXPECT_FALSE(port_->IsOpen());
  EXPECT_EQ(sim::EventsClosedUnderPendingIo(), 0u);
  EXPECT_TRUE(sink_->Troubles().empty()) << "the stop is no failure";
  const auto calls = port_->Calls();
  const auto mask = std::find(calls.begin(), calls.end(), "SetCommMask");
  EXPECT_NE(mask, calls.end());
  EXPECT_EQ(std::find(mask, calls.end(), "CloseHandle") != calls.end(), true);
  // Closed, not Failed: a link that was closed can be told from a port that refuses the write.
  EXPECT_EQ(link.Write("x", 1).kind, ComWrite::Closed);
  link.Close();  // again: nothing more
}

TEST_F(ComLinkTest, StopReadingEndsTheReaderAtOnceAndWritesGoOn) {
  ComLink::Options options;
  options.waitMs = 60000;  // a stop that waited for it would take a minute
  ComLink& link = StartLink(options);
  ASSERT_TRUE(WaitIsPending());
  const std::uint32_t before = sim::bench().clock().Now();
  link.StopReading();
  EXPECT_LT(sim::bench().clock().Now() - before, 1000u);
  EXPECT_TRUE(sink_->WaitEvent(ComReaderEvent::Ended));
  EXPECT_TRUE(sink_->Troubles().empty()) << "the stop is no failure";
  EXPECT_EQ(port_->PendingOperations(), 0u);
  EXPECT_TRUE(port_->IsOpen());
  EXPECT_TRUE(link.Write("?\r", 2).ok());
  EXPECT_EQ(port_->Written(), "?\r");
  // Arrives after the reader has ended. Received is checked only after Close, when nothing can
  // still be added to it.
  port_->Inject("late\r");
  link.Close();
  EXPECT_FALSE(port_->IsOpen());
  EXPECT_EQ(sink_->Received(), "") << "read after the stop";
}

TEST_F(ComLinkTest, CloseEndsAWriteThePortNeverCompletes) {
  ComLink& link = StartLink();
  ASSERT_TRUE(WaitIsPending());
  port_->HoldWrites(true);
  qx::ComWriteResult result;
  std::thread writer([&] { result = link.Write("?\r", 2); });
  ASSERT_TRUE(Eventually([&] { return port_->PendingOperations() == 2; }));
  // Close comes before join because the held write is never released: only the cancelling by Close
  // lets Write return, and joining first would hang.
  link.Close();
  writer.join();
  EXPECT_EQ(result.kind, ComWrite::PendingResultFailed);
  EXPECT_EQ(result.error, ERROR_OPERATION_ABORTED);
  EXPECT_FALSE(port_->IsOpen());
}

TEST_F(ComLinkTest, CloseFromTheSinkStopsTheReaderAndTheOwnerClosesLater) {
  ComLink* link = nullptr;
  // The hook uses link only when bytes arrive, and Inject comes after the assignment below. It
  // runs on the reader thread, which cannot wait for its own end, so this Close only stops the
  // reader and the port stays open until the owner's thread calls Close again.
  sink_->onBytes = [&] { link->Close(); };
  link = &StartLink();
  port_->Inject("hello\r");
  ASSERT_TRUE(sink_->WaitEvent(ComReaderEvent::Ended));
  EXPECT_TRUE(port_->IsOpen());
  link->Close();
  EXPECT_FALSE(port_->IsOpen());
}

TEST_F(ComLinkTest, UnplugWithIoPendingEndsTheReaderAndTheWrite) {
  ComLink& link = StartLink();
  ASSERT_TRUE(WaitIsPending());
  port_->HoldWrites(true);
  qx::ComWriteResult result;
  std::thread writer([&] { result = link.Write("?\r", 2); });
  ASSERT_TRUE(Eventually([&] { return port_->PendingOperations() == 2; }));
  port_->Unplug();
  writer.join();
  EXPECT_EQ(result.kind, ComWrite::PendingResultFailed);
  EXPECT_EQ(result.error, ERROR_BAD_COMMAND);
  ASSERT_TRUE(sink_->WaitEvent(ComReaderEvent::Ended));
  // The reader reports the loss once and ends, without retrying a port that is gone.
  EXPECT_EQ(sink_->Troubles(), (std::vector<ReaderEvent>{{ComReaderEvent::WaitFailed, ERROR_BAD_COMMAND}}));
  // The owner has not closed the link yet, so a write is still tried and refused by the port:
  // Failed, not Closed. The handle also remains to be closed after the unplug.
  EXPECT_EQ(link.Write("?\r", 2).kind, ComWrite::Failed);
  link.Close();
  EXPECT_EQ(com::OpenHandleCount(), 0u);
}

}  // namespace
