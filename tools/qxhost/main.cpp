// qxhost: a host for the library. It loads the library the way a host
// application loads a DLL and prints every event it receives as
// "code source message". Alone it runs the demo: on the default bench two
// instruments hang on FTDI cables, one that tells its id and one that answers
// "id?" with a bare value; qxhost shows how each was identified and asks each
// for a few readings. A rotary table on a COM port, found at start-up, tells
// its id and streams angles; qxhost shows a few. A third instrument is
// plugged in while the library runs, identified, read and unplugged again,
// and the library reports it gone. Then a BGAPI dongle scans the air,
// connects the two instruments it finds there (one of them needs
// encryption), reads them, shows its pairing list and lets them go; an AT
// module behind an FTDI chip does the same with the instrument of its own.
// Last the computer's own radio scans, connects (and so pairs) the instrument
// that asks to be paired, reads it, lets it go with its reset (which unpairs
// it), and shows the radio's pairing list and the system's pairing store.
// With a script it runs host and bench commands instead (or after the demo),
// one a line.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qxcomm/qxcomm.h"
#include "sim/bench.h"
#include "sim/radio/radio_bench.h"
#include "tools/qxhost/bench_control.h"
#include "tools/qxhost/events.h"
#include "tools/qxhost/library.h"
#include "tools/qxhost/session.h"
#include "tools/qxhost/words.h"

namespace {

using qxhost::Console;

constexpr std::int32_t kDataReceived = 1;
constexpr std::int32_t kDeviceReady = 2;
constexpr std::int32_t kDeviceRemoved = 3;
constexpr std::int32_t kConnectionComplete = 7;
constexpr std::int32_t kDisconnected = 10;
constexpr std::int32_t kScanStopped = 12;
constexpr std::int32_t kDataIndication = 17;
constexpr int kDemoReadings = 3;
// Bench milliseconds: an answer on a cable takes a few, one in the air a few
// connection intervals.
constexpr std::uint32_t kReadingWaitMs = 10000;
constexpr std::int32_t kDemoScanMs = 3000;
// A link's set-up takes a round of discovery, and pairing for a secure one.
constexpr std::uint32_t kLinkWaitMs = 15000;
// An AT module's start-up is over 5 s of paced lines, then its query.
constexpr std::uint32_t kReadyWaitMs = 20000;

struct Options {
  std::string library = QX_LIBRARY_PATH;
  double scale = 1.0;
  std::optional<std::string> script;  // "-": standard input
  bool demo = false;
  bool help = false;
};

void Usage(std::FILE* out) {
  std::fprintf(out,
               "usage: qxhost [--lib PATH] [--scale FACTOR] [--script FILE|-] [--demo]\n"
               "  --lib PATH        the library to load (default: the one built beside qxhost)\n"
               "  --scale FACTOR    run the bench clock FACTOR times faster than real time\n"
               "                    (%s)\n"
               "  --script FILE|-   run the commands of FILE (-: standard input) instead of the\n"
               "                    demo, starting on an empty bench with the library not started\n"
               "  --demo            with --script: the demo first, then the script on its bench\n"
               "exit status: 0 all went well; 1 a command was bad, a wait-event was not met,\n"
               "a reading of the demo did not come or the library could not be loaded;\n"
               "2 bad options\n"
               "\n"
               "script commands, one a line (# starts a comment, \"...\" keeps blanks,\n"
               "\\r \\n \\t \\\\ \\\" escapes):\n",
               std::string(qxhost::kScaleRange).c_str());
  qxhost::Session::PrintCommands(out);
}

// False on an option qxhost does not take or a value it cannot use.
bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    const bool hasValue = i + 1 < argc;
    if (option == "--lib" && hasValue) {
      options.library = argv[++i];
    } else if (option == "--scale" && hasValue) {
      const auto scale = qxhost::ParseScale(argv[++i]);
      if (!scale) return false;
      options.scale = *scale;
    } else if (option == "--script" && hasValue) {
      options.script = argv[++i];
    } else if (option == "--demo") {
      options.demo = true;
    } else if (option == "--help" || option == "-h") {
      options.help = true;
    } else {
      return false;
    }
  }
  return true;
}

// Asks an instrument for readings, one at a time, each answer awaited. On a
// hub the instrument is instrNumber and its readings come from its address,
// as values notified or indicated.
bool AskReadings(qxhost::Library& library, qxhost::EventLog& log, DeviceRef ref,
                 std::int32_t instrNumber, const std::string& source, int count) {
  const std::vector<qxhost::EventLog::Filter> readings = {{kDataReceived, source},
                                                          {kDataIndication, source}};
  for (int i = 0; i < count; ++i) {
    const std::uint64_t before = log.Count(readings);
    const qxhost::Library::Owned cmd(library, "?");
    if (library.sendCmd(cmd.get(), &ref, instrNumber) == 0) {
      Console::Say("the command could not be sent to " + source);
      return false;
    }
    if (!log.WaitBeyond(readings, before, kReadingWaitMs)) {
      Console::Say("no reading from " + source);
      return false;
    }
  }
  return true;
}

// Sends the request, then waits for the event of that code from source.
template <typename Request>
bool RequestAndAwait(qxhost::EventLog& log, std::int32_t code, const std::string& source,
                     std::uint32_t ms, Request request) {
  const qxhost::EventLog::Filter filter{code, source};
  const std::uint64_t before = log.Count(filter);
  if (!request()) return false;
  return log.WaitBeyond(filter, before, ms);
}

// A hub's part of the demo: once the hub is ready, a timed scan, then each
// of its instruments connected, read, and disconnected once the pairing list
// has been shown. The hub is looked up once ready: an AT module tells its
// address only then.
bool RunHubDemo(qxhost::Library& library, qxhost::EventLog& log, qxhost::Session& session,
                const std::string& adapterId, const std::vector<std::string>& macs) {
  if (!log.WaitBeyond({kDeviceReady, adapterId}, 0, kReadyWaitMs)) {
    Console::Say("the hub " + adapterId + " is not ready");
    return false;
  }
  std::optional<qxhost::Session::Listed> found;
  for (const auto& device : session.ListDevices(false)) {
    if (device.identifier == adapterId) found = device;
  }
  if (!found) {
    Console::Say("the hub " + adapterId + " is not listed");
    return false;
  }
  const qxhost::Session::Listed hubDevice = *found;
  const std::uint32_t hub = hubDevice.ref.deviceNumber;
  Console::Say("scanning with " + adapterId + " for " + std::to_string(kDemoScanMs) + " ms");
  if (!RequestAndAwait(log, kScanStopped, adapterId, kDemoScanMs + kReadingWaitMs, [&] {
        library.runAScanForTime(kDemoScanMs, hub);
        return true;
      })) {
    Console::Say("the scan of " + adapterId + " did not stop");
    return false;
  }
  session.HubInstruments(hub, false, true);

  bool ok = true;
  std::vector<std::string> linked;
  for (const std::string& mac : macs) {
    const auto number = session.InstrumentNumber(hub, mac, false);
    if (!number) {
      Console::Say(mac + " was not found");
      ok = false;
      continue;
    }
    Console::Say("connecting " + mac);
    if (!RequestAndAwait(log, kConnectionComplete, mac, kLinkWaitMs,
                         [&] { return library.connectInstr(hub, *number, 0) != 0; })) {
      Console::Say(mac + " did not connect");
      ok = false;
      continue;
    }
    linked.push_back(mac);
  }
  session.HubInstruments(hub, true, true);
  for (const std::string& mac : linked) {
    const auto number = session.InstrumentNumber(hub, mac, true);
    Console::Say("readings from " + mac);
    if (!number || !AskReadings(library, log, hubDevice.ref, static_cast<std::int32_t>(*number),
                                mac, kDemoReadings)) {
      ok = false;
    }
  }
  Console::Say("paired " + std::to_string(hub) + ": " +
               library.Take(library.getPairedDeviceFromDongle(hub)));
  for (const std::string& mac : linked) {
    const auto number = session.InstrumentNumber(hub, mac, true);
    if (!number || !RequestAndAwait(log, kDisconnected, mac, kReadingWaitMs, [&] {
          library.disconnectInstr(hub, *number, 0);
          return true;
        })) {
      Console::Say(mac + " did not disconnect");
      ok = false;
    }
  }
  return ok;
}

// The instrument the demo plugs in and out while the library runs.
struct HotInstrument {
  std::string serial;
  std::string idReply;
  std::vector<std::string> readings;
};

const HotInstrument& TheHotInstrument() {
  static const HotInstrument instrument{"FT9WD3C3", "QX-WD3", {"7.250", "7.251"}};
  return instrument;
}

// Plugged after the start: the library finds it by its arrival, and reports
// it removed once it is unplugged.
bool RunHotPlugDemo(qxhost::Library& library, qxhost::EventLog& log, qxhost::Session& session) {
  const HotInstrument& hot = TheHotInstrument();
  Console::Say("plugging " + hot.serial + " while the library runs");
  if (!RequestAndAwait(log, kDeviceReady, hot.serial, kReadingWaitMs, [&] {
        const std::string why = session.bench().PlugUsb(hot.serial, hot.idReply + "\r", hot.readings);
        if (!why.empty()) Console::Say(why);
        return why.empty();
      })) {
    Console::Say(hot.serial + " did not become ready");
    return false;
  }
  const qxhost::Session::Listed* found = nullptr;
  const std::vector<qxhost::Session::Listed> devices = session.ListDevices(false);
  for (const auto& device : devices) {
    if (device.identifier == hot.serial) found = &device;
  }
  if (found == nullptr) {
    Console::Say(hot.serial + " is not listed");
    return false;
  }
  Console::Say("readings from " + hot.serial);
  if (!AskReadings(library, log, found->ref, -1, hot.serial, 1)) return false;
  Console::Say("unplugging " + hot.serial);
  if (!RequestAndAwait(log, kDeviceRemoved, hot.serial, kReadingWaitMs, [&] {
        const std::string why = session.bench().Unplug(hot.serial);
        if (!why.empty()) Console::Say(why);
        return why.empty();
      })) {
    Console::Say(hot.serial + " was not reported removed");
    return false;
  }
  return true;
}

// The rotary table streams on its own once it has told its id: the demo
// waits for a few of its angles.
bool WatchRotaryTable(qxhost::EventLog& log) {
  const qxhost::DefaultRotaryTable& table = qxhost::TheDefaultRotaryTable();
  Console::Say("angles from rotary table " + table.id);
  const qxhost::EventLog::Filter angles{kDataReceived, table.id};
  const std::uint64_t before = log.Count(angles);
  for (int i = 1; i <= kDemoReadings; ++i) {
    if (!log.WaitBeyond(angles, before + i - 1, table.intervalMs + kReadingWaitMs)) {
      Console::Say("no angle from " + table.id);
      return false;
    }
  }
  return true;
}

// The radio part of the demo: a timed scan, the instrument that asks to be
// paired connected (paired on the way), read, and disconnected with its
// reset, which unpairs it; the radio's pairing list and the system's store
// are shown before and after.
bool RunRadioDemo(qxhost::Library& library, qxhost::EventLog& log, qxhost::Session& session,
                  const std::vector<qxhost::Session::Listed>& devices) {
  const qxhost::DefaultRadio& radio = qxhost::TheDefaultRadio();
  const std::string& mac = radio.instrument.mac;
  const qxhost::Session::Listed* card = nullptr;
  for (const auto& device : devices) {
    if (device.identifier == radio.address) card = &device;
  }
  if (card == nullptr) {
    Console::Say("the radio " + radio.address + " is not listed");
    return false;
  }
  const std::uint32_t hub = card->ref.deviceNumber;
  auto showPairings = [&] {
    Console::Say("paired " + std::to_string(hub) + ": " +
                 library.Take(library.getPairedDeviceFromDongle(hub)));
    std::string store;
    for (const sim::radio::Pairing& pairing : sim::radio::Pairings()) {
      if (!store.empty()) store += ";";
      store += pairing.address.Text();
    }
    Console::Say("pairing store: " + store);
  };
  Console::Say("scanning with " + radio.address + " for " + std::to_string(kDemoScanMs) + " ms");
  if (!RequestAndAwait(log, kScanStopped, radio.address, kDemoScanMs + kReadingWaitMs, [&] {
        library.runAScanForTime(kDemoScanMs, hub);
        return true;
      })) {
    Console::Say("the scan of " + radio.address + " did not stop");
    return false;
  }
  session.HubInstruments(hub, false, true);
  const auto found = session.InstrumentNumber(hub, mac, false);
  if (!found) {
    Console::Say(mac + " was not found");
    return false;
  }
  Console::Say("connecting " + mac);
  if (!RequestAndAwait(log, kConnectionComplete, mac, kLinkWaitMs,
                       [&] { return library.connectInstr(hub, *found, 0) != 0; })) {
    Console::Say(mac + " did not connect");
    return false;
  }
  session.HubInstruments(hub, true, true);
  showPairings();
  const auto number = session.InstrumentNumber(hub, mac, true);
  Console::Say("readings from " + mac);
  bool ok = number && AskReadings(library, log, card->ref, static_cast<std::int32_t>(*number), mac,
                                  kDemoReadings);
  Console::Say("disconnecting " + mac + " with its reset");
  if (!number || !RequestAndAwait(log, kDisconnected, mac, kLinkWaitMs, [&] {
        library.disconnectInstr(hub, *number, 1);
        return true;
      })) {
    Console::Say(mac + " did not disconnect");
    ok = false;
  }
  showPairings();
  return ok;
}

// The demo on the default bench. It leaves the library started.
bool RunDemo(qxhost::Library& library, qxhost::EventLog& log, qxhost::Session& session) {
  if (const std::string why = session.bench().PlugDefault(); !why.empty()) {
    Console::Say("the default bench cannot be built: " + why);
    return false;
  }
  session.Init(0);
  bool ok = true;
  // The table is listed at start-up and known by its id once the encoder has
  // answered "r", which the list shows.
  const std::string& tableId = qxhost::TheDefaultRotaryTable().id;
  if (!log.WaitBeyond({kDeviceReady, tableId}, 0, kReadingWaitMs)) {
    Console::Say("the rotary table " + tableId + " is not ready");
    ok = false;
  }
  const std::vector<qxhost::Session::Listed> devices = session.ListDevices(true);
  for (const qxhost::DefaultInstrument& instrument : qxhost::DefaultInstruments()) {
    const qxhost::Session::Listed* found = nullptr;
    for (const auto& device : devices) {
      if (device.identifier == instrument.serial) found = &device;
    }
    if (found == nullptr) {
      Console::Say(instrument.serial + " is not listed");
      ok = false;
      continue;
    }
    Console::Say("readings from " + instrument.serial);
    if (!AskReadings(library, log, found->ref, -1, found->identifier, kDemoReadings)) ok = false;
  }
  if (!WatchRotaryTable(log)) ok = false;
  if (!RunHotPlugDemo(library, log, session)) ok = false;
  std::vector<std::string> dongleMacs;
  for (const qxhost::DefaultAirInstrument& instrument : qxhost::DefaultAirInstruments()) {
    dongleMacs.push_back(instrument.mac);
  }
  if (!RunHubDemo(library, log, session, qxhost::TheDefaultDongle().adapterId, dongleMacs)) ok = false;
  const qxhost::DefaultModule& module = qxhost::TheDefaultModule();
  if (!RunHubDemo(library, log, session, module.address, {module.instrument.mac})) ok = false;
  if (!RunRadioDemo(library, log, session, devices)) ok = false;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    Usage(stderr);
    return 2;
  }
  if (options.help) {
    Usage(stdout);
    return 0;
  }
  std::ifstream file;
  std::istream* script = nullptr;
  if (options.script) {
    if (*options.script == "-") {
      script = &std::cin;
    } else {
      file.open(*options.script);
      if (!file) {
        std::fprintf(stderr, "qxhost: cannot read %s: %s\n", options.script->c_str(),
                     std::strerror(errno));
        return 2;
      }
      script = &file;
    }
  }

  qxhost::Library library;
  std::string error;
  if (!library.Load(options.library, error)) {
    std::fprintf(stderr, "qxhost: %s\n", error.c_str());
    return 1;
  }
  sim::bench().clock().SetScale(options.scale);
  qxhost::EventLog log;
  qxhost::EventSink::Install(library, log);
  qxhost::Session session(library, log);

  Console::Say("library " + library.Take(library.getDLLVersion()));
  if (script == nullptr || options.demo) {
    if (!RunDemo(library, log, session)) session.AddFailure();
  }
  if (script != nullptr) session.RunScript(*script);
  session.Finish();
  const std::size_t failures = session.Failures();
  Console::Say(failures == 0 ? std::string("done")
                             : "done, " + std::to_string(failures) + " failed");
  sim::bench().Reset();
  library.Unload();
  return failures == 0 ? 0 : 1;
}
