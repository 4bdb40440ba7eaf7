// The events the dongle sends on its own, on the reader thread: the keys of
// the stored-bond dump and the dongle's restart.
#include <string>

#include "ble/bgapi/dongle_commands.h"
#include "ble/bgapi/dongle_device.h"
#include "core/text.h"
#include "platform/kernel.h"

namespace qx {

void DongleDevice::HandleEvent(BgapiEventKind kind, const std::uint8_t* packet, std::size_t size) {
  const bgapi::Payload payload(packet, size);
  const std::string dongle = GetAdapterId();
  switch (kind) {
    case BgapiEventKind::SystemBoot:
      resetInProgress = false;
      return;
    case BgapiEventKind::FlashPsKey: {
      const std::uint16_t key = payload.U16(0);
      // The value is a bonded instrument's address, least significant first.
      const std::string bonded = MacToString(payload.Address(3));
      {
        std::lock_guard<std::mutex> lock(foundMapMutex);
        addToListPair(bonded);
        std::lock_guard<std::mutex> keys(macAndKeyMutex_);
        MacAndKey.emplace(bonded, key);
      }
      SendEvent("Key: " + std::to_string(key) + " - Value: " + bonded, dongle, EventCode::Trace);
      return;
    }
    case BgapiEventKind::FlashPsKeyEnd:
      if (payload.U16(0) == bgapi::kDumpEndKey && payload.U8(2) == 0) {
        if (psDumpDoneEvent != nullptr) SetEvent(psDumpDoneEvent);
        SendEvent("End PS_DUMP", dongle, EventCode::Trace);
      }
      return;
    default:
      return;
  }
}

}  // namespace qx
