// The bench's COM ports: virtual serial ports behind the Win32 serial calls of
// platform/serial.h, with their overlapped I/O, and the firmware on the far
// end of their lines (peers).
//
// A port is plugged with a name ("COM5"). The library opens it exclusively
// with CreateFileW (overlapped handles only) and talks to it with ReadFile,
// WriteFile and WaitCommEvent, which go pending as on Windows: the bench
// writes the results into the caller's OVERLAPPED, buffer and event mask when
// an operation completes, and signals the OVERLAPPED's event. Tests and
// tools/qxhost drive the port from the other side: they inject bytes towards
// the library, read what it wrote, check the settings and the call log, hold
// or fail writes, break calls, unplug the port, or attach a peer that answers
// as the real device would.
//
// Bytes move at once (there is no timed line for ports); read time-outs run
// on the bench clock. Bytes that arrive while the port is closed are lost, as
// on a real port, and each open starts with an empty queue. Everything here
// is thread-safe; peers run on threads of their own. sim::bench().Reset()
// unplugs and forgets every port and releases the handles still open on them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/serial.h"
#include "sim/bench.h"
#include "sim/peer.h"

namespace sim::com {

struct PortConfig {
  // What CreateFileW opens ("COM5"), compared without regard to letter case.
  std::string name;
};

// What the library set on the port; nullopt: never set. The line settings and
// time-outs stay from plug to unplug; the event mask belongs to the handle
// that set it and is cleared by each open.
struct PortSettings {
  std::optional<DCB> dcb;
  std::optional<COMMTIMEOUTS> timeouts;
  std::optional<DWORD> eventMask;
};

// One serial call that reached the port: its name ("ReadFile"), the bench
// tick it was made at, what it returned and the error it left (0 when it
// succeeded; ERROR_IO_PENDING when it went pending).
struct CallRecord {
  std::string name;
  std::uint32_t tick = 0;
  BOOL result = TRUE;
  DWORD error = ERROR_SUCCESS;
};

// One WriteFile the port took: the tick, the caller's bytes, what the call
// returned and left as its error, and how the write ended: ERROR_SUCCESS once
// its bytes were handed on to the far end, its failure code, or
// ERROR_IO_PENDING while it is held.
struct WriteRecord {
  std::uint32_t tick = 0;
  std::string bytes;
  BOOL result = TRUE;
  DWORD error = ERROR_SUCCESS;
  DWORD outcome = ERROR_SUCCESS;
};

class Port : public PeerLink, public std::enable_shared_from_this<Port> {
 public:
  ~Port() override;
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  // ---- identity and state
  const PortConfig& Config() const { return config_; }
  const std::string& Name() const { return config_.name; }
  bool Plugged() const;
  bool IsOpen() const;
  // The open handle; nullptr when closed.
  HANDLE Handle() const;

  // ---- what the library did
  PortSettings Settings() const;
  // Names of the serial calls made on this port (open attempts by its name,
  // every call on its handles, CloseHandle included), in order.
  std::vector<std::string> Calls() const;
  std::vector<CallRecord> CallRecords() const;
  std::size_t CountCalls(std::string_view name) const;
  void ClearCalls();
  // Every byte handed on to the far end, in order.
  std::string Written() const;
  std::vector<WriteRecord> Writes() const;
  void ClearWritten();
  // Waits (real time) until pred holds over Written().
  bool WaitWritten(const std::function<bool(const std::string&)>& pred,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool WaitWrittenContains(std::string_view text,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Bytes waiting for the library (a pending read takes its bytes only when
  // it completes).
  std::size_t Queued() const;
  // Bytes the library's reads have taken since the port was plugged.
  std::uint64_t BytesRead() const;
  // Waits until the library has read everything queued.
  bool WaitDrained(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Overlapped operations under way now.
  std::size_t PendingOperations() const;
  // Waits (real time) until exactly `count` operations are under way.
  bool WaitPending(std::size_t count,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // ---- towards the library
  // One arrival: completes the reads and the comm-event wait it satisfies.
  void Inject(std::string bytes);
  // Several arrivals, one after the other.
  void InjectChunks(const std::vector<std::string>& chunks);
  // Comm events other than bytes (EV_BREAK, EV_ERR, ...): those in the mask
  // complete a pending WaitCommEvent, or wait for the next one.
  void RaiseEvents(DWORD events);

  // ---- faults (in addition to sim::bench().faults(), which every call
  // enters by name first)
  // The next `times` calls of `call` on this port fail with `error` (a
  // negative count: until cleared; 0 clears).
  void Fail(const std::string& call, int times = -1, DWORD error = ERROR_GEN_FAILURE);
  // While on, every WriteFile goes pending and its bytes wait. Turning it off
  // releases the writes still held.
  void HoldWrites(bool hold);
  // The writes held now complete in order (their bytes go to the far end
  // then) or fail with `error`; holding goes on until HoldWrites(false).
  void ReleaseWrites();
  void FailHeldWrites(DWORD error = ERROR_GEN_FAILURE);
  // The next `times` ReadFile go pending and complete at once with `error`.
  void FailNextReads(int times, DWORD error = ERROR_GEN_FAILURE);
  // A pending WaitCommEvent ends with `error` and no event, as a serial
  // stack does that cannot watch the line (Wine's ends every wait so on a
  // pseudo-terminal). False when no wait was pending.
  bool EndPendingWait(DWORD error = ERROR_OPERATION_ABORTED);

  // ---- plugging
  // Leaves: CreateFileW no longer finds it, every pending operation completes
  // with ERROR_BAD_COMMAND, every later call on its handle fails with that
  // error (CloseHandle still frees it), the peer stops. The object stays
  // readable.
  void Unplug();
  // Back as a fresh port with the same name (settings, queue, log and knobs
  // cleared); handles of the earlier plug stay dead. The peer starts again.
  void Replug();

  // ---- the far end
  // Attaches the firmware at the far end (replacing and stopping the one
  // there); it runs while the port is plugged.
  void Attach(std::shared_ptr<Peer> peer);
  void Detach();
  std::shared_ptr<Peer> AttachedPeer() const;

  // PeerLink: bytes from the peer arrive at once.
  void FromPeer(std::string bytes) override;
  double BacklogMs() const override { return 0; }
  double CharMs() const override { return 0; }

  // The bench's own state of the port (opaque here).
  struct State;

 private:
  friend struct PortAccess;
  friend std::shared_ptr<Port> Plug(PortConfig config, std::shared_ptr<Peer> peer);
  explicit Port(PortConfig config);

  std::unique_ptr<State> s_;
  const PortConfig config_;
};

// Plugs a port in. A name names one port: a port plugged with the name of one
// already there replaces it (the earlier one is unplugged).
std::shared_ptr<Port> Plug(PortConfig config);
// The same with its far end attached before the port appears, so the
// firmware is there from the first byte the library writes.
std::shared_ptr<Port> Plug(PortConfig config, std::shared_ptr<Peer> peer);
// The plugged port with this name (any letter case); nullptr if none.
std::shared_ptr<Port> Find(std::string_view name);
// The plugged ports, in plug order.
std::vector<std::shared_ptr<Port>> Ports();
// Unplugs every port (as Port::Unplug).
void UnplugAll();

// Port handles not yet closed (dead ones included), for leak checks.
std::size_t OpenHandleCount();

}  // namespace sim::com
