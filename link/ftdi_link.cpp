#include "link/ftdi_link.h"

#include <algorithm>
#include <string>

#include "platform/kernel.h"

namespace qx {

namespace {

constexpr DWORD kWaitMs = 1000;
constexpr DWORD kPollMs = 10;

DWORD QueuedBytes(FT_HANDLE chip) {
  DWORD queued = 0;
  if (FT_GetQueueStatus(chip, &queued) != FT_OK) return 0;
  return queued;
}

}  // namespace

FtdiLink::FtdiLink(FT_HANDLE chip, FtdiSink& sink, Options options)
    : chip_(chip), sink_(sink), options_(options) {}

FtdiLink::~FtdiLink() { Close(); }

void FtdiLink::Start() {
  rxEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  try {
    receiveThread_ = LibraryThread::Start("FTDI receive", [this](ThreadControl& control) { Run(control); });
  } catch (...) {
    if (rxEvent_ != nullptr) {
      CloseHandle(rxEvent_);
      rxEvent_ = nullptr;
    }
    throw;
  }
  {
    std::unique_lock<std::mutex> lock(startMutex_);
    startCv_.wait(lock, [this] { return listening_; });
  }
  std::unique_lock<std::shared_mutex> io(ioMutex_);
  chipOpen_ = true;
}

void FtdiLink::Run(ThreadControl&) {
  FT_Purge(chip_, FT_PURGE_RX);
  FT_SetEventNotification(chip_, FT_EVENT_RXCHAR, rxEvent_);
  {
    std::lock_guard<std::mutex> lock(startMutex_);
    listening_ = true;
  }
  startCv_.notify_all();
  sink_.OnListening();
  std::string block;
  for (;;) {
    if (Stopping() || !sink_.Receiving()) {
      FT_Purge(chip_, FT_PURGE_RX);
      return;
    }
    // Without a usable event the chip is polled instead.
    if (rxEvent_ == nullptr || WaitForSingleObject(rxEvent_, kWaitMs) == WAIT_FAILED) Sleep(kPollMs);
    if (Stopping() || !sink_.Receiving()) return;
    // Reset before reading: bytes that arrive while this block is handled
    // set the event again and are read at once in the next cycle.
    if (rxEvent_ != nullptr) ResetEvent(rxEvent_);

    DWORD rxBytes = 0;
    DWORD txBytes = 0;
    DWORD eventStatus = 0;
    if (FT_GetStatus(chip_, &rxBytes, &txBytes, &eventStatus) != FT_OK) rxBytes = 0;
    if (rxBytes == 0) continue;

    block.clear();
    bool readSome = false;
    DWORD queued = QueuedBytes(chip_);
    while (queued != 0) {
      if (Stopping() || !sink_.Receiving()) break;
      const DWORD wanted = std::min(queued, kMaxReadChunk);
      const std::size_t before = block.size();
      block.resize(before + wanted);
      DWORD returned = 0;
      const FT_STATUS status = FT_Read(chip_, block.data() + before, wanted, &returned);
      readSome = true;
      if (status != FT_OK) {
        block.resize(options_.dropBlockOnReadError ? 0 : before);
        sink_.OnReadFailed();
        FT_Purge(chip_, FT_PURGE_RX);
      } else {
        block.resize(before + std::min(returned, wanted));
      }
      queued = QueuedBytes(chip_);
    }
    if (options_.dropBlockOnReadError && block.empty()) readSome = false;
    if (readSome && !sink_.OnBlock(block.c_str())) {
      FT_Purge(chip_, FT_PURGE_RX);
      return;
    }
  }
}

void FtdiLink::Close() {
  std::lock_guard<std::mutex> closing(closeMutex_);
  stop_.store(true, std::memory_order_release);
  // Wakes the receive thread so that it ends now, not at the end of its wait.
  if (rxEvent_ != nullptr) SetEvent(rxEvent_);
  receiveThread_.Join();
  {
    std::unique_lock<std::shared_mutex> io(ioMutex_);
    if (chipOpen_) {
      chipOpen_ = false;
      FT_Close(chip_);
    }
  }
  if (rxEvent_ != nullptr) {
    CloseHandle(rxEvent_);
    rxEvent_ = nullptr;
  }
}

}  // namespace qx
