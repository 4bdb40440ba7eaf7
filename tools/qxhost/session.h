// qxhost's command language: the table of host and bench commands, each with
// its arguments and one handler, and the session that runs a script of them
// line by line against the loaded library and the bench.
//
// Each family adds its commands as rows of the table; a row named with two
// words ("plug usb") is a kind of the first.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <istream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "qxcomm/qxcomm.h"
#include "sim/bench.h"
#include "tools/qxhost/bench_control.h"
#include "tools/qxhost/events.h"
#include "tools/qxhost/library.h"
#include "tools/qxhost/words.h"

namespace qxhost {

// A command's arguments were not what it takes; the text says which.
class BadArgument : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The words after a command's name, read as what the command takes.
class Args {
 public:
  // The words come without the command's name, so index 0 is the first argument: for "plug usb S
  // R", Word(0) is "S".
  explicit Args(std::vector<std::string> words) : words_(std::move(words)) {}

  std::size_t size() const { return words_.size(); }
  // Tells whether an optional argument was given. Handlers ask this before reading anything beyond
  // their row's minArgs.
  bool Has(std::size_t i) const { return i < words_.size(); }
  // Goes through at(), so an index past the end throws instead of reading outside the vector;
  // RunLine catches that as a failed command.
  const std::string& Word(std::size_t i) const { return words_.at(i); }
  // For a list of any length at the end of a command. With nothing from i on, the result is empty:
  // "plug usb S R" gives no readings from From(2), "plug usb S R 1.0 2.0" gives two.
  std::vector<std::string> From(std::size_t i) const {
    return i < words_.size() ? std::vector<std::string>(words_.begin() + i, words_.end())
                             : std::vector<std::string>();
  }

  // Checks only that the word is a number. Whether such a device exists is left to the handler or
  // the library.
  std::uint32_t Device(std::size_t i) const { return Unsigned(i, "N must be a device number"); }
  std::uint32_t Number(std::size_t i, const std::string& name) const {
    return Unsigned(i, name + " must be a whole number");
  }
  std::uint32_t Milliseconds(std::size_t i) const {
    return Unsigned(i, "MS must be a number of milliseconds");
  }
  // Twelve hex digits, given back in upper case as the library writes them.
  std::string Mac(std::size_t i) const {
    std::string mac = Word(i);
    // Separators are not accepted: "0a1b2c3d4e5f" passes and becomes "0A1B2C3D4E5F", while the
    // same address with colons has 17 characters and is refused.
    if (mac.size() != 12) throw BadArgument("MAC must be twelve hex digits");
    for (char& c : mac) {
      // The cast matters because isxdigit and toupper are undefined for a negative char, which a
      // byte above 0x7F may be.
      if (!std::isxdigit(static_cast<unsigned char>(c))) {
        throw BadArgument("MAC must be twelve hex digits");
      }
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return mac;
  }
  // For arguments that may be negative, such as INSTR, where -1 is a usual value.
  std::int32_t Signed(std::size_t i, const std::string& name) const {
    if (const auto value = ParseSigned(Word(i))) return *value;
    throw BadArgument(name + " must be a whole number");
  }

 private:
  std::uint32_t Unsigned(std::size_t i, const std::string& message) const {
    // The condition tests whether a value was parsed, not the value itself, so "0" is accepted.
    if (const auto value = ParseUnsigned(Word(i))) return *value;
    throw BadArgument(message);
  }

  std::vector<std::string> words_;
};

// Keeps references to the library and the log, so both must outlive it; main declares them first.
// It owns the bench control and the count of failures that decides the exit status.
class Session {
 public:
  // A device as the library lists it.
  struct Listed {
    // Number and type together, the form in which the device calls such as sendCmd want their
    // target.
    DeviceRef ref;
    std::string identifier;
  };

  Session(Library& library, EventLog& log) : library_(library), log_(log) {}

  // The demo plugs its devices through this same object, so a script that runs after the demo can
  // unplug or change what the demo set up.
  BenchControl& bench() { return bench_; }
  bool Started() const { return started_; }
  // Commands that were bad or failed, and waits that were not met.
  std::size_t Failures() const { return failures_; }
  // Lets main count a demo that went wrong. The whole demo adds one, however many of its parts
  // failed.
  void AddFailure() { ++failures_; }

  void Init(std::uint32_t mode) {
    // The callback is a plain function with no session argument, so the event sink must have been
    // installed with the library and the log before this call, as main does.
    library_.init(&EventSink::Callback, mode);
    started_ = true;
  }

  void Quit() {
    library_.quit();
    started_ = false;
  }

  // What a script leaves running is stopped at its end.
  void Finish() {
    // A script that ended with its own quit is not quit a second time. main calls this before it
    // resets the bench and unloads the library.
    if (started_) Quit();
  }

  // The devices the library lists now, in its order; with print, one line
  // each after the count.
  std::vector<Listed> ListDevices(bool print) {
    std::vector<Listed> out;
    // The count is only a snapshot: devices may come and go while the loop runs, so the returned
    // vector can be shorter than the count that was printed.
    const std::uint32_t count = library_.getNumberDeviceConnected();
    if (print) Console::Say(std::to_string(count) + " device(s)");
    for (std::uint32_t i = 0; i < count; ++i) {
      // Must be a fresh, zeroed structure on each turn. The check below recognises a vanished
      // device by its null pointers, and leftovers from the previous device would defeat it.
      DeviceInfo info{};
      library_.getDeviceInfo(i, &info);
      // A device deleted since the count leaves the structure untouched.
      if (info.identifier == nullptr && info.description == nullptr) continue;
      const DeviceRef ref{info.deviceNumber, info.deviceType};
      // Read with Text before Describe passes the same pointer to Take. The copy goes into the
      // result, so callers can compare identifiers after the library's list has changed.
      const std::string identifier = library_.Text(info.identifier);
      // Built even when nothing is printed, so both strings of the structure go through Take on
      // either path.
      const std::string line = Describe(info);
      if (print) Console::Say(line);
      out.push_back({ref, identifier});
    }
    return out;
  }

  // An instrument in a hub's found or connected list.
  struct HubInstrument {
    // The library's own number for the instrument, not its position in the list. The calls that
    // connect, disconnect or rename an instrument take this number.
    std::uint32_t number = 0;
    std::string mac;
  };

  // The found (or connected) instruments of hub N now, in the library's
  // order; with print, one line each after the count.
  std::vector<HubInstrument> HubInstruments(std::uint32_t hub, bool connected, bool print) {
    std::vector<HubInstrument> out;
    // Both lists are read by the same loop; connected picks the pair of calls, one for the count
    // and one for the entries. The two must come from the same list.
    const std::uint32_t count = connected ? library_.getNumberInstrConnectedByDongle(hub)
                                          : library_.getNumberInstrFound(hub);
    if (print) {
      Console::Say(std::string(connected ? "connected " : "found ") + std::to_string(hub) + ": " +
                   std::to_string(count) + " instrument(s)");
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      InstrumentAdvInfo info{};
      const bool read = connected ? library_.getBTInstrAdvFromDongle(hub, i, &info)
                                  : library_.getFoundBTInstrAdv(hub, i, &info);
      // The list may have shrunk since the count.
      if (!read) continue;
      // Taken once into a string because it is needed twice, in the printed line and in the
      // result.
      const std::string mac = library_.Take(info.mac);
      // Like the device line, this is put together even when print is false, so that each string
      // of the entry is passed to Take. The two advertisement parts are escaped because they may
      // hold raw bytes.
      const std::string line =
          "instrument " + std::to_string(info.number) + " mac " + mac + " name \"" +
          library_.Take(info.name) + "\" state " + std::to_string(info.state) + " rssi " +
          std::to_string(info.rssi) + " adv name \"" + library_.Take(info.advName) +
          "\" 180A \"" + Escaped(library_.Take(info.advData180A)) + "\" 5000 \"" +
          Escaped(library_.Take(info.advValue5000)) + "\" on " + library_.Take(info.adapterId);
      if (print) Console::Say(line);
      out.push_back({info.number, mac});
    }
    return out;
  }

  // The number the library gives the instrument with this address in a
  // hub's list; nullopt when it is not there.
  std::optional<std::uint32_t> InstrumentNumber(std::uint32_t hub, const std::string& mac,
                                                bool connected) {
    // Reads the list anew on each call, so the number is current. Callers must ask for the list
    // they will act on: found before connecting, connected before disconnecting or renaming.
    for (const HubInstrument& instrument : HubInstruments(hub, connected, false)) {
      // An exact comparison of text, which is why Args::Mac turns addresses into upper case first.
      if (instrument.mac == mac) return instrument.number;
    }
    return std::nullopt;
  }

  // Runs every line of the script, as it comes (standard input may be typed).
  void RunScript(std::istream& in) {
    // The log is shared with the demo, which may have run before. Doing this ahead of the first
    // line keeps it from touching events the script itself causes.
    log_.UseUpAll();
    std::string line;
    // Blank and comment lines are counted too, so the number in a failure message is the line's
    // place in the script file.
    for (std::size_t number = 1; std::getline(in, line); ++number) {
      // getline removes only the newline, so a script saved with CR LF ends would otherwise leave
      // a carriage return on each line.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // The result is dropped on purpose of the flow here: a bad line is reported and counted, and
      // the script goes on with the next one.
      RunLine(number, line);
    }
  }

  // Runs one line; false when it was bad or its command failed (it has said
  // so on one line).
  bool RunLine(std::size_t number, std::string_view text) {
    const SplitLine split = SplitWords(text);
    if (!split.error.empty()) return Fail(number, split.error);
    // A line with no words, such as a blank one, is no failure.
    if (split.words.empty()) return true;
    std::size_t nameWords = 0;
    std::string error;
    const Command* command = Find(split.words, nameWords, error);
    if (command == nullptr) return Fail(number, error);
    // nameWords is 1 or 2 once Find has succeeded. For "plug usb S R" it is 2, which leaves "S"
    // and "R" as the arguments.
    const Args args(std::vector<std::string>(split.words.begin() + nameWords, split.words.end()));
    const std::string name(command->name);
    // Handlers rely on this check: they read the first minArgs words without asking whether they
    // are there. A row with too low a minArgs would make its handler's Word call throw.
    if (args.size() < command->minArgs || args.size() > command->maxArgs) {
      return Fail(number, name + ": wrong number of arguments (" + Synopsis(*command) + ")");
    }
    try {
      // A text returned by the handler is the reason for a failure; an empty one means the command
      // was carried out.
      const std::string failure = (this->*command->run)(args);
      if (!failure.empty()) return Fail(number, name + ": " + failure);
    } catch (const BadArgument& bad) {
      return Fail(number, name + ": " + bad.what());
    } catch (const std::exception& e) {
      return Fail(number, name + ": " + e.what());
    }
    return true;
  }

  // The command table for the usage text.
  static void PrintCommands(std::FILE* out) {
    for (const Command& command : Commands()) {
      // Pads the synopsis to 36 columns. A longer one is not cut; it only pushes its description
      // to the right.
      std::fprintf(out, "  %-36s %s\n", Synopsis(command).c_str(),
                   std::string(command.does).c_str());
    }
  }

 private:
  // A handler returns why it failed, or an empty text; bad arguments throw.
  using Handler = std::string (Session::*)(const Args&);

  // As maxArgs it switches the upper limit off, since no argument count can be greater.
  static constexpr std::size_t kAnyCount = std::numeric_limits<std::size_t>::max();
  static constexpr std::uint32_t kDefaultEventWaitMs = 10000;
  // A rotary table plugged by a script streams its angles this often.
  static constexpr std::uint32_t kRotaryIntervalMs = 1000;
  // QX_runAScan's kind for a scan with no time limit.
  static constexpr std::uint32_t kScanNoTimeLimit = 2;

  // One row of the table. The rows are filled by position, so a change to the order of these
  // fields must be made in each row as well.
  struct Command {
    std::string_view name;
    std::string_view arguments;
    std::size_t minArgs;
    std::size_t maxArgs;
    Handler run;
    std::string_view does;
  };

  static const std::vector<Command>& Commands() {
    // Built on the first call and kept until the program ends, so the pointers Find returns stay
    // valid.
    static const std::vector<Command> commands = {
        {"init", "[MODE]", 0, 1, &Session::DoInit, "QX_init; decimal mode 0 (default), 1 or 2"},
        {"quit", "", 0, 0, &Session::DoQuit, "QX_quit"},
        {"list", "", 0, 0, &Session::DoList, "the device list"},
        {"info", "N", 1, 1, &Session::DoInfo, "QX_getDeviceInfo of device N"},
        {"string", "N", 1, 1, &Session::DoString, "QX_toString"},
        {"send", "N TEXT [INSTR]", 2, 3, &Session::DoSend, "QX_sendCmd (INSTR -1 by default)"},
        {"send-end", "N TEXT END [INSTR]", 3, 4, &Session::DoSendEnd,
         "QX_sendCmdWithDefineEndTrame"},
        {"param", "N BAUD BITS STOP PARITY", 5, 5, &Session::DoParam,
         "QX_changeParamCommunication"},
        {"disconnect", "N", 1, 1, &Session::DoDisconnect, "QX_disconnect"},
        {"scan", "N [MS]", 1, 2, &Session::DoScan,
         "QX_runAScanForTime for MS, or QX_runAScan with no time limit"},
        {"stop-scan", "N", 1, 1, &Session::DoStopScan, "QX_stopScan"},
        {"clear-found", "N", 1, 1, &Session::DoClearFound, "QX_clearFoundInstrList"},
        {"found", "N", 1, 1, &Session::DoFound, "the found instruments of hub N"},
        {"connected", "N", 1, 1, &Session::DoConnected, "the connected instruments of hub N"},
        {"connect", "N MAC [HANDLE]", 2, 3, &Session::DoConnect,
         "QX_connectInstr with a found instrument (HANDLE 0 by default)"},
        {"disconnect-instr", "N MAC [reset]", 2, 3, &Session::DoDisconnectInstr,
         "QX_disconnectInstr of a connected instrument"},
        {"reset", "N", 1, 1, &Session::DoReset, "QX_resetDongle"},
        {"paired", "N", 1, 1, &Session::DoPaired, "QX_getPairedDeviceFromDongle"},
        {"erase-bond", "N MAC", 2, 2, &Session::DoEraseBond, "QX_eraseBondOnMasterOnly"},
        {"rename", "N MAC NAME", 3, 3, &Session::DoRename,
         "QX_changeDeviceAdvertisementName of a connected instrument"},
        {"wait", "MS", 1, 1, &Session::DoWait, "pause MS bench milliseconds"},
        {"wait-event", "CODE [SOURCE] [MS]", 1, 3, &Session::DoWaitEvent,
         "wait for an event (SOURCE * for any; MS 10000 by default)"},
        {"bench default", "", 0, 0, &Session::DoBenchDefault,
         "the demo's devices (two on cables, a dongle on COM5 with two in its air, an AT module "
         "with one, a rotary table on COM12, the computer's radio)"},
        {"scale", "FACTOR", 1, 1, &Session::DoScale, "the bench clock's speed"},
        {"plug usb", "SERIAL REPLY [READING...]", 2, kAnyCount, &Session::DoPlugUsb,
         "an instrument on an FTDI cable (REPLY to \"id?\", - for none)"},
        {"plug tqld", "SERIAL", 1, 1, &Session::DoPlugTqld, "a TQ-LD module"},
        {"plug dongle", "COMn ADDRESS", 2, 2, &Session::DoPlugDongle,
         "a BGAPI dongle on that port (ADDRESS: its adapter id)"},
        {"plug module", "SERIAL ADDRESS", 2, 2, &Session::DoPlugModule,
         "an AT module behind an FTDI chip (ADDRESS: its Bluetooth address)"},
        {"plug rotary", "COMn ID", 2, 2, &Session::DoPlugRotary,
         "a rotary-table encoder on that port (ID: the id its encoder tells)"},
        {"plug port", "COMn", 1, 1, &Session::DoPlugPort, "a plain USB serial port"},
        {"plug chip", "SERIAL [PID]", 1, 2, &Session::DoPlugChip,
         "an FTDI chip of another product (PID: four hex digits, 6010 by default)"},
        {"plug foreign", "ID", 1, 1, &Session::DoPlugForeign, "a USB device of another vendor"},
        {"unplug", "ID", 1, 1, &Session::DoUnplug,
         "the chip with that serial number, what is on that port, or the foreign device"},
        {"air add", "MAC NAME FLAGS [secure]", 3, 4, &Session::DoAirAdd,
         "an instrument in the air (FLAGS: two hex digits; secure: needs encryption)"},
        {"air drop", "MAC", 1, 1, &Session::DoAirDrop, "its links dropped"},
        {"air vanish", "MAC", 1, 1, &Session::DoAirVanish, "out of range"},
        {"air appear", "MAC", 1, 1, &Session::DoAirAppear, "back in range"},
        {"radio add", "ADDRESS NAME", 2, 2, &Session::DoRadioAdd,
         "a Bluetooth radio of the computer (found at the next init)"},
        {"radio off", "", 0, 0, &Session::DoRadioOff, "the computer's radio switched off"},
    };
    return commands;
  }

  static std::string Synopsis(const Command& command) {
    std::string text(command.name);
    // A command without arguments gets no trailing blank: "quit" stays "quit", while send becomes
    // "send N TEXT [INSTR]".
    if (!command.arguments.empty()) text += " " + std::string(command.arguments);
    return text;
  }

  // The row for a line's first word, or its first two for a kind ("plug
  // usb"); nameWords tells how many words named it.
  static const Command* Find(const std::vector<std::string>& words, std::size_t& nameWords,
                             std::string& error) {
    std::string kinds;
    // Names of two words are tried against the whole table first. Only then does the second loop
    // look for a one-word name and, on the way, gather the kinds for an error message.
    for (const Command& command : Commands()) {
      if (words.size() >= 2 && command.name == words[0] + " " + words[1]) {
        nameWords = 2;
        return &command;
      }
    }
    for (const Command& command : Commands()) {
      if (command.name == words[0]) {
        nameWords = 1;
        return &command;
      }
      // The blank after the word makes it match whole words only: "plug" collects "usb", "tqld"
      // and the rest, but "pl" collects nothing and is reported as unknown.
      if (command.name.starts_with(words[0] + " ")) {
        if (!kinds.empty()) kinds += ", ";
        kinds += command.name.substr(words[0].size() + 1);
      }
    }
    // Three cases: "foo" is an unknown command, "air" alone is told that a kind must follow, and
    // "air foo" that its kind is unknown; the last two list add, drop, vanish and appear.
    if (kinds.empty()) {
      error = "unknown command \"" + words[0] + "\"";
    } else if (words.size() < 2) {
      error = words[0] + ": a kind must follow (" + kinds + ")";
    } else {
      error = words[0] + ": unknown kind \"" + words[1] + "\" (" + kinds + ")";
    }
    return nullptr;
  }

  bool Fail(std::size_t number, const std::string& message) {
    // Counts and reports in one place and returns false, so that RunLine can leave with a single
    // return. Each failed line therefore adds exactly one.
    ++failures_;
    Console::Say("line " + std::to_string(number) + ": " + message);
    return false;
  }

  std::string Describe(const DeviceInfo& info) const {
    // Passes both strings of the structure to Take, so a caller that still needs one of them must
    // copy it beforehand, as ListDevices does.
    return "device " + std::to_string(info.deviceNumber) + " type " +
           std::to_string(info.deviceType) + " id " + library_.Take(info.identifier) + ": " +
           library_.Take(info.description);
  }

  // The reference for a listed device number; one that is not listed goes to
  // the library as it is, which reports its own error.
  DeviceRef RefFor(std::uint32_t number) {
    // A script names a device by number only, and its type comes from the list. The list is read
    // on each call, so devices plugged or removed since the last command are taken into account.
    for (const Listed& device : ListDevices(false)) {
      if (device.ref.deviceNumber == number) return device.ref;
    }
    return DeviceRef{number, 0};
  }

  static std::string YesNo(bool value) { return value ? "true" : "false"; }

  // Advertisement parts may carry raw bytes; they are shown as \xNN so that
  // a line stays one printable line.
  static std::string Escaped(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
      // char may be signed; without the cast a byte such as 0xE9 would be negative and give a
      // wrong index into kHex.
      const auto byte = static_cast<unsigned char>(c);
      // The backslash and the quote are escaped although they are printable, since the text is
      // shown between quotes and \x marks an escape. A line feed becomes \x0A, a quote \x22.
      if (byte >= 0x20 && byte < 0x7F && c != '\\' && c != '"') {
        out.push_back(c);
      } else {
        out += "\\x";
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0x0F]);
      }
    }
    return out;
  }

  // ---------------------------------------------------------- host commands

  std::string DoInit(const Args& args) {
    std::uint32_t mode = 0;
    if (args.Has(0)) {
      const auto value = ParseUnsigned(args.Word(0));
      // The test for a value comes first, so a word that is no number and a number above 2 give
      // the same message.
      if (!value || *value > 2) throw BadArgument("MODE must be 0, 1 or 2");
      mode = *value;
    }
    // Whether the library is already started is not checked, here or in quit; a script may give
    // either at any time and the call is passed on.
    Init(mode);
    return {};
  }

  std::string DoQuit(const Args&) {
    Quit();
    return {};
  }

  std::string DoList(const Args&) {
    ListDevices(true);
    return {};
  }

  // QX_getDeviceInfo takes a position in the list, so the number is looked
  // up first; an unlisted one is passed on as the position.
  std::string DoInfo(const Args& args) {
    const std::uint32_t number = args.Device(0);
    std::uint32_t position = number;
    // Read quietly: the command prints only its own line, not the list.
    const std::vector<Listed> devices = ListDevices(false);
    for (std::uint32_t i = 0; i < devices.size(); ++i) {
      if (devices[i].ref.deviceNumber == number) position = i;
    }
    DeviceInfo info{};
    library_.getDeviceInfo(position, &info);
    const std::string head = "info " + std::to_string(number) + ": ";
    if (info.identifier == nullptr && info.description == nullptr) {
      Console::Say(head + "none");
    } else {
      Console::Say(head + Describe(info));
    }
    return {};
  }

  std::string DoString(const Args& args) {
    const std::uint32_t number = args.Device(0);
    Console::Say("string " + std::to_string(number) + ": " +
                 library_.Take(library_.toString(number)));
    return {};
  }

  std::string DoSend(const Args& args) {
    const std::uint32_t number = args.Device(0);
    // -1 is what the demo passes for an instrument on a cable of its own; on a hub the
    // instrument's number is given instead.
    const std::int32_t instrument = args.Has(2) ? args.Signed(2, "INSTR") : -1;
    DeviceRef ref = RefFor(number);
    const Library::Owned text(library_, args.Word(1));
    const bool sent = library_.sendCmd(text.get(), &ref, instrument) != 0;
    // A refused command is printed as false but is not a failure of the script, so a script can
    // show refusals without changing the exit status. The param, connect, erase-bond and rename
    // commands do the same.
    Console::Say("send " + std::to_string(number) + ": " + YesNo(sent));
    return {};
  }

  std::string DoSendEnd(const Args& args) {
    const std::uint32_t number = args.Device(0);
    const std::int32_t instrument = args.Has(3) ? args.Signed(3, "INSTR") : -1;
    DeviceRef ref = RefFor(number);
    const Library::Owned text(library_, args.Word(1));
    const Library::Owned end(library_, args.Word(2));
    const bool sent =
        library_.sendCmdWithDefineEndTrame(text.get(), &ref, end.get(), instrument) != 0;
    Console::Say("send-end " + std::to_string(number) + ": " + YesNo(sent));
    return {};
  }

  // The script names the line as people do (bits, stop, parity); the export
  // takes parity before the stop bits.
  std::string DoParam(const Args& args) {
    const std::uint32_t number = args.Device(0);
    const std::uint32_t baud = args.Number(1, "BAUD");
    const std::uint32_t bits = args.Number(2, "BITS");
    const std::uint32_t stop = args.Number(3, "STOP");
    const std::uint32_t parity = args.Number(4, "PARITY");
    DeviceRef ref = RefFor(number);
    // "param 2 9600 8 1 0" is read as 8 bits, 1 stop, parity 0, and is passed on as 9600, 8, 0, 1.
    // Keep this swap when touching either side.
    const bool changed = library_.changeParamCommunication(&ref, baud, bits, parity, stop) != 0;
    Console::Say("param " + std::to_string(number) + ": " + YesNo(changed));
    return {};
  }

  std::string DoDisconnect(const Args& args) {
    DeviceRef ref = RefFor(args.Device(0));
    library_.disconnect(&ref);
    return {};
  }

  std::string DoScan(const Args& args) {
    const std::uint32_t hub = args.Device(0);
    // Without MS the scan has no time limit, and stop-scan is the command to end it.
    if (!args.Has(1)) {
      const Library::Owned none(library_, "");
      library_.runAScan(kScanNoTimeLimit, none.get(), hub);
      return {};
    }
    const std::uint32_t ms = args.Milliseconds(1);
    // The export takes a signed time. 2147483647 still fits; 2147483648 is refused here, as the
    // cast below would turn it negative.
    if (ms > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
      throw BadArgument("MS must be a number of milliseconds");
    }
    library_.runAScanForTime(static_cast<std::int32_t>(ms), hub);
    return {};
  }

  std::string DoStopScan(const Args& args) {
    library_.stopScan(args.Device(0));
    return {};
  }

  std::string DoClearFound(const Args& args) {
    library_.clearFoundInstrList(args.Device(0));
    return {};
  }

  std::string DoFound(const Args& args) {
    HubInstruments(args.Device(0), false, true);
    return {};
  }

  std::string DoConnected(const Args& args) {
    HubInstruments(args.Device(0), true, true);
    return {};
  }

  std::string DoConnect(const Args& args) {
    const std::uint32_t hub = args.Device(0);
    const std::string mac = args.Mac(1);
    const std::uint32_t handle = args.Has(2) ? args.Number(2, "HANDLE") : 0;
    // Only an instrument in the found list can be connected, so a scan has to come first. A
    // missing one counts as a failure, unlike a false answer from connectInstr.
    const auto number = InstrumentNumber(hub, mac, false);
    if (!number) return mac + " is not among the found instruments of hub " + std::to_string(hub);
    // True only says that the connection was begun. Its completion is told by an event, which the
    // demo awaits as code 7 from the instrument's address.
    const bool started = library_.connectInstr(hub, *number, handle) != 0;
    Console::Say("connect " + std::to_string(hub) + " " + mac + ": " + YesNo(started));
    return {};
  }

  std::string DoDisconnectInstr(const Args& args) {
    const std::uint32_t hub = args.Device(0);
    const std::string mac = args.Mac(1);
    // Checked before anything is sent, so a misspelt "reset" leaves the link as it is instead of
    // disconnecting without the reset.
    if (args.Has(2) && args.Word(2) != "reset") {
      throw BadArgument("the third word may only be reset");
    }
    const auto number = InstrumentNumber(hub, mac, true);
    if (!number) {
      return mac + " is not among the connected instruments of hub " + std::to_string(hub);
    }
    library_.disconnectInstr(hub, *number, args.Has(2) ? 1 : 0);
    return {};
  }

  std::string DoReset(const Args& args) {
    library_.resetDongle(args.Device(0));
    return {};
  }

  std::string DoPaired(const Args& args) {
    const std::uint32_t hub = args.Device(0);
    const std::string paired = library_.Take(library_.getPairedDeviceFromDongle(hub));
    // An empty list is shown as "none", so that the line always has something after the colon.
    Console::Say("paired " + std::to_string(hub) + ": " + (paired.empty() ? "none" : paired));
    return {};
  }

  std::string DoEraseBond(const Args& args) {
    const std::uint32_t hub = args.Device(0);
    const std::string mac = args.Mac(1);
    // The address goes to the library without a look at the found or connected list, so a bond can
    // be named while its instrument is in neither.
    const Library::Owned text(library_, mac);
    const bool erased = library_.eraseBondOnMasterOnly(hub, text.get()) != 0;
    Console::Say("erase-bond " + std::to_string(hub) + " " + mac + ": " + YesNo(erased));
    return {};
  }

  std::string DoRename(const Args& args) {
    const std::uint32_t hub = args.Device(0);
    const std::string mac = args.Mac(1);
    const auto number = InstrumentNumber(hub, mac, true);
    if (!number) {
      return mac + " is not among the connected instruments of hub " + std::to_string(hub);
    }
    const Library::Owned name(library_, args.Word(2));
    // Unlike the other hub calls, this one takes the text first and both numbers as signed values,
    // hence the casts.
    const bool renamed = library_.changeDeviceAdvertisementName(
                             name.get(), static_cast<std::int32_t>(hub),
                             static_cast<std::int32_t>(*number)) != 0;
    Console::Say("rename " + std::to_string(hub) + " " + mac + ": " + YesNo(renamed));
    return {};
  }

  std::string DoWait(const Args& args) {
    // Bench time, not real time: with a scale of 10, "wait 1000" lasts about 100 ms on the wall
    // clock.
    sim::bench().clock().Sleep(args.Milliseconds(0));
    return {};
  }

  std::string DoWaitEvent(const Args& args) {
    const std::int32_t code = args.Signed(0, "CODE");
    std::optional<std::string> source;
    // Arguments are read by position, so MS needs a source before it: "wait-event 12 * 5000" waits
    // 5 s for any source, while "wait-event 12 5000" looks for a source named "5000".
    if (args.Has(1) && args.Word(1) != "*") source = args.Word(1);
    const std::uint32_t ms = args.Has(2) ? args.Milliseconds(2) : kDefaultEventWaitMs;
    // An event that does not come in time makes the line fail, which is how a script checks what
    // the library did.
    if (log_.Await({code, source}, ms)) return {};
    return "no event " + std::to_string(code) + (source ? " from \"" + *source + "\"" : "") +
           " within " + std::to_string(ms) + " ms";
  }

  // --------------------------------------------------------- bench commands

  std::string DoBenchDefault(const Args&) { return bench_.PlugDefault(); }

  std::string DoScale(const Args& args) {
    const auto factor = ParseScale(args.Word(0));
    if (!factor) throw BadArgument("FACTOR must be a number from " + std::string(kScaleRange));
    // Acts on the one bench clock, so it replaces the factor given with --scale for the rest of
    // the run.
    sim::bench().clock().SetScale(*factor);
    return {};
  }

  std::string DoPlugUsb(const Args& args) {
    std::optional<std::string> reply;
    // "-" leaves the reply unset, for an instrument that does not answer "id?". Any other word
    // gets the carriage return that ends an answer, so "QX-1" is sent as "QX-1\r".
    if (args.Word(1) != "-") reply = args.Word(1) + "\r";
    return bench_.PlugUsb(args.Word(0), std::move(reply), args.From(2));
  }

  // Like the other bench commands, returns the bench's own text unchanged: empty when it worked,
  // otherwise the reason, which RunLine reports with the line number.
  std::string DoPlugTqld(const Args& args) { return bench_.PlugTqld(args.Word(0)); }

  std::string DoUnplug(const Args& args) { return bench_.Unplug(args.Word(0)); }

  std::string DoPlugModule(const Args& args) {
    return bench_.PlugModule(args.Word(0), args.Word(1));
  }
  std::string DoPlugRotary(const Args& args) {
    // The script chooses only the port and the id; the interval and the three angles are the same
    // for each table plugged this way.
    return bench_.PlugRotary(args.Word(0), args.Word(1), kRotaryIntervalMs, {"0.000", "90.000", "180.000"});
  }
  std::string DoPlugPort(const Args& args) { return bench_.PlugPort(args.Word(0)); }
  std::string DoPlugChip(const Args& args) {
    return bench_.PlugChip(args.Word(0), args.Has(1) ? args.Word(1) : std::string("6010"));
  }
  std::string DoPlugForeign(const Args& args) { return bench_.PlugForeign(args.Word(0)); }

  std::string DoPlugDongle(const Args& args) {
    return bench_.PlugDongle(args.Word(0), args.Word(1));
  }

  std::string DoAirAdd(const Args& args) {
    // A wrong fourth word is refused rather than ignored, since the instrument would otherwise be
    // added as secure: below, only the word's presence is tested.
    if (args.Has(3) && args.Word(3) != "secure") {
      throw BadArgument("the fourth word may only be secure");
    }
    return bench_.AirAdd(args.Word(0), args.Word(1), args.Word(2), args.Has(3));
  }

  std::string DoAirDrop(const Args& args) { return bench_.AirDrop(args.Word(0)); }
  std::string DoAirVanish(const Args& args) { return bench_.AirVanish(args.Word(0)); }
  std::string DoAirAppear(const Args& args) { return bench_.AirAppear(args.Word(0)); }

  std::string DoRadioAdd(const Args& args) {
    const std::string& name = args.Word(1);
    return bench_.RadioAdd(args.Word(0), std::u16string(name.begin(), name.end()));
  }
  std::string DoRadioOff(const Args&) { return bench_.RadioOff(); }

  Library& library_;
  EventLog& log_;
  BenchControl bench_;
  // Set by Init and cleared by Quit; Finish relies on it to know whether the library still has to
  // be stopped.
  bool started_ = false;
  // Only ever grows. main prints it at the end and exits with 0 when it is zero, otherwise with 1.
  std::size_t failures_ = 0;
};

}  // namespace qxhost
