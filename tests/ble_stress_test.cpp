// A hub's reader thread changes the lists, the pairing list and the hub's
// address while host threads read them through the exports. Run under the
// thread and address sanitizers, this shows every shared list guarded.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/constants.h"
#include "support/fixtures.h"
#include "support/test_hub.h"

namespace {

using qx::DeviceType;
using qx::InstrMap;
using qxtest::Bstr;
using sim::recorder;

// Releases the three strings a getter left in the record. SysFreeString does nothing with a null
// pointer, so members the getter left empty need no check of their own.
void FreeInfo(InstrumentInfo& info) {
  for (BSTR b : {info.adapterId, info.mac, info.name}) SysFreeString(b);
}

void FreeAdv(InstrumentAdvInfo& adv) {
  for (BSTR b : {adv.adapterId, adv.mac, adv.name, adv.advName, adv.advData180A, adv.advValue5000}) {
    SysFreeString(b);
  }
}

class HubStress : public qxtest::LibraryTest {};

TEST_F(HubStress, ReaderChangesListsWhileHostsRead) {
  // Start comes from the fixture and has to run before a hub is added; the hub's number then
  // stands for it in every export below.
  Start();
  auto hub = qxtest::AddTestHub(DeviceType::DongleDevice, "00112233AABB");
  const uint32_t device = hub->GetDeviceNumber();
  // Index errors are expected by the thousand; the host need not keep them.
  std::atomic<bool> stop{false};

  // The one thread that changes the lists. The periods 2, 3, 5, 7, 11 and 22 overlap differently
  // from round to round, so the hosts meet many mixes of full, empty and half-built lists.
  std::thread reader([&] {
    const std::string macs[] = {"AAAAAAAAAAA0", "AAAAAAAAAAA1", "AAAAAAAAAAA2", "AAAAAAAAAAA3"};
    for (int round = 0; round < 3000; ++round) {
      const std::string& mac = macs[round % 4];
      auto found = hub->PlaceFound(
          mac, "QX" + std::to_string(round),
          {qxtest::FlagsPart(0x05), qxtest::NamePart("QX1"),
           qxtest::ServiceDataPart(0x5000, std::string("\x10\x27\0\0", 4))});
      if (round % 3 == 0 && found) {
        auto dongleRecord = std::static_pointer_cast<qx::BTInstr>(found);
        dongleRecord->AddService(qxtest::ServiceWithCharacteristic(
            std::string(qx::SERVICE_UUID), "C1B25012CAAF6D0E4C337DAE30052840", 0x08, 0x12));
        // Runs in rounds 0, 3, 6 and so on, so the number alternates between 0 and 1.
        found->number = static_cast<uint32_t>(round % 2);
        found->state = qx::InstrState::Connected;
        hub->AddConnectedInstr(found);
      }
      // Erases the address after the one just placed: round 5 places macs[1] and erases macs[2].
      if (round % 5 == 0) hub->EraseInstrFromMap(InstrMap::Connected, macs[(round + 1) % 4]);
      if (round % 7 == 0) hub->ClearFoundInstrList();
      hub->addToListPair(mac);
      // Round 3 adds macs[3] and takes out macs[2], which round 2 added. macs[1] and macs[3] are
      // added again and again without a removal, so the final bound of four also shows that
      // repeats do not pile up.
      if (round % 2 == 1) hub->DeleteFromListPair(macs[(round - 1) % 4]);
      if (round % 11 == 0) hub->SetAdapterId(round % 22 == 0 ? "00112233AABB" : "00112233AABC");
    }
    stop = true;
  });

  auto host = [&] {
    while (!stop.load()) {
      QX_getNumberInstrFound(device);
      QX_getNumberInstrConnectedByDongle(device);
      InstrumentInfo info{};
      if (QX_getFoundBTInstr(device, 0, &info)) FreeInfo(info);
      if (QX_getBTInstrFromDongle(device, 0, &info)) FreeInfo(info);
      InstrumentAdvInfo adv{};
      if (QX_getFoundBTInstrAdv(device, 0, &adv)) FreeAdv(adv);
      if (QX_getBTInstrAdvFromDongle(device, 0, &adv)) FreeAdv(adv);
      SysFreeString(QX_getPairedDeviceFromDongle(device));
      DeviceRef ref{device, 1};
      Bstr cmd(std::string("?"));
      QX_sendCmd(cmd.get(), &ref, 1);
      DeviceInfo deviceInfo{};
      QX_getDeviceInfo(0, &deviceInfo);
      SysFreeString(deviceInfo.identifier);
      SysFreeString(deviceInfo.description);
      recorder().Clear();
    }
  };
  std::thread hosts[] = {std::thread(host), std::thread(host), std::thread(host)};
  // The reader goes first, because its last act sets the flag that ends the hosts' loops.
  reader.join();
  for (auto& t : hosts) t.join();
  EXPECT_LE(hub->GetListPair().size(), 4u);
  for (const auto& record : hub->GetConnectedInstrs()) {
    // Both addresses the reader sets agree in their first eleven characters, so a record may carry
    // either.
    EXPECT_EQ(record->GetAdapterId().substr(0, 11), "00112233AAB");
  }
}

}  // namespace
