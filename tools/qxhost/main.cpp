// qxhost: a demo host. It loads the library the way a host application loads
// a DLL, builds the default bench, starts the library and prints every event
// it receives as "code source message". On the default bench two instruments
// hang on FTDI cables, one that tells its id and one that answers "id?" with a
// bare value; qxhost shows how each was identified and asks each for a few
// readings.
#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qxcomm/qxcomm.h"
#include "sim/bench.h"
#include "sim/ftdi/ftdi_bench.h"

namespace {

struct Library {
  void* handle = nullptr;
  decltype(&QX_init) init = nullptr;
  decltype(&QX_quit) quit = nullptr;
  decltype(&QX_getDLLVersion) getDLLVersion = nullptr;
  decltype(&QX_getNumberDeviceConnected) getNumberDeviceConnected = nullptr;
  decltype(&QX_getDeviceInfo) getDeviceInfo = nullptr;
  decltype(&QX_toString) toString = nullptr;
  decltype(&QX_sendCmd) sendCmd = nullptr;
  decltype(&SysStringLen) sysStringLen = nullptr;
  decltype(&SysFreeString) sysFreeString = nullptr;
  decltype(&SysAllocStringLen) sysAllocStringLen = nullptr;

  template <typename F>
  bool Bind(F& slot, const char* name) {
    slot = reinterpret_cast<F>(dlsym(handle, name));
    if (slot == nullptr) std::fprintf(stderr, "qxhost: %s not exported\n", name);
    return slot != nullptr;
  }

  bool Load(const char* path) {
    handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      std::fprintf(stderr, "qxhost: %s\n", dlerror());
      return false;
    }
    return Bind(init, "QX_init") && Bind(quit, "QX_quit") &&
           Bind(getDLLVersion, "QX_getDLLVersion") &&
           Bind(getNumberDeviceConnected, "QX_getNumberDeviceConnected") &&
           Bind(getDeviceInfo, "QX_getDeviceInfo") && Bind(toString, "QX_toString") &&
           Bind(sendCmd, "QX_sendCmd") && Bind(sysStringLen, "SysStringLen") &&
           Bind(sysFreeString, "SysFreeString") && Bind(sysAllocStringLen, "SysAllocStringLen");
  }
};

Library lib;
std::mutex printMutex;

std::string Text(BSTR text) {
  std::string out;
  if (text == nullptr) return out;
  const uint32_t length = lib.sysStringLen(text);
  for (uint32_t i = 0; i < length; ++i) out.push_back(static_cast<char>(text[i] & 0xFF));
  return out;
}

// Takes a BSTR the library handed over and frees it.
std::string Take(BSTR text) {
  std::string out = Text(text);
  lib.sysFreeString(text);
  return out;
}

// Readings received per source, so that qxhost can wait for its answers.
std::mutex readingsMutex;
std::condition_variable readingsChanged;
std::map<std::string, int> readings;

constexpr int32_t kDataReceived = 1;

void OnEvent(BSTR message, BSTR source, int32_t code, int32_t sequenceNumber) {
  const std::string from = Text(source);
  {
    std::lock_guard<std::mutex> lock(printMutex);
    std::printf("%d %s %s\n", code, from.c_str(), Text(message).c_str());
    std::fflush(stdout);
  }
  if (code == kDataReceived) {
    std::lock_guard<std::mutex> lock(readingsMutex);
    ++readings[from];
    readingsChanged.notify_all();
  }
}

void Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(printMutex);
  std::printf("# %s\n", line.c_str());
  std::fflush(stdout);
}

struct Listed {
  DeviceRef ref;
  std::string identifier;
};

std::vector<Listed> ListDevices() {
  std::vector<Listed> out;
  const uint32_t count = lib.getNumberDeviceConnected();
  Say(std::to_string(count) + " device(s)");
  for (uint32_t i = 0; i < count; ++i) {
    DeviceInfo info{};
    lib.getDeviceInfo(i, &info);
    const std::string identifier = Take(info.identifier);
    Say("device " + std::to_string(info.deviceNumber) + " type " + std::to_string(info.deviceType) +
        " id " + identifier + ": " + Take(info.description));
    out.push_back({DeviceRef{info.deviceNumber, info.deviceType}, identifier});
  }
  return out;
}

// The default bench: two instruments on FTDI cables.
void BuildDefaultBench() {
  namespace ftdi = sim::ftdi;
  ftdi::ChipConfig withId;
  withId.serialNumber = "FT4ZU7A1";
  withId.comNumber = 3;
  ftdi::Plug(withId)->Attach(std::make_shared<sim::LineInstrument>(
      std::string("QX-ZU7\r"), sim::ReadingSequence({"12.345", "12.347", "12.351", "12.349"})));
  ftdi::ChipConfig withoutId;
  withoutId.serialNumber = "FT7BARE2";
  withoutId.comNumber = 4;
  ftdi::Plug(withoutId)->Attach(std::make_shared<sim::LineInstrument>(
      std::string("+0.500\r"), sim::ReadingSequence({"-0.502", "+0.498", "+0.501"})));
}

// Asks an instrument for readings, one at a time, each answer awaited.
void AskReadings(const Listed& device, int count) {
  for (int i = 0; i < count; ++i) {
    int before;
    {
      std::lock_guard<std::mutex> lock(readingsMutex);
      before = readings[device.identifier];
    }
    BSTR cmd = lib.sysAllocStringLen(u"?", 1);
    DeviceRef ref = device.ref;
    const bool sent = lib.sendCmd(cmd, &ref, -1) != 0;
    lib.sysFreeString(cmd);
    if (!sent) {
      Say("the command could not be sent to " + device.identifier);
      return;
    }
    std::unique_lock<std::mutex> lock(readingsMutex);
    if (!readingsChanged.wait_for(lock, std::chrono::seconds(5),
                                  [&] { return readings[device.identifier] > before; })) {
      Say("no reading from " + device.identifier);
      return;
    }
  }
}

void Usage() {
  std::fprintf(stderr,
               "usage: qxhost [--lib PATH] [--scale FACTOR]\n"
               "  --lib PATH       the library to load (default: the one built beside qxhost)\n"
               "  --scale FACTOR   run the bench clock FACTOR times faster than real time\n");
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = QX_LIBRARY_PATH;
  double scale = 1.0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--lib") == 0 && i + 1 < argc) {
      path = argv[++i];
    } else if (std::strcmp(argv[i], "--scale") == 0 && i + 1 < argc) {
      scale = std::atof(argv[++i]);
    } else {
      Usage();
      return 2;
    }
  }
  if (!lib.Load(path)) return 1;
  sim::bench().clock().SetScale(scale);

  BuildDefaultBench();
  Say("library " + Take(lib.getDLLVersion()));
  lib.init(&OnEvent, 0);
  for (const Listed& device : ListDevices()) {
    if (device.ref.deviceType != 0) continue;  // the instruments on cables
    Say("readings from " + device.identifier);
    AskReadings(device, 3);
  }
  lib.quit();
  Say("done");
  sim::bench().Reset();
  dlclose(lib.handle);
  return 0;
}
