/*
 * Carries bytes both ways between the COM link and the dongle that owns this object. SendPacket
 * trims a command to its declared length, writes it under a mutex and polls an atomic flag.
 * Incoming bytes pass from OnBytes to SeparateMessage, which feeds the framer and takes packets
 * until it asks for more, and then to DispatchPacket, which picks the owner's handler. A packet
 * that is no event sets the flag first, which is how the reading side ends a sender's wait.
 */
#include "ble/bgapi/bgapi_link.h"

#include <exception>
#include <new>

#include "core/console.h"
#include "platform/kernel.h"

namespace qx {

namespace {

ComLink::Options DongleLinkOptions() {
  ComLink::Options options;
  options.waitMs = 2000;
  // The manager configured the port and set its mask when it opened it.
  options.setUpPort = false;
  options.eventTries = 5;
  return options;
}

}  // namespace

// link_ is declared last, so the flag, the mutex and the buffers its callbacks use are built
// before it and destroyed after it.
BgapiLink::BgapiLink(HANDLE port, BgapiLinkOwner& owner)
    : owner_(owner), link_(port, *this, DongleLinkOptions()) {}

BgapiLink::~BgapiLink() { Close(); }

void BgapiLink::Start() { link_.Start(); }

void BgapiLink::Close() { link_.Close(); }

void BgapiLink::StopReading() { link_.StopReading(); }

void BgapiLink::Trace(const std::string& message) {
  owner_.LinkEvent(message, owner_.LinkSource(), EventCode::Trace, -1);
}

bool BgapiLink::SendPacket(std::vector<std::uint8_t> packet) {
  if (packet.size() < kBgapiHeaderSize) return false;
  // A length byte of 3 means 7 bytes go out; in a 47-byte buffer the other 40 are left behind. The
  // check above must come first, since it makes packet[1] readable.
  const std::size_t size = kBgapiHeaderSize + packet[1];
  if (size > packet.size()) return false;

  std::lock_guard<std::mutex> one(writeMutex);
  const ComWriteResult result =
      link_.Write(reinterpret_cast<const char*>(packet.data()), static_cast<DWORD>(size));
  switch (result.kind) {
    case ComWrite::Done:
      Trace("Write to dongle success!");
      break;
    case ComWrite::DoneAfterPending:
      break;
    case ComWrite::PendingWaitFailed:
      PrintLine("Error when sending data (default)");
      break;
    case ComWrite::PendingResultFailed:
      PrintLine("Error when sending data (WAIT_OBJECT)");
      break;
    case ComWrite::Failed:
    case ComWrite::Closed:
      // A closed link is a port that refuses the write.
      PrintLine("Error when sending data");
      break;
  }
  if (!result.ok()) {
    Trace("Error when sending data!");
    return false;
  }
  // The flag is tested before each sleep, so a response that is already in costs no pause.
  for (int poll = 0; poll < kResponsePolls && !responseReceived.load(); ++poll) Sleep(kResponsePollMs);
  // Cleared after the wait, not before the write: a response handler that sends relies on finding
  // the flag set by DispatchPacket.
  responseReceived.store(false);
  return true;
}

bool BgapiLink::OnBytes(const char* text, std::size_t size) {
  SeparateMessage(reinterpret_cast<const std::uint8_t*>(text), size);
  return true;
}

void BgapiLink::OnReaderEvent(ComReaderEvent event, DWORD error) {
  switch (event) {
    case ComReaderEvent::Started:
      Trace("Start dataReceived thread");
      break;
    case ComReaderEvent::EventCreateFailed:
      Trace("Can't Create Event");
      break;
    case ComReaderEvent::EventsFailed:
      // The one reader event sent as an Error; the others go out as traces, which the dongle
      // drops.
      owner_.LinkEvent("Fatal error when creating Event", owner_.LinkSource(), EventCode::Error, -1);
      break;
    case ComReaderEvent::WaitFailed:
      Trace("ErrorWAit");
      break;
    case ComReaderEvent::ReadFailed:
      Trace("Communciation Error" + std::to_string(error));
      break;
    case ComReaderEvent::ReadWaitFailed:
      PrintLine("WAIT_FAILED");
      Trace("WAIT_FAILED");
      break;
    case ComReaderEvent::ReadResultFailed:
      Trace("Can't get overlapped result");
      break;
    case ComReaderEvent::Ended:
      Trace("End DataReceive");
      break;
  }
}

void BgapiLink::SeparateMessage(const std::uint8_t* bytes, std::size_t count) {
  try {
    receiveBuffer.Append(bytes, count);
  } catch (const std::bad_alloc& e) {
    PrintLine(std::string("BadAlloc (SeparateMessage): ") + e.what());
    // The new bytes are lost, so a packet begun in the buffer could no longer be completed
    // correctly; it goes too.
    receiveBuffer.Clear();
    return;
  }
  for (;;) {
    switch (receiveBuffer.TakePacket(packet_)) {
      case BgapiFramer::Next::NeedMore:
        return;
      case BgapiFramer::Next::Error:
        PrintLine("Packet error!");
        Trace("Packet error!");
        return;
      case BgapiFramer::Next::Packet:
        break;
    }
    // A handler that fails costs its own packet only: those behind it in
    // the buffer are handled now, not left until the dongle sends again.
    try {
      DispatchPacket(packet_);
    } catch (const std::exception& e) {
      PrintLine(std::string("Catch error: ") + e.what());
    } catch (...) {
      PrintLine("Catch error: ");
    }
  }
}

void BgapiLink::DispatchPacket(const std::vector<std::uint8_t>& packet) {
  // Leaves out the 0 byte the framer adds: a 4-byte response arrives here as 5 bytes and is handed
  // on with size 4.
  const std::size_t size = packet.size() - 1;
  if (packet[0] == kBgapiEvent) {
    Trace("Receive EVENT on Dongle!");
    if (const auto kind = FindEventKind(packet.data())) owner_.HandleEvent(*kind, packet.data(), size);
    return;
  }
  // Before the handler: a command the handler sends finds its wait over.
  responseReceived.store(true);
  // A response without a row reaches no handler, yet it has already ended the sender's wait above.
  if (const auto kind = FindResponseKind(packet.data())) owner_.HandleResponse(*kind, packet.data(), size);
}

}  // namespace qx
