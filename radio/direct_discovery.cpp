// The GATT discovery of an instrument reached through the computer's radio:
// services, characteristics and descriptors read from the instrument itself
// (never the system's cache), nested one completion inside the other, and
// the two data characteristics' configuration descriptors written (the
// indication preferred) and their values subscribed. Only the service read
// has a time limit; every step also stops once the watchdog has fired.
//
// Completions may come after their waiter gave up (the time limit) or after
// the link was torn down: each looks first, and records nothing then.
#include <exception>
#include <utility>

#include "core/console.h"
#include "core/constants.h"
#include "radio/bt_instr_direct.h"
#include "radio/radio_text.h"

namespace qx {

namespace {

constexpr std::uint16_t kCccd = 0x2902;

// Registers the completion; on failure the step reports and the wait is
// never begun.
template <typename Result, typename Fn>
bool Register(BtInstrDirect& instrument, IAsyncOperation<Result>* operation, const AwaitPtr& wait,
              const char* message, Fn onDone) {
  auto done = MakeCompletedHandler<Result>(
      [wait, onDone = std::move(onDone)](IAsyncOperation<Result>* op, AsyncStatus) -> HRESULT {
        try {
          onDone(op);
        } catch (...) {
          wait->Complete(E_FAIL);
        }
        return S_OK;
      });
  return !instrument.CheckHResult(operation->put_Completed(done.Get()), message);
}

}  // namespace

struct BtInstrDirect::ServicesWait {
  AwaitPtr wait;
  std::atomic<std::uint32_t> count{0};
};

bool BtInstrDirect::Stale(const AwaitPtr& wait) const {
  return (wait && wait->Abandoned()) || TornDown() || timedOut.load() != 0;
}

HRESULT BtInstrDirect::DiscoverServices() {
  const ComPtr<IBluetoothLEDevice> dev = GetDevice();
  if (!dev) return E_FAIL;
  ComPtr<IBluetoothLEDevice3> dev3;
  if (CheckHResult(dev.As(&dev3), "Can't convert device to device3")) return E_FAIL;
  ComPtr<IAsyncOperation<IGattDeviceServicesResult*>> operation;
  if (CheckHResult(dev3->GetGattServicesWithCacheModeAsync(BluetoothCacheMode::Uncached, operation.ReleaseAndGetAddressOf()),
                   "Can't call gatt services") ||
      !operation) {
    return E_FAIL;
  }
  PrintLine("Start Async recover services");
  auto state = std::make_shared<ServicesWait>();
  state->wait = AwaitState::Make();
  if (!state->wait) return E_FAIL;
  const std::weak_ptr<BtInstrDirect> weak = Weak();
  if (!Register(*this, operation.Get(), state->wait,
                "Can't call put_Completed for discover services async",
                [weak, state](IAsyncOperation<IGattDeviceServicesResult*>* op) {
                  const BtInstrDirectPtr self = weak.lock();
                  if (!self) {
                    state->wait->Complete(E_FAIL);
                    return;
                  }
                  self->OnServicesDiscovered(op, state);
                })) {
    return E_FAIL;
  }
  const bool came = state->wait->Wait(kServicesWaitMs);
  PrintLine("End recover services");
  if (!came) return E_FAIL;
  if (state->count.load() == 0 && timedOut.load() == 0) {
    PrintLine("ServiceCount == 0, retry discover services");
    return E_FAIL;
  }
  return state->wait->Result();
}

void BtInstrDirect::OnServicesDiscovered(IAsyncOperation<IGattDeviceServicesResult*>* operation,
                                         const std::shared_ptr<ServicesWait>& state) {
  const AwaitPtr& wait = state->wait;
  if (Stale(wait)) {
    wait->Complete(E_FAIL);
    return;
  }
  ComPtr<IGattDeviceServicesResult> result;
  if (CheckHResult(operation != nullptr ? operation->GetResults(result.ReleaseAndGetAddressOf()) : E_POINTER,
                   "Can't getResult get services") ||
      !result) {
    wait->Complete(E_FAIL);
    return;
  }
  ComPtr<IVectorView<IGattDeviceService*>> list;
  if (CheckHResult(result->get_Services(list.ReleaseAndGetAddressOf()), "Can't getGattServices") || !list) {
    wait->Complete(E_FAIL);
    return;
  }
  unsigned int count = 0;
  if (CheckHResult(list->get_Size(&count), "Can't get services count")) {
    wait->Complete(E_FAIL);
    return;
  }
  state->count = count;
  PrintLine("Found " + std::to_string(count) + " services");
  if (count == 0) {
    wait->Complete(E_FAIL);
    return;
  }
  for (unsigned int i = 0; i < count; ++i) {
    if (Stale(wait)) {
      wait->Complete(E_FAIL);
      return;
    }
    ComPtr<IGattDeviceService> service;
    if (CheckHResult(list->GetAt(i, service.ReleaseAndGetAddressOf()), "Can't get service at (i)") || !service) {
      wait->Complete(E_FAIL);
      return;
    }
    GUID uuid{};
    if (CheckHResult(service->get_Uuid(&uuid), "Can't get service UUID")) {
      wait->Complete(E_FAIL);
      return;
    }
    UINT16 handle = 0;
    if (CheckHResult(service->get_AttributeHandle(&handle), "Can't get service handle")) {
      wait->Complete(E_FAIL);
      return;
    }
    ComPtr<IGattDeviceService3> service3;
    if (CheckHResult(service.As(&service3), "Can't get Service3")) {
      wait->Complete(E_FAIL);
      return;
    }
    auto record = std::make_shared<DirectService>(handle, GuidToText(uuid), service);
    if (DiscoverCharacteristics(record, state) != S_OK || timedOut.load() != 0) {
      wait->Complete(E_FAIL);
      return;
    }
  }
  wait->Complete(S_OK);
}

HRESULT BtInstrDirect::DiscoverCharacteristics(const std::shared_ptr<DirectService>& record,
                                               const std::shared_ptr<ServicesWait>&) {
  ComPtr<IGattDeviceService3> service3;
  const ComPtr<IGattDeviceService> service = record->Service();
  if (!service || FAILED(service.As(&service3))) return E_FAIL;
  ComPtr<IAsyncOperation<IGattCharacteristicsResult*>> operation;
  if (CheckHResult(service3->GetCharacteristicsWithCacheModeAsync(BluetoothCacheMode::Uncached, operation.ReleaseAndGetAddressOf()),
                   "Can't run char Async") ||
      !operation) {
    return E_FAIL;
  }
  PrintLine("Start Async recover char on service: " + record->uuid);
  const AwaitPtr wait = AwaitState::Make();
  if (!wait) return E_FAIL;
  const std::weak_ptr<BtInstrDirect> weak = Weak();
  if (!Register(*this, operation.Get(), wait, "Can't call put_Completed for discover char async",
                [weak, record, wait](IAsyncOperation<IGattCharacteristicsResult*>* op) {
                  const BtInstrDirectPtr self = weak.lock();
                  if (!self) {
                    wait->Complete(E_FAIL);
                    return;
                  }
                  wait->Complete(self->OnCharacteristicsDiscovered(op, record, wait));
                })) {
    // The record goes with this frame: nothing else holds it.
    return E_FAIL;
  }
  wait->Wait(INFINITE);
  return wait->Result();
}

HRESULT BtInstrDirect::OnCharacteristicsDiscovered(IAsyncOperation<IGattCharacteristicsResult*>* operation,
                                                   const std::shared_ptr<DirectService>& record,
                                                   const AwaitPtr& wait) {
  if (Stale(wait)) return E_FAIL;
  ComPtr<IGattCharacteristicsResult> result;
  if (CheckHResult(operation != nullptr ? operation->GetResults(result.ReleaseAndGetAddressOf()) : E_POINTER,
                   "Can't getResult char") ||
      !result) {
    return E_FAIL;
  }
  ComPtr<IVectorView<IGattCharacteristic*>> list;
  if (CheckHResult(result->get_Characteristics(list.ReleaseAndGetAddressOf()), "Can't get All char from service") || !list) {
    return E_FAIL;
  }
  PrintLine("Recover characteristic for services " + record->uuid);
  const HRESULT r = RecoverCharacteristics(record, list.Get(), wait);
  // Kept whatever the outcome, until the link is torn down.
  AddService(record);
  return r;
}

HRESULT BtInstrDirect::RecoverCharacteristics(const std::shared_ptr<DirectService>& record,
                                              IVectorView<IGattCharacteristic*>* list,
                                              const AwaitPtr& wait) {
  unsigned int count = 0;
  if (CheckHResult(list->get_Size(&count), "Can't get char count")) return E_FAIL;
  PrintLine("Char count: " + std::to_string(count) + " on service " + record->uuid);
  if (record->uuid == SERVICE_UUID && count == 0) {
    PrintLine("Can't find 0 char on quivex service 5000");
    return E_FAIL;
  }
  for (unsigned int i = 0; i < count; ++i) {
    if (Stale(wait)) return E_FAIL;
    ComPtr<IGattCharacteristic> characteristic;
    if (CheckHResult(list->GetAt(i, characteristic.ReleaseAndGetAddressOf()), "Can't get char at (i)") || !characteristic) {
      return E_FAIL;
    }
    GattCharacteristicProperties properties{};
    if (CheckHResult(characteristic->get_CharacteristicProperties(&properties), "Can't get char Properties")) {
      return E_FAIL;
    }
    UINT16 handle = 0;
    if (CheckHResult(characteristic->get_AttributeHandle(&handle), "Can't get char handle")) return E_FAIL;
    GUID uuid{};
    if (CheckHResult(characteristic->get_Uuid(&uuid), "Can't get char uuid")) return E_FAIL;
    auto made = std::make_shared<DirectCharacteristic>(
        handle, GuidToText(uuid), characteristic,
        PropertiesToList(static_cast<std::uint16_t>(properties)));
    PrintLine("Recover descriptor for char " + made->uuid);
    const HRESULT r = DiscoverDescriptors(made);
    record->AddCharacteristic(made);
    if (r != S_OK || timedOut.load() != 0) return E_FAIL;
  }
  return S_OK;
}

HRESULT BtInstrDirect::DiscoverDescriptors(const std::shared_ptr<DirectCharacteristic>& record) {
  const ComPtr<IGattCharacteristic> characteristic = record->Characteristic();
  if (!characteristic) return E_FAIL;
  ComPtr<IGattCharacteristic3> characteristic3;
  if (CheckHResult(characteristic.As(&characteristic3), "Can't get char3")) return E_FAIL;
  ComPtr<IAsyncOperation<IGattDescriptorsResult*>> operation;
  if (CheckHResult(characteristic3->GetDescriptorsWithCacheModeAsync(BluetoothCacheMode::Uncached, operation.ReleaseAndGetAddressOf()),
                   "Can't descriptor async") ||
      !operation) {
    return E_FAIL;
  }
  const AwaitPtr wait = AwaitState::Make();
  if (!wait) return E_FAIL;
  const std::weak_ptr<BtInstrDirect> weak = Weak();
  if (!Register(*this, operation.Get(), wait, "Can't call put_Completed for discover descriptor async",
                [weak, record, wait](IAsyncOperation<IGattDescriptorsResult*>* op) {
                  const BtInstrDirectPtr self = weak.lock();
                  if (!self) {
                    wait->Complete(E_FAIL);
                    return;
                  }
                  wait->Complete(self->OnDescriptorsDiscovered(op, record, wait));
                })) {
    return E_FAIL;
  }
  wait->Wait(INFINITE);
  PrintLine("End recover descriptor for char " + record->uuid);
  return wait->Result();
}

HRESULT BtInstrDirect::OnDescriptorsDiscovered(IAsyncOperation<IGattDescriptorsResult*>* operation,
                                               const std::shared_ptr<DirectCharacteristic>& record,
                                               const AwaitPtr& wait) {
  if (Stale(wait)) return E_FAIL;
  ComPtr<IGattDescriptorsResult> result;
  if (CheckHResult(operation != nullptr ? operation->GetResults(result.ReleaseAndGetAddressOf()) : E_POINTER,
                   "Can't get descriptor result") ||
      !result) {
    return E_FAIL;
  }
  ComPtr<IVectorView<IGattDescriptor*>> list;
  if (CheckHResult(result->get_Descriptors(list.ReleaseAndGetAddressOf()), "Can't get all descriptor") || !list) return E_FAIL;
  unsigned int count = 0;
  if (CheckHResult(list->get_Size(&count), "Can't get size of descriptor")) return E_FAIL;
  HRESULT outcome = S_OK;
  for (unsigned int i = 0; i < count; ++i) {
    ComPtr<IGattDescriptor> descriptor;
    if (CheckHResult(list->GetAt(i, descriptor.ReleaseAndGetAddressOf()), "Can't get descriptor at (i)") || !descriptor) {
      return E_FAIL;
    }
    UINT16 handle = 0;
    if (CheckHResult(descriptor->get_AttributeHandle(&handle), "Can't get descriptor handle")) {
      return E_FAIL;
    }
    GUID uuid{};
    if (CheckHResult(descriptor->get_Uuid(&uuid), "Can't get descriptor UUID")) return E_FAIL;
    const std::string text = GuidToText(uuid);
    record->AddDescriptor(std::make_shared<DirectDescriptor>(handle, text, descriptor));
    if (Uuid16FromText(text) == kCccd) {
      PrintLine("Found char with indicate/notify " + text);
      // A failed write stays failed whatever a later descriptor gives.
      const HRESULT written = WriteCccd(record);
      if (outcome == S_OK) outcome = written == S_OK ? S_OK : E_FAIL;
    }
    if (timedOut.load() != 0) return E_FAIL;
  }
  return outcome;
}

HRESULT BtInstrDirect::WriteCccd(const std::shared_ptr<DirectCharacteristic>& record) {
  const ComPtr<IGattCharacteristic> characteristic = record->Characteristic();
  if (!characteristic) {
    PrintLine("charPtr == NULL");
    return E_FAIL;
  }
  if (record->uuid != CHAR_5010_UUID && record->uuid != CHAR_5013_UUID) {
    PrintLine("Wrong strUUID == " + record->uuid);
    return S_OK;
  }
  GattClientCharacteristicConfigurationDescriptorValue value =
      GattClientCharacteristicConfigurationDescriptorValue::None;
  if (ContainsValue(record->properties, 5)) {
    value = GattClientCharacteristicConfigurationDescriptorValue::Indicate;
  } else if (ContainsValue(record->properties, 4)) {
    value = GattClientCharacteristicConfigurationDescriptorValue::Notify;
  }
  ComPtr<IAsyncOperation<GattCommunicationStatus>> operation;
  if (CheckHResult(characteristic->WriteClientCharacteristicConfigurationDescriptorAsync(value, operation.ReleaseAndGetAddressOf()),
                   "Can't write descriptor async") ||
      !operation) {
    return E_FAIL;
  }
  PrintLine("Start write descriptor");
  const AwaitPtr wait = AwaitState::Make();
  if (!wait) return E_FAIL;
  const std::weak_ptr<BtInstrDirect> weak = Weak();
  if (!Register(*this, operation.Get(), wait, "Can't call put_Completed for write descriptor async",
                [weak, record, wait](IAsyncOperation<GattCommunicationStatus>* op) {
                  const BtInstrDirectPtr self = weak.lock();
                  if (!self) {
                    wait->Complete(E_FAIL);
                    return;
                  }
                  wait->Complete(self->OnCccdWritten(op, record, wait));
                })) {
    return E_FAIL;
  }
  wait->Wait(INFINITE);
  PrintLine("End write descriptor");
  return wait->Result();
}

HRESULT BtInstrDirect::OnCccdWritten(IAsyncOperation<GattCommunicationStatus>* operation,
                                     const std::shared_ptr<DirectCharacteristic>& record,
                                     const AwaitPtr& wait) {
  GattCommunicationStatus status{};
  if (CheckHResult(operation != nullptr ? operation->GetResults(&status) : E_POINTER,
                   "Can't get writeDescriptor result")) {
    return E_FAIL;
  }
  if (status != GattCommunicationStatus::Success) {
    PrintLine("Can't open pipe");
    return E_FAIL;
  }
  if (Stale(wait)) return E_FAIL;
  return RegisterValueChanged(record) == S_OK ? S_OK : E_FAIL;
}

HRESULT BtInstrDirect::RegisterValueChanged(const std::shared_ptr<DirectCharacteristic>& record) {
  if (record->Subscribed()) return S_OK;
  const ComPtr<IGattCharacteristic> characteristic = record->Characteristic();
  if (!characteristic) return E_FAIL;
  PrintLine("Register char for receive value: " + record->uuid);
  auto handler = MakeTypedHandler<IGattCharacteristic*, IGattValueChangedEventArgs*>(
      WhileAlive([](BtInstrDirect& self, IGattCharacteristic* sender, IGattValueChangedEventArgs* args) {
        return self.OnValueChanged(sender, args);
      }));
  EventRegistrationToken token{};
  if (CheckHResult(characteristic->add_ValueChanged(handler.Get(), &token),
                   "Can't add value changed to char")) {
    return E_FAIL;
  }
  PrintLine("Add value changed ==> OK");
  if (!record->SetSubscription(token)) {
    characteristic->remove_ValueChanged(token);
  } else if (TornDown()) {
    // Torn down while registering: nothing will remove it later.
    record->Unsubscribe();
  }
  return S_OK;
}

}  // namespace qx
