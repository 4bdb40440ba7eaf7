// The Win32 serial-port calls the library makes on COM ports, with overlapped
// I/O, in the shapes, flags and result codes of the system's own. On this
// machine the bench answers them (virtual COM ports); a Windows build takes
// them from the system.
//
// Overlapped rules, as on Windows: starting an operation resets the
// OVERLAPPED's event; completion, a synchronous one included, sets it; the
// system may write the OVERLAPPED, the transfer count and the buffer until
// the operation has completed, so none of them (nor the event) may go away
// before that. GetOverlappedResult with bWait TRUE waits for the completion.
#pragma once

#include "platform/kernel.h"
#include "platform/wintypes.h"

#if defined(_WIN32)
#else

// CreateFileW
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080u;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;

// Comm events (SetCommMask, GetCommMask, WaitCommEvent).
constexpr DWORD EV_RXCHAR = 0x0001;
constexpr DWORD EV_RXFLAG = 0x0002;
constexpr DWORD EV_TXEMPTY = 0x0004;
constexpr DWORD EV_CTS = 0x0008;
constexpr DWORD EV_DSR = 0x0010;
constexpr DWORD EV_RLSD = 0x0020;
constexpr DWORD EV_BREAK = 0x0040;
constexpr DWORD EV_ERR = 0x0080;

// PurgeComm
constexpr DWORD PURGE_TXABORT = 0x0001;
constexpr DWORD PURGE_RXABORT = 0x0002;
constexpr DWORD PURGE_TXCLEAR = 0x0004;
constexpr DWORD PURGE_RXCLEAR = 0x0008;

// ClearCommError error flags.
constexpr DWORD CE_RXOVER = 0x0001;
constexpr DWORD CE_OVERRUN = 0x0002;
constexpr DWORD CE_RXPARITY = 0x0004;
constexpr DWORD CE_FRAME = 0x0008;
constexpr DWORD CE_BREAK = 0x0010;

// DCB codes; the library's serial settings use the same numbers.
constexpr BYTE NOPARITY = 0;
constexpr BYTE ODDPARITY = 1;
constexpr BYTE EVENPARITY = 2;
constexpr BYTE MARKPARITY = 3;
constexpr BYTE SPACEPARITY = 4;
constexpr BYTE ONESTOPBIT = 0;
constexpr BYTE ONE5STOPBITS = 1;
constexpr BYTE TWOSTOPBITS = 2;

constexpr DWORD MAXDWORD = 0xFFFFFFFFu;

// A port's line settings (28 bytes). Only DCBlength, BaudRate, ByteSize,
// Parity and StopBits are set by the library; the rest is kept as read.
struct DCB {
  DWORD DCBlength;
  DWORD BaudRate;
  DWORD fBinary : 1;
  DWORD fParity : 1;
  DWORD fOutxCtsFlow : 1;
  DWORD fOutxDsrFlow : 1;
  DWORD fDtrControl : 2;
  DWORD fDsrSensitivity : 1;
  DWORD fTXContinueOnXoff : 1;
  DWORD fOutX : 1;
  DWORD fInX : 1;
  DWORD fErrorChar : 1;
  DWORD fNull : 1;
  DWORD fRtsControl : 2;
  DWORD fAbortOnError : 1;
  DWORD fDummy2 : 17;
  WORD wReserved;
  WORD XonLim;
  WORD XoffLim;
  BYTE ByteSize;
  BYTE Parity;
  BYTE StopBits;
  char XonChar;
  char XoffChar;
  char ErrorChar;
  char EofChar;
  char EvtChar;
  WORD wReserved1;
};
static_assert(sizeof(DCB) == 28, "DCB layout");
using LPDCB = DCB*;

// Read and write time-outs in milliseconds. All zero: a read waits until
// its count has arrived. ReadIntervalTimeout MAXDWORD with both read totals
// zero: a read returns at once with what is there.
struct COMMTIMEOUTS {
  DWORD ReadIntervalTimeout;
  DWORD ReadTotalTimeoutMultiplier;
  DWORD ReadTotalTimeoutConstant;
  DWORD WriteTotalTimeoutMultiplier;
  DWORD WriteTotalTimeoutConstant;
};
static_assert(sizeof(COMMTIMEOUTS) == 20, "COMMTIMEOUTS layout");
using LPCOMMTIMEOUTS = COMMTIMEOUTS*;

// The port's status as ClearCommError reports it.
struct COMSTAT {
  DWORD fCtsHold : 1;
  DWORD fDsrHold : 1;
  DWORD fRlsdHold : 1;
  DWORD fXoffHold : 1;
  DWORD fXoffSent : 1;
  DWORD fEof : 1;
  DWORD fTxim : 1;
  DWORD fReserved : 25;
  DWORD cbInQue;   // bytes received and not yet read
  DWORD cbOutQue;  // bytes written and not yet sent
};
static_assert(sizeof(COMSTAT) == 12, "COMSTAT layout");
using LPCOMSTAT = COMSTAT*;

// One overlapped operation (32 bytes). The caller zeroes it and sets
// hEvent; Internal and InternalHigh belong to the system.
struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    };
    LPVOID Pointer;
  };
  HANDLE hEvent;
};
static_assert(sizeof(OVERLAPPED) == 32, "OVERLAPPED layout");
using LPOVERLAPPED = OVERLAPPED*;

extern "C" {

// Opens a port by name ("\\.\COM5", or "COM5" for ports 1 to 9). Ports open
// exclusively: INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND when the port
// is absent, ERROR_ACCESS_DENIED when it is open already.
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);

// TRUE: completed at once (*transferred set when not null). FALSE with
// ERROR_IO_PENDING: under way, completion signals the OVERLAPPED's event.
// FALSE with another error: failed.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
              LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped);

// The outcome of an overlapped operation: TRUE with the count once it has
// succeeded; FALSE with its error once it has failed (ERROR_OPERATION_ABORTED
// when cancelled or its handle was closed); with wait FALSE and the
// operation still under way, FALSE with ERROR_IO_INCOMPLETE.
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL wait);

// Asks for the end of one operation (or, with null, of all the caller's on
// this handle); each ends with ERROR_OPERATION_ABORTED. FALSE with
// ERROR_NOT_FOUND when nothing was under way.
BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped);

BOOL GetCommState(HANDLE file, LPDCB dcb);
BOOL SetCommState(HANDLE file, LPDCB dcb);
BOOL GetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts);
BOOL SetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts);

// Changing the mask completes a pending WaitCommEvent at once, with 0 as its
// event mask. GetCommMask reports the mask set, not the events that came.
BOOL SetCommMask(HANDLE file, DWORD eventMask);
BOOL GetCommMask(HANDLE file, LPDWORD eventMask);

// Waits for one of the masked events (overlapped: TRUE when one has come
// already, FALSE with ERROR_IO_PENDING otherwise). Only one wait may be
// pending on a port: a second fails with ERROR_INVALID_PARAMETER.
BOOL WaitCommEvent(HANDLE file, LPDWORD eventMask, LPOVERLAPPED overlapped);

// Clears the port's error state; *errors gets the CE_ flags, *status the
// queue counts. Either may be null.
BOOL ClearCommError(HANDLE file, LPDWORD errors, LPCOMSTAT status);

// PURGE_RXABORT and PURGE_TXABORT end pending reads and writes with
// ERROR_OPERATION_ABORTED; PURGE_RXCLEAR and PURGE_TXCLEAR empty the queues.
BOOL PurgeComm(HANDLE file, DWORD flags);

}  // extern "C"
#endif  // defined(_WIN32)
