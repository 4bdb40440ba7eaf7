// COM-port discovery: walks the USB devices present through SetupAPI, knows
// a dongle's or a rotary table's port by its friendly name, opens and sets up
// the port and creates the device on it.
#include "core/port_discovery.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
// GCC 12 warns of an uninitialised member inside its own regex automaton
// when building with the sanitizers; the warning is about library code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <string>
#include <vector>

#include "ble/bgapi/dongle_device.h"
#include "core/console.h"
#include "core/constants.h"
#include "core/events.h"
#include "core/manager.h"
#include "core/text.h"
#include "platform/kernel.h"
#include "platform/serial.h"
#include "wired/rotary_table_kvd.h"
#include "wired/rs232_device.h"

namespace qx {

namespace {

constexpr DWORD kIdUnits = 520;
constexpr DWORD kNameBytes = 520;

void Trace(const std::string& message) {
  SendEventToHost(message, "", static_cast<std::int32_t>(EventCode::Trace), -1);
}

void Fail(const std::string& message) {
  SendEventToHost(message, "", static_cast<std::int32_t>(EventCode::Error), -1);
}

// Friendly names are short texts from the system, so a regex engine is safe
// on them.
std::once_flag portNameOnce;
std::optional<std::regex> portNameRegex;

const std::regex& VidPidRegex() {
  static const std::regex pattern(".*vid_(\\d+).+pid_(\\d+).*");
  return pattern;
}

bool WholeMatch(const std::string& text, const std::regex& pattern, std::vector<std::string>& groups) {
  std::smatch match;
  if (!std::regex_match(text, match, pattern)) return false;
  groups.clear();
  for (const auto& part : match) groups.push_back(part.matched ? part.str() : std::string());
  return true;
}

std::string NarrowByAnsi(const WideString& wide) {
  if (wide.empty()) return {};
  const int units = static_cast<int>(wide.size());
  const int bytes = WideCharToMultiByte(CP_THREAD_ACP, 0, wide.data(), units, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string narrow(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_THREAD_ACP, 0, wide.data(), units, narrow.data(), bytes, nullptr, nullptr);
  return narrow;
}

// One byte per unit, the low eight bits.
std::string NarrowByUnit(const WideString& wide) {
  std::string narrow;
  narrow.reserve(wide.size());
  for (WCHAR unit : wide) narrow.push_back(static_cast<char>(unit & 0xFF));
  return narrow;
}

WideString WidenByByte(const std::string& narrow) {
  WideString wide;
  wide.reserve(narrow.size());
  for (char byte : narrow) wide.push_back(static_cast<WCHAR>(static_cast<unsigned char>(byte)));
  return wide;
}

WideString UpperAscii(WideString text) {
  for (WCHAR& unit : text) {
    if (unit >= QX_WIDE('a') && unit <= QX_WIDE('z')) unit = static_cast<WCHAR>(unit - QX_WIDE('a') + QX_WIDE('A'));
  }
  return text;
}

// The text of a zero-ended buffer.
WideString UnitsUpToZero(const WCHAR* units, std::size_t capacity) {
  std::size_t length = 0;
  while (length < capacity && units[length] != 0) ++length;
  return WideString(units, length);
}

// The system's text for an error code; "" when it has none.
WideString SystemMessage(DWORD code) {
  WCHAR buffer[512] = {};
  const DWORD units = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                     LANG_USER_DEFAULT, buffer, 512, nullptr);
  if (units == 0) return {};
  return WideString(buffer, std::min<DWORD>(units, 511));
}

// The friendly name, else the description, of one device of a set, as
// narrow text into name; false when it has neither.
bool ReadName(HDEVINFO set, SP_DEVINFO_DATA& data, std::string& name) {
  for (DWORD property : {SPDRP_FRIENDLYNAME, SPDRP_DEVICEDESC}) {
    BYTE buffer[kNameBytes] = {};
    DWORD type = 0;
    DWORD size = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(set, &data, property, &type, buffer, kNameBytes, &size)) continue;
    // A driver may report more than the buffer holds: never read past it.
    const DWORD taken = std::min(size, kNameBytes);
    name = RemoveNullChars(std::string(reinterpret_cast<const char*>(buffer), taken));
    return true;
  }
  return false;
}

// Releases a device information set on every way out.
class DeviceSet {
 public:
  DeviceSet()
      : set_(SetupDiGetClassDevsW(&GUID_DEVINTERFACE_USB_DEVICE, nullptr, nullptr,
                                  DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)) {}
  ~DeviceSet() {
    if (valid()) SetupDiDestroyDeviceInfoList(set_);
  }
  DeviceSet(const DeviceSet&) = delete;
  DeviceSet& operator=(const DeviceSet&) = delete;
  bool valid() const { return set_ != INVALID_HANDLE_VALUE && set_ != nullptr; }
  HDEVINFO get() const { return set_; }

 private:
  HDEVINFO set_;
};

struct PortSettings {
  bool setLine;
  DWORD baudRate;
  BYTE byteSize;
  BYTE parity;
  BYTE stopBits;
  COMMTIMEOUTS timeouts;
};

PortSettings SettingsOf(std::uint32_t kind) {
  const SerialSettings& instrument = SERIAL_SETTINGS[0];
  const SerialSettings& rotary = SERIAL_SETTINGS[2];
  auto line = [](const SerialSettings& s, COMMTIMEOUTS timeouts) {
    return PortSettings{true,
                        static_cast<DWORD>(s.baudRate),
                        static_cast<BYTE>(s.dataBits),
                        static_cast<BYTE>(s.parity),
                        static_cast<BYTE>(s.stopBits),
                        timeouts};
  };
  switch (static_cast<DeviceType>(kind)) {
    case DeviceType::DongleDevice:
      return PortSettings{true, 256000, 8, NOPARITY, ONESTOPBIT, {2000, 100, 500, 100, 2000}};
    case DeviceType::RotaryTableKVD:
      return line(rotary, {0, 0, 0, 0, 0});
    case DeviceType::RS232Device:
      return line(instrument, {0, 0, 0, 0, 0});
    case DeviceType::USBDevice:
      return line(instrument, {MAXDWORD, 0, 0, 0, 0});
    default:
      return PortSettings{false, 0, 0, 0, 0, {0, 0, 0, 0, 0}};
  }
}

std::uint64_t PortValue(HANDLE handle) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
}

}  // namespace

void BuildPortNameRegex() {
  std::call_once(portNameOnce, [] {
    std::string names;
    for (std::string_view name : PORT_NAMES) {
      if (!names.empty()) names += "|";
      names += name;
    }
    portNameRegex.emplace(".*(" + names + ").*(COM\\d+).*");
  });
}

bool MatchPortName(const std::string& text, std::vector<std::string>& groups) {
  BuildPortNameRegex();
  return WholeMatch(text, *portNameRegex, groups);
}

bool MatchVidPid(const std::string& text, std::vector<std::string>& groups) {
  return WholeMatch(text, VidPidRegex(), groups);
}

void FindAlreadyConnectedDevice() {
  Trace("Start => FindAlreadyConnectedDevice!");
  DeviceSet set;
  if (!set.valid()) {
    Trace("Wrong handle value for DeviceInfo");
    return;
  }
  for (DWORD index = 0;; ++index) {
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    if (!SetupDiEnumDeviceInfo(set.get(), index, &data)) break;
    checkDeviceNameAndConnect(set.get(), data);
  }
  Trace("End => FindAlreadyConnectedDevice!");
}

void checkDeviceNameAndConnect(HDEVINFO set, SP_DEVINFO_DATA& data) {
  Trace("Start => checkDeviceNameAndConnect!");
  WCHAR id[kIdUnits] = {};
  if (!SetupDiGetDeviceInstanceIdW(set, &data, id, kIdUnits, nullptr)) {
    Fail("Can't recover the peripheral ID");
    return;
  }
  std::string name;
  if (!ReadName(set, data, name)) {
    const DWORD code = GetLastError();
    const WideString text = QX_WIDE("checkDeviceNameAndConnect failed with error ") +
                                WidenByByte(std::to_string(static_cast<int>(code))) + QX_WIDE(": ") +
                                SystemMessage(code);
    Fail(NarrowByUnit(text));
    return;
  }
  ConnectIfKnownPort(name, NarrowByAnsi(UnitsUpToZero(id, kIdUnits)));
}

void ConnectIfKnownPort(const std::string& friendlyName, const std::string& instanceId) {
  PrintLine("Found device with name: " + friendlyName);
  std::vector<std::string> groups;
  if (!MatchPortName(friendlyName, groups)) return;
  Trace("Found device with name: " + friendlyName);
  const std::string port = groups[2];
  std::uint32_t kind = 0;
  std::string note;
  if (friendlyName.find(DONGLE_PORT_NAME) != std::string::npos) {
    kind = static_cast<std::uint32_t>(DeviceType::DongleDevice);
    note = "Found new dongle";
  } else if (friendlyName.find(ROTARY_TABLE_PORT_NAME) != std::string::npos) {
    kind = static_cast<std::uint32_t>(DeviceType::RotaryTableKVD);
    note = "Found new rotary table encoder";
  } else {
    return;
  }
  const std::string path = "\\\\.\\" + port;
  PrintLine("Try Open donglePort " + path);
  HANDLE handle = OpenComPort(WidenByByte(path), kind);
  if (handle == nullptr) {
    PrintLine("Handle == NULL");
    Trace("Port Handle is NULL");
    return;
  }
  PrintLine("PortOpen OK!");
  if (!AddDevice(handle, instanceId, path, kind)) return;
  PrintLine("Save OK!");
  Trace(note);
}

HANDLE OpenComPort(const WideString& path, std::uint32_t kind) {
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) {
      Fail("Can't find portName!");
    } else {
      Fail("Error when open portName! (" + NarrowByUnit(path) + ")");
    }
    return nullptr;
  }
  // The port is opened without sharing: one left open here could never be
  // opened again while the library runs.
  auto refuse = [handle](const char* message) -> HANDLE {
    Fail(message);
    CloseHandle(handle);
    return nullptr;
  };
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(handle, &dcb)) return refuse("Can't get CommState!");
  const PortSettings settings = SettingsOf(kind);
  if (settings.setLine) {
    dcb.BaudRate = settings.baudRate;
    dcb.ByteSize = settings.byteSize;
    dcb.Parity = settings.parity;
    dcb.StopBits = settings.stopBits;
  }
  if (!SetCommState(handle, &dcb)) return refuse("Can't set CommeState!");
  SetCommMask(handle, EV_RXCHAR);
  COMMTIMEOUTS timeouts = settings.timeouts;
  if (!SetCommTimeouts(handle, &timeouts)) return refuse("Can't set timeouts!");
  Trace("Creating port successfull!");
  return handle;
}

bool AddDevice(HANDLE handle, const std::string& instanceId, const std::string& portPath, std::uint32_t kind) {
  if (handle == nullptr) {
    PrintLine("PortHandle == null");
    return false;
  }
  const std::string name = portPath.size() > 4 ? portPath.substr(4) : portPath;
  switch (static_cast<DeviceType>(kind)) {
    case DeviceType::DongleDevice: {
      {
        // Counted under the lock that creation holds, so two creators never
        // both take the last place.
        std::lock_guard<std::mutex> lock(listMutex());
        if (DongleDevice::Count() >= MAX_DONGLES) {
          PrintLine("Max dongle reached!");
          Fail("Max dongle reached!");
          CloseHandle(handle);
          return false;
        }
        PrintLine("Create new DongleDevice!");
        std::shared_ptr<DongleDevice> dongle;
        try {
          // From here the dongle owns the port, and closes it if it fails.
          dongle = std::make_shared<DongleDevice>(GetNextFreeDeviceNumber(), handle, DeviceType::DongleDevice,
                                                  instanceId, name);
        } catch (const std::exception& e) {
          PrintLine("Can't create the device on " + name + ": " + e.what());
          return false;
        }
        AppendDevice(dongle);
      }
      Trace("Dongle added!");
      return true;
    }
    case DeviceType::RS232Device: {
      // Held for the dialogue: the device may be refused and deleted by its
      // own reply, or by its watchdog, while the dialogue still runs.
      std::shared_ptr<RS232Device> instrument;
      {
        std::lock_guard<std::mutex> lock(listMutex());
        try {
          // From here the device owns the port, and closes it if it fails.
          instrument = RS232Device::Create(GetNextFreeDeviceNumber(), PortValue(handle), DeviceType::RS232Device,
                                           instanceId, name);
        } catch (const std::exception& e) {
          PrintLine("Can't create the device on " + name + ": " + e.what());
          return false;
        }
        AppendDevice(instrument);
      }
      instrument->VerifyInstrument();
      Trace("Virtual port added!");
      return true;
    }
    case DeviceType::RotaryTableKVD: {
      {
        std::lock_guard<std::mutex> lock(listMutex());
        std::shared_ptr<RotaryTableKVD> table;
        try {
          // From here the device owns the port, and closes it if it fails.
          table = std::make_shared<RotaryTableKVD>(GetNextFreeDeviceNumber(), PortValue(handle),
                                                   DeviceType::RotaryTableKVD, name, instanceId);
        } catch (const std::exception& e) {
          PrintLine("Can't create the device on " + name + ": " + e.what());
          return false;
        }
        AppendDevice(table);
      }
      Trace("Rotary Table added!");
      return true;
    }
    default:
      PrintLine("No Type!");
      // Nothing else will ever use the port.
      CloseHandle(handle);
      return false;
  }
}

WideString ParseDeviceName(const WideString& interfacePath) {
  if (interfacePath.size() < 4) {
    PrintLine("deviceName too small");
    return {};
  }
  WideString rest = interfacePath.substr(4);
  const std::size_t last = rest.rfind(QX_WIDE('#'));
  if (last == WideString::npos) {
    PrintLine("Pas de # dans le nom");
    return {};
  }
  rest.resize(last);
  std::replace(rest.begin(), rest.end(), QX_WIDE('#'), QX_WIDE('\\'));
  return UpperAscii(std::move(rest));
}

std::string GetDeviceIdFromPath(const WideString& interfacePath) {
  return NarrowByAnsi(ParseDeviceName(interfacePath));
}

std::string GetFriendlyNameFromInstanceId(const WideString& instanceId) {
  DeviceSet set;
  if (!set.valid()) return {};
  std::string kept;
  for (DWORD index = 0;; ++index) {
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    if (!SetupDiEnumDeviceInfo(set.get(), index, &data)) break;
    WCHAR id[kIdUnits] = {};
    if (!SetupDiGetDeviceInstanceIdW(set.get(), &data, id, kIdUnits, nullptr)) continue;
    if (UnitsUpToZero(id, kIdUnits) != instanceId) continue;
    std::string name;
    if (ReadName(set.get(), data, name)) kept = name;
  }
  return kept;
}

bool IsVidPid(const std::string& path, const std::string& vid, const std::string& pid) {
  std::string lower = path;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::vector<std::string> groups;
  if (!MatchVidPid(lower, groups)) return false;
  PrintLine(groups[1] + " " + groups[2]);
  return groups[1] == vid && groups[2] == pid;
}

}  // namespace qx
