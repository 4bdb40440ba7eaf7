// The air's vocabulary: addresses, UUIDs, attribute tables, advertising data,
// and the attribute server that answers one ATT request as a response PDU at
// the default MTU would.
#include <algorithm>
#include <stdexcept>

#include "sim/air/internal.h"

namespace sim::air {

namespace {

// Returns the digit's value from 0 to 15 in either case, or -1 for any other character. ParseHex
// relies on the negative result to reject text.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly 2 * size hex digits into bytes, in text order.
bool ParseHex(std::string_view text, std::uint8_t* out, std::size_t size) {
  // The length is checked first, so the loop can index two characters per byte without running
  // past the text. Bad input found midway leaves out partly written, so callers use the bytes only
  // after a true result.
  if (text.size() != 2 * size) return false;
  for (std::size_t i = 0; i < size; ++i) {
    const int hi = HexDigit(text[2 * i]);
    const int lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

std::string Hex(const std::uint8_t* data, std::size_t size) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += digits[data[i] >> 4];
    text += digits[data[i] & 0x0F];
  }
  return text;
}

}  // namespace

// ---------------------------------------------------------------- addresses

std::optional<Address> Address::Parse(std::string_view text, std::uint8_t type) {
  Address address;
  address.type = type;
  if (!ParseHex(text, address.bytes.data(), address.bytes.size())) return std::nullopt;
  return address;
}

std::string Address::Text() const { return Hex(bytes.data(), bytes.size()); }

// Parsed bytes stay in text order, most significant first; this gives the reverse. "010203040506"
// comes back as 06 05 04 03 02 01.
std::array<std::uint8_t, 6> Address::Lsb() const {
  std::array<std::uint8_t, 6> lsb;
  std::reverse_copy(bytes.begin(), bytes.end(), lsb.begin());
  return lsb;
}

// ---------------------------------------------------------------- UUIDs

std::optional<Uuid> Uuid::Parse(std::string_view text) {
  // Four digits make a short UUID and 32 make a full one; any other length fails in ParseHex.
  // "2902" gives b = {0x29, 0x02} and so 0x2902.
  if (text.size() == 4) {
    std::uint8_t b[2];
    if (!ParseHex(text, b, 2)) return std::nullopt;
    return Uuid(static_cast<std::uint16_t>(b[0] << 8 | b[1]));
  }
  std::array<std::uint8_t, 16> bytes;
  if (!ParseHex(text, bytes.data(), bytes.size())) return std::nullopt;
  return Uuid(bytes);
}

// Wire order is least significant byte first, the opposite of the text, so 02 29 becomes 0x2902.
// The size alone picks the form, and anything but 2 or 16 bytes yields nullopt.
std::optional<Uuid> Uuid::FromWire(const std::uint8_t* data, std::size_t size) {
  if (size == 2) return Uuid(static_cast<std::uint16_t>(data[0] | data[1] << 8));
  if (size != 16) return std::nullopt;
  std::array<std::uint8_t, 16> bytes;
  std::reverse_copy(data, data + 16, bytes.begin());
  return Uuid(bytes);
}

// A short UUID keeps its 16 bits in bytes_[2] and bytes_[3], high byte first; Wire and Text read
// the same two. A full UUID gives 0 here.
std::uint16_t Uuid::Short() const {
  return short_ ? static_cast<std::uint16_t>(bytes_[2] << 8 | bytes_[3]) : 0;
}

Bytes Uuid::Wire() const {
  if (short_) return {bytes_[3], bytes_[2]};
  return Bytes(bytes_.rbegin(), bytes_.rend());
}

std::string Uuid::Text() const {
  return short_ ? Hex(bytes_.data() + 2, 2) : Hex(bytes_.data(), bytes_.size());
}

// ---------------------------------------------------------------- tables

namespace {

// Reports a builder mistake by exception. Since it never returns, the checks that call it can go
// straight on to use the pointers they have just tested.
[[noreturn]] void BadTable(const std::string& what) {
  throw std::invalid_argument("attribute table: " + what);
}

}  // namespace

// Opens a service that the following Characteristic and Descriptor calls fill. Handles must rise
// from call to call, because At searches by halving and ForRange stops at the first handle past
// its end.
GattTable& GattTable::Service(std::uint16_t start, std::uint16_t end, Uuid uuid, bool guarded) {
  if (start == 0 || end < start) BadTable("service range " + std::to_string(start) + "-" + std::to_string(end));
  if (!attributes_.empty() && start <= attributes_.back().handle) BadTable("service at " + std::to_string(start) + " out of order");
  // Comparing with the last handle isn't enough, as a service may reserve handles it doesn't use.
  // With service 1-7 whose last attribute is 3, a new start of 5 passes the check above but is
  // caught here because 7 >= 5.
  for (const Attribute& a : attributes_) {
    if (a.type == kPrimaryServiceUuid && a.groupEnd >= start) BadTable("services overlap at " + std::to_string(start));
  }
  Attribute service;
  service.handle = start;
  service.type = kPrimaryServiceUuid;
  service.value = uuid.Wire();
  service.groupEnd = end;
  service.guarded = guarded;  // handed on to its values and descriptors
  attributes_.push_back(std::move(service));
  return *this;
}

namespace {

// Finds the service still being filled, searching from the back. The pointer leads into the
// vector, so it is good only until the next push_back.
const Attribute* LastService(const std::vector<Attribute>& attributes) {
  for (auto it = attributes.rbegin(); it != attributes.rend(); ++it) {
    if (it->type == kPrimaryServiceUuid) return &*it;
  }
  return nullptr;
}

}  // namespace

// Adds two attributes, the declaration at valueHandle - 1 and the value at valueHandle, so both
// handles must be free and inside the current service. ValueHandle depends on the two being
// neighbours.
GattTable& GattTable::Characteristic(std::uint16_t valueHandle, Uuid uuid, std::uint8_t properties,
                                     Bytes value) {
  const Attribute* service = LastService(attributes_);
  if (service == nullptr) BadTable("characteristic before any service");
  const std::uint16_t declaration = static_cast<std::uint16_t>(valueHandle - 1);
  // A value handle of 1 would put the declaration at 0, which is no valid handle, and 0 would wrap
  // it to 65535; the first test stops both.
  if (valueHandle < 2 || declaration <= attributes_.back().handle || valueHandle > service->groupEnd) {
    BadTable("characteristic at " + std::to_string(valueHandle) + " out of order or outside its service");
  }
  // Copied now because the push_back of the declaration may move the vector's storage and leave
  // service dangling.
  const bool guarded = service->guarded;
  Attribute decl;
  decl.handle = declaration;
  decl.type = kCharacteristicUuid;
  // The declaration's value is the properties, the value handle low byte first, then the UUID in
  // wire order. For value handle 11 the handle bytes are 0B 00.
  decl.value = {properties, static_cast<std::uint8_t>(valueHandle), static_cast<std::uint8_t>(valueHandle >> 8)};
  const Bytes wire = uuid.Wire();
  decl.value.insert(decl.value.end(), wire.begin(), wire.end());
  attributes_.push_back(std::move(decl));
  Attribute v;
  v.handle = valueHandle;
  v.type = uuid;
  v.value = std::move(value);
  v.properties = properties;
  v.guarded = guarded;
  attributes_.push_back(std::move(v));
  return *this;
}

GattTable& GattTable::Descriptor(std::uint16_t handle, Uuid uuid, Bytes value) {
  const Attribute* service = LastService(attributes_);
  // If the last attribute is the service itself, no characteristic has been added to it yet, so
  // the descriptor would have no owner.
  if (service == nullptr || attributes_.back().type == kPrimaryServiceUuid) {
    BadTable("descriptor before any characteristic");
  }
  if (handle <= attributes_.back().handle || handle > service->groupEnd) {
    BadTable("descriptor at " + std::to_string(handle) + " out of order or outside its service");
  }
  Attribute d;
  d.handle = handle;
  d.type = uuid;
  // A CCCD given no value starts as two zero bytes, meaning neither notifications nor indications
  // are on. Other descriptors keep what they are given, even if empty.
  d.value = uuid == kCccdUuid && value.empty() ? Bytes{0, 0} : std::move(value);
  d.guarded = service->guarded;
  attributes_.push_back(std::move(d));
  return *this;
}

// lower_bound finds the first handle not below the one asked for, which may be a later one, hence
// the equality test. In the default table, asking for 9 lands on 10 and gives null.
const Attribute* GattTable::At(std::uint16_t handle) const {
  auto it = std::lower_bound(attributes_.begin(), attributes_.end(), handle,
                             [](const Attribute& a, std::uint16_t h) { return a.handle < h; });
  return it != attributes_.end() && it->handle == handle ? &*it : nullptr;
}

std::uint16_t GattTable::ValueHandle(const Uuid& uuid) const {
  for (std::size_t i = 1; i < attributes_.size(); ++i) {
    // Requiring a declaration just before keeps a descriptor or service with the same type from
    // matching. The first match wins if a UUID occurs twice; 0 means none.
    if (attributes_[i - 1].type == kCharacteristicUuid && attributes_[i].type == uuid) {
      return attributes_[i].handle;
    }
  }
  return 0;
}

// In the default table, 11 gives 12, while 14 gives 0 because the declaration at 15 comes before
// any CCCD. An unknown handle also gives 0.
std::uint16_t GattTable::CccdOf(std::uint16_t valueHandle) const {
  bool inside = false;
  for (const Attribute& a : attributes_) {
    if (a.handle == valueHandle) {
      inside = true;
      continue;
    }
    if (!inside) continue;
    // The characteristic's descriptors run to the next declaration.
    if (a.type == kCharacteristicUuid || a.type == kPrimaryServiceUuid) return 0;
    if (a.type == kCccdUuid) return a.handle;
  }
  return 0;
}

// Each call acts on the service opened last, so the order of the chain matters. The guarded flag
// on the second service reaches its values and descriptors. Handles such as 4-7 and 18-20 lie in
// the service ranges without an attribute.
GattTable DefaultTable() {
  GattTable table;
  table.Service(1, 7, kGenericAccessUuid)
      .Characteristic(3, kDeviceNameUuid, prop::kRead | prop::kWrite)
      .Service(8, 20, kDataServiceUuid, true)
      .Characteristic(11, kIndicateCharUuid, prop::kIndicate)
      .Descriptor(12, kCccdUuid)
      .Characteristic(14, kCommandCharUuid, prop::kWriteNoResponse)
      .Characteristic(16, kNotifyCharUuid, prop::kNotify)
      .Descriptor(17, kCccdUuid);
  return table;
}

// ---------------------------------------------------------------- the server

namespace {

bool IsDeclaration(const Attribute& a) {
  return a.type == kPrimaryServiceUuid || a.type == kCharacteristicUuid;
}

// Only value attributes are given properties by the table builder, so nonzero properties tell a
// value from a descriptor.
bool IsValue(const Attribute& a) { return !IsDeclaration(a) && a.properties != 0; }

AttAnswer Error(std::uint8_t error, std::uint16_t handle) {
  AttAnswer answer;
  answer.error = error;
  answer.errorHandle = handle;
  return answer;
}

// The attributes whose handles lie in start..end.
template <typename Fn>
void ForRange(const GattTable& table, std::uint16_t start, std::uint16_t end, Fn&& fn) {
  for (const Attribute& a : table.Attributes()) {
    if (a.handle < start) continue;
    if (a.handle > end) break;
    if (!fn(a)) break;
  }
}

// Whether an attribute may be read or written at all, security aside.
bool Readable(const Attribute& a) { return !IsValue(a) || (a.properties & prop::kRead) != 0; }

// Values follow their properties, with either kind of write enough. Among the rest only a CCCD
// accepts writes; declarations and other descriptors refuse them.
bool Writable(const Attribute& a) {
  if (IsValue(a)) return (a.properties & (prop::kWrite | prop::kWriteNoResponse)) != 0;
  return a.type == kCccdUuid;
}

}  // namespace

AttAnswer ReadByGroupTypeRequest(const AttServer& server, std::uint16_t start, std::uint16_t end,
                                 const Uuid& type) {
  if (start == 0 || start > end) return Error(att::kInvalidHandle, start);
  if (type != kPrimaryServiceUuid) return Error(att::kUnsupportedGroupType, start);
  AttAnswer answer;
  std::size_t room = att::kMtu - 2;  // after the opcode and the length byte
  std::size_t entry = 0;
  ForRange(server.table, start, end, [&](const Attribute& a) {
    if (a.type != kPrimaryServiceUuid) return true;
    // An entry is two handles and the UUID. At MTU 23 there are 21 bytes of room, so three
    // services with short UUIDs fit (3 * 6 = 18), but only one with a full UUID (20).
    const std::size_t size = 4 + a.value.size();
    if (entry != 0 && size != entry) return false;  // one length per response
    if (size > room) return false;
    entry = size;
    room -= size;
    auto uuid = Uuid::FromWire(a.value.data(), a.value.size());
    answer.groups.push_back(Group{a.handle, a.groupEnd, uuid.value_or(Uuid())});
    return true;
  });
  if (answer.groups.empty()) return Error(att::kAttributeNotFound, start);
  return answer;
}

AttAnswer FindInformationRequest(const AttServer& server, std::uint16_t start, std::uint16_t end) {
  if (start == 0 || start > end) return Error(att::kInvalidHandle, start);
  AttAnswer answer;
  std::size_t room = att::kMtu - 2;  // after the opcode and the format byte
  bool shortFormat = true;
  ForRange(server.table, start, end, [&](const Attribute& a) {
    const bool isShort = a.type.IsShort();
    // The first attribute in range sets the format. With 21 bytes of room, five short entries of 4
    // bytes fit, or one full entry of 18.
    if (answer.infos.empty()) shortFormat = isShort;
    if (isShort != shortFormat) return false;  // one format per response
    const std::size_t size = isShort ? 4 : 18;
    if (size > room) return false;
    room -= size;
    answer.infos.push_back(Info{a.handle, a.type});
    return true;
  });
  if (answer.infos.empty()) return Error(att::kAttributeNotFound, start);
  return answer;
}

AttAnswer ReadByTypeRequest(const AttServer& server, std::uint16_t start, std::uint16_t end,
                            const Uuid& type) {
  if (start == 0 || start > end) return Error(att::kInvalidHandle, start);
  AttAnswer answer;
  std::size_t room = att::kMtu - 2;  // after the opcode and the length byte
  std::size_t entry = 0;
  std::uint8_t refused = 0;
  std::uint16_t refusedAt = 0;
  ForRange(server.table, start, end, [&](const Attribute& a) {
    if (a.type != type) return true;
    // The properties are checked before access is asked, so an unreadable value reports that error
    // whatever the link's state.
    const std::uint8_t denied = !Readable(a) ? att::kReadNotPermitted : server.access(a, false);
    if (denied != 0) {
      // Only the first attribute found answers with its error; a later one
      // ends the response before it.
      if (answer.values.empty()) {
        refused = denied;
        refusedAt = a.handle;
      }
      return false;
    }
    Bytes value = server.valueOf(a);
    // Cut so that the value and its 2-byte handle always fit in an empty response: 19 + 2 = 21 at
    // MTU 23. The first match is therefore never dropped for size.
    if (value.size() > att::kMtu - 4) value.resize(att::kMtu - 4);
    const std::size_t size = 2 + value.size();
    if (entry != 0 && size != entry) return false;
    if (size > room) return false;
    entry = size;
    room -= size;
    answer.values.push_back(HandleValue{a.handle, std::move(value)});
    return true;
  });
  if (refused != 0) return Error(refused, refusedAt);
  if (answer.values.empty()) return Error(att::kAttributeNotFound, start);
  return answer;
}

AttAnswer ReadRequest(const AttServer& server, std::uint16_t handle, std::size_t offset) {
  const Attribute* a = server.table.At(handle);
  if (handle == 0 || a == nullptr) return Error(att::kInvalidHandle, handle);
  if (!Readable(*a)) return Error(att::kReadNotPermitted, handle);
  if (const std::uint8_t denied = server.access(*a, false)) return Error(denied, handle);
  const Bytes value = server.valueOf(*a);
  // An offset equal to the size is allowed and gives an empty value, which is how a read in parts
  // can find the end. It also keeps the subtraction below from wrapping.
  if (offset > value.size()) return Error(att::kInvalidOffset, handle);
  AttAnswer answer;
  const std::size_t size = std::min(att::kMaxRead, value.size() - offset);
  answer.value.assign(value.begin() + static_cast<std::ptrdiff_t>(offset),
                      value.begin() + static_cast<std::ptrdiff_t>(offset + size));
  return answer;
}

AttAnswer WriteRequest(const AttServer& server, std::uint16_t handle, const Bytes& value) {
  const Attribute* a = server.table.At(handle);
  if (handle == 0 || a == nullptr) return Error(att::kInvalidHandle, handle);
  if (!Writable(*a)) return Error(att::kWriteNotPermitted, handle);
  if (const std::uint8_t denied = server.access(*a, true)) return Error(denied, handle);
  // Checked after access, so a link that may not write gets the access error even when the length
  // is wrong too.
  if (a->type == kCccdUuid && value.size() != 2) return Error(att::kInvalidAttributeValueLength, handle);
  // Error 0 means accepted. Nothing has been stored; the caller applies the write.
  return AttAnswer{};
}

// ---------------------------------------------------------------- advertising data

namespace {

constexpr std::size_t kAdvMax = 31;

void AppendStructure(Bytes& out, std::uint8_t type, const Bytes& data) {
  // The length byte counts the type byte but not itself, so one byte of data gives a length of 2.
  out.push_back(static_cast<std::uint8_t>(data.size() + 1));
  out.push_back(type);
  out.insert(out.end(), data.begin(), data.end());
}

}  // namespace

Bytes BuildAdvData(std::uint8_t flags, const std::string& name,
                   std::optional<std::uint32_t> serviceValue) {
  Bytes serviceData;
  if (serviceValue) {
    const std::uint32_t v = *serviceValue;
    // The 16-bit UUID and the value both go low byte first: 0x01020304 becomes 00 50 04 03 02 01.
    serviceData = {0x00, 0x50, static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                   static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
  }
  Bytes out;
  AppendStructure(out, 0x01, {flags});
  const std::size_t tail = serviceData.empty() ? 0 : serviceData.size() + 2;
  // The service data's space is set aside before the name is placed, so a long name gives way to
  // it. Flags take 3 bytes, service data 8 and the name's own header 2, leaving 31 - 3 - 8 - 2 =
  // 18 for the name, or 26 without service data.
  const std::size_t room = kAdvMax - out.size() - tail - 2;
  Bytes nameBytes(name.begin(), name.end());
  std::uint8_t nameType = 0x09;  // complete local name
  if (nameBytes.size() > room) {
    nameBytes.resize(room);
    nameType = 0x08;  // shortened
  }
  AppendStructure(out, nameType, nameBytes);
  if (!serviceData.empty()) AppendStructure(out, 0x16, serviceData);
  return out;
}

Bytes BuildScanResponse() {
  Bytes out;
  // A service data structure holding only the UUID's two bytes, low byte first, with no data after
  // them.
  AppendStructure(out, 0x16, {0x0A, 0x18});
  return out;
}

}  // namespace sim::air
