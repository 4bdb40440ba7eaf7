// The runtime's Bluetooth LE, pairing and buffer classes, by the ABI
// interfaces the radio code calls: the advertisement watcher and what it
// hands over, the device and its statics, the device's pairing, the GATT
// services, characteristics and descriptors with their results, and the
// buffers. Each runtime class is reached through several interfaces, as on
// the real runtime: a step from one to the next (device to device2, pairing
// to pairing2, service to service3, characteristic to characteristic3, to
// IClosable, to IBufferByteAccess) is a QueryInterface that can fail.
//
// Values are those of the runtime's own enumerations. Only the calls the
// radio code makes are declared.
#pragma once

#include "platform/winrt.h"

// Runtime class names, for RoGetActivationFactory and RoActivateInstance.
inline constexpr WCHAR RuntimeClass_BluetoothLEDevice[] = u"Windows.Devices.Bluetooth.BluetoothLEDevice";
inline constexpr WCHAR RuntimeClass_GattDeviceService[] =
    u"Windows.Devices.Bluetooth.GenericAttributeProfile.GattDeviceService";
inline constexpr WCHAR RuntimeClass_BluetoothLEAdvertisementWatcher[] =
    u"Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisementWatcher";
inline constexpr WCHAR RuntimeClass_BluetoothLEAdvertisementFilter[] =
    u"Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisementFilter";
inline constexpr WCHAR RuntimeClass_Buffer[] = u"Windows.Storage.Streams.Buffer";

// ---------------------------------------------------------------- buffers

namespace ABI::Windows::Storage::Streams {

struct IBuffer : IInspectable {
  QXRT_INTERFACE("Windows.Storage.Streams.IBuffer");
  virtual HRESULT get_Capacity(UINT32* value) = 0;
  virtual HRESULT get_Length(UINT32* value) = 0;
  // At most the capacity (E_INVALIDARG beyond).
  virtual HRESULT put_Length(UINT32 value) = 0;

 protected:
  ~IBuffer() = default;
};

struct IBufferFactory : IInspectable {
  QXRT_INTERFACE("Windows.Storage.Streams.IBufferFactory");
  // An empty buffer (length 0) that holds up to capacity bytes.
  virtual HRESULT Create(UINT32 capacity, IBuffer** value) = 0;

 protected:
  ~IBufferFactory() = default;
};

}  // namespace ABI::Windows::Storage::Streams

namespace Windows::Storage::Streams {

// The bytes of a buffer (its capacity), reached by QueryInterface.
struct IBufferByteAccess : IUnknown {
  QXRT_INTERFACE("Windows.Storage.Streams.IBufferByteAccess");
  virtual HRESULT Buffer(BYTE** value) = 0;

 protected:
  ~IBufferByteAccess() = default;
};

}  // namespace Windows::Storage::Streams

// ---------------------------------------------------------------- enumeration and pairing

namespace ABI::Windows::Devices::Enumeration {

enum class DevicePairingKinds : std::uint32_t {
  None = 0,
  ConfirmOnly = 0x1,
  DisplayPin = 0x2,
  ProvidePin = 0x4,
  ConfirmPinMatch = 0x8,
};

enum class DevicePairingProtectionLevel : std::int32_t {
  Default = 0,
  None = 1,
  Encryption = 2,
  EncryptionAndAuthentication = 3,
};

enum class DevicePairingResultStatus : std::int32_t {
  Paired = 0,
  NotReadyToPair = 1,
  NotPaired = 2,
  AlreadyPaired = 3,
  ConnectionRejected = 4,
  TooManyConnections = 5,
  HardwareFailure = 6,
  AuthenticationTimeout = 7,
  AuthenticationNotAllowed = 8,
  AuthenticationFailure = 9,
  NoSupportedProfiles = 10,
  ProtectionLevelCouldNotBeMet = 11,
  AccessDenied = 12,
  InvalidCeremonyData = 13,
  PairingCanceled = 14,
  OperationAlreadyInProgress = 15,
  RequiredHandlerNotRegistered = 16,
  RejectedByHandler = 17,
  RemoteDeviceHasAssociation = 18,
  Failed = 19,
};

enum class DeviceUnpairingResultStatus : std::int32_t {
  Unpaired = 0,
  AlreadyUnpaired = 1,
  OperationAlreadyInProgress = 2,
  AccessDenied = 3,
  Failed = 4,
};

struct IDevicePairingResult : IInspectable {
  QXRT_INTERFACE("Windows.Devices.Enumeration.IDevicePairingResult");
  virtual HRESULT get_Status(DevicePairingResultStatus* status) = 0;
  virtual HRESULT get_ProtectionLevelUsed(DevicePairingProtectionLevel* value) = 0;

 protected:
  ~IDevicePairingResult() = default;
};

struct IDeviceUnpairingResult : IInspectable {
  QXRT_INTERFACE("Windows.Devices.Enumeration.IDeviceUnpairingResult");
  virtual HRESULT get_Status(DeviceUnpairingResultStatus* status) = 0;

 protected:
  ~IDeviceUnpairingResult() = default;
};

struct IDevicePairingRequestedEventArgs : IInspectable {
  QXRT_INTERFACE("Windows.Devices.Enumeration.IDevicePairingRequestedEventArgs");
  virtual HRESULT get_PairingKind(DevicePairingKinds* value) = 0;
  // Lets the pairing go on (for ConfirmOnly, nothing else is asked).
  virtual HRESULT Accept() = 0;

 protected:
  ~IDevicePairingRequestedEventArgs() = default;
};

struct IDeviceInformationCustomPairing;
using PairingRequestedHandler =
    ABI::Windows::Foundation::ITypedEventHandler<IDeviceInformationCustomPairing*,
                                                 IDevicePairingRequestedEventArgs*>;

// A pairing whose ceremony the caller handles through PairingRequested: the
// request comes before the pairing completes; one not accepted ends the
// pairing with a failure status.
struct IDeviceInformationCustomPairing : IInspectable {
  QXRT_INTERFACE("Windows.Devices.Enumeration.IDeviceInformationCustomPairing");
  virtual HRESULT PairWithProtectionLevelAsync(
      DevicePairingKinds pairingKindsSupported, DevicePairingProtectionLevel minProtectionLevel,
      ABI::Windows::Foundation::IAsyncOperation<IDevicePairingResult*>** result) = 0;
  virtual HRESULT add_PairingRequested(PairingRequestedHandler* handler,
                                       EventRegistrationToken* token) = 0;
  virtual HRESULT remove_PairingRequested(EventRegistrationToken token) = 0;

 protected:
  ~IDeviceInformationCustomPairing() = default;
};

struct IDeviceInformationPairing : IInspectable {
  QXRT_INTERFACE("Windows.Devices.Enumeration.IDeviceInformationPairing");
  // Whether the system's pairing store holds the device.
  virtual HRESULT get_IsPaired(boolean* value) = 0;
  virtual HRESULT get_CanPair(boolean* value) = 0;

 protected:
  ~IDeviceInformationPairing() = default;
};

struct IDeviceInformationPairing2 : IInspectable {
  QXRT_INTERFACE("Windows.Devices.Enumeration.IDeviceInformationPairing2");
  // The level of the stored pairing (None when not paired).
  virtual HRESULT get_ProtectionLevel(DevicePairingProtectionLevel* value) = 0;
  virtual HRESULT get_Custom(IDeviceInformationCustomPairing** value) = 0;
  // Removes the device from the pairing store.
  virtual HRESULT UnpairAsync(
      ABI::Windows::Foundation::IAsyncOperation<IDeviceUnpairingResult*>** result) = 0;

 protected:
  ~IDeviceInformationPairing2() = default;
};

// The device's entry in the system's device list; its pairing is reached
// through IDeviceInformation2.
struct IDeviceInformation : IInspectable {
  QXRT_INTERFACE("Windows.Devices.Enumeration.IDeviceInformation");

 protected:
  ~IDeviceInformation() = default;
};

struct IDeviceInformation2 : IInspectable {
  QXRT_INTERFACE("Windows.Devices.Enumeration.IDeviceInformation2");
  virtual HRESULT get_Pairing(IDeviceInformationPairing** value) = 0;

 protected:
  ~IDeviceInformation2() = default;
};

}  // namespace ABI::Windows::Devices::Enumeration

// ---------------------------------------------------------------- GATT

namespace ABI::Windows::Devices::Bluetooth {

enum class BluetoothCacheMode : std::int32_t {
  Cached = 0,
  Uncached = 1,
};

enum class BluetoothConnectionStatus : std::int32_t {
  Disconnected = 0,
  Connected = 1,
};

enum class BluetoothError : std::int32_t {
  Success = 0,
  RadioNotAvailable = 1,
  ResourceInUse = 2,
  DeviceNotConnected = 3,
  OtherError = 4,
  DisabledByPolicy = 5,
  NotSupported = 6,
  DisabledByUser = 7,
  ConsentRequired = 8,
  TransportNotSupported = 9,
};

}  // namespace ABI::Windows::Devices::Bluetooth

namespace ABI::Windows::Devices::Bluetooth::GenericAttributeProfile {

enum class GattCommunicationStatus : std::int32_t {
  Success = 0,
  Unreachable = 1,
  ProtocolError = 2,
  AccessDenied = 3,
};

// Bit flags.
enum class GattCharacteristicProperties : std::uint32_t {
  None = 0,
  Broadcast = 0x1,
  Read = 0x2,
  WriteWithoutResponse = 0x4,
  Write = 0x8,
  Notify = 0x10,
  Indicate = 0x20,
  AuthenticatedSignedWrites = 0x40,
  ExtendedProperties = 0x80,
  ReliableWrites = 0x100,
  WritableAuxiliaries = 0x200,
};

enum class GattClientCharacteristicConfigurationDescriptorValue : std::int32_t {
  None = 0,
  Notify = 1,
  Indicate = 2,
};

enum class GattWriteOption : std::int32_t {
  WriteWithResponse = 0,
  WriteWithoutResponse = 1,
};

struct IGattDescriptor : IInspectable {
  QXRT_INTERFACE("Windows.Devices.Bluetooth.GenericAttributeProfile.IGattDescriptor");
  virtual HRESULT get_Uuid(GUID* value) = 0;
  virtual HRESULT get_AttributeHandle(UINT16* value) = 0;

 protected:
  ~IGattDescriptor() = default;
};

struct IGattDescriptorsResult : IInspectable {
  QXRT_INTERFACE("Windows.Devices.Bluetooth.GenericAttributeProfile.IGattDescriptorsResult");
  virtual HRESULT get_Status(GattCommunicationStatus* value) = 0;
  virtual HRESULT get_Descriptors(
      ABI::Windows::Foundation::Collections::IVectorView<IGattDescriptor*>** value) = 0;

 protected:
  ~IGattDescriptorsResult() = default;
};

struct IGattValueChangedEventArgs : IInspectable {
  QXRT_INTERFACE("Windows.Devices.Bluetooth.GenericAttributeProfile.IGattValueChangedEventArgs");
  // The bytes the instrument notified or indicated.
  virtual HRESULT get_CharacteristicValue(ABI::Windows::Storage::Streams::IBuffer** value) = 0;

 protected:
  ~IGattValueChangedEventArgs() = default;
};

struct IGattCharacteristic;
using ValueChangedHandler =
    ABI::Windows::Foundation::ITypedEventHandler<IGattCharacteristic*, IGattValueChangedEventArgs*>;

struct IGattCharacteristic : IInspectable {
  QXRT_INTERFACE("Windows.Devices.Bluetooth.GenericAttributeProfile.IGattCharacteristic");
  virtual HRESULT get_CharacteristicProperties(GattCharacteristicProperties* value) = 0;
  virtual HRESULT get_AttributeHandle(UINT16* value) = 0;
  virtual HRESULT get_Uuid(GUID* value) = 0;
  virtual HRESULT WriteValueWithOptionAsync(
      ABI::Windows::Storage::Streams::IBuffer* value, GattWriteOption writeOption,
      ABI::Windows::Foundation::IAsyncOperation<GattCommunicationStatus>** asyncOp) = 0;
  virtual HRESULT WriteClientCharacteristicConfigurationDescriptorAsync(
      GattClientCharacteristicConfigurationDescriptorValue clientCharacteristicConfigurationDescriptorValue,
      ABI::Windows::Foundation::IAsyncOperation<GattCommunicationStatus>** asyncOp) = 0;
  virtual HRESULT add_ValueChanged(ValueChangedHandler* valueChangedHandler,
                                   EventRegistrationToken* valueChangedEventCookie) = 0;
  virtual HRESULT remove_ValueChanged(EventRegistrationToken valueChangedEventCookie) = 0;

 protected:
  ~IGattCharacteristic() = default;
};

struct IGattCharacteristic3 : IInspectable {
  QXRT_INTERFACE("Windows.Devices.Bluetooth.GenericAttributeProfile.IGattCharacteristic3");
  virtual HRESULT GetDescriptorsWithCacheModeAsync(
      ABI::Windows::Devices::Bluetooth::BluetoothCacheMode cacheMode,
      ABI::Windows::Foundation::IAsyncOperation<IGattDescriptorsResult*>** operation) = 0;

 protected:
  ~IGattCharacteristic3() = default;
};

struct IGattCharacteristicsResult : IInspectable {
  QXRT_INTERFACE("Windows.Devices.Bluetooth.GenericAttributeProfile.IGattCharacteristicsResult");
  virtual HRESULT get_Status(GattCommunicationStatus* value) = 0;
  virtual HRESULT get_Characteristics(
      ABI::Windows::Foundation::Collections::IVectorView<IGattCharacteristic*>** value) = 0;

 protected:
  ~IGattCharacteristicsResult() = default;
};

struct IGattDeviceService : IInspectable {
  QXRT_INTERFACE("Windows.Devices.Bluetooth.GenericAttributeProfile.IGattDeviceService");
  virtual HRESULT get_Uuid(GUID* value) = 0;
  virtual HRESULT get_AttributeHandle(UINT16* value) = 0;

 protected:
  ~IGattDeviceService() = default;
};

struct IGattDeviceService3 : IInspectable {
  QXRT_INTERFACE("Windows.Devices.Bluetooth.GenericAttributeProfile.IGattDeviceService3");
  virtual HRESULT GetCharacteristicsWithCacheModeAsync(
      ABI::Windows::Devices::Bluetooth::BluetoothCacheMode cacheMode,
      ABI::Windows::Foundation::IAsyncOperation<IGattCharacteristicsResult*>** operation) = 0;

 protected:
  ~IGattDeviceService3() = default;
};

// Fetched by the radio code only to learn that the GATT classes are there.
struct IGattDeviceServiceStatics : IInspectable {
  QXRT_INTERFACE("Windows.Devices.Bluetooth.GenericAttributeProfile.IGattDeviceServiceStatics");

 protected:
  ~IGattDeviceServiceStatics() = default;
};

struct IGattDeviceServicesResult : IInspectable {
  QXRT_INTERFACE("Windows.Devices.Bluetooth.GenericAttributeProfile.IGattDeviceServicesResult");
  virtual HRESULT get_Status(GattCommunicationStatus* value) = 0;
  virtual HRESULT get_Services(
      ABI::Windows::Foundation::Collections::IVectorView<IGattDeviceService*>** value) = 0;

 protected:
  ~IGattDeviceServicesResult() = default;
};

}  // namespace ABI::Windows::Devices::Bluetooth::GenericAttributeProfile

// ---------------------------------------------------------------- the device

namespace ABI::Windows::Devices::Bluetooth {

struct IBluetoothLEDevice;
using ConnectionStatusChangedHandler =
    ABI::Windows::Foundation::ITypedEventHandler<IBluetoothLEDevice*, IInspectable*>;

// A device of the air or of the pairing store. Its link comes up when a
// pairing or a GATT operation needs it, and goes down when the peer drops it
// or the device is closed; ConnectionStatusChanged tells each change.
// Closing it (IClosable) ends its operations under way as Canceled and
// stops its events.
struct IBluetoothLEDevice : IInspectable {
  QXRT_INTERFACE("Windows.Devices.Bluetooth.IBluetoothLEDevice");
  virtual HRESULT get_Name(HSTRING* value) = 0;
  virtual HRESULT get_ConnectionStatus(BluetoothConnectionStatus* value) = 0;
  virtual HRESULT add_ConnectionStatusChanged(ConnectionStatusChangedHandler* handler,
                                              EventRegistrationToken* token) = 0;
  virtual HRESULT remove_ConnectionStatusChanged(EventRegistrationToken token) = 0;

 protected:
  ~IBluetoothLEDevice() = default;
};

struct IBluetoothLEDevice2 : IInspectable {
  QXRT_INTERFACE("Windows.Devices.Bluetooth.IBluetoothLEDevice2");
  virtual HRESULT get_DeviceInformation(
      ABI::Windows::Devices::Enumeration::IDeviceInformation** value) = 0;

 protected:
  ~IBluetoothLEDevice2() = default;
};

struct IBluetoothLEDevice3 : IInspectable {
  QXRT_INTERFACE("Windows.Devices.Bluetooth.IBluetoothLEDevice3");
  virtual HRESULT GetGattServicesWithCacheModeAsync(
      BluetoothCacheMode cacheMode,
      ABI::Windows::Foundation::IAsyncOperation<
          GenericAttributeProfile::IGattDeviceServicesResult*>** operation) = 0;

 protected:
  ~IBluetoothLEDevice3() = default;
};

struct IBluetoothLEDeviceStatics : IInspectable {
  QXRT_INTERFACE("Windows.Devices.Bluetooth.IBluetoothLEDeviceStatics");
  // The device with that 48-bit address; the result is null when neither the
  // air nor the pairing store knows it.
  virtual HRESULT FromBluetoothAddressAsync(
      UINT64 bluetoothAddress,
      ABI::Windows::Foundation::IAsyncOperation<IBluetoothLEDevice*>** operation) = 0;

 protected:
  ~IBluetoothLEDeviceStatics() = default;
};

}  // namespace ABI::Windows::Devices::Bluetooth

// ---------------------------------------------------------------- advertisements

namespace ABI::Windows::Devices::Bluetooth::Advertisement {

enum class BluetoothLEScanningMode : std::int32_t {
  Passive = 0,
  Active = 1,
};

enum class BluetoothLEAdvertisementWatcherStatus : std::int32_t {
  Created = 0,
  Started = 1,
  Stopping = 2,
  Stopped = 3,
  Aborted = 4,
};

// One AD structure: its type and its bytes after the length and type.
struct IBluetoothLEAdvertisementDataSection : IInspectable {
  QXRT_INTERFACE("Windows.Devices.Bluetooth.Advertisement.IBluetoothLEAdvertisementDataSection");
  virtual HRESULT get_DataType(BYTE* value) = 0;
  virtual HRESULT get_Data(ABI::Windows::Storage::Streams::IBuffer** value) = 0;

 protected:
  ~IBluetoothLEAdvertisementDataSection() = default;
};

struct IBluetoothLEAdvertisement : IInspectable {
  QXRT_INTERFACE("Windows.Devices.Bluetooth.Advertisement.IBluetoothLEAdvertisement");
  // The name sections' text (empty when there is none).
  virtual HRESULT get_LocalName(HSTRING* value) = 0;
  virtual HRESULT get_DataSections(
      ABI::Windows::Foundation::Collections::IVectorView<IBluetoothLEAdvertisementDataSection*>** value) = 0;

 protected:
  ~IBluetoothLEAdvertisement() = default;
};

// An empty filter lets every advertisement through.
struct IBluetoothLEAdvertisementFilter : IInspectable {
  QXRT_INTERFACE("Windows.Devices.Bluetooth.Advertisement.IBluetoothLEAdvertisementFilter");
 protected:
  ~IBluetoothLEAdvertisementFilter() = default;
};

// One advertisement or one scan response as heard.
struct IBluetoothLEAdvertisementReceivedEventArgs : IInspectable {
  QXRT_INTERFACE("Windows.Devices.Bluetooth.Advertisement.IBluetoothLEAdvertisementReceivedEventArgs");
  virtual HRESULT get_BluetoothAddress(UINT64* value) = 0;
  virtual HRESULT get_Advertisement(IBluetoothLEAdvertisement** value) = 0;

 protected:
  ~IBluetoothLEAdvertisementReceivedEventArgs() = default;
};

struct IBluetoothLEAdvertisementWatcherStoppedEventArgs : IInspectable {
  QXRT_INTERFACE("Windows.Devices.Bluetooth.Advertisement.IBluetoothLEAdvertisementWatcherStoppedEventArgs");
  virtual HRESULT get_Error(ABI::Windows::Devices::Bluetooth::BluetoothError* value) = 0;

 protected:
  ~IBluetoothLEAdvertisementWatcherStoppedEventArgs() = default;
};

struct IBluetoothLEAdvertisementWatcher;
using ReceivedHandler =
    ABI::Windows::Foundation::ITypedEventHandler<IBluetoothLEAdvertisementWatcher*,
                                                 IBluetoothLEAdvertisementReceivedEventArgs*>;
using StoppedHandler =
    ABI::Windows::Foundation::ITypedEventHandler<IBluetoothLEAdvertisementWatcher*,
                                                 IBluetoothLEAdvertisementWatcherStoppedEventArgs*>;

// Start makes it Started; Stop makes it Stopping and then, on a pool thread,
// Stopped with a Stopped event (Success). When the radio goes away under a
// running watcher it becomes Aborted with a Stopped event naming the error.
struct IBluetoothLEAdvertisementWatcher : IInspectable {
  QXRT_INTERFACE("Windows.Devices.Bluetooth.Advertisement.IBluetoothLEAdvertisementWatcher");
  virtual HRESULT get_Status(BluetoothLEAdvertisementWatcherStatus* value) = 0;
  virtual HRESULT put_ScanningMode(BluetoothLEScanningMode value) = 0;
  virtual HRESULT Start() = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT add_Received(ReceivedHandler* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT remove_Received(EventRegistrationToken token) = 0;
  virtual HRESULT add_Stopped(StoppedHandler* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT remove_Stopped(EventRegistrationToken token) = 0;

 protected:
  ~IBluetoothLEAdvertisementWatcher() = default;
};

struct IBluetoothLEAdvertisementWatcherFactory : IInspectable {
  QXRT_INTERFACE("Windows.Devices.Bluetooth.Advertisement.IBluetoothLEAdvertisementWatcherFactory");
  virtual HRESULT Create(IBluetoothLEAdvertisementFilter* advertisementFilter,
                         IBluetoothLEAdvertisementWatcher** value) = 0;

 protected:
  ~IBluetoothLEAdvertisementWatcherFactory() = default;
};

}  // namespace ABI::Windows::Devices::Bluetooth::Advertisement

// The value types that generic interfaces of these classes are
// instantiated on.
template <>
struct qxrt::TypeName<ABI::Windows::Devices::Bluetooth::GenericAttributeProfile::GattCommunicationStatus> {
  static constexpr const char* value =
      "Windows.Devices.Bluetooth.GenericAttributeProfile.GattCommunicationStatus";
};
