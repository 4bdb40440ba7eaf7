// Instrument records, advertisement parts and the GATT records of
// dongle-connected instruments.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "ble/bt_instr.h"
#include "ble/gatt.h"
#include "core/constants.h"
#include "core/text.h"
#include "support/test_hub.h"

namespace {

using qx::AdvMode;
using qx::AdvPartPtr;
using qx::BTInstr;
using qx::BtService;
using qx::Characteristic;
using qxtest::FlagsPart;
using qxtest::NamePart;
using qxtest::ServiceDataPart;

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(AdvertisementParts, FlagsGiveTheAdvertisingMode) {
  const struct {
    std::string flags;
    AdvMode mode;
  } cases[] = {
      {Bytes({0x04}), AdvMode::NotDiscoverable},
      {Bytes({0x05}), AdvMode::LimitedDiscoverable},
      {Bytes({0x06}), AdvMode::GeneralDiscoverable},
      {Bytes({0x02}), AdvMode::None},
      {Bytes({0x1A}), AdvMode::None},  // "1A" reads as 1
      {Bytes({0xA0}), AdvMode::None},  // no leading digit
      {Bytes({0x06, 0x00}), AdvMode::None},  // "0600" reads as 600
      {Bytes({0x00, 0x06}), AdvMode::GeneralDiscoverable},  // "0006" reads as 6
      {"", AdvMode::None},
      {std::string(12, static_cast<char>(0x99)), AdvMode::None},  // past the 32-bit range
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qx::GetDiscoverableModeFromFlags(c.flags), c.mode) << qx::ToHex(c.flags);
  }
}

TEST(AdvertisementParts, PartLookupFallsThroughInOrder) {
  const AdvPartPtr flags = FlagsPart(0x06);
  const AdvPartPtr flags2 = FlagsPart(0x04);
  const AdvPartPtr name = NamePart("QX1", 0x08);
  const AdvPartPtr name2 = NamePart("QX2", 0x09);
  const AdvPartPtr info = ServiceDataPart(0x180A, "abc");
  const AdvPartPtr value = ServiceDataPart(0x5000, Bytes({0x10, 0x27, 0, 0}));
  const AdvPartPtr other = ServiceDataPart(0x1234, "zz");
  const AdvPartPtr unknownType = std::make_shared<qx::AdvertismentPacketPart>("x", 0xFF);
  const struct {
    const char* what;
    std::vector<AdvPartPtr> parts;
    AdvPartPtr expected[5];  // for which 0 to 4
  } cases[] = {
      {"none", {}, {nullptr, nullptr, nullptr, nullptr, nullptr}},
      {"flags only", {flags}, {flags, nullptr, nullptr, nullptr, nullptr}},
      {"name only", {name}, {name, name, nullptr, nullptr, nullptr}},
      {"value only", {value}, {value, value, value, value, nullptr}},
      {"info and value", {value, info}, {info, info, info, value, nullptr}},
      {"all, first of each kind", {other, unknownType, name, flags, info, value, flags2, name2},
       {flags, name, info, value, nullptr}},
  };
  for (const auto& c : cases) {
    BTInstr record;
    for (const auto& p : c.parts) record.AddAdvPart(p);
    for (std::uint32_t which = 0; which < 5; ++which) {
      EXPECT_EQ(record.GetAdvPart(which), c.expected[which]) << c.what << " which " << which;
    }
    EXPECT_EQ(record.GetAdvPart(17), nullptr);
  }
}

TEST(AdvertisementParts, ModeIsReadFromAFlagsPartOnly) {
  const struct {
    const char* what;
    std::vector<AdvPartPtr> parts;
    AdvMode mode;
  } cases[] = {
      {"no part", {}, AdvMode::None},
      {"printable name, no flags", {NamePart("QX1")}, AdvMode::None},
      {"one-byte name 06, no flags", {NamePart(Bytes({0x06}))}, AdvMode::None},
      {"value 05 E8, no flags", {ServiceDataPart(0x5000, Bytes({0x05, 0xE8}))}, AdvMode::None},
      {"flags after the name", {NamePart("QX1"), FlagsPart(0x05)}, AdvMode::LimitedDiscoverable},
      {"two flags parts: the first", {FlagsPart(0x04), FlagsPart(0x06)}, AdvMode::NotDiscoverable},
  };
  for (const auto& c : cases) {
    BTInstr record;
    for (const auto& p : c.parts) record.AddAdvPart(p);
    EXPECT_EQ(record.GetAdvMode(), c.mode) << c.what;
  }
}

TEST(AdvertisementParts, AdvertisementTexts) {
  const struct {
    const char* what;
    std::vector<AdvPartPtr> parts;
    std::string text1, text2, text3;
  } cases[] = {
      {"no part", {}, "", "", ""},
      {"value 1.0 only: raw bytes fall through",
       {ServiceDataPart(0x5000, Bytes({0x10, 0x27, 0, 0}))},
       Bytes({0x10, 0x27, 0, 0}),
       Bytes({0x10, 0x27, 0, 0}),
       "1.000000"},
      {"two bytes", {ServiceDataPart(0x5000, Bytes({0xE8, 0x03}))}, Bytes({0xE8, 0x03}),
       Bytes({0xE8, 0x03}), "0.100000"},
      {"no bytes", {ServiceDataPart(0x5000, "")}, "", "", "0.000000"},
      {"negative", {ServiceDataPart(0x5000, Bytes({0xFF, 0xFF, 0xFF, 0xFF}))},
       Bytes({0xFF, 0xFF, 0xFF, 0xFF}), Bytes({0xFF, 0xFF, 0xFF, 0xFF}), "-0.000100"},
      {"a byte from 0x80 is not sign-extended", {ServiceDataPart(0x5000, Bytes({0x80}))},
       Bytes({0x80}), Bytes({0x80}), "0.012800"},
      {"past four bytes only the first four count",
       {ServiceDataPart(0x5000, Bytes({0x10, 0x27, 0, 0, 0xFF, 0x7F}))},
       Bytes({0x10, 0x27, 0, 0, 0xFF, 0x7F}), Bytes({0x10, 0x27, 0, 0, 0xFF, 0x7F}), "1.000000"},
      {"largest value", {ServiceDataPart(0x5000, Bytes({0xFF, 0xFF, 0xFF, 0x7F}))},
       Bytes({0xFF, 0xFF, 0xFF, 0x7F}), Bytes({0xFF, 0xFF, 0xFF, 0x7F}), "214748.364700"},
      {"name, info and value",
       {NamePart("QX12"), ServiceDataPart(0x180A, "INFO"),
        ServiceDataPart(0x5000, Bytes({0x10, 0x27, 0, 0}))},
       "QX12", "INFO", "1.000000"},
      {"name and flags, no service data", {FlagsPart(6), NamePart("QX12")}, "QX12", "", ""},
  };
  for (const auto& c : cases) {
    BTInstr record;
    for (const auto& p : c.parts) record.AddAdvPart(p);
    EXPECT_EQ(record.GetAdvString(1), c.text1) << c.what;
    EXPECT_EQ(record.GetAdvString(2), c.text2) << c.what;
    EXPECT_EQ(record.GetAdvString(3), c.text3) << c.what;
    EXPECT_EQ(record.GetAdvString(4), "") << c.what;
  }
}

TEST(InstrumentRecords, FreshRecords) {
  qxtest::TestDirectInstr direct;
  EXPECT_EQ(direct.bondHandle.load(), 0xFF);
  EXPECT_EQ(direct.state.load(), qx::InstrState::Found);
  EXPECT_EQ(direct.variant.load(), qx::InstrVariant::Unset);
  EXPECT_EQ(direct.GetName(), "");
  EXPECT_EQ(direct.GetMac(), "");
  EXPECT_TRUE(direct.GetAdvParts().empty());

  BTInstr dongle;
  EXPECT_EQ(dongle.bondHandle.load(), 0);  // the dongle record starts at bond 0
  EXPECT_EQ(dongle.number.load(), 0u);
  EXPECT_EQ(dongle.connectionHandle.load(), 0);
  EXPECT_EQ(dongle.GetAddress(), BTInstr::Address{});
  EXPECT_TRUE(dongle.GetServices().empty());
}

TEST(InstrumentRecords, DongleRecordDescribesItself) {
  BTInstr record;
  record.number = 3;
  record.SetMac("001122334455");
  record.SetDongleAddress({0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
  EXPECT_EQ(record.ToString(),
            "Instrument numero 3 with MacAddress: 001122334455 Type: 0 on dongle with macAddress "
            "665544332211");
}

TEST(InstrumentRecords, ServicesAreListedOncePerUuidAndFoundExactly) {
  BTInstr record;
  const std::string uuid(qx::SERVICE_UUID);
  auto first = std::make_shared<BtService>(1, 10, uuid);
  auto second = std::make_shared<BtService>(11, 20, uuid);
  auto access = std::make_shared<BtService>(21, 30, std::string(qx::GENERIC_ACCESS_SERVICE_UUID));
  record.AddService(nullptr);
  record.AddService(first);
  record.AddService(second);
  record.AddService(access);
  EXPECT_EQ(record.GetServices(), (std::vector<qx::BtServicePtr>{first, access}));
  EXPECT_EQ(record.GetService(uuid), first);
  EXPECT_EQ(record.GetService("c1b25000caaf6d0e4c337dae30052840"), nullptr);
  EXPECT_EQ(record.GetService("1800"), access);
  EXPECT_EQ(record.GetService("180"), nullptr);
}

TEST(GattRecords, PropertyMaskGivesBitIndices) {
  const struct {
    std::uint16_t mask;
    std::vector<std::uint32_t> properties;
  } cases[] = {
      {0x0A, {1, 3}},
      {0x30, {4, 5}},
      {0x00, {}},
      {0x04, {2}},
      {0xFFFF, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
  };
  for (const auto& c : cases) {
    Characteristic characteristic("5012", c.mask, 0x12);
    EXPECT_EQ(characteristic.properties, c.properties) << c.mask;
    for (std::uint32_t i = 0; i < 17; ++i) {
      const bool expected =
          std::find(c.properties.begin(), c.properties.end(), i) != c.properties.end();
      EXPECT_EQ(characteristic.HasProperty(i), expected) << c.mask << " bit " << i;
    }
    EXPECT_EQ(characteristic.cccdHandle.load(), 0);
  }
}

TEST(GattRecords, WriteCharacteristicIsTheFirstWritable) {
  const struct {
    const char* what;
    std::vector<std::uint16_t> masks;
    int expected;  // index, -1 none
  } cases[] = {
      {"notify, then write without response", {0x10, 0x04}, 1},
      {"write without response, then write", {0x04, 0x08}, 0},
      {"read, then write", {0x02, 0x08}, 1},
      {"read only", {0x02}, -1},
      {"no characteristic", {}, -1},
  };
  for (const auto& c : cases) {
    BtService service(1, 9, "1800");
    std::vector<std::shared_ptr<Characteristic>> made;
    for (std::size_t i = 0; i < c.masks.size(); ++i) {
      made.push_back(std::make_shared<Characteristic>("50" + std::to_string(10 + i), c.masks[i],
                                                      static_cast<std::uint16_t>(0x10 + i)));
      service.AddCharacteristic(made.back());
    }
    EXPECT_EQ(service.GetWriteCharacteristic(), c.expected < 0 ? nullptr : made[c.expected])
        << c.what;
  }
}

TEST(GattRecords, CharacteristicLookupIsExactAndTakesTheFirst) {
  BtService service(1, 9, "1800");
  EXPECT_EQ(service.GetCharacteristic("2A00"), nullptr);
  auto first = std::make_shared<Characteristic>("2A00", 0x0A, 3);
  auto second = std::make_shared<Characteristic>("2A00", 0x02, 5);
  service.AddCharacteristic(first);
  service.AddCharacteristic(second);
  EXPECT_EQ(service.GetCharacteristics().size(), 2u);
  EXPECT_EQ(service.GetCharacteristic("2A00"), first);
  EXPECT_EQ(service.GetCharacteristic("2a00"), nullptr);

  Characteristic data("FC035010", 0x20, 11);
  auto cccd = std::make_shared<qx::BtDescriptor>(12, std::string(qx::LAIRD_CCCD_UUID));
  data.AddDescriptor(cccd);
  EXPECT_EQ(data.GetDescriptors(), (std::vector<std::shared_ptr<qx::BtDescriptor>>{cccd}));
}

// A dongle fills the table on its reader thread while host threads already
// look up the write characteristic of the listed instrument.
TEST(GattRecords, TableGrowsWhileHostsLookItUp) {
  auto record = std::make_shared<BTInstr>();
  std::atomic<bool> done{false};
  std::thread discovery([&] {
    for (int s = 0; s < 40; ++s) {
      auto service = std::make_shared<BtService>(s * 10, s * 10 + 9, "S" + std::to_string(s));
      record->AddService(service);
      for (int c = 0; c < 20; ++c) {
        service->AddCharacteristic(std::make_shared<Characteristic>(
            "C" + std::to_string(c), c == 19 ? 0x08 : 0x10, static_cast<std::uint16_t>(s * 10 + c)));
      }
    }
    record->AddService(qxtest::ServiceWithCharacteristic(std::string(qx::SERVICE_UUID), "5012",
                                                         0x04, 0x12));
    done = true;
  });
  while (!done.load()) {
    for (int s = 0; s < 40; s += 7) {
      if (auto service = record->GetService("S" + std::to_string(s))) {
        if (auto writable = service->GetWriteCharacteristic()) {
          EXPECT_EQ(writable->uuid, "C19");
        }
      }
    }
    record->GetServices();
  }
  discovery.join();
  const auto service = record->GetService(std::string(qx::SERVICE_UUID));
  ASSERT_NE(service, nullptr);
  ASSERT_NE(service->GetWriteCharacteristic(), nullptr);
  EXPECT_EQ(service->GetWriteCharacteristic()->handle, 0x12);
  EXPECT_EQ(record->GetServices().size(), 41u);
}

}  // namespace
