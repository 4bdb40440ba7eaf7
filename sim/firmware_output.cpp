/*
 * Cuts a firmware's output into chunks and sends them to the port in order, each no earlier than
 * its due time. Shape cuts under the mutex and Queue hands the pieces to Output, which sends at
 * once when nothing waits and otherwise queues them; Drain, run by a peer timer, sends what has
 * come due and arms the next timer. SendBlock counts under the mutex but calls the peer after
 * releasing it. The free functions drop actions whose epoch has passed and keep a capped log.
 */
#include "sim/firmware_output.h"

#include <algorithm>
#include <cmath>

#include "sim/bench.h"

namespace sim {

void ShapedOutput::SetChunkingLocked(std::vector<std::size_t> sizes, std::uint32_t gapMs) {
  chunkSizes_ = std::move(sizes);
  chunkGapMs_ = gapMs;
}

ShapedOutput::Chunks ShapedOutput::CutLocked(const std::string& block) const {
  Chunks chunks;
  std::size_t at = 0;
  // Zero sizes are skipped, as they would give an empty piece: sizes {2, 0, 3} cut 7 bytes into 2,
  // 3 and 2.
  for (std::size_t size : chunkSizes_) {
    if (at >= block.size()) break;
    if (size == 0) continue;
    chunks.pieces.push_back(block.substr(at, size));
    at += size;
  }
  if (at < block.size()) chunks.pieces.push_back(block.substr(at));
  chunks.gapMs = chunkGapMs_;
  return chunks;
}

void ShapedOutput::Shape(std::string block) {
  Chunks chunks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    chunks = CutLocked(block);
  }
  Queue(std::move(chunks));
}

void ShapedOutput::Queue(Chunks chunks) {
  for (std::size_t i = 0; i < chunks.pieces.size(); ++i) {
    Output(std::move(chunks.pieces[i]), i == 0 ? 0 : chunks.gapMs);
  }
}

void ShapedOutput::Output(std::string block, std::uint32_t gapMs) {
  if (block.empty()) return;
  const double now = NowMs();
  // With the last block due at 100 and a gap of 5, a block at 102 is due at 105, and one at 110 is
  // due at once.
  const double due = std::max(now, lastDueMs_ + gapMs);
  lastDueMs_ = due;
  if (out_.empty() && due <= now) {
    SendBlock(std::move(block));
    return;
  }
  out_.push_back(Block{due, std::move(block)});
  if (draining_) return;
  draining_ = true;
  // Rounded up, as a timer rounded down could fire before the block is due.
  peer_.After(static_cast<std::uint32_t>(std::ceil(out_.front().dueMs - now)), [this] { Drain(); });
}

void ShapedOutput::Reset() {
  out_.clear();
  draining_ = false;
  lastDueMs_ = 0;
}

void ShapedOutput::Drain() {
  const double now = NowMs();
  while (!out_.empty() && out_.front().dueMs <= now) {
    std::string block = std::move(out_.front().bytes);
    out_.pop_front();
    SendBlock(std::move(block));
  }
  if (out_.empty()) {
    draining_ = false;
    return;
  }
  peer_.After(static_cast<std::uint32_t>(std::ceil(out_.front().dueMs - now)), [this] { Drain(); });
}

void ShapedOutput::SendBlock(std::string block) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++blocks_;
    bytes_ += block.size();
  }
  peer_.Send(std::move(block));
}

void Later(Peer& peer, const std::uint64_t& epoch, std::uint32_t ms, std::function<void()> action) {
  peer.After(ms, [&epoch, e = epoch, action = std::move(action)] {
    if (epoch == e) action();
  });
}

std::function<void(std::function<void()>)> PostWithin(const std::weak_ptr<Peer>& peer,
                                                      const std::uint64_t& epoch) {
  return [weak = peer, current = &epoch, e = epoch](std::function<void()> action) {
    // On the air's thread: the firmware may be gone, or off the air.
    if (auto p = weak.lock()) {
      p->After(0, [current, e, action = std::move(action)] {
        if (*current == e) action();
      });
    }
  };
}

void Note(std::mutex& mutex, std::vector<std::string>& log, std::string line) {
  std::lock_guard<std::mutex> lock(mutex);
  if (log.size() >= 4096) log.erase(log.begin(), log.begin() + 2048);
  log.push_back(std::to_string(bench().clock().Now()) + " " + std::move(line));
}

}  // namespace sim
