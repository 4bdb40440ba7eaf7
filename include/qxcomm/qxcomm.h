/* The exported interface of the instrument communication library.
 *
 * The host registers one callback with QX_init; everything the library has to
 * tell (devices found, readings, connections, errors) arrives through it.
 * Texts cross as BSTRs: UTF-16 units behind a 32-bit byte length. A BSTR that
 * an export returns or writes into a structure belongs to the host, who frees
 * it with SysFreeString; BSTRs handed to the callback are valid only during
 * the call. Booleans cross as one byte, 0 or 1.
 *
 * This header is valid C and C++. */
#ifndef QXCOMM_QXCOMM_H
#define QXCOMM_QXCOMM_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
/* BSTR, OLECHAR and the OLE string functions are the system's. */
#include <wtypes.h>
#include <oleauto.h>
#elif !defined(__cplusplus)
#include <uchar.h>
#endif

#ifdef __cplusplus
extern "C" {
typedef bool QX_BOOL;
#else
#include <stdbool.h>
typedef bool QX_BOOL;
#endif

/* On Windows the exports are named by the library's module definition. */
#if defined(QX_BUILDING_LIBRARY) && !defined(_WIN32)
#define QX_API __attribute__((visibility("default")))
#else
#define QX_API
#endif

#if !defined(_WIN32)
typedef char16_t OLECHAR;
typedef OLECHAR* BSTR;
#endif

/* message, source, event code, sequence number (-1 unless a hub counts it). */
typedef void (*HostCallback)(BSTR message, BSTR source, int32_t code, int32_t sequenceNumber);

/* Names a device in the device exports; the first 8 bytes of DeviceInfo. */
typedef struct DeviceRef {
  uint32_t deviceNumber;
  uint32_t deviceType;
} DeviceRef;

typedef struct DeviceInfo {
  uint32_t deviceNumber;
  uint32_t deviceType;
  BSTR identifier;
  BSTR description;
} DeviceInfo;

typedef struct InstrumentInfo {
  uint32_t number;
  uint16_t bondHandle; /* 255: none */
  BSTR adapterId;      /* address text of the hub that found it */
  BSTR mac;
  BSTR name;
  uint32_t state;
  uint32_t variant;
  uint16_t writeHandle; /* 0: none known */
} InstrumentInfo;

/* The first 42 bytes are those of InstrumentInfo. */
typedef struct InstrumentAdvInfo {
  uint32_t number;
  uint16_t bondHandle;
  BSTR adapterId;
  BSTR mac;
  BSTR name;
  uint32_t state;
  uint32_t variant;
  uint16_t writeHandle;
  int8_t rssi;
  BSTR advName;      /* the advertised name part */
  BSTR advData180A;  /* the data of the 0x180A service-data part */
  BSTR advValue5000; /* the value of the 0x5000 service-data part */
  uint32_t advMode;
} InstrumentAdvInfo;

#ifdef __cplusplus
#define QX_STATIC_ASSERT static_assert
#else
#define QX_STATIC_ASSERT _Static_assert
#endif
QX_STATIC_ASSERT(sizeof(DeviceRef) == 8, "DeviceRef layout");
QX_STATIC_ASSERT(sizeof(DeviceInfo) == 24, "DeviceInfo layout");
QX_STATIC_ASSERT(offsetof(DeviceInfo, identifier) == 8, "DeviceInfo layout");
QX_STATIC_ASSERT(offsetof(DeviceInfo, description) == 16, "DeviceInfo layout");
QX_STATIC_ASSERT(sizeof(InstrumentInfo) == 48, "InstrumentInfo layout");
QX_STATIC_ASSERT(offsetof(InstrumentInfo, bondHandle) == 4, "InstrumentInfo layout");
QX_STATIC_ASSERT(offsetof(InstrumentInfo, adapterId) == 8, "InstrumentInfo layout");
QX_STATIC_ASSERT(offsetof(InstrumentInfo, mac) == 16, "InstrumentInfo layout");
QX_STATIC_ASSERT(offsetof(InstrumentInfo, name) == 24, "InstrumentInfo layout");
QX_STATIC_ASSERT(offsetof(InstrumentInfo, state) == 32, "InstrumentInfo layout");
QX_STATIC_ASSERT(offsetof(InstrumentInfo, variant) == 36, "InstrumentInfo layout");
QX_STATIC_ASSERT(offsetof(InstrumentInfo, writeHandle) == 40, "InstrumentInfo layout");
QX_STATIC_ASSERT(sizeof(InstrumentAdvInfo) == 80, "InstrumentAdvInfo layout");
QX_STATIC_ASSERT(offsetof(InstrumentAdvInfo, writeHandle) == 40, "InstrumentAdvInfo layout");
QX_STATIC_ASSERT(offsetof(InstrumentAdvInfo, rssi) == 42, "InstrumentAdvInfo layout");
QX_STATIC_ASSERT(offsetof(InstrumentAdvInfo, advName) == 48, "InstrumentAdvInfo layout");
QX_STATIC_ASSERT(offsetof(InstrumentAdvInfo, advData180A) == 56, "InstrumentAdvInfo layout");
QX_STATIC_ASSERT(offsetof(InstrumentAdvInfo, advValue5000) == 64, "InstrumentAdvInfo layout");
QX_STATIC_ASSERT(offsetof(InstrumentAdvInfo, advMode) == 72, "InstrumentAdvInfo layout");

/* Start and stop. mode: 0 separator ".", 1 ",", 2 the user's locale, any
 * other value keeps the separator in force. */
QX_API void QX_init(HostCallback callback, uint32_t mode);
QX_API void QX_quit(void);

/* Devices. */
QX_API BSTR QX_getDLLVersion(void);
QX_API uint32_t QX_getNumberDeviceConnected(void);
QX_API void QX_getDeviceInfo(uint32_t index, DeviceInfo* out);
QX_API BSTR QX_toString(uint32_t deviceNumber);
QX_API QX_BOOL QX_sendCmd(BSTR cmd, DeviceRef* dev, int32_t instrNumber);
QX_API QX_BOOL QX_sendCmdWithDefineEndTrame(BSTR cmd, DeviceRef* dev, BSTR endOfFrame,
                                            int32_t instrNumber);
QX_API QX_BOOL QX_changeParamCommunication(DeviceRef* dev, uint32_t baudRate, uint32_t dataBits,
                                           uint32_t parity, uint32_t stopBits);
QX_API void QX_disconnect(DeviceRef* dev);

/* Hubs: Bluetooth LE dongles (type 1), the computer's radio (4) and the
 * Laird module (5). Connected instruments are numbered from 0, found ones
 * from the hub's capacity upward; an index is a position in the list as it
 * is at the call, so read the count first. */
QX_API void QX_runAScan(uint32_t scanKind, BSTR argument, uint32_t deviceNumber);
QX_API void QX_runAScanForTime(int32_t time, uint32_t deviceNumber);
QX_API void QX_runAScanForAddressForReconnection(BSTR address, uint32_t unused,
                                                 uint32_t deviceNumber);
QX_API void QX_runAScanForAddress(BSTR address, uint32_t unused, uint32_t deviceNumber);
QX_API void QX_stopScan(uint32_t deviceNumber);
QX_API void QX_clearFoundInstrList(uint32_t deviceNumber);
QX_API uint32_t QX_getNumberInstrFound(uint32_t deviceNumber);
QX_API QX_BOOL QX_getFoundBTInstr(uint32_t deviceNumber, uint32_t index, InstrumentInfo* out);
QX_API QX_BOOL QX_getFoundBTInstrAdv(uint32_t deviceNumber, uint32_t index,
                                     InstrumentAdvInfo* out);
QX_API QX_BOOL QX_connectInstr(uint32_t deviceNumber, uint32_t instrNumber, uint32_t writeHandle);
QX_API uint32_t QX_getNumberInstrConnectedByDongle(uint32_t deviceNumber);
QX_API QX_BOOL QX_getBTInstrFromDongle(uint32_t deviceNumber, uint32_t index, InstrumentInfo* out);
QX_API QX_BOOL QX_getBTInstrAdvFromDongle(uint32_t deviceNumber, uint32_t index,
                                          InstrumentAdvInfo* out);
QX_API void QX_disconnectInstr(uint32_t deviceNumber, uint32_t instrNumber, uint8_t withReset);
QX_API void QX_resetDongle(uint32_t deviceNumber);
QX_API BSTR QX_getPairedDeviceFromDongle(uint32_t deviceNumber);
QX_API QX_BOOL QX_eraseBondOnMasterOnly(uint32_t deviceNumber, BSTR mac);
QX_API QX_BOOL QX_changeDeviceAdvertisementName(BSTR name, int32_t deviceNumber,
                                                int32_t instrNumber);
QX_API void QX_reconnectIfResetPressed(void);

#if !defined(_WIN32)
/* OLE Automation strings, for hosts on platforms without a system library
 * that has them. */
QX_API BSTR SysAllocString(const OLECHAR* text);
QX_API BSTR SysAllocStringLen(const OLECHAR* text, uint32_t length);
QX_API uint32_t SysStringLen(BSTR text);
QX_API void SysFreeString(BSTR text);
#endif

#ifdef __cplusplus
}
#endif

#endif /* QXCOMM_QXCOMM_H */
