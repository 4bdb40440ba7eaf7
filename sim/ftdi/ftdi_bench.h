// The bench's FTDI side: virtual FTDI chips on a virtual USB bus, behind the
// D2XX calls of platform/ftd2xx.h, and the firmware on the far end of their
// cables (peers).
//
// A chip is plugged with a configuration (serial number, description, ids,
// COM number...). The library finds it through FT_CreateDeviceInfoList /
// FT_GetDeviceInfoList, opens it exclusively with FT_OpenEx and talks to it.
// Tests and tools/qxhost drive the chip from the other side: they inject bytes
// towards the library, read what the library wrote, check the settings and
// the call log, break calls, unplug the chip, or attach a peer that answers as
// the real device would.
//
// Bytes move at once by default. In timed mode (SetTimedMode) the line is
// modelled at the chip's baud rate and character size in both directions,
// and received bytes reach the library's queue only when the chip's latency
// timer expires after the last byte or when a 62-byte packet fills; all of
// it on the bench clock.
//
// Everything here is thread-safe. Peers run on threads of their own, never on
// the library's thread that called FT_Write. sim::bench().Reset() unplugs and
// forgets every chip and ends every peer thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/ftd2xx.h"
#include "sim/bench.h"

namespace sim::ftdi {

class Chip;
class Peer;

// ---------------------------------------------------------------- chips

struct ChipConfig {
  // At most 16 bytes are kept: a 16-character serial fills the node's field
  // with no terminator. Open by serial number compares against this text.
  std::string serialNumber;
  // At most 64 bytes are kept (64 fill the field with no terminator).
  std::string description = "USB Serial Converter";
  // Reported as given, with bit 0 (opened) added while a handle is open.
  std::uint32_t flags = 0;
  std::uint32_t type = 5;
  std::uint32_t id = 0x04036001;  // vendor 0403, product 6001
  std::uint32_t locId = 0;        // 0: the bus gives the next location
  // The virtual COM port number; none: FT_GetComPortNumber leaves the
  // caller's number untouched.
  std::optional<std::int32_t> comNumber;
  // The first emptySerialReads list reads of this chip report an empty
  // serial number (a chip that has only just arrived); later ones report it.
  int emptySerialReads = 0;
};

// The last value the library set on the chip; nullopt: never set since the
// chip was plugged.
struct LineSettings {
  std::optional<ULONG> baudRate;
  std::optional<UCHAR> wordLength;
  std::optional<UCHAR> stopBits;
  std::optional<UCHAR> parity;
  std::optional<USHORT> flowControl;
  UCHAR xon = 0;
  UCHAR xoff = 0;
  std::optional<ULONG> readTimeout;
  std::optional<ULONG> writeTimeout;
  std::optional<UCHAR> latencyTimer;
};

// One D2XX call that reached the chip: its name ("FT_Read"), the bench tick
// it was made at and what it returned.
struct CallRecord {
  std::string name;
  std::uint32_t tick = 0;
  FT_STATUS status = FT_OK;
};

// One FT_Write as the chip took it: the bytes handed on to the far end (the
// first bytesWritten of the caller's), the bench tick and the result.
struct WriteRecord {
  std::uint32_t tick = 0;
  std::string bytes;
  DWORD requested = 0;
  FT_STATUS status = FT_OK;
};

// What a peer sees of its end of the cable. Chips implement it; another
// transport (a COM port) may implement it too and reuse the peers.
class PeerLink {
 public:
  virtual ~PeerLink() = default;
  // Bytes from the peer towards the library: one arrival (untimed) or onto
  // the line (timed).
  virtual void FromPeer(std::string bytes) = 0;
  // Bench milliseconds the line still needs for what the peer has sent and
  // is not yet off the wire; 0 in untimed mode.
  virtual double BacklogMs() const = 0;
  // Bench milliseconds one character takes at the current line settings; 0
  // in untimed mode.
  virtual double CharMs() const = 0;
};

class Chip : public PeerLink, public std::enable_shared_from_this<Chip> {
 public:
  ~Chip() override;
  Chip(const Chip&) = delete;
  Chip& operator=(const Chip&) = delete;

  // ---- identity and state
  const ChipConfig& Config() const { return config_; }
  const std::string& Serial() const { return config_.serialNumber; }
  bool Plugged() const;
  bool IsOpen() const;
  // The open handle; nullptr when closed.
  FT_HANDLE Handle() const;

  // ---- what the library did
  LineSettings Settings() const;
  // FT_ModemLine13 / FT_ModemLine10 in call order.
  std::vector<std::string> ModemLineOps() const;
  // Names of the D2XX calls made on this chip (list reads that reported it,
  // open attempts by its serial, every call on its handles), in order.
  std::vector<std::string> Calls() const;
  std::vector<CallRecord> CallRecords() const;
  std::size_t CountCalls(std::string_view name) const;
  void ClearCalls();
  // Every byte the library wrote, in order, as handed on to the far end.
  std::string Written() const;
  std::vector<WriteRecord> Writes() const;
  void ClearWritten();
  // Waits (real time) until pred holds over Written().
  bool WaitWritten(const std::function<bool(const std::string&)>& pred,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool WaitWrittenContains(std::string_view text,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The event handle given to FT_SetEventNotification (nullptr: none).
  HANDLE NotificationEvent() const;
  // Bytes waiting in the queue the library reads.
  std::size_t Queued() const;
  // Bytes the library has taken with FT_Read since the chip was plugged.
  std::uint64_t BytesRead() const;
  bool WaitBytesRead(std::uint64_t count,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until the library has read everything queued, and nothing is on
  // the line, in the chip's packet buffer or due after the next read.
  bool WaitDrained(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // ---- bytes towards the library
  // One arrival (timed mode: onto the line, as if the peer sent it).
  void Inject(std::string bytes);
  // Several arrivals, one after the other.
  void InjectChunks(const std::vector<std::string>& chunks);
  // These bytes arrive right after the library's next FT_Read has copied
  // its bytes (before it asks for the queue again), as one more arrival: a
  // reply that reaches the driver in two chunks within one read cycle.
  void InjectAfterNextRead(std::string bytes);
  // Sets the notification event with no bytes.
  void SignalEvent();
  // Called, on the delivering thread, just before bytes become visible to
  // the library (benchmarks take their start time here). Empty: none.
  void SetArrivalHook(std::function<void(std::string_view bytes)> hook);

  // ---- faults (in addition to sim::bench().faults(), which every call
  // enters by name)
  // The next `times` calls of `call` on this chip fail with `status` (a
  // negative count: until cleared; 0 clears).
  void Fail(const std::string& call, int times = -1, FT_STATUS status = FT_IO_ERROR);
  // The next `times` FT_OpenEx of this chip return FT_OK with the handle -1
  // (the chip stays closed).
  void OpenGivesInvalidHandle(int times = 1);
  // The next `times` FT_Write hand on only `written` bytes (at most the
  // count), report it in bytesWritten and return `status` (FT_OK too: a
  // short write reported as success).
  void ShortWrite(DWORD written, FT_STATUS status = FT_IO_ERROR, int times = 1);
  // The next `times` FT_GetStatus report `rx` bytes more than are queued,
  // and FT_GetQueueStatus reports 0 until the following FT_GetStatus.
  void StatusMismatch(DWORD rx, int times = 1);

  // ---- the bus
  // Leaves the bus: gone from the next snapshot, every call on its handle
  // fails, its event is no longer set, a blocked FT_Read returns, the peer
  // stops. The object stays readable.
  void Unplug();
  // Back on the bus as a fresh chip with the same configuration (settings,
  // queues and log cleared); handles of the earlier plug stay dead. The
  // attached peer starts again.
  void Replug();

  // ---- the far end
  // Attaches the firmware at the far end (replacing and stopping the one
  // there); it runs while the chip is plugged.
  void Attach(std::shared_ptr<Peer> peer);
  void Detach();
  std::shared_ptr<Peer> AttachedPeer() const;

  // PeerLink
  void FromPeer(std::string bytes) override;
  double BacklogMs() const override;
  double CharMs() const override;

 // The bench's own state of the chip (opaque here).
  struct State;

 private:
  friend struct ChipAccess;
  friend std::shared_ptr<Chip> Plug(ChipConfig config, std::shared_ptr<Peer> peer);
  explicit Chip(ChipConfig config);

  std::unique_ptr<State> s_;
  const ChipConfig config_;
};

// Plugs a chip in (it is in the next snapshot). An empty serial number is
// allowed (it stays empty).
std::shared_ptr<Chip> Plug(ChipConfig config);
// The same with its far end attached before the chip joins the bus, so the
// firmware is there from the first byte the library writes.
std::shared_ptr<Chip> Plug(ChipConfig config, std::shared_ptr<Peer> peer);
// The plugged chip with this serial number; nullptr if none.
std::shared_ptr<Chip> Find(std::string_view serialNumber);
// The plugged chips, in plug order.
std::vector<std::shared_ptr<Chip>> Chips();
// Unplugs every chip (as Chip::Unplug).
void UnplugAll();

// Timed mode: off by default and after a bench reset. Set it before the
// traffic it should govern.
void SetTimedMode(bool on);
bool TimedMode();
// The latency timer a chip starts with (16 ms unless changed).
void SetDefaultLatency(UCHAR ms);

// D2XX handles open now (closed or not), for leak checks.
std::size_t OpenHandleCount();

// Told after a chip has joined (true) or left (false) the bus, on the thread
// that plugged or unplugged it. Observers stay across bench resets.
using BusObserver = std::function<void(const std::shared_ptr<Chip>& chip, bool plugged)>;
int AddBusObserver(BusObserver observer);
void RemoveBusObserver(int id);

// ---------------------------------------------------------------- peers

// Firmware at the far end of a cable. It runs on a thread of its own while
// attached to a plugged chip: bytes the library wrote arrive in OnReceive (in
// timed mode, as they come off the line), and actions scheduled with After
// run on the same thread at their bench time.
class Peer : public std::enable_shared_from_this<Peer> {
 public:
  Peer();
  virtual ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool Running() const;
  // Runs action on the peer's thread `ms` bench milliseconds from now.
  void After(std::uint32_t ms, std::function<void()> action);
  // Sends bytes towards the library now (from any thread).
  void Send(std::string bytes);
  void SendAfter(std::uint32_t ms, std::string bytes);

  // Used by links (chips, ports): start and stop the thread, deliver what the
  // library wrote, starting at bench time startMs, one character per charMs
  // (0: all at once).
  void Start(std::weak_ptr<PeerLink> link);
  void Stop();
  void Deliver(std::string bytes, double startMs, double charMs);
  // Drops written bytes not yet delivered.
  void DropUndelivered();

 protected:
  // Bytes from the library, in order, on the peer's thread.
  virtual void OnReceive(std::string_view bytes) = 0;
  // On the peer's thread when it starts running (each plug).
  virtual void OnStart() {}
  // Line time the link still needs for what the peer sent (0 untimed).
  double BacklogMs() const;
  double CharMs() const;

 private:
  void Run(std::shared_ptr<Peer> self);

  struct Inbound {
    std::string bytes;
    double startMs;
    double charMs;
    std::size_t taken = 0;
  };
  struct Action {
    double dueMs;
    std::uint64_t order;
    std::function<void()> action;
    bool operator>(const Action& other) const {
      return dueMs != other.dueMs ? dueMs > other.dueMs : order > other.order;
    }
  };

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::thread thread_;
  std::thread::id threadId_;
  bool running_ = false;
  bool stop_ = false;
  std::weak_ptr<PeerLink> link_;
  std::deque<Inbound> inbox_;
  std::priority_queue<Action, std::vector<Action>, std::greater<Action>> actions_;
  std::uint64_t nextOrder_ = 0;
};

// A peer given by a function, for one-off firmware in tests.
class FunctionPeer : public Peer {
 public:
  using Handler = std::function<void(FunctionPeer& self, std::string_view bytes)>;
  explicit FunctionPeer(Handler handler) : handler_(std::move(handler)) {}

 protected:
  void OnReceive(std::string_view bytes) override { handler_(*this, bytes); }

 private:
  Handler handler_;
};

// Where readings come from: the text of reading number index (0, 1, ...),
// without terminator.
using ReadingSource = std::function<std::string(std::uint64_t index)>;
ReadingSource FixedReading(std::string text);
// The texts in turn; after the last, again from the first.
ReadingSource ReadingSequence(std::vector<std::string> texts);
// A transform of each block the peer sends (garbling, ...).
using ReplyTransform = std::function<std::string(std::string block)>;
// Replaces each byte, with probability `rate`, by a pseudo-random byte that
// is neither CR nor LF (seeded: the same run gives the same bytes).
ReplyTransform Garbler(double rate, std::uint32_t seed = 1);

struct ReceivedCommand {
  std::string text;  // without its CR
  std::uint32_t tick = 0;
};

struct LinePeerStats {
  std::uint64_t commands = 0;         // CR-ended commands received
  std::uint64_t readingRequests = 0;  // of which reading commands
  std::uint64_t idRequests = 0;       // of which identification requests
  std::uint64_t readingsSent = 0;     // readings sent (on request and streamed)
  std::uint64_t repliesSent = 0;      // replies of any kind sent
  std::uint64_t blocksSent = 0;       // arrivals handed to the link
  std::uint64_t bytesSent = 0;
};

// Line-oriented firmware: takes CR-ended commands (LF ignored) and answers
// with terminated lines; the shaping knobs apply to everything it sends.
class LinePeer : public Peer {
 public:
  // ---- answers
  // Commands answered with a reading (compared as the peer compares).
  void SetReadingCommands(std::vector<std::string> commands);
  void SetReadings(ReadingSource source);
  // A fixed reply (raw bytes, sent as they are) to a command; nullopt: the
  // command is answered with nothing.
  void SetReply(const std::string& command, std::optional<std::string> reply);
  void ClearReplies();
  // The terminator put after readings ("\r" by default).
  void SetTerminator(std::string terminator);

  // ---- shaping
  // Nothing is sent (commands are still taken and counted).
  void SetSilent(bool silent);
  // Each reply leaves this many bench milliseconds after its command.
  void SetDelay(std::uint32_t ms);
  // A LF after every reply that ends with CR.
  void SetLfAfterCr(bool on);
  // Replies wait until `count` of them are ready and go as one block.
  void SetMerge(std::size_t count);
  // Each block is split: the first sizes[0] bytes, then sizes[1], ..., the
  // rest in a last chunk; chunks go gapMs apart. Empty: whole blocks.
  void SetChunking(std::vector<std::size_t> sizes, std::uint32_t gapMs = 0);
  void SetTransform(ReplyTransform transform);

  // ---- streaming
  // Sends readings without being asked: one every intervalMs, or (0) back to
  // back at line rate in timed mode (1 ms apart untimed); `count` readings,
  // or for ever when negative.
  void StartStreaming(std::uint32_t intervalMs = 0, std::int64_t count = -1);
  void StopStreaming();
  bool Streaming() const;

  // Sends raw bytes (no shaping) from the peer's thread.
  void Push(std::string bytes);

  // ---- what it saw and did
  LinePeerStats Stats() const;
  std::vector<ReceivedCommand> Commands() const;
  // Waits until `count` commands have been taken and handled (an answer
  // without delay is sent by then).
  bool WaitCommands(std::size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 protected:
  explicit LinePeer(bool caseInsensitive, std::vector<std::string> readingCommands,
                    ReadingSource readings);
  void OnReceive(std::string_view bytes) override;
  void OnStart() override;

  enum class Kind { Other, Reading, Identification };
  // An answer: one block (shaped by the knobs), or explicit chunks gapMs
  // apart (sent as they are, after the transform and the LF knob).
  struct Reply {
    std::vector<std::string> chunks;
    std::uint32_t gapMs = 0;
    bool explicitChunks = false;
    Kind kind = Kind::Other;
  };
  // The answer to one command; nullopt: none. Called with peerMutex_ held.
  virtual std::optional<Reply> AnswerLocked(const std::string& command);
  // The reply set with SetReply for this command, if any (the inner nullopt:
  // set to answer nothing).
  std::optional<std::optional<std::string>> SetReplyLocked(const std::string& command) const;
  Reply ReadingReplyLocked();
  bool SameCommand(const std::string& a, const std::string& b) const;

  mutable std::mutex peerMutex_;
  mutable std::condition_variable peerCv_;

 private:
  void Emit(Reply reply);
  void SendBlock(std::string block);
  void StreamTick(std::uint64_t generation);

  const bool caseInsensitive_;
  std::string line_;
  std::vector<std::string> readingCommands_;
  ReadingSource readings_;
  std::uint64_t readingIndex_ = 0;
  std::vector<std::pair<std::string, std::optional<std::string>>> replies_;
  std::string terminator_ = "\r";
  bool silent_ = false;
  std::uint32_t delayMs_ = 0;
  bool lfAfterCr_ = false;
  std::size_t merge_ = 1;
  std::string mergeBuffer_;
  std::size_t mergePending_ = 0;
  std::size_t mergeReadings_ = 0;
  std::vector<std::size_t> chunkSizes_;
  std::uint32_t chunkGapMs_ = 0;
  ReplyTransform transform_;
  bool streaming_ = false;
  std::uint32_t streamIntervalMs_ = 0;
  std::int64_t streamRemaining_ = -1;
  std::uint64_t streamGeneration_ = 0;
  LinePeerStats stats_;
  std::vector<ReceivedCommand> commands_;
  std::size_t handled_ = 0;
};

// A measuring instrument on a cable. Commands are compared without regard to
// letter case. It answers "?" with a reading and "id?" with its
// identification reply; "SVR0" and other commands get nothing unless a reply
// is set for them.
class LineInstrument : public LinePeer {
 public:
  // idReply: the raw bytes sent for "id?" (e.g. "QX-ZU7\r"); nullopt: the
  // instrument does not answer it.
  explicit LineInstrument(std::optional<std::string> idReply = std::string("QX-ZU7\r"),
                          ReadingSource readings = FixedReading("12.345"));
  void SetIdReply(std::optional<std::string> reply);
  // The identification reply as separate arrivals, gapMs apart (e.g.
  // "+12.345\r" then "\n").
  void SetIdReplyChunks(std::vector<std::string> chunks, std::uint32_t gapMs);

 protected:
  std::optional<Reply> AnswerLocked(const std::string& command) override;

 private:
  std::optional<std::string> idReply_;
  std::vector<std::string> idChunks_;
  std::uint32_t idChunkGapMs_ = 0;
};

// The FTDI-attached module: CR-ended command lines with their letter case
// kept; "Mes?" is answered with a reading, other commands with the replies
// set for them (nothing by default).
class TqldModule : public LinePeer {
 public:
  explicit TqldModule(ReadingSource readings = FixedReading("12.3"));
};

}  // namespace sim::ftdi
