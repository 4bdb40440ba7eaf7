// qxhost's hold on the bench: the demo's default devices, and plugging and
// unplugging instruments and modules on virtual FTDI chips (the AT-command
// Bluetooth module among them), BGAPI dongles, rotary tables and plain ports
// on COM ports, chips and devices the library leaves alone, instruments in the
// air and the computer's Bluetooth radios, for the bench commands of a script.
// What is plugged while the library runs reaches it as an arrival.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/air/air.h"
#include "sim/bgapi/bgapi_firmware.h"
#include "sim/ftdi/ftdi_bench.h"
#include "sim/laird/laird_firmware.h"
#include "sim/peer.h"
#include "sim/plug.h"
#include "sim/rotary/rotary_encoder.h"
#include "sim/radio/radio_bench.h"
#include "tools/qxhost/words.h"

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

// The default bench's BGAPI dongle, by the adapter id the library reports.
struct DefaultDongle {
  std::int32_t comNumber;
  std::string adapterId;
};

inline const DefaultDongle& TheDefaultDongle() {
  static const DefaultDongle dongle{5, "A0A1A2A3A4A5"};
  return dongle;
}

// The default bench's rotary table: its port, its encoder's id and the
// angles it streams once the library has asked for its id.
struct DefaultRotaryTable {
  std::int32_t comNumber;
  std::string id;
  std::uint32_t intervalMs;
  std::vector<std::string> angles;
};

inline const DefaultRotaryTable& TheDefaultRotaryTable() {
  static const DefaultRotaryTable table{12, "ENC0042", 1000, {"0.000", "45.000", "90.000", "135.000", "180.000"}};
  return table;
}

// One instrument of the default bench's air.
struct DefaultAirInstrument {
  std::string mac;
  std::string name;
  std::uint8_t flags;
  bool secure;
  std::vector<std::string> readings;
};

// One instrument that needs nothing, one that needs encryption, so the demo
// shows both roads of a link's set-up.
inline const std::vector<DefaultAirInstrument>& DefaultAirInstruments() {
  static const std::vector<DefaultAirInstrument> instruments = {
      {"001122334455", "QX-ZU7 1001", 0x06, false, {"25.400", "25.402", "25.398"}},
      {"665544332211", "Wendo 2002", 0x05, true, {"3.1415", "3.1416", "3.1414"}},
  };
  return instruments;
}

// The default bench's AT module behind its FTDI chip, by the address the
// library reports, and the instrument of its own in the air: the dongle's
// demo leaves it alone.
struct DefaultModule {
  std::string serial;
  std::string address;
  std::int32_t comNumber;
  DefaultAirInstrument instrument;
};

inline const DefaultModule& TheDefaultModule() {
  static const DefaultModule module{
      "FTLAIRD5", "AABBCCDDEEFF", 6, {"C0C1C2C3C4C5", "QX-LM3 4004", 0x06, false, {"7.250", "7.251", "7.249"}}};
  return module;
}

// The computer's radio of the default bench, a headset the system has
// paired with it, and an instrument of the air that the demo reaches
// through the radio: it asks to be paired (Flags 05) and needs an
// encrypted link.
struct DefaultRadio {
  std::string address;
  std::u16string name;
  std::string headset;
  DefaultAirInstrument instrument;
};

inline const DefaultRadio& TheDefaultRadio() {
  static const DefaultRadio radio{
      "B0B1B2B3B4B5", u"Generic Bluetooth Radio", "0A1B2C3D4E5F",
      {"778899AABBCC", "QX-R7 3003", 0x05, true, {"7.250", "7.251", "7.249"}}};
  return radio;
}

class BenchControl {
 public:
  // Each method returns why it refused, or an empty text once done.

  std::string PlugDefault() {
    for (const DefaultInstrument& instrument : DefaultInstruments()) {
      if (sim::ftdi::Find(instrument.serial)) return instrument.serial + " is already plugged";
    }
    const DefaultDongle& dongle = TheDefaultDongle();
    const std::string port = "COM" + std::to_string(dongle.comNumber);
    if (dongles_.count(port) || taken_.count(dongle.comNumber)) {
      return port + " is already plugged";
    }
    const DefaultModule& module = TheDefaultModule();
    if (sim::ftdi::Find(module.serial)) return module.serial + " is already plugged";
    std::vector<DefaultAirInstrument> air = DefaultAirInstruments();
    air.push_back(module.instrument);
    for (const DefaultAirInstrument& instrument : air) {
      if (InAir(instrument.mac)) return instrument.mac + " is already in the air";
    }
    const DefaultRotaryTable& table = TheDefaultRotaryTable();
    const std::string tablePort = "COM" + std::to_string(table.comNumber);
    if (rotaries_.count(tablePort) || taken_.count(table.comNumber)) return tablePort + " is already plugged";
    const DefaultRadio& radio = TheDefaultRadio();
    if (InAir(radio.instrument.mac)) return radio.instrument.mac + " is already in the air";
    if (sim::radio::RadioCount() > 0) return "a radio is already there";
    for (const DefaultInstrument& instrument : DefaultInstruments()) {
      PlugInstrument(instrument.serial, instrument.idReply, instrument.readings,
                     instrument.comNumber);
    }
    if (std::string why = PlugDongle(port, dongle.adapterId); !why.empty()) return why;
    if (std::string why = PlugModule(module.serial, module.address, module.comNumber); !why.empty()) {
      return why;
    }
    if (std::string why = PlugRotary(tablePort, table.id, table.intervalMs, table.angles); !why.empty()) {
      return why;
    }
    for (const DefaultAirInstrument& instrument : air) {
      sim::air::InstrumentConfig config = AirConfig(instrument.mac, instrument.name,
                                                    instrument.flags, instrument.secure);
      config.readings = sim::ReadingSequence(instrument.readings);
      sim::air::TheAir().Add(std::move(config));
    }
    if (std::string why = RadioAdd(radio.address, radio.name); !why.empty()) return why;
    sim::radio::AddPairing({*sim::air::Address::Parse(radio.headset),
                            sim::radio::ProtectionLevel::Encryption, "headset"});
    sim::air::InstrumentConfig config = AirConfig(radio.instrument.mac, radio.instrument.name,
                                                  radio.instrument.flags, radio.instrument.secure);
    config.readings = sim::ReadingSequence(radio.instrument.readings);
    sim::air::TheAir().Add(std::move(config));
    return {};
  }

  // A Bluetooth radio of the computer; the first one added is the one the
  // runtime scans and connects with. The library finds radios at QX_init.
  std::string RadioAdd(const std::string& address, const std::u16string& name) {
    const std::optional<sim::air::Address> parsed = sim::air::Address::Parse(address, 0);
    if (!parsed) return "ADDRESS must be twelve hex digits";
    sim::radio::RadioConfig config;
    config.address = *parsed;
    config.name = name;
    sim::radio::AddRadio(config);
    return {};
  }

  // The runtime's radio switched off: a running scan aborts, links drop.
  std::string RadioOff() {
    if (sim::radio::RadioCount() == 0) return "no radio is there";
    sim::radio::SetRadioOn(false);
    return {};
  }

  // A BGAPI dongle on port "COMn". adapterId: twelve hex digits as the
  // library will report the dongle's address.
  std::string PlugDongle(const std::string& port, const std::string& adapterId) {
    const std::optional<std::int32_t> number = ComNumber(port);
    if (!number) return "COMn must be COM and a port number from 1";
    const std::optional<sim::air::Address> parsed = sim::air::Address::Parse(adapterId, 0);
    if (!parsed) return "ADDRESS must be twelve hex digits";
    if (dongles_.count(port) || taken_.count(*number)) return port + " is already plugged";
    sim::bgapi::DongleConfig config;
    config.comPort = port;
    // The library reports the address as the firmware sends it, least
    // significant byte first, so the firmware gets the digits reversed.
    sim::air::Address address = *parsed;
    std::reverse(address.bytes.begin(), address.bytes.end());
    config.firmware.address = address;
    config.firmware.major = 1;
    config.firmware.minor = 4;
    config.firmware.patch = 2;
    config.firmware.build = 143;
    dongles_[port] = sim::bgapi::Plug(config);
    taken_.insert(*number);
    return {};
  }

  // An AT module behind an FTDI chip with that serial number. address:
  // twelve hex digits, the module's Bluetooth address as the library will
  // report it.
  std::string PlugModule(const std::string& serial, const std::string& address,
                         std::optional<std::int32_t> comNumber = std::nullopt) {
    if (std::string why = CheckNewSerial(serial); !why.empty()) return why;
    const std::optional<sim::air::Address> parsed = sim::air::Address::Parse(address, kAirAddressType);
    if (!parsed) return "ADDRESS must be twelve hex digits";
    sim::laird::ModuleConfig config;
    config.serial = serial;
    config.comNumber = ComNumberFor(serial, comNumber);
    config.firmware.address = *parsed;
    sim::laird::Plug(config);
    return {};
  }

  // A rotary table on port "COMn" whose encoder tells id and, once asked
  // for it, streams the angles in turn every intervalMs.
  std::string PlugRotary(const std::string& port, const std::string& id, std::uint32_t intervalMs,
                         std::vector<std::string> angles) {
    const std::optional<std::int32_t> number = ComNumber(port);
    if (!number) return "COMn must be COM and a port number from 1";
    if (id.empty() || id.find_first_of(" \t\r\n") != std::string::npos) return "ID must be one word";
    if (rotaries_.count(port) || taken_.count(*number)) return port + " is already plugged";
    sim::rotary::RotaryTableConfig config;
    config.comPort = port;
    config.serial = "KVD" + std::to_string(*number);
    config.encoder.id = id;
    config.encoder.intervalMs = intervalMs;
    config.encoder.readings = sim::ReadingSequence(std::move(angles));
    rotaries_[port] = sim::rotary::Plug(config);
    taken_.insert(*number);
    return {};
  }

  // An instrument in the air, with a random address as the dongles connect
  // them. flags: the Flags value it advertises; secure: it needs encryption.
  std::string AirAdd(const std::string& mac, const std::string& name, const std::string& flags,
                     bool secure) {
    if (!sim::air::Address::Parse(mac, kAirAddressType)) return "MAC must be twelve hex digits";
    const std::optional<std::uint8_t> value = ParseHexByte(flags);
    if (!value) return "FLAGS must be two hex digits";
    if (InAir(mac)) return mac + " is already in the air";
    sim::air::TheAir().Add(AirConfig(mac, name, *value, secure));
    return {};
  }

  std::string AirDrop(const std::string& mac) {
    std::string why;
    if (const auto instrument = AirInstrument(mac, why)) instrument->Drop();
    return why;
  }

  std::string AirVanish(const std::string& mac) {
    std::string why;
    if (const auto instrument = AirInstrument(mac, why)) instrument->Vanish();
    return why;
  }

  std::string AirAppear(const std::string& mac) {
    std::string why;
    if (const auto instrument = AirInstrument(mac, why)) instrument->Appear();
    return why;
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

  // A plain USB serial port, which the library leaves alone.
  std::string PlugPort(const std::string& port) {
    const std::optional<std::int32_t> number = ComNumber(port);
    if (!number) return "COMn must be COM and a port number from 1";
    if (dongles_.count(port) || rotaries_.count(port) || others_.count(port) || taken_.count(*number)) {
      return port + " is already plugged";
    }
    others_[port] = sim::plug::PlainPort(port, "PORT" + port.substr(3), nullptr);
    taken_.insert(*number);
    return {};
  }

  // An FTDI chip of another product id (hex, 6010 by default), which the
  // library finds only at its start.
  std::string PlugChip(const std::string& serial, const std::string& productId) {
    if (std::string why = CheckNewSerial(serial); !why.empty()) return why;
    const std::optional<std::uint16_t> product = ParseHexId(productId);
    if (!product) return "PID must be four hex digits";
    sim::plug::FtdiChip(serial, *product);
    return {};
  }

  // A USB device of a vendor the library does not know.
  std::string PlugForeign(const std::string& id) {
    if (others_.count(id)) return id + " is already plugged";
    others_[id] = sim::plug::Foreign(id);
    return {};
  }

  // A chip by its serial number, a dongle, rotary table or port by its
  // port, a foreign device by its id.
  std::string Unplug(const std::string& serial) {
    if (const auto dongle = dongles_.find(serial); dongle != dongles_.end()) {
      dongle->second.node->Unplug();
      if (const auto number = ComNumber(serial)) taken_.erase(*number);
      dongles_.erase(dongle);
      return {};
    }
    if (const auto table = rotaries_.find(serial); table != rotaries_.end()) {
      table->second.node->Unplug();
      if (const auto number = ComNumber(serial)) taken_.erase(*number);
      rotaries_.erase(table);
      return {};
    }
    if (const auto other = others_.find(serial); other != others_.end()) {
      other->second.Unplug();
      if (const auto number = ComNumber(serial)) taken_.erase(*number);
      others_.erase(other);
      return {};
    }
    const std::shared_ptr<sim::ftdi::Chip> chip = sim::ftdi::Find(serial);
    if (!chip) return (ComNumber(serial) ? "no dongle " : "no chip ") + serial + " is plugged";
    chip->Unplug();
    return {};
  }

 private:
  // The bench keeps at most 16 bytes of a serial number; a longer one could
  // never be named again by unplug.
  static constexpr std::size_t kSerialLength = 16;
  // COM1 and COM2 are the computer's own ports.
  static constexpr std::int32_t kFirstComNumber = 3;

  // The library connects instruments with random addresses.
  static constexpr std::uint8_t kAirAddressType = 1;

  static sim::air::InstrumentConfig AirConfig(const std::string& mac, const std::string& name,
                                              std::uint8_t flags, bool secure) {
    sim::air::InstrumentConfig config;
    config.address = *sim::air::Address::Parse(mac, kAirAddressType);
    config.name = name;
    config.flags = flags;
    config.need = secure ? sim::air::Need::Encryption : sim::air::Need::None;
    return config;
  }

  static bool InAir(const std::string& mac) {
    const auto address = sim::air::Address::Parse(mac, kAirAddressType);
    return address && sim::air::TheAir().Find(*address) != nullptr;
  }

  static std::shared_ptr<sim::air::Instrument> AirInstrument(const std::string& mac,
                                                             std::string& why) {
    const auto address = sim::air::Address::Parse(mac, kAirAddressType);
    if (!address) {
      why = "MAC must be twelve hex digits";
      return nullptr;
    }
    std::shared_ptr<sim::air::Instrument> instrument = sim::air::TheAir().Find(*address);
    if (!instrument) why = "no instrument " + mac + " is in the air";
    return instrument;
  }

  static std::optional<std::int32_t> ComNumber(const std::string& port) {
    if (!port.starts_with("COM")) return std::nullopt;
    const auto number = ParseUnsigned(std::string_view(port).substr(3));
    if (!number || *number == 0 || *number > 255) return std::nullopt;
    return static_cast<std::int32_t>(*number);
  }

  static std::optional<std::uint8_t> ParseHexByte(const std::string& text) {
    if (text.size() != 2 || !std::isxdigit(static_cast<unsigned char>(text[0])) ||
        !std::isxdigit(static_cast<unsigned char>(text[1]))) {
      return std::nullopt;
    }
    return static_cast<std::uint8_t>(std::stoul(text, nullptr, 16));
  }

  static std::optional<std::uint16_t> ParseHexId(const std::string& text) {
    if (text.size() != 4) return std::nullopt;
    for (char c : text) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    return static_cast<std::uint16_t>(std::stoul(text, nullptr, 16));
  }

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
  std::map<std::string, sim::bgapi::Dongle> dongles_;  // by port
  std::map<std::string, sim::rotary::RotaryTable> rotaries_;  // by port
  std::map<std::string, sim::plug::Plugged> others_;  // plain ports by port, foreign devices by id
};

}  // namespace qxhost
