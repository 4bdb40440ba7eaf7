// The radio layer on the bench: the classic radio calls, the pairing store
// with its SetupAPI walk, and the runtime's Bluetooth LE objects with the
// rules the radio code relies on (how completions and events run, removal
// from inside a handler, closing a device, named fault points).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/bluetooth.h"
#include "platform/kernel.h"
#include "platform/setupapi.h"
#include "platform/winrt_bluetooth.h"
#include "sim/air/air.h"
#include "sim/bench.h"
#include "sim/radio/radio_bench.h"

namespace {

using namespace std::chrono_literals;
using qxrt::ComPtr;
namespace air = sim::air;
namespace radio = sim::radio;
namespace foundation = ABI::Windows::Foundation;
namespace bt = ABI::Windows::Devices::Bluetooth;
namespace adv = ABI::Windows::Devices::Bluetooth::Advertisement;
namespace gatt = ABI::Windows::Devices::Bluetooth::GenericAttributeProfile;
namespace enumeration = ABI::Windows::Devices::Enumeration;
namespace streams = ABI::Windows::Storage::Streams;
using foundation::AsyncStatus;

// The text must be a valid address, since the parse result is dereferenced without a check. The
// callers here pass literals.
air::Address Addr(const char* text) { return *air::Address::Parse(text); }
// These four addresses are told apart by role: the local radio, an instrument that needs
// encryption, one that needs nothing, and a device known only to the pairing store.
const air::Address kRadio = Addr("665544332211");
const air::Address kSecure = Addr("0123456789AB");
const air::Address kPlain = Addr("00A0B0C0D0E0");
const air::Address kHeadset = Addr("F0E0D0C0B0A0");

// Folds the address into an integer with the first byte most significant, so 0123456789AB becomes
// 0x0123456789AB. FromBluetoothAddressAsync and BLUETOOTH_ADDRESS.ullLong both take this form.
std::uint64_t U64(const air::Address& a) {
  std::uint64_t v = 0;
  for (auto b : a.bytes) v = (v << 8) | b;
  return v;
}

// Polls until cond holds or the deadline passes (real time).
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 10s) {
  // The deadline uses the steady clock and not the bench clock, so a scaled bench clock does not
  // shorten the patience of a test.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so it runs at least once, and once more after the
  // last sleep. A thread that wakes late still succeeds if the condition has come true meanwhile.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The end of one operation as its completion handler saw it.
template <typename T>
struct Ended {
  // Guards calls, status and thread, which the handler writes on whichever thread runs it. After
  // Wait has returned true the tests read them without the lock, which relies on the handler
  // running once.
  std::mutex mutex;
  std::condition_variable cv;
  // A count and not a flag, so that a test can prove the handler ran exactly once.
  int calls = 0;
  // Stays Started until the handler runs, so after a timeout it cannot be mistaken for Completed.
  AsyncStatus status = AsyncStatus::Started;
  std::thread::id thread;
  // Returns false on timeout. The predicate looks at calls first, so a handler that ran before
  // Wait was entered, for example inside put_Completed, is not missed.
  bool Wait(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, timeout, [this] { return calls > 0; });
  }
};

// Registers a recording handler on the operation and returns the record without waiting. The
// handler holds its own share of the record, so a completion that arrives after the caller has
// given up still writes to live memory. If registration fails and putResult was not passed, the
// failure shows only as a Wait that times out.
template <typename T>
std::shared_ptr<Ended<T>> Watch(foundation::IAsyncOperation<T>* op, HRESULT* putResult = nullptr) {
  auto ended = std::make_shared<Ended<T>>();
  auto handler = qxrt::MakeCompletedHandler<T>([ended](foundation::IAsyncOperation<T>*, AsyncStatus status) {
    std::lock_guard<std::mutex> lock(ended->mutex);
    ++ended->calls;
    ended->status = status;
    ended->thread = std::this_thread::get_id();
    ended->cv.notify_all();
    return S_OK;
  });
  // An operation that has already finished runs the handler inside this call, on this thread. The
  // record's mutex must therefore not be held here.
  const HRESULT hr = op->put_Completed(handler.Get());
  if (putResult) *putResult = hr;
  return ended;
}

// Waits for an operation and gives its result (default when not Completed).
template <typename T>
T Await(foundation::IAsyncOperation<T>* op, AsyncStatus* status = nullptr) {
  // This takes the operation's one Completed slot. Calling Watch or Await again on the same
  // operation would be refused with E_ILLEGAL_DELEGATE_ASSIGNMENT.
  auto ended = Watch(op);
  EXPECT_TRUE(ended->Wait());
  // A null device can mean either "completed with nothing found" or "did not complete"; callers
  // that care about the difference pass status.
  if (status) *status = ended->status;
  T result{};
  // For interface results GetResults hands over a reference. Callers must take it with
  // ComPtr::Attach, which adds none; plain assignment would add a second one and leave the object
  // alive for good.
  if (ended->status == AsyncStatus::Completed) EXPECT_EQ(op->GetResults(&result), S_OK);
  return result;
}

// Taking the name as an array gives the string reference its length at compile time. The check is
// EXPECT and not ASSERT because ASSERT leaves with a bare return, which does not compile in a
// function that returns a value; this holds for the other value-returning helpers too.
template <typename I, std::size_t N>
ComPtr<I> GetFactory(const WCHAR (&name)[N]) {
  qxrt::HStringReference ref(name);
  ComPtr<I> factory;
  EXPECT_EQ(RoGetActivationFactory(ref.Get(), IidOf<I>(), reinterpret_cast<void**>(factory.GetAddressOf())), S_OK);
  return factory;
}

// Shared by all the tests. Each one starts from a reset bench with no radio, pairing or
// instrument, and adds what it needs.
class RadioLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset comes before SetScale so that the chosen scale is in force when the test body starts.
    // Tests that pick another scale do so in their body, and this sequence puts it back for the
    // next test.
    sim::bench().Reset();
    // Bench time runs ten times faster than real time: a delay of 200 ms on the bench clock takes
    // about 20 ms.
    sim::bench().clock().SetScale(10);
  }
  void TearDown() override {
    sim::bench().Reset();
    // The bench is reset first, then the pool is given time to drain, so that completions and
    // events of this test do not run on into the next one.
    radio::WaitPoolIdle();
  }

  void AddRadio() { radio::AddRadio({kRadio, u"Radio one"}); }

  // The returned instrument is the test's handle on the peer's side of the link: through it tests
  // drop the link, slow its answers, count links and read what was written to it.
  std::shared_ptr<air::Instrument> AddInstrument(const air::Address& address, air::Need need) {
    air::InstrumentConfig config;
    config.address = address;
    config.need = need;
    config.intervalMs = 20;
    return air::TheAir().Add(config);
  }

  // Gives null when the address is known neither to the air nor to the pairing store; the
  // operation then completes with a null device.
  ComPtr<bt::IBluetoothLEDevice> Device(const air::Address& address) {
    auto statics = GetFactory<bt::IBluetoothLEDeviceStatics>(RuntimeClass_BluetoothLEDevice);
    ComPtr<foundation::IAsyncOperation<bt::IBluetoothLEDevice*>> op;
    EXPECT_EQ(statics->FromBluetoothAddressAsync(U64(address), op.GetAddressOf()), S_OK);
    ComPtr<bt::IBluetoothLEDevice> device;
    // Attach takes over the reference that Await returned, without adding one.
    device.Attach(Await(op.Get()));
    return device;
  }

  // Runs a full service discovery on the device. It needs the link, so calling it is also how
  // tests bring a link up and provoke the Connected event. Gives null if the operation did not
  // complete; status then says how it ended.
  ComPtr<gatt::IGattDeviceServicesResult> Services(const ComPtr<bt::IBluetoothLEDevice>& device,
                                                   AsyncStatus* status = nullptr) {
    ComPtr<bt::IBluetoothLEDevice3> device3;
    EXPECT_EQ(device.As(&device3), S_OK);
    ComPtr<foundation::IAsyncOperation<gatt::IGattDeviceServicesResult*>> op;
    // Uncached asks for the peer's own table and not a remembered one, so the call really goes
    // over the link.
    EXPECT_EQ(device3->GetGattServicesWithCacheModeAsync(bt::BluetoothCacheMode::Uncached, op.GetAddressOf()), S_OK);
    ComPtr<gatt::IGattDeviceServicesResult> result;
    result.Attach(Await(op.Get(), status));
    return result;
  }
};

// ---------------------------------------------------------------- classic calls

TEST_F(RadioLayerTest, RadioSearchListsRadiosInOrderWithTheirInfo) {
  // The size is the first member and the call requires it, so this initializer fills it and leaves
  // the rest zero.
  BLUETOOTH_FIND_RADIO_PARAMS params{sizeof(params)};
  HANDLE handle = nullptr;
  // With no radio present the search does not start at all: no find handle comes back, so there is
  // nothing to close.
  EXPECT_EQ(BluetoothFindFirstRadio(&params, &handle), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);

  // The letter U+0141 does not fit in one byte, so the name survives only if it stays UTF-16 all
  // the way.
  radio::AddRadio({kRadio, u"R\u0141dio"});
  // The third value makes this radio's information unreadable: it is found by the search, but
  // BluetoothGetRadioInfo on it gives ERROR_GEN_FAILURE below.
  radio::AddRadio({Addr("AABBCCDDEEFF"), u"Second", true});
  HBLUETOOTH_RADIO_FIND find = BluetoothFindFirstRadio(&params, &handle);
  ASSERT_NE(find, nullptr);
  BLUETOOTH_RADIO_INFO info{};
  info.dwSize = sizeof(info);
  ASSERT_EQ(BluetoothGetRadioInfo(handle, &info), ERROR_SUCCESS);
  // rgBytes holds the address with its lowest byte first, so 665544332211 reads as 11 22 33 44 55
  // 66.
  const BYTE expected[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  EXPECT_EQ(std::memcmp(info.address.rgBytes, expected, 6), 0);
  EXPECT_EQ(std::u16string(info.szName), u"R\u0141dio");
  // Each radio handle belongs to the caller and is closed on its own; closing the search does not
  // stand in for it.
  EXPECT_TRUE(CloseHandle(handle));

  ASSERT_TRUE(BluetoothFindNextRadio(find, &handle));
  EXPECT_EQ(BluetoothGetRadioInfo(handle, &info), ERROR_GEN_FAILURE);
  // One handle is open and not two: the first radio's was closed above, while the second's is
  // still owed a close although reading its information failed.
  EXPECT_EQ(radio::OpenRadioHandles(), 1u);
  EXPECT_TRUE(CloseHandle(handle));
  EXPECT_FALSE(BluetoothFindNextRadio(find, &handle));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  EXPECT_TRUE(BluetoothFindRadioClose(find));
  EXPECT_EQ(radio::OpenRadioSearches(), 0u);
  EXPECT_EQ(radio::OpenRadioHandles(), 0u);

  // Arms the first call made from now on, not the first of the test. A radio is present at this
  // point, so the failure can come only from the fault.
  sim::bench().faults().Fail("BluetoothFindFirstRadio", 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(BluetoothFindFirstRadio(&params, &handle), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// Fills the store, walks the device interfaces as radio code would, then removes a pairing. Stored
// pairings appear in the walk as interface paths, followed by the interfaces added by hand.
TEST_F(RadioLayerTest, PairingStoreFeedsTheInterfaceWalkAndRemoval) {
  radio::AddPairing({kSecure, radio::ProtectionLevel::Encryption, ""});
  radio::AddPairing({kHeadset, radio::ProtectionLevel::None, "Headset"});
  radio::AddInterface(u"\\\\?\\BTHLE#DEV_AABBCCDDEEFF#upper", false);
  // The last argument makes the detail call fail for this interface. It is still enumerated, so
  // the walk has to skip it and go on.
  radio::AddInterface(u"\\\\?\\bthle#dev_aabbccddee00#broken", true);

  HDEVINFO set = SetupDiGetClassDevsW(&GUID_BLUETOOTHLE_DEVICE_INTERFACE, nullptr, nullptr,
                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  std::vector<std::u16string> paths;
  int detailFailures = 0;
  // The list does not tell its size; the index rises until the enumeration fails with
  // ERROR_NO_MORE_ITEMS.
  for (DWORD i = 0;; ++i) {
    SP_DEVICE_INTERFACE_DATA data{};
    // SetupAPI checks cbSize on entry, so the structure is cleared and its size set afresh for
    // each index.
    data.cbSize = sizeof(data);
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_BLUETOOTHLE_DEVICE_INTERFACE, i, &data)) {
      EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
      break;
    }
    DWORD required = 0;
    // The call without a buffer only asks for the size. Its normal outcome is failure with
    // ERROR_INSUFFICIENT_BUFFER and the byte count in required; any other error means the details
    // cannot be had, and that interface is counted and passed over.
    if (SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr)) break;
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      ++detailFailures;
      continue;
    }
    auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(
        HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, required));
    ASSERT_NE(detail, nullptr);
    // This is the size of the fixed structure, not of the allocation. SetupAPI rejects the call
    // when the allocated size is put here.
    detail->cbSize = 8;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, &device));
    paths.emplace_back(detail->DevicePath);
    // The path starts 4 bytes into the structure, right after cbSize, and takes two bytes per
    // character with its terminator. A path of ten characters would need 8 + 22 - 4 = 26 bytes,
    // that is 4 + 22.
    EXPECT_EQ(required, 8 + 2 * (paths.back().size() + 1) - 4);
    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, detail));
  }
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  // Four interfaces were enumerated: two from pairings and two added by hand, of which one had no
  // readable details.
  ASSERT_EQ(paths.size(), 3u);
  // The store writes the address in lower case and twice, once after dev_ and once in the instance
  // part. Code that takes the address out of a path must accept both cases, as the upper-case path
  // added above shows.
  EXPECT_EQ(paths[0], u"\\\\?\\bthle#dev_0123456789ab#7&1a2b3c&0&0123456789ab#{781aee18-7733-4ce4-add0-91f41c67b592}");
  EXPECT_EQ(paths[1], radio::InterfacePathOf(kHeadset));
  EXPECT_EQ(detailFailures, 1);

  BLUETOOTH_ADDRESS address{};
  // The integer form fits here because ullLong shares its storage with rgBytes, whose lowest byte
  // comes first.
  address.ullLong = U64(kHeadset);
  EXPECT_EQ(BluetoothRemoveDevice(&address), ERROR_SUCCESS);
  EXPECT_FALSE(radio::IsPaired(kHeadset));
  // The error arrives both as the return value and through GetLastError, so callers may read
  // either.
  EXPECT_EQ(BluetoothRemoveDevice(&address), ERROR_NOT_FOUND);
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
  EXPECT_EQ(radio::PairingLog().back(), "removed F0E0D0C0B0A0");
}

// ---------------------------------------------------------------- strings and activation

TEST_F(RadioLayerTest, ApartmentCountsPerThreadAndActivationNamesItsClasses) {
  // The first call on a thread gives S_OK and a nested one S_FALSE; both count as successes and
  // need a matching RoUninitialize. The refused change of mode counts for nothing, which is why
  // three calls are balanced by two.
  EXPECT_EQ(RoInitialize(RO_INIT_MULTITHREADED), S_OK);
  EXPECT_EQ(RoInitialize(RO_INIT_MULTITHREADED), S_FALSE);
  EXPECT_EQ(RoInitialize(RO_INIT_SINGLETHREADED), RPC_E_CHANGED_MODE);
  // Apartments belong to threads: a new thread starts uninitialized and gets S_OK again, although
  // this one already holds two counts.
  std::thread([] {
    EXPECT_EQ(RoInitialize(RO_INIT_MULTITHREADED), S_OK);
    RoUninitialize();
  }).join();
  RoUninitialize();
  RoUninitialize();
  // Zero shows that both threads are balanced and that the refused call left no count behind.
  EXPECT_EQ(radio::InitializedThreads(), 0u);
  // The injected failure leaves the thread uninitialized, so no RoUninitialize follows it.
  sim::bench().faults().Fail("RoInitialize", 1, static_cast<std::uint32_t>(RPC_E_CHANGED_MODE));
  EXPECT_EQ(RoInitialize(RO_INIT_MULTITHREADED), RPC_E_CHANGED_MODE);

  // This thread holds no apartment any more, so these calls also show that activation here does
  // not depend on RoInitialize.
  EXPECT_TRUE(GetFactory<bt::IBluetoothLEDeviceStatics>(RuntimeClass_BluetoothLEDevice));
  EXPECT_TRUE(GetFactory<gatt::IGattDeviceServiceStatics>(RuntimeClass_GattDeviceService));
  EXPECT_TRUE(GetFactory<adv::IBluetoothLEAdvertisementWatcherFactory>(RuntimeClass_BluetoothLEAdvertisementWatcher));
  EXPECT_TRUE(GetFactory<streams::IBufferFactory>(RuntimeClass_Buffer));
  qxrt::HStringReference filterName(RuntimeClass_BluetoothLEAdvertisementFilter);
  ComPtr<IInspectable> filter;
  // The filter has a default constructor, so it is activated directly and then asked for its
  // interface; the classes above are reached through their factories.
  EXPECT_EQ(RoActivateInstance(filterName.Get(), filter.GetAddressOf()), S_OK);
  ComPtr<adv::IBluetoothLEAdvertisementFilter> asFilter;
  EXPECT_EQ(filter.As(&asFilter), S_OK);
  // The wrong interface for a class, and an unknown class.
  qxrt::HStringReference buffer(RuntimeClass_Buffer);
  void* wrong = nullptr;
  // The class is known but its factory lacks this interface, which gives E_NOINTERFACE; an unknown
  // class name gives REGDB_E_CLASSNOTREG instead. In the first case the out pointer stays null.
  EXPECT_EQ(RoGetActivationFactory(buffer.Get(), IidOf<bt::IBluetoothLEDeviceStatics>(), &wrong), E_NOINTERFACE);
  EXPECT_EQ(wrong, nullptr);
  // A string reference points at the caller's text and does not copy it, so the array must outlive
  // the reference.
  static const WCHAR unknown[] = u"Windows.Devices.Nothing";
  qxrt::HStringReference none(unknown);
  EXPECT_EQ(RoGetActivationFactory(none.Get(), IidOf<IInspectable>(), &wrong), REGDB_E_CLASSNOTREG);

  HSTRING text = nullptr;
  // The length excludes the terminator.
  ASSERT_EQ(WindowsCreateString(u"abc", 3, &text), S_OK);
  UINT32 length = 0;
  EXPECT_EQ(std::u16string(WindowsGetStringRawBuffer(text, &length)), u"abc");
  EXPECT_EQ(length, 3u);
  // Just the created string counts. The string references still in scope own no storage and are
  // not part of this number.
  EXPECT_EQ(radio::LiveStrings(), 1u);
  WindowsDeleteString(text);
  EXPECT_EQ(radio::LiveStrings(), 0u);
}

// ---------------------------------------------------------------- completions

TEST_F(RadioLayerTest, CompletionRunsOnceOnAPoolThreadOrAtOnceWhenFinished) {
  AddRadio();
  AddInstrument(kPlain, air::Need::None);
  auto statics = GetFactory<bt::IBluetoothLEDeviceStatics>(RuntimeClass_BluetoothLEDevice);

  // Not finished when put_Completed comes: later, once, on another thread.
  ComPtr<foundation::IAsyncOperation<bt::IBluetoothLEDevice*>> op;
  // The outcome applies to the next call only. The delay of 200 ms, about 20 ms real, leaves time
  // to try GetResults early and to register the handler while the operation is still running.
  radio::SetOutcome("BluetoothLEDeviceStatics.FromBluetoothAddressAsync", {.delayMs = 200}, 1);
  ASSERT_EQ(statics->FromBluetoothAddressAsync(U64(kPlain), op.GetAddressOf()), S_OK);
  bt::IBluetoothLEDevice* early = nullptr;
  // Asking for the result of a running operation is an error and does not block.
  EXPECT_EQ(op->GetResults(&early), E_ILLEGAL_METHOD_CALL);
  auto ended = Watch(op.Get());
  ASSERT_TRUE(ended->Wait());
  EXPECT_NE(ended->thread, std::this_thread::get_id());
  EXPECT_EQ(ended->status, AsyncStatus::Completed);
  ComPtr<bt::IBluetoothLEDevice> device;
  EXPECT_EQ(op->GetResults(device.GetAddressOf()), S_OK);
  EXPECT_TRUE(device);
  // One operation takes one completion handler. A second is refused even after the first has run,
  // so it is not called either.
  EXPECT_EQ(op->put_Completed(qxrt::MakeCompletedHandler<bt::IBluetoothLEDevice*>(
                                  [](foundation::IAsyncOperation<bt::IBluetoothLEDevice*>*, AsyncStatus) {
                                    return S_OK;
                                  }).Get()),
            E_ILLEGAL_DELEGATE_ASSIGNMENT);
  // The pool is drained before counting, so a second call that was still queued would have been
  // seen.
  ASSERT_TRUE(radio::WaitPoolIdle());
  EXPECT_EQ(ended->calls, 1);

  // Finished before put_Completed: the handler runs inside it, here.
  ComPtr<foundation::IAsyncOperation<bt::IBluetoothLEDevice*>> done;
  // The operation is already finished when the call returns it.
  radio::SetOutcome("BluetoothLEDeviceStatics.FromBluetoothAddressAsync", {.early = true}, 1);
  ASSERT_EQ(statics->FromBluetoothAddressAsync(U64(kPlain), done.GetAddressOf()), S_OK);
  auto now = Watch(done.Get());
  // There is no Wait before this check: the handler has to have run by the time put_Completed
  // returned. Code that registers a handler while holding a lock the handler needs would block
  // itself here.
  EXPECT_EQ(now->calls, 1);
  EXPECT_EQ(now->thread, std::this_thread::get_id());

  // Unknown address: Completed with a null device.
  ComPtr<bt::IBluetoothLEDevice> nobody;
  // The operation lives only inside the lambda, so it is released before the result is looked at.
  nobody.Attach([&] {
    ComPtr<foundation::IAsyncOperation<bt::IBluetoothLEDevice*>> unknown;
    // No instrument or pairing has this address. Not found is reported as success without an
    // object, so radio code must test the pointer as well as the status.
    EXPECT_EQ(statics->FromBluetoothAddressAsync(0x112233, unknown.GetAddressOf()), S_OK);
    return Await(unknown.Get());
  }());
  EXPECT_FALSE(nobody);
}

TEST_F(RadioLayerTest, GetResultsFailsUnlessCompleted) {
  AddRadio();
  AddInstrument(kPlain, air::Need::None);
  auto statics = GetFactory<bt::IBluetoothLEDeviceStatics>(RuntimeClass_BluetoothLEDevice);
  // Both ways of ending without a result are injected in turn. The completion handler still runs
  // for them, and it is the status that tells them from success.
  for (AsyncStatus status : {AsyncStatus::Canceled, AsyncStatus::Error}) {
    radio::SetOutcome("BluetoothLEDeviceStatics.FromBluetoothAddressAsync", {.status = status}, 1);
    ComPtr<foundation::IAsyncOperation<bt::IBluetoothLEDevice*>> op;
    ASSERT_EQ(statics->FromBluetoothAddressAsync(U64(kPlain), op.GetAddressOf()), S_OK);
    AsyncStatus seen{};
    Await(op.Get(), &seen);
    EXPECT_EQ(seen, status);
    bt::IBluetoothLEDevice* device = nullptr;
    // Any failing code will do, as long as the out pointer is left null.
    EXPECT_TRUE(FAILED(op->GetResults(&device)));
    EXPECT_EQ(device, nullptr);
  }
}

// ---------------------------------------------------------------- events

struct WatcherRig {
  // Holds a watcher ready to start. The filter it was created with is a local of Make; the test
  // keeps just the watcher.
  ComPtr<adv::IBluetoothLEAdvertisementWatcher> watcher;
  // Activates a filter, leaves it as it comes, and builds the watcher on it through the factory.
  // Nothing is heard until the test has added its handlers and called Start.
  static WatcherRig Make() {
    WatcherRig rig;
    auto factory = GetFactory<adv::IBluetoothLEAdvertisementWatcherFactory>(RuntimeClass_BluetoothLEAdvertisementWatcher);
    qxrt::HStringReference name(RuntimeClass_BluetoothLEAdvertisementFilter);
    ComPtr<IInspectable> inspectable;
    EXPECT_EQ(RoActivateInstance(name.Get(), inspectable.GetAddressOf()), S_OK);
    ComPtr<adv::IBluetoothLEAdvertisementFilter> filter;
    EXPECT_EQ(inspectable.As(&filter), S_OK);
    EXPECT_EQ(factory->Create(filter.Get(), rig.watcher.GetAddressOf()), S_OK);
    // Active scanning asks peers for their scan responses; passive scanning would hear
    // advertisements alone.
    EXPECT_EQ(rig.watcher->put_ScanningMode(adv::BluetoothLEScanningMode::Active), S_OK);
    return rig;
  }
};

TEST_F(RadioLayerTest, RemovalInsideTheHandlerEndsItsCallsWithoutDeadlock) {
  AddRadio();
  AddInstrument(kPlain, air::Need::None);
  auto rig = WatcherRig::Make();
  // Atomic because the handlers run on pool threads while the test thread polls.
  std::atomic<int> calls{0};
  std::atomic<bool> removed{false};
  EventRegistrationToken token{};
  auto handler = qxrt::MakeTypedHandler<adv::IBluetoothLEAdvertisementWatcher*,
                                        adv::IBluetoothLEAdvertisementReceivedEventArgs*>(
      [&](adv::IBluetoothLEAdvertisementWatcher* sender, adv::IBluetoothLEAdvertisementReceivedEventArgs*) {
        ++calls;
        // If removal waited for calls under way, it would wait for this very call and never
        // return. The token is already set here because add_Received returned before Start was
        // called.
        EXPECT_EQ(sender->remove_Received(token), S_OK);
        removed = true;
        return S_OK;
      });
  ASSERT_EQ(rig.watcher->add_Received(handler.Get(), &token), S_OK);
  // A second registration sees the advertisements that follow.
  std::atomic<int> later{0};
  // Counts deliveries made after the removal. Without it, a silent removed handler would prove
  // nothing, since there might simply have been no more events.
  auto counter = qxrt::MakeTypedHandler<adv::IBluetoothLEAdvertisementWatcher*,
                                        adv::IBluetoothLEAdvertisementReceivedEventArgs*>(
      [&](adv::IBluetoothLEAdvertisementWatcher*, adv::IBluetoothLEAdvertisementReceivedEventArgs*) {
        if (removed) ++later;
        return S_OK;
      });
  EventRegistrationToken counterToken{};
  ASSERT_EQ(rig.watcher->add_Received(counter.Get(), &counterToken), S_OK);
  ASSERT_EQ(rig.watcher->Start(), S_OK);
  ASSERT_TRUE(Eventually([&] { return removed.load(); }));
  // Advertisements go on; none reaches the removed handler.
  ASSERT_TRUE(Eventually([&] { return later.load() >= 5; }));
  // At least five more advertisements were delivered to the other handler by now, and this one got
  // none of them.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(rig.watcher->Stop(), S_OK);
}

TEST_F(RadioLayerTest, RemovalFromAnotherThreadNeverWaitsForACallUnderWay) {
  AddRadio();
  AddInstrument(kPlain, air::Need::None);
  auto rig = WatcherRig::Make();
  // Guards inside and release. The wait in the handler lets go of it, so the test thread can take
  // it while the call is held.
  std::mutex gate;
  std::condition_variable cv;
  bool inside = false, release = false;
  std::atomic<int> calls{0};
  auto handler = qxrt::MakeTypedHandler<adv::IBluetoothLEAdvertisementWatcher*,
                                        adv::IBluetoothLEAdvertisementReceivedEventArgs*>(
      [&](adv::IBluetoothLEAdvertisementWatcher*, adv::IBluetoothLEAdvertisementReceivedEventArgs*) {
        ++calls;
        std::unique_lock<std::mutex> lock(gate);
        // Reported before blocking, so the test removes the handler only once a call is really
        // under way.
        inside = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return S_OK;
      });
  EventRegistrationToken token{};
  ASSERT_EQ(rig.watcher->add_Received(handler.Get(), &token), S_OK);
  ASSERT_EQ(rig.watcher->Start(), S_OK);
  {
    std::unique_lock<std::mutex> lock(gate);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return inside; }));
  }
  // The call is held inside the handler; removal returns all the same.
  EXPECT_EQ(rig.watcher->remove_Received(token), S_OK);
  {
    // Set only after remove_Received has returned. Nothing else frees the handler, so a removal
    // that waited for it would hang the test here.
    std::lock_guard<std::mutex> lock(gate);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(rig.watcher->Stop(), S_OK);
  // The held call has to return before the mutex and flags it uses go out of scope.
  ASSERT_TRUE(radio::WaitPoolIdle());
  // Advertisements that came in while the first call was held are not delivered to the handler
  // after its removal.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(radio::LiveRegistrations(), 0u);
}

TEST_F(RadioLayerTest, OneSourceDeliversInOrderOneAtATimeUnlessToldToOverlap) {
  // No instrument is added, so the six injected advertisements are the only events and their order
  // can be compared exactly.
  AddRadio();
  for (bool overlap : {false, true}) {
    // Off, one source delivers its events one after another; on, several pool threads may be in
    // the handler at the same time.
    radio::SetConcurrentEvents(overlap);
    auto rig = WatcherRig::Make();
    std::atomic<int> inside{0}, most{0};
    std::mutex mutex;
    std::vector<std::uint64_t> order;
    auto handler = qxrt::MakeTypedHandler<adv::IBluetoothLEAdvertisementWatcher*,
                                          adv::IBluetoothLEAdvertisementReceivedEventArgs*>(
        [&, overlap](adv::IBluetoothLEAdvertisementWatcher*, adv::IBluetoothLEAdvertisementReceivedEventArgs* args) {
          // The number of calls in the handler right now, this one included. In serial mode it
          // must not pass 1.
          const int now = ++inside;
          int seen = most.load();
          // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends
          // either with now stored or with a value at least as high: with now = 2 and seen = 1 it
          // stores 2, and if another thread stored 3 first it stops.
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          UINT64 address = 0;
          args->get_BluetoothAddress(&address);
          {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(address);
          }
          if (overlap) {
            // Held until a second delivery has come in beside it.
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            // Testing most as well lets the first call leave even if the second has come and gone
            // between two looks at inside. The time limit turns a missing overlap into a failed
            // check instead of a hang.
            while (inside.load() < 2 && most.load() < 2 && std::chrono::steady_clock::now() < deadline) {
              std::this_thread::yield();
            }
          }
          --inside;
          return S_OK;
        });
    EventRegistrationToken token{};
    ASSERT_EQ(rig.watcher->add_Received(handler.Get(), &token), S_OK);
    ASSERT_EQ(rig.watcher->Start(), S_OK);
    // The addresses 1 to 6 serve as sequence numbers, since the handler records the address of
    // each event.
    for (std::uint64_t a = 1; a <= 6; ++a) radio::InjectAdvertisement(a, {{0x01, {0x06}}});
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return order.size() == 6;
    }));
    if (!overlap) {
      EXPECT_EQ(most.load(), 1);
      EXPECT_EQ(order, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
    } else {
      // Order is not compared here: overlapping calls may record their addresses in any order.
      EXPECT_GT(most.load(), 1);
    }
    EXPECT_EQ(rig.watcher->Stop(), S_OK);
    // The handler uses locals of this loop pass by reference, so the pool must be empty before the
    // pass ends.
    ASSERT_TRUE(radio::WaitPoolIdle());
  }
}

TEST_F(RadioLayerTest, WatcherHearsTheAirAndAbortsWhenTheRadioGoesOff) {
  AddRadio();
  AddInstrument(kPlain, air::Need::None);
  auto rig = WatcherRig::Make();
  std::mutex mutex;
  // One entry per event, holding the section types in the order they were received. That shows
  // which event was the advertisement and which the scan response.
  std::vector<std::vector<std::uint8_t>> types;
  std::vector<bt::BluetoothError> stops;
  std::string name;
  auto received = qxrt::MakeTypedHandler<adv::IBluetoothLEAdvertisementWatcher*,
                                         adv::IBluetoothLEAdvertisementReceivedEventArgs*>(
      [&](adv::IBluetoothLEAdvertisementWatcher*, adv::IBluetoothLEAdvertisementReceivedEventArgs* args) {
        UINT64 address = 0;
        EXPECT_EQ(args->get_BluetoothAddress(&address), S_OK);
        EXPECT_EQ(address, U64(kPlain));
        ComPtr<adv::IBluetoothLEAdvertisement> ad;
        EXPECT_EQ(args->get_Advertisement(ad.GetAddressOf()), S_OK);
        qxrt::HString local;
        EXPECT_EQ(ad->get_LocalName(local.ReleaseAndGetAddressOf()), S_OK);
        ComPtr<foundation::Collections::IVectorView<adv::IBluetoothLEAdvertisementDataSection*>> sections;
        EXPECT_EQ(ad->get_DataSections(sections.GetAddressOf()), S_OK);
        UINT32 size = 0;
        sections->get_Size(&size);
        std::vector<std::uint8_t> these;
        for (UINT32 i = 0; i < size; ++i) {
          ComPtr<adv::IBluetoothLEAdvertisementDataSection> section;
          EXPECT_EQ(sections->GetAt(i, section.GetAddressOf()), S_OK);
          BYTE type = 0;
          section->get_DataType(&type);
          these.push_back(type);
        }
        // Taken after the event's contents have been read, so the lock covers only the shared
        // records and not the calls into the runtime.
        std::lock_guard<std::mutex> lock(mutex);
        types.push_back(these);
        UINT32 length = 0;
        const WCHAR* raw = local.Raw(&length);
        // The scan response carries no name, so an empty one must not overwrite the name from the
        // advertisement. The characters are narrowed one by one, which is enough for the plain
        // ASCII name expected below.
        if (length > 0) name.assign(raw, raw + length);
        return S_OK;
      });
  auto stopped = qxrt::MakeTypedHandler<adv::IBluetoothLEAdvertisementWatcher*,
                                        adv::IBluetoothLEAdvertisementWatcherStoppedEventArgs*>(
      [&](adv::IBluetoothLEAdvertisementWatcher*, adv::IBluetoothLEAdvertisementWatcherStoppedEventArgs* args) {
        bt::BluetoothError error{};
        EXPECT_EQ(args->get_Error(&error), S_OK);
        std::lock_guard<std::mutex> lock(mutex);
        stops.push_back(error);
        return S_OK;
      });
  EventRegistrationToken t1{}, t2{};
  ASSERT_EQ(rig.watcher->add_Received(received.Get(), &t1), S_OK);
  ASSERT_EQ(rig.watcher->add_Stopped(stopped.Get(), &t2), S_OK);
  ASSERT_EQ(rig.watcher->Start(), S_OK);
  adv::BluetoothLEAdvertisementWatcherStatus status{};
  // Start takes effect at once: the status is Started before any event has been heard.
  EXPECT_EQ(rig.watcher->get_Status(&status), S_OK);
  EXPECT_EQ(status, adv::BluetoothLEAdvertisementWatcherStatus::Started);
  // An advertisement (Flags, name, service data) and a scan response
  // (service data) arrive as separate events.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return types.size() >= 2;
  }));
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The types are 0x01 for Flags, 0x09 for the complete name and 0x16 for service data. Indexes
    // 0 and 1 can be relied on because one source delivers its events in order.
    EXPECT_EQ(types[0], (std::vector<std::uint8_t>{0x01, 0x09, 0x16}));
    EXPECT_EQ(types[1], (std::vector<std::uint8_t>{0x16}));
    EXPECT_EQ(name, "QX-ZU7 1001");
  }
  radio::SetRadioOn(false);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return stops.size() == 1;
  }));
  // Stopped is also how the watcher reports that it ended by itself, so code has to look at the
  // error to tell that from its own Stop.
  EXPECT_EQ(stops[0], bt::BluetoothError::RadioNotAvailable);
  EXPECT_EQ(rig.watcher->get_Status(&status), S_OK);
  EXPECT_EQ(status, adv::BluetoothLEAdvertisementWatcherStatus::Aborted);

  // Back on: it starts again, and a Stop of ours ends with Success.
  radio::SetRadioOn(true);
  // An aborted watcher can be started again as it is. Its handlers are still registered, so the
  // second Stopped event reaches the same one.
  ASSERT_EQ(rig.watcher->Start(), S_OK);
  ASSERT_EQ(rig.watcher->Stop(), S_OK);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return stops.size() == 2;
  }));
  EXPECT_EQ(stops[1], bt::BluetoothError::Success);
  EXPECT_EQ(rig.watcher->get_Status(&status), S_OK);
  EXPECT_EQ(status, adv::BluetoothLEAdvertisementWatcherStatus::Stopped);
}

// ---------------------------------------------------------------- devices, pairing, GATT

struct StatusLog {
  // Guards seen. The handler captures this object's address, so the log must stay where it was
  // made; the mutex already prevents copying.
  std::mutex mutex;
  std::vector<bt::BluetoothConnectionStatus> seen;
  ComPtr<bt::ConnectionStatusChangedHandler> handler;
  StatusLog() {
    handler = qxrt::MakeTypedHandler<bt::IBluetoothLEDevice*, IInspectable*>(
        [this](bt::IBluetoothLEDevice* device, IInspectable*) {
          // The event carries no status, so it is read from the device while the handler runs. The
          // log holds what the device said at that moment, which matches the sequence of changes
          // because events come one at a time.
          bt::BluetoothConnectionStatus status{};
          device->get_ConnectionStatus(&status);
          std::lock_guard<std::mutex> lock(mutex);
          seen.push_back(status);
          return S_OK;
        });
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.size();
  }
};

// Walks from the device to its pairing object. Two steps need a newer interface of the same object
// first: IBluetoothLEDevice2 for the device information and IDeviceInformation2 for the pairing.
ComPtr<enumeration::IDeviceInformationPairing> PairingOf(const ComPtr<bt::IBluetoothLEDevice>& device) {
  ComPtr<bt::IBluetoothLEDevice2> device2;
  EXPECT_EQ(device.As(&device2), S_OK);
  ComPtr<enumeration::IDeviceInformation> info;
  EXPECT_EQ(device2->get_DeviceInformation(info.GetAddressOf()), S_OK);
  ComPtr<enumeration::IDeviceInformation2> info2;
  EXPECT_EQ(info.As(&info2), S_OK);
  ComPtr<enumeration::IDeviceInformationPairing> pairing;
  EXPECT_EQ(info2->get_Pairing(pairing.GetAddressOf()), S_OK);
  return pairing;
}

TEST_F(RadioLayerTest, PairingFollowsTheInstrumentsSecurityNeed) {
  AddRadio();
  AddInstrument(kSecure, air::Need::Encryption);
  AddInstrument(kPlain, air::Need::None);
  // What the instrument and handler are, then what the ceremony must give: its result, the level
  // reached, how often the handler is asked, and whether the store has an entry afterwards.
  struct Row {
    air::Address address;
    bool accept;
    enumeration::DevicePairingResultStatus status;
    radio::ProtectionLevel level;
    int requests;
    bool stored;
  };
  // The order matters. The refused attempt must leave no entry, the third row pairs for real, and
  // the last finds that pairing and so ends as AlreadyPaired without asking the handler.
  const Row rows[] = {
      {kPlain, true, enumeration::DevicePairingResultStatus::Failed, radio::ProtectionLevel::None, 0, false},
      {kSecure, false, enumeration::DevicePairingResultStatus::RejectedByHandler, radio::ProtectionLevel::None, 1,
       false},
      {kSecure, true, enumeration::DevicePairingResultStatus::Paired, radio::ProtectionLevel::Encryption, 1, true},
      {kSecure, true, enumeration::DevicePairingResultStatus::AlreadyPaired, radio::ProtectionLevel::Encryption, 0,
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address.Text() + (row.accept ? " accepting" : " refusing"));
    auto device = Device(row.address);
    ASSERT_TRUE(device);
    StatusLog status;
    EventRegistrationToken statusToken{};
    ASSERT_EQ(device->add_ConnectionStatusChanged(status.handler.Get(), &statusToken), S_OK);
    auto pairing = PairingOf(device);
    ComPtr<enumeration::IDeviceInformationPairing2> pairing2;
    ASSERT_EQ(pairing.As(&pairing2), S_OK);
    ComPtr<enumeration::IDeviceInformationCustomPairing> custom;
    ASSERT_EQ(pairing2->get_Custom(custom.GetAddressOf()), S_OK);
    std::atomic<int> requests{0};
    std::atomic<enumeration::DevicePairingKinds> kind{enumeration::DevicePairingKinds::None};
    auto handler = qxrt::MakeTypedHandler<enumeration::IDeviceInformationCustomPairing*,
                                          enumeration::IDevicePairingRequestedEventArgs*>(
        [&](enumeration::IDeviceInformationCustomPairing*, enumeration::IDevicePairingRequestedEventArgs* args) {
          ++requests;
          enumeration::DevicePairingKinds k{};
          args->get_PairingKind(&k);
          kind = k;
          // Refusing means returning without calling Accept. S_OK just says that the handler ran,
          // and the ceremony then ends as RejectedByHandler.
          return row.accept ? args->Accept() : S_OK;
        });
    EventRegistrationToken token{};
    // A custom pairing asks for consent through this event, so the handler must be in place before
    // the ceremony starts.
    ASSERT_EQ(custom->add_PairingRequested(handler.Get(), &token), S_OK);
    ComPtr<foundation::IAsyncOperation<enumeration::IDevicePairingResult*>> op;
    ASSERT_EQ(custom->PairWithProtectionLevelAsync(enumeration::DevicePairingKinds::ConfirmOnly,
                                                   radio::ProtectionLevel::Encryption, op.GetAddressOf()),
              S_OK);
    ComPtr<enumeration::IDevicePairingResult> result;
    result.Attach(Await(op.Get()));
    // A pairing that fails or is refused is still an operation that Completed. The outcome is in
    // the result object, so it exists for every row.
    ASSERT_TRUE(result);
    enumeration::DevicePairingResultStatus got{};
    radio::ProtectionLevel level{};
    EXPECT_EQ(result->get_Status(&got), S_OK);
    EXPECT_EQ(result->get_ProtectionLevelUsed(&level), S_OK);
    EXPECT_EQ(got, row.status);
    EXPECT_EQ(level, row.level);
    EXPECT_EQ(requests.load(), row.requests);
    if (row.requests > 0) EXPECT_EQ(kind.load(), enumeration::DevicePairingKinds::ConfirmOnly);
    EXPECT_EQ(radio::IsPaired(row.address), row.stored);
    boolean paired = 0;
    EXPECT_EQ(pairing->get_IsPaired(&paired), S_OK);
    // The pairing object was fetched before the ceremony, yet it reports the new state: IsPaired
    // is not a value frozen at that time.
    EXPECT_EQ(paired != 0, row.stored);
    // The ceremony needed the link: it came up and was told.
    if (row.status != enumeration::DevicePairingResultStatus::AlreadyPaired) {
      ASSERT_TRUE(Eventually([&] { return status.Count() >= 1; }));
      std::lock_guard<std::mutex> lock(status.mutex);
      // The first entry alone is checked, because what happens to the link after a failed ceremony
      // is not the point of this row.
      EXPECT_EQ(status.seen.front(), bt::BluetoothConnectionStatus::Connected);
    }
    ComPtr<foundation::IClosable> closable;
    ASSERT_EQ(device.As(&closable), S_OK);
    // Closing ends the device's events and gives up its link, so the next row starts with nothing
    // connected.
    EXPECT_EQ(closable->Close(), S_OK);
  }
  // The store lives across the rows, and out of four ceremonies only the accepted one may leave a
  // line.
  EXPECT_EQ(radio::PairingLog(), (std::vector<std::string>{"paired 0123456789AB level 2"}));
}

TEST_F(RadioLayerTest, PairingProfileShapesTheCeremony) {
  AddRadio();
  AddInstrument(kSecure, air::Need::Encryption);
  struct Row {
    radio::PairingProfile profile;
    enumeration::DevicePairingResultStatus status;
    int requests;
    // The exact sequence of connection states the status handler must hear, empty when no ceremony
    // takes place.
    std::vector<bt::BluetoothConnectionStatus> told;
  };
  using S = bt::BluetoothConnectionStatus;
  // The second row pairs the instrument, so the third ends as AlreadyPaired. Its blip belongs to a
  // ceremony that never runs, so no status change is told.
  const Row rows[] = {
      {{.canPair = false}, enumeration::DevicePairingResultStatus::NotReadyToPair, 0, {}},
      {{.requests = 2}, enumeration::DevicePairingResultStatus::Paired, 2, {S::Connected}},
      {{.statusBlip = true}, enumeration::DevicePairingResultStatus::AlreadyPaired, 0, {}},
  };
  for (const Row& row : rows) {
    radio::SetPairingProfile(kSecure, row.profile);
    auto device = Device(kSecure);
    StatusLog status;
    EventRegistrationToken statusToken{};
    ASSERT_EQ(device->add_ConnectionStatusChanged(status.handler.Get(), &statusToken), S_OK);
    auto pairing = PairingOf(device);
    boolean canPair = 0;
    EXPECT_EQ(pairing->get_CanPair(&canPair), S_OK);
    EXPECT_EQ(canPair != 0, row.profile.canPair);
    ComPtr<enumeration::IDeviceInformationPairing2> pairing2;
    ASSERT_EQ(pairing.As(&pairing2), S_OK);
    ComPtr<enumeration::IDeviceInformationCustomPairing> custom;
    ASSERT_EQ(pairing2->get_Custom(custom.GetAddressOf()), S_OK);
    std::atomic<int> requests{0};
    auto handler = qxrt::MakeTypedHandler<enumeration::IDeviceInformationCustomPairing*,
                                          enumeration::IDevicePairingRequestedEventArgs*>(
        [&](enumeration::IDeviceInformationCustomPairing*, enumeration::IDevicePairingRequestedEventArgs* args) {
          ++requests;
          // With two requests in the profile this is called twice in one ceremony, and both have
          // to be accepted. A handler that answers only the first request would not do for such a
          // peer.
          return args->Accept();
        });
    EventRegistrationToken token{};
    ASSERT_EQ(custom->add_PairingRequested(handler.Get(), &token), S_OK);
    ComPtr<foundation::IAsyncOperation<enumeration::IDevicePairingResult*>> op;
    ASSERT_EQ(custom->PairWithProtectionLevelAsync(enumeration::DevicePairingKinds::ConfirmOnly,
                                                   radio::ProtectionLevel::Encryption, op.GetAddressOf()),
              S_OK);
    ComPtr<enumeration::IDevicePairingResult> result;
    result.Attach(Await(op.Get()));
    enumeration::DevicePairingResultStatus got{};
    ASSERT_EQ(result->get_Status(&got), S_OK);
    EXPECT_EQ(got, row.status);
    EXPECT_EQ(requests.load(), row.requests);
    // The status list is compared as a whole, so late events must have been delivered first.
    ASSERT_TRUE(radio::WaitPoolIdle());
    std::lock_guard<std::mutex> lock(status.mutex);
    EXPECT_EQ(status.seen, row.told);
  }
  // Paired, the link blips while a new ceremony runs on it: the handlers hear
  // Disconnected, then Connected.
  radio::SetPairingProfile(kSecure, {.statusBlip = true});
  auto device = Device(kSecure);
  StatusLog status;
  EventRegistrationToken statusToken{};
  ASSERT_EQ(device->add_ConnectionStatusChanged(status.handler.Get(), &statusToken), S_OK);
  BLUETOOTH_ADDRESS address{};
  address.ullLong = U64(kSecure);
  // The rows above left the instrument paired, and a paired one would end as AlreadyPaired without
  // any blip. The device was opened before the removal and goes on working after it.
  ASSERT_EQ(BluetoothRemoveDevice(&address), ERROR_SUCCESS);
  ComPtr<enumeration::IDeviceInformationPairing2> pairing2;
  ASSERT_EQ(PairingOf(device).As(&pairing2), S_OK);
  ComPtr<enumeration::IDeviceInformationCustomPairing> custom;
  ASSERT_EQ(pairing2->get_Custom(custom.GetAddressOf()), S_OK);
  auto accept = qxrt::MakeTypedHandler<enumeration::IDeviceInformationCustomPairing*,
                                       enumeration::IDevicePairingRequestedEventArgs*>(
      [](enumeration::IDeviceInformationCustomPairing*, enumeration::IDevicePairingRequestedEventArgs* args) {
        return args->Accept();
      });
  EventRegistrationToken token{};
  ASSERT_EQ(custom->add_PairingRequested(accept.Get(), &token), S_OK);
  ComPtr<foundation::IAsyncOperation<enumeration::IDevicePairingResult*>> op;
  ASSERT_EQ(custom->PairWithProtectionLevelAsync(enumeration::DevicePairingKinds::ConfirmOnly,
                                                 radio::ProtectionLevel::Encryption, op.GetAddressOf()),
            S_OK);
  ComPtr<enumeration::IDevicePairingResult> result;
  result.Attach(Await(op.Get()));
  ASSERT_TRUE(radio::WaitPoolIdle());
  std::lock_guard<std::mutex> lock(status.mutex);
  // The first Connected is the link coming up for the ceremony, the other two are the blip. Code
  // that takes a Disconnected during pairing for the end of the attempt would give up too early.
  EXPECT_EQ(status.seen, (std::vector<S>{S::Connected, S::Disconnected, S::Connected}));
}

TEST_F(RadioLayerTest, UnpairingEmptiesTheStoreEntry) {
  AddRadio();
  radio::AddPairing({kHeadset, radio::ProtectionLevel::Encryption, "Headset"});
  auto device = Device(kHeadset);  // outside the air, known to the store
  ASSERT_TRUE(device);
  qxrt::HString name;
  ASSERT_EQ(device->get_Name(name.ReleaseAndGetAddressOf()), S_OK);
  // The device is not in the air, so the name can come only from the stored pairing.
  EXPECT_EQ(std::u16string(name.Raw()), u"Headset");
  auto pairing = PairingOf(device);
  ComPtr<enumeration::IDeviceInformationPairing2> pairing2;
  ASSERT_EQ(pairing.As(&pairing2), S_OK);
  // The same request is made twice. The second finds nothing to remove, and that too is a
  // completed operation with its own result, not an error.
  for (auto expected : {enumeration::DeviceUnpairingResultStatus::Unpaired,
                        enumeration::DeviceUnpairingResultStatus::AlreadyUnpaired}) {
    ComPtr<foundation::IAsyncOperation<enumeration::IDeviceUnpairingResult*>> op;
    ASSERT_EQ(pairing2->UnpairAsync(op.GetAddressOf()), S_OK);
    ComPtr<enumeration::IDeviceUnpairingResult> result;
    result.Attach(Await(op.Get()));
    enumeration::DeviceUnpairingResultStatus status{};
    ASSERT_EQ(result->get_Status(&status), S_OK);
    EXPECT_EQ(status, expected);
  }
  EXPECT_FALSE(radio::IsPaired(kHeadset));
}

// Discovers services, characteristics and descriptors and checks them against the instrument's
// table, then subscribes and exchanges one command and reply. The characteristics found on the way
// are the ones used for the exchange.
TEST_F(RadioLayerTest, GattComesFromTheInstrumentsTableAndItsRepliesAreValues) {
  AddRadio();
  auto instrument = AddInstrument(kPlain, air::Need::None);
  auto device = Device(kPlain);
  auto services = Services(device);
  ASSERT_TRUE(services);
  ComPtr<foundation::Collections::IVectorView<gatt::IGattDeviceService*>> list;
  ASSERT_EQ(services->get_Services(list.GetAddressOf()), S_OK);
  UINT32 count = 0;
  ASSERT_EQ(list->get_Size(&count), S_OK);
  ASSERT_EQ(count, 2u);
  ComPtr<gatt::IGattDeviceService> data;
  ASSERT_EQ(list->GetAt(1, data.GetAddressOf()), S_OK);
  GUID uuid{};
  ASSERT_EQ(data->get_Uuid(&uuid), S_OK);
  // Parts from the start and the end of the identifier are compared, so a byte order mix-up in
  // either the integer fields or the trailing bytes would show.
  EXPECT_EQ(uuid.Data1, 0xC1B25000u);
  EXPECT_EQ(uuid.Data2, 0xCAAFu);
  EXPECT_EQ(uuid.Data4[7], 0x40);
  UINT16 handle = 0;
  EXPECT_EQ(data->get_AttributeHandle(&handle), S_OK);
  EXPECT_EQ(handle, 8);
  ComPtr<gatt::IGattDeviceService> past;
  // The index equals the size and is therefore one past the end: E_BOUNDS, with the out pointer
  // left null.
  EXPECT_EQ(list->GetAt(2, past.GetAddressOf()), E_BOUNDS);
  EXPECT_FALSE(past);

  ComPtr<gatt::IGattDeviceService3> data3;
  ASSERT_EQ(data.As(&data3), S_OK);
  ComPtr<foundation::IAsyncOperation<gatt::IGattCharacteristicsResult*>> charsOp;
  ASSERT_EQ(data3->GetCharacteristicsWithCacheModeAsync(bt::BluetoothCacheMode::Uncached, charsOp.GetAddressOf()),
            S_OK);
  ComPtr<gatt::IGattCharacteristicsResult> chars;
  chars.Attach(Await(charsOp.Get()));
  ComPtr<foundation::Collections::IVectorView<gatt::IGattCharacteristic*>> charList;
  ASSERT_EQ(chars->get_Characteristics(charList.GetAddressOf()), S_OK);
  ASSERT_EQ(charList->get_Size(&count), S_OK);
  ASSERT_EQ(count, 3u);
  // Pairs of value handle and property bits, gathered in discovery order.
  std::vector<std::pair<UINT16, std::uint32_t>> seen;
  std::vector<UINT32> descriptorCounts;
  ComPtr<gatt::IGattCharacteristic> notify, command;
  for (UINT32 i = 0; i < count; ++i) {
    ComPtr<gatt::IGattCharacteristic> c;
    ASSERT_EQ(charList->GetAt(i, c.GetAddressOf()), S_OK);
    gatt::GattCharacteristicProperties props{};
    c->get_CharacteristicProperties(&props);
    c->get_AttributeHandle(&handle);
    seen.emplace_back(handle, static_cast<std::uint32_t>(props));
    // Characteristics are picked by the handle of their value, which is unique within a peer's
    // table.
    if (handle == 16) notify = c;
    if (handle == 14) command = c;
    ComPtr<gatt::IGattCharacteristic3> c3;
    ASSERT_EQ(c.As(&c3), S_OK);
    ComPtr<foundation::IAsyncOperation<gatt::IGattDescriptorsResult*>> descOp;
    ASSERT_EQ(c3->GetDescriptorsWithCacheModeAsync(bt::BluetoothCacheMode::Uncached, descOp.GetAddressOf()), S_OK);
    ComPtr<gatt::IGattDescriptorsResult> descs;
    descs.Attach(Await(descOp.Get()));
    ComPtr<foundation::Collections::IVectorView<gatt::IGattDescriptor*>> descList;
    ASSERT_EQ(descs->get_Descriptors(descList.GetAddressOf()), S_OK);
    UINT32 n = 0;
    descList->get_Size(&n);
    descriptorCounts.push_back(n);
  }
  // The bits are 0x20 for indicate, 0x04 for write without response and 0x10 for notify. A
  // declaration comes right before its value, so 13 declares 14 and 15 declares 16, which leaves
  // 12 for the descriptor of 11. The two that can push values have one descriptor each, the
  // command one has none.
  EXPECT_EQ(seen, (std::vector<std::pair<UINT16, std::uint32_t>>{{11, 0x20}, {14, 0x04}, {16, 0x10}}));
  EXPECT_EQ(descriptorCounts, (std::vector<UINT32>{1, 0, 1}));
  const auto modes = radio::CacheModes();
  // One call for the services, one for the characteristics and three for descriptors, one per
  // characteristic. Each of them must have reached the runtime with the mode the caller gave.
  ASSERT_EQ(modes.size(), 5u);
  for (const auto& [call, mode] : modes) EXPECT_EQ(mode, bt::BluetoothCacheMode::Uncached) << call;

  // Subscribed, a command written without response gets its reply as a value.
  std::mutex mutex;
  std::string received;
  auto onValue = qxrt::MakeTypedHandler<gatt::IGattCharacteristic*, gatt::IGattValueChangedEventArgs*>(
      [&](gatt::IGattCharacteristic*, gatt::IGattValueChangedEventArgs* args) {
        ComPtr<streams::IBuffer> value;
        EXPECT_EQ(args->get_CharacteristicValue(value.GetAddressOf()), S_OK);
        UINT32 length = 0;
        value->get_Length(&length);
        ComPtr<::Windows::Storage::Streams::IBufferByteAccess> bytes;
        EXPECT_EQ(value.As(&bytes), S_OK);
        // The pointer leads into the buffer itself, so it is used only while value keeps that
        // buffer alive.
        BYTE* p = nullptr;
        bytes->Buffer(&p);
        std::lock_guard<std::mutex> lock(mutex);
        // A reply may be split over several notifications, so the pieces are joined until the
        // closing carriage return is there.
        received.append(reinterpret_cast<const char*>(p), length);
        return S_OK;
      });
  EventRegistrationToken token{};
  // The handler is added before the peer is told to notify, so the first value cannot slip by
  // unheard.
  ASSERT_EQ(notify->add_ValueChanged(onValue.Get(), &token), S_OK);
  ComPtr<foundation::IAsyncOperation<gatt::GattCommunicationStatus>> cccd;
  ASSERT_EQ(notify->WriteClientCharacteristicConfigurationDescriptorAsync(
                gatt::GattClientCharacteristicConfigurationDescriptorValue::Notify, cccd.GetAddressOf()),
            S_OK);
  EXPECT_EQ(Await(cccd.Get()), gatt::GattCommunicationStatus::Success);
  // The log names the characteristic by its value handle, 16, not by the descriptor's own. The 1
  // is the Notify setting.
  EXPECT_EQ(radio::CccdWrites(), (std::vector<std::pair<std::uint16_t, std::int32_t>>{{16, 1}}));

  auto buffers = GetFactory<streams::IBufferFactory>(RuntimeClass_Buffer);
  ComPtr<streams::IBuffer> buffer;
  ASSERT_EQ(buffers->Create(2, buffer.GetAddressOf()), S_OK);
  // Create sets the capacity, here 2, and the length may not go beyond it.
  EXPECT_EQ(buffer->put_Length(3), E_INVALIDARG);
  // The length decides how many bytes are written to the peer, so it has to be set in addition to
  // filling the memory.
  ASSERT_EQ(buffer->put_Length(2), S_OK);
  ComPtr<::Windows::Storage::Streams::IBufferByteAccess> access;
  ASSERT_EQ(buffer.As(&access), S_OK);
  BYTE* p = nullptr;
  ASSERT_EQ(access->Buffer(&p), S_OK);
  // Two bytes, without the terminator of the literal.
  std::memcpy(p, "?\r", 2);
  ComPtr<foundation::IAsyncOperation<gatt::GattCommunicationStatus>> write;
  ASSERT_EQ(command->WriteValueWithOptionAsync(buffer.Get(), gatt::GattWriteOption::WriteWithoutResponse,
                                               write.GetAddressOf()),
            S_OK);
  // Success means that the command went out. The reply is a separate notification and may come
  // before or after this point, hence the polling below.
  EXPECT_EQ(Await(write.Get()), gatt::GattCommunicationStatus::Success);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return received.find('\r') != std::string::npos;
  }));
  EXPECT_EQ(received, "12.345\r");
  ASSERT_EQ(instrument->Writes().size(), 2u);  // the CCCD, then the command
  EXPECT_FALSE(instrument->Writes()[1].withResponse);
  EXPECT_EQ(notify->remove_ValueChanged(token), S_OK);
}

TEST_F(RadioLayerTest, ClosingADeviceCancelsItsOperationsAndStopsItsEvents) {
  AddRadio();
  auto instrument = AddInstrument(kPlain, air::Need::None);
  auto device = Device(kPlain);
  StatusLog status;
  EventRegistrationToken token{};
  ASSERT_EQ(device->add_ConnectionStatusChanged(status.handler.Get(), &token), S_OK);
  // One discovery that the runtime holds back, one that runs normally first.
  ASSERT_TRUE(Services(device));
  ASSERT_TRUE(Eventually([&] { return status.Count() == 1; }));
  // The operation gets no end of its own, so whatever ends it later can only be Close.
  radio::SetOutcome("BluetoothLEDevice.GetGattServicesWithCacheModeAsync", {.never = true}, 1);
  ComPtr<bt::IBluetoothLEDevice3> device3;
  ASSERT_EQ(device.As(&device3), S_OK);
  ComPtr<foundation::IAsyncOperation<gatt::IGattDeviceServicesResult*>> held;
  ASSERT_EQ(device3->GetGattServicesWithCacheModeAsync(bt::BluetoothCacheMode::Uncached, held.GetAddressOf()), S_OK);
  auto ended = Watch(held.Get());
  // About 20 ms real. It shows that the operation is truly pending and not merely slow to report.
  sim::bench().clock().Sleep(200);
  EXPECT_EQ(ended->calls, 0);

  ComPtr<foundation::IClosable> closable;
  ASSERT_EQ(device.As(&closable), S_OK);
  ASSERT_EQ(closable->Close(), S_OK);
  // Closing does not drop pending operations silently: their completion handlers still run, with
  // Canceled. Code that waits for a completion therefore wakes up when the device is closed.
  ASSERT_TRUE(ended->Wait());
  EXPECT_EQ(ended->status, AsyncStatus::Canceled);
  // The link went with the last device; nothing more is told.
  ASSERT_TRUE(Eventually([&] { return instrument->LinkCount() == 0; }));
  ASSERT_TRUE(radio::WaitPoolIdle());
  // The count is still the one Connected. The link's end after Close is not told as Disconnected,
  // so code that closes a device must not wait for that event.
  EXPECT_EQ(status.Count(), 1u);
  // Close has removed the status handler without a call to remove_ConnectionStatusChanged.
  EXPECT_EQ(radio::LiveRegistrations(), 0u);
  ComPtr<foundation::IAsyncOperation<gatt::IGattDeviceServicesResult*>> late;
  // A closed device refuses at the call itself and gives no operation, so no completion will
  // follow.
  EXPECT_EQ(device3->GetGattServicesWithCacheModeAsync(bt::BluetoothCacheMode::Uncached, late.GetAddressOf()),
            RO_E_CLOSED);
  // Once the caller lets go, nothing of the runtime is left behind.
  held = nullptr;
  // Each of these pointers holds its own reference to the same device, so all must be let go
  // before it can be destroyed.
  closable = nullptr;
  device3 = nullptr;
  device = nullptr;
  // Polled because pool threads may still be dropping their last references. The handler in the
  // status log is held throughout, so the count covers the runtime's objects and not the caller's
  // handlers.
  EXPECT_TRUE(Eventually([] { return radio::LiveObjects() == 0; })) << radio::LiveObjects();
  EXPECT_EQ(radio::LiveStrings(), 0u);
}

// The characteristic with this value handle, read through the services.
ComPtr<gatt::IGattCharacteristic> CharacteristicAt(const ComPtr<gatt::IGattDeviceServicesResult>& services,
                                                   UINT16 wanted) {
  // Asks each service in turn for its characteristics and returns on the first match, so later
  // services are not queried. Gives null when the handle is in none of them. The services result
  // must not be null.
  ComPtr<foundation::Collections::IVectorView<gatt::IGattDeviceService*>> list;
  EXPECT_EQ(services->get_Services(list.GetAddressOf()), S_OK);
  UINT32 count = 0;
  list->get_Size(&count);
  for (UINT32 i = 0; i < count; ++i) {
    ComPtr<gatt::IGattDeviceService> service;
    list->GetAt(i, service.GetAddressOf());
    ComPtr<gatt::IGattDeviceService3> service3;
    EXPECT_EQ(service.As(&service3), S_OK);
    ComPtr<foundation::IAsyncOperation<gatt::IGattCharacteristicsResult*>> op;
    EXPECT_EQ(service3->GetCharacteristicsWithCacheModeAsync(bt::BluetoothCacheMode::Uncached, op.GetAddressOf()),
              S_OK);
    ComPtr<gatt::IGattCharacteristicsResult> result;
    result.Attach(Await(op.Get()));
    ComPtr<foundation::Collections::IVectorView<gatt::IGattCharacteristic*>> chars;
    EXPECT_EQ(result->get_Characteristics(chars.GetAddressOf()), S_OK);
    UINT32 n = 0;
    chars->get_Size(&n);
    for (UINT32 j = 0; j < n; ++j) {
      ComPtr<gatt::IGattCharacteristic> c;
      chars->GetAt(j, c.GetAddressOf());
      UINT16 handle = 0;
      c->get_AttributeHandle(&handle);
      if (handle == wanted) return c;
    }
  }
  return nullptr;
}

// Turns notifications on at the peer by writing the characteristic's configuration descriptor. The
// status is handed back unchecked because one caller expects a refusal.
gatt::GattCommunicationStatus Subscribe(const ComPtr<gatt::IGattCharacteristic>& c) {
  ComPtr<foundation::IAsyncOperation<gatt::GattCommunicationStatus>> op;
  EXPECT_EQ(c->WriteClientCharacteristicConfigurationDescriptorAsync(
                gatt::GattClientCharacteristicConfigurationDescriptorValue::Notify, op.GetAddressOf()),
            S_OK);
  return Await(op.Get());
}

TEST_F(RadioLayerTest, ASecureInstrumentsDescriptorsWantAPairedLink) {
  AddRadio();
  AddInstrument(kSecure, air::Need::Encryption);
  {
    auto device = Device(kSecure);
    auto notify = CharacteristicAt(Services(device), 16);
    ASSERT_TRUE(notify);
    // Discovery works on the plain link; it is the write to the descriptor that the instrument
    // refuses. The refusal is the value of an operation that completed, not an error of the
    // operation.
    EXPECT_EQ(Subscribe(notify), gatt::GattCommunicationStatus::AccessDenied);
    ComPtr<enumeration::IDeviceInformationPairing2> pairing2;
    ASSERT_EQ(PairingOf(device).As(&pairing2), S_OK);
    ComPtr<enumeration::IDeviceInformationCustomPairing> custom;
    ASSERT_EQ(pairing2->get_Custom(custom.GetAddressOf()), S_OK);
    auto accept = qxrt::MakeTypedHandler<enumeration::IDeviceInformationCustomPairing*,
                                         enumeration::IDevicePairingRequestedEventArgs*>(
        [](enumeration::IDeviceInformationCustomPairing*, enumeration::IDevicePairingRequestedEventArgs* args) {
          return args->Accept();
        });
    EventRegistrationToken token{};
    ASSERT_EQ(custom->add_PairingRequested(accept.Get(), &token), S_OK);
    ComPtr<foundation::IAsyncOperation<enumeration::IDevicePairingResult*>> op;
    ASSERT_EQ(custom->PairWithProtectionLevelAsync(enumeration::DevicePairingKinds::ConfirmOnly,
                                                   radio::ProtectionLevel::Encryption, op.GetAddressOf()),
              S_OK);
    ComPtr<enumeration::IDevicePairingResult> result;
    result.Attach(Await(op.Get()));
    // The characteristic found before pairing is still good: neither discovery nor the link has to
    // be redone by the caller for the same write to pass.
    EXPECT_EQ(Subscribe(notify), gatt::GattCommunicationStatus::Success);
    ComPtr<foundation::IClosable> closable;
    ASSERT_EQ(device.As(&closable), S_OK);
    // Ends the first link, so that what follows depends on the stored pairing and not on
    // encryption left from the ceremony.
    ASSERT_EQ(closable->Close(), S_OK);
  }
  // A later link to the bonded instrument is encrypted as it comes up.
  auto device = Device(kSecure);
  auto notify = CharacteristicAt(Services(device), 16);
  ASSERT_TRUE(notify);
  // No pairing handler is registered this time, and none is needed.
  EXPECT_EQ(Subscribe(notify), gatt::GattCommunicationStatus::Success);
}

TEST_F(RadioLayerTest, APeerDroppingTheLinkIsToldAndTheNextOperationLinksAgain) {
  AddRadio();
  auto instrument = AddInstrument(kPlain, air::Need::None);
  auto device = Device(kPlain);
  StatusLog status;
  EventRegistrationToken token{};
  ASSERT_EQ(device->add_ConnectionStatusChanged(status.handler.Get(), &token), S_OK);
  ASSERT_TRUE(Services(device));
  // Each step waits until the change has been told before causing the next one, so two changes
  // cannot run together and the final sequence is exact.
  ASSERT_TRUE(Eventually([&] { return status.Count() == 1; }));
  // The peer ends the link, not the caller. The device object stays open, which is why the next
  // discovery may link again.
  instrument->Drop();
  ASSERT_TRUE(Eventually([&] { return status.Count() == 2; }));
  ASSERT_TRUE(Services(device));
  ASSERT_TRUE(Eventually([&] { return status.Count() == 3; }));
  std::lock_guard<std::mutex> lock(status.mutex);
  using S = bt::BluetoothConnectionStatus;
  EXPECT_EQ(status.seen, (std::vector<S>{S::Connected, S::Disconnected, S::Connected}));
}

TEST_F(RadioLayerTest, ASilentPeersOperationEndsWithAnErrorAfterTheLimit) {
  AddRadio();
  auto instrument = AddInstrument(kPlain, air::Need::None);
  // The limit is counted on the bench clock: 2000 ms at twenty times speed takes about 100 ms.
  radio::SetOperationLimit(2000);
  sim::bench().clock().SetScale(20);
  auto device = Device(kPlain);
  // Far longer than the limit, so the answer cannot arrive in time and the limit alone ends the
  // operation.
  instrument->SetAttDelay(100000);
  AsyncStatus status{};
  const std::uint32_t start = sim::bench().clock().Now();
  Services(device, &status);
  EXPECT_EQ(status, AsyncStatus::Error);
  // Unsigned subtraction gives the right span even if the clock's counter wraps in between. The
  // lower bound shows that the operation did not fail at once for some other reason.
  EXPECT_GE(sim::bench().clock().Now() - start, 2000u);
}

TEST_F(RadioLayerTest, ThePoolGrowsForNestedBlockingCompletions) {
  AddRadio();
  AddInstrument(kPlain, air::Need::None);
  auto statics = GetFactory<bt::IBluetoothLEDeviceStatics>(RuntimeClass_BluetoothLEDevice);
  // A pointer that the nested handlers read when they run. It is set just before the run, because
  // the recorder is defined after the lambda that uses it.
  std::function<void()>* nestRecord = nullptr;
  // Each completion starts the next operation and blocks until it ends, as
  // a connection's nested waits do; each ends a little later, so that its
  // handler is given first and runs on the pool. An operation that ended
  // before its handler was given would run it at once on the giving
  // thread: the clock at real speed leaves a loaded machine a whole second
  // between the start and the handler.
  sim::bench().clock().SetScale(1);
  // Given without a count, so it holds for all the operations below and not just for the next.
  radio::SetOutcome("BluetoothLEDeviceStatics.FromBluetoothAddressAsync", {.delayMs = 1000});
  // A std::function so that the lambda can call itself by name. Each level starts an operation and
  // blocks its thread until that operation's handler, and with it all deeper levels, has finished.
  std::function<HRESULT(int)> nest = [&](int depth) -> HRESULT {
    if (depth == 0) return S_OK;
    ComPtr<foundation::IAsyncOperation<bt::IBluetoothLEDevice*>> op;
    EXPECT_EQ(statics->FromBluetoothAddressAsync(U64(kPlain), op.GetAddressOf()), S_OK);
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    auto handler = qxrt::MakeCompletedHandler<bt::IBluetoothLEDevice*>(
        [&](foundation::IAsyncOperation<bt::IBluetoothLEDevice*>*, AsyncStatus) {
          if (nestRecord) (*nestRecord)();
          // Runs before done is set and before the lock is taken, so this thread stays blocked
          // while the next level needs another one.
          nest(depth - 1);
          std::lock_guard<std::mutex> lock(mutex);
          done = true;
          cv.notify_all();
          return S_OK;
        });
    EXPECT_EQ(op->put_Completed(handler.Get()), S_OK);
    std::unique_lock<std::mutex> lock(mutex);
    // The outermost waits for all six seconds of the nested operations.
    EXPECT_TRUE(cv.wait_for(lock, 60s, [&] { return done; }));
    return S_OK;
  };
  const std::thread::id caller = std::this_thread::get_id();
  std::set<std::thread::id> threads;
  std::mutex threadsMutex;
  // Keeps the identity of each thread that runs a completion; the set removes duplicates.
  std::function<void()> record = [&] {
    std::lock_guard<std::mutex> lock(threadsMutex);
    threads.insert(std::this_thread::get_id());
  };
  nestRecord = &record;
  // The caller waits for level 6, whose handler on one pool thread waits for level 5, and so on
  // down to level 1, whose handler calls nest(0) and returns. At that moment six pool threads are
  // inside handlers. A pool of five or fewer would stand still until the waits ran out.
  nest(6);
  nestRecord = nullptr;
  EXPECT_GE(radio::PoolPeak(), 6u);
  // Exactly six, as a blocked thread cannot take the next completion and be counted twice.
  EXPECT_EQ(threads.size(), 6u);
  EXPECT_EQ(threads.count(caller), 0u);
}

// ---------------------------------------------------------------- fault keys

// Each key fails the one call it names, with the code set, and nothing else.
TEST_F(RadioLayerTest, EachFaultKeyFailsOnlyItsCall) {
  AddRadio();
  AddInstrument(kPlain, air::Need::None);
  auto device = Device(kPlain);
  auto pairing = PairingOf(device);
  // Compared for equality below, so some other failure of the armed call is not taken for the
  // injected one.
  constexpr HRESULT kCode = HResult(0x80070015u);
  struct Row {
    const char* key;
    std::function<HRESULT()> call;
  };
  auto watcher = WatcherRig::Make().watcher;
  auto buffers = GetFactory<streams::IBufferFactory>(RuntimeClass_Buffer);
  ComPtr<streams::IBuffer> buffer;
  ASSERT_EQ(buffers->Create(4, buffer.GetAddressOf()), S_OK);
  auto received = qxrt::MakeTypedHandler<adv::IBluetoothLEAdvertisementWatcher*,
                                         adv::IBluetoothLEAdvertisementReceivedEventArgs*>(
      [](adv::IBluetoothLEAdvertisementWatcher*, adv::IBluetoothLEAdvertisementReceivedEventArgs*) { return S_OK; });
  // This token and the pointers below are captured by reference and reused by all the rows, so
  // they must outlive the table.
  EventRegistrationToken token{};
  ComPtr<::Windows::Storage::Streams::IBufferByteAccess> access;
  ComPtr<streams::IBuffer> made;
  ComPtr<enumeration::IDeviceInformation> info;
  ComPtr<enumeration::IDeviceInformation2> info2;
  ComPtr<enumeration::IDeviceInformationCustomPairing> custom;
  ComPtr<bt::IBluetoothLEDevice2> d2;
  ComPtr<bt::IBluetoothLEDevice3> d3;
  ComPtr<foundation::IClosable> closable;
  ComPtr<enumeration::IDeviceInformationPairing2> p2;
  qxrt::HString name;
  boolean flag = 0;
  bt::BluetoothConnectionStatus status{};
  // Row order matters. Some later rows first query an interface that has a key of its own and
  // expect success. With the IBluetoothLEDevice2 query armed, the first row uses up the fault, so
  // the get_DeviceInformation row can query it freely; placed before it, that row would take the
  // failure instead. Start also has to come before Stop.
  const std::vector<Row> rows = {
      {"BluetoothLEDevice.QI.IBluetoothLEDevice2", [&] { return device.As(&d2); }},
      {"BluetoothLEDevice.QI.IBluetoothLEDevice3", [&] { return device.As(&d3); }},
      {"BluetoothLEDevice.QI.IClosable", [&] { return device.As(&closable); }},
      {"BluetoothLEDevice.get_Name", [&] { return device->get_Name(name.ReleaseAndGetAddressOf()); }},
      {"BluetoothLEDevice.get_ConnectionStatus", [&] { return device->get_ConnectionStatus(&status); }},
      {"DeviceInformationPairing.QI.IDeviceInformationPairing2", [&] { return pairing.As(&p2); }},
      {"DeviceInformationPairing.get_IsPaired", [&] { return pairing->get_IsPaired(&flag); }},
      {"DeviceInformationPairing.get_CanPair", [&] { return pairing->get_CanPair(&flag); }},
      {"BluetoothLEDevice.get_DeviceInformation",
       [&] {
         EXPECT_EQ(device.As(&d2), S_OK);
         // Each row runs once per key, so the pointer from the previous pass is released before it
         // is overwritten.
         return d2->get_DeviceInformation(info.ReleaseAndGetAddressOf());
       }},
      {"DeviceInformation.QI.IDeviceInformation2",
       [&] {
         EXPECT_EQ(device.As(&d2), S_OK);
         EXPECT_EQ(d2->get_DeviceInformation(info.ReleaseAndGetAddressOf()), S_OK);
         return info.As(&info2);
       }},
      {"DeviceInformationPairing.get_Custom",
       [&] {
         EXPECT_EQ(pairing.As(&p2), S_OK);
         return p2->get_Custom(custom.ReleaseAndGetAddressOf());
       }},
      {"BluetoothLEAdvertisementWatcher.put_ScanningMode",
       [&] { return watcher->put_ScanningMode(adv::BluetoothLEScanningMode::Active); }},
      {"BluetoothLEAdvertisementWatcher.add_Received",
       [&] {
         const HRESULT hr = watcher->add_Received(received.Get(), &token);
         // Registered and removed in one go, so that passes do not pile up handlers on the
         // watcher.
         if (SUCCEEDED(hr)) watcher->remove_Received(token);
         return hr;
       }},
      {"BluetoothLEAdvertisementWatcher.Start",
       [&] {
         // A Stop of the row before ends once its Stopped event is out.
         EXPECT_TRUE(Eventually([&] {
           adv::BluetoothLEAdvertisementWatcherStatus now{};
           watcher->get_Status(&now);
           return now != adv::BluetoothLEAdvertisementWatcherStatus::Stopping;
         }));
         // In the pass where this call is made to fail, the Stop row still expects success,
         // although the watcher was not started.
         return watcher->Start();
       }},
      {"BluetoothLEAdvertisementWatcher.Stop", [&] { return watcher->Stop(); }},
      {"BufferFactory.Create", [&] { return buffers->Create(4, made.ReleaseAndGetAddressOf()); }},
      {"Buffer.put_Length", [&] { return buffer->put_Length(2); }},
      {"Buffer.QI.IBufferByteAccess", [&] { return buffer.As(&access); }},
      {"RoActivateInstance.BluetoothLEAdvertisementFilter",
       [&] {
         qxrt::HStringReference ref(RuntimeClass_BluetoothLEAdvertisementFilter);
         ComPtr<IInspectable> filter;
         return RoActivateInstance(ref.Get(), filter.GetAddressOf());
       }},
      {"RoGetActivationFactory.GattDeviceService",
       [&] {
         qxrt::HStringReference ref(RuntimeClass_GattDeviceService);
         ComPtr<gatt::IGattDeviceServiceStatics> f;
         return RoGetActivationFactory(ref.Get(), IidOf<gatt::IGattDeviceServiceStatics>(),
                                       reinterpret_cast<void**>(f.GetAddressOf()));
       }},
      {"RoGetActivationFactory.BluetoothLEAdvertisementWatcher",
       [&] {
         qxrt::HStringReference ref(RuntimeClass_BluetoothLEAdvertisementWatcher);
         ComPtr<adv::IBluetoothLEAdvertisementWatcherFactory> f;
         return RoGetActivationFactory(ref.Get(), IidOf<adv::IBluetoothLEAdvertisementWatcherFactory>(),
                                       reinterpret_cast<void**>(f.GetAddressOf()));
       }},
      {"RoGetActivationFactory.Buffer",
       [&] {
         qxrt::HStringReference ref(RuntimeClass_Buffer);
         ComPtr<streams::IBufferFactory> f;
         return RoGetActivationFactory(ref.Get(), IidOf<streams::IBufferFactory>(),
                                       reinterpret_cast<void**>(f.GetAddressOf()));
       }},
      {"RoGetActivationFactory.BluetoothLEDevice",
       [&] {
         qxrt::HStringReference ref(RuntimeClass_BluetoothLEDevice);
         ComPtr<bt::IBluetoothLEDeviceStatics> f;
         return RoGetActivationFactory(ref.Get(), IidOf<bt::IBluetoothLEDeviceStatics>(),
                                       reinterpret_cast<void**>(f.GetAddressOf()));
       }},
      {"BluetoothLEDevice.GetGattServicesWithCacheModeAsync.put_Completed",
       [&] {
         EXPECT_EQ(device.As(&d3), S_OK);
         ComPtr<foundation::IAsyncOperation<gatt::IGattDeviceServicesResult*>> op;
         EXPECT_EQ(d3->GetGattServicesWithCacheModeAsync(bt::BluetoothCacheMode::Uncached, op.GetAddressOf()), S_OK);
         HRESULT put = S_OK;
         // The operation starts normally and only the registration may fail, so its code is
         // fetched through the second parameter. The returned record is dropped: a handler that
         // was accepted holds its own share and may run later.
         Watch(op.Get(), &put);
         return put;
       }},
  };
  // Every key is tried against the whole table, so a fault that struck a neighbouring call as well
  // would show under that call's name.
  for (const Row& armed : rows) {
    SCOPED_TRACE(armed.key);
    sim::bench().faults().Fail(armed.key, 1, static_cast<std::uint32_t>(kCode));
    for (const Row& row : rows) {
      const HRESULT hr = row.call();
      // Rows are compared by address, which is why both loops go by reference; a copy would never
      // match.
      if (&row == &armed) {
        EXPECT_EQ(hr, kCode) << row.key;
      } else {
        EXPECT_TRUE(SUCCEEDED(hr)) << row.key;
      }
    }
    // Disarms the key before the next pass, even if its call did not reach the fault point.
    sim::bench().faults().Clear(armed.key);
  }
  // The watcher may be stopped already, so the result is ignored. The discoveries started by the
  // last row are not awaited there, and the drain below covers them.
  watcher->Stop();
  ASSERT_TRUE(radio::WaitPoolIdle());
}

}  // namespace
