#include "radio/bt_instr_direct.h"

#include <exception>
#include <utility>

#include "core/console.h"
#include "core/constants.h"
#include "platform/kernel.h"
#include "radio/bluetooth_card.h"
#include "radio/radio_text.h"

namespace qx {

BtInstrDirect::BtInstrDirect(std::uint32_t number) : GenericBTInstr(number) {}

BtInstrDirect::~BtInstrDirect() {
  try {
    {
      std::lock_guard<std::mutex> lock(watchdogMutex_);
      // On the watchdog's own thread this lets it end by itself.
      watchdogThread.RequestStop();
      watchdogThread.Join();
    }
    Disconnect();
  } catch (...) {
  }
}

std::string BtInstrDirect::ToString() { return "BTInstrDirect with mac " + GetMac(); }

// ---------------------------------------------------------------------------
// Owner, device and events

std::shared_ptr<BluetoothCard> BtInstrDirect::GetOwner() const {
  std::lock_guard<std::mutex> lock(ownerMutex_);
  return owner.lock();
}

void BtInstrDirect::SetOwner(const std::shared_ptr<BluetoothCard>& card) {
  std::lock_guard<std::mutex> lock(ownerMutex_);
  owner = card;
}

ComPtr<IBluetoothLEDevice> BtInstrDirect::GetDevice() const {
  std::lock_guard<std::mutex> lock(teardownMutex_);
  return device;
}

void BtInstrDirect::SetDevice(ComPtr<IBluetoothLEDevice> value) {
  ComPtr<IBluetoothLEDevice> previous;  // released outside the lock
  std::lock_guard<std::mutex> lock(teardownMutex_);
  previous = std::exchange(device, std::move(value));
}

bool BtInstrDirect::HasDevice() const {
  std::lock_guard<std::mutex> lock(teardownMutex_);
  return static_cast<bool>(device);
}

void BtInstrDirect::CloseDevice() {
  const ComPtr<IBluetoothLEDevice> current = GetDevice();
  if (!current) return;
  ComPtr<IClosable> closable;
  if (SUCCEEDED(current.As(&closable))) closable->Close();
}

void BtInstrDirect::SendEventToCard(std::string message, std::string source, EventCode code) {
  const std::shared_ptr<BluetoothCard> card = GetOwner();
  if (!card) return;
  card->SendEventWithCounter(std::move(message), std::move(source), code, false);
}

bool BtInstrDirect::CheckHResult(HRESULT hr, const std::string& message) {
  if (SUCCEEDED(hr)) return false;
  SendEventToCard(message, GetMac(), EventCode::Error);
  return true;
}

// ---------------------------------------------------------------------------
// Connection

HRESULT BtInstrDirect::Connect() {
  const ComPtr<IBluetoothLEDevice> dev = GetDevice();
  if (!dev) return E_FAIL;
  tornDown_ = false;
  ComPtr<IBufferFactory> factory;
  if (CheckHResult(GetActivationFactory(RuntimeClass_Buffer, &factory),
                   "Can't get bufferFactory")) {
    return E_FAIL;
  }
  {
    ComPtr<IBufferFactory> previous;
    std::lock_guard<std::mutex> lock(teardownMutex_);
    previous = std::exchange(bufferFactory, std::move(factory));
  }
  state = InstrState::Connecting;
  timedOut = 0;
  {
    HString deviceName;
    if (CheckHResult(dev->get_Name(deviceName.ReleaseAndGetAddressOf()), "Can't get name")) return E_FAIL;
    SetName(HStringText(deviceName));
  }
  BluetoothConnectionStatus status{};
  if (CheckHResult(dev->get_ConnectionStatus(&status), "Can't get status")) return E_FAIL;
  {
    // The handler compares each report with the last status seen: starting
    // from the status read now, a device already connected reports its drop.
    std::lock_guard<std::mutex> lock(statusMutex);
    connectionStatus = static_cast<std::uint32_t>(status);
  }
  bool registered;
  {
    std::lock_guard<std::mutex> lock(teardownMutex_);
    registered = statusRegistered_;
  }
  if (!registered) {
    auto handler = MakeTypedHandler<IBluetoothLEDevice*, IInspectable*>(
        WhileAlive([](BtInstrDirect& self, IBluetoothLEDevice* sender, IInspectable*) {
          return self.OnConnectionStatusChanged(sender);
        }));
    EventRegistrationToken token{};
    if (CheckHResult(dev->add_ConnectionStatusChanged(handler.Get(), &token),
                     "Can't add Connectionstatus")) {
      return E_FAIL;
    }
    std::lock_guard<std::mutex> lock(teardownMutex_);
    statusChangedToken = token;
    statusRegistered_ = true;
  }
  {
    std::lock_guard<std::mutex> lock(watchdogMutex_);
    watchdogThread.Join();
    const std::weak_ptr<BtInstrDirect> weak = Weak();
    try {
      watchdogThread = LibraryThread::Start(
          "connection watchdog",
          [weak](ThreadControl& control) { WatchConnection(weak, control); },
          LibraryThread::Options{kThreadStack, true});
    } catch (const std::exception& e) {
      // Without a watchdog the attempt has no deadline; it goes on.
      PrintLine(std::string("Connection watchdog: ") + e.what());
    }
  }
  const HRESULT hr = CheckPairing();
  if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
  // Only from Connecting: a drop or a disconnection meanwhile has decided
  // the record's fate already.
  InstrState expected = InstrState::Connecting;
  if (!state.compare_exchange_strong(expected, InstrState::Connected)) return E_FAIL;
  return S_OK;
}

void BtInstrDirect::WatchConnection(const std::weak_ptr<BtInstrDirect>& weak, ThreadControl& control) {
  const DWORD start = timeGetTime();
  for (;;) {
    {
      // Held only while it looks, so the record can go meanwhile.
      const BtInstrDirectPtr self = weak.lock();
      if (!self) return;
      const InstrState s = self->state.load();
      if (s == InstrState::Connected || s == InstrState::Disconnecting || s == InstrState::Lost ||
          s == InstrState::Aborted) {
        return;
      }
    }
    if (control.Wait(kWatchPollMs)) return;
    // Unsigned: the tick may wrap.
    if (timeGetTime() - start >= kWatchConnectionMs) {
      PrintLine("Timeout connection");
      if (const BtInstrDirectPtr self = weak.lock()) self->timedOut = 1;
      return;
    }
  }
}

HRESULT BtInstrDirect::CheckPairing() {
  PrintLine("Check if " + GetMac() + " must be paired!");
  const ComPtr<IBluetoothLEDevice> dev = GetDevice();
  if (!dev) return E_FAIL;
  ComPtr<IBluetoothLEDevice2> dev2;
  if (CheckHResult(dev.As(&dev2), "Can't get device2")) return E_FAIL;
  ComPtr<IDeviceInformation> info;
  if (CheckHResult(dev2->get_DeviceInformation(info.ReleaseAndGetAddressOf()), "Can't get deviceInfo") || !info) return E_FAIL;
  ComPtr<IDeviceInformation2> info2;
  if (CheckHResult(info.As(&info2), "Can't get deviceInfo2")) return E_FAIL;
  ComPtr<IDeviceInformationPairing> pairing;
  if (CheckHResult(info2->get_Pairing(pairing.ReleaseAndGetAddressOf()), "Can't get pairing") || !pairing) return E_FAIL;
  boolean isPaired = false;
  if (CheckHResult(pairing->get_IsPaired(&isPaired), "Can't get IsPaired")) return E_FAIL;
  boolean canPair = false;
  if (CheckHResult(pairing->get_CanPair(&canPair), "Can't get CanPair")) return E_FAIL;
  if (isPaired) {
    ComPtr<IDeviceInformationPairing2> pairing2;
    if (CheckHResult(pairing.As(&pairing2), "Can't get pairing2")) return E_FAIL;
    DevicePairingProtectionLevel level{};
    if (CheckHResult(pairing2->get_ProtectionLevel(&level), "Can't get protection level")) return E_FAIL;
    protectionLevel = static_cast<std::uint32_t>(level);
    PrintLine("Already paired Level: " + std::to_string(protectionLevel.load()));
    bondHandle = GetAdvMode() == AdvMode::GeneralDiscoverable ? 255 : 1;
    return DiscoverServices();
  }
  if (!canPair) {
    PrintLine("Device can't be pair: " + std::to_string(0));
    return E_FAIL;
  }
  PrintLine("Device can be pair: " + std::to_string(1));
  PrintLine("Device isn't paired, Start pairing device...");
  return PairDevice(pairing);
}

void BtInstrDirect::EndPairing(const ComPtr<IDeviceInformationCustomPairing>& custom) {
  EventRegistrationToken token{};
  bool registered;
  {
    std::lock_guard<std::mutex> lock(pairingMutex_);
    registered = std::exchange(pairingRegistered_, false);
    token = pairingRequestedToken;
    pairingRequestedToken = {};
  }
  if (registered && custom) custom->remove_PairingRequested(token);
  pairingInProgress = 0;
}

HRESULT BtInstrDirect::PairDevice(const ComPtr<IDeviceInformationPairing>& pairing) {
  ComPtr<IDeviceInformationPairing2> pairing2;
  if (CheckHResult(pairing.As(&pairing2), "Can't get pairingInfo2")) return E_FAIL;
  ComPtr<IDeviceInformationCustomPairing> custom;
  if (CheckHResult(pairing2->get_Custom(custom.ReleaseAndGetAddressOf()), "Can't get customPairing") || !custom) return E_FAIL;
  auto requested = MakeTypedHandler<IDeviceInformationCustomPairing*, IDevicePairingRequestedEventArgs*>(
      WhileAlive([](BtInstrDirect& self, IDeviceInformationCustomPairing* sender,
                    IDevicePairingRequestedEventArgs* args) { return self.OnPairingRequested(sender, args); }));
  {
    EventRegistrationToken token{};
    if (CheckHResult(custom->add_PairingRequested(requested.Get(), &token),
                     "Can't add pairing Requested")) {
      return E_FAIL;
    }
    std::lock_guard<std::mutex> lock(pairingMutex_);
    pairingRequestedToken = token;
    pairingRegistered_ = true;
  }
  pairingInProgress = 1;
  DevicePairingProtectionLevel level;
  if (GetAdvMode() == AdvMode::GeneralDiscoverable) {
    PrintLine("Simple profil, no encryption needed");
    level = DevicePairingProtectionLevel::None;
  } else {
    PrintLine("Pair Profil, need use encryption");
    level = DevicePairingProtectionLevel::Encryption;
  }
  ComPtr<IAsyncOperation<IDevicePairingResult*>> operation;
  if (CheckHResult(custom->PairWithProtectionLevelAsync(DevicePairingKinds::ConfirmOnly, level, operation.ReleaseAndGetAddressOf()),
                   "Can't start pairing") ||
      !operation) {
    EndPairing(custom);
    return E_FAIL;
  }
  const AwaitPtr wait = AwaitState::Make();
  if (!wait) {
    EndPairing(custom);
    return E_FAIL;
  }
  const std::weak_ptr<BtInstrDirect> weak = Weak();
  auto done = MakeCompletedHandler<IDevicePairingResult*>(
      [weak, wait](IAsyncOperation<IDevicePairingResult*>* op, AsyncStatus status) -> HRESULT {
        try {
          const BtInstrDirectPtr self = weak.lock();
          if (!self) {
            wait->Complete(E_FAIL);
            return S_OK;
          }
          self->OnPairingCompleted(op, status, wait);
        } catch (...) {
          wait->Complete(E_FAIL);
        }
        return S_OK;
      });
  if (CheckHResult(operation->put_Completed(done.Get()), "Can't call put_Completed for PairDevice")) {
    EndPairing(custom);
    return E_FAIL;
  }
  wait->Wait(INFINITE);
  EndPairing(custom);
  return wait->Result();
}

HRESULT BtInstrDirect::OnPairingRequested(IDeviceInformationCustomPairing* sender,
                                          IDevicePairingRequestedEventArgs* args) {
  EventRegistrationToken token{};
  bool registered;
  {
    std::lock_guard<std::mutex> lock(pairingMutex_);
    registered = std::exchange(pairingRegistered_, false);
    token = pairingRequestedToken;
    pairingRequestedToken = {};
  }
  const HRESULT removed = registered && sender != nullptr ? sender->remove_PairingRequested(token) : S_OK;
  if (CheckHResult(removed, "Can't remove pairingRequest")) return E_FAIL;
  if (CheckHResult(args != nullptr ? args->Accept() : E_POINTER, "Can't accept pairing")) return E_FAIL;
  PrintLine("Accept pairing request!");
  return S_OK;
}

void BtInstrDirect::OnPairingCompleted(IAsyncOperation<IDevicePairingResult*>* operation,
                                       AsyncStatus status, const AwaitPtr& wait) {
  if (status != AsyncStatus::Completed || operation == nullptr) {
    wait->Complete(E_FAIL);
    return;
  }
  ComPtr<IDevicePairingResult> result;
  if (CheckHResult(operation->GetResults(result.ReleaseAndGetAddressOf()), "Can't get result from pairing") || !result) {
    wait->Complete(E_FAIL);
    return;
  }
  DevicePairingResultStatus pairingStatus{};
  if (CheckHResult(result->get_Status(&pairingStatus), "Can't get statut pairing")) {
    wait->Complete(E_FAIL);
    return;
  }
  DevicePairingProtectionLevel level{};
  if (CheckHResult(result->get_ProtectionLevelUsed(&level), "Can't get protection level")) {
    wait->Complete(E_FAIL);
    return;
  }
  protectionLevel = static_cast<std::uint32_t>(level);
  PrintLine("PairingStatus: " + std::to_string(static_cast<int>(pairingStatus)) +
            " Level: " + std::to_string(protectionLevel.load()));
  bondHandle = GetAdvMode() == AdvMode::GeneralDiscoverable ? 255 : 1;
  if (pairingStatus == DevicePairingResultStatus::Paired ||
      pairingStatus == DevicePairingResultStatus::AlreadyPaired) {
    PrintLine("Pairing success");
  } else if (pairingStatus == DevicePairingResultStatus::Failed &&
             level == DevicePairingProtectionLevel::None) {
    PrintLine("No need of pairing, simple profil");
  } else {
    wait->Complete(E_FAIL);
    return;
  }
  PrintLine("Recover services for " + GetMac());
  wait->Complete(DiscoverServices());
}

HRESULT BtInstrDirect::OnConnectionStatusChanged(IBluetoothLEDevice* sender) {
  // Held past the lock's release: the hub's handler may drop the last
  // other reference, and the lock is a member.
  const BtInstrDirectPtr self = shared_from_this();
  std::lock_guard<std::mutex> lock(statusMutex);
  const std::uint32_t previous = connectionStatus.load();
  BluetoothConnectionStatus status{};
  if (CheckHResult(sender != nullptr ? sender->get_ConnectionStatus(&status) : E_POINTER,
                   "Can't get Connection status")) {
    return E_FAIL;
  }
  const auto now = static_cast<std::uint32_t>(status);
  connectionStatus = now;
  const std::string mac = GetMac();
  if (now == previous) {
    PrintLine("Same status: " + std::to_string(now));
  } else if (now == 1) {
    PrintLine("BTdevice " + mac + " has been connected.");
  } else if (now == 0) {
    PrintLine("BTdevice " + mac + " has been disconnected. State == " +
              std::to_string(static_cast<std::uint32_t>(state.load())));
    if (pairingInProgress.load() == 0) {
      DisconnectDeviceEvent.Raise(self);
      PrintLine("InstrMacMac: " + mac);
    } else {
      PrintLine("Instr in pairing process");
    }
  }
  return S_OK;
}

// ---------------------------------------------------------------------------
// Disconnection

void BtInstrDirect::Disconnect() {
  state = InstrState::Disconnecting;
  PrintLine("Call Disconnect for instr " + GetMac());
  ComPtr<IBluetoothLEDevice> dev;
  bool registered;
  EventRegistrationToken token{};
  {
    std::lock_guard<std::mutex> lock(teardownMutex_);
    dev = device;
    registered = std::exchange(statusRegistered_, false);
    token = statusChangedToken;
    statusChangedToken = {};
    tornDown_ = true;
  }
  if (dev) {
    if (registered) dev->remove_ConnectionStatusChanged(token);
    std::vector<std::shared_ptr<DirectService>> released;
    {
      std::lock_guard<std::mutex> lock(servicesMutex_);
      released.swap(services);
    }
    for (const auto& service : released) service->Release();
    ComPtr<IClosable> closable;
    if (CheckHResult(dev.As(&closable), "Can't set asclosable")) return;
    if (CheckHResult(closable->Close(), "Can't close")) return;
    std::lock_guard<std::mutex> lock(teardownMutex_);
    // A device set again meanwhile is a new attempt's.
    if (device == dev) device.Reset();
  } else {
    PrintLine("Device == null");
  }
  {
    std::lock_guard<std::mutex> lock(ownerMutex_);
    owner.reset();
  }
  ComPtr<IBufferFactory> factory;
  std::lock_guard<std::mutex> lock(teardownMutex_);
  factory = std::move(bufferFactory);
}

// ---------------------------------------------------------------------------
// Receiving and writing

HRESULT BtInstrDirect::OnValueChanged(IGattCharacteristic* sender, IGattValueChangedEventArgs* args) {
  ComPtr<IBuffer> value;
  if (CheckHResult(args != nullptr ? args->get_CharacteristicValue(value.ReleaseAndGetAddressOf()) : E_POINTER,
                   "Can't read char value ")) {
    return E_FAIL;
  }
  const std::shared_ptr<BluetoothCard> card = GetOwner();
  if (!card || card->IsClosed()) return S_OK;
  const std::string mac = GetMac();
  const std::string endOfFrame = card->GetEndOfFrame();
  std::vector<std::string> frames;
  EventCode code = EventCode::DataReceived;
  std::unique_lock<std::mutex> deliver(deliverMutex_, std::defer_lock);
  {
    std::lock_guard<std::mutex> lock(receiveMutex);
    receiveBuffer.Append(BufferToString(value.Get()), mac);
    if (!receiveBuffer.Holds(endOfFrame)) return S_OK;
    GUID uuid{};
    // The bytes stay for the next notification when the frame's kind
    // cannot be told.
    if (CheckHResult(sender != nullptr ? sender->get_Uuid(&uuid) : E_POINTER, "Can't get char UUID")) {
      return E_FAIL;
    }
    frames = receiveBuffer.TakeLines(endOfFrame);
    if (GuidToText(uuid) == CHAR_5010_UUID && variant.load() != InstrVariant::YR) {
      code = EventCode::DataIndication;
    }
    // Taken before the text is let go of, so frames cut by another
    // notification right after leave after these.
    deliver.lock();
  }
  for (std::string& frame : frames) SendEventToCard(std::move(frame), mac, code);
  return S_OK;
}

std::vector<std::shared_ptr<DirectService>> BtInstrDirect::GetServices() const {
  std::lock_guard<std::mutex> lock(servicesMutex_);
  return services;
}

void BtInstrDirect::AddService(std::shared_ptr<DirectService> service) {
  {
    std::lock_guard<std::mutex> lock(servicesMutex_);
    if (!tornDown_.load()) {
      services.push_back(std::move(service));
      return;
    }
  }
  service->Release();
}

HRESULT BtInstrDirect::WriteCmd(std::string data) {
  std::lock_guard<std::mutex> lock(writeMutex);
  ComPtr<IBufferFactory> factory;
  {
    std::lock_guard<std::mutex> teardown(teardownMutex_);
    factory = bufferFactory;
  }
  if (!factory) return E_FAIL;
  const auto length = static_cast<UINT32>(data.size());
  ComPtr<IBuffer> buffer;
  if (CheckHResult(factory->Create(length, buffer.ReleaseAndGetAddressOf()), "Can't create buffer") || !buffer) return E_FAIL;
  if (CheckHResult(buffer->put_Length(length), "Can't put length buffer")) return E_FAIL;
  ComPtr<IBufferByteAccess> access;
  if (CheckHResult(buffer.As(&access), "Can't transform buffer to byteaccess")) return E_FAIL;
  BYTE* bytes = nullptr;
  if (CheckHResult(access->Buffer(&bytes), "Can't put byte array in the buffer") ||
      (bytes == nullptr && length > 0)) {
    return E_FAIL;
  }
  std::copy(data.begin(), data.end(), bytes);
  ComPtr<IGattCharacteristic> target;
  for (const auto& service : GetServices()) {
    if (service->uuid != SERVICE_UUID) continue;
    for (const auto& characteristic : service->Characteristics()) {
      if (characteristic->uuid != WRITE_CHAR_UUID) continue;
      target = characteristic->Characteristic();
      break;
    }
    if (target) break;
  }
  if (!target) {
    SendEventToCard("Can't write cmd", GetMac(), EventCode::Error);
    return E_FAIL;
  }
  ComPtr<IAsyncOperation<GattCommunicationStatus>> operation;
  if (CheckHResult(target->WriteValueWithOptionAsync(buffer.Get(), GattWriteOption::WriteWithoutResponse,
                                                     operation.ReleaseAndGetAddressOf()),
                   "Can't writeValue Async") ||
      !operation) {
    return E_FAIL;
  }
  auto done = MakeCompletedHandler<GattCommunicationStatus>(
      WhileAlive([](BtInstrDirect& self, IAsyncOperation<GattCommunicationStatus>* op, AsyncStatus status) {
        return self.OnWriteCompleted(op, status);
      }));
  if (CheckHResult(operation->put_Completed(done.Get()), "Can't call put_Completed for WriteValueAsync")) {
    return E_FAIL;
  }
  return S_OK;
}

HRESULT BtInstrDirect::OnWriteCompleted(IAsyncOperation<GattCommunicationStatus>* operation,
                                        AsyncStatus status) {
  if (status == AsyncStatus::Canceled || status == AsyncStatus::Error) {
    PrintLine("WriteOperation Failed with status " + std::to_string(static_cast<int>(status)));
    return S_OK;
  }
  GattCommunicationStatus result{};
  if (CheckHResult(operation != nullptr ? operation->GetResults(&result) : E_POINTER,
                   "Can't getResult write value on char")) {
    return E_FAIL;
  }
  if (result != GattCommunicationStatus::Success) {
    SendEventToCard("Can't write cmd", GetMac(), EventCode::Error);
    return E_FAIL;
  }
  return S_OK;
}

}  // namespace qx
