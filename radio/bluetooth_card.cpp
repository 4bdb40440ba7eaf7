#include "radio/bluetooth_card.h"
#include "radio/card_internal.h"

#include <algorithm>
#include <exception>
#include <utility>

// Device paths are short texts from the system, so a regex engine is safe
// on them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

#include "ble/adv_name.h"
#include "core/console.h"
#include "platform/bluetooth.h"
#include "platform/kernel.h"
#include "platform/setupapi.h"
#include "radio/radio_text.h"

namespace qx {

namespace {

constexpr std::uint32_t kBondLimit = 6;

BtInstrDirectPtr AsDirect(const InstrPtr& instrument) {
  return std::dynamic_pointer_cast<BtInstrDirect>(instrument);
}

}  // namespace

// ---------------------------------------------------------------------------
// Handlers, attempts and held-back events

namespace {
thread_local std::vector<const void*> enteredLives;
thread_local CardOutbox* currentOutbox = nullptr;
}  // namespace

std::vector<const void*>& EnteredLives() { return enteredLives; }
CardOutbox* CurrentOutbox() { return currentOutbox; }
void SetCurrentOutbox(CardOutbox* box) { currentOutbox = box; }

void FlushOutbox(CardOutbox& box) {
  auto* card = const_cast<BluetoothCard*>(box.card);
  std::vector<CardOutbox::Pending> events = std::move(box.events);
  box.events.clear();
  for (CardOutbox::Pending& event : events) {
    card->SendEventWithCounter(std::move(event.message), std::move(event.source), event.code,
                               event.withCounter);
  }
}

// ---------------------------------------------------------------------------
// Construction

BluetoothCard::BluetoothCard(std::uint32_t deviceNumber, HANDLE radio, std::string name,
                             std::string address, std::string radioName)
    : GenericBLE(deviceNumber, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(radio)),
                 DeviceType::BluetoothCard, std::move(name), 0, std::move(radioName)),
      life_(std::make_shared<Life>(this)) {
  SetAdapterId(std::move(address));
  const HRESULT init = RoInitialize(RO_INIT_MULTITHREADED);
  const bool initialised = init == S_OK || init == S_FALSE;
  do {
    ComPtr<IBluetoothLEDeviceStatics> statics;
    if (CheckHResult(GetActivationFactory(RuntimeClass_BluetoothLEDevice,
                                          &statics),
                     "Can't active factory")) {
      break;
    }
    ComPtr<IGattDeviceServiceStatics> gattStatics;
    if (CheckHResult(
            GetActivationFactory(
                RuntimeClass_GattDeviceService,
                &gattStatics),
            "Can't get gattDeviceServiceStatics")) {
      std::lock_guard<std::mutex> lock(runtimeMutex_);
      deviceStatics = std::move(statics);
      break;
    }
    {
      std::lock_guard<std::mutex> lock(runtimeMutex_);
      deviceStatics = std::move(statics);
      gattServiceStatics = std::move(gattStatics);
    }
    CreateAdvertisementWatcher();
    EnumerateKnownBleDevices();
  } while (false);
  if (initialised) RoUninitialize();
}

BluetoothCard::~BluetoothCard() {
  try {
    Close();
  } catch (...) {
  }
}

HRESULT BluetoothCard::CreateAdvertisementWatcher() {
  {
    std::lock_guard<std::mutex> lock(runtimeMutex_);
    if (watcher) return E_FAIL;
    receivedRegistered_ = false;
    stoppedRegistered_ = false;
    receivedToken = {};
    stoppedToken = {};
  }
  ComPtr<IBluetoothLEAdvertisementWatcherFactory> factory;
  if (CheckHResult(
          GetActivationFactory(
              RuntimeClass_BluetoothLEAdvertisementWatcher,
              &factory),
          "Can't get factory for BLE advertisment")) {
    return E_FAIL;
  }
  ComPtr<IBluetoothLEAdvertisementFilter> filter;
  if (CheckHResult(
          ActivateInstance(
              RuntimeClass_BluetoothLEAdvertisementFilter,
              &filter),
          "Can't get BLE advertisement filter")) {
    return E_FAIL;
  }
  ComPtr<IBluetoothLEAdvertisementWatcher> made;
  if (CheckHResult(factory->Create(filter.Get(), made.ReleaseAndGetAddressOf()), "Can't create BLE advertisment")) {
    return E_FAIL;
  }
  // A watcher whose set-up stops half way is let go of whole: without its
  // Stopped handler a stop would never be answered and the scan queue would
  // wait for good; without its Received handler it would scan for nothing.
  EventRegistrationToken received{};
  bool haveReceived = false;
  auto giveUp = [&]() {
    if (haveReceived) made->remove_Received(received);
    return E_FAIL;
  };
  if (CheckHResult(made->put_ScanningMode(BluetoothLEScanningMode::Active), "Can't put scanning mode")) {
    return giveUp();
  }
  const std::weak_ptr<Life> weakLife = life_;
  auto onReceived = MakeTypedHandler<IBluetoothLEAdvertisementWatcher*, IBluetoothLEAdvertisementReceivedEventArgs*>(
      [weakLife](IBluetoothLEAdvertisementWatcher*,
                 IBluetoothLEAdvertisementReceivedEventArgs* args) -> HRESULT {
        const std::shared_ptr<Life> life = weakLife.lock();
        if (!life) return S_OK;
        try {
          Entry entry(life);
          if (!entry) return S_OK;
          return entry.card()->OnAdvertisementReceived(args);
        } catch (...) {
          return E_FAIL;
        }
      });
  if (CheckHResult(made->add_Received(onReceived.Get(), &received),
                   "Can't register BLE advertisement for received packet")) {
    return giveUp();
  }
  haveReceived = true;
  auto onStopped = MakeTypedHandler<IBluetoothLEAdvertisementWatcher*, IBluetoothLEAdvertisementWatcherStoppedEventArgs*>(
      [weakLife](IBluetoothLEAdvertisementWatcher*,
                 IBluetoothLEAdvertisementWatcherStoppedEventArgs* args) -> HRESULT {
        const std::shared_ptr<Life> life = weakLife.lock();
        if (!life) return S_OK;
        try {
          Entry entry(life);
          if (!entry) return S_OK;
          return entry.card()->OnWatcherStopped(args);
        } catch (...) {
          return E_FAIL;
        }
      });
  EventRegistrationToken stopped{};
  if (CheckHResult(made->add_Stopped(onStopped.Get(), &stopped),
                   "Can't register BLE advertisement for stopped event")) {
    return giveUp();
  }
  std::lock_guard<std::mutex> lock(runtimeMutex_);
  watcher = std::move(made);
  receivedToken = received;
  receivedRegistered_ = true;
  stoppedToken = stopped;
  stoppedRegistered_ = true;
  return S_OK;
}

void BluetoothCard::EnumerateKnownBleDevices() {
  const HDEVINFO set = SetupDiGetClassDevsW(&GUID_BLUETOOTHLE_DEVICE_INTERFACE, nullptr, nullptr,
                                            DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) {
    SendEvent("Wrong handle value for DeviceInfo", "", EventCode::Trace);
    return;
  }
  for (DWORD index = 0;; ++index) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(SP_DEVICE_INTERFACE_DATA);
    // Any failure ends the walk: an interface that cannot be read now will
    // not be read by asking again.
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_BLUETOOTHLE_DEVICE_INTERFACE, index,
                                     &data)) {
      break;
    }
    DWORD required = 0;
    SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr);
    if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
    // Held as whole units so that the path is aligned; zero-filled.
    std::vector<WCHAR> buffer((required + sizeof(WCHAR) - 1) / sizeof(WCHAR) + 1, 0);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof(SP_DEVINFO_DATA);
    if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, &info)) {
      AddKnownDeviceFromPath(detail->DevicePath);
    }
  }
  SetupDiDestroyDeviceInfoList(set);
}

void BluetoothCard::AddKnownDeviceFromPath(const WCHAR* widePath) {
  const std::string path = WideToString(widePath);
  const std::regex pattern(".*bthle#dev_([0-9A-Fa-f]{12})#.*");
  std::smatch match;
  if (!std::regex_match(path, match, pattern)) return;
  std::string mac = match[1].str();
  for (char& c : mac) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  if (GetConnectedInstr(mac)) return;
  SendEvent("==============================> Found already connected device: " + mac,
            GetAdapterId(), EventCode::Info);
  addToListPair(mac);
}

// ---------------------------------------------------------------------------
// Device operations

std::string BluetoothCard::ToString() {
  const std::vector<InstrPtr> connected = GetConnectedInstrs();
  std::string text = "Bluetooth card number " + std::to_string(GetDeviceNumber()) +
                     " with mac address " + GetAdapterId() + " with " +
                     std::to_string(ConnectedMapSize()) + " instruments connected.";
  for (const InstrPtr& instrument : connected) text += "\n\t" + instrument->ToString();
  return text;
}

std::string BluetoothCard::GetDeviceInfo() { return "Bluetooth card with mac address: " + GetAdapterId(); }

bool BluetoothCard::ChangeParamCommunication(std::uint32_t, std::uint32_t, std::uint32_t,
                                             std::uint32_t) {
  return true;
}

std::string BluetoothCard::GetIdentifier() { return GetAdapterId(); }

void BluetoothCard::DiscardText(std::string) {}

std::uint32_t BluetoothCard::GetMaxInstr() { return kMaxInstr; }

void BluetoothCard::OnInstrReset(InstrPtr instrument) {
  if (!instrument) return;
  instrument->resetFlag = 1;
  instrument->state = InstrState::Disconnecting;
}

bool BluetoothCard::CheckFreePlace(InstrPtr instrument) {
  if (!instrument) return true;
  const std::vector<std::string> listed = GetListPair();
  if (listed.size() == kBondLimit && ConnectedMapSize() < kBondLimit) {
    if (std::find(listed.begin(), listed.end(), instrument->GetMac()) != listed.end()) return true;
    SendEvent("No free place on this dongle for new instrument!", GetAdapterId(), EventCode::Trace);
    return false;
  }
  return true;
}

bool BluetoothCard::IsClosed() const {
  std::lock_guard<std::mutex> lock(life_->mutex);
  return life_->closed;
}

std::size_t BluetoothCard::RunningHandlers() const {
  std::lock_guard<std::mutex> lock(life_->mutex);
  return life_->running;
}

bool BluetoothCard::CheckHResult(HRESULT hr, const std::string& message) {
  if (SUCCEEDED(hr)) return false;
  SendEventWithCounter(message, GetAdapterId(), EventCode::Error, false);
  return true;
}

void BluetoothCard::SendEventWithCounter(std::string message, std::string source, EventCode code,
                                         bool withCounter) {
  if (currentOutbox != nullptr && currentOutbox->card == this) {
    currentOutbox->events.push_back({std::move(message), std::move(source), code, withCounter});
    return;
  }
  if (withCounter) {
    SendHubEvent(std::move(message), std::move(source), code);
  } else {
    SendEvent(std::move(message), std::move(source), code, -1);
  }
}

// ---------------------------------------------------------------------------
// Scanning

ComPtr<IBluetoothLEAdvertisementWatcher> BluetoothCard::Watcher() const {
  std::lock_guard<std::mutex> lock(runtimeMutex_);
  return watcher;
}

void BluetoothCard::ReleaseScanQueue() { GetScanner()->SetIsWaitingAnswerFromDongle(false); }

bool BluetoothCard::StartScan(std::uint32_t) {
  const ComPtr<IBluetoothLEAdvertisementWatcher> w = Watcher();
  if (!w) {
    ReleaseScanQueue();
    return false;
  }
  BluetoothLEAdvertisementWatcherStatus status{};
  if (SUCCEEDED(w->get_Status(&status)) && status == BluetoothLEAdvertisementWatcherStatus::Started) {
    PrintLine("Scan alraedy started");
    ReleaseScanQueue();
    return true;
  }
  if (CheckHResult(w->Start(), "Can't start the scan")) {
    SendEventWithCounter("Can't start the scan", GetAdapterId(), EventCode::Error, false);
    SendEventWithCounter("Can't start scan!", GetAdapterId(), EventCode::StartScanFailed, true);
    ReleaseScanQueue();
    return false;
  }
  const std::shared_ptr<ScanningObject>& scanner = GetScanner();
  scanner->SetScanRunning(true);
  scanner->StartScanTimer();
  SendEventWithCounter("Scan started", GetAdapterId(), EventCode::ScanStarted, true);
  ReleaseScanQueue();
  return true;
}

bool BluetoothCard::StopScan() {
  const ComPtr<IBluetoothLEAdvertisementWatcher> w = Watcher();
  if (!w) {
    ReleaseScanQueue();
    return false;
  }
  BluetoothLEAdvertisementWatcherStatus status{};
  w->get_Status(&status);
  if (status != BluetoothLEAdvertisementWatcherStatus::Started) {
    PrintLine("Scan isn't started: status=" + std::to_string(static_cast<int>(status)));
    // Whatever ended the scan, it is not running: a scan the radio ended on
    // its own would otherwise block every later start.
    GetScanner()->SetScanRunning(false);
    ReleaseScanQueue();
    return true;
  }
  SendEventWithCounter("Trying to stop scan", GetAdapterId(), EventCode::Info, false);
  if (CheckHResult(w->Stop(), "Can't stop the scan")) {
    SendEventWithCounter("Can't stop the scan", GetAdapterId(), EventCode::Error, false);
    SendEventWithCounter("Can't stop scan!", GetAdapterId(), EventCode::StopScanFailed, true);
    ReleaseScanQueue();
    return false;
  }
  return true;
}

HRESULT BluetoothCard::OnWatcherStopped(IBluetoothLEAdvertisementWatcherStoppedEventArgs* args) {
  BluetoothError error{};
  const HRESULT hr = args != nullptr ? args->get_Error(&error) : E_POINTER;
  if (CheckHResult(hr, "Can't retrieve BLE error")) {
    ReleaseScanQueue();
    return hr;
  }
  const std::shared_ptr<ScanningObject>& scanner = GetScanner();
  if (error == BluetoothError::Success) {
    scanner->SetScanRunning(false);
    SendEventWithCounter("Stop scanning", GetAdapterId(), EventCode::ScanStopped, true);
  } else {
    // The watcher has stopped all the same: a scan marked running would
    // keep every later start from reaching the radio.
    scanner->SetScanRunning(false);
    SendEventWithCounter(error == BluetoothError::RadioNotAvailable
                             ? "Can't find Bluetooth cards or it's desactived"
                             : "Error when trying to stop scan, see if your card support BLE",
                         GetAdapterId(), EventCode::Error, false);
    SendEventWithCounter("Can't stop scan!", GetAdapterId(), EventCode::StopScanFailed, true);
  }
  ReleaseScanQueue();
  return S_OK;
}

// ---------------------------------------------------------------------------
// Advertisements

HRESULT BluetoothCard::OnAdvertisementReceived(IBluetoothLEAdvertisementReceivedEventArgs* args) {
  std::optional<FoundReport> found;
  HRESULT hr;
  {
    std::lock_guard<std::mutex> lock(scanResponseMutex);
    hr = ProcessAdvertisement(args, found);
  }
  // After the lock: the host may connect the instrument from its callback.
  if (found) SendEventWithCounter(found->message, found->mac, EventCode::InstrFound, false);
  return hr;
}

HRESULT BluetoothCard::ProcessAdvertisement(IBluetoothLEAdvertisementReceivedEventArgs* args,
                                            std::optional<FoundReport>& found) {
  if (connectionPending.load() || radioConnecting.load()) return S_OK;
  if (args == nullptr) return E_FAIL;
  UINT64 address = 0;
  if (CheckHResult(args->get_BluetoothAddress(&address), "Can't get mac address from scanning packet")) {
    return E_FAIL;
  }
  const std::string mac = AddressToMac(address);
  ComPtr<IBluetoothLEAdvertisement> advertisement;
  if (CheckHResult(args->get_Advertisement(advertisement.ReleaseAndGetAddressOf()), "Can't get advertisment packet") ||
      !advertisement) {
    return E_FAIL;
  }
  {
    HString localName;
    if (CheckHResult(advertisement->get_LocalName(localName.ReleaseAndGetAddressOf()),
                     "Can't get name from advertisment packet")) {
      return E_FAIL;
    }
  }
  std::vector<AdvPartPtr> parts;
  if (ParseAdvertisementSections(advertisement.Get(), parts) < 2) return E_FAIL;
  std::string name;
  AdvMode mode = AdvMode::None;
  for (const AdvPartPtr& part : parts) {
    if (part->adType == AD_TYPE_SHORT_NAME || part->adType == AD_TYPE_COMPLETE_NAME) {
      name = part->data;
      PrintLine("Retrieve name: " + name);
    } else if (part->adType == AD_TYPE_FLAGS) {
      mode = GetDiscoverableModeFromFlags(part->data);
    }
  }
  const AdvNameMatch match = MatchAdvName(name);
  if (!match.matched) return E_FAIL;
  if (IsPairedToAnotherDongle(mac, mode)) {
    PrintLine("Paired to another dongle");
    return E_FAIL;
  }
  if (const BtInstrDirectPtr connected = AsDirect(GetConnectedInstr(mac))) {
    // Still marked connected while it advertises: the host hears of the
    // loss before the record goes.
    if (connected->state.load() == InstrState::Connected) HandleDisconnectDevice(connected);
    RemoveInstrFromCard(connected);
  }
  auto instrument = std::make_shared<BtInstrDirect>(0);
  for (AdvPartPtr& part : parts) instrument->AddAdvPart(std::move(part));
  instrument->hasExtraAdvData = instrument->GetAdvParts().size() > 2 ? 1 : 0;
  instrument->bluetoothAddress = address;
  instrument->SetOwner(std::static_pointer_cast<BluetoothCard>(shared_from_this()));
  PrintLine("compute Scan response");
  if (!AddFoundInstr(instrument, mac, match)) {
    PrintLine("ScanResponse failed on instr " + name);
    return E_FAIL;
  }
  found = FoundReport{"Found instrument => \n\tMacAddress: " + mac + "\n\tName instr: " + name +
                          "\n\tTypeInstr: " + std::to_string(0) + "\n\tDongle: " + GetAdapterId() +
                          "\n",
                      mac};
  return S_OK;
}

std::size_t BluetoothCard::ParseAdvertisementSections(IBluetoothLEAdvertisement* advertisement,
                                                      std::vector<AdvPartPtr>& parts) {
  ComPtr<IVectorView<IBluetoothLEAdvertisementDataSection*>> sections;
  if (FAILED(advertisement->get_DataSections(sections.ReleaseAndGetAddressOf())) || !sections) return 0;
  unsigned int count = 0;
  if (FAILED(sections->get_Size(&count))) return 0;
  for (unsigned int i = 0; i < count; ++i) {
    ComPtr<IBluetoothLEAdvertisementDataSection> section;
    if (FAILED(sections->GetAt(i, section.ReleaseAndGetAddressOf())) || !section) continue;
    BYTE type = 0;
    if (FAILED(section->get_DataType(&type))) continue;
    ComPtr<IBuffer> data;
    if (FAILED(section->get_Data(data.ReleaseAndGetAddressOf()))) continue;
    std::string bytes = BufferToString(data.Get());
    if (type == AD_TYPE_SERVICE_DATA16 && bytes.size() >= 2) {
      const auto uuid = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[0]) |
                                                   (static_cast<unsigned char>(bytes[1]) << 8));
      if (uuid == UUID16_INSTRUMENT_VALUE || uuid == UUID16_DEVICE_INFORMATION) {
        parts.push_back(std::make_shared<AdvertismentPacketPart>(bytes.substr(2), type, uuid));
        continue;
      }
    }
    parts.push_back(std::make_shared<AdvertismentPacketPart>(std::move(bytes), type, 0));
  }
  return parts.size();
}

bool BluetoothCard::IsPairedToAnotherDongle(std::string mac, AdvMode mode) {
  if (mode == AdvMode::NotDiscoverable) {
    if (IsInListPair(mac)) return false;
    SendEvent(
        "Instrument already paired to another dongle! Make a BTRST on the instrument if you want "
        "to connect it on this dongle.",
        mac, EventCode::Trace);
    return true;
  }
  if (mode == AdvMode::LimitedDiscoverable || mode == AdvMode::GeneralDiscoverable) {
    if (const BtInstrDirectPtr connected = AsDirect(GetConnectedInstr(mac))) {
      PrintLine("Instr " + mac + " still exist with connection state = " +
                std::to_string(static_cast<std::uint32_t>(connected->state.load())));
      if (connected->state.load() == InstrState::Connected) HandleDisconnectDevice(connected);
      connected->resetFlag = 1;
      RemoveInstrFromCard(connected);
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Close

void BluetoothCard::Close() {
  {
    std::lock_guard<std::mutex> lock(closeMutex_);
    if (closeDone_) return;
    closeDone_ = true;
  }
  {
    std::lock_guard<std::mutex> lock(life_->mutex);
    life_->closed = true;
  }
  // No handler of this card starts from here on; the watcher is stopped so
  // that it stops hearing.
  ComPtr<IBluetoothLEAdvertisementWatcher> w;
  {
    std::lock_guard<std::mutex> lock(runtimeMutex_);
    w = watcher;
    if (w && receivedRegistered_) w->remove_Received(receivedToken);
    if (w && stoppedRegistered_) w->remove_Stopped(stoppedToken);
    receivedRegistered_ = false;
    stoppedRegistered_ = false;
  }
  if (w) {
    BluetoothLEAdvertisementWatcherStatus status{};
    if (SUCCEEDED(w->get_Status(&status)) && status == BluetoothLEAdvertisementWatcherStatus::Started) {
      w->Stop();
    }
  }
  // An attempt under way waits on the device's operations: closing the
  // device ends them, and with them the attempt.
  BtInstrDirectPtr attempt;
  {
    std::lock_guard<std::mutex> lock(attemptMutex_);
    attempt = attemptInstr_;
  }
  if (attempt) attempt->CloseDevice();

  const std::vector<InstrPtr> snapshot = GetConnectedInstrs();
  CardOutbox box{this, {}};
  {
    std::lock_guard<std::mutex> lock(connectedMapMutex);
    CardOutbox* const previous = currentOutbox;
    currentOutbox = &box;
    for (const InstrPtr& record : snapshot) {
      const BtInstrDirectPtr instrument = AsDirect(record);
      if (!instrument) continue;
      if (instrument->GetAdvMode() == AdvMode::GeneralDiscoverable) {
        RemoveInstrFromCard(instrument);
      } else {
        instrument->Disconnect();
      }
    }
    currentOutbox = previous;
  }
  FlushOutbox(box);
  GenericBLE::Close();
  const HANDLE radio = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(GetHandle()));
  if (radio != nullptr && radio != INVALID_HANDLE_VALUE && CloseHandle(radio)) {
    SetHandle(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(INVALID_HANDLE_VALUE)));
  }
  {
    std::lock_guard<std::mutex> lock(runtimeMutex_);
    watcher.Reset();
    deviceStatics.Reset();
    gattServiceStatics.Reset();
  }
  // Handlers and attempts still running end now that the card is closed;
  // one running on this very thread is not waited for.
  const auto own = static_cast<std::size_t>(
      std::count(enteredLives.begin(), enteredLives.end(), static_cast<const void*>(life_.get())));
  std::unique_lock<std::mutex> lock(life_->mutex);
  life_->idle.wait(lock, [&] { return life_->running <= own; });
}

}  // namespace qx
