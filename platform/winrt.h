// The core of the Windows Runtime as the radio code calls it: HRESULT codes,
// counted interfaces with QueryInterface, a small counted smart pointer,
// HSTRING calls, the Ro... activation calls, asynchronous operations with
// their completion handlers, typed event handlers with their registration
// tokens, and vector views.
//
// These are the library's own declarations, in the shapes of the runtime's
// ABI (interfaces of virtual methods returning HRESULT, results through out
// pointers). On this machine the bench answers them; the Windows build does
// not compile the radio code (see cmake/windows.cmake), so this header is
// never built there.
//
// Interface identifiers are values of this layer only: each interface names
// itself (kName) and its identifier is derived from that name. A backend on
// the real runtime would take the system's identifiers instead.
//
// Rules every implementation behind these declarations keeps, and the radio
// code relies on:
// - A counted object lives until its last Release; a handler given to an
//   object is AddRef'd by it and released when it is no longer called.
// - put_Completed takes one handler. If the operation has finished already,
//   the handler runs at once, on the calling thread, before put_Completed
//   returns; otherwise it runs once, later, on a pool thread. GetResults
//   succeeds only for a Completed operation.
// - An event's remove_... may be called from any thread, the handler's own
//   included (from inside the invocation it removes). It never waits for an
//   invocation in flight on another thread; once it returns, no invocation
//   of that handler starts.
// - No handler is ever called with a lock of the runtime held, so a handler
//   may call back into the runtime freely.
#pragma once

#if defined(_WIN32)
#error "the runtime layer is built against the bench only"
#endif

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

#include "platform/wintypes.h"

// ---------------------------------------------------------------- results

using HRESULT = std::int32_t;
using INT32 = std::int32_t;
using UINT32 = std::uint32_t;
using INT64 = std::int64_t;
using UINT64 = std::uint64_t;
using UINT16 = std::uint16_t;
using UINT8 = std::uint8_t;
using boolean = std::uint8_t;
using PCWSTR = const WCHAR*;
using IID = GUID;
using REFIID = const IID&;

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

constexpr HRESULT HResult(std::uint32_t value) { return static_cast<HRESULT>(value); }
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = HResult(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = HResult(0x80004002u);
inline constexpr HRESULT E_POINTER = HResult(0x80004003u);
inline constexpr HRESULT E_ABORT = HResult(0x80004004u);
inline constexpr HRESULT E_FAIL = HResult(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = HResult(0x8000FFFFu);
inline constexpr HRESULT E_BOUNDS = HResult(0x8000000Bu);
inline constexpr HRESULT E_ILLEGAL_METHOD_CALL = HResult(0x8000000Eu);
inline constexpr HRESULT E_ILLEGAL_DELEGATE_ASSIGNMENT = HResult(0x80000018u);
inline constexpr HRESULT E_OUTOFMEMORY = HResult(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = HResult(0x80070057u);
inline constexpr HRESULT RPC_E_CHANGED_MODE = HResult(0x80010106u);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = HResult(0x80040154u);
inline constexpr HRESULT CO_E_NOTINITIALIZED = HResult(0x800401F0u);
// An operation started on an object that has been closed.
inline constexpr HRESULT RO_E_CLOSED = HResult(0x80000013u);
// The error of an operation the peer never answered within the runtime's
// own limit.
inline constexpr HRESULT E_TIMEOUT = HResult(0x800705B4u);  // ERROR_TIMEOUT

// ---------------------------------------------------------------- identifiers

namespace qxrt {

// FNV-1a over a name, for identifiers derived from names.
constexpr std::uint64_t NameHash(const char* text, std::uint64_t hash = 0xCBF29CE484222325ull) {
  for (; *text != '\0'; ++text) {
    hash ^= static_cast<unsigned char>(*text);
    hash *= 0x100000001B3ull;
  }
  return hash;
}

constexpr IID IidFromHash(std::uint64_t a, std::uint64_t b) {
  return IID{static_cast<DWORD>(a >> 32), static_cast<WORD>(a >> 16), static_cast<WORD>(a),
             {static_cast<BYTE>(b >> 56), static_cast<BYTE>(b >> 48), static_cast<BYTE>(b >> 40),
              static_cast<BYTE>(b >> 32), static_cast<BYTE>(b >> 24), static_cast<BYTE>(b >> 16),
              static_cast<BYTE>(b >> 8), static_cast<BYTE>(b)}};
}

constexpr IID IidOfName(const char* name) {
  return IidFromHash(NameHash(name), NameHash(name, 0x84222325CBF29CE4ull));
}

// The runtime name of a type that a generic interface is instantiated on:
// an interface pointer names its interface; value types name themselves
// (specialised beside their declarations).
template <typename T>
struct TypeName;
template <typename I>
struct TypeName<I*> {
  static constexpr const char* value = I::kName;
};

// A generic interface's identifier: its own name combined with its
// arguments' names.
template <typename... Args>
constexpr IID GenericIid(const char* name) {
  std::uint64_t a = NameHash(name);
  std::uint64_t b = NameHash(name, 0x84222325CBF29CE4ull);
  ((a = NameHash(TypeName<Args>::value, a * 31u + 7u),
    b = NameHash(TypeName<Args>::value, b * 37u + 11u)),
   ...);
  return IidFromHash(a, b);
}

}  // namespace qxrt

// Declares an interface's name and identifier inside its body.
#define QXRT_INTERFACE(NAME)                                  \
  static constexpr const char* kName = NAME;                  \
  static constexpr IID kIid = ::qxrt::IidOfName(NAME)

// The identifier of an interface type (IID_PPV_ARGS-style helpers use it).
template <typename I>
constexpr const IID& IidOf() {
  return I::kIid;
}

// ---------------------------------------------------------------- counted interfaces

struct IUnknown {
  QXRT_INTERFACE("IUnknown");
  // S_OK with an AddRef'd pointer to the interface asked for; E_NOINTERFACE
  // (and null) when the object does not offer it; E_POINTER for a null out.
  virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

// Every runtime class's interfaces derive from it.
struct IInspectable : IUnknown {
  QXRT_INTERFACE("IInspectable");

 protected:
  ~IInspectable() = default;
};

namespace qxrt {

// A counted reference to an interface: AddRef on copy, Release on reset or
// destruction. The library's own small stand-in for the usual one.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Takes a reference of its own (AddRef).
  ComPtr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& other) : ComPtr(other.p_) {}
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  ComPtr(const ComPtr<U>& other) : ComPtr(static_cast<T*>(other.Get())) {}
  ~ComPtr() { Reset(); }

  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ComPtr& operator=(std::nullptr_t) {
    Reset();
    return *this;
  }

  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  // Releases the reference held and gives the slot for an out parameter.
  T** ReleaseAndGetAddressOf() {
    Reset();
    return &p_;
  }
  // The slot itself (it must be empty to be filled without a leak).
  T** GetAddressOf() { return &p_; }

  void Reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  // Takes over a reference the caller holds (no AddRef).
  void Attach(T* p) {
    Reset();
    p_ = p;
  }
  // Gives up the reference without releasing it.
  T* Detach() { return std::exchange(p_, nullptr); }

  // QueryInterface into another smart pointer.
  template <typename U>
  HRESULT As(ComPtr<U>* other) const {
    if (other == nullptr) return E_POINTER;
    if (p_ == nullptr) {
      other->Reset();
      return E_POINTER;
    }
    return p_->QueryInterface(IidOf<U>(), reinterpret_cast<void**>(other->ReleaseAndGetAddressOf()));
  }

  friend bool operator==(const ComPtr& a, const ComPtr& b) { return a.p_ == b.p_; }
  friend bool operator==(const ComPtr& a, std::nullptr_t) { return a.p_ == nullptr; }

 private:
  T* p_ = nullptr;
};

}  // namespace qxrt

// ---------------------------------------------------------------- strings

// An immutable runtime string; null is the empty string.
struct HSTRING__;
using HSTRING = HSTRING__*;

// The room a string reference lives in (the caller's, for as long as the
// reference is used).
struct HSTRING_HEADER {
  union {
    void* Reserved1;
    char Reserved2[24];
  } Reserved;
};
static_assert(sizeof(HSTRING_HEADER) == 24, "HSTRING_HEADER layout");

extern "C" {

// A new string of `length` units copied from source; null for length 0.
HRESULT WindowsCreateString(PCWSTR source, UINT32 length, HSTRING* string);
// A string that refers to the caller's units (which must end with a zero
// unit at `length` and outlive the reference), kept in header. Deleting it
// is not needed and does nothing.
HRESULT WindowsCreateStringReference(PCWSTR source, UINT32 length, HSTRING_HEADER* header,
                                     HSTRING* string);
HRESULT WindowsDeleteString(HSTRING string);
// The string's units (zero-ended) and, when length is not null, their
// count; an empty string for null.
PCWSTR WindowsGetStringRawBuffer(HSTRING string, UINT32* length);

}  // extern "C"

namespace qxrt {

// An owned HSTRING: deleted when it goes.
class HString {
 public:
  HString() = default;
  HString(const HString&) = delete;
  HString& operator=(const HString&) = delete;
  HString(HString&& other) noexcept : s_(std::exchange(other.s_, nullptr)) {}
  HString& operator=(HString&& other) noexcept {
    if (this != &other) {
      Reset();
      s_ = std::exchange(other.s_, nullptr);
    }
    return *this;
  }
  ~HString() { Reset(); }

  HSTRING Get() const { return s_; }
  HSTRING* ReleaseAndGetAddressOf() {
    Reset();
    return &s_;
  }
  void Reset() {
    if (s_) WindowsDeleteString(std::exchange(s_, nullptr));
  }
  PCWSTR Raw(UINT32* length = nullptr) const { return WindowsGetStringRawBuffer(s_, length); }

 private:
  HSTRING s_ = nullptr;
};

// A reference to a zero-ended literal, as the activation calls take it.
class HStringReference {
 public:
  template <std::size_t N>
  explicit HStringReference(const WCHAR (&text)[N]) {
    WindowsCreateStringReference(text, static_cast<UINT32>(N - 1), &header_, &s_);
  }
  HStringReference(const HStringReference&) = delete;
  HStringReference& operator=(const HStringReference&) = delete;
  HSTRING Get() const { return s_; }

 private:
  HSTRING_HEADER header_{};
  HSTRING s_ = nullptr;
};

}  // namespace qxrt

// ---------------------------------------------------------------- activation

enum RO_INIT_TYPE : std::int32_t {
  RO_INIT_SINGLETHREADED = 0,
  RO_INIT_MULTITHREADED = 1,
};

extern "C" {

// S_OK the first time on a thread, S_FALSE when the thread is initialised
// already (both count as success and want a RoUninitialize each);
// RPC_E_CHANGED_MODE for the other apartment type.
HRESULT RoInitialize(RO_INIT_TYPE initType);
void RoUninitialize();
// The activation factory or statics of a runtime class, as interface iid.
HRESULT RoGetActivationFactory(HSTRING activatableClassId, REFIID iid, void** factory);
// A new instance of a runtime class made with its default constructor.
HRESULT RoActivateInstance(HSTRING activatableClassId, IInspectable** instance);

}  // extern "C"

// ---------------------------------------------------------------- async operations

namespace ABI::Windows::Foundation {

enum class AsyncStatus : std::int32_t {
  Started = 0,
  Completed = 1,
  Canceled = 2,
  Error = 3,
};

template <typename TResult>
struct IAsyncOperation;

template <typename TResult>
struct IAsyncOperationCompletedHandler : IUnknown {
  static constexpr const char* kName = "Windows.Foundation.AsyncOperationCompletedHandler`1";
  static constexpr IID kIid = ::qxrt::GenericIid<TResult>(kName);
  // The operation ended with status; its result is read with GetResults.
  virtual HRESULT Invoke(IAsyncOperation<TResult>* asyncInfo, AsyncStatus status) = 0;

 protected:
  ~IAsyncOperationCompletedHandler() = default;
};

// An operation under way. TResult is the result's ABI type: an interface
// pointer for a runtime class (the result may be null), or a value type.
template <typename TResult>
struct IAsyncOperation : IInspectable {
  static constexpr const char* kName = "Windows.Foundation.IAsyncOperation`1";
  static constexpr IID kIid = ::qxrt::GenericIid<TResult>(kName);
  // One handler per operation: a second one gives E_ILLEGAL_DELEGATE_ASSIGNMENT.
  virtual HRESULT put_Completed(IAsyncOperationCompletedHandler<TResult>* handler) = 0;
  virtual HRESULT get_Completed(IAsyncOperationCompletedHandler<TResult>** handler) = 0;
  // The result (an interface pointer AddRef'd for the caller) of a Completed
  // operation; E_ILLEGAL_METHOD_CALL while it runs or once Canceled, the
  // operation's error code for an Error one.
  virtual HRESULT GetResults(TResult* results) = 0;

 protected:
  ~IAsyncOperation() = default;
};

template <typename TSender, typename TResult>
struct ITypedEventHandler : IUnknown {
  static constexpr const char* kName = "Windows.Foundation.TypedEventHandler`2";
  static constexpr IID kIid = ::qxrt::GenericIid<TSender, TResult>(kName);
  virtual HRESULT Invoke(TSender sender, TResult args) = 0;

 protected:
  ~ITypedEventHandler() = default;
};

namespace Collections {

// A read-only list; GetAt past the end gives E_BOUNDS.
template <typename T>
struct IVectorView : IInspectable {
  static constexpr const char* kName = "Windows.Foundation.Collections.IVectorView`1";
  static constexpr IID kIid = ::qxrt::GenericIid<T>(kName);
  virtual HRESULT GetAt(UINT32 index, T* item) = 0;
  virtual HRESULT get_Size(UINT32* size) = 0;

 protected:
  ~IVectorView() = default;
};

}  // namespace Collections

struct IClosable : IInspectable {
  QXRT_INTERFACE("Windows.Foundation.IClosable");
  virtual HRESULT Close() = 0;

 protected:
  ~IClosable() = default;
};

}  // namespace ABI::Windows::Foundation

// One registration of a handler with an event; 0 is no registration.
struct EventRegistrationToken {
  INT64 value;
};

namespace qxrt {

// ---------------------------------------------------------------- handlers

// The counting and QueryInterface of an object that implements the one
// interface I (and IUnknown). It starts with one reference, the maker's.
template <typename I>
class Counted : public I {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (iid == IidOf<I>() || iid == IidOf<IUnknown>()) {
      *object = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() override {
    const ULONG left = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  Counted() = default;
  virtual ~Counted() = default;

 private:
  std::atomic<ULONG> count_{1};
};

// A completion handler that calls a function.
template <typename TResult>
class CompletedHandler final
    : public Counted<ABI::Windows::Foundation::IAsyncOperationCompletedHandler<TResult>> {
 public:
  using Function = std::function<HRESULT(ABI::Windows::Foundation::IAsyncOperation<TResult>*,
                                         ABI::Windows::Foundation::AsyncStatus)>;
  explicit CompletedHandler(Function function) : function_(std::move(function)) {}
  HRESULT Invoke(ABI::Windows::Foundation::IAsyncOperation<TResult>* op,
                 ABI::Windows::Foundation::AsyncStatus status) override {
    return function_(op, status);
  }

 private:
  Function function_;
};

// A typed event handler that calls a function.
template <typename TSender, typename TArgs>
class TypedHandler final : public Counted<ABI::Windows::Foundation::ITypedEventHandler<TSender, TArgs>> {
 public:
  using Function = std::function<HRESULT(TSender, TArgs)>;
  explicit TypedHandler(Function function) : function_(std::move(function)) {}
  HRESULT Invoke(TSender sender, TArgs args) override { return function_(sender, args); }

 private:
  Function function_;
};

// The handlers as counted references (the only one).
template <typename TResult, typename F>
ComPtr<ABI::Windows::Foundation::IAsyncOperationCompletedHandler<TResult>> MakeCompletedHandler(
    F function) {
  ComPtr<ABI::Windows::Foundation::IAsyncOperationCompletedHandler<TResult>> handler;
  handler.Attach(new CompletedHandler<TResult>(typename CompletedHandler<TResult>::Function(
      std::move(function))));
  return handler;
}

template <typename TSender, typename TArgs, typename F>
ComPtr<ABI::Windows::Foundation::ITypedEventHandler<TSender, TArgs>> MakeTypedHandler(F function) {
  ComPtr<ABI::Windows::Foundation::ITypedEventHandler<TSender, TArgs>> handler;
  handler.Attach(
      new TypedHandler<TSender, TArgs>(typename TypedHandler<TSender, TArgs>::Function(std::move(function))));
  return handler;
}

}  // namespace qxrt
