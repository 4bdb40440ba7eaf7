// The bench's FTDI side: virtual FTDI chips on a virtual USB bus, behind the
// D2XX calls of platform/ftd2xx.h, and the firmware on the far end of their
// cables (peers).
//
// A chip is plugged with a configuration (serial number, description, ids,
// COM number...). The library finds it through FT_CreateDeviceInfoList /
// FT_GetDeviceInfoList, opens it exclusively with FT_OpenEx and talks to it.
// Tests and tools/qxhost drive the chip from the other side: they inject bytes
// towards the library, read what the library wrote, check the settings and
// the call log, break calls, unplug the chip, or attach a peer that answers as
// the real device would.
//
// Bytes move at once by default. In timed mode (SetTimedMode) the line is
// modelled at the chip's baud rate and character size in both directions,
// and received bytes reach the library's queue as the chip sends them up:
// when a 62-byte packet fills, or when the latency timer expires with bytes
// in the buffer. The timer runs all the time, one latency period after it
// was last restarted (by the open, a change of the latency or a packet
// sent), so a steady stream goes up once a period. All of it on the bench
// clock.
//
// Everything here is thread-safe. Peers run on threads of their own, never on
// the library's thread that called FT_Write. sim::bench().Reset() unplugs and
// forgets every chip and ends every peer thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/ftd2xx.h"
#include "sim/bench.h"
#include "sim/peer.h"

namespace sim::ftdi {

class Chip;

// ---------------------------------------------------------------- chips

struct ChipConfig {
  // At most 16 bytes are kept: a 16-character serial fills the node's field
  // with no terminator. Open by serial number compares against this text.
  std::string serialNumber;
  // At most 64 bytes are kept (64 fill the field with no terminator).
  std::string description = "USB Serial Converter";
  // Reported as given, with bit 0 (opened) added while a handle is open.
  std::uint32_t flags = 0;
  std::uint32_t type = 5;
  std::uint32_t id = 0x04036001;  // vendor 0403, product 6001
  std::uint32_t locId = 0;        // 0: the bus gives the next location
  // The virtual COM port number; none: FT_GetComPortNumber leaves the
  // caller's number untouched.
  std::optional<std::int32_t> comNumber;
  // The first emptySerialReads list reads of this chip report an empty
  // serial number (a chip that has only just arrived); later ones report it.
  int emptySerialReads = 0;
};

// The last value the library set on the chip; nullopt: never set since the
// chip was plugged.
struct LineSettings {
  std::optional<ULONG> baudRate;
  std::optional<UCHAR> wordLength;
  std::optional<UCHAR> stopBits;
  std::optional<UCHAR> parity;
  std::optional<USHORT> flowControl;
  UCHAR xon = 0;
  UCHAR xoff = 0;
  std::optional<ULONG> readTimeout;
  std::optional<ULONG> writeTimeout;
  std::optional<UCHAR> latencyTimer;
};

// One D2XX call that reached the chip: its name ("FT_Read"), the bench tick
// it was made at and what it returned.
struct CallRecord {
  std::string name;
  std::uint32_t tick = 0;
  FT_STATUS status = FT_OK;
};

// One FT_Write as the chip took it: the bytes handed on to the far end (the
// first bytesWritten of the caller's), the bench tick and the result.
struct WriteRecord {
  std::uint32_t tick = 0;
  std::string bytes;
  DWORD requested = 0;
  FT_STATUS status = FT_OK;
};

class Chip : public PeerLink, public std::enable_shared_from_this<Chip> {
 public:
  ~Chip() override;
  Chip(const Chip&) = delete;
  Chip& operator=(const Chip&) = delete;

  // ---- identity and state
  const ChipConfig& Config() const { return config_; }
  const std::string& Serial() const { return config_.serialNumber; }
  bool Plugged() const;
  bool IsOpen() const;
  // The open handle; nullptr when closed.
  FT_HANDLE Handle() const;

  // ---- what the library did
  LineSettings Settings() const;
  // FT_ModemLine13 / FT_ModemLine10 in call order.
  std::vector<std::string> ModemLineOps() const;
  // Names of the D2XX calls made on this chip (list reads that reported it,
  // open attempts by its serial, every call on its handles), in order.
  std::vector<std::string> Calls() const;
  std::vector<CallRecord> CallRecords() const;
  std::size_t CountCalls(std::string_view name) const;
  void ClearCalls();
  // Every byte the library wrote, in order, as handed on to the far end.
  std::string Written() const;
  std::vector<WriteRecord> Writes() const;
  void ClearWritten();
  // Waits (real time) until pred holds over Written().
  bool WaitWritten(const std::function<bool(const std::string&)>& pred,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool WaitWrittenContains(std::string_view text,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The event handle given to FT_SetEventNotification (nullptr: none).
  HANDLE NotificationEvent() const;
  // Times that event was set with bytes or by SignalEvent (a signal the
  // event refused, such as one the library had closed, is not counted).
  std::uint64_t EventsSet() const;
  // Bytes waiting in the queue the library reads.
  std::size_t Queued() const;
  // Bytes the library has taken with FT_Read since the chip was plugged.
  std::uint64_t BytesRead() const;
  bool WaitBytesRead(std::uint64_t count,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until the library has read everything queued, and nothing is on
  // the line, in the chip's packet buffer or due after the next read.
  bool WaitDrained(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // ---- bytes towards the library
  // One arrival (timed mode: onto the line, as if the peer sent it).
  void Inject(std::string bytes);
  // Several arrivals, one after the other.
  void InjectChunks(const std::vector<std::string>& chunks);
  // These bytes arrive right after the library's next FT_Read has copied
  // its bytes (before it asks for the queue again), as one more arrival: a
  // reply that reaches the driver in two chunks within one read cycle.
  void InjectAfterNextRead(std::string bytes);
  // Sets the notification event with no bytes.
  void SignalEvent();
  // Called, on the delivering thread, just before bytes become visible to
  // the library (benchmarks take their start time here). Empty: none.
  void SetArrivalHook(std::function<void(std::string_view bytes)> hook);

  // ---- faults (in addition to sim::bench().faults(), which every call
  // enters by name)
  // The next `times` calls of `call` on this chip fail with `status` (a
  // negative count: until cleared; 0 clears).
  void Fail(const std::string& call, int times = -1, FT_STATUS status = FT_IO_ERROR);
  // The next `times` FT_OpenEx of this chip return FT_OK with the handle -1
  // (the chip stays closed).
  void OpenGivesInvalidHandle(int times = 1);
  // The next `times` FT_Write hand on only `written` bytes (at most the
  // count), report it in bytesWritten and return `status` (FT_OK too: a
  // short write reported as success).
  void ShortWrite(DWORD written, FT_STATUS status = FT_IO_ERROR, int times = 1);
  // The next `times` FT_GetStatus report `rx` bytes more than are queued,
  // and FT_GetQueueStatus reports 0 until the following FT_GetStatus.
  void StatusMismatch(DWORD rx, int times = 1);

  // ---- the bus
  // Leaves the bus: gone from the next snapshot, every call on its handle
  // fails, its event is no longer set, a blocked FT_Read returns, the peer
  // stops. The object stays readable.
  void Unplug();
  // Back on the bus as a fresh chip with the same configuration (settings,
  // queues and log cleared); handles of the earlier plug stay dead. The
  // attached peer starts again.
  void Replug();

  // ---- the far end
  // Attaches the firmware at the far end (replacing and stopping the one
  // there); it runs while the chip is plugged.
  void Attach(std::shared_ptr<Peer> peer);
  void Detach();
  std::shared_ptr<Peer> AttachedPeer() const;

  // PeerLink
  void FromPeer(std::string bytes) override;
  double BacklogMs() const override;
  double CharMs() const override;

 // The bench's own state of the chip (opaque here).
  struct State;

 private:
  friend struct ChipAccess;
  friend std::shared_ptr<Chip> Plug(ChipConfig config, std::shared_ptr<Peer> peer);
  explicit Chip(ChipConfig config);

  std::unique_ptr<State> s_;
  const ChipConfig config_;
};

// Plugs a chip in (it is in the next snapshot). An empty serial number is
// allowed (it stays empty).
std::shared_ptr<Chip> Plug(ChipConfig config);
// The same with its far end attached before the chip joins the bus, so the
// firmware is there from the first byte the library writes.
std::shared_ptr<Chip> Plug(ChipConfig config, std::shared_ptr<Peer> peer);
// The plugged chip with this serial number; nullptr if none.
std::shared_ptr<Chip> Find(std::string_view serialNumber);
// The plugged chips, in plug order.
std::vector<std::shared_ptr<Chip>> Chips();
// Unplugs every chip (as Chip::Unplug).
void UnplugAll();

// Timed mode: off by default and after a bench reset. Set it before the
// traffic it should govern.
void SetTimedMode(bool on);
bool TimedMode();
// The latency timer a chip starts with (16 ms unless changed).
void SetDefaultLatency(UCHAR ms);

// D2XX handles open now (closed or not), for leak checks.
std::size_t OpenHandleCount();

// Told after a chip has joined (true) or left (false) the bus, on the thread
// that plugged or unplugged it. Observers stay across bench resets.
using BusObserver = std::function<void(const std::shared_ptr<Chip>& chip, bool plugged)>;
int AddBusObserver(BusObserver observer);
void RemoveBusObserver(int id);

}  // namespace sim::ftdi
