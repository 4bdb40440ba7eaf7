// The radio hub's connections: the request that resolves an advertised
// address to a device and hands it to the instrument's connection
// sequence, the bookkeeping of connected instruments and of the pairing
// list, lost links, requested disconnections with or without the
// instrument's reset, the hub's reset, command writes, and the removal of a
// system pairing.
#include <algorithm>
#include <exception>
#include <utility>

#include "ble/adv_name.h"
#include "core/console.h"
#include "platform/bluetooth.h"
#include "platform/kernel.h"
#include "radio/bluetooth_card.h"
#include "radio/card_internal.h"
#include "radio/radio_text.h"

namespace qx {

namespace {

enum HookKey : int { kUnpairHook = 1, kDisconnectHook = 2 };

std::string DisconnectedText(const std::string& mac, const std::string& card) {
  return "Device " + mac + " disconnected from Dongle: " + card;
}

BtInstrDirectPtr AsDirect(const InstrPtr& instrument) {
  return std::dynamic_pointer_cast<BtInstrDirect>(instrument);
}

}  // namespace

// ---------------------------------------------------------------------------
// Connection requests

bool BluetoothCard::ConnectWithHandle(InstrPtr instrument, std::uint32_t) {
  return ConnectInstr(std::move(instrument));
}

bool BluetoothCard::DoConnect(InstrPtr record) {
  const BtInstrDirectPtr instrument = AsDirect(record);
  // Counted while it runs: Close waits for it, and ends it.
  Entry entry(life_);
  if (!entry) {
    connectionPending = false;
    radioConnecting = false;
    return false;
  }
  ComPtr<IBluetoothLEDeviceStatics> statics;
  {
    std::lock_guard<std::mutex> lock(runtimeMutex_);
    statics = deviceStatics;
  }
  ComPtr<IAsyncOperation<IBluetoothLEDevice*>> operation;
  HRESULT hr = E_FAIL;
  if (instrument && statics) {
    hr = statics->FromBluetoothAddressAsync(instrument->bluetoothAddress.load(), operation.ReleaseAndGetAddressOf());
    if (SUCCEEDED(hr) && !operation) hr = E_FAIL;
  }
  if (CheckHResult(hr, "Can't start connection")) {
    connectionPending = false;
    radioConnecting = false;
    return false;
  }
  const std::string mac = instrument->GetMac();
  const std::string card = GetAdapterId();
  {
    std::lock_guard<std::mutex> lock(attemptMutex_);
    attemptInstr_ = instrument;
  }
  SendEventWithCounter("Connection has start on dongle " + card + " with instrument " + mac, card,
                       EventCode::ConnectionStarted, true);
  SendEventWithCounter("1", card, EventCode::ConnectionStatus, true);

  const AwaitPtr wait = AwaitState::Make();
  if (wait) {
    // The card is there while the attempt waits for this completion: Close
    // waits for the attempt.
    auto done = MakeCompletedHandler<IBluetoothLEDevice*>(
        [this, instrument, wait](IAsyncOperation<IBluetoothLEDevice*>* op,
                                 AsyncStatus status) -> HRESULT {
          try {
            OnConnectionCompleted(op, status, instrument, wait);
          } catch (...) {
            wait->Complete(E_FAIL);
          }
          return S_OK;
        });
    if (CheckHResult(operation->put_Completed(done.Get()), "Can't call put_Completed for connection")) {
      wait->Complete(E_FAIL);
    }
    wait->Wait(INFINITE);
  }
  const HRESULT result = wait ? wait->Result() : E_FAIL;
  {
    std::lock_guard<std::mutex> lock(attemptMutex_);
    if (attemptInstr_ == instrument) attemptInstr_.reset();
  }
  connectionPending = false;
  radioConnecting = false;
  if (FAILED(result)) {
    PrintLine("resultAsyncActionConnection == E_FAIL");
    SendEventWithCounter("Error occured on connection procedure => Performing a disconnection on "
                         "the instrument on Dongle: " +
                             card + "\n",
                         mac, EventCode::ConnectionAborted, true);
    return false;
  }
  SendEventWithCounter("Connection complete with " + mac + " on Dongle: " + card, mac,
                       EventCode::ConnectionComplete, true);
  return true;
}

void BluetoothCard::OnConnectionCompleted(IAsyncOperation<IBluetoothLEDevice*>* operation,
                                          AsyncStatus status, const BtInstrDirectPtr& instrument,
                                          const AwaitPtr& wait) {
  if (status != AsyncStatus::Completed || operation == nullptr) {
    wait->Complete(E_FAIL);
    return;
  }
  ComPtr<IBluetoothLEDevice> device;
  if (CheckHResult(operation->GetResults(device.ReleaseAndGetAddressOf()), "Can't get result from callback")) {
    wait->Complete(E_FAIL);
    return;
  }
  HRESULT result = E_FAIL;
  bool closed;
  {
    // Close closes the attempt's device once it has marked the card closed:
    // either it finds this device set, or this finds the card closed.
    std::lock_guard<std::mutex> lock(attemptMutex_);
    closed = IsClosed();
    if (!closed) instrument->SetDevice(device);
  }
  if (closed) {
    // Nothing else will close it.
    ComPtr<IClosable> closable;
    if (device && SUCCEEDED(device.As(&closable))) closable->Close();
  } else {
    CheckUnpairOnConnect(instrument);
    result = SaveBtInstrDirect(instrument);
  }
  if (FAILED(result)) CallResetField(instrument);
  wait->Complete(result);
}

void BluetoothCard::CheckUnpairOnConnect(const BtInstrDirectPtr& instrument) {
  const AdvNameMatch match = MatchAdvName(instrument->GetAdvString(1));
  if (match.matched && !match.rest.empty() && IsInListPair(instrument->GetMac())) {
    StartUnpairThread(instrument);
  }
}

HRESULT BluetoothCard::SaveBtInstrDirect(const BtInstrDirectPtr& instrument) {
  const std::string mac = instrument->GetMac();
  if (const BtInstrDirectPtr old = AsDirect(GetConnectedInstr(mac))) {
    PrintLine("Device already exist");
    // The old record is the one hooked and holding a link: it goes, unhooked
    // and closed, before the new one takes its place.
    DeleteFromConnectedMap(old);
    if (old != instrument) old->Disconnect();
    return SaveBtInstrDirect(instrument);
  }
  PrintLine("Save BtInstrDirect.");
  const std::weak_ptr<Life> weakLife = life_;
  instrument->UnpairDeviceEvent.Hook(this, kUnpairHook, [weakLife](const BtInstrDirectPtr& instr) {
    const std::shared_ptr<Life> life = weakLife.lock();
    if (!life) return;
    Entry entry(life);
    if (entry) entry.card()->OnUnpairDeviceEvent(instr);
  });
  instrument->DisconnectDeviceEvent.Hook(this, kDisconnectHook,
                                         [weakLife](const BtInstrDirectPtr& instr) {
                                           const std::shared_ptr<Life> life = weakLife.lock();
                                           if (!life) return;
                                           Entry entry(life);
                                           if (entry) entry.card()->OnDisconnectDeviceEvent(instr);
                                         });
  SetHooked(instrument, true);
  const HRESULT hr = instrument->Connect();
  if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
  // Only a record that is still Connected and still holds its device is
  // filed: a link dropped or a disconnection asked for meanwhile has taken
  // it out already, and a record filed now would be a dead one.
  if (instrument->state.load() != InstrState::Connected || !instrument->HasDevice()) return E_FAIL;
  RegisterConnectedInstr(instrument);
  return S_OK;
}

void BluetoothCard::RegisterConnectedInstr(const BtInstrDirectPtr& instrument) {
  AddConnectedInstr(instrument);
  const AdvMode mode = instrument->GetAdvMode();
  if (mode == AdvMode::NotDiscoverable || mode == AdvMode::LimitedDiscoverable) {
    const std::string mac = instrument->GetMac();
    PrintLine("addToListPair: " + mac);
    addToListPair(mac);
  }
}

void BluetoothCard::CallResetField(const BtInstrDirectPtr& instrument) {
  connectionPending = false;
  radioConnecting = false;
  PrintLine("CallResetField for instr " + instrument->GetMac());
  // The pairing is removed while the record still holds its device: once
  // disconnected it would have none to unpair.
  RemoveInstrFromCard(instrument);
  instrument->Disconnect();
  instrument->state = InstrState::Aborted;
}

// ---------------------------------------------------------------------------
// Lost links

void BluetoothCard::OnDisconnectDeviceEvent(const BtInstrDirectPtr& instrument) {
  HandleDisconnectDevice(instrument);
}

void BluetoothCard::OnUnpairDeviceEvent(const BtInstrDirectPtr& instrument) {
  StartUnpairThread(instrument);
}

bool BluetoothCard::Hooked(const BtInstrDirectPtr& instrument) const {
  std::lock_guard<std::mutex> lock(hookedMutex_);
  return std::any_of(hooked_.begin(), hooked_.end(),
                     [&](const std::weak_ptr<BtInstrDirect>& w) { return w.lock() == instrument; });
}

void BluetoothCard::SetHooked(const BtInstrDirectPtr& instrument, bool hooked) {
  std::lock_guard<std::mutex> lock(hookedMutex_);
  // Records gone meanwhile go too.
  hooked_.erase(std::remove_if(hooked_.begin(), hooked_.end(),
                               [&](const std::weak_ptr<BtInstrDirect>& w) {
                                 const BtInstrDirectPtr held = w.lock();
                                 return !held || held == instrument;
                               }),
                hooked_.end());
  if (hooked) hooked_.push_back(instrument);
}

void BluetoothCard::HandleDisconnectDevice(const BtInstrDirectPtr& instrument) {
  if (!instrument) return;
  std::lock_guard<std::mutex> lock(disconnectMutex);
  // A report that waited here while its record was taken out of the lists
  // (and unhooked) concerns a record the card no longer keeps.
  if (!Hooked(instrument)) return;
  const std::string mac = instrument->GetMac();
  const std::string card = GetAdapterId();
  switch (instrument->state.load()) {
    case InstrState::Connecting:
      SendEvent("Device disconnected during connection", mac, EventCode::Trace);
      instrument->state = InstrState::Aborted;
      CallResetField(instrument);
      SendEventWithCounter("Connection abort on dongle " + card + ". Disconnection during connection!",
                           mac, EventCode::ConnectionAborted, true);
      break;
    case InstrState::Disconnecting: {
      const std::string message = DisconnectedText(mac, card);
      RemoveInstrFromCard(instrument);
      SendEventWithCounter(message, mac, EventCode::Disconnected, true);
      PrintLine(message);
      break;
    }
    default: {
      instrument->state = InstrState::Lost;
      const std::string message =
          "Non desired disconnection occurs on " + mac + " from Dongle: " + card;
      SendEventWithCounter(message, mac, EventCode::UnexpectedDisconnection, true);
      PrintLine(message);
      break;
    }
  }
}

void BluetoothCard::RemoveInstrFromCard(const BtInstrDirectPtr& instrument) {
  if (!instrument) return;
  PrintLine("Remove instr from card with reset: " + std::to_string(instrument->resetFlag.load() != 0 ? 1 : 0));
  if (instrument->resetFlag.load() != 0 || instrument->GetAdvMode() == AdvMode::GeneralDiscoverable) {
    StartUnpairThread(instrument);
  }
  DeleteFromConnectedMap(instrument);
  EraseInstrFromMap(InstrMap::Found, instrument->GetMac());
}

void BluetoothCard::DeleteFromConnectedMap(const BtInstrDirectPtr& instrument) {
  const std::string mac = instrument->GetMac();
  PrintLine("DeleteFromConnectedMap: " + mac);
  // Only this record's own entry: a newer record of the same MAC stays.
  if (GetConnectedInstr(mac).get() == instrument.get()) EraseInstrFromMap(InstrMap::Connected, mac);
  SetHooked(instrument, false);
  instrument->UnpairDeviceEvent.Unhook(this, kUnpairHook);
  instrument->DisconnectDeviceEvent.Unhook(this, kDisconnectHook);
}

// ---------------------------------------------------------------------------
// Unpairing

void BluetoothCard::StartUnpairThread(const BtInstrDirectPtr& instrument) {
  PrintLine("StartUnpairThread");
  // The unpairing's events belong to the walk that asked for it, if any.
  CardOutbox* const box = CurrentOutbox();
  try {
    LibraryThread thread = LibraryThread::Start("unpair", [this, instrument, box](ThreadControl&) {
      SetCurrentOutbox(box);
      UnpairDevice(instrument);
      SetCurrentOutbox(nullptr);
    });
    thread.Join();
  } catch (const std::exception& e) {
    PrintLine(std::string("StartUnpairThread: ") + e.what());
  }
  PrintLine("EndUnpairThread");
}

HRESULT BluetoothCard::UnpairDevice(const BtInstrDirectPtr& instrument) {
  PrintLine("Try unpair device");
  if (!instrument) return E_FAIL;
  const std::string mac = instrument->GetMac();
  PrintLine("Try unpair device: " + mac);
  const ComPtr<IBluetoothLEDevice> device = instrument->GetDevice();
  if (!device) return E_FAIL;
  ComPtr<IBluetoothLEDevice2> device2;
  if (CheckHResult(device.As(&device2), "Can't get device2")) return E_FAIL;
  ComPtr<IDeviceInformation> info;
  if (CheckHResult(device2->get_DeviceInformation(info.ReleaseAndGetAddressOf()), "Can't get deviceInfo") || !info) return E_FAIL;
  ComPtr<IDeviceInformation2> info2;
  if (CheckHResult(info.As(&info2), "Can't get deviceInfo2")) return E_FAIL;
  ComPtr<IDeviceInformationPairing> pairing;
  if (CheckHResult(info2->get_Pairing(pairing.ReleaseAndGetAddressOf()), "Can't get pairing") || !pairing) return E_FAIL;
  ComPtr<IDeviceInformationPairing2> pairing2;
  if (CheckHResult(pairing.As(&pairing2), "Can't get pairingInfo2")) return E_FAIL;
  ComPtr<IAsyncOperation<IDeviceUnpairingResult*>> operation;
  if (CheckHResult(pairing2->UnpairAsync(operation.ReleaseAndGetAddressOf()), "Can't add unpairing Requested") || !operation) {
    return E_FAIL;
  }
  const AwaitPtr wait = AwaitState::Make();
  if (!wait) return E_FAIL;
  auto done = MakeCompletedHandler<IDeviceUnpairingResult*>(
      [this, mac, wait](IAsyncOperation<IDeviceUnpairingResult*>*, AsyncStatus status) -> HRESULT {
        try {
          // The unpairing's caller waits for this, so the card is there.
          if (status == AsyncStatus::Completed) {
            PrintLine("Unpair Success on device " + mac);
            DeleteFromListPair(mac);
            wait->Complete(S_OK);
          } else {
            PrintLine("Could not unpair device");
            wait->Complete(E_FAIL);
          }
        } catch (...) {
          wait->Complete(E_FAIL);
        }
        return S_OK;
      });
  if (CheckHResult(operation->put_Completed(done.Get()), "Can't call put_Completed for unpair")) {
    wait->Complete(E_FAIL);
    return E_FAIL;
  }
  wait->Wait(INFINITE);
  PrintLine("EndUnpair on " + mac);
  return wait->Result();
}

// ---------------------------------------------------------------------------
// Disconnections and reset

void BluetoothCard::DisconnectInstr(InstrPtr record, bool withReset) {
  const BtInstrDirectPtr instrument = AsDirect(record);
  if (!instrument) return;
  instrument->resetFlag = withReset ? 1 : 0;
  const InstrState state = instrument->state.load();
  const std::string mac = instrument->GetMac();
  if (withReset) {
    if (state == InstrState::Connecting || state == InstrState::Connected) {
      SendCmd("BT RST", "\r", static_cast<std::int32_t>(instrument->number.load()));
    } else {
      RemoveInstrFromCard(instrument);
    }
    return;
  }
  if (state == InstrState::Connecting || state == InstrState::Connected ||
      state == InstrState::Aborted) {
    RemoveInstrFromCard(instrument);
    instrument->Disconnect();
    const std::string message = DisconnectedText(mac, GetAdapterId());
    SendEventWithCounter(message, mac, EventCode::Disconnected, true);
    PrintLine(message);
  }
}

void BluetoothCard::ResetDongle() {
  AddStopAction();
  const std::vector<InstrPtr> snapshot = GetConnectedInstrs();
  CardOutbox box{this, {}};
  {
    std::lock_guard<std::mutex> lock(connectedMapMutex);
    CardOutbox* const previous = CurrentOutbox();
    SetCurrentOutbox(&box);
    try {
      for (const InstrPtr& record : snapshot) {
        DisconnectInstr(record, record->GetAdvMode() == AdvMode::LimitedDiscoverable);
      }
    } catch (...) {
      SetCurrentOutbox(previous);
      throw;
    }
    SetCurrentOutbox(previous);
  }
  FlushOutbox(box);
}

void BluetoothCard::OnInstrRemoved(InstrPtr instrument) { GenericBLE::OnInstrRemoved(std::move(instrument)); }

void BluetoothCard::WriteToInstr(std::string data, InstrPtr record, InstrState stateToRestore) {
  const BtInstrDirectPtr instrument = AsDirect(record);
  if (!instrument) return;
  if (instrument->WriteCmd(std::move(data)) != S_OK) {
    PrintLine("Problem when sending command on instrument " + instrument->GetMac() + "!");
    instrument->state = stateToRestore;
  }
}

bool BluetoothCard::EraseBond(std::string mac) {
  const std::optional<BondAddress> bond = ReadBondText(mac);
  if (!bond) return false;
  for (std::size_t i = 0; i < bond->fields.size(); ++i) {
    PrintLine("TmpAddr[" + std::to_string(i) + "] = " + std::to_string(bond->fields[i]));
  }
  BLUETOOTH_ADDRESS address{};
  address.ullLong = bond->address;
  const DWORD result = BluetoothRemoveDevice(&address);
  const DWORD error = GetLastError();
  PrintLine("Dw = " + std::to_string(result) + " Error: " + std::to_string(error));
  PrintLine("Removing " + mac + (result == ERROR_SUCCESS ? " successfull" : " failed"));
  return result == ERROR_SUCCESS;
}

}  // namespace qx
