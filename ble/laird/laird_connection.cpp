// The module's connections: the connect line and its reply, the set-up of a
// new link one step per answer (pairing where the instrument asks for it,
// the GATT table read as "TM" lines, notifications and indications switched
// on, a slower interval), the abort of an attempt and the connection with a
// known write handle. Then what a live link carries: the instruments'
// values, the host's commands, the ends of links, and the bonds.
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "ble/laird/laird_bt5.h"
#include "ble/laird/laird_patterns.h"
#include "ble/laird/laird_text.h"
#include "core/console.h"
#include "core/constants.h"
#include "core/text.h"
#include "platform/kernel.h"

namespace qx {

namespace {

constexpr DWORD kStepPauseMs = 100;
constexpr std::uint16_t kFixedIndicateHandle = 11;
constexpr std::uint16_t kFixedCccdHandle = 12;

BTInstrPtr AsBT(const InstrPtr& instrument) { return std::dynamic_pointer_cast<BTInstr>(instrument); }

// A number as the module writes it, read with the base its text shows (a
// leading 0 is octal, 0x hexadecimal) and cut to the 16 bits of a handle.
std::uint16_t Number16(const std::string& text) {
  return static_cast<std::uint16_t>(std::strtoul(text.c_str(), nullptr, 0));
}

// A link handle: nullopt past the 16 bits a handle has, so that no other
// link is named by a number cut short.
std::optional<std::uint16_t> LinkHandle(const std::string& text) {
  errno = 0;
  const unsigned long value = std::strtoul(text.c_str(), nullptr, 0);
  if (errno != 0 || value > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

std::string Text(std::uint32_t number) { return std::to_string(number); }

}  // namespace

// ---------------------------------------------------------------------------
// Starting an attempt

bool LairdBT5::DoConnect(InstrPtr instrument) {
  const BTInstrPtr bt = AsBT(instrument);
  if (!bt || closed.load()) {
    connectionPending = false;
    radioConnecting = false;
    return false;
  }
  const std::string mac = bt->GetMac();
  const std::string dongle = GetAdapterId();
  std::unique_lock<std::mutex> attempt(attemptMutex_);
  {
    std::lock_guard<std::mutex> lock(connectingMutex);
    connectingInstr = instrument;
    // Records of an earlier table must not take this one's first lines.
    currentService.reset();
    currentChar.reset();
    cccdWrite_.clear();
    cccdRedo_ = false;
  }
  if (!SendAtCmd("AT+LCON" + bt->GetAdvAddress())) {
    PrintLine("isAlreadyConnecting = false(1065)");
    connectionPending = false;
    radioConnecting = false;
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(connectingMutex);
    // Ended meanwhile by a reset of the hub: nothing to announce or watch.
    if (connectingInstr != instrument) return false;
    bt->state = InstrState::Connecting;
  }
  SendHubEvent("Connection has start on dongle " + dongle + " with instrument " + mac, dongle,
               EventCode::ConnectionStarted);
  SendHubEvent("1", dongle, EventCode::ConnectionStatus);
  attempt.unlock();
  StartWatchConnection();
  return true;
}

BTInstrPtr LairdBT5::AttemptRecord() {
  if (!connectionPending.load()) return nullptr;
  std::lock_guard<std::mutex> lock(connectingMutex);
  return AsBT(connectingInstr);
}

std::optional<std::uint16_t> LairdBT5::SetStep(const BTInstrPtr& instrument, std::uint32_t step) {
  std::lock_guard<std::mutex> lock(connectingMutex);
  if (!instrument || connectingInstr != instrument) return std::nullopt;
  instrument->Step = step;
  return instrument->connectionHandle.load();
}

// ---------------------------------------------------------------------------
// The connect reply

bool LairdBT5::ParseConnectResponse(const std::string& value) {
  const auto groups = MatchLaird(LairdPattern::Connect, value);
  if (!groups) return false;
  const std::optional<std::uint16_t> handle = LinkHandle((*groups)[0]);
  const std::string& address = (*groups)[1];
  if (!handle || address.size() < 2) return false;
  const std::string mac = address.substr(2);
  BTInstrPtr record;
  {
    std::lock_guard<std::mutex> lock(connectingMutex);
    record = AsBT(connectingInstr);
  }
  // Only the instrument being connected takes the link: a record that an
  // advertisement made meanwhile for the same MAC is not the attempt's.
  if (!record || record->GetMac() != mac) {
    if (!GetFoundInstr(mac) && !GetConnectedInstr(mac)) {
      PrintLine("Can't find " + mac + " instr in foundMap and in instr map");
    }
    return false;
  }
  SetConnHandle(*handle, mac);
  SendEvent("Connection accepted on " + mac, GetAdapterId(), EventCode::Trace);
  record->connectionHandle = *handle;
  record->state = InstrState::Connecting;
  AddConnectedInstr(record);
  return true;
}

void LairdBT5::OnConnectReply(const std::string& value) {
  {
    // DoConnect's events go first.
    std::lock_guard<std::mutex> attempt(attemptMutex_);
  }
  const auto groups = MatchLaird(LairdPattern::Connect, value);
  const std::optional<std::uint16_t> replyHandle =
      groups ? LinkHandle((*groups)[0]) : std::optional<std::uint16_t>();
  const BTInstrPtr record = AttemptRecord();
  if (!record) {
    // No attempt takes it (it ended, or none was asked): the link the module
    // made is nobody's and is dropped so that its handle is free again.
    if (replyHandle && GetConnHandleMac(*replyHandle).empty()) {
      SendAtCmd("AT+LDSC " + Text(*replyHandle));
    }
    return;
  }
  if (!ParseConnectResponse(value)) {
    PrintLine("Can't parse connect answer");
    RefuseConnectReply(replyHandle);
    return;
  }
  std::optional<std::uint16_t> handle;
  {
    std::lock_guard<std::mutex> lock(connectingMutex);
    radioConnecting = true;
    if (!connectingInstr) {
      PrintLine("ParseConnectResponse failed");
    } else if (connectingInstr == record) {
      record->Step = 7;
      handle = record->connectionHandle.load();
    }
  }
  if (handle) ConnectionProcedure(*handle);
}

void LairdBT5::RefuseConnectReply(const std::optional<std::uint16_t>& replyHandle) {
  BTInstrPtr record;
  {
    std::lock_guard<std::mutex> lock(connectingMutex);
    record = AsBT(connectingInstr);
    if (!record) return;
    connectionPending = false;
    radioConnecting = false;
    // The attempt took no link: the record's handle, if any, is an earlier
    // one that another instrument may hold now, and is left alone.
    record->state = InstrState::Aborted;
    const std::string mac = record->GetMac();
    EraseInstrFromMap(InstrMap::Found, mac);
    EraseInstrFromMap(InstrMap::Connected, mac);
    connectingInstr.reset();
    currentService.reset();
    currentChar.reset();
  }
  // The link the reply names, unless it is another instrument's.
  if (replyHandle && GetConnHandleMac(*replyHandle).empty()) {
    SendAtCmd("AT+LDSC " + Text(*replyHandle));
  }
  SendHubEvent("Connection abort on dongle " + GetAdapterId() + ". Try to rescan and reconnect!",
               record->GetMac(), EventCode::ConnectionAborted);
}

// ---------------------------------------------------------------------------
// The other replies of a set-up

void LairdBT5::OnEnableCharReply(const std::string& value) {
  const BTInstrPtr record = AttemptRecord();
  if (!record) return;
  const auto groups = MatchLaird(LairdPattern::ThreeNumbers, value);
  if (!groups) return;
  const std::uint16_t status = Number16((*groups)[1]);
  if (status != 0) {
    {
      // Written again once the link is encrypted, once: a module that keeps
      // refusing it leaves the attempt to its watchdog.
      std::lock_guard<std::mutex> lock(connectingMutex);
      cccdRedo_ = !cccdWrite_.empty() && !cccdRetried_;
    }
    SendAtCmd("AT+LENC" + (*groups)[0]);
    return;
  }
  std::optional<std::uint16_t> handle;
  {
    std::lock_guard<std::mutex> lock(connectingMutex);
    cccdWrite_.clear();
    cccdRedo_ = false;
    if (connectingInstr == record) handle = record->connectionHandle.load();
  }
  if (handle) ConnectionProcedure(*handle);
}

void LairdBT5::OnEncryptReply(const std::string& value) {
  PrintLine("Encrypt answer");
  const BTInstrPtr record = AttemptRecord();
  if (!record) return;
  if (!MatchLaird(LairdPattern::Number, value)) return;
  // A refusal leaves the attempt to its watchdog.
  if (value == "0") return;
  PrintLine("Encrypt success");
  std::string redo;
  std::optional<std::uint16_t> handle;
  {
    std::lock_guard<std::mutex> lock(connectingMutex);
    if (connectingInstr != record) return;
    if (cccdRedo_) {
      // The encryption a configuration write asked for: that write again,
      // and the set-up goes on from its answer.
      redo = cccdWrite_;
      cccdRedo_ = false;
      cccdRetried_ = true;
    } else {
      record->Step = record->GetServices().empty() ? 0 : 5;
      handle = record->connectionHandle.load();
    }
  }
  if (!redo.empty()) {
    SendAtCmd(redo);
    return;
  }
  if (handle) ConnectionProcedure(*handle);
}

void LairdBT5::OnEndOfTable() {
  const BTInstrPtr record = AttemptRecord();
  if (!record) return;
  if (const std::optional<std::uint16_t> handle = SetStep(record, 4)) ConnectionProcedure(*handle);
}

// ---------------------------------------------------------------------------
// The set-up

void LairdBT5::ConnectionProcedure(std::uint16_t connectionHandle) {
  const BTInstrPtr instrument = GetInstrByHandle(connectionHandle);
  if (!instrument) return;
  const std::string mac = instrument->GetMac();
  const std::string dongle = GetAdapterId();
  const std::string h = Text(connectionHandle);
  const std::uint32_t step = instrument->Step.load();
  PrintLine("Step: " + Text(step));
  auto status = [&](const char* text) { SendHubEvent(text, dongle, EventCode::ConnectionStatus); };
  // A configuration write, kept in case the link must be encrypted first.
  auto cccd = [&](std::uint32_t next, std::uint16_t descriptor, const char* value) {
    std::string line = "AT+GCWA " + h + ", " + Text(descriptor) + ", " + value;
    std::lock_guard<std::mutex> lock(connectingMutex);
    if (connectingInstr != instrument) return std::string();
    instrument->Step = next;
    cccdWrite_ = line;
    cccdRedo_ = false;
    cccdRetried_ = false;
    return line;
  };
  std::string line;
  switch (step) {
    case 7:
      if (instrument->GetAdvMode() != AdvMode::LimitedDiscoverable) {
        SendEvent("No need to pair device. Try to activate services.", mac, EventCode::Trace);
        if (const auto next = SetStep(instrument, 0)) ConnectionProcedure(*next);
        return;
      }
      status("3");
      line = "AT+PAIR " + h;
      break;
    case 0:
      SendEvent("Connection complete, need to find services.", mac, EventCode::Trace);
      status("2");
      line = "AT+GCTM " + h;
      break;
    case 4: {
      Sleep(kStepPauseMs);
      SendEvent("Read attributes complete!", mac, EventCode::Trace);
      status("4");
      std::uint16_t descriptor = 0;
      if (FindCccdHandle(*instrument, CharProperty::Notify, descriptor)) {
        line = cccd(5, descriptor, "0100");
        break;
      }
      const auto next = SetStep(instrument, 5);
      PrintLine("Can't find notify");
      if (next) ConnectionProcedure(*next);
      return;
    }
    case 5: {
      Sleep(kStepPauseMs);
      SendEvent("Activate Notify Complete!", mac, EventCode::Trace);
      status("5");
      std::uint16_t descriptor = 0;
      if (FindCccdHandle(*instrument, CharProperty::Indicate, descriptor)) {
        line = cccd(6, descriptor, "0200");
        break;
      }
      PrintLine("Can't find indicate");
      const auto next = SetStep(instrument, 6);
      SendEvent("Can't find indicate", dongle, EventCode::Error);
      if (next) ConnectionProcedure(*next);
      return;
    }
    case 6: {
      PrintLine("Step Connected");
      bool current = false;
      {
        std::lock_guard<std::mutex> lock(connectingMutex);
        current = connectingInstr == instrument;
      }
      // A step of an attempt that has ended completes nothing.
      if (!current) return;
      ChangeConnectionInterval(connectionHandle);
      OnConnectionComplete();
      return;
    }
    default:
      return;
  }
  if (!line.empty()) SendAtCmd(line);
}

bool LairdBT5::FindCccdHandle(const BTInstr& instrument, std::uint32_t property,
                              std::uint16_t& handle) {
  for (const BtServicePtr& service : instrument.GetServices()) {
    if (!service || service->uuid != LAIRD_SERVICE_UUID) continue;
    for (const auto& characteristic : service->GetCharacteristics()) {
      if (!characteristic->HasProperty(property)) continue;
      for (const auto& descriptor : characteristic->GetDescriptors()) {
        if (descriptor->uuid == LAIRD_CCCD_UUID) {
          handle = descriptor->handle;
          return true;
        }
      }
    }
  }
  return false;
}

bool LairdBT5::ParseServiceLine(const std::string& value) {
  if (value.empty()) return false;
  if (const auto g = MatchLaird(LairdPattern::ServiceLine, value)) {
    PrintLine("Services => StartHandle: " + (*g)[0] + " EndHandle: " + (*g)[1] + " UUID: " + (*g)[2]);
    auto service = std::make_shared<BtService>(Number16((*g)[0]), Number16((*g)[1]), (*g)[2]);
    std::lock_guard<std::mutex> lock(connectingMutex);
    // It becomes the current service even when the record lists its UUID
    // already and keeps the first one.
    currentService = service;
    if (const BTInstrPtr bt = AsBT(connectingInstr)) bt->AddService(std::move(service));
    return true;
  }
  if (const auto g = MatchLaird(LairdPattern::CharLine, value)) {
    const std::string type = "0x" + (*g)[1];
    PrintLine("Char => Handle: " + (*g)[0] + " TypeChar: " + type + " UUID: " + (*g)[2]);
    auto characteristic =
        std::make_shared<Characteristic>((*g)[2], Number16(type), Number16((*g)[0]));
    std::lock_guard<std::mutex> lock(connectingMutex);
    currentChar = characteristic;
    if (currentService) currentService->AddCharacteristic(std::move(characteristic));
    return true;
  }
  if (const auto g = MatchLaird(LairdPattern::DescriptorLine, value)) {
    PrintLine("Descriptor => Handle: " + (*g)[0] + " UUID: " + (*g)[1]);
    std::lock_guard<std::mutex> lock(connectingMutex);
    if (currentChar) currentChar->AddDescriptor(std::make_shared<BtDescriptor>(Number16((*g)[0]), (*g)[1]));
    return true;
  }
  PrintLine("Can't parse service line: " + value);
  return false;
}

void LairdBT5::ChangeConnectionInterval(std::uint16_t connectionHandle) {
  PrintLine("=========> Change interval to " + Text(120000) + " - " + Text(140000));
  SendAtCmd("AT+CICP " + Text(connectionHandle) + "," + Text(120000) + "," + Text(140000) + "," +
            Text(2000000) + "," + Text(0));
}

void LairdBT5::OnConnected() {
  // connectingMutex is held by OnConnectionComplete.
  currentChar.reset();
  currentService.reset();
  cccdWrite_.clear();
  cccdRedo_ = false;
  connectionPending = false;
  radioConnecting = false;
  connectingInstr.reset();
}

void LairdBT5::AbortConnection(std::uint16_t connectionHandle, InstrPtr instrument) {
  connectionPending = false;
  radioConnecting = false;
  cccdWrite_.clear();
  cccdRedo_ = false;
  const auto low = static_cast<std::uint8_t>(connectionHandle & 0xFF);
  // A handle another instrument's link has is not this attempt's to drop;
  // one bound to none (0 is never a link here) may go.
  auto free = [this](std::uint16_t handle) { return GetConnHandleMac(handle).empty(); };
  const BTInstrPtr bt = AsBT(instrument);
  if (!bt) {
    if (free(low)) DisconnectByHandle(low);
    return;
  }
  const std::string mac = bt->GetMac();
  const std::uint16_t own = bt->connectionHandle.load();
  // Aborted and unbound before the link is asked down: a quick report of
  // its end must find no attempt to abort a second time.
  bt->state = InstrState::Aborted;
  ReleaseConnHandle(own, mac);
  ReleaseConnHandle(connectionHandle, mac);
  EraseInstrFromMap(InstrMap::Found, mac);
  EraseInstrFromMap(InstrMap::Connected, mac);
  if (free(own)) RadioDisconnect(instrument, 0);
  if (free(low)) DisconnectByHandle(low);
}

// ---------------------------------------------------------------------------
// A known write handle

bool LairdBT5::ConnectWithHandle(InstrPtr instrument, std::uint32_t writeHandle) {
  if (!instrument) {
    SendEvent("Instrument == NULL!", "", EventCode::Trace);
    return false;
  }
  PrintLine("WriteHandle in Func: " + Text(writeHandle) + " Instrument: " + instrument->GetMac());
  const BTInstrPtr bt = AsBT(instrument);
  if (!bt) return false;
  auto indicate = std::make_shared<Characteristic>(std::string(LAIRD_CHAR_5010_UUID), 0x20,
                                                   kFixedIndicateHandle);
  indicate->AddDescriptor(std::make_shared<BtDescriptor>(kFixedCccdHandle, std::string(LAIRD_CCCD_UUID)));
  auto write = std::make_shared<Characteristic>(std::string(LAIRD_WRITE_CHAR_UUID), 0x04,
                                                static_cast<std::uint16_t>(writeHandle & 0xFFFF));
  auto service = std::make_shared<BtService>(1, 0xFFFF, std::string(LAIRD_SERVICE_UUID));
  service->AddCharacteristic(std::move(indicate));
  service->AddCharacteristic(std::move(write));
  bt->AddService(std::move(service));
  bt->WithoutDiscoverServices = 1;
  return ConnectInstr(instrument);
}

// ---------------------------------------------------------------------------
// Live links

void LairdBT5::OnReceiveData(const std::string& value) {
  const auto groups = MatchLaird(LairdPattern::ReceiveData, value);
  if (!groups) return;
  const std::optional<std::uint16_t> handle = LinkHandle((*groups)[0]);
  if (!handle) return;
  const BTInstrPtr instrument = GetInstrByHandle(*handle);
  if (!instrument) return;
  const BtServicePtr service = instrument->GetService(std::string(LAIRD_SERVICE_UUID));
  if (!service) {
    PrintLine("Serv == null size:" + Text(static_cast<std::uint32_t>(instrument->GetServices().size())));
    return;
  }
  EventCode code = EventCode::DataReceived;
  if (instrument->variant.load() != InstrVariant::YR) {
    for (const auto& characteristic : service->GetCharacteristics()) {
      // The handle as the module wrote it: "016" names no characteristic.
      if (Text(characteristic->handle) == (*groups)[1] &&
          characteristic->HasProperty(CharProperty::Indicate)) {
        code = EventCode::DataIndication;
        break;
      }
    }
  }
  std::string text = HexStringToBytes((*groups)[2]);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' ||
                           text.back() == '\t')) {
    text.pop_back();
  }
  SendEvent(std::move(text), instrument->GetMac(), code, -1);
}

void LairdBT5::WriteToInstr(std::string data, InstrPtr instrument, InstrState) {
  const BTInstrPtr bt = AsBT(instrument);
  if (!bt) return;
  const BtServicePtr service = bt->GetService(std::string(LAIRD_SERVICE_UUID));
  if (!service) {
    PrintLine("Service is null on instr " + bt->GetMac());
    return;
  }
  const auto characteristic = service->GetWriteCharacteristic();
  if (!characteristic) {
    PrintLine("WriteChar is null on instr " + bt->GetMac());
    return;
  }
  SendAtCmd("AT+GCWC " + Text(bt->connectionHandle.load()) + ", " + Text(characteristic->handle) +
            ", " + ToHex(data));
}

void LairdBT5::RadioDisconnect(InstrPtr instrument, std::uint8_t) {
  if (const BTInstrPtr bt = AsBT(instrument)) SendAtCmd("AT+LDSC " + Text(bt->connectionHandle.load()));
}

void LairdBT5::OnDisconnectAnswer(const std::string& value) {
  const auto groups = MatchLaird(LairdPattern::TwoNumbers, value);
  if (!groups) return;
  const std::optional<std::uint16_t> handle = LinkHandle((*groups)[0]);
  if (!handle) return;
  // The module's reason as it wrote it.
  OnInstrDisconnected(GetInstrByHandle(*handle), (*groups)[1]);
}

// ---------------------------------------------------------------------------
// Bonds

bool LairdBT5::DeleteBondByAddress(std::string address) {
  if (address.size() == 12) address = "01" + address;
  return SendAtCmd("AT+BNDD " + address);
}

void LairdBT5::DeletePairing(InstrPtr instrument) {
  if (const BTInstrPtr bt = AsBT(instrument)) DeleteBondByAddress(bt->GetAdvAddress());
}

bool LairdBT5::EraseBond(std::string mac) {
  PrintLine("Erase bond for " + mac + " on dongle " + GetAdapterId());
  // Only an address goes into the module's line: any other text could end
  // it and carry a command of its own.
  bool address = mac.size() == 12 || mac.size() == 14;
  for (const char c : mac) address = address && IsHexDigit(c);
  if (!address) return false;
  try {
    // A bond still in the module stays listed.
    if (!DeleteBondByAddress(mac)) return false;
    DeleteFromListPair(mac);
    if (mac.size() == 14) DeleteFromListPair(mac.substr(2));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace qx
