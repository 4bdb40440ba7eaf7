/*
 * Drives a dongle device against a simulated radio bench: helpers convert hex, build advertising
 * data and open the port, and the fixture plugs in the dongle, opens the device and waits on what
 * happens. Control goes from the fixture to the device, and results come back by two routes, the
 * events the host recorder collects and the commands the simulated firmware logs. Work finishes on
 * other threads, so methods that trigger something count the matching records first and then wait
 * for the count to grow. The fixture must plug a dongle before it reads commands, and Ready does
 * that, opens the device and discards the start-up records.
 */
#include "support/bgapi_dongle_bench.h"

#include <algorithm>
#include <cstdio>

#include "core/events.h"
#include "core/threads.h"
#include "platform/kernel.h"
#include "platform/serial.h"
#include "sim/bench.h"
#include "sim/com/com_bench.h"
#include "support/fixtures.h"

namespace qxtest {

namespace air = sim::air;
namespace bgapi = sim::bgapi;

// Characters that are not hex digits are skipped, even between the two digits of a byte, and a
// digit left without a partner is dropped: "0A f" gives the single byte 0A. A "0x" prefix would
// not work, because its 0 counts as a digit.
std::string HexBytes(std::string_view text) {
  std::string bytes;
  int high = -1;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      continue;
    }
    if (high < 0) {
      high = digit;
    } else {
      // For "3c", high is 3 and digit is 12, so 48 | 12 gives 60.
      bytes.push_back(static_cast<char>(high << 4 | digit));
      high = -1;
    }
  }
  return bytes;
}

std::string ShowHex(std::string_view bytes) {
  std::string text;
  // Room for the longest piece: a space, two digits and the terminator.
  char digits[4];
  for (char c : bytes) {
    // The cast through unsigned char stops sign extension; where char is signed, byte FF would
    // otherwise print as FFFFFFFF and be cut off by the buffer.
    std::snprintf(digits, sizeof digits, text.empty() ? "%02X" : " %02X",
                  static_cast<unsigned>(static_cast<unsigned char>(c)));
    text += digits;
  }
  return text;
}

std::string ShowHex(const std::vector<std::uint8_t>& bytes) {
  return ShowHex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string CommandBytes(const bgapi::CommandRecord& command) {
  return bgapi::Packet(bgapi::kCommand, command.msg, command.payload);
}

// Failure is reported as nullptr, not INVALID_HANDLE_VALUE, so callers compare with null. The
// share mode of 0 makes the open exclusive, and the overlapped flag means reads and writes on the
// handle need an OVERLAPPED structure.
HANDLE OpenDonglePort(const std::string& name) {
  const std::string path = "\\\\.\\" + name;
  const std::u16string wide(path.begin(), path.end());
  HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  // Reads the current settings first, so that the fields not set below keep their values.
  GetCommState(handle, &dcb);
  dcb.BaudRate = 256000;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  SetCommState(handle, &dcb);
  SetCommMask(handle, EV_RXCHAR);
  // Total limits are a per-byte part plus a constant: reading 10 bytes may take 10 * 100 + 500 =
  // 1500 ms, writing them 10 * 100 + 2000 = 3000 ms. A gap of 2000 ms between received bytes also
  // ends a read.
  COMMTIMEOUTS timeouts{2000, 100, 500, 100, 2000};
  SetCommTimeouts(handle, &timeouts);
  return handle;
}

// Each structure starts with a length that counts its type byte but not itself: the name "AB" is
// stored as 03 09 41 42. Entries in extra are appended as they are, so they must bring their own
// length and type. The name's length plus one has to fit in a byte.
air::Bytes AdvData(std::uint8_t flags, const std::string& name, const std::vector<air::Bytes>& extra) {
  air::Bytes data = {2, 0x01, flags, static_cast<std::uint8_t>(name.size() + 1), 0x09};
  for (const char c : name) data.push_back(static_cast<std::uint8_t>(c));
  for (const air::Bytes& structure : extra) {
    for (const std::uint8_t byte : structure) data.push_back(byte);
  }
  return data;
}

air::InstrumentConfig Instrument(const std::string& address, const std::string& name) {
  air::InstrumentConfig config;
  config.address = *air::Address::Parse(address, 1);
  config.name = name;
  config.intervalMs = 50;
  return config;
}

// ---------------------------------------------------------------------------

void BgapiDongleTest::SetUp() {
  sim::bench().Reset();
  sim::recorder().Clear();
  qx::SetHostCallback(&sim::HostRecorder::Callback);
  sim::bench().clock().SetScale(kScale);
}

// The device is closed and the fixture's reference dropped before the checks, since a live device
// would still count. A test must therefore have let go of its own copies by now. The host callback
// is removed after the wait for the library threads.
void BgapiDongleTest::TearDown() {
  sim::recorder().Release();
  if (dongle) dongle->Close();
  dongle.reset();
  EXPECT_TRUE(Eventually([] { return qx::LiveThreadCount() == 0; })) << "a library thread is left";
  EXPECT_EQ(sim::com::OpenHandleCount(), 0u) << "a port handle is left open";
  EXPECT_EQ(qx::DongleDevice::Count(), 0);
  qx::SetHostCallback(nullptr);
  plugged = {};
  sim::bench().Reset();
  sim::recorder().Clear();
}

bgapi::Dongle& BgapiDongleTest::PlugDongle(bgapi::FirmwareConfig firmware, const std::string& comPort) {
  bgapi::DongleConfig config;
  config.comPort = comPort;
  config.firmware = firmware;
  plugged = bgapi::Plug(config);
  return plugged;
}

// The device is returned but not stored, so a caller that wants TearDown to close it must assign
// it to dongle. The fixed instance id is used when no dongle has been plugged.
std::shared_ptr<qx::DongleDevice> BgapiDongleTest::Open(std::uint32_t deviceNumber,
                                                        const std::string& comPort) {
  HANDLE port = OpenDonglePort(comPort);
  EXPECT_NE(port, nullptr) << comPort;
  const std::string instanceId = plugged.node ? plugged.node->InstanceId() : "USB\\VID_2458&PID_0001\\TEST";
  return std::make_shared<qx::DongleDevice>(deviceNumber, port, qx::DeviceType::DongleDevice,
                                            instanceId, comPort);
}

// Clearing comes after the ready event, so a test sees just the events and commands that follow
// start-up.
std::shared_ptr<qx::DongleDevice> BgapiDongleTest::Ready(bgapi::FirmwareConfig firmware) {
  PlugDongle(firmware);
  dongle = Open();
  EXPECT_TRUE(WaitEvent(2)) << "no DeviceReady";
  sim::recorder().Clear();
  ClearCommands();
  return dongle;
}

// An empty message matches any event with the code. An event already on record satisfies the wait
// at once, so clear the recorder or count beforehand when a fresh one is needed.
bool BgapiDongleTest::WaitEvent(std::int32_t code, const std::string& message,
                                std::chrono::milliseconds timeout) {
  return sim::recorder().WaitFor(
      [&](const std::vector<sim::HostEvent>& events) {
        return std::any_of(events.begin(), events.end(), [&](const sim::HostEvent& e) {
          return e.code == code && (message.empty() || e.message == message);
        });
      },
      timeout);
}

std::vector<std::string> BgapiDongleTest::Messages(std::int32_t code) const {
  std::vector<std::string> messages;
  for (const sim::HostEvent& e : sim::recorder().Events(code)) messages.push_back(e.message);
  return messages;
}

std::vector<std::string> BgapiDongleTest::Transcript() const {
  std::vector<std::string> lines;
  for (const sim::HostEvent& e : sim::recorder().NonTraceEvents()) {
    lines.push_back(std::to_string(e.code) + " " + e.source + " " + e.message);
  }
  return lines;
}

// The firmware's log is never trimmed here; commandsSeen_ marks where the unseen part begins. With
// 8 logged and 5 seen, the last 3 are returned. The guard also covers a mark beyond the end, as
// when a newly plugged dongle has a shorter log.
std::vector<bgapi::CommandRecord> BgapiDongleTest::Commands() const {
  std::vector<bgapi::CommandRecord> all = plugged.firmware->Commands();
  if (commandsSeen_ >= all.size()) return {};
  return {all.begin() + static_cast<std::ptrdiff_t>(commandsSeen_), all.end()};
}

std::vector<std::string> BgapiDongleTest::CommandNames() const {
  std::vector<std::string> names;
  for (const auto& command : Commands()) names.push_back(command.name);
  return names;
}

void BgapiDongleTest::ClearCommands() { commandsSeen_ = plugged.firmware->Commands().size(); }

// Counts from the last ClearCommands, not from the start of the test.
bool BgapiDongleTest::WaitCommand(const std::string& name, std::size_t count,
                                  std::chrono::milliseconds timeout) const {
  return Eventually(
      [&] {
        const auto names = CommandNames();
        return static_cast<std::size_t>(std::count(names.begin(), names.end(), name)) >= count;
      },
      timeout);
}

bool BgapiDongleTest::StartScan() {
  // Counted before the action is queued, so that an event from an earlier scan cannot pass for
  // this one.
  const std::size_t started = sim::recorder().Events(11).size();
  dongle->AddStartAction(0);
  return sim::recorder().WaitFor([&](const std::vector<sim::HostEvent>& events) {
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(),
                                                  [](const sim::HostEvent& e) { return e.code == 11; })) > started;
  });
}

qx::BTInstrPtr BgapiDongleTest::Find(const std::string& mac, std::chrono::milliseconds timeout) {
  auto reports = [&mac](const std::vector<sim::HostEvent>& events) {
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const sim::HostEvent& e) {
      return e.code == 4 && e.source == mac;
    }));
  };
  // Taken before the scan starts; a baseline taken later could already include the new report, and
  // the final wait would then time out.
  const std::size_t reported = reports(sim::recorder().Events());
  // Found by this scan: the found list is emptied as it starts.
  if (!StartScan()) return nullptr;
  qx::BTInstrPtr found;
  Eventually(
      [&] {
        // Stays null if the instrument is missing or is not a BTInstr, so a timeout needs no
        // separate check.
        found = std::dynamic_pointer_cast<qx::BTInstr>(dongle->GetFoundInstr(mac));
        return found != nullptr;
      },
      timeout);
  // Its report has reached the host too.
  if (found && !sim::recorder().WaitFor(
                   [&](const std::vector<sim::HostEvent>& events) { return reports(events) > reported; })) {
    return nullptr;
  }
  return found;
}

// The clock runs at scale 1 just for the duration of the call, then returns to whatever scale was
// set before. Work that continues after the call returns runs at the restored scale.
bool BgapiDongleTest::ConnectInstr(const qx::BTInstrPtr& found) {
  sim::Clock& clock = sim::bench().clock();
  const double scale = clock.Scale();
  clock.SetScale(1);
  const bool accepted = dongle->ConnectInstr(found);
  clock.SetScale(scale);
  return accepted;
}

// Returns null just when the instrument is not found; a failed connection is recorded as a test
// failure, yet the instrument is still returned.
qx::BTInstrPtr BgapiDongleTest::Connect(const std::string& mac) {
  const qx::BTInstrPtr found = Find(mac);
  EXPECT_NE(found, nullptr) << mac << " not found";
  if (!found) return nullptr;
  auto updates = [this] {
    // Uses the whole log, so the count does not depend on commandsSeen_.
    const auto all = plugged.firmware->Commands();
    return std::count_if(all.begin(), all.end(),
                         [](const bgapi::CommandRecord& r) { return r.name == "connection_update"; });
  };
  const auto updatesBefore = updates();
  EXPECT_TRUE(ConnectInstr(found));
  EXPECT_TRUE(WaitEvent(7, "Connection complete with " + mac + " on dongle: " + dongle->GetAdapterId()))
      << mac << " not connected";
  // The link's parameters are written before the completion is announced,
  // but the firmware takes them on its own thread: the set-up is over once
  // it has.
  EXPECT_TRUE(Eventually([&] { return updates() > updatesBefore; })) << mac << ": no connection_update";
  return found;
}

}  // namespace qxtest
