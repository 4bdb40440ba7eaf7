// The AT-command Bluetooth LE module on the bench: the firmware of a Laird BT5
// module at the far end of its FTDI chip, and the one call that plugs such a
// module (the chip described "Laird BT5" with the firmware behind it).
//
// The firmware takes the lines the library writes (text ended by CR; LF is
// ignored), carries each out on the bench's air through a central of its own
// (whose address is the module's), and answers with lines ended by CR only:
// "OK" and "ERROR", the information answers ("I3:1.2.3.4"), the scan replies
// and the "ADV:" lines of advertisers heard while it scans, "CONNECT:" once a
// link is up, the GATT table as "TM:" lines, the results of CCCD writes and
// of encryption, the instruments' values as "RECEIVE_DATA:" lines and lost
// links as "DISCON:".
//
// The module's rules, where the dialect leaves them to the device:
// - Addresses are 14 characters: the address type as two digits ("00"
//   public, "01" random) and the twelve upper-case hex digits of the
//   address, most significant first. The bench's instruments are random, so
//   they show as "01...".
// - Connection handles are 1 to maxLinks; "AT+LCON" takes the lowest free one
//   for its attempt, which comes up at the instrument's next connectable
//   advertising event ("CONNECT:h,addr,0,0,0" then), or is given up without
//   a word after connectTimeoutMs; one attempt at a time ("ERROR" otherwise,
//   or when no handle is free or the address is linked already). A handle is free again once its
//   "DISCON" has been sent.
// - "DISCON:h,reason" carries the HCI reason in decimal: 22 after the
//   library's "AT+LDSC h" (answered "OK" first), 8 when the link is lost,
//   19 when the instrument ended it (its "bt rst").
// - UUIDs are 8 hex digits: "FE01" + the 16 bits of a UUID on the Bluetooth
//   base, "FC03" + the 16 bits of one on the instruments' base
//   (C1B2xxxx-CAAF-6D0E-4C33-7DAE30052840); any other UUID as its 32 digits.
//   The table lines are "TM:S>start ,(end) ,UUID", "TM:C>value ,PP ,UUID
//   ,declaration" (PP: the properties as two hex digits) and
//   "TM:D>handle ,UUID", in handle order, then "END_DISCOVER_SERVICES:h".
//   A walk that an ATT error cuts short ends with "ERROR" after the lines
//   found.
// - A CCCD write ("AT+GCWA h, d, 0100") answers "ENABLE_CHAR_SUCCESS:h,s,d":
//   s is 0 when written, 5 when the attribute needs an encrypted link (with
//   or without a bond), the ATT error otherwise.
// - "AT+PAIR h" pairs with bonding and keeps the bond (a full store keeps
//   none: the link is encrypted all the same); "AT+LENC h" encrypts
//   with a bond the store holds ("ENCRYPT:0" at once without one). The bond
//   store is the module's flash: it outlasts "ATZ", the chip's closing and
//   unplugging; "AT+BNLP" lists it ("BNLP:count,capacity,addr;addr;").
// - "ATZ" restarts the radio: the scan stops, the attempt ends, links drop
//   without a "DISCON" (the instruments see them time out) and replies still
//   held back by a knob are lost; bonds and S-registers stay.
// - "AT+LSCN s" scans (passively) until "AT+LSCNX", or for s seconds when s is
//   not 0, then stops without a word; "AT+LSCNX" answers "STOP_SCAN:1"
//   whether a scan ran or not.
// - A line it does not know gets "ERROR".
//
// Everything the firmware does runs on its peer thread: lines one at a time
// in arrival order, the air's reports posted to it. Everything here is
// thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/air/air.h"
#include "sim/ftdi/ftdi_bench.h"
#include "sim/peer.h"

namespace sim::laird {

// ---------------------------------------------------------------- texts

// The 14-character form of an address ("01" + twelve hex digits for a random
// one).
std::string AddressText(const air::Address& address);
// The address of a 14-character form (either letter case); nullopt otherwise.
std::optional<air::Address> ParseAddress(std::string_view text);
// A UUID in the module's 8-digit notation ("FE012902", "FC035000").
std::string UuidText(const air::Uuid& uuid);
// The name a knob names a command by: "AT+" and the letters after it
// ("AT+LCON", "AT+LSCNX", "AT+LENC"), an S-register's "ATSn", "ATIn", or the
// whole line ("ATZ", "AT&W").
std::string CommandName(std::string_view line);

// ---------------------------------------------------------------- firmware

struct FirmwareConfig {
  // The module's address, and its central's on the air; "ATI4" names it.
  air::Address address{{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}, 1};
  // The value of "ATI3".
  std::string version = "1.2.3.4";
  // The value of "ATI2012": the module's connection capacity, in hex.
  std::string capacity = "9";
  // The value of "ATI2009".
  std::string info2009 = "0";
  // Simultaneous links (handles 1 to maxLinks).
  std::uint8_t maxLinks = 8;
  // Bonds the store holds.
  std::size_t maxBonds = 16;
  // Bench milliseconds after which a connection attempt that has not come up
  // is given up, without a word; 0: for as long as it takes.
  std::uint32_t connectTimeoutMs = 20000;
};

// One line the firmware took (without its CR).
struct CommandRecord {
  std::string line;
  std::uint32_t tick = 0;  // when it arrived
};

struct OutputStats {
  std::uint64_t lines = 0;   // the firmware's own lines (pushed lines included)
  std::uint64_t blocks = 0;  // arrivals handed to the chip (raw pushes included)
  std::uint64_t bytes = 0;
};

class Firmware : public Peer {
 public:
  explicit Firmware(FirmwareConfig config = {});
  ~Firmware() override;

  const FirmwareConfig& Config() const;

  // ---- what it saw and has
  std::vector<CommandRecord> Commands() const;
  // Waits (real time) until `count` lines have been taken and carried out
  // (a reply held back by a knob does not hold this up).
  bool WaitCommands(std::size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  OutputStats Stats() const;
  // Power-ups, links, pairing, bonds, knobs that acted, dropped input.
  std::vector<std::string> Log() const;
  bool Scanning() const;
  // Links up, by handle, with their 14-character addresses.
  std::map<std::uint8_t, std::string> Links() const;
  // The S-registers the library set ("ATSn=v"), by number.
  std::map<unsigned, std::string> Registers() const;

  // ---- the bond store
  // The 14-character addresses, in the order they were bonded.
  std::vector<std::string> Bonds() const;
  // A bond as pairing leaves it on the module's side (the store and the
  // central); false when the store is full.
  bool AddBond(const air::Address& instrument);

  // ---- knobs on the commands of one name (CommandName); `times` counts the
  // lines they apply to (negative: every one until cleared; 0 clears the
  // knob)
  // The command is carried out but its reply is not sent.
  void WithholdReply(const std::string& command, int times = 1);
  // The command is carried out at once, its reply leaves `ms` bench
  // milliseconds after it was ready; what other commands send meanwhile goes
  // first.
  void DelayReply(const std::string& command, std::uint32_t ms, int times = 1);
  // The command is carried out and these bytes go in place of its reply, as
  // they are, each chunk an arrival of its own (for "AT+LCON": in place of
  // the "CONNECT" line, once the link is up).
  void ReplaceReply(const std::string& command, std::vector<std::string> chunks, int times = 1);
  // The command is not carried out and is refused: "START_SCAN:0" (the scan
  // does not start), "STOP_SCAN:0" (a scan goes on), "ENCRYPT:0" ("AT+PAIR",
  // "AT+LENC"), "ENABLE_CHAR_SUCCESS:h,5,d" (nothing written), "ERROR" for
  // the others.
  void Refuse(const std::string& command, int times = 1);
  void ClearKnobs();

  // ---- shaping of everything it sends (not of replacements or raw pushes)
  // What ends its lines ("\r"; "\r\n" or "\n" for a module that the library
  // must not understand).
  void SetLineEnding(std::string ending);
  // Each block is split: the first sizes[0] bytes, then sizes[1], ..., the
  // rest in a last chunk; chunks go gapMs apart, in order with what follows.
  // Empty: whole blocks.
  void SetChunking(std::vector<std::size_t> sizes, std::uint32_t gapMs = 0);
  // Lines wait until `count` of them are ready and go as one block; back to
  // 1, what waits goes at once.
  void SetMerge(std::size_t count);

  // ---- output of its own accord, in order with the rest
  // Bytes as they are, no shaping.
  void Push(std::string bytes);
  // A line, shaped as the firmware's own ("DELETE_KEY:1", "DISCON:3,8").
  void PushLine(std::string line);

  struct State;

 protected:
  void OnReceive(std::string_view bytes) override;
  void OnStart() override;
  void OnStop() override;

 private:
  std::unique_ptr<State> s_;
};

// ---------------------------------------------------------------- the module

struct ModuleConfig {
  std::string serial = "FTLAIRD5";
  std::optional<std::int32_t> comNumber;
  FirmwareConfig firmware;
};

struct Module {
  std::shared_ptr<ftdi::Chip> chip;
  std::shared_ptr<Firmware> firmware;
};

// Plugs a module: an FTDI chip described "Laird BT5" with the firmware on its
// far end from the first byte.
Module Plug(ModuleConfig config = {});

}  // namespace sim::laird
