// Kernel services the library calls: pauses, the millisecond tick, event
// objects and waits, threads, the per-thread error code and the locale's
// decimal separator. On this machine they are provided by the bench (sim/); a Windows
// build takes them from the system.
#pragma once

#include "platform/wintypes.h"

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

// Writes the locale value with its terminating zero into data (at most
// dataUnits units) and returns the number of units written; 0 on failure.
// With dataUnits 0 it returns the size needed.
int GetLocaleInfoW(LCID locale, LCTYPE type, LPWSTR data, int dataUnits);

}  // extern "C"
