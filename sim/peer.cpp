// Firmware at the far end of the bench's lines: the peer thread, and the
// line-oriented instrument and module.
#include <algorithm>
#include <cmath>
#include <random>

#include "sim/peer.h"
#include "sim/bench.h"

namespace sim {

// ---------------------------------------------------------------- peer

Peer::Peer() = default;

// Moves the handle out under the lock and joins outside it, because Run needs the mutex to see
// stop_ and finish.
Peer::~Peer() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    running_ = false;
    thread = std::move(thread_);
  }
  cv_.notify_all();
  if (thread.joinable()) {
    // The thread holds the peer while it runs, so the last share can only be
    // dropped here by the thread itself as it ends.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

bool Peer::Running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

// On a running peer this only swaps the link, so queued bytes and actions survive. Otherwise it
// first collects a thread left over from an earlier run, then resets the queues and starts afresh.
void Peer::Start(std::weak_ptr<PeerLink> link) {
  std::thread previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) {
      link_ = std::move(link);
      return;
    }
    // A handle can still be here when the peer was stopped from its own callback, since Stop
    // leaves it in place then. Assigning over a joinable std::thread would terminate the program.
    previous = std::move(thread_);
  }
  if (previous.joinable()) {
    if (previous.get_id() == std::this_thread::get_id()) {
      previous.detach();
    } else {
      previous.join();
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  link_ = std::move(link);
  stop_ = false;
  running_ = true;
  inbox_.clear();
  actions_ = {};
  // The thread gets a shared_ptr to the peer, so the peer must already be owned by a shared_ptr
  // when Start is called.
  thread_ = std::thread(&Peer::Run, this, shared_from_this());
}

void Peer::Stop() {
  std::thread thread;
  bool wasRunning;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Remembered so that OnStop runs once per run: a second Stop finds running_ false and skips
    // it.
    wasRunning = running_;
    stop_ = true;
    running_ = false;
    link_.reset();
    inbox_.clear();
    actions_ = {};
    cv_.notify_all();
    // A thread cannot join itself, so on the peer's own thread the handle stays in thread_ for a
    // later Start or the destructor to collect.
    if (threadId_ != std::this_thread::get_id()) thread = std::move(thread_);
  }
  // Stopped from its own callback (firmware that unplugs its cable): the
  // thread ends once the callback returns.
  if (thread.joinable()) thread.join();
  if (wasRunning) {
    try {
      OnStop();
    } catch (...) {
    }
  }
}

void Peer::Deliver(std::string bytes, double startMs, double charMs) {
  if (bytes.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Bytes written while the peer is stopped are lost, not kept for the next start.
  if (!running_) return;
  inbox_.push_back(Inbound{std::move(bytes), startMs, charMs});
  cv_.notify_all();
}

void Peer::DropUndelivered() {
  std::lock_guard<std::mutex> lock(mutex_);
  inbox_.clear();
}

void Peer::After(std::uint32_t ms, std::function<void()> action) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!running_) return;
  // The order number breaks ties, so actions due at the same bench time run in the order they were
  // scheduled.
  actions_.push(Action{NowMs() + ms, nextOrder_++, std::move(action)});
  cv_.notify_all();
}

// Takes a share of the link under the lock but calls it after the lock is released, so the link
// may call back into this peer without deadlock. With the link gone the bytes are dropped.
void Peer::Send(std::string bytes) {
  std::shared_ptr<PeerLink> link;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    link = link_.lock();
  }
  if (link) link->FromPeer(std::move(bytes));
}

void Peer::SendAfter(std::uint32_t ms, std::string bytes) {
  After(ms, [this, bytes = std::move(bytes)]() mutable { Send(std::move(bytes)); });
}

double Peer::BacklogMs() const {
  std::shared_ptr<PeerLink> link;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    link = link_.lock();
  }
  return link ? link->BacklogMs() : 0;
}

double Peer::CharMs() const {
  std::shared_ptr<PeerLink> link;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    link = link_.lock();
  }
  return link ? link->CharMs() : 0;
}

// Each pass collects the bytes that have arrived and the actions that are due, runs them unlocked,
// and sleeps only when a pass found neither. The self argument keeps the peer alive until the last
// line.
void Peer::Run(std::shared_ptr<Peer> self) {
  NameThisThread("bench peer");
  std::unique_lock<std::mutex> lock(mutex_);
  threadId_ = std::this_thread::get_id();
  // A Stop that came before the thread got going skips OnStart and the loop altogether.
  if (!stop_) {
    lock.unlock();
    try {
      OnStart();
    } catch (...) {
    }
    lock.lock();
  }
  while (!stop_) {
    const double now = NowMs();
    std::string bytes;
    while (!inbox_.empty()) {
      Inbound& in = inbox_.front();
      std::size_t arrived = in.bytes.size();
      if (in.charMs > 0) {
        // Counts whole characters off the line: with startMs 100, charMs 2 and now 105, (105 -
        // 100) / 2 = 2.5 gives 2. The small term keeps a wake-up exactly on a character's end from
        // being rounded down to one character fewer.
        const double whole = std::floor((now - in.startMs) / in.charMs + 1e-9);
        arrived = whole <= 0 ? 0 : std::min(in.bytes.size(), static_cast<std::size_t>(whole));
      }
      if (arrived > in.taken) {
        bytes.append(in.bytes, in.taken, arrived - in.taken);
        in.taken = arrived;
      }
      // A block still arriving holds back those behind it, even untimed ones, which keeps the
      // bytes in order.
      if (in.taken < in.bytes.size()) break;
      inbox_.pop_front();
    }
    std::vector<std::function<void()>> due;
    while (!actions_.empty() && actions_.top().dueMs <= now) {
      // top() gives only const access, hence the cast. Moving out the function leaves dueMs and
      // order intact, which pop() still compares.
      due.push_back(std::move(const_cast<Action&>(actions_.top()).action));
      actions_.pop();
    }
    if (!bytes.empty() || !due.empty()) {
      // Callbacks run without the mutex because they may call After, Send or Stop, which lock it.
      // Received bytes are handled before the actions due in the same pass.
      lock.unlock();
      try {
        if (!bytes.empty()) OnReceive(bytes);
        for (auto& action : due) {
          if (action) action();
        }
      } catch (...) {
      }
      lock.lock();
      // Time has passed in the callbacks and they may have queued work or stopped the peer, so
      // everything is looked at again before sleeping.
      continue;
    }
    double next = -1;
    if (!inbox_.empty()) {
      const Inbound& in = inbox_.front();
      // The moment the next character is complete: startMs 100, charMs 2 and 2 characters taken
      // give 100 + 3 * 2 = 106.
      next = in.startMs + static_cast<double>(in.taken + 1) * in.charMs;
    }
    if (!actions_.empty() && (next < 0 || actions_.top().dueMs < next)) next = actions_.top().dueMs;
    if (next < 0) {
      cv_.wait(lock);
    } else {
      WaitUntilMs(cv_, lock, next);
    }
  }
  // The system may reuse a finished thread's id, and Stop would then take a stranger for the
  // peer's own thread.
  threadId_ = std::thread::id();
  lock.unlock();
  self.reset();  // may destroy the peer, on this thread
}

// ---------------------------------------------------------------- readings

ReadingSource FixedReading(std::string text) {
  return [text = std::move(text)](std::uint64_t) { return text; };
}

// The index wraps: with three texts, index 4 gives texts[1]. An empty list gives empty readings,
// which also avoids a modulo by zero.
ReadingSource ReadingSequence(std::vector<std::string> texts) {
  return [texts = std::move(texts)](std::uint64_t index) {
    return texts.empty() ? std::string() : texts[index % texts.size()];
  };
}

ReplyTransform Garbler(double rate, std::uint32_t seed) {
  struct State {
    std::mutex mutex;
    std::mt19937 random;
  };
  // std::function copies its callable, and a mutex cannot be copied. Behind a shared_ptr, all
  // copies draw from one random sequence under one lock.
  auto state = std::make_shared<State>();
  state->random.seed(seed);
  return [state, rate](std::string block) {
    std::lock_guard<std::mutex> lock(state->mutex);
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    // The range is printable ASCII without the space. The terminator's own bytes can be replaced
    // too, so a garbled line may lose its CR.
    std::uniform_int_distribution<int> byte(0x21, 0x7E);
    for (char& c : block) {
      if (chance(state->random) < rate) c = static_cast<char>(byte(state->random));
    }
    return block;
  };
}

// ---------------------------------------------------------------- line peer

LinePeer::LinePeer(bool caseInsensitive, std::vector<std::string> readingCommands, ReadingSource readings)
    : caseInsensitive_(caseInsensitive),
      readingCommands_(std::move(readingCommands)),
      readings_(std::move(readings)) {}

void LinePeer::SetReadingCommands(std::vector<std::string> commands) {
  std::lock_guard<std::mutex> lock(peerMutex_);
  readingCommands_ = std::move(commands);
}

// The index restarts, so the new source is asked for reading 0 first.
void LinePeer::SetReadings(ReadingSource source) {
  std::lock_guard<std::mutex> lock(peerMutex_);
  readings_ = std::move(source);
  readingIndex_ = 0;
}

void LinePeer::SetReply(const std::string& command, std::optional<std::string> reply) {
  std::lock_guard<std::mutex> lock(peerMutex_);
  // Replacing a matching entry keeps one entry per command as this peer compares them: without
  // regard to case, "ID?" and "id?" share one.
  for (auto& entry : replies_) {
    if (SameCommand(entry.first, command)) {
      entry.second = std::move(reply);
      return;
    }
  }
  replies_.emplace_back(command, std::move(reply));
}

void LinePeer::ClearReplies() {
  std::lock_guard<std::mutex> lock(peerMutex_);
  replies_.clear();
}

void LinePeer::SetTerminator(std::string terminator) {
  std::lock_guard<std::mutex> lock(peerMutex_);
  terminator_ = std::move(terminator);
}

void LinePeer::SetSilent(bool silent) {
  std::lock_guard<std::mutex> lock(peerMutex_);
  silent_ = silent;
}

void LinePeer::SetDelay(std::uint32_t ms) {
  std::lock_guard<std::mutex> lock(peerMutex_);
  delayMs_ = ms;
}

void LinePeer::SetLfAfterCr(bool on) {
  std::lock_guard<std::mutex> lock(peerMutex_);
  lfAfterCr_ = on;
}

// Changing the count sends nothing by itself. With two replies held and the count lowered to 1,
// the next reply takes them along in its block.
void LinePeer::SetMerge(std::size_t count) {
  std::lock_guard<std::mutex> lock(peerMutex_);
  merge_ = std::max<std::size_t>(count, 1);
}

void LinePeer::SetChunking(std::vector<std::size_t> sizes, std::uint32_t gapMs) {
  std::lock_guard<std::mutex> lock(peerMutex_);
  chunkSizes_ = std::move(sizes);
  chunkGapMs_ = gapMs;
}

void LinePeer::SetTransform(ReplyTransform transform) {
  std::lock_guard<std::mutex> lock(peerMutex_);
  transform_ = std::move(transform);
}

void LinePeer::StartStreaming(std::uint32_t intervalMs, std::int64_t count) {
  std::uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(peerMutex_);
    streaming_ = count != 0;
    streamIntervalMs_ = intervalMs;
    streamRemaining_ = count;
    // A new generation retires any tick still queued from an earlier stream, so two chains of
    // ticks do not run side by side. If the peer is not running, After drops the tick, but
    // streaming_ stays set and OnStart begins the stream at the next plug.
    generation = ++streamGeneration_;
    if (!streaming_) return;
  }
  After(0, [this, generation] { StreamTick(generation); });
}

void LinePeer::StopStreaming() {
  std::lock_guard<std::mutex> lock(peerMutex_);
  streaming_ = false;
  ++streamGeneration_;
}

bool LinePeer::Streaming() const {
  std::lock_guard<std::mutex> lock(peerMutex_);
  return streaming_;
}

void LinePeer::Push(std::string bytes) {
  After(0, [this, bytes = std::move(bytes)]() mutable { SendBlock(std::move(bytes)); });
}

LinePeerStats LinePeer::Stats() const {
  std::lock_guard<std::mutex> lock(peerMutex_);
  return stats_;
}

std::vector<ReceivedCommand> LinePeer::Commands() const {
  std::lock_guard<std::mutex> lock(peerMutex_);
  return commands_;
}

// The count is a total since the peer was constructed, not since this call, and a replug does not
// reset it. Returns false on timeout.
bool LinePeer::WaitCommands(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(peerMutex_);
  return peerCv_.wait_for(lock, timeout, [&] { return handled_ >= count; });
}

bool LinePeer::SameCommand(const std::string& a, const std::string& b) const {
  if (!caseInsensitive_) return a == b;
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::optional<std::string>> LinePeer::SetReplyLocked(const std::string& command) const {
  for (const auto& entry : replies_) {
    // A command set to answer nothing still gives a filled outer optional, which is how callers
    // tell it from a command with no entry.
    if (SameCommand(entry.first, command)) return entry.second;
  }
  return std::nullopt;
}

LinePeer::Reply LinePeer::ReadingReplyLocked() {
  Reply reply;
  reply.kind = Kind::Reading;
  reply.chunks.push_back((readings_ ? readings_(readingIndex_) : std::string()) + terminator_);
  // The index moves on when a reading is made, not when it is sent, so readings asked for while
  // the peer is silent are used up.
  ++readingIndex_;
  return reply;
}

std::optional<LinePeer::Reply> LinePeer::AnswerLocked(const std::string& command) {
  // Set replies come before reading commands. One set for a reading command neither uses up a
  // reading nor counts as a reading request.
  if (auto set = SetReplyLocked(command)) {
    Reply reply;
    if (*set) reply.chunks.push_back(**set);
    return reply;
  }
  for (const auto& reading : readingCommands_) {
    if (SameCommand(reading, command)) return ReadingReplyLocked();
  }
  return std::nullopt;
}

// A half-received line and replies held for merging do not survive a replug. Settings, statistics
// and the command log do, and a stream that was on resumes where it left off.
void LinePeer::OnStart() {
  std::uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(peerMutex_);
    line_.clear();
    mergeBuffer_.clear();
    mergePending_ = 0;
    mergeReadings_ = 0;
    if (!streaming_) return;
    generation = ++streamGeneration_;
  }
  After(0, [this, generation] { StreamTick(generation); });
}

// line_ needs no lock, as only OnStart and this method touch it, both on the peer's thread. A bare
// CR counts as an empty command.
void LinePeer::OnReceive(std::string_view bytes) {
  for (char c : bytes) {
    if (c == '\n') continue;
    if (c != '\r') {
      // A line without end is kept to a bounded length.
      if (line_.size() >= 65536) line_.erase(0, line_.size() / 2);
      line_.push_back(c);
      continue;
    }
    std::string command = std::move(line_);
    line_.clear();
    HandleCommand(std::move(command));
  }
}

void LinePeer::HandleCommand(std::string command) {
  std::optional<Reply> reply;
  std::uint32_t delay;
  {
    std::lock_guard<std::mutex> lock(peerMutex_);
    ++stats_.commands;
    commands_.push_back(ReceivedCommand{command, bench().clock().Now()});
    reply = AnswerLocked(command);
    if (reply && reply->kind == Kind::Reading) ++stats_.readingRequests;
    if (reply && reply->kind == Kind::Identification) ++stats_.idRequests;
    delay = delayMs_;
  }
  if (reply && !reply->chunks.empty()) {
    if (delay > 0) {
      After(delay, [this, r = std::move(*reply)]() mutable { Emit(std::move(r)); });
    } else {
      Emit(std::move(*reply));
    }
  }
  {
    // Counted only after Emit, so WaitCommands returns once an undelayed answer is out. Emit locks
    // peerMutex_ itself and must be called without it.
    std::lock_guard<std::mutex> lock(peerMutex_);
    ++handled_;
  }
  peerCv_.notify_all();
}

void LinePeer::Emit(Reply reply) {
  std::vector<std::string> out;
  std::uint32_t gap = 0;
  {
    std::lock_guard<std::mutex> lock(peerMutex_);
    // Checked when the reply leaves, so a delayed reply is also dropped if the peer has been
    // silenced meanwhile.
    if (silent_) return;
    auto withLf = [&](std::string block) {
      if (lfAfterCr_ && !block.empty() && block.back() == '\r') block.push_back('\n');
      return block;
    };
    // Explicit chunks skip merging and chunking and so overtake replies still held in
    // mergeBuffer_. Only the last chunk gets the extra LF.
    if (reply.explicitChunks) {
      for (std::size_t i = 0; i < reply.chunks.size(); ++i) {
        std::string chunk = i + 1 == reply.chunks.size() ? withLf(reply.chunks[i]) : reply.chunks[i];
        out.push_back(transform_ ? transform_(std::move(chunk)) : std::move(chunk));
      }
      gap = reply.gapMs;
      ++stats_.repliesSent;
      if (reply.kind == Kind::Reading) ++stats_.readingsSent;
    } else {
      std::string joined;
      for (auto& chunk : reply.chunks) joined += chunk;
      // The LF goes on before merging, so each reply in a merged block has its own. The transform
      // comes later and sees the whole block.
      mergeBuffer_ += withLf(std::move(joined));
      ++mergePending_;
      if (reply.kind == Kind::Reading) ++mergeReadings_;
      if (mergePending_ < merge_) return;
      std::string block = std::move(mergeBuffer_);
      mergeBuffer_.clear();
      stats_.repliesSent += mergePending_;
      stats_.readingsSent += mergeReadings_;
      mergePending_ = 0;
      mergeReadings_ = 0;
      if (transform_) block = transform_(std::move(block));
      std::size_t at = 0;
      // A 10-byte block with sizes 3, 0, 4 goes out as 3, 4 and the remaining 3 bytes; the zero is
      // skipped.
      for (std::size_t size : chunkSizes_) {
        if (at >= block.size()) break;
        if (size == 0) continue;
        out.push_back(block.substr(at, size));
        at += size;
      }
      if (at < block.size()) out.push_back(block.substr(at));
      gap = chunkGapMs_;
    }
  }
  peerCv_.notify_all();
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i == 0 || gap == 0) {
      SendBlock(std::move(out[i]));
    } else {
      // Delays count from now, not from the previous chunk: with a gap of 5, three chunks go at 0,
      // 5 and 10 ms.
      After(gap * static_cast<std::uint32_t>(i),
            [this, block = std::move(out[i])]() mutable { SendBlock(std::move(block)); });
    }
  }
}

void LinePeer::SendBlock(std::string block) {
  if (block.empty()) return;
  {
    std::lock_guard<std::mutex> lock(peerMutex_);
    ++stats_.blocksSent;
    stats_.bytesSent += block.size();
  }
  Send(std::move(block));
}

void LinePeer::StreamTick(std::uint64_t generation) {
  // Both values are read before peerMutex_ is taken, so the link is not called with it held.
  const double charMs = CharMs();
  double backlog = BacklogMs();
  std::vector<Reply> replies;
  double next = 1;
  {
    std::lock_guard<std::mutex> lock(peerMutex_);
    if (!streaming_ || generation != streamGeneration_) return;
    auto count = [&] {
      // A negative count is left alone and so does not run out; reaching 0 ends the stream.
      if (streamRemaining_ > 0 && --streamRemaining_ == 0) streaming_ = false;
    };
    if (streamIntervalMs_ > 0) {
      replies.push_back(ReadingReplyLocked());
      count();
      next = streamIntervalMs_;
    } else if (charMs > 0) {
      // Line rate: keep one or two readings waiting for the wire, so that it
      // never idles and the backlog never grows.
      double readingMs = 0;
      // With 1 ms per character, 7-character readings and an idle line, two are made (backlog 14 >
      // 7) and the next tick comes in 14 - 7 = 7 ms, when one is still waiting. The cap of 64 ends
      // the loop when readings have no length and the backlog cannot grow.
      while (streaming_ && replies.size() < 64) {
        Reply reply = ReadingReplyLocked();
        readingMs = charMs * static_cast<double>(reply.chunks.front().size());
        replies.push_back(std::move(reply));
        count();
        backlog += readingMs;
        if (backlog > readingMs) break;
      }
      next = std::max(1.0, backlog - readingMs);
    } else {
      replies.push_back(ReadingReplyLocked());
      count();
    }
  }
  for (auto& reply : replies) Emit(std::move(reply));
  {
    std::lock_guard<std::mutex> lock(peerMutex_);
    // The stream may have used up its count above or been stopped or restarted during Emit; in
    // these cases this chain ends here.
    if (!streaming_ || generation != streamGeneration_) return;
  }
  After(static_cast<std::uint32_t>(next), [this, generation] { StreamTick(generation); });
}

// ---------------------------------------------------------------- instrument

LineInstrument::LineInstrument(std::optional<std::string> idReply, ReadingSource readings)
    : LinePeer(true, {"?"}, std::move(readings)), idReply_(std::move(idReply)) {}

void LineInstrument::SetIdReply(std::optional<std::string> reply) {
  std::lock_guard<std::mutex> lock(peerMutex_);
  idReply_ = std::move(reply);
  // Chunks take precedence in AnswerLocked, so they must go for the new reply to be used.
  idChunks_.clear();
}

void LineInstrument::SetIdReplyChunks(std::vector<std::string> chunks, std::uint32_t gapMs) {
  std::lock_guard<std::mutex> lock(peerMutex_);
  idChunks_ = std::move(chunks);
  idChunkGapMs_ = gapMs;
}

std::optional<LinePeer::Reply> LineInstrument::AnswerLocked(const std::string& command) {
  // Looked up first so that a reply set for "id?" overrides the identification. It then does not
  // count as an identification request.
  if (SetReplyLocked(command)) return LinePeer::AnswerLocked(command);
  if (SameCommand(command, "id?")) {
    Reply reply;
    reply.kind = Kind::Identification;
    if (!idChunks_.empty()) {
      reply.chunks = idChunks_;
      reply.gapMs = idChunkGapMs_;
      reply.explicitChunks = true;
    } else if (idReply_) {
      reply.chunks.push_back(*idReply_);
    }
    // With neither chunks nor a reply set, this has no chunks: nothing is sent, but the request is
    // still counted.
    return reply;
  }
  return LinePeer::AnswerLocked(command);
}

// ---------------------------------------------------------------- module

TqldModule::TqldModule(ReadingSource readings) : LinePeer(false, {"Mes?"}, std::move(readings)) {}

}  // namespace sim
