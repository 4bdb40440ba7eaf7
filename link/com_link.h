// The link to a peer behind a COM port, through the Win32 serial calls with
// overlapped I/O: one reader thread that keeps a single WaitCommEvent under
// way, reads what the port's queue holds and hands it to the owner's sink;
// overlapped writes beside it, one at a time or side by side; and the port's
// close. Every device on a COM port owns one.
//
// The reader keeps one OVERLAPPED and one event for each of its two kinds of
// operation for its whole life. A wait that times out stays under way and is
// waited on again, never issued a second time (drivers refuse a second one);
// Close completes it with SetCommMask(port, 0), and every operation's
// completion is collected before its event is closed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "core/threads.h"
#include "platform/serial.h"

namespace qx {

// What the reader met, for the owner's traces.
enum class ComReaderEvent {
  Started,           // the reader runs
  EventCreateFailed, // an event for its operations could not be created
  EventsFailed,      // no event after every try: the reader ends
  WaitFailed,        // WaitCommEvent, its completion or the queue's status
                     // after it failed: the reader ends (error: its code)
  ReadFailed,        // ReadFile failed at once (error: its code)
  ReadWaitFailed,    // waiting for a pending read failed
  ReadResultFailed,  // a pending read completed with a failure (error: its code)
  Ended,             // the reader ends (after any of the above, or a stop)
};

// What the reader hands on and asks of its owner. Called on the reader thread.
class ComSink {
 public:
  virtual ~ComSink() = default;
  // Whether the owner still takes data: checked at each cycle's start and
  // after each wait. Once false the reader ends.
  virtual bool Receiving() = 0;
  // The bytes of one read; text is NUL-terminated at size. False ends the
  // reader.
  virtual bool OnBytes(const char* text, std::size_t size) = 0;
  virtual void OnReaderEvent(ComReaderEvent event, DWORD error) {}
};

// How a write ended. Each kind is one of the owners' messages.
enum class ComWrite {
  Done,               // WriteFile completed at once
  DoneAfterPending,   // it went pending and completed
  PendingWaitFailed,  // waiting for the pending write failed (it was cancelled)
  PendingResultFailed,// the pending write completed with a failure
  Failed,             // WriteFile failed at once
  Closed,             // the link is closed or closing: nothing was written
};

struct ComWriteResult {
  ComWrite kind = ComWrite::Closed;
  DWORD written = 0;
  DWORD error = ERROR_SUCCESS;
  bool ok() const { return kind == ComWrite::Done || kind == ComWrite::DoneAfterPending; }
};

class ComLink {
 public:
  struct Options {
    // How long the reader waits on a pending WaitCommEvent before it checks
    // Receiving() again (the wait stays under way).
    DWORD waitMs = 2000;
    // The reader purges the receive side and sets the mask to EV_RXCHAR
    // before it listens.
    bool setUpPort = false;
    // After each completed wait the reader reads the mask back and reads
    // only while it holds EV_RXCHAR.
    bool checkMask = false;
    // Tries at creating each of the reader's events before it gives up.
    int eventTries = 5;
    // After each read the reader asks for the queue again and reads on while
    // it holds bytes; the sink gets everything one cycle read as one block.
    // A read that fails ends that cycle's reads.
    bool readUntilEmpty = false;
    // Writes from several threads run side by side, each with an OVERLAPPED
    // and an event of its own, instead of one at a time.
    bool concurrentWrites = false;
  };

  // One read takes at most this much, whatever the queue reports.
  static constexpr DWORD kMaxReadChunk = 64 * 1024;

  ComLink(HANDLE port, ComSink& sink, Options options);
  ComLink(HANDLE port, ComSink& sink) : ComLink(port, sink, Options{}) {}
  ComLink(const ComLink&) = delete;
  ComLink& operator=(const ComLink&) = delete;
  ~ComLink();

  // Starts the reader and returns once it listens (or has ended); from then
  // on the link owns the port. Raises std::system_error when the thread
  // cannot start, leaving the port to the caller.
  void Start();

  // Ends the reader at once, ends the writes under way, then closes the
  // port. Safe to call again, and before Start. Called on the reader thread
  // (from the sink) it only asks the reader to stop: the port closes at the
  // owner's next Close or at destruction.
  void Close();

  // Ends the reader at once and waits for it; the port stays open for
  // writes until Close. A read under way ends as it would (it asks only for
  // the bytes queued). Called on the reader thread it only asks the reader
  // to stop.
  void StopReading();

  // Writes bytes with an overlapped WriteFile and waits for its end. Writes
  // go one at a time unless the options say otherwise; a pending write waits
  // for as long as the port takes.
  ComWriteResult Write(const char* bytes, DWORD size);

  // Runs io(port) unless the port is closed or being closed; false then.
  template <typename Io>
  bool WithPort(Io&& io) {
    std::shared_lock<std::shared_timed_mutex> lock(ioMutex_);
    if (!portOpen_ || closing_.load(std::memory_order_acquire)) return false;
    io(port_);
    return true;
  }

  HANDLE Port() const { return port_; }

 private:
  void Run(ThreadControl& control);
  // Sequentially consistent: the reader issues an operation, then loads the
  // flag; Close stores it, then completes what is under way. One of the two
  // always sees the other.
  bool Stopping() const { return stop_.load(); }
  bool GoOn() { return !Stopping() && sink_.Receiving(); }
  HANDLE CreateReaderEvent();
  // Reads what the queue holds; false when the reader is to end.
  bool ReadQueued(OVERLAPPED& read, std::string& buffer);
  enum class ReadOutcome { Read, Failed, Stop };
  // One ReadFile of `wanted` bytes into dest; got: the bytes it gave.
  ReadOutcome ReadOnce(OVERLAPPED& read, char* dest, DWORD wanted, DWORD& got);
  ComWriteResult WriteOn(HANDLE event, const char* bytes, DWORD size);
  void Listening();

  const HANDLE port_;
  ComSink& sink_;
  const Options options_;
  LibraryThread reader_;
  std::atomic<bool> stop_{false};

  std::mutex startMutex_;
  std::condition_variable startCv_;
  bool listening_ = false;

  // One write at a time, from WriteFile to its completion, on one event
  // (unless writes run side by side, each on its own).
  std::mutex writeMutex_;
  HANDLE writeEvent_ = nullptr;

  std::mutex closeMutex_;
  // Writes share the port; closing takes it alone. A write that waits on a
  // port that never completes it holds its share: Close cancels it until the
  // port is its own.
  std::shared_timed_mutex ioMutex_;
  std::atomic<bool> closing_{false};
  bool portOpen_ = false;
};

}  // namespace qx
