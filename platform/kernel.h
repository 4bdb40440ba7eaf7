// Kernel services the library calls: pauses, the millisecond tick, event
// objects and waits, threads, heap blocks, the per-thread error code and its message
// text, the locale's decimal separator and the ANSI code page. On this
// machine they are provided by the bench (sim/); a Windows build takes them
// from the system.
#pragma once

#include <cstdarg>

#include "platform/wintypes.h"

#if defined(_WIN32)
#include <timeapi.h>
#else

struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// CreateEventExW flags and access rights.
constexpr DWORD CREATE_EVENT_MANUAL_RESET = 0x00000001u;
constexpr DWORD CREATE_EVENT_INITIAL_SET = 0x00000002u;
constexpr DWORD SYNCHRONIZE = 0x00100000u;
constexpr DWORD EVENT_MODIFY_STATE = 0x0002u;
constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003u;

// CreateThread
using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);
// The stack size is what the thread reserves; pages are committed as used.
constexpr DWORD STACK_SIZE_PARAM_IS_A_RESERVATION = 0x00010000u;

// FormatMessageW flags and languages.
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200u;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000u;
constexpr WORD LANG_NEUTRAL = 0x00;
constexpr WORD SUBLANG_DEFAULT = 0x01;
constexpr WORD MAKELANGID(WORD primary, WORD sub) { return static_cast<WORD>((sub << 10) | primary); }
constexpr DWORD LANG_USER_DEFAULT = MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT);

// WideCharToMultiByte code pages.
constexpr UINT CP_ACP = 0;         // the system's ANSI code page
constexpr UINT CP_THREAD_ACP = 3;  // the ANSI code page of the thread's locale

extern "C" {

// Suspends the calling thread for at least ms milliseconds of the system clock.
void Sleep(DWORD ms);

// Milliseconds since the system started; wraps after about 49.7 days, so
// callers compare ticks by unsigned subtraction.
DWORD timeGetTime();

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                    LPCWSTR name);
HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags,
                      DWORD desiredAccess);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// WAIT_OBJECT_0 when the object is signalled, WAIT_TIMEOUT when ms passed
// first, WAIT_FAILED (with the thread's last error set) for a bad handle.
DWORD WaitForSingleObject(HANDLE handle, DWORD ms);

BOOL CloseHandle(HANDLE handle);

// Starts routine(parameter) on a new thread with a stack of stackSize bytes
// (0: the default). The handle is signalled once the thread has ended, that
// is once routine has returned and the thread runs nothing of the caller's
// any more; closing the handle does not end the thread. Null on failure,
// with the thread's last error set.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                    LPTHREAD_START_ROUTINE routine, LPVOID parameter, DWORD creationFlags,
                    LPDWORD threadId);
DWORD GetCurrentThreadId();

DWORD GetLastError();
void SetLastError(DWORD error);

// The process's heap and blocks of it. HeapAlloc gives null when the block
// cannot be had; with HEAP_ZERO_MEMORY the block is zero-filled.
constexpr DWORD HEAP_ZERO_MEMORY = 0x00000008u;
HANDLE GetProcessHeap();
LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID block);

// Writes the locale value with its terminating zero into data (at most
// dataUnits units) and returns the number of units written; 0 on failure.
// With dataUnits 0 it returns the size needed.
int GetLocaleInfoW(LCID locale, LCTYPE type, LPWSTR data, int dataUnits);

// The system's text for an error code, into buffer (at most bufferUnits
// units with the zero): the units written without the zero. System texts end
// with "\r\n". 0 on failure, with ERROR_MR_MID_NOT_FOUND for a code that has
// no text and ERROR_INSUFFICIENT_BUFFER when it does not fit.
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer,
                     DWORD bufferUnits, va_list* arguments);

// UTF-16 to the code page's bytes. wideUnits -1: the text ends with a zero
// unit, converted too. outputBytes 0: only the size needed is returned.
// Units the code page lacks become defaultChar ('?' when null) and set
// *usedDefaultChar. The bytes written (or needed); 0 on failure, with
// ERROR_INSUFFICIENT_BUFFER when the output is too small.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideUnits, LPSTR output,
                        int outputBytes, LPCSTR defaultChar, LPBOOL usedDefaultChar);

}  // extern "C"
#endif  // defined(_WIN32)
