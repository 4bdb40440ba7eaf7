// The AT module's firmware: lines framed at CR, the knobs on their replies,
// the shaping of what it sends, power-up and the module's reset, the bond
// store, and every command carried out through its central on the air.
#include "sim/laird/laird_firmware.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>

#include "sim/bench.h"
#include "sim/firmware_output.h"
#include "sim/link_slots.h"

namespace sim::laird {

namespace {

// A line that long has lost its CR: it is dropped rather than kept growing.
constexpr std::size_t kMaxLine = 1024;

std::string Hex(const air::Bytes& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  return text;
}

// Keeps the low byte, so the text is exactly two digits: 0x1FF gives "FF".
std::string Hex2(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X", value & 0xFF);
  return text;
}

std::string Hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", value & 0xFFFF);
  return text;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Bytes of an even number of hex digits; nullopt otherwise.
std::optional<air::Bytes> ParseHex(std::string_view text) {
  // Empty text passes and gives an empty value, not nullopt, so the write commands check the
  // length themselves. "0100" gives the bytes 01 and 00.
  if (text.size() % 2 != 0) return std::nullopt;
  air::Bytes bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = HexDigit(text[i]);
    const int lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return bytes;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A decimal number of at most nine digits; nullopt otherwise.
std::optional<std::uint32_t> ParseNumber(std::string_view text) {
  text = Trim(text);
  // Nine digits reach 999999999 at most, which fits 32 bits, so the loop needs no overflow check.
  // Signs are refused, leading zeros accepted.
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

// The arguments of a line, cut at commas and trimmed.
std::vector<std::string_view> Arguments(std::string_view text) {
  // The pieces are views into the caller's line, which must outlive them. There is at least one:
  // empty text gives a single empty argument, and "1,,2" gives three, so callers can check the
  // count alone for shape.
  std::vector<std::string_view> args;
  while (true) {
    const std::size_t comma = text.find(',');
    args.push_back(Trim(text.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return args;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  // The cut is clamped to the text's length, so a text shorter than the prefix compares unequal
  // instead of reading past its end.
  return text.substr(0, prefix.size()) == prefix;
}

// The instruments' base with the 16 bits that vary set to zero.
bool OnInstrumentBase(const air::Uuid& uuid) {
  auto bytes = uuid.Long();
  // Bytes 2 and 3 carry the part that varies; UuidText prints the same two bytes after "FC03".
  bytes[2] = bytes[3] = 0;
  return bytes == air::InstrumentUuid(0).Long();
}

}  // namespace

// ---------------------------------------------------------------- texts

std::string AddressText(const air::Address& address) {
  // The type as two digits before the address itself. ParseAddress reads the same form back and
  // takes 14 characters in all.
  return Hex2(address.type) + address.Text();
}

std::optional<air::Address> ParseAddress(std::string_view text) {
  if (text.size() != 14) return std::nullopt;
  std::uint8_t type;
  // Types other than 00 and 01 are refused here, before the remaining twelve characters are looked
  // at.
  if (text.substr(0, 2) == "00") {
    type = 0;
  } else if (text.substr(0, 2) == "01") {
    type = 1;
  } else {
    return std::nullopt;
  }
  return air::Address::Parse(text.substr(2), type);
}

std::string UuidText(const air::Uuid& uuid) {
  // The short UUID 0x180F becomes "FE01180F". One on the instruments' base with 12 and 34 in bytes
  // 2 and 3 becomes "FC031234". Others are written in full.
  if (uuid.IsShort()) return "FE01" + Hex4(uuid.Short());
  const auto& bytes = uuid.Long();
  if (OnInstrumentBase(uuid)) return "FC03" + Hex4(static_cast<unsigned>(bytes[2] << 8 | bytes[3]));
  return uuid.Text();
}

// The result is the key that knobs are matched against and that Command dispatches on. It must
// stay a prefix of the line, because Command and Refusal cut the arguments off by its length.
// "AT+LSCN 5" gives "AT+LSCN", while "AT+LSCNX" is a name of its own.
std::string CommandName(std::string_view line) {
  if (StartsWith(line, "AT+")) {
    std::size_t end = 3;
    while (end < line.size() && std::isalpha(static_cast<unsigned char>(line[end]))) ++end;
    return std::string(line.substr(0, end));
  }
  // "ATS12=1" and "ATS12?" both give "ATS12"; without either sign the whole line is the name.
  if (StartsWith(line, "ATS")) return std::string(line.substr(0, line.find_first_of("=?")));
  if (StartsWith(line, "ATI")) {
    std::size_t end = 3;
    while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
    return std::string(line.substr(0, end));
  }
  return std::string(line);
}

// ---------------------------------------------------------------- state

namespace {

// What the knobs made of one command's reply.
struct Answer {
  bool withhold = false;
  std::uint32_t delayMs = 0;
  // Unset leaves the real reply alone; an empty list replaces it with nothing at all.
  std::optional<std::vector<std::string>> replacement;
};

struct Knob {
  enum class Kind { Withhold, Delay, Replace, Refuse };
  Kind kind;
  std::string command;
  std::uint32_t ms = 0;
  std::vector<std::string> chunks;
  // Uses left. It counts down to removal at 0; a negative number is never counted down, so the
  // knob stays until it is cleared.
  int remaining = 1;
};

// One handle: a link, or the attempt that holds it.
struct Slot {
  std::shared_ptr<air::Link> link;  // null while the attempt runs
  // Kept apart from the link so that bonds can be looked up and stored by address.
  air::Address peer;
  std::string text;       // the address as the library wrote it
  Answer connectAnswer;   // what the knobs made of its "CONNECT"
  // These two flags admit one table walk and one pairing or encryption at a time on a link; a
  // second request meanwhile is answered with ERROR.
  bool discovering = false;
  bool securing = false;
};

// One "AT+GCTM": the table walked service by service.
struct Walk {
  // The walk remembers handle and link together: the number alone could belong to a newer link by
  // the time an answer arrives.
  std::uint8_t handle = 0;
  std::shared_ptr<air::Link> link;
  Answer answer;
  std::vector<air::Group> groups;
  // Index of the next service to read; the walk is over when it equals the number of groups.
  std::size_t next = 0;
  // Gathered over the whole walk and sent as one reply at its end, so the knobs act on the table
  // as a whole.
  std::vector<std::string> lines;
};

struct Declaration {
  std::uint16_t handle = 0;  // of the declaration
  std::uint8_t properties = 0;
  // The handle of the value attribute, not the value's content.
  std::uint16_t value = 0;
  air::Uuid uuid;
};

}  // namespace

// Split by thread: the fields under the mutex are shared with the tests, the rest belong to the
// peer thread and are used without a lock. New fields that a test accessor reads belong in the
// first half.
struct Firmware::State {
  State(Firmware& firmware, FirmwareConfig c) : fw(firmware), config(std::move(c)) {}

  Firmware& fw;
  const FirmwareConfig config;

  // ---- shared with the test side: under mutex
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  std::vector<CommandRecord> commands;
  // Raised after a command was carried out, whereas the record in commands is added before. It is
  // not reset at power-up.
  std::size_t handled = 0;
  OutputStats stats;  // its blocks and bytes are the output's
  std::vector<std::string> log;
  std::vector<air::Address> bonds;
  std::map<unsigned, std::string> registers;
  std::vector<Knob> knobs;
  std::string ending = "\r";
  // Lines merged into one block before it is shaped.
  std::size_t merge = 1;
  std::string mergeBuffer;
  std::size_t mergePending = 0;
  std::shared_ptr<air::Central> central;
  // A copy of the links that are up, made by Publish, because the tests may not touch the slots
  // themselves.
  std::map<std::uint8_t, std::string> linksView;
  // Atomic because Scanning() reads it without the mutex.
  std::atomic<bool> scanning{false};

  // ---- the peer thread's own
  std::uint64_t epoch = 0;
  // Made anew at each power-up for the current epoch, and null while the module is off.
  std::function<void(std::function<void()>)> post;
  std::string rx;
  bool overlong = false;
  LinkSlots<Slot, 1> slots;
  // Handle of the one connection attempt under way; Connect refuses a second until this is empty.
  std::optional<std::uint8_t> attempt;
  // Raised per attempt, so that a time-out left over from an earlier attempt recognises that it is
  // stale.
  std::uint64_t attemptGeneration = 0;
  int cancelled = 0;  // attempts given up whose completion is still to come
  // Raised by each start and each stop, so the timer of an ended scan cannot stop a later one.
  std::uint64_t scanGeneration = 0;

  // Shares the state's mutex. Its methods ending in Locked are called with the mutex held, Shape
  // and Output with it released.
  ShapedOutput output{fw, mutex};

  // ---- lines in
  void Receive(std::string_view bytes);
  void Execute(const std::string& line);
  std::optional<Knob> UseKnob(Knob::Kind kind, const std::string& name);
  // A knob added; `remaining` 0 removes those of its kind for the command.
  void SetKnob(Knob knob);
  void Handled();

  // ---- lines out
  void Reply(const Answer& answer, std::vector<std::string> lines);
  void EmitLines(const std::vector<std::string>& lines);
  void EmitLine(const std::string& line);
  void Later(std::uint32_t ms, std::function<void()> action) {
    // The epoch goes along with the action: PowerUp and PowerDown raise it, which marks timers set
    // before them as outdated.
    sim::Later(fw, epoch, ms, std::move(action));
  }
  // Works with the state's mutex, so call it with the mutex released, as StoreBond does after its
  // locked block.
  void Note(std::string line) { sim::Note(mutex, log, std::move(line)); }

  // ---- power
  void PowerUp();
  void PowerDown();
  std::shared_ptr<air::Central> Central() const;
  void SyncBondsLocked();
  void Publish();

  // ---- commands
  void Command(const std::string& line, const std::string& name, const Answer& answer);
  std::string Refusal(const std::string& line, const std::string& name);
  void Scan(std::uint32_t seconds, const Answer& answer);
  void StopScan();
  void Connect(std::string_view text, const Answer& answer);
  void Disconnect(std::optional<std::uint32_t> handle, const Answer& answer);
  void Secure(std::optional<std::uint32_t> handle, bool pair, const Answer& answer);
  void Discover(std::optional<std::uint32_t> handle, const Answer& answer);
  void WalkService(const std::shared_ptr<Walk>& walk);
  void WalkDescriptors(const std::shared_ptr<Walk>& walk, std::vector<Declaration> chars,
                       std::size_t index, std::uint16_t end);
  void WalkFailed(const std::shared_ptr<Walk>& walk);
  void WriteCccd(std::string_view args, const Answer& answer);
  void WriteValue(std::string_view args, const Answer& answer);
  void ConnParams(std::string_view args, const Answer& answer);
  std::string BondList() const;
  bool StoreBond(const air::Address& instrument);
  bool EraseBond(const air::Address& instrument);
  void EraseBonds();

  // ---- the air's reports
  air::CentralListener Listener();
  void OnReport(const air::ScanReport& report);
  void OnConnected(const air::ConnectResult& result);
  void OnValue(const std::shared_ptr<air::Link>& link, std::uint16_t handle, const air::Bytes& value);
  void OnDisconnected(const std::shared_ptr<air::Link>& link, std::uint8_t reason);
};

// ---------------------------------------------------------------- the test side

Firmware::Firmware(FirmwareConfig config) : s_(std::make_unique<State>(*this, std::move(config))) {}

// The central is taken out under the mutex but closed after it is released, so that nothing the
// closing sets off can block on a lock held here.
Firmware::~Firmware() {
  std::shared_ptr<air::Central> central;
  {
    std::lock_guard<std::mutex> lock(s_->mutex);
    central = std::move(s_->central);
  }
  if (central) central->Close();
}

const FirmwareConfig& Firmware::Config() const { return s_->config; }

std::vector<CommandRecord> Firmware::Commands() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->commands;
}

// The count runs from the firmware's construction, not from this call: to wait for the third
// command, pass 3. A delayed reply, or one that waits for the air, may still be to come when this
// returns true.
bool Firmware::WaitCommands(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(s_->mutex);
  return s_->cv.wait_for(lock, timeout, [&] { return s_->handled >= count; });
}

OutputStats Firmware::Stats() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  OutputStats stats = s_->stats;
  // The output keeps these two figures itself; reading them under the same lock makes them fit the
  // copied line count.
  stats.blocks = s_->output.BlocksLocked();
  stats.bytes = s_->output.BytesLocked();
  return stats;
}

std::vector<std::string> Firmware::Log() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->log;
}

bool Firmware::Scanning() const { return s_->scanning.load(); }

std::map<std::uint8_t, std::string> Firmware::Links() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->linksView;
}

std::map<unsigned, std::string> Firmware::Registers() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->registers;
}

std::vector<std::string> Firmware::Bonds() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  std::vector<std::string> texts;
  for (const auto& bond : s_->bonds) texts.push_back(AddressText(bond));
  return texts;
}

// True also for a bond already in the store; false when the store is full.
bool Firmware::AddBond(const air::Address& instrument) { return s_->StoreBond(instrument); }

// The command is compared with what CommandName returns, so it is given as "AT+LCON", without
// arguments. A negative count lasts until it is removed.
void Firmware::WithholdReply(const std::string& command, int times) {
  s_->SetKnob(Knob{Knob::Kind::Withhold, command, 0, {}, times});
}

void Firmware::DelayReply(const std::string& command, std::uint32_t ms, int times) {
  s_->SetKnob(Knob{Knob::Kind::Delay, command, ms, {}, times});
}

void Firmware::ReplaceReply(const std::string& command, std::vector<std::string> chunks, int times) {
  s_->SetKnob(Knob{Knob::Kind::Replace, command, 0, std::move(chunks), times});
}

void Firmware::Refuse(const std::string& command, int times) {
  s_->SetKnob(Knob{Knob::Kind::Refuse, command, 0, {}, times});
}

void Firmware::State::SetKnob(Knob knob) {
  std::lock_guard<std::mutex> lock(mutex);
  if (knob.remaining != 0) {
    // Knobs of one kind for one command queue up: two replacements of one use each serve the next
    // two such commands in the order they were added.
    knobs.push_back(std::move(knob));
    return;
  }
  std::erase_if(knobs, [&](const Knob& k) { return k.kind == knob.kind && k.command == knob.command; });
}

void Firmware::ClearKnobs() {
  std::lock_guard<std::mutex> lock(s_->mutex);
  s_->knobs.clear();
}

void Firmware::SetLineEnding(std::string ending) {
  std::lock_guard<std::mutex> lock(s_->mutex);
  s_->ending = std::move(ending);
}

void Firmware::SetChunking(std::vector<std::size_t> sizes, std::uint32_t gapMs) {
  std::lock_guard<std::mutex> lock(s_->mutex);
  s_->output.SetChunkingLocked(std::move(sizes), gapMs);
}

void Firmware::SetMerge(std::size_t count) {
  {
    std::lock_guard<std::mutex> lock(s_->mutex);
    // Zero would have no meaning as a block size, so it counts as 1, which sends each line by
    // itself.
    s_->merge = std::max<std::size_t>(count, 1);
    // Lines already waiting go out if they fill the new count. With three waiting, a new count of
    // 2 sends all three as one block, and a count of 4 lets them wait on.
    if (s_->mergePending == 0 || s_->mergePending < s_->merge) return;
  }
  After(0, [this] {
    std::string block;
    {
      std::lock_guard<std::mutex> lock(s_->mutex);
      // Checked again because lines may have come or gone between the call and this action.
      if (s_->mergePending == 0 || s_->mergePending < s_->merge) return;
      block = std::move(s_->mergeBuffer);
      s_->mergeBuffer.clear();
      s_->mergePending = 0;
    }
    // What waited goes as one block, shaped as any other.
    s_->output.Shape(std::move(block));
  });
}

void Firmware::Push(std::string bytes) {
  // Raw bytes: no line ending is added, and they skip both the merge buffer and the shaping.
  After(0, [this, bytes = std::move(bytes)]() mutable { s_->output.Output(std::move(bytes), 0); });
}

void Firmware::PushLine(std::string line) {
  // Goes the way of the module's own lines, so the ending, merging and chunking that are set apply
  // to it.
  After(0, [this, line = std::move(line)] { s_->EmitLine(line); });
}

void Firmware::OnReceive(std::string_view bytes) { s_->Receive(bytes); }

void Firmware::OnStart() {
  {
    // Half-received and half-merged text is lost with the power. Bonds, registers, knobs and the
    // records of the run stay.
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->mergeBuffer.clear();
    s_->mergePending = 0;
  }
  s_->output.Reset();
  s_->rx.clear();
  s_->overlong = false;
  s_->PowerUp();
}

void Firmware::OnStop() {
  s_->PowerDown();
  s_->Note("unplugged");
}

// ---------------------------------------------------------------- lines in

void Firmware::State::Receive(std::string_view bytes) {
  // Bytes may arrive cut anywhere: an unfinished line stays in rx until a later call brings its
  // CR.
  for (char c : bytes) {
    // Skipping LF lets a line that ends in CR LF count once, with no stray character at the start
    // of the next.
    if (c == '\n') continue;
    if (c != '\r') {
      // 1024 characters are kept; the next one marks the line as overlong. The flag also limits
      // the note to one per line.
      if (rx.size() < kMaxLine) {
        rx.push_back(c);
      } else if (!overlong) {
        overlong = true;
        Note("dropped a line of more than " + std::to_string(kMaxLine) + " bytes");
      }
      continue;
    }
    std::string line = std::move(rx);
    // A moved-from string has no guaranteed content, so it is emptied before the next line gathers
    // in it.
    rx.clear();
    // The CR ends the overlong line, and nothing of it is executed or recorded.
    if (overlong) {
      overlong = false;
      continue;
    }
    if (!line.empty()) Execute(line);
  }
}

// The caller holds the mutex. Takes the oldest matching knob and spends one use of it.
std::optional<Knob> Firmware::State::UseKnob(Knob::Kind kind, const std::string& name) {
  for (auto it = knobs.begin(); it != knobs.end(); ++it) {
    if (it->kind != kind || it->command != name) continue;
    // Copied first, since the line below may erase the entry.
    Knob knob = *it;
    if (it->remaining > 0 && --it->remaining == 0) knobs.erase(it);
    return knob;
  }
  return std::nullopt;
}

void Firmware::State::Execute(const std::string& line) {
  const std::string name = CommandName(line);
  Answer answer;
  bool refuse;
  {
    // Recorded before it is carried out, with its time of arrival. Knobs of all four kinds are
    // spent here together, so a withheld reply also uses up a delay or replacement set for the
    // same command.
    std::lock_guard<std::mutex> lock(mutex);
    commands.push_back(CommandRecord{line, bench().clock().Now()});
    refuse = UseKnob(Knob::Kind::Refuse, name).has_value();
    answer.withhold = UseKnob(Knob::Kind::Withhold, name).has_value();
    if (auto knob = UseKnob(Knob::Kind::Delay, name)) answer.delayMs = knob->ms;
    if (auto knob = UseKnob(Knob::Kind::Replace, name)) answer.replacement = std::move(knob->chunks);
  }
  // A refused command never reaches Command, so it changes nothing in the module. Its refusal
  // still passes through Reply and can itself be delayed, replaced or withheld.
  if (refuse) {
    Note("refused " + line);
    Reply(answer, {Refusal(line, name)});
  } else {
    Command(line, name, answer);
  }
  // Comes last, so a test woken by WaitCommands sees the effects the command had at once.
  Handled();
}

void Firmware::State::Handled() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    ++handled;
  }
  cv.notify_all();
}

// ---------------------------------------------------------------- lines out

void Firmware::State::Reply(const Answer& answer, std::vector<std::string> lines) {
  // Withholding wins over delay and replacement: the line that would have come is only noted.
  if (answer.withhold) {
    Note("withheld the reply " + (lines.empty() ? std::string() : lines.front()));
    return;
  }
  // Holds copies, because a delayed reply runs after the caller's answer and lines are gone.
  auto send = [this, answer, lines = std::move(lines)] {
    if (!answer.replacement) {
      EmitLines(lines);
      return;
    }
    // Chunks go out as they were given, without ending, merging or shaping; a test that wants a CR
    // puts it into the chunk. Each one counts as a line.
    for (const auto& chunk : *answer.replacement) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        ++stats.lines;
      }
      output.Output(chunk, 0);
    }
  };
  // Without a delay the reply is sent on the spot, ahead of anything the next command produces.
  if (answer.delayMs == 0) {
    send();
  } else {
    Later(answer.delayMs, std::move(send));
  }
}

void Firmware::State::EmitLines(const std::vector<std::string>& lines) {
  for (const auto& line : lines) EmitLine(line);
}

void Firmware::State::EmitLine(const std::string& line) {
  std::string block;
  {
    std::lock_guard<std::mutex> lock(mutex);
    ++stats.lines;
    mergeBuffer += line + ending;
    // With a merge of 3 and the default ending, "A" and "B" wait, and "C" sends "A\rB\rC\r" as one
    // block. Unsolicited lines such as ADV count towards it as well as replies.
    if (++mergePending < merge) return;
    block = std::move(mergeBuffer);
    mergeBuffer.clear();
    mergePending = 0;
  }
  // Shaped after the lock is released, since the output works with the same mutex.
  output.Shape(std::move(block));
}

// ---------------------------------------------------------------- power

void Firmware::State::PowerUp() {
  // Raised before anything is built, so that callbacks and timers made from here on carry the new
  // epoch.
  ++epoch;
  slots.Assign(config.maxLinks);
  attempt.reset();
  cancelled = 0;
  scanning = false;
  // Must come before the central is made, because Listener copies this function into the callbacks
  // it hands over.
  post = PostWithin(fw.weak_from_this(), epoch);
  auto fresh = air::TheAir().NewCentral(config.address, Listener());
  {
    std::lock_guard<std::mutex> lock(mutex);
    central = fresh;
    // A new central is brought in line with the stored bonds before other threads can see it.
    SyncBondsLocked();
  }
  Publish();
  Note("power up");
}

void Firmware::State::PowerDown() {
  // The epoch moves on before the radio closes, so whatever the closing reports was posted for an
  // epoch already over.
  ++epoch;
  post = nullptr;
  std::shared_ptr<air::Central> off;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Moved out under the lock and closed outside it; from here on Central() returns null and
    // commands that need the radio fail.
    off = std::move(central);
  }
  // Its links drop with the radio: the instruments see them time out.
  if (off) off->Close();
  slots.Assign(config.maxLinks);
  attempt.reset();
  scanning = false;
  Publish();
}

// Returns a shared reference, so the central outlives the call even if the power goes meanwhile.
// Null while the module is off: callers must check.
std::shared_ptr<air::Central> Firmware::State::Central() const {
  std::lock_guard<std::mutex> lock(mutex);
  return central;
}

// The caller holds the mutex. With A and B stored and B and C in the central, the first pass
// forgets C and the second adds A.
void Firmware::State::SyncBondsLocked() {
  // The store is the module's flash: the central holds the bonds it lists,
  // and no other.
  if (!central) return;
  for (const auto& bond : central->Bonds()) {
    if (std::find(bonds.begin(), bonds.end(), bond) == bonds.end()) central->ForgetBond(bond);
  }
  for (const auto& bond : bonds) {
    if (!central->HasBond(bond)) central->AddBond(bond);
  }
}

void Firmware::State::Publish() {
  // The slots are this thread's own and are read without the lock, which is needed only to swap in
  // the result. Attempts without a link yet are left out.
  std::map<std::uint8_t, std::string> view;
  for (std::size_t h = 1; h < slots.size(); ++h) {
    if (slots[h] && slots[h]->link) view[static_cast<std::uint8_t>(h)] = slots[h]->text;
  }
  std::lock_guard<std::mutex> lock(mutex);
  linksView = std::move(view);
}

// ---------------------------------------------------------------- bonds

std::string Firmware::State::BondList() const {
  std::lock_guard<std::mutex> lock(mutex);
  // With two bonds of ten possible the text is "BNLP:2,10," and then both addresses, each closed
  // by a semicolon. An empty store gives "BNLP:0,10,".
  std::string text = "BNLP:" + std::to_string(bonds.size()) + "," + std::to_string(config.maxBonds) + ",";
  for (const auto& bond : bonds) text += AddressText(bond) + ";";
  return text;
}

bool Firmware::State::StoreBond(const air::Address& instrument) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // A known instrument takes no second place, so pairing it again succeeds even when the store
    // is full.
    if (std::find(bonds.begin(), bonds.end(), instrument) == bonds.end()) {
      if (bonds.size() >= config.maxBonds) {
        // The pairing may have left a bond in the central; it is dropped so that the central holds
        // no more than the store.
        if (central) central->ForgetBond(instrument);
        return false;
      }
      bonds.push_back(instrument);
    }
    if (central) central->AddBond(instrument);
  }
  Note("bond with " + AddressText(instrument));
  return true;
}

bool Firmware::State::EraseBond(const air::Address& instrument) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = std::find(bonds.begin(), bonds.end(), instrument);
    // An address that is not stored gives false, which AT+BNDD answers with ERROR.
    if (it == bonds.end()) return false;
    bonds.erase(it);
    if (central) central->ForgetBond(instrument);
  }
  Note("bond with " + AddressText(instrument) + " erased");
  return true;
}

void Firmware::State::EraseBonds() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    bonds.clear();
    // With the store empty, the sync makes the central forget all it has. It expects the mutex
    // held, hence its place inside the block.
    SyncBondsLocked();
  }
  Note("every bond erased");
}

// ---------------------------------------------------------------- commands

std::string Firmware::State::Refusal(const std::string& line, const std::string& name) {
  // Several commands have a failure line of their own instead of ERROR, and a forced refusal uses
  // the same one.
  if (name == "AT+LSCN") return "START_SCAN:0";
  if (name == "AT+LSCNX") return "STOP_SCAN:0";
  if (name == "AT+PAIR" || name == "AT+LENC") return "ENCRYPT:0";
  if (name == "AT+GCWA") {
    const auto args = Arguments(std::string_view(line).substr(name.size()));
    // "AT+GCWA 1,20,0100" is refused as "ENABLE_CHAR_SUCCESS:1,5,20": handle, code, descriptor.
    // With another number of arguments it falls back to ERROR.
    if (args.size() == 3) return "ENABLE_CHAR_SUCCESS:" + std::string(args[0]) + ",5," + std::string(args[1]);
  }
  return "ERROR";
}

void Firmware::State::Command(const std::string& line, const std::string& name, const Answer& answer) {
  // What follows the name, including the space or sign between them. It views the line, so it is
  // valid only during this call.
  const std::string_view rest = std::string_view(line).substr(name.size());
  // Commands tested by the whole line take no arguments: with text added they match no branch and
  // end in ERROR. Those tested by name bring arguments along.
  if (line == "AT" || line == "AT&W" || name == "AT+PCFG" || name == "AT+SFMT" || line == "AT+LADVX") {
    // The module's own advertising and its serial settings: nothing the
    // bench models.
    Reply(answer, {"OK"});
  } else if (line == "ATZ") {
    Note("reset");
    // The same path as pulling and restoring power: links drop, while registers and bonds stay.
    // The OK comes after PowerUp, so a delayed one is scheduled in the new epoch.
    PowerDown();
    PowerUp();
    Reply(answer, {"OK"});
  } else if (StartsWith(name, "ATS") && rest.size() >= 1 && rest[0] == '=') {
    // "ATS12=1" stores the text "1" under 12. Values are kept as written, and "ATS=1" is refused
    // for want of a number.
    const auto reg = ParseNumber(std::string_view(name).substr(3));
    if (!reg) return Reply(answer, {"ERROR"});
    {
      std::lock_guard<std::mutex> lock(mutex);
      registers[*reg] = std::string(rest.substr(1));
    }
    Reply(answer, {"OK"});
  } else if (StartsWith(name, "ATI") && rest.empty()) {
    if (name == "ATI3") return Reply(answer, {"I3:" + config.version});
    if (name == "ATI4") return Reply(answer, {"I4:" + AddressText(config.address)});
    if (name == "ATI2009") return Reply(answer, {"I2009:" + config.info2009});
    if (name == "ATI2012") return Reply(answer, {"I2012:" + config.capacity});
    Reply(answer, {"ERROR"});
  } else if (line == "AT+BNLP") {
    Reply(answer, {BondList()});
  } else if (name == "AT+BNDD") {
    const auto address = ParseAddress(Trim(rest));
    // A malformed address and one without a bond get the same ERROR.
    Reply(answer, {address && EraseBond(*address) ? "OK" : "ERROR"});
  } else if (line == "AT+BNDX") {
    EraseBonds();
    Reply(answer, {"OK"});
  } else if (line == "AT+LSCNX") {
    // Answered with success even when no scan was running.
    StopScan();
    Reply(answer, {"STOP_SCAN:1"});
  } else if (name == "AT+LSCN" && !rest.empty() && rest[0] == ' ') {
    const auto seconds = ParseNumber(rest);
    if (!seconds) return Reply(answer, {"ERROR"});
    Scan(*seconds, answer);
  } else if (name == "AT+LCON") {
    Connect(Trim(rest), answer);
  } else if (name == "AT+LDSC") {
    // A handle that cannot be read travels on as nullopt and ends in the same ERROR as one without
    // a link; pairing and the table walk do likewise.
    Disconnect(ParseNumber(rest), answer);
  } else if (name == "AT+PAIR" || name == "AT+LENC") {
    Secure(ParseNumber(rest), name == "AT+PAIR", answer);
  } else if (name == "AT+GCTM") {
    Discover(ParseNumber(rest), answer);
  } else if (name == "AT+GCWA") {
    WriteCccd(rest, answer);
  } else if (name == "AT+GCWC") {
    WriteValue(rest, answer);
  } else if (name == "AT+CICP") {
    ConnParams(rest, answer);
  } else {
    Reply(answer, {"ERROR"});
  }
}

// ---- scanning

void Firmware::State::Scan(std::uint32_t seconds, const Answer& answer) {
  auto c = Central();
  // A module without power is treated as if its controller had disallowed the scan.
  const std::uint8_t status = c ? c->StartScan(false) : air::hci::kCommandDisallowed;
  if (status != air::hci::kSuccess) return Reply(answer, {"START_SCAN:0"});
  scanning = true;
  const std::uint64_t generation = ++scanGeneration;
  // Zero sets no timer: the scan runs until it is stopped or the power goes.
  if (seconds > 0) {
    // A timed scan ends on its own, and says nothing.
    // Past a month and a half a limit is as good as none: the bench
    // clock's 32-bit milliseconds bound it.
    Later(std::min<std::uint32_t>(seconds, 4000000) * 1000, [this, generation] {
      // After a five-second scan is stopped early and another started, the first timer finds a
      // newer generation and does nothing.
      if (generation == scanGeneration) StopScan();
    });
  }
  Reply(answer, {"START_SCAN:1"});
}

void Firmware::State::StopScan() {
  // Raised even when no scan runs, so a pending timer is void in any case.
  ++scanGeneration;
  if (!scanning) return;
  // Cleared before the radio stops, so OnReport drops reports that are still under way.
  scanning = false;
  if (auto c = Central()) c->StopScan();
}

// ---- links

void Firmware::State::Connect(std::string_view text, const Answer& answer) {
  const auto target = ParseAddress(text);
  const std::optional<std::uint8_t> free = slots.Free();
  auto c = Central();
  // A bad address, no free handle, an attempt still running and a module without power all look
  // alike to the library.
  if (!target || !free || attempt || !c) return Reply(answer, {"ERROR"});
  const std::uint8_t status = c->Connect(*target);
  if (status != air::hci::kSuccess) return Reply(answer, {"ERROR"});
  Slot slot;
  slot.peer = *target;
  // Kept as written, because CONNECT repeats this text to the library.
  slot.text = std::string(text);
  // There is no reply yet. The knobs spent on this command are stored until OnConnected sends the
  // CONNECT line.
  slot.connectAnswer = answer;
  slots[*free] = std::move(slot);
  attempt = *free;
  const std::uint64_t generation = ++attemptGeneration;
  Note("link " + std::to_string(*free) + " attempt to " + std::string(text));
  // Zero lets the attempt run without limit.
  if (config.connectTimeoutMs == 0) return;
  Later(config.connectTimeoutMs, [this, generation] {
    // The attempt may have ended, or a newer one may hold the handle, by the time this fires.
    if (!attempt || generation != attemptGeneration) return;
    auto now = Central();
    // When the cancel comes too late, the link is up and its completion on
    // its way: it is the module's after all.
    if (!now || now->CancelConnect() != air::hci::kSuccess) return;
    // The central still completes a cancelled attempt; the count lets OnConnected tell that
    // completion from one of a newer attempt.
    ++cancelled;
    Note("link " + std::to_string(*attempt) + " attempt given up");
    // The handle is free from here on, before the completion arrives, so a new AT+LCON can follow
    // at once.
    slots[*attempt].reset();
    attempt.reset();
  });
}

void Firmware::State::Disconnect(std::optional<std::uint32_t> handle, const Answer& answer) {
  Slot* slot = slots.Linked(handle);
  // The slot is left in place on success: OnDisconnected frees it and sends DISCON once the link
  // is really down, after the OK sent here.
  if (slot == nullptr || !slot->link->Up()) return Reply(answer, {"ERROR"});
  // The instrument hears that the module's user ended the link; the module
  // reports its own doing (22) once the link is down.
  if (slot->link->Disconnect(air::hci::kRemoteUserTerminated) != air::hci::kSuccess) {
    return Reply(answer, {"ERROR"});
  }
  Reply(answer, {"OK"});
}

void Firmware::State::Secure(std::optional<std::uint32_t> handle, bool pair, const Answer& answer) {
  Slot* slot = slots.Linked(handle);
  if (slot == nullptr || slot->securing) return Reply(answer, {"ERROR"});
  // Linked found a slot, so the optional holds a number.
  const auto h = static_cast<std::uint8_t>(*handle);
  bool bonded;
  {
    std::lock_guard<std::mutex> lock(mutex);
    bonded = std::find(bonds.begin(), bonds.end(), slot->peer) != bonds.end();
  }
  // Encrypting needs a stored bond. Without one the answer is ENCRYPT:0 rather than ERROR, and the
  // link is not touched.
  if (!pair && !bonded) return Reply(answer, {"ENCRYPT:0"});
  // The completion is tied to this handle and this link, and gets the slot as it stands then; the
  // pointer found above is not kept.
  auto done = slots.OnLink<air::SecurityResult>(
      post, h, slot->link, [this, h, pair, answer](Slot& now, const air::SecurityResult& r) {
        now.securing = false;
        // A link lost during the procedure gets no ENCRYPT line.
        if (r.disconnected != 0) return;
        const bool ok = r.hci == 0 && r.sm == 0;
        // A full store does not undo the pairing: the link is encrypted and ENCRYPT:1 still goes
        // out, but the bond is not kept.
        if (ok && pair && !StoreBond(now.peer)) {
          Note("link " + std::to_string(h) + " paired, no room for its bond");
        }
        Note("link " + std::to_string(h) + (ok ? " encrypted" : " not encrypted"));
        Reply(answer, {ok ? "ENCRYPT:1" : "ENCRYPT:0"});
      });
  const std::uint8_t status = pair ? slot->link->Pair(true, std::move(done)) : slot->link->Encrypt(std::move(done));
  if (status != air::hci::kSuccess) return Reply(answer, {"ENCRYPT:0"});
  // Set once the request was accepted, so a refused one does not block the next try. The
  // completion clears it.
  slot->securing = true;
}

// ---- the GATT table

void Firmware::State::Discover(std::optional<std::uint32_t> handle, const Answer& answer) {
  Slot* slot = slots.Linked(handle);
  if (slot == nullptr || slot->discovering) return Reply(answer, {"ERROR"});
  auto walk = std::make_shared<Walk>();
  walk->handle = static_cast<std::uint8_t>(*handle);
  walk->link = slot->link;
  walk->answer = answer;
  const std::uint8_t status = slot->link->ReadByGroupType(
      1, 0xFFFF, air::kPrimaryServiceUuid,
      slots.OnLink<air::AttResult>(
          post, walk->handle, walk->link, [this, walk](Slot&, const air::AttResult& r) {
            // Attribute not found is how a server says there is nothing more in the range, so it
            // counts as an empty list and not as a failure.
            if (r.error != 0 && r.error != air::att::kAttributeNotFound) return WalkFailed(walk);
            walk->groups = r.groups;
            WalkService(walk);
          }));
  if (status != air::hci::kSuccess) return Reply(answer, {"ERROR"});
  // Blocks a second walk on this link until WalkService or WalkFailed clears the flag.
  slot->discovering = true;
}

// One step of a loop spread over callbacks: a service's characteristics are read, WalkDescriptors
// goes through them and then calls back here for the next service. No thread waits in between.
void Firmware::State::WalkService(const std::shared_ptr<Walk>& walk) {
  if (walk->next == walk->groups.size()) {
    // Cleared only if the handle still belongs to this walk's link; a newer link under the same
    // number has a flag of its own.
    if (Slot* slot = slots.Owned(walk->handle, walk->link)) slot->discovering = false;
    walk->lines.push_back("END_DISCOVER_SERVICES:" + std::to_string(walk->handle));
    Reply(walk->answer, std::move(walk->lines));
    return;
  }
  // Copied and counted on before the request, since the callback needs the range and calls this
  // method again for the next one.
  const air::Group group = walk->groups[walk->next++];
  walk->lines.push_back("TM:S>" + std::to_string(group.start) + " ,(" + std::to_string(group.end) +
                        ") ," + UuidText(group.uuid));
  const std::uint8_t status = walk->link->ReadByType(
      group.start, group.end, air::kCharacteristicUuid,
      slots.OnLink<air::AttResult>(
          post, walk->handle, walk->link, [this, walk, group](Slot&, const air::AttResult& r) {
            if (r.error != 0 && r.error != air::att::kAttributeNotFound) return WalkFailed(walk);
            std::vector<Declaration> chars;
            for (const auto& v : r.values) {
              // A declaration holds one byte of properties, two of value handle and a UUID of at
              // least two, so less than five bytes cannot be read.
              if (v.value.size() < 5) continue;
              auto uuid = air::Uuid::FromWire(v.value.data() + 3, v.value.size() - 3);
              if (!uuid) continue;
              // The value handle is little-endian: the bytes 12 03 00 mean properties 0x12 and a
              // value at handle 3.
              chars.push_back(Declaration{v.handle, v.value[0],
                                          static_cast<std::uint16_t>(v.value[1] | v.value[2] << 8), *uuid});
            }
            WalkDescriptors(walk, std::move(chars), 0, group.end);
          }));
  if (status != air::hci::kSuccess) WalkFailed(walk);
}

void Firmware::State::WalkDescriptors(const std::shared_ptr<Walk>& walk, std::vector<Declaration> chars,
                                      std::size_t index, std::uint16_t end) {
  // All characteristics of the service are done, so the walk goes on to the next service.
  if (index == chars.size()) return WalkService(walk);
  const Declaration& c = chars[index];
  walk->lines.push_back("TM:C>" + std::to_string(c.value) + " ," + Hex2(c.properties) + " ," +
                        UuidText(c.uuid) + " ," + std::to_string(c.handle));
  // Its descriptors lie between its value and the next declaration.
  const std::uint16_t first = static_cast<std::uint16_t>(c.value + 1);
  // With the value at 3 and the next declaration at 5, handle 4 alone is searched. With the next
  // declaration at 4 the range is empty. The last characteristic runs to the service's end.
  const std::uint16_t last =
      index + 1 < chars.size() ? static_cast<std::uint16_t>(chars[index + 1].handle - 1) : end;
  // After a value at 0xFFFF the 16-bit sum would wrap to 0, so that case is tested by itself. An
  // empty range is skipped without a request.
  if (c.value == 0xFFFF || first > last) return WalkDescriptors(walk, std::move(chars), index + 1, end);
  // Shared so that the callback can move the list on to the next step although its captures are
  // const. The reference c must not be used from here on.
  auto rest = std::make_shared<std::vector<Declaration>>(std::move(chars));
  const std::uint8_t status = walk->link->FindInformation(
      first, last,
      slots.OnLink<air::AttResult>(
          post, walk->handle, walk->link, [this, walk, rest, index, end](Slot&, const air::AttResult& r) {
            if (r.error != 0 && r.error != air::att::kAttributeNotFound) {
              return WalkFailed(walk);
            }
            for (const auto& info : r.infos) {
              // Declarations found in the range are no descriptors and get no TM:D line.
              if (info.uuid == air::kPrimaryServiceUuid ||
                  info.uuid == air::kCharacteristicUuid) {
                continue;
              }
              walk->lines.push_back("TM:D>" + std::to_string(info.handle) + " ," +
                                    UuidText(info.uuid));
            }
            WalkDescriptors(walk, std::move(*rest), index + 1, end);
          }));
  if (status != air::hci::kSuccess) WalkFailed(walk);
}

// The lines gathered so far still go out, closed by ERROR in place of END_DISCOVER_SERVICES. The
// flag is cleared so the library may ask again.
void Firmware::State::WalkFailed(const std::shared_ptr<Walk>& walk) {
  if (Slot* slot = slots.Owned(walk->handle, walk->link)) slot->discovering = false;
  Note("link " + std::to_string(walk->handle) + " table walk cut short");
  walk->lines.push_back("ERROR");
  Reply(walk->answer, std::move(walk->lines));
}

// ---- writes

void Firmware::State::WriteCccd(std::string_view rest, const Answer& answer) {
  const auto args = Arguments(rest);
  if (args.size() != 3) return Reply(answer, {"ERROR"});
  const auto handle = ParseNumber(args[0]);
  const auto descriptor = ParseNumber(args[1]);
  const auto value = ParseHex(args[2]);
  Slot* slot = slots.Linked(handle);
  // Attribute handles run from 1 to 0xFFFF, so the check keeps the cast below from cutting
  // anything off. The value is exactly two bytes, as in "0100".
  if (slot == nullptr || !descriptor || *descriptor == 0 || *descriptor > 0xFFFF || !value ||
      value->size() != 2) {
    return Reply(answer, {"ERROR"});
  }
  const auto h = static_cast<std::uint8_t>(*handle);
  const auto d = static_cast<std::uint16_t>(*descriptor);
  const std::uint8_t status = slot->link->Write(
      d, *value,
      slots.OnLink<air::AttResult>(
          post, h, slot->link, [this, h, d, answer](Slot&, const air::AttResult& r) {
            std::uint8_t code = r.error;
            // The module has one word for a value that wants an encrypted link,
            // whether a bond is there to encrypt it with or not.
            if (code == air::att::kInsufficientEncryption) code = air::att::kInsufficientAuthentication;
            // The same line reports success and failure: the code between handle and descriptor is
            // 0 when the write was accepted.
            Reply(answer, {"ENABLE_CHAR_SUCCESS:" + std::to_string(h) + "," + std::to_string(code) + "," +
                           std::to_string(d)});
          }));
  // Only a request that could not be started is answered here; otherwise the completion above
  // replies.
  if (status != air::hci::kSuccess) Reply(answer, {"ERROR"});
}

void Firmware::State::WriteValue(std::string_view rest, const Answer& answer) {
  const auto args = Arguments(rest);
  if (args.size() != 3) return Reply(answer, {"ERROR"});
  const auto handle = ParseNumber(args[0]);
  const auto characteristic = ParseNumber(args[1]);
  const auto value = ParseHex(args[2]);
  Slot* slot = slots.Linked(handle);
  if (slot == nullptr || !characteristic || *characteristic == 0 || *characteristic > 0xFFFF || !value ||
      value->empty()) {
    return Reply(answer, {"ERROR"});
  }
  // A write command gets no response from the peer, so OK means that the link accepted it, not
  // that the instrument acted on it.
  const std::uint8_t status = slot->link->WriteCommand(static_cast<std::uint16_t>(*characteristic), *value);
  Reply(answer, {status == air::hci::kSuccess ? "OK" : "ERROR"});
}

void Firmware::State::ConnParams(std::string_view rest, const Answer& answer) {
  // Handle, minimum and maximum interval and supervision time-out in
  // microseconds, latency; the module reports the interval it took (the
  // minimum, in units of 1.25 ms), the latency and the time-out in ms.
  const auto args = Arguments(Trim(rest));
  if (args.size() != 5) return Reply(answer, {"ERROR"});
  std::vector<std::uint32_t> n;
  for (auto arg : args) {
    const auto v = ParseNumber(arg);
    if (!v) return Reply(answer, {"ERROR"});
    n.push_back(*v);
  }
  // The interval must satisfy 7500 <= minimum <= maximum <= 4000000. The time-out and latency are
  // not checked beyond being numbers.
  if (slots.Linked(n[0]) == nullptr || n[1] < 7500 || n[1] > n[2] || n[2] > 4000000) {
    return Reply(answer, {"ERROR"});
  }
  // Arguments 1,20000,40000,4000000,0 give "CONN_PARAMS:1,16,0,4000". The divisions drop any
  // remainder.
  Reply(answer, {"CONN_PARAMS:" + std::to_string(n[0]) + "," + std::to_string(n[1] / 1250) + "," +
                 std::to_string(n[4]) + "," + std::to_string(n[3] / 1000)});
}

// ---------------------------------------------------------------- the air's reports

air::CentralListener Firmware::State::Listener() {
  air::CentralListener listener;
  // Copied, so the callbacks keep the function of their own epoch even after PowerDown has cleared
  // the member.
  auto p = post;
  // The callbacks do no work themselves: they copy what they were given, as the references end
  // with the call, and post it to the module's own methods.
  listener.report = [p, this](const air::ScanReport& r) {
    p([this, r] { OnReport(r); });
  };
  listener.connected = [p, this](const air::ConnectResult& r) {
    p([this, r] { OnConnected(r); });
  };
  listener.value = [p, this](const std::shared_ptr<air::Link>& link, std::uint8_t, std::uint16_t handle,
                             const air::Bytes& value) {
    p([this, link, handle, value] { OnValue(link, handle, value); });
  };
  listener.disconnected = [p, this](const std::shared_ptr<air::Link>& link, std::uint8_t reason) {
    p([this, link, reason] { OnDisconnected(link, reason); });
  };
  return listener;
}

void Firmware::State::OnReport(const air::ScanReport& r) {
  // A report can still arrive after the stop; it is dropped, and so are scan responses.
  if (!scanning || r.eventType == air::hci::kScanRsp) return;
  EmitLine("ADV:" + AddressText(r.address) + " " + std::to_string(r.rssi) + " \"" + Hex(r.data) + "\"");
}

void Firmware::State::OnConnected(const air::ConnectResult& r) {
  // The late completion of an attempt that was given up. Without this, it would be taken for the
  // failure of a newer attempt and free that one's handle.
  if (r.status == air::hci::kUnknownConnection && !r.link && cancelled > 0) {
    --cancelled;
    return;
  }
  if (!attempt || !slots[*attempt]) {
    // A link nobody asked for any more.
    if (r.link) r.link->Disconnect(air::hci::kRemoteUserTerminated);
    return;
  }
  const std::uint8_t h = *attempt;
  // Cleared first, so on success and failure alike the next AT+LCON is possible.
  attempt.reset();
  Slot& slot = *slots[h];
  if (r.status != air::hci::kSuccess || !r.link) {
    Note("link " + std::to_string(h) + " with " + slot.text + " failed");
    // A failed attempt frees its handle and is noted in the log; no line goes to the library.
    slots[h].reset();
    return;
  }
  slot.link = r.link;
  Publish();
  Note("link " + std::to_string(h) + " up with " + slot.text);
  // Uses the knobs stored by Connect, so a delay or replacement set for AT+LCON acts on this line.
  Reply(slot.connectAnswer, {"CONNECT:" + std::to_string(h) + "," + slot.text + ",0,0,0"});
}

void Firmware::State::OnValue(const std::shared_ptr<air::Link>& link, std::uint16_t handle,
                              const air::Bytes& value) {
  const auto h = slots.HandleOf(link);
  // Values from a link that holds no handle any more are dropped.
  if (!h) return;
  EmitLine("RECEIVE_DATA:" + std::to_string(*h) + "," + std::to_string(handle) + "," + Hex(value));
}

void Firmware::State::OnDisconnected(const std::shared_ptr<air::Link>& link, std::uint8_t reason) {
  const auto h = slots.HandleOf(link);
  if (!h) return;
  Note("link " + std::to_string(*h) + " down, reason " + std::to_string(reason));
  // The handle is freed and the view updated before DISCON goes out, so a library that reconnects
  // on that line finds the handle free.
  slots[*h].reset();
  Publish();
  EmitLine("DISCON:" + std::to_string(*h) + "," + std::to_string(reason));
}

// ---------------------------------------------------------------- the module

Module Plug(ModuleConfig config) {
  auto firmware = std::make_shared<Firmware>(config.firmware);
  ftdi::ChipConfig chip;
  chip.serialNumber = config.serial;
  chip.description = "Laird BT5";
  chip.comNumber = config.comNumber;
  Module module;
  // The chip and the returned module share the firmware, so the chip gets its copy of the pointer
  // before the original is moved on the next line.
  module.chip = ftdi::Plug(std::move(chip), firmware);
  module.firmware = std::move(firmware);
  return module;
}

}  // namespace sim::laird
