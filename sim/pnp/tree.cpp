// The device tree: nodes plugged and unplugged with their ports, the order in
// which observers hear of it, and the reset.
#include <algorithm>
#include <cstdio>

#include "sim/pnp/internal.h"

namespace sim::pnp {

namespace {

void ResetTree();

}  // namespace

Tree& TheTree() {
  static Tree* tree = [] {
    auto* created = new Tree();  // outlives every library thread
    bench().AddResetHook(ResetTree);
    return created;
  }();
  return *tree;
}

std::string Upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

std::string InterfacePathOf(std::string_view deviceId) {
  const GUID& g = GUID_DEVINTERFACE_USB_DEVICE;
  char guid[40];
  std::snprintf(guid, sizeof guid, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2,
                g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  std::string path = "\\\\?\\";
  for (char c : deviceId) path.push_back(c == '\\' ? '#' : c);
  return path + "#" + guid;
}

// ---------------------------------------------------------------- changes

namespace {

// Tells the changes queued, in order, unless this thread is telling one
// already: then the frame that tells it goes on with the rest. Called with
// the change mutex held, never the tree's.
void TellLocked(Tree& tree) {
  if (tree.telling) return;
  tree.telling = true;
  struct Done {
    Tree& tree;
    ~Done() { tree.telling = false; }
  } done{tree};
  while (!tree.untold.empty()) {
    const auto [change, node] = std::move(tree.untold.front());
    tree.untold.pop_front();
    // A copy: an observer may subscribe or end a subscription while told.
    const auto observers = tree.observers;
    for (const auto& entry : observers) {
      if (entry->active) entry->observer(change, node);
    }
  }
}

// Takes a present node out: its port first (unless gone already), then the
// node. Called with the change mutex held.
void TakeOutLocked(Tree& tree, const std::shared_ptr<Node>& node) {
  if (!node->Present()) return;
  if (node->ComPort()) node->ComPort()->Unplug();
  {
    std::lock_guard<std::mutex> lock(tree.mutex);
    NodeAccess::StateOf(*node).present = false;
    tree.present.erase(std::remove(tree.present.begin(), tree.present.end(), node), tree.present.end());
  }
  tree.untold.emplace_back(Change::Removal, node);
}

// Puts a node in (its port is there already): the one known by its instance
// id, with a fresh state. Called with the change mutex held.
void PutInLocked(Tree& tree, const std::shared_ptr<Node>& node) {
  {
    std::lock_guard<std::mutex> lock(tree.mutex);
    Node::State& s = NodeAccess::StateOf(*node);
    if (s.devInst == 0) s.devInst = tree.nextDevInst++;
    s.present = true;
    s.overstatedSize.reset();
    s.faults.ClearAll();
    s.faults.ResetCounts();
    tree.present.push_back(node);
    auto same = std::find_if(tree.known.begin(), tree.known.end(), [&](const std::shared_ptr<Node>& other) {
      return other->InstanceId() == node->InstanceId();
    });
    if (same == tree.known.end()) {
      tree.known.push_back(node);
    } else {
      *same = node;
    }
  }
  tree.untold.emplace_back(Change::Arrival, node);
}

// An instance id names one present node: a newcomer replaces the one there.
void MakeRoomLocked(Tree& tree, const std::string& instanceId) {
  if (auto other = Find(instanceId)) TakeOutLocked(tree, other);
}

void ResetTree() {
  Tree& tree = TheTree();
  std::lock_guard<std::recursive_mutex> change(tree.changeMutex);
  std::vector<std::shared_ptr<Node>> known;
  std::set<HANDLE> sets;
  {
    std::lock_guard<std::mutex> lock(tree.mutex);
    for (auto& node : tree.known) NodeAccess::StateOf(*node).present = false;
    known = std::move(tree.known);
    tree.known.clear();
    tree.present.clear();
    sets = std::move(tree.sets);
    tree.sets.clear();
  }
  // Their ports go with the COM bench's own reset; forgotten sets leave no
  // handle behind, so a stale one fails as invalid.
  for (HANDLE set : sets) ReleaseHandle(set);
}

}  // namespace

// ---------------------------------------------------------------- nodes

Node::Node(NodeConfig config, std::shared_ptr<com::Port> port)
    : s_(std::make_unique<State>()),
      config_(std::move(config)),
      instanceId_(Upper(config_.instanceId)),
      interfacePath_(InterfacePathOf(config_.instanceId)),
      port_(std::move(port)) {}

Node::~Node() = default;

bool Node::Present() const {
  Tree& tree = TheTree();
  std::lock_guard<std::mutex> lock(tree.mutex);
  return s_->present;
}

void Node::Unplug() {
  if (!Present()) return;
  // The port leaves before the change is taken: its unplug joins the peer's
  // thread, which may be unplugging this node itself (firmware that pulls
  // its cable).
  if (port_) port_->Unplug();
  Tree& tree = TheTree();
  std::lock_guard<std::recursive_mutex> change(tree.changeMutex);
  TakeOutLocked(tree, shared_from_this());
  TellLocked(tree);
}

void Node::Replug() {
  Tree& tree = TheTree();
  std::lock_guard<std::recursive_mutex> change(tree.changeMutex);
  if (Present()) return;
  MakeRoomLocked(tree, instanceId_);
  if (port_) port_->Replug();
  PutInLocked(tree, shared_from_this());
  TellLocked(tree);
}

void Node::Fail(const std::string& call, int times, DWORD error) {
  s_->faults.Fail(call, times, error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE);
}

void Node::OverstatePropertySize(std::optional<DWORD> bytes) {
  std::lock_guard<std::mutex> lock(TheTree().mutex);
  s_->overstatedSize = bytes;
}

std::shared_ptr<Node> Plug(NodeConfig config) { return Plug(std::move(config), nullptr); }

std::shared_ptr<Node> Plug(NodeConfig config, std::shared_ptr<Peer> peer) {
  Tree& tree = TheTree();
  std::lock_guard<std::recursive_mutex> change(tree.changeMutex);
  MakeRoomLocked(tree, Upper(config.instanceId));
  std::shared_ptr<com::Port> port;
  if (!config.comPort.empty()) port = com::Plug(com::PortConfig{config.comPort}, std::move(peer));
  std::shared_ptr<Node> node(new Node(std::move(config), std::move(port)));
  PutInLocked(tree, node);
  TellLocked(tree);
  return node;
}

std::shared_ptr<Node> Find(std::string_view instanceId) {
  const std::string wanted = Upper(instanceId);
  Tree& tree = TheTree();
  std::lock_guard<std::mutex> lock(tree.mutex);
  for (auto& node : tree.present) {
    if (node->InstanceId() == wanted) return node;
  }
  return nullptr;
}

std::vector<std::shared_ptr<Node>> Nodes() {
  Tree& tree = TheTree();
  std::lock_guard<std::mutex> lock(tree.mutex);
  return tree.present;
}

void UnplugAll() {
  for (auto& node : Nodes()) node->Unplug();
}

std::size_t OpenSetCount() {
  Tree& tree = TheTree();
  std::lock_guard<std::mutex> lock(tree.mutex);
  return tree.sets.size();
}

// ---------------------------------------------------------------- observers

Subscription Observe(Observer observer) {
  Tree& tree = TheTree();
  std::lock_guard<std::recursive_mutex> change(tree.changeMutex);
  auto entry = std::make_shared<ObserverEntry>();
  entry->id = tree.nextObserver++;
  entry->observer = std::move(observer);
  tree.observers.push_back(entry);
  return Subscription(entry->id);
}

Subscription::Subscription(Subscription&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Reset();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Subscription::Reset() {
  if (id_ == 0) return;
  Tree& tree = TheTree();
  // Waits for a telling on another thread; on the telling thread itself the
  // observer is skipped from now on.
  std::lock_guard<std::recursive_mutex> change(tree.changeMutex);
  for (auto it = tree.observers.begin(); it != tree.observers.end(); ++it) {
    if ((*it)->id == id_) {
      (*it)->active = false;
      tree.observers.erase(it);
      break;
    }
  }
  id_ = 0;
}

}  // namespace sim::pnp
