// The bench's virtual COM ports behind the Win32 serial calls: names and
// exclusive opens, line settings, overlapped reads, writes and comm-event
// waits, read time-outs on the bench clock, aborts, close and unplug with
// operations under way, peers and faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/kernel.h"
#include "platform/serial.h"
#include "sim/bench.h"
#include "sim/com/com_bench.h"
#include "sim/kernel_objects.h"
#include "support/fixtures.h"

namespace com = sim::com;

namespace {

// What a call returned, the error it left when it failed, and (for reads,
// writes and overlapped results that succeeded) the count.
struct Result {
  // Tested only for zero or not, as Win32 promises no particular value for success.
  BOOL ok;
  DWORD error;
  DWORD count;
};

// The count is compared only when the calls succeeded. A pending or failed read therefore equals
// Failed(error) whatever its count holds, while Done(3) and Done(4) differ.
bool operator==(const Result& a, const Result& b) {
  return (a.ok != FALSE) == (b.ok != FALSE) && a.error == b.error && (!a.ok || a.count == b.count);
}

void PrintTo(const Result& r, std::ostream* os) {
  *os << (r.ok ? "TRUE" : "FALSE") << " error " << r.error << " count " << r.count;
}

// The expected values the tests compare with. A pending operation is a failed one with
// ERROR_IO_PENDING, as Win32 reports it, so kPending is built from Failed.
Result Done(DWORD count = 0) { return {TRUE, ERROR_SUCCESS, count}; }
Result Failed(DWORD error) { return {FALSE, error, 0}; }
const Result kPending = Failed(ERROR_IO_PENDING);

// Clears the last error first, so that a call which fails without setting one shows up as a
// failure with ERROR_SUCCESS instead of carrying an older error. The count stays 0 here; Read,
// Write and ResultOf fill it in afterwards.
Result Try(const std::function<BOOL()>& call) {
  SetLastError(ERROR_SUCCESS);
  const BOOL ok = call();
  return {ok, ok ? ERROR_SUCCESS : GetLastError(), 0};
}

// One overlapped operation of a test: its OVERLAPPED with a manual-reset
// event, and the buffer and mask the bench writes into.
struct Op {
  // The event is manual-reset and starts unsignalled, so looking at it does not use it up. The '#'
  // filling shows which bytes of the buffer an operation wrote and which it left alone.
  Op() {
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::memset(buffer, '#', sizeof buffer);
  }
  // The bench keeps an operation's error code in Internal, ERROR_IO_PENDING while it is under way.
  // An Op must therefore have completed or been aborted before it goes.
  ~Op() {
    EXPECT_NE(ov.Internal, ERROR_IO_PENDING) << "the bench would write into a dead OVERLAPPED";
    if (!eventClosed) CloseHandle(ov.hEvent);
  }
  Op(const Op&) = delete;
  Op& operator=(const Op&) = delete;

  // A wait of zero milliseconds only looks. The tests use it right after an action to show that
  // the operation had already ended when that action returned.
  bool Signalled() const { return WaitForSingleObject(ov.hEvent, 0) == WAIT_OBJECT_0; }
  // Closes the event ahead of time, for the tests of operations that lose theirs. The flag keeps
  // the destructor from closing the same handle twice.
  void CloseEvent() {
    ASSERT_TRUE(CloseHandle(ov.hEvent));
    eventClosed = true;
  }

  OVERLAPPED ov{};
  char buffer[256];
  // A start value no test expects as an event mask, so that a mask the bench has not written can
  // be told from one it set to 0.
  DWORD mask = 0xDEADu;
  bool eventClosed = false;
};

// The count matters only when the read completes at once. For a pending read the comparison
// ignores it, and the real count comes later from ResultOf.
Result Read(HANDLE h, Op& op, DWORD count) {
  DWORD n = 0;
  Result r = Try([&] { return ReadFile(h, op.buffer, count, &n, &op.ov); });
  r.count = n;
  return r;
}

Result Write(HANDLE h, Op& op, const std::string& bytes) {
  DWORD n = 0;
  Result r = Try([&] {
    return WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, &op.ov);
  });
  r.count = n;
  return r;
}

Result Wait(HANDLE h, Op& op) { return Try([&] { return WaitCommEvent(h, &op.mask, &op.ov); }); }

// Starts the count at 0xFFFF, so a success that forgot to write it would not pass for an empty
// one. With wait TRUE the call blocks until the operation ends; with FALSE a pending one gives
// ERROR_IO_INCOMPLETE.
Result ResultOf(HANDLE h, Op& op, BOOL wait) {
  DWORD n = 0xFFFFu;
  Result r = Try([&] { return GetOverlappedResult(h, &op.ov, &n, wait); });
  r.count = n;
  return r;
}

// Built from an explicit count, so bytes of value zero are kept and the '#' filling behind the
// data can be read as well.
std::string Text(const Op& op, DWORD count) { return std::string(op.buffer, count); }

HANDLE Open(const std::u16string& name, DWORD access = GENERIC_READ | GENERIC_WRITE,
            DWORD flags = FILE_FLAG_OVERLAPPED) {
  // Share mode 0 and OPEN_EXISTING are what a serial port needs. Callers change only the access
  // and the flags; the tests that need another disposition call CreateFileW themselves.
  return CreateFileW(name.c_str(), access, 0, nullptr, OPEN_EXISTING, flags, nullptr);
}

// Takes the struct by value so that a test can pass a braced list, whose address could not be
// handed to SetCommTimeouts directly.
void SetTimeouts(HANDLE h, COMMTIMEOUTS timeouts) { ASSERT_TRUE(SetCommTimeouts(h, &timeouts)); }

class ComBench : public ::testing::Test {
 protected:
  void SetUp() override { sim::bench().Reset(); }
  void TearDown() override {
    // Has to come before the reset: the reset ends whatever is pending, with ERROR_BAD_COMMAND,
    // and would hide an operation the test forgot.
    for (const auto& op : ops_) {
      EXPECT_NE(op->ov.Internal, ERROR_IO_PENDING) << "an operation outlived its test";
    }
    sim::bench().Reset();  // before the operations' memory goes, with the fixture
  }

  static std::shared_ptr<com::Port> PlugPort(const std::string& name,
                                             std::shared_ptr<sim::Peer> peer = nullptr) {
    return com::Plug(com::PortConfig{name}, std::move(peer));
  }

  // An operation that lives as long as the test.
  Op& NewOp() {
    // Each Op is allocated on its own, because the bench keeps pointers to its OVERLAPPED, buffer
    // and mask while it is pending. Growing the vector moves only the pointers, not the
    // operations.
    ops_.push_back(std::make_unique<Op>());
    return *ops_.back();
  }

  // Reads as a library's receiver does: waits for EV_RXCHAR, then takes what
  // is there; until `count` bytes came or the deadline passed.
  std::string ReadUntil(HANDLE h, std::size_t count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    EXPECT_TRUE(SetCommMask(h, EV_RXCHAR));
    // An interval of MAXDWORD with both totals 0 makes a read return at once with what is queued,
    // even nothing. So the read in the loop does not go pending, and its buffer can be used
    // straight away.
    SetTimeouts(h, {MAXDWORD, 0, 0, 0, 0});
    Op& wait = NewOp();
    Op& read = NewOp();
    std::string got;
    bool waiting = false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
      if (!waiting) {
        // When bytes are queued already, the wait succeeds at once and the read follows directly.
        // Only a pending wait sets the flag.
        const Result started = Wait(h, wait);
        if (!started.ok && started.error != ERROR_IO_PENDING) break;
        waiting = !started.ok;
      }
      if (waiting) {
        // Waits in slices of 50 ms so that the deadline is looked at in between. On a time-out the
        // same wait stays pending; starting another would be refused, since a port takes one at a
        // time.
        if (WaitForSingleObject(wait.ov.hEvent, 50) != WAIT_OBJECT_0) continue;
        waiting = false;
      }
      // Takes up to 256 bytes, so the text returned can be longer than the count asked for. A read
      // of nothing is fine too: the loop just waits again.
      const Result r = Read(h, read, sizeof read.buffer);
      if (!r.ok) break;
      got += Text(read, r.count);
    }
    // A wait still pending after the deadline is aborted here. Otherwise it would outlive this
    // call, and TearDown would report it.
    if (waiting) {
      CancelIoEx(h, &wait.ov);
    }
    return got;
  }

 private:
  std::vector<std::unique_ptr<Op>> ops_;
};

// A peer that records what it receives.
struct Recorder {
  // The mutex and the text are shared with the peer's callback, which holds its own copies of the
  // pointers. A Recorder is a local of its test and goes before TearDown unplugs the port, so a
  // callback that referred to the Recorder itself could be left with dead memory.
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::string> bytes = std::make_shared<std::string>();
  std::shared_ptr<sim::FunctionPeer> peer =
      std::make_shared<sim::FunctionPeer>([m = mutex, b = bytes](sim::FunctionPeer&, std::string_view in) {
        std::lock_guard<std::mutex> lock(*m);
        *b += in;
      });
  std::string Received() const {
    // The peer gets its bytes on another thread than the test's, so the text is copied under the
    // lock. Tests poll this with Eventually, because a write can complete before the peer has seen
    // it.
    std::lock_guard<std::mutex> lock(*mutex);
    return *bytes;
  }
};

// The calls that take a port handle, each made with harmless arguments.
using HandleCall = std::function<BOOL(HANDLE, Op&)>;
// The names double as keys: the same string goes to the fault table and to the ports' call counts,
// so each has to match the name under which the bench records that call. A call added here is
// taken up by both the bad-handle and the fault test.
const std::vector<std::pair<const char*, HandleCall>>& HandleCalls() {
  static const std::vector<std::pair<const char*, HandleCall>> calls = {
      {"ReadFile",
       [](HANDLE h, Op& op) {
         // Starts at 7 so that a failing or pending call has to set it to 0 itself, as ReadFile
         // does before it starts its work.
         DWORD n = 7;
         const BOOL ok = ReadFile(h, op.buffer, 4, &n, &op.ov);
         if (!ok) {
           EXPECT_EQ(n, 0u);
         }
         return ok;
       }},
      {"WriteFile",
       [](HANDLE h, Op& op) {
         DWORD n = 7;
         const BOOL ok = WriteFile(h, "x\r", 2, &n, &op.ov);
         if (!ok) {
           EXPECT_EQ(n, 0u);
         }
         return ok;
       }},
      {"GetOverlappedResult",
       [](HANDLE h, Op& op) {
         DWORD n = 0;
         return GetOverlappedResult(h, &op.ov, &n, FALSE);
       }},
      {"WaitCommEvent", [](HANDLE h, Op& op) { return WaitCommEvent(h, &op.mask, &op.ov); }},
      {"ClearCommError",
       [](HANDLE h, Op&) {
         DWORD errors = 0;
         COMSTAT status{};
         return ClearCommError(h, &errors, &status);
       }},
      {"SetCommMask", [](HANDLE h, Op&) { return SetCommMask(h, EV_RXCHAR); }},
      {"GetCommMask", [](HANDLE h, Op& op) { return GetCommMask(h, &op.mask); }},
      {"GetCommState",
       [](HANDLE h, Op&) {
         DCB dcb{};
         return GetCommState(h, &dcb);
       }},
      {"SetCommState",
       [](HANDLE h, Op&) {
         DCB dcb{};
         // The least that passes the checks on a state: the right length, a baud rate other than 0
         // and 5 to 8 data bits. The zeroed rest means no parity and one stop bit.
         dcb.DCBlength = sizeof(DCB);
         dcb.BaudRate = 9600;
         dcb.ByteSize = 8;
         return SetCommState(h, &dcb);
       }},
      {"SetCommTimeouts",
       [](HANDLE h, Op&) {
         COMMTIMEOUTS timeouts{MAXDWORD, 0, 0, 0, 0};
         return SetCommTimeouts(h, &timeouts);
       }},
      {"GetCommTimeouts",
       [](HANDLE h, Op&) {
         COMMTIMEOUTS timeouts{};
         return GetCommTimeouts(h, &timeouts);
       }},
      {"PurgeComm", [](HANDLE h, Op&) { return PurgeComm(h, PURGE_RXCLEAR | PURGE_RXABORT); }},
      {"CancelIoEx", [](HANDLE h, Op&) { return CancelIoEx(h, nullptr); }},
  };
  return calls;
}

// ---------------------------------------------------------------- open

TEST_F(ComBench, OpenFindsPortsByNameAndIsExclusive) {
  struct Case {
    std::u16string name;
    const char* port;  // nullptr: the open fails with ERROR_FILE_NOT_FOUND
  };
  const std::vector<Case> cases = {
      {u"\\\\.\\COM5", "COM5"},  {u"COM5", "COM5"},
      {u"com5", "COM5"},         {u"\\\\.\\cOm5", "COM5"},
      {u"\\\\.\\COM12", "COM12"},
      {u"COM12", nullptr},  // without the prefix, only ports 1 to 9
      {u"\\\\.\\COM7", nullptr}, {u"COM05", nullptr},
      {u"\\\\.\\COM5 ", nullptr}, {u"\\\\.\\", nullptr},
      {u"", nullptr},
  };
  auto com5 = PlugPort("COM5");
  auto com12 = PlugPort("COM12");
  for (const auto& c : cases) {
    // Narrows character by character, which is enough for these names, as they are plain ASCII.
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    SetLastError(ERROR_SUCCESS);
    const HANDLE h = Open(c.name);
    if (c.port == nullptr) {
      EXPECT_EQ(h, INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
      continue;
    }
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    auto port = com::Find(c.port);
    ASSERT_NE(port, nullptr);
    EXPECT_TRUE(port->IsOpen());
    EXPECT_EQ(port->Handle(), h);
    // The second open fails although the first handle has full access: a port has one owner at a
    // time, and the refusal leaves that owner's handle open.
    EXPECT_EQ(Open(c.name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    ASSERT_TRUE(CloseHandle(h));
    EXPECT_FALSE(port->IsOpen());
  }
  // One successful open, the refused second one and the close. The unprefixed "COM12" failed
  // before it reached the port, so it left no record here.
  EXPECT_EQ(com12->Calls(), (std::vector<std::string>{"CreateFileW", "CreateFileW", "CloseHandle"}));
  const auto refused = com12->CallRecords()[1];
  EXPECT_EQ(refused.result, FALSE);
  EXPECT_EQ(refused.error, ERROR_ACCESS_DENIED);

  // Closed, a port opens again at once, with a new handle.
  const HANDLE first = Open(u"COM5");
  ASSERT_TRUE(CloseHandle(first));
  const HANDLE second = Open(u"COM5");
  EXPECT_NE(second, first);
  // The refused opens above have left nothing behind; only the handle just opened counts.
  EXPECT_EQ(com::OpenHandleCount(), 1u);

  // Overlapped opens of an existing port only.
  EXPECT_EQ(Open(u"\\\\.\\COM12", GENERIC_READ | GENERIC_WRITE, FILE_ATTRIBUTE_NORMAL),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Same port and flags, but a disposition other than OPEN_EXISTING, so the refusal can only come
  // from that argument.
  EXPECT_EQ(CreateFileW(u"\\\\.\\COM12", GENERIC_READ, 0, nullptr, 1, FILE_FLAG_OVERLAPPED, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateFileW(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                        nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(com12->IsOpen());

  // A name names one port: plugging it again replaces the port there.
  EXPECT_EQ(com::Find("com5"), com5);
  // The name is compared without regard to case, so this takes the place of COM5 although a handle
  // on the old port is still open.
  auto replacement = PlugPort("com5");
  EXPECT_FALSE(com5->Plugged());
  EXPECT_EQ(com::Find("COM5"), replacement);
  // The handle belongs to the port that was replaced and does not pass to the new one. It is dead
  // for I/O but still counts as open until it is closed.
  EXPECT_EQ(Try([&] { return SetCommMask(second, EV_RXCHAR); }), Failed(ERROR_BAD_COMMAND));
  EXPECT_TRUE(CloseHandle(second));
  EXPECT_EQ(com::OpenHandleCount(), 0u);
}

// ---------------------------------------------------------------- settings

TEST_F(ComBench, LineSettingsAreValidatedAndKeptWhole) {
  auto port = PlugPort("COM3");
  HANDLE h = Open(u"COM3");
  // The state the port should hold, moved on only by the cases it accepts. Each case starts from
  // it, so the third one still has the 5 data bits and the space parity of the second.
  DCB last{};
  ASSERT_TRUE(GetCommState(h, &last));
  EXPECT_EQ(last.DCBlength, sizeof(DCB));
  EXPECT_EQ(last.BaudRate, 9600u);
  EXPECT_EQ(last.ByteSize, 8);
  EXPECT_EQ(last.Parity, NOPARITY);
  EXPECT_EQ(last.StopBits, ONESTOPBIT);
  EXPECT_FALSE(port->Settings().dcb.has_value());  // read, never set

  struct Case {
    const char* name;
    std::function<void(DCB&)> change;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"4800 7E2",
       [](DCB& d) {
         d.BaudRate = 4800;
         d.ByteSize = 7;
         d.Parity = EVENPARITY;
         d.StopBits = TWOSTOPBITS;
       },
       true},
      {"5 bits, space parity, 1.5 stop bits",
       [](DCB& d) {
         d.ByteSize = 5;
         d.Parity = SPACEPARITY;
         d.StopBits = ONE5STOPBITS;
       },
       true},
      {"every other field kept as set",
       [](DCB& d) {
         d.fOutxCtsFlow = 1;
         d.fRtsControl = 2;
         // This value needs 17 bits, the full width of the field, so a copy that lost the top bit
         // would show.
         d.fDummy2 = 0x1ABCD;
         d.XonLim = 7;
         d.XonChar = 0x11;
         d.EvtChar = '\r';
         d.wReserved1 = 0x1234;
       },
       true},
      {"length short", [](DCB& d) { d.DCBlength = sizeof(DCB) - 1; }, false},
      {"length long", [](DCB& d) { d.DCBlength = sizeof(DCB) + 4; }, false},
      {"baud rate 0", [](DCB& d) { d.BaudRate = 0; }, false},
      {"4 data bits", [](DCB& d) { d.ByteSize = 4; }, false},
      {"9 data bits", [](DCB& d) { d.ByteSize = 9; }, false},
      {"parity 5", [](DCB& d) { d.Parity = 5; }, false},
      {"stop bits 3", [](DCB& d) { d.StopBits = 3; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DCB dcb = last;
    c.change(dcb);
    const Result set = Try([&] { return SetCommState(h, &dcb); });
    EXPECT_EQ(set, c.valid ? Done() : Failed(ERROR_INVALID_PARAMETER));
    if (c.valid) last = dcb;
    // A refused state leaves the one set before.
    DCB got{};
    ASSERT_TRUE(GetCommState(h, &got));
    // Compares the bytes of the whole struct, including bit fields and reserved members, so a
    // field dropped on the way is found without naming it.
    EXPECT_EQ(std::memcmp(&got, &last, sizeof(DCB)), 0);
    const com::PortSettings recorded = port->Settings();
    ASSERT_TRUE(recorded.dcb.has_value());
    EXPECT_EQ(std::memcmp(&*recorded.dcb, &last, sizeof(DCB)), 0);
  }

  // Five different values, so that two members swapped on the way in or out would not compare
  // equal.
  COMMTIMEOUTS timeouts{50, 10, 200, 5, 100};
  ASSERT_TRUE(SetCommTimeouts(h, &timeouts));
  COMMTIMEOUTS got{};
  ASSERT_TRUE(GetCommTimeouts(h, &got));
  EXPECT_EQ(std::memcmp(&got, &timeouts, sizeof timeouts), 0);
  ASSERT_TRUE(SetCommMask(h, EV_RXCHAR | EV_ERR));
  DWORD mask = 0;
  ASSERT_TRUE(GetCommMask(h, &mask));
  EXPECT_EQ(mask, EV_RXCHAR | EV_ERR);
  const com::PortSettings recorded = port->Settings();
  EXPECT_EQ(recorded.eventMask, EV_RXCHAR | EV_ERR);
  ASSERT_TRUE(recorded.timeouts.has_value());
  EXPECT_EQ(std::memcmp(&*recorded.timeouts, &timeouts, sizeof timeouts), 0);

  for (auto& [name, call] : std::vector<std::pair<const char*, std::function<BOOL()>>>{
           {"GetCommState", [&] { return GetCommState(h, nullptr); }},
           {"SetCommState", [&] { return SetCommState(h, nullptr); }},
           {"GetCommTimeouts", [&] { return GetCommTimeouts(h, nullptr); }},
           {"SetCommTimeouts", [&] { return SetCommTimeouts(h, nullptr); }},
           {"GetCommMask", [&] { return GetCommMask(h, nullptr); }},
       }) {
    // A null pointer has to give an error, not a crash, and must leave the port as it was: the
    // state and time-outs set before are read back after the next open.
    EXPECT_EQ(Try(call), Failed(ERROR_INVALID_PARAMETER)) << name;
  }

  // The line settings stay across opens; the mask belongs to the handle.
  ASSERT_TRUE(CloseHandle(h));
  h = Open(u"COM3");
  DCB again{};
  ASSERT_TRUE(GetCommState(h, &again));
  EXPECT_EQ(std::memcmp(&again, &last, sizeof(DCB)), 0);
  ASSERT_TRUE(GetCommTimeouts(h, &got));
  EXPECT_EQ(std::memcmp(&got, &timeouts, sizeof timeouts), 0);
  ASSERT_TRUE(GetCommMask(h, &mask));
  EXPECT_EQ(mask, 0u);
  // The new handle reads a mask of 0, while the port's record tells "never set on this handle"
  // from "set to 0".
  EXPECT_FALSE(port->Settings().eventMask.has_value());
  CloseHandle(h);
}

// ---------------------------------------------------------------- writes

TEST_F(ComBench, WritesReachThePeerByteForByte) {
  Recorder far;
  auto port = PlugPort("COM3", far.peer);
  const HANDLE h = Open(u"COM3");
  // The length is given because the text begins with a zero byte, which would otherwise end it at
  // once. The literal is split after \x7F, since a hex escape would swallow the "abc" as further
  // digits. Together that is 0, 0xFF, CR, LF, 0x7F and three letters: eight bytes.
  const std::string binary("\x00\xFF\r\n\x7F" "abc", 8);
  Op& first = NewOp();
  EXPECT_EQ(Write(h, first, binary), Done(8));
  EXPECT_TRUE(first.Signalled());
  EXPECT_EQ(ResultOf(h, first, FALSE), Done(8));
  Op& second = NewOp();
  EXPECT_EQ(Write(h, second, "id?\r"), Done(4));
  // A completed operation may be started again, and a write of nothing still succeeds. It adds no
  // bytes but does leave a record, hence three writes below.
  EXPECT_EQ(Write(h, second, ""), Done(0));

  EXPECT_EQ(port->Written(), binary + "id?\r");
  const auto writes = port->Writes();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].bytes, binary);
  EXPECT_EQ(writes[1].bytes, "id?\r");
  for (const auto& w : writes) {
    EXPECT_EQ(w.result, TRUE);
    EXPECT_EQ(w.outcome, ERROR_SUCCESS);
  }
  // The ticks are unsigned, so a second write stamped before the first would wrap to a huge
  // difference and fail this as well.
  EXPECT_LE(writes[1].tick - writes[0].tick, 1000u);
  ASSERT_TRUE(qxtest::Eventually([&] { return far.Received() == port->Written(); }));
  EXPECT_EQ(port->CountCalls("WriteFile"), 3u);

  // A handle opened for reading only cannot write.
  ASSERT_TRUE(CloseHandle(h));
  const HANDLE reader = Open(u"COM3", GENERIC_READ);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  // The refusal comes at once, with no operation started, and the attempt is not entered among the
  // port's writes.
  EXPECT_EQ(Write(reader, first, "x"), Failed(ERROR_ACCESS_DENIED));
  EXPECT_EQ(port->Writes().size(), 3u);
  ASSERT_TRUE(CloseHandle(reader));
  const HANDLE writer = Open(u"COM3", GENERIC_WRITE);
  EXPECT_EQ(Read(writer, first, 1), Failed(ERROR_ACCESS_DENIED));
  CloseHandle(writer);
}

// Four threads write to one handle at the same time, each with its own OVERLAPPED. The text of
// each write names its writer and its number, so afterwards a mixed, lost or reordered piece can
// be recognised.
TEST_F(ComBench, ConcurrentWritesKeepEachWriteWhole) {
  Recorder far;
  auto port = PlugPort("COM3", far.peer);
  const HANDLE h = Open(u"COM3");
  constexpr int kWriters = 4;
  constexpr int kWrites = 200;
  std::vector<Op*> ops;
  // All operations are made before the first thread starts, because NewOp changes the fixture's
  // vector without a lock.
  for (int w = 0; w < kWriters; ++w) ops.push_back(&NewOp());
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([h, w, op = ops[w]] {
      for (int i = 0; i < kWrites; ++i) {
        // Pads with zero to six dots so that neighbouring writes differ in length: writer 2 sends
        // "w2:9..;" for i = 9, as 9 % 7 is 2.
        Write(h, *op, "w" + std::to_string(w) + ":" + std::to_string(i) + std::string(i % 7, '.') + ";");
      }
    });
  }
  for (auto& writer : writers) writer.join();

  // Each write is one piece, each writer's in its order, and the records
  // follow the bytes.
  const std::string written = port->Written();
  const auto writes = port->Writes();
  ASSERT_EQ(writes.size(), static_cast<std::size_t>(kWriters * kWrites));
  std::vector<int> next(kWriters, 0);
  std::size_t at = 0;
  for (const auto& write : writes) {
    // Walks the byte stream record by record. The offset moves on by each record's length, so a
    // single byte out of place makes the next comparison fail.
    ASSERT_EQ(written.compare(at, write.bytes.size(), write.bytes), 0) << at;
    at += write.bytes.size();
    // The writer's number is the one digit after the "w", which holds for up to ten writers.
    const int w = write.bytes[1] - '0';
    ASSERT_TRUE(w >= 0 && w < kWriters) << write.bytes;
    const int i = next[w]++;
    EXPECT_EQ(write.bytes, "w" + std::to_string(w) + ":" + std::to_string(i) + std::string(i % 7, '.') + ";");
  }
  // The records have used up the whole stream, so no bytes came from anywhere else.
  EXPECT_EQ(at, written.size());
  ASSERT_TRUE(qxtest::Eventually([&] { return far.Received() == written; }));
  CloseHandle(h);
}

// Held writes stay pending until the test decides their fate, which gives it time to look at the
// state in between. Each write ends in one of three ways here: released, failed, or released
// because holding is turned off.
TEST_F(ComBench, HeldWritesCompleteInOrderWhenReleasedOrFail) {
  Recorder far;
  auto port = PlugPort("COM3", far.peer);
  const HANDLE h = Open(u"COM3");
  port->HoldWrites(true);
  Op& a = NewOp();
  Op& b = NewOp();
  EXPECT_EQ(Write(h, a, "first\r"), kPending);
  EXPECT_EQ(Write(h, b, "second\r"), kPending);
  EXPECT_EQ(port->PendingOperations(), 2u);
  // A held write has not gone out: the port's text and the peer get it only on release, in the
  // order of the calls.
  EXPECT_EQ(port->Written(), "");
  EXPECT_FALSE(a.Signalled());
  EXPECT_EQ(ResultOf(h, a, FALSE), Failed(ERROR_IO_INCOMPLETE));
  // The result and error are what WriteFile returned and do not change later. The outcome is how
  // the write ended, and reads ERROR_IO_PENDING until then.
  for (const auto& w : port->Writes()) {
    EXPECT_EQ(w.result, FALSE);
    EXPECT_EQ(w.error, ERROR_IO_PENDING);
    EXPECT_EQ(w.outcome, ERROR_IO_PENDING);
  }

  port->ReleaseWrites();
  // The release completes the operations before it returns, so there is nothing to wait for.
  EXPECT_TRUE(a.Signalled());
  EXPECT_TRUE(b.Signalled());
  EXPECT_EQ(ResultOf(h, a, FALSE), Done(6));
  EXPECT_EQ(ResultOf(h, b, FALSE), Done(7));
  EXPECT_EQ(port->Written(), "first\rsecond\r");
  for (const auto& w : port->Writes()) EXPECT_EQ(w.outcome, ERROR_SUCCESS);

  // Holding goes on: the next write waits, then fails.
  Op& c = NewOp();
  EXPECT_EQ(Write(h, c, "third\r"), kPending);
  port->FailHeldWrites(ERROR_GEN_FAILURE);
  EXPECT_TRUE(c.Signalled());
  EXPECT_EQ(ResultOf(h, c, FALSE), Failed(ERROR_GEN_FAILURE));
  EXPECT_EQ(port->Writes().back().outcome, ERROR_GEN_FAILURE);

  // Turning holding off releases what is held; later writes go at once.
  Op& d = NewOp();
  EXPECT_EQ(Write(h, d, "fourth\r"), kPending);
  port->HoldWrites(false);
  EXPECT_EQ(ResultOf(h, d, FALSE), Done(7));
  EXPECT_EQ(Write(h, a, "fifth\r"), Done(6));
  EXPECT_EQ(port->PendingOperations(), 0u);
  // "third" is missing because its write was failed, and a failed write sends nothing.
  const std::string expected = "first\rsecond\rfourth\rfifth\r";
  EXPECT_EQ(port->Written(), expected);
  ASSERT_TRUE(qxtest::Eventually([&] { return far.Received() == expected; }));
  CloseHandle(h);
}

// ---------------------------------------------------------------- comm events

TEST_F(ComBench, WaitCommEventCompletesAtOnceOrWhenAnEventComes) {
  auto port = PlugPort("COM3");
  const HANDLE h = Open(u"COM3");
  Op& wait = NewOp();
  EXPECT_EQ(Wait(h, wait), Failed(ERROR_INVALID_PARAMETER));  // no mask set

  ASSERT_TRUE(SetCommMask(h, EV_RXCHAR));
  EXPECT_EQ(Wait(h, wait), kPending);
  EXPECT_FALSE(wait.Signalled());
  EXPECT_EQ(wait.mask, 0xDEADu);  // not the bench's to write before the end
  // Only one wait at a time; the refused one leaves the first alone.
  Op& second = NewOp();
  EXPECT_EQ(Wait(h, second), Failed(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(port->PendingOperations(), 1u);
  // The wait is over when Inject returns, event and mask included. The bytes stay queued, as a
  // comm-event wait takes none.
  port->Inject("12.5\r");
  EXPECT_TRUE(wait.Signalled());
  EXPECT_EQ(wait.mask, EV_RXCHAR);
  EXPECT_EQ(ResultOf(h, wait, FALSE), Done(0));

  // Bytes queued already: at once.
  wait.mask = 0;
  // The unread bytes of the earlier injection satisfy this wait by themselves. Nothing new arrives
  // here.
  EXPECT_EQ(Wait(h, wait), Done());
  EXPECT_EQ(wait.mask, EV_RXCHAR);
  EXPECT_TRUE(wait.Signalled());

  // A new mask ends a pending wait with no event.
  ASSERT_TRUE(PurgeComm(h, PURGE_RXCLEAR));
  // Goes pending only because the queue was just cleared; with "12.5\r" still in it, the wait
  // would have completed at once.
  EXPECT_EQ(Wait(h, wait), kPending);
  ASSERT_TRUE(SetCommMask(h, EV_RXCHAR | EV_ERR | EV_TXEMPTY));
  EXPECT_TRUE(wait.Signalled());
  EXPECT_EQ(wait.mask, 0u);
  EXPECT_EQ(ResultOf(h, wait, FALSE), Done(0));

  // Other events: those outside the mask do nothing; one that comes with no
  // wait pending is there for the next wait, once.
  EXPECT_EQ(Wait(h, wait), kPending);
  port->RaiseEvents(EV_BREAK);
  EXPECT_FALSE(wait.Signalled());
  port->RaiseEvents(EV_ERR | EV_BREAK);
  // Two events came, and the mask lets one through: the wait reports the events in the mask, not
  // all that were raised.
  EXPECT_EQ(wait.mask, EV_ERR);
  // No wait is pending now, so the event is kept. The next wait takes it, and the one after that
  // goes pending again, which shows that it was used up.
  port->RaiseEvents(EV_ERR);
  EXPECT_EQ(Wait(h, wait), Done());
  EXPECT_EQ(wait.mask, EV_ERR);
  // The last byte of a write gone: EV_TXEMPTY.
  EXPECT_EQ(Wait(h, wait), kPending);
  Op& write = NewOp();
  EXPECT_EQ(Write(h, write, "?\r"), Done(2));
  EXPECT_TRUE(wait.Signalled());
  EXPECT_EQ(wait.mask, EV_TXEMPTY);

  // A mask of 0 is the same as none, so the next wait is refused just as on a fresh handle.
  ASSERT_TRUE(SetCommMask(h, 0));
  EXPECT_EQ(Wait(h, wait), Failed(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(Try([&] { return WaitCommEvent(h, nullptr, &wait.ov); }), Failed(ERROR_INVALID_PARAMETER));
  CloseHandle(h);
}

// ---------------------------------------------------------------- reads

TEST_F(ComBench, ReadTimeOutsRunOnTheBenchClock) {
  constexpr DWORD M = MAXDWORD;
  struct Step {
    // Counted on the bench clock, so a case's times keep their meaning whatever the speed of the
    // clock.
    std::uint32_t afterMs;  // bench ms after the previous step
    std::string bytes;
  };
  struct Case {
    const char* name;
    // In the order of the struct: interval, total multiplier, total constant, then the two for
    // writes, which stay 0 here.
    COMMTIMEOUTS timeouts;
    std::string queued;  // before the read
    DWORD count;
    std::vector<Step> later;
    bool atOnce;
    std::string expected;
    // The lower bound is the time the rule demands. The upper one leaves room for a slow machine
    // but stays finite, so a read that hangs on too long fails.
    std::uint32_t minMs, maxMs;  // from the read to its result
  };
  // How the times come about: a total is multiplier times count plus constant, so {0, 50, 100}
  // with a count of 6 ends after 50 * 6 + 100 = 400 ms, and {M, 100, 0} with 4 after 400 ms. An
  // interval runs from the last byte: bytes after 100 and 300 more ms, with an interval of 1000,
  // give 1400 ms. An interval does not start without a byte, so "z" after 600 ms with an interval
  // of 200 gives 800 ms.
  const std::vector<Case> cases = {
      {"all zero: waits for the count", {0, 0, 0, 0, 0}, "ab", 4, {{100, "c"}, {100, "de"}}, false,
       "abcd", 200, 5000},
      {"at once with what is there", {M, 0, 0, 0, 0}, "ab", 4, {}, true, "ab", 0, 1000},
      {"at once with nothing", {M, 0, 0, 0, 0}, "", 4, {}, true, "", 0, 1000},
      {"first byte: at once when one is there", {M, M, 3000, 0, 0}, "a", 4, {}, true, "a", 0, 1000},
      {"first byte: waits for it", {M, M, 3000, 0, 0}, "", 4, {{200, "xy"}}, false, "xy", 200, 3000},
      {"first byte: empty at the total", {M, M, 300, 0, 0}, "", 4, {}, false, "", 300, 3000},
      {"first byte: total from the multiplier", {M, 100, 0, 0, 0}, "", 4, {}, false, "", 400, 3000},
      {"total: fewer bytes at its end", {0, 50, 100, 0, 0}, "ab", 6, {}, false, "ab", 400, 3000},
      {"total: the count comes first", {0, 0, 3000, 0, 0}, "", 3, {{100, "abc"}}, false, "abc", 100,
       3000},
      {"interval: restarts with each byte", {1000, 0, 0, 0, 0}, "", 8, {{100, "a"}, {300, "b"}},
       false, "ab", 1400, 5000},
      {"interval: queued bytes count from the read", {300, 0, 0, 0, 0}, "ab", 8, {}, false, "ab",
       300, 3000},
      {"interval: not before the first byte", {200, 0, 0, 0, 0}, "", 4, {{600, "z"}}, false, "z",
       800, 5000},
      {"interval and total: the total ends it", {3000, 0, 500, 0, 0}, "", 8, {{100, "a"}}, false,
       "a", 500, 2500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::bench().Reset();
    // Slow enough that a loaded machine's pause of a few hundred real
    // milliseconds stays inside the upper bounds.
    sim::bench().clock().SetScale(4);
    auto port = PlugPort("COM4");
    const HANDLE h = Open(u"COM4");
    SetTimeouts(h, c.timeouts);
    port->Inject(c.queued);
    std::size_t injected = c.queued.size();
    Op& op = NewOp();
    // Taken before the read starts, so the measured time cannot come out shorter than the read's
    // own time-out.
    const std::uint32_t start = timeGetTime();
    const Result started = Read(h, op, c.count);
    EXPECT_EQ(started, c.atOnce ? Done(static_cast<DWORD>(c.expected.size())) : kPending);
    for (const auto& step : c.later) {
      // The steps are relative to each other: two steps of 100 put the last bytes at 200 ms, the
      // lower bound of the first case.
      sim::bench().clock().Sleep(step.afterMs);
      port->Inject(step.bytes);
      injected += step.bytes.size();
    }
    // Blocks until the read has its count or its time-out. A time-out is still a success, only
    // with fewer bytes, down to none.
    const Result result = ResultOf(h, op, TRUE);
    const std::uint32_t took = timeGetTime() - start;
    EXPECT_EQ(result, Done(static_cast<DWORD>(c.expected.size())));
    EXPECT_EQ(Text(op, static_cast<DWORD>(c.expected.size())), c.expected);
    EXPECT_EQ(op.buffer[c.expected.size()], '#');  // nothing past the count
    EXPECT_GE(took, c.minMs);
    EXPECT_LT(took, c.maxMs);
    // What the read did not take stays queued. In the first case five bytes were injected and four
    // read, so "e" is left.
    EXPECT_EQ(port->Queued(), injected - c.expected.size());
    EXPECT_EQ(port->BytesRead(), c.expected.size());
    CloseHandle(h);
  }
}

// Follows one OVERLAPPED through its states: under way, waited for from another thread's point of
// view, completed, used again and cancelled. After that come the arguments each call refuses.
TEST_F(ComBench, OverlappedResultsWhilePendingWaitedForAndForeign) {
  auto port = PlugPort("COM4");
  auto other = PlugPort("COM6");
  const HANDLE h = Open(u"COM4");
  const HANDLE g = Open(u"COM6");
  Op& read = NewOp();
  EXPECT_EQ(Read(h, read, 3), kPending);
  EXPECT_EQ(ResultOf(h, read, FALSE), Failed(ERROR_IO_INCOMPLETE));
  // Under way on another port: this one has no result for it.
  EXPECT_EQ(ResultOf(g, read, FALSE), Failed(ERROR_INVALID_PARAMETER));
  // The buffer stays untouched while the read is pending, just as a wait's mask does.
  EXPECT_EQ(Text(read, 3), "###");

  // Injects from another thread, a little later, so that the waiting call below has time to block
  // first. It passes either way.
  std::thread late([&] {
    sim::bench().clock().Sleep(50);
    port->Inject("abcd");
  });
  EXPECT_EQ(ResultOf(h, read, TRUE), Done(3));
  late.join();
  // Four bytes came and three were asked for: the fourth place in the buffer still holds its
  // filling, and "d" waits in the port.
  EXPECT_EQ(Text(read, 4), "abc#");
  EXPECT_EQ(port->Queued(), 1u);
  EXPECT_EQ(port->BytesRead(), 3u);
  // Completed, the result is in the OVERLAPPED, for any port; a zeroed one
  // that never started reads as an empty success.
  EXPECT_EQ(ResultOf(g, read, FALSE), Done(3));
  EXPECT_EQ(ResultOf(h, read, TRUE), Done(3));
  EXPECT_EQ(ResultOf(h, NewOp(), FALSE), Done(0));

  // One OVERLAPPED carries one operation at a time.
  EXPECT_EQ(Read(h, read, 8), kPending);
  // Refused because the OVERLAPPED is in use, not because the port is busy. The refusal must leave
  // the pending read as it is, which the cancel after it then shows.
  EXPECT_EQ(Read(h, read, 1), Failed(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(Write(h, read, "x"), Failed(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(Try([&] { return CancelIoEx(h, &read.ov); }), Done());
  EXPECT_EQ(ResultOf(h, read, FALSE), Failed(ERROR_OPERATION_ABORTED));

  // Bad arguments.
  DWORD n = 0;
  char buffer[4];
  OVERLAPPED noEvent{};
  OVERLAPPED badEvent{};
  // Not a handle the bench gave out. The member is not null, so the read has to check it and fails
  // before it starts.
  badEvent.hEvent = reinterpret_cast<HANDLE>(0x42);
  for (auto& [name, call, error] : std::vector<std::tuple<const char*, std::function<BOOL()>, DWORD>>{
           {"read without OVERLAPPED", [&] { return ReadFile(h, buffer, 4, &n, nullptr); }, ERROR_INVALID_PARAMETER},
           {"read without buffer", [&] { return ReadFile(h, nullptr, 4, &n, &noEvent); }, ERROR_INVALID_PARAMETER},
           {"write without OVERLAPPED", [&] { return WriteFile(h, "x", 1, &n, nullptr); }, ERROR_INVALID_PARAMETER},
           {"wait without OVERLAPPED", [&] { return WaitCommEvent(h, &n, nullptr); }, ERROR_INVALID_PARAMETER},
           {"result without OVERLAPPED", [&] { return GetOverlappedResult(h, nullptr, &n, FALSE); }, ERROR_INVALID_PARAMETER},
           {"result without count", [&] { return GetOverlappedResult(h, &read.ov, nullptr, FALSE); }, ERROR_INVALID_PARAMETER},
           {"read with no event", [&] { return ReadFile(h, buffer, 4, &n, &badEvent); }, ERROR_INVALID_HANDLE},
       }) {
    EXPECT_EQ(Try(call), Failed(error)) << name;
  }
  // None of the refused calls may have left an operation behind; it would point into this
  // function's locals.
  EXPECT_EQ(port->PendingOperations(), 0u);

  // Without an event the operation runs all the same.
  EXPECT_EQ(Try([&] { return ReadFile(h, buffer, 2, &n, &noEvent); }), kPending);
  port->Inject("yz");
  DWORD got = 0;
  // Waits although the OVERLAPPED has no event, so the wait has to rest on the state of the
  // operation itself.
  EXPECT_TRUE(GetOverlappedResult(h, &noEvent, &got, TRUE));
  EXPECT_EQ(got, 2u);
  // "d" has been queued since "abcd". The read of eight bytes that was cancelled did not swallow
  // it, so it comes first, ahead of the new "y".
  EXPECT_EQ(std::string(buffer, 2), "dy");
  CloseHandle(h);
  CloseHandle(g);
}

// ---------------------------------------------------------------- aborts

TEST_F(ComBench, CancelIoExAndPurgeCommAbortWhatTheyName) {
  using Act = std::function<BOOL(HANDLE, Op& read, Op& write, Op& wait)>;
  struct Case {
    const char* name;
    Act act;
    // One flag for each of the three operations: true if the act ends it, false if it has to stay
    // pending.
    bool read, write, wait;  // aborted
  };
  const std::vector<Case> cases = {
      {"CancelIoEx of the read", [](HANDLE h, Op& r, Op&, Op&) { return CancelIoEx(h, &r.ov); }, true,
       false, false},
      {"CancelIoEx of the wait", [](HANDLE h, Op&, Op&, Op& w) { return CancelIoEx(h, &w.ov); }, false,
       false, true},
      {"CancelIoEx of all", [](HANDLE h, Op&, Op&, Op&) { return CancelIoEx(h, nullptr); }, true, true,
       true},
      {"PURGE_RXABORT", [](HANDLE h, Op&, Op&, Op&) { return PurgeComm(h, PURGE_RXABORT); }, true, false,
       false},
      {"PURGE_TXABORT", [](HANDLE h, Op&, Op&, Op&) { return PurgeComm(h, PURGE_TXABORT); }, false, true,
       false},
      {"both aborts",
       [](HANDLE h, Op&, Op&, Op&) { return PurgeComm(h, PURGE_RXABORT | PURGE_TXABORT); }, true, true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::bench().Reset();
    auto port = PlugPort("COM3");
    const HANDLE h = Open(u"COM3");
    ASSERT_TRUE(SetCommMask(h, EV_RXCHAR));
    // A write completes at once unless it is held, so without this there would be no pending write
    // to abort.
    port->HoldWrites(true);
    Op& read = NewOp();
    Op& write = NewOp();
    Op& wait = NewOp();
    ASSERT_EQ(Read(h, read, 4), kPending);
    ASSERT_EQ(Write(h, write, "x\r"), kPending);
    ASSERT_EQ(Wait(h, wait), kPending);
    ASSERT_EQ(port->PendingOperations(), 3u);

    EXPECT_TRUE(c.act(h, read, write, wait));
    const std::vector<std::pair<Op*, bool>> ops = {{&read, c.read}, {&write, c.write}, {&wait, c.wait}};
    std::size_t left = 0;
    for (auto [op, aborted] : ops) {
      EXPECT_EQ(op->Signalled(), aborted);
      // An aborted operation has ended and reports the abort; one that was not named still reads
      // as incomplete.
      EXPECT_EQ(ResultOf(h, *op, FALSE),
                Failed(aborted ? ERROR_OPERATION_ABORTED : ERROR_IO_INCOMPLETE));
      if (!aborted) ++left;
    }
    EXPECT_EQ(port->PendingOperations(), left);
    if (c.write) {
      // The log of writes has to show the abort too, not just the caller's OVERLAPPED.
      EXPECT_EQ(port->Writes().back().outcome, ERROR_OPERATION_ABORTED);
    }

    // What is left still completes.
    port->Inject("abcd");
    // Turning the hold off sends a write that survived. An aborted one is no longer held, so
    // nothing is sent for it.
    port->HoldWrites(false);
    if (!c.read) {
      EXPECT_EQ(ResultOf(h, read, FALSE), Done(4));
    }
    if (!c.wait) {
      // The bytes wake the wait even if the pending read takes all of them in the same step.
      EXPECT_EQ(wait.mask, EV_RXCHAR);
    }
    EXPECT_EQ(port->Written(), c.write ? "" : "x\r");
    EXPECT_EQ(port->PendingOperations(), 0u);
    // Nothing is pending any more, so cancelling everything finds nothing, and that is reported as
    // a failure.
    EXPECT_EQ(Try([&] { return CancelIoEx(h, nullptr); }), Failed(ERROR_NOT_FOUND));
    CloseHandle(h);
  }
}

// Clearing the output drops only what the peer has not yet been given. To have such bytes, the
// test keeps the peer busy with the first write while two more are queued behind it.
TEST_F(ComBench, PurgeCommClearsQueuesAndClearCommErrorCountsThem) {
  // A peer busy with the first write, so that the next ones wait for it.
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
    std::string received;
  };
  // Shared with the peer's callback, so the gate lasts as long as either of them needs it.
  auto gate = std::make_shared<Gate>();
  auto peer = std::make_shared<sim::FunctionPeer>([gate](sim::FunctionPeer&, std::string_view bytes) {
    std::unique_lock<std::mutex> lock(gate->mutex);
    gate->received += bytes;
    // Tells the test that the first write is in the peer's hands. The callback then blocks until
    // the gate opens; once open, it stays open, and later calls pass straight through.
    gate->entered = true;
    gate->cv.notify_all();
    gate->cv.wait(lock, [&] { return gate->open; });
  });
  // Opened on every way out, so that the peer never blocks the bench's reset.
  struct Opener {
    // The destructor covers the early return of a failed ASSERT. Opening twice does no harm, so
    // the test can also call it by hand in the middle.
    std::shared_ptr<Gate> gate;
    void operator()() {
      {
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->open = true;
      }
      gate->cv.notify_all();
    }
    ~Opener() { (*this)(); }
  } opener{gate};
  auto port = PlugPort("COM3", peer);
  const HANDLE h = Open(u"COM3");

  port->Inject("abc");
  DWORD errors = 99;
  COMSTAT status;
  // Filled with ones, so that the zeros checked below must have been written by the call.
  std::memset(&status, 0xFF, sizeof status);
  ASSERT_TRUE(ClearCommError(h, &errors, &status));
  EXPECT_EQ(errors, 0u);
  EXPECT_EQ(status.cbInQue, 3u);
  EXPECT_EQ(status.cbOutQue, 0u);
  EXPECT_EQ(status.fCtsHold, 0u);
  EXPECT_TRUE(ClearCommError(h, nullptr, nullptr));
  ASSERT_TRUE(PurgeComm(h, PURGE_RXCLEAR));
  EXPECT_EQ(port->Queued(), 0u);
  ASSERT_TRUE(ClearCommError(h, &errors, &status));
  EXPECT_EQ(status.cbInQue, 0u);

  Op& op = NewOp();
  EXPECT_EQ(Write(h, op, "1"), Done(1));
  {
    std::unique_lock<std::mutex> lock(gate->mutex);
    // Without this wait the purge could come before the peer has taken "1", and would then drop
    // that write as well.
    ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate->entered; }));
  }
  // These complete at once although the peer is blocked: a write ends when the port has the bytes,
  // not when the peer has read them.
  EXPECT_EQ(Write(h, op, "2"), Done(1));
  EXPECT_EQ(Write(h, op, "3"), Done(1));
  ASSERT_TRUE(PurgeComm(h, PURGE_TXCLEAR));
  opener();
  EXPECT_EQ(Write(h, op, "4"), Done(1));
  ASSERT_TRUE(qxtest::Eventually([&] {
    std::lock_guard<std::mutex> lock(gate->mutex);
    // "1" was with the peer already, "2" and "3" were dropped while they waited, and "4" came
    // after the purge.
    return gate->received == "14";
  }));
  EXPECT_EQ(port->Written(), "1234");  // what the library wrote, dropped or not
  // A bit beyond the four purge flags, which lie in the low four bits.
  EXPECT_EQ(Try([&] { return PurgeComm(h, 0x10); }), Failed(ERROR_INVALID_PARAMETER));
  CloseHandle(h);
}

// ---------------------------------------------------------------- close and unplug

TEST_F(ComBench, CloseHandleAbortsPendingOperationsAndFreesThePort) {
  auto port = PlugPort("COM3");
  const HANDLE h = Open(u"COM3");
  ASSERT_TRUE(SetCommMask(h, EV_RXCHAR));
  port->HoldWrites(true);
  // The caller's memory goes as soon as each operation has ended: the bench
  // must not touch it after that (the sanitizer build sees it if it does).
  auto read = std::make_unique<Op>();
  // Owned by the test rather than made with NewOp, so that they can be freed in the middle of it.
  auto write = std::make_unique<Op>();
  auto wait = std::make_unique<Op>();
  ASSERT_EQ(Read(h, *read, 4), kPending);
  ASSERT_EQ(Write(h, *write, "x\r"), kPending);
  ASSERT_EQ(Wait(h, *wait), kPending);

  ASSERT_TRUE(CloseHandle(h));
  // All three have ended by the time CloseHandle is back, whether they waited for bytes, for a
  // release or for an event.
  for (Op* op : {read.get(), write.get(), wait.get()}) {
    EXPECT_TRUE(op->Signalled());
    EXPECT_EQ(op->ov.Internal, ERROR_OPERATION_ABORTED);
    EXPECT_EQ(op->ov.InternalHigh, 0u);
  }
  // The aborted wait gets an empty mask instead of keeping its start value.
  EXPECT_EQ(wait->mask, 0u);
  EXPECT_EQ(port->PendingOperations(), 0u);
  EXPECT_FALSE(port->IsOpen());
  EXPECT_EQ(com::OpenHandleCount(), 0u);
  read.reset();
  write.reset();
  wait.reset();
  // Freeing the operations closed their events, but only after each had ended, so none counts as
  // closed too early.
  EXPECT_EQ(sim::EventsClosedUnderPendingIo(), 0u);
  EXPECT_EQ(port->Calls().back(), "CloseHandle");
  EXPECT_EQ(Read(h, NewOp(), 1), Failed(ERROR_INVALID_HANDLE));

  // Closed, the port hears nothing; open again, it starts empty and works.
  port->Inject("lost");
  EXPECT_EQ(port->Queued(), 0u);
  const HANDLE again = Open(u"COM3");
  ASSERT_NE(again, INVALID_HANDLE_VALUE);
  port->HoldWrites(false);
  Op& next = NewOp();
  // Goes pending, which shows that neither "lost" nor anything else was waiting in the queue.
  EXPECT_EQ(Read(again, next, 2), kPending);
  port->Inject("ok");
  EXPECT_EQ(ResultOf(again, next, FALSE), Done(2));
  EXPECT_EQ(Text(next, 2), "ok");
  EXPECT_EQ(Write(again, next, "y"), Done(1));
  EXPECT_EQ(port->Written(), "y");  // the aborted write never went
  // The record of writes spans the opens, so the aborted one is still the first in it.
  EXPECT_EQ(port->Writes().front().outcome, ERROR_OPERATION_ABORTED);

  // Bytes left unread at a close are gone at the next open.
  port->Inject("stale");
  ASSERT_TRUE(CloseHandle(again));
  const HANDLE third = Open(u"COM3");
  EXPECT_EQ(port->Queued(), 0u);
  CloseHandle(third);
}

// Compares with closing: here the operations end with ERROR_BAD_COMMAND instead of an abort, the
// handle stays open but dead, and the name is gone until the port is plugged in again.
TEST_F(ComBench, UnplugEndsOperationsAndLeavesTheHandleDead) {
  auto instrument = std::make_shared<sim::LineInstrument>();
  auto port = PlugPort("COM8", instrument);
  EXPECT_TRUE(instrument->Running());
  const HANDLE h = Open(u"COM8");
  ASSERT_TRUE(SetCommMask(h, EV_RXCHAR));
  port->HoldWrites(true);
  Op& read = NewOp();
  Op& write = NewOp();
  Op& wait = NewOp();
  ASSERT_EQ(Read(h, read, 4), kPending);
  ASSERT_EQ(Write(h, write, "?\r"), kPending);
  ASSERT_EQ(Wait(h, wait), kPending);

  port->Unplug();
  for (Op* op : {&read, &write, &wait}) {
    EXPECT_TRUE(op->Signalled());
    EXPECT_EQ(op->ov.Internal, ERROR_BAD_COMMAND);
  }
  EXPECT_FALSE(instrument->Running());
  EXPECT_FALSE(port->Plugged());
  EXPECT_EQ(port->PendingOperations(), 0u);
  EXPECT_EQ(com::Find("COM8"), nullptr);
  EXPECT_TRUE(com::Ports().empty());
  EXPECT_EQ(ResultOf(h, read, FALSE), Failed(ERROR_BAD_COMMAND));
  EXPECT_EQ(Open(u"COM8"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A dead handle still has to be closed by its owner; until then it would keep counting as open.
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(com::OpenHandleCount(), 0u);

  // Back as a fresh port: nothing of the earlier plug, the peer answers again.
  port->Replug();
  EXPECT_TRUE(instrument->Running());
  EXPECT_TRUE(port->Calls().empty());
  EXPECT_TRUE(port->Writes().empty());
  EXPECT_FALSE(port->Settings().eventMask.has_value());
  const HANDLE again = Open(u"COM8");
  ASSERT_NE(again, INVALID_HANDLE_VALUE);
  EXPECT_NE(again, h);
  // Done at once, although writes were held before the unplug: the hold does not come back with
  // the port either.
  EXPECT_EQ(Write(again, write, "id?\r"), Done(4));
  // Seven bytes: the six characters of the name and the carriage return.
  EXPECT_EQ(ReadUntil(again, 7), "QX-ZU7\r");
  CloseHandle(again);
}

// Tries each call in the table against each kind of unusable handle. Handles that no longer name a
// port, or never did, give ERROR_INVALID_HANDLE; those whose port was pulled out give
// ERROR_BAD_COMMAND.
TEST_F(ComBench, EveryCallOnABadOrDeadHandleFails) {
  struct Kind {
    const char* name;
    std::function<HANDLE()> make;
    DWORD error;
    // True for a handle that is still open, even if it is of the wrong kind or dead.
    bool closes;  // CloseHandle still frees it
  };
  const std::vector<Kind> kinds = {
      {"never valid", [] { return reinterpret_cast<HANDLE>(0x42); }, ERROR_INVALID_HANDLE, false},
      {"an event", [] { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }, ERROR_INVALID_HANDLE,
       true},
      {"closed",
       [] {
         PlugPort("COM1");
         const HANDLE h = Open(u"COM1");
         CloseHandle(h);
         return h;
       },
       ERROR_INVALID_HANDLE, false},
      {"stale after a bench reset",
       [] {
         PlugPort("COM1");
         // Kept across the reset. The new port of the same name has its own handle, and the old
         // one must not reach it.
         const HANDLE h = Open(u"COM1");
         sim::bench().Reset();
         PlugPort("COM1");
         Open(u"COM1");  // a new handle on a new port of the same name
         return h;
       },
       ERROR_INVALID_HANDLE, false},
      {"unplugged",
       [] {
         auto port = PlugPort("COM1");
         const HANDLE h = Open(u"COM1");
         port->Unplug();
         return h;
       },
       ERROR_BAD_COMMAND, true},
      {"of an earlier plug",
       [] {
         auto port = PlugPort("COM1");
         const HANDLE h = Open(u"COM1");
         port->Unplug();
         port->Replug();
         Open(u"COM1");
         return h;
       },
       ERROR_BAD_COMMAND, true},
  };
  for (const auto& kind : kinds) {
    for (const auto& [name, call] : HandleCalls()) {
      SCOPED_TRACE(std::string(kind.name) + " " + name);
      sim::bench().Reset();
      // Made after the reset, so each pair of kind and call starts from an empty bench and its
      // counts start at zero.
      const HANDLE h = kind.make();
      Op& scratch = NewOp();
      EXPECT_EQ(Try([&] { return call(h, scratch); }), Failed(kind.error));
      // The bench counts the call by name even though the handle was bad. No port enters it in its
      // own log, as the loop below checks.
      EXPECT_EQ(sim::bench().faults().Count(name), 1u);
      EXPECT_EQ(CloseHandle(h) != FALSE, kind.closes);
      for (const auto& port : com::Ports()) EXPECT_EQ(port->CountCalls(name), 0u);
    }
  }
}

// ---------------------------------------------------------------- peers and events

TEST_F(ComBench, LineInstrumentAnswersThroughAPort) {
  auto instrument = std::make_shared<sim::LineInstrument>(std::string("QX-ZU7\r"),
                                                           sim::ReadingSequence({"1.5", "-2.5"}));
  auto port = PlugPort("COM9", instrument);
  const HANDLE h = Open(u"\\\\.\\COM9");
  Op& op = NewOp();
  // Two of the four commands ask for a reading and take the next one from the sequence. The last
  // one gets no answer.
  for (const char* command : {"id?\r", "?\r", "?\r", "svr0\r"}) {
    EXPECT_EQ(Write(h, op, command), Done(static_cast<DWORD>(std::strlen(command))));
  }
  ASSERT_TRUE(instrument->WaitCommands(4));
  // 7 + 4 + 5 = 16 bytes: the name, "1.5" and "-2.5", each with its carriage return.
  EXPECT_EQ(ReadUntil(h, 16), "QX-ZU7\r1.5\r-2.5\r");
  const auto commands = instrument->Commands();
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(commands[0].text, "id?");
  EXPECT_EQ(commands[3].text, "svr0");
  EXPECT_EQ(instrument->Stats().idRequests, 1u);
  EXPECT_EQ(instrument->Stats().readingRequests, 2u);
  EXPECT_EQ(port->Queued(), 0u);
  EXPECT_EQ(port->BytesRead(), 16u);
  EXPECT_TRUE(port->WaitDrained());
  CloseHandle(h);
}

// Closing an event while its operation is pending is counted by the bench, so that other tests can
// look for it. The count must rise for that case and for no other.
TEST_F(ComBench, AnEventClosedUnderAPendingOperationIsCounted) {
  auto port = PlugPort("COM3");
  const HANDLE h = Open(u"COM3");
  Op& early = NewOp();
  ASSERT_EQ(Read(h, early, 2), kPending);
  early.CloseEvent();
  EXPECT_EQ(sim::EventsClosedUnderPendingIo(), 1u);
  // The operation goes on without its event; waiting for it does not need one.
  std::thread late([&] {
    sim::bench().clock().Sleep(20);
    port->Inject("ok");
  });
  // The buffer and the OVERLAPPED are still there, so the read can finish without the event.
  EXPECT_EQ(ResultOf(h, early, TRUE), Done(2));
  late.join();

  // Closed after the end, or after a completion at once: not counted.
  Op& after = NewOp();
  ASSERT_EQ(Read(h, after, 1), kPending);
  port->Inject("x");
  EXPECT_TRUE(after.Signalled());
  after.CloseEvent();
  Op& atOnce = NewOp();
  port->Inject("y");
  ASSERT_EQ(Read(h, atOnce, 1), Done(1));
  atOnce.CloseEvent();
  // Still the one from the start: the two later events were closed after their operations had
  // ended.
  EXPECT_EQ(sim::EventsClosedUnderPendingIo(), 1u);
  CloseHandle(h);
}

// ---------------------------------------------------------------- faults and reset

TEST_F(ComBench, FaultsByNameAndPerPort) {
  constexpr DWORD kInjected = ERROR_NOT_SUPPORTED;  // no call fails with it on its own
  for (const auto& [name, call] : HandleCalls()) {
    SCOPED_TRACE(name);
    sim::bench().Reset();
    auto a = PlugPort("COM1");
    auto b = PlugPort("COM2");
    const HANDLE ha = Open(u"COM1");
    const HANDLE hb = Open(u"COM2");
    // Makes the call under test and leaves nothing pending, so it can be repeated on the same
    // handle and TearDown finds no open operation.
    auto make = [&](HANDLE h) {
      const Result r = Try([&] { return call(h, NewOp()); });
      if (r == kPending) CancelIoEx(h, nullptr);  // a healthy read waits for bytes
      return r;
    };

    // Armed for the bench as a whole: the next call of this name fails, whichever port it goes to.
    sim::bench().faults().Fail(name, 1, kInjected);
    EXPECT_EQ(make(ha), Failed(kInjected));
    // The port logs the injected failure just as it would log one of its own.
    const com::CallRecord logged = a->CallRecords().back();
    EXPECT_EQ(logged.name, name);
    EXPECT_EQ(logged.result, FALSE);
    EXPECT_EQ(logged.error, kInjected);
    // Only the error is compared, because what a healthy call gives differs from name to name: the
    // read goes pending, the wait has no mask, and the cancel finds nothing.
    EXPECT_NE(make(ha).error, kInjected);  // once only

    a->Fail(name, 1, kInjected);
    // The fault armed on the first port must also survive this call, as the next line needs it.
    EXPECT_NE(make(hb).error, kInjected);  // the other port is not touched
    EXPECT_EQ(make(ha), Failed(kInjected));
    EXPECT_NE(make(ha).error, kInjected);
    // Two calls with the bench's fault, then one on the other port and two on the first: failed
    // calls count like the rest.
    EXPECT_EQ(sim::bench().faults().Count(name), 5u);
    CloseHandle(ha);
    CloseHandle(hb);
  }
}

TEST_F(ComBench, OpenAndReadFaults) {
  auto a = PlugPort("COM1");
  auto b = PlugPort("COM2");
  sim::bench().faults().Fail("CreateFileW", 1, ERROR_NOT_SUPPORTED);
  EXPECT_EQ(Open(u"COM1"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  // The open was refused, but the port exists, so the attempt is in its log.
  EXPECT_EQ(a->CallRecords().back().error, ERROR_NOT_SUPPORTED);
  sim::bench().faults().Fail("CreateFileW", 1);
  EXPECT_EQ(Open(u"COM7"), INVALID_HANDLE_VALUE);  // absent: what an absent port gives
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  a->Fail("CreateFileW", 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(Open(u"COM1"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  const HANDLE hb = Open(u"COM2");
  EXPECT_NE(hb, INVALID_HANDLE_VALUE);
  const HANDLE h = Open(u"COM1");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Opens of COM1, COM7, COM1, COM2 and COM1 again. Three of the five failed and still count.
  EXPECT_EQ(sim::bench().faults().Count("CreateFileW"), 5u);

  // Reads that go pending and fail, even with bytes there.
  a->Inject("abc");
  a->FailNextReads(2, ERROR_GEN_FAILURE);
  Op& op = NewOp();
  for (int i = 0; i < 2; ++i) {
    // The failure does not come from the call itself: it reports pending, the event is signalled
    // straight away, and the error is in the result.
    EXPECT_EQ(Read(h, op, 1), kPending);
    EXPECT_TRUE(op.Signalled());
    EXPECT_EQ(ResultOf(h, op, FALSE), Failed(ERROR_GEN_FAILURE));
  }
  // The failed reads took nothing, so the next healthy one starts with "a".
  EXPECT_EQ(a->Queued(), 3u);
  EXPECT_EQ(Read(h, op, 1), Done(1));
  EXPECT_EQ(Text(op, 1), "a");

  // A result reported as failed once, then as it is.
  a->Fail("GetOverlappedResult", 1, ERROR_GEN_FAILURE);
  EXPECT_EQ(ResultOf(h, op, FALSE), Failed(ERROR_GEN_FAILURE));
  // The injected failure hit only the query. The read's result was not used up or changed, so
  // asking again gives it.
  EXPECT_EQ(ResultOf(h, op, FALSE), Done(1));
  CloseHandle(h);
  CloseHandle(hb);
}

TEST_F(ComBench, ResetForgetsPortsAndReleasesTheirHandles) {
  auto instrument = std::make_shared<sim::LineInstrument>();
  auto port = PlugPort("COM1", instrument);
  PlugPort("COM2");
  Op& op = NewOp();
  // Taken after NewOp, so that the operation's own event cannot shift the comparison. This count
  // covers the bench's handles in general, the one in com only those of ports.
  const std::size_t before = sim::OpenHandleCount();
  const HANDLE h = Open(u"COM1");
  ASSERT_EQ(Read(h, op, 4), kPending);
  EXPECT_EQ(com::OpenHandleCount(), 1u);
  EXPECT_EQ(sim::OpenHandleCount(), before + 1);

  sim::bench().Reset();
  EXPECT_TRUE(op.Signalled());
  // The same error as for an unplug: to the operation, the reset looks like the port being pulled
  // out.
  EXPECT_EQ(op.ov.Internal, ERROR_BAD_COMMAND);
  EXPECT_FALSE(instrument->Running());
  EXPECT_FALSE(port->Plugged());
  EXPECT_TRUE(com::Ports().empty());
  EXPECT_EQ(com::OpenHandleCount(), 0u);
  EXPECT_EQ(sim::OpenHandleCount(), before);
  // Unlike a handle whose port was unplugged, this one is forgotten altogether, so even closing it
  // fails.
  EXPECT_EQ(Read(h, op, 1), Failed(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(CloseHandle(h));

  auto fresh = PlugPort("COM1");
  // The test still holds the old port, so the new one cannot sit at the same address by chance.
  EXPECT_NE(fresh, port);
  const HANDLE again = Open(u"COM1");
  EXPECT_NE(again, h);
  CloseHandle(again);
}

}  // namespace
