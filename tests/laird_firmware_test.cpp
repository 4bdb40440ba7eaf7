// The AT module's firmware on the bench, driven from the library's side of
// its FTDI chip with the D2XX calls, as transcripts of lines written and
// bytes expected: the start-up exchange and information answers, scans with
// the advertisers in the air, connections with the GATT table, CCCD writes
// and encryption, the bond store across resets, reopening and replugging,
// values cut at 20 bytes, disconnection reasons, handles, the knobs and
// malformed input.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/ftd2xx.h"
#include "sim/air/air.h"
#include "sim/bench.h"
#include "sim/laird/laird_firmware.h"
#include "support/fixtures.h"

namespace air = sim::air;
namespace laird = sim::laird;

namespace {

using namespace std::chrono_literals;

// Joins the entries into one text, so that a test can search the whole log with a single find and
// print it when that fails.
std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// Control characters shown, so that a failed comparison says where a CR or
// LF stands.
std::string Show(const std::string& bytes) {
  // Used on both sides of a comparison, so the expected and the received text are altered in the
  // same way.
  std::string text;
  for (char c : bytes) {
    if (c == '\r') {
      text += "\\r";
    } else if (c == '\n') {
      text += "\\n";
    } else {
      text += c;
    }
  }
  return text;
}

// The library's end of the module's chip: opened by serial number, lines
// written with FT_Write, what came read with FT_Read as the library reads it.
class HostLine {
 public:
  // The opening is left to Open because gtest's fatal assertions return from the function they
  // stand in and so cannot be used in a constructor.
  explicit HostLine(const std::string& serial) { Open(serial); }
  ~HostLine() { Close(); }
  // The destructor closes the handle, so a copy would close it a second time.
  HostLine(const HostLine&) = delete;
  HostLine& operator=(const HostLine&) = delete;

  // Can be called again after Close, as the reopen and replug cases do. The earlier handle is
  // overwritten without being closed, so Close must come first; bytes left from the earlier
  // opening are discarded.
  void Open(const std::string& serial) {
    handle_ = nullptr;
    ASSERT_EQ(FT_OpenEx(const_cast<char*>(serial.c_str()), FT_OPEN_BY_SERIAL_NUMBER, &handle_), FT_OK);
    // As the library sets the module's line up.
    EXPECT_EQ(FT_SetBaudRate(handle_, 115200), FT_OK);
    EXPECT_EQ(FT_SetDataCharacteristics(handle_, 8, 0, 0), FT_OK);
    EXPECT_EQ(FT_SetFlowControl(handle_, 0x100, 0, 0), FT_OK);
    // The read time-out hardly matters here, since Pull asks for no more bytes than are already
    // queued.
    EXPECT_EQ(FT_SetTimeouts(handle_, 5000, 0), FT_OK);
    EXPECT_EQ(FT_ModemLine10(handle_), FT_OK);
    buffer_.clear();
  }
  // Clearing the handle makes a second call harmless, which the destructor relies on after a test
  // has closed the line itself.
  void Close() {
    if (handle_ != nullptr) FT_Close(handle_);
    handle_ = nullptr;
  }

  // One line, with the CR the library appends.
  void Send(const std::string& line) { Write(line + "\r"); }
  void Write(const std::string& bytes) {
    DWORD written = 0;
    // FT_Write takes a pointer to non-const data, hence the copy. The written count is checked
    // apart from the status, because a write can succeed with fewer bytes.
    std::string copy = bytes;
    ASSERT_EQ(FT_Write(handle_, copy.data(), static_cast<DWORD>(copy.size()), &written), FT_OK);
    EXPECT_EQ(written, bytes.size());
  }

  // The next `count` bytes; fewer when they did not come in time.
  std::string Read(std::size_t count, std::chrono::milliseconds timeout = 5s) {
    // Each poll moves what has arrived into buffer_. Bytes beyond count stay there for the next
    // read, and a count of 0 asks for nothing and yields an empty string.
    qxtest::Eventually([&] { return Pull() >= count; }, timeout);
    const std::size_t n = std::min(count, buffer_.size());
    std::string bytes = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return bytes;
  }
  // The next line without its CR; nullopt when none came in time.
  std::optional<std::string> Line(std::chrono::milliseconds timeout = 5s) {
    // Pull stands first in the condition so that each poll fetches new bytes before looking for
    // the CR. If time runs out, an unfinished line stays in buffer_ and can still be completed by
    // a later call.
    qxtest::Eventually([&] { return Pull() > 0 && buffer_.find('\r') != std::string::npos; }, timeout);
    const std::size_t cr = buffer_.find('\r');
    if (cr == std::string::npos) return std::nullopt;
    std::string line = buffer_.substr(0, cr);
    buffer_.erase(0, cr + 1);
    return line;
  }
  // Lines up to the one `last` accepts (it included).
  std::vector<std::string> LinesUntil(const std::function<bool(const std::string&)>& last,
                                      std::chrono::milliseconds timeout = 5s) {
    std::vector<std::string> lines;
    // One deadline for the whole list: each Line call gets what remains of it, so a steady stream
    // of lines cannot prolong the wait. On time-out the lines so far are returned, and the caller
    // must check that the last one is the line it wanted.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = Line(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!line) break;
      lines.push_back(*line);
      if (last(*line)) break;
    }
    return lines;
  }
  // What has come and not been read, once the module has answered a line
  // sent after it (whatever it sent before that answer is in). The marker's
  // answer is one no other line gets.
  std::string Rest() {
    static const std::string kMarker = "I2009:0\r";
    Send("ATI2009");
    // Compares the end of the buffer, not its start, since the lines being asked about stand
    // before the marker. It polls because the marker may arrive in pieces.
    qxtest::Eventually([&] {
      Pull();
      return buffer_.size() >= kMarker.size() &&
             buffer_.compare(buffer_.size() - kMarker.size(), kMarker.size(), kMarker) == 0;
    });
    std::string rest = buffer_;
    buffer_.clear();
    return rest.size() >= kMarker.size() ? rest.substr(0, rest.size() - kMarker.size()) : rest;
  }

 private:
  // Returns the number of bytes buffered in total, not those just read. The queue is asked first
  // and exactly that many bytes are requested, so the read has no reason to wait. A closed line
  // adds nothing, and what was buffered stays available.
  std::size_t Pull() {
    DWORD queued = 0;
    if (handle_ == nullptr || FT_GetQueueStatus(handle_, &queued) != FT_OK || queued == 0) return buffer_.size();
    std::string chunk(queued, '\0');
    DWORD got = 0;
    // The chunk has the size asked for; only the bytes really delivered are appended.
    if (FT_Read(handle_, chunk.data(), queued, &got) == FT_OK) buffer_.append(chunk, 0, got);
    return buffer_.size();
  }

  FT_HANDLE handle_ = nullptr;
  std::string buffer_;
};

// One turn of a transcript: the line the library writes (may be empty) and
// the lines the module sends next (each ended by its CR).
struct Turn {
  // When empty, nothing is sent and the turn waits for what the module sends of itself, such as
  // advertisements or a disconnection.
  std::string write;
  std::vector<std::string> expect;
};

// Reads exactly as many bytes as the turn expects: {"OK"} reads the three bytes "OK" and CR. A
// surplus line is therefore not noticed here but shifts the next turn or shows up in Rest(). A
// mismatch does not stop the exchange, so one early error can make later turns fail too.
void Exchange(HostLine& host, const std::vector<Turn>& turns) {
  for (const auto& turn : turns) {
    SCOPED_TRACE("wrote " + turn.write);
    if (!turn.write.empty()) host.Send(turn.write);
    std::string want;
    for (const auto& line : turn.expect) want += line + "\r";
    EXPECT_EQ(Show(host.Read(want.size())), Show(want));
  }
}

// The instruments, with random addresses, as the bench's instruments are.
const air::Address kQx = *air::Address::Parse("001122334455", 1);
const air::Address kWendo = *air::Address::Parse("665544332211", 1);
// The module's spelling of the address above: type 1 as the digits 01, then the twelve digits.
const std::string kQxText = "01001122334455";
const std::string kWendoText = "01665544332211";

// The instruments' table with a read-only Device Name, as the module's
// reference transcripts show it.
air::GattTable TranscriptTable() {
  air::GattTable table;
  // A service is given by its first and last handle, a characteristic by the handle of its value.
  // Its declaration lies one lower, so value 11 has its declaration at 10. kTable holds the
  // module's print-out of this same table, and the two must be changed together.
  table.Service(1, 7, air::kGenericAccessUuid)
      .Characteristic(3, air::kDeviceNameUuid, air::prop::kRead)
      .Service(8, 20, air::kDataServiceUuid, true)
      .Characteristic(11, air::kIndicateCharUuid, air::prop::kIndicate)
      .Descriptor(12, air::kCccdUuid)
      .Characteristic(14, air::kCommandCharUuid, air::prop::kWriteNoResponse)
      .Characteristic(16, air::kNotifyCharUuid, air::prop::kNotify)
      .Descriptor(17, air::kCccdUuid);
  return table;
}

// The table and the advertisement are fixed here so that kTable and kQxAdv can be compared
// literally. A test that sets another table or service value has to work out its own expectation.
air::InstrumentConfig Qx(const air::Address& address = kQx) {
  air::InstrumentConfig config;
  config.address = address;
  config.name = "QX-12345";
  config.serviceValue = std::nullopt;  // Flags and the name only
  config.table = TranscriptTable();
  return config;
}

// Differs from Qx in address, name and the need for encryption; the table is the same, so
// TableThen serves for both.
air::InstrumentConfig Wendo() {
  air::InstrumentConfig config = Qx(kWendo);
  config.name = "QX-67890";
  config.need = air::Need::Encryption;
  return config;
}

// The data is two advertising fields: 02 01 06 holds the flags, and 09 09 starts a name field of
// nine bytes, one for the type and eight for "QX-12345" (51 58 2D 31 32 33 34 35).
const std::string kQxAdv = "ADV:01001122334455 -60 \"020106090951582D3132333435\"";

// An S line gives a service's first and last handle. A C line gives the value handle, the
// properties in hex, the UUID and the declaration's handle, so "11 ,20 ,FC035010 ,10" is an
// indicating value at 11 declared at 10. A D line gives a descriptor's handle and UUID.
const std::vector<std::string> kTable = {
    "TM:S>1 ,(7) ,FE011800",      "TM:C>3 ,02 ,FE012A00 ,2",  "TM:S>8 ,(20) ,FC035000",
    "TM:C>11 ,20 ,FC035010 ,10",  "TM:D>12 ,FE012902",        "TM:C>14 ,04 ,FC035012 ,13",
    "TM:C>16 ,10 ,FC035013 ,15",  "TM:D>17 ,FE012902",
};

// Works on a copy, so the shared table stays as it is for the other tests.
std::vector<std::string> TableThen(const std::string& end) {
  std::vector<std::string> lines = kTable;
  lines.push_back(end);
  return lines;
}

class LairdFirmware : public ::testing::Test {
 public:
  void SetUp() override { Start(Untimed()); }
  // Attempts with no time-out of their own, so that a pause of a loaded
  // machine never ends one before its instrument is reached.
  static laird::ModuleConfig Untimed() {
    laird::ModuleConfig config;
    config.firmware.connectTimeoutMs = 0;
    return config;
  }
  // A fresh bench on a clock 20 times faster than real time, with a module
  // plugged and opened.
  void Start(const laird::ModuleConfig& config) {
    // A test may call this again in its body to swap the module that SetUp plugged. The old line
    // is therefore closed and the old module released before the bench is reset. The clock's scale
    // is set after the reset and before the new module is plugged.
    host_.reset();
    module_ = {};
    sim::bench().Reset();
    sim::bench().clock().SetScale(20);
    module_ = laird::Plug(config);
    host_ = std::make_unique<HostLine>(config.serial);
  }
  void TearDown() override {
    // The line is closed while its module still exists, and the bench is reset last.
    host_.reset();
    module_ = {};
    sim::bench().Reset();
  }

  HostLine& Host() { return *host_; }
  laird::Firmware& Firmware() { return *module_.firmware; }
  std::string Log() { return Lines(Firmware().Log()); }

  // A link up with the instrument, its table read and both its
  // subscriptions on (the instrument needs none).
  void Connected(const std::string& text, const std::string& handle) {
    // The instrument must be in the air already and use the transcript's table, and handle must be
    // the one the module will assign. The CCCD values are little-endian: 0100 is 0x0001,
    // notifications, and 0200 is 0x0002, indications. Later replies then come on the indicating
    // value 11.
    Exchange(Host(), {{"AT+LCON" + text, {"CONNECT:" + handle + "," + text + ",0,0,0"}},
                      {"AT+GCTM " + handle, TableThen("END_DISCOVER_SERVICES:" + handle)},
                      {"AT+GCWA " + handle + ", 17, 0100", {"ENABLE_CHAR_SUCCESS:" + handle + ",0,17"}},
                      {"AT+GCWA " + handle + ", 12, 0200", {"ENABLE_CHAR_SUCCESS:" + handle + ",0,12"}}});
  }

  laird::Module module_;
  std::unique_ptr<HostLine> host_;
};

// ---------------------------------------------------------------- texts

TEST(LairdTexts, AddressesUuidsAndCommandNames) {
  EXPECT_EQ(laird::AddressText(kQx), "01001122334455");
  // Type 0 is written as 00, so two addresses with the same twelve digits and different types
  // remain distinct texts.
  EXPECT_EQ(laird::AddressText(*air::Address::Parse("A1B2C3D4E5F6", 0)), "00A1B2C3D4E5F6");
  // Lower-case digits are accepted although the module writes upper case.
  EXPECT_EQ(laird::ParseAddress("01aabbccddeeff"), air::Address::Parse("AABBCCDDEEFF", 1));
  // In turn: a type other than 00 or 01, one digit too few, one too many, a digit that is not hex,
  // and an empty text.
  for (const char* bad : {"02001122334455", "0100112233445", "010011223344556", "01G01122334455", ""}) {
    EXPECT_FALSE(laird::ParseAddress(bad)) << bad;
  }
  // UUIDs of the two known families are shortened to a four-digit prefix and their 16-bit part:
  // 2902 becomes FE012902 and 5000 becomes FC035000.
  EXPECT_EQ(laird::UuidText(air::kCccdUuid), "FE012902");
  EXPECT_EQ(laird::UuidText(air::kDataServiceUuid), "FC035000");
  EXPECT_EQ(laird::UuidText(air::kNotifyCharUuid), "FC035013");
  // Its third and fourth bytes are 50 00, as in the data service, but the rest differs, so it has
  // to be written out in full as 32 digits.
  const air::Uuid other(std::array<std::uint8_t, 16>{0x12, 0x34, 0x50, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  EXPECT_EQ(laird::UuidText(other), "12345000010203040506070809" "0A0B0C");
  // The name is what the reply knobs are set by. Arguments are cut off even without a space, as in
  // AT+LCON and AT+LENC1, and so is a register's value. The number of an ATI query stays, so
  // ATI2012 can be altered without touching ATI3, and AT+LSCNX is kept apart from AT+LSCN.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"AT+LCON01001122334455", "AT+LCON"}, {"AT+LSCNX", "AT+LSCNX"}, {"AT+LSCN 5", "AT+LSCN"},
      {"AT+LENC1", "AT+LENC"},              {"ATS212=30", "ATS212"},  {"ATI2012", "ATI2012"},
      {"ATZ", "ATZ"},                       {"AT&W", "AT&W"},         {"AT+GCWA 1, 17, 0100", "AT+GCWA"}};
  for (const auto& [line, name] : names) EXPECT_EQ(laird::CommandName(line), name) << line;
}

// ---------------------------------------------------------------- start-up

TEST_F(LairdFirmware, StartUpTranscriptAnswersEveryLineWithItsReply) {
  std::vector<Turn> turns;
  // No link is up after the start, so asking to end any of the sixteen handles is an error.
  for (int h = 1; h <= 16; ++h) turns.push_back({"AT+LDSC " + std::to_string(h), {"ERROR"}});
  for (const char* line : {"ATS100=0", "AT&W", "ATZ", "ATS104=0", "ATS112=0", "ATS207=1", "ATS211=40",
                           "ATS212=30", "ATS300=8000", "ATS301=28000", "ATS206=500", "ATS110=10", "ATS107=0",
                           "AT+PCFG 0", "AT+SFMT 1", "AT+LADVX"}) {
    turns.push_back({line, {"OK"}});
  }
  // Stopping is answered with success although no scan runs.
  turns.push_back({"AT+LSCNX", {"STOP_SCAN:1"}});
  turns.push_back({"ATI3", {"I3:1.2.3.4"}});
  turns.push_back({"ATI4", {"I4:01AABBCCDDEEFF"}});
  turns.push_back({"ATI2009", {"I2009:0"}});
  turns.push_back({"ATI2012", {"I2012:9"}});
  turns.push_back({"AT+BNLP", {"BNLP:0,16,"}});
  Exchange(Host(), turns);
  EXPECT_EQ(Host().Rest(), "");

  // Only the ATS lines leave an entry here. Register 100 was set before the ATZ and is still
  // listed, so the reset does not clear it.
  const std::map<unsigned, std::string> registers = {{100, "0"}, {104, "0"},    {107, "0"},   {110, "10"},
                                                     {112, "0"}, {206, "500"},  {207, "1"},   {211, "40"},
                                                     {212, "30"}, {300, "8000"}, {301, "28000"}};
  EXPECT_EQ(Firmware().Registers(), registers);
  // The one line more is the marker query sent by Rest(): 16 disconnects, 16 settings and 6
  // queries make 38 turns and 39 commands.
  EXPECT_EQ(Firmware().Commands().size(), turns.size() + 1);
}

TEST_F(LairdFirmware, EachInformationAnswerIsOneArrivalAndTheBondListNamesTheStore) {
  // The list answer gives the number of bonds, the room for 16, and then each address with its
  // type and a semicolon, in the order they were added.
  ASSERT_TRUE(Firmware().AddBond(kQx));
  ASSERT_TRUE(Firmware().AddBond(*air::Address::Parse("112233445566", 1)));
  for (const auto& [line, answer] : std::vector<std::pair<std::string, std::string>>{
           {"ATI3", "I3:1.2.3.4"},
           {"ATI4", "I4:01AABBCCDDEEFF"},
           {"ATI2009", "I2009:0"},
           {"ATI2012", "I2012:9"},
           {"AT+BNLP", "BNLP:2,16,01001122334455;01112233445566;"}}) {
    const auto before = Firmware().Stats().blocks;
    Exchange(Host(), {{line, {answer}}});
    // The block count rises by one, so the answer and its CR went out together and not in pieces.
    EXPECT_EQ(Firmware().Stats().blocks, before + 1) << line;
  }
}

TEST(LairdFirmwareConfig, TheModuleAnswersWithItsOwnConfiguration) {
  // This test does not use the fixture, so it resets the bench itself before and after.
  sim::bench().Reset();
  laird::ModuleConfig config;
  config.serial = "FTLAIRD9";
  config.firmware.address = *air::Address::Parse("001122334455", 0);
  config.firmware.version = "2.0.1.7";
  config.firmware.capacity = "10";
  auto module = laird::Plug(config);
  EXPECT_EQ(module.chip->Config().description, "Laird BT5");
  {
    // The inner scope closes the line before the module goes and the bench is reset.
    HostLine host("FTLAIRD9");
    Exchange(host, {{"ATI3", {"I3:2.0.1.7"}}, {"ATI4", {"I4:00001122334455"}}, {"ATI2012", {"I2012:10"}}});
  }
  sim::bench().Reset();
}

// ---------------------------------------------------------------- scanning

TEST_F(LairdFirmware, ScanReportsAdvertisersInRangeUntilStopped) {
  air::TheAir().Add(Qx());
  // In the air but out of reach; a line from it would break the comparisons below, each of which
  // accepts the other instrument's alone.
  air::TheAir().Add(Wendo())->Vanish();
  // With argument 0 the scan goes on until it is stopped. Two advertisements are awaited because
  // an instrument in range is reported again and again.
  Exchange(Host(), {{"AT+LSCN 0", {"START_SCAN:1"}}, {"", {kQxAdv}}, {"", {kQxAdv}}});
  EXPECT_TRUE(Firmware().Scanning());
  Host().Send("AT+LSCNX");
  // Advertisements may still arrive between the stop being written and its answer, so an unknown
  // number of them is accepted before the last line.
  const auto lines = Host().LinesUntil([](const std::string& l) { return l == "STOP_SCAN:1"; });
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "STOP_SCAN:1");
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i], kQxAdv);
  EXPECT_FALSE(Firmware().Scanning());
  // Nothing after the stop, and a stop when idle is a stop all the same.
  EXPECT_EQ(Host().Rest(), "");
  Exchange(Host(), {{"AT+LSCNX", {"STOP_SCAN:1"}}});
}

TEST_F(LairdFirmware, AdvertiserAddressesCarryTheirTypeAndDataAsHex) {
  struct Case {
    air::Address address;
    std::string prefix;
  };
  // The same twelve digits with different types, so the prefix alone tells the two lines apart.
  const std::vector<Case> cases = {{*air::Address::Parse("00A0B0C0D0E0", 1), "01"},
                                   {*air::Address::Parse("00A0B0C0D0E0", 0), "00"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    air::InstrumentConfig config = Qx(c.address);
    config.serviceValue = 0x01020304;
    auto instrument = air::TheAir().Add(config);
    std::string data;
    // Worked out from the instrument's own data, since the service value makes it longer than
    // kQxAdv. The high half of a byte comes first: 2D gives "2" and then "D".
    for (auto b : instrument->AdvData()) {
      static const char kDigits[] = "0123456789ABCDEF";
      data += kDigits[b >> 4];
      data += kDigits[b & 15];
    }
    Exchange(Host(), {{"AT+LSCN 0", {"START_SCAN:1"}},
                      {"", {"ADV:" + c.prefix + "00A0B0C0D0E0 -60 \"" + data + "\""}}});
    Host().Send("AT+LSCNX");
    // Takes in any advertisements sent before the stop, so the second case begins with nothing
    // left over.
    Host().LinesUntil([](const std::string& l) { return l == "STOP_SCAN:1"; });
    air::TheAir().Remove(c.address);
  }
}

TEST_F(LairdFirmware, TimedScanEndsOnItsOwnWithoutAWord) {
  air::TheAir().Add(Qx());
  Exchange(Host(), {{"AT+LSCN 1", {"START_SCAN:1"}}});
  // The scan's end sends no line, so it can be seen only by asking the firmware.
  ASSERT_TRUE(qxtest::Eventually([&] { return !Firmware().Scanning(); }));
  // Only advertisements came before the end.
  std::string rest = Host().Rest();
  // Takes the text apart line by line; a piece without a CR fails, as does any line other than the
  // expected advertisement.
  while (!rest.empty()) {
    const auto cr = rest.find('\r');
    ASSERT_NE(cr, std::string::npos) << Show(rest);
    EXPECT_EQ(rest.substr(0, cr), kQxAdv);
    rest.erase(0, cr + 1);
  }
  Exchange(Host(), {{"AT+LSCNX", {"STOP_SCAN:1"}}});
}

// ---------------------------------------------------------------- connections

TEST_F(LairdFirmware, ConnectionTranscriptReadsTheTableAndCarriesCommandsAndReplies) {
  auto qx = air::TheAir().Add(Qx());
  // The reply is set for the command without its CR, which is also how the instrument records it.
  qx->SetReply("id?", "12.345\r");
  // The connection parameters show a change of units: 120000 divided by 1250 is 96, and 2000000
  // comes back as 2000. In the write, 69643F0D is "id?" with a CR, and the reply 31322E3334350D is
  // "12.345" with a CR. The final 22 is the reason code for a link ended from the module's own
  // side.
  Exchange(Host(), {{"AT+LCON" + kQxText, {"CONNECT:1," + kQxText + ",0,0,0"}},
                    {"AT+GCTM 1", TableThen("END_DISCOVER_SERVICES:1")},
                    {"AT+GCWA 1, 17, 0100", {"ENABLE_CHAR_SUCCESS:1,0,17"}},
                    {"AT+GCWA 1, 12, 0200", {"ENABLE_CHAR_SUCCESS:1,0,12"}},
                    {"AT+CICP 1,120000,140000,2000000,0", {"CONN_PARAMS:1,96,0,2000"}},
                    {"AT+GCWC 1, 14, 69643F0D", {"OK", "RECEIVE_DATA:1,11,31322E3334350D"}},
                    {"AT+LDSC 1", {"OK", "DISCON:1,22"}}});
  ASSERT_EQ(qx->Commands().size(), 1u);
  EXPECT_EQ(qx->Commands()[0].text, "id?");
  EXPECT_EQ(qx->Cccd(Firmware().Config().address, 17), 0u);  // a plain link's subscriptions end with it
  EXPECT_TRUE(Firmware().Links().empty());
  EXPECT_EQ(Host().Rest(), "");
}

TEST_F(LairdFirmware, ResetTranscriptEndsTheLinkFromTheInstrumentAndEmptiesTheStore) {
  auto wendo = air::TheAir().Add(Wendo());
  // The write is answered with OK before the instrument ends the link itself, which gives reason
  // 19 and not 22. The instrument forgets its bond on that command, but the module's store is
  // emptied by AT+BNDX.
  Exchange(Host(), {{"AT+LCON" + kWendoText, {"CONNECT:1," + kWendoText + ",0,0,0"}},
                    {"AT+PAIR 1", {"ENCRYPT:1"}},
                    {"AT+GCWC 1, 14, 6274207273740D", {"OK", "DISCON:1,19"}},
                    {"AT+BNDX", {"OK"}},
                    {"ATS112=0", {"OK"}},
                    {"ATS207=1", {"OK"}},
                    {"ATS211=40", {"OK"}},
                    {"ATS212=30", {"OK"}},
                    {"AT+BNLP", {"BNLP:0,16,"}}});
  EXPECT_TRUE(wendo->Bonds().empty());
}

TEST_F(LairdFirmware, WatchdogTranscriptForAnUnreachableInstrument) {
  auto qx = air::TheAir().Add(Qx());
  qx->Vanish();
  // Sent without Exchange because no answer is expected while the instrument is out of reach.
  Host().Send("AT+LCON" + kQxText);
  // No reply; the library's abort names handle 0, twice.
  Exchange(Host(), {{"AT+LDSC 0", {"ERROR"}}, {"AT+LDSC 0", {"ERROR"}}});
  EXPECT_EQ(Host().Rest(), "");
}

TEST_F(LairdFirmware, TimedLineCarriesTheSameLines) {
  sim::ftdi::SetTimedMode(true);
  air::TheAir().Add(Qx());
  // The subscription on 17 is left out; the reply still comes on 11, as indications are on. No
  // reply was set, so the instrument gives its usual "12.345" to "?" (3F0D).
  Exchange(Host(), {{"ATI3", {"I3:1.2.3.4"}},
                    {"AT+LCON" + kQxText, {"CONNECT:1," + kQxText + ",0,0,0"}},
                    {"AT+GCTM 1", TableThen("END_DISCOVER_SERVICES:1")},
                    {"AT+GCWA 1, 12, 0200", {"ENABLE_CHAR_SUCCESS:1,0,12"}},
                    {"AT+GCWC 1, 14, 3F0D", {"OK", "RECEIVE_DATA:1,11,31322E3334350D"}}});
}

TEST_F(LairdFirmware, TheInstrumentsOwnTableShowsItsPropertiesInHex) {
  air::InstrumentConfig config = Qx();
  config.table = air::DefaultTable();
  air::TheAir().Add(config);
  std::vector<std::string> table = kTable;
  // The properties are a bit field: read, 02, and write, 08, add up to 0A where the transcript's
  // read-only name shows 02.
  table[1] = "TM:C>3 ,0A ,FE012A00 ,2";  // Read and Write
  table.push_back("END_DISCOVER_SERVICES:1");
  Exchange(Host(), {{"AT+LCON" + kQxText, {"CONNECT:1," + kQxText + ",0,0,0"}}, {"AT+GCTM 1", table}});
}

TEST_F(LairdFirmware, TableWalkCutShortByTheInstrumentEndsInError) {
  auto qx = air::TheAir().Add(Qx());
  // The request that looks for descriptors fails at handle 12. By then four lines have gone out,
  // up to the characteristic at 11, and ERROR takes the place of the rest. The second walk runs to
  // its end, so the failure applies once.
  qx->FailAtt(air::att::kFindInformation, air::att::kUnlikelyError, 12);
  Exchange(Host(), {{"AT+LCON" + kQxText, {"CONNECT:1," + kQxText + ",0,0,0"}},
                    {"AT+GCTM 1", {kTable[0], kTable[1], kTable[2], kTable[3], "ERROR"}},
                    {"AT+GCTM 1", TableThen("END_DISCOVER_SERVICES:1")}});
}

TEST_F(LairdFirmware, LinksTakeTheLowestFreeHandleFromOne) {
  air::TheAir().Add(Qx());
  air::TheAir().Add(Wendo());
  const auto other = *air::Address::Parse("0A0B0C0D0E0F", 1);
  air::TheAir().Add(Qx(other));
  // Handle 1 is freed while 2 stays in use, and the third instrument then gets 1 and not 3.
  // Connecting to an address that is already linked is an error and does not open a second link.
  Exchange(Host(), {{"AT+LCON" + kQxText, {"CONNECT:1," + kQxText + ",0,0,0"}},
                    {"AT+LCON" + kWendoText, {"CONNECT:2," + kWendoText + ",0,0,0"}},
                    {"AT+LCON" + kQxText, {"ERROR"}},  // linked already
                    {"AT+LDSC 1", {"OK", "DISCON:1,22"}},
                    {"AT+LDSC 1", {"ERROR"}},
                    {"AT+LDSC 3", {"ERROR"}},
                    {"AT+LDSC 0", {"ERROR"}},
                    {"AT+LCON010A0B0C0D0E0F", {"CONNECT:1,010A0B0C0D0E0F,0,0,0"}}});
  EXPECT_EQ(Firmware().Links(),
            (std::map<std::uint8_t, std::string>{{1, "010A0B0C0D0E0F"}, {2, kWendoText}}));
}

TEST_F(LairdFirmware, ConnectionToAnAbsentInstrumentComesUpWhenItAppears) {
  auto qx = air::TheAir().Add(Qx());
  qx->Vanish();
  Host().Send("AT+LCON" + kQxText);
  // The attempt stays open in silence; the marker's answer shows that the module goes on taking
  // lines meanwhile.
  EXPECT_EQ(Host().Rest(), "");
  // One attempt at a time.
  Exchange(Host(), {{"AT+LCON" + kWendoText, {"ERROR"}}});
  // The waiting attempt completes by itself, without a new AT+LCON.
  qx->Appear();
  Exchange(Host(), {{"", {"CONNECT:1," + kQxText + ",0,0,0"}}});
}

TEST_F(LairdFirmware, AttemptThatNeverComesUpIsGivenUp) {
  laird::ModuleConfig config;
  // The fixture's default module never gives up, so this test needs one that does.
  config.firmware.connectTimeoutMs = 2000;
  Start(config);
  auto qx = air::TheAir().Add(Qx());
  qx->Vanish();
  air::TheAir().Add(Wendo());
  Host().Send("AT+LCON" + kQxText);
  // Giving up sends no line to the host, so the log is where it can be seen.
  ASSERT_TRUE(qxtest::Eventually([&] { return Log().find("attempt given up") != std::string::npos; }));
  // Its handle is free for the next, and the given-up attempt says nothing
  // even once its instrument is back.
  Exchange(Host(), {{"AT+LCON" + kWendoText, {"CONNECT:1," + kWendoText + ",0,0,0"}}});
  qx->Appear();
  // Handle 2, because the other instrument still holds 1. A late line from the abandoned attempt
  // would appear here or in Rest().
  Exchange(Host(), {{"AT+LCON" + kQxText, {"CONNECT:2," + kQxText + ",0,0,0"}}});
  EXPECT_EQ(Host().Rest(), "");
}

TEST_F(LairdFirmware, LimitOfLinksRefusesTheNext) {
  // Starts from the untimed configuration, so that a slow machine cannot end the first attempt.
  laird::ModuleConfig config = Untimed();
  config.firmware.maxLinks = 1;
  Start(config);
  air::TheAir().Add(Qx());
  air::TheAir().Add(Wendo());
  // The second instrument is in range, so the refusal comes from the limit and not from its
  // absence.
  Exchange(Host(), {{"AT+LCON" + kQxText, {"CONNECT:1," + kQxText + ",0,0,0"}},
                    {"AT+LCON" + kWendoText, {"ERROR"}}});
}

// ---------------------------------------------------------------- values

TEST_F(LairdFirmware, RepliesComeAsValuesOfAtMostTwentyBytes) {
  auto qx = air::TheAir().Add(Qx());
  const std::string reply = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghi\r";  // 46 bytes
  qx->SetReply("long?", reply);
  Connected(kQxText, "1");
  // The 46 bytes come as values of 20, 20 and 6 bytes. Twenty is what a default ATT packet of 23
  // bytes leaves after its 3-byte header. The closing 0D stands in the last value alone, so a
  // reader must join values until it sees the CR.
  Exchange(Host(), {{"AT+GCWC 1, 14, 6C6F6E673F0D",
                     {"OK", "RECEIVE_DATA:1,11,4142434445464748494A4B4C4D4E4F5051525354",
                      "RECEIVE_DATA:1,11,55565758595A3031323334353637383961626364",
                      "RECEIVE_DATA:1,11,65666768690D"}}});
}

TEST_F(LairdFirmware, CommandCutIntoSeveralWritesIsJoinedByTheInstrument) {
  auto qx = air::TheAir().Add(Qx());
  Connected(kQxText, "1");
  // "?" split over two writes, then a value on the notify characteristic
  // alone once the indications are off.
  Exchange(Host(), {{"AT+GCWC 1, 14, 3F", {"OK"}},
                    {"AT+GCWC 1, 14, 0D", {"OK", "RECEIVE_DATA:1,11,31322E3334350D"}},
                    {"AT+GCWA 1, 12, 0000", {"ENABLE_CHAR_SUCCESS:1,0,12"}},
                    {"AT+GCWC 1, 14, 3F0D", {"OK", "RECEIVE_DATA:1,16,31322E3334350D"}}});
  // Four writes were made, two of them on the command value carrying halves of one command; the
  // halves count as one and the last "?" as the other. The write to handle 12 is no command.
  ASSERT_EQ(qx->Commands().size(), 2u);
}

// ---------------------------------------------------------------- disconnections

TEST_F(LairdFirmware, LostLinksAreReportedWithTheirReason) {
  struct Case {
    const char* name;
    // Gets both ends, so that a case can act through the module's line or on the instrument
    // directly.
    std::function<void(HostLine&, air::Instrument&)> cause;
    std::vector<std::string> lines;
  };
  // Reason 22 is a link ended by the module's own side, 19 one ended by the instrument, and 8 one
  // that was lost, whether dropped or out of range. An OK comes first only where the host wrote a
  // line.
  const std::vector<Case> cases = {
      {"host", [](HostLine& h, air::Instrument&) { h.Send("AT+LDSC 1"); }, {"OK", "DISCON:1,22"}},
      {"drop", [](HostLine&, air::Instrument& i) { i.Drop(); }, {"DISCON:1,8"}},
      {"range", [](HostLine&, air::Instrument& i) { i.Vanish(); }, {"DISCON:1,8"}},
      {"bt rst", [](HostLine& h, air::Instrument&) { h.Send("AT+GCWC 1, 14, 6274207273740D"); },
       {"OK", "DISCON:1,19"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto qx = air::TheAir().Add(Qx());
    Exchange(Host(), {{"AT+LCON" + kQxText, {"CONNECT:1," + kQxText + ",0,0,0"}}});
    c.cause(Host(), *qx);
    Exchange(Host(), {{"", c.lines}});
    EXPECT_TRUE(Firmware().Links().empty());
    // The next pass adds an instrument with the same address, so this one has to go first.
    air::TheAir().Remove(kQx);
  }
}

// ---------------------------------------------------------------- encryption and bonds

TEST_F(LairdFirmware, PairingEncryptsAndKeepsTheBond) {
  auto wendo = air::TheAir().Add(Wendo());
  // Pairing comes before the subscriptions, since this instrument refuses CCCD writes on a plain
  // link. The bond is then stored without a further command.
  Exchange(Host(), {{"AT+LCON" + kWendoText, {"CONNECT:1," + kWendoText + ",0,0,0"}},
                    {"AT+PAIR 1", {"ENCRYPT:1"}},
                    {"AT+GCTM 1", TableThen("END_DISCOVER_SERVICES:1")},
                    {"AT+GCWA 1, 17, 0100", {"ENABLE_CHAR_SUCCESS:1,0,17"}},
                    {"AT+GCWA 1, 12, 0200", {"ENABLE_CHAR_SUCCESS:1,0,12"}},
                    {"AT+GCWC 1, 14, 3F0D", {"OK", "RECEIVE_DATA:1,11,31322E3334350D"}},
                    {"AT+BNLP", {"BNLP:1,16," + kWendoText + ";"}}});
  // Each side keeps the other's address: the module as text with its type, the instrument as an
  // address.
  EXPECT_EQ(Firmware().Bonds(), std::vector<std::string>{kWendoText});
  EXPECT_EQ(wendo->Bonds(), std::vector<air::Address>{Firmware().Config().address});
}

TEST_F(LairdFirmware, ProtectedCccdOnAPlainLinkGivesStatusFiveUntilEncrypted) {
  struct Case {
    const char* name;
    bool bonded;
    std::string encrypt;
  };
  // Without a bond the module cannot encrypt; with one (both sides) it can.
  for (const Case& c : {Case{"no bond", false, "ENCRYPT:0"}, Case{"bonded", true, "ENCRYPT:1"}}) {
    SCOPED_TRACE(c.name);
    auto wendo = air::TheAir().Add(Wendo());
    if (c.bonded) {
      // The bond is placed on both sides directly, so the link starts plain and AT+PAIR is not
      // needed.
      ASSERT_TRUE(Firmware().AddBond(kWendo));
      wendo->AddBond(Firmware().Config().address);
    }
    // AT+BNDX at the end empties the module's store, so that nothing is carried over to another
    // case.
    Exchange(Host(), {{"AT+LCON" + kWendoText, {"CONNECT:1," + kWendoText + ",0,0,0"}},
                      {"AT+GCTM 1", TableThen("END_DISCOVER_SERVICES:1")},
                      {"AT+GCWA 1, 17, 0100", {"ENABLE_CHAR_SUCCESS:1,5,17"}},
                      {"AT+LENC1", {c.encrypt}},
                      {"AT+GCWA 1, 17, 0100", {c.bonded ? "ENABLE_CHAR_SUCCESS:1,0,17" : "ENABLE_CHAR_SUCCESS:1,5,17"}},
                      {"AT+LDSC 1", {"OK", "DISCON:1,22"}},
                      {"AT+BNDX", {"OK"}}});
    air::TheAir().Remove(kWendo);
  }
}

TEST_F(LairdFirmware, EncryptionFailsWhereTheInstrumentForgotOrRefuses) {
  auto wendo = air::TheAir().Add(Wendo());
  Exchange(Host(), {{"AT+LCON" + kWendoText, {"CONNECT:1," + kWendoText + ",0,0,0"}},
                    {"AT+PAIR 1", {"ENCRYPT:1"}},
                    {"AT+LDSC 1", {"OK", "DISCON:1,22"}}});
  // The module still has its bond and the instrument does not, so encrypting fails. Pairing anew
  // would repair that, which is why it is refused as well.
  wendo->ForgetBonds();
  wendo->RefusePairing(air::sm::kUnspecifiedReason);
  // A failed attempt on an existing link gives ENCRYPT:0, while a handle without a link gives
  // ERROR.
  Exchange(Host(), {{"AT+LCON" + kWendoText, {"CONNECT:1," + kWendoText + ",0,0,0"}},
                    {"AT+LENC1", {"ENCRYPT:0"}},
                    {"AT+PAIR 1", {"ENCRYPT:0"}},
                    {"AT+PAIR 2", {"ERROR"}}});
  // A plain instrument does not pair.
  air::TheAir().Add(Qx());
  Exchange(Host(), {{"AT+LCON" + kQxText, {"CONNECT:2," + kQxText + ",0,0,0"}}, {"AT+PAIR 2", {"ENCRYPT:0"}}});
}

TEST_F(LairdFirmware, BondStoreOutlastsResetReopenAndReplug) {
  struct Case {
    const char* name;
    std::function<void(LairdFirmware&)> action;
  };
  // Each action starts with the link already ended and must leave the line open, since the checks
  // after it use the same host. In the replug case the line is closed before the chip goes and is
  // opened again once it is back.
  const std::vector<Case> cases = {
      {"ATZ", [](LairdFirmware& t) { Exchange(t.Host(), {{"ATZ", {"OK"}}}); }},
      {"reopen",
       [](LairdFirmware& t) {
         t.Host().Close();
         t.Host().Open("FTLAIRD5");
       }},
      {"replug",
       [](LairdFirmware& t) {
         t.Host().Close();
         t.module_.chip->Unplug();
         t.module_.chip->Replug();
         t.Host().Open("FTLAIRD5");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wendo = air::TheAir().Add(Wendo());
    // Ends the link after pairing, so that what survives the action is the stored bond and not the
    // connection.
    Exchange(Host(), {{"AT+LCON" + kWendoText, {"CONNECT:1," + kWendoText + ",0,0,0"}},
                      {"AT+PAIR 1", {"ENCRYPT:1"}},
                      {"AT+LDSC 1", {"OK", "DISCON:1,22"}}});
    c.action(*this);
    // The bond is listed and still encrypts a new link.
    Exchange(Host(), {{"AT+BNLP", {"BNLP:1,16," + kWendoText + ";"}},
                      {"AT+LCON" + kWendoText, {"CONNECT:1," + kWendoText + ",0,0,0"}},
                      {"AT+LENC1", {"ENCRYPT:1"}},
                      {"AT+LDSC 1", {"OK", "DISCON:1,22"}},
                      {"AT+BNDD " + kWendoText, {"OK"}},
                      {"AT+BNDD " + kWendoText, {"ERROR"}},
                      {"AT+BNLP", {"BNLP:0,16,"}}});
    air::TheAir().Remove(kWendo);
  }
}

TEST_F(LairdFirmware, BondsAreErasedOneOrAllAndTheCentralForgetsThem) {
  ASSERT_TRUE(Firmware().AddBond(kQx));
  ASSERT_TRUE(Firmware().AddBond(kWendo));
  // The address must carry its type: with 01 in front the bond is erased, without it the line is
  // refused.
  Exchange(Host(), {{"AT+BNDD 01001122334455", {"OK"}},
                    {"AT+BNLP", {"BNLP:1,16," + kWendoText + ";"}},
                    {"AT+BNDD 001122334455", {"ERROR"}},
                    {"AT+BNDX", {"OK"}},
                    {"AT+BNLP", {"BNLP:0,16,"}}});
  // With the module's bond gone, a bonded instrument's link cannot be
  // encrypted.
  auto wendo = air::TheAir().Add(Wendo());
  // Only the instrument has the bond here; encryption needs it on both sides.
  wendo->AddBond(Firmware().Config().address);
  Exchange(Host(), {{"AT+LCON" + kWendoText, {"CONNECT:1," + kWendoText + ",0,0,0"}}, {"AT+LENC1", {"ENCRYPT:0"}}});
}

TEST_F(LairdFirmware, FullStoreRefusesAnotherBond) {
  for (int i = 0; i < 16; ++i) {
    air::Address address = kQx;
    // Gives the sixteen addresses the last bytes 80 to 8F, so that no two are equal and each takes
    // a place of its own.
    address.bytes[5] = static_cast<std::uint8_t>(0x80 + i);
    ASSERT_TRUE(Firmware().AddBond(address));
  }
  air::Address extra = kQx;
  // Differs from all those stored, so the refusal is due to the full store and not to a duplicate.
  extra.bytes[5] = 0x20;
  EXPECT_FALSE(Firmware().AddBond(extra));
  EXPECT_EQ(Firmware().Bonds().size(), 16u);
}

TEST_F(LairdFirmware, ResetStopsTheScanAndDropsLinksSilently) {
  auto qx = air::TheAir().Add(Qx());
  Exchange(Host(), {{"AT+LCON" + kQxText, {"CONNECT:1," + kQxText + ",0,0,0"}}, {"AT+LSCN 0", {"START_SCAN:1"}}});
  Host().Send("ATZ");
  // Advertisements may come before the OK, but no line for the stopped scan or the dropped link
  // does; either one would fail the comparison below.
  const auto lines = Host().LinesUntil([](const std::string& l) { return l == "OK"; });
  ASSERT_FALSE(lines.empty());
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i], kQxAdv);
  EXPECT_EQ(Host().Rest(), "");
  EXPECT_FALSE(Firmware().Scanning());
  EXPECT_TRUE(Firmware().Links().empty());
  // The instrument may notice the end of the link later than the module, so its side is polled.
  EXPECT_TRUE(qxtest::Eventually([&] { return qx->LinkCount() == 0; }));
  // Handle 1 is free again; S-registers stay.
  Exchange(Host(), {{"ATS100=7", {"OK"}}, {"ATZ", {"OK"}}, {"AT+LCON" + kQxText, {"CONNECT:1," + kQxText + ",0,0,0"}}});
  EXPECT_EQ(Firmware().Registers().at(100), "7");
}

TEST_F(LairdFirmware, UnplugDropsLinksAndTheReplugStartsClean) {
  auto qx = air::TheAir().Add(Qx());
  Exchange(Host(), {{"AT+LCON" + kQxText, {"CONNECT:1," + kQxText + ",0,0,0"}}});
  // The line is closed first, because the handle belongs to the chip that is about to go.
  Host().Close();
  module_.chip->Unplug();
  EXPECT_TRUE(qxtest::Eventually([&] { return qx->LinkCount() == 0; }));
  module_.chip->Replug();
  Host().Open("FTLAIRD5");
  EXPECT_TRUE(Firmware().Links().empty());
  // A leftover DISCON for the old link would be read in place of the first ERROR. Handle 1 is then
  // given out again.
  Exchange(Host(), {{"AT+LDSC 1", {"ERROR"}}, {"AT+LCON" + kQxText, {"CONNECT:1," + kQxText + ",0,0,0"}}});
}

// ---------------------------------------------------------------- knobs

TEST_F(LairdFirmware, KnobsReplaceDelayWithholdAndRefuseReplies) {
  struct Case {
    const char* name;
    std::function<void(laird::Firmware&)> knob;
    std::string write;
    std::string expect;  // the bytes before the next "AT" is answered
    // No case sets this, so a refused start must leave the module idle as well.
    bool scanningAfter = false;
  };
  // A refusal takes the command's own form: START_SCAN:0, ENCRYPT:0 or status 5 for a CCCD write,
  // and plain ERROR for the others. The pairing and CCCD cases need no link, as the knob replaces
  // the answer.
  const std::vector<Case> cases = {
      {"withheld", [](laird::Firmware& f) { f.WithholdReply("ATI4"); }, "ATI4", ""},
      {"short address", [](laird::Firmware& f) { f.ReplaceReply("ATI4", {"I4:01\r"}); }, "ATI4", "I4:01\r"},
      {"no capacity", [](laird::Firmware& f) { f.ReplaceReply("ATI2012", {"I2012:0\r"}); }, "ATI2012",
       "I2012:0\r"},
      {"bad bond list", [](laird::Firmware& f) { f.ReplaceReply("AT+BNLP", {"BNLP:none\r"}); }, "AT+BNLP",
       "BNLP:none\r"},
      {"extra OK", [](laird::Firmware& f) { f.ReplaceReply("ATI3", {"I3:1.2.3.4\r", "OK\r"}); }, "ATI3",
       "I3:1.2.3.4\rOK\r"},
      {"start refused", [](laird::Firmware& f) { f.Refuse("AT+LSCN"); }, "AT+LSCN 0", "START_SCAN:0\r"},
      {"pairing refused", [](laird::Firmware& f) { f.Refuse("AT+PAIR"); }, "AT+PAIR 1", "ENCRYPT:0\r"},
      {"CCCD refused", [](laird::Firmware& f) { f.Refuse("AT+GCWA"); }, "AT+GCWA 1, 17, 0100",
       "ENABLE_CHAR_SUCCESS:1,5,17\r"},
      {"other refused", [](laird::Firmware& f) { f.Refuse("ATS100"); }, "ATS100=0", "ERROR\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.knob(Firmware());
    Host().Send(c.write);
    EXPECT_EQ(Show(Host().Rest()), Show(c.expect));
    EXPECT_EQ(Firmware().Scanning(), c.scanningAfter);
    // Once only.
    Host().Send(c.write);
    // The knob is used up, so the usual answer must differ: ATI4 gives the full address again, and
    // AT+PAIR 1 gives ERROR because no link is up.
    EXPECT_NE(Show(Host().Rest()), Show(c.expect));
    // In the refused-start case the second line does start a scan, so it is stopped before the
    // next case.
    Exchange(Host(), {{"AT+LSCNX", {"STOP_SCAN:1"}}});
  }
}

TEST_F(LairdFirmware, RefusedStopLeavesTheScanRunning) {
  Exchange(Host(), {{"AT+LSCN 0", {"START_SCAN:1"}}});
  Firmware().Refuse("AT+LSCNX");
  // The refusal is a 0 in the usual answer; the next stop works, as the knob applied once.
  Exchange(Host(), {{"AT+LSCNX", {"STOP_SCAN:0"}}});
  EXPECT_TRUE(Firmware().Scanning());
  Exchange(Host(), {{"AT+LSCNX", {"STOP_SCAN:1"}}});
  EXPECT_FALSE(Firmware().Scanning());
}

TEST_F(LairdFirmware, LateRepliesComeAfterWhatOthersSentMeanwhile) {
  // Long enough on the bench's clock that the next line is surely answered
  // first, even on a loaded machine.
  Firmware().DelayReply("AT+LSCNX", 20000);
  Host().Send("AT+LSCNX");
  // The query written after the stop is answered before it, so a delayed reply does not hold up
  // later lines.
  Exchange(Host(), {{"ATI3", {"I3:1.2.3.4"}}});
  // Twelve bytes are the whole line, CR included.
  EXPECT_EQ(Show(Host().Read(12, 10s)), Show("STOP_SCAN:1\r"));
  // A knob for ever until cleared.
  Firmware().WithholdReply("ATI3", -1);
  // Sent twice to show that a count of -1 is not used up by the first line; the count of 0 further
  // down clears it.
  Host().Send("ATI3");
  Host().Send("ATI3");
  EXPECT_EQ(Host().Rest(), "");
  Firmware().WithholdReply("ATI3", 0);
  Exchange(Host(), {{"ATI3", {"I3:1.2.3.4"}}});
}

TEST_F(LairdFirmware, ConnectReplyReplacedOrLateStillBringsTheLinkUp) {
  air::TheAir().Add(Qx());
  Firmware().ReplaceReply("AT+LCON", {"CONNECT:1,0199,0,0\r"});
  // The malformed text reaches the host, yet the firmware's list shows the real address under
  // handle 1: the knob changes the words and not the link.
  Exchange(Host(), {{"AT+LCON" + kQxText, {"CONNECT:1,0199,0,0"}}});
  EXPECT_EQ(Firmware().Links(), (std::map<std::uint8_t, std::string>{{1, kQxText}}));
  Exchange(Host(), {{"AT+LDSC 1", {"OK", "DISCON:1,22"}}});
  Firmware().ReplaceReply("AT+LCON", {"CONNECT:1,01FFEEDDCCBBAA,0,0,0\r"});
  Exchange(Host(), {{"AT+LCON" + kQxText, {"CONNECT:1,01FFEEDDCCBBAA,0,0,0"}}});
  Exchange(Host(), {{"AT+LDSC 1", {"OK", "DISCON:1,22"}}});
  Firmware().DelayReply("AT+LCON", 30000);
  Host().Send("AT+LCON" + kQxText);
  // The link is up before its reply is sent, so the firmware is asked directly and Rest() then
  // proves that the line has not come yet.
  ASSERT_TRUE(qxtest::Eventually([&] { return !Firmware().Links().empty(); }));
  EXPECT_EQ(Host().Rest(), "");
  const std::string connect = "CONNECT:1," + kQxText + ",0,0,0\r";
  EXPECT_EQ(Show(Host().Read(connect.size(), 15s)), Show(connect));
}

TEST_F(LairdFirmware, ShapingSplitsMergesAndEndsLinesAsSet) {
  std::mutex mutex;
  std::vector<std::string> arrivals;
  // Hands over the arrivals and empties the list, so each comparison sees those since the last
  // one. The lock allows the hook to run on another thread.
  auto taken = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    auto copy = arrivals;
    arrivals.clear();
    return copy;
  };
  module_.chip->SetArrivalHook([&](std::string_view bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    arrivals.emplace_back(bytes);
  });
  Firmware().SetChunking({3, 4}, 20);
  Exchange(Host(), {{"ATI3", {"I3:1.2.3.4"}}});
  // The answer has 11 bytes with its CR and is cut into 3, 4 and the remaining 4.
  EXPECT_EQ(taken(), (std::vector<std::string>{"I3:", "1.2.", "3.4\r"}));
  Firmware().SetChunking({});
  Firmware().SetMerge(2);
  // Both queries are written before anything is read, because two answers are joined into one
  // arrival of 16 bytes.
  Host().Send("ATI2009");
  Host().Send("ATI2012");
  EXPECT_EQ(Show(Host().Read(16)), Show("I2009:0\rI2012:9\r"));
  EXPECT_EQ(taken(), (std::vector<std::string>{"I2009:0\rI2012:9\r"}));
  Firmware().SetMerge(1);
  // The hook refers to variables of this test, so it is taken off before they go out of scope.
  module_.chip->SetArrivalHook({});
  Firmware().SetLineEnding("\r\n");
  Host().Send("ATI2009");
  // Nine bytes, so that the LF is read too and does not start the next line.
  EXPECT_EQ(Show(Host().Read(9)), Show("I2009:0\r\n"));
  Firmware().SetLineEnding("\r");
  // PushLine adds the line ending that is set; Push sends its bytes as they are and so brings its
  // own CR.
  Firmware().PushLine("DELETE_KEY:1");
  Firmware().Push("PERSISTANT:x\r");
  Exchange(Host(), {{"", {"DELETE_KEY:1", "PERSISTANT:x"}}});
  EXPECT_EQ(Host().Rest(), "");
}

// ---------------------------------------------------------------- malformed input

TEST_F(LairdFirmware, LinesItCannotCarryOutGetError) {
  air::TheAir().Add(Qx());
  // With link 1 up, a line naming handle 1 fails because of its arguments, and one naming handle 2
  // because there is no such link.
  Exchange(Host(), {{"AT+LCON" + kQxText, {"CONNECT:1," + kQxText + ",0,0,0"}}});
  // Among them are a CCCD value of one byte where two are needed, a half byte (3F0), digits that
  // are not hex (ZZ), a value of 21 bytes where 20 is the limit, and address types or lengths that
  // do not fit.
  for (const char* line : {"FOO", "ATI5", "AT+LCON0200112233445566", "AT+LCON01001122", "AT+LSCN", "AT+LSCN x",
                           "AT+GCWA 1, 17", "AT+GCWA 1, 17, 01", "AT+GCWA 2, 17, 0100", "AT+GCWC 1, 14, 3F0",
                           "AT+GCWC 1, 14, ZZ", "AT+GCWC 1, 14, 00112233445566778899AABBCCDDEEFF0011223344",
                           "AT+GCTM 2", "AT+CICP 1,120000", "AT+CICP 2,120000,140000,2000000,0", "AT+LENC",
                           "AT+BNDD 0100112233"}) {
    SCOPED_TRACE(line);
    Exchange(Host(), {{line, {"ERROR"}}});
  }
  // LF is no part of a line; empty lines are not answered; an endless line
  // is dropped whole.
  Host().Write("\nATI2009\n\r\r");
  // The overlong line gets no answer, not even ERROR; it leaves a note in the log.
  Host().Write(std::string(2000, 'A') + "\r");
  Exchange(Host(), {{"", {"I2009:0"}}});
  EXPECT_EQ(Host().Rest(), "");
  EXPECT_NE(Log().find("dropped a line"), std::string::npos) << Log();
}

TEST_F(LairdFirmware, RandomLinesAreAnsweredOrRefusedAndTheModuleGoesOn) {
  air::TheAir().Add(Qx());
  // This instrument does not pair, so even a well-formed AT+PAIR among the random lines cannot add
  // a bond.
  Connected(kQxText, "1");
  // Commands it knows with arguments cut, changed or made up, and bytes of
  // any value; the link and the store are to stay as they are.
  const std::vector<std::string> heads = {"AT+GCWA ", "AT+GCWC ", "AT+CICP ", "AT+LSCN ", "AT+GCTM ",
                                          "AT+PAIR ", "AT+LENC", "AT+BNDD ", "ATS", "ATI", "AT+LCON", ""};
  // Holds no CR, so a random text stays one line, and includes control bytes and FF.
  const std::string alphabet = "0123456789ABCDEFabcdef ,-+=?:\"\t\x01\x7F\xFF";
  // The fixed seed gives the same 300 lines in each run, so a failure can be repeated.
  std::mt19937 random(7);
  for (int i = 0; i < 300; ++i) {
    std::string line = heads[random() % heads.size()];
    // From 0 to 23 characters, so a head is sometimes sent without arguments; the empty head gives
    // lines of random characters alone.
    const std::size_t n = random() % 24;
    for (std::size_t k = 0; k < n; ++k) line += alphabet[random() % alphabet.size()];
    if (line.find("AT+LDSC") != std::string::npos) continue;
    Host().Send(line);
  }
  ASSERT_TRUE(Firmware().WaitCommands(Firmware().Commands().size()));
  // Takes in the answers to the random lines, whatever they are, so that the exchange below starts
  // with an empty buffer.
  Host().Rest();
  EXPECT_EQ(Firmware().Links(), (std::map<std::uint8_t, std::string>{{1, kQxText}}));
  // The stop comes first because a random AT+LSCN may have started a scan. The last write then
  // shows that the link still carries a command and its reply.
  Exchange(Host(), {{"AT+LSCNX", {"STOP_SCAN:1"}},
                    {"AT+BNLP", {"BNLP:0,16,"}},
                    {"AT+GCWC 1, 14, 0D", {"OK"}},  // what the instrument may have half of
                    {"AT+GCWC 1, 14, 3F0D", {"OK", "RECEIVE_DATA:1,11,31322E3334350D"}}});
}

}  // namespace
