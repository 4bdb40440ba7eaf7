// COM-port discovery against the bench's device tree and COM ports: which
// friendly names open which port with which settings, every failure after
// the open leaving the port free again, the name properties, the path
// helpers, and the dongle limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/constants.h"
#include "core/events.h"
#include "core/manager.h"
#include "core/port_discovery.h"
#include "ble/bgapi/dongle_device.h"
#include "platform/serial.h"
#include "sim/bench.h"
#include "sim/bgapi/bgapi_firmware.h"
#include "sim/com/com_bench.h"
#include "sim/pnp/pnp_bench.h"
#include "sim/user32/user32_bench.h"
#include "support/fixtures.h"

namespace com = sim::com;
namespace pnp = sim::pnp;
using qxtest::StdoutCapture;

namespace {

// Widens each char to one UTF-16 unit without decoding, which is right for ASCII text only; the
// names and ports used here are all ASCII.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Shared ground for the discovery tests: nodes are plugged into the bench's device tree, the
// library is run over it, and the result is read from recorded host events, captured output and
// port counters. In these checks code 14 carries traces and code 16 errors.
class PortDiscovery : public qxtest::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // The recorder receives the library's events through this callback; Messages reads them back
    // from there.
    qx::SetHostCallback(&sim::HostRecorder::Callback);
  }

  // A nullopt name leaves the property unset in the node's configuration, which differs from an
  // empty name. The returned pointer lets a test reach the node's port counters or change the node
  // after plugging.
  static std::shared_ptr<pnp::Node> PlugNode(const std::string& id, std::optional<std::string> friendly,
                                             std::optional<std::string> description, const std::string& port) {
    pnp::NodeConfig config;
    config.instanceId = id;
    if (friendly) config.friendlyName = Wide(*friendly);
    if (description) config.deviceDesc = Wide(*description);
    config.comPort = port;
    return pnp::Plug(config);
  }

  // Keeps the recorder's order and repeats, since several tests compare the whole list and so also
  // fail on an extra or misplaced message.
  static std::vector<std::string> Messages(std::int32_t code) {
    std::vector<std::string> texts;
    for (const auto& e : sim::recorder().Events(code)) texts.push_back(e.message);
    return texts;
  }
  static long CountOf(const std::vector<std::string>& texts, const std::string& text) {
    return std::count(texts.begin(), texts.end(), text);
  }
  static bool Has(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }
  // The port can be opened again: nothing of the library holds it.
  static bool Reopenable(const std::string& port) {
    const std::u16string path = u"\\\\.\\" + Wide(port);
    // The share mode is 0, so this open fails as long as any other handle to the port exists. The
    // probe closes its own handle at once, or it would itself keep the port busy for the next
    // check.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    CloseHandle(handle);
    return true;
  }
};

// ---------------------------------------------------------------- friendly names

TEST_F(PortDiscovery, KnownNamesOfPortsThatAreNotDonglesOpenNothing) {
  struct Case {
    const char* friendly;
    const char* port;
    bool traced;  // the "Found device with name: " trace
  };
  // The two known serial names that end in their port are printed and traced, the others are only
  // printed. None is to be opened, not even the Bluegiga name, which has no "(COM7)" part to take
  // a path from.
  const std::vector<Case> cases = {
      {"USB Serial Port (COM3)", "COM3", true},
      {"QUIVEX Virtual Serial Port (COM4)", "COM4", true},
      {"STMicroelectronics Virtual COM Port", "COM12", false},
      {"Bluegiga Bluetooth Low Energy", "COM7", false},
      {"Some Modem (COM9)", "COM9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.friendly);
    sim::bench().Reset();
    sim::recorder().Clear();
    auto node = PlugNode("USB\\VID_0403&PID_6001\\A1", std::string(c.friendly), std::nullopt, c.port);
    StdoutCapture out;
    qx::FindAlreadyConnectedDevice();
    const std::string printed = out.Take();
    EXPECT_NE(printed.find("Found device with name: " + std::string(c.friendly) + "\n"), std::string::npos);
    EXPECT_EQ(Has(Messages(14), "Found device with name: " + std::string(c.friendly)), c.traced);
    EXPECT_EQ(node->ComPort()->CountCalls("CreateFileW"), 0u);
    EXPECT_TRUE(qx::GetDeviceList().empty());
    EXPECT_TRUE(Messages(16).empty());
  }
  EXPECT_EQ(pnp::OpenSetCount(), 0u);
}

TEST_F(PortDiscovery, TheWalkTracesItsStartAndEndAndEachDevice) {
  PlugNode("USB\\VID_0403&PID_6001\\A1", std::string("USB Serial Port (COM3)"), std::nullopt, "COM3");
  // The second node has only a description of no known kind, so its check starts, prints the name
  // and leaves no "Found device" trace. That is why the expected list holds two check starts but
  // one name.
  PlugNode("USB\\VID_1234&PID_0001\\B2", std::nullopt, std::string("A keyboard"), "");
  StdoutCapture out;
  qx::FindAlreadyConnectedDevice();
  const std::string printed = out.Take();
  EXPECT_EQ(Messages(14), (std::vector<std::string>{
                              "Start => FindAlreadyConnectedDevice!",
                              "Start => checkDeviceNameAndConnect!",
                              "Found device with name: USB Serial Port (COM3)",
                              "Start => checkDeviceNameAndConnect!",
                              "End => FindAlreadyConnectedDevice!",
                          }));
  EXPECT_NE(printed.find("Found device with name: A keyboard\n"), std::string::npos);
}

// ---------------------------------------------------------------- name properties

TEST_F(PortDiscovery, NamePropertiesAndTheirFailures) {
  // A description stands in for a missing friendly name.
  PlugNode("USB\\VID_0403&PID_6001\\A1", std::nullopt, std::string("USB Serial Port (COM3)"), "COM3");
  // Neither: the error names the system's text for the code.
  PlugNode("USB\\VID_0403&PID_6001\\A2", std::nullopt, std::nullopt, "");
  qx::FindAlreadyConnectedDevice();
  EXPECT_TRUE(Has(Messages(14), "Found device with name: USB Serial Port (COM3)"));
  // Only the second node fails: the first is saved by its description. 13 is ERROR_INVALID_DATA,
  // and the line break at the end belongs to the system's message text, so it must stay in the
  // expected string.
  EXPECT_EQ(Messages(16), (std::vector<std::string>{
                              "checkDeviceNameAndConnect failed with error 13: No valid data for the request.\r\n"}));
}

TEST_F(PortDiscovery, AFailingCallOfTheWalkIsReported) {
  struct Case {
    const char* call;
    std::vector<std::string> traces;
    std::vector<std::string> errors;
  };
  // Without a device set the walk ends at once, with a trace instead of an error and no End line.
  // A failing instance id costs only that device: the error is sent and the walk still reaches its
  // End.
  const std::vector<Case> cases = {
      {"SetupDiGetClassDevsW",
       {"Start => FindAlreadyConnectedDevice!", "Wrong handle value for DeviceInfo"},
       {}},
      {"SetupDiGetDeviceInstanceIdW",
       {"Start => FindAlreadyConnectedDevice!", "Start => checkDeviceNameAndConnect!",
        "End => FindAlreadyConnectedDevice!"},
       {"Can't recover the peripheral ID"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    sim::bench().Reset();
    sim::recorder().Clear();
    PlugNode("USB\\VID_0403&PID_6001\\A1", std::string("USB Serial Port (COM3)"), std::nullopt, "COM3");
    sim::bench().faults().Fail(c.call, 1);
    qx::FindAlreadyConnectedDevice();
    EXPECT_EQ(Messages(14), c.traces);
    EXPECT_EQ(Messages(16), c.errors);
    EXPECT_EQ(pnp::OpenSetCount(), 0u);
  }
}

TEST_F(PortDiscovery, AnOverstatedPropertySizeIsNeverReadPastTheBuffer) {
  auto node = PlugNode("USB\\VID_0403&PID_6001\\A1", std::string("USB Serial Port (COM3)"), std::nullopt, "COM3");
  // The property claims 100000 bytes, far more than the name has. Has compares whole strings, so
  // stray bytes taken in after the name would make the check fail.
  node->OverstatePropertySize(100000);
  qx::FindAlreadyConnectedDevice();
  EXPECT_TRUE(Has(Messages(14), "Found device with name: USB Serial Port (COM3)"));
}

// ---------------------------------------------------------------- opening a port

TEST_F(PortDiscovery, EveryFailureAfterTheOpenLeavesThePortFree) {
  struct Case {
    const char* name;
    const char* call;  // failing call on the port; nullptr: see the busy and absent rows
    std::string error;
  };
  // The first two rows fail at the open itself: "absent" is never plugged and "busy" is held by
  // the test. The other three open the port and then fail one set-up call, so the library has a
  // handle to give back.
  const std::vector<Case> cases = {
      {"absent", nullptr, "Can't find portName!"},
      {"busy", nullptr, "Error when open portName! (\\\\.\\COM5)"},
      {"GetCommState", "GetCommState", "Can't get CommState!"},
      {"SetCommState", "SetCommState", "Can't set CommeState!"},
      {"SetCommTimeouts", "SetCommTimeouts", "Can't set timeouts!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::bench().Reset();
    sim::recorder().Clear();
    std::shared_ptr<com::Port> port;
    HANDLE holder = INVALID_HANDLE_VALUE;
    if (std::string(c.name) != "absent") port = com::Plug({"COM5"});
    if (std::string(c.name) == "busy") {
      holder = CreateFileW(u"\\\\.\\COM5", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
      ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    }
    if (c.call != nullptr) port->Fail(c.call, 1);
    StdoutCapture out;
    qx::ConnectIfKnownPort("Bluegiga Bluetooth Low Energy (COM5)", "USB\\VID_2458&PID_0001\\5&1A2B&0&2");
    const std::string printed = out.Take();
    EXPECT_EQ(Messages(16), std::vector<std::string>{c.error});
    EXPECT_TRUE(Has(Messages(14), "Port Handle is NULL"));
    EXPECT_NE(printed.find("Try Open donglePort \\\\.\\COM5\nHandle == NULL\n"), std::string::npos);
    EXPECT_TRUE(qx::GetDeviceList().empty());
    // The test's own handle has to go first; with it still open, Reopenable would fail in the busy
    // row whatever the library did.
    if (holder != INVALID_HANDLE_VALUE) CloseHandle(holder);
    if (port) {
      EXPECT_TRUE(Reopenable("COM5"));
      EXPECT_EQ(com::OpenHandleCount(), 0u);
    }
  }
}

TEST_F(PortDiscovery, EachKindGetsItsLineSettingsAndTimeOuts) {
  struct Case {
    qx::DeviceType kind;
    DWORD baud;
    BYTE bits, parity, stop;
    COMMTIMEOUTS timeouts;
  };
  // The time-outs stand in COMMTIMEOUTS order: read interval, read multiplier and constant, write
  // multiplier and constant, in milliseconds. For the dongle a 10-byte read may last 10 * 100 +
  // 500 = 1500 ms and a 10-byte write 10 * 100 + 2000 = 3000 ms. MAXDWORD followed by two zeros
  // makes a USB read return at once with what has already arrived; all zeros mean no time-outs.
  const std::vector<Case> cases = {
      {qx::DeviceType::DongleDevice, 256000, 8, NOPARITY, ONESTOPBIT, {2000, 100, 500, 100, 2000}},
      {qx::DeviceType::RotaryTableKVD, 9600, 8, NOPARITY, ONESTOPBIT, {0, 0, 0, 0, 0}},
      {qx::DeviceType::RS232Device, 4800, 7, EVENPARITY, TWOSTOPBITS, {0, 0, 0, 0, 0}},
      {qx::DeviceType::USBDevice, 4800, 7, EVENPARITY, TWOSTOPBITS, {MAXDWORD, 0, 0, 0, 0}},
      // Any other kind keeps the driver's line and takes no time-outs.
      {qx::DeviceType::TQLDDevice, 9600, 8, NOPARITY, ONESTOPBIT, {0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    sim::bench().Reset();
    sim::recorder().Clear();
    auto port = com::Plug({"COM5"});
    HANDLE handle = qx::OpenComPort(u"\\\\.\\COM5", static_cast<std::uint32_t>(c.kind));
    ASSERT_NE(handle, nullptr);
    const com::PortSettings settings = port->Settings();
    ASSERT_TRUE(settings.dcb.has_value());
    EXPECT_EQ(settings.dcb->BaudRate, c.baud);
    EXPECT_EQ(settings.dcb->ByteSize, c.bits);
    EXPECT_EQ(settings.dcb->Parity, c.parity);
    EXPECT_EQ(settings.dcb->StopBits, c.stop);
    EXPECT_EQ(settings.dcb->fBinary, 1u) << "the rest of the DCB stays as the driver gave it";
    ASSERT_TRUE(settings.timeouts.has_value());
    // The structure is five DWORDs without padding, so comparing bytes compares the fields.
    EXPECT_EQ(std::memcmp(&*settings.timeouts, &c.timeouts, sizeof c.timeouts), 0);
    EXPECT_EQ(settings.eventMask, EV_RXCHAR);
    EXPECT_EQ(Messages(14), std::vector<std::string>{"Creating port successfull!"});
    CloseHandle(handle);
  }
}

TEST_F(PortDiscovery, AddDeviceRefusesKindsItCannotMakeAndFreesTheirPort) {
  auto port = com::Plug({"COM5"});
  // OpenComPort accepts these kinds, so the refusal comes from AddDevice alone. AddDevice also
  // closes the handle it was given: the test never does, yet the port can be opened again.
  for (std::uint32_t kind : {0u, 3u, 9u}) {
    SCOPED_TRACE(kind);
    HANDLE handle = qx::OpenComPort(u"\\\\.\\COM5", kind);
    ASSERT_NE(handle, nullptr);
    StdoutCapture out;
    EXPECT_FALSE(qx::AddDevice(handle, "USB\\VID_0403&PID_6001\\A1", "\\\\.\\COM5", kind));
    EXPECT_EQ(out.Take(), "No Type!\n");
    EXPECT_TRUE(qx::GetDeviceList().empty());
    EXPECT_TRUE(Reopenable("COM5"));
  }
  StdoutCapture out;
  EXPECT_FALSE(qx::AddDevice(nullptr, "", "\\\\.\\COM5", 2));
  EXPECT_EQ(out.Take(), "PortHandle == null\n");
  EXPECT_EQ(com::OpenHandleCount(), 0u);
}

// ---------------------------------------------------------------- helpers

TEST_F(PortDiscovery, PathHelpers) {
  StdoutCapture out;
  const std::u16string parsed =
      qx::ParseDeviceName(u"\\\\?\\USB#VID_2458&PID_0001#5&1a2b&0&2#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
  const std::string narrowed = qx::GetDeviceIdFromPath(u"\\\\?\\USB#VID_0403&PID_6001#a1b2#{x}");
  const std::u16string noHash = qx::ParseDeviceName(u"\\\\?\\no hash at all");
  const std::u16string tooShort = qx::ParseDeviceName(u"abc");
  const bool same = qx::IsVidPid("USB\\VID_0403&PID_6001\\A1B2", "0403", "6001");
  const bool otherPid = qx::IsVidPid("USB\\VID_0403&PID_6001\\A1B2", "0403", "6010");
  const bool letter = qx::IsVidPid("USB\\VID_10C4&PID_0001\\A1B2", "10C4", "0001");
  const bool none = qx::IsVidPid("no ids here", "0403", "6001");
  const std::string printed = out.Take();
  EXPECT_EQ(parsed, u"USB\\VID_2458&PID_0001\\5&1A2B&0&2");
  EXPECT_EQ(narrowed, "USB\\VID_0403&PID_6001\\A1B2");
  EXPECT_EQ(noHash, u"");
  EXPECT_EQ(tooShort, u"");
  EXPECT_TRUE(same);
  EXPECT_FALSE(otherPid);
  EXPECT_FALSE(letter);
  EXPECT_FALSE(none);
  EXPECT_NE(printed.find("Pas de # dans le nom\n"), std::string::npos);
  EXPECT_NE(printed.find("deviceName too small\n"), std::string::npos);
  EXPECT_NE(printed.find("0403 6001\n"), std::string::npos);
  EXPECT_NE(printed.find("10 0001\n"), std::string::npos) << "only the digits before a letter";
}

TEST_F(PortDiscovery, FriendlyNameByInstanceIdIsExactAndTakesTheLast) {
  PlugNode("USB\\VID_2458&PID_0001\\5&1A2B&0&2", std::string("Bluegiga Bluetooth Low Energy (COM5)"), std::nullopt,
           "");
  PlugNode("USB\\VID_0403&PID_6001\\A1", std::nullopt, std::string("USB Serial Port (COM3)"), "");
  // The lookup takes the id as an exact, case-sensitive text: the lower-case form below finds
  // nothing. For the second node, which has no friendly name, the description is returned instead.
  EXPECT_EQ(qx::GetFriendlyNameFromInstanceId(u"USB\\VID_2458&PID_0001\\5&1A2B&0&2"),
            "Bluegiga Bluetooth Low Energy (COM5)");
  EXPECT_EQ(qx::GetFriendlyNameFromInstanceId(u"USB\\VID_0403&PID_6001\\A1"), "USB Serial Port (COM3)");
  EXPECT_EQ(qx::GetFriendlyNameFromInstanceId(u"usb\\vid_0403&pid_6001\\a1"), "");
  EXPECT_EQ(qx::GetFriendlyNameFromInstanceId(u"USB\\VID_0403&PID_6001\\ZZ"), "");
  EXPECT_EQ(pnp::OpenSetCount(), 0u);
}

TEST_F(PortDiscovery, PortNamePatternGroups) {
  std::vector<std::string> groups;
  ASSERT_TRUE(qx::MatchPortName("Bluegiga Bluetooth Low Energy (COM15)", groups));
  // Group 0 is the whole text, group 1 the name without the blank before the bracket, group 2 the
  // port without brackets.
  EXPECT_EQ(groups, (std::vector<std::string>{"Bluegiga Bluetooth Low Energy (COM15)",
                                              "Bluegiga Bluetooth Low Energy", "COM15"}));
  EXPECT_FALSE(qx::MatchPortName("Bluegiga Bluetooth Low Energy", groups));
  EXPECT_FALSE(qx::MatchPortName("Some Modem (COM9)", groups));
}

// ---------------------------------------------------------------- dongles

class DonglePortDiscovery : public PortDiscovery {
 protected:
  void SetUp() override {
    PortDiscovery::SetUp();
    // A dongle's start-up takes a second and a half of pauses and waits.
    sim::bench().clock().SetScale(20);
  }
  void TearDown() override {
    // The library is shut down before the base fixture is torn down, the reverse of the order in
    // SetUp.
    QX_quit();
    PortDiscovery::TearDown();
  }
  static sim::bgapi::Dongle PlugDongle(const std::string& port, std::uint8_t last) {
    sim::bgapi::DongleConfig config;
    config.comPort = port;
    // Only the last byte differs between dongles, which keeps their addresses distinct. The device
    // info prints the bytes in reverse: 00 07 80 12 34 56 shows up as 563412800700.
    config.firmware.address = sim::air::Address{{0x00, 0x07, 0x80, 0x12, 0x34, last}, 0};
    return sim::bgapi::Plug(config);
  }
  static std::size_t Dongles() {
    std::size_t count = 0;
    for (const auto& device : qx::GetDeviceList()) {
      if (device->GetDeviceType() == qx::DeviceType::DongleDevice) ++count;
    }
    return count;
  }
};

TEST_F(DonglePortDiscovery, ADonglesPortBecomesADongleDeviceOnThatPort) {
  auto dongle = PlugDongle("COM5", 0x56);
  StdoutCapture out;
  Start();
  const std::string printed = out.Take();
  const auto devices = qx::GetDeviceList();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]->GetDeviceType(), qx::DeviceType::DongleDevice);
  EXPECT_EQ(devices[0]->GetDeviceInfo(), "Bluegiga dongle with 563412800700 (COM5)");
  const com::PortSettings settings = dongle.port->Settings();
  ASSERT_TRUE(settings.dcb.has_value());
  EXPECT_EQ(settings.dcb->BaudRate, 256000u);
  EXPECT_EQ(settings.dcb->ByteSize, 8);
  EXPECT_EQ(settings.dcb->Parity, NOPARITY);
  EXPECT_EQ(settings.dcb->StopBits, ONESTOPBIT);
  const std::vector<std::string> traces = Messages(14);
  auto at = [&](const std::string& text) { return std::find(traces.begin(), traces.end(), text) - traces.begin(); };
  // This has to hold before the order is checked. For a missing text, at gives the size of the
  // list, which any found position is below; with the last text known to be present, the chain of
  // three comparisons proves the other three present too.
  ASSERT_TRUE(Has(traces, "Found new dongle"));
  EXPECT_LT(at("Found device with name: Bluegiga Bluetooth Low Energy (COM5)"), at("Creating port successfull!"));
  EXPECT_LT(at("Creating port successfull!"), at("Dongle added!"));
  EXPECT_LT(at("Dongle added!"), at("Found new dongle"));
  EXPECT_NE(printed.find("Try Open donglePort \\\\.\\COM5\nPortOpen OK!\nCreate new DongleDevice!\n"),
            std::string::npos);
  EXPECT_NE(printed.find("Save OK!\n"), std::string::npos);
}

TEST_F(DonglePortDiscovery, ASixthDongleIsRefusedAndItsPortLeftFree) {
  std::vector<sim::bgapi::Dongle> dongles;
  for (int i = 0; i < qx::MAX_DONGLES + 1; ++i) {
    // Ports run from COM5 to COM10 and last address bytes from 0x50 to 0x55, so with five places
    // the refused dongle is the one on COM10.
    dongles.push_back(PlugDongle("COM" + std::to_string(5 + i), static_cast<std::uint8_t>(0x50 + i)));
  }
  StdoutCapture out;
  Start();
  const std::string printed = out.Take();
  EXPECT_EQ(Dongles(), static_cast<std::size_t>(qx::MAX_DONGLES));
  EXPECT_EQ(CountOf(Messages(16), "Max dongle reached!"), 1);
  EXPECT_NE(printed.find("Max dongle reached!\n"), std::string::npos);
  EXPECT_TRUE(Reopenable("COM10"));
}

// Counting the dongles and adding one must act as a single step in the library. If both threads
// could see four and then add, the list would end with six.
TEST_F(DonglePortDiscovery, TwoCreatorsRacingForTheLastPlaceMakeFive) {
  std::vector<sim::bgapi::Dongle> dongles;
  for (int i = 0; i < qx::MAX_DONGLES + 1; ++i) {
    dongles.push_back(PlugDongle("COM" + std::to_string(5 + i), static_cast<std::uint8_t>(0x50 + i)));
  }
  // Four listed by the start; the walk's fifth and sixth are taken away from
  // it and offered by two threads at once.
  dongles[4].node->Unplug();
  dongles[5].node->Unplug();
  StdoutCapture out;
  Start();
  // Failures are written on standard output: nothing is asserted while it
  // is captured.
  const std::size_t listed = Dongles();
  if (listed != 4u) out.Take();
  ASSERT_EQ(listed, 4u);
  // The hot-plug listener would be a third creator: it stops following.
  ASSERT_EQ(sim::user32::PostQuitToListeners(), 1u);
  // The quit is only posted, so the test waits until the listener's window is gone; a replug seen
  // before that could still add a dongle.
  ASSERT_TRUE(qxtest::Eventually([] { return sim::user32::WindowCount() == 0; }));
  dongles[4].node->Replug();
  dongles[5].node->Replug();
  // The first boot came with the first plugging, so a second one shows that the replugged dongle
  // is up before it is offered.
  ASSERT_TRUE(dongles[4].firmware->WaitBoots(2));
  ASSERT_TRUE(dongles[5].firmware->WaitBoots(2));
  std::thread a([] { qx::ConnectIfKnownPort("Bluegiga Bluetooth Low Energy (COM9)", "USB\\VID_2458&PID_0001\\A"); });
  std::thread b([] { qx::ConnectIfKnownPort("Bluegiga Bluetooth Low Energy (COM10)", "USB\\VID_2458&PID_0001\\B"); });
  a.join();
  b.join();
  out.Take();
  EXPECT_EQ(Dongles(), static_cast<std::size_t>(qx::MAX_DONGLES));
  // Four were listed, so a total of five and one error mean that one thread won and the other was
  // refused.
  EXPECT_EQ(CountOf(Messages(16), "Max dongle reached!"), 1);
  // The winner holds its port; the loser's is free again.
  EXPECT_NE(Reopenable("COM9"), Reopenable("COM10"));
}

}  // namespace
