// What the bench's radio firmwares (the BGAPI dongle, the AT module) have in
// common around their own protocol: the shaping of what they send, the
// actions that must not outlive a power cycle, and their capped log.
//
// Each firmware keeps how it frames and merges its output (packets, lines);
// from a block on, the path to the port is the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/peer.h"

namespace sim {

// A firmware's output on its way to the port: each block cut into chunks of
// the sizes a test asked for, a gap between chunks, every block due no
// earlier than the one before it, so that what a firmware sends keeps its
// order whatever the shaping.
//
// The chunking and the counters are read and set under the firmware's own
// mutex (given at construction), so that one lock gives the test side a
// consistent picture of them and of the firmware's other figures; the
// queue belongs to the peer thread.
class ShapedOutput {
 public:
  ShapedOutput(Peer& peer, std::mutex& mutex) : peer_(peer), mutex_(mutex) {}

  struct Chunks {
    std::vector<std::string> pieces;
    std::uint32_t gapMs = 0;  // between one piece and the next
  };

  // ---- under the mutex
  // The first sizes[0] bytes, then sizes[1], ..., the rest in a last chunk;
  // empty: whole blocks.
  void SetChunkingLocked(std::vector<std::size_t> sizes, std::uint32_t gapMs);
  // A block cut as the chunking says now.
  Chunks CutLocked(const std::string& block) const;
  // Arrivals handed to the port, and their bytes.
  std::uint64_t BlocksLocked() const { return blocks_; }
  std::uint64_t BytesLocked() const { return bytes_; }

  // ---- on the peer thread
  // A block cut and queued.
  void Shape(std::string block);
  // Pieces queued, gapMs apart.
  void Queue(Chunks chunks);
  // One block as it is, `gapMs` after the block before it (nothing for an
  // empty one).
  void Output(std::string block, std::uint32_t gapMs);
  // Forgets what waits: a plug starts with an empty line.
  void Reset();

 private:
  struct Block {
    double dueMs;
    std::string bytes;
  };

  void Drain();
  void SendBlock(std::string block);

  Peer& peer_;
  std::mutex& mutex_;
  // Under mutex_.
  std::vector<std::size_t> chunkSizes_;
  std::uint32_t chunkGapMs_ = 0;
  std::uint64_t blocks_ = 0;
  std::uint64_t bytes_ = 0;
  // The peer thread's.
  std::deque<Block> out_;  // blocks waiting for their time, in order
  double lastDueMs_ = 0;
  bool draining_ = false;
};

// Runs `action` on the peer's thread `ms` bench milliseconds from now, unless
// the firmware was powered up or down meanwhile: `epoch` is the firmware's
// count of power-ups and power-downs, read now and again when due, so that
// what an earlier power-up started does not act on a later one.
void Later(Peer& peer, const std::uint64_t& epoch, std::uint32_t ms, std::function<void()> action);

// A function that runs an action on the peer's thread within the current
// epoch, from any thread (the air's): made at power-up and copied into what
// the air calls back, which may outlive the firmware.
std::function<void(std::function<void()>)> PostWithin(const std::weak_ptr<Peer>& peer,
                                                      const std::uint64_t& epoch);

// Adds a line to a firmware's log, stamped with the bench tick; past 4096
// lines the older half goes, so that a long run does not grow it without end.
void Note(std::mutex& mutex, std::vector<std::string>& log, std::string line);

}  // namespace sim
