/*
 * Runs the library's LairdBT5 against a simulated module. Plug puts the module and its firmware on
 * the bench, Open builds the library object over the chip's FTDI handle, and Ready chains both
 * with Start and the wait for event 2. The fixture's module and dongle carry that state between
 * calls; a test then compares what the host heard with the lines the firmware took.
 */
#include "support/laird_bench.h"

#include <algorithm>

#include "core/events.h"
#include "core/threads.h"
#include "platform/ftd2xx.h"
#include "sim/bench.h"
#include "sim/host/host_recorder.h"
#include "support/fixtures.h"

namespace qxtest {

void LairdTest::SetUp() {
  sim::bench().Reset();
  sim::recorder().Clear();
  qx::SetHostCallback(&sim::HostRecorder::Callback);
  sim::bench().clock().SetScale(kScale);
}

// The order matters: the dongle is closed and its threads have ended before the simulated module
// under it is dropped and the bench reset.
void LairdTest::TearDown() {
  sim::recorder().Release();
  Release();
  EXPECT_TRUE(Eventually([] { return qx::LiveThreadCount() == 0; })) << "a library thread is left";
  qx::SetHostCallback(nullptr);
  module = {};
  sim::bench().Reset();
  sim::recorder().Clear();
}

// Does nothing to the dongle when none is open, so a test may call it before TearDown does. The
// plugged module stays, so Open can follow without another Plug.
void LairdTest::Release() {
  sim::recorder().Release();
  if (dongle) dongle->Close();
  dongle.reset();
}

// The host callback set in SetUp stays registered; the clock's scale is set again after the bench
// reset.
void LairdTest::Fresh() {
  Release();
  EXPECT_TRUE(Eventually([] { return qx::LiveThreadCount() == 0; }));
  module = {};
  sim::bench().Reset();
  sim::recorder().Clear();
  sim::bench().clock().SetScale(kScale);
}

sim::laird::Firmware& LairdTest::Plug(sim::laird::ModuleConfig config) {
  module = sim::laird::Plug(std::move(config));
  return *module.firmware;
}

// Needs a plugged chip with this serial, else returns nullptr. The line is set to 115200 baud, 8
// data bits, one stop bit, no parity, with RTS/CTS flow control and a 5000 ms read time-out.
std::shared_ptr<qx::LairdBT5> LairdTest::Open() {
  FT_HANDLE handle = nullptr;
  std::string serial = "FTLAIRD5";
  if (FT_OpenEx(serial.data(), FT_OPEN_BY_SERIAL_NUMBER, &handle) != FT_OK) return nullptr;
  LONG com = -1;
  FT_GetComPortNumber(handle, &com);
  FT_SetBaudRate(handle, 115200);
  FT_SetDataCharacteristics(handle, 8, 0, 0);
  FT_SetFlowControl(handle, FT_FLOW_RTS_CTS, 0, 0);
  FT_SetTimeouts(handle, 5000, 0);
  FT_ModemLine10(handle);
  const auto value = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
  dongle = std::make_shared<qx::LairdBT5>(0, value, "COM" + std::to_string(com), serial, "Laird BT5");
  return dongle;
}

// On a time-out the fixture still holds the dongle, so TearDown closes it.
std::shared_ptr<qx::LairdBT5> LairdTest::Ready(sim::laird::ModuleConfig config) {
  Plug(std::move(config));
  if (!Open()) return nullptr;
  dongle->Start();
  if (!WaitEvent(2)) return nullptr;
  sim::recorder().Clear();
  return dongle;
}

// An empty message matches any text, so this cannot ask for an event whose message is empty.
bool LairdTest::WaitEvent(std::int32_t code, const std::string& message,
                          std::chrono::milliseconds timeout) {
  return sim::recorder().WaitFor(
      [&](const std::vector<sim::HostEvent>& events) {
        return std::any_of(events.begin(), events.end(), [&](const sim::HostEvent& e) {
          return e.code == code && (message.empty() || e.message == message);
        });
      },
      timeout);
}

std::vector<std::string> LairdTest::Messages(std::int32_t code) const {
  std::vector<std::string> messages;
  for (const sim::HostEvent& e : sim::recorder().Events(code)) messages.push_back(e.message);
  return messages;
}

std::size_t LairdTest::CountEvents(std::int32_t code) const { return sim::recorder().Events(code).size(); }

// Empty when nothing is plugged, so CountLines then gives 0.
std::vector<std::string> LairdTest::Lines() const {
  std::vector<std::string> lines;
  if (!module.firmware) return lines;
  for (const sim::laird::CommandRecord& c : module.firmware->Commands()) lines.push_back(c.line);
  return lines;
}

std::size_t LairdTest::CountLines(const std::string& line) const {
  const std::vector<std::string> lines = Lines();
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// Holds from `count` lines upwards, not only at exactly that many; the whole line must match.
bool LairdTest::WaitLine(const std::string& line, std::size_t count,
                         std::chrono::milliseconds timeout) const {
  return Eventually([&] { return CountLines(line) >= count; }, timeout);
}

// 33 lines in sending order: AT+LDSC 1 to AT+LDSC 16, then the 17 listed below.
std::vector<std::string> StartupLines() {
  std::vector<std::string> lines;
  for (int h = 1; h <= 16; ++h) lines.push_back("AT+LDSC " + std::to_string(h));
  for (const char* line : {"ATS100=0", "AT&W", "ATZ", "ATS104=0", "ATS112=0", "ATS207=1", "ATS211=40",
                           "ATS212=30", "ATS300=8000", "ATS301=28000", "ATS206=500", "ATS110=10",
                           "ATS107=0", "AT+PCFG 0", "AT+SFMT 1", "AT+LADVX", "AT+LSCNX"}) {
    lines.push_back(line);
  }
  return lines;
}

}  // namespace qxtest
