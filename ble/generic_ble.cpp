#include "ble/generic_ble.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "core/console.h"
#include "core/constants.h"
#include "core/patterns.h"
#include "platform/kernel.h"

namespace qx {

namespace {

constexpr std::size_t kChunk = 20;
constexpr DWORD kConnectPauseMs = 200;

bool CarriesCounter(EventCode code) {
  const auto value = static_cast<std::int32_t>(code);
  return (value >= 5 && value <= 12) || value == 18 || value == 19;
}

// ASCII only and on unsigned bytes: the command's other bytes go out as the
// host wrote them, whatever the locale.
void LowerAscii(std::string& text) {
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 'A' && byte <= 'Z') c = static_cast<char>(byte - 'A' + 'a');
  }
}

}  // namespace

GenericBLE::GenericBLE(std::uint32_t deviceNumber, std::uint64_t handle, DeviceType deviceType,
                       std::string name, std::uint64_t, std::string instanceId)
    : CommunicationDevice(deviceNumber, handle, deviceType, std::move(name)),
      instanceId(std::move(instanceId)) {
  AdvNameRegexText();
  scanner = std::make_shared<ScanningObject>();
  scanner->HookCanStartScanEvent(this, &GenericBLE::CanStartScanHandler);
  scanner->HookCanStopScanEvent(this, &GenericBLE::CanStopScanHandler);
  ConnectedMap = std::make_unique<Map>();
  FoundMap = std::make_unique<Map>();
}

GenericBLE::~GenericBLE() {
  // A hub deleted without Close must not leave the worker calling into it.
  try {
    scanner->UnhookCanStartScanEvent(this, &GenericBLE::CanStartScanHandler);
    scanner->UnhookCanStopScanEvent(this, &GenericBLE::CanStopScanHandler);
    scanner->Shutdown();
  } catch (...) {
  }
}

void GenericBLE::CanStartScanHandler(void* receiver) {
  static_cast<GenericBLE*>(receiver)->OnCanStartScan();
}

void GenericBLE::CanStopScanHandler(void* receiver) {
  static_cast<GenericBLE*>(receiver)->OnCanStopScan();
}

void GenericBLE::Close() {
  scanner->UnhookCanStartScanEvent(this, &GenericBLE::CanStartScanHandler);
  scanner->UnhookCanStopScanEvent(this, &GenericBLE::CanStopScanHandler);
  scanner->Shutdown();
  std::unique_ptr<Map> connected;
  std::unique_ptr<Map> found;
  {
    std::lock_guard<std::mutex> lock(connectedData_);
    connected = std::move(ConnectedMap);
  }
  {
    std::lock_guard<std::mutex> lock(foundData_);
    found = std::move(FoundMap);
  }
  SetState(DeviceState::Closed);
}

// ---------------------------------------------------------------------------
// Commands

std::vector<std::string> GenericBLE::SplitCommand(const std::string& text) {
  std::vector<std::string> pieces;
  for (std::size_t start = 0; start < text.size(); start += kChunk) {
    pieces.push_back(text.substr(start, kChunk));
  }
  return pieces;
}

void GenericBLE::SendCmd(std::string cmd, std::string endOfFrame, std::int32_t instrNumber) {
  InstrPtr instrument;
  for (const InstrPtr& candidate : GetConnectedInstrs()) {
    const InstrState s = candidate->state.load();
    // A lost or abandoned link's handle may belong to another instrument by
    // now: a command for it must not go out there.
    if (s == InstrState::Lost || s == InstrState::Aborted) continue;
    if (candidate->number.load() == static_cast<std::uint32_t>(instrNumber)) {
      instrument = candidate;
      break;
    }
  }
  if (!instrument) {
    SendEvent("Instrument doesn't exist on this dongle", GetAdapterId(), EventCode::Error, -1);
    return;
  }
  LowerAscii(cmd);
  if (cmd.empty()) {
    SendEvent("Instrument is NULL", GetAdapterId(), EventCode::Trace, -1);
    return;
  }
  SetEndOfFrame(std::move(endOfFrame));
  const InstrState stateBefore = instrument->state.load();
  if (MatchBtRst(cmd)) {
    instrument->resetFlag = 1;
    instrument->state = InstrState::Disconnecting;
  }
  cmd += '\r';
  if (cmd.size() <= kChunk) {
    WriteToInstr(cmd, instrument, stateBefore);
    return;
  }
  for (std::string& piece : SplitCommand(cmd)) WriteToInstr(std::move(piece), instrument, stateBefore);
}

// ---------------------------------------------------------------------------
// Connection requests

bool GenericBLE::LowestFreeNumber(const GenericBTInstr* except, std::uint32_t& number) {
  const std::uint32_t max = GetMaxInstr();
  std::vector<std::uint32_t> taken;
  for (const InstrPtr& listed : GetConnectedInstrs()) {
    if (listed.get() != except) taken.push_back(listed->number.load());
  }
  for (std::uint32_t n = 0; n < max; ++n) {
    if (std::find(taken.begin(), taken.end(), n) == taken.end()) {
      number = n;
      return true;
    }
  }
  return false;
}

bool GenericBLE::ConnectInstr(InstrPtr instrument) {
  if (!instrument) {
    SendEvent("Instrument == NULL!", "", EventCode::Trace, -1);
    return false;
  }
  // A refusal is reported once connectMutex is released: the host may ask
  // again from inside its callback.
  struct Refusal {
    std::string message;
    std::string source;
    EventCode code;
  };
  std::optional<Refusal> refusal;
  bool accepted = false;
  {
    std::lock_guard<std::mutex> lock(connectMutex);
    const InstrState s = instrument->state.load();
    bool numbered = true;
    std::uint32_t number = 0;
    if (s == InstrState::Connected) {
      refusal = Refusal{"Instrument already connected!", instrument->GetMac(), EventCode::Trace};
    } else if (radioConnecting.load() || connectionPending.load()) {
      refusal = Refusal{"A connection is already pending on this dongle!", GetAdapterId(),
                        EventCode::Trace};
    } else if (s == InstrState::Found) {
      numbered = LowestFreeNumber(nullptr, number);
    } else if (instrument->GetAdapterId() != GetAdapterId()) {
      refusal = Refusal{"Instrument was connected to another dongle! Can't connect on this one.",
                        GetAdapterId(), EventCode::Trace};
    } else {
      // The record keeps its number unless another connected record got it
      // meanwhile: two records with one number could not be told apart.
      number = instrument->number.load();
      bool clash = false;
      for (const InstrPtr& listed : GetConnectedInstrs()) {
        if (listed != instrument && listed->number.load() == number) clash = true;
      }
      if (clash) numbered = LowestFreeNumber(instrument.get(), number);
    }
    if (!refusal && !numbered) {
      refusal = Refusal{"No free place!", GetAdapterId(), EventCode::Error};
    }
    if (!refusal) {
      instrument->number = number;
      if (CheckFreePlace(instrument)) {
        connectionAttempt.fetch_add(1);
        connectionPending = true;
        scanner->AddStopAction();
        Sleep(kConnectPauseMs);
        accepted = true;
      }
    }
  }
  if (refusal) SendEvent(refusal->message, refusal->source, refusal->code, -1);
  if (!accepted) return false;
  try {
    return DoConnect(instrument);
  } catch (...) {
    // The attempt never started: nothing else would end it.
    connectionPending = false;
    radioConnecting = false;
    throw;
  }
}

// ---------------------------------------------------------------------------
// Scan hand-over

void GenericBLE::AddStartAction(std::uint32_t parameter) { scanner->AddStartAction(parameter); }

void GenericBLE::AddStopAction() { scanner->AddStopAction(); }

bool GenericBLE::CanStartScan() {
  if (radioConnecting.load() || connectionPending.load()) {
    SendEvent("Can't start a scan during a connection!", GetAdapterId(), EventCode::Error, -1);
    return false;
  }
  bool allowed = false;
  {
    std::lock_guard<std::mutex> lock(connectedMapMutex);
    if (ConnectedMapSize() != GetMaxInstr()) {
      allowed = true;
    } else {
      for (const InstrPtr& listed : GetConnectedInstrs()) {
        if (listed->state.load() != InstrState::Connected) allowed = true;
      }
    }
  }
  // Reported after the lock is released: the host may call back into the
  // hub from its callback.
  if (!allowed) {
    SendEvent("Max devices reached on this dongle, scan is useless!", GetAdapterId(),
              EventCode::Error, -1);
  }
  return allowed;
}

void GenericBLE::OnCanStartScan() {
  if (!CanStartScan()) {
    scanner->SetIsWaitingAnswerFromDongle(false);
    return;
  }
  nextFoundNumber = GetMaxInstr();
  ClearFoundInstrList();
  StartScan(scanner->CurrentParameter());
}

void GenericBLE::OnCanStopScan() { StopScan(); }

// ---------------------------------------------------------------------------
// Instrument lists

GenericBLE::Map* GenericBLE::MapOf(InstrMap map) const {
  return map == InstrMap::Connected ? ConnectedMap.get() : FoundMap.get();
}

std::mutex& GenericBLE::DataMutexOf(InstrMap map) const {
  return map == InstrMap::Connected ? connectedData_ : foundData_;
}

void GenericBLE::EraseInstrFromMap(InstrMap map, const std::string& mac) {
  InstrPtr erased;  // released outside the lock
  std::lock_guard<std::mutex> lock(DataMutexOf(map));
  Map* m = MapOf(map);
  if (m == nullptr) return;
  auto it = m->find(mac);
  if (it == m->end()) return;
  erased = std::move(it->second);
  m->erase(it);
}

void GenericBLE::ClearInstrMap(InstrMap map) {
  Map released;
  std::lock_guard<std::mutex> lock(DataMutexOf(map));
  if (Map* m = MapOf(map)) released.swap(*m);
}

void GenericBLE::ClearFoundInstrList() {
  if (connectionPending.load()) {
    SendEvent("Can't erase the list of found instrument during a connection!", GetAdapterId(),
              EventCode::Trace, -1);
    return;
  }
  SendEvent("Clear found instrument list!", GetAdapterId(), EventCode::Trace, -1);
  std::lock_guard<std::mutex> lock(foundMapMutex);
  ClearInstrMap(InstrMap::Found);
}

std::vector<InstrPtr> GenericBLE::GetFoundInstrs() const {
  std::vector<InstrPtr> out;
  std::lock_guard<std::mutex> lock(foundData_);
  if (!FoundMap) return out;
  out.reserve(FoundMap->size());
  for (const auto& [mac, instrument] : *FoundMap) out.push_back(instrument);
  return out;
}

std::vector<InstrPtr> GenericBLE::GetConnectedInstrs() const {
  std::vector<InstrPtr> out;
  std::lock_guard<std::mutex> lock(connectedData_);
  if (!ConnectedMap) return out;
  out.reserve(ConnectedMap->size());
  for (const auto& [mac, instrument] : *ConnectedMap) {
    if (instrument) out.push_back(instrument);
  }
  return out;
}

InstrPtr GenericBLE::GetFoundInstr(const std::string& mac) const {
  std::lock_guard<std::mutex> lock(foundData_);
  if (!FoundMap) return nullptr;
  auto it = FoundMap->find(mac);
  return it == FoundMap->end() ? nullptr : it->second;
}

InstrPtr GenericBLE::GetConnectedInstr(const std::string& mac) const {
  std::lock_guard<std::mutex> lock(connectedData_);
  if (!ConnectedMap) return nullptr;
  auto it = ConnectedMap->find(mac);
  return it == ConnectedMap->end() ? nullptr : it->second;
}

std::size_t GenericBLE::ConnectedMapSize() const {
  std::lock_guard<std::mutex> lock(connectedData_);
  return ConnectedMap ? ConnectedMap->size() : 0;
}

bool GenericBLE::AddFoundInstr(InstrPtr instrument, const std::string& mac,
                               const AdvNameMatch& match) {
  if (!instrument) return false;
  if (radioConnecting.load() || connectionPending.load()) {
    SendEvent("A connection is pending! Cannot start another connection!", GetAdapterId(),
              EventCode::Trace, -1);
    return false;
  }
  instrument->variant = match.markMatched && match.mark == VARIANT_MARK[0] ? InstrVariant::YR
                                                                            : InstrVariant::Standard;
  instrument->SetMac(mac);
  instrument->SetAdapterId(GetAdapterId());
  instrument->SetName(match.fromToken);
  instrument->state = InstrState::Found;
  instrument->number = nextFoundNumber.fetch_add(1);
  InstrPtr replaced;  // released outside the lock
  std::lock_guard<std::mutex> hubLock(foundMapMutex);
  std::lock_guard<std::mutex> lock(foundData_);
  if (!FoundMap) return false;
  InstrPtr& slot = (*FoundMap)[mac];
  if (slot) instrument->number = slot->number.load();
  replaced = std::exchange(slot, std::move(instrument));
  return true;
}

void GenericBLE::AddConnectedInstr(InstrPtr instrument) {
  if (!instrument) return;
  const std::string mac = instrument->GetMac();
  InstrPtr replaced;
  {
    std::lock_guard<std::mutex> lock(connectedData_);
    if (ConnectedMap) replaced = std::exchange((*ConnectedMap)[mac], std::move(instrument));
  }
  EraseInstrFromMap(InstrMap::Found, mac);
}

void GenericBLE::OnInstrRemoved(InstrPtr instrument) {
  if (!instrument) return;
  const std::string mac = instrument->GetMac();
  EraseInstrFromMap(InstrMap::Found, mac);
  if (instrument->resetFlag.load() != 0) {
    DeleteFromListPair(mac);
    EraseBond(mac);
  }
}

// ---------------------------------------------------------------------------
// Pairing list

void GenericBLE::addToListPair(const std::string& mac) {
  std::lock_guard<std::mutex> hubLock(listMacPairMutex);
  std::lock_guard<std::mutex> lock(pairData_);
  if (std::find(listMacPair.begin(), listMacPair.end(), mac) == listMacPair.end()) {
    listMacPair.push_back(mac);
  }
}

void GenericBLE::DeleteFromListPair(const std::string& mac) {
  std::string missing;
  {
    std::lock_guard<std::mutex> hubLock(listMacPairMutex);
    std::lock_guard<std::mutex> lock(pairData_);
    auto it = std::find(listMacPair.begin(), listMacPair.end(), mac);
    if (it != listMacPair.end()) {
      listMacPair.erase(it);
      return;
    }
    missing = "Don't find " + mac + " inside listMacPair (";
    for (std::size_t i = 0; i < listMacPair.size(); ++i) {
      if (i > 0) missing += ";";
      missing += listMacPair[i];
    }
    missing += ")";
  }
  PrintLine(missing);
}

bool GenericBLE::IsInListPair(const std::string& mac) const {
  std::lock_guard<std::mutex> lock(pairData_);
  return std::find(listMacPair.begin(), listMacPair.end(), mac) != listMacPair.end();
}

std::vector<std::string> GenericBLE::GetListPair() const {
  std::lock_guard<std::mutex> lock(pairData_);
  return listMacPair;
}

void GenericBLE::ClearListPair() {
  std::lock_guard<std::mutex> hubLock(listMacPairMutex);
  std::lock_guard<std::mutex> lock(pairData_);
  listMacPair.clear();
}

// ---------------------------------------------------------------------------
// Address and events

std::string GenericBLE::GetAdapterId() const {
  std::lock_guard<std::mutex> lock(adapterIdMutex_);
  return adapterId;
}

void GenericBLE::SetAdapterId(std::string value) {
  std::lock_guard<std::mutex> lock(adapterIdMutex_);
  adapterId = std::move(value);
}

std::int32_t GenericBLE::NextEventNumber() {
  std::lock_guard<std::mutex> lock(eventCounterMutex);
  return static_cast<std::int32_t>(eventCounter++);
}

void GenericBLE::SendHubEvent(std::string message, std::string source, EventCode code) {
  const std::int32_t sequence = CarriesCounter(code) ? NextEventNumber() : -1;
  SendEvent(std::move(message), std::move(source), code, sequence);
}

}  // namespace qx
