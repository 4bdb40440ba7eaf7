// Each FTDI chip on the bench's bus is also a USB device node of the device
// tree, as the system lists it: "USB\VID_0403&PID_<product id>\<serial>",
// described by the chip's description. The node comes once the chip is in
// the D2XX list and goes once the chip has left it, so the arrival and
// removal messages find the driver's list already changed.
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sim/ftdi/ftdi_bench.h"
#include "sim/pnp/pnp_bench.h"

namespace sim::pnp {

namespace {

struct ChipNodes {
  std::mutex mutex;
  std::map<const ftdi::Chip*, std::shared_ptr<Node>> nodes;
};

ChipNodes& TheChipNodes() {
  static ChipNodes* nodes = new ChipNodes();  // outlives every thread
  return *nodes;
}

std::string DeviceIdOf(const ftdi::ChipConfig& config) {
  char ids[32];
  std::snprintf(ids, sizeof ids, "USB\\VID_%04X&PID_%04X\\", (config.id >> 16) & 0xFFFFu, config.id & 0xFFFFu);
  return ids + config.serialNumber;
}

void OnBusChange(const std::shared_ptr<ftdi::Chip>& chip, bool plugged) {
  ChipNodes& chips = TheChipNodes();
  if (plugged) {
    NodeConfig config;
    config.instanceId = DeviceIdOf(chip->Config());
    const std::string& description = chip->Config().description;
    config.deviceDesc = std::u16string(description.begin(), description.end());
    std::shared_ptr<Node> node = Plug(std::move(config));
    std::lock_guard<std::mutex> lock(chips.mutex);
    chips.nodes[chip.get()] = std::move(node);
    return;
  }
  std::shared_ptr<Node> node;
  {
    std::lock_guard<std::mutex> lock(chips.mutex);
    auto it = chips.nodes.find(chip.get());
    if (it == chips.nodes.end()) return;
    node = std::move(it->second);
    chips.nodes.erase(it);
  }
  node->Unplug();
}

// Before any chip can be plugged: the bench's own start.
const bool following = [] {
  ftdi::AddBusObserver(OnBusChange);
  bench().AddResetHook([] {
    ChipNodes& chips = TheChipNodes();
    std::map<const ftdi::Chip*, std::shared_ptr<Node>> forgotten;
    std::lock_guard<std::mutex> lock(chips.mutex);
    forgotten.swap(chips.nodes);
  });
  return true;
}();

}  // namespace

}  // namespace sim::pnp
