// The bench's radio side: the computer's Bluetooth radios (behind the
// classic radio calls of platform/bluetooth.h), the runtime's Bluetooth LE
// objects (behind platform/winrt.h and platform/winrt_bluetooth.h) and the
// system's pairing store (behind BluetoothRemoveDevice, the Bluetooth LE
// interfaces of the SetupAPI stand-in, IsPaired and UnpairAsync).
//
// Radios. None unless a test or qxhost adds one. They are listed by the
// radio search in the order added. The first one is the runtime's adapter:
// its address is its central's address on the air (sim::air), so the
// watcher hears the air's instruments and the devices link with them.
// Switched off, the adapter aborts a running watcher (Stopped with
// RadioNotAvailable), takes every link down, and a watcher started while it
// is off aborts at once the same way.
//
// Runtime objects. They sit on the air's protocol-neutral central:
// - each advertising report (advertisement or scan response) is one
//   Received event, with its AD structures as sections;
// - FromBluetoothAddressAsync gives a device for an address the air or the
//   pairing store knows, null for any other. It carries the address type
//   the instrument has on the air, public or random (of two on the same 48
//   bits, the one in range, public first), or the stored one;
// - a device's link comes up on its first pairing or GATT operation and
//   goes down when the peer drops it, the radio goes off, or every device
//   object of that address is closed; ConnectionStatusChanged tells each
//   change;
// - pairing follows the instrument's security need: with one, one
//   PairingRequested (ConfirmOnly) and, once accepted, Paired at
//   Encryption, bonded on both sides and stored; without one, Failed (19)
//   at None. A request not accepted ends the pairing RejectedByHandler;
// - GATT services, characteristics and descriptors are read from the
//   instrument's table; the cache mode of every discovery call is recorded;
//   a CCCD write writes the instrument's descriptor; a write without
//   response writes the command characteristic;
// - an operation on a silent peer ends with AsyncStatus Error (E_TIMEOUT)
//   after the runtime's own limit (SetOperationLimit); only the Never
//   outcome holds one back, until its device is closed.
//
// How callbacks run (so that the library may block in them as it does):
// every completion handler and event handler runs on a bench pool thread,
// never on the air thread (which only hands over), never on the thread
// that started the operation (except put_Completed on an operation that
// has finished, which runs the handler at once on the caller's thread), and
// never under a bench lock. The pool grows on demand. One source's events
// (a watcher's, a device's, a characteristic's) come in order, one at a
// time, unless SetConcurrentEvents lets them overlap. remove_... never
// waits for an invocation in flight, works from inside the handler it
// removes, and no invocation starts after it returns. Closing a device ends
// its operations (and those of its services and characteristics) Canceled
// and stops their events.
//
// Fault keys. Every runtime call enters sim::bench().faults() with its key
// first; a switch set there makes it fail synchronously with the switch's
// code as HRESULT (0: E_FAIL), changing nothing. Keys:
// - "RoInitialize", "RoGetActivationFactory.<Class>", "RoActivateInstance.<Class>"
//   with <Class> the last part of the class name (BluetoothLEDevice,
//   GattDeviceService, BluetoothLEAdvertisementWatcher, Buffer,
//   BluetoothLEAdvertisementFilter);
// - "<Class>.<method>" for every method of a runtime object, <Class> the
//   runtime class without its namespace and without the I:
//   "BluetoothLEAdvertisementWatcher.Start", "BluetoothLEDevice.get_Name",
//   "GattCharacteristic.WriteClientCharacteristicConfigurationDescriptorAsync",
//   "DevicePairingRequestedEventArgs.Accept", "Buffer.put_Length",
//   "BufferFactory.Create", "BluetoothLEAdvertisementWatcherFactory.Create",
//   "BluetoothLEDeviceStatics.FromBluetoothAddressAsync";
// - "<Class>.QI.<Interface>" for each step from one interface of an object to
//   another: "BluetoothLEDevice.QI.IBluetoothLEDevice2",
//   "BluetoothLEDevice.QI.IBluetoothLEDevice3", "BluetoothLEDevice.QI.IClosable",
//   "DeviceInformation.QI.IDeviceInformation2",
//   "DeviceInformationPairing.QI.IDeviceInformationPairing2",
//   "GattDeviceService.QI.IGattDeviceService3", "GattDeviceService.QI.IClosable",
//   "GattCharacteristic.QI.IGattCharacteristic3", "Buffer.QI.IBufferByteAccess";
// - "Vector<Element>.get_Size" and "Vector<Element>.GetAt" for the lists
//   (Element: GattDeviceService, GattCharacteristic, GattDescriptor,
//   BluetoothLEAdvertisementDataSection);
// - "<start key>.put_Completed" and "<start key>.GetResults" for an
//   operation started by the call <start key>.
// An operation's end is set with SetOutcome under its start key.
//
// For the radio code and its tests:
// - qxhost's `radio add ADDRESS NAME` is AddRadio, `radio off` SetRadioOn(false);
// - an operation that has ended before put_Completed is called runs its
//   handler inside put_Completed, on the caller's thread (the early knob
//   makes that happen for sure); code that waits must handle both;
// - a key that two steps share is told apart with the switch's times and
//   skip: GattCharacteristic.get_Uuid (reading the discovered
//   characteristics, and the sender of ValueChanged),
//   DeviceInformationPairing.QI.IDeviceInformationPairing2 (the check of an
//   existing pairing, and the pairing itself), Buffer.QI.IBufferByteAccess
//   (a buffer written, and one received);
// - characteristics and descriptors offer no IClosable, as on the real
//   runtime: only the device and the services are closable.
//
// Everything here is thread-safe. sim::bench().Reset() clears it all:
// radios, the pairing store, the knobs and the records. Runtime objects the
// library still holds stay valid: their events stop, their operations under
// way end (Canceled), and a watcher that was started hears nothing more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/winrt_bluetooth.h"
#include "sim/air/air.h"

namespace sim::radio {

// ---------------------------------------------------------------- radios

struct RadioConfig {
  // Most significant byte first, as the air writes addresses; the radio
  // info holds it least significant first ("665544332211" has rgBytes
  // 11 22 33 44 55 66).
  air::Address address;
  std::u16string name = u"Bluetooth radio";
  // BluetoothGetRadioInfo fails for it (ERROR_GEN_FAILURE).
  bool infoFails = false;
};

// Adds a radio after those there; its index. The first is the adapter.
std::size_t AddRadio(RadioConfig config);
std::size_t RadioCount();
// The adapter's address; nullopt while there is no radio.
std::optional<air::Address> AdapterAddress();
// Switches the adapter off or on. Off: a started watcher aborts with
// RadioNotAvailable, links drop, Start fails. Back on, scans may start again.
void SetRadioOn(bool on);
bool RadioOn();
// Radio handles the search handed out and nobody closed yet; searches not
// yet closed.
std::size_t OpenRadioHandles();
std::size_t OpenRadioSearches();

// ---------------------------------------------------------------- pairing store

using ProtectionLevel = ABI::Windows::Devices::Enumeration::DevicePairingProtectionLevel;

struct Pairing {
  air::Address address;
  ProtectionLevel level = ProtectionLevel::Encryption;
  // For devices outside the air (a headset); empty for the air's.
  std::string name;
};

// The store knows a device by its 48 bits: a lookup or a removal matches
// whatever address type the device was stored with.
//
// A device the system knows: it joins the store (and the interface list);
// the adapter's central keeps a bond with it. A device outside the air
// (a headset) is known to FromBluetoothAddressAsync too.
void AddPairing(Pairing pairing);
bool IsPaired(const air::Address& address);
std::optional<Pairing> FindPairing(const air::Address& address);
// In the order they were stored.
std::vector<Pairing> Pairings();
// Every change of the store, one line each: "paired 0123456789AB level 2",
// "unpaired 0123456789AB" (UnpairAsync), "removed 0123456789AB"
// (BluetoothRemoveDevice), "added 0123456789AB level 2" (AddPairing).
std::vector<std::string> PairingLog();

// The Bluetooth LE interface path of a stored device, as the SetupAPI walk
// gives it: "\\?\bthle#dev_0123456789ab#7&1a2b3c&0&0123456789ab#{781aee18-
// 7733-4ce4-add0-91f41c67b592}" (lower case).
std::u16string InterfacePathOf(const air::Address& address);
// The Bluetooth LE interfaces the SetupAPI walk lists: the stored
// devices' in store order, then those added.
struct KnownInterface {
  std::u16string path;
  bool detailFails = false;
};
std::vector<KnownInterface> Interfaces();
// Another interface of the class, after the stored ones: a path of any
// form; detailFails: reading its detail fails (ERROR_GEN_FAILURE).
void AddInterface(std::u16string path, bool detailFails = false);

// ---------------------------------------------------------------- knobs

using AsyncStatus = ABI::Windows::Foundation::AsyncStatus;

// How an operation ends, in place of what the air makes of it.
struct Outcome {
  AsyncStatus status = AsyncStatus::Completed;
  // A Completed operation whose result carries a status (pairing, unpairing,
  // GATT writes, the GATT results) reports this value in place of its own.
  std::optional<std::int32_t> resultStatus;
  // A pairing reports this level used in place of its own.
  std::optional<ProtectionLevel> levelUsed;
  // It ends this many bench milliseconds later than it would.
  std::uint32_t delayMs = 0;
  // It never ends until its device is closed (then Canceled).
  bool never = false;
  // It has ended before its start call returns, so put_Completed runs the
  // handler at once on the caller's thread.
  bool early = false;
};

// The next `times` operations started by `startKey` (negative: every one
// until cleared) end as `outcome` says.
void SetOutcome(const std::string& startKey, Outcome outcome, int times = -1);
void ClearOutcome(const std::string& startKey);

// What pairing an instrument looks like to the runtime.
struct PairingProfile {
  bool canPair = true;
  // PairingRequested is raised this many times before the pairing ends
  // (only the first acceptance counts).
  int requests = 1;
  // The link reports Disconnected and Connected again while pairing.
  bool statusBlip = false;
};
void SetPairingProfile(const air::Address& instrument, PairingProfile profile);

// The limit after which an operation on a silent peer ends with Error; 30 s
// of bench time by default.
void SetOperationLimit(std::uint32_t ms);

// One source's events may overlap (delivered on several pool threads at
// once) instead of coming one at a time.
void SetConcurrentEvents(bool concurrent);

// Delivers one advertisement to every started watcher as if heard from the
// air: the address (48 bits) and its AD structures (type, bytes).
void InjectAdvertisement(std::uint64_t address,
                         std::vector<std::pair<std::uint8_t, air::Bytes>> sections);
// Aborts every started watcher with this error (as the runtime does when
// the radio fails under it).
void AbortWatchers(ABI::Windows::Devices::Bluetooth::BluetoothError error);

// ---------------------------------------------------------------- observers

// The cache mode of every discovery call, with its class and method
// ("BluetoothLEDevice.GetGattServicesWithCacheModeAsync"), in call order.
std::vector<std::pair<std::string, ABI::Windows::Devices::Bluetooth::BluetoothCacheMode>> CacheModes();
// The CCCD values written, with the characteristic's value handle.
std::vector<std::pair<std::uint16_t, std::int32_t>> CccdWrites();

// Pool threads started in all, running a handler now, most at once.
std::size_t PoolThreadsStarted();
std::size_t PoolBusy();
std::size_t PoolPeak();
// Waits (real time) until no handler runs or is waiting to run.
bool WaitPoolIdle(std::uint32_t timeoutMs = 10000);

// Runtime objects alive now (counted objects not yet released to zero), for
// leak checks; and the handlers registered and not removed.
std::size_t LiveObjects();
std::size_t LiveRegistrations();

// Runtime strings made and not yet deleted.
std::size_t LiveStrings();

// Threads that called RoInitialize without a matching RoUninitialize.
std::size_t InitializedThreads();

}  // namespace sim::radio
