// What the two USB dongles share whatever their wire protocol: found
// instruments from advertisements and the pairing filter, the connection
// watchdog, the reports of a completed connection and of a lost link, the
// rules for bonds, disconnections, the reset and the close, and the table
// from the dongle's connection handles to the instruments on them. The
// protocol itself is in the primitives (the pure operations declared after
// GenericBLE's), which each dongle implements with its own commands.
//
// Threads that come here: the host's (DisconnectInstr, ResetDongle,
// ConnectInstr and so CheckFreePlace, the dongles' DoConnect), the manager's
// (Close), the dongle's reader (advertisements, connection reports, lost
// links, handle lookups) and the connection watchdogs.
//
// Locks: connectingMutex guards connectingInstr; connectedMapMutex is held
// where the connected instruments are walked. Neither is held while an event
// goes to the host or while a thread is joined: the host may call back into
// the hub from its callback, and a joined thread may be waiting for that
// callback. Events made under them are sent, in the order they were made,
// once they are released. The link table and the watchdog list have locks of
// their own, held only inside their operations.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ble/generic_ble.h"
#include "core/threads.h"

namespace qx {

// The bytes from the last to the first, each as two upper-case hexadecimal
// digits: 86 01 gives 0186.
std::string ConvertToHexString(const std::uint8_t* bytes, std::uint32_t count);

class DongleGeneric : public GenericBLE {
 public:
  // A connection attempt that neither completes nor fails is given up this
  // long after its watchdog started, looked at every kWatchPollMs.
  static constexpr DWORD kWatchConnectionMs = 30000;
  static constexpr DWORD kWatchPollMs = 100;

  DongleGeneric(std::uint32_t deviceNumber, std::uint64_t handle, DeviceType deviceType,
                std::string name, std::string instanceId);
  // Every dongle's own destructor runs Close first, while its primitives
  // still exist, so this one finds the dongle closed. One that did not has
  // the threads of this class ended here, without any primitive being
  // called.
  ~DongleGeneric() override;

  // Asks every connected instrument's link down (no reset), marks the dongle
  // closed and Closed, ends the watchdogs and the reader, stops its events,
  // drops the link table, then runs GenericBLE::Close and ClosePort. No event
  // reaches the host once it has returned. Running it again changes nothing.
  void Close() override;

  // GenericBLE's body, then the instrument's link entry goes (only if the
  // handle is still its own) and, for a reset, its bond in the dongle.
  void OnInstrRemoved(InstrPtr instrument) override;
  void DiscardText(std::string text) override;
  // With a reset, a live link is sent "BT RST" and its end is reported when
  // it comes; otherwise the record is forgotten at once. Without, the link is
  // asked down; a lost or abandoned record has none of its own any more, so
  // it is forgotten and reported Disconnected at once.
  void DisconnectInstr(InstrPtr instrument, bool withReset) override;
  // False only when bonding is on, every bond slot is taken, some of them by
  // instruments not connected now, and none by this one.
  bool CheckFreePlace(InstrPtr instrument) override;
  void OnInstrReset(InstrPtr instrument) override;
  // Stops a running scan, sends "BT RST" to every connected instrument,
  // empties the three lists and the dongle's bonds and reloads its scan
  // settings.
  void ResetDongle() override;
  // The pairing filter of an advertisement; a bonded MAC that advertises as
  // discoverable has lost its bond, which is forgotten here too.
  bool IsPairedToAnotherDongle(std::string mac, AdvMode mode) override;

  // The dongle primitives.
  // Deletes one bond kept in the dongle; 0xFF means none.
  virtual void DeleteBond(std::uint8_t bondHandle) = 0;
  // Asks the dongle to drop the instrument's link; the flag is not used.
  virtual void RadioDisconnect(InstrPtr instrument, std::uint8_t resetFlag) = 0;
  // Whether the dongle keeps bonds, which turns on the pairing-list rules.
  virtual bool UseBonding() = 0;
  // Run by OnConnectionComplete with connectingMutex held; clears
  // connectionPending, radioConnecting and connectingInstr.
  virtual void OnConnected() = 0;
  virtual bool EraseAllBonds() = 0;
  virtual bool DisconnectByHandle(std::uint8_t connectionHandle) = 0;
  virtual void ClosePort() = 0;
  virtual void DeletePairing(InstrPtr instrument) = 0;
  virtual bool EndProcedure() = 0;
  // Gives up a connection attempt (instrument may be empty): clears both
  // pending flags, marks the record Aborted and takes it out of the lists.
  // Called with connectingMutex held by the watchdog and by
  // OnInstrDisconnected. A handle the record does not own (its link was
  // never reported, or another link has it now) must be neither disconnected
  // nor erased: OwnsConnectionHandle and ReleaseConnHandle tell.
  virtual void AbortConnection(std::uint16_t connectionHandle, InstrPtr instrument) = 0;
  virtual void SetScanParameters() = 0;

  // Appends one part per AD structure of the advertisement data. Reads no
  // byte at or past length: a structure cut short keeps the data bytes that
  // are there as a last part of its type without a UUID (a service-data
  // structure cut before its UUID included), and a lone length byte or type
  // byte at the end gives no part. Always 0.
  static std::int32_t ParseAdvertisingData(const std::uint8_t* data, std::uint32_t length,
                                           std::vector<AdvPartPtr>& parts);
  // The found instrument an advertisement makes, filed in the found list;
  // empty when it is not taken (fewer than two parts, no matching name,
  // bonded elsewhere, a connection pending). `fill` writes in what the
  // caller's protocol knows (address, signal, bond) before the record is
  // filed, since a host may read it from the list at once; the caller then
  // calls ReportFoundInstr.
  BTInstrPtr HandleAdvertisement(std::string mac, const std::uint8_t* data, std::uint32_t length,
                                 const std::function<void(BTInstr&)>& fill);
  void ReportFoundInstr(const InstrPtr& instrument);
  // The last step of a connection procedure: the connecting instrument
  // becomes Connected and is reported.
  void OnConnectionComplete();
  // The dongle saw the instrument's link go down, for the reason given.
  void OnInstrDisconnected(InstrPtr instrument, std::string reason);
  // The connected instrument that owns this connection handle; empty when
  // the handle is not in the link table or its MAC not in the connected list.
  BTInstrPtr GetInstrByHandle(std::uint16_t connectionHandle) const;
  void DisconnectWithReset(InstrPtr instrument);

  // Watchdogs whose thread has not ended yet.
  std::size_t RunningWatchdogs() const;

 protected:
  // Starts the watchdog of the connection attempt under way; the dongle's
  // DoConnect calls it once the connect command went out and the record is
  // Connecting, with no hub lock held. Never waits for the previous
  // watchdog: that one is asked to stop and kept aside, and joined once it
  // has ended. False when the dongle is closed or no thread could be had;
  // the attempt then has no deadline.
  bool StartWatchConnection();
  // The watchdog's body: ends the attempt once it is over, or gives it up
  // when it has not completed 30 s after the start. Holds the dongle only
  // between its 100 ms waits, and ends quietly once the dongle is gone.
  static void WatchConnection(std::weak_ptr<CommunicationDevice> dongle, std::uint32_t attempt,
                              ThreadControl& control);
  // Ends the dongle's reader thread and waits for it; Close runs it once the
  // dongle is marked Closed. This one asks portThread to stop and joins it;
  // a dongle whose reader belongs to its link ends the link's reader
  // instead. On the reader itself it only lets the thread end on its own.
  virtual void JoinPortThread();

  // The link table: connection handle to the MAC of the instrument on it.
  // Filled by each dongle when a link is established.
  void SetConnHandle(std::uint16_t connectionHandle, std::string mac);
  // The MAC on the handle; empty when none.
  std::string GetConnHandleMac(std::uint16_t connectionHandle) const;
  // Whether the record's connectionHandle is listed as its own link.
  bool OwnsConnectionHandle(const BTInstr& instrument) const;
  // Erases the handle only while it is the link of the instrument with this
  // MAC: a handle the dongle has given to another link meanwhile stays.
  void ReleaseConnHandle(std::uint16_t connectionHandle, const std::string& mac);
  // Erases the handle whatever it maps to.
  void EraseConnHandle(std::uint16_t connectionHandle);

  // Bonds the dongle can keep; the AT module sets 16.
  std::atomic<std::uint32_t> maxBonds{8};
  // The instrument of the attempt under way: set by the dongle's DoConnect,
  // released by OnConnected and by every path that ends the attempt.
  // Guarded by connectingMutex.
  std::mutex connectingMutex;
  InstrPtr connectingInstr;
  // The dongle's reader, when it is a thread of its own (see JoinPortThread).
  LibraryThread portThread;
  std::atomic<bool> closed{false};

 private:
  struct Watchdog {
    LibraryThread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  // An event made under a hub lock, sent once the lock is released.
  struct HubEvent {
    std::string message;
    std::string source;
    EventCode code;
    bool printed = false;  // the message also goes to standard output, after the event
  };
  using Outbox = std::vector<HubEvent>;
  enum class WatchStep { GoOn, Ended };

  void Send(Outbox& outbox);
  void Disconnect(const InstrPtr& instrument, bool withReset, Outbox& outbox);
  // The watchdog's steps, each run while the watchdog holds the dongle.
  InstrPtr WatchedInstr();
  WatchStep CheckConnection(const InstrPtr& watched, std::uint32_t attempt, DWORD deadline);
  void EndWatchedAttempt(const InstrPtr& watched, std::uint32_t attempt);
  // Both pending flags cleared, only while no newer attempt was accepted.
  void EndAttempt(std::uint32_t attempt);
  std::vector<Watchdog> TakeWatchdogs();
  std::optional<std::string> FindConnHandle(std::uint16_t connectionHandle) const;

  mutable std::mutex connHandleData_;
  std::unique_ptr<std::unordered_map<std::uint16_t, std::string>>
      ConnHandleMap;  // absent after Close

  // Never held while a thread is joined.
  mutable std::mutex watchdogsMutex_;
  Watchdog watchThread;                    // the latest attempt's
  std::vector<Watchdog> endingWatchdogs_;  // earlier ones, until they have ended

  std::mutex closeMutex_;
};

using DongleGenericPtr = std::shared_ptr<DongleGeneric>;

}  // namespace qx
