// The byte link of a BGAPI dongle on its virtual COM port: one command at a
// time, each followed by a short wait for a response; the reader that cuts
// what the dongle sends into packets and hands each, recognised by its
// header, to the owner's response or event handler on the reader thread, one
// at a time and in arrival order. The link stands on the COM link, which
// keeps the reader's one comm-event wait across its time-outs and ends every
// pending operation when it closes.
//
// The response wait paces the commands and checks nothing: any response ends
// it, whatever command it answers, and one that never comes costs 500 ms. A
// response handler that sends the next command finds the wait already over
// (the flag is set before the handler runs); a command sent from an event
// handler waits the full time, since the reader that would end the wait is
// the thread waiting.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ble/bgapi/bgapi_packet.h"
#include "core/device.h"
#include "link/com_link.h"

namespace qx {

// What the link needs of the dongle that owns it. Called on the reader
// thread; LinkSource and LinkEvent also on a sender's, for the traces of
// SendPacket.
class BgapiLinkOwner {
 public:
  virtual ~BgapiLinkOwner() = default;
  // The source of the link's traces and events: the dongle's address text.
  virtual std::string LinkSource() = 0;
  // An event in the dongle's name, traces included (the dongle drops them).
  virtual void LinkEvent(std::string message, std::string source, EventCode code,
                         std::int32_t sequenceNumber) = 0;
  // Whether the reader goes on: the dongle is Ready. Checked at each pass.
  virtual bool LinkReady() = 0;
  // One recognised packet: its header and payload (size bytes) and a 0 byte
  // after them. The bytes are the link's; they go when the handler returns.
  // An exception the handler throws is written on standard output and the
  // next packet is handled.
  virtual void HandleResponse(BgapiResponseKind kind, const std::uint8_t* packet, std::size_t size) = 0;
  virtual void HandleEvent(BgapiEventKind kind, const std::uint8_t* packet, std::size_t size) = 0;
};

class BgapiLink : private ComSink {
 public:
  // The response wait: polls of this many milliseconds, at most this often.
  static constexpr DWORD kResponsePollMs = 10;
  static constexpr int kResponsePolls = 50;

  // port: the dongle's COM port, opened by the manager for overlapped I/O
  // with the comm-event mask EV_RXCHAR; the link owns it once started.
  BgapiLink(HANDLE port, BgapiLinkOwner& owner);
  BgapiLink(const BgapiLink&) = delete;
  BgapiLink& operator=(const BgapiLink&) = delete;
  ~BgapiLink() override;

  // Starts the reader and returns once it listens. Raises std::system_error
  // when the thread cannot start, leaving the port to the caller.
  void Start();

  // Ends the reader at once, ends a write under way, closes the port. Safe
  // to call again. From a handler it only stops the reader; the port closes
  // at the owner's next Close.
  void Close();

  // Ends the reader at once; commands can still be written until Close,
  // though no response is seen any more.
  void StopReading();

  // Writes one command (its header's length byte tells how many of the bytes
  // are its own), then waits for a response. True when the write succeeded,
  // whether or not a response came; false when it failed, which is written
  // on standard output and traced, and when the packet is shorter than its
  // header says (nothing is written then).
  bool SendPacket(std::vector<std::uint8_t> packet);

  // Runs io(port) unless the port is closed or being closed; false then.
  template <typename Io>
  bool WithPort(Io&& io) {
    return link_.WithPort(std::forward<Io>(io));
  }

 private:
  // ComSink, on the reader thread.
  bool Receiving() override { return owner_.LinkReady(); }
  bool OnBytes(const char* text, std::size_t size) override;
  void OnReaderEvent(ComReaderEvent event, DWORD error) override;

  // Cuts what has come into packets and dispatches each complete one.
  void SeparateMessage(const std::uint8_t* bytes, std::size_t count);
  void DispatchPacket(const std::vector<std::uint8_t>& packet);
  void Trace(const std::string& message);

  BgapiLinkOwner& owner_;
  // The write and the response wait after it are one unit: commands go out
  // one at a time. Innermost of the dongle's locks.
  std::mutex writeMutex;
  // Set by the reader for every response before its handler runs, polled
  // and cleared by the sender.
  std::atomic<bool> responseReceived{false};
  // Only the reader thread touches these.
  BgapiFramer receiveBuffer;
  std::vector<std::uint8_t> packet_;
  ComLink link_;
};

}  // namespace qx
