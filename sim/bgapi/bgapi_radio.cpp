// The BGAPI firmware's radio: the GAP, connection, attribute-client and
// encryption commands carried out through the dongle's central on the
// bench's air, and what the air reports turned into BGAPI events.
#include <cmath>

#include "sim/bgapi/internal.h"

namespace sim::bgapi {

namespace {

// BGAPI's packet types of gap_scan_response.
std::uint8_t PacketType(std::uint8_t eventType) {
  // HCI and BGAPI number these types differently: scannable is 2 in HCI and 6 here,
  // non-connectable 3 in HCI and 2 here. A type without a case keeps its HCI value.
  switch (eventType) {
    case air::hci::kAdvInd:
      return 0;
    case air::hci::kAdvNonconnInd:
      return 2;
    case air::hci::kScanRsp:
      return 4;
    case air::hci::kAdvScanInd:
      return 6;
    default:
      return eventType;
  }
}

// The Flags of advertising data; 0 when it has none.
std::uint8_t FlagsOf(const Bytes& data) {
  // Walks the length-type-value structures, where the length counts the type byte too. For 02 01
  // 06 03 03 0D 18 the first structure has length 2 and type 01, so 06 is returned.
  std::size_t at = 0;
  while (at < data.size()) {
    const std::size_t length = data[at];
    // A zero length or a structure running past the data ends the walk, so data[at + 1] below is
    // always within bounds.
    if (length == 0 || at + 1 + length > data.size()) break;
    // The length must be at least 2 here: a Flags structure without a value byte would otherwise
    // yield the byte that follows it.
    if (data[at + 1] == 0x01 && length >= 2) return data[at + 2];
    at += 1 + length;
  }
  return 0;
}

// Connection parameters as the link layer allows them (units of 1.25 ms and
// 10 ms); the supervision time-out must outlast two intervals with latency.
bool ValidConnection(std::uint16_t intervalMin, std::uint16_t intervalMax, std::uint16_t timeout,
                     std::uint16_t latency) {
  if (intervalMin < 6 || intervalMin > intervalMax || intervalMax > 3200) return false;
  if (timeout < 10 || timeout > 3200 || latency > 499) return false;
  // Example: intervalMax 60 (75 ms) and latency 0 need more than 150 ms, so timeout 15 (150 ms) is
  // refused and 16 (160 ms) accepted.
  return timeout * 10.0 > (1.0 + latency) * intervalMax * 1.25 * 2;
}

// Shared by discoveries and writes; only a discovery may take "attribute not found" as success.
// The same error on a write is reported as 0x040A.
std::uint16_t DiscoveryEnd(const air::AttResult& r, bool discovery) {
  // A discovery that ran out of attributes covered its range.
  if (r.error == 0 || (discovery && r.error == air::att::kAttributeNotFound)) return result::kSuccess;
  return static_cast<std::uint16_t>(result::kAtt | r.error);
}

}  // namespace

// ---------------------------------------------------------------- the air's reports

air::CentralListener Firmware::State::Listener() {
  air::CentralListener listener;
  // Each callback holds its own copy of post and only queues work, so the On... handlers run on
  // the peer thread beside the commands and use gap and slots without a lock. The arguments are
  // captured by value because the references need not outlive the callback, and a captured link
  // stays alive until its task has run.
  auto p = post;
  listener.report = [p, this](const air::ScanReport& r) {
    p([this, r] { OnReport(r); });
  };
  listener.connected = [p, this](const air::ConnectResult& r) {
    p([this, r] { OnConnected(r); });
  };
  listener.value = [p, this](const std::shared_ptr<air::Link>& link, std::uint8_t opcode,
                             std::uint16_t handle, const Bytes& value) {
    p([this, link, opcode, handle, value] { OnValue(link, opcode, handle, value); });
  };
  listener.disconnected = [p, this](const std::shared_ptr<air::Link>& link, std::uint8_t reason) {
    p([this, link, reason] { OnDisconnected(link, reason); });
  };
  return listener;
}

void Firmware::State::OnReport(const air::ScanReport& r) {
  // A report queued before gap_end_procedure ran can still arrive after it; it is dropped here.
  if (gap != Gap::Discovering) return;
  if (discoverMode != 2) {
    if (r.eventType == air::hci::kScanRsp) {
      // A scan response is judged by its advertiser's last advertisement, not by its own data. An
      // address not seen in this discovery gets a false entry and is dropped.
      if (!shown[r.address]) return;
    } else {
      // Limited discovery shows limited advertisers; general, both kinds.
      const std::uint8_t wanted = discoverMode == 0 ? 0x01 : 0x03;
      // With Flags 06, general discovery gives 06 & 03 = 02 and passes, while limited gives 06 &
      // 01 = 0 and does not.
      const bool pass = (FlagsOf(r.data) & wanted) != 0;
      shown[r.address] = pass;
      if (!pass) return;
    }
  }
  std::optional<std::uint8_t> bond;
  {
    // Other threads can change the keys through SetPsKey and AddBond, so the lookup takes the
    // mutex; the block ends the lock before Event is called.
    std::lock_guard<std::mutex> lock(mutex);
    bond = BondSlotLocked(r.address);
  }
  // The signal strength goes out as a two's complement byte, so -60 dBm is sent as C4. A bond byte
  // of FF means no bond.
  Event(evt::kGapScanResponse, Writer()
                                   .U8(static_cast<std::uint8_t>(r.rssi))
                                   .U8(PacketType(r.eventType))
                                   .Address(r.address)
                                   .U8(r.address.type)
                                   .U8(bond.value_or(0xFF))
                                   .Array(r.data)
                                   .Take());
  // Counted only after Event has returned, so the count does not run ahead of the events handed
  // over.
  std::lock_guard<std::mutex> lock(mutex);
  ++stats.scanResponses;
}

void Firmware::State::OnConnected(const air::ConnectResult& r) {
  // gap_end_procedure sets gap to Idle at once, but the air's report of the cancelled attempt
  // comes later. If a new attempt to another instrument has begun by then, that late report would
  // be taken for the new attempt's failure; the counter swallows one such report for each cancel.
  if (r.status == air::hci::kUnknownConnection && cancelled > 0) {
    // The end of an attempt that gap_end_procedure ended already.
    --cancelled;
    return;
  }
  if (gap != Gap::Connecting || !slots[attempt]) return;
  // Success and failure both end the GAP procedure, so the next gap_discover or gap_connect_direct
  // is accepted from here on.
  gap = Gap::Idle;
  const std::uint8_t h = attempt;
  Connection& c = *slots[attempt];
  if (r.status == air::hci::kSuccess && r.link) {
    c.link = r.link;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The bond is looked up as the link comes up, not when the attempt began, so one added in
      // between is included in the status below.
      c.bond = BondSlotLocked(c.peer).value_or(0xFF);
    }
    Note("link " + std::to_string(h) + " up with " + c.peer.Text());
    Status(h, c, flag::kConnected | flag::kCompleted);
    return;
  }
  // This must precede the reset: c refers into the slot and is gone after it.
  Note("link " + std::to_string(h) + " with " + c.peer.Text() + " failed");
  slots[h].reset();
  Event(evt::kConnectionDisconnected,
        Writer().U8(h).U16(static_cast<std::uint16_t>(result::kHci | r.status)).Take());
}

void Firmware::State::OnValue(const std::shared_ptr<air::Link>& link, std::uint8_t opcode,
                              std::uint16_t handle, const Bytes& value) {
  // A value from a link that no longer holds a slot has no handle to be reported under and is
  // dropped.
  const auto h = slots.HandleOf(link);
  if (!h) return;
  const std::uint8_t type =
      opcode == air::att::kIndication ? valuetype::kIndicate : valuetype::kNotify;
  Event(evt::kAttclientAttributeValue, Writer().U8(*h).U16(handle).U8(type).Array(value).Take());
}

void Firmware::State::OnDisconnected(const std::shared_ptr<air::Link>& link, std::uint8_t reason) {
  // A link without a slot is ignored. As the slot is cleared below, a second report for the same
  // link sends no second event.
  const auto h = slots.HandleOf(link);
  if (!h) return;
  Note("link " + std::to_string(*h) + " down, reason " + Hex16(reason));
  slots[*h].reset();
  // The reason fills the low byte: a supervision time-out, 0x08, is reported as 0x0208.
  Event(evt::kConnectionDisconnected,
        Writer().U8(*h).U16(static_cast<std::uint16_t>(result::kHci | reason)).Take());
}

// Reports the parameters stored in the Connection, so callers update c first. The interval is in
// units of 1.25 ms, the time-out in units of 10 ms, and the time-out goes before the latency.
void Firmware::State::Status(std::uint8_t handle, const Connection& c, std::uint8_t flags) {
  Event(evt::kConnectionStatus, Writer()
                                    .U8(handle)
                                    .U8(flags)
                                    .Address(c.peer)
                                    .U8(c.peer.type)
                                    .U16(c.interval)
                                    .U16(c.timeout)
                                    .U16(c.latency)
                                    .U8(c.bond)
                                    .Take());
}

// ---------------------------------------------------------------- gap

void Firmware::State::GapCommand(const CommandRecord& command) {
  const Bytes& p = command.payload;
  auto central = Central();
  if (command.msg == cmd::kGapSetScanParameters) {
    const std::uint16_t interval = U16At(p, 0);
    const std::uint16_t window = U16At(p, 2);
    // Both values are in units of 0.625 ms, so the range is 2.5 ms to 10.24 s, and the window
    // cannot exceed the interval. Nothing is stored unless all values pass.
    if (interval < 4 || interval > 0x4000 || window < 4 || window > interval || p[4] > 1) {
      Answer(result::kInvalidParameter);
      return;
    }
    scanInterval = interval;
    scanWindow = window;
    // Read when gap_discover starts a scan, so a change made during a discovery applies from the
    // next one.
    activeScan = p[4] != 0;
    Answer(result::kSuccess);
  } else if (command.msg == cmd::kGapDiscover) {
    if (p[0] > 2) {
      Answer(result::kInvalidParameter);
      return;
    }
    if (gap != Gap::Idle) {
      Answer(result::kWrongState);
      return;
    }
    const std::uint8_t status = central ? central->StartScan(activeScan) : air::hci::kCommandDisallowed;
    if (status != air::hci::kSuccess) {
      Answer(ResultOf(status));
      return;
    }
    // Set only once the scan has started, so a refusal leaves the firmware idle. Clearing shown
    // keeps verdicts of an earlier discovery from letting scan responses through.
    gap = Gap::Discovering;
    discoverMode = p[0];
    shown.clear();
    Answer(result::kSuccess);
  } else if (command.msg == cmd::kGapEndProcedure) {
    if (gap == Gap::Discovering && central) {
      central->StopScan();
      gap = Gap::Idle;
      // The cancel is tried as part of the condition: if the central refuses it, the slot and gap
      // stay as they are and the branch below answers.
      Answer(result::kSuccess);
    } else if (gap == Gap::Connecting && central &&
               central->CancelConnect() == air::hci::kSuccess) {
      // Pairs with the check at the top of OnConnected. The handle is freed here without a
      // connection_disconnected event; the response alone tells the host.
      ++cancelled;
      Note("link " + std::to_string(attempt) + " attempt ended");
      slots[attempt].reset();
      gap = Gap::Idle;
      Answer(result::kSuccess);
    } else {
      // Nothing runs, or the attempt has just ended on its own: its end is
      // on its way.
      Answer(result::kWrongState);
    }
  } else if (command.msg == cmd::kGapConnectDirect) {
    // This response carries a handle after the result; refusals send 0 there, which is also a
    // valid handle, so the result decides.
    auto reply = [&](std::uint16_t code, std::uint8_t handle) {
      Answer(Writer().U16(code).U8(handle).Take());
    };
    air::Address target;
    // The wire has the least significant byte first, target.bytes the most significant: 56 34 12
    // 80 07 00 becomes 00:07:80:12:34:56.
    for (std::size_t i = 0; i < 6; ++i) target.bytes[i] = p[5 - i];
    target.type = p[6];
    const std::uint16_t intervalMin = U16At(p, 7);
    const std::uint16_t intervalMax = U16At(p, 9);
    const std::uint16_t timeout = U16At(p, 11);
    const std::uint16_t latency = U16At(p, 13);
    if (gap != Gap::Idle) return reply(result::kWrongState, 0);
    if (target.type > 1 || !ValidConnection(intervalMin, intervalMax, timeout, latency)) {
      return reply(result::kInvalidParameter, 0);
    }
    const std::optional<std::uint8_t> free = slots.Free();
    if (!free) return reply(static_cast<std::uint16_t>(result::kHci | 0x09), 0);  // limit exceeded
    air::ConnectParams params;
    params.supervisionTimeoutMs = timeout * 10u;
    // The slot is filled only after the central accepts the attempt, so a refusal has nothing to
    // undo.
    const std::uint8_t status = central ? central->Connect(target, params) : air::hci::kCommandDisallowed;
    if (status != air::hci::kSuccess) return reply(ResultOf(status), 0);
    Connection c;
    c.peer = target;
    // The link is reported with the largest interval asked for; intervalMin serves only the
    // validity check.
    c.interval = intervalMax;
    c.timeout = timeout;
    c.latency = latency;
    // Reserves the handle while the link is still empty. OnConnected finds the slot through
    // attempt and either fills in the link or clears the slot.
    slots[*free] = c;
    attempt = *free;
    gap = Gap::Connecting;
    Note("link " + std::to_string(*free) + " attempt to " + target.Text());
    reply(result::kSuccess, *free);
  }
}

// ---------------------------------------------------------------- connection

void Firmware::State::ConnectionCommand(const CommandRecord& command) {
  const Bytes& p = command.payload;
  const std::uint8_t h = p[0];
  Connection* c = slots.Linked(h);
  if (c == nullptr) {
    Answer(result::kNotConnected);
    return;
  }
  if (command.msg == cmd::kConnectionDisconnect) {
    // The instrument hears that its peer's user ended the link; the dongle
    // reports its own host's doing (0x0216) once the link is down.
    const std::uint8_t status = c->link->Disconnect(air::hci::kRemoteUserTerminated);
    Answer(ResultOf(status));
  } else if (command.msg == cmd::kConnectionUpdate) {
    const std::uint16_t intervalMin = U16At(p, 1);
    const std::uint16_t intervalMax = U16At(p, 3);
    // Latency comes before the time-out in this command, the reverse of gap_connect_direct.
    const std::uint16_t latency = U16At(p, 5);
    const std::uint16_t timeout = U16At(p, 7);
    if (!ValidConnection(intervalMin, intervalMax, timeout, latency)) {
      Answer(result::kInvalidParameter);
      return;
    }
    Answer(result::kSuccess);
    // The new parameters take effect a connection interval later.
    const auto ms = static_cast<std::uint32_t>(std::ceil(c->interval * 1.25));
    Later(ms, [this, h, link = c->link, intervalMax, latency, timeout] {
      // The link may have dropped during the wait and the handle gone to another instrument.
      // Looking the slot up by handle and link avoids changing the wrong connection, which a
      // captured c could not ensure.
      Connection* now = slots.Owned(h, link);
      if (now == nullptr) return;
      now->interval = intervalMax;
      now->latency = latency;
      now->timeout = timeout;
      Status(h, *now,
             flag::kConnected | (now->encrypted ? flag::kEncrypted : 0) | flag::kParametersChanged);
    });
  }
}

// ---------------------------------------------------------------- attribute client

void Firmware::State::Completed(std::uint8_t handle, const air::AttResult& r,
                                std::uint16_t chrHandle, bool discovery) {
  const std::uint16_t code = DiscoveryEnd(r, discovery);
  // A discovery gives the handle at which an error stopped it, or 0 on success. A write keeps the
  // handle passed in, whatever its result.
  if (discovery) chrHandle = code == result::kSuccess ? 0 : r.errorHandle;
  Event(evt::kAttclientProcedureCompleted, Writer().U8(handle).U16(code).U16(chrHandle).Take());
}

void Firmware::State::AttclientCommand(const CommandRecord& command) {
  const Bytes& p = command.payload;
  const std::uint8_t h = p[0];
  Connection* c = slots.Linked(h);
  if (c == nullptr) {
    Answer(result::kNotConnected);
    return;
  }
  const std::shared_ptr<air::Link> link = c->link;
  const std::uint16_t first = U16At(p, 1);
  // Handled before the procedure check: a write command gets no ATT response, so it can go out
  // while a procedure runs. The data starts at p[4], after its length byte at p[3].
  if (command.msg == cmd::kAttclientWriteCommand) {
    const Bytes data(p.begin() + 4, p.end());
    Answer(ResultOf(link->WriteCommand(first, data)));
    return;
  }
  if (c->procedure) {
    Answer(result::kWrongState);
    return;
  }
  std::uint8_t status = air::hci::kSuccess;
  if (command.msg == cmd::kAttclientReadByGroupType || command.msg == cmd::kAttclientReadByType) {
    const std::uint16_t last = U16At(p, 3);
    // p[5] is the length of the UUID and p + 6 its first byte; a length that makes no UUID is
    // answered as a bad parameter.
    const auto type = air::Uuid::FromWire(p.data() + 6, p[5]);
    if (!type) {
      Answer(result::kInvalidParameter);
      return;
    }
    if (command.msg == cmd::kAttclientReadByGroupType) {
      status = link->ReadByGroupType(
          first, last, *type,
          slots.OnLink<air::AttResult>(post, h, link, [this, h](Connection& now, const air::AttResult& r) {
            // Cleared first, then one event goes out for each group, and the completion last,
            // since it tells the host that no more results follow.
            now.procedure = false;
            for (const auto& g : r.groups) {
              Event(evt::kAttclientGroupFound,
                    Writer().U8(h).U16(g.start).U16(g.end).Array(g.uuid.Wire()).Take());
            }
            Completed(h, r, 0, true);
          }));
    } else {
      status = link->ReadByType(
          first, last, *type,
          slots.OnLink<air::AttResult>(post, h, link, [this, h](Connection& now, const air::AttResult& r) {
            now.procedure = false;
            for (const auto& v : r.values) {
              Event(evt::kAttclientAttributeValue,
                    Writer().U8(h).U16(v.handle).U8(valuetype::kReadByType).Array(v.value).Take());
            }
            Completed(h, r, 0, true);
          }));
    }
  } else if (command.msg == cmd::kAttclientFindInformation) {
    status = link->FindInformation(
        first, U16At(p, 3),
        slots.OnLink<air::AttResult>(post, h, link, [this, h](Connection& now, const air::AttResult& r) {
          now.procedure = false;
          for (const auto& info : r.infos) {
            Event(evt::kAttclientFindInformationFound,
                  Writer().U8(h).U16(info.handle).Array(info.uuid.Wire()).Take());
          }
          Completed(h, r, 0, true);
        }));
  } else if (command.msg == cmd::kAttclientAttributeWrite) {
    // The callback captures first because the completion has to name the handle written.
    status = link->Write(
        first, Bytes(p.begin() + 4, p.end()),
        slots.OnLink<air::AttResult>(
            post, h, link, [this, h, first](Connection& now, const air::AttResult& r) {
              now.procedure = false;
              Completed(h, r, first, false);
            }));
  }
  // Set after the call, which relies on the result being posted rather than delivered inside it. A
  // callback run in place would clear the flag too early, and later procedures on this link would
  // all get 0x0181. The posting also keeps the response ahead of the procedure's events.
  if (status == air::hci::kSuccess) c->procedure = true;
  Answer(ResultOf(status));
}

// ---------------------------------------------------------------- encryption

void Firmware::State::EncryptStart(const CommandRecord& command) {
  const std::uint8_t h = command.payload[0];
  const bool bonding = command.payload[1] != 0;
  Connection* c = slots.Linked(h);
  if (c == nullptr) {
    Answer(result::kNotConnected);
    return;
  }
  if (c->securing) {
    Answer(result::kWrongState);
    return;
  }
  std::optional<std::uint8_t> slot;
  std::optional<std::uint8_t> freeSlot;
  {
    // Both lookups share one lock, so they describe the same state of the store.
    std::lock_guard<std::mutex> lock(mutex);
    slot = BondSlotLocked(c->peer);
    freeSlot = FreeBondSlotLocked();
  }
  const std::shared_ptr<air::Link> link = c->link;
  auto done = slots.OnLink<air::SecurityResult>(
      post, h, link, [this, h](Connection& now, const air::SecurityResult& r) { Secured(h, now, r); });
  std::uint8_t status;
  // With a bond in the store, the command's bonding byte and the bondable mode play no part.
  if (slot) {
    // Bonded already: the bond's keys encrypt the link.
    status = link->Encrypt(std::move(done));
  } else {
    const bool bond = bonding && bondable;
    // A full store shows up as an event after a successful response, and no pairing is begun.
    // Without bonding no slot is needed, so pairing goes ahead even when all are taken.
    if (bond && !freeSlot) {
      Answer(result::kSuccess);
      Event(evt::kSmBondingFail, Writer().U8(h).U16(result::kOutOfBonds).Take());
      return;
    }
    status = link->Pair(bond, std::move(done));
  }
  if (status == air::hci::kSuccess) c->securing = true;
  Answer(ResultOf(status));
}

void Firmware::State::Secured(std::uint8_t handle, Connection& c, const air::SecurityResult& r) {
  c.securing = false;
  // Nothing is sent for a link that went down meanwhile; OnDisconnected reports its end.
  if (r.disconnected != 0) return;
  if (r.hci != 0 || r.sm != 0) {
    // A pairing-failed reason takes precedence over an HCI status: reason 0x05 gives 0x0305 even
    // if r.hci is set too.
    const auto code = static_cast<std::uint16_t>(r.sm != 0 ? result::kSm | r.sm : result::kHci | r.hci);
    Note("link " + std::to_string(handle) + " security failed, " + Hex16(code));
    Event(evt::kSmBondingFail, Writer().U8(handle).U16(code).Take());
    return;
  }
  c.encrypted = true;
  // Stored before Status so that the event carries the new slot, or FF if none could be had.
  // Without a new bond, c.bond keeps what OnConnected found.
  if (r.bonded) c.bond = StoreBond(c.peer).value_or(0xFF);
  Note("link " + std::to_string(handle) + " encrypted");
  Status(handle, c, flag::kConnected | flag::kEncrypted);
}

}  // namespace sim::bgapi
