// One instrument reached through the computer's own Bluetooth radio: the
// record the radio hub keeps in its lists, and the live link to it through
// the runtime: the connection sequence (name, status watch, 60 s watchdog,
// pairing with the system, GATT discovery and subscriptions), the text it
// sends (notifications and indications cut into frames) and the commands
// written to it.
//
// Threads: Connect and everything it waits for run on runtime pool threads
// while the requester waits in the hub; the status, pairing and value
// handlers run on pool threads at any time while registered; the watchdog
// runs on a thread of its own; Disconnect may run on a host thread while
// discovery completions still run. Every runtime handler holds the record
// weakly and does nothing once it is gone, and its hub only through the
// weak owner reference.
//
// Locks: statusMutex is held by the status handler while it raises
// DisconnectDeviceEvent, whose hub handler takes the hub's disconnectMutex
// (statusMutex before disconnectMutex). writeMutex serialises write starts.
// receiveMutex guards the received text. The teardown, services and owner
// locks are innermost: held only to read or swap a field, never while an
// event is sent, a runtime call is made or a wait runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ble/bt_instr.h"
#include "core/device.h"
#include "core/threads.h"
#include "link/received_text.h"
#include "radio/runtime.h"
#include "radio/await.h"
#include "radio/direct_gatt.h"
#include "radio/instr_event.h"

namespace qx {

class BluetoothCard;
class BtInstrDirect;
using BtInstrDirectPtr = std::shared_ptr<BtInstrDirect>;

class BtInstrDirect : public GenericBTInstr, public std::enable_shared_from_this<BtInstrDirect> {
 public:
  // The connection must reach Connected within this time, looked at every
  // kWatchPollMs; the service discovery is given as long.
  static constexpr DWORD kWatchConnectionMs = 60000;
  static constexpr DWORD kWatchPollMs = 300;
  static constexpr DWORD kServicesWaitMs = 60000;

  explicit BtInstrDirect(std::uint32_t number);
  ~BtInstrDirect() override;

  // "BTInstrDirect with mac <mac>".
  std::string ToString() override;

  // The connection sequence on the device the hub set: S_OK once paired as
  // needed, discovered, subscribed and Connected; E_FAIL otherwise.
  HRESULT Connect();
  // Disconnecting; the status watch, the GATT records, the device, the owner
  // and the buffer factory go. Harmless without a device and when repeated.
  void Disconnect();
  HRESULT CheckPairing();
  HRESULT PairDevice(const ComPtr<IDeviceInformationPairing>& pairing);
  // One write without response of the bytes to the command characteristic,
  // not awaited.
  HRESULT WriteCmd(std::string data);

  // Events of this record; the hub hooks its handlers while the record is
  // in its connected list.
  InstrEvent<BtInstrDirectPtr> UnpairDeviceEvent;
  InstrEvent<BtInstrDirectPtr> DisconnectDeviceEvent;

  // With an owner: the event through it, without counter; without: nothing.
  void SendEventToCard(std::string message, std::string source, EventCode code);
  // A failed result is reported as Error with the MAC as source: true.
  bool CheckHResult(HRESULT hr, const std::string& message);

  std::shared_ptr<BluetoothCard> GetOwner() const;
  void SetOwner(const std::shared_ptr<BluetoothCard>& card);
  ComPtr<IBluetoothLEDevice> GetDevice() const;
  // The hub's resolved device; the previous one is released.
  void SetDevice(ComPtr<IBluetoothLEDevice> value);
  bool HasDevice() const;
  // Closes the device without the rest of Disconnect: for the hub's close,
  // which must end an attempt whose waits hang on the device.
  void CloseDevice();

  std::atomic<std::uint64_t> bluetoothAddress{0};
  std::atomic<std::uint32_t> protectionLevel{0};
  std::atomic<std::uint32_t> connectionStatus{0};
  std::atomic<std::uint8_t> timedOut{0};
  std::atomic<std::uint8_t> pairingInProgress{0};

  // The GATT services recorded by the last discovery, a copy.
  std::vector<std::shared_ptr<DirectService>> GetServices() const;

  // The GATT discovery, the last step of Connect: every service,
  // characteristic and descriptor read uncached, the configuration
  // descriptors of the two data characteristics written and their values
  // subscribed.
  HRESULT DiscoverServices();

 private:
  struct ServicesWait;
  void OnServicesDiscovered(IAsyncOperation<IGattDeviceServicesResult*>* operation,
                            const std::shared_ptr<ServicesWait>& wait);
  HRESULT DiscoverCharacteristics(const std::shared_ptr<DirectService>& service,
                                  const std::shared_ptr<ServicesWait>& wait);
  HRESULT OnCharacteristicsDiscovered(IAsyncOperation<IGattCharacteristicsResult*>* operation,
                                      const std::shared_ptr<DirectService>& service,
                                      const AwaitPtr& wait);
  HRESULT RecoverCharacteristics(const std::shared_ptr<DirectService>& service,
                                 IVectorView<IGattCharacteristic*>* characteristics,
                                 const AwaitPtr& wait);
  HRESULT DiscoverDescriptors(const std::shared_ptr<DirectCharacteristic>& characteristic);
  HRESULT OnDescriptorsDiscovered(IAsyncOperation<IGattDescriptorsResult*>* operation,
                                  const std::shared_ptr<DirectCharacteristic>& characteristic,
                                  const AwaitPtr& wait);
  HRESULT WriteCccd(const std::shared_ptr<DirectCharacteristic>& characteristic);
  HRESULT OnCccdWritten(IAsyncOperation<GattCommunicationStatus>* operation,
                        const std::shared_ptr<DirectCharacteristic>& characteristic,
                        const AwaitPtr& wait);
  HRESULT RegisterValueChanged(const std::shared_ptr<DirectCharacteristic>& characteristic);
  // A wait given up (the time limit, the link torn down, the watchdog):
  // its completion must not go on recording.
  bool Stale(const AwaitPtr& wait) const;

  std::weak_ptr<BtInstrDirect> Weak() { return weak_from_this(); }
  // A runtime handler that reaches this instrument only while it lives, as
  // the runtime may still call once it is gone, and that keeps what body
  // throws from crossing into the runtime.
  template <typename Body>
  auto WhileAlive(Body body) {
    return [weak = Weak(), body = std::move(body)](auto... args) -> HRESULT {
      const std::shared_ptr<BtInstrDirect> self = weak.lock();
      if (!self) return S_OK;
      try {
        return body(*self, args...);
      } catch (...) {
        return E_FAIL;
      }
    };
  }
  // The watchdog's body.
  static void WatchConnection(const std::weak_ptr<BtInstrDirect>& weak, ThreadControl& control);
  HRESULT OnConnectionStatusChanged(IBluetoothLEDevice* sender);
  HRESULT OnPairingRequested(IDeviceInformationCustomPairing* sender,
                             IDevicePairingRequestedEventArgs* args);
  void OnPairingCompleted(IAsyncOperation<IDevicePairingResult*>* operation, AsyncStatus status,
                          const AwaitPtr& wait);
  HRESULT OnValueChanged(IGattCharacteristic* sender, IGattValueChangedEventArgs* args);
  HRESULT OnWriteCompleted(IAsyncOperation<GattCommunicationStatus>* operation,
                           AsyncStatus status);
  // Removes the pairing request registration if it is still there.
  void EndPairing(const ComPtr<IDeviceInformationCustomPairing>& custom);
  // Appends a service the discovery finished, unless the record was torn
  // down meanwhile (then the service is freed here).
  void AddService(std::shared_ptr<DirectService> service);
  bool TornDown() const { return tornDown_.load(); }

  mutable std::mutex teardownMutex_;
  ComPtr<IBluetoothLEDevice> device;
  ComPtr<IBufferFactory> bufferFactory;
  bool statusRegistered_ = false;
  EventRegistrationToken statusChangedToken{};
  mutable std::mutex ownerMutex_;
  std::weak_ptr<BluetoothCard> owner;

  mutable std::mutex pairingMutex_;
  bool pairingRegistered_ = false;
  EventRegistrationToken pairingRequestedToken{};

  mutable std::mutex servicesMutex_;
  std::vector<std::shared_ptr<DirectService>> services;
  // Set by Disconnect, cleared by Connect: completions still running for a
  // torn-down link record nothing.
  std::atomic<bool> tornDown_{false};

  std::mutex writeMutex;
  std::mutex statusMutex;
  std::mutex receiveMutex;
  // Frames leave in the order they were cut, whichever notification cut them.
  std::mutex deliverMutex_;
  ReceivedText receiveBuffer;

  std::mutex watchdogMutex_;
  LibraryThread watchdogThread;
};

}  // namespace qx
