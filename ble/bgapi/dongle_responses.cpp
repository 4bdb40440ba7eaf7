// The dongle's answers to its commands, on the reader thread: the
// configuration chain up to DeviceReady, the outcomes of scan starts and
// stops and of connect commands, the failed commands of a connection's
// set-up, and the restart after the bonds were erased. Also the removal of
// one stored bond.
#include <algorithm>
#include <sstream>
#include <system_error>

#include "ble/bgapi/bgapi_errors.h"
#include "ble/bgapi/dongle_commands.h"
#include "ble/bgapi/dongle_device.h"
#include "core/console.h"
#include "core/text.h"
#include "platform/kernel.h"

namespace qx {

namespace {

constexpr std::uint8_t kNoBondHandle = 0xFF;

std::string ErrorText(std::uint16_t result) { return FormatBgapiError("", result); }

std::string FormatVersion(double version) {
  std::ostringstream out;
  out << version;
  return out.str();
}

}  // namespace

void DongleDevice::HandleResponse(BgapiResponseKind kind, const std::uint8_t* packet,
                                  std::size_t size) {
  const bgapi::Payload payload(packet, size);
  const std::string dongle = GetAdapterId();
  switch (kind) {
    case BgapiResponseKind::SystemHello:
    case BgapiResponseKind::GapSetScanParameters:
    case BgapiResponseKind::FlashPsDump:
      return;
    case BgapiResponseKind::FlashPsEraseAll: {
      // The bonds are gone; the dongle restarts and tells with system_boot.
      const bool sent = SendPacket(bgapi::SystemReset());
      resetInProgress = sent;
      return;
    }
    case BgapiResponseKind::SystemAddressGet: {
      const std::array<std::uint8_t, 6> received = payload.Address(0);
      BTInstr::Address reversed{};
      std::reverse_copy(received.begin(), received.end(), reversed.begin());
      {
        std::lock_guard<std::mutex> lock(addressMutex_);
        dongleAddress = reversed;
      }
      // The digits in the order the dongle sent the bytes.
      const std::string address = MacToString(reversed);
      SetAdapterId(address);
      SendEvent("DONGLE GET_ADDRESS (Handle: " + ConvertToHexString(payload.Data(), 1) +
                    ", result: " + address + ")",
                address, EventCode::Trace);
      SendPacket(bgapi::SystemGetInfo());
      return;
    }
    case BgapiResponseKind::SystemGetInfo:
      OnGetInfo(payload);
      SendPacket(bgapi::SetBondableMode());
      return;
    case BgapiResponseKind::SmSetBondableMode:
      SendEvent("Set bondable Ok!", dongle, EventCode::Trace);
      SendPacket(bgapi::SystemGetConnections());
      return;
    case BgapiResponseKind::SystemGetConnections:
      StartConfigurationThread(payload.U8(0));
      return;
    case BgapiResponseKind::GapDiscover:
      OnScanStartAnswered(payload.U16(0));
      return;
    case BgapiResponseKind::GapConnectDirectResultOnly: {
      const std::uint16_t result = payload.U16(0);
      if (result == 0) {
        SendEvent("End procedure complete", dongle, EventCode::Trace);
      } else {
        SendEvent("Can't end the connection procedure correctly (" + ErrorText(result) + ")", dongle,
                  EventCode::Error);
      }
      return;
    }
    case BgapiResponseKind::GapConnectDirect:
      OnConnectAnswered(payload.U16(0));
      return;
    case BgapiResponseKind::AttclientReadByGroupType:
    case BgapiResponseKind::AttclientAttributeWrite:
    case BgapiResponseKind::AttclientReadByType:
    case BgapiResponseKind::SmEncryptStart: {
      const std::uint16_t result = payload.U16(1);
      if (result != 0) {
        OnSetupCommandFailed(kind, payload.U8(0), result);
        return;
      }
      const std::string connection = ConvertToHexString(payload.Data(), 1);
      const std::string hexResult = ConvertToHexString(payload.Data() + 1, 2);
      switch (kind) {
        case BgapiResponseKind::AttclientReadByGroupType:
          SendEvent("READ_BY_GROUP_TYPE_RESPONSE (Handle: " + connection + ", result: " + hexResult + ")",
                    dongle, EventCode::Trace);
          break;
        case BgapiResponseKind::AttclientAttributeWrite:
          SendEvent("ATTRIBUTE_WRITE_RESPONSE (Handle: " + connection + ", result: " + hexResult + ")",
                    dongle, EventCode::Trace);
          break;
        case BgapiResponseKind::AttclientReadByType:
          SendEvent("READ_BY_TYPE(Handle: " + connection + ", result: Ok)", dongle, EventCode::Trace);
          break;
        default:
          SendEvent("Encrypt start correctly", dongle, EventCode::Trace);
          break;
      }
      return;
    }
    case BgapiResponseKind::ConnectionDisconnect: {
      const std::uint16_t result = payload.U16(1);
      if (result == 0) {
        SendEvent("Send disconnection with success", dongle, EventCode::Trace);
      } else {
        SendEvent("Error during disconnection (" + ErrorText(result) + ")", dongle, EventCode::Error);
      }
      return;
    }
    case BgapiResponseKind::GapEndProcedure:
      OnScanStopAnswered(payload.U16(0));
      return;
  }
}

// ---------------------------------------------------------------------------
// Configuration

void DongleDevice::OnGetInfo(const bgapi::Payload& payload) {
  const std::uint16_t major = payload.U16(0);
  const std::uint16_t minor = payload.U16(2);
  const std::uint16_t patch = payload.U16(4);
  const std::uint16_t build = payload.U16(6);
  // In this order: 1.4.2 gives exactly 1.42.
  const double version = (minor / 10.0 + major) + patch / 100.0;
  firmwareVersion = version;
  firmwareBuild = build;
  SendEvent("GET_INFOS (Major: " + std::to_string(major) + ", minor: " + std::to_string(minor) +
                ", patch: " + std::to_string(patch) + ", build: " + std::to_string(build) +
                ", builComplete: " + FormatVersion(version) + ", LinkLayer: " +
                std::to_string(payload.U16(8)) + ", ProtocolVer: " + std::to_string(payload.U8(10)) +
                ", HwVer: " + std::to_string(payload.U8(11)) + ")",
            GetAdapterId(), EventCode::Trace);
}

void DongleDevice::StartConfigurationThread(std::uint8_t connections) {
  // The next step waits for events that only this reader delivers.
  std::lock_guard<std::mutex> lock(configMutex_);
  if (closing_) return;
  if (configStarted_) {
    SendEvent("Configuration already under way", GetAdapterId(), EventCode::Trace);
    return;
  }
  try {
    configThread_ = LibraryThread::Start("dongle configuration", [this, connections](ThreadControl&) {
      FinishDongleConfiguration(connections);
    });
    configStarted_ = true;
  } catch (const std::system_error&) {
    // As a response that never came: the chain stops here.
    SendEvent("Can't start the configuration thread", GetAdapterId(), EventCode::Trace);
  }
}

void DongleDevice::FinishDongleConfiguration(std::uint8_t connections) {
  maxConnections = connections;
  SendEvent("NumberMax of device on this dongle: " + std::to_string(connections), GetAdapterId(),
            EventCode::Trace);
  if (UseBonding()) {
    {
      std::lock_guard<std::mutex> lock(configMutex_);
      if (closing_) return;
    }
    SendPacket(bgapi::FlashPsDump());
    // Close sets the event: the wait never outlasts the dongle. ClosePort
    // closes it only once this thread has ended.
    WaitForSingleObject(psDumpDoneEvent, kPsDumpWaitMs);
  }
  // Under the lock: Close waits for a DeviceReady under way, and none
  // begins once it has started.
  std::lock_guard<std::mutex> lock(configMutex_);
  if (closing_) return;
  dongleConfigured = true;
  SendEvent("Dongle configuration OK! (Version: " + FormatVersion(firmwareVersion.load()) +
                ", Build: " + std::to_string(firmwareBuild.load()) +
                ", MaxConnection: " + std::to_string(connections) + ")",
            GetAdapterId(), EventCode::DeviceReady);
  if (psDumpDoneEvent != nullptr) ResetEvent(psDumpDoneEvent);
}

// ---------------------------------------------------------------------------
// Scans

void DongleDevice::OnScanStartAnswered(std::uint16_t result) {
  const std::string dongle = GetAdapterId();
  const std::shared_ptr<ScanningObject>& scanner = GetScanner();
  if (result == 0) {
    SendHubEvent("Scan has start", dongle, EventCode::ScanStarted);
    scanner->SetScanRunning(true);
    scanner->StartScanTimer();
    scanner->SetIsWaitingAnswerFromDongle(false);
    return;
  }
  SendEvent("Problem when starting the scan on " + dongle + " (" + ErrorText(result) + ")", dongle,
            EventCode::Info);
  SendHubEvent("Can't start scan!", dongle, EventCode::StartScanFailed);
  scanner->SetIsWaitingAnswerFromDongle(false);
}

void DongleDevice::OnScanStopAnswered(std::uint16_t result) {
  // The constructor's stop is not reported; every other one frees the scan
  // queue, whenever it comes.
  if (ownStopUnanswered_.exchange(false)) return;
  const std::string dongle = GetAdapterId();
  const std::shared_ptr<ScanningObject>& scanner = GetScanner();
  if (result == 0) {
    scanner->SetScanRunning(false);
    SendHubEvent("Stop scanning", dongle, EventCode::ScanStopped);
    scanner->SetIsWaitingAnswerFromDongle(false);
    return;
  }
  if (scanner->IsScanRunning()) {
    SendHubEvent("Can't stop scan! Try to stop it again! (" + ErrorText(result) + ") 2408", dongle,
                 EventCode::StopScanFailed);
  }
  scanner->SetIsWaitingAnswerFromDongle(false);
}

// ---------------------------------------------------------------------------
// Connections

void DongleDevice::OnConnectAnswered(std::uint16_t result) {
  const std::string dongle = GetAdapterId();
  if (result == 0) {
    {
      // A late answer to an attempt already given up must not hold the
      // radio as connecting: nothing would clear it again.
      std::lock_guard<std::mutex> lock(connectingMutex);
      if (connectingInstr && connectingInstr->state.load() == InstrState::Connecting) {
        radioConnecting = true;
      }
    }
    SendEvent("Connetion Direct RSP Ok!", dongle, EventCode::Trace);
    return;
  }
  // No link exists: the attempt under way is the one that failed, and there
  // is nothing to disconnect.
  InstrPtr failed;
  {
    std::lock_guard<std::mutex> attempt(attemptMutex_);
    std::lock_guard<std::mutex> lock(connectingMutex);
    if (connectingInstr && connectingInstr->state.load() == InstrState::Connecting) {
      failed = connectingInstr;
      const BTInstrPtr bt = std::dynamic_pointer_cast<BTInstr>(failed);
      AbortConnection(bt ? bt->connectionHandle.load() : 0, failed);
      connectingInstr.reset();
    }
  }
  if (!failed) {
    SendEvent("Connect command failed with no attempt under way (" + ErrorText(result) + ")", dongle,
              EventCode::Trace);
    return;
  }
  const std::string mac = failed->GetMac();
  SendHubEvent("Error when trying to connect the device(" + ErrorText(result) + ") " + mac +
                   " on Dongle: " + dongle,
               mac, EventCode::ConnectionAborted);
}

void DongleDevice::OnSetupCommandFailed(BgapiResponseKind kind, std::uint8_t connection,
                                        std::uint16_t result) {
  const BTInstrPtr instrument = GetInstrByHandle(connection);
  const std::string mac = instrument ? instrument->GetMac() : std::string();
  const std::string dongle = GetAdapterId();
  const std::string error = ErrorText(result);
  std::string aborted;
  std::string reported;
  switch (kind) {
    case BgapiResponseKind::AttclientReadByGroupType:
      aborted = "No services found on instrument => Performing a disconnection on the instrument ";
      reported = "Can't find services (" + error + ") => errorCode: " + std::to_string(result);
      break;
    case BgapiResponseKind::AttclientAttributeWrite:
      aborted = "Can't enable indicate or notify => Performing a disconnection on the instrument ";
      reported = "Can't enable indicate or notify (" + error + ")";
      break;
    case BgapiResponseKind::AttclientReadByType:
      aborted = "Can't read characteristics => Performing a disconnection on the instrument ";
      reported = "Can't read characteristics (" + error + ")";
      break;
    default:
      aborted = "Can't start encrypt => Performing a disconnection on the instrument ";
      reported = "Can't start encrypt! (" + error + ")";
      break;
  }
  AbortAndReport(connection, instrument, aborted + mac + " on Dongle: " + dongle, mac);
  SendEvent(reported, dongle, EventCode::Error);
}

void DongleDevice::AbortAndReport(std::uint16_t connectionHandle, const BTInstrPtr& instrument,
                                  std::string message, std::string source) {
  {
    // Under the watchdog's lock: the two never both give up one attempt.
    std::lock_guard<std::mutex> lock(connectingMutex);
    AbortConnection(connectionHandle, instrument);
    if (instrument && connectingInstr == instrument) connectingInstr.reset();
  }
  SendHubEvent(std::move(message), std::move(source), EventCode::ConnectionAborted);
}

// ---------------------------------------------------------------------------
// Bonds

bool DongleDevice::EraseBond(std::string mac) {
  std::uint16_t key = 0;
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(macAndKeyMutex_);
    const auto it = MacAndKey.find(mac);
    if (it != MacAndKey.end()) {
      key = it->second;
      MacAndKey.erase(it);
      known = true;
    }
  }
  if (!known) {
    PrintLine("Dont find mac " + mac + " inside MacAndKey");
    return false;
  }
  PrintLine("Erase bond for " + mac + " on dongle " + GetAdapterId());
  DeleteFromListPair(mac);
  const bool sent = SendPacket(bgapi::FlashPsErase(key));
  // The slot is free from here on and goes to the next instrument that
  // bonds. A connected record's bond is deleted with it now, not when the
  // record is reset, by which time the slot may hold another instrument's
  // bond; a found record no longer shows it.
  if (const InstrPtr connected = GetConnectedInstr(mac)) {
    DeleteBond(connected->bondHandle.exchange(kNoBondHandle));
  }
  if (const InstrPtr found = GetFoundInstr(mac)) found->bondHandle = kNoBondHandle;
  return sent;
}

}  // namespace qx
