// The machinery of the bench's runtime objects: counted objects with their
// named QueryInterface steps, events with registration tokens, asynchronous
// operations with their outcomes and limits, and the scope a device shares
// with its services and characteristics (closing the device ends their
// operations and events). Nothing outside sim/radio includes it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/winrt_bluetooth.h"
#include "sim/radio/internal.h"

namespace sim::radio {

using qxrt::ComPtr;
using ABI::Windows::Foundation::AsyncStatus;

std::atomic<std::size_t>& LiveObjectCount();
std::atomic<std::size_t>& LiveRegistrationCount();

// The bench's switch for a call: S_OK, or the HRESULT it must fail with.
HRESULT Enter(const std::string& key);

// The part of an interface name after its namespace.
std::string ShortName(const char* name);

template <typename T, typename... Args>
ComPtr<T> Make(Args&&... args) {
  ComPtr<T> p;
  p.Attach(new T(std::forward<Args>(args)...));
  return p;
}

// A counted object implementing Primary and Others. QueryInterface for
// IUnknown, IInspectable or Primary always works; a step to one of Others
// enters "<Class>.QI.<Interface>" first.
template <typename Primary, typename... Others>
class Object : public Primary, public Others... {
 public:
  explicit Object(std::string className) : class_(std::move(className)) { LiveObjectCount().fetch_add(1); }
  virtual ~Object() { LiveObjectCount().fetch_sub(1); }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid == IidOf<IUnknown>() || iid == IidOf<IInspectable>() || iid == IidOf<Primary>()) {
      *object = static_cast<Primary*>(this);
      AddRef();
      return S_OK;
    }
    HRESULT hr = E_NOINTERFACE;
    ((hr == E_NOINTERFACE && iid == IidOf<Others>() ? (hr = Step<Others>(object)) : hr), ...);
    return hr;
  }
  ULONG AddRef() override { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() override {
    const ULONG left = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }
  // A reference for one who knows the object only by a pointer it keeps
  // without counting: false once the count has reached zero.
  bool TryAddRef() {
    ULONG count = count_.load();
    while (count != 0) {
      if (count_.compare_exchange_weak(count, count + 1)) return true;
    }
    return false;
  }

  const std::string& ClassName() const { return class_; }
  // The switch of one of its methods.
  HRESULT Call(const char* method) const { return Enter(class_ + "." + method); }
  // A property getter: its switch, then the value into the caller's slot.
  template <typename T, typename V>
  HRESULT Give(const char* method, T* slot, V&& value) const {
    if (HRESULT hr = Call(method); FAILED(hr)) return hr;
    if (slot == nullptr) return E_POINTER;
    *slot = std::forward<V>(value);
    return S_OK;
  }

 private:
  template <typename I>
  HRESULT Step(void** object) {
    if (HRESULT hr = Enter(class_ + ".QI." + ShortName(I::kName)); FAILED(hr)) return hr;
    *object = static_cast<I*>(this);
    AddRef();
    return S_OK;
  }

  const std::string class_;
  std::atomic<ULONG> count_{1};
};

// ---------------------------------------------------------------- events

INT64 NextToken();

// The registrations of one event. Delivery takes a snapshot and checks each
// registration as it comes to it, without a lock held during the call: a
// registration removed before its check is not called.
template <typename H>
class Event {
 public:
  struct Entry {
    INT64 token = 0;
    std::mutex mutex;
    ComPtr<H> handler;  // null once removed
  };
  using Snapshot = std::vector<std::shared_ptr<Entry>>;

  ~Event() { Clear(); }

  HRESULT Add(H* handler, EventRegistrationToken* token) {
    if (handler == nullptr || token == nullptr) return E_INVALIDARG;
    auto entry = std::make_shared<Entry>();
    entry->token = NextToken();
    entry->handler = handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      entries_.push_back(entry);
    }
    LiveRegistrationCount().fetch_add(1);
    token->value = entry->token;
    return S_OK;
  }

  // Never waits for a call under way; an unknown token is no error.
  HRESULT Remove(EventRegistrationToken token) {
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if ((*it)->token == token.value) {
          entry = *it;
          entries_.erase(it);
          break;
        }
      }
    }
    if (entry) Drop(*entry);
    return S_OK;
  }

  void Clear() {
    Snapshot gone;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      gone.swap(entries_);
    }
    for (auto& entry : gone) Drop(*entry);
  }

  Snapshot Take() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

  template <typename... Args>
  static void Deliver(const Snapshot& entries, Args... args) {
    for (const auto& entry : entries) {
      ComPtr<H> handler;
      {
        std::lock_guard<std::mutex> lock(entry->mutex);
        handler = entry->handler;
      }
      if (!handler) continue;
      try {
        handler->Invoke(args...);
      } catch (...) {
      }
    }
  }

 private:
  static void Drop(Entry& entry) {
    ComPtr<H> released;  // released outside the entry's lock
    {
      std::lock_guard<std::mutex> lock(entry.mutex);
      released = std::move(entry.handler);
    }
    if (released) LiveRegistrationCount().fetch_sub(1);
  }

  mutable std::mutex mutex_;
  Snapshot entries_;
};

// ---------------------------------------------------------------- scopes

// What a device shares with the objects reached from it: closing it ends
// their operations under way (Canceled) and stops their events.
class Scope {
 public:
  bool Closed() const;
  // Keeps an operation until it ends; false when the scope is closed.
  bool Track(const void* op, std::function<void()> cancel);
  void Forget(const void* op);
  void Close();

 private:
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::map<const void*, std::function<void()>> pending_;
};

// A new scope, known to CloseAllScopes.
std::shared_ptr<Scope> NewScope();
// Closes every scope alive (a bench reset).
void CloseAllScopes();

// ---------------------------------------------------------------- operations

template <typename T>
struct Result {
  using Stored = T;
  static void Out(const Stored& stored, T* out) { *out = stored; }
};
template <typename I>
struct Result<I*> {
  using Stored = ComPtr<I>;
  static void Out(const Stored& stored, I** out) {
    *out = stored.Get();
    if (*out) (*out)->AddRef();
  }
};

template <typename T>
class AsyncOp;

// A pointer to an operation that does not keep it (limits and timers).
template <typename T>
struct WeakOp {
  std::mutex mutex;
  AsyncOp<T>* op = nullptr;
  ComPtr<AsyncOp<T>> Lock() {
    std::lock_guard<std::mutex> lock(mutex);
    ComPtr<AsyncOp<T>> strong;
    if (op != nullptr && op->TryAddRef()) strong.Attach(op);
    return strong;
  }
};

template <typename T>
class AsyncOp final : public Object<ABI::Windows::Foundation::IAsyncOperation<T>> {
  using Base = Object<ABI::Windows::Foundation::IAsyncOperation<T>>;
  using Handler = ABI::Windows::Foundation::IAsyncOperationCompletedHandler<T>;
  using Stored = typename Result<T>::Stored;

 public:
  explicit AsyncOp(std::string key) : Base("AsyncOperation"), key_(std::move(key)) {
    weak_ = std::make_shared<WeakOp<T>>();
    weak_->op = this;
  }
  ~AsyncOp() override {
    std::lock_guard<std::mutex> lock(weak_->mutex);
    weak_->op = nullptr;
  }

  HRESULT put_Completed(Handler* handler) override {
    if (HRESULT hr = Enter(key_ + ".put_Completed"); FAILED(hr)) return hr;
    if (handler == nullptr) return E_INVALIDARG;
    AsyncStatus status;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (handlerSet_) return E_ILLEGAL_DELEGATE_ASSIGNMENT;
      handlerSet_ = true;
      if (status_ == AsyncStatus::Started) {
        handler_ = handler;
        return S_OK;
      }
      status = status_;
    }
    // Finished already: the handler runs now, on the caller's thread.
    ComPtr<Handler> keep(handler);
    ComPtr<AsyncOp> self(this);
    try {
      keep->Invoke(this, status);
    } catch (...) {
    }
    return S_OK;
  }

  HRESULT get_Completed(Handler** handler) override {
    if (handler == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    *handler = handler_.Get();
    if (*handler) (*handler)->AddRef();
    return S_OK;
  }

  HRESULT GetResults(T* results) override {
    if (HRESULT hr = Enter(key_ + ".GetResults"); FAILED(hr)) return hr;
    if (results == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    switch (status_) {
      case AsyncStatus::Completed:
        Result<T>::Out(result_, results);
        return S_OK;
      case AsyncStatus::Error:
        return error_;
      default:
        return E_ILLEGAL_METHOD_CALL;
    }
  }

  const std::string& Key() const { return key_; }
  const Outcome& Override() const { return outcome_; }
  void SetOverride(const Outcome& outcome) { outcome_ = outcome; }
  void SetScope(std::shared_ptr<Scope> scope) { scope_ = std::move(scope); }
  std::shared_ptr<WeakOp<T>> Weak() const { return weak_; }

  // The operation's own end: Completed with its result, later when a delay
  // is set.
  void Complete(Stored value) {
    if (outcome_.delayMs > 0) {
      auto weak = weak_;
      auto held = std::make_shared<Stored>(std::move(value));
      TheTimers().After(outcome_.delayMs, [weak, held] {
        if (auto op = weak->Lock()) op->Finish(AsyncStatus::Completed, std::move(*held));
      });
      return;
    }
    Finish(AsyncStatus::Completed, std::move(value));
  }

  // Ends the operation; the first end counts. A handler given already runs
  // on the pool.
  bool Finish(AsyncStatus status, Stored value = Stored{}, HRESULT error = E_FAIL) {
    ComPtr<Handler> handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (status_ != AsyncStatus::Started) return false;
      status_ = status;
      if (status == AsyncStatus::Completed) result_ = std::move(value);
      error_ = error;
      handler = std::move(handler_);
    }
    done_.notify_all();
    if (handler) {
      ComPtr<AsyncOp> self(this);
      ThePool().Post([self, handler, status] {
        try {
          handler->Invoke(self.Get(), status);
        } catch (...) {
        }
      });
    }
    if (scope_) scope_->Forget(this);
    return true;
  }

  bool Finished() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_ != AsyncStatus::Started;
  }

  // Waits until it has ended or ms bench milliseconds passed.
  void WaitFinished(std::uint32_t ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    bench().clock().WaitFor(done_, lock, ms, [this] { return status_ != AsyncStatus::Started; });
  }

 private:
  const std::string key_;
  mutable std::mutex mutex_;
  std::condition_variable done_;
  AsyncStatus status_ = AsyncStatus::Started;
  Stored result_{};
  HRESULT error_ = E_FAIL;
  ComPtr<Handler> handler_;
  bool handlerSet_ = false;
  Outcome outcome_;
  std::shared_ptr<Scope> scope_;
  std::shared_ptr<WeakOp<T>> weak_;
};

// Starts an operation of the call `key`: the call's switch, the outcome set
// for it, the scope's tracking, the runtime's limit (limited: it waits on a
// peer) and the early end. work, on the pool, does the operation's own work
// and ends it with Complete (or Finish).
template <typename T>
HRESULT StartOperation(const std::string& key, const std::shared_ptr<Scope>& scope, bool limited,
                       ABI::Windows::Foundation::IAsyncOperation<T>** result,
                       std::function<void(const ComPtr<AsyncOp<T>>&)> work,
                       const std::shared_ptr<EventQueue>& inOrder = nullptr) {
  if (HRESULT hr = Enter(key); FAILED(hr)) return hr;
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  if (scope && scope->Closed()) return RO_E_CLOSED;
  auto op = Make<AsyncOp<T>>(key);
  const auto outcome = TakeOutcome(key);
  if (outcome) op->SetOverride(*outcome);
  if (scope) {
    op->SetScope(scope);
    auto weak = op->Weak();
    if (!scope->Track(op.Get(), [weak] {
          if (auto pending = weak->Lock()) pending->Finish(AsyncStatus::Canceled, {}, E_ABORT);
        })) {
      return RO_E_CLOSED;
    }
  }
  const std::uint32_t limit = OperationLimit();
  if (outcome && outcome->never) {
    // Held back until its device is closed.
  } else if (outcome && outcome->status != AsyncStatus::Completed) {
    auto weak = op->Weak();
    const AsyncStatus status = outcome->status;
    auto end = [weak, status] {
      if (auto pending = weak->Lock()) pending->Finish(status, {}, E_FAIL);
    };
    if (outcome->delayMs > 0) {
      TheTimers().After(outcome->delayMs, end);
    } else {
      ThePool().Post(end);
    }
  } else {
    // The work starts on the pool, so no operation has ended before its
    // start call returns unless the early knob says so.
    // Operations that must reach the peer in the order they were started
    // begin their work one at a time through their queue.
    if (inOrder) {
      inOrder->Post([op, work] { work(op); });
    } else {
      ThePool().Post([op, work] { work(op); });
    }
    if (limited) {
      auto weak = op->Weak();
      TheTimers().After(limit + (outcome ? outcome->delayMs : 0), [weak] {
        if (auto pending = weak->Lock()) pending->Finish(AsyncStatus::Error, {}, E_TIMEOUT);
      });
    }
  }
  if (outcome && outcome->early) op->WaitFinished(limit + outcome->delayMs);
  *result = op.Detach();
  return S_OK;
}

// A read-only list of runtime objects.
template <typename I>
class VectorView final : public Object<ABI::Windows::Foundation::Collections::IVectorView<I*>> {
  using Base = Object<ABI::Windows::Foundation::Collections::IVectorView<I*>>;

 public:
  VectorView(std::string element, std::vector<ComPtr<I>> items)
      : Base("Vector<" + element + ">"), items_(std::move(items)) {}
  HRESULT GetAt(UINT32 index, I** item) override {
    if (HRESULT hr = this->Call("GetAt"); FAILED(hr)) return hr;
    if (item == nullptr) return E_POINTER;
    *item = nullptr;
    if (index >= items_.size()) return E_BOUNDS;
    *item = items_[index].Get();
    if (*item) (*item)->AddRef();
    return S_OK;
  }
  HRESULT get_Size(UINT32* size) override {
    if (HRESULT hr = this->Call("get_Size"); FAILED(hr)) return hr;
    if (size == nullptr) return E_POINTER;
    *size = static_cast<UINT32>(items_.size());
    return S_OK;
  }

 private:
  const std::vector<ComPtr<I>> items_;
};

}  // namespace sim::radio
