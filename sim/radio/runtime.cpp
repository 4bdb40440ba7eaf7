// The runtime's Bluetooth LE objects on the air's central: activation, the
// advertisement watcher, devices and their links, pairing, GATT and
// buffers.
#include <algorithm>
#include <set>

#include "sim/radio/objects.h"

namespace sim::radio {

namespace foundation = ABI::Windows::Foundation;
namespace bt = ABI::Windows::Devices::Bluetooth;
namespace adv = ABI::Windows::Devices::Bluetooth::Advertisement;
namespace gatt = ABI::Windows::Devices::Bluetooth::GenericAttributeProfile;
namespace enumeration = ABI::Windows::Devices::Enumeration;
namespace streams = ABI::Windows::Storage::Streams;

// ---------------------------------------------------------------- machinery

std::atomic<std::size_t>& LiveObjectCount() {
  // Function-local, so the counter is initialised on the first call, even if that call comes from
  // the static initialiser of another unit.
  static std::atomic<std::size_t> count{0};
  return count;
}
std::atomic<std::size_t>& LiveRegistrationCount() {
  static std::atomic<std::size_t> count{0};
  return count;
}
std::size_t LiveObjects() { return LiveObjectCount().load(); }
std::size_t LiveRegistrations() { return LiveRegistrationCount().load(); }

// Asks the bench whether a fault is set for `key` and turns it into the HRESULT to return. A fault
// whose value is 0 would read as S_OK, so it becomes E_FAIL; another value is passed on as it
// stands. Without a fault the answer is S_OK and the caller goes on.
HRESULT Enter(const std::string& key) {
  if (auto error = bench().faults().Enter(key)) return *error != 0 ? static_cast<HRESULT>(*error) : E_FAIL;
  return S_OK;
}

// Cuts a dotted class name to its last part for use in fault keys:
// "Windows.Storage.Streams.Buffer" gives "Buffer". A name without a dot comes back whole.
std::string ShortName(const char* name) {
  const std::string text(name);
  const auto dot = text.rfind('.');
  return dot == std::string::npos ? text : text.substr(dot + 1);
}

// Tokens start at 1, so a zeroed EventRegistrationToken matches no registration numbered from
// here. The atomic add keeps two threads from drawing the same number.
INT64 NextToken() {
  static std::atomic<INT64> next{1};
  return next.fetch_add(1);
}

namespace {
// Allocated once and not freed, so a thread or destructor that still runs while statics are torn
// down at exit can lock it. The list below is kept the same way for the same reason.
std::mutex& ScopesMutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}
// Hold ScopesMutex while using the list. The entries are weak: being listed does not keep a scope
// alive, its owners do.
std::vector<std::weak_ptr<Scope>>& Scopes() {
  static auto* scopes = new std::vector<std::weak_ptr<Scope>>();
  return *scopes;
}
}  // namespace

// Makes a scope and lists it so that CloseAllScopes can reach it. Expired entries are swept out on
// each call, which keeps the list from growing with every device ever opened.
std::shared_ptr<Scope> NewScope() {
  auto scope = std::make_shared<Scope>();
  std::lock_guard<std::mutex> lock(ScopesMutex());
  auto& scopes = Scopes();
  scopes.erase(std::remove_if(scopes.begin(), scopes.end(), [](const auto& w) { return w.expired(); }),
               scopes.end());
  scopes.push_back(scope);
  return scope;
}

// The answer is a snapshot: the scope may close right after the lock is released. That is why work
// posted to a queue asks again when it runs, not only when it is posted.
bool Scope::Closed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

// Registers how to cancel `op` if the scope closes first. The closed test and the insert share one
// lock, so an operation is either in the map when Close swaps it out, and gets cancelled, or is
// refused with false. On false nothing was stored and the caller must end the operation itself.
// Tracking the same `op` again replaces its cancel function.
bool Scope::Track(const void* op, std::function<void()> cancel) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return false;
  pending_[op] = std::move(cancel);
  return true;
}

// Called for an operation that no longer needs cancelling. An unknown `op` is fine: Close may
// already have taken the whole map.
void Scope::Forget(const void* op) {
  // Locals are destroyed in reverse order, so `gone` has to be declared before the lock guard.
  // Destroying the function can release whatever it captured, and a destructor that came back into
  // this scope would deadlock on the non-recursive mutex.
  std::function<void()> gone;  // destroyed after the lock
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = pending_.find(op);
  if (it == pending_.end()) return;
  gone = std::move(it->second);
  pending_.erase(it);
}

// Marks the scope closed and takes the pending map in one step, then cancels on the calling
// thread. The cancel functions run without the lock because they may call Forget or Closed on this
// same scope. A second Close finds an empty map and does nothing more.
void Scope::Close() {
  std::map<const void*, std::function<void()>> pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    pending.swap(pending_);
  }
  for (auto& [op, cancel] : pending) cancel();
}

// Closes every scope that still has an owner. Strong references are collected under the list lock
// and closed after it, since a cancel function may lead to NewScope, which takes the same mutex. A
// scope made after the list was cleared is not affected.
void CloseAllScopes() {
  std::vector<std::shared_ptr<Scope>> scopes;
  {
    std::lock_guard<std::mutex> lock(ScopesMutex());
    for (const auto& weak : Scopes()) {
      if (auto scope = weak.lock()) scopes.push_back(std::move(scope));
    }
    Scopes().clear();
  }
  for (auto& scope : scopes) scope->Close();
}

namespace {

// Maps each byte to one UTF-16 unit of the same value. The loop variable is unsigned so that bytes
// from 0x80 up do not sign-extend: 0xE9 becomes U+00E9 and not U+FFE9.
std::u16string Widen(const std::string& text) {
  std::u16string wide;
  for (unsigned char c : text) wide.push_back(c);
  return wide;
}

// The caller owns the string it gets and frees it with WindowsDeleteString. Empty text gives a
// null HSTRING, which is how the platform represents the empty string.
HRESULT NewString(const std::u16string& text, HSTRING* out) {
  if (out == nullptr) return E_POINTER;
  return WindowsCreateString(text.data(), static_cast<UINT32>(text.size()), out);
}

// The UUID bytes come most significant first, while Data1 to Data3 are native integers, so those
// are assembled by shifting and only Data4 is copied byte for byte. A UUID that begins 00 00 29 02
// gives Data1 = 0x00002902 on a little-endian machine too.
GUID ToGuid(const air::Uuid& uuid) {
  const auto& b = uuid.Long();
  GUID guid{};
  guid.Data1 = (DWORD{b[0]} << 24) | (DWORD{b[1]} << 16) | (DWORD{b[2]} << 8) | b[3];
  guid.Data2 = static_cast<WORD>((b[4] << 8) | b[5]);
  guid.Data3 = static_cast<WORD>((b[6] << 8) | b[7]);
  for (int i = 0; i < 8; ++i) guid.Data4[i] = b[8 + static_cast<std::size_t>(i)];
  return guid;
}

// Translates an ATT outcome into the status the caller of a GATT operation sees. A lost link is
// tested first, because the error code says nothing once the link is gone. Attribute-not-found
// counts as Success: it is the ordinary ATT answer to a discovery that matches nothing, so the
// caller gets a successful empty list. Errors about permission or security become AccessDenied,
// and the rest ProtocolError.
gatt::GattCommunicationStatus StatusOf(const air::AttResult& result) {
  if (result.disconnected != 0) return gatt::GattCommunicationStatus::Unreachable;
  switch (result.error) {
    case 0:
    case air::att::kAttributeNotFound:
      return gatt::GattCommunicationStatus::Success;
    case air::att::kReadNotPermitted:
    case air::att::kWriteNotPermitted:
    case air::att::kInsufficientAuthentication:
    case air::att::kInsufficientEncryption:
      return gatt::GattCommunicationStatus::AccessDenied;
    default:
      return gatt::GattCommunicationStatus::ProtocolError;
  }
}

// ---------------------------------------------------------------- buffers

class ByteBuffer final : public Object<streams::IBuffer, ::Windows::Storage::Streams::IBufferByteAccess> {
 public:
  // The capacity is the size of `bytes_`, and the length starts at 0 although the memory is
  // already there. A caller writes through Buffer() and then calls put_Length; until it does,
  // Contents returns nothing.
  explicit ByteBuffer(UINT32 capacity) : Object("Buffer"), bytes_(capacity) {}
  // A buffer made from existing bytes is full from the start: capacity and length are both their
  // count.
  explicit ByteBuffer(const air::Bytes& bytes)
      : Object("Buffer"), bytes_(bytes), length_(static_cast<UINT32>(bytes.size())) {}

  HRESULT get_Capacity(UINT32* value) override {
    return Give("get_Capacity", value, static_cast<UINT32>(bytes_.size()));
  }
  HRESULT get_Length(UINT32* value) override {
    if (HRESULT hr = Call("get_Length"); FAILED(hr)) return hr;
    if (value == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    *value = length_;
    return S_OK;
  }
  // A length equal to the capacity is accepted, anything above it is refused and the old length
  // stays. Contents relies on `length_` not exceeding `bytes_.size()` when it forms its end
  // iterator.
  HRESULT put_Length(UINT32 value) override {
    if (HRESULT hr = Call("put_Length"); FAILED(hr)) return hr;
    if (value > bytes_.size()) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mutex_);
    length_ = value;
    return S_OK;
  }
  // Hands out the storage itself, not a copy. `bytes_` is not resized after construction, so the
  // pointer stays good for as long as the caller holds a reference to the buffer.
  HRESULT Buffer(BYTE** value) override {
    if (HRESULT hr = Call("Buffer"); FAILED(hr)) return hr;
    if (value == nullptr) return E_POINTER;
    *value = bytes_.data();
    return S_OK;
  }

  // Copies only the used part: with capacity 20 and length 3 it returns 3 bytes. Being a copy, it
  // lets a write wait for the link while the caller reuses the buffer.
  air::Bytes Contents() {
    std::lock_guard<std::mutex> lock(mutex_);
    return air::Bytes(bytes_.begin(), bytes_.begin() + length_);
  }

 private:
  // Sized once by the constructor. The mutex guards `length_`, the one member that changes
  // afterwards.
  air::Bytes bytes_;
  std::mutex mutex_;
  UINT32 length_ = 0;
};

class BufferFactory final : public Object<streams::IBufferFactory> {
 public:
  BufferFactory() : Object("BufferFactory") {}
  // Detach passes the new buffer's only reference to the caller, so nothing here may release it.
  // The other methods that fill an interface pointer from Make hand over ownership in the same
  // way.
  HRESULT Create(UINT32 capacity, streams::IBuffer** value) override {
    if (HRESULT hr = Call("Create"); FAILED(hr)) return hr;
    if (value == nullptr) return E_POINTER;
    *value = Make<ByteBuffer>(capacity).Detach();
    return S_OK;
  }
};

}  // namespace

// ---------------------------------------------------------------- connections

class Device;
class Characteristic;

// The adapter's link with one address, shared by every device object of
// that address.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Waiter = std::function<void(const std::shared_ptr<air::Link>&)>;

  explicit Connection(air::Address address) : address(address) {}
  // Fixed for life: it is the key under which the world's map holds this connection.
  const air::Address address;

  // Runs `then` with the link once it is up (null when it cannot come up).
  void WithLink(Waiter then);
  void Attach(Device* device);
  // The device is closed or gone; the last one takes the link down.
  void Detach(Device* device);
  void AttachCharacteristic(Characteristic* characteristic);
  void DetachCharacteristic(Characteristic* characteristic);
  bool Up() const;
  std::shared_ptr<air::Link> CurrentLink() const;
  // A link this connection let go of and the air has not yet taken down.
  bool Dropping(const std::shared_ptr<air::Link>& link) const;

  // From the central, on the air thread.
  void Connected(const std::shared_ptr<air::Link>& link);
  void Failed();
  void Disconnected(const std::shared_ptr<air::Link>& link);
  void Value(const std::shared_ptr<air::Link>& link, std::uint16_t handle, const air::Bytes& value);
  // The devices' link seems to go and come back (a blip).
  void TellStatus();

 private:
  void Ready(const std::shared_ptr<air::Link>& link);

  // Guards the members below. Lock order is the world's mutex first and then this one, because
  // StartNextConnectLocked calls Dropping while it holds the world's. So never take the world's
  // mutex, or call something that does, with this one held; the methods copy what they need,
  // unlock, and only then call out.
  mutable std::mutex mutex_;
  // Null while no link is held. It can also hold a link that has just gone down and whose
  // Disconnected has not arrived yet, so code that wants to use it must test Up() as well.
  std::shared_ptr<air::Link> link_;
  // True from the moment WithLink asks for a connect until Ready or Failed answers. It holds the
  // connection to one outstanding request, however many operations are waiting.
  bool connecting_ = false;
  // Operations waiting for the link to come up. Ready and Failed swap the whole list out, so a
  // waiter is called once, either with the link or with null.
  std::vector<Waiter> waiters_;
  // Raw pointers, so that a connection does not keep its devices alive. A device removes itself in
  // Detach at the latest from its destructor; whoever wants to call one outside the lock must
  // first win a reference with TryAddRef.
  std::set<Device*> devices_;
  // Held under the same rule as the devices: raw, removed by the characteristic's destructor, and
  // called only after TryAddRef.
  std::set<Characteristic*> characteristics_;
  // Weak, so remembering a dropped link does not prolong its life; expired entries are removed
  // when Detach adds another.
  std::vector<std::weak_ptr<air::Link>> dropped_;
};

namespace {

void StartNextConnectLocked(World& world);

// The Locked suffix means the caller already holds `world.mutex`. That is a plain std::mutex, so
// such a function must not call anything that locks it again.
std::shared_ptr<air::Central> CentralLocked(World& world);

// Connects go out one at a time across all addresses. The members are guarded by the world's
// mutex. Those waiting are held weakly, so a connection that disappears just drops out of the
// line; the one being tried is held strongly until its result arrives.
struct ConnectQueue {
  std::deque<std::weak_ptr<Connection>> waiting;
  std::shared_ptr<Connection> current;
  // Counts the attempts begun. It is not set back by a reset, so a timeout armed for an old
  // attempt cannot match a newer one.
  std::uint64_t attempt = 0;
};

ConnectQueue& Connects() {
  static auto* queue = new ConnectQueue();
  return *queue;
}

// Returns the one connection for an address and makes it on first use. The world's map keeps it
// after the last device has gone, so a device opened later finds the same object, along with its
// record of links still going down. ResetRuntime empties the map.
std::shared_ptr<Connection> ConnectionFor(const air::Address& address) {
  World& world = TheWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  auto& slot = world.connections[address];
  if (!slot) slot = std::make_shared<Connection>(address);
  return slot;
}

// Unlike ConnectionFor this creates nothing, so an event for an address that no device was opened
// on finds null and is dropped.
std::shared_ptr<Connection> FindConnectionLocked(World& world, const air::Address& address) {
  auto it = world.connections.find(address);
  return it == world.connections.end() ? nullptr : it->second;
}

// Joins the line and starts the attempt if none is running; otherwise the central's `connected`
// listener starts it once the current one has ended. It takes the world's mutex, so call it with
// neither that nor a connection's mutex held.
void RequestConnect(const std::shared_ptr<Connection>& connection) {
  World& world = TheWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  Connects().waiting.push_back(connection);
  if (!Connects().current) StartNextConnectLocked(world);
}

// Under the world's lock. Connection callbacks it gives (Failed) are handed
// to the pool, so the lock is never held into them.
void StartNextConnectLocked(World& world) {
  ConnectQueue& queue = Connects();
  // Goes on until one attempt is under way or the line is empty. Entries that are settled at once,
  // whether by failure or by an existing link, use `continue` so that they do not hold up those
  // behind them.
  while (!queue.current && !queue.waiting.empty()) {
    auto next = queue.waiting.front().lock();
    queue.waiting.pop_front();
    if (!next) continue;
    auto central = world.on ? CentralLocked(world) : nullptr;
    if (!central) {
      ThePool().Post([next] { next->Failed(); });
      continue;
    }
    const std::uint8_t status = central->Connect(next->address);
    // The central already has a link to this address, so there is nothing to wait for and that
    // link can be adopted. One that this connection has let go of is passed over: it may still
    // read as up, but would be gone moments after the new device began to use it.
    if (status == air::hci::kConnectionAlreadyExists) {
      std::shared_ptr<air::Link> link;
      for (const auto& l : central->Links()) {
        if (l->Peer() == next->address && l->Up() && !next->Dropping(l)) link = l;
      }
      if (!link) {
        // The link the last device let go of is still on its way down: try
        // again once the air has taken it down.
        std::weak_ptr<Connection> weak = next;
        // A 5 ms pause. `connecting_` stays true throughout, so operations that arrive meanwhile
        // only join the waiters and no second request is made. The weak pointer lets the
        // connection go away during the pause, and `continue` lets other addresses be tried.
        TheTimers().After(5, [weak] {
          if (auto again = weak.lock()) RequestConnect(again);
        });
        continue;
      }
      ThePool().Post([next, link] { next->Connected(link); });
      continue;
    }
    if (status != 0) {
      ThePool().Post([next] { next->Failed(); });
      continue;
    }
    // Set after Connect has accepted the attempt, which is not too late: the `connected` listener
    // needs the world's mutex to read `current`, and that is held here.
    queue.current = next;
    // The timeout has to recognise its own attempt, since by the time it fires that one may be
    // long over and another running.
    const std::uint64_t attempt = ++queue.attempt;
    const std::uint64_t generation = world.generation;
    TheTimers().After(world.operationLimitMs, [attempt, generation] {
      World& w = TheWorld();
      std::lock_guard<std::mutex> lock(w.mutex);
      // If attempt 7 ended quickly and attempt 8 is running when the timer of 7 fires, 8 != 7 and
      // the timer does nothing. Without this test it would cancel somebody else's connect.
      if (w.generation != generation || Connects().attempt != attempt || !Connects().current) return;
      if (w.central) w.central->CancelConnect();  // ends the attempt with 0x02
    });
  }
}

}  // namespace

// ---------------------------------------------------------------- devices

class Device final : public Object<bt::IBluetoothLEDevice, bt::IBluetoothLEDevice2, bt::IBluetoothLEDevice3,
                                   foundation::IClosable> {
 public:
  // Gives the device a scope of its own, which it then shares with the services, characteristics
  // and pairing objects reached through it. `connection_` may be shared with other devices of the
  // same address.
  Device(air::Address address, std::string name)
      : Object("BluetoothLEDevice"),
        address_(address),
        name_(std::move(name)),
        scope_(NewScope()),
        connection_(ConnectionFor(address)),
        queue_(std::make_shared<EventQueue>()) {
    // Done in the body, when the members exist, because from here on the connection can call this
    // object from the air's thread.
    connection_->Attach(this);
  }
  // Needed for a device released without Close. After a Close the second Detach finds nothing to
  // erase and returns.
  ~Device() override { connection_->Detach(this); }

  HRESULT get_Name(HSTRING* value) override {
    if (HRESULT hr = Call("get_Name"); FAILED(hr)) return hr;
    // The stored name is only the fallback for an instrument that the air does not know. It can be
    // empty: FromBluetoothAddressAsync passes no name when it found the instrument itself, and the
    // line below then supplies the current one.
    std::string name = name_;
    if (auto instrument = air::TheAir().Find(address_)) name = instrument->Name();
    return NewString(Widen(name), value);
  }

  HRESULT get_ConnectionStatus(bt::BluetoothConnectionStatus* value) override {
    if (HRESULT hr = Call("get_ConnectionStatus"); FAILED(hr)) return hr;
    // Three things have to hold for Connected. A closed device reads Disconnected even while
    // another device keeps the shared link up, and during a blip the link is reported as down
    // although it is not.
    if (value == nullptr) return E_POINTER;
    *value = !scope_->Closed() && !blipping_ && connection_->Up() ? bt::BluetoothConnectionStatus::Connected
                                                                  : bt::BluetoothConnectionStatus::Disconnected;
    return S_OK;
  }

  HRESULT add_ConnectionStatusChanged(bt::ConnectionStatusChangedHandler* handler,
                                      EventRegistrationToken* token) override {
    if (HRESULT hr = Call("add_ConnectionStatusChanged"); FAILED(hr)) return hr;
    return statusChanged_.Add(handler, token);
  }
  HRESULT remove_ConnectionStatusChanged(EventRegistrationToken token) override {
    if (HRESULT hr = Call("remove_ConnectionStatusChanged"); FAILED(hr)) return hr;
    return statusChanged_.Remove(token);
  }

  HRESULT get_DeviceInformation(enumeration::IDeviceInformation** value) override;

  HRESULT GetGattServicesWithCacheModeAsync(
      bt::BluetoothCacheMode cacheMode,
      foundation::IAsyncOperation<gatt::IGattDeviceServicesResult*>** operation) override;

  // The order matters. Closing the scope first cancels pending operations and makes events already
  // queued drop themselves; then the handlers go; Detach comes last, because it may take the link
  // down. Closing again returns S_OK without repeating any of it.
  HRESULT Close() override {
    if (HRESULT hr = Call("Close"); FAILED(hr)) return hr;
    if (scope_->Closed()) return S_OK;
    scope_->Close();
    statusChanged_.Clear();
    connection_->Detach(this);
    return S_OK;
  }

  // The link went up or down (or blipped): tell the registrations, in order.
  void StatusChanged() {
    // Checked here to save the post and again in the queued function, because Close can come in
    // between. `self` keeps the device alive until then. The event carries no status of its own: a
    // handler asks get_ConnectionStatus and gets the state at that moment, not the one at the time
    // of posting.
    if (scope_->Closed()) return;
    ComPtr<Device> self(this);
    queue_->Post([self] {
      if (self->scope_->Closed()) return;
      Event<bt::ConnectionStatusChangedHandler>::Deliver(self->statusChanged_.Take(),
                                                        static_cast<bt::IBluetoothLEDevice*>(self.Get()),
                                                        static_cast<IInspectable*>(nullptr));
    });
  }

  // The link seems to go and come back: Disconnected, then Connected.
  void Blip() {
    if (scope_->Closed()) return;
    ComPtr<Device> self(this);
    queue_->Post([self] {
      // `blipping_` changes before each delivery, so a handler that asks for the status in the
      // first round reads Disconnected and in the second reads the real state of the link. Both
      // rounds are in one post and therefore belong together. If the device is closed between
      // them, the flag stays set without effect, as a closed device reads Disconnected anyway.
      for (bool down : {true, false}) {
        if (self->scope_->Closed()) return;
        self->blipping_ = down;
        Event<bt::ConnectionStatusChangedHandler>::Deliver(self->statusChanged_.Take(),
                                                          static_cast<bt::IBluetoothLEDevice*>(self.Get()),
                                                          static_cast<IInspectable*>(nullptr));
      }
    });
  }

  const air::Address& Address() const { return address_; }
  const std::shared_ptr<Scope>& GetScope() const { return scope_; }
  const std::shared_ptr<Connection>& GetConnection() const { return connection_; }

 private:
  const air::Address address_;
  const std::string name_;
  // Own to this device and not shared with others of the same address, so closing one device
  // leaves the operations of the others running.
  const std::shared_ptr<Scope> scope_;
  const std::shared_ptr<Connection> connection_;
  const std::shared_ptr<EventQueue> queue_;
  Event<bt::ConnectionStatusChangedHandler> statusChanged_;
  // Atomic because the event queue writes it while get_ConnectionStatus may read it from another
  // thread.
  std::atomic<bool> blipping_{false};
};

// ---------------------------------------------------------------- GATT

namespace {

class Descriptor final : public Object<gatt::IGattDescriptor> {
 public:
  Descriptor(air::Uuid uuid, std::uint16_t handle) : Object("GattDescriptor"), uuid_(uuid), handle_(handle) {}
  HRESULT get_Uuid(GUID* value) override { return Give("get_Uuid", value, ToGuid(uuid_)); }
  HRESULT get_AttributeHandle(UINT16* value) override { return Give("get_AttributeHandle", value, handle_); }

 private:
  const air::Uuid uuid_;
  const std::uint16_t handle_;
};

template <typename Primary, typename Element>
class ListResult : public Object<Primary> {
 public:
  // Status and items are fixed at construction, so a result does not change when the link does.
  // The callers fill `items` only when the final status is Success.
  ListResult(const char* className, const char* element, gatt::GattCommunicationStatus status,
             std::vector<ComPtr<Element>> items)
      : Object<Primary>(className), status_(status), element_(element), items_(std::move(items)) {}

  HRESULT get_Status(gatt::GattCommunicationStatus* value) override {
    // `this->` is required: the base class depends on the template parameter, so an unqualified
    // Call would not be looked up there.
    if (HRESULT hr = this->Call("get_Status"); FAILED(hr)) return hr;
    if (value == nullptr) return E_POINTER;
    *value = status_;
    return S_OK;
  }

 protected:
  HRESULT List(foundation::Collections::IVectorView<Element*>** value, const char* method) {
    if (HRESULT hr = this->Call(method); FAILED(hr)) return hr;
    // Each request makes a new view, so two callers do not share one view's state.
    if (value == nullptr) return E_POINTER;
    *value = Make<VectorView<Element>>(element_, items_).Detach();
    return S_OK;
  }

 private:
  const gatt::GattCommunicationStatus status_;
  // Kept as a bare pointer, so it must outlive the result. The callers here pass string literals.
  const char* const element_;
  const std::vector<ComPtr<Element>> items_;
};

}  // namespace

class Characteristic final : public Object<gatt::IGattCharacteristic, gatt::IGattCharacteristic3> {
 public:
  // `valueHandle` is the attribute that holds the value and `endHandle` the last one that can
  // belong to this characteristic. Descriptors are therefore looked for from `valueHandle` + 1 to
  // `endHandle`; when the two are equal there is no room for any. The scope is the device's, so
  // closing the device silences its characteristics too.
  Characteristic(std::shared_ptr<Scope> scope, std::shared_ptr<Connection> connection, air::Uuid uuid,
                 std::uint8_t properties, std::uint16_t valueHandle, std::uint16_t endHandle)
      : Object("GattCharacteristic"),
        scope_(std::move(scope)),
        connection_(std::move(connection)),
        uuid_(uuid),
        properties_(properties),
        valueHandle_(valueHandle),
        endHandle_(endHandle),
        queue_(std::make_shared<EventQueue>()),
        writes_(std::make_shared<EventQueue>(false)) {
    // From here the connection can pass values to this object, which is why it comes after the
    // members are built. The destructor takes the registration back.
    connection_->AttachCharacteristic(this);
  }
  ~Characteristic() override { connection_->DetachCharacteristic(this); }

  HRESULT get_CharacteristicProperties(gatt::GattCharacteristicProperties* value) override {
    return Give("get_CharacteristicProperties", value, static_cast<gatt::GattCharacteristicProperties>(properties_));
  }
  HRESULT get_AttributeHandle(UINT16* value) override {
    return Give("get_AttributeHandle", value, valueHandle_);
  }
  HRESULT get_Uuid(GUID* value) override { return Give("get_Uuid", value, ToGuid(uuid_)); }

  HRESULT WriteValueWithOptionAsync(streams::IBuffer* value, gatt::GattWriteOption writeOption,
                                    foundation::IAsyncOperation<gatt::GattCommunicationStatus>** asyncOp) override {
    // Contents is needed to read the bytes, so only buffers of this runtime are accepted; another
    // implementation of IBuffer gives E_INVALIDARG before an operation is created. A null buffer
    // is allowed and stands for an empty write.
    auto* buffer = dynamic_cast<ByteBuffer*>(value);
    if (value != nullptr && buffer == nullptr) return E_INVALIDARG;
    air::Bytes bytes = buffer != nullptr ? buffer->Contents() : air::Bytes{};
    // The handle and the connection are copied into the operation instead of `this`, so the
    // operation can finish after the caller has released the characteristic.
    const std::uint16_t handle = valueHandle_;
    auto connection = connection_;
    const bool withResponse = writeOption == gatt::GattWriteOption::WriteWithResponse;
    return StartOperation<gatt::GattCommunicationStatus>(
        "GattCharacteristic.WriteValueWithOptionAsync", scope_, true, asyncOp,
        [connection, handle, bytes, withResponse](const ComPtr<AsyncOp<gatt::GattCommunicationStatus>>& op) {
          // The function below may sit among the waiters until a link comes up. A weak reference
          // keeps it from holding an operation that nobody wants any more; if the operation has
          // gone by then, nothing is written.
          auto weak = op->Weak();
          connection->WithLink([weak, handle, bytes, withResponse](const std::shared_ptr<air::Link>& link) {
            auto op = weak->Lock();
            if (!op) return;
            // Holds the operation strongly, now that a request is about to go out. An override
            // replaces the status at the last moment, so the real write still reaches the
            // instrument and only the reported outcome differs.
            auto finish = [op](gatt::GattCommunicationStatus status) {
              const auto& override = op->Override();
              if (override.resultStatus) status = static_cast<gatt::GattCommunicationStatus>(*override.resultStatus);
              op->Complete(status);
            };
            if (!link) return finish(gatt::GattCommunicationStatus::Unreachable);
            // A write command has no answer, so the operation ends as soon as the link has taken
            // it. Success here means sent, not received. A link that no longer exists gives
            // Unreachable and any other refusal ProtocolError.
            if (!withResponse) {
              const std::uint8_t status = link->WriteCommand(handle, bytes);
              return finish(status == 0 ? gatt::GattCommunicationStatus::Success
                                        : status == air::hci::kUnknownConnection
                                              ? gatt::GattCommunicationStatus::Unreachable
                                              : gatt::GattCommunicationStatus::ProtocolError);
            }
            // For a write with response the operation ends in the callback with the instrument's
            // answer. A nonzero return means that the request did not start, so the operation is
            // ended here instead.
            const std::uint8_t status =
                link->Write(handle, bytes, [finish](const air::AttResult& result) { finish(StatusOf(result)); });
            if (status != 0) finish(gatt::GattCommunicationStatus::Unreachable);
          });
        },
        writes_);
  }

  HRESULT WriteClientCharacteristicConfigurationDescriptorAsync(
      gatt::GattClientCharacteristicConfigurationDescriptorValue value,
      foundation::IAsyncOperation<gatt::GattCommunicationStatus>** asyncOp) override {
    // Turning notifications on takes two requests: first the descriptor behind the value is
    // searched for, then the setting is written to it. Nothing is remembered between calls, so
    // each call searches again.
    const std::uint16_t valueHandle = valueHandle_;
    const std::uint16_t endHandle = endHandle_;
    auto connection = connection_;
    const auto raw = static_cast<std::int32_t>(value);
    return StartOperation<gatt::GattCommunicationStatus>(
        "GattCharacteristic.WriteClientCharacteristicConfigurationDescriptorAsync", scope_, true, asyncOp,
        [connection, valueHandle, endHandle, raw](const ComPtr<AsyncOp<gatt::GattCommunicationStatus>>& op) {
          {
            // Recorded before a link is asked for, so the attempt shows up in `cccdWrites` even
            // when the instrument turns out to be unreachable. The block ends the lock before
            // WithLink, which may need the world's mutex itself.
            World& world = TheWorld();
            std::lock_guard<std::mutex> lock(world.mutex);
            world.cccdWrites.emplace_back(valueHandle, raw);
          }
          auto weak = op->Weak();
          // Takes the operation weakly and locks it only at the end, since this function travels
          // through the wait for the link and two requests in a row.
          auto finish = [weak](gatt::GattCommunicationStatus status) {
            auto op = weak->Lock();
            if (!op) return;
            const auto& override = op->Override();
            if (override.resultStatus) status = static_cast<gatt::GattCommunicationStatus>(*override.resultStatus);
            op->Complete(status);
          };
          connection->WithLink([finish, valueHandle, endHandle, raw](const std::shared_ptr<air::Link>& link) {
            if (!link) return finish(gatt::GattCommunicationStatus::Unreachable);
            // With the value at 0x0012 and the end also 0x0012 there is no attribute left that
            // could be the descriptor. The test also protects the addition below: a value handle
            // of 0xFFFF would wrap to 0.
            if (valueHandle >= endHandle) return finish(gatt::GattCommunicationStatus::ProtocolError);
            const std::uint8_t status = link->FindInformation(
                static_cast<std::uint16_t>(valueHandle + 1), endHandle,
                [finish, link, raw](const air::AttResult& found) {
                  // Only the lost link is singled out. Another error that brings no attributes
                  // leaves `cccd` at 0 and ends as ProtocolError below.
                  if (found.disconnected != 0) return finish(gatt::GattCommunicationStatus::Unreachable);
                  // 0 can stand for "none found" because it is not a valid ATT handle. The first
                  // match is taken.
                  std::uint16_t cccd = 0;
                  for (const auto& info : found.infos) {
                    if (info.uuid == air::kCccdUuid) {
                      cccd = info.handle;
                      break;
                    }
                  }
                  if (cccd == 0) return finish(gatt::GattCommunicationStatus::ProtocolError);
                  // The descriptor is a 16-bit value sent least significant byte first: 1 (notify)
                  // goes out as 01 00, 2 (indicate) as 02 00 and 0 (off) as 00 00.
                  const air::Bytes bytes{static_cast<std::uint8_t>(raw), 0x00};
                  const std::uint8_t sent = link->Write(
                      cccd, bytes, [finish](const air::AttResult& result) { finish(StatusOf(result)); });
                  if (sent != 0) finish(gatt::GattCommunicationStatus::Unreachable);
                });
            if (status != 0) finish(gatt::GattCommunicationStatus::Unreachable);
          });
        });
  }

  HRESULT add_ValueChanged(gatt::ValueChangedHandler* handler, EventRegistrationToken* token) override {
    if (HRESULT hr = Call("add_ValueChanged"); FAILED(hr)) return hr;
    return valueChanged_.Add(handler, token);
  }
  HRESULT remove_ValueChanged(EventRegistrationToken token) override {
    if (HRESULT hr = Call("remove_ValueChanged"); FAILED(hr)) return hr;
    return valueChanged_.Remove(token);
  }

  HRESULT GetDescriptorsWithCacheModeAsync(
      bt::BluetoothCacheMode cacheMode,
      foundation::IAsyncOperation<gatt::IGattDescriptorsResult*>** operation) override;

  std::uint16_t ValueHandle() const { return valueHandle_; }

  // A value the instrument sent on this characteristic.
  void Changed(const air::Bytes& bytes);

 private:
  const std::shared_ptr<Scope> scope_;
  const std::shared_ptr<Connection> connection_;
  const air::Uuid uuid_;
  const std::uint8_t properties_;
  const std::uint16_t valueHandle_;
  const std::uint16_t endHandle_;
  const std::shared_ptr<EventQueue> queue_;
  // Used for value writes only, and kept apart from `queue_`, which carries the ValueChanged
  // events.
  const std::shared_ptr<EventQueue> writes_;
  Event<gatt::ValueChangedHandler> valueChanged_;
};

namespace {

class ValueChangedArgs final : public Object<gatt::IGattValueChangedEventArgs> {
 public:
  explicit ValueChangedArgs(air::Bytes bytes) : Object("GattValueChangedEventArgs"), bytes_(std::move(bytes)) {}
  // Makes a fresh buffer for each call. A handler that writes into its buffer or shortens it does
  // not change what the next handler reads from the same arguments.
  HRESULT get_CharacteristicValue(streams::IBuffer** value) override {
    if (HRESULT hr = Call("get_CharacteristicValue"); FAILED(hr)) return hr;
    if (value == nullptr) return E_POINTER;
    *value = Make<ByteBuffer>(bytes_).Detach();
    return S_OK;
  }

 private:
  const air::Bytes bytes_;
};

class DescriptorsResult final : public ListResult<gatt::IGattDescriptorsResult, gatt::IGattDescriptor> {
 public:
  using ListResult::ListResult;
  HRESULT get_Descriptors(foundation::Collections::IVectorView<gatt::IGattDescriptor*>** value) override {
    return List(value, "get_Descriptors");
  }
};

class CharacteristicsResult final
    : public ListResult<gatt::IGattCharacteristicsResult, gatt::IGattCharacteristic> {
 public:
  using ListResult::ListResult;
  HRESULT get_Characteristics(foundation::Collections::IVectorView<gatt::IGattCharacteristic*>** value) override {
    return List(value, "get_Characteristics");
  }
};

class ServicesResult final : public ListResult<gatt::IGattDeviceServicesResult, gatt::IGattDeviceService> {
 public:
  using ListResult::ListResult;
  HRESULT get_Services(foundation::Collections::IVectorView<gatt::IGattDeviceService*>** value) override {
    return List(value, "get_Services");
  }
};

// The cache mode is noted and has no further effect: the three operations that take one put their
// question to the link whatever the mode says.
void RecordCacheMode(const char* call, bt::BluetoothCacheMode mode) {
  World& world = TheWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  world.cacheModes.emplace_back(call, mode);
}

template <typename T>
void CompleteList(const ComPtr<AsyncOp<T*>>& op, gatt::GattCommunicationStatus status,
                  const std::function<ComPtr<T>(gatt::GattCommunicationStatus)>& build) {
  // The override is applied before `build` runs, so list and status agree. If the link delivered
  // three entries but the override says Unreachable, the builders see Unreachable and return an
  // empty list.
  const auto& override = op->Override();
  if (override.resultStatus) status = static_cast<gatt::GattCommunicationStatus>(*override.resultStatus);
  op->Complete(build(status));
}

}  // namespace

// Comes from Connection::Value. The closed test is repeated in the queued function because the
// device may be closed before its turn comes. All handlers of one value share the same arguments
// object.
void Characteristic::Changed(const air::Bytes& bytes) {
  if (scope_->Closed()) return;
  ComPtr<Characteristic> self(this);
  auto args = Make<ValueChangedArgs>(bytes);
  queue_->Post([self, args] {
    if (self->scope_->Closed()) return;
    Event<gatt::ValueChangedHandler>::Deliver(self->valueChanged_.Take(),
                                             static_cast<gatt::IGattCharacteristic*>(self.Get()),
                                             static_cast<gatt::IGattValueChangedEventArgs*>(args.Get()));
  });
}

HRESULT Characteristic::GetDescriptorsWithCacheModeAsync(
    bt::BluetoothCacheMode cacheMode, foundation::IAsyncOperation<gatt::IGattDescriptorsResult*>** operation) {
  // Local copies, so that the [=] below captures these values; naming the members inside it would
  // capture a bare `this` instead.
  const std::uint16_t valueHandle = valueHandle_;
  const std::uint16_t endHandle = endHandle_;
  auto connection = connection_;
  return StartOperation<gatt::IGattDescriptorsResult*>(
      "GattCharacteristic.GetDescriptorsWithCacheModeAsync", scope_, true, operation,
      [=](const ComPtr<AsyncOp<gatt::IGattDescriptorsResult*>>& op) {
        RecordCacheMode("GattCharacteristic.GetDescriptorsWithCacheModeAsync", cacheMode);
        auto weak = op->Weak();
        // Builds the result from what the link returned. The infos are passed by value because the
        // link's result need not live as long as this function's use of them.
        auto finish = [weak](gatt::GattCommunicationStatus status, std::vector<air::Info> infos) {
          auto op = weak->Lock();
          if (!op) return;
          CompleteList<gatt::IGattDescriptorsResult>(op, status, [&](gatt::GattCommunicationStatus s) {
            std::vector<ComPtr<gatt::IGattDescriptor>> items;
            if (s == gatt::GattCommunicationStatus::Success) {
              for (const auto& info : infos) items.push_back(Make<Descriptor>(info.uuid, info.handle));
            }
            return ComPtr<gatt::IGattDescriptorsResult>(
                Make<DescriptorsResult>("GattDescriptorsResult", "GattDescriptor", s, std::move(items)));
          });
        };
        connection->WithLink([finish, valueHandle, endHandle](const std::shared_ptr<air::Link>& link) {
          if (!link) return finish(gatt::GattCommunicationStatus::Unreachable, {});
          // No attributes after the value means no descriptors, which is a valid answer here:
          // Success with an empty list and no request sent. Writing the client configuration
          // treats the same situation as ProtocolError, because it cannot do without the
          // descriptor.
          if (valueHandle >= endHandle) return finish(gatt::GattCommunicationStatus::Success, {});
          const std::uint8_t status =
              link->FindInformation(static_cast<std::uint16_t>(valueHandle + 1), endHandle,
                                    [finish](const air::AttResult& result) { finish(StatusOf(result), result.infos); });
          if (status != 0) finish(gatt::GattCommunicationStatus::Unreachable, {});
        });
      });
}

namespace {

class Service final : public Object<gatt::IGattDeviceService, gatt::IGattDeviceService3, foundation::IClosable> {
 public:
  Service(std::shared_ptr<Scope> scope, std::shared_ptr<Connection> connection, air::Group group)
      : Object("GattDeviceService"), scope_(std::move(scope)), connection_(std::move(connection)), group_(group) {}

  HRESULT get_Uuid(GUID* value) override { return Give("get_Uuid", value, ToGuid(group_.uuid)); }
  HRESULT get_AttributeHandle(UINT16* value) override {
    return Give("get_AttributeHandle", value, group_.start);
  }
  // Stops only further searches through this object. Characteristics already handed out keep
  // working, as they depend on the device's scope and not on the service.
  HRESULT Close() override {
    if (HRESULT hr = Call("Close"); FAILED(hr)) return hr;
    closed_ = true;
    return S_OK;
  }

  HRESULT GetCharacteristicsWithCacheModeAsync(
      bt::BluetoothCacheMode cacheMode,
      foundation::IAsyncOperation<gatt::IGattCharacteristicsResult*>** operation) override {
    // Tested before StartOperation, so a closed service answers at once and no operation object is
    // created.
    if (closed_) return RO_E_CLOSED;
    const air::Group group = group_;
    auto connection = connection_;
    auto scope = scope_;
    return StartOperation<gatt::IGattCharacteristicsResult*>(
        "GattDeviceService.GetCharacteristicsWithCacheModeAsync", scope_, true, operation,
        [=](const ComPtr<AsyncOp<gatt::IGattCharacteristicsResult*>>& op) {
          RecordCacheMode("GattDeviceService.GetCharacteristicsWithCacheModeAsync", cacheMode);
          auto weak = op->Weak();
          // Turns the declarations into characteristic objects. They receive the device's scope
          // and connection directly, so they do not need the service object to stay alive.
          auto finish = [weak, scope, connection, group](gatt::GattCommunicationStatus status,
                                                         std::vector<air::HandleValue> declarations) {
            auto op = weak->Lock();
            if (!op) return;
            CompleteList<gatt::IGattCharacteristicsResult>(op, status, [&](gatt::GattCommunicationStatus s) {
              std::vector<ComPtr<gatt::IGattCharacteristic>> items;
              if (s == gatt::GattCommunicationStatus::Success) {
                for (std::size_t i = 0; i < declarations.size(); ++i) {
                  const air::Bytes& v = declarations[i].value;
                  // Properties, value handle, then the UUID, least significant first.
                  if (v.size() < 5) continue;
                  auto uuid = air::Uuid::FromWire(v.data() + 3, v.size() - 3);
                  if (!uuid) continue;
                  const auto valueHandle = static_cast<std::uint16_t>(v[1] | (v[2] << 8));
                  // A characteristic reaches to just before the next declaration: if that stands
                  // at 0x0010, this one ends at 0x000F. The last one reaches to the end of the
                  // service. This relies on the declarations being in ascending handle order, and
                  // the end decides where descriptors are searched for.
                  const std::uint16_t end = i + 1 < declarations.size()
                                                ? static_cast<std::uint16_t>(declarations[i + 1].handle - 1)
                                                : group.end;
                  items.push_back(Make<Characteristic>(scope, connection, *uuid, v[0], valueHandle, end));
                }
              }
              return ComPtr<gatt::IGattCharacteristicsResult>(Make<CharacteristicsResult>(
                  "GattCharacteristicsResult", "GattCharacteristic", s, std::move(items)));
            });
          };
          connection->WithLink([finish, group](const std::shared_ptr<air::Link>& link) {
            if (!link) return finish(gatt::GattCommunicationStatus::Unreachable, {});
            const std::uint8_t status =
                link->ReadByType(group.start, group.end, air::kCharacteristicUuid,
                                 [finish](const air::AttResult& result) { finish(StatusOf(result), result.values); });
            if (status != 0) finish(gatt::GattCommunicationStatus::Unreachable, {});
          });
        });
  }

 private:
  const std::shared_ptr<Scope> scope_;
  const std::shared_ptr<Connection> connection_;
  const air::Group group_;
  // Atomic because Close and a search may come from different threads.
  std::atomic<bool> closed_{false};
};

}  // namespace

HRESULT Device::GetGattServicesWithCacheModeAsync(
    bt::BluetoothCacheMode cacheMode, foundation::IAsyncOperation<gatt::IGattDeviceServicesResult*>** operation) {
  // As in the other GATT operations, the connection and scope are copied, so the search does not
  // depend on the device object. The services found are tied to the same scope and fall silent
  // when the device is closed.
  auto connection = connection_;
  auto scope = scope_;
  return StartOperation<gatt::IGattDeviceServicesResult*>(
      "BluetoothLEDevice.GetGattServicesWithCacheModeAsync", scope_, true, operation,
      [=](const ComPtr<AsyncOp<gatt::IGattDeviceServicesResult*>>& op) {
        RecordCacheMode("BluetoothLEDevice.GetGattServicesWithCacheModeAsync", cacheMode);
        auto weak = op->Weak();
        auto finish = [weak, scope, connection](gatt::GattCommunicationStatus status, std::vector<air::Group> groups) {
          auto op = weak->Lock();
          if (!op) return;
          CompleteList<gatt::IGattDeviceServicesResult>(op, status, [&](gatt::GattCommunicationStatus s) {
            std::vector<ComPtr<gatt::IGattDeviceService>> items;
            if (s == gatt::GattCommunicationStatus::Success) {
              for (const auto& group : groups) items.push_back(Make<Service>(scope, connection, group));
            }
            return ComPtr<gatt::IGattDeviceServicesResult>(
                Make<ServicesResult>("GattDeviceServicesResult", "GattDeviceService", s, std::move(items)));
          });
        };
        connection->WithLink([finish](const std::shared_ptr<air::Link>& link) {
          if (!link) return finish(gatt::GattCommunicationStatus::Unreachable, {});
          // Asks for primary services over the whole range of valid handles, 0x0001 to 0xFFFF.
          // Each group returned carries the first and last handle of one service, which later
          // bound the search for its characteristics.
          const std::uint8_t status =
              link->ReadByGroupType(0x0001, 0xFFFF, air::kPrimaryServiceUuid,
                                    [finish](const air::AttResult& result) { finish(StatusOf(result), result.groups); });
          if (status != 0) finish(gatt::GattCommunicationStatus::Unreachable, {});
        });
      });
}

// ---------------------------------------------------------------- pairing

namespace {

class PairingResult final : public Object<enumeration::IDevicePairingResult> {
 public:
  PairingResult(enumeration::DevicePairingResultStatus status, ProtectionLevel level)
      : Object("DevicePairingResult"), status_(status), level_(level) {}
  HRESULT get_Status(enumeration::DevicePairingResultStatus* status) override {
    if (HRESULT hr = Call("get_Status"); FAILED(hr)) return hr;
    if (status == nullptr) return E_POINTER;
    *status = status_;
    return S_OK;
  }
  HRESULT get_ProtectionLevelUsed(ProtectionLevel* value) override {
    return Give("get_ProtectionLevelUsed", value, level_);
  }

 private:
  const enumeration::DevicePairingResultStatus status_;
  const ProtectionLevel level_;
};

class UnpairingResult final : public Object<enumeration::IDeviceUnpairingResult> {
 public:
  explicit UnpairingResult(enumeration::DeviceUnpairingResultStatus status)
      : Object("DeviceUnpairingResult"), status_(status) {}
  HRESULT get_Status(enumeration::DeviceUnpairingResultStatus* status) override {
    if (HRESULT hr = Call("get_Status"); FAILED(hr)) return hr;
    if (status == nullptr) return E_POINTER;
    *status = status_;
    return S_OK;
  }

 private:
  const enumeration::DeviceUnpairingResultStatus status_;
};

// What one pairing's requests share with their arguments.
struct Ceremony {
  // Shared by all the requests of one pairing, so accepting any one of them is enough. It is read
  // once, after the last request has been delivered; an Accept that arrives later changes nothing.
  std::atomic<bool> accepted{false};
};

class PairingRequestedArgs final : public Object<enumeration::IDevicePairingRequestedEventArgs> {
 public:
  explicit PairingRequestedArgs(std::shared_ptr<Ceremony> ceremony)
      : Object("DevicePairingRequestedEventArgs"), ceremony_(std::move(ceremony)) {}
  HRESULT get_PairingKind(enumeration::DevicePairingKinds* value) override {
    return Give("get_PairingKind", value, enumeration::DevicePairingKinds::ConfirmOnly);
  }
  HRESULT Accept() override {
    if (HRESULT hr = Call("Accept"); FAILED(hr)) return hr;
    ceremony_->accepted = true;
    return S_OK;
  }

 private:
  const std::shared_ptr<Ceremony> ceremony_;
};

// Returns a copy, so a pairing under way keeps the settings it began with even if the profile is
// changed meanwhile. An address without a profile gets the defaults.
PairingProfile ProfileOf(const air::Address& address) {
  World& world = TheWorld();
  std::lock_guard<std::mutex> lock(world.mutex);
  auto it = world.profiles.find(address);
  return it == world.profiles.end() ? PairingProfile{} : it->second;
}

class CustomPairing final : public Object<enumeration::IDeviceInformationCustomPairing> {
 public:
  CustomPairing(air::Address address, std::shared_ptr<Scope> scope, std::shared_ptr<Connection> connection)
      : Object("DeviceInformationCustomPairing"),
        address_(address),
        scope_(std::move(scope)),
        connection_(std::move(connection)),
        queue_(std::make_shared<EventQueue>()) {}

  HRESULT add_PairingRequested(enumeration::PairingRequestedHandler* handler, EventRegistrationToken* token) override {
    if (HRESULT hr = Call("add_PairingRequested"); FAILED(hr)) return hr;
    return requested_.Add(handler, token);
  }
  HRESULT remove_PairingRequested(EventRegistrationToken token) override {
    if (HRESULT hr = Call("remove_PairingRequested"); FAILED(hr)) return hr;
    return requested_.Remove(token);
  }

  HRESULT PairWithProtectionLevelAsync(
      enumeration::DevicePairingKinds kinds, ProtectionLevel minLevel,
      foundation::IAsyncOperation<enumeration::IDevicePairingResult*>** result) override {
    // Keeps this object, and with it the registered handlers, alive while the pairing runs, even
    // if the caller drops its own reference.
    ComPtr<CustomPairing> self(this);
    return StartOperation<enumeration::IDevicePairingResult*>(
        "DeviceInformationCustomPairing.PairWithProtectionLevelAsync", scope_, true, result,
        [self, kinds, minLevel](const ComPtr<AsyncOp<enumeration::IDevicePairingResult*>>& op) {
          self->Pair(op, kinds, minLevel);
        });
  }

 private:
  using Op = AsyncOp<enumeration::IDevicePairingResult*>;

  // The common way out of a pairing. An override changes only what is reported: a pairing that
  // really succeeded has been stored by then and stays stored, even if the caller is told
  // something else.
  static void End(const ComPtr<Op>& op, enumeration::DevicePairingResultStatus status, ProtectionLevel level) {
    const auto& override = op->Override();
    if (override.resultStatus) status = static_cast<enumeration::DevicePairingResultStatus>(*override.resultStatus);
    if (override.levelUsed) level = *override.levelUsed;
    op->Complete(ComPtr<enumeration::IDevicePairingResult>(Make<PairingResult>(status, level)));
  }

  void Pair(const ComPtr<Op>& op, enumeration::DevicePairingKinds kinds, ProtectionLevel) {
    using Status = enumeration::DevicePairingResultStatus;
    // Settled without a link: an existing pairing is reported with the level it was stored with,
    // and an address that may not pair is turned away. Only then is a connection asked for.
    if (auto stored = FindPairing(address_)) return End(op, Status::AlreadyPaired, stored->level);
    const PairingProfile profile = ProfileOf(address_);
    if (!profile.canPair) return End(op, Status::NotReadyToPair, ProtectionLevel::None);
    auto weak = op->Weak();
    ComPtr<CustomPairing> self(this);
    connection_->WithLink([self, weak, kinds, profile](const std::shared_ptr<air::Link>& link) {
      auto op = weak->Lock();
      if (!op) return;
      if (!link) return End(op, Status::ConnectionRejected, ProtectionLevel::None);
      // Comes before the remaining checks, so the blip is seen even when the pairing then fails.
      if (profile.statusBlip) self->connection_->TellStatus();
      auto instrument = air::TheAir().Find(self->address_);
      if (!instrument || instrument->SecurityNeed() == air::Need::None) {
        return End(op, Status::Failed, ProtectionLevel::None);
      }
      // `kinds` is a set of flags. ConfirmOnly is the one ceremony played here, so a caller that
      // leaves it out, whatever else it offers, gets NoSupportedProfiles.
      if ((static_cast<std::uint32_t>(kinds) & static_cast<std::uint32_t>(enumeration::DevicePairingKinds::ConfirmOnly)) == 0) {
        return End(op, Status::NoSupportedProfiles, ProtectionLevel::None);
      }
      // The ceremony: the requests, in order, on the pairing's own source.
      auto ceremony = std::make_shared<Ceremony>();
      // At least one request is made even if the profile says 0 or less, because the last request
      // is the one that decides and goes on to pair.
      const int requests = std::max(1, profile.requests);
      for (int i = 0; i < requests; ++i) {
        const bool last = i + 1 == requests;
        // Each request is a post of its own, and only the last one goes on to the decision. With 3
        // requests the first two just deliver the event; the third delivers it, checks `accepted`
        // and starts the pairing.
        self->queue_->Post([self, weak, ceremony, link, last] {
          if (self->scope_->Closed()) return;
          // Taken anew for each request, so a handler added or removed between two requests is
          // respected.
          auto registrations = self->requested_.Take();
          if (!registrations.empty()) {
            auto args = Make<PairingRequestedArgs>(ceremony);
            Event<enumeration::PairingRequestedHandler>::Deliver(
                registrations, static_cast<enumeration::IDeviceInformationCustomPairing*>(self.Get()),
                static_cast<enumeration::IDevicePairingRequestedEventArgs*>(args.Get()));
          }
          if (!last) return;
          auto op = weak->Lock();
          if (!op) return;
          // Whether a handler was there is judged at the last request. With none registered the
          // answer is RequiredHandlerNotRegistered; with one that did not call Accept it is
          // RejectedByHandler.
          if (!ceremony->accepted) {
            return End(op, registrations.empty() ? Status::RequiredHandlerNotRegistered : Status::RejectedByHandler,
                       ProtectionLevel::None);
          }
          const air::Address address = self->address_;
          const std::uint8_t started = link->Pair(true, [weak, address](const air::SecurityResult& result) {
            auto op = weak->Lock();
            if (!op) return;
            // A link lost during pairing is reported as ConnectionRejected, ahead of the other
            // codes. Either a pairing error or a failed encryption makes it AuthenticationFailure.
            if (result.disconnected != 0) return End(op, Status::ConnectionRejected, ProtectionLevel::None);
            if (result.sm != 0 || result.hci != 0) return End(op, Status::AuthenticationFailure, ProtectionLevel::None);
            {
              // Stored before the operation ends, so a caller that asks for IsPaired as soon as it
              // is told finds true. The block releases the world's mutex before End, which can set
              // off the caller's own code.
              World& world = TheWorld();
              std::lock_guard<std::mutex> lock(world.mutex);
              StoreLocked(world, address, ProtectionLevel::Encryption, "paired");
            }
            End(op, Status::Paired, ProtectionLevel::Encryption);
          });
          if (started != 0) End(op, Status::ConnectionRejected, ProtectionLevel::None);
        });
      }
    });
  }

  const air::Address address_;
  const std::shared_ptr<Scope> scope_;
  const std::shared_ptr<Connection> connection_;
  const std::shared_ptr<EventQueue> queue_;
  Event<enumeration::PairingRequestedHandler> requested_;
};

class PairingInfo final
    : public Object<enumeration::IDeviceInformationPairing, enumeration::IDeviceInformationPairing2> {
 public:
  PairingInfo(air::Address address, std::shared_ptr<Scope> scope, std::shared_ptr<Connection> connection)
      : Object("DeviceInformationPairing"),
        address_(address),
        scope_(std::move(scope)),
        connection_(std::move(connection)) {}

  // Read from the store on each call and not remembered, so an object obtained before a pairing
  // shows the new state afterwards.
  HRESULT get_IsPaired(boolean* value) override {
    return Give("get_IsPaired", value, IsPaired(address_) ? 1 : 0);
  }
  HRESULT get_CanPair(boolean* value) override {
    return Give("get_CanPair", value, ProfileOf(address_).canPair ? 1 : 0);
  }
  HRESULT get_ProtectionLevel(ProtectionLevel* value) override {
    if (HRESULT hr = Call("get_ProtectionLevel"); FAILED(hr)) return hr;
    if (value == nullptr) return E_POINTER;
    auto stored = FindPairing(address_);
    *value = stored ? stored->level : ProtectionLevel::None;
    return S_OK;
  }
  // Each call makes a new object with handlers of its own. A caller has to register for
  // PairingRequested on the same object it then pairs with, or the ceremony finds no handler.
  HRESULT get_Custom(enumeration::IDeviceInformationCustomPairing** value) override {
    if (HRESULT hr = Call("get_Custom"); FAILED(hr)) return hr;
    if (value == nullptr) return E_POINTER;
    *value = Make<CustomPairing>(address_, scope_, connection_).Detach();
    return S_OK;
  }
  HRESULT UnpairAsync(foundation::IAsyncOperation<enumeration::IDeviceUnpairingResult*>** result) override {
    const air::Address address = address_;
    return StartOperation<enumeration::IDeviceUnpairingResult*>(
        "DeviceInformationPairing.UnpairAsync", scope_, false, result,
        [address](const ComPtr<AsyncOp<enumeration::IDeviceUnpairingResult*>>& op) {
          auto weak = op->Weak();
          // The removal runs on the pool and needs no link, so it works while the instrument is
          // out of reach.
          ThePool().Post([weak, address] {
            auto op = weak->Lock();
            if (!op) return;
            bool removed;
            {
              World& world = TheWorld();
              std::lock_guard<std::mutex> lock(world.mutex);
              removed = UnstoreLocked(world, address, "unpaired");
            }
            auto status = removed ? enumeration::DeviceUnpairingResultStatus::Unpaired
                                  : enumeration::DeviceUnpairingResultStatus::AlreadyUnpaired;
            // As with pairing, the override alters only the answer; by now the entry has been
            // removed from the store.
            if (op->Override().resultStatus) {
              status = static_cast<enumeration::DeviceUnpairingResultStatus>(*op->Override().resultStatus);
            }
            op->Complete(ComPtr<enumeration::IDeviceUnpairingResult>(Make<UnpairingResult>(status)));
          });
        });
  }

 private:
  const air::Address address_;
  const std::shared_ptr<Scope> scope_;
  const std::shared_ptr<Connection> connection_;
};

class DeviceInformation final : public Object<enumeration::IDeviceInformation, enumeration::IDeviceInformation2> {
 public:
  DeviceInformation(air::Address address, std::shared_ptr<Scope> scope, std::shared_ptr<Connection> connection)
      : Object("DeviceInformation"), address_(address), scope_(std::move(scope)), connection_(std::move(connection)) {}
  HRESULT get_Pairing(enumeration::IDeviceInformationPairing** value) override {
    if (HRESULT hr = Call("get_Pairing"); FAILED(hr)) return hr;
    if (value == nullptr) return E_POINTER;
    *value = Make<PairingInfo>(address_, scope_, connection_).Detach();
    return S_OK;
  }

 private:
  const air::Address address_;
  const std::shared_ptr<Scope> scope_;
  const std::shared_ptr<Connection> connection_;
};

}  // namespace

// Makes a new object each time. It and the pairing objects reached through it hold the device's
// scope and connection but not the device, so after Close their operations meet a closed scope.
HRESULT Device::get_DeviceInformation(enumeration::IDeviceInformation** value) {
  if (HRESULT hr = Call("get_DeviceInformation"); FAILED(hr)) return hr;
  if (value == nullptr) return E_POINTER;
  *value = Make<DeviceInformation>(address_, scope_, connection_).Detach();
  return S_OK;
}

// ---------------------------------------------------------------- connection bodies

namespace {
// References taken on the air thread are let go on the pool: the last one
// may hold the library's handlers, whose release is the library's code.
template <typename T>
void LetGoOnPool(std::vector<ComPtr<T>> held) {
  if (held.empty()) return;
  // The vector sits behind a shared pointer because a function object must be copyable, and so
  // that clear() releases the references on the pool, wherever the last copy of the function
  // itself is destroyed.
  auto keep = std::make_shared<std::vector<ComPtr<T>>>(std::move(held));
  ThePool().Post([keep] { keep->clear(); });
}
}  // namespace

// Either calls `then` at once on the caller's thread or leaves it for Ready or Failed. It runs
// outside the lock, so it may itself call back into this connection.
void Connection::WithLink(Waiter then) {
  std::shared_ptr<air::Link> link;
  bool request = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A link that is held but already down does not count. The waiter is queued and a new connect
    // asked for, even though Disconnected has yet to arrive.
    if (link_ && link_->Up()) {
      link = link_;
    } else {
      waiters_.push_back(std::move(then));
      // Only the first waiter asks for a connect. `then` is moved away in this branch alone, so
      // the call below still has it whenever `link` is set.
      if (!connecting_) connecting_ = request = true;
    }
  }
  if (link) return then(link);
  if (request) RequestConnect(shared_from_this());
}

void Connection::Attach(Device* device) {
  std::lock_guard<std::mutex> lock(mutex_);
  devices_.insert(device);
}

// Safe to call twice: a device not in the set changes nothing, which is what happens when a closed
// device is later destroyed. If a connect is still under way when the last device goes, nothing is
// dropped here, and Ready sees the empty set.
void Connection::Detach(Device* device) {
  std::shared_ptr<air::Link> drop;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (devices_.erase(device) == 0) return;
    if (devices_.empty() && link_) {
      // Moving out leaves `link_` null, so when the air reports this link's end, Disconnected does
      // not recognise it and tells nobody. It is recorded as dropped under the same lock, so a new
      // connect cannot adopt it in between.
      drop = std::move(link_);
      std::erase_if(dropped_, [](const auto& w) { return w.expired(); });
      dropped_.push_back(drop);
    }
  }
  // Outside the lock, because taking a link down can lead back into this connection through the
  // central's listeners.
  if (drop) drop->Disconnect(air::hci::kRemoteUserTerminated);
}

bool Connection::Dropping(const std::shared_ptr<air::Link>& link) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& w : dropped_) {
    // An expired entry locks to null and so cannot equal the live link that the caller asks about.
    if (w.lock() == link) return true;
  }
  return false;
}

void Connection::AttachCharacteristic(Characteristic* characteristic) {
  std::lock_guard<std::mutex> lock(mutex_);
  characteristics_.insert(characteristic);
}

void Connection::DetachCharacteristic(Characteristic* characteristic) {
  std::lock_guard<std::mutex> lock(mutex_);
  characteristics_.erase(characteristic);
}

bool Connection::Up() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return link_ && link_->Up();
}

std::shared_ptr<air::Link> Connection::CurrentLink() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return link_;
}

void Connection::Connected(const std::shared_ptr<air::Link>& link) {
  // A link to a device the system holds a bond with is encrypted at once,
  // as the system does, before anyone uses it.
  if (IsPaired(address)) {
    auto self = shared_from_this();
    // The outcome of the encryption is not looked at: the link is announced either way, and
    // requests that need security then get their own error. If encryption does not even start, the
    // link is used as it is. `self` keeps the connection alive until the callback.
    if (link->Encrypt([self, link](const air::SecurityResult&) { self->Ready(link); }) == 0) return;
  }
  Ready(link);
}

void Connection::Ready(const std::shared_ptr<air::Link>& link) {
  std::vector<Waiter> waiters;
  std::vector<ComPtr<Device>> devices;
  bool keep = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared under the same lock that takes the waiters and sets the link. A WithLink that comes
    // next therefore finds either the link or a free slot for a new request, and its waiter cannot
    // be left behind.
    connecting_ = false;
    waiters.swap(waiters_);
    if (devices_.empty()) {
      keep = false;  // every device went while it came up
    } else {
      link_ = link;
      for (Device* device : devices_) {
        // A device may be in its destructor, waiting for this mutex in Detach. Its pointer is
        // still valid, but it must not be revived, so a failed TryAddRef leaves it out. Attach
        // takes over the reference just won without adding another.
        if (device->TryAddRef()) {
          ComPtr<Device> held;
          held.Attach(device);
          devices.push_back(std::move(held));
        }
      }
    }
  }
  if (!keep) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before the disconnect, so that a device opened right now does not pick up this
      // link. The waiters get null, which their operations report as Unreachable or
      // ConnectionRejected.
      dropped_.push_back(link);
    }
    link->Disconnect(air::hci::kRemoteUserTerminated);
    for (auto& waiter : waiters) waiter(nullptr);
    return;
  }
  // The devices queue their status event before the waiting operations go on with the link.
  for (auto& device : devices) device->StatusChanged();
  for (auto& waiter : waiters) waiter(link);
  LetGoOnPool(std::move(devices));
}

// Ends the waiting operations with null and leaves the connection ready for another try. Called
// for a connect that failed or could not start, and by ResetRuntime for each connection it
// discards.
void Connection::Failed() {
  std::vector<Waiter> waiters;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connecting_ = false;
    waiters.swap(waiters_);
  }
  for (auto& waiter : waiters) waiter(nullptr);
}

void Connection::Disconnected(const std::shared_ptr<air::Link>& link) {
  std::vector<ComPtr<Device>> devices;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The end of a link that was already given up, or replaced by a newer one, is no news for the
    // devices. Waiters are left alone too: they are waiting for a link to come up, not using this
    // one.
    if (link_ != link) return;
    link_.reset();
    for (Device* device : devices_) {
      if (device->TryAddRef()) {
        ComPtr<Device> held;
        held.Attach(device);
        devices.push_back(std::move(held));
      }
    }
  }
  for (auto& device : devices) device->StatusChanged();
  LetGoOnPool(std::move(devices));
}

// Only the appearance changes: `link_` is not touched and requests in progress carry on.
void Connection::TellStatus() {
  std::vector<ComPtr<Device>> devices;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Device* device : devices_) {
      if (device->TryAddRef()) {
        ComPtr<Device> held;
        held.Attach(device);
        devices.push_back(std::move(held));
      }
    }
  }
  for (auto& device : devices) device->Blip();
  LetGoOnPool(std::move(devices));
}

void Connection::Value(const std::shared_ptr<air::Link>& link, std::uint16_t handle, const air::Bytes& value) {
  std::vector<ComPtr<Characteristic>> targets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (link_ != link) return;
    for (Characteristic* characteristic : characteristics_) {
      // More than one object can match, since each search for characteristics makes new ones for
      // the same handles; all of them are told. A value from a link other than the current one was
      // discarded above.
      if (characteristic->ValueHandle() == handle && characteristic->TryAddRef()) {
        ComPtr<Characteristic> held;
        held.Attach(characteristic);
        targets.push_back(std::move(held));
      }
    }
  }
  for (auto& target : targets) target->Changed(value);
  LetGoOnPool(std::move(targets));
}

// ---------------------------------------------------------------- the watcher

namespace {

class DataSection final : public Object<adv::IBluetoothLEAdvertisementDataSection> {
 public:
  DataSection(std::uint8_t type, air::Bytes data)
      : Object("BluetoothLEAdvertisementDataSection"), type_(type), data_(std::move(data)) {}
  HRESULT get_DataType(BYTE* value) override { return Give("get_DataType", value, type_); }
  HRESULT get_Data(streams::IBuffer** value) override {
    if (HRESULT hr = Call("get_Data"); FAILED(hr)) return hr;
    if (value == nullptr) return E_POINTER;
    *value = Make<ByteBuffer>(data_).Detach();
    return S_OK;
  }

 private:
  const std::uint8_t type_;
  const air::Bytes data_;
};

class Advertisement final : public Object<adv::IBluetoothLEAdvertisement> {
 public:
  explicit Advertisement(std::vector<std::pair<std::uint8_t, air::Bytes>> sections)
      : Object("BluetoothLEAdvertisement"), sections_(std::move(sections)) {}
  HRESULT get_LocalName(HSTRING* value) override {
    if (HRESULT hr = Call("get_LocalName"); FAILED(hr)) return hr;
    // The complete name, else the shortened one.
    std::string name;
    bool complete = false;
    for (const auto& [type, data] : sections_) {
      // The first complete name wins, even over a shortened one seen earlier: "Pul" as type 0x08
      // followed by "Pulse" as type 0x09 gives "Pulse". Without a complete name the first nonempty
      // shortened one is used, and with neither the string is empty.
      if (type == 0x09 && !complete) {
        name.assign(data.begin(), data.end());
        complete = true;
      } else if (type == 0x08 && !complete && name.empty()) {
        name.assign(data.begin(), data.end());
      }
    }
    return NewString(Widen(name), value);
  }
  HRESULT get_DataSections(
      foundation::Collections::IVectorView<adv::IBluetoothLEAdvertisementDataSection*>** value) override {
    if (HRESULT hr = Call("get_DataSections"); FAILED(hr)) return hr;
    if (value == nullptr) return E_POINTER;
    std::vector<ComPtr<adv::IBluetoothLEAdvertisementDataSection>> items;
    for (const auto& [type, data] : sections_) items.push_back(Make<DataSection>(type, data));
    *value = Make<VectorView<adv::IBluetoothLEAdvertisementDataSection>>("BluetoothLEAdvertisementDataSection",
                                                                         std::move(items))
                 .Detach();
    return S_OK;
  }

 private:
  const std::vector<std::pair<std::uint8_t, air::Bytes>> sections_;
};

class ReceivedArgs final : public Object<adv::IBluetoothLEAdvertisementReceivedEventArgs> {
 public:
  ReceivedArgs(std::uint64_t address, std::vector<std::pair<std::uint8_t, air::Bytes>> sections)
      : Object("BluetoothLEAdvertisementReceivedEventArgs"),
        address_(address),
        advertisement_(Make<Advertisement>(std::move(sections))) {}
  HRESULT get_BluetoothAddress(UINT64* value) override {
    return Give("get_BluetoothAddress", value, address_);
  }
  // The advertisement is built once and the same object is given out each time. The temporary
  // pointer adds the caller's reference, and Detach hands that over while the member keeps its
  // own.
  HRESULT get_Advertisement(adv::IBluetoothLEAdvertisement** value) override {
    if (HRESULT hr = Call("get_Advertisement"); FAILED(hr)) return hr;
    if (value == nullptr) return E_POINTER;
    *value = ComPtr<adv::IBluetoothLEAdvertisement>(advertisement_).Detach();
    return S_OK;
  }

 private:
  const std::uint64_t address_;
  const ComPtr<Advertisement> advertisement_;
};

class StoppedArgs final : public Object<adv::IBluetoothLEAdvertisementWatcherStoppedEventArgs> {
 public:
  explicit StoppedArgs(bt::BluetoothError error)
      : Object("BluetoothLEAdvertisementWatcherStoppedEventArgs"), error_(error) {}
  HRESULT get_Error(bt::BluetoothError* value) override { return Give("get_Error", value, error_); }

 private:
  const bt::BluetoothError error_;
};

// Carries no conditions. WatcherFactory asks for a filter to be present, but nothing is filtered
// by it.
class Filter final : public Object<adv::IBluetoothLEAdvertisementFilter> {
 public:
  Filter() : Object("BluetoothLEAdvertisementFilter") {}
};

// The AD structures of advertising data; a malformed tail is dropped.
std::vector<std::pair<std::uint8_t, air::Bytes>> Sections(const air::Bytes& data) {
  std::vector<std::pair<std::uint8_t, air::Bytes>> sections;
  std::size_t i = 0;
  while (i < data.size()) {
    // The length byte counts the type and the data but not itself. For 02 01 06 03 09 41 42 the
    // first structure has type 0x01 and data 06; the second starts at index 3 with type 0x09 and
    // data "AB", and ends exactly at 7, the size.
    const std::size_t length = data[i];
    // A zero length ends the parsing, since what follows it is padding, and so does a structure
    // that would run past the data. What was read before is kept. Past this test `data[i + 1]` is
    // certain to exist.
    if (length == 0 || i + 1 + length > data.size()) break;
    sections.emplace_back(data[i + 1], air::Bytes(data.begin() + static_cast<std::ptrdiff_t>(i + 2),
                                                  data.begin() + static_cast<std::ptrdiff_t>(i + 1 + length)));
    i += 1 + length;
  }
  return sections;
}

}  // namespace

class Watcher final : public Object<adv::IBluetoothLEAdvertisementWatcher> {
  using Status = adv::BluetoothLEAdvertisementWatcherStatus;

 public:
  Watcher() : Object("BluetoothLEAdvertisementWatcher"), queue_(std::make_shared<EventQueue>()) {}

  HRESULT get_Status(Status* value) override {
    if (HRESULT hr = Call("get_Status"); FAILED(hr)) return hr;
    if (value == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    *value = status_;
    return S_OK;
  }
  HRESULT put_ScanningMode(adv::BluetoothLEScanningMode value) override {
    if (HRESULT hr = Call("put_ScanningMode"); FAILED(hr)) return hr;
    std::lock_guard<std::mutex> lock(mutex_);
    // Only noted. A scan that is already running takes it up the next time UpdateScanLocked runs,
    // for instance when a watcher starts or stops.
    active_ = value == adv::BluetoothLEScanningMode::Active;
    return S_OK;
  }
  HRESULT Start() override;
  HRESULT Stop() override;
  HRESULT add_Received(adv::ReceivedHandler* handler, EventRegistrationToken* token) override {
    if (HRESULT hr = Call("add_Received"); FAILED(hr)) return hr;
    return received_.Add(handler, token);
  }
  HRESULT remove_Received(EventRegistrationToken token) override {
    if (HRESULT hr = Call("remove_Received"); FAILED(hr)) return hr;
    return received_.Remove(token);
  }
  HRESULT add_Stopped(adv::StoppedHandler* handler, EventRegistrationToken* token) override {
    if (HRESULT hr = Call("add_Stopped"); FAILED(hr)) return hr;
    return stopped_.Add(handler, token);
  }
  HRESULT remove_Stopped(EventRegistrationToken token) override {
    if (HRESULT hr = Call("remove_Stopped"); FAILED(hr)) return hr;
    return stopped_.Remove(token);
  }

  // Called by UpdateScanLocked with the world's mutex held, which sets the lock order: the world's
  // first, then the watcher's. Start and Stop therefore release their own mutex before they take
  // the world's.
  bool Active() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return active_;
  }

  // One report heard while started.
  void Heard(std::uint64_t address, std::vector<std::pair<std::uint8_t, air::Bytes>> sections) {
    {
      // Tested here to avoid a needless post, and again when the event's turn comes, so that no
      // Received handler starts for a report that was still queued when the watcher was stopped.
      std::lock_guard<std::mutex> lock(mutex_);
      if (status_ != Status::Started) return;
    }
    ComPtr<Watcher> self(this);
    auto args = Make<ReceivedArgs>(address, std::move(sections));
    queue_->Post([self, args] {
      {
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (self->status_ != Status::Started) return;  // stopped since it was heard
      }
      Event<adv::ReceivedHandler>::Deliver(self->received_.Take(),
                                           static_cast<adv::IBluetoothLEAdvertisementWatcher*>(self.Get()),
                                           static_cast<adv::IBluetoothLEAdvertisementReceivedEventArgs*>(args.Get()));
    });
  }

  // Stopped under it (the radio went, or failed): Aborted, with the error.
  // The world has let go of it already.
  void Abort(bt::BluetoothError error) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Only a started watcher can be aborted. If Stop got there first the status is Stopping, and
      // the Stopped event it sends stays the only one.
      if (status_ != Status::Started) return;
      status_ = Status::Aborted;
    }
    TellStopped(error, Status::Aborted);
  }

 private:
  void TellStopped(bt::BluetoothError error, Status final) {
    ComPtr<Watcher> self(this);
    queue_->Post([self, error, final] {
      {
        std::lock_guard<std::mutex> lock(self->mutex_);
        // The final status is set on the queue just before the handlers run, so a handler that
        // asks already reads it. Only Stopping is replaced: after an abort the status is Aborted
        // already, or Started again if the caller has restarted, and neither may be overwritten.
        if (self->status_ == Status::Stopping) self->status_ = final;
      }
      auto args = Make<StoppedArgs>(error);
      Event<adv::StoppedHandler>::Deliver(
          self->stopped_.Take(), static_cast<adv::IBluetoothLEAdvertisementWatcher*>(self.Get()),
          static_cast<adv::IBluetoothLEAdvertisementWatcherStoppedEventArgs*>(args.Get()));
    });
  }

  mutable std::mutex mutex_;
  // Goes from Created to Started, then through Stopping to Stopped, or straight to Aborted. Start
  // is accepted again from Stopped and Aborted.
  Status status_ = Status::Created;
  bool active_ = false;
  const std::shared_ptr<EventQueue> queue_;
  Event<adv::ReceivedHandler> received_;
  Event<adv::StoppedHandler> stopped_;
};

namespace {

// The started watchers the world holds (so they live while they scan).
std::vector<ComPtr<Watcher>>& StartedLocked() {
  // Guarded by the world's mutex. Its references keep a started watcher scanning even if the
  // caller has released it; Stop, an abort or a reset gives them up.
  static auto* started = new std::vector<ComPtr<Watcher>>();
  return *started;
}

// Works the scan out afresh from the list, so it can be called after any change. The central runs
// one scan for all the watchers, and that is active if at least one asks for it: a passive and an
// active watcher together give an active scan. A central is not created merely to be told to stop.
void UpdateScanLocked(World& world) {
  auto& started = StartedLocked();
  if (started.empty() || !world.on) {
    if (world.central) world.central->StopScan();
    return;
  }
  bool active = false;
  for (const auto& watcher : started) active = active || watcher->Active();
  if (auto central = CentralLocked(world)) central->StartScan(active);
}

// Empties the list and stops the scan. The references go to the caller, who aborts the watchers
// and releases them after the world's mutex is free.
std::vector<ComPtr<Watcher>> TakeStartedLocked(World& world) {
  std::vector<ComPtr<Watcher>> taken;
  taken.swap(StartedLocked());
  UpdateScanLocked(world);
  return taken;
}

void OnReport(std::uint64_t generation, const air::ScanReport& report) {
  std::vector<ComPtr<Watcher>> watchers;
  {
    World& world = TheWorld();
    std::lock_guard<std::mutex> lock(world.mutex);
    // Reports from the central of an earlier generation, or heard just as the radio was switched
    // off, are dropped.
    if (world.generation != generation || !world.on) return;
    watchers = StartedLocked();
  }
  if (watchers.empty()) return;
  // Parsed once, and each watcher gets its own copy. This happens outside the world's mutex, since
  // Heard takes the watcher's and posts events.
  const auto sections = Sections(report.data);
  for (auto& watcher : watchers) watcher->Heard(ToU64(report.address), sections);
}

std::shared_ptr<air::Central> CentralLocked(World& world) {
  // Makes the central the first time something needs it and keeps it in the world until a reset.
  // Without a radio the answer is null, which callers treat as a failed connect or as no scan.
  if (world.central) return world.central;
  if (world.radios.empty()) return nullptr;
  const std::uint64_t generation = world.generation;
  // The listeners carry the generation number and look up the world anew, so a late event from an
  // old central is recognised and cannot disturb the current one.
  air::CentralListener listener;
  listener.report = [generation](const air::ScanReport& report) { OnReport(generation, report); };
  listener.connected = [generation](const air::ConnectResult& result) {
    std::shared_ptr<Connection> connection;
    {
      World& w = TheWorld();
      std::lock_guard<std::mutex> lock(w.mutex);
      // The attempt was made for a world that is gone. A link that came up all the same has no
      // owner here, so it is taken down at once.
      if (w.generation != generation) {
        if (result.link) result.link->Disconnect();
        return;
      }
      // The result belongs to whichever connection is being tried, as only one attempt runs at a
      // time. The next attempt starts immediately, before this result is passed on, and the
      // connection is called only after the lock is released.
      connection = Connects().current;
      Connects().current.reset();
      StartNextConnectLocked(w);
    }
    // No attempt is on record any more, so nobody would take the link.
    if (!connection) {
      if (result.link) result.link->Disconnect();
      return;
    }
    if (result.status == 0 && result.link) {
      connection->Connected(result.link);
    } else {
      connection->Failed();
    }
  };
  listener.value = [generation](const std::shared_ptr<air::Link>& link, std::uint8_t, std::uint16_t handle,
                                const air::Bytes& value) {
    std::shared_ptr<Connection> connection;
    {
      World& w = TheWorld();
      std::lock_guard<std::mutex> lock(w.mutex);
      if (w.generation != generation) return;
      // The connection is found under the lock but called after it, because delivering the value
      // takes the connection's own mutex and posts events. The listener for lost links below works
      // the same way.
      connection = FindConnectionLocked(w, link->Peer());
    }
    if (connection) connection->Value(link, handle, value);
  };
  listener.disconnected = [generation](const std::shared_ptr<air::Link>& link, std::uint8_t) {
    std::shared_ptr<Connection> connection;
    {
      World& w = TheWorld();
      std::lock_guard<std::mutex> lock(w.mutex);
      if (w.generation != generation) return;
      connection = FindConnectionLocked(w, link->Peer());
    }
    if (connection) connection->Disconnected(link);
  };
  world.central = air::TheAir().NewCentral(world.radios.front().config.address, std::move(listener));
  // A new central knows no bonds. It needs the stored ones so that Connection::Connected can have
  // the link to a paired device encrypted.
  for (const auto& pairing : world.store) world.central->AddBond(pairing.address);
  return world.central;
}

}  // namespace

HRESULT Watcher::Start() {
  if (HRESULT hr = Call("Start"); FAILED(hr)) return hr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Starting twice is harmless. During Stopping it is refused, because the Stopped event of the
    // previous run has still to be delivered and would change the status of the new one.
    if (status_ == Status::Started) return S_OK;
    if (status_ == Status::Stopping) return E_ILLEGAL_METHOD_CALL;
    // Set before the watcher joins the list, otherwise Heard would discard the first reports. The
    // lock ends here, ahead of the world's.
    status_ = Status::Started;
  }
  World& world = TheWorld();
  bool available;
  {
    std::lock_guard<std::mutex> lock(world.mutex);
    available = world.on && !world.radios.empty();
    if (available) {
      StartedLocked().push_back(ComPtr<Watcher>(this));
      UpdateScanLocked(world);
    }
  }
  // A radio that is off or absent is not an error of Start: it returns S_OK and the caller learns
  // of it through the Stopped event with RadioNotAvailable. Abort is called without the world's
  // mutex.
  if (!available) Abort(bt::BluetoothError::RadioNotAvailable);
  return S_OK;
}

HRESULT Watcher::Stop() {
  if (HRESULT hr = Call("Stop"); FAILED(hr)) return hr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stopping a watcher that is not started does nothing and sends no event.
    if (status_ != Status::Started) return S_OK;
    status_ = Status::Stopping;
  }
  ComPtr<Watcher> self(this);  // the world's reference goes below
  {
    World& world = TheWorld();
    std::lock_guard<std::mutex> lock(world.mutex);
    auto& started = StartedLocked();
    started.erase(std::remove(started.begin(), started.end(), self), started.end());
    UpdateScanLocked(world);
  }
  // Sent after the watcher has left the list, so no further report reaches it. Stop returns before
  // the event is delivered; until then the status reads Stopping.
  TellStopped(bt::BluetoothError::Success, Status::Stopped);
  return S_OK;
}

// ---------------------------------------------------------------- factories

namespace {

class WatcherFactory final : public Object<adv::IBluetoothLEAdvertisementWatcherFactory> {
 public:
  WatcherFactory() : Object("BluetoothLEAdvertisementWatcherFactory") {}
  HRESULT Create(adv::IBluetoothLEAdvertisementFilter* filter, adv::IBluetoothLEAdvertisementWatcher** value) override {
    if (HRESULT hr = Call("Create"); FAILED(hr)) return hr;
    if (value == nullptr) return E_POINTER;
    // A filter is required, though its content is not used.
    if (filter == nullptr) return E_INVALIDARG;
    *value = Make<Watcher>().Detach();
    return S_OK;
  }
};

// The caller gives only the 48 bits; the device must carry the address type
// the instrument advertises with, or its link would go to nobody. Of a
// public and a random instrument on the same bits, the one in range is the
// one the radio hears; public first when both are (or neither is).
std::optional<air::Address> Resolve(const air::Address& bits) {
  std::shared_ptr<air::Instrument> chosen;
  for (std::uint8_t type : {std::uint8_t{0}, std::uint8_t{1}}) {
    air::Address address = bits;
    address.type = type;
    auto instrument = air::TheAir().Find(address);
    if (!instrument) continue;
    if (!chosen || (!chosen->InRange() && instrument->InRange())) chosen = std::move(instrument);
  }
  if (!chosen) return std::nullopt;
  return chosen->address();
}

class DeviceStatics final : public Object<bt::IBluetoothLEDeviceStatics> {
 public:
  DeviceStatics() : Object("BluetoothLEDeviceStatics") {}
  HRESULT FromBluetoothAddressAsync(UINT64 bluetoothAddress,
                                    foundation::IAsyncOperation<bt::IBluetoothLEDevice*>** operation) override {
    // There is no device yet whose scope could own the operation, so none is passed.
    return StartOperation<bt::IBluetoothLEDevice*>(
        "BluetoothLEDeviceStatics.FromBluetoothAddressAsync", nullptr, false, operation,
        [bluetoothAddress](const ComPtr<AsyncOp<bt::IBluetoothLEDevice*>>& op) {
          auto weak = op->Weak();
          ThePool().Post([weak, bluetoothAddress] {
            auto op = weak->Lock();
            if (!op) return;
            // Stays null when there is no radio or the address is unknown; the operation then
            // completes with a null device and not with an error. A radio that is merely switched
            // off does not prevent a device from being made, since only its existence is asked
            // for.
            ComPtr<bt::IBluetoothLEDevice> device;
            bool radio;
            {
              World& world = TheWorld();
              std::lock_guard<std::mutex> lock(world.mutex);
              radio = !world.radios.empty();
            }
            if (radio) {
              // The upper 16 bits of the number are not part of a Bluetooth address and are cut
              // off.
              const air::Address bits = FromU64(bluetoothAddress & 0xFFFFFFFFFFFFull);
              if (auto heard = Resolve(bits)) {
                device = Make<Device>(*heard, std::string());
              } else if (auto stored = FindPairing(bits)) {
                device = Make<Device>(stored->address, stored->name);
              }
            }
            op->Complete(std::move(device));
          });
        });
  }
};

class ServiceStatics final : public Object<gatt::IGattDeviceServiceStatics> {
 public:
  ServiceStatics() : Object("GattDeviceServiceStatics") {}
};

// Class names are plain ASCII, so each unit can be narrowed to one char for comparison. A null
// HSTRING is the empty string with length 0, which gives an empty name that matches no class.
std::string ClassOf(HSTRING name) {
  UINT32 length = 0;
  PCWSTR units = WindowsGetStringRawBuffer(name, &length);
  std::string text;
  for (UINT32 i = 0; i < length; ++i) text.push_back(static_cast<char>(units[i] & 0x7F));
  return text;
}

// QueryInterface gives the caller a reference of its own, and the local one goes when the function
// returns. If the interface is not supported, the error is returned and the new object is
// destroyed with that last reference.
template <typename T>
HRESULT Hand(REFIID iid, void** out) {
  auto object = Make<T>();
  return object->QueryInterface(iid, out);
}

}  // namespace

// ---------------------------------------------------------------- knobs and reset

void SetRadioOn(bool on) {
  std::vector<ComPtr<Watcher>> aborted;
  std::vector<std::shared_ptr<air::Link>> links;
  {
    World& world = TheWorld();
    std::lock_guard<std::mutex> lock(world.mutex);
    // Setting the state it already has does nothing, so watchers are not aborted twice. Switching
    // on does not bring back aborted watchers; they have to be started again.
    if (world.on == on) return;
    world.on = on;
    if (!on) {
      aborted = TakeStartedLocked(world);
      if (world.central) links = world.central->Links();
      // The attempt in progress is ended too, and its result arrives through the central's
      // `connected` listener, which fails the connection.
      if (Connects().current && world.central) world.central->CancelConnect();
    }
  }
  // Both loops run after the world's mutex is released, because aborting and disconnecting can
  // lead into listeners that lock it.
  for (auto& watcher : aborted) watcher->Abort(bt::BluetoothError::RadioNotAvailable);
  for (auto& link : links) link->Disconnect(air::hci::kRemoteUserTerminated);
}

void InjectAdvertisement(std::uint64_t address, std::vector<std::pair<std::uint8_t, air::Bytes>> sections) {
  std::vector<ComPtr<Watcher>> watchers;
  {
    World& world = TheWorld();
    std::lock_guard<std::mutex> lock(world.mutex);
    // Goes straight to the watchers without passing through the air or the parsing of raw data, so
    // the sections arrive exactly as given. Heard still drops them for a watcher that is not
    // started.
    watchers = StartedLocked();
  }
  for (auto& watcher : watchers) watcher->Heard(address, sections);
}

void AbortWatchers(bt::BluetoothError error) {
  std::vector<ComPtr<Watcher>> aborted;
  {
    World& world = TheWorld();
    std::lock_guard<std::mutex> lock(world.mutex);
    // The radio itself stays on, so the watchers can be started again right away.
    aborted = TakeStartedLocked(world);
  }
  for (auto& watcher : aborted) watcher->Abort(error);
}

void ResetRuntime() {
  std::vector<ComPtr<Watcher>> started;
  std::map<air::Address, std::shared_ptr<Connection>> connections;
  std::shared_ptr<air::Central> central;
  {
    World& world = TheWorld();
    std::lock_guard<std::mutex> lock(world.mutex);
    // All shared state is taken out under one lock, so other threads see the world either before
    // or after the reset. What was taken is then shut down without the lock, because that runs
    // callbacks which may need it.
    started.swap(StartedLocked());
    connections.swap(world.connections);
    central = std::move(world.central);
    Connects().waiting.clear();
    Connects().current.reset();
  }
  if (central) central->Close();
  // Fails the operations that were waiting for a link, after which closing the scopes cancels
  // whatever is still pending. A device that outlives the reset keeps its old connection, which is
  // no longer in the world's map; a device opened later gets a new one.
  for (auto& [address, connection] : connections) connection->Failed();
  CloseAllScopes();
  // Watchers that were started hear nothing more; they keep their status.
  started.clear();
}

}  // namespace sim::radio

using namespace sim::radio;

extern "C" {

HRESULT RoGetActivationFactory(HSTRING activatableClassId, REFIID iid, void** factory) {
  if (factory == nullptr) return E_POINTER;
  *factory = nullptr;
  // The output was cleared first, so it is null on each of the failures below.
  const std::string name = ClassOf(activatableClassId);
  const std::string key = "RoGetActivationFactory." + ShortName(name.c_str());
  // Two fault points: one for activation of any class, and one for a single class, such as
  // "RoGetActivationFactory.Buffer". The general one is asked first, and either can stop the call
  // before a factory is made.
  if (HRESULT hr = Enter("RoGetActivationFactory"); FAILED(hr)) return hr;
  if (HRESULT hr = Enter(key); FAILED(hr)) return hr;
  if (name == "Windows.Devices.Bluetooth.BluetoothLEDevice") return Hand<DeviceStatics>(iid, factory);
  if (name == "Windows.Devices.Bluetooth.GenericAttributeProfile.GattDeviceService") {
    return Hand<ServiceStatics>(iid, factory);
  }
  if (name == "Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisementWatcher") {
    return Hand<WatcherFactory>(iid, factory);
  }
  if (name == "Windows.Storage.Streams.Buffer") return Hand<BufferFactory>(iid, factory);
  // The platform's answer for a class that is not registered, which is how an unknown name, the
  // empty one included, is reported.
  return REGDB_E_CLASSNOTREG;
}

HRESULT RoActivateInstance(HSTRING activatableClassId, IInspectable** instance) {
  if (instance == nullptr) return E_POINTER;
  *instance = nullptr;
  const std::string name = ClassOf(activatableClassId);
  if (HRESULT hr = Enter("RoActivateInstance"); FAILED(hr)) return hr;
  if (HRESULT hr = Enter("RoActivateInstance." + ShortName(name.c_str())); FAILED(hr)) return hr;
  // The filter is the one class that can be created directly; the others above have to be asked
  // for through their factory.
  if (name == "Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisementFilter") {
    *instance = static_cast<IInspectable*>(static_cast<adv::IBluetoothLEAdvertisementFilter*>(Make<Filter>().Detach()));
    return S_OK;
  }
  return REGDB_E_CLASSNOTREG;
}

}  // extern "C"
