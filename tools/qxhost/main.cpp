// qxhost: a demo host. It loads the library the way a host application loads
// a DLL, builds the default bench, starts the library and prints every event
// it receives as "code source message".
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "qxcomm/qxcomm.h"
#include "sim/bench.h"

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
           Bind(sysFreeString, "SysFreeString");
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

void OnEvent(BSTR message, BSTR source, int32_t code, int32_t sequenceNumber) {
  std::lock_guard<std::mutex> lock(printMutex);
  std::printf("%d %s %s\n", code, Text(source).c_str(), Text(message).c_str());
  std::fflush(stdout);
}

void Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(printMutex);
  std::printf("# %s\n", line.c_str());
  std::fflush(stdout);
}

void ListDevices() {
  const uint32_t count = lib.getNumberDeviceConnected();
  Say(std::to_string(count) + " device(s)");
  for (uint32_t i = 0; i < count; ++i) {
    DeviceInfo info{};
    lib.getDeviceInfo(i, &info);
    Say("device " + std::to_string(info.deviceNumber) + " type " + std::to_string(info.deviceType) +
        " id " + Take(info.identifier) + ": " + Take(info.description));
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

  Say("library " + Take(lib.getDLLVersion()));
  lib.init(&OnEvent, 0);
  ListDevices();
  lib.quit();
  Say("done");
  dlclose(lib.handle);
  return 0;
}
