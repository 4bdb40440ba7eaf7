// The BGAPI dongle's firmware on the bench, driven from the library's side of
// its COM port with the serial calls, as transcripts of bytes written and
// bytes expected: the start-up exchange and configuration chain, discovery
// over the air, a connection and the GATT walk of an instrument's table with
// a reading, encryption and bonds in the persistent store, disconnection and
// handle reuse, connection attempts, reset, unplugging, the knobs and
// malformed input.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel.h"
#include "platform/serial.h"
#include "sim/air/air.h"
#include "sim/bench.h"
#include "sim/bgapi/bgapi_firmware.h"
#include "support/bgapi_dongle_bench.h"

namespace air = sim::air;
namespace bgapi = sim::bgapi;

namespace {

using namespace std::chrono_literals;

std::string Hex(std::string_view text) { return qxtest::HexBytes(text); }
std::string Show(std::string_view bytes) { return qxtest::ShowHex(bytes); }
std::string ShowBytes(const air::Bytes& bytes) { return qxtest::ShowHex(bytes); }

std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// The library's end of the dongle's port: an overlapped handle that waits
// for EV_RXCHAR and reads what has come, as the library's reader does.
class HostPort {
 public:
  explicit HostPort(const std::string& name) {
    const std::u16string path = u"\\\\.\\" + std::u16string(name.begin(), name.end());
    handle_ = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED, nullptr);
    EXPECT_NE(handle_, INVALID_HANDLE_VALUE) << name;
    COMMTIMEOUTS timeouts{MAXDWORD, 0, 0, 0, 0};  // reads take what is there
    EXPECT_TRUE(SetCommTimeouts(handle_, &timeouts));
    EXPECT_TRUE(SetCommMask(handle_, EV_RXCHAR));
    wait_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    io_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~HostPort() {
    if (waiting_) {
      CancelIoEx(handle_, &wait_);
      DWORD n = 0;
      GetOverlappedResult(handle_, &wait_, &n, TRUE);
    }
    CloseHandle(handle_);
    CloseHandle(wait_.hEvent);
    CloseHandle(io_.hEvent);
  }
  HostPort(const HostPort&) = delete;
  HostPort& operator=(const HostPort&) = delete;

  void Write(const std::string& bytes) {
    io_.Internal = 0;
    DWORD n = 0;
    BOOL ok = WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &n, &io_);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(handle_, &io_, &n, TRUE);
    ASSERT_TRUE(ok) << "write failed with " << GetLastError();
    EXPECT_EQ(n, bytes.size());
  }

  // The next `count` bytes from the dongle; fewer when they did not come in
  // time.
  std::string Read(std::size_t count, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (buffer_.size() < count && std::chrono::steady_clock::now() < deadline) {
      if (!Pull()) Await();
    }
    const std::size_t n = std::min(count, buffer_.size());
    std::string bytes = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return bytes;
  }

  // The next packet, header and payload; short or empty when it did not
  // come in time.
  std::string ReadPacket(std::chrono::milliseconds timeout = 5s) {
    std::string packet = Read(4, timeout);
    if (packet.size() < 4) return packet;
    return packet + Read(static_cast<unsigned char>(packet[1]), timeout);
  }

  // Packets until one satisfies `last` (it included), or the deadline.
  std::vector<std::string> PacketsUntil(const std::function<bool(const std::string&)>& last,
                                        std::chrono::milliseconds timeout = 5s) {
    std::vector<std::string> packets;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string packet = ReadPacket(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (packet.size() < 4) break;
      packets.push_back(packet);
      if (last(packet)) break;
    }
    return packets;
  }

 private:
  // Takes what the port holds; whether anything came.
  bool Pull() {
    char chunk[512];
    DWORD n = 0;
    BOOL ok = ReadFile(handle_, chunk, sizeof chunk, &n, &io_);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(handle_, &io_, &n, TRUE);
    if (!ok) return false;
    buffer_.append(chunk, n);
    return n > 0;
  }
  // Waits a little for bytes to arrive.
  void Await() {
    if (!waiting_) {
      if (WaitCommEvent(handle_, &mask_, &wait_)) return;
      if (GetLastError() != ERROR_IO_PENDING) return;
      waiting_ = true;
    }
    if (WaitForSingleObject(wait_.hEvent, 20) != WAIT_OBJECT_0) return;
    DWORD n = 0;
    GetOverlappedResult(handle_, &wait_, &n, FALSE);
    waiting_ = false;
  }

  HANDLE handle_ = INVALID_HANDLE_VALUE;
  OVERLAPPED wait_{};
  OVERLAPPED io_{};
  DWORD mask_ = 0;
  bool waiting_ = false;
  std::string buffer_;
};

// One turn of a transcript: what the library writes (may be empty) and what
// the dongle sends next (may be empty), both in hex.
struct Step {
  std::string write;
  std::string expect;
};

void Exchange(HostPort& host, const std::vector<Step>& steps) {
  for (const auto& step : steps) {
    SCOPED_TRACE("wrote " + step.write);
    if (!step.write.empty()) host.Write(Hex(step.write));
    const std::string want = Hex(step.expect);
    EXPECT_EQ(Show(host.Read(want.size())), Show(want));
  }
}

// Nothing is left unread: the next bytes answer a system_hello.
const Step kHello{"00 00 00 01", "00 00 00 01"};

// The instruments, with random addresses, as the library connects them.
const air::Address kQx = *air::Address::Parse("001122334455", 1);
const air::Address kWendo = *air::Address::Parse("665544332211", 1);
const std::string kQxLsb = "55 44 33 22 11 00";
const std::string kWendoLsb = "11 22 33 44 55 66";

air::InstrumentConfig Qx(const air::Address& address = kQx, const std::string& name = "QX-ZU7 1001") {
  air::InstrumentConfig config;
  config.address = address;
  config.name = name;
  return config;
}

air::InstrumentConfig Wendo() {
  air::InstrumentConfig config;
  config.address = kWendo;
  config.name = "Wendo 2002";
  config.need = air::Need::Encryption;
  return config;
}

// The instruments' own UUIDs as BGAPI carries them, least significant first.
std::string InstrumentUuid(const char* part) {
  return std::string("40 28 05 30 AE 7D 33 4C 0E 6D AF CA ") + part + " B2 C1";
}
const std::string kDataService = InstrumentUuid("00 50");
const std::string k5010 = InstrumentUuid("10 50");
const std::string k5012 = InstrumentUuid("12 50");
const std::string k5013 = InstrumentUuid("13 50");

// The library's commands.
std::string ConnectDirect(const std::string& lsb, const char* type = "01") {
  return "00 0F 06 03 " + lsb + " " + type + " 08 00 1C 00 32 00 00 00";
}
std::string Status(const char* handle, const char* flags, const std::string& lsb, const char* bond) {
  return std::string("80 10 03 00 ") + handle + " " + flags + " " + lsb + " 01 1C 00 32 00 00 00 " + bond;
}
const char* const kDump = "00 00 01 01";
const char* const kDumpEnd = "80 03 01 00 FF FF 00";

// A gap_scan_response of an instrument, as the dongle reports it.
std::string Report(const air::Instrument& instrument, std::uint8_t packetType, std::uint8_t bond,
                   const air::Bytes& data) {
  std::string payload;
  payload.push_back(static_cast<char>(-60));  // the instruments' RSSI
  payload.push_back(static_cast<char>(packetType));
  const auto lsb = instrument.address().Lsb();
  payload.append(lsb.begin(), lsb.end());
  payload.push_back(static_cast<char>(instrument.address().type));
  payload.push_back(static_cast<char>(bond));
  payload.push_back(static_cast<char>(data.size()));
  payload.append(data.begin(), data.end());
  return std::string("\x80", 1) + static_cast<char>(payload.size()) + std::string("\x06\x00", 2) + payload;
}

bool IsMessage(const std::string& packet, std::uint8_t type, bgapi::MessageId msg) {
  return packet.size() >= 4 && static_cast<std::uint8_t>(packet[0]) == type &&
         static_cast<std::uint8_t>(packet[2]) == msg.cls && static_cast<std::uint8_t>(packet[3]) == msg.id;
}

class BgapiFirmware : public ::testing::Test {
 protected:
  void SetUp() override { Fresh(); }
  void TearDown() override {
    Check();
    host_.reset();
    dongle_ = {};
    sim::bench().Reset();
  }

  // A fresh bench on a clock 20 times faster than real time.
  void Fresh() {
    host_.reset();
    dongle_ = {};
    sim::bench().Reset();
    sim::bench().clock().SetScale(20);
  }
  // Only the malformed-input test writes anything but valid commands.
  void Check() {
    if (dongle_.firmware && !malformedExpected_) {
      EXPECT_EQ(dongle_.firmware->Malformed(), 0u) << Lines(dongle_.firmware->Log());
    }
  }

  HostPort& Plug(bgapi::FirmwareConfig config = {}) {
    host_.reset();
    bgapi::DongleConfig dongle;
    dongle.firmware = config;
    dongle_ = bgapi::Plug(dongle);
    host_ = std::make_unique<HostPort>(dongle_.port->Name());
    return *host_;
  }
  bgapi::Firmware& Firmware() { return *dongle_.firmware; }

  // Connects as the library does and expects the link on `handle`.
  void Connect(HostPort& host, const std::string& lsb, const char* handle, const char* bond = "FF") {
    Exchange(host, {{ConnectDirect(lsb), std::string("00 03 06 03 00 00 ") + handle},
                    {"", Status(handle, "05", lsb, bond)}});
  }

  bgapi::Dongle dongle_;
  std::unique_ptr<HostPort> host_;
  bool malformedExpected_ = false;
};

// ---------------------------------------------------------------- start-up

TEST_F(BgapiFirmware, PlugMakesTheNodeThePortAndTheFirmwareThatBoots) {
  bgapi::DongleConfig config;
  config.comPort = "COM7";
  auto dongle = bgapi::Plug(config);
  dongle_ = dongle;
  EXPECT_EQ(dongle.node->InstanceId(), "USB\\VID_2458&PID_0001\\000780123456");
  EXPECT_EQ(dongle.node->Config().friendlyName, u"Bluegiga Bluetooth Low Energy (COM7)");
  EXPECT_EQ(dongle.port, sim::com::Find("COM7"));
  EXPECT_EQ(dongle.port->AttachedPeer(), dongle.firmware);
  // Booted before the call returned; again at each plug.
  EXPECT_EQ(dongle.firmware->Boots(), 1u);
  dongle.node->Unplug();
  dongle.node->Replug();
  EXPECT_TRUE(dongle.firmware->WaitBoots(2));
}

TEST_F(BgapiFirmware, AnswersTheStartUpExchangeAndTheConfigurationChain) {
  struct Case {
    const char* name;
    std::uint16_t patch;
    std::uint16_t build;
    const char* info;  // the system_get_info payload
    bool dumped;       // the library asks for the store from 1.4.2 on
  };
  const std::vector<Case> cases = {
      {"1.4.2", 2, 143, "01 00 04 00 02 00 8F 00 03 00 01 01", true},
      {"1.4.1", 1, 141, "01 00 04 00 01 00 8D 00 03 00 01 01", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    bgapi::FirmwareConfig config;
    config.patch = c.patch;
    config.build = c.build;
    HostPort& host = Plug(config);
    // A fresh dongle has no link to drop: every handle answers Not Connected.
    for (int h = 0; h < 8; ++h) {
      char handle[4];
      std::snprintf(handle, sizeof handle, "%02X", h);
      Exchange(host, {{std::string("00 01 03 00 ") + handle, std::string("00 03 03 00 ") + handle + " 86 01"}});
      Sleep(200);
    }
    std::vector<Step> steps = {
        {"00 00 06 04", "00 02 06 04 81 01"},  // no scan to end
        {"00 05 06 07 40 00 30 00 00", "00 02 06 07 00 00"},
        {"00 00 00 02", "00 06 00 02 56 34 12 80 07 00"},
        {"00 00 00 08", std::string("00 0C 00 08 ") + c.info},
        {"00 01 05 01 01", "00 00 05 01"},
        {"00 00 00 06", "00 01 00 06 08"},
    };
    if (c.dumped) steps.push_back({kDump, std::string("00 00 01 01 ") + kDumpEnd});
    steps.push_back(kHello);
    Exchange(host, steps);
    EXPECT_EQ(Firmware().Commands().size(), 8u + steps.size());
    Check();
  }
}

// ---------------------------------------------------------------- discovery

TEST_F(BgapiFirmware, DiscoveryReportsTheInstrumentsInTheAir) {
  struct Case {
    const char* name;
    const char* parameters;  // gap_set_scan_parameters
    const char* mode;        // gap_discover
    bool qxShown;
    bool scanResponses;
  };
  const std::vector<Case> cases = {
      {"passive observation, as the library scans", "40 00 30 00 00", "02", true, false},
      {"active observation: scan responses too", "40 00 30 00 01", "02", true, true},
      {"general discovery: both discoverable", "40 00 30 00 00", "01", true, false},
      {"limited discovery: only the limited one (Flags 05)", "40 00 30 00 00", "00", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    auto qx = air::TheAir().Add(Qx());
    auto wendo = air::TheAir().Add(Wendo());
    HostPort& host = Plug();
    Exchange(host, {{std::string("00 05 06 07 ") + c.parameters, "00 02 06 07 00 00"},
                    {std::string("00 01 06 02 ") + c.mode, "00 02 06 02 00 00"}});
    std::map<std::string, int> seen;  // expected reports by their bytes
    const std::map<std::string, std::string> expected = [&] {
      std::map<std::string, std::string> m;
      m[Report(*wendo, 0, 0xFF, wendo->AdvData())] = "Wendo advertising";
      if (c.qxShown) m[Report(*qx, 0, 0xFF, qx->AdvData())] = "Qx advertising";
      if (c.scanResponses) {
        m[Report(*wendo, 4, 0xFF, wendo->ScanResponse())] = "Wendo scan response";
        if (c.qxShown) m[Report(*qx, 4, 0xFF, qx->ScanResponse())] = "Qx scan response";
      }
      return m;
    }();
    // Every advertiser reports at least three times.
    auto packets = host.PacketsUntil([&](const std::string& packet) {
      auto it = expected.find(packet);
      if (it == expected.end()) return true;  // a stranger: stop and fail below
      ++seen[packet];
      for (const auto& e : expected) {
        if (seen[e.first] < 3) return false;
      }
      return true;
    });
    for (const auto& packet : packets) {
      EXPECT_EQ(expected.count(packet), 1u) << Show(packet);
    }
    for (const auto& e : expected) EXPECT_GE(seen[e.first], 3) << e.second;
    // Ended, the discovery reports nothing more.
    host.Write(Hex("00 00 06 04"));
    auto rest = host.PacketsUntil([](const std::string& packet) {
      return IsMessage(packet, bgapi::kCommand, bgapi::cmd::kGapEndProcedure);
    });
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(Show(rest.back()), "00 02 06 04 00 00");
    Exchange(host, {kHello, {"00 00 06 04", "00 02 06 04 81 01"}});
    Check();
  }
}

// ---------------------------------------------------------------- connection and GATT

TEST_F(BgapiFirmware, ConnectsAndWalksTheTableAsTheLibraryDoesThenTakesAReading) {
  air::TheAir().Add(Qx());
  HostPort& host = Plug();
  const std::string done = "80 05 04 01 00 00 00 00 00";
  Exchange(host, {
      {ConnectDirect(kQxLsb), "00 03 06 03 00 00 00"},
      {"", Status("00", "05", kQxLsb, "FF")},
      // Primary services: Generic Access, then the data service.
      {"00 08 04 01 00 01 00 FF FF 02 00 28", "00 03 04 01 00 00 00"},
      {"", "80 08 04 02 00 01 00 07 00 02 00 18"},
      {"", "80 16 04 02 00 08 00 14 00 10 " + kDataService},
      {"", done},
      // Generic Access: the Device Name.
      {"00 08 04 02 00 01 00 07 00 02 03 28", "00 03 04 02 00 00 00"},
      {"", "80 0A 04 05 00 02 00 03 05 0A 03 00 00 2A"},
      {"", done},
      {"00 05 04 03 00 03 00 07 00", "00 03 04 03 00 00 00"},
      {"", "80 06 04 04 00 03 00 02 00 2A"},
      {"", done},
      // The data service: indicated replies, commands, notified replies.
      {"00 08 04 02 00 08 00 14 00 02 03 28", "00 03 04 02 00 00 00"},
      {"", "80 18 04 05 00 0A 00 03 13 20 0B 00 " + k5010},
      {"", "80 18 04 05 00 0D 00 03 13 04 0E 00 " + k5012},
      {"", "80 18 04 05 00 0F 00 03 13 10 10 00 " + k5013},
      {"", done},
      {"00 05 04 03 00 0B 00 0C 00", "00 03 04 03 00 00 00"},
      {"", "80 14 04 04 00 0B 00 10 " + k5010},
      {"", "80 06 04 04 00 0C 00 02 02 29"},
      {"", done},
      {"00 05 04 03 00 0E 00 0F 00", "00 03 04 03 00 00 00"},
      {"", "80 14 04 04 00 0E 00 10 " + k5012},
      {"", "80 06 04 04 00 0F 00 02 03 28"},
      {"", done},
      {"00 05 04 03 00 10 00 14 00", "00 03 04 03 00 00 00"},
      {"", "80 14 04 04 00 10 00 10 " + k5013},
      {"", "80 06 04 04 00 11 00 02 02 29"},
      {"", done},
      // The CCCDs, then notifications and indications on; a write's
      // completion names the handle written.
      {"00 08 04 02 00 08 00 14 00 02 02 29", "00 03 04 02 00 00 00"},
      {"", "80 07 04 05 00 0C 00 03 02 00 00"},
      {"", "80 07 04 05 00 11 00 03 02 00 00"},
      {"", done},
      {"00 06 04 05 00 11 00 02 01 00", "00 03 04 05 00 00 00"},
      {"", "80 05 04 01 00 00 00 11 00"},
      {"00 06 04 05 00 0C 00 02 02 00", "00 03 04 05 00 00 00"},
      {"", "80 05 04 01 00 00 00 0C 00"},
      // The slower interval the library asks for once it is set up.
      {"00 09 03 02 00 60 00 70 00 00 00 64 00", "00 03 03 02 00 00 00"},
      {"", "80 10 03 00 00 09 " + kQxLsb + " 01 70 00 64 00 00 00 FF"},
      // "?" on the command characteristic: the reading comes indicated.
      {"00 06 04 06 00 0E 00 02 3F 0D", "00 03 04 06 00 00 00"},
      {"", "80 0C 04 05 00 0B 00 02 07 31 32 2E 33 34 35 0D"},
      kHello,
  });
}

TEST_F(BgapiFirmware, GattProceduresEndWithTheirResultAndOneRunsAtATime) {
  auto qx = air::TheAir().Add(Qx());
  HostPort& host = Plug();
  Connect(host, kQxLsb, "00");
  qx->SetAttDelay(2000);  // the first procedure still runs when the second comes
  qx->FailAtt(air::att::kFindInformation, air::att::kUnlikelyError, 3);
  Exchange(host, {
      // Nothing in the range is still a range covered.
      {"00 08 04 02 00 12 00 14 00 02 03 28", "00 03 04 02 00 00 00"},
      {"00 05 04 03 00 03 00 03 00", "00 03 04 03 00 81 01"},  // one at a time
      {"", "80 05 04 01 00 00 00 00 00"},
      // An ATT error cuts the procedure short: 0x0400 + the error, at its handle.
      {"00 05 04 03 00 03 00 07 00", "00 03 04 03 00 00 00"},
      {"", "80 05 04 01 00 0E 04 03 00"},
      // A write refused: the indicated replies' value takes none.
      {"00 06 04 05 00 0B 00 02 01 00", "00 03 04 05 00 00 00"},
      {"", "80 05 04 01 00 03 04 0B 00"},
      // No link on the handle; a group type other than a UUID's size.
      {"00 05 04 03 01 01 00 FF FF", "00 03 04 03 01 86 01"},
      {"00 09 04 01 00 01 00 FF FF 03 00 28 00", "00 03 04 01 00 80 01"},
      kHello,
  });
}

TEST_F(BgapiFirmware, ReusesTheLowestFreeHandleAndReportsLinksLost) {
  air::TheAir().Add(Qx());
  auto second = air::TheAir().Add(Qx(*air::Address::Parse("0A0B0C0D0E0F", 1), "QX-ZU7 1002"));
  air::TheAir().Add(Qx(*air::Address::Parse("102030405060", 1), "QX-ZU7 1003"));
  const std::string secondLsb = "0F 0E 0D 0C 0B 0A";
  const std::string thirdLsb = "60 50 40 30 20 10";
  bgapi::FirmwareConfig config;
  config.maxConnections = 2;
  HostPort& host = Plug(config);
  Connect(host, kQxLsb, "00");
  Connect(host, secondLsb, "01");
  Exchange(host, {
      {"00 00 00 06", "00 01 00 06 02"},
      {ConnectDirect(thirdLsb), "00 03 06 03 09 02 00"},  // Connection Limit Exceeded
      {"00 01 03 00 00", "00 03 03 00 00 00 00"},
      {"", "80 03 03 04 00 16 02"},  // the host's own doing
  });
  Connect(host, thirdLsb, "00");
  second->Drop(air::hci::kConnectionTimeout);
  Exchange(host, {
      {"", "80 03 03 04 01 08 02"},
      {"00 01 03 00 01", "00 03 03 00 01 86 01"},
      {"00 01 03 00 09", "00 03 03 00 09 86 01"},
      {ConnectDirect(secondLsb), "00 03 06 03 00 00 01"},
      {"", Status("01", "05", secondLsb, "FF")},
      kHello,
  });
}

TEST_F(BgapiFirmware, AConnectWaitsForItsInstrumentUntilTheProcedureEnds) {
  HostPort& host = Plug();
  const std::string later = "77 66 55 44 33 22";
  Exchange(host, {
      {ConnectDirect(later), "00 03 06 03 00 00 00"},
      // One GAP procedure at a time.
      {ConnectDirect(kQxLsb), "00 03 06 03 81 01 00"},
      {"00 01 06 02 02", "00 02 06 02 81 01"},
      // No link yet on the handle the attempt holds.
      {"00 01 03 00 00", "00 03 03 00 00 86 01"},
      kHello,
  });
  // The instrument comes into the air: the link follows.
  air::TheAir().Add(Qx(*air::Address::Parse("223344556677", 1), "QX-ZU7 1004"));
  Exchange(host, {{"", Status("00", "05", later, "FF")}});
  // The address type is part of the address: a public one is not the
  // random instrument, and the attempt waits until it is ended.
  air::TheAir().Add(Qx());
  Exchange(host, {
      {ConnectDirect(kQxLsb, "00"), "00 03 06 03 00 00 01"},
      {"00 00 06 04", "00 02 06 04 00 00"},
      {"00 00 06 04", "00 02 06 04 81 01"},
      // Bad parameters: an unknown address type, an interval range upside down.
      {"00 0F 06 03 " + kQxLsb + " 02 08 00 1C 00 32 00 00 00", "00 03 06 03 80 01 00"},
      {"00 0F 06 03 " + kQxLsb + " 01 1C 00 08 00 32 00 00 00", "00 03 06 03 80 01 00"},
      // The ended attempt's handle is free again.
      {ConnectDirect(kQxLsb), "00 03 06 03 00 00 01"},
      {"", Status("01", "05", kQxLsb, "FF")},
      kHello,
  });
}

// ---------------------------------------------------------------- security and bonds

TEST_F(BgapiFirmware, EncryptionPairsOrUsesTheBondAndReportsFailures) {
  struct Case {
    const char* name;
    bool bondable;
    const char* bonding;  // sm_encrypt_start's second byte
    std::function<void(bgapi::Firmware&, air::Instrument&)> setup;
    const char* statusBond;  // in the new link's status
    std::string outcome;     // what follows the response
    std::map<std::uint16_t, std::string> keys;
    std::uint8_t maxBonds = 8;
  };
  const auto dongle = bgapi::FirmwareConfig{}.address;
  const auto bothBonded = [dongle](bgapi::Firmware& fw, air::Instrument& i) {
    fw.AddBond(kWendo);
    i.AddBond(dongle);
  };
  const std::vector<Case> cases = {
      {"pairs and bonds in slot 0", true, "01", nullptr, "FF", Status("00", "03", kWendoLsb, "00"),
       {{0x8000, kWendoLsb}}},
      {"pairs without a bond when none is asked", true, "00", nullptr, "FF",
       Status("00", "03", kWendoLsb, "FF"), {}},
      {"pairs without a bond when not bondable", false, "01", nullptr, "FF",
       Status("00", "03", kWendoLsb, "FF"), {}},
      {"encrypts with the bond both sides hold", true, "00", bothBonded, "00",
       Status("00", "03", kWendoLsb, "00"), {{0x8000, kWendoLsb}}},
      {"pairing refused: 0x0300 + the reason", true, "01",
       [](bgapi::Firmware&, air::Instrument& i) { i.RefusePairing(air::sm::kUnspecifiedReason); }, "FF",
       "80 03 05 01 00 08 03", {}},
      {"a bond the instrument lost: PIN or Key Missing", true, "01",
       [](bgapi::Firmware& fw, air::Instrument&) { fw.AddBond(kWendo); }, "00", "80 03 05 01 00 06 02",
       {{0x8000, kWendoLsb}}},
      {"every slot taken: Out of Bonds", true, "01",
       [](bgapi::Firmware& fw, air::Instrument&) { fw.AddBond(kQx); }, "FF", "80 03 05 01 00 8B 01",
       {{0x8000, kQxLsb}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    auto wendo = air::TheAir().Add(Wendo());
    bgapi::FirmwareConfig config;
    config.maxBonds = c.maxBonds;
    HostPort& host = Plug(config);
    if (c.setup) c.setup(Firmware(), *wendo);
    if (c.bondable) Exchange(host, {{"00 01 05 01 01", "00 00 05 01"}});
    Connect(host, kWendoLsb, "00", c.statusBond);
    Exchange(host, {{std::string("00 02 05 00 00 ") + c.bonding, "00 03 05 00 00 00 00"},
                    {"", c.outcome},
                    kHello});
    std::map<std::uint16_t, std::string> keys;
    for (const auto& [key, value] : Firmware().PsKeys()) keys[key] = ShowBytes(value);
    EXPECT_EQ(keys, c.keys);
    Check();
  }
}

TEST_F(BgapiFirmware, BondsLiveInTheStoreAsKeysBySlotAndTheDumpListsThem) {
  auto wendo = air::TheAir().Add(Wendo());
  HostPort& host = Plug();
  Exchange(host, {{"00 01 05 01 01", "00 00 05 01"}});
  Connect(host, kWendoLsb, "00");
  Exchange(host, {
      // The data service's values need an encrypted link.
      {"00 08 04 02 00 08 00 14 00 02 02 29", "00 03 04 02 00 00 00"},
      {"", "80 05 04 01 00 05 04 0C 00"},
      {"00 02 05 00 00 01", "00 03 05 00 00 00 00"},
      {"", Status("00", "03", kWendoLsb, "00")},
      {"00 08 04 02 00 08 00 14 00 02 02 29", "00 03 04 02 00 00 00"},
      {"", "80 07 04 05 00 0C 00 03 02 00 00"},
      {"", "80 07 04 05 00 11 00 03 02 00 00"},
      {"", "80 05 04 01 00 00 00 00 00"},
      {kDump, "00 00 01 01 80 09 01 00 00 80 06 " + kWendoLsb + " " + kDumpEnd},
      {"00 01 03 00 00", "00 03 03 00 00 00 00"},
      {"", "80 03 03 04 00 16 02"},
      {"00 05 06 07 40 00 30 00 00", "00 02 06 07 00 00"},
      {"00 01 06 02 02", "00 02 06 02 00 00"},
  });
  // Bonded, it advertises Flags 04 and the dongle names its slot.
  auto report = host.ReadPacket();
  EXPECT_EQ(Show(report), Show(Report(*wendo, 0, 0x00, wendo->AdvData())));
  EXPECT_EQ(wendo->Flags(), 0x04);
  host.Write(Hex("00 00 06 04"));
  host.PacketsUntil([](const std::string& packet) {
    return IsMessage(packet, bgapi::kCommand, bgapi::cmd::kGapEndProcedure);
  });
  Connect(host, kWendoLsb, "00", "00");
  Exchange(host, {
      {"00 02 05 00 00 00", "00 03 05 00 00 00 00"},
      {"", Status("00", "03", kWendoLsb, "00")},
      // Deleting the bond empties its slot, once.
      {"00 01 05 02 00", "00 02 05 02 00 00"},
      {"00 01 05 02 00", "00 02 05 02 80 01"},
      {kDump, std::string("00 00 01 01 ") + kDumpEnd},
      kHello,
  });
  EXPECT_FALSE(Firmware().BondSlot(kWendo));
}

TEST_F(BgapiFirmware, FlashEraseAndEraseAllThenResetAndBoot) {
  HostPort& host = Plug();
  Firmware().AddBond(kWendo);
  Firmware().AddBond(kQx);
  Firmware().SetPsKey(0x8010, {0x01, 0x02, 0x03});
  Exchange(host, {
      {kDump, "00 00 01 01 80 09 01 00 00 80 06 " + kWendoLsb + " 80 09 01 00 01 80 06 " + kQxLsb +
                  " 80 06 01 00 10 80 03 01 02 03 " + kDumpEnd},
      {"00 02 01 05 00 80", "00 02 01 05 00 00"},
      {kDump, "00 00 01 01 80 09 01 00 01 80 06 " + kQxLsb + " 80 06 01 00 10 80 03 01 02 03 " +
                  kDumpEnd},
      {"00 00 01 02", "00 00 01 02"},
      // The library resets the dongle after erasing its store.
      {"00 01 00 00 00", "80 0C 00 00 01 00 04 00 02 00 8F 00 03 00 01 01"},
      {kDump, std::string("00 00 01 01 ") + kDumpEnd},
      kHello,
  });
  EXPECT_EQ(Firmware().Boots(), 2u);
}

// ---------------------------------------------------------------- reset and unplug

TEST_F(BgapiFirmware, ResetDropsTheLinksAndTheScanAndHearsNothingUntilItBoots) {
  auto qx = air::TheAir().Add(Qx());
  bgapi::FirmwareConfig config;
  config.resetMs = 10000;  // long enough for the commands written meanwhile
  HostPort& host = Plug(config);
  Connect(host, kQxLsb, "00");
  Exchange(host, {{"00 05 06 07 40 00 30 00 00", "00 02 06 07 00 00"},
                  {"00 01 06 02 02", "00 02 06 02 00 00"}});
  host.Write(Hex("00 01 00 00 00"));
  host.Write(Hex("00 00 00 01"));
  // Reports already on their way may come first; then the boot, and the
  // hello written meanwhile got nothing.
  auto packets = host.PacketsUntil([](const std::string& packet) {
    return IsMessage(packet, bgapi::kEvent, bgapi::evt::kSystemBoot);
  }, 10s);
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(Show(packets.back()), "80 0C 00 00 01 00 04 00 02 00 8F 00 03 00 01 01");
  for (std::size_t i = 0; i + 1 < packets.size(); ++i) {
    EXPECT_TRUE(IsMessage(packets[i], bgapi::kEvent, bgapi::evt::kGapScanResponse)) << Show(packets[i]);
  }
  Exchange(host, {
      {"00 01 03 00 00", "00 03 03 00 00 86 01"},
      {"00 00 06 04", "00 02 06 04 81 01"},
      kHello,
  });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (qx->LinkCount() != 0 && std::chrono::steady_clock::now() < deadline) Sleep(10);
  EXPECT_EQ(qx->LinkCount(), 0u);
  // The hello written while it restarted was heard, and not answered.
  const auto commands = Firmware().Commands();
  ASSERT_EQ(commands.size(), 8u);
  EXPECT_EQ(commands[4].name, "system_hello");
}

TEST_F(BgapiFirmware, UnplugTakesTheRadioOffTheAirAndKeepsTheFlash) {
  auto qx = air::TheAir().Add(Qx());
  HostPort& first = Plug();
  Firmware().SetPsKey(0x8003, {1, 2, 3, 4, 5, 6});
  Connect(first, kQxLsb, "00");
  host_.reset();
  dongle_.node->Unplug();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (qx->LinkCount() != 0 && std::chrono::steady_clock::now() < deadline) Sleep(10);
  EXPECT_EQ(qx->LinkCount(), 0u);
  dongle_.node->Replug();
  ASSERT_TRUE(Firmware().WaitBoots(2));
  host_ = std::make_unique<HostPort>(dongle_.port->Name());
  Exchange(*host_, {
      {"00 01 03 00 00", "00 03 03 00 00 86 01"},
      {kDump, std::string("00 00 01 01 80 09 01 00 03 80 06 01 02 03 04 05 06 ") + kDumpEnd},
  });
  Connect(*host_, kQxLsb, "00");
  Exchange(*host_, {kHello});
}

// ---------------------------------------------------------------- knobs

TEST_F(BgapiFirmware, KnobsWithholdFailAndInjectOutput) {
  struct Case {
    const char* name;
    std::function<void(bgapi::Firmware&)> setup;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"a response withheld once",
       [](bgapi::Firmware& fw) { fw.WithholdResponse(bgapi::cmd::kSystemHello); },
       {{"00 00 00 01", ""}, {"00 00 00 02", "00 06 00 02 56 34 12 80 07 00"}}},
      {"withheld until cleared, the command still carried out",
       [](bgapi::Firmware& fw) { fw.WithholdResponse(bgapi::cmd::kGapDiscover, -1); },
       {{"00 01 06 02 02", ""}, {"00 01 06 02 02", ""}, {"00 00 06 04", "00 02 06 04 00 00"}}},
      {"a failed command is not carried out",
       [](bgapi::Firmware& fw) { fw.FailCommand(bgapi::cmd::kGapDiscover, 0x0181); },
       {{"00 01 06 02 02", "00 02 06 02 81 01"},
        {"00 01 06 02 02", "00 02 06 02 00 00"},
        {"00 00 06 04", "00 02 06 04 00 00"}}},
      {"a result after the handle",
       [](bgapi::Firmware& fw) { fw.FailCommand(bgapi::cmd::kConnectionDisconnect, 0x0190); },
       {{"00 01 03 00 03", "00 03 03 00 03 90 01"}}},
      {"a result before the handle",
       [](bgapi::Firmware& fw) { fw.FailCommand(bgapi::cmd::kGapConnectDirect, 0x0209); },
       {{ConnectDirect(kQxLsb), "00 03 06 03 09 02 00"}}},
      {"a response without a result cannot fail",
       [](bgapi::Firmware& fw) { fw.FailCommand(bgapi::cmd::kSystemGetConnections, 0x0181); },
       {{"00 00 00 06", "00 01 00 06 08"}}},
      {"raw bytes", [](bgapi::Firmware& fw) { fw.Push(Hex("41 42 43")); }, {{"", "41 42 43"}}},
      {"a packet that claims more than it holds",
       [](bgapi::Firmware& fw) {
         fw.PushPacket(bgapi::kEvent, bgapi::evt::kGapScanResponse,
                       {0xC4, 0x00, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00, 0x01, 0xFF, 0x1E, 0x02, 0x01},
                       0x20);
       },
       {{"", "80 20 06 00 C4 00 55 44 33 22 11 00 01 FF 1E 02 01"}}},
      {"a dump without its end marker",
       [](bgapi::Firmware& fw) {
         fw.AddBond(kWendo);
         fw.SetDumpEndMarker(false);
       },
       {{kDump, "00 00 01 01 80 09 01 00 00 80 06 " + kWendoLsb}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    HostPort& host = Plug();
    c.setup(Firmware());
    Exchange(host, c.steps);
    Exchange(host, {kHello});
    Check();
  }
}

TEST_F(BgapiFirmware, ADelayedResponseComesLateAndTheCommandsBehindItWait) {
  HostPort& host = Plug();
  Firmware().DelayResponse(bgapi::cmd::kSystemAddressGet, 400);
  const DWORD start = timeGetTime();
  host.Write(Hex("00 00 00 02"));
  host.Write(Hex("00 00 00 01"));
  Exchange(host, {{"", "00 06 00 02 56 34 12 80 07 00"}});
  EXPECT_GE(timeGetTime() - start, 400u);
  Exchange(host, {{"", "00 00 00 01"}, {"00 00 00 02", "00 06 00 02 56 34 12 80 07 00"}});
}

TEST_F(BgapiFirmware, OutputIsSplitOrMergedInOrder) {
  HostPort& host = Plug();
  Exchange(host, {kHello});
  struct Case {
    const char* name;
    std::vector<std::size_t> chunks;
    std::uint32_t gapMs;
    std::size_t merge;
    std::vector<Step> steps;
    std::uint64_t packets;
    std::uint64_t blocks;
  };
  const std::vector<Case> cases = {
      {"split 2, 3 and the rest", {2, 3}, 0, 1, {{"00 00 00 02", "00 06 00 02 56 34 12 80 07 00"}}, 1, 3},
      {"split with gaps, two packets kept in order", {1}, 20, 1,
       {{kDump, std::string("00 00 01 01 ") + kDumpEnd}}, 2, 4},
      {"two packets merged into one arrival", {}, 0, 2,
       {{"00 00 00 01", ""}, {"00 00 00 02", "00 00 00 01 00 06 00 02 56 34 12 80 07 00"}}, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Firmware().SetChunking(c.chunks, c.gapMs);
    Firmware().SetMerge(c.merge);
    const auto before = Firmware().Stats();
    Exchange(host, c.steps);
    const auto after = Firmware().Stats();
    EXPECT_EQ(after.packets - before.packets, c.packets);
    EXPECT_EQ(after.blocks - before.blocks, c.blocks);
    Firmware().SetChunking({});
    Firmware().SetMerge(1);
    Exchange(host, {kHello});
  }
}

// ---------------------------------------------------------------- malformed input

TEST_F(BgapiFirmware, MalformedInputIsCountedAndTheStreamResyncs) {
  malformedExpected_ = true;
  sim::bench().clock().SetScale(1);  // the split case must beat the unfinished-packet time-out
  HostPort& host = Plug();
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::uint64_t malformed;  // counted by this case
    std::string answer;       // before the hello's
  };
  const std::vector<Case> cases = {
      {"bytes that start no packet", {"41 42 43"}, 1, ""},
      {"garbage, then a command in the same write", {"41 00 00 00 01"}, 1, "00 00 00 01"},
      {"an unknown class", {"00 00 07 01"}, 1, ""},
      {"a command without its parameter", {"00 00 06 02"}, 1, ""},
      {"a byte array longer than the packet", {"00 08 04 01 00 01 00 FF FF 05 00 28"}, 1, ""},
      {"a command split over two writes", {"00 00", "00 01"}, 0, "00 00 00 01"},
  };
  std::uint64_t total = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& w : c.writes) host.Write(Hex(w));
    Exchange(host, {{"", c.answer}, kHello});
    total += c.malformed;
    EXPECT_EQ(Firmware().Malformed(), total) << Lines(Firmware().Log());
  }
  // A packet left unfinished is given up after a second, and the next
  // command is heard.
  sim::bench().clock().SetScale(20);
  host.Write(Hex("00 05 06 07 40"));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (Firmware().Malformed() == total && std::chrono::steady_clock::now() < deadline) Sleep(10);
  EXPECT_EQ(Firmware().Malformed(), total + 1);
  Exchange(host, {kHello});
}

}  // namespace
