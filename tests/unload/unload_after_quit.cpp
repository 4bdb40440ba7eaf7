// A host that unloads the library as soon as QX_quit has returned, as every
// host does before it exits: with a silent instrument plugged, the library's
// 10 s check watchdog is under way when the host quits. Nothing of the
// library may run after the unload; a thread that did would crash this
// program when it woke. Each load also follows a cable plugged in and out
// through its hot-plug window, whose class goes with the library: a later
// load must never reach a window procedure left in unloaded code. Loads the
// shared library the way a host does.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "qxcomm/qxcomm.h"
#include "sim/bench.h"
#include "sim/ftdi/ftdi_bench.h"
#include "sim/kernel_objects.h"
#include "sim/peer.h"
#include "sim/plug.h"
#include "sim/user32/user32_bench.h"

namespace {

void OnEvent(BSTR, BSTR, int32_t, int32_t) {}

template <typename Pred>
bool Within(std::chrono::seconds limit, Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "unload_after_quit: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return Fail("usage: unload_after_quit LIBRARY");
  sim::bench().clock().SetScale(20);
  sim::ftdi::ChipConfig config;
  config.serialNumber = "A1";
  config.comNumber = 3;
  sim::ftdi::Plug(config)->Attach(std::make_shared<sim::LineInstrument>(std::nullopt));

  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return Fail(dlerror());
    auto init = reinterpret_cast<decltype(&QX_init)>(dlsym(library, "QX_init"));
    auto quit = reinterpret_cast<decltype(&QX_quit)>(dlsym(library, "QX_quit"));
    auto count = reinterpret_cast<decltype(&QX_getNumberDeviceConnected)>(
        dlsym(library, "QX_getNumberDeviceConnected"));
    if (init == nullptr || quit == nullptr || count == nullptr) return Fail("exports missing");
    init(&OnEvent, 0);
    if (count() != 1) return Fail("the instrument was not listed");
    const sim::plug::Plugged hot = sim::plug::UsbInstrument("H" + std::to_string(round), 4);
    if (!Within(std::chrono::seconds(10), [&] { return count() == 2; })) return Fail("an arrival was missed");
    hot.Unplug();
    if (!Within(std::chrono::seconds(10), [&] { return count() == 1; })) return Fail("a removal was missed");
    quit();
    if (sim::LiveThreadCount() != 0) {
      return Fail("round " + std::to_string(round) + ": " +
                  std::to_string(sim::LiveThreadCount()) + " library thread(s) alive after QX_quit");
    }
    dlclose(library);
    if (sim::user32::ClassCount() != 0) return Fail("the listener's window class outlived the library");
  }
  // Long enough for any watchdog left behind to wake and run.
  sim::bench().clock().Sleep(12000);
  if (sim::LiveThreadCount() != 0) return Fail("a library thread is alive after the unload");
  sim::bench().Reset();
  std::puts("unload_after_quit: no library thread outlived QX_quit");
  return 0;
}
