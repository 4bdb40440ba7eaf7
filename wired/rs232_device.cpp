#include "wired/rs232_device.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "core/console.h"
#include "core/device_removal.h"
#include "core/patterns.h"
#include "platform/kernel.h"
#include "platform/serial.h"
#include "wired/usb_device.h"

namespace qx {

namespace {

constexpr DWORD kWatchdogMs = 10000;
constexpr DWORD kWatchdogPollMs = 100;

ComLink::Options InstrumentLinkOptions() {
  ComLink::Options options;
  options.waitMs = 500;
  // The reader empties the receive side and sets EV_RXCHAR itself, and
  // reads only while the mask holds it.
  options.setUpPort = true;
  options.checkMask = true;
  // A cycle reads until the queue is empty and judges what it read at once.
  options.readUntilEmpty = true;
  // The manager's check dialogue and the host may write at the same time.
  options.concurrentWrites = true;
  return options;
}

HANDLE PortOf(std::uint64_t handle) { return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(handle)); }

}  // namespace

std::shared_ptr<RS232Device> RS232Device::Create(std::uint32_t deviceNumber, std::uint64_t handle,
                                                 DeviceType deviceType, std::string instanceId,
                                                 std::string name) {
  std::shared_ptr<RS232Device> device(
      new RS232Device(deviceNumber, handle, deviceType, std::move(instanceId), std::move(name)));
  try {
    device->StartWatchdog();
  } catch (...) {
    device->Close();
    throw;
  }
  return device;
}

RS232Device::RS232Device(std::uint32_t deviceNumber, std::uint64_t handle, DeviceType deviceType,
                         std::string instanceId, std::string name)
    : CommunicationDevice(deviceNumber, handle, deviceType, std::move(name)),
      instanceId(std::move(instanceId)),
      createdAt_(timeGetTime()),
      link_(PortOf(handle), *this, InstrumentLinkOptions()) {
  SetState(DeviceState::Open);
  try {
    link_.Start();
  } catch (...) {
    // Nobody else will ever close the port the device was given.
    SetState(DeviceState::Closed);
    CloseHandle(PortOf(handle));
    throw;
  }
}

RS232Device::~RS232Device() { Close(); }

void RS232Device::Close() {
  {
    // The watchdog is never waited for here: it may itself be deleting this
    // device. Asked to stop, it ends at once on its own.
    std::lock_guard<std::mutex> lock(watchdogMutex_);
    watchdog_.RequestStop();
    watchdog_.Release();
  }
  SetState(DeviceState::Closed);
  link_.Close();
}

void RS232Device::StartWatchdog() {
  std::lock_guard<std::mutex> lock(watchdogMutex_);
  LibraryThread::Options options;
  options.wakeable = true;
  watchdog_ = LibraryThread::Start(
      "RS232 watchdog",
      [weak = weak_from_this(), start = createdAt_](ThreadControl& control) {
        WatchCommunication(weak, start, control);
      },
      options);
}

void RS232Device::WatchCommunication(const std::weak_ptr<CommunicationDevice>& weak, DWORD start,
                                     ThreadControl& control) {
  // The device is held only for each look at it: once it has been deleted
  // elsewhere the watchdog ends without a word.
  auto stateNow = [&weak]() -> std::optional<DeviceState> {
    const std::shared_ptr<CommunicationDevice> device = weak.lock();
    if (!device) return std::nullopt;
    return device->GetState();
  };
  try {
    std::optional<DeviceState> state = stateNow();
    if (!state || *state == DeviceState::Ready) return;
    for (;;) {
      // The pause ends early only when the device is being closed.
      if (control.Wait(kWatchdogPollMs)) return;
      state = stateNow();
      if (!state || *state == DeviceState::Ready || *state == DeviceState::Closed) return;
      if (timeGetTime() - start >= kWatchdogMs) break;
    }
    const std::shared_ptr<CommunicationDevice> device = weak.lock();
    if (!device) return;
    const DeviceState now = device->GetState();
    if (now == DeviceState::Ready || now == DeviceState::Closed) return;
    const std::string& name = device->GetName();
    device->SendEvent("RS232 on port " + name + " dont communicate => disconnect it!", name,
                      EventCode::Error);
    RequestDeletion(device);
  } catch (const std::exception& e) {
    PrintLine(std::string("Check watchdog ended: ") + e.what());
  } catch (...) {
    PrintLine("Check watchdog ended");
  }
}

void RS232Device::VerifyInstrument() {
  SendEvent("Verify if it's a Quivex instrument", name, EventCode::Trace);
  // Each step first makes sure the device has not been deleted meanwhile.
  for (int i = 0; i < 3; ++i) {
    if (GetState() == DeviceState::Closed) return;
    WritePort("?");
    Sleep(200);
  }
  if (GetState() == DeviceState::Closed) return;
  WritePort("SVR0");
  Sleep(200);
  if (GetState() == DeviceState::Closed) return;
  {
    // What came before is no reply to "id?".
    std::lock_guard<std::mutex> lock(rxMutex_);
    identified.store(false);
    rxBuffer.Clear(!rxBuffer.Text().empty() && rxBuffer.Text().back() == '\r');
  }
  WritePort("id?");
  Sleep(300);
}

void RS232Device::SendCmd(std::string cmd, std::string endOfFrame, std::int32_t /*instrNumber*/) {
  SetEndOfFrame(std::move(endOfFrame));
  WritePort(cmd);
}

void RS232Device::WritePort(const std::string& cmd) {
  // A device being deleted writes nothing more.
  if (GetState() == DeviceState::Closed) return;
  const std::string line = cmd + "\r";
  const ComWriteResult result = link_.Write(line.data(), static_cast<DWORD>(line.size()));
  if (result.ok()) {
    SendEvent("Cmd " + cmd + " send with success!", name, EventCode::Trace);
    return;
  }
  // A write that the closing of the device ended is no failure of the port.
  if (result.kind == ComWrite::Closed || GetState() == DeviceState::Closed) return;
  // A pending write that fails is lost as surely as one refused at once.
  SendEvent("Error writing to USB. Wrote " + std::to_string(result.written) + " of " +
                std::to_string(line.size()) +
                " bytes. Application is aborting. Reset hardware and try again.",
            name, EventCode::Error);
}

bool RS232Device::ChangeParamCommunication(std::uint32_t baudRate, std::uint32_t dataBits,
                                           std::uint32_t parity, std::uint32_t stopBits) {
  const char* failure = nullptr;
  if (!link_.WithPort([&](HANDLE port) {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (!GetCommState(port, &dcb)) {
          failure = "Can't get CommeState!";
          return;
        }
        dcb.BaudRate = baudRate;
        dcb.ByteSize = static_cast<BYTE>(dataBits);
        dcb.Parity = static_cast<BYTE>(parity);
        dcb.StopBits = static_cast<BYTE>(stopBits);
        if (!SetCommState(port, &dcb)) failure = "Can't set CommeState!";
      })) {
    return false;
  }
  if (failure == nullptr) return true;
  SendEvent(failure, name, EventCode::Error);
  return false;
}

std::string RS232Device::ToString() {
  char handleText[24];
  std::snprintf(handleText, sizeof handleText, "%016" PRIX64, GetHandle());
  return "RS232Device number " + std::to_string(deviceNumber) + " on handle " + handleText + " on port " +
         name;
}

std::string RS232Device::GetDeviceInfo() { return GetInstrumentId() + " (" + name + ")"; }

std::string RS232Device::GetIdentifier() { return name; }

std::string RS232Device::GetInstrumentId() const {
  std::lock_guard<std::mutex> lock(idMutex_);
  return instrumentId;
}

bool RS232Device::Identify(std::string reply) {
  if (reply.empty()) return false;
  reply.pop_back();
  std::string id;
  if (ExtractIdentification(reply, id)) {
    {
      std::lock_guard<std::mutex> lock(idMutex_);
      instrumentId = id;
    }
    SendEvent(name + " is a Quivex instrument with id " + id, name, EventCode::DeviceReady);
  } else if (MatchValue(reply)) {
    {
      std::lock_guard<std::mutex> lock(idMutex_);
      instrumentId = "Quivex";
    }
    SendEvent(name + " is a Quivex instrument without id", name, EventCode::DeviceReady);
  } else {
    SendEvent(name + " is not a Quivex instrument with id " + reply, name, EventCode::Info);
    return false;
  }
  identified.store(true);
  return true;
}

bool RS232Device::OnBytes(const char* text, std::size_t size) {
  // What a cycle read is taken as text: it ends at its first NUL byte.
  OnReceived(text, strnlen(text, size));
  // A refused instrument ends the reader here; its removal runs elsewhere.
  return GetState() != DeviceState::Closed && !refused_.load();
}

void RS232Device::OnReceived(const char* text, std::size_t size) {
  std::vector<std::string> lines;
  std::string reply;
  {
    std::lock_guard<std::mutex> lock(rxMutex_);
    rxBuffer.Append(std::string_view(text, size), name);
    if (!identified.load()) {
      // The reply is judged once it is whole, as an instrument on a cable's
      // is: a reply split over two blocks is not judged by its first part.
      const std::size_t cr = rxBuffer.Text().find('\r');
      if (cr == std::string::npos) return;
      reply = rxBuffer.Text().substr(0, cr + 1);
    } else if (!GetInstrumentId().empty()) {
      lines = rxBuffer.TakeLines("\r");
    }
  }
  // Events go out with nothing held: the host may call back into the device.
  // Nothing is purged after them: what came meanwhile is the next reading.
  for (std::string& line : lines) SendEvent(std::move(line), name, EventCode::DataReceived);
  if (reply.empty()) return;

  if (Identify(reply)) {
    // A deletion that came meanwhile is never undone.
    ChangeState(DeviceState::Open, DeviceState::Ready);
    SendEvent("Name: " + GetInstrumentId(), name, EventCode::Trace);
    {
      std::lock_guard<std::mutex> lock(rxMutex_);
      rxBuffer.Clear(true);
    }
    // The rest of the reply goes with it.
    link_.WithPort([](HANDLE port) { PurgeComm(port, PURGE_RXABORT | PURGE_RXCLEAR); });
    return;
  }
  SendEvent("Device " + name + " isn't compatible!", name, EventCode::Error);
  refused_.store(true);
  // The reader cannot close itself: the manager's worker deletes the device,
  // and its Close joins this thread once it has left its loop.
  if (std::shared_ptr<CommunicationDevice> self = weak_from_this().lock()) RequestDeletionLater(std::move(self));
}

void RS232Device::OnReaderEvent(ComReaderEvent event, DWORD /*error*/) {
  switch (event) {
    case ComReaderEvent::Started:
      SendEvent("RS232 ReceiveThread started!", name, EventCode::Trace);
      break;
    case ComReaderEvent::ReadFailed:
      SendEvent("Problem when read on usb", name, EventCode::Error);
      break;
    case ComReaderEvent::ReadWaitFailed:
    case ComReaderEvent::ReadResultFailed:
      SendEvent("GetOverlappedResults() in ReadFile()", name, EventCode::Error);
      break;
    default:
      break;
  }
}

}  // namespace qx
