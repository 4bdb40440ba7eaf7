// The BGAPI firmware's own half: framing the library's bytes into commands,
// the command queue with its knobs, the shaping of what it sends, power-up
// and reset, and the system, flash and security-manager commands with the
// persistent store behind them.
#include <algorithm>
#include <array>
#include <cstdio>

#include "sim/bench.h"
#include "sim/bgapi/internal.h"

namespace sim::bgapi {

namespace {

// A packet that has not been finished by then is given up, so that one
// stray byte cannot swallow the commands after it.
constexpr std::uint32_t kPartialPacketMs = 1000;

// The number is the count of fixed payload bytes; where the flag after it is true, one count byte
// and that many more bytes follow. The result place tells Answer where a code goes in the
// response; a command with None cannot be failed by FailCommand. Each entry needs a case in
// Dispatch for its class, or the command is counted as handled and goes unanswered.
constexpr CommandSpec kCommands[] = {
    {cmd::kSystemReset, "system_reset", 1, false, ResultPlace::None},
    {cmd::kSystemHello, "system_hello", 0, false, ResultPlace::None},
    {cmd::kSystemAddressGet, "system_address_get", 0, false, ResultPlace::None},
    {cmd::kSystemGetConnections, "system_get_connections", 0, false, ResultPlace::None},
    {cmd::kSystemGetInfo, "system_get_info", 0, false, ResultPlace::None},
    {cmd::kFlashPsDump, "flash_ps_dump", 0, false, ResultPlace::None},
    {cmd::kFlashPsEraseAll, "flash_ps_erase_all", 0, false, ResultPlace::None},
    {cmd::kFlashPsErase, "flash_ps_erase", 2, false, ResultPlace::First},
    {cmd::kConnectionDisconnect, "connection_disconnect", 1, false, ResultPlace::AfterHandle},
    {cmd::kConnectionUpdate, "connection_update", 9, false, ResultPlace::AfterHandle},
    {cmd::kAttclientReadByGroupType, "attclient_read_by_group_type", 5, true,
     ResultPlace::AfterHandle},
    {cmd::kAttclientReadByType, "attclient_read_by_type", 5, true, ResultPlace::AfterHandle},
    {cmd::kAttclientFindInformation, "attclient_find_information", 5, false,
     ResultPlace::AfterHandle},
    {cmd::kAttclientAttributeWrite, "attclient_attribute_write", 3, true, ResultPlace::AfterHandle},
    {cmd::kAttclientWriteCommand, "attclient_write_command", 3, true, ResultPlace::AfterHandle},
    {cmd::kSmEncryptStart, "sm_encrypt_start", 2, false, ResultPlace::AfterHandle},
    {cmd::kSmSetBondableMode, "sm_set_bondable_mode", 1, false, ResultPlace::None},
    {cmd::kSmDeleteBonding, "sm_delete_bonding", 1, false, ResultPlace::First},
    {cmd::kGapDiscover, "gap_discover", 1, false, ResultPlace::First},
    {cmd::kGapConnectDirect, "gap_connect_direct", 15, false, ResultPlace::FirstHandle},
    {cmd::kGapEndProcedure, "gap_end_procedure", 0, false, ResultPlace::First},
    {cmd::kGapSetScanParameters, "gap_set_scan_parameters", 5, false, ResultPlace::First},
};

std::string HexBytes(std::string_view bytes) {
  std::string text;
  char digits[4];
  for (std::size_t i = 0; i < bytes.size() && i < 16; ++i) {
    // The longest piece, a space, two digits and the terminator, just fills digits. The cast
    // through uint8_t keeps a byte like 0xFF from being sign-extended to FFFFFFFF.
    std::snprintf(digits, sizeof digits, i == 0 ? "%02X" : " %02X",
                  static_cast<unsigned>(static_cast<std::uint8_t>(bytes[i])));
    text += digits;
  }
  if (bytes.size() > 16) text += " ...";
  return text;
}

// Slot n is kept under key kBondKeyBase + n, for n from 0 to maxBonds - 1.
bool IsBondKey(std::uint16_t key, std::uint8_t maxBonds) {
  return key >= kBondKeyBase && key < kBondKeyBase + maxBonds;
}

std::array<std::uint8_t, 6> LsbOf(const Bytes& value) {
  std::array<std::uint8_t, 6> lsb{};
  std::copy_n(value.begin(), 6, lsb.begin());
  return lsb;
}

}  // namespace

// Returns null for an unknown message. Decode lets only listed commands through, which is why Take
// and Answer use the result without a check.
const CommandSpec* FindCommand(MessageId msg) {
  for (const auto& spec : kCommands) {
    if (spec.msg == msg) return &spec;
  }
  return nullptr;
}

std::string Packet(std::uint8_t type, MessageId msg, const Bytes& payload) {
  // The length field is one byte, so a longer payload is cut to 255; a 12-byte payload makes a
  // 16-byte packet.
  const std::size_t n = std::min<std::size_t>(payload.size(), 255);
  std::string packet;
  packet.reserve(n + 4);
  packet.push_back(static_cast<char>(type));
  packet.push_back(static_cast<char>(n));
  packet.push_back(static_cast<char>(msg.cls));
  packet.push_back(static_cast<char>(msg.id));
  packet.append(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n));
  return packet;
}

std::string_view CommandName(MessageId command) {
  const CommandSpec* spec = FindCommand(command);
  return spec ? spec->name : "?";
}

std::uint16_t ResultOf(std::uint8_t status) {
  switch (status) {
    case air::hci::kSuccess:
      return result::kSuccess;
    case air::hci::kUnknownConnection:
      return result::kNotConnected;
    case air::hci::kInvalidParameters:
      return result::kInvalidParameter;
    case air::hci::kCommandDisallowed:
      return result::kWrongState;
    default:
      return static_cast<std::uint16_t>(result::kHci | status);
  }
}

std::string Hex16(std::uint16_t v) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(v));
  return text;
}

// ---------------------------------------------------------------- firmware

Firmware::State::State(Firmware& firmware, FirmwareConfig c) : fw(firmware), config(std::move(c)) {}

Firmware::Firmware(FirmwareConfig config) : s_(std::make_unique<State>(*this, std::move(config))) {}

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

// The count covers commands answered, withheld, failed by a knob or lost to a power-down, but no
// rejected packets. A reboot does not reset it, so count is a running total.
bool Firmware::WaitCommands(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(s_->mutex);
  return s_->cv.wait_for(lock, timeout, [&] { return s_->handled >= count; });
}

std::uint64_t Firmware::Malformed() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->malformed;
}

std::uint64_t Firmware::Boots() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->boots;
}

bool Firmware::WaitBoots(std::uint64_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(s_->mutex);
  return s_->cv.wait_for(lock, timeout, [&] { return s_->boots >= count; });
}

OutputStats Firmware::Stats() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  OutputStats stats = s_->stats;
  stats.blocks = s_->output.BlocksLocked();
  stats.bytes = s_->output.BytesLocked();
  return stats;
}

std::vector<std::string> Firmware::Log() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->log;
}

std::map<std::uint16_t, Bytes> Firmware::PsKeys() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->ps;
}

void Firmware::SetPsKey(std::uint16_t key, Bytes value) {
  std::lock_guard<std::mutex> lock(s_->mutex);
  // A type noted by AddBond or StoreBond does not belong to the new value; a bond key written here
  // counts as type 0 at the next power-up.
  s_->bondTypes.erase(key);
  s_->ps[key] = std::move(value);
}

std::optional<std::uint8_t> Firmware::AddBond(const air::Address& instrument) {
  std::lock_guard<std::mutex> lock(s_->mutex);
  auto slot = s_->BondSlotLocked(instrument);
  if (!slot) slot = s_->FreeBondSlotLocked();
  if (!slot) return std::nullopt;
  const auto key = static_cast<std::uint16_t>(kBondKeyBase + *slot);
  const auto lsb = instrument.Lsb();
  s_->ps[key] = Bytes(lsb.begin(), lsb.end());
  s_->bondTypes[key] = instrument.type;
  // Without a central (unplugged), the next power-up gives it the bond.
  if (s_->central) s_->central->AddBond(instrument);
  return slot;
}

std::optional<std::uint8_t> Firmware::BondSlot(const air::Address& instrument) const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->BondSlotLocked(instrument);
}

void Firmware::WithholdResponse(MessageId command, int times) {
  s_->SetKnob(Knob::Kind::Withhold, command, 0, times);
}

void Firmware::DelayResponse(MessageId command, std::uint32_t ms, int times) {
  s_->SetKnob(Knob::Kind::Delay, command, ms, times);
}

void Firmware::FailCommand(MessageId command, std::uint16_t code, int times) {
  s_->SetKnob(Knob::Kind::Fail, command, code, times);
}

// Knobs of one kind for one command are used in the order they were set: two FailCommand calls
// with times 1 fail the next command with the first code and the one after with the second. A
// negative times never runs out and hides later ones; zero removes them all.
void Firmware::State::SetKnob(Knob::Kind kind, MessageId msg, std::uint32_t value, int times) {
  std::lock_guard<std::mutex> lock(mutex);
  if (times != 0) {
    knobs.push_back(Knob{kind, msg, value, times});
    return;
  }
  knobs.erase(std::remove_if(knobs.begin(), knobs.end(),
                             [&](const Knob& k) { return k.kind == kind && k.msg == msg; }),
              knobs.end());
}

void Firmware::ClearKnobs() {
  std::lock_guard<std::mutex> lock(s_->mutex);
  s_->knobs.clear();
}

void Firmware::SetChunking(std::vector<std::size_t> sizes, std::uint32_t gapMs) {
  std::lock_guard<std::mutex> lock(s_->mutex);
  s_->output.SetChunkingLocked(std::move(sizes), gapMs);
}

void Firmware::SetMerge(std::size_t count) {
  {
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->merge = std::max<std::size_t>(count, 1);
    // Packets waiting under the old count may already be enough for the new one: with 3 waiting,
    // SetMerge(2) sends all 3, while SetMerge(5) leaves them for Emit to complete.
    if (s_->mergePending == 0 || s_->mergePending < s_->merge) return;
  }
  After(0, [this] {
    std::string block;
    {
      std::lock_guard<std::mutex> lock(s_->mutex);
      if (s_->mergePending < s_->merge) return;
      block = std::move(s_->mergeBuffer);
      s_->mergeBuffer.clear();
      s_->mergePending = 0;
    }
    // What waited goes as one block, uncut.
    s_->output.Output(std::move(block), 0);
  });
}

void Firmware::SetDumpEndMarker(bool on) {
  std::lock_guard<std::mutex> lock(s_->mutex);
  s_->dumpEndMarker = on;
}

// Goes round Emit, so the bytes are not counted as a packet and do not wait for SetMerge; they may
// overtake packets held there.
void Firmware::Push(std::string bytes) {
  After(0, [this, bytes = std::move(bytes)]() mutable { s_->output.Output(std::move(bytes), 0); });
}

void Firmware::PushPacket(std::uint8_t type, MessageId msg, Bytes payload,
                          std::optional<std::uint8_t> length) {
  After(0, [this, type, msg, payload = std::move(payload), length] {
    std::string packet = Packet(type, msg, payload);
    if (length) packet[1] = static_cast<char>(*length);
    s_->Emit(std::move(packet));
  });
}

void Firmware::OnReceive(std::string_view bytes) { s_->Receive(bytes); }

void Firmware::OnStart() {
  {
    // What was left to merge is dropped and the output reset before PowerUp, since PowerUp already
    // emits the boot event. A system_reset does not pass here, so packets waiting to be merged
    // survive it.
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->mergeBuffer.clear();
    s_->mergePending = 0;
  }
  s_->output.Reset();
  s_->PowerUp();
}

void Firmware::OnStop() {
  s_->PowerDown();
  s_->Note("unplugged");
}

// ---------------------------------------------------------------- framing

void Firmware::State::Receive(std::string_view bytes) {
  // Bytes may come in any split: rx keeps an unfinished rest for the next call, and the loop takes
  // out whole packets until none is left, so one call can decode several commands.
  rx.append(bytes);
  while (!rx.empty()) {
    if (rx[0] != static_cast<char>(kCommand)) {
      // Not the start of a command: drop up to the next byte that may be.
      std::size_t next = rx.find(static_cast<char>(kCommand));
      if (next == std::string::npos) next = rx.size();
      Reject("not a command: " + HexBytes(std::string_view(rx).substr(0, next)));
      rx.erase(0, next);
      continue;
    }
    if (rx.size() < 4) break;
    // The header's second byte is the payload length; the cast keeps lengths above 127 from
    // turning negative. A length of 5 needs 9 bytes in rx.
    const std::size_t size = 4 + static_cast<std::uint8_t>(rx[1]);
    if (rx.size() < size) break;
    std::string packet = rx.substr(0, size);
    rx.erase(0, size);
    Decode(std::move(packet));
  }
  if (rx.empty()) return;
  // Each call that leaves a rest takes a new mark, so only the timer of the latest one can act:
  // bytes arriving after 900 ms give the packet another 1000 ms.
  const std::uint64_t mark = ++rxMark;
  Later(kPartialPacketMs, [this, mark] {
    if (mark != rxMark || rx.empty()) return;
    Reject("unfinished packet: " + HexBytes(rx));
    rx.clear();
  });
}

void Firmware::State::Decode(std::string packet) {
  const MessageId msg{static_cast<std::uint8_t>(packet[2]), static_cast<std::uint8_t>(packet[3])};
  const CommandSpec* spec = FindCommand(msg);
  if (spec == nullptr) {
    Reject("unknown command: " + HexBytes(packet));
    return;
  }
  Bytes payload(packet.begin() + 4, packet.end());
  // The size test comes first, so the count byte is read only when it exists.
  // attclient_write_command has 3 fixed bytes: with a count byte of 20 the payload must be exactly
  // 24 bytes.
  const bool sized = spec->array ? payload.size() > spec->length &&
                                       payload.size() == spec->length + 1 + payload[spec->length]
                                 : payload.size() == spec->length;
  if (!sized) {
    Reject(std::string(spec->name) + " with a payload of the wrong size: " + HexBytes(packet));
    return;
  }
  CommandRecord record{msg, spec->name, std::move(payload), bench().clock().Now()};
  {
    std::lock_guard<std::mutex> lock(mutex);
    commands.push_back(record);
  }
  if (restarting) {
    // A dongle that is restarting hears nothing.
    Handled(1);
    return;
  }
  Take(std::move(record));
}

void Firmware::State::Reject(const std::string& why) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    ++malformed;
  }
  Note("dropped " + why);
}

// ---------------------------------------------------------------- the command queue

void Firmware::State::Take(CommandRecord command) {
  // Knobs are used up when the command arrives, not when it is carried out, so one set while a
  // command waits in the queue no longer touches it.
  Queued queued;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The first knob of each kind that names the command applies, once.
    auto use = [&](Knob::Kind kind) -> std::optional<std::uint32_t> {
      for (auto it = knobs.begin(); it != knobs.end(); ++it) {
        if (it->kind != kind || !(it->msg == command.msg)) continue;
        const std::uint32_t value = it->value;
        if (it->remaining > 0 && --it->remaining == 0) knobs.erase(it);
        return value;
      }
      return std::nullopt;
    };
    queued.withhold = use(Knob::Kind::Withhold).has_value();
    queued.delay = use(Knob::Kind::Delay);
    // A command whose response has no place for a code leaves its Fail knob unused, rather than
    // using up a count for nothing.
    if (FindCommand(command.msg)->result != ResultPlace::None) {
      if (auto code = use(Knob::Kind::Fail)) queued.fail = static_cast<std::uint16_t>(*code);
    }
  }
  queued.command = std::move(command);
  queue.push_back(std::move(queued));
  Pump();
}

void Firmware::State::Pump() {
  while (!held && !queue.empty()) {
    // Taken out of the queue before it is carried: a system_reset clears the queue from inside
    // Carry, and the loop then ends.
    Queued next = std::move(queue.front());
    queue.pop_front();
    if (next.delay) {
      // A delay stops the whole queue so that answers keep their order: with system_hello delayed
      // by 500 ms, a system_get_info behind it waits too.
      held = true;
      const std::uint32_t ms = *next.delay;
      next.delay.reset();
      Later(ms, [this, next = std::move(next)] {
        // This must come before Carry. A delayed system_reset runs PowerDown inside Carry, which
        // would otherwise count this command as lost, and Carry counts it once more.
        held = false;
        Carry(next);
        Pump();
      });
      return;
    }
    Carry(next);
  }
}

// Sets up what Answer needs, the message, its handle and whether to stay silent, then runs the
// command. A withheld command still takes effect and its events still go out; a failed one is
// never dispatched. Both count as handled.
void Firmware::State::Carry(const Queued& queued) {
  const CommandRecord& command = queued.command;
  answering = command.msg;
  answeringHandle = command.payload.empty() ? 0 : command.payload[0];
  withholding = queued.withhold;
  if (queued.fail) {
    Answer(*queued.fail);
  } else {
    Dispatch(command);
  }
  withholding = false;
  Handled(1);
}

void Firmware::State::Handled(std::size_t count) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    handled += count;
  }
  cv.notify_all();
}

void Firmware::State::Dispatch(const CommandRecord& command) {
  switch (command.msg.cls) {
    case 0:
      SystemCommand(command);
      break;
    case 1:
      FlashCommand(command);
      break;
    case 3:
      ConnectionCommand(command);
      break;
    case 4:
      AttclientCommand(command);
      break;
    case 5:
      SmCommand(command);
      break;
    case 6:
      GapCommand(command);
      break;
    default:
      break;
  }
}

void Firmware::State::Answer(Bytes payload) {
  if (withholding) return;
  Emit(Packet(kCommand, answering, payload));
}

// Puts a bare result code where the command's response has it. For connection_disconnect on handle
// 2 the payload is the byte 2 and then the code; FirstHandle commands get the code and a handle of
// 0. Without a result place nothing is sent.
void Firmware::State::Answer(std::uint16_t code) {
  Writer w;
  switch (FindCommand(answering)->result) {
    case ResultPlace::None:
      return;
    case ResultPlace::First:
      w.U16(code);
      break;
    case ResultPlace::FirstHandle:
      w.U16(code).U8(0);
      break;
    case ResultPlace::AfterHandle:
      w.U8(answeringHandle).U16(code);
      break;
  }
  Answer(w.Take());
}

void Firmware::State::Event(MessageId msg, Bytes payload) { Emit(Packet(kEvent, msg, payload)); }

// ---------------------------------------------------------------- output

void Firmware::State::Emit(std::string packet) {
  ShapedOutput::Chunks chunks;
  {
    std::lock_guard<std::mutex> lock(mutex);
    ++stats.packets;
    mergeBuffer += packet;
    // With merge at 3, two packets stay in the buffer and the third sends all of them as one
    // block. The block is cut under the mutex, which also guards the chunking that SetChunking
    // sets, and queued once the mutex is free.
    if (++mergePending < merge) return;
    std::string block = std::move(mergeBuffer);
    mergeBuffer.clear();
    mergePending = 0;
    chunks = output.CutLocked(block);
  }
  output.Queue(std::move(chunks));
}

// ---------------------------------------------------------------- power

void Firmware::State::PowerUp() {
  // Volatile state returns to its defaults, while the store, the bond types, the knobs and the
  // running counts live through a reboot.
  ++epoch;
  restarting = false;
  rx.clear();
  queue.clear();
  held = false;
  bondable = false;
  scanInterval = 0x4B;
  scanWindow = 0x32;
  activeScan = true;
  gap = Gap::Idle;
  shown.clear();
  cancelled = 0;
  slots.Assign(config.maxConnections);

  // Tied to this epoch, and holding the firmware only weakly so that it does not keep it alive.
  // weak_from_this needs a shared_ptr owner, which Plug's make_shared gives.
  post = PostWithin(fw.weak_from_this(), epoch);
  auto central = air::TheAir().NewCentral(config.address, Listener());
  {
    std::lock_guard<std::mutex> lock(mutex);
    this->central = central;
    SyncBondsLocked();
  }
  Note("boot");
  Event(evt::kSystemBoot, SystemInfo());
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Raised after the event, so that whoever WaitBoots releases knows that the boot event has
    // been through Emit.
    ++boots;
  }
  cv.notify_all();
}

void Firmware::State::PowerDown() {
  ++epoch;
  post = nullptr;
  std::shared_ptr<air::Central> off;
  {
    std::lock_guard<std::mutex> lock(mutex);
    off = std::move(central);
  }
  if (off) off->Close();
  // Commands waiting behind one held by a delay are lost with the dongle.
  Handled(queue.size() + (held ? 1 : 0));
  // Cleared only after the count above, which reads its size: three waiting and one held make
  // four.
  queue.clear();
  held = false;
  gap = Gap::Idle;
  slots.Assign(config.maxConnections);
}

// These 12 bytes serve both the boot event and the system_get_info answer, so the two agree.
Bytes Firmware::State::SystemInfo() const {
  return Writer()
      .U16(config.major)
      .U16(config.minor)
      .U16(config.patch)
      .U16(config.build)
      .U16(config.linkLayerVersion)
      .U8(config.protocolVersion)
      .U8(config.hardware)
      .Take();
}

std::shared_ptr<air::Central> Firmware::State::Central() const {
  std::lock_guard<std::mutex> lock(mutex);
  return central;
}

// ---------------------------------------------------------------- bonds

std::optional<std::uint8_t> Firmware::State::BondSlotLocked(const air::Address& instrument) const {
  const auto lsb = instrument.Lsb();
  for (std::uint8_t slot = 0; slot < config.maxBonds; ++slot) {
    auto it = ps.find(static_cast<std::uint16_t>(kBondKeyBase + slot));
    // Only the six address bytes are compared, not the type. A value of another size is no bond
    // here, though its key still keeps the slot from being free.
    if (it != ps.end() && it->second.size() == 6 && LsbOf(it->second) == lsb) return slot;
  }
  return std::nullopt;
}

std::optional<std::uint8_t> Firmware::State::FreeBondSlotLocked() const {
  for (std::uint8_t slot = 0; slot < config.maxBonds; ++slot) {
    if (ps.find(static_cast<std::uint16_t>(kBondKeyBase + slot)) == ps.end()) return slot;
  }
  return std::nullopt;
}

// Picks a slot as AddBond does, but tells the central nothing when it succeeds, since the pairing
// has left the bond there already. An empty return means the store was full.
std::optional<std::uint8_t> Firmware::State::StoreBond(const air::Address& instrument) {
  std::optional<std::uint8_t> slot;
  {
    std::lock_guard<std::mutex> lock(mutex);
    slot = BondSlotLocked(instrument);
    if (!slot) slot = FreeBondSlotLocked();
    if (slot) {
      const auto key = static_cast<std::uint16_t>(kBondKeyBase + *slot);
      const auto lsb = instrument.Lsb();
      ps[key] = Bytes(lsb.begin(), lsb.end());
      bondTypes[key] = instrument.type;
    } else if (central) {
      // No room in the store: the bond the pairing left is not kept.
      central->ForgetBond(instrument);
    }
  }
  if (slot) Note("bond " + std::to_string(*slot) + " with " + instrument.Text());
  return slot;
}

// The predicate runs under the mutex and must not take it. Erased bonds go in three steps: out of
// the store, out of the central, then out of the links' slots. With no central, the next
// power-up's SyncBondsLocked brings the central into line.
void Firmware::State::EraseKeys(const std::function<bool(std::uint16_t key)>& which) {
  std::vector<std::string> forgotten;
  {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::array<std::uint8_t, 6>> bonds;
    for (auto it = ps.begin(); it != ps.end();) {
      if (!which(it->first)) {
        ++it;
        continue;
      }
      if (IsBondKey(it->first, config.maxBonds) && it->second.size() == 6) {
        bonds.push_back(LsbOf(it->second));
      }
      bondTypes.erase(it->first);
      it = ps.erase(it);
    }
    if (central && !bonds.empty()) {
      for (const auto& bond : central->Bonds()) {
        if (std::find(bonds.begin(), bonds.end(), bond.Lsb()) == bonds.end()) continue;
        central->ForgetBond(bond);
        forgotten.push_back(bond.Text());
      }
    }
  }
  for (const auto& text : forgotten) Note("bond with " + text + " erased");
  // Links no longer name a slot that is gone.
  std::lock_guard<std::mutex> lock(mutex);
  for (auto& slot : slots) {
    // 0xFF marks a link without a bond. After slot 2 is erased, a link that named 2 gets 0xFF.
    if (slot && slot->bond != 0xFF &&
        ps.count(static_cast<std::uint16_t>(kBondKeyBase + slot->bond)) == 0) {
      slot->bond = 0xFF;
    }
  }
}

void Firmware::State::SyncBondsLocked() {
  // The store is the dongle's flash: the central holds the bonds it lists,
  // and no other.
  std::vector<air::Address> stored;
  for (std::uint8_t slot = 0; slot < config.maxBonds; ++slot) {
    const auto key = static_cast<std::uint16_t>(kBondKeyBase + slot);
    auto it = ps.find(key);
    if (it == ps.end() || it->second.size() != 6) continue;
    air::Address address;
    // The store holds the address bytes in the opposite order: a value of 01 02 03 04 05 06
    // becomes 06 05 04 03 02 01.
    for (std::size_t i = 0; i < 6; ++i) address.bytes[i] = it->second[5 - i];
    auto type = bondTypes.find(key);
    address.type = type == bondTypes.end() ? 0 : type->second;
    stored.push_back(address);
  }
  for (const auto& bond : central->Bonds()) {
    if (std::find(stored.begin(), stored.end(), bond) == stored.end()) central->ForgetBond(bond);
  }
  for (const auto& address : stored) {
    if (!central->HasBond(address)) central->AddBond(address);
  }
}

// ---------------------------------------------------------------- system, flash, sm

void Firmware::State::SystemCommand(const CommandRecord& command) {
  if (command.msg == cmd::kSystemReset) {
    // From here until PowerUp clears the flag, Decode records commands but does not act on them.
    // The reset itself gets no answer; the library hears the boot event after resetMs. The restart
    // is scheduled after PowerDown has moved the epoch on.
    restarting = true;
    Note("reset");
    PowerDown();
    Later(config.resetMs, [this] { PowerUp(); });
  } else if (command.msg == cmd::kSystemHello) {
    Answer(Bytes{});
  } else if (command.msg == cmd::kSystemAddressGet) {
    Answer(Writer().Address(config.address).Take());
  } else if (command.msg == cmd::kSystemGetConnections) {
    Answer(Writer().U8(config.maxConnections).Take());
  } else if (command.msg == cmd::kSystemGetInfo) {
    Answer(SystemInfo());
  }
}

void Firmware::State::FlashCommand(const CommandRecord& command) {
  if (command.msg == cmd::kFlashPsDump) {
    std::map<std::uint16_t, Bytes> keys;
    bool endMarker;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Copied because Event goes through Emit, which takes the same mutex; sending under the lock
      // would deadlock.
      keys = ps;
      endMarker = dumpEndMarker;
    }
    Answer(Bytes{});
    // One event for each key, in rising key order; two keys with the marker on make an answer and
    // three events.
    for (const auto& [key, value] : keys) Event(evt::kFlashPsKey, Writer().U16(key).Array(value).Take());
    if (endMarker) Event(evt::kFlashPsKey, Writer().U16(kDumpEndKey).U8(0).Take());
  } else if (command.msg == cmd::kFlashPsEraseAll) {
    EraseKeys([](std::uint16_t) { return true; });
    Answer(Bytes{});
  } else if (command.msg == cmd::kFlashPsErase) {
    const std::uint16_t key = U16At(command.payload, 0);
    EraseKeys([key](std::uint16_t k) { return k == key; });
    Answer(result::kSuccess);
  }
}

void Firmware::State::SmCommand(const CommandRecord& command) {
  if (command.msg == cmd::kSmEncryptStart) {
    EncryptStart(command);
  } else if (command.msg == cmd::kSmSetBondableMode) {
    bondable = command.payload[0] != 0;
    Answer(Bytes{});
  } else if (command.msg == cmd::kSmDeleteBonding) {
    const std::uint8_t slot = command.payload[0];
    // 0xFF stands for all bonds; other keys in the store stay, which sets this apart from
    // flash_ps_erase_all.
    if (slot == 0xFF) {
      EraseKeys([this](std::uint16_t key) { return IsBondKey(key, config.maxBonds); });
      Answer(result::kSuccess);
      return;
    }
    const auto key = static_cast<std::uint16_t>(kBondKeyBase + slot);
    bool present;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Without the range test a slot past maxBonds would reach keys that are not bonds. The lock
      // ends before EraseKeys, which takes it itself.
      present = slot < config.maxBonds && ps.count(key) != 0;
    }
    if (!present) {
      Answer(result::kInvalidParameter);
      return;
    }
    EraseKeys([key](std::uint16_t k) { return k == key; });
    Answer(result::kSuccess);
  }
}

}  // namespace sim::bgapi
