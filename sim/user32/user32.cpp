// The bench's window system: queues per thread, classes, windows, thread
// timers and device notifications, and the posting of the device tree's
// arrivals and removals.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel.h"
#include "platform/setupapi.h"
#include "sim/bench.h"
#include "sim/pnp/pnp_bench.h"
#include "sim/user32/user32_bench.h"

namespace sim::user32 {

namespace {

// A message in a queue; a device-change header goes with the message that
// points to it.
struct Queued {
  MSG msg{};
  std::shared_ptr<std::vector<std::uint8_t>> buffer;
};

struct Timer {
  HWND window = nullptr;
  UINT_PTR id = 0;
  UINT ms = 0;
  TIMERPROC callback = nullptr;
  double dueMs = 0;
};

struct Queue {
  explicit Queue(DWORD thread) : threadId(thread) {}
  const DWORD threadId;
  std::mutex mutex;
  std::condition_variable cv;
  // Under mutex.
  std::deque<Queued> messages;
  // The header of the message GetMessageW gave last: valid until the next.
  std::shared_ptr<std::vector<std::uint8_t>> current;
  std::vector<Timer> timers;
  UINT_PTR nextTimerId = 1;
  bool waiting = false;  // blocked in GetMessageW with nothing to take
};

struct WindowClass {
  std::u16string name;
  HINSTANCE instance = nullptr;
  WNDPROC proc = nullptr;
  ATOM atom = 0;
};

struct Window {
  WNDPROC proc = nullptr;
  std::u16string className;
  HINSTANCE instance = nullptr;
  DWORD thread = 0;
  std::shared_ptr<Queue> queue;
};

struct Registration {
  HWND window = nullptr;
  GUID classGuid{};
};

struct FailingClass {
  GUID classGuid{};
  int remaining = 0;  // negative: until reset
  DWORD error = 0;
};

struct World {
  std::mutex mutex;
  std::map<DWORD, std::shared_ptr<Queue>> queues;
  std::vector<WindowClass> classes;
  std::map<HWND, Window> windows;
  std::map<HDEVNOTIFY, Registration> registrations;
  std::vector<FailingClass> failing;
  std::uintptr_t nextWindow = 0x10010;
  std::uintptr_t nextRegistration = 0x20010;
  ATOM nextAtom = 0xC001;
  pnp::Subscription treeChanges;
};

void ResetWorld();

World& TheWorld() {
  static World* world = [] {
    auto* created = new World();  // outlives every thread
    bench().AddResetHook(ResetWorld);
    return created;
  }();
  return *world;
}

void Fail(DWORD error) { SetLastError(error); }

bool Failing(const char* call, DWORD fallback) {
  if (auto error = bench().faults().Enter(call)) {
    Fail(*error != 0 ? *error : fallback);
    return true;
  }
  return false;
}

std::u16string TextOf(LPCWSTR text) {
  std::u16string out;
  if (text == nullptr) return out;
  for (const WCHAR* p = text; *p != 0; ++p) out.push_back(static_cast<char16_t>(*p));
  return out;
}

void EndThreadQueue(const std::shared_ptr<Queue>& queue);

// The calling thread's queue, made at its first call here and freed at its
// end with whatever it still holds.
struct QueueHolder {
  std::shared_ptr<Queue> queue;
  ~QueueHolder();
};
thread_local QueueHolder holder;
// Set once the holder is gone: a call made while the thread ends (a static
// destructor on the program's last thread) gets a queue of its own that
// nothing can post to.
thread_local bool holderGone = false;

QueueHolder::~QueueHolder() {
  holderGone = true;
  if (queue) EndThreadQueue(queue);
}

std::shared_ptr<Queue> MyQueue() {
  if (holderGone) return std::make_shared<Queue>(GetCurrentThreadId());
  if (!holder.queue) {
    auto queue = std::make_shared<Queue>(GetCurrentThreadId());
    World& world = TheWorld();
    std::lock_guard<std::mutex> lock(world.mutex);
    world.queues[queue->threadId] = queue;
    holder.queue = std::move(queue);
  }
  return holder.queue;
}

void EndThreadQueue(const std::shared_ptr<Queue>& queue) {
  World& world = TheWorld();
  std::deque<Queued> messages;
  std::shared_ptr<std::vector<std::uint8_t>> current;
  {
    std::lock_guard<std::mutex> lock(world.mutex);
    auto it = world.queues.find(queue->threadId);
    if (it != world.queues.end() && it->second == queue) world.queues.erase(it);
    // A thread's windows end with it.
    for (auto w = world.windows.begin(); w != world.windows.end();) {
      if (w->second.queue == queue) {
        w = world.windows.erase(w);
      } else {
        ++w;
      }
    }
    std::lock_guard<std::mutex> qlock(queue->mutex);
    messages = std::move(queue->messages);
    queue->messages.clear();
    current = std::move(queue->current);
    queue->timers.clear();
  }
}

void Post(const std::shared_ptr<Queue>& queue, Queued item) {
  {
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->messages.push_back(std::move(item));
  }
  queue->cv.notify_all();
}

std::vector<std::uint8_t> HeaderBytes(const std::u16string& path, const GUID& classGuid, DWORD type) {
  const std::size_t nameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
  const std::size_t size = nameOffset + (path.size() + 1) * sizeof(WCHAR);
  std::vector<std::uint8_t> bytes(std::max(size, sizeof(DEV_BROADCAST_DEVICEINTERFACE_W)), 0);
  DEV_BROADCAST_DEVICEINTERFACE_W header{};
  header.dbcc_size = static_cast<DWORD>(size);
  header.dbcc_devicetype = type;
  header.dbcc_classguid = classGuid;
  std::memcpy(bytes.data(), &header, nameOffset);
  for (std::size_t i = 0; i < path.size(); ++i) {
    const WCHAR unit = static_cast<WCHAR>(path[i]);
    std::memcpy(bytes.data() + nameOffset + i * sizeof(WCHAR), &unit, sizeof unit);
  }
  return bytes;
}

// Posts to every window registered for the class (any class when null).
std::size_t PostToRegistered(const GUID* classGuid, WPARAM event,
                             const std::optional<std::vector<std::uint8_t>>& header) {
  World& world = TheWorld();
  std::vector<std::pair<HWND, std::shared_ptr<Queue>>> targets;
  {
    std::lock_guard<std::mutex> lock(world.mutex);
    for (const auto& [handle, registration] : world.registrations) {
      if (classGuid != nullptr && !(registration.classGuid == *classGuid)) continue;
      auto window = world.windows.find(registration.window);
      if (window == world.windows.end()) continue;
      const bool listed = std::any_of(targets.begin(), targets.end(),
                                      [&](const auto& t) { return t.first == registration.window; });
      if (!listed) targets.emplace_back(registration.window, window->second.queue);
    }
  }
  for (const auto& [window, queue] : targets) {
    Queued item;
    item.msg.hwnd = window;
    item.msg.message = WM_DEVICECHANGE;
    item.msg.wParam = event;
    item.msg.time = bench().clock().Now();
    if (header) {
      item.buffer = std::make_shared<std::vector<std::uint8_t>>(*header);
      item.msg.lParam = reinterpret_cast<LPARAM>(item.buffer->data());
    }
    Post(queue, std::move(item));
  }
  return targets.size();
}

void OnTreeChange(pnp::Change change, const std::shared_ptr<pnp::Node>& node) {
  const std::string& path = node->InterfacePath();
  const std::u16string wide(path.begin(), path.end());
  PostToRegistered(&GUID_DEVINTERFACE_USB_DEVICE,
                   change == pnp::Change::Arrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE,
                   HeaderBytes(wide, GUID_DEVINTERFACE_USB_DEVICE, DBT_DEVTYP_DEVICEINTERFACE));
}

// The device tree is followed from the first registration on.
void EnsureFollowingTree() {
  static std::once_flag once;
  std::call_once(once, [] {
    pnp::Subscription subscription = pnp::Observe(OnTreeChange);
    World& world = TheWorld();
    std::lock_guard<std::mutex> lock(world.mutex);
    world.treeChanges = std::move(subscription);
  });
}

void ResetWorld() {
  World& world = TheWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  world.failing.clear();
  world.classes.erase(
      std::remove_if(world.classes.begin(), world.classes.end(),
                     [&](const WindowClass& c) {
                       return std::none_of(world.windows.begin(), world.windows.end(), [&](const auto& w) {
                         return w.second.className == c.name && w.second.instance == c.instance;
                       });
                     }),
      world.classes.end());
}

const WindowClass* FindClass(World& world, const std::u16string& name, HINSTANCE instance) {
  for (const WindowClass& c : world.classes) {
    if (c.name == name && c.instance == instance) return &c;
  }
  return nullptr;
}

// The window's procedure when the window belongs to the calling thread.
WNDPROC OwnWindowProc(HWND window, DWORD& error) {
  World& world = TheWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  auto it = world.windows.find(window);
  if (it == world.windows.end()) {
    error = ERROR_INVALID_WINDOW_HANDLE;
    return nullptr;
  }
  if (it->second.thread != GetCurrentThreadId()) {
    error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  return it->second.proc;
}

void ForgetWindow(HWND window) {
  World& world = TheWorld();
  std::deque<Queued> dropped;  // freed outside the locks
  std::lock_guard<std::mutex> lock(world.mutex);
  auto it = world.windows.find(window);
  if (it == world.windows.end()) return;
  const std::shared_ptr<Queue> queue = it->second.queue;
  world.windows.erase(it);
  std::lock_guard<std::mutex> qlock(queue->mutex);
  auto keep = std::stable_partition(queue->messages.begin(), queue->messages.end(),
                                    [&](const Queued& q) { return q.msg.hwnd != window; });
  std::move(keep, queue->messages.end(), std::back_inserter(dropped));
  queue->messages.erase(keep, queue->messages.end());
  queue->timers.erase(std::remove_if(queue->timers.begin(), queue->timers.end(),
                                     [&](const Timer& t) { return t.window == window; }),
                      queue->timers.end());
}

}  // namespace

// ---------------------------------------------------------------- knobs

std::size_t PostQuitToListeners() {
  World& world = TheWorld();
  std::vector<std::shared_ptr<Queue>> targets;
  {
    std::lock_guard<std::mutex> lock(world.mutex);
    for (const auto& [handle, registration] : world.registrations) {
      auto window = world.windows.find(registration.window);
      if (window == world.windows.end()) continue;
      if (std::find(targets.begin(), targets.end(), window->second.queue) == targets.end()) {
        targets.push_back(window->second.queue);
      }
    }
  }
  for (const auto& queue : targets) {
    Queued item;
    item.msg.message = WM_QUIT;
    Post(queue, std::move(item));
  }
  return targets.size();
}

std::size_t PostDeviceChange(WPARAM event, std::optional<std::vector<std::uint8_t>> header) {
  return PostToRegistered(nullptr, event, header);
}

std::vector<std::uint8_t> InterfaceHeader(const std::u16string& path, const GUID& classGuid,
                                          DWORD deviceType) {
  return HeaderBytes(path, classGuid, deviceType);
}

void FailRegistration(const GUID& classGuid, int times, DWORD error) {
  World& world = TheWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  world.failing.push_back(FailingClass{classGuid, times, error != 0 ? error : ERROR_GEN_FAILURE});
}

std::size_t WindowCount() {
  World& world = TheWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  return world.windows.size();
}

std::size_t RegistrationCount() {
  World& world = TheWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  return world.registrations.size();
}

std::size_t TimerCount() {
  World& world = TheWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  std::size_t count = 0;
  for (const auto& [id, queue] : world.queues) {
    std::lock_guard<std::mutex> qlock(queue->mutex);
    count += queue->timers.size();
  }
  return count;
}

std::size_t ClassCount() {
  World& world = TheWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  return world.classes.size();
}

std::size_t QueueCount() {
  World& world = TheWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  return world.queues.size();
}

std::size_t QueuedMessages() {
  World& world = TheWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  std::size_t count = 0;
  for (const auto& [id, queue] : world.queues) {
    std::lock_guard<std::mutex> qlock(queue->mutex);
    count += queue->messages.size();
  }
  return count;
}

std::vector<GUID> RegisteredClasses() {
  World& world = TheWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  std::vector<GUID> out;
  for (const auto& [handle, registration] : world.registrations) out.push_back(registration.classGuid);
  return out;
}

bool WaitListenersIdle(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  World& world = TheWorld();
  for (;;) {
    bool idle = true;
    {
      std::lock_guard<std::mutex> lock(world.mutex);
      for (const auto& [window, w] : world.windows) {
        std::lock_guard<std::mutex> qlock(w.queue->mutex);
        if (!w.queue->messages.empty() || !w.queue->waiting) idle = false;
      }
    }
    if (idle) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace sim::user32

// ---------------------------------------------------------------- the calls

using namespace sim::user32;

extern "C" {

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
  if (Failing("GetModuleHandleW", ERROR_MOD_NOT_FOUND)) return nullptr;
  if (moduleName != nullptr) {
    Fail(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // The program's own image, as the system maps it.
  return reinterpret_cast<HMODULE>(static_cast<std::uintptr_t>(0x140000000ull));
}

ATOM RegisterClassExW(const WNDCLASSEXW* windowClass) {
  MyQueue();
  if (Failing("RegisterClassExW", ERROR_NOT_ENOUGH_MEMORY)) return 0;
  if (windowClass == nullptr || windowClass->cbSize != sizeof(WNDCLASSEXW) ||
      windowClass->lpszClassName == nullptr || windowClass->lpfnWndProc == nullptr) {
    Fail(ERROR_INVALID_PARAMETER);
    return 0;
  }
  World& world = TheWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  const std::u16string name = TextOf(windowClass->lpszClassName);
  if (FindClass(world, name, windowClass->hInstance) != nullptr) {
    Fail(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  WindowClass added{name, windowClass->hInstance, windowClass->lpfnWndProc, world.nextAtom++};
  world.classes.push_back(added);
  return added.atom;
}

BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance) {
  if (Failing("UnregisterClassW", ERROR_CLASS_DOES_NOT_EXIST)) return FALSE;
  World& world = TheWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  const std::u16string name = TextOf(className);
  auto it = std::find_if(world.classes.begin(), world.classes.end(),
                         [&](const WindowClass& c) { return c.name == name && c.instance == instance; });
  if (it == world.classes.end()) {
    Fail(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  const bool used = std::any_of(world.windows.begin(), world.windows.end(), [&](const auto& w) {
    return w.second.className == name && w.second.instance == instance;
  });
  if (used) {
    Fail(ERROR_CLASS_HAS_WINDOWS);
    return FALSE;
  }
  world.classes.erase(it);
  return TRUE;
}

HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y,
                     int width, int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
  const std::shared_ptr<Queue> queue = MyQueue();
  if (Failing("CreateWindowExW", ERROR_NOT_ENOUGH_MEMORY)) return nullptr;
  World& world = TheWorld();
  HWND window = nullptr;
  WNDPROC proc = nullptr;
  {
    std::lock_guard<std::mutex> lock(world.mutex);
    const WindowClass* c = FindClass(world, TextOf(className), instance);
    if (c == nullptr) {
      Fail(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    proc = c->proc;
    window = reinterpret_cast<HWND>(world.nextWindow);
    world.nextWindow += 0x10;
    world.windows[window] = Window{proc, c->name, instance, queue->threadId, queue};
  }
  CREATESTRUCTW create{};
  create.lpCreateParams = param;
  create.hInstance = instance;
  create.hMenu = menu;
  create.hwndParent = parent;
  create.cy = height;
  create.cx = width;
  create.y = y;
  create.x = x;
  create.style = static_cast<LONG>(style);
  create.lpszName = windowName;
  create.lpszClass = className;
  create.dwExStyle = exStyle;
  if (proc(window, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&create)) == 0) {
    proc(window, WM_NCDESTROY, 0, 0);
    ForgetWindow(window);
    Fail(ERROR_GEN_FAILURE);
    return nullptr;
  }
  if (proc(window, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
    DestroyWindow(window);
    Fail(ERROR_GEN_FAILURE);
    return nullptr;
  }
  return window;
}

BOOL DestroyWindow(HWND window) {
  MyQueue();
  if (Failing("DestroyWindow", ERROR_INVALID_WINDOW_HANDLE)) return FALSE;
  DWORD error = 0;
  const WNDPROC proc = OwnWindowProc(window, error);
  if (proc == nullptr) {
    Fail(error);
    return FALSE;
  }
  proc(window, WM_DESTROY, 0, 0);
  proc(window, WM_NCDESTROY, 0, 0);
  ForgetWindow(window);
  return TRUE;
}

HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags) {
  EnsureFollowingTree();
  if (Failing("RegisterDeviceNotificationW", ERROR_INVALID_PARAMETER)) return nullptr;
  World& world = TheWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  const HWND window = static_cast<HWND>(recipient);
  if (flags != DEVICE_NOTIFY_WINDOW_HANDLE || world.windows.count(window) == 0) {
    Fail(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  const auto* header = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(filter);
  if (header == nullptr || header->dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
      header->dbcc_size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_W)) {
    Fail(ERROR_INVALID_DATA);
    return nullptr;
  }
  const GUID classGuid = header->dbcc_classguid;
  for (FailingClass& f : world.failing) {
    if (f.classGuid == classGuid && f.remaining != 0) {
      if (f.remaining > 0) --f.remaining;
      Fail(f.error);
      return nullptr;
    }
  }
  const auto handle = reinterpret_cast<HDEVNOTIFY>(world.nextRegistration);
  world.nextRegistration += 0x10;
  world.registrations[handle] = Registration{window, classGuid};
  return handle;
}

BOOL UnregisterDeviceNotification(HDEVNOTIFY notification) {
  if (Failing("UnregisterDeviceNotification", ERROR_INVALID_HANDLE)) return FALSE;
  World& world = TheWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  if (world.registrations.erase(notification) == 0) {
    Fail(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT ms, TIMERPROC callback) {
  const std::shared_ptr<Queue> queue = MyQueue();
  if (Failing("SetTimer", ERROR_NOT_ENOUGH_MEMORY)) return 0;
  if (window != nullptr) {
    DWORD error = 0;
    if (OwnWindowProc(window, error) == nullptr) {
      Fail(error);
      return 0;
    }
  }
  std::lock_guard<std::mutex> lock(queue->mutex);
  Timer timer;
  timer.window = window;
  timer.ms = std::max<UINT>(ms, 10);  // the system's shortest period
  timer.callback = callback;
  timer.dueMs = sim::NowMs() + timer.ms;
  if (window == nullptr) {
    timer.id = queue->nextTimerId++;
  } else {
    timer.id = id;
    queue->timers.erase(std::remove_if(queue->timers.begin(), queue->timers.end(),
                                       [&](const Timer& t) { return t.window == window && t.id == id; }),
                        queue->timers.end());
  }
  queue->timers.push_back(timer);
  queue->cv.notify_all();
  return window == nullptr ? timer.id : 1;
}

BOOL KillTimer(HWND window, UINT_PTR id) {
  const std::shared_ptr<Queue> queue = MyQueue();
  if (Failing("KillTimer", ERROR_INVALID_PARAMETER)) return FALSE;
  std::lock_guard<std::mutex> lock(queue->mutex);
  auto it = std::find_if(queue->timers.begin(), queue->timers.end(),
                         [&](const Timer& t) { return t.window == window && t.id == id; });
  if (it == queue->timers.end()) {
    Fail(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  queue->timers.erase(it);
  // A WM_TIMER it put in the queue goes with it.
  queue->messages.erase(std::remove_if(queue->messages.begin(), queue->messages.end(),
                                       [&](const Queued& q) {
                                         return q.msg.message == WM_TIMER && q.msg.hwnd == window &&
                                                q.msg.wParam == id;
                                       }),
                        queue->messages.end());
  return TRUE;
}

BOOL GetMessageW(LPMSG message, HWND window, UINT first, UINT last) {
  const std::shared_ptr<Queue> queue = MyQueue();
  if (Failing("GetMessageW", ERROR_INVALID_PARAMETER)) return -1;
  if (message == nullptr) {
    Fail(ERROR_INVALID_PARAMETER);
    return -1;
  }
  std::shared_ptr<std::vector<std::uint8_t>> previous;  // freed outside the lock
  std::unique_lock<std::mutex> lock(queue->mutex);
  previous = std::move(queue->current);
  for (;;) {
    if (!queue->messages.empty()) {
      Queued item = std::move(queue->messages.front());
      queue->messages.pop_front();
      *message = item.msg;
      queue->current = std::move(item.buffer);
      return message->message == WM_QUIT ? 0 : 1;
    }
    const double now = sim::NowMs();
    Timer* next = nullptr;
    for (Timer& t : queue->timers) {
      if (next == nullptr || t.dueMs < next->dueMs) next = &t;
    }
    if (next != nullptr && next->dueMs <= now) {
      MSG tick{};
      tick.hwnd = next->window;
      tick.message = WM_TIMER;
      tick.wParam = next->id;
      tick.lParam = reinterpret_cast<LPARAM>(next->callback);
      tick.time = sim::bench().clock().Now();
      next->dueMs = now + next->ms;
      *message = tick;
      return 1;
    }
    queue->waiting = true;
    if (next != nullptr) {
      sim::WaitUntilMs(queue->cv, lock, next->dueMs);
    } else {
      queue->cv.wait(lock);
    }
    queue->waiting = false;
  }
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageW(const MSG* message) {
  MyQueue();
  if (message == nullptr) return 0;
  if (message->message == WM_TIMER && message->lParam != 0) {
    reinterpret_cast<TIMERPROC>(message->lParam)(message->hwnd, WM_TIMER, message->wParam,
                                                  sim::bench().clock().Now());
    return 0;
  }
  if (message->hwnd == nullptr) return 0;
  DWORD error = 0;
  const WNDPROC proc = OwnWindowProc(message->hwnd, error);
  if (proc == nullptr) {
    Fail(error);
    return 0;
  }
  return proc(message->hwnd, message->message, message->wParam, message->lParam);
}

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
  if (Failing("PostThreadMessageW", ERROR_NOT_ENOUGH_MEMORY)) return FALSE;
  std::shared_ptr<Queue> queue;
  {
    World& world = TheWorld();
    std::lock_guard<std::mutex> lock(world.mutex);
    auto it = world.queues.find(threadId);
    if (it != world.queues.end()) queue = it->second;
  }
  if (!queue) {
    Fail(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  Queued item;
  item.msg.message = message;
  item.msg.wParam = wParam;
  item.msg.lParam = lParam;
  item.msg.time = sim::bench().clock().Now();
  Post(queue, std::move(item));
  return TRUE;
}

}  // extern "C"
