// The kernel services of the platform layer, on the bench's clock.
#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "platform/kernel.h"
#include "sim/bench.h"
#include "sim/kernel_objects.h"

namespace sim {

// Fallback for object kinds that have no wait of their own: it returns at once whatever the
// time-out, and leaves a last error to go with WAIT_FAILED.
DWORD KernelObject::Wait(DWORD) {
  SetLastError(ERROR_INVALID_HANDLE);
  return WAIT_FAILED;
}

EventObject::EventObject(bool manualReset, bool initialState)
    : manualReset_(manualReset), signalled_(initialState) {}

// The flag changes under the mutex, so a waiter between its test and its sleep cannot miss it. The
// notification follows outside the lock, so a woken waiter does not run straight into a held
// mutex.
void EventObject::Set() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = true;
  }
  // A manual-reset event stays signalled, so all waiters may pass. With auto-reset the first
  // waiter through clears the flag in Wait, so waking one is enough: of three waiters, one returns
  // and two sleep on. Two calls before any wait count as one signal.
  if (manualReset_) {
    cv_.notify_all();
  } else {
    cv_.notify_one();
  }
}

void EventObject::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = false;
}

bool EventObject::IsSet() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return signalled_;
}

namespace {
std::atomic<std::uint64_t> eventsClosedUnderPendingIo{0};
// The value is never read: its initialiser runs at program start and hooks the counter to the
// bench's reset.
const bool countersReset = [] {
  bench().AddResetHook([] { eventsClosedUnderPendingIo.store(0); });
  return true;
}();
}  // namespace

// Counts closes, not operations: an event closed with two transfers pending adds one.
void EventObject::OnClose() {
  if (pendingIo_.load() > 0) eventsClosedUnderPendingIo.fetch_add(1);
}

std::uint64_t EventsClosedUnderPendingIo() { return eventsClosedUnderPendingIo.load(); }

DWORD EventObject::Wait(DWORD ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!bench().clock().WaitFor(cv_, lock, ms, [this] { return signalled_; })) return WAIT_TIMEOUT;
  // Taken under the lock that saw the signal, so two waiters cannot both consume one auto-reset
  // signal. A time-out leaves the flag as it was.
  if (!manualReset_) signalled_ = false;
  return WAIT_OBJECT_0;
}

namespace {

struct HandleTable {
  // Every platform call on a handle looks it up: lookups share the table.
  std::shared_mutex mutex;
  // The table holds one reference; a caller that looked an object up holds another, so closing a
  // handle does not destroy an object in use.
  std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> objects;
  // Handles run 0x1000, 0x1004, 0x1008 and so on, so a null handle never names an object. Guarded
  // by the mutex.
  std::uintptr_t next = 0x1000;
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable();  // outlives every library thread
  return *table;
}

}  // namespace

HANDLE RegisterHandle(std::shared_ptr<KernelObject> object) {
  auto& table = Table();
  std::unique_lock<std::shared_mutex> lock(table.mutex);
  const std::uintptr_t id = table.next;
  table.next += 4;
  table.objects.emplace(id, std::move(object));
  return reinterpret_cast<HANDLE>(id);
}

// Returns a shared reference taken under the lock; it stays valid if another thread releases the
// handle right after. Null for an unknown handle.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  auto& table = Table();
  std::shared_lock<std::shared_mutex> lock(table.mutex);
  auto it = table.objects.find(reinterpret_cast<std::uintptr_t>(handle));
  return it == table.objects.end() ? nullptr : it->second;
}

bool ReleaseHandle(HANDLE handle) {
  // Declared before the lock, hence destroyed after it: an object's destructor may then use the
  // table without deadlock.
  std::shared_ptr<KernelObject> released;  // destroyed outside the table's lock
  auto& table = Table();
  std::unique_lock<std::shared_mutex> lock(table.mutex);
  auto it = table.objects.find(reinterpret_cast<std::uintptr_t>(handle));
  // Of two threads releasing the same handle, the one that comes second ends here with false.
  if (it == table.objects.end()) return false;
  released = std::move(it->second);
  table.objects.erase(it);
  return true;
}

std::size_t OpenHandleCount() {
  auto& table = Table();
  std::shared_lock<std::shared_mutex> lock(table.mutex);
  return table.objects.size();
}

// ---------------------------------------------------------------- threads

namespace {

// A thread started with CreateThread. Its handle is signalled once the
// routine has returned; what the thread runs after that is the bench's.
class ThreadObject : public KernelObject {
 public:
  // The ended flag never goes back, so any number of waiters pass, and a wait begun after the end
  // returns at once.
  DWORD Wait(DWORD ms) override {
    std::unique_lock<std::mutex> lock(mutex_);
    return bench().clock().WaitFor(cv_, lock, ms, [this] { return ended_; }) ? WAIT_OBJECT_0
                                                                               : WAIT_TIMEOUT;
  }
  void End() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ended_ = false;
};

struct Threads {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t live = 0;
};

Threads& TheThreads() {
  static Threads* threads = new Threads();  // outlives every thread
  return *threads;
}

std::atomic<DWORD> nextThreadId{1};
// Zero means no id given yet, which is why the counter starts at 1.
thread_local DWORD currentThreadId = 0;

// What the creator hands to the new thread. The object is shared, so the thread can signal its end
// even after its handle was closed.
struct ThreadStart {
  LPTHREAD_START_ROUTINE routine;
  LPVOID parameter;
  DWORD id;
  std::shared_ptr<ThreadObject> object;
};

void* RunThread(void* raw) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
  // Named so that profiles and debuggers tell the library's threads from
  // the bench's own.
  pthread_setname_np(pthread_self(), "qx library");
  // Set before the routine runs, so GetCurrentThreadId inside it gives the id that the creator
  // received.
  currentThreadId = start->id;
  start->routine(start->parameter);
  // Counted out before the handle is signalled, so whoever waited for the
  // handle finds the count without this thread.
  Threads& threads = TheThreads();
  {
    std::lock_guard<std::mutex> lock(threads.mutex);
    --threads.live;
  }
  threads.changed.notify_all();
  start->object->End();
  return nullptr;
}

}  // namespace

std::size_t LiveThreadCount() {
  Threads& threads = TheThreads();
  std::lock_guard<std::mutex> lock(threads.mutex);
  return threads.live;
}

// Because a thread leaves the count before it signals its handle, true can come a moment before
// the last handle is signalled.
bool WaitNoLiveThreads(std::chrono::milliseconds timeout) {
  Threads& threads = TheThreads();
  std::unique_lock<std::mutex> lock(threads.mutex);
  return threads.changed.wait_for(lock, timeout, [&] { return threads.live == 0; });
}

// Threads that StartThread did not create get an id at their first question, from the same
// counter, so the two kinds never share one.
DWORD ThreadIdOfCaller() {
  if (currentThreadId == 0) currentThreadId = nextThreadId.fetch_add(1);
  return currentThreadId;
}

HANDLE StartThread(SIZE_T stackSize, LPTHREAD_START_ROUTINE routine, LPVOID parameter,
                   LPDWORD threadId) {
  auto object = std::make_shared<ThreadObject>();
  auto start = std::make_unique<ThreadStart>(
      ThreadStart{routine, parameter, nextThreadId.fetch_add(1), object});
  pthread_attr_t attributes;
  // Nothing is registered or counted yet, so there is nothing to undo.
  if (pthread_attr_init(&attributes) != 0) return nullptr;
  // Nobody joins these threads: their end is learnt through the handle, and the system reclaims
  // them by itself.
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (stackSize != 0) {
    // A page-rounded size of at least the system's minimum.
    const std::size_t page = 4096;
    // With a minimum below it, 100000 rounds up to 25 pages, 102400 bytes. Zero skips this block
    // and keeps the default size.
    std::size_t size = std::max<std::size_t>(stackSize, PTHREAD_STACK_MIN);
    size = (size + page - 1) / page * page;
    pthread_attr_setstacksize(&attributes, size);
  }
  // Copied now: once the thread runs it owns the start record and may have freed it before the id
  // is stored for the caller.
  const DWORD id = start->id;
  HANDLE handle = RegisterHandle(object);
  {
    // Counted before the thread exists. A short routine could otherwise end first and take the
    // unsigned count below zero.
    std::lock_guard<std::mutex> lock(TheThreads().mutex);
    ++TheThreads().live;
  }
  pthread_t thread;
  // Passes the pointer without giving up ownership, so a failed creation still frees the record on
  // return.
  const int failed = pthread_create(&thread, &attributes, &RunThread, start.get());
  pthread_attr_destroy(&attributes);
  if (failed != 0) {
    {
      std::lock_guard<std::mutex> lock(TheThreads().mutex);
      --TheThreads().live;
    }
    // Takes back the registration; the handle's number is not given out again.
    ReleaseHandle(handle);
    return nullptr;
  }
  start.release();  // the thread owns it now
  if (threadId != nullptr) *threadId = id;
  return handle;
}

// Looked up at each signal: the host may have closed the handle since it
// handed it over.
bool SignalHostEvent(void* event) {
  // Null for a closed handle and also for a handle of another kind, such as a thread's.
  auto object = LookupHandleAs<EventObject>(event);
  if (!object) return false;
  object->Set();
  return true;
}

void NameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace sim

namespace {

thread_local DWORD lastError = ERROR_SUCCESS;

// A failed call of the bench reports its code through the thread's last error.
bool Failing(std::string_view call, DWORD fallbackError) {
  // An empty result lets the call go on. An injected code of 0 stands for the call's usual error:
  // CreateEventW then reports ERROR_NOT_ENOUGH_MEMORY.
  if (auto error = sim::bench().faults().Enter(call)) {
    lastError = *error != 0 ? *error : fallbackError;
    return true;
  }
  return false;
}

HANDLE NewEvent(bool manualReset, bool initialState) {
  return sim::RegisterHandle(std::make_shared<sim::EventObject>(manualReset, initialState));
}

// A handle of the wrong kind counts as invalid too: SetEvent on a thread handle returns FALSE with
// ERROR_INVALID_HANDLE.
std::shared_ptr<sim::EventObject> EventOf(HANDLE handle) {
  auto event = sim::LookupHandleAs<sim::EventObject>(handle);
  if (!event) lastError = ERROR_INVALID_HANDLE;
  return event;
}

}  // namespace

extern "C" {

void Sleep(DWORD ms) {
  // Sleep has no result to fail with, so whatever the fault table answers is dropped.
  sim::bench().faults().Enter("Sleep");
  sim::bench().clock().LogSleep(ms);
  sim::bench().clock().Sleep(ms);
}

DWORD timeGetTime() { return sim::bench().clock().Now(); }

// The name is ignored: two calls with the same name make two separate events.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR) {
  if (Failing("CreateEventW", ERROR_NOT_ENOUGH_MEMORY)) return nullptr;
  return NewEvent(manualReset != FALSE, initialState != FALSE);
}

HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES, LPCWSTR, DWORD flags, DWORD) {
  if (Failing("CreateEventExW", ERROR_NOT_ENOUGH_MEMORY)) return nullptr;
  return NewEvent((flags & CREATE_EVENT_MANUAL_RESET) != 0, (flags & CREATE_EVENT_INITIAL_SET) != 0);
}

BOOL SetEvent(HANDLE event) {
  if (Failing("SetEvent", ERROR_INVALID_HANDLE)) return FALSE;
  auto object = EventOf(event);
  if (!object) return FALSE;
  object->Set();
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  if (Failing("ResetEvent", ERROR_INVALID_HANDLE)) return FALSE;
  auto object = EventOf(event);
  if (!object) return FALSE;
  object->Reset();
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD ms) {
  if (Failing("WaitForSingleObject", ERROR_INVALID_HANDLE)) return WAIT_FAILED;
  // The reference is held through the wait and the table's lock is not, so other threads can close
  // this handle or use others meanwhile.
  auto object = sim::LookupHandle(handle);
  if (!object) {
    lastError = ERROR_INVALID_HANDLE;
    return WAIT_FAILED;
  }
  return object->Wait(ms);
}

BOOL CloseHandle(HANDLE handle) {
  if (Failing("CloseHandle", ERROR_INVALID_HANDLE)) return FALSE;
  // Looked up first to keep the object alive for OnClose. ReleaseHandle then decides between
  // racing closers, so OnClose runs once per handle.
  auto object = sim::LookupHandle(handle);
  if (!object || !sim::ReleaseHandle(handle)) {
    lastError = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  object->OnClose();
  return TRUE;
}

// The creation flags are ignored: the thread starts running at once.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE routine,
                    LPVOID parameter, DWORD, LPDWORD threadId) {
  if (Failing("CreateThread", ERROR_NOT_ENOUGH_MEMORY)) return nullptr;
  if (routine == nullptr) {
    lastError = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  HANDLE handle = sim::StartThread(stackSize, routine, parameter, threadId);
  if (handle == nullptr) lastError = ERROR_NOT_ENOUGH_MEMORY;
  return handle;
}

DWORD GetCurrentThreadId() { return sim::ThreadIdOfCaller(); }

DWORD GetLastError() { return lastError; }

void SetLastError(DWORD error) { lastError = error; }

// The process heap is the C heap: blocks are malloc'd, so a block freed
// twice or never shows up in the sanitizer builds.
HANDLE GetProcessHeap() {
  static int heap;
  return &heap;
}

LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
  if (heap != GetProcessHeap()) return nullptr;
  if (sim::bench().faults().Enter("HeapAlloc")) return nullptr;
  // Zero bytes become one, since malloc(0) may return null and the caller would take that for a
  // failure.
  void* block = (flags & HEAP_ZERO_MEMORY) != 0 ? std::calloc(1, bytes == 0 ? 1 : bytes)
                                                  : std::malloc(bytes == 0 ? 1 : bytes);
  return block;
}

BOOL HeapFree(HANDLE heap, DWORD, LPVOID block) {
  if (heap != GetProcessHeap()) {
    lastError = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  // Freeing null does nothing and still reports TRUE.
  std::free(block);
  return TRUE;
}

int GetLocaleInfoW(LCID, LCTYPE type, LPWSTR data, int dataUnits) {
  if (Failing("GetLocaleInfoW", ERROR_INVALID_PARAMETER)) return 0;
  if (type != LOCALE_SDECIMAL) {
    lastError = ERROR_INVALID_PARAMETER;
    return 0;
  }
  const std::u16string value = sim::bench().DecimalSeparator();
  // The count includes the terminator. For "," it is 2: a size of 0 returns 2, a size of 1 fails
  // with ERROR_INSUFFICIENT_BUFFER, a size of 2 is filled and returns 2.
  const int needed = static_cast<int>(value.size()) + 1;
  if (dataUnits == 0) return needed;
  if (data == nullptr || dataUnits < needed) {
    lastError = ERROR_INSUFFICIENT_BUFFER;
    return 0;
  }
  for (std::size_t i = 0; i < value.size(); ++i) data[i] = value[i];
  data[value.size()] = u'\0';
  return needed;
}

}  // extern "C"
