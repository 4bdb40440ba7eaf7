// Firmware at the far end of the bench's lines, whatever the transport: the
// peer thread that runs it, the link it talks through (an FTDI chip, a COM
// port), and the line-oriented instrument and module.
//
// A peer runs on a thread of its own while its link is plugged: bytes the
// library wrote arrive in OnReceive (in timed mode, as they come off the
// line), and actions scheduled with After run on the same thread at their
// bench time. Peers never run on the library's thread that wrote.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sim {

// What a peer sees of its end of the line. FTDI chips and COM ports
// implement it.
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

// The firmware base. It runs on a thread of its own while attached to a
// plugged link.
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
  // When it stops running (each unplug), once its thread has ended (or on
  // that thread, when it stops itself): what the firmware must let go of.
  virtual void OnStop() {}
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
  // Takes one whole command: counts and logs it and sends its answer (after
  // the delay knob). Firmware that frames commands its own way calls it.
  void HandleCommand(std::string command);
  std::uint32_t DelayLocked() const { return delayMs_; }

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

}  // namespace sim
