// Runtime strings and the apartment calls of the bench's runtime.
#include <atomic>
#include <cstring>
#include <new>

#include "platform/winrt.h"
#include "sim/bench.h"
#include "sim/radio/radio_bench.h"

struct HSTRING__ {
  std::uint32_t kind;  // kOwned or kReference
  std::uint32_t length;
  const char16_t* units;
};

namespace {

constexpr std::uint32_t kOwned = 0x4F574E44u;
constexpr std::uint32_t kReference = 0x52454621u;
constexpr char16_t kEmpty[1] = {u'\0'};

std::atomic<std::size_t> liveStrings{0};
std::atomic<std::size_t> initializedThreads{0};

struct Apartment {
  int count = 0;
  RO_INIT_TYPE type = RO_INIT_MULTITHREADED;
  ~Apartment() {
    if (count > 0) initializedThreads.fetch_sub(1);
  }
};
thread_local Apartment apartment;

HRESULT Injected(const char* call) {
  if (auto error = sim::bench().faults().Enter(call)) return *error != 0 ? static_cast<HRESULT>(*error) : E_FAIL;
  return S_OK;
}

}  // namespace

namespace sim::radio {
std::size_t LiveStrings() { return liveStrings.load(); }
std::size_t InitializedThreads() { return initializedThreads.load(); }
}  // namespace sim::radio

extern "C" {

HRESULT WindowsCreateString(PCWSTR source, UINT32 length, HSTRING* string) {
  if (string == nullptr) return E_INVALIDARG;
  *string = nullptr;
  if (HRESULT hr = Injected("WindowsCreateString"); FAILED(hr)) return hr;
  if (length == 0) return S_OK;
  if (source == nullptr) return E_POINTER;
  void* block = ::operator new(sizeof(HSTRING__) + (static_cast<std::size_t>(length) + 1) * sizeof(char16_t),
                               std::nothrow);
  if (block == nullptr) return E_OUTOFMEMORY;
  auto* units = reinterpret_cast<char16_t*>(static_cast<char*>(block) + sizeof(HSTRING__));
  std::memcpy(units, source, length * sizeof(char16_t));
  units[length] = u'\0';
  *string = new (block) HSTRING__{kOwned, length, units};
  liveStrings.fetch_add(1);
  return S_OK;
}

HRESULT WindowsCreateStringReference(PCWSTR source, UINT32 length, HSTRING_HEADER* header, HSTRING* string) {
  if (string == nullptr || header == nullptr) return E_INVALIDARG;
  *string = nullptr;
  if (length == 0) return S_OK;
  if (source == nullptr || source[length] != u'\0') return E_INVALIDARG;
  static_assert(sizeof(HSTRING__) <= sizeof(HSTRING_HEADER));
  *string = new (header) HSTRING__{kReference, length, source};
  return S_OK;
}

HRESULT WindowsDeleteString(HSTRING string) {
  if (string == nullptr || string->kind == kReference) return S_OK;
  if (string->kind != kOwned) return E_INVALIDARG;
  string->kind = 0;
  string->~HSTRING__();
  ::operator delete(static_cast<void*>(string));
  liveStrings.fetch_sub(1);
  return S_OK;
}

PCWSTR WindowsGetStringRawBuffer(HSTRING string, UINT32* length) {
  if (string == nullptr) {
    if (length != nullptr) *length = 0;
    return kEmpty;
  }
  if (length != nullptr) *length = string->length;
  return string->units;
}

HRESULT RoInitialize(RO_INIT_TYPE initType) {
  if (HRESULT hr = Injected("RoInitialize"); FAILED(hr)) return hr;
  if (apartment.count > 0) {
    if (apartment.type != initType) return RPC_E_CHANGED_MODE;
    ++apartment.count;
    return S_FALSE;
  }
  apartment.type = initType;
  apartment.count = 1;
  initializedThreads.fetch_add(1);
  return S_OK;
}

void RoUninitialize() {
  sim::bench().faults().Enter("RoUninitialize");
  if (apartment.count == 0) return;
  if (--apartment.count == 0) initializedThreads.fetch_sub(1);
}

}  // extern "C"
