// The runtime's names as the radio hub's code uses them, and the few helpers
// every step needs: activation by class name, the text of a runtime string,
// the bytes of a buffer.
#pragma once

#include <cstddef>
#include <string>

#include "platform/winrt.h"
#include "platform/winrt_bluetooth.h"

namespace qx {

using qxrt::ComPtr;
using qxrt::HString;
using qxrt::MakeCompletedHandler;
using qxrt::MakeTypedHandler;

using ABI::Windows::Foundation::AsyncStatus;
using ABI::Windows::Foundation::IAsyncOperation;
using ABI::Windows::Foundation::IAsyncOperationCompletedHandler;
using ABI::Windows::Foundation::IClosable;
using ABI::Windows::Foundation::Collections::IVectorView;

using ABI::Windows::Storage::Streams::IBuffer;
using ABI::Windows::Storage::Streams::IBufferFactory;
using ::Windows::Storage::Streams::IBufferByteAccess;

using ABI::Windows::Devices::Enumeration::DevicePairingKinds;
using ABI::Windows::Devices::Enumeration::DevicePairingProtectionLevel;
using ABI::Windows::Devices::Enumeration::DevicePairingResultStatus;
using ABI::Windows::Devices::Enumeration::IDeviceInformation;
using ABI::Windows::Devices::Enumeration::IDeviceInformation2;
using ABI::Windows::Devices::Enumeration::IDeviceInformationCustomPairing;
using ABI::Windows::Devices::Enumeration::IDeviceInformationPairing;
using ABI::Windows::Devices::Enumeration::IDeviceInformationPairing2;
using ABI::Windows::Devices::Enumeration::IDevicePairingRequestedEventArgs;
using ABI::Windows::Devices::Enumeration::IDevicePairingResult;
using ABI::Windows::Devices::Enumeration::IDeviceUnpairingResult;

using ABI::Windows::Devices::Bluetooth::BluetoothCacheMode;
using ABI::Windows::Devices::Bluetooth::BluetoothConnectionStatus;
using ABI::Windows::Devices::Bluetooth::BluetoothError;
using ABI::Windows::Devices::Bluetooth::IBluetoothLEDevice;
using ABI::Windows::Devices::Bluetooth::IBluetoothLEDevice2;
using ABI::Windows::Devices::Bluetooth::IBluetoothLEDevice3;
using ABI::Windows::Devices::Bluetooth::IBluetoothLEDeviceStatics;

using ABI::Windows::Devices::Bluetooth::GenericAttributeProfile::GattCharacteristicProperties;
using ABI::Windows::Devices::Bluetooth::GenericAttributeProfile::
    GattClientCharacteristicConfigurationDescriptorValue;
using ABI::Windows::Devices::Bluetooth::GenericAttributeProfile::GattCommunicationStatus;
using ABI::Windows::Devices::Bluetooth::GenericAttributeProfile::GattWriteOption;
using ABI::Windows::Devices::Bluetooth::GenericAttributeProfile::IGattCharacteristic;
using ABI::Windows::Devices::Bluetooth::GenericAttributeProfile::IGattCharacteristic3;
using ABI::Windows::Devices::Bluetooth::GenericAttributeProfile::IGattCharacteristicsResult;
using ABI::Windows::Devices::Bluetooth::GenericAttributeProfile::IGattDescriptor;
using ABI::Windows::Devices::Bluetooth::GenericAttributeProfile::IGattDescriptorsResult;
using ABI::Windows::Devices::Bluetooth::GenericAttributeProfile::IGattDeviceService;
using ABI::Windows::Devices::Bluetooth::GenericAttributeProfile::IGattDeviceService3;
using ABI::Windows::Devices::Bluetooth::GenericAttributeProfile::IGattDeviceServicesResult;
using ABI::Windows::Devices::Bluetooth::GenericAttributeProfile::IGattDeviceServiceStatics;
using ABI::Windows::Devices::Bluetooth::GenericAttributeProfile::IGattValueChangedEventArgs;

using ABI::Windows::Devices::Bluetooth::Advertisement::BluetoothLEAdvertisementWatcherStatus;
using ABI::Windows::Devices::Bluetooth::Advertisement::BluetoothLEScanningMode;
using ABI::Windows::Devices::Bluetooth::Advertisement::IBluetoothLEAdvertisement;
using ABI::Windows::Devices::Bluetooth::Advertisement::IBluetoothLEAdvertisementDataSection;
using ABI::Windows::Devices::Bluetooth::Advertisement::IBluetoothLEAdvertisementFilter;
using ABI::Windows::Devices::Bluetooth::Advertisement::IBluetoothLEAdvertisementReceivedEventArgs;
using ABI::Windows::Devices::Bluetooth::Advertisement::IBluetoothLEAdvertisementWatcher;
using ABI::Windows::Devices::Bluetooth::Advertisement::IBluetoothLEAdvertisementWatcherFactory;
using ABI::Windows::Devices::Bluetooth::Advertisement::IBluetoothLEAdvertisementWatcherStoppedEventArgs;

// The statics or factory of a runtime class.
template <typename T, std::size_t N>
HRESULT GetActivationFactory(const WCHAR (&className)[N], ComPtr<T>* factory) {
  // N is deduced from the array, closing zero included, so a class name has to be passed as a
  // literal or an array; a plain WCHAR pointer does not compile. The name object lives until the
  // return, past the call that reads its handle.
  const qxrt::HStringReference name(className);
  // The runtime hands the factory back through an untyped pointer, so the interface id and the
  // ComPtr must come from the same T; an id of another interface would put the wrong vtable behind
  // the pointer. The HRESULT goes straight to the caller, who has to test it before using the
  // factory. No apartment is initialized here: the calling thread is expected to have one already.
  return RoGetActivationFactory(name.Get(), IidOf<T>(),
                                reinterpret_cast<void**>(factory->ReleaseAndGetAddressOf()));
}

// A new instance of a runtime class, as interface T.
template <typename T, std::size_t N>
HRESULT ActivateInstance(const WCHAR (&className)[N], ComPtr<T>* instance) {
  // Unlike GetActivationFactory, this makes an object instead of fetching the class's statics. It
  // suits classes that can be made without arguments; one that needs arguments is made through its
  // factory interface.
  const qxrt::HStringReference name(className);
  // RoActivateInstance knows nothing of T and returns the new object as IInspectable. Hence two
  // steps: make the object, then ask it for T.
  ComPtr<IInspectable> made;
  const HRESULT hr = RoActivateInstance(name.Get(), made.ReleaseAndGetAddressOf());
  // On this path instance is left as the caller passed it, so a pointer it held before is still
  // there. The HRESULT, not the pointer, tells whether an object was made.
  if (FAILED(hr)) return hr;
  // The query can fail although the activation worked, for instance with E_NOINTERFACE, and that
  // code is what the caller gets. The IInspectable reference ends with this function, so an object
  // without the interface goes away here.
  return made.As(instance);
}

// The string's units, each cut to its low byte.
std::string HStringText(const HString& text);

// The buffer's bytes; "" when it offers no byte access or a read fails.
std::string BufferToString(IBuffer* buffer);

}  // namespace qx
