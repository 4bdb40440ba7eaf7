// The bench's device tree: the USB device nodes that Plug and Play knows,
// behind the SetupAPI calls of platform/setupapi.h, and the arrivals and
// removals that the window system turns into device-change messages.
//
// A node is plugged with its device id as the system writes it in interface
// paths ("USB\VID_2458&PID_0001\5&1a2b&0&2"), its friendly name and device
// description (either may be missing), and optionally a COM port of the COM
// bench that comes and goes with it. Its instance id is that id in upper
// case, as the system keeps instance ids ("USB\VID_2458&PID_0001\5&1A2B&0&2").
// Each node exposes one interface of the USB-device class, whose path keeps
// the id as written:
// "\\?\USB#VID_2458&PID_0001#5&1a2b&0&2#{a5dcbf10-6530-11d2-901f-00c04fb951ed}".
//
// The library reads the tree through sets: SetupDiGetClassDevsW takes a
// snapshot of the matching nodes, and the enumeration and property reads run
// over that snapshot whatever is plugged or unplugged after it. An unplugged
// node stays known (not present) until a node with its instance id is
// plugged or the bench is reset, so a set made without DIGCF_PRESENT still
// lists it. Every SetupDi call enters sim::bench().faults() by name first,
// then the node's own switches where it reads one node. A node with a COM
// port is of the Ports setup class (GUID_DEVCLASS_PORTS), which a set made
// without DIGCF_DEVICEINTERFACE can ask for; the bench gives the others no
// setup class (a zero GUID).
//
// Observers hear of every arrival and removal, in order, on the thread that
// plugged or unplugged, outside the tree's lock and never inside a SetupDi
// call. An arrival is told once the node (and its port) is there, a removal
// once the port and then the node are gone. Plugs and unplugs are made one
// at a time, each with its telling: one made from inside an observer is told
// once the change being told has reached every observer, and an observer
// must not wait for another thread that plugs or unplugs. A peer may unplug
// its own node from its thread.
//
// Everything here is thread-safe. sim::bench().Reset() forgets every node
// without telling the observers (their subscriptions stay) and releases the
// sets still open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/setupapi.h"
#include "sim/com/com_bench.h"
#include "sim/peer.h"

namespace sim::pnp {

struct NodeConfig {
  // The device id in the letter case of the interface path; upper-cased, it
  // is the instance id, which names one node among those present.
  std::string instanceId;
  // SPDRP_FRIENDLYNAME and SPDRP_DEVICEDESC; nullopt: the node has none.
  std::optional<std::u16string> friendlyName;
  std::optional<std::u16string> deviceDesc;
  // The COM port plugged and unplugged with the node ("COM5"); empty: none.
  std::string comPort;
};

class Node : public std::enable_shared_from_this<Node> {
 public:
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const NodeConfig& Config() const { return config_; }
  // Upper case, as SetupDiGetDeviceInstanceIdW gives it.
  const std::string& InstanceId() const { return instanceId_; }
  // The path of its USB-device interface, as arrival and removal messages
  // carry it.
  const std::string& InterfacePath() const { return interfacePath_; }
  // The port that comes and goes with the node; nullptr when it has none.
  const std::shared_ptr<com::Port>& ComPort() const { return port_; }
  bool Present() const;

  // Its port leaves first (com::Port::Unplug), then the node; the removal is
  // told after both.
  void Unplug();
  // Present again with the same configuration, its knobs cleared: the port
  // first (com::Port::Replug, its peer started again), then the node, then
  // the arrival. A node of the same instance id plugged since is unplugged.
  void Replug();

  // ---- knobs (in addition to sim::bench().faults())
  // The next `times` calls of `call` that read this node fail with `error`
  // (a negative count: until cleared; 0 clears). SetupDiEnumDeviceInfo
  // reads the node at the index it asks for.
  void Fail(const std::string& call, int times = -1, DWORD error = ERROR_GEN_FAILURE);
  // Property reads that succeed report `bytes` as the size required (a
  // driver that overstates it); nullopt: the true size.
  void OverstatePropertySize(std::optional<DWORD> bytes);

  // The bench's own state of the node (opaque here).
  struct State;

 private:
  friend struct NodeAccess;
  friend std::shared_ptr<Node> Plug(NodeConfig config, std::shared_ptr<Peer> peer);
  Node(NodeConfig config, std::shared_ptr<com::Port> port);

  std::unique_ptr<State> s_;
  const NodeConfig config_;
  const std::string instanceId_;
  const std::string interfacePath_;
  const std::shared_ptr<com::Port> port_;
};

// Plugs a node in; with a COM port in its configuration, the port is plugged
// first (com::Plug) with `peer` on its far end (without a port, `peer` is
// not used). A node plugged with the instance id of one present replaces it
// (that one is unplugged, and told).
std::shared_ptr<Node> Plug(NodeConfig config);
std::shared_ptr<Node> Plug(NodeConfig config, std::shared_ptr<Peer> peer);
// The present node with this instance id (any letter case); nullptr if none.
std::shared_ptr<Node> Find(std::string_view instanceId);
// The present nodes, in plug order (the order sets list them in).
std::vector<std::shared_ptr<Node>> Nodes();
// Unplugs every present node (as Node::Unplug).
void UnplugAll();

// The path of the USB-device interface of a device with this id, kept as
// written: "USB\VID_0403&PID_6001\A1B2C3" gives
// "\\?\USB#VID_0403&PID_6001#A1B2C3#{a5dcbf10-6530-11d2-901f-00c04fb951ed}".
std::string InterfacePathOf(std::string_view deviceId);

enum class Change { Arrival, Removal };
using Observer = std::function<void(Change change, const std::shared_ptr<Node>& node)>;

// An observer's registration. Ending it (Reset, or destroying it) waits
// until a telling under way on another thread is over, so the observer is
// not called afterwards; from inside a telling it takes effect at once.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  ~Subscription() { Reset(); }
  void Reset();

 private:
  friend Subscription Observe(Observer observer);
  explicit Subscription(std::uint64_t id) : id_(id) {}
  std::uint64_t id_ = 0;
};

// Observers are told in the order they subscribed.
[[nodiscard]] Subscription Observe(Observer observer);

// Sets from SetupDiGetClassDevsW not yet destroyed, for leak checks.
std::size_t OpenSetCount();

}  // namespace sim::pnp
