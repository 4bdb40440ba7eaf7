// The SetupAPI calls the library makes to walk the USB devices present, in
// the shapes, flags and result codes of the system's own. On this machine the
// bench's device tree answers them; a Windows build takes them from the
// system, and only the two class identifiers, which the system keeps in
// headers of their own, are written here for both.
//
// A device information set is a snapshot: it holds the devices that matched
// when SetupDiGetClassDevsW made it, whatever arrives or goes afterwards, and
// it stays the caller's until SetupDiDestroyDeviceInfoList. It is not a
// kernel handle: CloseHandle does not free it.
#pragma once

#include "platform/wintypes.h"

#if defined(_WIN32)
#include <setupapi.h>
#else
using HDEVINFO = void*;
using DEVINST = DWORD;
#endif

// The device interface class of USB devices,
// {A5DCBF10-6530-11D2-901F-00C04FB951ED}.
inline constexpr GUID GUID_DEVINTERFACE_USB_DEVICE = {
    0xA5DCBF10u, 0x6530u, 0x11D2u, {0x90u, 0x1Fu, 0x00u, 0xC0u, 0x4Fu, 0xB9u, 0x51u, 0xEDu}};
// The device setup class of serial ports, {4D36E978-E325-11CE-BFC1-08002BE10318}.
inline constexpr GUID GUID_DEVCLASS_PORTS = {
    0x4D36E978u, 0xE325u, 0x11CEu, {0xBFu, 0xC1u, 0x08u, 0x00u, 0x2Bu, 0xE1u, 0x03u, 0x18u}};

// The device interface class of Bluetooth LE devices the system knows,
// {781AEE18-7733-4CE4-ADD0-91F41C67B592}.
inline constexpr GUID GUID_BLUETOOTHLE_DEVICE_INTERFACE = {
    0x781AEE18u, 0x7733u, 0x4CE4u, {0xADu, 0xD0u, 0x91u, 0xF4u, 0x1Cu, 0x67u, 0xB5u, 0x92u}};

#if !defined(_WIN32)
// SetupDiGetClassDevsW flags.
constexpr DWORD DIGCF_PRESENT = 0x00000002u;          // only the devices plugged in now
constexpr DWORD DIGCF_DEVICEINTERFACE = 0x00000010u;  // the GUID names an interface class

// SetupDiGetDeviceRegistryPropertyW properties.
constexpr DWORD SPDRP_DEVICEDESC = 0x00000000u;
constexpr DWORD SPDRP_FRIENDLYNAME = 0x0000000Cu;

// Registry value types, as a property read reports them.
constexpr DWORD REG_SZ = 1;  // UTF-16 text ending with a zero unit

// One device of a set (32 bytes). The caller sets cbSize; the rest is filled
// by SetupDiEnumDeviceInfo and names the device to the later calls on the
// same set.
struct SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;  // the device's setup class
  DEVINST DevInst;
  ULONG_PTR Reserved;
};
static_assert(sizeof(SP_DEVINFO_DATA) == 32, "SP_DEVINFO_DATA layout");
static_assert(offsetof(SP_DEVINFO_DATA, ClassGuid) == 4 && offsetof(SP_DEVINFO_DATA, DevInst) == 20 &&
                  offsetof(SP_DEVINFO_DATA, Reserved) == 24,
              "SP_DEVINFO_DATA offsets");
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;

extern "C" {

// A set of the devices of a class: with DIGCF_DEVICEINTERFACE, those that
// expose an interface of classGuid, otherwise those of that setup class;
// with DIGCF_PRESENT, only those present. enumerator, when given, keeps the
// devices of that enumerator ("USB") or the one with that instance id.
// INVALID_HANDLE_VALUE on failure, with the thread's last error set.
HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, LPCWSTR enumerator, HWND parent, DWORD flags);

// Fills data (cbSize set by the caller, else ERROR_INVALID_USER_BUFFER) with
// the device at memberIndex. FALSE with ERROR_NO_MORE_ITEMS past the last.
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD memberIndex, PSP_DEVINFO_DATA data);

// The device's instance id ("USB\VID_2458&PID_0001\5&1A2B&0&2") with its zero
// unit. requiredSize, when not null, gets the units needed with the zero;
// a buffer too small gives FALSE with ERROR_INSUFFICIENT_BUFFER.
BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO set, PSP_DEVINFO_DATA data, LPWSTR buffer, DWORD bufferUnits,
                                 LPDWORD requiredSize);

// A property of the device as raw bytes: the text properties come as UTF-16
// with their zero unit, of type REG_SZ. requiredSize, when not null, gets the
// bytes the value takes; a buffer too small (a null one with size 0
// included) gives FALSE with ERROR_INSUFFICIENT_BUFFER, a property the
// device does not have FALSE with ERROR_INVALID_DATA.
BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, PSP_DEVINFO_DATA data, DWORD property,
                                       LPDWORD regDataType, BYTE* buffer, DWORD bufferBytes,
                                       LPDWORD requiredSize);

// One device interface of a set (32 bytes). The caller sets cbSize; the
// rest names the interface to SetupDiGetDeviceInterfaceDetailW.
struct SP_DEVICE_INTERFACE_DATA {
  DWORD cbSize;
  GUID InterfaceClassGuid;
  DWORD Flags;
  ULONG_PTR Reserved;
};
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32, "SP_DEVICE_INTERFACE_DATA layout");
using PSP_DEVICE_INTERFACE_DATA = SP_DEVICE_INTERFACE_DATA*;

// An interface's path, in a block the caller allocates: cbSize is the size
// of the fixed part (8 on 64-bit Windows), the zero-ended path follows.
struct SP_DEVICE_INTERFACE_DETAIL_DATA_W {
  DWORD cbSize;
  WCHAR DevicePath[1];
};
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 8, "SP_DEVICE_INTERFACE_DETAIL_DATA_W layout");
using PSP_DEVICE_INTERFACE_DETAIL_DATA_W = SP_DEVICE_INTERFACE_DETAIL_DATA_W*;

// Fills data (cbSize set by the caller) with the interface of class
// interfaceClassGuid at memberIndex among those of the set (of the one
// device deviceInfoData names, when given). FALSE with ERROR_NO_MORE_ITEMS
// past the last.
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA deviceInfoData, const GUID* interfaceClassGuid,
                                 DWORD memberIndex, PSP_DEVICE_INTERFACE_DATA data);

// The interface's path into detail (detailBytes in all, its cbSize set by
// the caller) and, when deviceInfoData is given, its device. requiredSize,
// when not null, gets the bytes the whole detail takes; a null detail with
// size 0, or one too small, gives FALSE with ERROR_INSUFFICIENT_BUFFER, a
// wrong cbSize FALSE with ERROR_INVALID_USER_BUFFER.
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailBytes,
                                      LPDWORD requiredSize, PSP_DEVINFO_DATA deviceInfoData);

// Frees a set from SetupDiGetClassDevsW.
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);

}  // extern "C"
#endif  // !defined(_WIN32)
