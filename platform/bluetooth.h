// The classic Bluetooth API calls the library makes: the walk of the
// computer's radios with their information, and the removal of a paired
// device from the system. On this machine the bench's radios and pairing
// store answer them; a Windows build takes them from the system.
#pragma once

#include "platform/wintypes.h"

#if defined(_WIN32)
#include <bluetoothapis.h>
#else

// A search of the radios, from BluetoothFindFirstRadio until
// BluetoothFindRadioClose.
struct BLUETOOTH_RADIO_FIND_HANDLE__;
using HBLUETOOTH_RADIO_FIND = BLUETOOTH_RADIO_FIND_HANDLE__*;

struct BLUETOOTH_FIND_RADIO_PARAMS {
  DWORD dwSize;  // sizeof(BLUETOOTH_FIND_RADIO_PARAMS)
};
static_assert(sizeof(BLUETOOTH_FIND_RADIO_PARAMS) == 4, "BLUETOOTH_FIND_RADIO_PARAMS layout");

using BTH_ADDR = std::uint64_t;

// A 48-bit address; rgBytes hold it least significant byte first.
struct BLUETOOTH_ADDRESS {
  union {
    BTH_ADDR ullLong;
    BYTE rgBytes[6];
  };
};
static_assert(sizeof(BLUETOOTH_ADDRESS) == 8, "BLUETOOTH_ADDRESS layout");

constexpr std::size_t BLUETOOTH_MAX_NAME_SIZE = 248;

// What BluetoothGetRadioInfo fills (520 bytes); the caller sets dwSize.
struct BLUETOOTH_RADIO_INFO {
  DWORD dwSize;
  BLUETOOTH_ADDRESS address;
  WCHAR szName[BLUETOOTH_MAX_NAME_SIZE];  // zero-ended
  ULONG ulClassofDevice;
  USHORT lmpSubversion;
  USHORT manufacturer;
};
static_assert(sizeof(BLUETOOTH_RADIO_INFO) == 520, "BLUETOOTH_RADIO_INFO layout");
static_assert(offsetof(BLUETOOTH_RADIO_INFO, address) == 8 && offsetof(BLUETOOTH_RADIO_INFO, szName) == 16 &&
                  offsetof(BLUETOOTH_RADIO_INFO, ulClassofDevice) == 512 &&
                  offsetof(BLUETOOTH_RADIO_INFO, lmpSubversion) == 516 &&
                  offsetof(BLUETOOTH_RADIO_INFO, manufacturer) == 518,
              "BLUETOOTH_RADIO_INFO offsets");

extern "C" {

// The first radio: a search handle and, in *radio, the radio's handle (a
// kernel handle the caller closes with CloseHandle). Null with
// ERROR_NO_MORE_ITEMS when the computer has no radio, null with another
// last error when the search failed.
HBLUETOOTH_RADIO_FIND BluetoothFindFirstRadio(const BLUETOOTH_FIND_RADIO_PARAMS* params, HANDLE* radio);
// The next radio of the search; FALSE (ERROR_NO_MORE_ITEMS) after the last.
BOOL BluetoothFindNextRadio(HBLUETOOTH_RADIO_FIND find, HANDLE* radio);
BOOL BluetoothFindRadioClose(HBLUETOOTH_RADIO_FIND find);
// Fills info (dwSize set by the caller) for a radio of the search: ERROR_SUCCESS,
// else an error code.
DWORD BluetoothGetRadioInfo(HANDLE radio, BLUETOOTH_RADIO_INFO* info);
// Removes the device from the system's pairing store: ERROR_SUCCESS, or
// ERROR_NOT_FOUND when the store does not hold it (the code is also the
// thread's last error).
DWORD BluetoothRemoveDevice(const BLUETOOTH_ADDRESS* address);

}  // extern "C"
#endif  // defined(_WIN32)
