// The module's construction, start-up and information query, the line
// writer and the reader's two parsers, the reply dispatcher with the scans
// and advertisements, and the operations asked of it from outside.
#include "ble/laird/laird_bt5.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "ble/laird/laird_patterns.h"
#include "ble/laird/laird_text.h"
#include "core/console.h"
#include "platform/kernel.h"

namespace qx {

namespace {

constexpr DWORD kLinePauseMs = 100;
constexpr DWORD kResetPauseMs = 500;
constexpr std::uint8_t kNoBond = 0xFF;

FT_HANDLE ChipOf(std::uint64_t handle) {
  return reinterpret_cast<FT_HANDLE>(static_cast<std::uintptr_t>(handle));
}

// ATI2012 gives the module's capacity in hex; one link is the module's own.
// A capacity of 0, or one that cannot be read, leaves no place at all.
std::uint32_t ConnectionsOf(const std::string& capacity) {
  const unsigned long value = std::strtoul(capacity.c_str(), nullptr, 16);
  if (value == 0) return 0;
  return static_cast<std::uint32_t>(value > 0xFFFFFFFFul ? 0xFFFFFFFFul : value) - 1;
}

}  // namespace

LairdReplyKind KindOfReply(std::string_view line) {
  for (std::uint32_t kind = 0; kind < 14; ++kind) {
    if (line.starts_with(LAIRD_REPLY_KEYWORDS[kind])) return static_cast<LairdReplyKind>(kind);
  }
  return LairdReplyKind::ReplyNone;
}

LairdBT5::LairdBT5(std::uint32_t deviceNumber, std::uint64_t handle, std::string portName,
                   std::string serialNumber, std::string description)
    : DongleGeneric(deviceNumber, handle, DeviceType::LairdBT5, std::move(portName),
                    std::move(description)),
      chipSerial(std::move(serialNumber)),
      link_(ChipOf(handle), static_cast<FtdiSink&>(*this), FtdiLink::Options{true}) {
  maxBonds = 16;
  SetState(DeviceState::Ready);
  stopAnswered_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  PrintLine("Create receive thread");
  try {
    link_.Start();
  } catch (...) {
    // Closed while the whole object is there: the base's close needs this
    // class's primitives. The chip stays the caller's.
    Close();
    if (stopAnswered_ != nullptr) CloseHandle(stopAnswered_);
    stopAnswered_ = nullptr;
    throw;
  }
  // Links the module kept from an earlier session; their ends name no
  // instrument of this hub and are ignored.
  PrintLine("Disconnect ghost instrument");
  for (std::uint32_t h = 1; h <= kGhostHandles; ++h) {
    DisconnectByHandle(static_cast<std::uint8_t>(h));
    Sleep(kGhostPauseMs);
    PrintLine("Disconnect ghost instrument: " + std::to_string(h));
  }
  ConfigureDongle();
  startupStopPending_ = true;
  if (!SendAtCmd("AT+LSCNX")) {
    startupStopPending_ = false;
    ReportStopNotSent();
  }
}

LairdBT5::~LairdBT5() {
  PrintLine("Destructor LairBt5");
  // Before the fields go: the receive thread and the base's close use them.
  Close();
  {
    std::lock_guard<std::mutex> lock(connectingMutex);
    currentChar.reset();
    currentService.reset();
  }
  if (stopAnswered_ != nullptr) CloseHandle(stopAnswered_);
}

void LairdBT5::Start() {
  if (closed.load()) return;
  // The answer to the start-up's scan stop must not be taken for the first
  // query answer: it shifts every step after it.
  if (startupStopPending_.load() && stopAnswered_ != nullptr) {
    WaitForSingleObject(stopAnswered_, kStopAnswerWaitMs);
  }
  startupStopPending_ = false;
  infoStep = 1;
  answerMode = 0;
  RequestDongleInfo(1);
}

void LairdBT5::ConfigureDongle() {
  SendAtCmd("ATS100=0");
  Sleep(kLinePauseMs);
  SendAtCmd("AT&W");
  Sleep(kLinePauseMs);
  SendAtCmd("ATZ");
  Sleep(kResetPauseMs);
  SendAtCmd("ATS104=0");
  Sleep(kLinePauseMs);
  SetScanParameters();
  for (const char* line : {"ATS300=8000", "ATS301=28000", "ATS206=500", "ATS110=10", "ATS107=0",
                           "AT+PCFG 0", "AT+SFMT 1", "AT+LADVX"}) {
    SendAtCmd(line);
    Sleep(kLinePauseMs);
  }
}

void LairdBT5::SetScanParameters() {
  for (const std::string& line :
       {std::string("ATS112=0"), std::string("ATS207=1"), "ATS211=" + std::to_string(40),
        "ATS212=" + std::to_string(30)}) {
    SendAtCmd(line);
    Sleep(kLinePauseMs);
  }
}

// ---------------------------------------------------------------------------
// The line writer and the reader

bool LairdBT5::SendAtCmd(std::string command) {
  command += '\r';
  const auto n = static_cast<DWORD>(command.size());
  DWORD written = 0;
  FT_STATUS status = FT_OK;
  {
    std::lock_guard<std::mutex> lock(sendMutex);
    PrintLine("Sendcmd on laird: " + command);
    // A module being closed takes nothing more.
    if (!link_.WithChip([&](FT_HANDLE chip) { status = FT_Write(chip, command.data(), n, &written); })) {
      return false;
    }
  }
  // A line cut short reaches the module as a different line.
  if (status == FT_OK && written == n) return true;
  SendEvent("Error writing to LairdBT5. Wrote " + std::to_string(written) + " of " + std::to_string(n) +
                " bytes. Application is aborting. Reset hardware and try again.",
            GetAdapterId(), EventCode::Error);
  return false;
}

bool LairdBT5::Receiving() {
  // Looked at once a wait at least, so a query step the module never
  // answers is asked again on time.
  if (!closed.load()) CheckQueryDeadline();
  return !closed.load();
}

bool LairdBT5::OnBlock(const char* text) {
  const auto length = static_cast<std::uint32_t>(std::strlen(text));
  if (answerMode.load() == 0) {
    SaveTmpString(text, length);
  } else {
    ParseDongleAnswer(text, length);
  }
  return true;
}

void LairdBT5::OnReadFailed() {
  SendEvent("Problem when read on usb", GetAdapterId(), EventCode::Error);
}

void LairdBT5::JoinPortThread() { link_.Close(); }

void LairdBT5::ClosePort() {
  link_.Close();
  SetHandle(~0ull);
}

std::vector<std::string> LairdBT5::TakeLines(const char* bytes, std::uint32_t length) {
  rxRemainder.append(bytes, length);
  std::vector<std::string> parts = Split(rxRemainder, '\r');
  // Every line keeps at most its last kRemainderCap bytes, the unfinished
  // one too; one report for a text that overflows, however many reads it
  // takes to end.
  bool report = false;
  bool lastCapped = false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].size() <= kRemainderCap) continue;
    parts[i].erase(0, parts[i].size() - kRemainderCap);
    if (!(i == 0 && remainderCapped_)) report = true;
    if (i + 1 == parts.size()) lastCapped = true;
  }
  if (report) PrintLine("Receive buffer of LairdBT5 " + name + " full: oldest bytes dropped");
  remainderCapped_ = lastCapped;
  rxRemainder = parts.empty() ? std::string() : std::move(parts.back());
  if (!parts.empty()) parts.pop_back();
  return parts;
}

// ---------------------------------------------------------------------------
// The information query

void LairdBT5::RequestDongleInfo(std::uint32_t step) {
  const char* line = nullptr;
  switch (step) {
    case 1: line = "ATI3"; break;
    case 2: line = "ATI4"; break;
    case 3: line = "ATI2009"; break;
    case 4: line = "ATI2012"; break;
    case 5: line = "AT+BNLP"; break;
    default: break;
  }
  if (line != nullptr) {
    {
      std::lock_guard<std::mutex> lock(queryMutex_);
      ++stepAsks_;
      stepAskedAt_ = timeGetTime();
    }
    SendAtCmd(line);
    return;
  }
  answerMode = 1;
  std::string version = "0.0";
  std::string build = "0.0";
  if (const auto groups = MatchLaird(LairdPattern::Version, firmwareVersion)) {
    version = (*groups)[0];
    build = (*groups)[1];
  }
  SendEvent("Dongle configuration OK! (Version: " + version + ", Build: " + build +
                ", MaxConnection: " + std::to_string(static_cast<std::int32_t>(maxConnections.load())) +
                ")",
            GetAdapterId(), EventCode::DeviceReady);
}

void LairdBT5::AdvanceQuery() {
  const std::uint32_t step = infoStep.fetch_add(1) + 1;
  {
    std::lock_guard<std::mutex> lock(queryMutex_);
    stepAsks_ = 0;
  }
  RequestDongleInfo(step);
}

void LairdBT5::RetryQueryStep() {
  std::uint32_t asks = 0;
  {
    std::lock_guard<std::mutex> lock(queryMutex_);
    asks = stepAsks_;
  }
  if (asks < kQueryAsks) {
    RequestDongleInfo(infoStep.load());
  } else {
    // The step keeps its default: the module is usable without it, and
    // DeviceReady must come.
    AdvanceQuery();
  }
}

void LairdBT5::CheckQueryDeadline() {
  if (answerMode.load() != 0) return;
  const std::uint32_t step = infoStep.load();
  if (step < 1 || step >= kQueryDone) return;
  {
    std::lock_guard<std::mutex> lock(queryMutex_);
    if (stepAsks_ == 0 || timeGetTime() - stepAskedAt_ < kQueryStepMs) return;
  }
  RetryQueryStep();
}

void LairdBT5::SaveTmpString(const char* bytes, std::uint32_t length) {
  const std::string before = rxRemainder + std::string(bytes, length);
  const std::vector<std::string> lines = TakeLines(bytes, length);
  if (lines.empty()) {
    PrintLine("StrArr < 1 => " + rxRemainder);
    return;
  }
  PrintLine("SaveTmpString: " + before);
  // Only a value answers a step: an "OK", an "ERROR" or a late line without
  // a colon moves nothing on. The chunk's last value wins.
  std::optional<std::string> value;
  for (const std::string& line : lines) {
    std::vector<std::string> fields = Split(line, ':');
    if (fields.size() < 2) continue;
    value = std::move(fields[1]);
  }
  if (!value) return;
  switch (infoStep.load()) {
    case 1:
      firmwareVersion = *value;
      break;
    case 2:
      macAddress = *value;
      PrintLine("Mac address: " + macAddress);
      if (value->size() <= 2) {
        RetryQueryStep();
        return;
      }
      SetAdapterId(value->substr(2));
      break;
    case 3:
      break;
    case 4:
      maxConnections = ConnectionsOf(*value);
      PrintLine("Max paired instr on dongle: " + std::to_string(maxConnections.load()));
      break;
    case 5:
      // A list that cannot be read is taken as empty: the module is usable
      // without it.
      if (const auto groups = MatchLaird(LairdPattern::BondLine, *value)) {
        for (const std::string& item : Split((*groups)[2], ';')) {
          if (item.size() > 2) addToListPair(item.substr(2));
        }
      }
      break;
    default:
      return;
  }
  AdvanceQuery();
}

// ---------------------------------------------------------------------------
// The reply dispatcher

void LairdBT5::ParseDongleAnswer(const char* bytes, std::uint32_t length) {
  if (length == 0) return;
  std::lock_guard<std::mutex> rx(rxMutex);
  for (const std::string& line : TakeLines(bytes, length)) {
    if (line == "OK" || line == "ERROR") continue;
    const LairdReplyKind kind = KindOfReply(line);
    if (kind == LairdReplyKind::ReplyNone) {
      PrintLine("Receive wrong answer from dongle: " + line);
      continue;
    }
    std::vector<std::string> fields = Split(line, ':');
    if (fields.size() < 2) continue;
    std::string value = std::move(fields[1]);
    Trim(value, kTrimSet);
    switch (kind) {
      case LairdReplyKind::ReplyStopScan:
        OnStopReply(value);
        break;
      case LairdReplyKind::ReplyStartScan:
        OnStartReply(value);
        break;
      case LairdReplyKind::ReplyDeleteKey:
      case LairdReplyKind::ReplyPersistant:
      case LairdReplyKind::ReplyDeleteAllKey:
        PrintLine("Wrong Message receive: " + value);
        break;
      case LairdReplyKind::ReplyConnect:
        PrintLine("Receive connectanswer");
        OnConnectReply(value);
        break;
      case LairdReplyKind::ReplyDiscon:
        OnDisconnectAnswer(value);
        break;
      case LairdReplyKind::ReplyAdv: {
        std::lock_guard<std::mutex> lock(scanResponseMutex);
        OnAdvertisement(value);
        break;
      }
      case LairdReplyKind::ReplyConnParams:
        PrintLine("ParamsConn: " + value);
        break;
      case LairdReplyKind::ReplyEnableCharSuccess:
        OnEnableCharReply(value);
        break;
      case LairdReplyKind::ReplyEncrypt:
        OnEncryptReply(value);
        break;
      case LairdReplyKind::ReplyEndDiscoverServices:
        OnEndOfTable();
        break;
      case LairdReplyKind::ReplyReceiveData:
        OnReceiveData(value);
        break;
      case LairdReplyKind::ReplyTm:
        if (!ParseServiceLine(value)) PrintLine("Can't parse services laird");
        break;
      case LairdReplyKind::ReplyNone:
        break;
    }
  }
}

void LairdBT5::OnStartReply(const std::string& value) {
  PrintLine("StartScan: " + value);
  const std::string dongle = GetAdapterId();
  const std::shared_ptr<ScanningObject>& scanner = GetScanner();
  if (value == "0") {
    SendHubEvent("Can't start scan!", dongle, EventCode::StartScanFailed);
    SendEvent("Error starting scan", dongle, EventCode::Error);
    scanner->SetIsWaitingAnswerFromDongle(false);
    return;
  }
  scanner->SetScanRunning(true);
  SendHubEvent("Start scanning", dongle, EventCode::ScanStarted);
  scanner->StartScanTimer();
  scanner->SetIsWaitingAnswerFromDongle(false);
}

void LairdBT5::OnStopReply(const std::string& value) {
  PrintLine("StopScan: " + value);
  const std::string dongle = GetAdapterId();
  const std::shared_ptr<ScanningObject>& scanner = GetScanner();
  if (value == "0") {
    if (scanner->IsScanRunning()) SendHubEvent("Can't stop scan!", dongle, EventCode::StopScanFailed);
    SendEvent("Error when stoping scan", dongle, EventCode::Error);
  } else {
    scanner->SetScanRunning(false);
    SendHubEvent("Stop scanning", dongle, EventCode::ScanStopped);
  }
  scanner->SetIsWaitingAnswerFromDongle(false);
  if (startupStopPending_.exchange(false) && stopAnswered_ != nullptr) SetEvent(stopAnswered_);
}

void LairdBT5::ReportStopNotSent() {
  const std::string dongle = GetAdapterId();
  SendHubEvent("Can't stop scan!", dongle, EventCode::StopScanFailed);
  SendEvent("Error when stoping scan", dongle, EventCode::Error);
  GetScanner()->SetIsWaitingAnswerFromDongle(false);
}

void LairdBT5::OnAdvertisement(const std::string& value) {
  if (radioConnecting.load() || connectionPending.load() || !GetScanner()->IsScanRunning()) return;
  const auto groups = MatchLaird(LairdPattern::AdvReport, value);
  if (!groups) return;
  const std::string& address = (*groups)[0];
  if (address.size() < 2) return;
  const std::string data = HexStringToBytes((*groups)[2]);
  const BTInstrPtr instrument =
      HandleAdvertisement(address.substr(2), reinterpret_cast<const std::uint8_t*>(data.data()),
                          static_cast<std::uint32_t>(data.size()), [&](BTInstr& r) {
                            r.bondHandle = r.GetAdvMode() == AdvMode::GeneralDiscoverable ? kNoBond : 1;
                            r.SetAdvAddress(address);
                          });
  if (!instrument) return;
  ReportFoundInstr(instrument);
}

// ---------------------------------------------------------------------------
// Scans

bool LairdBT5::StartScan(std::uint32_t parameter) {
  const std::shared_ptr<ScanningObject>& scanner = GetScanner();
  if (closed.load()) {
    scanner->SetIsWaitingAnswerFromDongle(false);
    return false;
  }
  const auto ms = static_cast<std::int32_t>(parameter);
  const std::int32_t seconds = (ms > 2 ? ms : 0) / 1000;
  if (!SendAtCmd("AT+LSCN " + std::to_string(seconds))) {
    SendHubEvent("Can't start scan!", GetAdapterId(), EventCode::StartScanFailed);
    scanner->SetIsWaitingAnswerFromDongle(false);
    return false;
  }
  return true;
}

bool LairdBT5::StopScan() {
  if (closed.load()) {
    GetScanner()->SetIsWaitingAnswerFromDongle(false);
    return false;
  }
  if (!SendAtCmd("AT+LSCNX")) {
    ReportStopNotSent();
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// What the device tells about itself, and the other operations

std::string LairdBT5::ToString() {
  const std::vector<InstrPtr> connected = GetConnectedInstrs();
  std::string text = "LairdDevice number " + std::to_string(deviceNumber) + " on port " + name +
                     " with " + std::to_string(ConnectedMapSize()) + " instruments connected.";
  for (const InstrPtr& instrument : connected) text += "\n\t" + instrument->ToString();
  return text;
}

std::string LairdBT5::GetDeviceInfo() { return "Laird dongle with " + GetAdapterId() + " (" + name + ")"; }

bool LairdBT5::ChangeParamCommunication(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
  return true;
}

std::string LairdBT5::GetIdentifier() { return GetAdapterId(); }

std::uint32_t LairdBT5::GetMaxInstr() { return maxConnections.load(); }

void LairdBT5::DiscardText(std::string) {}

void LairdBT5::DeleteBond(std::uint8_t) {}

bool LairdBT5::UseBonding() { return true; }

bool LairdBT5::EraseAllBonds() { return SendAtCmd("AT+BNDX"); }

bool LairdBT5::DisconnectByHandle(std::uint8_t connectionHandle) {
  return SendAtCmd("AT+LDSC " + std::to_string(connectionHandle));
}

bool LairdBT5::EndProcedure() { return true; }

}  // namespace qx
