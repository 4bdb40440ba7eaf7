// The dongle's construction, close and the operations it is asked for from
// outside its reader: commands, scans, connection attempts, bonds, renames.
#include "ble/bgapi/dongle_device.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "ble/bgapi/dongle_commands.h"
#include "core/console.h"
#include "core/constants.h"
#include "core/text.h"
#include "platform/kernel.h"
#include "platform/serial.h"

namespace qx {

namespace {

constexpr DWORD kScanStopPollMs = 10;
constexpr std::uint8_t kNoBond = 0xFF;
// The one property of the write characteristic made for ConnectWithHandle.
constexpr std::uint16_t kWriteWithoutResponseMask = 1u << CharProperty::WriteWithoutResponse;

std::atomic<int> dongleCount{0};

// A manual-reset event, not signalled; one more try when the first creation
// fails. Without one the configuration does not wait for the dump.
HANDLE CreateDumpEvent() {
  for (int attempt = 0; attempt < 2; ++attempt) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event != nullptr) return event;
  }
  return nullptr;
}

BTInstrPtr AsBT(const InstrPtr& instrument) {
  return std::dynamic_pointer_cast<BTInstr>(instrument);
}

std::uint8_t LinkByte(const BTInstr& instrument) {
  return static_cast<std::uint8_t>(instrument.connectionHandle.load() & 0xFF);
}

}  // namespace

DongleDevice::DongleDevice(std::uint32_t deviceNumber, HANDLE port, DeviceType deviceType,
                           std::string instanceId, std::string name) try
    : DongleGeneric(deviceNumber, reinterpret_cast<std::uintptr_t>(port), deviceType,
                    std::move(name), std::move(instanceId)) {
  SetState(DeviceState::Ready);
  // Before the reader: the end of a dump it sees must find the event there.
  psDumpDoneEvent = CreateDumpEvent();
  link_ = std::make_unique<BgapiLink>(port, static_cast<BgapiLinkOwner&>(*this));
  try {
    link_->Start();
  } catch (...) {
    link_.reset();
    if (psDumpDoneEvent != nullptr) CloseHandle(psDumpDoneEvent);
    throw;
  }
  // The link owns the port from here on.
  port = nullptr;
  try {
    // Links the dongle kept from earlier use go; a fresh dongle answers each
    // with "Not Connected", which is reported.
    for (std::uint32_t connection = 0; connection < kDefaultMaxConnections; ++connection) {
      DisconnectByHandle(static_cast<std::uint8_t>(connection));
      Sleep(kDisconnectPauseMs);
    }
    ownStopUnanswered_ = true;
    StopScan();
    SetScanParameters();
    SendPacket(bgapi::SystemAddressGet());
    // Answered by now if the dongle answers at all: a later stop's answer is
    // a stop the host or the scan queue asked for.
    ownStopUnanswered_ = false;
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(configMutex_);
      closing_ = true;
      if (psDumpDoneEvent != nullptr) SetEvent(psDumpDoneEvent);
    }
    link_->Close();
    configThread_.Join();
    if (psDumpDoneEvent != nullptr) CloseHandle(psDumpDoneEvent);
    throw;
  }
  dongleCount.fetch_add(1);
} catch (...) {
  // The port is the dongle's from the first instruction: a constructor that
  // fails before the link took it closes it.
  if (port != nullptr && port != INVALID_HANDLE_VALUE) CloseHandle(port);
}

DongleDevice::~DongleDevice() {
  // Before the fields go: the reader and the configuration thread run code
  // of this class.
  Close();
}

int DongleDevice::Count() { return dongleCount.load(); }

void DongleDevice::Close() {
  if (!closed.load() && GetScanner()->IsScanRunning()) {
    // While the reader runs: the dongle stops scanning, and the answer is
    // seen and reported before the reader ends.
    AddStopAction();
    WaitForScanStop();
  }
  {
    // From here on no DeviceReady begins; one under way has been delivered.
    std::lock_guard<std::mutex> lock(configMutex_);
    closing_ = true;
    if (psDumpDoneEvent != nullptr) SetEvent(psDumpDoneEvent);
  }
  DongleGeneric::Close();
  if (!countLowered_.exchange(true)) dongleCount.fetch_sub(1);
}

void DongleDevice::JoinPortThread() {
  // The port stays open until ClosePort: the scan stop Close queued may
  // still go out.
  if (link_) link_->StopReading();
}

void DongleDevice::ClosePort() {
  // The configuration thread never outlives the event it waits on; with the
  // link closed its last command fails at once.
  if (link_) link_->Close();
  configThread_.Join();
  if (psDumpDoneEvent != nullptr) {
    CloseHandle(psDumpDoneEvent);
    psDumpDoneEvent = nullptr;
  }
  SetHandle(reinterpret_cast<std::uintptr_t>(INVALID_HANDLE_VALUE));
}

void DongleDevice::LinkEvent(std::string message, std::string source, EventCode code,
                             std::int32_t sequenceNumber) {
  SendEvent(std::move(message), std::move(source), code, sequenceNumber);
}

bool DongleDevice::SendPacket(std::vector<std::uint8_t> packet) {
  return link_ && link_->SendPacket(std::move(packet));
}

// ---------------------------------------------------------------------------
// What the device tells about itself

std::string DongleDevice::ToString() {
  const std::vector<InstrPtr> connected = GetConnectedInstrs();
  std::string text = "DongleDevice number " + std::to_string(deviceNumber) + " on port " + name +
                     " with " + std::to_string(connected.size()) + " instruments connected.";
  for (const InstrPtr& instrument : connected) text += "\n\t" + instrument->ToString();
  return text;
}

std::string DongleDevice::GetDeviceInfo() {
  return "Bluegiga dongle with " + GetAdapterId() + " (" + name + ")";
}

std::string DongleDevice::GetIdentifier() { return GetAdapterId(); }

std::uint32_t DongleDevice::GetMaxInstr() { return maxConnections.load(); }

bool DongleDevice::ChangeParamCommunication(std::uint32_t baudRate, std::uint32_t dataBits,
                                            std::uint32_t parity, std::uint32_t stopBits) {
  const char* failure = "Can't get CommeState!";
  if (link_) {
    link_->WithPort([&](HANDLE port) {
      DCB dcb{};
      dcb.DCBlength = sizeof(DCB);
      if (!GetCommState(port, &dcb)) return;
      dcb.BaudRate = baudRate;
      dcb.ByteSize = static_cast<BYTE>(dataBits);
      dcb.Parity = static_cast<BYTE>(parity);
      dcb.StopBits = static_cast<BYTE>(stopBits);
      failure = SetCommState(port, &dcb) ? nullptr : "Can't set CommeState!";
    });
  }
  if (failure == nullptr) return true;
  SendEvent(failure, GetAdapterId(), EventCode::Trace);
  return false;
}

BTInstr::Address DongleDevice::GetDongleAddress() const {
  std::lock_guard<std::mutex> lock(addressMutex_);
  return dongleAddress;
}

std::unordered_map<std::string, std::uint16_t> DongleDevice::GetMacAndKey() const {
  std::lock_guard<std::mutex> lock(macAndKeyMutex_);
  return MacAndKey;
}

// ---------------------------------------------------------------------------
// Commands to instruments

std::vector<std::uint8_t> DongleDevice::BuildWriteCommand(std::uint8_t connection,
                                                          std::uint16_t attributeHandle,
                                                          const std::string& data) {
  // The command's byte array cannot hold more.
  if (data.size() > kMaxWriteData) return {};
  std::vector<std::uint8_t> payload = {connection, static_cast<std::uint8_t>(attributeHandle & 0xFF),
                                       static_cast<std::uint8_t>(attributeHandle >> 8),
                                       static_cast<std::uint8_t>(data.size())};
  payload.insert(payload.end(), data.begin(), data.end());
  return bgapi::Make(4, 6, std::move(payload));
}

bool DongleDevice::HasWritableCharacteristic(const InstrPtr& instrument) {
  const BTInstrPtr bt = AsBT(instrument);
  if (!bt) return false;
  const BtServicePtr service = bt->GetService(std::string(SERVICE_UUID));
  return service && service->GetWriteCharacteristic() != nullptr;
}

void DongleDevice::WriteToInstr(std::string data, InstrPtr instrument, InstrState stateToRestore) {
  const BTInstrPtr bt = AsBT(instrument);
  if (!bt) return;
  const BtServicePtr service = bt->GetService(std::string(SERVICE_UUID));
  const std::shared_ptr<Characteristic> characteristic =
      service ? service->GetWriteCharacteristic() : nullptr;
  if (!characteristic) return;
  bool sent = false;
  // A handle the record no longer owns may be another instrument's link.
  if (!resetInProgress.load() && OwnsConnectionHandle(*bt)) {
    sent = SendPacket(BuildWriteCommand(LinkByte(*bt), characteristic->handle, data));
  }
  if (sent) return;
  PrintLine("Problem when sending command on instrument " + bt->GetMac() + "!");
  // A "BT RST" that did not go out does not count.
  bt->state = stateToRestore;
  bt->resetFlag = 0;
}

bool DongleDevice::ChangeDeviceName(const BTInstrPtr& instrument, const std::string& name) {
  const std::string dongle = GetAdapterId();
  if (!instrument || name.empty()) {
    SendEvent("Instrument is NULL", dongle, EventCode::Trace);
    return false;
  }
  if (name.size() > kMaxWriteData) {
    SendEvent("Name too long for one write: " + std::to_string(name.size()) + " bytes", dongle,
              EventCode::Trace);
    return false;
  }
  const BtServicePtr service = instrument->GetService(std::string(GENERIC_ACCESS_SERVICE_UUID));
  if (!service) {
    PrintLine("Serv == NULL");
    return false;
  }
  const std::shared_ptr<Characteristic> characteristic =
      service->GetCharacteristic(std::string(DEVICE_NAME_CHAR_UUID));
  if (!characteristic) {
    PrintLine("Cha == NULL");
    return false;
  }
  if (!OwnsConnectionHandle(*instrument)) {
    SendEvent("Instrument has no link of its own", instrument->GetMac(), EventCode::Trace);
    return false;
  }
  PrintLine("Change device name");
  return SendPacket(BuildWriteCommand(LinkByte(*instrument), characteristic->handle, name));
}

// ---------------------------------------------------------------------------
// Scans

bool DongleDevice::StartScan(std::uint32_t) {
  if (SendPacket(bgapi::Discover())) return true;
  SendHubEvent("Can't start scan!", GetAdapterId(), EventCode::StartScanFailed);
  GetScanner()->SetIsWaitingAnswerFromDongle(false);
  return false;
}

bool DongleDevice::StopScan() {
  const std::string dongle = GetAdapterId();
  SendEvent("Try to stop scan!", dongle, EventCode::Trace);
  if (SendPacket(bgapi::EndProcedure())) return true;
  SendEvent("Error when stoping scan", dongle, EventCode::Error);
  SendHubEvent("Can't stop scan!270", dongle, EventCode::StopScanFailed);
  GetScanner()->SetIsWaitingAnswerFromDongle(false);
  return false;
}

bool DongleDevice::EndProcedure() { return SendPacket(bgapi::EndProcedure()); }

void DongleDevice::SetScanParameters() {
  if (!SendPacket(bgapi::SetScanParameters())) {
    SendEvent("Can't set scan parameter!", GetAdapterId(), EventCode::Trace);
  }
}

// ---------------------------------------------------------------------------
// Connection attempts

void DongleDevice::WaitForScanStop() {
  // A stop that reached the dongle after gap_connect_direct would end the
  // connection procedure instead of the scan.
  const std::shared_ptr<ScanningObject>& scanner = GetScanner();
  const DWORD start = timeGetTime();
  while (scanner->QueueSize() > 0 || scanner->IsWaitingAnswerFromDongle()) {
    if (closed.load() || timeGetTime() - start >= kScanStopWaitMs) return;
    Sleep(kScanStopPollMs);
  }
}

void DongleDevice::ResetSetup() {
  std::lock_guard<std::mutex> lock(setupMutex_);
  serviceIndex = 0;
  characteristicIndex = 0;
  currentService.reset();
  currentChar.reset();
}

bool DongleDevice::DoConnect(InstrPtr instrument) {
  const BTInstrPtr bt = AsBT(instrument);
  if (!bt) {
    connectionPending = false;
    radioConnecting = false;
    return false;
  }
  WaitForScanStop();
  ResetSetup();
  const std::string mac = bt->GetMac();
  SendEvent("Try connecting to device: " + mac, mac, EventCode::Trace);
  PrintLine("Try connecting to device: " + mac +
            " WithoutDiscoverServices: " + (bt->WithoutDiscoverServices.load() != 0 ? "1" : "0"));
  // The reader binds the attempt, or gives it up, only once it has been
  // announced: the host sees the start first.
  std::lock_guard<std::mutex> attempt(attemptMutex_);
  InstrState before;
  {
    std::lock_guard<std::mutex> lock(connectingMutex);
    before = bt->state.exchange(InstrState::Connecting);
    connectingInstr = instrument;
  }
  const std::string dongle = GetAdapterId();
  if (!SendPacket(bgapi::ConnectDirect(bt->GetAddress()))) {
    SendEvent("Error writing connection packet to Dongle", dongle, EventCode::Trace);
    {
      std::lock_guard<std::mutex> lock(connectingMutex);
      if (connectingInstr == instrument) connectingInstr.reset();
      InstrState connecting = InstrState::Connecting;
      bt->state.compare_exchange_strong(connecting, before);
    }
    connectionPending = false;
    radioConnecting = false;
    return false;
  }
  {
    // Ended meanwhile by a reset of the hub: nothing to announce or watch.
    std::lock_guard<std::mutex> lock(connectingMutex);
    if (connectingInstr != instrument || bt->state.load() != InstrState::Connecting) return false;
  }
  SendHubEvent("Connection has start on dongle " + dongle + " with instrument " + mac, dongle,
               EventCode::ConnectionStarted);
  SendHubEvent("1", dongle, EventCode::ConnectionStatus);
  StartWatchConnection();
  return true;
}

bool DongleDevice::ConnectWithHandle(InstrPtr instrument, std::uint32_t writeHandle) {
  const BTInstrPtr bt = AsBT(instrument);
  if (!bt) {
    SendEvent("Instrument == NULL!", "", EventCode::Trace);
    return false;
  }
  PrintLine("WriteHandle in Func: " + std::to_string(writeHandle) + " Instrument: " + bt->GetMac());
  auto characteristic = std::make_shared<Characteristic>(
      std::string(WRITE_CHAR_UUID), kWriteWithoutResponseMask, static_cast<std::uint16_t>(writeHandle));
  auto service = std::make_shared<BtService>(0x0001, 0xFFFF, std::string(SERVICE_UUID));
  service->AddCharacteristic(std::move(characteristic));
  // A data service already discovered stays.
  bt->AddService(std::move(service));
  bt->Step = 6;
  bt->WithoutDiscoverServices = 1;
  return ConnectInstr(instrument);
}

void DongleDevice::AbortConnection(std::uint16_t connectionHandle, InstrPtr instrument) {
  ResetSetup();
  connectionPending = false;
  radioConnecting = false;
  if (!instrument) {
    DisconnectByHandle(static_cast<std::uint8_t>(connectionHandle & 0xFF));
    EraseConnHandle(connectionHandle);
    return;
  }
  const std::string mac = instrument->GetMac();
  const BTInstrPtr bt = AsBT(instrument);
  // A link never reported for this record, or given to another since, is
  // not its to drop: the watchdog's EndProcedure ends a connect under way.
  const bool owned = bt && OwnsConnectionHandle(*bt);
  if (owned) RadioDisconnect(instrument, 0);
  instrument->state = InstrState::Aborted;
  EraseInstrFromMap(InstrMap::Connected, mac);
  EraseInstrFromMap(InstrMap::Found, mac);
  if (owned) ReleaseConnHandle(bt->connectionHandle.load(), mac);
  DropPendingText(mac);
}

// ---------------------------------------------------------------------------
// Links and bonds

bool DongleDevice::DisconnectByHandle(std::uint8_t connectionHandle) {
  return SendPacket(bgapi::ConnectionDisconnect(connectionHandle));
}

void DongleDevice::RadioDisconnect(InstrPtr instrument, std::uint8_t) {
  const BTInstrPtr bt = AsBT(instrument);
  if (!bt) return;
  if (SendPacket(bgapi::ConnectionDisconnect(LinkByte(*bt)))) {
    SendEvent("Try to disconnect the instrument " + bt->GetMac(), bt->GetMac(), EventCode::Trace);
  }
}

void DongleDevice::DeleteBond(std::uint8_t bondHandle) {
  if (bondHandle == kNoBond) return;
  PrintLine("Call DeleteBond");
  SendPacket(bgapi::DeleteBonding(bondHandle));
}

void DongleDevice::DeletePairing(InstrPtr instrument) {
  if (!instrument) return;
  const std::uint8_t bond = instrument->bondHandle.load();
  if (bond == kNoBond) return;
  PrintLine("DeletePairingLink for mac: " + instrument->GetMac());
  DeleteBond(bond);
}

bool DongleDevice::EraseAllBonds() {
  {
    std::lock_guard<std::mutex> lock(macAndKeyMutex_);
    MacAndKey.clear();
  }
  Sleep(kBondPauseMs);
  SendPacket(bgapi::DeleteBonding(kNoBond));
  Sleep(kBondPauseMs);
  // Its answer makes the dongle restart.
  return SendPacket(bgapi::FlashPsEraseAll());
}

}  // namespace qx
