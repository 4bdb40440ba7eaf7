// The exported start and stop, and the device-level exports.
#include "core/constants.h"
#include "core/export_checks.h"
#include "core/manager.h"
#include "core/text.h"
#include "platform/oleauto.h"
#include "qxcomm/qxcomm.h"

using namespace qx;

namespace {

// The device a DeviceRef names, if it is listed with the kind the host says.
DevicePtr ResolveRef(const DeviceSnapshot& devices, const DeviceRef& dev) {
  return CheckedDevice(devices, dev.deviceNumber, {static_cast<DeviceType>(dev.deviceType)});
}

// True once the command is handed to the device; what the device makes of it
// reaches the host as events.
bool SendCommand(BSTR cmd, DeviceRef* dev, std::string endOfFrame, int32_t instrNumber) {
  if (dev == nullptr) return false;
  const DeviceSnapshot devices = GetDeviceList();
  const DevicePtr device = ResolveRef(devices, *dev);
  if (!device) return false;
  if (IsHub(device->GetDeviceType()) && instrNumber < 0) return false;
  device->SendCmd(BstrToString(cmd), std::move(endOfFrame), instrNumber);
  return true;
}

}  // namespace

extern "C" {

QX_API void QX_init(HostCallback callback, uint32_t mode) {
  GuardedVoid([&] { Init(callback, mode); });
}

QX_API void QX_quit(void) {
  GuardedVoid([] { Quit(); });
}

QX_API BSTR QX_getDLLVersion(void) {
  return GuardedBstr([] { return StringToBstr(std::string(DLL_VERSION)); });
}

QX_API uint32_t QX_getNumberDeviceConnected(void) {
  return Guarded<uint32_t>(0, [] { return static_cast<uint32_t>(GetDeviceList().size()); });
}

QX_API void QX_getDeviceInfo(uint32_t index, DeviceInfo* out) {
  GuardedVoid([&] {
    const DeviceSnapshot devices = GetDeviceList();
    if (out == nullptr) {
      ReportApiError("Device is Null");
      return;
    }
    if (index >= devices.size()) {
      ReportApiError("Index plus grand que la taille de la liste");
      return;
    }
    CommunicationDevice& device = *devices[index];
    // Both texts are taken before anything is allocated or written, so a
    // failure leaves the host's structure as it was and nothing behind.
    const std::string identifierText = device.GetIdentifier();
    const std::string descriptionText = device.GetDeviceInfo();
    BSTR identifier = StringToBstr(identifierText);
    BSTR description = nullptr;
    try {
      description = StringToBstr(descriptionText);
    } catch (...) {
      SysFreeString(identifier);
      throw;
    }
    out->deviceNumber = device.GetDeviceNumber();
    out->deviceType = static_cast<uint32_t>(device.GetDeviceType());
    out->identifier = identifier;
    out->description = description;
  });
}

QX_API BSTR QX_toString(uint32_t deviceNumber) {
  return GuardedBstr([&] {
    const DeviceSnapshot devices = GetDeviceList();
    std::int32_t position = -1;
    if (!CheckDeviceNumber(devices, deviceNumber, position)) return StringToBstr(std::string());
    return StringToBstr(devices[static_cast<std::size_t>(position)]->ToString());
  });
}

QX_API QX_BOOL QX_sendCmdWithDefineEndTrame(BSTR cmd, DeviceRef* dev, BSTR endOfFrame,
                                            int32_t instrNumber) {
  return Guarded(false, [&] { return SendCommand(cmd, dev, BstrToString(endOfFrame), instrNumber); });
}

QX_API QX_BOOL QX_sendCmd(BSTR cmd, DeviceRef* dev, int32_t instrNumber) {
  return Guarded(false, [&] { return SendCommand(cmd, dev, "\r", instrNumber); });
}

QX_API QX_BOOL QX_changeParamCommunication(DeviceRef* dev, uint32_t baudRate, uint32_t dataBits,
                                           uint32_t parity, uint32_t stopBits) {
  return Guarded(false, [&] {
    if (dev == nullptr) return false;
    const DeviceSnapshot devices = GetDeviceList();
    const DevicePtr device = ResolveRef(devices, *dev);
    if (!device) return false;
    return device->ChangeParamCommunication(baudRate, dataBits, parity, stopBits);
  });
}

QX_API void QX_disconnect(DeviceRef* dev) {
  GuardedVoid([&] {
    if (dev == nullptr) return;
    const DeviceSnapshot devices = GetDeviceList();
    const DevicePtr device = ResolveRef(devices, *dev);
    if (!device) return;
    DeleteDeviceForHost(device);
  });
}

}  // extern "C"
