// The hub exports: scans, the found and connected instrument lists,
// connections, disconnections, resets, bonds and renaming, on the Bluetooth
// LE hubs. The exports report only bad arguments; what the hubs do with a
// request reaches the host as their events.
#include <exception>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "ble/generic_ble.h"
#include "core/constants.h"
#include "core/events.h"
#include "core/export_checks.h"
#include "core/manager.h"
#include "core/text.h"
#include "platform/oleauto.h"
#include "qxcomm/qxcomm.h"

using namespace qx;

namespace {

constexpr std::initializer_list<DeviceType> kHubTypes = {
    DeviceType::DongleDevice, DeviceType::BluetoothCard, DeviceType::LairdBT5};

enum ScanKind : std::uint32_t {
  TIME = 1,
  NO_TIME_LIMIT = 2,
};

// An interface error whose source names the hub.
void ReportApiErrorFrom(const std::string& message, const std::string& source) {
  const HostCallback callback = GetApiCallback();
  if (callback == nullptr) return;
  struct Texts {
    BSTR message;
    BSTR source;
    ~Texts() {
      SysFreeString(message);
      SysFreeString(source);
    }
  } texts{StringToBstr(message), StringToBstr(source)};
  callback(texts.message, texts.source, static_cast<std::int32_t>(EventCode::Error), -1);
}

// The hub with that number, when its kind is allowed; null after a report.
GenericBLEPtr CheckedHub(const DeviceSnapshot& devices, std::uint32_t deviceNumber,
                         std::initializer_list<DeviceType> allowed) {
  const DevicePtr device = CheckedDevice(devices, deviceNumber, allowed);
  if (!device) return nullptr;
  GenericBLEPtr hub = std::dynamic_pointer_cast<GenericBLE>(device);
  if (!hub) ReportApiError("Device " + device->GetIdentifier() + " isn't a good type!");
  return hub;
}

// A decimal number as a string-to-integer conversion reads one: leading
// white space, an optional sign, digits up to the first other character.
// Nothing without digits or outside the signed 32-bit range.
std::optional<std::int32_t> ReadDecimal(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::int64_t value = 0;
  std::size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    value = value * 10 + (text[i] - '0');
    if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  if (negative) value = -value;
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

InstrPtr WithNumber(const std::vector<InstrPtr>& list, std::uint32_t number) {
  for (const InstrPtr& instrument : list) {
    if (instrument->number.load() == number) return instrument;
  }
  return nullptr;
}

// The handle commands are written to, on the dongles; 0 when none is known.
std::uint16_t WriteHandleOf(const InstrPtr& instrument) {
  const BTInstrPtr dongleInstr = std::dynamic_pointer_cast<BTInstr>(instrument);
  if (!dongleInstr) return 0;
  BtServicePtr service = dongleInstr->GetService(std::string(SERVICE_UUID));
  if (!service) service = dongleInstr->GetService(std::string(LAIRD_SERVICE_UUID));
  if (!service) return 0;
  const auto characteristic = service->GetWriteCharacteristic();
  return characteristic ? characteristic->handle : 0;
}

struct InstrTexts {
  BSTR adapterId;
  BSTR mac;
  BSTR name;
};

enum class ListKind { Found, Connected };

// The body of the four reading exports. All texts are made before anything
// is written, so a failure leaves the host's structure as it was.
template <typename Out>
bool ReadInstrument(std::uint32_t deviceNumber, std::uint32_t index, Out* out, ListKind kind) {
  constexpr bool withAdv = std::is_same_v<Out, InstrumentAdvInfo>;
  const DeviceSnapshot devices = GetDeviceList();
  const GenericBLEPtr hub = CheckedHub(devices, deviceNumber, kHubTypes);
  if (!hub) return false;
  const std::vector<InstrPtr> list =
      kind == ListKind::Found ? hub->GetFoundInstrs() : hub->GetConnectedInstrs();
  if (index >= list.size()) {
    ReportApiError("Index plus grand que la taille de la liste");
    return false;
  }
  if (out == nullptr) return false;
  const InstrPtr& instrument = list[index];

  std::uint16_t bondHandle = instrument->bondHandle.load();
  const AdvMode mode = instrument->GetAdvMode();
  const bool rawBond = withAdv && kind == ListKind::Found;
  if (!rawBond && mode != AdvMode::NotDiscoverable && mode != AdvMode::LimitedDiscoverable) {
    bondHandle = 255;
  }
  std::uint16_t writeHandle = 0;
  const DeviceType type = hub->GetDeviceType();
  if (kind == ListKind::Connected &&
      (type == DeviceType::DongleDevice || type == DeviceType::LairdBT5)) {
    writeHandle = WriteHandleOf(instrument);
  }
  const InstrTexts texts{StringToBstr(instrument->GetAdapterId()),
                         StringToBstr(instrument->GetMac()), StringToBstr(instrument->GetName())};
  out->number = instrument->number.load();
  out->bondHandle = bondHandle;
  out->adapterId = texts.adapterId;
  out->mac = texts.mac;
  out->name = texts.name;
  out->state = static_cast<std::uint32_t>(instrument->state.load());
  out->variant = static_cast<std::uint32_t>(instrument->variant.load());
  out->writeHandle = writeHandle;
  if constexpr (withAdv) {
    out->rssi = instrument->rssi.load();
    out->advName = StringToBstr(instrument->GetAdvString(1));
    out->advData180A = StringToBstr(instrument->GetAdvString(2));
    out->advValue5000 = StringToBstr(instrument->GetAdvString(3));
    out->advMode = static_cast<std::uint32_t>(mode);
  }
  return true;
}

std::uint32_t CountInstruments(std::uint32_t deviceNumber, ListKind kind) {
  const DeviceSnapshot devices = GetDeviceList();
  const GenericBLEPtr hub = CheckedHub(devices, deviceNumber, kHubTypes);
  if (!hub) return 0;
  return static_cast<std::uint32_t>(kind == ListKind::Found ? hub->GetFoundInstrs().size()
                                                            : hub->GetConnectedInstrs().size());
}

// The hub of a scan export; a failed check is followed by the scan's own report.
GenericBLEPtr ScanningHub(const DeviceSnapshot& devices, std::uint32_t deviceNumber) {
  GenericBLEPtr hub = CheckedHub(devices, deviceNumber, kHubTypes);
  if (!hub) ReportApiError("Can't scan, wrong type of CommunicationDevice");
  return hub;
}

}  // namespace

extern "C" {

QX_API void QX_runAScan(uint32_t scanKind, BSTR argument, uint32_t deviceNumber) {
  GuardedVoid([&] {
    const DeviceSnapshot devices = GetDeviceList();
    const GenericBLEPtr hub = CheckedHub(devices, deviceNumber, kHubTypes);
    if (!hub) return;
    const std::string text = BstrToString(argument);
    if (scanKind == TIME) {
      if (const auto time = ReadDecimal(text)) {
        hub->AddStartAction(static_cast<std::uint32_t>(*time));
      } else {
        ReportApiErrorFrom(
            "If you want to use the type scan \"TIME\", scan argument must be a number",
            hub->GetAdapterId());
      }
    } else if (scanKind == NO_TIME_LIMIT) {
      hub->AddStartAction(1);
    }
  });
}

QX_API void QX_runAScanForTime(int32_t time, uint32_t deviceNumber) {
  GuardedVoid([&] {
    const DeviceSnapshot devices = GetDeviceList();
    const GenericBLEPtr hub = ScanningHub(devices, deviceNumber);
    if (!hub) return;
    hub->AddStartAction(time < 0 ? 1u : static_cast<std::uint32_t>(time));
  });
}

QX_API void QX_runAScanForAddressForReconnection(BSTR address, uint32_t, uint32_t deviceNumber) {
  GuardedVoid([&] {
    const DeviceSnapshot devices = GetDeviceList();
    const GenericBLEPtr hub = ScanningHub(devices, deviceNumber);
    if (!hub) return;
    // The address is read and no scan is queued: a reconnection scan has
    // nothing to do on these hubs.
    (void)BstrToString(address);
  });
}

QX_API void QX_runAScanForAddress(BSTR address, uint32_t unused, uint32_t deviceNumber) {
  QX_runAScanForAddressForReconnection(address, unused, deviceNumber);
}

QX_API void QX_stopScan(uint32_t deviceNumber) {
  GuardedVoid([&] {
    const DeviceSnapshot devices = GetDeviceList();
    if (const GenericBLEPtr hub = CheckedHub(devices, deviceNumber, kHubTypes)) {
      hub->GetScanner()->AddStopAction();
    }
  });
}

QX_API void QX_clearFoundInstrList(uint32_t deviceNumber) {
  GuardedVoid([&] {
    const DeviceSnapshot devices = GetDeviceList();
    if (const GenericBLEPtr hub = CheckedHub(devices, deviceNumber, kHubTypes)) {
      hub->ClearFoundInstrList();
    }
  });
}

QX_API uint32_t QX_getNumberInstrFound(uint32_t deviceNumber) {
  return Guarded<uint32_t>(0, [&] { return CountInstruments(deviceNumber, ListKind::Found); });
}

QX_API uint32_t QX_getNumberInstrConnectedByDongle(uint32_t deviceNumber) {
  return Guarded<uint32_t>(0, [&] { return CountInstruments(deviceNumber, ListKind::Connected); });
}

QX_API QX_BOOL QX_getFoundBTInstr(uint32_t deviceNumber, uint32_t index, InstrumentInfo* out) {
  return Guarded(false, [&] { return ReadInstrument(deviceNumber, index, out, ListKind::Found); });
}

QX_API QX_BOOL QX_getFoundBTInstrAdv(uint32_t deviceNumber, uint32_t index,
                                     InstrumentAdvInfo* out) {
  return Guarded(false, [&] { return ReadInstrument(deviceNumber, index, out, ListKind::Found); });
}

QX_API QX_BOOL QX_getBTInstrFromDongle(uint32_t deviceNumber, uint32_t index, InstrumentInfo* out) {
  return Guarded(false,
                 [&] { return ReadInstrument(deviceNumber, index, out, ListKind::Connected); });
}

QX_API QX_BOOL QX_getBTInstrAdvFromDongle(uint32_t deviceNumber, uint32_t index,
                                          InstrumentAdvInfo* out) {
  return Guarded(false,
                 [&] { return ReadInstrument(deviceNumber, index, out, ListKind::Connected); });
}

QX_API QX_BOOL QX_connectInstr(uint32_t deviceNumber, uint32_t instrNumber, uint32_t writeHandle) {
  return Guarded(false, [&] {
    try {
      const DeviceSnapshot devices = GetDeviceList();
      const GenericBLEPtr hub = CheckedHub(devices, deviceNumber, kHubTypes);
      if (!hub) {
        ReportApiError("Can't connect, wrong type of CommunicationDevice");
        return false;
      }
      const InstrPtr instrument = WithNumber(hub->GetFoundInstrs(), instrNumber);
      if (!instrument) {
        ReportApiError("FoundInstrument doesn't exist on this dongle");
        return false;
      }
      if (writeHandle == 0) return hub->ConnectInstr(instrument);
      return hub->ConnectWithHandle(instrument, writeHandle);
    } catch (const std::exception& e) {
      ReportApiError(std::string("Error: ") + e.what() + "\n");
      return false;
    }
  });
}

QX_API void QX_disconnectInstr(uint32_t deviceNumber, uint32_t instrNumber, uint8_t withReset) {
  GuardedVoid([&] {
    const DeviceSnapshot devices = GetDeviceList();
    const GenericBLEPtr hub = CheckedHub(devices, deviceNumber, kHubTypes);
    if (!hub) return;
    const InstrPtr instrument = WithNumber(hub->GetConnectedInstrs(), instrNumber);
    if (!instrument) {
      ReportApiError("Instrument doesn't exist on this dongle");
      return;
    }
    hub->DisconnectInstr(instrument, withReset != 0);
  });
}

QX_API void QX_resetDongle(uint32_t deviceNumber) {
  GuardedVoid([&] {
    const DeviceSnapshot devices = GetDeviceList();
    if (const GenericBLEPtr hub = CheckedHub(devices, deviceNumber, kHubTypes)) hub->ResetDongle();
  });
}

QX_API BSTR QX_getPairedDeviceFromDongle(uint32_t deviceNumber) {
  return GuardedBstr([&] {
    const DeviceSnapshot devices = GetDeviceList();
    const GenericBLEPtr hub = CheckedHub(devices, deviceNumber, kHubTypes);
    if (!hub) return StringToBstr(std::string());
    std::string joined;
    for (const std::string& mac : hub->GetListPair()) {
      if (!joined.empty()) joined += ";";
      joined += mac;
    }
    return StringToBstr(joined);
  });
}

QX_API QX_BOOL QX_eraseBondOnMasterOnly(uint32_t deviceNumber, BSTR mac) {
  return Guarded(false, [&] {
    const DeviceSnapshot devices = GetDeviceList();
    const GenericBLEPtr hub = CheckedHub(devices, deviceNumber, kHubTypes);
    if (!hub) return false;
    return hub->EraseBond(BstrToString(mac));
  });
}

QX_API QX_BOOL QX_changeDeviceAdvertisementName(BSTR name, int32_t deviceNumber,
                                                int32_t instrNumber) {
  return Guarded(false, [&] {
    const DeviceSnapshot devices = GetDeviceList();
    const GenericBLEPtr hub =
        CheckedHub(devices, static_cast<std::uint32_t>(deviceNumber), {DeviceType::DongleDevice});
    if (!hub) return false;
    const InstrPtr instrument =
        WithNumber(hub->GetConnectedInstrs(), static_cast<std::uint32_t>(instrNumber));
    if (!instrument) {
      ReportApiError("Instrument doesn't exist on this dongle");
      return false;
    }
    auto* changer = dynamic_cast<DeviceNameChanger*>(hub.get());
    if (changer == nullptr) return false;
    return changer->ChangeDeviceName(std::dynamic_pointer_cast<BTInstr>(instrument),
                                     BstrToString(name));
  });
}

QX_API void QX_reconnectIfResetPressed(void) {}

}  // extern "C"
