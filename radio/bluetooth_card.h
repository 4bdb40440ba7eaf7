// The computer's own Bluetooth LE radio as a hub: scanning with the
// runtime's advertisement watcher, the instruments it hears, their
// connections through the runtime with the system's pairing, and their
// disconnection, reset and unpairing.
//
// Threads: the constructor runs on the thread of QX_init; StartScan and
// StopScan on the scan-queue worker; the watcher's handlers and every
// completion on runtime pool threads; DoConnect, DisconnectInstr,
// ResetDongle, EraseBond and WriteToInstr on host threads. A connection
// request waits on its host thread, without a time limit, while the whole
// sequence runs on pool threads.
//
// Lifetime: every runtime handler and completion holds the card only
// through a small shared token and does nothing once the card is closed.
// Close marks the card closed, takes its handlers off the watcher and stops
// it, closes the device of an attempt under way, runs its own steps, and
// then waits (with no lock held) until no handler or attempt runs any more,
// except one running on Close's own thread.
//
// Locks, outermost first: scanResponseMutex (one advertisement at a time)
// before disconnectMutex before eventCounterMutex; an instrument's
// statusMutex before disconnectMutex; connectedMapMutex (walks of the
// connected list in ResetDongle and Close, whose events go out once it is
// released). The card's runtime and attempt locks are innermost and never
// held while an event is sent or a wait runs. InstrFound goes out after
// scanResponseMutex is released.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ble/generic_ble.h"
#include "radio/runtime.h"
#include "radio/bt_instr_direct.h"

namespace qx {

class BluetoothCard : public GenericBLE {
 public:
  static constexpr std::uint32_t kMaxInstr = 6;

  BluetoothCard(std::uint32_t deviceNumber, HANDLE radio, std::string name, std::string address,
                std::string radioName);
  ~BluetoothCard() override;

  void Close() override;
  std::string ToString() override;
  std::string GetDeviceInfo() override;
  bool ChangeParamCommunication(std::uint32_t baudRate, std::uint32_t dataBits,
                                std::uint32_t parity, std::uint32_t stopBits) override;
  std::string GetIdentifier() override;

  void OnInstrRemoved(InstrPtr instrument) override;
  void DiscardText(std::string text) override;
  void WriteToInstr(std::string data, InstrPtr instrument, InstrState stateToRestore) override;
  bool StartScan(std::uint32_t parameter) override;
  bool StopScan() override;
  void DisconnectInstr(InstrPtr instrument, bool withReset) override;
  bool DoConnect(InstrPtr instrument) override;
  std::uint32_t GetMaxInstr() override;
  bool CheckFreePlace(InstrPtr instrument) override;
  void OnInstrReset(InstrPtr instrument) override;
  void ResetDongle() override;
  bool EraseBond(std::string mac) override;
  bool IsPairedToAnotherDongle(std::string mac, AdvMode mode) override;
  bool ConnectWithHandle(InstrPtr instrument, std::uint32_t writeHandle) override;

  // A failed result is reported as Error with the card's address as source:
  // true.
  bool CheckHResult(HRESULT hr, const std::string& message);
  // Codes 5 to 12, 18 and 19 carry the event counter, others -1. Inside the
  // walks of ResetDongle and Close the event waits until the walk's lock is
  // released.
  void SendEventWithCounter(std::string message, std::string source, EventCode code,
                            bool withCounter);
  bool IsClosed() const;

  // The instrument's link went down (raised by the instrument).
  void HandleDisconnectDevice(const BtInstrDirectPtr& instrument);
  void RemoveInstrFromCard(const BtInstrDirectPtr& instrument);
  void CallResetField(const BtInstrDirectPtr& instrument);
  void DeleteFromConnectedMap(const BtInstrDirectPtr& instrument);
  void StartUnpairThread(const BtInstrDirectPtr& instrument);

  // Handlers running now (tests).
  std::size_t RunningHandlers() const;

  struct Life;

 private:
  class Entry;

  HRESULT CreateAdvertisementWatcher();
  void EnumerateKnownBleDevices();
  void AddKnownDeviceFromPath(const WCHAR* path);
  HRESULT OnAdvertisementReceived(IBluetoothLEAdvertisementReceivedEventArgs* args);
  // The InstrFound report of an accepted advertisement, sent once
  // scanResponseMutex is released.
  struct FoundReport {
    std::string message;
    std::string mac;
  };
  HRESULT ProcessAdvertisement(IBluetoothLEAdvertisementReceivedEventArgs* args,
                               std::optional<FoundReport>& found);
  std::size_t ParseAdvertisementSections(IBluetoothLEAdvertisement* advertisement,
                                         std::vector<AdvPartPtr>& parts);
  HRESULT OnWatcherStopped(IBluetoothLEAdvertisementWatcherStoppedEventArgs* args);
  void ReleaseScanQueue();
  ComPtr<IBluetoothLEAdvertisementWatcher> Watcher() const;

  void OnConnectionCompleted(IAsyncOperation<IBluetoothLEDevice*>* operation, AsyncStatus status,
                             const BtInstrDirectPtr& instrument, const AwaitPtr& wait);
  void CheckUnpairOnConnect(const BtInstrDirectPtr& instrument);
  HRESULT SaveBtInstrDirect(const BtInstrDirectPtr& instrument);
  void RegisterConnectedInstr(const BtInstrDirectPtr& instrument);
  HRESULT UnpairDevice(const BtInstrDirectPtr& instrument);
  void OnDisconnectDeviceEvent(const BtInstrDirectPtr& instrument);
  void OnUnpairDeviceEvent(const BtInstrDirectPtr& instrument);
  void DisconnectInstrNow(const BtInstrDirectPtr& instrument, bool withReset);
  // Whether the instrument's record is the one the card hooked: a handler
  // that waited for disconnectMutex while its record was taken out of the
  // lists acts on nothing.
  bool Hooked(const BtInstrDirectPtr& instrument) const;
  void SetHooked(const BtInstrDirectPtr& instrument, bool hooked);

  mutable std::mutex runtimeMutex_;
  bool receivedRegistered_ = false;
  EventRegistrationToken receivedToken{};
  bool stoppedRegistered_ = false;
  EventRegistrationToken stoppedToken{};
  ComPtr<IBluetoothLEAdvertisementWatcher> watcher;
  ComPtr<IBluetoothLEDeviceStatics> deviceStatics;
  ComPtr<IGattDeviceServiceStatics> gattServiceStatics;

  std::mutex disconnectMutex;

  std::shared_ptr<Life> life_;
  // The instrument whose connection is under way: Close closes its device.
  mutable std::mutex attemptMutex_;
  BtInstrDirectPtr attemptInstr_;
  mutable std::mutex hookedMutex_;
  std::vector<std::weak_ptr<BtInstrDirect>> hooked_;
  std::mutex closeMutex_;
  bool closeDone_ = false;
};

}  // namespace qx
