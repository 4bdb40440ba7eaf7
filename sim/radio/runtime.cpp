// The runtime's Bluetooth LE objects on the air's central.
#include "platform/winrt_bluetooth.h"
#include "sim/radio/internal.h"

namespace sim::radio {

void ResetRuntime() {}
void SetRadioOn(bool on) {
  World& world = TheWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  world.on = on;
}
void InjectAdvertisement(std::uint64_t, std::vector<std::pair<std::uint8_t, air::Bytes>>) {}
void AbortWatchers(ABI::Windows::Devices::Bluetooth::BluetoothError) {}
std::size_t LiveObjects() { return 0; }
std::size_t LiveRegistrations() { return 0; }

}  // namespace sim::radio

extern "C" {

HRESULT RoGetActivationFactory(HSTRING, REFIID, void** factory) {
  if (factory != nullptr) *factory = nullptr;
  return REGDB_E_CLASSNOTREG;
}

HRESULT RoActivateInstance(HSTRING, IInspectable** instance) {
  if (instance != nullptr) *instance = nullptr;
  return REGDB_E_CLASSNOTREG;
}

}  // extern "C"
