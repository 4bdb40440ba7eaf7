// The bench's virtual FTDI chips behind the D2XX calls, and the firmware on
// the far end of their cables.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/ftd2xx.h"
#include "platform/kernel.h"
#include "sim/bench.h"
#include "sim/ftdi/ftdi_bench.h"
#include "sim/kernel_objects.h"
#include "support/fixtures.h"

namespace ftdi = sim::ftdi;

namespace {

class FtdiBench : public ::testing::Test {
 protected:
  void SetUp() override { sim::bench().Reset(); }
  void TearDown() override { sim::bench().Reset(); }

  static std::shared_ptr<ftdi::Chip> PlugChip(const std::string& serial,
                                              std::optional<std::int32_t> com = 3) {
    ftdi::ChipConfig config;
    config.serialNumber = serial;
    config.comNumber = com;
    return ftdi::Plug(config);
  }

  static FT_HANDLE Open(const std::string& serial) {
    FT_HANDLE handle = nullptr;
    EXPECT_EQ(FT_OpenEx(const_cast<char*>(serial.c_str()), FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_OK);
    return handle;
  }

  // Opens the chip and asks for the notification event, as the receive side
  // of the library does.
  static std::pair<FT_HANDLE, HANDLE> OpenWithEvent(const std::string& serial) {
    FT_HANDLE handle = Open(serial);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(FT_SetEventNotification(handle, FT_EVENT_RXCHAR, event), FT_OK);
    return {handle, event};
  }

  static std::string ReadQueued(FT_HANDLE handle) {
    DWORD queued = 0;
    EXPECT_EQ(FT_GetQueueStatus(handle, &queued), FT_OK);
    std::string bytes(queued, '\0');
    DWORD got = 0;
    EXPECT_EQ(FT_Read(handle, bytes.data(), queued, &got), FT_OK);
    bytes.resize(got);
    return bytes;
  }

  // Reads until `count` bytes came in or the deadline passed (event-driven).
  static std::string ReadUntil(FT_HANDLE handle, HANDLE event, std::size_t count,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::string bytes;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (bytes.size() < count && std::chrono::steady_clock::now() < deadline) {
      ResetEvent(event);
      bytes += ReadQueued(handle);
      if (bytes.size() >= count) break;
      WaitForSingleObject(event, 50);
    }
    return bytes;
  }

  static std::string Write(FT_HANDLE handle, const std::string& text) {
    DWORD written = 0;
    EXPECT_EQ(FT_Write(handle, const_cast<char*>(text.data()), static_cast<DWORD>(text.size()), &written),
              FT_OK);
    return text.substr(0, written);
  }
};

std::string Field(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

// ---------------------------------------------------------------- the list

TEST_F(FtdiBench, SnapshotCopyNeverWritesPastTheCountOrTheSnapshot) {
  struct Case {
    DWORD capacity;
    DWORD expected;
  };
  for (const Case& c : {Case{1, 1}, Case{2, 2}, Case{3, 3}, Case{8, 3}}) {
    SCOPED_TRACE(c.capacity);
    sim::bench().Reset();
    for (const char* serial : {"A1", "B2", "C3"}) PlugChip(serial);
    DWORD count = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    ASSERT_EQ(count, 3u);
    PlugChip("D4");  // arrives after the snapshot: not in it

    // One guard node past the capacity must stay untouched.
    std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(c.capacity + 1);
    std::memset(nodes.data(), 0xAB, nodes.size() * sizeof(FT_DEVICE_LIST_INFO_NODE));
    DWORD n = c.capacity;
    ASSERT_EQ(FT_GetDeviceInfoList(nodes.data(), &n), FT_OK);
    EXPECT_EQ(n, c.expected);
    const std::vector<std::string> serials = {"A1", "B2", "C3"};
    for (DWORD i = 0; i < c.expected; ++i) EXPECT_EQ(Field(nodes[i].SerialNumber, 16), serials[i]);
    const auto* guard = reinterpret_cast<const unsigned char*>(&nodes[c.expected]);
    for (std::size_t b = 0; b < sizeof(FT_DEVICE_LIST_INFO_NODE); ++b) ASSERT_EQ(guard[b], 0xAB) << b;
  }
}

TEST_F(FtdiBench, NodesReportFieldsOpenStateAndLateSerials) {
  ftdi::ChipConfig full;
  full.serialNumber = "0123456789ABCDEF";  // 16 characters: no room for a terminator
  full.description = std::string(64, 'd');
  full.flags = 2;
  full.type = 8;
  full.id = 0x04036010;
  full.locId = 0x2211;
  ftdi::Plug(full);
  ftdi::ChipConfig late;
  late.serialNumber = "LATE";
  late.description = "USB-RS485 Cable";
  late.emptySerialReads = 2;
  ftdi::Plug(late);
  const FT_HANDLE handle = Open("0123456789ABCDEF");

  auto list = [] {
    DWORD count = 0;
    EXPECT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(count);
    EXPECT_EQ(FT_GetDeviceInfoList(nodes.data(), &count), FT_OK);
    return nodes;
  };
  auto nodes = list();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(std::string(nodes[0].SerialNumber, 16), "0123456789ABCDEF");
  EXPECT_EQ(std::string(nodes[0].Description, 64), std::string(64, 'd'));
  EXPECT_EQ(nodes[0].Flags, 3u);  // as configured, plus opened
  EXPECT_EQ(nodes[0].Type, 8u);
  EXPECT_EQ(nodes[0].ID, 0x04036010u);
  EXPECT_EQ(nodes[0].LocId, 0x2211u);
  EXPECT_EQ(nodes[0].ftHandle, handle);
  EXPECT_EQ(nodes[1].ftHandle, nullptr);
  EXPECT_EQ(nodes[1].Flags, 0u);
  EXPECT_EQ(Field(nodes[1].Description, 64), "USB-RS485 Cable");

  // The late chip's serial is empty for its first two reads only.
  EXPECT_EQ(Field(nodes[1].SerialNumber, 16), "");
  EXPECT_EQ(Field(list()[1].SerialNumber, 16), "");
  EXPECT_EQ(Field(list()[1].SerialNumber, 16), "LATE");

  ftdi::Find("LATE")->Unplug();
  nodes = list();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(std::string(nodes[0].SerialNumber, 16), "0123456789ABCDEF");
}

// ---------------------------------------------------------------- open

TEST_F(FtdiBench, OpenIsExclusiveBySerialAndHandlesAreNeverReused) {
  auto chip = PlugChip("A1");
  FT_HANDLE first = Open("A1");
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(chip->IsOpen());

  FT_HANDLE untouched = reinterpret_cast<FT_HANDLE>(0x1234);
  EXPECT_NE(FT_OpenEx(const_cast<char*>("A1"), FT_OPEN_BY_SERIAL_NUMBER, &untouched), FT_OK);
  EXPECT_NE(FT_OpenEx(const_cast<char*>("ZZ"), FT_OPEN_BY_SERIAL_NUMBER, &untouched), FT_OK);
  EXPECT_EQ(untouched, reinterpret_cast<FT_HANDLE>(0x1234));

  ASSERT_EQ(FT_Close(first), FT_OK);
  FT_HANDLE second = Open("A1");
  EXPECT_NE(second, first);
  EXPECT_EQ(FT_Close(second), FT_OK);

  // Failures by call name, then the "FT_OK with -1" mode.
  sim::bench().faults().Fail("FT_OpenEx", 2);
  FT_HANDLE h = nullptr;
  EXPECT_NE(FT_OpenEx(const_cast<char*>("A1"), FT_OPEN_BY_SERIAL_NUMBER, &h), FT_OK);
  EXPECT_NE(FT_OpenEx(const_cast<char*>("A1"), FT_OPEN_BY_SERIAL_NUMBER, &h), FT_OK);
  chip->OpenGivesInvalidHandle(1);
  EXPECT_EQ(FT_OpenEx(const_cast<char*>("A1"), FT_OPEN_BY_SERIAL_NUMBER, &h), FT_OK);
  EXPECT_EQ(h, reinterpret_cast<FT_HANDLE>(static_cast<std::intptr_t>(-1)));
  EXPECT_FALSE(chip->IsOpen());
  FT_HANDLE third = Open("A1");
  EXPECT_NE(third, first);
  EXPECT_NE(third, second);
  EXPECT_EQ(sim::bench().faults().Count("FT_OpenEx"), 8u);
  EXPECT_EQ(ftdi::OpenHandleCount(), 1u);
}

// ---------------------------------------------------------------- dead handles

TEST_F(FtdiBench, EveryCallOnAClosedStaleOrUnpluggedHandleFailsCleanly) {
  using Call = std::function<FT_STATUS(FT_HANDLE)>;
  const std::vector<std::pair<const char*, Call>> calls = {
      {"FT_GetComPortNumber", [](FT_HANDLE h) { LONG n = -1; return FT_GetComPortNumber(h, &n); }},
      {"FT_SetBaudRate", [](FT_HANDLE h) { return FT_SetBaudRate(h, 9600); }},
      {"FT_SetDataCharacteristics", [](FT_HANDLE h) { return FT_SetDataCharacteristics(h, 8, 0, 0); }},
      {"FT_SetFlowControl", [](FT_HANDLE h) { return FT_SetFlowControl(h, 0, 0, 0); }},
      {"FT_SetTimeouts", [](FT_HANDLE h) { return FT_SetTimeouts(h, 5000, 0); }},
      {"FT_SetLatencyTimer", [](FT_HANDLE h) { return FT_SetLatencyTimer(h, 5); }},
      {"FT_ModemLine13", [](FT_HANDLE h) { return FT_ModemLine13(h); }},
      {"FT_ModemLine10", [](FT_HANDLE h) { return FT_ModemLine10(h); }},
      {"FT_Purge", [](FT_HANDLE h) { return FT_Purge(h, FT_PURGE_RX); }},
      {"FT_SetEventNotification", [](FT_HANDLE h) { return FT_SetEventNotification(h, 1, nullptr); }},
      {"FT_GetStatus",
       [](FT_HANDLE h) {
         DWORD rx = 7, tx = 7, ev = 7;
         return FT_GetStatus(h, &rx, &tx, &ev);
       }},
      {"FT_GetQueueStatus", [](FT_HANDLE h) { DWORD rx = 7; return FT_GetQueueStatus(h, &rx); }},
      {"FT_Read",
       [](FT_HANDLE h) {
         char buffer[8];
         DWORD got = 7;
         const FT_STATUS status = FT_Read(h, buffer, sizeof buffer, &got);
         EXPECT_EQ(got, 0u);
         return status;
       }},
      {"FT_Write",
       [](FT_HANDLE h) {
         char bytes[] = "x\r";
         DWORD written = 7;
         const FT_STATUS status = FT_Write(h, bytes, 2, &written);
         EXPECT_EQ(written, 0u);
         return status;
       }},
      {"FT_Close", [](FT_HANDLE h) { return FT_Close(h); }},
  };
  struct Kind {
    const char* name;
    std::function<FT_HANDLE()> make;
  };
  const std::vector<Kind> kinds = {
      {"closed",
       [] {
         PlugChip("A1");
         FT_HANDLE h = Open("A1");
         EXPECT_EQ(FT_Close(h), FT_OK);
         return h;
       }},
      {"stale after a bench reset",
       [] {
         PlugChip("A1");
         FT_HANDLE h = Open("A1");
         sim::bench().Reset();
         PlugChip("A1");
         Open("A1");  // a new handle on a new chip of the same serial
         return h;
       }},
      {"never valid", [] { return reinterpret_cast<FT_HANDLE>(0x42); }},
      {"unplugged",
       [] {
         auto chip = PlugChip("A1");
         FT_HANDLE h = Open("A1");
         chip->Unplug();
         return h;
       }},
  };
  for (const auto& kind : kinds) {
    for (const auto& [name, call] : calls) {
      SCOPED_TRACE(std::string(kind.name) + " " + name);
      sim::bench().Reset();
      const FT_HANDLE h = kind.make();
      const FT_STATUS status = call(h);
      EXPECT_NE(status, FT_OK);
      if (std::string(kind.name) == "unplugged") {
        EXPECT_TRUE(status == FT_IO_ERROR || status == FT_DEVICE_NOT_FOUND) << status;
      }
    }
  }
}

// ---------------------------------------------------------------- receiving

TEST_F(FtdiBench, EventIsSetOnEveryArrivalAndSurvivesItsClosing) {
  auto chip = PlugChip("A1");
  auto [handle, event] = OpenWithEvent("A1");
  EXPECT_EQ(chip->NotificationEvent(), event);

  for (const std::string chunk : {"12", ".5", "\r"}) {
    ASSERT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    chip->Inject(chunk);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << chunk;
    DWORD rx = 0, tx = 9, status = 0;
    ASSERT_EQ(FT_GetStatus(handle, &rx, &tx, &status), FT_OK);
    EXPECT_EQ(tx, 0u);
    EXPECT_EQ(status, FT_EVENT_RXCHAR);
    ResetEvent(event);
  }
  EXPECT_EQ(ReadQueued(handle), "12.5\r");
  DWORD rx = 9, tx = 9, status = 9;
  ASSERT_EQ(FT_GetStatus(handle, &rx, &tx, &status), FT_OK);
  EXPECT_EQ(rx, 0u);
  EXPECT_EQ(status, 0u);

  // The library closes its event while the chip still holds it: arrivals go
  // on harmlessly, and no later event is signalled in its stead.
  ASSERT_TRUE(CloseHandle(event));
  HANDLE later = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  chip->Inject("x");
  EXPECT_EQ(WaitForSingleObject(later, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  // Unplugged: no more signals.
  ASSERT_EQ(FT_SetEventNotification(handle, FT_EVENT_RXCHAR, later), FT_OK);
  chip->Unplug();
  chip->Inject("y");
  chip->SignalEvent();
  EXPECT_EQ(WaitForSingleObject(later, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(later);
}

TEST_F(FtdiBench, ReadReturnsAtOnceWhenEnoughIsQueuedAndWaitsOtherwise) {
  auto chip = PlugChip("A1");
  const FT_HANDLE handle = Open("A1");
  ASSERT_EQ(FT_SetTimeouts(handle, 60000, 0), FT_OK);
  chip->Inject("0123456789");

  const std::uint32_t before = timeGetTime();
  char buffer[16] = {};
  DWORD got = 0;
  ASSERT_EQ(FT_Read(handle, buffer, 4, &got), FT_OK);
  EXPECT_EQ(std::string(buffer, got), "0123");
  ASSERT_EQ(FT_Read(handle, buffer, 6, &got), FT_OK);
  EXPECT_EQ(std::string(buffer, got), "456789");
  EXPECT_LT(timeGetTime() - before, 1000u);  // far below the 60 s read timeout
  EXPECT_EQ(chip->BytesRead(), 10u);

  // More than queued: the read waits for the rest up to its timeout.
  sim::bench().clock().SetScale(20);
  ASSERT_EQ(FT_SetTimeouts(handle, 200, 0), FT_OK);
  chip->Inject("ab");
  const std::uint32_t start = timeGetTime();
  ASSERT_EQ(FT_Read(handle, buffer, 5, &got), FT_OK);
  EXPECT_EQ(std::string(buffer, got), "ab");
  EXPECT_GE(timeGetTime() - start, 199u);

  ASSERT_EQ(FT_SetTimeouts(handle, 60000, 0), FT_OK);
  std::thread late([&] {
    sim::bench().clock().Sleep(50);
    chip->Inject("xyz");
  });
  ASSERT_EQ(FT_Read(handle, buffer, 3, &got), FT_OK);
  EXPECT_EQ(std::string(buffer, got), "xyz");
  late.join();

  // A read blocked without a timeout returns when the chip is unplugged.
  ASSERT_EQ(FT_SetTimeouts(handle, 0, 0), FT_OK);
  std::atomic<bool> returned{false};
  FT_STATUS status = FT_OK;
  std::thread blocked([&] {
    DWORD n = 0;
    status = FT_Read(handle, buffer, 8, &n);
    returned = true;
  });
  chip->Unplug();
  blocked.join();
  EXPECT_TRUE(returned);
  EXPECT_NE(status, FT_OK);
}

TEST_F(FtdiBench, PurgeChunkHooksAndStatusMismatch) {
  auto chip = PlugChip("A1");
  auto [handle, event] = OpenWithEvent("A1");
  chip->Inject("old");
  ASSERT_EQ(FT_Purge(handle, FT_PURGE_RX), FT_OK);
  EXPECT_EQ(chip->Queued(), 0u);

  // A second chunk that arrives right after the first read of a cycle.
  chip->Inject("12");
  chip->InjectAfterNextRead(".5\r");
  ResetEvent(event);
  EXPECT_EQ(ReadQueued(handle), "12");
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(ReadQueued(handle), ".5\r");

  // GetStatus reports bytes that GetQueueStatus does not.
  chip->StatusMismatch(5, 1);
  DWORD rx = 0, tx = 0, ev = 0, queued = 9;
  ASSERT_EQ(FT_GetStatus(handle, &rx, &tx, &ev), FT_OK);
  EXPECT_EQ(rx, 5u);
  ASSERT_EQ(FT_GetQueueStatus(handle, &queued), FT_OK);
  EXPECT_EQ(queued, 0u);
  chip->Inject("z");
  ASSERT_EQ(FT_GetStatus(handle, &rx, &tx, &ev), FT_OK);
  EXPECT_EQ(rx, 1u);
  ASSERT_EQ(FT_GetQueueStatus(handle, &queued), FT_OK);
  EXPECT_EQ(queued, 1u);
  CloseHandle(event);
}

// ---------------------------------------------------------------- writing

TEST_F(FtdiBench, WritesReachThePeerAndShortWritesAreReported) {
  struct Case {
    const char* name;
    std::function<void(ftdi::Chip&)> arrange;
    FT_STATUS status;
    DWORD written;
  };
  const std::vector<Case> cases = {
      {"whole", [](ftdi::Chip&) {}, FT_OK, 5},
      {"short with error", [](ftdi::Chip& c) { c.ShortWrite(3, FT_IO_ERROR); }, FT_IO_ERROR, 3},
      {"short reported as success", [](ftdi::Chip& c) { c.ShortWrite(2, FT_OK); }, FT_OK, 2},
      {"failing by name", [](ftdi::Chip&) { sim::bench().faults().Fail("FT_Write", 1); }, FT_IO_ERROR, 0},
      {"failing on this chip", [](ftdi::Chip& c) { c.Fail("FT_Write", 1, FT_OTHER_ERROR); }, FT_OTHER_ERROR,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::bench().Reset();
    auto chip = PlugChip("A1");
    auto received = std::make_shared<std::string>();
    auto mutex = std::make_shared<std::mutex>();
    chip->Attach(std::make_shared<sim::FunctionPeer>([=](sim::FunctionPeer&, std::string_view bytes) {
      std::lock_guard<std::mutex> lock(*mutex);
      *received += bytes;
    }));
    const FT_HANDLE handle = Open("A1");
    c.arrange(*chip);
    char command[] = "abcd\r";
    DWORD written = 99;
    EXPECT_EQ(FT_Write(handle, command, 5, &written), c.status);
    EXPECT_EQ(written, c.written);
    const std::string expected = std::string(command, c.written);
    EXPECT_EQ(chip->Written(), expected);
    // The next write goes whole, after whatever the first handed on.
    Write(handle, "e");
    ASSERT_TRUE(qxtest::Eventually([&] {
      std::lock_guard<std::mutex> lock(*mutex);
      return *received == expected + "e";
    }));
  }
}

TEST_F(FtdiBench, WritesFromSeveralThreadsBesideReadsLoseNothing) {
  auto chip = PlugChip("A1");
  chip->Attach(std::make_shared<sim::FunctionPeer>(
      [](sim::FunctionPeer& self, std::string_view bytes) { self.Send(std::string(bytes)); }));
  auto [handle, event] = OpenWithEvent("A1");
  constexpr int kWriters = 3;
  constexpr int kLines = 200;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([handle = handle, w] {
      for (int i = 0; i < kLines; ++i) {
        std::string line = "w" + std::to_string(w) + ":" + std::to_string(i) + "\r";
        DWORD written = 0;
        FT_Write(handle, line.data(), static_cast<DWORD>(line.size()), &written);
      }
    });
  }
  for (auto& writer : writers) writer.join();
  const std::string written = chip->Written();
  const std::string echoed = ReadUntil(handle, event, written.size());
  EXPECT_EQ(echoed, written);  // the peer saw the writes in the order the chip took them
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_NE(written.find("w" + std::to_string(w) + ":" + std::to_string(kLines - 1) + "\r"),
              std::string::npos);
  }
  CloseHandle(event);
}

// ---------------------------------------------------------------- settings

TEST_F(FtdiBench, SettingsAreRecordedInvalidOnesRefusedAndCallsLogged) {
  auto chip = PlugChip("A1", 7);
  auto none = PlugChip("B2", std::nullopt);
  const FT_HANDLE handle = Open("A1");
  LONG number = -1;
  ASSERT_EQ(FT_GetComPortNumber(handle, &number), FT_OK);
  EXPECT_EQ(number, 7);
  const FT_HANDLE other = Open("B2");
  number = -1;
  ASSERT_EQ(FT_GetComPortNumber(other, &number), FT_OK);
  EXPECT_EQ(number, -1);

  ASSERT_EQ(FT_ModemLine13(handle), FT_OK);
  ASSERT_EQ(FT_ModemLine10(handle), FT_OK);
  ASSERT_EQ(FT_SetBaudRate(handle, 4800), FT_OK);
  ASSERT_EQ(FT_SetDataCharacteristics(handle, FT_BITS_7, FT_STOP_BITS_2, FT_PARITY_EVEN), FT_OK);
  ASSERT_EQ(FT_SetFlowControl(handle, FT_FLOW_RTS_CTS, 0, 0), FT_OK);
  ASSERT_EQ(FT_SetTimeouts(handle, 5000, 0), FT_OK);
  ASSERT_EQ(FT_SetLatencyTimer(handle, 5), FT_OK);
  ASSERT_EQ(FT_ModemLine10(handle), FT_OK);

  // Refused values leave the recorded ones alone.
  EXPECT_NE(FT_SetBaudRate(handle, 0), FT_OK);
  EXPECT_NE(FT_SetDataCharacteristics(handle, 9, FT_STOP_BITS_1, FT_PARITY_NONE), FT_OK);
  EXPECT_NE(FT_SetDataCharacteristics(handle, FT_BITS_8, 1, FT_PARITY_NONE), FT_OK);
  EXPECT_NE(FT_SetDataCharacteristics(handle, FT_BITS_8, FT_STOP_BITS_1, 7), FT_OK);
  EXPECT_NE(FT_SetFlowControl(handle, 0x0300, 0, 0), FT_OK);
  EXPECT_NE(FT_SetLatencyTimer(handle, 0), FT_OK);

  const ftdi::LineSettings s = chip->Settings();
  EXPECT_EQ(s.baudRate, 4800u);
  EXPECT_EQ(s.wordLength, FT_BITS_7);
  EXPECT_EQ(s.stopBits, FT_STOP_BITS_2);
  EXPECT_EQ(s.parity, FT_PARITY_EVEN);
  EXPECT_EQ(s.flowControl, FT_FLOW_RTS_CTS);
  EXPECT_EQ(s.readTimeout, 5000u);
  EXPECT_EQ(s.writeTimeout, 0u);
  EXPECT_EQ(s.latencyTimer, 5);
  EXPECT_EQ(none->Settings().baudRate, std::nullopt);
  EXPECT_EQ(chip->ModemLineOps(), (std::vector<std::string>{"FT_ModemLine13", "FT_ModemLine10", "FT_ModemLine10"}));

  const std::vector<std::string> expected = {
      "FT_OpenEx",      "FT_GetComPortNumber",       "FT_ModemLine13",    "FT_ModemLine10",
      "FT_SetBaudRate", "FT_SetDataCharacteristics", "FT_SetFlowControl", "FT_SetTimeouts",
      "FT_SetLatencyTimer", "FT_ModemLine10"};
  std::vector<std::string> calls = chip->Calls();
  ASSERT_GE(calls.size(), expected.size());
  calls.resize(expected.size());
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(chip->CallRecords().back().status, FT_INVALID_PARAMETER);
}

// ---------------------------------------------------------------- timed mode

// The chip sends its buffer up when a 62-byte packet fills or when the
// latency timer expires with bytes in it; the timer runs all the time and
// restarts with every packet sent, so a steady stream goes up once a period.
TEST_F(FtdiBench, TimedModeTakesLineTimeAndTheLatencyTimer) {
  struct Case {
    const char* name;
    UCHAR bits, stop, parity;
    UCHAR latency;
    std::size_t bytes;
    // Exact sizes, and the earliest and latest bench ms after the injection
    // each may go up, when the case fixes them; otherwise every packet holds
    // at most maxPacket bytes and there are between minPackets and maxPackets
    // of them.
    std::vector<std::size_t> packets;
    std::vector<std::pair<double, double>> atMs;
    std::size_t maxPacket = 62;
    std::size_t minPackets = 0;
    std::size_t maxPackets = 0;
  };
  // 4800 baud 8N1: 10 bits, 2.08 ms a character (7E2: 11 bits, 2.29 ms).
  const double c8n1 = 10 * 1000.0 / 4800;
  const std::vector<Case> cases = {
      // The timer was restarted just before the injection.
      {"one byte goes at the next expiry", 8, 0, 0, 5, 1, {1}, {{c8n1, 5}}},
      {"full packets go at once and restart the timer", 8, 0, 0, 255, 130, {62, 62, 6},
       {{62 * c8n1, 62 * c8n1}, {124 * c8n1, 124 * c8n1}, {124 * c8n1 + 255, 124 * c8n1 + 255}}},
      // 70 characters take 160 ms: about seven a period.
      {"a steady stream goes up once a period", 7, 2, 2, 16, 70, {}, {}, 7, 10, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::bench().Reset();
    ftdi::SetTimedMode(true);
    auto chip = PlugChip("A1");
    const FT_HANDLE handle = Open("A1");
    ASSERT_EQ(FT_SetBaudRate(handle, 4800), FT_OK);
    ASSERT_EQ(FT_SetDataCharacteristics(handle, c.bits, c.stop, c.parity), FT_OK);
    ASSERT_EQ(FT_SetLatencyTimer(handle, c.latency), FT_OK);
    std::mutex mutex;
    std::vector<std::pair<std::size_t, std::uint32_t>> arrivals;
    std::size_t arrived = 0;
    chip->SetArrivalHook([&](std::string_view bytes) {
      std::lock_guard<std::mutex> lock(mutex);
      arrivals.emplace_back(bytes.size(), timeGetTime());
      arrived += bytes.size();
    });
    const std::uint32_t start = timeGetTime();
    chip->Inject(std::string(c.bytes, 'x'));
    ASSERT_TRUE(qxtest::Eventually([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return arrived >= c.bytes;
    }));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(arrived, c.bytes);
    if (!c.packets.empty()) {
      ASSERT_EQ(arrivals.size(), c.packets.size());
      for (std::size_t i = 0; i < arrivals.size(); ++i) {
        EXPECT_EQ(arrivals[i].first, c.packets[i]) << i;
        const double at = arrivals[i].second - start;
        // Never early (one tick of rounding), and not much late.
        EXPECT_GE(at, c.atMs[i].first - 1) << i;
        EXPECT_LT(at, c.atMs[i].second + 40) << i;
      }
    } else {
      EXPECT_GE(arrivals.size(), c.minPackets);
      EXPECT_LE(arrivals.size(), c.maxPackets);
      for (const auto& [size, tick] : arrivals) EXPECT_LE(size, c.maxPacket);
    }
  }
}

TEST_F(FtdiBench, TimedModeDeliversWritesToThePeerAtLineSpeed) {
  ftdi::SetTimedMode(true);
  auto chip = PlugChip("A1");
  std::atomic<std::uint32_t> lastAt{0};
  std::atomic<std::size_t> got{0};
  chip->Attach(std::make_shared<sim::FunctionPeer>([&](sim::FunctionPeer&, std::string_view bytes) {
    got += bytes.size();
    lastAt = timeGetTime();
  }));
  const FT_HANDLE handle = Open("A1");
  ASSERT_EQ(FT_SetBaudRate(handle, 4800), FT_OK);
  ASSERT_EQ(FT_SetDataCharacteristics(handle, FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_NONE), FT_OK);
  const std::uint32_t start = timeGetTime();
  Write(handle, std::string(24, 'c'));  // 24 x 2.08 ms = 50 ms on the wire
  ASSERT_TRUE(qxtest::Eventually([&] { return got == 24; }));
  const double at = lastAt - start;
  EXPECT_GE(at, 24 * 10 * 1000.0 / 4800 - 1);
  EXPECT_LT(at, 50 + 40);
}

// ---------------------------------------------------------------- peers

TEST_F(FtdiBench, LineInstrumentAnswersTheCheckDialogue) {
  struct Case {
    std::optional<std::string> idReply;
    std::string expected;  // after the three readings
  };
  const std::vector<Case> cases = {
      {std::string("QX-ZU7\r"), "QX-ZU7\r"},
      {std::string("+12.345\r"), "+12.345\r"},
      {std::string("abc\r"), "abc\r"},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.idReply.value_or("(silent)"));
    sim::bench().Reset();
    auto instrument = std::make_shared<sim::LineInstrument>(c.idReply, sim::FixedReading("12.345"));
    ftdi::ChipConfig config;
    config.serialNumber = "A1";
    auto chip = ftdi::Plug(config, instrument);
    EXPECT_TRUE(instrument->Running());
    auto [handle, event] = OpenWithEvent("A1");
    for (int i = 0; i < 3; ++i) Write(handle, "?\r");
    Write(handle, "svr0\r");  // answered with nothing by default
    Write(handle, "id?\r");
    ASSERT_TRUE(instrument->WaitCommands(5));
    const std::string expected = "12.345\r12.345\r12.345\r" + c.expected;
    EXPECT_EQ(ReadUntil(handle, event, expected.size()), expected);
    EXPECT_EQ(chip->Queued(), 0u);
    const sim::LinePeerStats stats = instrument->Stats();
    EXPECT_EQ(stats.commands, 5u);
    EXPECT_EQ(stats.readingRequests, 3u);
    EXPECT_EQ(stats.readingsSent, 3u);
    EXPECT_EQ(stats.idRequests, 1u);
    const auto commands = instrument->Commands();
    ASSERT_EQ(commands.size(), 5u);
    EXPECT_EQ(commands[3].text, "svr0");
    EXPECT_EQ(commands[4].text, "id?");
    CloseHandle(event);
  }
}

TEST_F(FtdiBench, LinePeerShapingKnobs) {
  struct Case {
    const char* name;
    std::function<void(sim::LineInstrument&)> arrange;
    std::string commands;
    std::vector<std::string> arrivals;
  };
  const std::vector<Case> cases = {
      {"plain", [](sim::LineInstrument&) {}, "?\r?\r", {"1.0\r", "2.0\r"}},
      {"chunks", [](sim::LineInstrument& p) { p.SetChunking({2, 1}, 20); }, "?\r", {"1.", "0", "\r"}},
      {"merged", [](sim::LineInstrument& p) { p.SetMerge(2); }, "?\r?\r", {"1.0\r2.0\r"}},
      {"LF after CR", [](sim::LineInstrument& p) { p.SetLfAfterCr(true); }, "?\r", {"1.0\r\n"}},
      {"own reply, any case", [](sim::LineInstrument& p) { p.SetReply("SVR0", std::string("OK\r")); },
       "svr0\r", {"OK\r"}},
      {"id in two chunks", [](sim::LineInstrument& p) { p.SetIdReplyChunks({"+12.345\r", "\n"}, 30); },
       "ID?\r", {"+12.345\r", "\n"}},
      {"terminator", [](sim::LineInstrument& p) { p.SetTerminator("END"); }, "?\r", {"1.0END"}},
      {"transformed", [](sim::LineInstrument& p) { p.SetTransform([](std::string b) { return "#" + b; }); },
       "?\r", {"#1.0\r"}},
      {"garbled", [](sim::LineInstrument& p) { p.SetTransform(sim::Garbler(1.0, 7)); }, "?\r", {}},
      {"silent", [](sim::LineInstrument& p) { p.SetSilent(true); }, "?\r?\r", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::bench().Reset();
    sim::bench().clock().SetScale(20);
    auto chip = PlugChip("A1");
    auto instrument = std::make_shared<sim::LineInstrument>(std::string("QX-ZU7\r"),
                                                             sim::ReadingSequence({"1.0", "2.0"}));
    c.arrange(*instrument);
    chip->Attach(instrument);
    std::mutex mutex;
    std::vector<std::string> arrivals;
    chip->SetArrivalHook([&](std::string_view bytes) {
      std::lock_guard<std::mutex> lock(mutex);
      arrivals.emplace_back(bytes);
    });
    const FT_HANDLE handle = Open("A1");
    Write(handle, c.commands);
    const std::size_t commands = static_cast<std::size_t>(std::count(c.commands.begin(), c.commands.end(), '\r'));
    ASSERT_TRUE(instrument->WaitCommands(commands));
    const std::size_t want = std::string(c.name) == "garbled" ? 1 : c.arrivals.size();
    ASSERT_TRUE(qxtest::Eventually([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return arrivals.size() >= want;
    }));
    std::lock_guard<std::mutex> lock(mutex);
    if (std::string(c.name) == "garbled") {
      ASSERT_EQ(arrivals.size(), 1u);
      EXPECT_EQ(arrivals[0].size(), 4u);
      EXPECT_EQ(arrivals[0].find_first_of("\r\n"), std::string::npos) << arrivals[0];
    } else {
      EXPECT_EQ(arrivals, c.arrivals);
    }
  }
}

TEST_F(FtdiBench, LinePeerDelaysAndStreams) {
  sim::bench().clock().SetScale(20);
  auto chip = PlugChip("A1");
  auto instrument = std::make_shared<sim::LineInstrument>();
  instrument->SetDelay(200);
  chip->Attach(instrument);
  std::atomic<std::uint32_t> replyAt{0};
  chip->SetArrivalHook([&](std::string_view) { replyAt = timeGetTime(); });
  auto [handle, event] = OpenWithEvent("A1");
  Write(handle, "?\r");
  EXPECT_EQ(ReadUntil(handle, event, 7), "12.345\r");
  ASSERT_EQ(instrument->Commands().size(), 1u);
  EXPECT_GE(replyAt - instrument->Commands()[0].tick, 199u);

  instrument->SetDelay(0);
  instrument->SetReadings(sim::ReadingSequence({"1.5", "-2.5"}));
  instrument->StartStreaming(10, 4);
  EXPECT_EQ(ReadUntil(handle, event, 18), "1.5\r-2.5\r1.5\r-2.5\r");
  EXPECT_TRUE(qxtest::Eventually([&] { return !instrument->Streaming(); }));
  EXPECT_EQ(instrument->Stats().readingsSent, 5u);
  EXPECT_EQ(instrument->Stats().commands, 1u);
  CloseHandle(event);
}

TEST_F(FtdiBench, StreamingAtLineRateKeepsTheLineBusy) {
  ftdi::SetTimedMode(true);
  auto chip = PlugChip("A1");
  auto instrument = std::make_shared<sim::LineInstrument>();
  chip->Attach(instrument);
  auto [handle, event] = OpenWithEvent("A1");
  ASSERT_EQ(FT_SetBaudRate(handle, 4800), FT_OK);
  ASSERT_EQ(FT_SetDataCharacteristics(handle, FT_BITS_7, FT_STOP_BITS_2, FT_PARITY_EVEN), FT_OK);
  const std::uint32_t start = timeGetTime();
  instrument->StartStreaming(0, 20);
  std::string text;
  for (int i = 0; i < 20; ++i) text += "12.345\r";
  EXPECT_EQ(ReadUntil(handle, event, text.size()), text);
  const double took = timeGetTime() - start;
  const double line = text.size() * 11 * 1000.0 / 4800;  // 321 ms back to back
  EXPECT_GE(took, line - 1);
  EXPECT_LT(took, line + 16 + 60);
  EXPECT_EQ(instrument->Stats().readingsSent, 20u);
  CloseHandle(event);
}

TEST_F(FtdiBench, ModuleKeepsLetterCase) {
  auto chip = PlugChip("TQ1");
  auto module = std::make_shared<sim::TqldModule>(sim::FixedReading("12.3"));
  module->SetReply("Ver?", std::string("TQ-LD 1.0\r"));
  chip->Attach(module);
  auto [handle, event] = OpenWithEvent("TQ1");
  Write(handle, "mes?\rMes?\rVer?\r");
  ASSERT_TRUE(module->WaitCommands(3));
  module->Push("\r");
  EXPECT_EQ(ReadUntil(handle, event, 16), "12.3\rTQ-LD 1.0\r\r");
  EXPECT_EQ(module->Stats().readingRequests, 1u);
  CloseHandle(event);
}

TEST_F(FtdiBench, UnplugStopsThePeerReplugRestartsItAndResetForgetsAll) {
  auto chip = PlugChip("A1");
  auto instrument = std::make_shared<sim::LineInstrument>();
  chip->Attach(instrument);
  EXPECT_TRUE(instrument->Running());
  FT_HANDLE old = Open("A1");
  chip->Unplug();
  EXPECT_FALSE(instrument->Running());
  EXPECT_EQ(ftdi::Find("A1"), nullptr);
  EXPECT_NE(FT_Close(old), FT_OK);  // released all the same
  EXPECT_EQ(ftdi::OpenHandleCount(), 0u);

  chip->Replug();
  EXPECT_TRUE(instrument->Running());
  EXPECT_EQ(chip->Calls(), std::vector<std::string>{});
  auto [handle, event] = OpenWithEvent("A1");
  EXPECT_NE(handle, old);
  Write(handle, "id?\r");
  EXPECT_EQ(ReadUntil(handle, event, 7), "QX-ZU7\r");

  sim::bench().Reset();
  EXPECT_FALSE(instrument->Running());
  EXPECT_TRUE(ftdi::Chips().empty());
  EXPECT_EQ(ftdi::OpenHandleCount(), 0u);
  EXPECT_FALSE(ftdi::TimedMode());
  DWORD rx = 0;
  EXPECT_EQ(FT_GetQueueStatus(handle, &rx), FT_INVALID_HANDLE);
  CloseHandle(event);
}

}  // namespace
