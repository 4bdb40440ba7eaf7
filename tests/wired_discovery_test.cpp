// FTDI discovery: what each chip becomes, how it is opened and set up, and
// what the walk reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/manager.h"
#include "sim/laird/laird_firmware.h"
#include "sim/kernel_objects.h"
#include "support/fixtures.h"
#include "support/wired_bench.h"
#include "wired/ftdi_device.h"

namespace {

using qxtest::CodeAndText;
using qxtest::FindDevice;
using qxtest::PlugInstrument;
using qxtest::PlugModule;
using sim::recorder;
namespace ftdi = sim::ftdi;

class FtdiDiscovery : public qxtest::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    sim::bench().clock().SetScale(20);
  }
};

// The calls from the open to the receive thread's set-up.
std::vector<std::string> SetUpCalls(const ftdi::Chip& chip) {
  const auto calls = chip.Calls();
  auto from = std::find(calls.begin(), calls.end(), "FT_OpenEx");
  auto to = std::find(from, calls.end(), "FT_SetEventNotification");
  if (to != calls.end()) ++to;
  return std::vector<std::string>(from, to);
}

TEST_F(FtdiDiscovery, DescriptionDecidesTheDeviceAndItsLineSettings) {
  enum class Made { Instrument, Module, Laird };
  struct Case {
    std::string serial;
    std::string description;
    Made made;
    bool fast;  // 115200 8N1
    bool modemLines;
  };
  const std::vector<Case> cases = {
      {"P1", "USB Serial Converter", Made::Instrument, false, true},
      {"P2", "XYZ", Made::Instrument, false, false},
      {"C1", "USB-RS485 Cable", Made::Instrument, true, false},
      {"C2", "R58K", Made::Instrument, true, false},
      {"C3", "Laird BT5 USB-RS485", Made::Instrument, true, false},
      {"M1", "TQ-LD", Made::Module, true, false},
      {"M2", "R58K TQ-LD", Made::Module, true, false},
      {"M3", "USB-RS485 TQ-LD", Made::Module, true, false},
      {"M4", "TQ-LD USB Serial Converter", Made::Module, true, true},
      {"L1", "Laird BT5", Made::Laird, true, false},
  };
  int com = 3;
  for (const Case& c : cases) {
    if (c.made == Made::Module) {
      PlugModule(c.serial, com++, c.description);
    } else if (c.made == Made::Instrument) {
      PlugInstrument(c.serial, com++, std::string("QX-ZU7\r"), c.description);
    } else {
      sim::laird::ModuleConfig config;
      config.serial = c.serial;
      config.comNumber = com++;
      sim::laird::Plug(config);
    }
  }
  Start();

  com = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    const auto chip = ftdi::Find(c.serial);
    ASSERT_NE(chip, nullptr);
    // A module is known by its Bluetooth address, its chip by its serial.
    qx::DevicePtr device;
    for (const qx::DevicePtr& listed : qx::GetDeviceList()) {
      if (listed->GetChipSerial() == c.serial) device = listed;
    }
    ASSERT_NE(device, nullptr);
    const qx::DeviceType type = c.made == Made::Module  ? qx::DeviceType::TQLDDevice
                                : c.made == Made::Laird ? qx::DeviceType::LairdBT5
                                                        : qx::DeviceType::USBDevice;
    EXPECT_EQ(device->GetDeviceType(), type);
    EXPECT_EQ(device->GetName(), "COM" + std::to_string(com++));
    EXPECT_TRUE(recorder().Events(16).empty());

    const ftdi::LineSettings s = chip->Settings();
    EXPECT_EQ(s.baudRate, std::optional<ULONG>(c.fast ? 115200 : 4800));
    EXPECT_EQ(s.wordLength, std::optional<UCHAR>(c.fast ? 8 : 7));
    EXPECT_EQ(s.stopBits, std::optional<UCHAR>(c.fast ? 0 : 2));
    EXPECT_EQ(s.parity, std::optional<UCHAR>(c.fast ? 0 : 2));
    EXPECT_EQ(s.flowControl,
              std::optional<USHORT>(c.made == Made::Laird ? FT_FLOW_RTS_CTS : FT_FLOW_NONE));
    EXPECT_EQ(s.readTimeout, std::optional<ULONG>(5000));
    EXPECT_EQ(s.writeTimeout, std::optional<ULONG>(0));
    const bool fastInstrument = c.fast && c.made == Made::Instrument;
    EXPECT_EQ(s.latencyTimer, fastInstrument ? std::optional<UCHAR>(5) : std::nullopt);

    std::vector<std::string> expected = {"FT_OpenEx"};
    if (fastInstrument) expected.push_back("FT_SetLatencyTimer");
    expected.push_back("FT_GetComPortNumber");
    if (c.modemLines) {
      expected.push_back("FT_ModemLine13");
      expected.push_back("FT_ModemLine10");
    }
    for (const char* call : {"FT_SetBaudRate", "FT_SetDataCharacteristics", "FT_SetFlowControl",
                             "FT_SetTimeouts"}) {
      expected.push_back(call);
    }
    if (c.made == Made::Laird) expected.push_back("FT_ModemLine10");
    expected.push_back("FT_Purge");
    expected.push_back("FT_SetEventNotification");
    EXPECT_EQ(SetUpCalls(*chip), expected);
  }
}

TEST_F(FtdiDiscovery, ChipWithoutComPortIsNamedComMinusOne) {
  ftdi::ChipConfig config;
  config.serialNumber = "N1";
  config.description = "TQ-LD";
  ftdi::Plug(config);
  Start();
  const qx::DevicePtr device = FindDevice("N1");
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->GetDeviceInfo(), "TQLD on COM-1");
}

TEST_F(FtdiDiscovery, EventsOfOneInstrumentCableInOrder) {
  // Slow enough for the instrument's reply to land inside its dialogue.
  sim::bench().clock().SetScale(4);
  ftdi::ChipConfig config;
  config.serialNumber = "A1";
  config.comNumber = 3;
  config.locId = 0x1234;
  config.flags = 2;
  auto chip = ftdi::Plug(config);
  chip->Attach(std::make_shared<sim::LineInstrument>(std::string("QX-ZU7\r")));
  Start();
  const std::string dump =
      "Dev 0:\n Flags=0x2\n Type=0x5\n ID=0x67330049\n LocId=0x4660\n SerialNumber=A1\n"
      " Description=USB Serial Converter\n ftHandle=0x0000000000000000\n";
  std::vector<std::tuple<int, std::string, std::string>> events;
  for (const auto& e : recorder().Events()) events.emplace_back(e.code, e.message, e.source);
  const std::vector<std::tuple<int, std::string, std::string>> expected = {
      {14, "Start => Init", ""},
      {14, "Start => Thread: listenOnUsb", ""},
      {14, "CreateWindow", ""},
      {14, "Get all event message", ""},
      {14, "Start => FindAlreadyConnectedDevice!", ""},
      // The chip's USB device node, whose name is no port's.
      {14, "Start => checkDeviceNameAndConnect!", ""},
      {14, "End => FindAlreadyConnectedDevice!", ""},
      {14, dump, "A1"},
      {0, "Found USB device", "A1"},
      {0, "USB device connected!", "A1"},
      {2, "A1 is a Quivex instrument with id ZU7", "A1"},
      {13, "End_Init", ""},
      {14, "End => Init", ""},
  };
  EXPECT_EQ(events, expected);
}

TEST_F(FtdiDiscovery, OpenFailuresCostTheirTriesAndTheWalkGoesOn) {
  struct Case {
    std::string serial;
    int failures;        // FT_OpenEx failing this many times
    bool invalidHandle;  // FT_OK with the handle -1
    std::size_t tries;
    std::string error;  // empty: the device is made
  };
  const std::vector<Case> cases = {
      {"O1", 3, false, 3, "Can't Open device! Handle == INVALID_HANDLE_VALUE: 0000000000000000\n"},
      {"O2", 0, true, 1, "Can't Open device! Handle == INVALID_HANDLE_VALUE: FFFFFFFFFFFFFFFF\n"},
      {"O3", 2, false, 3, ""},
  };
  int com = 3;
  for (const Case& c : cases) {
    auto module = PlugModule(c.serial, com++);
    if (c.failures > 0) module.chip->Fail("FT_OpenEx", c.failures);
    if (c.invalidHandle) module.chip->OpenGivesInvalidHandle(1);
  }
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    const auto chip = ftdi::Find(c.serial);
    std::vector<std::uint32_t> ticks;
    for (const auto& call : chip->CallRecords()) {
      if (call.name == "FT_OpenEx") ticks.push_back(call.tick);
    }
    ASSERT_EQ(ticks.size(), c.tries);
    for (std::size_t i = 1; i < ticks.size(); ++i) EXPECT_GE(ticks[i] - ticks[i - 1], 500u);
    const auto errors = qxtest::MessagesFrom(c.serial, 16);
    if (c.error.empty()) {
      EXPECT_TRUE(errors.empty());
      EXPECT_NE(FindDevice(c.serial), nullptr);
    } else {
      EXPECT_EQ(errors, std::vector<std::string>{c.error});
      EXPECT_EQ(FindDevice(c.serial), nullptr);
      EXPECT_FALSE(chip->IsOpen());
    }
  }
}

TEST_F(FtdiDiscovery, FailedLineSettingsAreReportedAndTheDeviceIsMadeAnyway) {
  struct Case {
    std::string serial;
    const char* call;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"E1", "FT_SetLatencyTimer", "Error Latency!"},
      {"E2", "FT_SetBaudRate", "Error Baud Rate!"},
      {"E3", "FT_SetDataCharacteristics", "Error Set data char"},
      {"E4", "FT_SetFlowControl", "Error Flow control"},
      {"E5", "FT_SetTimeouts", "Error Timeout"},
  };
  int com = 3;
  for (const Case& c : cases) {
    // The latency timer is set on fast instrument cables only.
    const auto chip = c.serial == "E1"
                          ? PlugInstrument(c.serial, com++, std::string("QX-ZU7\r"), "USB-RS485").chip
                          : PlugModule(c.serial, com++).chip;
    chip->Fail(c.call, 1);
  }
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    EXPECT_EQ(qxtest::MessagesFrom(c.serial, 16), std::vector<std::string>{c.error});
    EXPECT_NE(FindDevice(c.serial), nullptr);
  }
}

TEST_F(FtdiDiscovery, EmptySerialNumbersAreReReadThenSkipped) {
  ftdi::ChipConfig late;
  late.serialNumber = "R1";
  late.description = "TQ-LD";
  late.emptySerialReads = 2;
  ftdi::Plug(late);
  ftdi::ChipConfig never;
  never.serialNumber = "";
  never.description = "TQ-LD";
  ftdi::Plug(never);
  auto last = PlugModule("B2", 4);
  qxtest::StdoutCapture out;
  const std::uint32_t began = sim::bench().clock().Now();
  Start();
  const std::string printed = out.Take();

  std::vector<std::string> retries;
  for (std::size_t at = printed.find("NBTimes: "); at != std::string::npos;
       at = printed.find("NBTimes: ", at + 1)) {
    retries.push_back(printed.substr(at + 9, printed.find('\n', at) - at - 9));
  }
  std::vector<std::string> expected = {"0", "1", "2"};
  for (int i = 0; i <= 20; ++i) expected.push_back(std::to_string(i));
  expected.push_back("0");
  EXPECT_EQ(retries, expected);

  EXPECT_NE(FindDevice("R1"), nullptr);
  EXPECT_NE(FindDevice("B2"), nullptr);
  EXPECT_EQ(QX_getNumberDeviceConnected(), 2u);
  for (const auto& e : recorder().Events()) {
    if (e.source.empty()) {
      EXPECT_NE(e.code, 16) << e.message;
    }
  }
  // Twenty re-reads of 500 ms before the last chip is opened.
  const auto calls = last.chip->CallRecords();
  const auto open = std::find_if(calls.begin(), calls.end(),
                                 [](const auto& call) { return call.name == "FT_OpenEx"; });
  ASSERT_NE(open, calls.end());
  EXPECT_GE(open->tick - began, 11000u);
}

TEST_F(FtdiDiscovery, WalkingAgainCreatesNothing) {
  auto instrument = PlugInstrument("A1", 3);
  auto module = PlugModule("T1", 4);
  Start();
  recorder().Clear();
  qxtest::StdoutCapture out;
  qx::FindFTDIDevices();
  const std::string printed = out.Take();
  EXPECT_NE(printed.find("Usb A1 already in the list"), std::string::npos);
  EXPECT_NE(printed.find("Usb T1 already in the list"), std::string::npos);
  std::vector<std::pair<int, std::string>> seen;
  for (const auto& e : recorder().Events()) seen.emplace_back(e.code, e.source);
  EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{{14, "A1"}, {14, "T1"}}));
  EXPECT_EQ(instrument.chip->CountCalls("FT_OpenEx"), 1u);
  EXPECT_EQ(module.chip->CountCalls("FT_OpenEx"), 1u);
  EXPECT_EQ(QX_getNumberDeviceConnected(), 2u);
}

TEST_F(FtdiDiscovery, FieldsFilledToTheLastByteAreReadWhole) {
  const std::string serial = "ABCDEFGHIJKLMNOP";
  const std::string description = "TQ-LD" + std::string(59, 'd');
  auto module = PlugModule(serial, 3, description);
  Start();
  const qx::DevicePtr device = FindDevice(serial);
  ASSERT_NE(device, nullptr);
  const auto traces = recorder().Events(14);
  const auto dump = std::find_if(traces.begin(), traces.end(),
                                 [&](const auto& e) { return e.source == serial; });
  ASSERT_NE(dump, traces.end());
  EXPECT_NE(dump->message.find(" SerialNumber=" + serial + "\n Description=" + description + "\n"),
            std::string::npos);
  EXPECT_TRUE(module.chip->IsOpen());
}

TEST_F(FtdiDiscovery, OneWalkAtATimeOpensEachChipOnce) {
  Start();
  auto instrument = PlugInstrument("A1", 3);
  auto module = PlugModule("T1", 4);
  std::thread first([] { qx::FindFTDIDevices(); });
  // The second walk starts while the first has the chip open but not listed.
  ASSERT_TRUE(qxtest::Eventually([&] { return instrument.chip->IsOpen(); }));
  qx::FindFTDIDevices();
  first.join();
  EXPECT_TRUE(recorder().Events(16).empty());
  EXPECT_EQ(instrument.chip->CountCalls("FT_OpenEx"), 1u);
  EXPECT_EQ(module.chip->CountCalls("FT_OpenEx"), 1u);
  EXPECT_EQ(QX_getNumberDeviceConnected(), 2u);
}

TEST_F(FtdiDiscovery, DeviceThatCannotStartLeavesNoChipOrLockBehind) {
  // The device's threads start right after "USB device connected!": the
  // receive thread, then the check watchdog.
  struct Case {
    int threadsBefore;
    std::string line;
    bool listedForAWhile;
  };
  const Case cases[] = {
      {0, "Can't create the device on A1: ", false},
      {1, "Can't check the device on A1: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    sim::bench().Reset();
    sim::bench().clock().SetScale(20);
    recorder().Clear();
    auto instrument = PlugInstrument("A1", 3);
    auto module = PlugModule("B2", 4);
    const std::size_t handles = sim::OpenHandleCount();
    recorder().ReactTo(
        [](const sim::HostEvent& e) { return e.source == "A1" && e.message == "USB device connected!"; },
        [skip = c.threadsBefore](const sim::HostEvent&) {
          sim::bench().faults().Fail("CreateThread", 1, 0, skip);
        });
    qxtest::StdoutCapture out;
    Start();
    EXPECT_NE(out.Take().find(c.line), std::string::npos);
    EXPECT_EQ(FindDevice("A1"), nullptr);
    EXPECT_FALSE(instrument.chip->IsOpen());
    const CodeAndText last = c.listedForAWhile ? CodeAndText{14, "Delete device"}
                                               : CodeAndText{0, "USB device connected!"};
    EXPECT_EQ(qxtest::EventsFrom("A1", true).back(), last);
    // The walk went on with the list free.
    EXPECT_NE(FindDevice("B2"), nullptr);
    QX_quit();
    EXPECT_EQ(sim::OpenHandleCount(), handles);
    EXPECT_EQ(ftdi::OpenHandleCount(), 0u);
  }
}

TEST_F(FtdiDiscovery, ALairdModuleIsListedBeforeItsQueryAndAFailedOneLeavesItsChip) {
  struct Case {
    bool fails;  // its receive thread cannot start
  };
  for (const Case c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.fails);
    sim::bench().Reset();
    sim::bench().clock().SetScale(20);
    recorder().Clear();
    sim::laird::ModuleConfig config;
    config.comNumber = 9;
    const sim::laird::Module module = sim::laird::Plug(config);
    auto instrument = PlugInstrument("B2", 4);
    const std::size_t handles = sim::OpenHandleCount();
    std::atomic<bool> listedAtReady{false};
    recorder().ReactTo([](const sim::HostEvent& e) { return e.code == 2 && e.source == "AABBCCDDEEFF"; },
                       [&listedAtReady](const sim::HostEvent&) {
                         listedAtReady = FindDevice("AABBCCDDEEFF") != nullptr;
                       });
    if (c.fails) {
      // The scan queue's worker starts first, then the receive thread.
      recorder().ReactTo(
          [](const sim::HostEvent& e) { return e.message == "Laird BT5 device connected!"; },
          [](const sim::HostEvent&) { sim::bench().faults().Fail("CreateThread", 1, 0, 1); });
    }
    qxtest::StdoutCapture out;
    Start();
    const std::string printed = out.Take();
    std::vector<CodeAndText> expected = {{0, "Found USB device"}, {0, "Laird BT5 device connected!"}};
    EXPECT_EQ(qxtest::EventsFrom("FTLAIRD5"), expected);
    if (c.fails) {
      EXPECT_NE(printed.find("Can't create the device on FTLAIRD5: "), std::string::npos);
      EXPECT_FALSE(module.chip->IsOpen());
      EXPECT_TRUE(module.firmware->Commands().empty());
      EXPECT_NE(FindDevice("B2"), nullptr);
    } else {
      ASSERT_TRUE(recorder().WaitForEvent(
          2, "Dongle configuration OK! (Version: 1.2, Build: 3.4, MaxConnection: 8)"));
      ASSERT_TRUE(qxtest::Eventually([&] { return listedAtReady.load(); }));
      EXPECT_EQ(FindDevice("AABBCCDDEEFF")->GetDeviceInfo(), "Laird dongle with AABBCCDDEEFF (COM9)");
    }
    QX_quit();
    EXPECT_FALSE(module.chip->IsOpen());
    EXPECT_EQ(sim::OpenHandleCount(), handles);
    EXPECT_EQ(ftdi::OpenHandleCount(), 0u);
  }
}

}  // namespace
