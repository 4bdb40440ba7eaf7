// The SetupAPI calls on the bench's device tree: sets as snapshots of the
// nodes, their enumeration, instance ids and text properties.
#include "platform/setupapi.h"

#include <cstring>

#include "platform/kernel.h"
#include "sim/pnp/internal.h"
#include "sim/radio/radio_bench.h"

namespace sim::pnp {
namespace {

DWORD Injected(std::uint32_t error, DWORD fallback) { return error != 0 ? error : fallback; }

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The setup class a node reports: the bench models only serial ports.
GUID SetupClassOf(const Node& node) { return node.ComPort() ? GUID_DEVCLASS_PORTS : GUID{}; }

bool InClass(const Node& node, const GUID& classGuid, DWORD flags) {
  if ((flags & DIGCF_DEVICEINTERFACE) != 0) return classGuid == GUID_DEVINTERFACE_USB_DEVICE;
  return node.ComPort() != nullptr && classGuid == GUID_DEVCLASS_PORTS;
}

// An enumerator keeps the nodes it enumerated ("USB") or the one it names
// by instance id; both compare without regard to letter case.
bool FromEnumerator(const Node& node, const std::string& enumerator) {
  const std::string& id = node.InstanceId();
  return id == enumerator ||
         (id.size() > enumerator.size() && id.compare(0, enumerator.size(), enumerator) == 0 &&
          id[enumerator.size()] == '\\');
}

// One call that reads a node of a set: it enters the bench's switch by name,
// resolves the set and the element that data names, then enters the node's
// own switch. The call fails with the first error found.
class NodeCall {
 public:
  NodeCall(const char* name, HDEVINFO set, const SP_DEVINFO_DATA* data) {
    const auto global = bench().faults().Enter(name);
    const auto object = LookupHandleAs<DeviceInfoSet>(set);
    if (!object) {
      error_ = ERROR_INVALID_HANDLE;
    } else if (data == nullptr) {
      error_ = ERROR_INVALID_PARAMETER;
    } else if (data->cbSize != sizeof(SP_DEVINFO_DATA)) {
      error_ = ERROR_INVALID_USER_BUFFER;
    } else if (!Resolve(*object, *data)) {
      error_ = ERROR_INVALID_PARAMETER;  // not an element of this set
    } else if (global) {
      error_ = Injected(*global, ERROR_GEN_FAILURE);
    } else if (auto own = NodeAccess::StateOf(*node_).faults.Enter(name)) {
      error_ = Injected(*own, ERROR_GEN_FAILURE);
    }
  }

  bool ok() const { return error_ == ERROR_SUCCESS; }
  BOOL Refuse() const { return Fail(error_); }
  const Node& node() const { return *node_; }

 private:
  // Reserved holds the element's place in its set, and DevInst must agree.
  bool Resolve(const DeviceInfoSet& set, const SP_DEVINFO_DATA& data) {
    if (data.Reserved == 0 || data.Reserved > set.nodes.size()) return false;
    const auto& node = set.nodes[data.Reserved - 1];
    {
      std::lock_guard<std::mutex> lock(TheTree().mutex);
      if (NodeAccess::StateOf(*node).devInst != data.DevInst) return false;
    }
    node_ = node;
    return true;
  }

  std::shared_ptr<Node> node_;
  DWORD error_ = ERROR_SUCCESS;
};

// A text property as the registry holds it: UTF-16 units, least significant
// byte first, with the zero unit.
std::string PropertyBytes(const std::u16string& text) {
  std::string bytes;
  bytes.reserve((text.size() + 1) * 2);
  for (char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  bytes.append(2, '\0');
  return bytes;
}

}  // namespace
}  // namespace sim::pnp

using namespace sim::pnp;

extern "C" {

HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, LPCWSTR enumerator, HWND, DWORD flags) {
  const auto global = sim::bench().faults().Enter("SetupDiGetClassDevsW");
  // Without a class the system would want DIGCF_ALLCLASSES, which the bench
  // does not model.
  if (classGuid == nullptr) {
    Fail(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if ((flags & ~(DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)) != 0) {
    Fail(ERROR_INVALID_FLAGS);
    return INVALID_HANDLE_VALUE;
  }
  if (global) {
    Fail(Injected(*global, ERROR_NOT_ENOUGH_MEMORY));
    return INVALID_HANDLE_VALUE;
  }
  std::optional<std::string> wanted;
  bool ascii = true;  // instance ids are: an enumerator that is not matches nothing
  if (enumerator != nullptr) {
    std::string narrow;
    for (std::size_t i = 0; enumerator[i] != u'\0'; ++i) {
      ascii = ascii && enumerator[i] < 0x80;
      narrow.push_back(static_cast<char>(enumerator[i]));
    }
    wanted = Upper(narrow);
  }
  std::vector<std::shared_ptr<Node>> nodes;
  Tree& tree = TheTree();
  if (ascii) {
    std::lock_guard<std::mutex> lock(tree.mutex);
    const auto& from = (flags & DIGCF_PRESENT) != 0 ? tree.present : tree.known;
    for (const auto& node : from) {
      if (InClass(*node, *classGuid, flags) && (!wanted || FromEnumerator(*node, *wanted))) {
        nodes.push_back(node);
      }
    }
  }
  std::vector<InterfaceEntry> interfaces;
  if ((flags & DIGCF_DEVICEINTERFACE) != 0) {
    for (const auto& node : nodes) {
      const std::string& path = node->InterfacePath();
      interfaces.push_back({GUID_DEVINTERFACE_USB_DEVICE, std::u16string(path.begin(), path.end()), false});
    }
    // The Bluetooth LE devices the system knows are no nodes of the tree:
    // the pairing store lists them, present or not.
    if (*classGuid == GUID_BLUETOOTHLE_DEVICE_INTERFACE && enumerator == nullptr) {
      for (auto& known : sim::radio::Interfaces()) {
        interfaces.push_back({GUID_BLUETOOTHLE_DEVICE_INTERFACE, std::move(known.path), known.detailFails});
      }
    }
  }
  HANDLE set = sim::RegisterHandle(std::make_shared<DeviceInfoSet>(std::move(nodes), std::move(interfaces)));
  std::lock_guard<std::mutex> lock(tree.mutex);
  tree.sets.insert(set);
  return set;
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD memberIndex, PSP_DEVINFO_DATA data) {
  const auto global = sim::bench().faults().Enter("SetupDiEnumDeviceInfo");
  const auto object = sim::LookupHandleAs<DeviceInfoSet>(set);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  if (data == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (data->cbSize != sizeof(SP_DEVINFO_DATA)) return Fail(ERROR_INVALID_USER_BUFFER);
  if (global) return Fail(Injected(*global, ERROR_GEN_FAILURE));
  if (memberIndex >= object->nodes.size()) return Fail(ERROR_NO_MORE_ITEMS);
  const auto& node = object->nodes[memberIndex];
  Node::State& s = NodeAccess::StateOf(*node);
  if (auto own = s.faults.Enter("SetupDiEnumDeviceInfo")) return Fail(Injected(*own, ERROR_GEN_FAILURE));
  data->ClassGuid = SetupClassOf(*node);
  {
    std::lock_guard<std::mutex> lock(TheTree().mutex);
    data->DevInst = s.devInst;
  }
  data->Reserved = static_cast<ULONG_PTR>(memberIndex) + 1;
  return TRUE;
}

BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO set, PSP_DEVINFO_DATA data, LPWSTR buffer, DWORD bufferUnits,
                                 LPDWORD requiredSize) {
  NodeCall call("SetupDiGetDeviceInstanceIdW", set, data);
  if (!call.ok()) return call.Refuse();
  const std::string& id = call.node().InstanceId();
  const DWORD needed = static_cast<DWORD>(id.size() + 1);
  if (requiredSize != nullptr) *requiredSize = needed;
  if (buffer == nullptr && bufferUnits > 0) return Fail(ERROR_INVALID_USER_BUFFER);
  if (bufferUnits < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
  for (std::size_t i = 0; i < id.size(); ++i) buffer[i] = static_cast<unsigned char>(id[i]);
  buffer[id.size()] = u'\0';
  return TRUE;
}

BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, PSP_DEVINFO_DATA data, DWORD property,
                                       LPDWORD regDataType, BYTE* buffer, DWORD bufferBytes,
                                       LPDWORD requiredSize) {
  NodeCall call("SetupDiGetDeviceRegistryPropertyW", set, data);
  if (!call.ok()) return call.Refuse();
  const NodeConfig& config = call.node().Config();
  const std::optional<std::u16string>* text = nullptr;
  if (property == SPDRP_FRIENDLYNAME) text = &config.friendlyName;
  if (property == SPDRP_DEVICEDESC) text = &config.deviceDesc;
  // The bench keeps no other property: the node has none of them.
  if (text == nullptr || !text->has_value()) return Fail(ERROR_INVALID_DATA);
  const std::string bytes = PropertyBytes(**text);
  const DWORD needed = static_cast<DWORD>(bytes.size());
  if (regDataType != nullptr) *regDataType = REG_SZ;
  if (requiredSize != nullptr) *requiredSize = needed;
  if (buffer == nullptr && bufferBytes > 0) return Fail(ERROR_INVALID_USER_BUFFER);
  if (bufferBytes < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(buffer, bytes.data(), bytes.size());
  if (requiredSize != nullptr) {
    std::lock_guard<std::mutex> lock(TheTree().mutex);
    const auto& overstated = NodeAccess::StateOf(call.node()).overstatedSize;
    if (overstated) *requiredSize = *overstated;
  }
  return TRUE;
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA deviceInfoData, const GUID* interfaceClassGuid,
                                 DWORD memberIndex, PSP_DEVICE_INTERFACE_DATA data) {
  const auto global = sim::bench().faults().Enter("SetupDiEnumDeviceInterfaces");
  const auto object = sim::LookupHandleAs<DeviceInfoSet>(set);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  if (interfaceClassGuid == nullptr || data == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return Fail(ERROR_INVALID_USER_BUFFER);
  // Interfaces of one device: the bench's nodes have one each, the stored
  // Bluetooth devices are no elements of a set.
  if (deviceInfoData != nullptr) return Fail(ERROR_NO_MORE_ITEMS);
  if (global) return Fail(Injected(*global, ERROR_GEN_FAILURE));
  DWORD seen = 0;
  for (std::size_t i = 0; i < object->interfaces.size(); ++i) {
    if (!(object->interfaces[i].classGuid == *interfaceClassGuid)) continue;
    if (seen++ != memberIndex) continue;
    data->InterfaceClassGuid = *interfaceClassGuid;
    data->Flags = 0x1;  // SPINT_ACTIVE
    data->Reserved = static_cast<ULONG_PTR>(i) + 1;
    return TRUE;
  }
  return Fail(ERROR_NO_MORE_ITEMS);
}

BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailBytes,
                                      LPDWORD requiredSize, PSP_DEVINFO_DATA deviceInfoData) {
  const auto global = sim::bench().faults().Enter("SetupDiGetDeviceInterfaceDetailW");
  const auto object = sim::LookupHandleAs<DeviceInfoSet>(set);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || data->Reserved == 0 ||
      data->Reserved > object->interfaces.size()) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const InterfaceEntry& entry = object->interfaces[data->Reserved - 1];
  if (global) return Fail(Injected(*global, ERROR_GEN_FAILURE));
  if (entry.detailFails) return Fail(ERROR_GEN_FAILURE);
  const DWORD fixed = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
  const DWORD needed = static_cast<DWORD>(fixed + (entry.path.size() + 1) * sizeof(WCHAR));
  if (requiredSize != nullptr) *requiredSize = needed;
  if (detail == nullptr) return Fail(detailBytes == 0 ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_USER_BUFFER);
  if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return Fail(ERROR_INVALID_USER_BUFFER);
  if (detailBytes < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
  if (deviceInfoData != nullptr && deviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
    return Fail(ERROR_INVALID_USER_BUFFER);
  }
  std::memcpy(detail->DevicePath, entry.path.data(), entry.path.size() * sizeof(WCHAR));
  detail->DevicePath[entry.path.size()] = u'\0';
  if (deviceInfoData != nullptr) {
    deviceInfoData->ClassGuid = GUID{};
    deviceInfoData->DevInst = 0;
    deviceInfoData->Reserved = 0;  // no element of the set's device list
  }
  return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
  const auto global = sim::bench().faults().Enter("SetupDiDestroyDeviceInfoList");
  if (!sim::LookupHandleAs<DeviceInfoSet>(set)) return Fail(ERROR_INVALID_HANDLE);
  // A set that fails to go stays the caller's, still counted.
  if (global) return Fail(Injected(*global, ERROR_INVALID_HANDLE));
  Tree& tree = TheTree();
  {
    std::lock_guard<std::mutex> lock(tree.mutex);
    if (tree.sets.erase(set) == 0) return Fail(ERROR_INVALID_HANDLE);  // destroyed meanwhile
  }
  sim::ReleaseHandle(set);
  return TRUE;
}

}  // extern "C"
