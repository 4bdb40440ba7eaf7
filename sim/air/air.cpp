// The air's world: its thread and clock, advertising and connections,
// instruments with their attribute tables and line behaviour, centrals and
// their links.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include <pthread.h>

#include "sim/air/internal.h"
#include "sim/bench.h"

namespace sim::air {

namespace {

constexpr std::size_t kLogLimit = 1u << 16;
constexpr std::size_t kLineLimit = 4096;
// The longest a wait of the air thread lasts in real time, so that a change
// of the clock's scale takes effect soon.
constexpr auto kLongestWait = std::chrono::milliseconds(20);

std::string Code(std::uint8_t code) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", code);
  return text;
}

std::string Lower(std::string text) {
  // Only ASCII letters change, whatever the locale, so a command compares the same on every
  // machine.
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Control characters shown as \xNN, for log lines.
std::string Printable(const std::string& text) {
  std::string out;
  // Unsigned on purpose: where char is signed, a byte such as 0x80 would be negative, pass as
  // below 0x20 and print with leading F digits.
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

template <typename T>
void Erase(std::vector<std::shared_ptr<T>>& list, const T* item) {
  // Compares by address, not by content. An item that is not in the list leaves it as it was, so
  // callers need not check first.
  list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& p) { return p.get() == item; }),
             list.end());
}

}  // namespace

// ---------------------------------------------------------------- the world

World::World() {
  // Started in the constructor's body, when the members Run reads are already initialized.
  std::thread([this] { Run(); }).detach();  // lives as long as the process, like the bench
}

World& TheWorld() {
  // The static's initializer runs once even when several threads arrive together, so there is one
  // air thread and one reset hook.
  static World* world = [] {
    auto* created = new World();  // outlives every thread that may call in
    bench().AddResetHook([] { TheAir().Reset(); });
    return created;
  }();
  return *world;
}

void World::PostLocked(double dueMs, std::function<void()> run) {
  // The action carries the generation current at posting; Run drops it unrun if Reset has raised
  // the number since. The poke wakes the thread, which may be sleeping towards a later time.
  actions.push(Action{dueMs, nextOrder++, generation, std::move(run)});
  PokeLocked();
}

void World::PostLocked(Batch batch) {
  if (batch.Empty()) return;
  // std::function needs a copyable target, so the batch sits behind a shared pointer and copies of
  // the action share it. It is due at once, but runs on the air thread without the lock.
  auto shared = std::make_shared<Batch>(std::move(batch));
  PostLocked(NowMs(), [shared] { shared->Run(); });
}

void World::CallLocked(Batch& batch, const CentralPtr& central, std::function<void(const CentralListener&)> call,
                       bool report) {
  // A link whose central is gone yields a null owner; its calls are dropped here so that callers
  // need not test for it.
  if (!central) return;
  // Nothing is called yet: the lock is held here and a listener may call back into the air. The
  // entry holds a share of the central's state, which therefore lives until the batch has run or
  // been thrown away.
  batch.calls.push_back([central, call = std::move(call), report] {
    TheWorld().Call(central, call, report);
  });
}

void World::Call(const CentralPtr& central, const std::function<void(const CentralListener&)>& call, bool report) {
  Central::State& cs = *central;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Checked at delivery, not when the call was batched: a Close or StopScan in between still
    // suppresses it. The scanning test applies to advertising reports alone; connection events and
    // request results arrive whether or not the central scans.
    if (cs.closed || (report && !cs.scanning)) return;
    // Marks whose listener is running, so that AwaitCallsLocked can wait for it. The mark is set
    // under the same lock as the closed test, which leaves no gap in which Close could miss a call
    // about to start.
    calling = central.get();
  }
  try {
    // Runs without the mutex, so a listener may start scans, connect or submit requests from
    // inside its callback.
    call(cs.listener);  // the listener never changes after the central is made
  } catch (...) {
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    calling = nullptr;
  }
  callCv.notify_all();
}

void World::AwaitCallsLocked(std::unique_lock<std::mutex>& lock, const Central::State* central) {
  // The calls are made on this thread, so waiting here would be waiting for itself. That is what
  // lets a listener close its own central from within a callback.
  if (std::this_thread::get_id() == airThread) return;
  // With a central given, only a call into that one is waited for; null waits until no call is
  // running. The wait releases the mutex, which World::Call needs to clear the mark.
  callCv.wait(lock, [&] { return calling == nullptr || (central != nullptr && calling != central); });
}

namespace {

// ---------------------------------------------------------------- instruments

using IState = Instrument::State;

std::uint8_t FlagsLocked(const IState& is) {
  // A configured value wins. Otherwise an instrument that needs security announces 0x05 while it
  // has no bond and 0x04 once it has one, so adding or forgetting bonds changes what it advertises
  // next.
  if (is.config.flags) return *is.config.flags;
  if (is.config.need == Need::None) return 0x06;
  return is.bonds.empty() ? 0x05 : 0x04;
}

Bytes AdvLocked(const IState& is) {
  // Fixed data replaces the built data as a whole: name, flags and service value changed later
  // then no longer show in the advertising.
  if (is.config.advData) return *is.config.advData;
  return BuildAdvData(FlagsLocked(is), is.config.name, is.config.serviceValue);
}

Bytes ScanResponseLocked(const IState& is) {
  if (is.config.scanResponse) return *is.config.scanResponse;
  return BuildScanResponse();
}

// A full instrument falls silent: with maxLinks 1, one link stops its advertising and
// DropLinkLocked brings it back.
bool AdvertisingLocked(const IState& is) { return is.inRange && is.links.size() < is.config.maxLinks; }

// The records keep their latest entries.
template <typename T>
void Record(std::vector<T>& records, T entry) {
  // At 65536 entries the oldest 16384 go in one step. Erasing a single entry per append would
  // shift the whole vector each time.
  if (records.size() >= kLogLimit) records.erase(records.begin(), records.begin() + kLogLimit / 4);
  records.push_back(std::move(entry));
}

void LogLocked(IState& is, std::string line) { Record(is.log, std::move(line)); }

bool BondedLocked(const IState& is, const Address& central) { return is.bonds.count(central) != 0; }

CentralPtr OwnerLocked(Link::State& ls) { return ls.owner.lock(); }

// Takes the link down on both sides: the central hears `centralReason`, the
// instrument's log `instrumentReason`; requests still under way end with the
// central's reason, after its disconnection call.
void DropLinkLocked(World& w, const std::shared_ptr<Link>& link, std::uint8_t centralReason,
                    std::uint8_t instrumentReason, Batch& batch) {
  Link::State& ls = Access::Of(*link);
  // The guard makes a second drop harmless, for example a supervision timeout that comes due after
  // Disconnect. Clearing up before the rest also stops queued requests and replies for this link.
  if (!ls.up) return;
  ls.up = false;
  ls.lost = false;
  ls.line.clear();
  if (auto instrument = ls.instrument.lock()) {
    IState& is = Access::Of(*instrument);
    Erase(is.links, link.get());
    // Subscriptions outlive the link for a bonded central alone; one without a bond starts from
    // zero at its next connection.
    if (!BondedLocked(is, ls.central)) is.cccds.erase(ls.central);
    LogLocked(is, "link down " + ls.central.Text() + " " + Code(instrumentReason));
    // It advertises again: back on its grid from now.
    is.nextAdvMs = std::max(is.nextAdvMs, NowMs());
  }
  auto central = OwnerLocked(ls);
  if (central) Erase(central->links, link.get());
  // Batched before the pending requests below, which gives the order the listener sees: first
  // disconnected, then the end of its requests.
  w.CallLocked(batch, central, [link, centralReason](const CentralListener& l) {
    if (l.disconnected) l.disconnected(link, centralReason);
  });
  // Moved out first, so that the link no longer holds the entries when their end functions run,
  // and nothing can end one a second time.
  auto pending = std::move(ls.pending);
  ls.pending.clear();
  for (auto& [id, end] : pending) {
    w.CallLocked(batch, central, [end = std::move(end), centralReason](const CentralListener&) {
      end(centralReason);
    });
  }
  w.PokeLocked();
}

void DropAllLocked(World& w, IState& is, std::uint8_t reason, Batch& batch) {
  // A copy, because DropLinkLocked erases from is.links while this loop walks. It also keeps the
  // links alive until the loop is done.
  const auto links = is.links;
  for (const auto& link : links) DropLinkLocked(w, link, reason, reason, batch);
}

// What the table says about an attribute, for this link.
AttServer ServerLocked(Instrument& instrument, Link::State& ls) {
  IState& is = Access::Of(instrument);
  // The two functions hold references to the instrument's and the link's state, so the server is
  // good for one piece of work under the lock and must not be stored.
  AttServer server{is.config.table, nullptr, nullptr};
  server.valueOf = [&is, &ls](const Attribute& a) -> Bytes {
    // Read from the live config instead of the table, so a rename by SetName or by a written value
    // shows in the next read.
    if (a.type == kDeviceNameUuid && a.properties != 0) {
      return Bytes(is.config.name.begin(), is.config.name.end());
    }
    if (a.type == kCccdUuid) {
      std::uint16_t v = 0;
      auto central = is.cccds.find(ls.central);
      if (central != is.cccds.end()) {
        auto it = central->second.find(a.handle);
        if (it != central->second.end()) v = it->second;
      }
      // Low byte first: a stored 0x0002 reads as 02 00. A central that has written nothing here
      // reads 00 00.
      return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
    }
    // Written values are kept beside the table; until the first write the attribute shows the
    // table's initial value.
    auto it = is.values.find(a.handle);
    return it != is.values.end() ? it->second : a.value;
  };
  server.access = [&is, &ls](const Attribute& a, bool) -> std::uint8_t {
    // Service and characteristic declarations stay readable without security, so a central can
    // discover the table before it pairs.
    if (!a.guarded || a.type == kPrimaryServiceUuid || a.type == kCharacteristicUuid) return 0;
    if (is.config.need == Need::None || ls.encrypted) return 0;
    // The error hints at the remedy: with a bond on the instrument's side encrypting is the next
    // step, without one pairing is.
    return BondedLocked(is, ls.central) ? att::kInsufficientEncryption : att::kInsufficientAuthentication;
  };
  return server;
}

// A fault set for this request, taken.
std::optional<std::uint8_t> FaultLocked(IState& is, std::uint8_t opcode, std::uint16_t handle) {
  for (auto it = is.attFaults.begin(); it != is.attFaults.end(); ++it) {
    // A fault set for handle 0 fits any handle. The first match in the order of setting is used up
    // first.
    if (it->opcode != opcode || (it->handle != 0 && it->handle != handle)) continue;
    const std::uint8_t error = it->error;
    // A fault set for two times goes from 2 to 1, then to 0 and out of the list; the third request
    // is served normally. The error is copied above because the erase ends the entry's life.
    if (--it->remaining <= 0) is.attFaults.erase(it);
    return error;
  }
  return std::nullopt;
}

// The characteristic a reply goes out on for this link, and how.
struct Route {
  std::uint8_t opcode = 0;
  std::uint16_t handle = 0;
};

std::optional<Route> RouteLocked(const IState& is, const Link::State& ls) {
  const GattTable& table = is.config.table;
  // The order is the preference: the indicating characteristic is tried first, the notifying one
  // when the first is missing, not switched on or closed to this link.
  for (const Uuid& uuid : {kIndicateCharUuid, kNotifyCharUuid}) {
    const std::uint16_t handle = table.ValueHandle(uuid);
    const std::uint16_t cccd = handle != 0 ? table.CccdOf(handle) : 0;
    if (cccd == 0) continue;
    const Attribute* value = table.At(handle);
    // Skipped, not refused: the other characteristic may still carry the reply over an unencrypted
    // link.
    if (value->guarded && is.config.need == Need::Encryption && !ls.encrypted) continue;
    std::uint16_t on = 0;
    auto central = is.cccds.find(ls.central);
    if (central != is.cccds.end()) {
      auto it = central->second.find(cccd);
      if (it != central->second.end()) on = it->second;
    }
    // Both the subscription bit and the matching property are needed. With 0x0003 written to a
    // characteristic that offers both, the reply goes out as an indication.
    if ((on & 0x0002) != 0 && (value->properties & prop::kIndicate) != 0) return Route{att::kIndication, handle};
    if ((on & 0x0001) != 0 && (value->properties & prop::kNotify) != 0) return Route{att::kNotification, handle};
  }
  return std::nullopt;
}

// Sends bytes to the link as values of at most 20 bytes.
void SendLocked(World& w, IState& is, const std::shared_ptr<Link>& link, const std::string& bytes,
                Batch& batch) {
  Link::State& ls = Access::Of(*link);
  // Checked when the bytes leave, not when the command came in, since the link may have gone down
  // or out of range during the reply delay.
  if (!ls.up || ls.lost || bytes.empty()) return;
  const auto route = RouteLocked(is, ls);
  // As on a real line, bytes nobody subscribed to are gone: they are logged and not kept for a
  // later subscription.
  if (!route) {
    LogLocked(is, "reply lost, nothing switched on: " + Printable(bytes));
    return;
  }
  auto central = OwnerLocked(ls);
  // A reply of 45 bytes leaves as 20, 20 and 5. The boundaries carry no meaning, so the receiver
  // has to join the values itself.
  for (std::size_t at = 0; at < bytes.size(); at += att::kMaxValue) {
    Bytes chunk(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + att::kMaxValue)));
    Record(is.sent, SentValue{bench().clock().Now(), ls.central, route->opcode, route->handle, chunk});
    // The probe runs with the air's mutex held. It must not call methods that take the lock, since
    // the mutex is not recursive.
    if (w.probes.sent) w.probes.sent(link->Peer(), chunk);
    w.CallLocked(batch, central, [link, route = *route, chunk = std::move(chunk)](const CentralListener& l) {
      if (l.value) l.value(link, route.opcode, route.handle, chunk);
    });
  }
}

// Runs `work` on the air thread `ms` from now with the instrument still there.
void LaterLocked(World& w, Instrument& instrument, std::uint32_t ms,
                 std::function<void(World&, Instrument&, Batch&)> work) {
  // Held weakly, so a queued action does not keep a removed instrument alive; if it is gone by
  // then, the work is skipped.
  std::weak_ptr<Instrument> weak = instrument.shared_from_this();
  w.PostLocked(NowMs() + ms, [weak, work = std::move(work)] {
    auto instrument = weak.lock();
    if (!instrument) return;
    World& w = TheWorld();
    // Batch and instrument are declared outside the locked block: the calls are made after the
    // unlock, and a last share of the instrument also goes without the mutex held.
    Batch batch;
    {
      std::lock_guard<std::mutex> lock(w.mutex);
      work(w, *instrument, batch);
    }
    batch.Run();
  });
}

void ForgetBondsLocked(IState& is) {
  // Clears the instrument's side alone. The centrals keep theirs in centralBonds, so a later
  // Encrypt is refused until the two pair again.
  is.bonds.clear();
  is.cccds.clear();
}

void CommandLocked(World& w, Instrument& instrument, const std::shared_ptr<Link>& link,
                   const std::string& command) {
  IState& is = Access::Of(instrument);
  Record(is.commands, ReceivedCommand{command, bench().clock().Now()});
  // Wakes WaitCommands, which watches the size of the record. Commands count as seen even when no
  // reply follows.
  w.seenCv.notify_all();
  const std::string lower = Lower(command);
  // Tested before the set replies, so a reply given for this command is not used. The bonds go at
  // once; the links fall after the reply delay.
  if (lower == "bt rst" || lower == "btrst") {
    ForgetBondsLocked(is);
    LogLocked(is, "reset: bonds forgotten");
    LaterLocked(w, instrument, is.replyDelayMs, [](World& w, Instrument& instrument, Batch& batch) {
      DropAllLocked(w, Access::Of(instrument), hci::kRemoteUserTerminated, batch);
    });
    return;
  }
  // Two values, three cases: set with a text answers with it, set without one keeps quiet on
  // purpose, and not set leaves the default answer to "?" open.
  std::optional<std::string> reply;
  bool set = false;
  for (const auto& [text, answer] : is.replies) {
    if (Lower(text) == lower) {
      reply = answer;
      set = true;
      break;
    }
  }
  // The reading source runs under the air's lock and must not call back into it. The default
  // answer gets its closing "\r" here, whereas a reply from SetReply is sent just as given.
  if (!set && lower == "?") reply = (is.config.readings ? is.config.readings(is.readingIndex++) : "") + "\r";
  if (!reply) return;
  if (is.silent) {
    LogLocked(is, "silent, no reply to " + Printable(command));
    return;
  }
  // The reply belongs to the link that asked. If that link has ended, it is dropped and does not
  // go to another one.
  std::weak_ptr<Link> weak = link;
  LaterLocked(w, instrument, is.replyDelayMs,
              [weak, text = std::move(*reply)](World& w, Instrument& instrument, Batch& batch) {
                if (auto link = weak.lock()) SendLocked(w, Access::Of(instrument), link, text, batch);
              });
}

void LineLocked(World& w, Instrument& instrument, const std::shared_ptr<Link>& link, const Bytes& bytes) {
  Link::State& ls = Access::Of(*link);
  for (std::uint8_t b : bytes) {
    // A line ends at "\r" and "\n" is ignored, so both "?\r" and "?\r\n" give the command "?". A
    // write may hold several commands or part of one: after "?\rbt" the "bt" stays in ls.line for
    // the next write.
    if (b == '\n') continue;
    if (b == '\r') {
      std::string command;
      // Empties the line before the command is handled, so the next one starts afresh.
      command.swap(ls.line);
      CommandLocked(w, instrument, link, command);
      // ls stays valid even for a link that has ended, as the caller's share holds it; the rest of
      // the bytes are then not acted on.
      if (!ls.up) return;
      continue;
    }
    // Without a "\r" the line would grow for ever; at 4096 characters the oldest one makes room
    // for the new.
    if (ls.line.size() >= kLineLimit) ls.line.erase(0, 1);
    ls.line += static_cast<char>(b);
  }
}

// A write that passed the checks: what it does to the instrument.
void ApplyWriteLocked(World& w, Instrument& instrument, const std::shared_ptr<Link>& link,
                      const Attribute& a, const Bytes& value) {
  IState& is = Access::Of(instrument);
  Link::State& ls = Access::Of(*link);
  if (a.type == kCccdUuid) {
    // Low byte first, so 02 00 becomes 0x0002. Stored by central address and not by link, which
    // lets a bonded central find its subscription again after reconnecting.
    is.cccds[ls.central][a.handle] = static_cast<std::uint16_t>(value[0] | value[1] << 8);
  } else if (a.type == kDeviceNameUuid) {
    is.config.name.assign(value.begin(), value.end());
    LogLocked(is, "renamed " + Printable(is.config.name));
  } else if (a.type == kCommandCharUuid) {
    LineLocked(w, instrument, link, value);
  } else {
    is.values[a.handle] = value;
  }
}

// ---------------------------------------------------------------- procedures

AttResult FromAnswer(const AttAnswer& answer) {
  AttResult r;
  r.error = answer.error;
  r.errorHandle = answer.errorHandle;
  r.value = answer.value;
  return r;
}

// Runs a ranged procedure: requests from start on, each one taking up where
// the last one's findings end, until the range is covered or an error ends it.
template <typename Request, typename Take>
AttResult RangeLocked(IState& is, std::uint8_t opcode, std::uint16_t start, std::uint16_t end,
                      Request&& request, Take&& take) {
  AttResult result;
  std::uint16_t from = start;
  for (;;) {
    AttAnswer answer;
    // The fault is matched against the start of this request, not against handles inside the
    // range. One aimed at a later handle strikes if a request happens to begin there.
    if (auto fault = FaultLocked(is, opcode, from)) {
      answer.error = *fault;
      answer.errorHandle = from;
    } else {
      answer = request(from);
    }
    if (answer.error != 0) {
      // What earlier requests found stays in the result beside the error. A walk that runs past
      // the last attribute ends this way, so an error here does not mean that nothing was found.
      result.error = answer.error;
      result.errorHandle = answer.errorHandle;
      return result;
    }
    // take appends the findings and returns the last handle covered. It reads the back of a list,
    // so an answer without error has to hold at least one entry.
    const std::uint16_t last = take(answer, result);
    // With findings up to 0x0009 the next request starts at 0x000A. The test for 0xFFFF stops the
    // 16-bit sum from wrapping to 0 and starting over.
    if (last >= end || last == 0xFFFF) return result;
    from = static_cast<std::uint16_t>(last + 1);
  }
}

struct Submission {
  bool answered = true;  // a request with a response: it waits for the ATT delay
  std::function<void(std::uint8_t reason)> abandon;
  std::function<void(World&, Instrument&, const std::shared_ptr<Link>&, Batch&)> work;
};

std::uint8_t Submit(Link& link, Submission submission) {
  World& w = TheWorld();
  std::lock_guard<std::mutex> lock(w.mutex);
  Link::State& ls = Access::Of(link);
  auto instrument = ls.instrument.lock();
  // Any code but kSuccess means that nothing was queued and the callback will not be called.
  if (!ls.up || !instrument) return hci::kUnknownConnection;
  const double due =
      std::max(NowMs(), ls.lastDueMs) + (submission.answered ? Access::Of(*instrument).attDelayMs : 0);
  ls.lastDueMs = due;
  std::uint64_t id = 0;
  if (submission.abandon) {
    // Numbers start after the increment, which leaves 0 to mean that nobody waits for this
    // submission.
    id = ++ls.nextRequest;
    ls.pending.emplace(id, std::move(submission.abandon));
  }
  // The action holds a share of the link, so a caller may let go of its own while the request is
  // under way.
  w.PostLocked(due, [self = link.shared_from_this(), id, work = std::move(submission.work)] {
    World& w = TheWorld();
    Batch batch;
    std::shared_ptr<Instrument> instrument;
    {
      std::lock_guard<std::mutex> lock(w.mutex);
      Link::State& ls = Access::Of(*self);
      // Out of range, it hears nothing; the drop ends what waits.
      if (!ls.up || ls.lost) return;
      // Taking the entry out hands the request's end over to the work: a drop from here on no
      // longer reports it as disconnected.
      if (id != 0 && ls.pending.erase(id) == 0) return;
      instrument = ls.instrument.lock();
      if (!instrument) return;
      work(w, *instrument, self, batch);
    }
    batch.Run();
  });
  return hci::kSuccess;
}

// A GATT request: the result goes to `done` on the air thread.
std::uint8_t SubmitAtt(Link& link, AttCallback done,
                       std::function<AttResult(World&, Instrument&, const std::shared_ptr<Link>&)> run) {
  Submission s;
  // Used by DropLinkLocked in place of the work: the caller gets a result with disconnected set
  // instead of waiting for an answer that cannot come.
  s.abandon = [done](std::uint8_t reason) {
    AttResult r;
    r.disconnected = reason;
    if (done) done(r);
  };
  s.work = [done, run = std::move(run)](World& w, Instrument& instrument, const std::shared_ptr<Link>& link,
                                         Batch& batch) {
    AttResult result = run(w, instrument, link);
    // Sent through the central, so a result that comes after Close is dropped like its other
    // calls.
    w.CallLocked(batch, OwnerLocked(Access::Of(*link)),
                 [done, result = std::move(result)](const CentralListener&) {
                   if (done) done(result);
                 });
  };
  return Submit(link, std::move(s));
}

std::uint8_t SubmitSecurity(Link& link, SecurityCallback done,
                            std::function<SecurityResult(World&, Instrument&, Link::State&)> run) {
  Submission s;
  s.abandon = [done](std::uint8_t reason) {
    SecurityResult r;
    r.disconnected = reason;
    if (done) done(r);
  };
  s.work = [done, run = std::move(run)](World& w, Instrument& instrument, const std::shared_ptr<Link>& link,
                                         Batch& batch) {
    SecurityResult result = run(w, instrument, Access::Of(*link));
    w.CallLocked(batch, OwnerLocked(Access::Of(*link)), [done, result](const CentralListener&) {
      if (done) done(result);
    });
  };
  return Submit(link, std::move(s));
}

// ---------------------------------------------------------------- advertising

bool ListenedLocked(const Instrument& instrument, const std::vector<CentralPtr>& centrals) {
  for (const auto& c : centrals) {
    const Central::State& cs = *c;
    // Either reason is enough: a scanning central hears all instruments, an initiating one needs
    // the events of its target alone.
    if (cs.scanning || (cs.target && *cs.target == instrument.address())) return true;
  }
  return false;
}

void LinkUpLocked(World& w, const std::shared_ptr<Instrument>& instrument, const CentralPtr& central, Batch& batch) {
  IState& is = Access::Of(*instrument);
  Central::State& cs = *central;
  auto link = Access::NewLink(++w.nextLinkId, instrument->address());
  Link::State& ls = Access::Of(*link);
  ls.central = cs.address;
  ls.owner = central;
  ls.instrument = instrument;
  ls.supervisionMs = cs.params.supervisionTimeoutMs;
  // Starts the link's queue at now, so the first request waits for its own delay and nothing more.
  ls.lastDueMs = NowMs();
  is.links.push_back(link);
  cs.links.push_back(link);
  // The attempt is over, which allows the central to call Connect for another instrument.
  cs.target.reset();
  LogLocked(is, "link up " + cs.address.Text());
  w.CallLocked(batch, central, [link, address = instrument->address()](const CentralListener& l) {
    if (l.connected) l.connected(ConnectResult{hci::kSuccess, address, link});
  });
}

// One advertising event of an instrument: reports to the scanning centrals,
// then the connection an initiating central was waiting for.
void AdvertiseLocked(World& w, const std::shared_ptr<Instrument>& instrument,
                     const std::vector<CentralPtr>& centrals, Batch& batch) {
  IState& is = Access::Of(*instrument);
  if (w.probes.advertised &&
      std::any_of(centrals.begin(), centrals.end(), [](const CentralPtr& c) { return c->scanning; })) {
    // The second argument is how late the event is against its place on the grid. Called under the
    // lock, like the sent probe.
    w.probes.advertised(instrument->address(), NowMs() - is.nextAdvMs);
  }
  const Bytes scanResponse = ScanResponseLocked(is);
  // Connectable takes precedence. Without it, the scan response decides between an event that can
  // be asked for more and one that cannot.
  const std::uint8_t type = is.config.connectable ? hci::kAdvInd
                            : !scanResponse.empty() ? hci::kAdvScanInd
                                                    : hci::kAdvNonconnInd;
  const ScanReport adv{instrument->address(), type, is.config.rssi, AdvLocked(is)};
  for (const auto& c : centrals) {
    const Central::State& cs = *c;
    if (!cs.scanning) continue;
    w.CallLocked(batch, c, [adv](const CentralListener& l) {
      if (l.report) l.report(adv);
    }, true);
    // An active scanner gets a second report straight after the first, even when the scan response
    // is empty; a passive one gets the advertisement alone.
    if (cs.active && type != hci::kAdvNonconnInd) {
      const ScanReport rsp{instrument->address(), hci::kScanRsp, is.config.rssi, scanResponse};
      w.CallLocked(batch, c, [rsp](const CentralListener& l) {
        if (l.report) l.report(rsp);
      }, true);
    }
  }
  // Only a connectable event can end a central's wait; with connectable off, its target simply
  // stays set.
  if (type != hci::kAdvInd) return;
  for (const auto& c : centrals) {
    Central::State& cs = *c;
    if (!cs.target || *cs.target != instrument->address()) continue;
    // Tested again for each central, since LinkUpLocked above may just have taken the last free
    // place. Those left over keep their target and wait for a later event.
    if (is.links.size() >= is.config.maxLinks) break;
    if (is.connectFailures > 0) {
      // One set failure is spent on each attempt, and the central has to call Connect again. With
      // two failures set, the third attempt makes a link.
      --is.connectFailures;
      cs.target.reset();
      const std::uint8_t status = is.connectFailure;
      LogLocked(is, "connection failed " + cs.address.Text() + " " + Code(status));
      w.CallLocked(batch, c, [status, address = instrument->address()](const CentralListener& l) {
        if (l.connected) l.connected(ConnectResult{status, address, nullptr});
      });
      continue;
    }
    LinkUpLocked(w, instrument, c, batch);
  }
}

}  // namespace

namespace {

// An instrument's turn at `now`: its advertising event when one is due, then
// its place on its grid. False (and nothing done) while it is not
// advertising or nobody listens.
bool TurnLocked(World& w, const std::shared_ptr<Instrument>& instrument, const std::vector<CentralPtr>& centrals,
                double now, Batch& batch) {
  IState& is = Access::Of(*instrument);
  if (!AdvertisingLocked(is) || !ListenedLocked(*instrument, centrals)) return false;
  // At least 1 ms: an interval of 0 would divide by zero below and leave the next event at the
  // same instant.
  const double interval = std::max<double>(1, is.config.intervalMs);
  if (is.nextAdvMs <= now) {
    // With a place at 1000 and an interval of 100, a turn at 1030 advertises and moves on to 1000
    // + (0 + 1) * 100 = 1100. A turn at 1250 is more than an interval late, sends nothing and
    // moves on to 1000 + (2 + 1) * 100 = 1300.
    if (now - is.nextAdvMs < interval) AdvertiseLocked(w, instrument, centrals, batch);
    // Events missed while nobody listened (or the thread was held up)
    // are skipped: the next one is the next on its grid.
    is.nextAdvMs += (std::floor((now - is.nextAdvMs) / interval) + 1) * interval;
  }
  return true;
}

}  // namespace

void World::Run() {
  pthread_setname_np(pthread_self(), "bench air");
  std::unique_lock<std::mutex> lock(mutex);
  airThread = std::this_thread::get_id();
  for (;;) {
    // Cleared under the lock before the state is read, so a poke made while the lock is released
    // below is still seen at the end of the round.
    poked = false;
    const double now = NowMs();
    // Collected under the lock and run after it is released, because the actions take the mutex
    // themselves.
    std::vector<std::function<void()>> due;
    while (!actions.empty() && actions.top().dueMs <= now) {
      if (actions.top().generation == generation) {
        // top() gives const access; the cast allows the function to be moved out instead of
        // copied, and the entry is popped right after.
        due.push_back(std::move(const_cast<Action&>(actions.top()).run));
      }
      actions.pop();
    }
    // A copy for the whole round: the lock is released in between, and a Close or NewCentral would
    // change the list under the loops. A central closed meanwhile is still in it, but no longer
    // scans or has a target.
    const std::vector<CentralPtr> centrals = this->centrals;
    // The instruments the last walk found next take their turn first, and
    // what they send leaves before the walk over all of them: with many
    // instruments in the air the walk would hold each event back by its
    // length. An instrument that leaves the air leaves this list too.
    std::vector<std::shared_ptr<Instrument>> first;
    first.swap(nextDue);
    Batch early;
    for (const auto& instrument : first) TurnLocked(*this, instrument, centrals, now, early);
    first.clear();  // the air still holds them: never a last share
    bool worked = !due.empty() || !early.Empty();
    if (worked) {
      lock.unlock();
      for (auto& action : due) {
        if (action) action();
      }
      // Destroyed before the lock is taken again, as what the actions captured may hold last
      // shares or callbacks.
      due.clear();
      early.Run();
      early = Batch();
      lock.lock();
    }
    Batch batch;
    double next = actions.empty() ? -1 : actions.top().dueMs;
    double nextAdvertising = -1;
    for (const auto& instrument : instruments) {
      // Instruments that had their turn above already lie past now, so they do not send twice;
      // here they are only weighed for the next round.
      if (!TurnLocked(*this, instrument, centrals, now, batch)) continue;
      const IState& is = Access::Of(*instrument);
      // Asked again because the turn itself may have filled the last link place.
      if (!AdvertisingLocked(is)) continue;
      if (nextAdvertising < 0 || is.nextAdvMs < nextAdvertising) {
        nextAdvertising = is.nextAdvMs;
        // Keeps those that share the earliest time. For 120, 110 and 110 the first is put in, then
        // thrown out by the second, and the third joins the second.
        nextDue.clear();
      }
      if (is.nextAdvMs == nextAdvertising) nextDue.push_back(instrument);
    }
    if (nextAdvertising >= 0 && (next < 0 || nextAdvertising < next)) next = nextAdvertising;
    lock.unlock();
    batch.Run();
    worked = worked || !batch.Empty();
    batch = Batch();
    lock.lock();
    // Calls may have changed the state, and time has passed, so next is out of date: go round
    // again before sleeping.
    if (worked || poked) continue;
    if (next < 0) {
      // Nothing is due and nobody listens, so there is no timeout. A change that makes work has to
      // call PokeLocked, as StartScan, Connect and Appear do, or it goes unnoticed.
      cv.wait(lock, [&] { return poked; });
      continue;
    }
    const double scale = bench().clock().Scale();
    // Bench time to real time: 50 ms ahead at a scale of 10 is a wait of 5 ms. The floor of 0.1
    // keeps a time already passed from giving a zero or negative wait.
    const auto real = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double, std::milli>(std::max(next - NowMs(), 0.1) / scale));
    cv.wait_for(lock, std::min<std::chrono::nanoseconds>(real, kLongestWait), [&] { return poked; });
  }
}

// ---------------------------------------------------------------- Instrument

Instrument::Instrument(InstrumentConfig config) : address_(config.address), s_(std::make_unique<State>()) {
  // address_ was copied from config in the initializer list, before this move empties it.
  s_->config = std::move(config);
}

Instrument::~Instrument() = default;

namespace {

// Runs fn on the instrument's state under the air's lock, then posts what it
// batched.
template <typename Fn>
void WithInstrument(Instrument& instrument, Fn&& fn) {
  World& w = TheWorld();
  std::lock_guard<std::mutex> lock(w.mutex);
  // The batch is posted, not run, so listeners hear of it on the air thread and not on the
  // caller's. fn runs with the mutex held and must keep to the functions that expect that.
  Batch batch;
  fn(w, Access::Of(instrument), batch);
  w.PostLocked(std::move(batch));
}

// What fn reads of the state, under the air's lock.
template <typename Fn>
auto ReadState(const IState& is, Fn&& fn) {
  // The plain auto return type makes the result a copy taken under the lock; a reference into the
  // state could change behind the caller's back.
  std::lock_guard<std::mutex> lock(TheWorld().mutex);
  return fn(is);
}

}  // namespace

std::string Instrument::Name() const {
  return ReadState(*s_, [](const IState& is) { return is.config.name; });
}
Need Instrument::SecurityNeed() const {
  return ReadState(*s_, [](const IState& is) { return is.config.need; });
}
std::uint8_t Instrument::Flags() const { return ReadState(*s_, FlagsLocked); }
Bytes Instrument::AdvData() const { return ReadState(*s_, AdvLocked); }
Bytes Instrument::ScanResponse() const { return ReadState(*s_, ScanResponseLocked); }
bool Instrument::InRange() const {
  return ReadState(*s_, [](const IState& is) { return is.inRange; });
}
std::size_t Instrument::LinkCount() const {
  return ReadState(*s_, [](const IState& is) { return is.links.size(); });
}
std::vector<Address> Instrument::Bonds() const {
  return ReadState(*s_, [](const IState& is) { return std::vector<Address>(is.bonds.begin(), is.bonds.end()); });
}
std::vector<ReceivedCommand> Instrument::Commands() const {
  return ReadState(*s_, [](const IState& is) { return is.commands; });
}
std::vector<WriteRecord> Instrument::Writes() const {
  return ReadState(*s_, [](const IState& is) { return is.writes; });
}
std::vector<SentValue> Instrument::Sent() const {
  return ReadState(*s_, [](const IState& is) { return is.sent; });
}
std::vector<std::string> Instrument::Log() const {
  return ReadState(*s_, [](const IState& is) { return is.log; });
}

std::uint16_t Instrument::Cccd(const Address& central, std::uint16_t handle) const {
  return ReadState(*s_, [&](const IState& is) -> std::uint16_t {
    auto c = is.cccds.find(central);
    if (c == is.cccds.end()) return 0;
    auto it = c->second.find(handle);
    return it == c->second.end() ? 0 : it->second;
  });
}

bool Instrument::WaitCommands(std::size_t count, std::chrono::milliseconds timeout) const {
  World& w = TheWorld();
  std::unique_lock<std::mutex> lock(w.mutex);
  // Waits for the record to hold count entries in total, including those from before the call. The
  // timeout is real time, not bench time. On the air thread it would hold up the very work that
  // records commands.
  return w.seenCv.wait_for(lock, timeout, [&] { return s_->commands.size() >= count; });
}

void Instrument::SetName(std::string name) {
  WithInstrument(*this, [&](World&, IState& is, Batch&) { is.config.name = std::move(name); });
}
void Instrument::SetAdvData(std::optional<Bytes> data) {
  WithInstrument(*this, [&](World&, IState& is, Batch&) { is.config.advData = std::move(data); });
}
void Instrument::SetScanResponse(std::optional<Bytes> data) {
  WithInstrument(*this, [&](World&, IState& is, Batch&) { is.config.scanResponse = std::move(data); });
}
void Instrument::SetFlags(std::optional<std::uint8_t> flags) {
  WithInstrument(*this, [&](World&, IState& is, Batch&) { is.config.flags = flags; });
}
void Instrument::SetInterval(std::uint32_t ms) {
  WithInstrument(*this, [&](World& w, IState& is, Batch&) {
    is.config.intervalMs = ms;
    // The grid restarts from now, with the first event a full new interval away. The poke makes
    // the thread work out its sleep again.
    is.nextAdvMs = NowMs() + ms;
    w.PokeLocked();
  });
}
void Instrument::SetRssi(std::int8_t rssi) {
  WithInstrument(*this, [&](World&, IState& is, Batch&) { is.config.rssi = rssi; });
}
void Instrument::SetConnectable(bool connectable) {
  WithInstrument(*this, [&](World&, IState& is, Batch&) { is.config.connectable = connectable; });
}
void Instrument::SetNeed(Need need) {
  WithInstrument(*this, [&](World&, IState& is, Batch&) { is.config.need = need; });
}
void Instrument::AddBond(const Address& central) {
  WithInstrument(*this, [&](World&, IState& is, Batch&) {
    is.bonds.insert(central);
    LogLocked(is, "bond added " + central.Text());
  });
}
void Instrument::ForgetBonds() {
  WithInstrument(*this, [&](World&, IState& is, Batch&) {
    ForgetBondsLocked(is);
    LogLocked(is, "bonds forgotten");
  });
}

void Instrument::SetReadings(ReadingSource source) {
  WithInstrument(*this, [&](World&, IState& is, Batch&) {
    is.config.readings = std::move(source);
    // The new source is asked from index 0, whether readings are polled with "?" or streamed.
    is.readingIndex = 0;
  });
}

void Instrument::SetReply(const std::string& command, std::optional<std::string> reply) {
  WithInstrument(*this, [&](World&, IState& is, Batch&) {
    for (auto& [text, answer] : is.replies) {
      // One entry per command, whatever its case: setting "ID" after "id" replaces the answer. No
      // text keeps the entry and mutes the command.
      if (Lower(text) == Lower(command)) {
        answer = std::move(reply);
        return;
      }
    }
    is.replies.emplace_back(command, std::move(reply));
  });
}

namespace {

void StreamLocked(World& w, Instrument& instrument, std::uint64_t generation, std::uint32_t intervalMs,
                  std::int64_t remaining) {
  // Each step posts the next one, so the interval counts from when a step ran and delays add up
  // instead of bunching together.
  LaterLocked(w, instrument, intervalMs,
              [generation, intervalMs, remaining](World& w, Instrument& instrument, Batch& batch) {
                IState& is = Access::Of(instrument);
                // Ends a chain left over from an earlier StartStreaming; testing streaming alone
                // would let the old chain run on beside a new one.
                if (!is.streaming || is.streamGeneration != generation) return;
                // While silent, steps still count towards the total but take no reading from the
                // source.
                if (!is.silent) {
                  const std::string reading =
                      (is.config.readings ? is.config.readings(is.readingIndex++) : "") + "\r";
                  const auto links = is.links;
                  for (const auto& link : links) SendLocked(w, is, link, reading, batch);
                }
                // A count of 3 sends at 3, 2 and 1 and then stops. A negative count is passed on
                // unchanged and runs until StopStreaming.
                if (remaining > 0 && remaining - 1 == 0) {
                  is.streaming = false;
                  return;
                }
                StreamLocked(w, instrument, generation, intervalMs, remaining > 0 ? remaining - 1 : remaining);
              });
}

}  // namespace

void Instrument::StartStreaming(std::uint32_t intervalMs, std::int64_t count) {
  WithInstrument(*this, [&](World& w, IState& is, Batch&) {
    // A count of 0 does nothing at all; a stream already running goes on.
    if (count == 0) return;
    is.streaming = true;
    StreamLocked(w, *this, ++is.streamGeneration, std::max<std::uint32_t>(intervalMs, 1), count);
  });
}

void Instrument::StopStreaming() {
  WithInstrument(*this, [&](World&, IState& is, Batch&) {
    is.streaming = false;
    ++is.streamGeneration;
  });
}

void Instrument::Push(std::string bytes) {
  WithInstrument(*this, [&](World& w, IState&, Batch&) {
    // Queued even at no delay: who gets the bytes, and by which characteristic, is decided when
    // the air thread takes them up.
    LaterLocked(w, *this, 0, [bytes = std::move(bytes)](World& w, Instrument& instrument, Batch& batch) {
      IState& is = Access::Of(instrument);
      const auto links = is.links;
      for (const auto& link : links) SendLocked(w, is, link, bytes, batch);
    });
  });
}

void Instrument::Drop(std::uint8_t reason) {
  WithInstrument(*this, [&](World& w, IState& is, Batch& batch) {
    LogLocked(is, "drop " + Code(reason));
    DropAllLocked(w, is, reason, batch);
  });
}

void Instrument::Vanish() {
  WithInstrument(*this, [&](World& w, IState& is, Batch&) {
    if (!is.inRange) return;
    is.inRange = false;
    LogLocked(is, "out of range");
    for (const auto& link : is.links) {
      Link::State& ls = Access::Of(*link);
      // The link is not down yet: requests go unanswered, as with a real loss of signal, until the
      // supervision time chosen at Connect has passed.
      ls.lost = true;
      std::weak_ptr<Link> weak = link;
      LaterLocked(w, *this, ls.supervisionMs, [weak](World& w, Instrument&, Batch& batch) {
        auto link = weak.lock();
        // A link ended some other way in the meantime has had lost cleared and is left alone.
        if (link && Access::Of(*link).lost) {
          DropLinkLocked(w, link, hci::kConnectionTimeout, hci::kConnectionTimeout, batch);
        }
      });
    }
  });
}

void Instrument::Appear() {
  WithInstrument(*this, [&](World& w, IState& is, Batch&) {
    if (is.inRange) return;
    is.inRange = true;
    LogLocked(is, "in range");
    w.PokeLocked();
  });
}

void Instrument::SetSilent(bool silent) {
  WithInstrument(*this, [&](World&, IState& is, Batch&) { is.silent = silent; });
}
void Instrument::SetReplyDelay(std::uint32_t ms) {
  WithInstrument(*this, [&](World&, IState& is, Batch&) { is.replyDelayMs = ms; });
}
void Instrument::SetAttDelay(std::uint32_t ms) {
  WithInstrument(*this, [&](World&, IState& is, Batch&) { is.attDelayMs = ms; });
}
void Instrument::FailAtt(std::uint8_t opcode, std::uint8_t error, std::uint16_t handle, int times) {
  WithInstrument(*this, [&](World&, IState& is, Batch&) {
    // Zero or fewer times sets no fault. Faults pile up; a new one does not replace an earlier one
    // for the same opcode.
    if (times > 0) is.attFaults.push_back(AttFault{opcode, error, handle, times});
  });
}
void Instrument::RefusePairing(std::optional<std::uint8_t> reason) {
  WithInstrument(*this, [&](World&, IState& is, Batch&) { is.refusePairing = reason; });
}
void Instrument::FailConnections(std::uint8_t status, int times) {
  WithInstrument(*this, [&](World&, IState& is, Batch&) {
    is.connectFailure = status;
    // Replaces the earlier setting, so a count of 0 takes back failures not yet used.
    is.connectFailures = std::max(times, 0);
  });
}

// ---------------------------------------------------------------- Central

Central::Central(Address address, CentralListener listener)
    : address_(address), s_(std::make_shared<State>()) {
  s_->address = address;
  s_->listener = std::move(listener);
}

// Returns once no listener call of this central is running, so what the listener refers to may go
// after that, unless the central is destroyed on the air thread.
Central::~Central() { Close(); }

std::uint8_t Central::StartScan(bool active) {
  World& w = TheWorld();
  std::lock_guard<std::mutex> lock(w.mutex);
  if (s_->closed) return hci::kCommandDisallowed;
  // Calling it again while scanning just changes between active and passive.
  s_->scanning = true;
  s_->active = active;
  w.PokeLocked();
  return hci::kSuccess;
}

void Central::StopScan() {
  World& w = TheWorld();
  std::lock_guard<std::mutex> lock(w.mutex);
  s_->scanning = false;
}

bool Central::Scanning() const {
  World& w = TheWorld();
  std::lock_guard<std::mutex> lock(w.mutex);
  return s_->scanning;
}

std::uint8_t Central::Connect(const Address& target, ConnectParams params) {
  World& w = TheWorld();
  std::lock_guard<std::mutex> lock(w.mutex);
  // One attempt at a time. Success means that the attempt has begun; the outcome comes through
  // connected at one of the target's advertising events, and without one the attempt stays open
  // until CancelConnect or Close.
  if (s_->closed || s_->target) return hci::kCommandDisallowed;
  for (const auto& link : s_->links) {
    if (link->Peer() == target) return hci::kConnectionAlreadyExists;
  }
  s_->target = target;
  s_->params = params;
  w.PokeLocked();
  return hci::kSuccess;
}

std::uint8_t Central::CancelConnect() {
  World& w = TheWorld();
  std::lock_guard<std::mutex> lock(w.mutex);
  if (s_->closed || !s_->target) return hci::kCommandDisallowed;
  const Address target = *s_->target;
  s_->target.reset();
  Batch batch;
  // The cancelled attempt still ends with a connected call, carrying an error status and no link,
  // so the front-end sees one outcome for it.
  w.CallLocked(batch, s_, [target](const CentralListener& l) {
    if (l.connected) l.connected(ConnectResult{hci::kUnknownConnection, target, nullptr});
  });
  w.PostLocked(std::move(batch));
  return hci::kSuccess;
}

std::vector<std::shared_ptr<Link>> Central::Links() const {
  World& w = TheWorld();
  std::lock_guard<std::mutex> lock(w.mutex);
  return s_->links;
}

bool Central::HasBond(const Address& instrument) const {
  World& w = TheWorld();
  std::lock_guard<std::mutex> lock(w.mutex);
  // Bonds are filed in the world by the central's address, so they outlast this object: a new
  // Central with the same address finds them, until Air::Reset.
  auto it = w.centralBonds.find(address_);
  return it != w.centralBonds.end() && it->second.count(instrument) != 0;
}

std::vector<Address> Central::Bonds() const {
  World& w = TheWorld();
  std::lock_guard<std::mutex> lock(w.mutex);
  auto it = w.centralBonds.find(address_);
  if (it == w.centralBonds.end()) return {};
  return std::vector<Address>(it->second.begin(), it->second.end());
}

void Central::AddBond(const Address& instrument) {
  World& w = TheWorld();
  std::lock_guard<std::mutex> lock(w.mutex);
  w.centralBonds[address_].insert(instrument);
}

void Central::ForgetBond(const Address& instrument) {
  World& w = TheWorld();
  std::lock_guard<std::mutex> lock(w.mutex);
  auto it = w.centralBonds.find(address_);
  if (it != w.centralBonds.end()) it->second.erase(instrument);
}

void Central::ForgetBonds() {
  World& w = TheWorld();
  std::lock_guard<std::mutex> lock(w.mutex);
  w.centralBonds.erase(address_);
}

void Central::Close() {
  World& w = TheWorld();
  std::unique_lock<std::mutex> lock(w.mutex);
  Batch batch;
  if (!s_->closed) {
    s_->closed = true;
    s_->scanning = false;
    s_->target.reset();
    // Moved out so that the drops, which erase from s_->links, do not disturb the loop.
    const auto links = std::move(s_->links);
    s_->links.clear();
    // Nothing reaches this central any more; its instruments see the links
    // time out.
    for (const auto& link : links) {
      // The batch filled here is not posted: its calls all go to this central, and World::Call
      // would refuse them now that it is closed.
      DropLinkLocked(w, link, hci::kConnectionTimeout, hci::kConnectionTimeout, batch);
    }
    Erase(w.centrals, s_.get());
    w.PokeLocked();
  }
  // Done even if the central was closed before, so a second Close also waits for a call still
  // running.
  w.AwaitCallsLocked(lock, s_.get());
}

// ---------------------------------------------------------------- Link

Link::Link(std::uint64_t id, Address peer) : id_(id), peer_(peer), s_(std::make_unique<State>()) {}

Link::~Link() = default;

bool Link::Up() const {
  World& w = TheWorld();
  std::lock_guard<std::mutex> lock(w.mutex);
  return s_->up;
}

bool Link::Encrypted() const {
  World& w = TheWorld();
  std::lock_guard<std::mutex> lock(w.mutex);
  return s_->up && s_->encrypted;
}

std::uint8_t Link::ReadByGroupType(std::uint16_t start, std::uint16_t end, Uuid type, AttCallback done) {
  return SubmitAtt(*this, std::move(done), [start, end, type](World& w, Instrument& instrument,
                                                              const std::shared_ptr<Link>& link) {
    const AttServer server = ServerLocked(instrument, Access::Of(*link));
    return RangeLocked(
        Access::Of(instrument), att::kReadByGroupType, start, end,
        [&](std::uint16_t from) { return ReadByGroupTypeRequest(server, from, end, type); },
        [](const AttAnswer& answer, AttResult& result) {
          result.groups.insert(result.groups.end(), answer.groups.begin(), answer.groups.end());
          // Goes on after the group's end, not its start, so the attributes inside a service are
          // stepped over.
          return answer.groups.back().end;
        });
  });
}

std::uint8_t Link::FindInformation(std::uint16_t start, std::uint16_t end, AttCallback done) {
  return SubmitAtt(*this, std::move(done), [start, end](World& w, Instrument& instrument,
                                                        const std::shared_ptr<Link>& link) {
    const AttServer server = ServerLocked(instrument, Access::Of(*link));
    return RangeLocked(
        Access::Of(instrument), att::kFindInformation, start, end,
        [&](std::uint16_t from) { return FindInformationRequest(server, from, end); },
        [](const AttAnswer& answer, AttResult& result) {
          result.infos.insert(result.infos.end(), answer.infos.begin(), answer.infos.end());
          return answer.infos.back().handle;
        });
  });
}

std::uint8_t Link::ReadByType(std::uint16_t start, std::uint16_t end, Uuid type, AttCallback done) {
  return SubmitAtt(*this, std::move(done), [start, end, type](World& w, Instrument& instrument,
                                                              const std::shared_ptr<Link>& link) {
    const AttServer server = ServerLocked(instrument, Access::Of(*link));
    return RangeLocked(
        Access::Of(instrument), att::kReadByType, start, end,
        [&](std::uint16_t from) { return ReadByTypeRequest(server, from, end, type); },
        [](const AttAnswer& answer, AttResult& result) {
          result.values.insert(result.values.end(), answer.values.begin(), answer.values.end());
          return answer.values.back().handle;
        });
  });
}

namespace {

AttAnswer ReadOnceLocked(IState& is, const AttServer& server, std::uint16_t handle, std::size_t offset) {
  // Lets a fault aimed at the blob read strike a long value after its first part has been read.
  const std::uint8_t opcode = offset == 0 ? att::kRead : att::kReadBlob;
  if (auto fault = FaultLocked(is, opcode, handle)) {
    AttAnswer answer;
    answer.error = *fault;
    answer.errorHandle = handle;
    return answer;
  }
  return ReadRequest(server, handle, offset);
}

}  // namespace

std::uint8_t Link::Read(std::uint16_t handle, AttCallback done) {
  return SubmitAtt(*this, std::move(done), [handle](World& w, Instrument& instrument,
                                                    const std::shared_ptr<Link>& link) {
    const AttServer server = ServerLocked(instrument, Access::Of(*link));
    return FromAnswer(ReadOnceLocked(Access::Of(instrument), server, handle, 0));
  });
}

std::uint8_t Link::ReadLong(std::uint16_t handle, AttCallback done) {
  return SubmitAtt(*this, std::move(done), [handle](World& w, Instrument& instrument,
                                                    const std::shared_ptr<Link>& link) {
    const AttServer server = ServerLocked(instrument, Access::Of(*link));
    AttResult result;
    // The parts are read in one piece of work under the lock: the value cannot change between
    // them, and the whole read costs one ATT delay.
    for (;;) {
      const AttAnswer part = ReadOnceLocked(Access::Of(instrument), server, handle, result.value.size());
      if (part.error != 0) {
        result.error = part.error;
        result.errorHandle = part.errorHandle;
        return result;
      }
      result.value.insert(result.value.end(), part.value.begin(), part.value.end());
      // A part of full length may have more behind it, so the loop asks again; a shorter one, even
      // empty, is the end.
      if (part.value.size() < att::kMaxRead) return result;
    }
  });
}

namespace {

// A write as it reaches the instrument: checked, recorded, and applied when
// taken. The error it met (0: taken).
std::uint8_t WriteLocked(World& w, Instrument& instrument, const std::shared_ptr<Link>& link,
                         std::uint16_t handle, const Bytes& value, bool withResponse) {
  IState& is = Access::Of(instrument);
  Link::State& ls = Access::Of(*link);
  const AttServer server = ServerLocked(instrument, ls);
  AttAnswer answer;
  if (auto fault = FaultLocked(is, withResponse ? att::kWrite : att::kWriteCommand, handle)) {
    answer.error = *fault;
  } else {
    answer = WriteRequest(server, handle, value);
  }
  // Refused writes are recorded too, with the error they met. Recording comes before applying,
  // since the write may itself add commands to the records.
  Record(is.writes, WriteRecord{bench().clock().Now(), ls.central, handle, value, withResponse, answer.error});
  if (answer.error == 0) ApplyWriteLocked(w, instrument, link, *is.config.table.At(handle), value);
  return answer.error;
}

}  // namespace

std::uint8_t Link::Write(std::uint16_t handle, Bytes value, AttCallback done) {
  // Too long a value is refused at once and not cut; done is not called.
  if (value.size() > att::kMaxValue) return hci::kInvalidParameters;
  Submission s;
  s.abandon = [done](std::uint8_t reason) {
    AttResult r;
    r.disconnected = reason;
    if (done) done(r);
  };
  s.work = [handle, value = std::move(value), done](World& w, Instrument& instrument,
                                                    const std::shared_ptr<Link>& link, Batch& batch) {
    // What the write makes the instrument send goes out later, so the
    // response leaves first.
    AttResult result;
    result.error = WriteLocked(w, instrument, link, handle, value, true);
    if (result.error != 0) result.errorHandle = handle;
    w.CallLocked(batch, OwnerLocked(Access::Of(*link)), [done, result](const CentralListener&) {
      if (done) done(result);
    });
  };
  return Submit(*this, std::move(s));
}

std::uint8_t Link::WriteCommand(std::uint16_t handle, Bytes value) {
  if (value.size() > att::kMaxValue) return hci::kInvalidParameters;
  Submission s;
  // No ATT delay and no abandon function: a command that is lost with its link ends without word
  // to the caller.
  s.answered = false;
  s.work = [handle, value = std::move(value)](World& w, Instrument& instrument,
                                              const std::shared_ptr<Link>& link, Batch&) {
    WriteLocked(w, instrument, link, handle, value, false);
  };
  return Submit(*this, std::move(s));
}

std::uint8_t Link::Encrypt(SecurityCallback done) {
  return SubmitSecurity(*this, std::move(done), [](World& w, Instrument& instrument, Link::State& ls) {
    IState& is = Access::Of(instrument);
    SecurityResult result;
    auto central = w.centralBonds.find(ls.central);
    // Both sides must know the bond. After "bt rst" the central still has its half, and the
    // refusal tells it that the key is missing.
    const bool both = BondedLocked(is, ls.central) && central != w.centralBonds.end() &&
                      central->second.count(instrument.address()) != 0;
    if (!both) {
      result.hci = hci::kPinOrKeyMissing;
      LogLocked(is, "encryption refused " + ls.central.Text() + ": no bond");
      return result;
    }
    ls.encrypted = true;
    result.bonded = true;
    LogLocked(is, "encrypted " + ls.central.Text());
    return result;
  });
}

std::uint8_t Link::Pair(bool bond, SecurityCallback done) {
  return SubmitSecurity(*this, std::move(done), [bond](World& w, Instrument& instrument, Link::State& ls) {
    IState& is = Access::Of(instrument);
    SecurityResult result;
    // The set refusal stays in force until RefusePairing is called without a reason. An instrument
    // that needs no security refuses as well, with pairing not supported.
    if (is.refusePairing || is.config.need == Need::None) {
      result.sm = is.refusePairing.value_or(sm::kPairingNotSupported);
      LogLocked(is, "pairing refused " + ls.central.Text() + " " + Code(result.sm));
      return result;
    }
    ls.encrypted = true;
    // Without bonding the link is encrypted just the same, but nothing is stored, so the next
    // connection has to pair anew.
    if (bond) {
      is.bonds.insert(ls.central);
      w.centralBonds[ls.central].insert(instrument.address());
      result.bonded = true;
      LogLocked(is, "bonded " + ls.central.Text());
    } else {
      LogLocked(is, "paired " + ls.central.Text());
    }
    return result;
  });
}

std::uint8_t Link::Disconnect(std::uint8_t reason) {
  World& w = TheWorld();
  std::lock_guard<std::mutex> lock(w.mutex);
  if (!s_->up) return hci::kUnknownConnection;
  Batch batch;
  // The given reason is what the instrument logs; the central hears that its own side ended the
  // link. That call is posted, so it may come after this function has returned.
  DropLinkLocked(w, shared_from_this(), hci::kLocalHostTerminated, reason, batch);
  w.PostLocked(std::move(batch));
  return hci::kSuccess;
}

// ---------------------------------------------------------------- Air

namespace {

// Takes an instrument out of the world, its links dropped.
void RemoveLocked(World& w, const std::shared_ptr<Instrument>& instrument, Batch& batch) {
  IState& is = Access::Of(*instrument);
  is.inRange = false;
  is.streaming = false;
  // Ends a stream step already queued, which would otherwise run as long as someone still holds
  // the instrument.
  ++is.streamGeneration;
  DropAllLocked(w, is, hci::kConnectionTimeout, batch);
  Erase(w.instruments, instrument.get());
  Erase(w.nextDue, instrument.get());
}

std::shared_ptr<Instrument> FindLocked(const World& w, const Address& address) {
  for (const auto& instrument : w.instruments) {
    if (instrument->address() == address) return instrument;
  }
  return nullptr;
}

}  // namespace

std::shared_ptr<Instrument> Air::Add(InstrumentConfig config) {
  auto instrument = Access::NewInstrument(std::move(config));
  World& w = TheWorld();
  // Declared before the lock so that it is destroyed after the unlock; a replaced instrument may
  // lose its last share here.
  std::shared_ptr<Instrument> previous;
  std::lock_guard<std::mutex> lock(w.mutex);
  Batch batch;
  previous = FindLocked(w, instrument->address());
  if (previous) RemoveLocked(w, previous, batch);
  IState& is = Access::Of(*instrument);
  // Instruments added together do not advertise in step.
  const double interval = std::max<double>(1, is.config.intervalMs);
  // The third instrument, with two already there and an interval of 100, starts 14 ms from now.
  // The remainder keeps the offset below one interval.
  is.nextAdvMs = NowMs() + std::fmod(static_cast<double>(w.instruments.size()) * 7.0, interval);
  w.instruments.push_back(instrument);
  w.PostLocked(std::move(batch));
  w.PokeLocked();
  return instrument;
}

bool Air::Remove(const Address& address) {
  World& w = TheWorld();
  std::shared_ptr<Instrument> instrument;  // its last share may go here, outside the lock
  std::lock_guard<std::mutex> lock(w.mutex);
  instrument = FindLocked(w, address);
  if (!instrument) return false;
  Batch batch;
  RemoveLocked(w, instrument, batch);
  w.PostLocked(std::move(batch));
  return true;
}

std::shared_ptr<Instrument> Air::Find(const Address& address) const {
  World& w = TheWorld();
  std::lock_guard<std::mutex> lock(w.mutex);
  return FindLocked(w, address);
}

std::vector<std::shared_ptr<Instrument>> Air::Instruments() const {
  World& w = TheWorld();
  std::lock_guard<std::mutex> lock(w.mutex);
  return w.instruments;
}

std::shared_ptr<Central> Air::NewCentral(const Address& address, CentralListener listener) {
  auto central = Access::NewCentral(address, std::move(listener));
  World& w = TheWorld();
  std::lock_guard<std::mutex> lock(w.mutex);
  // The world shares the state and not the Central itself, so the front-end's last share still
  // runs the destructor and closes it.
  w.centrals.push_back(Access::StateOf(*central));
  return central;
}

void Air::SetProbes(Probes probes) {
  World& w = TheWorld();
  std::lock_guard<std::mutex> lock(w.mutex);
  w.probes = std::move(probes);
}

void Air::Reset() {
  World& w = TheWorld();
  // What holds the front-ends' callbacks goes outside the lock, at the end.
  std::vector<CentralPtr> centrals;
  std::vector<std::shared_ptr<Instrument>> instruments;
  decltype(w.actions) actions;
  Batch batch;
  {
    std::unique_lock<std::mutex> lock(w.mutex);
    // Marks the start of a new generation; actions posted before this point do not run if Run
    // still finds them queued.
    ++w.generation;
    std::swap(actions, w.actions);
    centrals.swap(w.centrals);
    for (const auto& c : centrals) {
      // Closed before the instruments are removed, so no central hears of the drops that follow.
      // The batch they fill is thrown away.
      c->closed = true;
      c->scanning = false;
      c->target.reset();
    }
    instruments = w.instruments;
    for (const auto& instrument : instruments) RemoveLocked(w, instrument, batch);
    w.centralBonds.clear();
    w.probes = Probes{};
    w.PokeLocked();
    // Reset returns to its caller with no listener call under way, except when it was called from
    // one on the air thread.
    w.AwaitCallsLocked(lock, nullptr);
  }
}

Air& TheAir() {
  static Air air;
  // Makes the world along with the air, so that its thread and reset hook exist from the first
  // use.
  TheWorld();
  return air;
}

}  // namespace sim::air
