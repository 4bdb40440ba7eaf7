/*
 * Decides whether an FTDI cable carries a known instrument, then passes its lines to the host.
 * Three threads meet here: the one running VerifyInstrument sends the questions, the receive
 * thread judges the answer in OnDataReceived and Identify, and the watchdog requests deletion if
 * the device stays Open too long. They share the device state, the text and phase flags under
 * rxMutex_, and verifyMutex, which keeps the watchdog's verdict out of a running dialogue.
 */
#include "wired/usb_device.h"

#include <exception>
#include <optional>
#include <vector>

#include "core/console.h"
#include "core/device_removal.h"
#include "core/patterns.h"
#include "platform/kernel.h"

namespace qx {

namespace {

// Tested once per pause, so after about 100 pauses of 100 ms; the limit can be overrun by roughly
// one pause.
constexpr DWORD kWatchdogMs = 10000;
constexpr DWORD kWatchdogPollMs = 100;

}  // namespace

bool ExtractIdentification(std::string reply, std::string& id) {
  std::optional<std::string> model = MatchModel(reply);
  if (!model) return false;
  id = std::move(*model);
  return true;
}

USBDevice::USBDevice(std::uint32_t deviceNumber, std::uint64_t handle, std::string serialNumber,
                     std::string description, std::string name)
    : FTDIDevice(deviceNumber, handle, DeviceType::USBDevice, std::move(serialNumber),
                 std::move(description), std::move(name)) {
  SetState(DeviceState::Open);
  // Started here rather than in a base constructor, because the virtual OnDataReceived reaches
  // this class only once its own constructor body runs.
  StartReceiving();
}

USBDevice::~USBDevice() {
  PrintLine("Deleting usb device with id " + serialNumber);
  // Before the fields go: the receive thread may be inside OnDataReceived.
  Close();
}

void USBDevice::Close() {
  {
    // The watchdog is never waited for here: it may itself be waiting to
    // delete this device. Asked to stop, it ends at once on its own.
    std::lock_guard<std::mutex> lock(watchdogMutex_);
    watchdog_.RequestStop();
    watchdog_.Release();
  }
  FTDIDevice::Close();
}

void USBDevice::SendCmd(std::string cmd, std::string endOfFrame, std::int32_t /*instrNumber*/) {
  for (char& c : cmd) {
    // Only ASCII letters change, whatever the locale: "ID?" goes out as "id?" and a CR.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  cmd.push_back('\r');
  FTDIDevice::SendCmd(std::move(cmd), std::move(endOfFrame), -1);
}

std::string USBDevice::ToString() {
  return "USBDevice number " + std::to_string(deviceNumber) + " on " + name +
         " with serial number " + serialNumber;
}

std::string USBDevice::GetDeviceInfo() {
  return GetInstrumentId() + " on " + description + " (" + name + ")";
}

std::string USBDevice::GetInstrumentId() const {
  std::lock_guard<std::mutex> lock(idMutex_);
  return instrumentId;
}

// Also true before the id is requested: the flag starts true and VerifyInstrument clears it.
bool USBDevice::IsIdentified() const {
  std::lock_guard<std::mutex> lock(rxMutex_);
  return identified;
}

void USBDevice::OnDeleting() {
  // Test and change share the lock under which Identify sets the flag. If Closed comes first, the
  // later change from Open to Ready fails and the deletion stands.
  std::lock_guard<std::mutex> lock(rxMutex_);
  if (!identified) SetState(DeviceState::Closed);
}

void USBDevice::VerifyInstrument() {
  std::lock_guard<std::mutex> verify(verifyMutex);
  if (GetState() == DeviceState::Closed) return;
  {
    std::lock_guard<std::mutex> lock(watchdogMutex_);
    LibraryThread::Options options;
    options.wakeable = true;
    // The device must already be owned by a shared_ptr: in the constructor weak_from_this() would
    // be empty and the watchdog would end at its first look.
    watchdog_ = LibraryThread::Start(
        "USB watchdog",
        [weak = weak_from_this()](ThreadControl& control) { WatchCommunication(weak, control); },
        options);
  }
  SendEvent("Verify if it's a Quivex instrument", serialNumber, EventCode::Trace);
  // Each step first makes sure the device has not been deleted meanwhile.
  for (int i = 0; i < 3; ++i) {
    if (GetState() == DeviceState::Closed) return;
    SendCmd("?", "\r", -1);
    Sleep(100);
  }
  if (GetState() == DeviceState::Closed) return;
  // With the three pauses of 100 ms, this leaves time for the answers to "?" to arrive before the
  // buffer is emptied.
  Sleep(500);
  if (GetState() == DeviceState::Closed) return;
  {
    // Done before "id?" is sent, since the reply may come at once. From here on, the first text
    // holding an end of frame is judged as the identification.
    std::lock_guard<std::mutex> lock(rxMutex_);
    identified = false;
    idRequested = true;
    rxBuffer.Clear();
  }
  SendCmd("id?", "\r", -1);
  Sleep(200);
}

void USBDevice::WatchCommunication(const std::weak_ptr<CommunicationDevice>& weak,
                                   ThreadControl& control) {
  // The device is held only for each look at it: once it has been deleted
  // elsewhere the watchdog ends without a word.
  auto stateNow = [&weak]() -> std::optional<DeviceState> {
    const std::shared_ptr<CommunicationDevice> device = weak.lock();
    if (!device) return std::nullopt;
    return device->GetState();
  };
  const DWORD start = timeGetTime();
  try {
    std::optional<DeviceState> state = stateNow();
    if (!state || *state == DeviceState::Ready) return;
    for (;;) {
      state = stateNow();
      if (!state || *state == DeviceState::Closed) return;
      // Unsigned subtraction stays right when the timer wraps: from 0xFFFFFF00 to 0x00000100 gives
      // 0x200, or 512 ms.
      if (timeGetTime() - start >= kWatchdogMs) break;
      // The pause ends early only when the device is being closed.
      if (control.Wait(kWatchdogPollMs)) return;
      state = stateNow();
      if (!state || *state == DeviceState::Ready) return;
    }
    const std::shared_ptr<CommunicationDevice> device = weak.lock();
    if (!device) return;
    // The cast holds because VerifyInstrument, which passes its own weak pointer, is the one
    // caller.
    auto& usb = static_cast<USBDevice&>(*device);
    {
      // Waits for a running dialogue to finish, then reads the state afresh, as the reply may have
      // been accepted meanwhile.
      std::lock_guard<std::mutex> verify(usb.verifyMutex);
      const DeviceState now = usb.GetState();
      if (now == DeviceState::Ready || now == DeviceState::Closed) return;
      usb.SendEvent("USB " + usb.serialNumber + " dont communicate => disconnect it!",
                    usb.serialNumber, EventCode::Error);
    }
    RequestDeletion(device);
  } catch (const std::exception& e) {
    PrintLine(std::string("Check watchdog ended: ") + e.what());
  } catch (...) {
    PrintLine("Check watchdog ended");
  }
}

bool USBDevice::OnDataReceived(const char* text) {
  std::vector<std::string> lines;
  std::string reply;
  bool judge = false;
  {
    std::lock_guard<std::mutex> lock(rxMutex_);
    rxBuffer.Append(text, serialNumber);
    const std::string endOfFrame = GetEndOfFrame();
    // Before the id request, text only gathers. Afterwards a split reply waits for its end: with
    // CR as end of frame, "ab" returns here and a following "c\r" lets "abc\r" be judged.
    if (!idRequested || !rxBuffer.Holds(endOfFrame)) return true;
    if (identified) {
      lines = rxBuffer.TakeLines(endOfFrame);
    } else {
      reply = rxBuffer.Text();
      judge = true;
    }
  }
  // Events go out with nothing held: the host may call back into the device.
  for (std::string& line : lines) {
    SendEvent(std::move(line), serialNumber, EventCode::DataReceived);
  }
  if (!judge) return true;

  // Called with rxMutex_ free, because Identify locks it and a std::mutex cannot be locked twice
  // by one thread.
  if (Identify(reply)) {
    // A deletion that came meanwhile is never undone.
    if (!ChangeState(DeviceState::Open, DeviceState::Ready)) return false;
    std::lock_guard<std::mutex> lock(rxMutex_);
    // Identify worked on a copy and refuses empty text, so reply still has its last character
    // here.
    rxBuffer.Clear(reply.back() == '\r');
    return true;
  }
  SendEvent("Device " + serialNumber + " isn't compatible!", serialNumber, EventCode::Info);
  return false;
}

bool USBDevice::Identify(std::string reply) {
  // The empty test must precede pop_back, which is undefined on an empty string.
  if (GetState() == DeviceState::Closed || reply.empty()) return false;
  reply.pop_back();
  std::string id;
  // A model match wins; a reply that is merely a value gets the general id "Quivex". A refused
  // reply leaves instrumentId and identified as they were.
  if (ExtractIdentification(reply, id)) {
    {
      std::lock_guard<std::mutex> lock(idMutex_);
      instrumentId = id;
    }
    SendEvent(serialNumber + " is a Quivex instrument with id " + id, serialNumber,
              EventCode::DeviceReady);
  } else if (MatchValue(reply)) {
    {
      std::lock_guard<std::mutex> lock(idMutex_);
      instrumentId = "Quivex";
    }
    SendEvent(serialNumber + " is a Quivex instrument without id", serialNumber,
              EventCode::DeviceReady);
  } else {
    SendEvent(serialNumber + " is not a Quivex instrument with id " + reply, serialNumber,
              EventCode::Info);
    return false;
  }
  // Set after the id is stored, so lines are handed on only once GetInstrumentId can name the
  // instrument.
  std::lock_guard<std::mutex> lock(rxMutex_);
  identified = true;
  return true;
}

}  // namespace qx
