// The window messaging and device notification calls of the hot-plug
// listener, in the shapes, flags and codes of the system's own. On this
// machine the bench answers them; a Windows build takes them from the system.
//
// What the listener relies on:
// - A thread's message queue exists from its first call here to its end;
//   the end frees the messages still queued and the buffers they point to.
//   PostThreadMessageW to a thread without a queue fails with
//   ERROR_INVALID_THREAD_ID.
// - CreateWindowExW sends WM_NCCREATE and WM_CREATE, and DestroyWindow sends
//   WM_DESTROY and WM_NCDESTROY, to the window procedure on the calling
//   thread before they return; the window belongs to the thread that made it.
// - A thread timer (SetTimer without a window) puts WM_TIMER with no window
//   into the calling thread's queue each period, when the queue is empty.
// - RegisterDeviceNotificationW for a device interface class makes every
//   arrival and removal of an interface of that class reach the window as
//   WM_DEVICECHANGE (DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE) with a
//   DEV_BROADCAST_DEVICEINTERFACE_W header; the header stays valid until the
//   window procedure has returned.
#pragma once

#include <cstddef>

#include "platform/wintypes.h"

#if defined(_WIN32)
#include <dbt.h>
#else

#define CALLBACK

using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using ATOM = WORD;

struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
struct HICON__;
using HICON = HICON__*;
using HCURSOR = HICON;
struct HBRUSH__;
using HBRUSH = HBRUSH__*;
struct HMENU__;
using HMENU = HMENU__*;
using HDEVNOTIFY = void*;

using WNDPROC = LRESULT (*)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
using TIMERPROC = void (*)(HWND window, UINT message, UINT_PTR id, DWORD tick);

struct POINT {
  LONG x;
  LONG y;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
  DWORD lPrivate;
};
static_assert(sizeof(MSG) == 48, "MSG layout");
using LPMSG = MSG*;

struct WNDCLASSEXW {
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
  HICON hIconSm;
};
static_assert(sizeof(WNDCLASSEXW) == 80, "WNDCLASSEXW layout");

// What WM_NCCREATE and WM_CREATE point to.
struct CREATESTRUCTW {
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCWSTR lpszName;
  LPCWSTR lpszClass;
  DWORD dwExStyle;
};

// The header every device-change message starts with.
struct DEV_BROADCAST_HDR {
  DWORD dbch_size;
  DWORD dbch_devicetype;
  DWORD dbch_reserved;
};
static_assert(sizeof(DEV_BROADCAST_HDR) == 12, "DEV_BROADCAST_HDR layout");

// A device interface: the filter of a registration (an empty name) and the
// header of its messages, whose zero-ended name runs past the structure up to
// dbcc_size bytes.
struct DEV_BROADCAST_DEVICEINTERFACE_W {
  DWORD dbcc_size;
  DWORD dbcc_devicetype;
  DWORD dbcc_reserved;
  GUID dbcc_classguid;
  WCHAR dbcc_name[1];
};

// Messages.
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_NCCREATE = 0x0081;
constexpr UINT WM_NCDESTROY = 0x0082;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_DEVICECHANGE = 0x0219;

// WM_DEVICECHANGE events and device types.
constexpr WPARAM DBT_DEVICEARRIVAL = 0x8000;
constexpr WPARAM DBT_DEVICEREMOVECOMPLETE = 0x8004;
constexpr DWORD DBT_DEVTYP_DEVICEINTERFACE = 5;

// RegisterDeviceNotificationW: the recipient is a window.
constexpr DWORD DEVICE_NOTIFY_WINDOW_HANDLE = 0x00000000u;

// Class and window styles.
constexpr UINT CS_VREDRAW = 0x0001;
constexpr UINT CS_HREDRAW = 0x0002;
constexpr DWORD WS_MINIMIZE = 0x20000000u;
constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000u);

// Errors of these calls.
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
constexpr DWORD ERROR_CLASS_DOES_NOT_EXIST = 1411;
constexpr DWORD ERROR_CLASS_HAS_WINDOWS = 1412;
constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;

extern "C" {

// The module that the named file is loaded as; null: the program itself.
HMODULE GetModuleHandleW(LPCWSTR moduleName);

// The class's atom, 0 on failure (ERROR_CLASS_ALREADY_EXISTS when a class of
// that name is registered for that module already).
ATOM RegisterClassExW(const WNDCLASSEXW* windowClass);
// FALSE with ERROR_CLASS_DOES_NOT_EXIST or ERROR_CLASS_HAS_WINDOWS.
BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance);

HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y,
                     int width, int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
BOOL DestroyWindow(HWND window);

// filter: a DEV_BROADCAST_DEVICEINTERFACE_W naming the interface class.
HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags);
// FALSE for a handle that is not a registration (null included).
BOOL UnregisterDeviceNotification(HDEVNOTIFY notification);

// Without a window: a thread timer, whose new id is returned (0 on failure).
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT ms, TIMERPROC callback);
BOOL KillTimer(HWND window, UINT_PTR id);

// Waits for the thread's next message: >0 a message, 0 WM_QUIT, -1 failure.
BOOL GetMessageW(LPMSG message, HWND window, UINT first, UINT last);
BOOL TranslateMessage(const MSG* message);
// Calls the procedure of the message's window on the calling thread.
LRESULT DispatchMessageW(const MSG* message);
BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);

}  // extern "C"
#endif  // defined(_WIN32)

static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) == 32, "DEV_BROADCAST_DEVICEINTERFACE_W layout");
static_assert(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_classguid) == 12 &&
                  offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) == 28,
              "DEV_BROADCAST_DEVICEINTERFACE_W offsets");
