// Bluetooth radio discovery: one hub of every radio of the computer, made
// once per start. Radios are not followed by the hot-plug listener.
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "core/console.h"
#include "core/device.h"
#include "core/events.h"
#include "core/manager.h"
#include "core/text.h"
#include "platform/bluetooth.h"
#include "platform/kernel.h"
#include "radio/bluetooth_card.h"
#include "radio/radio_text.h"

namespace qx {

namespace {

constexpr std::size_t kRadioNameUnits = sizeof(BLUETOOTH_RADIO_INFO::szName) / sizeof(WCHAR);

std::string RadioName(const BLUETOOTH_RADIO_INFO& info) {
  std::size_t units = 0;
  while (units < kRadioNameUnits && info.szName[units] != 0) ++units;
  return WideToString(info.szName, units);
}

// Makes and lists the hub of one radio; the radio's handle becomes the
// hub's. Numbering, creation and listing are one step under listMutex, so
// a device arriving meanwhile cannot take the same number.
void AddRadio(HANDLE radio) {
  BLUETOOTH_RADIO_INFO info{};
  info.dwSize = sizeof(BLUETOOTH_RADIO_INFO);
  if (BluetoothGetRadioInfo(radio, &info) != ERROR_SUCCESS) {
    PrintLine("Error during BluetoothGetRadioInfo");
    // Nobody else will close it.
    CloseHandle(radio);
    return;
  }
  std::array<std::uint8_t, 6> address{};
  for (std::size_t i = 0; i < address.size(); ++i) {
    address[i] = static_cast<std::uint8_t>(info.address.ullLong >> (8 * i));
  }
  const std::string addressText = MacToString(address);
  const std::string radioName = RadioName(info);
  PrintLine("Found BT card");
  try {
    std::lock_guard<std::mutex> creating(listMutex());
    auto card = std::make_shared<BluetoothCard>(GetNextFreeDeviceNumber(), radio, "---",
                                                addressText, radioName);
    AppendDevice(card);
  } catch (const std::exception& e) {
    // The card was never made: the handle is still ours.
    CloseHandle(radio);
    PrintLine("Can't create the device on " + addressText + ": " + e.what());
    return;
  }
  SendEventToHost("Found a BT cards", addressText, static_cast<std::int32_t>(EventCode::DeviceReady),
                  -1);
}

}  // namespace

void FindBluetoothRadios() {
  BLUETOOTH_FIND_RADIO_PARAMS params{};
  params.dwSize = sizeof(BLUETOOTH_FIND_RADIO_PARAMS);
  HANDLE radio = nullptr;
  const HBLUETOOTH_RADIO_FIND search = BluetoothFindFirstRadio(&params, &radio);
  if (search == nullptr) {
    PrintLine(GetLastError() == ERROR_NO_MORE_ITEMS ? "No BT radio found" : "Error finding radio BT");
    return;
  }
  do {
    AddRadio(radio);
    radio = nullptr;
  } while (BluetoothFindNextRadio(search, &radio));
  BluetoothFindRadioClose(search);
}

}  // namespace qx
