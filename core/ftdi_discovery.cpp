// FTDI discovery: walks the chips the D2XX driver reports, skips those
// already listed, decides from each description what is attached (an
// instrument cable, the TQ-LD module, the Laird BT5 Bluetooth module), opens
// and configures the chip and creates the matching device.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ble/laird/laird_bt5.h"
#include "core/console.h"
#include "core/constants.h"
#include "core/events.h"
#include "core/manager.h"
#include "platform/ftd2xx.h"
#include "platform/kernel.h"
#include "wired/tqld_device.h"
#include "wired/usb_device.h"

namespace qx {

namespace {

constexpr int kSerialRetries = 20;
constexpr int kOpenTries = 3;

enum class ChipClass { FastInstrument, Module, LairdModule, PlainInstrument };

// A walk opens chips and creates devices; a start-up walk and an arrival walk
// at the same time would both find a chip unlisted and open it twice.
std::mutex discoveryMutex;

bool Holds(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

ChipClass Classify(const std::string& description) {
  const bool module = Holds(description, "TQ-LD");
  if ((Holds(description, "USB-RS485") || Holds(description, "R58K")) && !module) {
    return ChipClass::FastInstrument;
  }
  if (module) return ChipClass::Module;
  if (Holds(description, "Laird BT5")) return ChipClass::LairdModule;
  return ChipClass::PlainInstrument;
}

// The fixed-size fields are zero-ended only when the text is shorter than
// the field.
template <std::size_t N>
std::string FieldText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

std::string PointerText(const void* pointer) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llX",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pointer)));
  return text;
}

std::string DumpText(DWORD index, const FT_DEVICE_LIST_INFO_NODE& node, const std::string& serial,
                     const std::string& description) {
  return "Dev " + std::to_string(index) + ":\n" + " Flags=0x" + std::to_string(node.Flags) + "\n" +
         " Type=0x" + std::to_string(node.Type) + "\n" + " ID=0x" + std::to_string(node.ID) + "\n" +
         " LocId=0x" + std::to_string(node.LocId) + "\n" + " SerialNumber=" + serial + "\n" +
         " Description=" + description + "\n" + " ftHandle=0x" + PointerText(node.ftHandle) + "\n";
}

void Report(const std::string& message, const std::string& serial, EventCode code) {
  SendEventToHost(message, serial, static_cast<std::int32_t>(code), -1);
}

bool IsListed(const std::string& serial) {
  for (const DevicePtr& device : GetDeviceList()) {
    if (device->GetChipSerial() == serial) return true;
  }
  return false;
}

// Reads the driver's list into nodes, growing it for a larger count; the
// number of nodes read.
DWORD ReadList(std::vector<FT_DEVICE_LIST_INFO_NODE>& nodes, DWORD count) {
  if (count > nodes.size()) nodes.resize(count, FT_DEVICE_LIST_INFO_NODE{});
  DWORD read = static_cast<DWORD>(nodes.size());
  FT_GetDeviceInfoList(nodes.data(), &read);
  return read < nodes.size() ? read : static_cast<DWORD>(nodes.size());
}

// Opens, configures and hands one chip to a new device.
void AttachChip(const std::string& serial, const std::string& description) {
  const ChipClass kind = Classify(description);
  Report("Found USB device", serial, EventCode::Info);

  FT_HANDLE handle = nullptr;
  FT_STATUS status = FT_OTHER_ERROR;
  for (int attempt = 0; attempt < kOpenTries && status != FT_OK; ++attempt) {
    status = FT_OpenEx(const_cast<char*>(serial.c_str()), FT_OPEN_BY_SERIAL_NUMBER, &handle);
    Sleep(500);
  }
  if (status != FT_OK || handle == INVALID_HANDLE_VALUE) {
    Report("Can't Open device! Handle == INVALID_HANDLE_VALUE: " + PointerText(handle) + "\n", serial,
           EventCode::Error);
    return;
  }

  if (kind == ChipClass::FastInstrument && FT_SetLatencyTimer(handle, 5) != FT_OK) {
    Report("Error Latency!", serial, EventCode::Error);
  }
  LONG comNumber = -1;
  FT_GetComPortNumber(handle, &comNumber);
  const std::string portName = "COM" + std::to_string(comNumber);
  if (Holds(description, "USB Serial Converter")) {
    FT_ModemLine13(handle);
    FT_ModemLine10(handle);
  }
  const SerialSettings& settings =
      SERIAL_SETTINGS[kind == ChipClass::PlainInstrument ? 0 : 1];
  if (FT_SetBaudRate(handle, static_cast<ULONG>(settings.baudRate)) != FT_OK) {
    Report("Error Baud Rate!", serial, EventCode::Error);
  }
  if (FT_SetDataCharacteristics(handle, static_cast<UCHAR>(settings.dataBits),
                                static_cast<UCHAR>(settings.stopBits),
                                static_cast<UCHAR>(settings.parity)) != FT_OK) {
    Report("Error Set data char", serial, EventCode::Error);
  }
  const USHORT flow = kind == ChipClass::LairdModule ? FT_FLOW_RTS_CTS : FT_FLOW_NONE;
  if (FT_SetFlowControl(handle, flow, 0, 0) != FT_OK) {
    Report("Error Flow control", serial, EventCode::Error);
  }
  if (FT_SetTimeouts(handle, 5000, 0) != FT_OK) Report("Error Timeout", serial, EventCode::Error);

  const auto handleValue = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
  // Held while the device's check dialogue or start-up runs, so a deletion
  // meanwhile cannot destroy it under their feet.
  DevicePtr device;
  bool listed = false;
  try {
    std::lock_guard<std::mutex> creating(listMutex());
    if (kind == ChipClass::Module) {
      Report("TQ-LD device connected!", serial, EventCode::Info);
      device = std::make_shared<TQLDDevice>(GetNextFreeDeviceNumber(), handleValue, serial,
                                            description, portName);
      AppendDevice(device);
      listed = true;
    } else if (kind == ChipClass::LairdModule) {
      Report("Laird BT5 device connected!", serial, EventCode::Info);
      FT_ModemLine10(handle);
      // The constructor runs the module's whole start-up (about 5 s); the
      // query that ends with DeviceReady begins once the module is listed,
      // so the host can look up the device it names.
      auto laird = std::make_shared<LairdBT5>(GetNextFreeDeviceNumber(), handleValue, portName,
                                              serial, description);
      device = laird;
      AppendDevice(device);
      listed = true;
      laird->Start();
    } else {
      Report("USB device connected!", serial, EventCode::Info);
      auto instrument = std::make_shared<USBDevice>(GetNextFreeDeviceNumber(), handleValue,
                                                    serial, description, portName);
      device = instrument;
      AppendDevice(device);
      listed = true;
      instrument->VerifyInstrument();
    }
  } catch (const std::exception& e) {
    if (!device) {
      // The device was never made: the chip is still ours to close.
      FT_Close(handle);
      PrintLine("Can't create the device on " + serial + ": " + e.what());
      return;
    }
    // A device that owns the chip closes it itself; a listed one whose check
    // could not run would stay unidentified for good.
    PrintLine("Can't check the device on " + serial + ": " + e.what());
    if (listed) DeleteDevice(device);
  }
}

}  // namespace

void FindFTDIDevices() {
  std::lock_guard<std::mutex> walk(discoveryMutex);
  std::string reason;
  if (!D2xxDriverPresent(reason)) {
    // Said once: the walk runs at every start and every arrival.
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) PrintLine("FTDI driver ftd2xx.dll not loaded, no FTDI device will be found: " + reason);
    return;
  }
  DWORD count = 0;
  if (FT_CreateDeviceInfoList(&count) != FT_OK || count == 0) return;
  std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(count, FT_DEVICE_LIST_INFO_NODE{});
  DWORD read = count;
  if (FT_GetDeviceInfoList(nodes.data(), &read) != FT_OK) return;
  count = read < count ? read : count;

  int retries = 0;
  for (DWORD index = 0; index < count;) {
    PrintLine("NBTimes: " + std::to_string(retries));
    const FT_DEVICE_LIST_INFO_NODE& node = nodes[index];
    const std::string serial = FieldText(node.SerialNumber);
    if (serial.empty()) {
      if (retries < kSerialRetries) {
        // A chip that has only just arrived may not report its serial yet.
        DWORD present = 0;
        FT_CreateDeviceInfoList(&present);
        count = ReadList(nodes, present);
        ++retries;
        Sleep(500);
      } else {
        retries = 0;
        ++index;
      }
      continue;
    }
    const std::string description = FieldText(node.Description);
    Report(DumpText(index, node, serial, description), serial, EventCode::Trace);
    if (IsListed(serial)) {
      PrintLine("Usb " + serial + " already in the list");
    } else {
      AttachChip(serial, description);
    }
    retries = 0;
    ++index;
  }
}

}  // namespace qx
