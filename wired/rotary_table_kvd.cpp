#include "wired/rotary_table_kvd.h"

#include <cstring>
#include <utility>
#include <vector>

#include "core/console.h"
#include "platform/kernel.h"

namespace qx {

namespace {

ComLink::Options EncoderLinkOptions() {
  ComLink::Options options;
  // Close wakes the reader at once; the bound only paces its look at the
  // device's state.
  options.waitMs = 2000;
  // The manager set the port up and its mask when it opened it.
  options.setUpPort = false;
  return options;
}

HANDLE PortOf(std::uint64_t handle) { return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(handle)); }

}  // namespace

RotaryTableKVD::RotaryTableKVD(std::uint32_t deviceNumber, std::uint64_t handle, DeviceType deviceType,
                               std::string name, std::string instanceId)
    : CommunicationDevice(deviceNumber, handle, deviceType, std::move(name)),
      instanceId(std::move(instanceId)),
      link_(PortOf(handle), *this, EncoderLinkOptions()) {
  // Ready before the thread starts: its loop runs while the device is.
  SetState(DeviceState::Ready);
  try {
    link_.Start();
  } catch (...) {
    // Nobody else will ever close the port the device was given.
    SetState(DeviceState::Closed);
    CloseHandle(PortOf(handle));
    throw;
  }
  SendNextQuery();
}

RotaryTableKVD::~RotaryTableKVD() { Close(); }

void RotaryTableKVD::Close() {
  SetState(DeviceState::Closed);
  link_.Close();
}

void RotaryTableKVD::SendNextQuery() {
  if (queryStep == 0) {
    SendCmd("v", "\r", -1);
  } else if (queryStep == 1) {
    SendCmd("r", "\r", -1);
  }
}

void RotaryTableKVD::SendCmd(std::string cmd, std::string endOfFrame, std::int32_t /*instrNumber*/) {
  for (char& c : cmd) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  SetEndOfFrame(std::move(endOfFrame));
  if (!WritePort(cmd)) {
    PrintLine("Problem when sending command on rotary table " + GetIdentifier() + "!");
    PrintLine("");
  }
}

bool RotaryTableKVD::WritePort(const std::string& cmd) {
  const ComWriteResult result = link_.Write(cmd.data(), static_cast<DWORD>(cmd.size()));
  switch (result.kind) {
    case ComWrite::Done:
      PrintLine("Sendcmd success");
      return true;
    case ComWrite::DoneAfterPending:
      return true;
    case ComWrite::PendingWaitFailed:
      PrintLine("Error when sending data (default)");
      break;
    case ComWrite::PendingResultFailed:
      PrintLine("Error when sending data (WAIT_OBJECT)");
      break;
    case ComWrite::Failed:
    case ComWrite::Closed:
      // A closed port is one that refuses the write.
      PrintLine("Error when sending data");
      break;
  }
  SendEvent("Error when sending data!", GetIdentifier(), EventCode::Trace);
  return false;
}

std::string RotaryTableKVD::ToString() {
  return "Rotary table N\xB0 " + std::to_string(deviceNumber) + " on " + name + " with serial number " +
         GetIdentifier();
}

std::string RotaryTableKVD::GetDeviceInfo() {
  return "Rotary table (" + GetIdentifier() + ") on port (" + name + ")";
}

bool RotaryTableKVD::ChangeParamCommunication(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
  return true;
}

std::string RotaryTableKVD::GetIdentifier() {
  std::lock_guard<std::mutex> lock(idMutex_);
  return encoderId;
}

std::string RotaryTableKVD::GetEncoderVersion() const {
  std::lock_guard<std::mutex> lock(idMutex_);
  return encoderVersion;
}

bool RotaryTableKVD::OnBytes(const char* text, std::size_t size) {
  // The block is taken as text: it ends at its first NUL byte.
  OnTextReceived(text, strnlen(text, size));
  return true;
}

void RotaryTableKVD::OnTextReceived(const char* text, std::size_t size) {
  rxBuffer.Append(std::string_view(text, size), name);
  const std::string endOfFrame = GetEndOfFrame();
  // Only this thread writes the id, so it reads it here without the lock.
  if (!rxBuffer.Holds(endOfFrame)) {
    PrintLine("String w/o C R: " + rxBuffer.Text() + " From " + encoderId);
    return;
  }
  // Every complete line goes on now: an encoder streams, and a line left for
  // the next block would make every later reading later still.
  std::vector<std::string> lines = rxBuffer.TakeLines(endOfFrame);
  for (std::string& line : lines) {
    if (encoderFound) {
      SendEvent(std::move(line), encoderId, EventCode::DataReceived);
      continue;
    }
    if (queryStep == 0) {
      {
        std::lock_guard<std::mutex> lock(idMutex_);
        encoderVersion = std::move(line);
      }
      queryStep = 1;
      SendNextQuery();
      // What followed the version in this block was sent before "r" was
      // asked: it is not the id.
      return;
    }
    {
      std::lock_guard<std::mutex> lock(idMutex_);
      encoderId = std::move(line);
    }
    encoderFound = true;
    SendEvent("Found rotarytable encoder", encoderId, EventCode::DeviceReady);
  }
}

void RotaryTableKVD::OnReaderEvent(ComReaderEvent event, DWORD /*error*/) {
  switch (event) {
    case ComReaderEvent::Started:
      SendEvent("Start dataReceived thread", instanceId, EventCode::Trace);
      break;
    case ComReaderEvent::EventCreateFailed:
      break;
    case ComReaderEvent::EventsFailed:
    case ComReaderEvent::WaitFailed:
      SendEvent("ErrorWAit", instanceId, EventCode::Trace);
      break;
    case ComReaderEvent::ReadFailed:
      SendEvent("Communciation Error", instanceId, EventCode::Trace);
      break;
    case ComReaderEvent::ReadWaitFailed:
      PrintLine("WAIT_FAILED");
      SendEvent("WAIT_FAILED", instanceId, EventCode::Trace);
      break;
    case ComReaderEvent::ReadResultFailed:
      SendEvent("Can't get overlapped result", instanceId, EventCode::Trace);
      break;
    case ComReaderEvent::Ended:
      SendEvent("End DataReceive", instanceId, EventCode::Trace);
      break;
  }
}

}  // namespace qx
