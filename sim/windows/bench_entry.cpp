// The bench's own entry in the test FTDI driver (see bench_entry.h). Nothing
// thrown here may cross into the test program.
#include "sim/windows/bench_entry.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "sim/bench.h"
#include "sim/ftdi/ftdi_bench.h"
#include "sim/peer.h"

namespace {

// Returns null for QXBENCH_NO_PEER and for a kind outside the switch, and the chip is then plugged
// with no peer. A null reply leaves the id unset, which differs from an empty one. The module kind
// has no use for reply.
std::shared_ptr<sim::Peer> FirmwareOf(int kind, const char* reply, const char* reading) {
  switch (kind) {
    case QXBENCH_INSTRUMENT:
    case QXBENCH_SILENT: {
      std::optional<std::string> id;
      if (reply != nullptr) id = reply;
      // A null reading selects the constructor without a reading, so the peer's own default stays
      // in force.
      auto instrument = reading != nullptr
                            ? std::make_shared<sim::LineInstrument>(id, sim::FixedReading(reading))
                            : std::make_shared<sim::LineInstrument>(id);
      if (kind == QXBENCH_SILENT) instrument->SetSilent(true);
      return instrument;
    }
    case QXBENCH_MODULE:
      return reading != nullptr ? std::make_shared<sim::TqldModule>(sim::FixedReading(reading))
                                : std::make_shared<sim::TqldModule>();
    default:
      return nullptr;
  }
}

// Cuts the text to fit but returns its full length. "abcd" with size 3 leaves "ab" and a zero and
// returns 4, so a caller can pass a null buffer first to learn the length, then allocate one byte
// more.
int CopyOut(const std::string& text, char* buffer, int size) {
  if (buffer != nullptr && size > 0) {
    const std::size_t n = std::min(text.size(), static_cast<std::size_t>(size - 1));
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  // The cap keeps a huge length from turning negative, where it could be taken for the -1 of a
  // failure.
  return static_cast<int>(std::min<std::size_t>(text.size(), 0x7FFFFFFF));
}

// The callable turns the chip found into the text to copy. A null serial, an unknown chip and an
// exception all give -1, while an empty text gives 0.
template <typename Text>
int ChipText(const char* serial, char* buffer, int size, Text text) {
  if (serial == nullptr) return -1;
  try {
    const auto chip = sim::ftdi::Find(serial);
    if (!chip) return -1;
    return CopyOut(text(*chip), buffer, size);
  } catch (...) {
    return -1;
  }
}

}  // namespace

extern "C" {

int QXBench_Plug(const char* serial, const char* description, int comNumber, int peerKind, const char* reply,
                 const char* reading) {
  // The range check relies on the kinds being numbered without gaps from QXBENCH_NO_PEER to
  // QXBENCH_MODULE. A kind added after the last one needs this bound moved and a case in
  // FirmwareOf.
  if (serial == nullptr || peerKind < QXBENCH_NO_PEER || peerKind > QXBENCH_MODULE) return 0;
  try {
    if (sim::ftdi::Find(serial)) return 0;
    sim::ftdi::ChipConfig config;
    config.serialNumber = serial;
    if (description != nullptr) config.description = description;
    if (comNumber >= 0) config.comNumber = comNumber;
    sim::ftdi::Plug(std::move(config), FirmwareOf(peerKind, reply, reading));
    return 1;
  } catch (...) {
    return 0;
  }
}

int QXBench_Unplug(const char* serial) {
  if (serial == nullptr) return 0;
  try {
    const auto chip = sim::ftdi::Find(serial);
    if (!chip) return 0;
    chip->Unplug();
    return 1;
  } catch (...) {
    return 0;
  }
}

void QXBench_SetScale(double factor) { sim::bench().clock().SetScale(factor); }

void QXBench_Reset(void) {
  try {
    sim::bench().Reset();
  } catch (...) {
  }
}

int QXBench_Written(const char* serial, char* buffer, int size) {
  return ChipText(serial, buffer, size, [](const sim::ftdi::Chip& chip) { return chip.Written(); });
}

int QXBench_Calls(const char* serial, char* buffer, int size) {
  return ChipText(serial, buffer, size, [](const sim::ftdi::Chip& chip) {
    std::string joined;
    for (const std::string& name : chip.Calls()) {
      // The space goes before every name but the first, so the text has none at either end.
      if (!joined.empty()) joined.push_back(' ');
      joined += name;
    }
    return joined;
  });
}

int QXBench_IsOpen(const char* serial) {
  if (serial == nullptr) return -1;
  try {
    const auto chip = sim::ftdi::Find(serial);
    return !chip ? -1 : chip->IsOpen() ? 1 : 0;
  } catch (...) {
    return -1;
  }
}

unsigned QXBench_OpenHandles(void) {
  try {
    return static_cast<unsigned>(sim::ftdi::OpenHandleCount());
  } catch (...) {
    return 0;
  }
}

long long QXBench_EventsSet(const char* serial) {
  if (serial == nullptr) return -1;
  try {
    const auto chip = sim::ftdi::Find(serial);
    return chip ? static_cast<long long>(chip->EventsSet()) : -1;
  } catch (...) {
    return -1;
  }
}

}  // extern "C"
