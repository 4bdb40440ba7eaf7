// The computer's radios behind the classic radio calls, the system's
// pairing store behind BluetoothRemoveDevice and the SetupAPI walk, and the
// knobs and records of the radio bench.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/bluetooth.h"
#include "platform/kernel.h"
#include "sim/kernel_objects.h"
#include "sim/radio/internal.h"

namespace sim::radio {
namespace {

// Kept outside the World, so a reset does not zero it: a handle still open across a reset goes on
// counting until it is closed.
std::atomic<std::size_t> openRadioHandles{0};

// A radio's handle: it names the radio by its place in the list of the
// bench's generation it was made in.
class RadioHandle : public KernelObject {
 public:
  RadioHandle(std::uint64_t generation, std::size_t index) : generation(generation), index(index) {
    openRadioHandles.fetch_add(1);
  }
  void OnClose() override { openRadioHandles.fetch_sub(1); }
  const std::uint64_t generation;
  const std::size_t index;
};

// The place of one radio search. Its address serves as the find handle, and next is the index of
// the radio that the following BluetoothFindNextRadio hands out.
struct Search {
  std::uint64_t generation = 0;
  std::size_t next = 0;
};

std::string Hex12(const air::Address& address) {
  std::string text = address.Text();
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

void ResetWorld() {
  World& world = TheWorld();
  {
    std::lock_guard<std::mutex> lock(world.mutex);
    world.radios.clear();
    world.on = true;
    // The set holds untyped pointers, so each is cast back before it is deleted. A find handle
    // from before the reset is then no longer in the set and is refused as invalid.
    for (void* search : world.searches) delete static_cast<Search*>(search);
    world.searches.clear();
    world.store.clear();
    world.storeLog.clear();
    world.extraInterfaces.clear();
    world.outcomes.clear();
    world.profiles.clear();
    world.operationLimitMs = 30000;
    world.concurrentEvents = false;
    world.cacheModes.clear();
    world.cccdWrites.clear();
    // Cuts off the radio handles made so far. One made in generation 4 with index 0 must not name
    // the first radio added in generation 5; BluetoothGetRadioInfo compares the two numbers.
    ++world.generation;
  }
  // Called after world.mutex is released: functions such as TakeOutcome and ConcurrentEvents lock
  // it themselves, and a call to them from under it would deadlock.
  ResetRuntime();
}

HANDLE NewRadioHandle(std::uint64_t generation, std::size_t index) {
  return RegisterHandle(std::make_shared<RadioHandle>(generation, index));
}

}  // namespace

// The first call builds the world and registers the reset hook, once even if several threads
// arrive together. Until then there is no hook, and nothing to clear either.
World& TheWorld() {
  static World* world = [] {
    auto* created = new World();  // outlives every thread that may call in
    bench().AddResetHook(ResetWorld);
    return created;
  }();
  return *world;
}

// The first byte ends up highest: 01 23 45 67 89 AB becomes 0x0123456789AB.
std::uint64_t ToU64(const air::Address& address) {
  std::uint64_t value = 0;
  for (std::uint8_t byte : address.bytes) value = (value << 8) | byte;
  return value;
}

// The reverse of ToU64: the lowest byte goes into bytes[5], then the value moves down by eight
// bits. Bits above the lowest 48 are dropped, and only the bytes are set; anything else in the
// address keeps its default.
air::Address FromU64(std::uint64_t value) {
  air::Address address;
  for (int i = 5; i >= 0; --i) {
    address.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
  return address;
}

bool SameDevice(const air::Address& a, const air::Address& b) { return a.bytes == b.bytes; }

// The caller holds world.mutex. A device already stored keeps its place, name and stored address
// and only gets the new level, but the log gains a line either way.
void StoreLocked(World& world, const air::Address& address, ProtectionLevel level, const char* verb) {
  auto it = std::find_if(world.store.begin(), world.store.end(),
                         [&](const Pairing& p) { return SameDevice(p.address, address); });
  if (it == world.store.end()) {
    world.store.push_back(Pairing{address, level, {}});
  } else {
    it->level = level;
  }
  world.storeLog.push_back(std::string(verb) + " " + address.Text() + " level " +
                           std::to_string(static_cast<int>(level)));
  // The central may not exist; then only the store and its log change.
  if (world.central) world.central->AddBond(address);
}

// The caller holds world.mutex. False means no stored device has these 48 bits, and then the log
// and the central's bonds are untouched.
bool UnstoreLocked(World& world, const air::Address& address, const char* verb) {
  auto it = std::find_if(world.store.begin(), world.store.end(),
                         [&](const Pairing& p) { return SameDevice(p.address, address); });
  if (it == world.store.end()) return false;
  // The caller may know only the 48 bits; the central's bond is with the
  // address the device paired as, type and all.
  const air::Address stored = it->address;
  // This ends the life of the entry that the iterator points to, so the log line and the bond
  // below use the copy.
  world.store.erase(it);
  world.storeLog.push_back(std::string(verb) + " " + stored.Text());
  if (world.central) world.central->ForgetBond(stored);
  return true;
}

// Uses up one turn of the switch. Set with times 2, it answers two calls, going from 2 to 1 and
// then to 0, where it is erased; the third call gets nullopt. A negative count is not touched, so
// it lasts until it is cleared or replaced.
std::optional<Outcome> TakeOutcome(const std::string& key) {
  World& world = TheWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  auto it = world.outcomes.find(key);
  if (it == world.outcomes.end()) return std::nullopt;
  Outcome outcome = it->second.outcome;
  if (it->second.remaining > 0 && --it->second.remaining == 0) world.outcomes.erase(it);
  return outcome;
}

bool ConcurrentEvents() {
  World& world = TheWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  return world.concurrentEvents;
}

std::uint32_t OperationLimit() {
  World& world = TheWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  return world.operationLimitMs;
}

// ---------------------------------------------------------------- public knobs

std::size_t AddRadio(RadioConfig config) {
  World& world = TheWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  world.radios.push_back(Radio{std::move(config)});
  // Radio handles and searches keep such an index, so within one generation radios may only be
  // added at the end; moving or removing one would make open handles name another radio.
  return world.radios.size() - 1;
}

std::size_t RadioCount() {
  World& world = TheWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  return world.radios.size();
}

std::optional<air::Address> AdapterAddress() {
  World& world = TheWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  if (world.radios.empty()) return std::nullopt;
  return world.radios.front().config.address;
}

bool RadioOn() {
  World& world = TheWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  return world.on;
}

// Needs no world lock, since the counter is atomic.
std::size_t OpenRadioHandles() { return openRadioHandles.load(); }

std::size_t OpenRadioSearches() {
  World& world = TheWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  return world.searches.size();
}

// Unlike StoreLocked, this replaces the whole entry, name included, and puts it last, so a device
// added again also moves to the end of Pairings and of the stored part of Interfaces.
void AddPairing(Pairing pairing) {
  World& world = TheWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  // Copied because pairing is moved into the store below, while the bond after it still needs the
  // address.
  const air::Address address = pairing.address;
  auto it = std::find_if(world.store.begin(), world.store.end(),
                         [&](const Pairing& p) { return SameDevice(p.address, address); });
  if (it != world.store.end()) world.store.erase(it);
  world.storeLog.push_back("added " + address.Text() + " level " +
                           std::to_string(static_cast<int>(pairing.level)));
  world.store.push_back(std::move(pairing));
  if (world.central) world.central->AddBond(address);
}

bool IsPaired(const air::Address& address) { return FindPairing(address).has_value(); }

// Returns a copy, which stays valid when the store changes after the lock is released.
std::optional<Pairing> FindPairing(const air::Address& address) {
  World& world = TheWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  for (const auto& p : world.store) {
    if (SameDevice(p.address, address)) return p;
  }
  return std::nullopt;
}

std::vector<Pairing> Pairings() {
  World& world = TheWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  return world.store;
}

std::vector<std::string> PairingLog() {
  World& world = TheWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  return world.storeLog;
}

// Built from the address alone, without a look at the store, so it also gives a path for a device
// that is not paired. It takes no lock, which lets Interfaces call it while holding world.mutex.
std::u16string InterfacePathOf(const air::Address& address) {
  const std::string hex = Hex12(address);
  const std::string path =
      "\\\\?\\bthle#dev_" + hex + "#7&1a2b3c&0&" + hex + "#{781aee18-7733-4ce4-add0-91f41c67b592}";
  // Widening char by char is enough here because the path is plain ASCII.
  return std::u16string(path.begin(), path.end());
}

// Put together anew on each call, so a pairing stored or removed in between shows in the next
// list. Stored devices are listed with detailFails false; only added interfaces can have it set.
std::vector<KnownInterface> Interfaces() {
  World& world = TheWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  std::vector<KnownInterface> list;
  for (const auto& p : world.store) list.push_back({InterfacePathOf(p.address), false});
  list.insert(list.end(), world.extraInterfaces.begin(), world.extraInterfaces.end());
  return list;
}

void AddInterface(std::u16string path, bool detailFails) {
  World& world = TheWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  world.extraInterfaces.push_back({std::move(path), detailFails});
}

void SetOutcome(const std::string& startKey, Outcome outcome, int times) {
  World& world = TheWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  // Zero must not be stored: TakeOutcome counts down only positive numbers, so a stored zero would
  // act like a negative one and last until cleared.
  if (times == 0) {
    world.outcomes.erase(startKey);
    return;
  }
  // Replaces an earlier switch under the same key together with what was left of its count.
  world.outcomes[startKey] = OutcomeSwitch{outcome, times};
}

void ClearOutcome(const std::string& startKey) { SetOutcome(startKey, {}, 0); }

void SetPairingProfile(const air::Address& instrument, PairingProfile profile) {
  World& world = TheWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  world.profiles[instrument] = profile;
}

void SetOperationLimit(std::uint32_t ms) {
  World& world = TheWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  world.operationLimitMs = ms;
}

void SetConcurrentEvents(bool concurrent) {
  World& world = TheWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  world.concurrentEvents = concurrent;
}

std::vector<std::pair<std::string, ABI::Windows::Devices::Bluetooth::BluetoothCacheMode>> CacheModes() {
  World& world = TheWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  return world.cacheModes;
}

std::vector<std::pair<std::uint16_t, std::int32_t>> CccdWrites() {
  World& world = TheWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  return world.cccdWrites;
}

std::size_t PoolThreadsStarted() { return ThePool().Started(); }
std::size_t PoolBusy() { return ThePool().Busy(); }
std::size_t PoolPeak() { return ThePool().Peak(); }
bool WaitPoolIdle(std::uint32_t timeoutMs) { return ThePool().WaitIdle(timeoutMs); }

}  // namespace sim::radio

using namespace sim::radio;

namespace {

// Sets the last error and also returns it, so that the calls that return a DWORD can refuse in one
// statement; those that return a handle or a BOOL ignore the result.
DWORD Refuse(DWORD error) {
  SetLastError(error);
  return error;
}

// The error a fault switch asks for, with code 0 turned into ERROR_GEN_FAILURE so that a failure
// is not reported as success. The callers ask first but act on it only after their argument
// checks, so a bad argument gives its own error even with a switch set.
std::optional<DWORD> Injected(const char* call) {
  if (auto error = sim::bench().faults().Enter(call)) return *error != 0 ? *error : ERROR_GEN_FAILURE;
  return std::nullopt;
}

}  // namespace

extern "C" {

// On success the caller has two things to close: the search, with BluetoothFindRadioClose, and the
// radio handle itself. On failure neither is made.
HBLUETOOTH_RADIO_FIND BluetoothFindFirstRadio(const BLUETOOTH_FIND_RADIO_PARAMS* params, HANDLE* radio) {
  const auto injected = Injected("BluetoothFindFirstRadio");
  if (params == nullptr || radio == nullptr || params->dwSize != sizeof(BLUETOOTH_FIND_RADIO_PARAMS)) {
    Refuse(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (injected) {
    Refuse(*injected);
    return nullptr;
  }
  World& world = TheWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  if (world.radios.empty()) {
    Refuse(ERROR_NO_MORE_ITEMS);
    return nullptr;
  }
  // Starts at 1 because this call hands out radio 0 itself.
  auto* search = new Search{world.generation, 1};
  world.searches.insert(search);
  *radio = NewRadioHandle(world.generation, 0);
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<HBLUETOOTH_RADIO_FIND>(search);
}

BOOL BluetoothFindNextRadio(HBLUETOOTH_RADIO_FIND find, HANDLE* radio) {
  const auto injected = Injected("BluetoothFindNextRadio");
  World& world = TheWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  // The pointer is looked up before it is read, so a closed or foreign find handle is refused
  // without being dereferenced.
  auto it = world.searches.find(find);
  if (it == world.searches.end() || radio == nullptr) {
    Refuse(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Returns before next moves on, so a repeated call after an injected failure gives the same
  // radio and skips none.
  if (injected) {
    Refuse(*injected);
    return FALSE;
  }
  auto* search = static_cast<Search*>(*it);
  // Compared with the list as it is now, so a radio added during the search is still found. With
  // two radios, the first call gives 0, this one gives 1 and sets next to 2, and the call after
  // that ends with ERROR_NO_MORE_ITEMS. The search stays open until it is closed.
  if (search->generation != world.generation || search->next >= world.radios.size()) {
    Refuse(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  *radio = NewRadioHandle(world.generation, search->next++);
  return TRUE;
}

// Frees only the search; the radio handles it gave out stay open. What Enter returns is not used,
// so a switch under this key does not make the close fail.
BOOL BluetoothFindRadioClose(HBLUETOOTH_RADIO_FIND find) {
  sim::bench().faults().Enter("BluetoothFindRadioClose");
  World& world = TheWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  auto it = world.searches.find(find);
  if (it == world.searches.end()) {
    Refuse(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete static_cast<Search*>(*it);
  world.searches.erase(it);
  return TRUE;
}

// The structure is written only once every check has passed, so a refused call leaves it as it
// was.
DWORD BluetoothGetRadioInfo(HANDLE radio, BLUETOOTH_RADIO_INFO* info) {
  const auto injected = Injected("BluetoothGetRadioInfo");
  const auto handle = sim::LookupHandleAs<RadioHandle>(radio);
  if (!handle) return Refuse(ERROR_INVALID_HANDLE);
  if (info == nullptr || info->dwSize != sizeof(BLUETOOTH_RADIO_INFO)) return Refuse(ERROR_INVALID_PARAMETER);
  if (injected) return Refuse(*injected);
  World& world = TheWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  // The handle itself is still valid here, but its radio went with a reset, hence a different
  // error from the one for a bad handle.
  if (handle->generation != world.generation || handle->index >= world.radios.size()) {
    return Refuse(ERROR_DEVICE_NOT_CONNECTED);
  }
  const RadioConfig& config = world.radios[handle->index].config;
  if (config.infoFails) return Refuse(ERROR_GEN_FAILURE);
  // Saved because the memset below clears the whole structure, this field included.
  const DWORD size = info->dwSize;
  std::memset(info, 0, sizeof(*info));
  info->dwSize = size;
  for (std::size_t i = 0; i < 6; ++i) info->address.rgBytes[i] = config.address.bytes[5 - i];
  // Leaves at least one unit of szName at the zero the memset put there, so a name that is too
  // long is cut but still terminated.
  const std::size_t units = std::min(config.name.size(), BLUETOOTH_MAX_NAME_SIZE - 1);
  std::copy_n(config.name.begin(), units, info->szName);
  SetLastError(ERROR_SUCCESS);
  return ERROR_SUCCESS;
}

DWORD BluetoothRemoveDevice(const BLUETOOTH_ADDRESS* address) {
  const auto injected = Injected("BluetoothRemoveDevice");
  if (address == nullptr) return Refuse(ERROR_INVALID_PARAMETER);
  if (injected) return Refuse(*injected);
  sim::air::Address target;
  // Turns the order round, as rgBytes has the least significant byte first: rgBytes[0] goes into
  // bytes[5]. Only the 48 bits are known here, which is enough because UnstoreLocked matches by
  // them and drops the bond under the stored address.
  for (std::size_t i = 0; i < 6; ++i) target.bytes[5 - i] = address->rgBytes[i];
  World& world = TheWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  if (!UnstoreLocked(world, target, "removed")) return Refuse(ERROR_NOT_FOUND);
  SetLastError(ERROR_SUCCESS);
  return ERROR_SUCCESS;
}

}  // extern "C"
