// qxhost's hold on the bench: the demo's default devices, and plugging and
// unplugging instruments and modules on virtual FTDI chips for the bench
// commands of a script.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/ftdi/ftdi_bench.h"
#include "sim/peer.h"

namespace qxhost {

// One instrument of the default bench.
struct DefaultInstrument {
  std::string serial;
  std::string idReply;  // sent for "id?", terminator included
  std::vector<std::string> readings;
  std::int32_t comNumber;
};

// Two instruments on cables: one that tells its id, one that answers "id?"
// with a bare value.
inline const std::vector<DefaultInstrument>& DefaultInstruments() {
  static const std::vector<DefaultInstrument> instruments = {
      {"FT4ZU7A1", "QX-ZU7\r", {"12.345", "12.347", "12.351", "12.349"}, 3},
      {"FT7BARE2", "+0.500\r", {"-0.502", "+0.498", "+0.501"}, 4},
  };
  return instruments;
}

class BenchControl {
 public:
  // Each method returns why it refused, or an empty text once done.

  std::string PlugDefault() {
    for (const DefaultInstrument& instrument : DefaultInstruments()) {
      if (sim::ftdi::Find(instrument.serial)) return instrument.serial + " is already plugged";
    }
    for (const DefaultInstrument& instrument : DefaultInstruments()) {
      PlugInstrument(instrument.serial, instrument.idReply, instrument.readings,
                     instrument.comNumber);
    }
    return {};
  }

  // An instrument on an FTDI cable. idReply: what it sends for "id?"
  // (nullopt: it keeps silent). With no readings it leaves "?" unanswered,
  // so a script can show what a host sees of an instrument that never reads.
  std::string PlugUsb(const std::string& serial, std::optional<std::string> idReply,
                      std::vector<std::string> readings) {
    if (std::string why = CheckNewSerial(serial); !why.empty()) return why;
    PlugInstrument(serial, std::move(idReply), std::move(readings), std::nullopt);
    return {};
  }

  // A TQ-LD module: the library tells it by its chip's description.
  std::string PlugTqld(const std::string& serial) {
    if (std::string why = CheckNewSerial(serial); !why.empty()) return why;
    sim::ftdi::ChipConfig config;
    config.serialNumber = serial;
    config.description = "TQ-LD";
    config.comNumber = ComNumberFor(serial, std::nullopt);
    sim::ftdi::Plug(config, std::make_shared<sim::TqldModule>());
    return {};
  }

  std::string Unplug(const std::string& serial) {
    const std::shared_ptr<sim::ftdi::Chip> chip = sim::ftdi::Find(serial);
    if (!chip) return "no chip " + serial + " is plugged";
    chip->Unplug();
    return {};
  }

 private:
  // The bench keeps at most 16 bytes of a serial number; a longer one could
  // never be named again by unplug.
  static constexpr std::size_t kSerialLength = 16;
  // COM1 and COM2 are the computer's own ports.
  static constexpr std::int32_t kFirstComNumber = 3;

  static std::string CheckNewSerial(const std::string& serial) {
    if (serial.size() > kSerialLength) {
      return "SERIAL must be at most " + std::to_string(kSerialLength) + " characters";
    }
    if (sim::ftdi::Find(serial)) return serial + " is already plugged";
    return {};
  }

  void PlugInstrument(const std::string& serial, std::optional<std::string> idReply,
                      std::vector<std::string> readings, std::optional<std::int32_t> comNumber) {
    auto instrument = std::make_shared<sim::LineInstrument>(std::move(idReply));
    if (readings.empty()) {
      instrument->SetReadingCommands({});
    } else {
      instrument->SetReadings(sim::ReadingSequence(std::move(readings)));
    }
    sim::ftdi::ChipConfig config;
    config.serialNumber = serial;
    config.comNumber = ComNumberFor(serial, comNumber);
    sim::ftdi::Plug(config, std::move(instrument));
  }

  // As the driver does, a serial number keeps the COM number it was first
  // given, and no two serial numbers share one.
  std::int32_t ComNumberFor(const std::string& serial, std::optional<std::int32_t> preferred) {
    if (const auto known = comBySerial_.find(serial); known != comBySerial_.end()) {
      return known->second;
    }
    std::int32_t number = kFirstComNumber;
    if (preferred && !taken_.count(*preferred)) {
      number = *preferred;
    } else {
      while (taken_.count(number)) ++number;
    }
    taken_.insert(number);
    comBySerial_[serial] = number;
    return number;
  }

  std::map<std::string, std::int32_t> comBySerial_;
  std::set<std::int32_t> taken_;
};

}  // namespace qxhost
