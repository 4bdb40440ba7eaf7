#include "ble/dongle_generic.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/console.h"
#include "platform/kernel.h"

namespace qx {

namespace {

constexpr std::uint8_t kServiceData = 0x16;
constexpr DWORD kResetStopPauseMs = 200;
constexpr DWORD kResetPauseMs = 250;
constexpr char kHexDigits[] = "0123456789ABCDEF";

bool TickReached(DWORD now, DWORD deadline) {
  return static_cast<std::int32_t>(now - deadline) >= 0;
}

BTInstrPtr AsBT(const InstrPtr& instrument) {
  return std::dynamic_pointer_cast<BTInstr>(instrument);
}

std::uint16_t HandleOf(const InstrPtr& instrument) {
  const BTInstrPtr bt = AsBT(instrument);
  return bt ? bt->connectionHandle.load() : 0;
}

std::string Bytes(const std::uint8_t* from, const std::uint8_t* to) {
  return std::string(reinterpret_cast<const char*>(from), reinterpret_cast<const char*>(to));
}

std::string DisconnectedText(const std::string& mac, const std::string& dongle) {
  return "Device " + mac + " disconnected from Dongle: " + dongle;
}

}  // namespace

std::string ConvertToHexString(const std::uint8_t* bytes, std::uint32_t count) {
  std::string out;
  out.reserve(static_cast<std::size_t>(count) * 2);
  for (std::uint32_t i = count; i-- > 0;) {
    out.push_back(kHexDigits[bytes[i] >> 4]);
    out.push_back(kHexDigits[bytes[i] & 0x0F]);
  }
  return out;
}

DongleGeneric::DongleGeneric(std::uint32_t deviceNumber, std::uint64_t handle,
                             DeviceType deviceType, std::string name, std::string instanceId)
    : GenericBLE(deviceNumber, handle, deviceType, std::move(name), 0, std::move(instanceId)),
      ConnHandleMap(std::make_unique<std::unordered_map<std::uint16_t, std::string>>()) {}

DongleGeneric::~DongleGeneric() {
  // Close is not run from here: the dongle's own part is gone already, and
  // Close needs its primitives. The watchdogs and portThread end with their
  // members; the watchdogs found the dongle gone before this ran.
  std::lock_guard<std::mutex> lock(connectingMutex);
  connectingInstr.reset();
}

// ---------------------------------------------------------------------------
// Events made under hub locks

void DongleGeneric::Send(Outbox& outbox) {
  for (HubEvent& event : outbox) {
    const std::string printed = event.printed ? event.message : std::string();
    SendHubEvent(std::move(event.message), std::move(event.source), event.code);
    if (event.printed) PrintLine(printed);
  }
  outbox.clear();
}

// ---------------------------------------------------------------------------
// Advertisements

std::int32_t DongleGeneric::ParseAdvertisingData(const std::uint8_t* data, std::uint32_t length,
                                                 std::vector<AdvPartPtr>& parts) {
  if (data == nullptr || length < 3) return 0;
  const std::uint8_t* const end = data + length;
  const std::uint8_t* at = data;
  while (at < end) {
    const std::uint32_t size = at[0];
    // A lone length byte at the end is no structure.
    if (end - at < 2) break;
    const std::uint8_t type = at[1];
    const std::uint8_t* const body = at + 2;
    const std::uint32_t header = type == kServiceData ? 3 : 1;
    const bool cut = size < header || static_cast<std::size_t>(end - at) - 1 < size;
    if (cut) {
      // What is left after the type is the last part, without a UUID; a
      // type byte with nothing after it gives none.
      if (body < end) {
        parts.push_back(std::make_shared<AdvertismentPacketPart>(Bytes(body, end), type));
      }
      break;
    }
    const std::uint8_t* const next = at + 1 + size;
    if (type == kServiceData) {
      const auto uuid = static_cast<std::uint16_t>(body[0] | (body[1] << 8));
      parts.push_back(std::make_shared<AdvertismentPacketPart>(Bytes(body + 2, next), type, uuid));
    } else {
      parts.push_back(std::make_shared<AdvertismentPacketPart>(Bytes(body, next), type));
    }
    at = next;
  }
  return 0;
}

BTInstrPtr DongleGeneric::HandleAdvertisement(std::string mac, const std::uint8_t* data,
                                              std::uint32_t length,
                                              const std::function<void(BTInstr&)>& fill) {
  std::vector<AdvPartPtr> parts;
  ParseAdvertisingData(data, length, parts);
  if (parts.size() < 2) return nullptr;
  std::string name;
  AdvMode mode = AdvMode::None;
  for (const AdvPartPtr& part : parts) {
    if (part->adType == AD_TYPE_SHORT_NAME || part->adType == AD_TYPE_COMPLETE_NAME) {
      name = part->data;
    } else if (part->adType == AD_TYPE_FLAGS) {
      mode = GetDiscoverableModeFromFlags(part->data);
    }
  }
  const AdvNameMatch match = MatchAdvName(name);
  if (!match.matched) return nullptr;
  if (IsPairedToAnotherDongle(mac, mode)) return nullptr;
  // An instrument that advertises is not connected to this hub any more.
  EraseInstrFromMap(InstrMap::Connected, mac);
  auto instrument = std::make_shared<BTInstr>();
  instrument->hasExtraAdvData = parts.size() > 2 ? 1 : 0;
  for (AdvPartPtr& part : parts) instrument->AddAdvPart(std::move(part));
  if (fill) fill(*instrument);
  if (!AddFoundInstr(instrument, mac, match)) return nullptr;
  return instrument;
}

void DongleGeneric::ReportFoundInstr(const InstrPtr& instrument) {
  if (!instrument) return;
  const std::string mac = instrument->GetMac();
  // The line end is trimmed by SendEvent, and with it the blank before an
  // empty dongle address.
  SendHubEvent("Found instrument => \n\tMacAddress: " + mac + "\n\tName instr: " +
                   instrument->GetName() + "\n\tDongle: " + GetAdapterId() + "\n",
               mac, EventCode::InstrFound);
}

bool DongleGeneric::IsPairedToAnotherDongle(std::string mac, AdvMode mode) {
  if (!UseBonding()) return false;
  switch (mode) {
    case AdvMode::NotDiscoverable:
      if (IsInListPair(mac)) return false;
      SendEvent(
          "Instrument already paired to another dongle! Make a BTRST on the instrument if "
          "you want to connect it on this dongle.",
          mac, EventCode::Trace);
      return true;
    case AdvMode::LimitedDiscoverable:
    case AdvMode::GeneralDiscoverable:
      if (!IsInListPair(mac)) return false;
      if (const InstrPtr connected = GetConnectedInstr(mac)) {
        connected->resetFlag = 1;
        OnInstrRemoved(connected);
        EraseInstrFromMap(InstrMap::Connected, mac);
      } else {
        EraseBond(mac);
      }
      return false;
    case AdvMode::None:
      break;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Bonds

bool DongleGeneric::CheckFreePlace(InstrPtr instrument) {
  if (!instrument || !UseBonding()) return true;
  const std::vector<std::string> bonded = GetListPair();
  const std::uint32_t slots = maxBonds.load();
  const bool listed = std::find(bonded.begin(), bonded.end(), instrument->GetMac()) != bonded.end();
  if (bonded.size() == slots && ConnectedMapSize() < slots && !listed) {
    SendEvent("No free place on this dongle for new instrument!", GetAdapterId(), EventCode::Trace);
    return false;
  }
  return true;
}

void DongleGeneric::OnInstrReset(InstrPtr instrument) {
  if (!instrument) return;
  instrument->resetFlag = 1;
  const InstrState before = instrument->state.exchange(InstrState::Disconnecting);
  const std::string mac = instrument->GetMac();
  if (!IsInListPair(mac)) return;
  DeleteFromListPair(mac);
  if (before != InstrState::Connected) DeletePairing(instrument);
}

void DongleGeneric::OnInstrRemoved(InstrPtr instrument) {
  if (!instrument) return;
  GenericBLE::OnInstrRemoved(instrument);
  if (const BTInstrPtr bt = AsBT(instrument)) {
    ReleaseConnHandle(bt->connectionHandle.load(), bt->GetMac());
  }
  if (instrument->resetFlag.load() != 0) DeleteBond(instrument->bondHandle.load());
}

void DongleGeneric::DiscardText(std::string) {}

// ---------------------------------------------------------------------------
// Connection reports

void DongleGeneric::OnConnectionComplete() {
  Outbox outbox;
  {
    std::lock_guard<std::mutex> lock(connectingMutex);
    // Kept here: OnConnected releases connectingInstr.
    const InstrPtr instrument = connectingInstr;
    if (!instrument || instrument->state.load() == InstrState::Connected) return;
    const std::string mac = instrument->GetMac();
    const std::string dongle = GetAdapterId();
    if (const BTInstrPtr bt = AsBT(instrument)) bt->procedureStarted = 0;
    outbox.push_back({"Activate Indicate Complete!", mac, EventCode::Trace});
    outbox.push_back({"7", dongle, EventCode::ConnectionStatus});
    if (UseBonding()) {
      const AdvMode mode = instrument->GetAdvMode();
      if (mode == AdvMode::NotDiscoverable || mode == AdvMode::LimitedDiscoverable) {
        addToListPair(mac);
      }
    }
    InstrState connecting = InstrState::Connecting;
    instrument->state.compare_exchange_strong(connecting, InstrState::Connected);
    OnConnected();
    if (connectingInstr == instrument) connectingInstr.reset();
    outbox.push_back({"Connection complete with " + mac + " on dongle: " + dongle, mac,
                      EventCode::ConnectionComplete});
  }
  Send(outbox);
}

void DongleGeneric::OnInstrDisconnected(InstrPtr instrument, std::string reason) {
  if (!instrument) return;
  const std::string mac = instrument->GetMac();
  const std::string dongle = GetAdapterId();
  Outbox outbox;
  bool aborted = false;
  {
    // Under the watchdog's lock: a deadline abort and this one never both
    // give up the same attempt.
    std::lock_guard<std::mutex> lock(connectingMutex);
    if (instrument->state.load() == InstrState::Connecting) {
      aborted = true;
      PrintLine("Device disconnected during connection");
      outbox.push_back({"Device disconnected during connection", mac, EventCode::Trace});
      AbortConnection(HandleOf(instrument), instrument);
      // The attempt is over: a later report of another link must not find
      // this record as the one being connected.
      if (connectingInstr == instrument) connectingInstr.reset();
      outbox.push_back(
          {"Connection abort on dongle " + dongle + ". Disconnection during connection!", mac,
           EventCode::ConnectionAborted});
      outbox.push_back({std::move(reason), mac, EventCode::Error});
    }
  }
  if (aborted) {
    Send(outbox);
    return;
  }
  if (instrument->state.load() == InstrState::Disconnecting) {
    OnInstrRemoved(instrument);
    EraseInstrFromMap(InstrMap::Connected, mac);
    outbox.push_back({DisconnectedText(mac, dongle), mac, EventCode::Disconnected, true});
    Send(outbox);
    return;
  }
  OnInstrRemoved(instrument);
  instrument->state = InstrState::Lost;
  const std::string text = "Non desired disconnection occurs on " + mac + " from Dongle: " + dongle;
  PrintLine(text);
  SendHubEvent(text, mac, EventCode::UnexpectedDisconnection);
  SendHubEvent(std::move(reason), mac, EventCode::Error);
}

BTInstrPtr DongleGeneric::GetInstrByHandle(std::uint16_t connectionHandle) const {
  const std::optional<std::string> mac = FindConnHandle(connectionHandle);
  if (!mac) return nullptr;
  return AsBT(GetConnectedInstr(*mac));
}

// ---------------------------------------------------------------------------
// Disconnections

void DongleGeneric::DisconnectWithReset(InstrPtr instrument) {
  if (!instrument) return;
  PrintLine("Has call Disconnect with reset on instr " + instrument->GetMac());
  SendCmd("BT RST", "\r", static_cast<std::int32_t>(instrument->number.load()));
}

void DongleGeneric::DisconnectInstr(InstrPtr instrument, bool withReset) {
  Outbox outbox;
  Disconnect(instrument, withReset, outbox);
  Send(outbox);
}

void DongleGeneric::Disconnect(const InstrPtr& instrument, bool withReset, Outbox& outbox) {
  if (!instrument) return;
  instrument->resetFlag = withReset ? 1 : 0;
  const InstrState s = instrument->state.load();
  const std::string mac = instrument->GetMac();
  if (withReset) {
    if (s == InstrState::Connecting || s == InstrState::Connected) {
      DisconnectWithReset(instrument);
      return;
    }
    OnInstrRemoved(instrument);
    EraseInstrFromMap(InstrMap::Connected, mac);
    return;
  }
  if (s == InstrState::Lost || s == InstrState::Aborted) {
    // Its link is gone and its handle may be another link's by now: there
    // is nothing to ask down, and no report of an end would ever come.
    OnInstrRemoved(instrument);
    EraseInstrFromMap(InstrMap::Connected, mac);
    outbox.push_back({DisconnectedText(mac, GetAdapterId()), mac, EventCode::Disconnected, true});
    return;
  }
  instrument->state = InstrState::Disconnecting;
  // A handle the dongle never reported for this record, or has given to
  // another link since, is not this record's to drop.
  const BTInstrPtr bt = AsBT(instrument);
  if (bt && OwnsConnectionHandle(*bt)) RadioDisconnect(instrument, 0);
}

// ---------------------------------------------------------------------------
// Reset and close

void DongleGeneric::ResetDongle() {
  if (GetScanner()->IsScanRunning()) {
    AddStopAction();
    Sleep(kResetStopPauseMs);
  }
  // The resets go out before the hub lock is taken: SendCmd reports to the
  // host when the record has left the list meanwhile.
  for (const InstrPtr& instrument : GetConnectedInstrs()) DisconnectWithReset(instrument);
  {
    std::lock_guard<std::mutex> lock(connectedMapMutex);
    Sleep(kResetPauseMs);
    connectionPending = false;
    radioConnecting = false;
    ClearInstrMap(InstrMap::Connected);
    {
      std::lock_guard<std::mutex> foundLock(foundMapMutex);
      ClearInstrMap(InstrMap::Found);
    }
    ClearListPair();
  }
  {
    // The attempt under way, if any, ended with the flags.
    std::lock_guard<std::mutex> lock(connectingMutex);
    connectingInstr.reset();
  }
  EraseAllBonds();
  SetScanParameters();
}

std::vector<DongleGeneric::Watchdog> DongleGeneric::TakeWatchdogs() {
  std::vector<Watchdog> taken;
  std::lock_guard<std::mutex> lock(watchdogsMutex_);
  taken.swap(endingWatchdogs_);
  if (watchThread.thread.Joinable()) taken.push_back(std::move(watchThread));
  watchThread = Watchdog{};
  for (Watchdog& watchdog : taken) watchdog.thread.RequestStop();
  return taken;
}

void DongleGeneric::JoinPortThread() {
  portThread.RequestStop();
  portThread.Join();
}

void DongleGeneric::Close() {
  std::lock_guard<std::mutex> once(closeMutex_);
  if (closed.load()) return;
  AddStopAction();
  Outbox outbox;
  {
    std::lock_guard<std::mutex> lock(connectedMapMutex);
    for (const InstrPtr& instrument : GetConnectedInstrs()) Disconnect(instrument, false, outbox);
    closed = true;
    SetState(DeviceState::Closed);
  }
  std::vector<Watchdog> watchdogs = TakeWatchdogs();
  Send(outbox);
  for (Watchdog& watchdog : watchdogs) watchdog.thread.Join();
  JoinPortThread();
  SetDataRec(nullptr);
  std::unique_ptr<std::unordered_map<std::uint16_t, std::string>> table;
  {
    std::lock_guard<std::mutex> lock(connHandleData_);
    table = std::move(ConnHandleMap);
  }
  table.reset();
  GenericBLE::Close();
  ClosePort();
}

// ---------------------------------------------------------------------------
// Connection watchdog

bool DongleGeneric::StartWatchConnection() {
  std::weak_ptr<CommunicationDevice> dongle = weak_from_this();
  const std::uint32_t attempt = connectionAttempt.load();
  // Joined once the lock is released; they have ended, so at once.
  std::vector<Watchdog> reaped;
  std::lock_guard<std::mutex> lock(watchdogsMutex_);
  if (closed.load()) return false;
  // Its attempt is over, or this one could not have been accepted; it may
  // be waiting for the host, who may be the caller.
  if (watchThread.thread.Joinable()) {
    watchThread.thread.RequestStop();
    endingWatchdogs_.push_back(std::move(watchThread));
    watchThread = Watchdog{};
  }
  auto ended = [](const Watchdog& w) { return w.ended->load(std::memory_order_acquire); };
  for (Watchdog& watchdog : endingWatchdogs_) {
    if (ended(watchdog)) reaped.push_back(std::move(watchdog));
  }
  std::erase_if(endingWatchdogs_, [](const Watchdog& w) { return !w.thread.Joinable(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    LibraryThread::Options options;
    options.wakeable = true;
    watchThread.thread = LibraryThread::Start(
        "connection watchdog",
        [dongle = std::move(dongle), attempt, done](ThreadControl& control) {
          WatchConnection(dongle, attempt, control);
          done->store(true, std::memory_order_release);
        },
        options);
    watchThread.ended = std::move(done);
  } catch (const std::system_error&) {
    watchThread = Watchdog{};
    return false;
  }
  return true;
}

std::size_t DongleGeneric::RunningWatchdogs() const {
  std::lock_guard<std::mutex> lock(watchdogsMutex_);
  std::size_t running = 0;
  if (watchThread.thread.Joinable() && !watchThread.ended->load()) ++running;
  for (const Watchdog& watchdog : endingWatchdogs_) running += watchdog.ended->load() ? 0 : 1;
  return running;
}

void DongleGeneric::WatchConnection(std::weak_ptr<CommunicationDevice> dongle,
                                    std::uint32_t attempt, ThreadControl& control) {
  const DWORD deadline = timeGetTime() + kWatchConnectionMs;
  InstrPtr watched;
  {
    const auto self = std::static_pointer_cast<DongleGeneric>(dongle.lock());
    if (!self) return;
    watched = self->WatchedInstr();
    if (!watched) return;
  }
  for (;;) {
    const bool stopped = control.Wait(kWatchPollMs);
    const auto self = std::static_pointer_cast<DongleGeneric>(dongle.lock());
    if (!self) return;
    if (!stopped && !self->closed.load() &&
        self->CheckConnection(watched, attempt, deadline) == WatchStep::GoOn) {
      continue;
    }
    self->EndWatchedAttempt(watched, attempt);
    return;
  }
}

InstrPtr DongleGeneric::WatchedInstr() {
  InstrPtr watched;
  {
    std::lock_guard<std::mutex> lock(connectingMutex);
    watched = connectingInstr;
  }
  if (!watched) SendEvent("Instr NULL", "", EventCode::Trace);
  return watched;
}

DongleGeneric::WatchStep DongleGeneric::CheckConnection(const InstrPtr& watched,
                                                        std::uint32_t attempt, DWORD deadline) {
  Outbox outbox;
  {
    std::lock_guard<std::mutex> lock(connectingMutex);
    // A newer attempt may be watched by a newer watchdog already.
    const bool underWay = connectingInstr == watched && connectionAttempt.load() == attempt &&
                          watched->state.load() == InstrState::Connecting;
    if (!underWay) return WatchStep::Ended;
    if (!TickReached(timeGetTime(), deadline)) return WatchStep::GoOn;
    const std::string mac = watched->GetMac();
    const std::string dongle = GetAdapterId();
    outbox.push_back({"Interrupt connection on " + mac, dongle, EventCode::Error});
    AbortConnection(HandleOf(watched), watched);
    EndProcedure();
    connectingInstr.reset();
    outbox.push_back({"Connection abort on dongle " + dongle + ". Try to rescan and reconnect!",
                      mac, EventCode::ConnectionAborted});
  }
  Send(outbox);
  return WatchStep::Ended;
}

void DongleGeneric::EndWatchedAttempt(const InstrPtr& watched, std::uint32_t attempt) {
  {
    std::lock_guard<std::mutex> lock(connectingMutex);
    if (connectingInstr == watched && connectionAttempt.load() == attempt) connectingInstr.reset();
  }
  EndAttempt(attempt);
}

void DongleGeneric::EndAttempt(std::uint32_t attempt) {
  // Under the lock that accepts requests, so a request accepted meanwhile is
  // either seen here or sets its flag after this.
  std::lock_guard<std::mutex> lock(connectMutex);
  if (connectionAttempt.load() != attempt) return;
  connectionPending = false;
  radioConnecting = false;
}

// ---------------------------------------------------------------------------
// Link table

void DongleGeneric::SetConnHandle(std::uint16_t connectionHandle, std::string mac) {
  std::lock_guard<std::mutex> lock(connHandleData_);
  if (ConnHandleMap) (*ConnHandleMap)[connectionHandle] = std::move(mac);
}

std::optional<std::string> DongleGeneric::FindConnHandle(std::uint16_t connectionHandle) const {
  std::lock_guard<std::mutex> lock(connHandleData_);
  if (!ConnHandleMap) return std::nullopt;
  const auto it = ConnHandleMap->find(connectionHandle);
  if (it == ConnHandleMap->end()) return std::nullopt;
  return it->second;
}

std::string DongleGeneric::GetConnHandleMac(std::uint16_t connectionHandle) const {
  return FindConnHandle(connectionHandle).value_or(std::string());
}

bool DongleGeneric::OwnsConnectionHandle(const BTInstr& instrument) const {
  const std::optional<std::string> mac = FindConnHandle(instrument.connectionHandle.load());
  return mac && *mac == instrument.GetMac();
}

void DongleGeneric::ReleaseConnHandle(std::uint16_t connectionHandle, const std::string& mac) {
  std::lock_guard<std::mutex> lock(connHandleData_);
  if (!ConnHandleMap) return;
  const auto it = ConnHandleMap->find(connectionHandle);
  if (it != ConnHandleMap->end() && it->second == mac) ConnHandleMap->erase(it);
}

void DongleGeneric::EraseConnHandle(std::uint16_t connectionHandle) {
  std::lock_guard<std::mutex> lock(connHandleData_);
  if (ConnHandleMap) ConnHandleMap->erase(connectionHandle);
}

}  // namespace qx
