// The events the dongle sends on its own, on the reader thread:
// advertisements, links made and lost, completed GATT procedures and what
// they found, the instruments' values, the keys of the stored-bond dump and
// the dongle's restart. Every length a variable event carries is checked
// against the packet before a byte it names is read; an event that fails is
// traced and dropped.
#include <string>

#include "ble/bgapi/bgapi_errors.h"
#include "ble/bgapi/dongle_commands.h"
#include "ble/bgapi/dongle_device.h"
#include "core/console.h"
#include "core/text.h"
#include "platform/kernel.h"

namespace qx {

namespace {

// Payload offsets of the variable events' fixed parts.
constexpr std::size_t kScanDataAt = 11;   // gap_scan_response: data length at 10
constexpr std::size_t kGroupUuidAt = 6;   // attclient_group_found: UUID length at 5
constexpr std::size_t kValueAt = 5;       // attclient_attribute_value: value length at 4
// A characteristic declaration's value: properties, value handle, then a
// 16-bit or 128-bit UUID.
constexpr std::size_t kDeclaration16 = 5;
constexpr std::size_t kDeclaration128 = 19;

}  // namespace

void DongleDevice::HandleEvent(BgapiEventKind kind, const std::uint8_t* packet, std::size_t size) {
  const bgapi::Payload payload(packet, size);
  const BTInstrPtr instrument = GetInstrByHandle(payload.U8(0));
  const std::string mac = instrument ? instrument->GetMac() : std::string();
  const std::string dongle = GetAdapterId();
  switch (kind) {
    case BgapiEventKind::SystemBoot:
      resetInProgress = false;
      return;
    case BgapiEventKind::FlashPsKey: {
      const std::uint16_t key = payload.U16(0);
      // The value is a bonded instrument's address, least significant first.
      const std::string bonded = MacToString(payload.Address(3));
      {
        std::lock_guard<std::mutex> lock(foundMapMutex);
        addToListPair(bonded);
        std::lock_guard<std::mutex> keys(macAndKeyMutex_);
        MacAndKey.emplace(bonded, key);
      }
      SendEvent("Key: " + std::to_string(key) + " - Value: " + bonded, dongle, EventCode::Trace);
      return;
    }
    case BgapiEventKind::FlashPsKeyEnd:
      if (payload.U16(0) == bgapi::kDumpEndKey && payload.U8(2) == 0) {
        if (psDumpDoneEvent != nullptr) SetEvent(psDumpDoneEvent);
        SendEvent("End PS_DUMP", dongle, EventCode::Trace);
      }
      return;
    case BgapiEventKind::ConnectionDisconnected: {
      std::lock_guard<std::mutex> connection(connectionMutex);
      std::lock_guard<std::mutex> disconnect(disconnectMutex);
      OnDisconnected(instrument, payload);
      return;
    }
    case BgapiEventKind::SmBondingFail: {
      {
        std::lock_guard<std::mutex> lock(connectingMutex);
        AbortConnection(payload.U8(0), instrument);
        if (instrument && connectingInstr == instrument) connectingInstr.reset();
      }
      if (!mac.empty() && IsInListPair(mac)) DeleteFromListPair(mac);
      if (instrument) DeleteBond(instrument->bondHandle.load());
      SendHubEvent("Error while bonding => Performing a disconnection on the instrument " + mac +
                       " on Dongle: " + dongle,
                   mac, EventCode::ConnectionAborted);
      return;
    }
    case BgapiEventKind::AttclientProcedureCompleted:
      OnProcedureCompleted(instrument, payload);
      return;
    case BgapiEventKind::AttclientGroupFound: {
      const std::size_t uuidLength = payload.U8(kGroupUuidAt - 1);
      if (!payload.Holds(kGroupUuidAt, uuidLength)) {
        SendEvent("Group found event cut short: dropped", mac, EventCode::Trace);
        return;
      }
      const std::uint16_t start = payload.U16(1);
      const std::uint16_t end = payload.U16(3);
      const std::string uuid =
          ConvertToHexString(payload.Data() + kGroupUuidAt, static_cast<std::uint32_t>(uuidLength));
      if (instrument) instrument->AddService(std::make_shared<BtService>(start, end, uuid));
      SendEvent("FOUND SERVICE: " + uuid + " StartHandle: " + std::to_string(start) +
                    " EndHandle: " + std::to_string(end),
                mac, EventCode::Trace);
      return;
    }
    case BgapiEventKind::AttclientAttributeValue:
      OnAttributeValueEvent(instrument, payload);
      return;
    case BgapiEventKind::AttclientFindInformationFound128: {
      const std::uint16_t handle = payload.U16(1);
      const std::string uuid = ConvertToHexString(payload.Data() + 4, 16);
      if (instrument) {
        std::lock_guard<std::mutex> lock(setupMutex_);
        if (!currentService) return;
        currentChar.reset();
        for (const auto& characteristic : currentService->GetCharacteristics()) {
          if (characteristic->handle == handle) {
            currentChar = characteristic;
            break;
          }
        }
      }
      SendEvent("FIND_INFORMATION (Handle: " + std::to_string(handle) + ", UUID: " + uuid + ")", mac,
                EventCode::Trace);
      return;
    }
    case BgapiEventKind::AttclientFindInformationFound16: {
      const std::uint16_t handle = payload.U16(1);
      const std::uint16_t uuid = payload.U16(4);
      std::shared_ptr<Characteristic> described;
      {
        // Only the first attribute after a value counts: a configuration
        // descriptor is taken when it comes first.
        std::lock_guard<std::mutex> lock(setupMutex_);
        if (!currentChar) return;
        if (uuid == bgapi::kClientConfiguration) currentChar->cccdHandle = handle;
        described = std::move(currentChar);
        currentChar.reset();
      }
      SendEvent("DESCRIPTOR (Handle: " + std::to_string(handle) + ", UUID: " +
                    ConvertToHexString(payload.Data() + 4, 2) + ", of: " + described->uuid + ")",
                mac, EventCode::Trace);
      return;
    }
    case BgapiEventKind::ConnectionStatus: {
      std::lock_guard<std::mutex> lock(connectionMutex);
      OnConnectionStatus(payload);
      return;
    }
    case BgapiEventKind::GapScanResponse: {
      std::lock_guard<std::mutex> lock(scanResponseMutex);
      OnScanResponse(payload);
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Links

BTInstrPtr DongleDevice::BindLink(const bgapi::Payload& payload) {
  const std::uint8_t connection = payload.U8(0);
  const std::array<std::uint8_t, 6> address = payload.Address(2);
  const std::string mac = MacToString(address);
  // After the start of the attempt has been announced.
  std::lock_guard<std::mutex> attempt(attemptMutex_);
  std::lock_guard<std::mutex> lock(connectingMutex);
  const BTInstrPtr instrument = std::dynamic_pointer_cast<BTInstr>(connectingInstr);
  // Only the instrument being connected, and only while its attempt runs:
  // a status of another link, or one that comes after the attempt was given
  // up, must not take the record back.
  if (!instrument || instrument->state.load() != InstrState::Connecting ||
      instrument->GetAddress() != address) {
    return nullptr;
  }
  SendEvent("Connection accepted on " + mac, GetAdapterId(), EventCode::Trace);
  SetConnHandle(connection, mac);
  instrument->connectionHandle = connection;
  instrument->bondHandle = payload.U8(15);
  instrument->SetDongleAddress(GetDongleAddress());
  instrument->SetAdapterId(GetAdapterId());
  AddConnectedInstr(instrument);
  // A new link starts with no text of an earlier one.
  DropPendingText(mac);
  return instrument;
}

void DongleDevice::OnConnectionStatus(const bgapi::Payload& payload) {
  const std::uint8_t connection = payload.U8(0);
  const std::uint8_t flags = payload.U8(1);
  const BTInstrPtr instrument = BindLink(payload);
  if (!instrument) {
    // A new link that no attempt under way asked for (one given up before
    // the dongle reached the instrument, say) would stay up for nothing.
    if ((flags & bgapi::kNewLink) == bgapi::kNewLink && GetConnHandleMac(connection).empty()) {
      SendEvent("Link bound to no attempt: disconnected", GetAdapterId(), EventCode::Trace);
      DisconnectByHandle(connection);
    }
    return;
  }
  switch (flags) {
    case bgapi::kNewLink:
      // A bonded instrument: the set-up waits for the encrypted link.
      if (instrument->GetAdvMode() == AdvMode::NotDiscoverable &&
          instrument->hasExtraAdvData.load() != 0) {
        StartEncryption(instrument);
      } else {
        ConnectionProcedure(connection);
      }
      return;
    case bgapi::kEncryptedLink:
      if (instrument->procedureStarted.exchange(1) == 0) ConnectionProcedure(connection);
      return;
    default:
      return;
  }
}

void DongleDevice::OnDisconnected(const BTInstrPtr& instrument, const bgapi::Payload& payload) {
  PrintLine("Receive disconnect event");
  const std::string reason = FormatBgapiError("DisconnectReason =>", payload.U16(1));
  if (instrument) {
    // The link is gone and the dongle may give its handle to the next one:
    // nothing done for the record from here on may send on it.
    ReleaseConnHandle(payload.U8(0), instrument->GetMac());
    DropPendingText(instrument->GetMac());
  }
  OnInstrDisconnected(instrument, reason);
}

// ---------------------------------------------------------------------------
// The set-up's procedures

void DongleDevice::OnProcedureCompleted(const BTInstrPtr& instrument,
                                        const bgapi::Payload& payload) {
  const std::uint8_t connection = payload.U8(0);
  const std::uint16_t result = payload.U16(1);
  const std::string mac = instrument ? instrument->GetMac() : std::string();
  // Signed: a completion before the first step reads -1.
  const std::int64_t done = instrument ? static_cast<std::int64_t>(instrument->Step.load()) - 1 : 0;
  if (instrument && result == 0) {
    SendEvent("Procedure " + std::to_string(done) + "/" + std::to_string(5) + " complete!", mac,
              EventCode::Trace);
    if (instrument->Step.load() != 6) AdvanceConnectionStep(instrument);
    ConnectionProcedure(connection);
    return;
  }
  if (result == bgapi::kInsufficientAuthentication || result == bgapi::kInsufficientEncryption) {
    // Not a failure: the encrypted link's status runs the same step again.
    StartEncryption(instrument);
    return;
  }
  const std::string dongle = GetAdapterId();
  std::string message = "Error occured (" + FormatBgapiError("", result) + ") on connection procedure ";
  if (instrument) {
    message += "numero " + std::to_string(done) + " => Performing a disconnection on the instrument " +
               mac + " on Dongle: " + dongle;
  } else {
    message += "=> Performing a disconnection on the instrument on Dongle: " + dongle;
  }
  AbortAndReport(connection, instrument, std::move(message), mac);
}

void DongleDevice::OnAttributeValueEvent(const BTInstrPtr& instrument,
                                         const bgapi::Payload& payload) {
  const std::size_t length = payload.U8(kValueAt - 1);
  if (!payload.Holds(kValueAt, length)) {
    SendEvent("Attribute value cut short: dropped", instrument ? instrument->GetMac() : "",
              EventCode::Trace);
    return;
  }
  if (instrument && instrument->state.load() == InstrState::Connected) {
    OnAttributeValue(payload);
    return;
  }
  // A characteristic declaration read by the set-up's step 1, and only
  // then: a notification of the same size during the set-up is no
  // declaration.
  if (length != kDeclaration16 && length != kDeclaration128) return;
  if (payload.Size() != kValueAt + length) return;
  if (!instrument || instrument->Step.load() != 1) return;
  const std::uint8_t properties = payload.U8(kValueAt);
  const std::uint16_t valueHandle = payload.U16(kValueAt + 1);
  const std::string uuid =
      ConvertToHexString(payload.Data() + kValueAt + 3, static_cast<std::uint32_t>(length - 3));
  std::uint32_t index = 0;
  {
    std::lock_guard<std::mutex> lock(setupMutex_);
    index = serviceIndex;
  }
  const std::vector<BtServicePtr> services = instrument->GetServices();
  if (index < services.size()) {
    services[index]->AddCharacteristic(std::make_shared<Characteristic>(uuid, properties, valueHandle));
  }
  SendEvent("CHARACTERISTIC (Handle: " + std::to_string(valueHandle) + ", UUID: " + uuid + ")",
            instrument->GetMac(), EventCode::Trace);
}

// ---------------------------------------------------------------------------
// Advertisements

void DongleDevice::OnScanResponse(const bgapi::Payload& payload) {
  if (radioConnecting.load() || !GetScanner()->IsScanRunning()) return;
  const std::size_t length = payload.U8(kScanDataAt - 1);
  if (payload.Size() < kScanDataAt || !payload.Holds(kScanDataAt, length)) {
    SendEvent("Scan response cut short: dropped", GetAdapterId(), EventCode::Trace);
    return;
  }
  const std::array<std::uint8_t, 6> address = payload.Address(2);
  const std::string mac = MacToString(address);
  if (length == 0) return;
  const BTInstrPtr instrument =
      HandleAdvertisement(mac, payload.Data() + kScanDataAt, static_cast<std::uint32_t>(length), [&](BTInstr& r) {
        r.SetAddress(address);
        r.rssi = static_cast<std::int8_t>(payload.U8(0));
        r.bondHandle = payload.U8(9);
        r.Step = 0;
      });
  if (!instrument) return;
  ReportFoundInstr(instrument);
}

}  // namespace qx
