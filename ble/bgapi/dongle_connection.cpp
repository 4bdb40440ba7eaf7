// The set-up of a new link, one step per completed GATT procedure: primary
// services, each service's characteristic declarations, each
// characteristic's handles (for its configuration descriptor), the data
// service's descriptors, notifications and indications on, then the
// connection is complete. Also the encryption of a bonded instrument's link
// and the instruments' values, assembled into lines per instrument.
#include <algorithm>
#include <string>
#include <vector>

#include "ble/bgapi/dongle_commands.h"
#include "ble/bgapi/dongle_device.h"
#include "core/console.h"
#include "core/constants.h"
#include "platform/kernel.h"

namespace qx {

namespace {

constexpr std::uint8_t kIndication = 2;

std::uint8_t LinkByte(const BTInstr& instrument) {
  return static_cast<std::uint8_t>(instrument.connectionHandle.load() & 0xFF);
}

// The first characteristic of the service with the property; null if none.
std::shared_ptr<Characteristic> FirstWith(const BtService& service, std::uint32_t property) {
  for (const auto& characteristic : service.GetCharacteristics()) {
    if (characteristic->HasProperty(property)) return characteristic;
  }
  return nullptr;
}

// Bytes a line may carry: control characters other than backspace, LF and
// CR are dropped.
bool Printable(std::uint8_t byte) {
  if (byte == 0x08 || byte == 0x0A || byte == 0x0D) return true;
  return byte >= 0x20 && byte != 0x7F;
}

}  // namespace

bool DongleDevice::UseBonding() {
  // False for NaN as well.
  return firmwareVersion.load() >= kBondingVersion;
}

void DongleDevice::ConnectionProcedure(std::uint8_t connectionHandle) {
  const BTInstrPtr instrument = GetInstrByHandle(connectionHandle);
  if (!instrument) return;
  const std::string mac = instrument->GetMac();
  const std::string dongle = GetAdapterId();
  const std::uint32_t step = instrument->Step.load();
  PrintLine("ConnectionProcedure on " + mac + " with Step : " + std::to_string(step));
  const BtServicePtr data = instrument->GetService(std::string(SERVICE_UUID));
  std::uint32_t serviceAt = 0;
  std::uint32_t characteristicAt = 0;
  {
    std::lock_guard<std::mutex> lock(setupMutex_);
    serviceAt = serviceIndex;
    characteristicAt = characteristicIndex;
  }
  const std::vector<BtServicePtr> services = instrument->GetServices();
  const BtServicePtr walked = serviceAt < services.size() ? services[serviceAt] : nullptr;
  // Each status goes before its step's command is built.
  auto status = [&](const char* text) { SendHubEvent(text, dongle, EventCode::ConnectionStatus); };
  switch (step) {
    case 0:
      SendEvent("Configuration procedure started", mac, EventCode::Trace);
      SendPacket(bgapi::ReadByGroupType(connectionHandle));
      return;
    case 1:
      SendEvent("Primary Service Complete!", mac, EventCode::Trace);
      status("2");
      if (!walked) {
        PrintLine("Can't find services: " + std::to_string(serviceAt));
        if (services.empty()) {
          AbortAndReport(connectionHandle, instrument,
                         "No services found on instrument => Performing a disconnection on the "
                         "instrument " +
                             mac + " on Dongle: " + dongle,
                         dongle);
        }
        return;
      }
      SendPacket(bgapi::ReadByType(connectionHandle, walked->startHandle, walked->endHandle,
                                   bgapi::kCharacteristicDeclaration));
      return;
    case 2: {
      SendEvent("Found characteristic declaration Complete!", mac, EventCode::Trace);
      status("3");
      if (!walked) return;
      const auto characteristics = walked->GetCharacteristics();
      if (characteristicAt >= characteristics.size()) return;
      const std::uint16_t first = characteristics[characteristicAt]->handle;
      const std::uint16_t last =
          characteristicAt + 1 < characteristics.size()
              ? static_cast<std::uint16_t>(characteristics[characteristicAt + 1]->handle - 1)
              : walked->endHandle;
      SendPacket(bgapi::FindInformation(connectionHandle, first, last));
      return;
    }
    case 3:
      SendEvent("Discovery handles and type complete!", mac, EventCode::Trace);
      status("4");
      if (!data) return;
      SendPacket(bgapi::ReadByType(connectionHandle, data->startHandle, data->endHandle,
                                   bgapi::kClientConfiguration));
      return;
    case 4: {
      Sleep(kStepPauseMs);
      SendEvent("Read attributes complete!", mac, EventCode::Trace);
      status("5");
      if (!data) return;
      const auto notify = FirstWith(*data, CharProperty::Notify);
      if (!notify) {
        SendEvent("Can't find notify char", dongle, EventCode::Error);
        return;
      }
      // A descriptor the discovery did not find is written as handle 0; the
      // dongle's refusal then ends the attempt.
      SendPacket(bgapi::AttributeWrite(connectionHandle, notify->cccdHandle.load(),
                                       bgapi::kNotifications));
      return;
    }
    case 5: {
      Sleep(kStepPauseMs);
      SendEvent("Activate Notify Complete!", mac, EventCode::Trace);
      status("6");
      if (!data) return;
      const auto indicate = FirstWith(*data, CharProperty::Indicate);
      if (!indicate) {
        SendEvent("Can't find indicate char", dongle, EventCode::Error);
        return;
      }
      SendPacket(bgapi::AttributeWrite(connectionHandle, indicate->cccdHandle.load(),
                                       bgapi::kIndications));
      return;
    }
    case 6: {
      // A completion that comes late for an instrument set up already must
      // not complete another instrument's attempt.
      bool current = false;
      {
        std::lock_guard<std::mutex> lock(connectingMutex);
        current = connectingInstr == instrument;
      }
      if (current) OnConnectionComplete();
      return;
    }
    default:
      return;
  }
}

void DongleDevice::AdvanceConnectionStep(const BTInstrPtr& instrument) {
  if (!instrument) return;
  const std::vector<BtServicePtr> services = instrument->GetServices();
  std::lock_guard<std::mutex> lock(setupMutex_);
  const std::uint32_t step = instrument->Step.load();
  const BtServicePtr service = serviceIndex < services.size() ? services[serviceIndex] : nullptr;
  if (step != 2) {
    if (service) currentService = service;
    instrument->Step = step + 1;
    return;
  }
  if (service && characteristicIndex + 1 == service->GetCharacteristics().size()) {
    currentService = service;
    if (serviceIndex + 1 < services.size() && SelectNextService(instrument)) {
      instrument->Step = 1;
    } else {
      instrument->Step = 3;
    }
    characteristicIndex = 0;
    return;
  }
  ++characteristicIndex;
}

bool DongleDevice::SelectNextService(const BTInstrPtr& instrument) {
  // setupMutex_ is held. A service whose range is one handle holds no
  // characteristic; the first one is walked whatever its range.
  if (!instrument) return false;
  const std::vector<BtServicePtr> services = instrument->GetServices();
  for (;;) {
    ++serviceIndex;
    if (serviceIndex >= services.size() || !services[serviceIndex]) return false;
    if (services[serviceIndex]->startHandle != services[serviceIndex]->endHandle) return true;
  }
}

void DongleDevice::StartEncryption(const BTInstrPtr& instrument) {
  if (!instrument) return;
  PrintLine("send encrypt");
  SendEvent("Insuffisiant Encryption, trying to start a crypted connection!", GetAdapterId(),
            EventCode::Trace);
  // Already bonded with this hub: encrypt with the bond; otherwise make one.
  const std::uint8_t bonding = instrument->GetAdvMode() == AdvMode::NotDiscoverable ? 0 : 1;
  SendPacket(bgapi::EncryptStart(LinkByte(*instrument), bonding));
}

void DongleDevice::OnConnected() {
  // connectingMutex is held by OnConnectionComplete.
  ResetSetup();
  connectionPending = false;
  radioConnecting = false;
  if (const BTInstrPtr instrument = std::dynamic_pointer_cast<BTInstr>(connectingInstr)) {
    SendPacket(bgapi::ConnectionUpdate(LinkByte(*instrument)));
  }
  connectingInstr.reset();
}

// ---------------------------------------------------------------------------
// Received values

void DongleDevice::DropPendingText(const std::string& mac) {
  std::lock_guard<std::mutex> lock(pendingMutex_);
  pendingText.erase(mac);
}

void DongleDevice::OnAttributeValue(const bgapi::Payload& payload) {
  const BTInstrPtr instrument = GetInstrByHandle(payload.U8(0));
  if (!instrument) return;
  const std::string mac = instrument->GetMac();
  const std::uint8_t type = payload.U8(3);
  // The handler checked the length against the packet.
  const std::size_t count =
      std::min<std::size_t>(payload.U8(4), payload.Size() >= 5 ? payload.Size() - 5 : 0);
  std::string text;
  text.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t byte = payload.U8(5 + i);
    if (!Printable(byte)) {
      SendEvent("Non-printable char in received data!", mac, EventCode::Trace);
      continue;
    }
    text.push_back(static_cast<char>(byte));
  }
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    // Text kept for records that have left the connected list goes.
    std::erase_if(pendingText, [this](const auto& entry) {
      const std::shared_ptr<GenericBTInstr> owner = entry.second.owner.lock();
      return !owner || GetConnectedInstr(entry.first) != owner;
    });
    Pending& pending = pendingText[mac];
    if (pending.owner.lock() != instrument) {
      pending.owner = instrument;
      pending.text.Clear();
    }
    pending.text.Append(text, mac);
    lines = pending.text.TakeLines(GetEndOfFrame());
  }
  const EventCode code = type == kIndication && instrument->variant.load() != InstrVariant::YR
                             ? EventCode::DataIndication
                             : EventCode::DataReceived;
  for (std::string& line : lines) SendEvent(std::move(line), mac, code, -1);
}

}  // namespace qx
