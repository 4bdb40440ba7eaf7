// The hub base that the Bluetooth LE hubs share whatever their radio: the
// instruments found by the current scan and those connected or being
// connected, the MAC texts of the instruments bonded with the hub, the
// connection rules every request passes, command sending in 20-character
// pieces, the hub's scan queue and the running event counter.
//
// Guarding: each list has a private lock held only inside the primitive
// operations below (insert, erase, find, copy, clear), never while calling
// out, so any thread may call them whatever hub locks it holds. Walks run over
// copies. The hub-level mutexes (connectMutex, connectedMapMutex,
// scanResponseMutex, foundMapMutex, listMacPairMutex, eventCounterMutex) keep
// their scopes and orders: scanResponseMutex before foundMapMutex before
// listMacPairMutex; connectedMapMutex before eventCounterMutex; connectMutex
// before the scan queue's own locks. None is recursive.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ble/adv_name.h"
#include "ble/bt_instr.h"
#include "ble/scanning_object.h"
#include "core/device.h"

namespace qx {

// A hub that can write a new advertised name into an instrument's GATT
// Device Name characteristic.
class DeviceNameChanger {
 public:
  virtual ~DeviceNameChanger() = default;
  virtual bool ChangeDeviceName(const BTInstrPtr& instrument, const std::string& name) = 0;
};

enum class InstrMap {
  Connected,
  Found,
};

class GenericBLE : public CommunicationDevice {
 public:
  // unused is kept for the creators' argument order.
  GenericBLE(std::uint32_t deviceNumber, std::uint64_t handle, DeviceType deviceType,
             std::string name, std::uint64_t unused, std::string instanceId);
  ~GenericBLE() override;

  // Lower-cases the command, marks the instrument for reset on "BT RST",
  // appends CR and writes it through WriteToInstr in pieces of at most 20
  // characters. Lost and Aborted records take no command.
  void SendCmd(std::string cmd, std::string endOfFrame, std::int32_t instrNumber) override;
  // Ends the scan queue (worker and timers) and drops both lists. The hubs
  // end their own threads and connections first, then call this. Running it
  // again changes nothing.
  void Close() override;

  // Removes the instrument from the found list; one marked for reset also
  // loses its pairing entry and its bond. Hubs that override run this first.
  virtual void OnInstrRemoved(InstrPtr instrument);
  virtual void DiscardText(std::string text) = 0;
  // One piece (at most 20 characters) of a command. stateToRestore is the
  // instrument's state before the command, which a hub that could not send
  // may put back.
  virtual void WriteToInstr(std::string data, InstrPtr instrument, InstrState stateToRestore) = 0;
  // Run on the scan worker. The hub reports the outcome (ScanStarted or
  // StartScanFailed, SetScanRunning and StartScanTimer on success) and calls
  // the scanner's SetIsWaitingAnswerFromDongle(false) on every outcome.
  virtual bool StartScan(std::uint32_t parameter) = 0;
  virtual bool StopScan() = 0;
  virtual void DisconnectInstr(InstrPtr instrument, bool withReset) = 0;
  // Starts the radio connection on the requester's thread. The hub clears
  // connectionPending and radioConnecting when the attempt ends, also when
  // the connect command could not be sent.
  virtual bool DoConnect(InstrPtr instrument) = 0;
  virtual std::uint32_t GetMaxInstr() = 0;
  virtual bool CheckFreePlace(InstrPtr instrument) = 0;
  virtual void OnInstrReset(InstrPtr instrument) = 0;
  virtual void ResetDongle() = 0;
  virtual bool EraseBond(std::string mac) = 0;
  virtual bool IsPairedToAnotherDongle(std::string mac, AdvMode mode) = 0;
  virtual bool ConnectWithHandle(InstrPtr instrument, std::uint32_t writeHandle) = 0;

  // The text cut into pieces of 20 characters from its start.
  static std::vector<std::string> SplitCommand(const std::string& text);

  // The rules every connection request passes before DoConnect, which runs
  // outside connectMutex and whose result is returned.
  bool ConnectInstr(InstrPtr instrument);

  void AddStartAction(std::uint32_t parameter);
  void AddStopAction();
  const std::shared_ptr<ScanningObject>& GetScanner() const { return scanner; }

  bool CanStartScan();
  void OnCanStartScan();
  void OnCanStopScan();

  // The instrument lists.
  void EraseInstrFromMap(InstrMap map, const std::string& mac);
  // Kept while a connection is pending.
  void ClearFoundInstrList();
  // Copies in the maps' iteration order: positions are the exports' indices.
  std::vector<InstrPtr> GetFoundInstrs() const;
  std::vector<InstrPtr> GetConnectedInstrs() const;
  InstrPtr GetFoundInstr(const std::string& mac) const;
  InstrPtr GetConnectedInstr(const std::string& mac) const;
  // Entries of the connected list, empty ones included.
  std::size_t ConnectedMapSize() const;
  // Empties a list without the found list's connection rule (hub resets).
  void ClearInstrMap(InstrMap map);
  // Takes a found instrument: sets its MAC, hub address, name (the
  // advertised name from its token on), variant, state and number, and
  // stores it, in place of a record of the same MAC whose number it keeps.
  // Refused while a connection is pending.
  bool AddFoundInstr(InstrPtr instrument, const std::string& mac, const AdvNameMatch& match);
  // Lists the instrument as connected, in place of a record of the same
  // MAC, and takes it out of the found list.
  void AddConnectedInstr(InstrPtr instrument);

  // The pairing list: MAC texts of the instruments bonded with this hub.
  void addToListPair(const std::string& mac);
  void DeleteFromListPair(const std::string& mac);
  bool IsInListPair(const std::string& mac) const;
  std::vector<std::string> GetListPair() const;
  void ClearListPair();

  // The hub's own Bluetooth address text; empty until its radio told it.
  std::string GetAdapterId() const;
  void SetAdapterId(std::string value);
  std::string GetInstanceId() const override { return instanceId; }

  // The event counter's value, increased by one in the same step.
  std::int32_t NextEventNumber();
  // Sends a hub event: codes 5 to 12, 18 and 19 carry the event counter,
  // every other code -1.
  void SendHubEvent(std::string message, std::string source, EventCode code);

  bool IsConnectionPending() const { return connectionPending.load(); }
  bool IsRadioConnecting() const { return radioConnecting.load(); }

 protected:
  using Map = std::unordered_map<std::string, InstrPtr>;

  std::mutex eventCounterMutex;
  std::mutex foundMapMutex;
  std::mutex connectMutex;
  std::mutex connectedMapMutex;
  std::mutex scanResponseMutex;
  std::mutex listMacPairMutex;

  // A connection request was accepted and its attempt has not ended.
  std::atomic<bool> connectionPending{false};
  // The radio accepted the connect command; cleared with connectionPending.
  std::atomic<bool> radioConnecting{false};
  // Counts the accepted connection requests, stepped with connectionPending
  // under connectMutex: whoever ends an attempt late can tell whether a newer
  // one has begun meanwhile, and leaves that one's flags alone.
  std::atomic<std::uint32_t> connectionAttempt{0};
  std::atomic<std::uint32_t> nextFoundNumber{0};

 private:
  static void CanStartScanHandler(void* receiver);
  static void CanStopScanHandler(void* receiver);
  Map* MapOf(InstrMap map) const;
  std::mutex& DataMutexOf(InstrMap map) const;
  // The lowest number below GetMaxInstr that no connected record other
  // than `except` holds.
  bool LowestFreeNumber(const GenericBTInstr* except, std::uint32_t& number);

  const std::string instanceId;
  mutable std::mutex adapterIdMutex_;
  std::string adapterId;

  mutable std::mutex connectedData_;
  std::unique_ptr<Map> ConnectedMap;  // absent after Close
  mutable std::mutex foundData_;
  std::unique_ptr<Map> FoundMap;  // absent after Close
  mutable std::mutex pairData_;
  std::vector<std::string> listMacPair;

  std::uint32_t eventCounter = 0;
  std::shared_ptr<ScanningObject> scanner;
};

using GenericBLEPtr = std::shared_ptr<GenericBLE>;

}  // namespace qx
