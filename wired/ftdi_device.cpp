#include "wired/ftdi_device.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>

#include "core/console.h"
#include "platform/kernel.h"

namespace qx {

namespace {

// One read takes at most this much, so a driver that reports an absurd queue
// never makes the block absurdly large at once.
constexpr DWORD kMaxReadChunk = 64 * 1024;

std::atomic<int> failingStarts[2] = {0, 0};

DWORD QueuedBytes(FT_HANDLE handle) {
  DWORD queued = 0;
  if (FT_GetQueueStatus(handle, &queued) != FT_OK) return 0;
  return queued;
}

}  // namespace

void FailThreadStartsForTesting(WiredThread kind, int count) {
  failingStarts[static_cast<int>(kind)].store(count);
}

void ThrowIfThreadStartFails(WiredThread kind) {
  std::atomic<int>& pending = failingStarts[static_cast<int>(kind)];
  int left = pending.load();
  while (left > 0) {
    if (pending.compare_exchange_weak(left, left - 1)) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
  }
}

std::string TrimLine(std::string line) {
  const auto end = line.find_last_not_of(" \n\r\t");
  line.erase(end == std::string::npos ? 0 : end + 1);
  return line;
}

void ReceivedText::Append(std::string_view text, const std::string& owner) {
  text_.append(text);
  DropLfAfterCr();
  if (text_.size() > kCapacity) {
    text_.erase(0, text_.size() - kCapacity);
    if (!capReported_) {
      PrintLine("Receive buffer of " + owner + " full: oldest bytes dropped");
      capReported_ = true;
    }
  }
}

bool ReceivedText::Holds(const std::string& endOfFrame) const {
  return !endOfFrame.empty() && text_.find(endOfFrame) != std::string::npos;
}

std::vector<std::string> ReceivedText::TakeLines(const std::string& endOfFrame) {
  std::vector<std::string> lines;
  if (endOfFrame.empty()) return lines;
  std::size_t start = 0;
  for (;;) {
    if (skipLf_ && start < text_.size()) {
      if (text_[start] == '\n') ++start;
      skipLf_ = false;
    }
    const std::size_t found = text_.find(endOfFrame, start);
    if (found == std::string::npos) break;
    const std::size_t end = found + endOfFrame.size();
    lines.push_back(TrimLine(text_.substr(start, end - start)));
    start = end;
    skipLf_ = endOfFrame.back() == '\r';
    capReported_ = false;
  }
  text_.erase(0, start);
  return lines;
}

void ReceivedText::Clear(bool afterCr) {
  text_.clear();
  skipLf_ = afterCr;
  capReported_ = false;
}

void ReceivedText::DropLfAfterCr() {
  if (!skipLf_ || text_.empty()) return;
  if (text_.front() == '\n') text_.erase(0, 1);
  skipLf_ = false;
}

FTDIDevice::FTDIDevice(std::uint32_t deviceNumber, std::uint64_t handle, DeviceType deviceType,
                       std::string serialNumber, std::string description, std::string name)
    : CommunicationDevice(deviceNumber, handle, deviceType, std::move(name)),
      serialNumber(std::move(serialNumber)),
      description(std::move(description)) {}

FTDIDevice::~FTDIDevice() { FTDIDevice::Close(); }

FT_HANDLE FTDIDevice::ChipHandle() const {
  return reinterpret_cast<FT_HANDLE>(static_cast<std::uintptr_t>(GetHandle()));
}

void FTDIDevice::StartReceiving() {
  rxEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ThrowIfThreadStartFails(WiredThread::Receive);
  receiveThread = std::thread(&FTDIDevice::ReceiveThread, this);
  {
    std::unique_lock<std::mutex> lock(startMutex_);
    startCv_.wait(lock, [this] { return listening_; });
  }
  std::unique_lock<std::shared_mutex> io(ioMutex_);
  handleOpen_ = true;
}

void FTDIDevice::ReceiveThread() {
  const FT_HANDLE chip = ChipHandle();
  FT_Purge(chip, FT_PURGE_RX);
  FT_SetEventNotification(chip, FT_EVENT_RXCHAR, rxEvent_);
  {
    std::lock_guard<std::mutex> lock(startMutex_);
    listening_ = true;
  }
  startCv_.notify_all();
  try {
    SendEvent("FTDI ReceiveThread started!", serialNumber, EventCode::Trace);
    std::string block;
    for (;;) {
      if (!IsOpenOrReady()) {
        FT_Purge(chip, FT_PURGE_RX);
        return;
      }
      // Without a usable event the chip is polled instead.
      if (rxEvent_ == nullptr || WaitForSingleObject(rxEvent_, 1000) == WAIT_FAILED) Sleep(10);
      if (GetState() == DeviceState::Closed) return;
      // Reset before reading: bytes that arrive while this block is handled
      // set the event again and are read at once in the next cycle.
      if (rxEvent_ != nullptr) ResetEvent(rxEvent_);

      DWORD rxBytes = 0;
      DWORD txBytes = 0;
      DWORD eventStatus = 0;
      if (FT_GetStatus(chip, &rxBytes, &txBytes, &eventStatus) != FT_OK) rxBytes = 0;
      if (rxBytes == 0) continue;

      block.clear();
      bool readSome = false;
      DWORD queued = QueuedBytes(chip);
      while (queued != 0) {
        if (GetState() == DeviceState::Closed) break;
        const DWORD wanted = std::min(queued, kMaxReadChunk);
        const std::size_t before = block.size();
        block.resize(before + wanted);
        DWORD returned = 0;
        const FT_STATUS status = FT_Read(chip, block.data() + before, wanted, &returned);
        readSome = true;
        if (status != FT_OK) {
          block.resize(before);
          SendEvent("Problem when read on usb", serialNumber, EventCode::Error);
          FT_Purge(chip, FT_PURGE_RX);
        } else {
          block.resize(before + std::min(returned, wanted));
        }
        queued = QueuedBytes(chip);
      }
      if (readSome && !OnDataReceived(block.c_str())) {
        FT_Purge(chip, FT_PURGE_RX);
        return;
      }
    }
  } catch (const std::exception& e) {
    PrintLine("Receive thread of " + serialNumber + " ended: " + e.what());
  } catch (...) {
    PrintLine("Receive thread of " + serialNumber + " ended");
  }
}

void FTDIDevice::SendCmd(std::string cmd, std::string endOfFrame, std::int32_t /*instrNumber*/) {
  SetEndOfFrame(std::move(endOfFrame));
  DWORD written = 0;
  FT_STATUS status = FT_OK;
  {
    std::shared_lock<std::shared_mutex> io(ioMutex_);
    // A device being deleted writes nothing more.
    if (!handleOpen_) return;
    status = FT_Write(ChipHandle(), cmd.data(), static_cast<DWORD>(cmd.size()), &written);
  }
  if (status != FT_OK || written != cmd.size()) {
    SendEvent("Error writing to USB. Wrote " + std::to_string(written) + " of " +
                  std::to_string(cmd.size()) +
                  " bytes. Application is aborting. Reset hardware and try again.",
              serialNumber, EventCode::Error);
  }
}

bool FTDIDevice::ChangeParamCommunication(std::uint32_t baudRate, std::uint32_t dataBits,
                                          std::uint32_t parity, std::uint32_t stopBits) {
  const char* failure = nullptr;
  {
    std::shared_lock<std::shared_mutex> io(ioMutex_);
    if (!handleOpen_) return false;
    const FT_HANDLE chip = ChipHandle();
    if (FT_SetBaudRate(chip, baudRate) != FT_OK) {
      failure = "Error BaudRate";
    } else if (FT_SetDataCharacteristics(chip, static_cast<UCHAR>(dataBits),
                                         static_cast<UCHAR>(stopBits),
                                         static_cast<UCHAR>(parity)) != FT_OK) {
      failure = "Error set param";
    }
  }
  if (failure == nullptr) return true;
  SendEvent(failure, serialNumber, EventCode::Error);
  return false;
}

void FTDIDevice::Close() {
  std::lock_guard<std::mutex> closing(closeMutex_);
  SetState(DeviceState::Closed);
  // Wakes the receive thread so that it sees Closed now, not at the end of
  // its wait.
  if (rxEvent_ != nullptr) SetEvent(rxEvent_);
  if (receiveThread.joinable()) receiveThread.join();
  {
    std::unique_lock<std::shared_mutex> io(ioMutex_);
    if (handleOpen_) {
      handleOpen_ = false;
      FT_Close(ChipHandle());
    }
  }
  if (rxEvent_ != nullptr) {
    CloseHandle(rxEvent_);
    rxEvent_ = nullptr;
  }
}

std::string FTDIDevice::GetIdentifier() { return serialNumber; }

}  // namespace qx
