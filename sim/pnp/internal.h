// Inside the device tree: a node's state, the sets that SetupDiGetClassDevsW
// hands out, and the tree with its observers. Shared by the tree code and the
// SetupDi calls; nothing outside sim/pnp includes it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/bench.h"
#include "sim/kernel_objects.h"
#include "sim/pnp/pnp_bench.h"

namespace sim::pnp {

struct Node::State {
  // Under the tree's mutex.
  bool present = false;
  DEVINST devInst = 0;
  std::optional<DWORD> overstatedSize;
  // Thread-safe on its own.
  Faults faults;
};

// One device interface of a set: its path and whether reading its detail
// fails.
struct InterfaceEntry {
  GUID classGuid{};
  std::u16string path;
  bool detailFails = false;
};

// A snapshot of nodes in the kernel's handle table, with the interfaces of
// the class asked for. Its lists never change; the nodes' configurations are
// constant, so the calls read them unlocked.
class DeviceInfoSet : public KernelObject {
 public:
  explicit DeviceInfoSet(std::vector<std::shared_ptr<Node>> nodes,
                         std::vector<InterfaceEntry> interfaces = {})
      : nodes(std::move(nodes)), interfaces(std::move(interfaces)) {}
  const std::vector<std::shared_ptr<Node>> nodes;
  const std::vector<InterfaceEntry> interfaces;
};

struct ObserverEntry {
  std::uint64_t id = 0;
  Observer observer;
  bool active = true;  // under the change mutex
};

struct Tree {
  std::mutex mutex;
  std::vector<std::shared_ptr<Node>> present;  // in plug order
  std::vector<std::shared_ptr<Node>> known;    // one for each instance id, present or not
  std::set<HANDLE> sets;                       // not yet destroyed
  DEVINST nextDevInst = 1;

  // One change and its telling at a time. Recursive, so that an observer
  // may plug or unplug on the thread that tells it.
  std::recursive_mutex changeMutex;
  // Under changeMutex.
  std::deque<std::pair<Change, std::shared_ptr<Node>>> untold;
  bool telling = false;
  std::vector<std::shared_ptr<ObserverEntry>> observers;
  std::uint64_t nextObserver = 1;
};

Tree& TheTree();

// ASCII upper case: instance ids compare without the locale.
std::string Upper(std::string_view text);

struct NodeAccess {
  static Node::State& StateOf(const Node& node) { return *node.s_; }
};

}  // namespace sim::pnp
