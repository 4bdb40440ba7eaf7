// The hot-plug listener against the bench's window system: its start and its
// failures, the arrivals of each kind, the removals and what stays, headers
// that are not what they claim, and a host that stops the library or
// disconnects a device from inside a removal's events.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ble/bgapi/dongle_device.h"
#include "core/hotplug.h"
#include "core/manager.h"
#include "platform/setupapi.h"
#include "sim/air/air.h"
#include "sim/bench.h"
#include "sim/laird/laird_firmware.h"
#include "sim/plug.h"
#include "sim/rotary/rotary_encoder.h"
#include "sim/user32/user32_bench.h"
#include "support/bgapi_dongle_bench.h"
#include "support/fixtures.h"
#include "support/test_device.h"
#include "support/test_hub.h"
#include "support/wired_bench.h"

namespace {

using qx::DeviceType;
using qxtest::CodeAndText;
using qxtest::Eventually;
using qxtest::LibraryTest;
using sim::recorder;
namespace user32 = sim::user32;
namespace plug = sim::plug;

// Limit handed to the waits whose outcome hangs on work the listener or another thread does. A
// wait ends as soon as its condition holds, so the ten seconds are spent only when something has
// gone wrong.
constexpr std::chrono::seconds kDeadline{10};

// A test device that stands on an FTDI chip, or on a USB device's port.
class PlacedDevice : public qxtest::TestDevice {
 public:
  // Identifier and chip serial are separate arguments because the library tells them apart. A
  // module can be listed as "0011223344AA" while its chip is "L1", and a removal has to match the
  // chip. The instance id plays the same part for devices that have no FTDI chip, such as the
  // rotary table.
  PlacedDevice(std::uint32_t number, DeviceType type, std::string identifier, std::string chipSerial,
               std::string instanceId)
      : TestDevice(number, type, std::move(identifier)),
        chipSerial_(std::move(chipSerial)),
        instanceId_(std::move(instanceId)) {}
  std::string GetChipSerial() const override { return chipSerial_; }
  std::string GetInstanceId() const override { return instanceId_; }

 private:
  const std::string chipSerial_;
  const std::string instanceId_;
};

// Puts a device straight into the library's list, with no hardware behind it. The list mutex is
// held from picking the number to appending the device, so that no other holder can take the same
// number in between. The returned pointer keeps the object alive after a removal, which lets a
// test still ask Listed() about it.
std::shared_ptr<PlacedDevice> AddPlaced(DeviceType type, const std::string& identifier,
                                        const std::string& chipSerial, const std::string& instanceId = {}) {
  std::lock_guard<std::mutex> lock(qx::listMutex());
  auto device = std::make_shared<PlacedDevice>(qx::GetNextFreeDeviceNumber(), type, identifier, chipSerial,
                                               instanceId);
  qx::AppendDevice(device);
  return device;
}

// The listener's own traces, in order.
std::vector<std::string> ListenerTraces() {
  // Only whole texts from this table pass, so traces with code 14 from other parts of the library,
  // "Delete device" for instance, don't disturb a comparison of the listener's own sequence.
  static const std::vector<std::string> kTexts = {
      "Start => Thread: listenOnUsb", "CreateWindow", "Cant RegisterWindow", "Could not create message window!",
      "Get all event message",        "ERROR -> GetMessage()"};
  std::vector<std::string> out;
  for (const sim::HostEvent& e : recorder().Events(14)) {
    if (std::find(kTexts.begin(), kTexts.end(), e.message) != kTexts.end()) out.push_back(e.message);
  }
  return out;
}

// Errors beside those a fresh dongle gives at its start (it answers each
// link it is asked to drop with "Not Connected").
std::vector<std::string> Errors() {
  std::vector<std::string> out;
  for (const sim::HostEvent& e : recorder().Events(16)) {
    // rfind with position 0 looks at the start of the message alone, which makes it a prefix test.
    // An error that merely contains the phrase further on is kept.
    if (e.message.rfind("Error during disconnection", 0) != 0) out.push_back(e.message);
  }
  return out;
}

std::vector<std::string> Messages(int code) {
  std::vector<std::string> out;
  for (const sim::HostEvent& e : recorder().Events(code)) out.push_back(e.message);
  return out;
}

// The events of removal: each deletion's trace and each report, in order.
std::vector<CodeAndText> RemovalEvents() {
  // Each entry joins text and source with a bar, as in {3, "Removing KVD table|KVD1"}, so one
  // comparison checks what happened, to which device, and in which order. Traces are filtered by
  // their text, while everything with code 3 is taken, so an unexpected report makes the
  // comparison fail.
  std::vector<CodeAndText> out;
  for (const sim::HostEvent& e : recorder().Events()) {
    if ((e.code == 14 && e.message == "Delete device") || e.code == 3) out.emplace_back(e.code, e.message + "|" + e.source);
  }
  return out;
}

// Compares pointers, not identifiers: a new device listed under the same name as an old one
// doesn't count as the old one.
bool Listed(const qx::DevicePtr& device) {
  const auto list = qx::GetDeviceList();
  return std::find(list.begin(), list.end(), device) != list.end();
}

// Captures by value, because the recorder calls the filter long after the arguments of this call
// are gone.
sim::EventFilter Match(int code, std::string source, std::string message) {
  return [=](const sim::HostEvent& e) { return e.code == code && e.source == source && e.message == message; };
}

// Plugging and unplugging return before the listener has dealt with them on its own thread. The
// tests wait here before they look at the list or at the events, above all before they claim that
// nothing happened.
bool Idle() { return user32::WaitListenersIdle(kDeadline); }

// Widens each char to one UTF-16 unit without decoding. That is right for the ASCII device paths
// and alphabets used here, and would be wrong for UTF-8 text beyond ASCII.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

class Hotplug : public LibraryTest {
 protected:
  // The base class sets up first and the clock is sped up afterwards, so timers and timeouts of
  // the simulated hardware pass quickly. Tests that measure real time or race a timer set a scale
  // of their own.
  void SetUp() override {
    LibraryTest::SetUp();
    sim::bench().clock().SetScale(20);
  }
  // The counts are read after the base class has finished its own teardown. Every test of this
  // fixture thus ends with a check for leaked windows, registrations and timers, whatever else it
  // was about.
  void TearDown() override {
    LibraryTest::TearDown();
    // Nothing of the listener outlives QX_quit.
    EXPECT_EQ(user32::WindowCount(), 0u);
    EXPECT_EQ(user32::RegistrationCount(), 0u);
    EXPECT_EQ(user32::TimerCount(), 0u);
  }
};

// ---------------------------------------------------------------- start

TEST_F(Hotplug, ListenerStartsFirstWithBothRegistrations) {
  Start();
  const std::vector<CodeAndText> head = {
      {14, "Start => Init"}, {14, "Start => Thread: listenOnUsb"}, {14, "CreateWindow"}, {14, "Get all event message"}};
  // Takes no more than the first four events. What follows them depends on the start-up walk and
  // is of no interest here; the point is that the listener is up before the walk says anything.
  std::vector<CodeAndText> first;
  for (const auto& e : recorder().Events()) {
    if (first.size() < head.size()) first.emplace_back(e.code, e.message);
  }
  EXPECT_EQ(first, head);
  EXPECT_EQ(user32::WindowCount(), 1u);
  // The Ports class first, then the USB devices.
  const std::vector<GUID> classes = user32::RegisteredClasses();
  ASSERT_EQ(classes.size(), 2u);
  EXPECT_TRUE(classes[0] == GUID_DEVCLASS_PORTS);
  EXPECT_TRUE(classes[1] == GUID_DEVINTERFACE_USB_DEVICE);
  // The window and both registrations must exist by the time Start returns, so they are checked at
  // once. The timer may be set a little later on the listener's thread, hence the polling.
  EXPECT_TRUE(Eventually([] { return user32::TimerCount() == 1; }));

  // Quit returns without waiting for the listener's second-long timer.
  qxtest::StdoutCapture out;
  // At scale 1 a wait for the one-second timer would cost a full real second and break the 500 ms
  // limit below. On the fast clock such a wait would pass unnoticed.
  sim::bench().clock().SetScale(1);
  const auto before = std::chrono::steady_clock::now();
  QX_quit();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
  EXPECT_EQ(out.Take(), "WMdetroy\n");
  EXPECT_EQ(user32::WindowCount(), 0u);
  EXPECT_EQ(user32::RegistrationCount(), 0u);

  // Started again: the class is there already, and arrivals are followed.
  sim::bench().clock().SetScale(20);
  recorder().Clear();
  Start();
  // "CreateWindow" is traced when registering the window class succeeds, which it doesn't the
  // second time in one process. Its absence here is the normal course of a restart, not a failure.
  EXPECT_EQ(ListenerTraces(), (std::vector<std::string>{"Start => Thread: listenOnUsb", "Get all event message"}));
  // The returned handle is dropped at once, yet the instrument stays plugged: it leaves when
  // Unplug is called, not when the handle dies.
  plug::UsbInstrument("A1", 3);
  EXPECT_TRUE(qxtest::WaitMessages("A1", 2, 1));
}

TEST_F(Hotplug, FailuresOfTheListenersStart) {
  // One way for the start to go wrong: arm prepares it after the bench's reset and before Start,
  // and the remaining fields are the traces, errors, windows and registrations expected once Start
  // has returned.
  struct Case {
    const char* name;
    std::function<void()> arm;
    std::vector<std::string> traces;
    std::vector<std::string> errors;
    std::size_t windows;
    std::size_t registrations;
  };
  const std::string noWindow = "Could not create message window!";
  const std::string noRegistration = "Could not register for usb devicenotifications!";
  // A refused class still leads to an attempt at the window, so that case shows two failure
  // traces. A refused registration is milder: it gives one error, and the window stays with the
  // other registration, so one of two is counted.
  const std::vector<Case> cases = {
      {"class exists",
       [] {
         // As an earlier start of this load left it.
         WNDCLASSEXW windowClass{};
         windowClass.cbSize = sizeof windowClass;
         windowClass.lpfnWndProc = qx::DevNotifWndProc;
         windowClass.hInstance = GetModuleHandleW(nullptr);
         windowClass.lpszClassName = u"UNKNOWN_CLASS";
         ASSERT_NE(RegisterClassExW(&windowClass), 0);
       },
       {"Start => Thread: listenOnUsb", "Get all event message"}, {}, 1, 2},
      {"class refused", [] { sim::bench().faults().Fail("RegisterClassExW", 1, ERROR_ACCESS_DENIED); },
       {"Start => Thread: listenOnUsb", "Cant RegisterWindow", noWindow}, {}, 0, 0},
      {"no window", [] { sim::bench().faults().Fail("CreateWindowExW", 1); },
       {"Start => Thread: listenOnUsb", "CreateWindow", noWindow}, {}, 0, 0},
      {"no Ports registration", [] { user32::FailRegistration(GUID_DEVCLASS_PORTS); },
       {"Start => Thread: listenOnUsb", "CreateWindow", "Get all event message"}, {noRegistration}, 1, 1},
      {"no USB registration", [] { user32::FailRegistration(GUID_DEVINTERFACE_USB_DEVICE); },
       {"Start => Thread: listenOnUsb", "CreateWindow", "Get all event message"}, {noRegistration}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh bench. The first case leaves the window class registered, and "no
    // window" further down expects the "CreateWindow" trace, which comes only if the class can be
    // registered anew. The clock's scale is set again after the reset.
    sim::bench().Reset();
    sim::bench().clock().SetScale(20);
    recorder().Clear();
    c.arm();
    Start();
    EXPECT_EQ(ListenerTraces(), c.traces);
    EXPECT_EQ(Messages(16), c.errors);
    EXPECT_EQ(recorder().Events(13).size(), 1u);
    EXPECT_EQ(user32::WindowCount(), c.windows);
    EXPECT_EQ(user32::RegistrationCount(), c.registrations);
    // Arrivals reach the library through the USB registration only.
    plug::UsbInstrument("A1", 3);
    // Without a window there is no listener whose idleness could be waited for, so the wait is
    // limited to the cases that have one.
    if (c.windows == 1) ASSERT_TRUE(Idle());
    // Without the Ports registration the arrival is still followed, since the USB one delivers it;
    // without the USB registration it is not, although a window exists. Wrapping the literal in
    // std::string makes this a comparison of text, not of pointers.
    const bool followed = c.name != std::string("no USB registration") && c.windows == 1;
    EXPECT_EQ(qxtest::FindDevice("A1") != nullptr, followed);
    QX_quit();
  }
}

TEST_F(Hotplug, QuitMessageEndsTheFollowingUntilTheNextStart) {
  Start();
  qxtest::StdoutCapture out;
  // The listener ends on its own while the library stays started. An instrument plugged from then
  // on goes unnoticed, and the later QX_quit has to cope with a listener that is already gone: the
  // output must show "WMdetroy" once, not twice.
  EXPECT_EQ(user32::PostQuitToListeners(), 1u);
  ASSERT_TRUE(Eventually([] { return user32::WindowCount() == 0; }));
  EXPECT_FALSE(qx::IsListening());
  plug::UsbInstrument("A1", 3);
  EXPECT_EQ(qxtest::FindDevice("A1"), nullptr);
  QX_quit();
  EXPECT_EQ(out.Take(), "Quit\nWMdetroy\n");
  Start();
  // Found by the walk of the new start.
  EXPECT_NE(qxtest::FindDevice("A1"), nullptr);
  plug::UsbInstrument("B2", 4);
  EXPECT_TRUE(qxtest::WaitMessages("B2", 2, 1));
}

TEST_F(Hotplug, FailedWaitIsTracedAndTheLoopGoesOn) {
  Start();
  sim::bench().faults().Fail("GetMessageW", 1);
  // The timer brings the listener back to its wait, which fails once.
  ASSERT_TRUE(recorder().WaitForEvent(14, "ERROR -> GetMessage()"));
  plug::UsbInstrument("A1", 3);
  EXPECT_TRUE(qxtest::WaitMessages("A1", 2, 1));
}

TEST_F(Hotplug, HeadersThatAreNotWhatTheyClaimAreIgnored) {
  Start();
  ASSERT_TRUE(Idle());
  // No device with this instance id is plugged on the bench. A header that is accepted therefore
  // shows itself by the printed vendor and product, and leaves the device list as it was.
  const std::u16string path = Wide(sim::pnp::InterfacePathOf("USB\\VID_0403&PID_6001\\ZZ"));
  const std::vector<std::uint8_t> good = user32::InterfaceHeader(path, GUID_DEVINTERFACE_USB_DEVICE);
  // The size is the first 32-bit field of the header. Only the claim changes; the bytes behind it
  // stay complete, so a refusal is due to the claimed size alone.
  auto withSize = [&](DWORD size) {
    std::vector<std::uint8_t> bytes = good;
    std::memcpy(bytes.data(), &size, sizeof size);
    return bytes;
  };
  // The device type is the second 32-bit field, at offset 4.
  auto withType = [&](DWORD type) {
    std::vector<std::uint8_t> bytes = good;
    std::memcpy(bytes.data() + 4, &type, sizeof type);
    return bytes;
  };
  struct Case {
    const char* name;
    WPARAM event;
    std::optional<std::vector<std::uint8_t>> header;
    bool handled;
  };
  // The name starts 28 bytes in, after three 32-bit fields and a 16-byte GUID, and takes two bytes
  // per character plus a terminator. A path of 50 characters gives 28 + 51 * 2 = 130.
  const DWORD full = static_cast<DWORD>(28 + (path.size() + 1) * 2);
  // The sizes sit on the borders: 11 is one byte short of the 12-byte common header, 27 one byte
  // short of where the name starts, 28 leaves the name no bytes at all, and full - 2 cuts off its
  // terminator. The last two cases have a sound size but a type or an event that the listener
  // doesn't follow.
  const std::vector<Case> cases = {
      {"whole", DBT_DEVICEARRIVAL, good, true},
      {"removal", DBT_DEVICEREMOVECOMPLETE, good, true},
      {"no header", DBT_DEVICEARRIVAL, std::nullopt, false},
      {"size 0", DBT_DEVICEARRIVAL, withSize(0), false},
      {"short of the header", DBT_DEVICEARRIVAL, withSize(11), false},
      {"short of the name", DBT_DEVICEARRIVAL, withSize(27), false},
      {"no room for a name", DBT_DEVICEARRIVAL, withSize(28), false},
      {"name past the size", DBT_DEVICEARRIVAL, withSize(full - 2), false},
      {"a handle's header", DBT_DEVICEARRIVAL, withType(6), false},
      {"query remove", 0x8001, good, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::StdoutCapture out;
    EXPECT_EQ(user32::PostDeviceChange(c.event, c.header), 1u);
    ASSERT_TRUE(Idle());
    // The vendor and product of a path that is read are written out.
    EXPECT_EQ(out.Take().find("0403 6001") != std::string::npos, c.handled);
  }
}

TEST_F(Hotplug, RandomHeadersAndPathsIntoTheWindowProcedure) {
  Start();
  // The fixed seed repeats the same sequence of choices on each run, so a failing round can be
  // reached again.
  std::mt19937 random(20261230);
  const std::string alphabet = "\\?#USBVID_PID&0123456789abcdefACF{}-x";
  const std::vector<std::string> seeds = {"\\\\?\\USB#VID_0403&PID_6001#", "\\\\?\\USB#VID_2458&PID_0001#",
                                          "\\\\?\\USB#VID_0483&PID_5740#", "\\\\?\\USB#VID_0403&PID_6010#", ""};
  // Much larger than any header built here. The longest seed has 26 characters and at most 39 are
  // added, which makes 28 + 66 * 2 = 160 bytes; the rest of the buffer is noise that a reader
  // running past the name would meet.
  std::vector<std::uint8_t> buffer(600);
  for (int i = 0; i < 3000; ++i) {
    std::string path = seeds[random() % seeds.size()];
    const std::size_t extra = random() % 40;
    for (std::size_t k = 0; k < extra; ++k) path.push_back(alphabet[random() % alphabet.size()]);
    std::vector<std::uint8_t> header = user32::InterfaceHeader(Wide(path), GUID_DEVINTERFACE_USB_DEVICE);
    switch (random() % 4) {
      case 0:  // as sent
        break;
      case 1: {  // bytes of the header replaced
        const std::size_t n = 1 + random() % 8;
        for (std::size_t k = 0; k < n; ++k) header[random() % header.size()] = static_cast<std::uint8_t>(random());
        break;
      }
      case 2:  // random bytes throughout
        for (auto& b : header) b = static_cast<std::uint8_t>(random());
        break;
      default:  // a size of anything up to what the buffer holds
        const DWORD size = static_cast<DWORD>(random() % (header.size() + 1));
        std::memcpy(header.data(), &size, sizeof size);
        break;
    }
    // The claimed size never reaches past the bytes given: that much the
    // system vouches for.
    if (header.size() > buffer.size()) header.resize(buffer.size());
    DWORD claimed;
    std::memcpy(&claimed, header.data(), sizeof claimed);
    // Replaced bytes can turn the size into anything up to 32 bits. Such a claim is drawn again
    // from 0 to 600, so it may still reach beyond the header into the noise, but not beyond the
    // buffer.
    if (claimed > buffer.size()) {
      claimed = static_cast<DWORD>(random() % (buffer.size() + 1));
      std::memcpy(header.data(), &claimed, sizeof claimed);
    }
    // The noise is renewed each round and the header laid over it. With zeros behind the header, a
    // name lacking its terminator would end by luck.
    for (auto& b : buffer) b = static_cast<std::uint8_t>(random());
    std::memcpy(buffer.data(), header.data(), header.size());
    const WPARAM event = random() % 2 ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE;
    // The procedure is called directly on the test's thread, without a window, while the real
    // listener keeps running. It has to return 0 for each arrival and removal, however malformed
    // the header is.
    EXPECT_EQ(qx::DevNotifWndProc(nullptr, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(buffer.data())), 0);
  }
  // Still following.
  plug::UsbInstrument("A1", 3);
  EXPECT_TRUE(qxtest::WaitMessages("A1", 2, 1));
}

// ---------------------------------------------------------------- arrivals

TEST_F(Hotplug, ArrivalsByVendorAndProduct) {
  Start();
  ASSERT_TRUE(Idle());
  {
    // 0403/6001: the FTDI walk, and the instrument's dialogue.
    qxtest::StdoutCapture out;
    plug::UsbInstrument("A1", 3);
    ASSERT_TRUE(Idle());
    EXPECT_EQ(qxtest::EventsFrom("A1"), (std::vector<CodeAndText>{{0, "Found USB device"},
                                                                  {0, "USB device connected!"},
                                                                  {2, "A1 is a Quivex instrument with id ZU7"}}));
    EXPECT_NE(out.Take().find("0403 6001\nNBTimes: 0\n"), std::string::npos);
  }
  {
    // Another FTDI product: nothing until the next start.
    qxtest::StdoutCapture out;
    const plug::Plugged dual = plug::FtdiChip("D6010");
    ASSERT_TRUE(Idle());
    // The second argument adds the traces to the result, so this also rules out that the library
    // traced anything about the chip.
    EXPECT_TRUE(qxtest::EventsFrom("D6010", true).empty());
    EXPECT_FALSE(dual.chip->IsOpen());
    EXPECT_EQ(out.Take().find("NBTimes"), std::string::npos);
  }
  {
    // A dongle: found by its port's name.
    const plug::Plugged dongle = plug::Dongle("COM5", "A0A1A2A3A4A5");
    ASSERT_TRUE(Idle());
    ASSERT_TRUE(recorder().WaitForEvent(14, "Found new dongle"));
    EXPECT_EQ(qx::DongleDevice::Count(), 1);
    // Told again (the Ports registration would be such a second telling):
    // the port is listed already and is not opened twice.
    qxtest::StdoutCapture out;
    user32::PostDeviceChange(DBT_DEVICEARRIVAL,
                             user32::InterfaceHeader(Wide(dongle.node->InterfacePath()), GUID_DEVINTERFACE_USB_DEVICE));
    ASSERT_TRUE(Idle());
    EXPECT_NE(out.Take().find("Port of " + dongle.InstanceId() + " already in the list\n"), std::string::npos);
    EXPECT_EQ(Errors(), std::vector<std::string>{});
    EXPECT_EQ(qx::DongleDevice::Count(), 1);
  }
  {
    // A rotary table: its port is looked up by its name, and the table is
    // made on it.
    qxtest::StdoutCapture out;
    const plug::Plugged table = plug::RotaryTable("COM12", "7&2B&0&1", nullptr);
    ASSERT_TRUE(Idle());
    const std::string lines = out.Take();
    const auto listed = qx::GetDeviceList();
    // No encoder is given for this port, so there is no id to search by. The table is recognised
    // by its type and the instance id of its node, and a count of 1 also excludes a double
    // listing.
    EXPECT_EQ(std::count_if(listed.begin(), listed.end(),
                            [&](const qx::DevicePtr& d) {
                              return d->GetDeviceType() == DeviceType::RotaryTableKVD &&
                                     d->GetInstanceId() == table.InstanceId();
                            }),
              1);
    EXPECT_NE(lines.find("0483 5740\nConnect new KVD table\n"), std::string::npos);
    EXPECT_NE(lines.find("Found device with name: STMicroelectronics Virtual COM Port (COM12)\n"), std::string::npos);
  }
  {
    // Nobody the library knows.
    qxtest::StdoutCapture out;
    const std::size_t before = recorder().Count();
    plug::Foreign("1&2");
    plug::PlainPort("COM8", "3&4", nullptr);
    ASSERT_TRUE(Idle());
    // The total number of events is compared, so not even a trace may come from these two devices.
    EXPECT_EQ(recorder().Count(), before);
    // Only the plain port's ids are digits, tested for each known kind.
    EXPECT_EQ(out.Take(), "067 2303\n067 2303\n067 2303\n");
  }
  EXPECT_EQ(Errors(), std::vector<std::string>{});
}

TEST_F(Hotplug, SixthDongleIsNotOpened) {
  std::vector<plug::Plugged> dongles;
  for (int i = 0; i < 5; ++i) {
    // The five dongles are plugged before Start and found by its walk, while the sixth comes as an
    // arrival. The limit thus has to hold across both ways in.
    dongles.push_back(plug::Dongle("COM" + std::to_string(5 + i), "A0A1A2A3A4B" + std::to_string(i)));
  }
  Start();
  ASSERT_EQ(qx::DongleDevice::Count(), 5);
  const plug::Plugged sixth = plug::Dongle("COM10", "A0A1A2A3A4BF");
  ASSERT_TRUE(Idle());
  EXPECT_EQ(Messages(0).back(), "Maximum number of dongle reached!");
  // No attempt to open the port means that the limit is tested before the port is touched, not
  // after a dongle has been made on it.
  EXPECT_EQ(sixth.port->CountCalls("CreateFileW"), 0u);
  EXPECT_EQ(qx::DongleDevice::Count(), 5);
}

// ---------------------------------------------------------------- removals

TEST_F(Hotplug, LastChipTakesEveryFtdiDeviceAndNothingElse) {
  const plug::Plugged dongle = plug::Dongle("COM5", "A0A1A2A3A4A5");
  const plug::Plugged chip = plug::UsbInstrument("A1", 3);
  Start();
  // T1 and L1 name chips that were never plugged on the bench. The one real chip is that of A1, so
  // when it goes the driver's list is empty and everything that stands on an FTDI chip has to go
  // with it.
  auto module = AddPlaced(DeviceType::TQLDDevice, "T1", "T1");
  // A module's identifier is its address, not its chip's serial.
  auto laird = AddPlaced(DeviceType::LairdBT5, "0011223344AA", "L1");
  auto radio = qxtest::AddTestHub(DeviceType::BluetoothCard, "B0B1B2B3B4B5");
  sim::rotary::EncoderConfig encoder;
  encoder.id = "KVD1";
  encoder.intervalMs = 0;
  const plug::Plugged tableNode =
      plug::RotaryTable("COM12", "7&2B&0&1", std::make_shared<sim::rotary::RotaryEncoder>(encoder));
  ASSERT_TRUE(Idle());
  qx::DevicePtr table;
  // The table is listed before it has told its id, so the lookup by "KVD1" is repeated until it
  // succeeds; the assignment in the condition keeps the device found.
  ASSERT_TRUE(Eventually([&] { return (table = qxtest::FindDevice("KVD1")) != nullptr; }));
  EXPECT_EQ(table->GetInstanceId(), tableNode.InstanceId());
  ASSERT_TRUE(recorder().WaitForEvent(14, "Found new dongle"));
  recorder().Clear();

  chip.Unplug();
  ASSERT_TRUE(Idle());
  // Devices go in the order of the list, and each deletion is followed by its own report before
  // the next device is touched. The radio, the table and the dongle must be missing here.
  EXPECT_EQ(RemovalEvents(), (std::vector<CodeAndText>{{14, "Delete device|A1"},
                                                       {3, "Removing the last USB device|A1"},
                                                       {14, "Delete device|T1"},
                                                       {3, "Removing the last USB device|T1"},
                                                       {14, "Delete device|0011223344AA"},
                                                       {3, "Removing the last USB device|0011223344AA"}}));
  EXPECT_FALSE(Listed(module));
  EXPECT_FALSE(Listed(laird));
  EXPECT_TRUE(Listed(radio));
  EXPECT_TRUE(Listed(table));
  EXPECT_EQ(qx::DongleDevice::Count(), 1);

  // The rotary table and the dongle go by their instance ids.
  recorder().Clear();
  qxtest::StdoutCapture out;
  tableNode.Unplug();
  ASSERT_TRUE(Idle());
  EXPECT_NE(out.Take().find("Disonnect new KVD table\n"), std::string::npos);
  EXPECT_EQ(RemovalEvents(), (std::vector<CodeAndText>{{14, "Delete device|KVD1"}, {3, "Removing KVD table|KVD1"}}));

  // Held by a snapshot, the dongle still counts out when it is deleted.
  recorder().Clear();
  const qx::DeviceSnapshot held = qx::GetDeviceList();
  dongle.Unplug();
  ASSERT_TRUE(Idle());
  EXPECT_EQ(RemovalEvents(), (std::vector<CodeAndText>{{14, "Delete device|A0A1A2A3A4A5"},
                                                       {3, "Removing Dongle device|A0A1A2A3A4A5"}}));
  EXPECT_EQ(qx::DongleDevice::Count(), 0);
  EXPECT_TRUE(Listed(radio));
}

TEST_F(Hotplug, OneOfSeveralChipsTakesExactlyItsDevice) {
  // The module's chip, a plain chip that the library leaves alone.
  const plug::Plugged lairdChip = plug::FtdiChip("L1", 0x6001, "Laird BT5");
  const plug::Plugged a = plug::UsbInstrument("A1", 3);
  const plug::Plugged b = plug::UsbInstrument("B2", 4);
  // Its chip L1 is really plugged, so the module must survive when B2 goes. A comparison by
  // identifier would find no chip called 0011223344AA and take the module as well.
  auto laird = AddPlaced(DeviceType::LairdBT5, "0011223344AA", "L1");
  auto radio = qxtest::AddTestHub(DeviceType::BluetoothCard, "B0B1B2B3B4B5");
  // Has an instance id but an empty chip serial. It must not be mistaken for a device whose chip
  // is missing from the driver's list.
  auto table = AddPlaced(DeviceType::RotaryTableKVD, "KVD1", "", "USB\\VID_0483&PID_5740\\7&2B&0&1");
  Start();
  recorder().Clear();

  b.Unplug();
  ASSERT_TRUE(Idle());
  EXPECT_EQ(RemovalEvents(),
            (std::vector<CodeAndText>{{14, "Delete device|B2"}, {3, "Removing FTDI device|B2"}}));
  EXPECT_TRUE(Listed(laird));
  EXPECT_NE(qxtest::FindDevice("A1"), nullptr);

  recorder().Clear();
  lairdChip.Unplug();
  ASSERT_TRUE(Idle());
  EXPECT_EQ(RemovalEvents(), (std::vector<CodeAndText>{{14, "Delete device|0011223344AA"},
                                                       {3, "Removing FTDI device|0011223344AA"}}));
  EXPECT_NE(qxtest::FindDevice("A1"), nullptr);

  // A chip that nobody lists: nothing goes.
  recorder().Clear();
  const plug::Plugged stray = plug::FtdiChip("S1", 0x6001);
  ASSERT_TRUE(Idle());
  // The arrival has listed the chip as a device. Deleting that entry first leaves a plugged chip
  // without a device, which is the case wanted.
  qx::DeleteDevice(qxtest::FindDevice("S1"));
  recorder().Clear();
  stray.Unplug();
  ASSERT_TRUE(Idle());
  EXPECT_TRUE(RemovalEvents().empty());

  EXPECT_TRUE(Listed(radio));
  EXPECT_TRUE(Listed(table));

  // A chip of another product, listed by an earlier start, goes too.
  const plug::Plugged dual = plug::FtdiChip("D6", 0x6010);
  // An arrival with product 6010 is not followed, so the library is stopped and started for the
  // walk to list the chip. A1 is still plugged, hence the report for one of several chips and not
  // for the last.
  QX_quit();
  Start();
  ASSERT_NE(qxtest::FindDevice("D6"), nullptr);
  recorder().Clear();
  dual.Unplug();
  ASSERT_TRUE(Idle());
  EXPECT_EQ(RemovalEvents(), (std::vector<CodeAndText>{{14, "Delete device|D6"}, {3, "Removing FTDI device|D6"}}));
}

TEST_F(Hotplug, AnAtModuleStaysWhenAnotherChipGoesAndGoesWithItsOwn) {
  sim::laird::ModuleConfig config;
  config.serial = "FTLAIRD5";
  config.comNumber = 7;
  const sim::laird::Module module = sim::laird::Plug(config);
  const plug::Plugged a = plug::UsbInstrument("A1", 3);
  Start();
  qx::DevicePtr hub;
  for (const qx::DevicePtr& device : qx::GetDeviceList()) {
    if (device->GetDeviceType() == DeviceType::LairdBT5) hub = device;
  }
  ASSERT_NE(hub, nullptr);
  // The identifier is empty until the module has told its address. Reading it too early would make
  // the comparisons below meaningless.
  ASSERT_TRUE(Eventually([&] { return !hub->GetIdentifier().empty(); }));
  const std::string address = hub->GetIdentifier();
  // Listed before the instrument that goes, and known by its address.
  ASSERT_NE(address, "FTLAIRD5");
  const plug::Plugged b = plug::UsbInstrument("B2", 4);
  ASSERT_TRUE(Idle());
  ASSERT_NE(qxtest::FindDevice("B2"), nullptr);
  recorder().Clear();
  b.Unplug();
  ASSERT_TRUE(Idle());
  EXPECT_EQ(RemovalEvents(), (std::vector<CodeAndText>{{14, "Delete device|B2"}, {3, "Removing FTDI device|B2"}}));
  EXPECT_TRUE(Listed(hub));
  recorder().Clear();
  module.chip->Unplug();
  ASSERT_TRUE(Idle());
  EXPECT_EQ(RemovalEvents(), (std::vector<CodeAndText>{{14, "Delete device|" + address},
                                                       {3, "Removing FTDI device|" + address}}));
  EXPECT_NE(qxtest::FindDevice("A1"), nullptr);
}

TEST_F(Hotplug, UnreadableDriverListRemovesNothing) {
  const plug::Plugged a = plug::UsbInstrument("A1", 3);
  const plug::Plugged b = plug::UsbInstrument("B2", 4);
  Start();
  // A list that cannot be read must not be taken for an empty one: that would look like the last
  // chip going and would remove A1 and B2 too. Both driver calls are tried, as either can fail
  // alone.
  for (const char* call : {"FT_CreateDeviceInfoList", "FT_GetDeviceInfoList"}) {
    SCOPED_TRACE(call);
    recorder().Clear();
    const plug::Plugged c = plug::UsbInstrument("C3", 5);
    ASSERT_TRUE(Idle());
    ASSERT_NE(qxtest::FindDevice("C3"), nullptr);
    qxtest::StdoutCapture out;
    // Armed after the arrival of C3 has been handled, so that the failure falls on the removal.
    sim::bench().faults().Fail(call, 1);
    c.Unplug();
    ASSERT_TRUE(Idle());
    EXPECT_NE(out.Take().find("FTDI chips cannot be listed: no device removed\n"), std::string::npos);
    EXPECT_TRUE(Messages(3).empty());
    EXPECT_NE(qxtest::FindDevice("A1"), nullptr);
    EXPECT_NE(qxtest::FindDevice("B2"), nullptr);
    // C3 is still listed although its chip is gone. It is deleted by hand so that the next round
    // can plug the same serial and port afresh.
    qx::DeleteDevice(qxtest::FindDevice("C3"));
  }
}

TEST_F(Hotplug, RemovalRacingTheWatchdogDeletesOnce) {
  Start();
  sim::bench().clock().SetScale(50);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const std::string serial = "W" + std::to_string(round);
    recorder().Clear();
    // It never tells its id: its watchdog deletes it 10 s after the
    // dialogue began.
    const plug::Plugged chip = plug::UsbInstrument(serial, 3, std::nullopt);
    ASSERT_TRUE(Idle());
    const std::uint32_t begun = sim::bench().clock().Now();
    // The unplug comes 1000 ms before this value, at 8000 ms in round 0, 10000 ms in round 10 and
    // 10200 ms in round 11. In steps of 200 ms the rounds move across the watchdog's ten seconds,
    // so either side may win.
    const std::uint32_t at = 9000 + 200 * static_cast<std::uint32_t>(round);
    ASSERT_TRUE(qxtest::WaitBenchTime(begun, at - 1000));
    chip.Unplug();
    ASSERT_TRUE(Idle());
    ASSERT_TRUE(Eventually([&] { return qxtest::FindDevice(serial) == nullptr; }));
    // Waits well past the watchdog's time before counting, so that a late second deletion would be
    // among the events.
    ASSERT_TRUE(qxtest::WaitBenchTime(begun, 12000));
    const auto events = qxtest::EventsFrom(serial, true);
    EXPECT_EQ(std::count(events.begin(), events.end(), CodeAndText{14, "Delete device"}), 1);
    // There is one report if the removal wins and none if the watchdog was first, so both 0 and 1
    // are right.
    EXPECT_LE(std::count_if(events.begin(), events.end(), [](const CodeAndText& e) { return e.first == 3; }), 1);
  }
}

TEST_F(Hotplug, DongleGoesWhileScanningAndConnected) {
  const std::string mac = "C1C2C3C4C5C6";
  sim::air::TheAir().Add(qxtest::Instrument(mac));
  const plug::Plugged dongle = plug::Dongle("COM5", "A0A1A2A3A4A5");
  Start();
  ASSERT_TRUE(recorder().WaitFor([](const std::vector<sim::HostEvent>& events) {
    return std::any_of(events.begin(), events.end(), [](const sim::HostEvent& e) {
      return e.code == 2 && e.source == "A0A1A2A3A4A5";
    });
  }));
  const qx::DevicePtr hub = qxtest::FindDevice("A0A1A2A3A4A5");
  ASSERT_NE(hub, nullptr);
  QX_runAScanForTime(60000, hub->GetDeviceNumber());
  ASSERT_TRUE(qxtest::WaitMessages(mac, 4, 1));
  // The event about the instrument and the hub's count of found instruments are separate things,
  // so the count is awaited before index 0 is read.
  ASSERT_TRUE(Eventually([&] { return QX_getNumberInstrFound(hub->GetDeviceNumber()) > 0; }));
  InstrumentInfo info{};
  ASSERT_TRUE(QX_getFoundBTInstr(hub->GetDeviceNumber(), 0, &info));
  // The three strings were allocated for the caller, who has to free them. The number is a plain
  // value and stays usable for the connection below.
  SysFreeString(info.adapterId);
  SysFreeString(info.mac);
  SysFreeString(info.name);
  ASSERT_TRUE(QX_connectInstr(hub->GetDeviceNumber(), info.number, 0));
  ASSERT_TRUE(qxtest::WaitMessages(mac, 7, 1));
  // Scanning again, with an instrument connected.
  QX_runAScanForTime(60000, hub->GetDeviceNumber());
  const auto before = std::chrono::steady_clock::now();
  dongle.Unplug();
  ASSERT_TRUE(recorder().WaitForEvent(3, "Removing Dongle device", kDeadline));
  // Measured in real time: the removal has to break off the scan and the connection and not hang
  // on either.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  ASSERT_TRUE(Idle());
  EXPECT_EQ(qx::DongleDevice::Count(), 0);
  // An empty list means that the connected instrument went along with the dongle it was reached
  // through.
  EXPECT_TRUE(qx::GetDeviceList().empty());
}

TEST_F(Hotplug, RemovalThatLosesToAnotherDeletionIsNotReported) {
  const plug::Plugged chip = plug::UsbInstrument("A1", 3);
  Start();
  auto module = AddPlaced(DeviceType::TQLDDevice, "T1", "T1");
  DeviceRef moduleRef = qxtest::RefOf(module);
  // The host disconnects the module while the removal of the last chip is
  // under way: its deletion waits for the instrument's, then takes the
  // module while the host still holds the instrument's report.
  recorder().ReactTo(Match(14, "A1", "Delete device"), [&](const sim::HostEvent&) { QX_disconnect(&moduleRef); });
  // Holds the thread that delivers this report until Release. The pause gives the host's
  // disconnect time to take the module, which the removal had still to come to.
  recorder().BlockWhen(Match(3, "A1", "Removing the last USB device"));
  chip.Unplug();
  ASSERT_TRUE(recorder().WaitBlocked(1));
  ASSERT_TRUE(Eventually([&] { return !Listed(module); }));
  recorder().Release();
  ASSERT_TRUE(Idle());
  // The module's deletion and the instrument's report may reach the host in
  // either order; the module is deleted once and never reported removed.
  std::vector<CodeAndText> events = RemovalEvents();
  // Pairs sort by code first and then by text, so the report with code 3 precedes both deletions
  // whatever the order of arrival was.
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<CodeAndText>{{3, "Removing the last USB device|A1"},
                                              {14, "Delete device|A1"},
                                              {14, "Delete device|T1"}}));
}

// ---------------------------------------------------------------- the host

TEST_F(Hotplug, QuitFromTheCallbackOfARemoval) {
  const plug::Plugged a = plug::UsbInstrument("A1", 3);
  const plug::Plugged b = plug::UsbInstrument("B2", 4);
  Start();
  std::atomic<bool> asked{false};
  recorder().ReactTo(Match(3, "B2", "Removing FTDI device"), [&](const sim::HostEvent&) {
    QX_quit();
    // Set after QX_quit has returned, so seeing it proves that the call didn't lock up inside the
    // callback. It is atomic because the callback and the test run on different threads.
    asked = true;
  });
  b.Unplug();
  ASSERT_TRUE(Eventually([&] { return asked.load(); }, kDeadline));
  // Stopping may finish after QX_quit has returned to the callback, so the end is polled for and
  // not expected at once.
  ASSERT_TRUE(Eventually([] { return !qx::IsInitialised(); }, kDeadline));
  EXPECT_TRUE(qx::GetDeviceList().empty());
  EXPECT_TRUE(Eventually([] { return user32::WindowCount() == 0; }, kDeadline));
}

TEST_F(Hotplug, DisconnectFromTheDeletionOfARemoval) {
  const plug::Plugged a = plug::UsbInstrument("A1", 3);
  Start();
  const qx::DevicePtr device = qxtest::FindDevice("A1");
  ASSERT_NE(device, nullptr);
  DeviceRef ref = qxtest::RefOf(device);
  // The disconnect arrives while the same device is already being deleted. It must neither block
  // nor delete it again, and the removal must still give its report afterwards.
  recorder().ReactTo(Match(14, "A1", "Delete device"),
                     [&](const sim::HostEvent&) { QX_disconnect(&ref); });
  a.Unplug();
  ASSERT_TRUE(recorder().WaitForEvent(3, "Removing the last USB device", kDeadline));
  ASSERT_TRUE(Idle());
  EXPECT_TRUE(qx::GetDeviceList().empty());
  const auto events = qxtest::EventsFrom("A1", true);
  EXPECT_EQ(std::count(events.begin(), events.end(), CodeAndText{14, "Delete device"}), 1);
}

// ---------------------------------------------------------------- start-up walk

TEST_F(Hotplug, RemovalDuringTheStartUpWalkWaitsForIt) {
  const plug::Plugged dongle = plug::Dongle("COM5", "A0A1A2A3A4A5");
  // The walk is held once the dongle's port is open, before the dongle is
  // made, and the dongle goes meanwhile.
  recorder().BlockWhen(Match(14, "", "Creating port successfull!"));
  // Start will be held inside its walk, so it needs a thread of its own. Release has to come
  // before join, or the two would wait for each other for good.
  std::thread init([this] { Start(); });
  ASSERT_TRUE(recorder().WaitBlocked(1));
  dongle.Unplug();
  recorder().Release();
  init.join();
  ASSERT_TRUE(Idle());
  // Whatever the walk made of the dongle, the removal found it.
  for (const qx::DevicePtr& device : qx::GetDeviceList()) {
    // The walk may go on to make a dongle on the port of a device that is already gone. The
    // removal, handled after the walk, has to find and delete it; handled earlier, it would find
    // nothing and the dead dongle would stay.
    EXPECT_NE(device->GetDeviceType(), DeviceType::DongleDevice);
  }
  EXPECT_EQ(qx::DongleDevice::Count(), 0);
}

TEST_F(Hotplug, ArrivalDuringTheStartUpWalkIsHandledAfterIt) {
  const plug::Plugged a = plug::UsbInstrument("A1", 3);
  recorder().BlockWhen(Match(0, "A1", "USB device connected!"));
  std::thread init([this] { Start(); });
  ASSERT_TRUE(recorder().WaitBlocked(1));
  // Both devices appear while the walk is stopped at A1, so the rest of the walk and the waiting
  // arrival may each come across them. The checks below demand a single listing and no error from
  // opening a port a second time.
  const plug::Plugged b = plug::UsbInstrument("B2", 4);
  const plug::Plugged dongle = plug::Dongle("COM5", "A0A1A2A3A4A5");
  recorder().Release();
  init.join();
  ASSERT_TRUE(Idle());
  ASSERT_NE(qxtest::FindDevice("B2"), nullptr);
  EXPECT_EQ(qx::DongleDevice::Count(), 1);
  EXPECT_EQ(Errors(), std::vector<std::string>{});
  // Each once.
  EXPECT_EQ(qxtest::MessagesFrom("B2", 0), (std::vector<std::string>{"Found USB device", "USB device connected!"}));
}

}  // namespace
