// The start-up's walk of the computer's Bluetooth radios: one hub per radio,
// numbered and listed as the other discoveries do.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/manager.h"
#include "radio/bluetooth_card.h"
#include "sim/bench.h"
#include "sim/radio/radio_bench.h"
#include "support/fixtures.h"
#include "support/test_hub.h"

namespace qxtest {
namespace {

namespace air = sim::air;
namespace radio = sim::radio;

class RadioDiscoveryTest : public LibraryTest {
 protected:
  static void AddRadio(const std::string& address, std::u16string name = u"radio", bool infoFails = false) {
    radio::RadioConfig config;
    config.address = *air::Address::Parse(address);
    config.name = std::move(name);
    config.infoFails = infoFails;
    radio::AddRadio(config);
  }
  static std::vector<std::string> Cards() {
    std::vector<std::string> out;
    for (const qx::DevicePtr& device : qx::GetDeviceList()) {
      if (device->GetDeviceType() != qx::DeviceType::BluetoothCard) continue;
      out.push_back(std::to_string(device->GetDeviceNumber()) + " " + device->GetName() + " " +
                    device->GetIdentifier());
    }
    return out;
  }
  static std::vector<std::string> Ready() {
    std::vector<std::string> out;
    for (const sim::HostEvent& e : sim::recorder().Events(2)) {
      out.push_back(e.source + " " + e.message + " " + std::to_string(e.sequenceNumber));
    }
    return out;
  }
};

TEST_F(RadioDiscoveryTest, EachRadioBecomesOneHubInSearchOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> radios;  // addresses, most significant first
    std::vector<bool> infoFails;
    std::vector<std::string> cards;
    std::vector<std::string> ready;
    std::size_t handlesHeld;
  };
  const std::vector<Case> cases = {
      {"none", {}, {}, {}, {}, 0},
      {"one", {"665544332211"}, {false}, {"0 --- 665544332211"}, {"665544332211 Found a BT cards -1"}, 1},
      {"two",
       {"665544332211", "0A0B0C0D0E0F"},
       {false, false},
       {"0 --- 665544332211", "1 --- 0A0B0C0D0E0F"},
       {"665544332211 Found a BT cards -1", "0A0B0C0D0E0F Found a BT cards -1"},
       2},
      {"the first unreadable",
       {"665544332211", "0A0B0C0D0E0F"},
       {true, false},
       {"0 --- 0A0B0C0D0E0F"},
       {"0A0B0C0D0E0F Found a BT cards -1"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::bench().Reset();
    sim::recorder().Clear();
    for (std::size_t i = 0; i < c.radios.size(); ++i) AddRadio(c.radios[i], u"radio", c.infoFails[i]);
    Start();
    EXPECT_EQ(Cards(), c.cards);
    EXPECT_EQ(Ready(), c.ready);
    EXPECT_EQ(sim::recorder().Events(13).size(), 1u) << "the start ends as ever";
    // Each listed hub holds its radio's handle; an unreadable radio's is closed.
    EXPECT_EQ(radio::OpenRadioHandles(), c.handlesHeld);
    EXPECT_EQ(radio::OpenRadioSearches(), 0u);
    QX_quit();
    EXPECT_EQ(radio::OpenRadioHandles(), 0u);
  }
}

TEST_F(RadioDiscoveryTest, TheRadioAddressIsReadLeastSignificantByteFirst) {
  AddRadio("665544332211", u"Intel \u0141 radio");
  Start();
  const qx::DeviceSnapshot devices = qx::GetDeviceList();
  ASSERT_EQ(devices.size(), 1u);
  const auto card = std::dynamic_pointer_cast<qx::BluetoothCard>(devices[0]);
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->GetIdentifier(), "665544332211");
  EXPECT_EQ(card->GetAdapterId(), "665544332211");
  // Each unit cut to its low byte, not converted.
  EXPECT_EQ(card->GetInstanceId(), "Intel A radio");
}

TEST_F(RadioDiscoveryTest, AHubThatCannotBeMadeLeavesTheNextRadioItsPlace) {
  Start();
  AddRadio("665544332211");
  AddRadio("0A0B0C0D0E0F");
  StdoutCapture out;
  // The first hub's scan worker cannot be started: its constructor throws.
  sim::bench().faults().Fail("CreateThread", 1);
  qx::FindBluetoothRadios();
  const std::string printed = out.Take();
  EXPECT_NE(printed.find("Can't create the device on 665544332211: "), std::string::npos) << printed;
  EXPECT_EQ(Cards(), (std::vector<std::string>{"0 --- 0A0B0C0D0E0F"}));
  EXPECT_EQ(Ready(), (std::vector<std::string>{"0A0B0C0D0E0F Found a BT cards -1"}));
  EXPECT_EQ(radio::OpenRadioHandles(), 1u) << "the first radio's handle is closed";
  // listMutex was released: a creator after it goes through.
  EXPECT_TRUE(qx::listMutex().try_lock());
  qx::listMutex().unlock();
}

TEST_F(RadioDiscoveryTest, ARadioTakesTheLowestFreeNumber) {
  Start();
  auto first = AddTestHub(qx::DeviceType::DongleDevice, "000000000001");
  auto second = AddTestHub(qx::DeviceType::DongleDevice, "000000000002");
  auto third = AddTestHub(qx::DeviceType::DongleDevice, "000000000003");
  qx::DeleteDevice(second);
  AddRadio("665544332211");
  qx::FindBluetoothRadios();
  EXPECT_EQ(Cards(), (std::vector<std::string>{"1 --- 665544332211"}));
}

}  // namespace
}  // namespace qxtest
