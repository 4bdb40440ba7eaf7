// The FTDI D2XX driver calls the library makes, with the argument shapes and
// result codes it relies on. On this machine the bench provides them (virtual
// FTDI chips); a Windows build loads the driver when it is first needed and takes each
// call from it (platform/windows/).
#pragma once

#include <string>

#include "platform/wintypes.h"

using FT_HANDLE = void*;
using FT_STATUS = ULONG;

// Results. The library tests only for FT_OK.
constexpr FT_STATUS FT_OK = 0;
constexpr FT_STATUS FT_INVALID_HANDLE = 1;
constexpr FT_STATUS FT_DEVICE_NOT_FOUND = 2;
constexpr FT_STATUS FT_DEVICE_NOT_OPENED = 3;
constexpr FT_STATUS FT_IO_ERROR = 4;
constexpr FT_STATUS FT_INSUFFICIENT_RESOURCES = 5;
constexpr FT_STATUS FT_INVALID_PARAMETER = 6;
constexpr FT_STATUS FT_INVALID_BAUD_RATE = 7;
constexpr FT_STATUS FT_OTHER_ERROR = 18;

// FT_OpenEx
constexpr DWORD FT_OPEN_BY_SERIAL_NUMBER = 1;
constexpr DWORD FT_OPEN_BY_DESCRIPTION = 2;

// FT_SetDataCharacteristics: the same codes as the serial line settings.
constexpr UCHAR FT_BITS_8 = 8;
constexpr UCHAR FT_BITS_7 = 7;
constexpr UCHAR FT_STOP_BITS_1 = 0;
constexpr UCHAR FT_STOP_BITS_2 = 2;
constexpr UCHAR FT_PARITY_NONE = 0;
constexpr UCHAR FT_PARITY_ODD = 1;
constexpr UCHAR FT_PARITY_EVEN = 2;

// FT_SetFlowControl
constexpr USHORT FT_FLOW_NONE = 0x0000;
constexpr USHORT FT_FLOW_RTS_CTS = 0x0100;

// FT_Purge
constexpr ULONG FT_PURGE_RX = 1;
constexpr ULONG FT_PURGE_TX = 2;

// FT_SetEventNotification
constexpr DWORD FT_EVENT_RXCHAR = 1;
constexpr DWORD FT_EVENT_MODEM_STATUS = 2;

// One chip as FT_GetDeviceInfoList reports it (104 bytes). SerialNumber and
// Description are zero-ended unless the driver fills every byte.
struct FT_DEVICE_LIST_INFO_NODE {
  ULONG Flags;
  ULONG Type;
  ULONG ID;
  DWORD LocId;
  char SerialNumber[16];
  char Description[64];
  FT_HANDLE ftHandle;
};
static_assert(sizeof(FT_DEVICE_LIST_INFO_NODE) == 104, "FT_DEVICE_LIST_INFO_NODE layout");

extern "C" {

// Takes a snapshot of the chips present; *count is its size.
FT_STATUS FT_CreateDeviceInfoList(LPDWORD count);
// Copies the last snapshot: at most *count nodes are written (never more than
// the snapshot holds), and *count is set to the number written.
FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* nodes, LPDWORD count);

// Opens a chip exclusively; with FT_OPEN_BY_SERIAL_NUMBER, arg is the serial
// number as a zero-ended text.
FT_STATUS FT_OpenEx(LPVOID arg, DWORD flags, FT_HANDLE* handle);
FT_STATUS FT_Close(FT_HANDLE handle);

// The chip's virtual COM port number; *number is left as it was (-1 by the
// caller's preset) when the chip has none.
FT_STATUS FT_GetComPortNumber(FT_HANDLE handle, LONG* number);

FT_STATUS FT_SetBaudRate(FT_HANDLE handle, ULONG baudRate);
FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, UCHAR wordLength, UCHAR stopBits,
                                    UCHAR parity);
FT_STATUS FT_SetFlowControl(FT_HANDLE handle, USHORT flowControl, UCHAR xon, UCHAR xoff);
FT_STATUS FT_SetTimeouts(FT_HANDLE handle, ULONG readTimeout, ULONG writeTimeout);
FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, UCHAR latencyMs);

// The two modem-line control operations (driver ordinals 13 and 10) that a
// "USB Serial Converter" cable and the Laird module are given; they take the
// handle only.
FT_STATUS FT_ModemLine13(FT_HANDLE handle);
FT_STATUS FT_ModemLine10(FT_HANDLE handle);

FT_STATUS FT_Purge(FT_HANDLE handle, ULONG mask);
// The driver sets the event (SetEvent) each time bytes arrive.
FT_STATUS FT_SetEventNotification(FT_HANDLE handle, DWORD mask, LPVOID event);
FT_STATUS FT_GetStatus(FT_HANDLE handle, LPDWORD rxBytes, LPDWORD txBytes, LPDWORD eventStatus);
FT_STATUS FT_GetQueueStatus(FT_HANDLE handle, LPDWORD rxBytes);
// Returns at once when count is at most the bytes queued; otherwise it waits
// up to the read timeout and may return fewer.
FT_STATUS FT_Read(FT_HANDLE handle, LPVOID buffer, DWORD count, LPDWORD bytesReturned);
// Safe to call from any thread, beside a read in progress.
FT_STATUS FT_Write(FT_HANDLE handle, LPVOID buffer, DWORD count, LPDWORD bytesWritten);

}  // extern "C"

// Whether the driver is there to be called. Where it is loaded at run time
// (Windows, where it is no part of the system) the first call loads it; a
// missing driver gives false with the system's reason, and every FT_ call
// then fails with FT_OTHER_ERROR.
bool D2xxDriverPresent(std::string& reason);
