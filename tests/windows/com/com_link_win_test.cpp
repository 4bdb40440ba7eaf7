// The COM link against the system's serial stack: the port opened and set up
// as the library's devices open theirs, a link started on it, and one case
// of the line run against the far end (a script on the other side of the
// port, see the .peer files beside this one).
//
//   com_link_win_test CASE COMn
//
// Each check that fails says so on stderr; the exit status is 0 only when
// all held.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/device.h"
#include "core/port_discovery.h"
#include "core/threads.h"
#include "link/com_link.h"
#include "platform/kernel.h"
#include "platform/serial.h"

namespace {

using Clock = std::chrono::steady_clock;
using qx::ComLink;
using qx::ComReaderEvent;
using qx::ComWrite;

// What every wait for the far side or the reader is bounded by.
constexpr auto kPatience = std::chrono::seconds(15);
// Close and the reader's end must come well inside the link's 2000 ms
// wait: a Close that waited the wait out would take that long.
constexpr long long kPromptMs = 1000;

std::string g_case;
int g_failures = 0;

void Check(bool ok, const std::string& what) {
  if (ok) return;
  ++g_failures;
  std::fprintf(stderr, "FAIL %s: %s\n", g_case.c_str(), what.c_str());
  std::fflush(stderr);
}

void Note(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", g_case.c_str(), what.c_str());
  std::fflush(stderr);
}

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The same pattern as the far end's.
std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + 3) % 251);
  return bytes;
}

const char* EventName(ComReaderEvent event) {
  switch (event) {
    case ComReaderEvent::Started: return "Started";
    case ComReaderEvent::EventCreateFailed: return "EventCreateFailed";
    case ComReaderEvent::EventsFailed: return "EventsFailed";
    case ComReaderEvent::WaitFailed: return "WaitFailed";
    case ComReaderEvent::ReadFailed: return "ReadFailed";
    case ComReaderEvent::ReadWaitFailed: return "ReadWaitFailed";
    case ComReaderEvent::ReadResultFailed: return "ReadResultFailed";
    case ComReaderEvent::Ended: return "Ended";
  }
  return "?";
}

struct ReaderEvent {
  ComReaderEvent event;
  DWORD error;
};

class Sink : public qx::ComSink {
 public:
  bool Receiving() override { return true; }

  bool OnBytes(const char* text, std::size_t size) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (text[size] != '\0') unterminated_ = true;
      received_.append(text, size);
    }
    cv_.notify_all();
    return true;
  }

  void OnReaderEvent(ComReaderEvent event, DWORD error) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back({event, error});
    }
    cv_.notify_all();
  }

  std::string Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  bool Unterminated() {
    std::lock_guard<std::mutex> lock(mutex_);
    return unterminated_;
  }

  // Until at least `size` bytes have come, or the patience is spent.
  bool WaitReceived(std::size_t size) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kPatience, [&] { return received_.size() >= size; });
  }

  bool WaitEvent(ComReaderEvent event, std::chrono::milliseconds patience = kPatience) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, patience, [&] {
      return std::any_of(events_.begin(), events_.end(), [&](const ReaderEvent& e) { return e.event == event; });
    });
  }

  // The events other than the reader's start and end.
  std::vector<ReaderEvent> Troubles() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ReaderEvent> troubles;
    for (const ReaderEvent& e : events_) {
      if (e.event != ComReaderEvent::Started && e.event != ComReaderEvent::Ended) troubles.push_back(e);
    }
    return troubles;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string received_;
  bool unterminated_ = false;
  std::vector<ReaderEvent> events_;
};

std::string Describe(const std::vector<ReaderEvent>& events) {
  std::string text;
  for (const ReaderEvent& e : events) {
    if (!text.empty()) text += ", ";
    text += std::string(EventName(e.event)) + " (error " + std::to_string(e.error) + ")";
  }
  return text.empty() ? "none" : text;
}

// The port as the library's dongles get theirs: opened for overlapped I/O,
// set up for the dongle's kind, then a link with the dongle's options.
HANDLE OpenPort(const std::string& port) {
  const std::string path = "\\\\.\\" + port;
  WideString wide(path.begin(), path.end());
  return qx::OpenComPort(wide, static_cast<std::uint32_t>(qx::DeviceType::DongleDevice));
}

ComLink::Options DongleOptions() {
  ComLink::Options options;
  options.waitMs = 2000;
  options.setUpPort = false;
  options.eventTries = 5;
  return options;
}

bool WriteAll(ComLink& link, const std::string& bytes, const std::string& what) {
  const qx::ComWriteResult result = link.Write(bytes.data(), static_cast<DWORD>(bytes.size()));
  Check(result.ok(), "writing " + what + ": kind " + std::to_string(static_cast<int>(result.kind)) + ", error " +
                         std::to_string(result.error));
  Check(result.written == bytes.size(), "writing " + what + ": " + std::to_string(result.written) + " of " +
                                            std::to_string(bytes.size()) + " bytes written");
  return result.ok() && result.written == bytes.size();
}

// Waits until what came from the far end is `text`, all it has sent so far.
bool AwaitFromPeer(Sink& sink, const std::string& text) {
  const bool came = sink.WaitReceived(text.size()) && sink.Received() == text;
  Check(came, "waiting for the far end's \"" + text + "\", came \"" + sink.Received() + "\"");
  return came;
}

// ---------------------------------------------------------------- cases

// The dongle's settings, then each row's, reach the line; the far end
// checks what the terminal holds after each marker.
void SettingsApplied(const std::string& port) {
  HANDLE handle = OpenPort(port);
  Check(handle != nullptr, "the port did not open and set up");
  if (handle == nullptr) return;
  Sink sink;
  ComLink link(handle, sink, DongleOptions());
  link.Start();
  // After each marker the far end checks the line, then answers, and only
  // then does the next row change it.
  std::string answers = "ok\n";
  WriteAll(link, "opened\n", "the first marker");
  if (!AwaitFromPeer(sink, answers)) return;

  struct Row {
    DWORD baud;
    BYTE bits;
    BYTE parity;
    BYTE stop;
  };
  // The far end's script checks the same rows in this order.
  const Row rows[] = {
      {4800, 7, EVENPARITY, TWOSTOPBITS},
      {9600, 8, NOPARITY, ONESTOPBIT},
      {19200, 8, ODDPARITY, ONESTOPBIT},
      {115200, 8, NOPARITY, TWOSTOPBITS},
  };
  int index = 0;
  for (const Row& row : rows) {
    ++index;
    const std::string name = "row " + std::to_string(index);
    // As a device changes its line on the host's request: through the
    // link's port, while the reader runs.
    bool set = false;
    const bool open = link.WithPort([&](HANDLE p) {
      DCB dcb{};
      dcb.DCBlength = sizeof dcb;
      if (!GetCommState(p, &dcb)) return;
      dcb.BaudRate = row.baud;
      dcb.ByteSize = row.bits;
      dcb.Parity = row.parity;
      dcb.StopBits = row.stop;
      set = SetCommState(p, &dcb) != FALSE;
    });
    Check(open && set, name + ": SetCommState failed (" + std::to_string(GetLastError()) + ")");
    DCB back{};
    back.DCBlength = sizeof back;
    link.WithPort([&](HANDLE p) { GetCommState(p, &back); });
    Check(back.BaudRate == row.baud && back.StopBits == row.stop,
          name + ": GetCommState reads back " + std::to_string(back.BaudRate) + " baud, stop code " +
              std::to_string(back.StopBits));
    WriteAll(link, name + "\n", name + "'s marker");
    answers += "ok\n";
    if (!AwaitFromPeer(sink, answers)) return;
  }
  link.Close();
  Check(sink.Troubles().empty(), "reader troubles: " + Describe(sink.Troubles()));
}

// Writes at once and one after another reach the far end byte for byte,
// binary bytes and a block larger than the terminal's buffer among them.
void WritesSeenByteForByte(const std::string& port) {
  HANDLE handle = OpenPort(port);
  Check(handle != nullptr, "the port did not open and set up");
  if (handle == nullptr) return;
  Sink sink;
  ComLink link(handle, sink, DongleOptions());
  link.Start();
  const std::vector<std::pair<std::string, std::string>> writes = {
      {"a command", "SVR0\r"},
      {"binary bytes", std::string("\x00\x01\x7f\x80\xfe\xff\r\n", 8)},
      {"one of two back to back", "?\r"},
      {"two of two back to back", "id?\r"},
      {"a block of 20000 bytes", Pattern(20000)},
  };
  for (const auto& [what, bytes] : writes) WriteAll(link, bytes, what);
  // The far end answers once it has checked every byte.
  AwaitFromPeer(sink, "seen\n");
  link.Close();
  Check(sink.Troubles().empty(), "reader troubles: " + Describe(sink.Troubles()));
}

// Bytes that come while the reader waits reach the sink whole and in order:
// a reading, one split over two sends, and a block larger than any one read
// of the terminal.
void ArrivingBytesReachTheSink(const std::string& port) {
  HANDLE handle = OpenPort(port);
  Check(handle != nullptr, "the port did not open and set up");
  if (handle == nullptr) return;
  Sink sink;
  ComLink link(handle, sink, DongleOptions());
  link.Start();
  WriteAll(link, "ready\n", "the start marker");
  const std::string expected = "12.345\r" + std::string("12.345\r\r\n") + Pattern(20000);
  const bool came = sink.WaitReceived(expected.size());
  const std::string got = sink.Received();
  Check(came, "only " + std::to_string(got.size()) + " of " + std::to_string(expected.size()) + " bytes came");
  if (got != expected) {
    std::size_t first = 0;
    while (first < got.size() && first < expected.size() && got[first] == expected[first]) ++first;
    Check(false, "what came differs from byte " + std::to_string(first) + " on (" + std::to_string(got.size()) +
                     " bytes came)");
  }
  Check(!sink.Unterminated(), "a block came without its terminating zero");
  WriteAll(link, "done\n", "the end marker");
  link.Close();
  Check(sink.Troubles().empty(), "reader troubles: " + Describe(sink.Troubles()));
}

// Close with the reader in its wait returns at once and ends the reader;
// writes after it find the link closed.
void CloseWithAWaitPending(const std::string& port) {
  HANDLE handle = OpenPort(port);
  Check(handle != nullptr, "the port did not open and set up");
  if (handle == nullptr) return;
  Sink sink;
  ComLink link(handle, sink, DongleOptions());
  link.Start();
  WriteAll(link, "ready\n", "the start marker");
  // The reader has read the far end's answer and gone back to its wait.
  AwaitFromPeer(sink, "go\n");
  // Give it time to settle there; Close must end the wait whatever its age.
  Sleep(300);
  const auto start = Clock::now();
  link.Close();
  const long long took = MsSince(start);
  Note("Close took " + std::to_string(took) + " ms");
  Check(took < kPromptMs, "Close took " + std::to_string(took) + " ms with the reader waiting");
  Check(sink.WaitEvent(ComReaderEvent::Ended, std::chrono::milliseconds(0)), "the reader had not ended at Close's end");
  Check(sink.Troubles().empty(), "the stop is no failure, yet: " + Describe(sink.Troubles()));
  Check(link.Write("x", 1).kind == ComWrite::Closed, "a write after Close was not refused as closed");
  link.Close();
}

// The far end going away while the reader waits ends the reader with a
// failure it reports; writes fail and Close still returns at once.
void FarEndGoesAway(const std::string& port) {
  HANDLE handle = OpenPort(port);
  Check(handle != nullptr, "the port did not open and set up");
  if (handle == nullptr) return;
  Sink sink;
  ComLink link(handle, sink, DongleOptions());
  link.Start();
  WriteAll(link, "ready\n", "the start marker");
  AwaitFromPeer(sink, "partial");
  const auto start = Clock::now();
  const bool ended = sink.WaitEvent(ComReaderEvent::Ended);
  Check(ended, "the reader did not end after the far end went");
  const auto troubles = sink.Troubles();
  Note("reader events after the far end went: " + Describe(troubles) + ", " + std::to_string(MsSince(start)) +
       " ms after the last bytes");
  Check(!troubles.empty(), "the reader ended without reporting a failure");
  Check(sink.Received() == "partial", "came \"" + sink.Received() + "\" in all");
  const qx::ComWriteResult write = link.Write("?\r", 2);
  Check(!write.ok(), "a write to a line that is gone succeeded");
  Note("a write after: kind " + std::to_string(static_cast<int>(write.kind)) + ", error " +
       std::to_string(write.error));
  const auto closing = Clock::now();
  link.Close();
  Check(MsSince(closing) < kPromptMs, "Close took " + std::to_string(MsSince(closing)) + " ms");
}

// The port as an instrument's on a COM port gets it (4800 baud 7E2, no
// time-outs) and a link with its options: the reader sets the port up, reads
// while the mask holds EV_RXCHAR and reads a cycle's queue to the end, and
// writes run side by side. Writes from two threads at once all reach the far
// end whole, and readings, one split over two sends, reach the sink.
void InstrumentLink(const std::string& port) {
  const std::string path = "\\\\.\\" + port;
  WideString wide(path.begin(), path.end());
  HANDLE handle = qx::OpenComPort(wide, static_cast<std::uint32_t>(qx::DeviceType::RS232Device));
  Check(handle != nullptr, "the port did not open and set up");
  if (handle == nullptr) return;
  Sink sink;
  ComLink::Options options;
  options.waitMs = 500;
  options.setUpPort = true;
  options.checkMask = true;
  options.readUntilEmpty = true;
  options.concurrentWrites = true;
  ComLink link(handle, sink, options);
  link.Start();
  WriteAll(link, "ready\n", "the start marker");
  // The same bytes from both, so that the far end needs no order between
  // them, only each write whole.
  auto writer = [&link] {
    for (int i = 0; i < 10; ++i) WriteAll(link, "?\r", "a question");
  };
  std::thread a(writer);
  std::thread b(writer);
  a.join();
  b.join();
  AwaitFromPeer(sink, "12.345\r12.345\r");
  WriteAll(link, "done\n", "the end marker");
  link.Close();
  Check(sink.Troubles().empty(), "reader troubles: " + Describe(sink.Troubles()));
}

struct Case {
  const char* name;
  void (*run)(const std::string& port);
};

const Case kCases[] = {
    {"settings", SettingsApplied},
    {"write", WritesSeenByteForByte},
    {"receive", ArrivingBytesReachTheSink},
    {"close", CloseWithAWaitPending},
    {"far-end-gone", FarEndGoesAway},
    {"instrument", InstrumentLink},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: com_link_win_test CASE COMn\n");
    return 2;
  }
  g_case = argv[1];
  for (const Case& c : kCases) {
    if (g_case != c.name) continue;
    c.run(argv[2]);
    // Every library thread the link started has ended.
    const auto start = Clock::now();
    while (qx::LiveThreadCount() != 0 && MsSince(start) < 5000) Sleep(10);
    Check(qx::LiveThreadCount() == 0, "library threads left running");
    if (g_failures == 0) std::fprintf(stderr, "PASS %s\n", g_case.c_str());
    return g_failures == 0 ? 0 : 1;
  }
  std::fprintf(stderr, "unknown case %s\n", g_case.c_str());
  return 2;
}
