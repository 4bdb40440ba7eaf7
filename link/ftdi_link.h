// The link to a peer behind an FTDI chip, through the D2XX driver: one
// receive thread that waits on the chip's event, reads whatever the chip
// holds and hands it to the owner's sink as one block per cycle; writes and
// setting changes that share the chip with it; and the chip's close. Every
// device behind an FTDI chip owns one, whatever its class.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "core/threads.h"
#include "platform/ftd2xx.h"

namespace qx {

// What the receive thread hands on, and asks of its owner. Called on the
// receive thread.
class FtdiSink {
 public:
  virtual ~FtdiSink() = default;
  // Whether the owner still takes data: checked at each cycle's start and
  // after each wait. Once false the thread ends.
  virtual bool Receiving() = 0;
  // One cycle's bytes, cut at the first NUL. False ends the thread.
  virtual bool OnBlock(const char* text) = 0;
  // An FT_Read did not return FT_OK; the link purges the chip's receive
  // buffer right after.
  virtual void OnReadFailed() = 0;
  // Once, when the thread listens (purged, notification registered).
  virtual void OnListening() {}
};

class FtdiLink {
 public:
  struct Options {
    // A failed read drops what the cycle had read before it.
    bool dropBlockOnReadError = false;
  };

  // One read takes at most this much, so a driver that reports an absurd
  // queue never makes the block absurdly large at once.
  static constexpr DWORD kMaxReadChunk = 64 * 1024;

  FtdiLink(FT_HANDLE chip, FtdiSink& sink, Options options);
  FtdiLink(FT_HANDLE chip, FtdiSink& sink) : FtdiLink(chip, sink, Options{}) {}
  FtdiLink(const FtdiLink&) = delete;
  FtdiLink& operator=(const FtdiLink&) = delete;
  ~FtdiLink();

  // Starts the receive thread and returns once it listens; from then on the
  // link owns the chip. Raises std::system_error when the thread cannot
  // start, leaving the chip to the caller.
  void Start();

  // Ends the receive thread at once (it is woken), waits for it, then closes
  // the chip. Safe to call again, and before Start.
  void Close();

  // Runs io(chip) unless the chip is closed or being closed; false then.
  // Writes and setting changes go through here, beside the receive thread.
  template <typename Io>
  bool WithChip(Io&& io) {
    std::shared_lock<std::shared_mutex> lock(ioMutex_);
    if (!chipOpen_) return false;
    io(chip_);
    return true;
  }

  FT_HANDLE Chip() const { return chip_; }

 private:
  void Run(ThreadControl& control);
  bool Stopping() const { return stop_.load(std::memory_order_acquire); }

  const FT_HANDLE chip_;
  FtdiSink& sink_;
  const Options options_;
  // The driver sets this event when bytes arrive. The link closes it only
  // after the chip, so the driver never signals a dead handle.
  HANDLE rxEvent_ = nullptr;
  LibraryThread receiveThread_;
  std::atomic<bool> stop_{false};

  std::mutex startMutex_;
  std::condition_variable startCv_;
  bool listening_ = false;

  // Serialises Close.
  std::mutex closeMutex_;
  // Writes share the chip; closing it takes it alone, so nothing is written
  // to a handle that is being closed.
  std::shared_mutex ioMutex_;
  bool chipOpen_ = false;
};

}  // namespace qx
