// The bench's device tree behind the SetupAPI calls: sets as snapshots,
// classes and enumerators, instance ids and text properties with their
// sizes, faults, arrivals and removals told to observers in order with the
// node's port, reset; and the system's message texts and ANSI code page.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel.h"
#include "platform/setupapi.h"
#include "sim/bench.h"
#include "sim/com/com_bench.h"
#include "sim/kernel_objects.h"
#include "sim/pnp/pnp_bench.h"
#include "support/fixtures.h"

namespace pnp = sim::pnp;
namespace com = sim::com;

namespace {

constexpr DWORD kPresentUsb = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;
constexpr DWORD kInjected = ERROR_NOT_SUPPORTED;  // no call fails with it on its own

// This id is the one of the three written with lower-case letters, while the bench reports
// instance ids in upper case, so expected lists go through Ids() before they are compared.
const char* const kDongleId = "USB\\VID_2458&PID_0001\\5&1a2b&0&2";
const char* const kRotaryId = "USB\\VID_0483&PID_5740\\3&C0FFEE&0&1";
const char* const kFtdiId = "USB\\VID_0403&PID_6001\\A1B2C3";

// What a call returned and the error it left when it failed.
struct Result {
  BOOL ok;
  DWORD error;
};

// BOOL counts as true for any non-zero value, so the two flags are compared as truth values: {7,
// 0} equals kDone. The error matters only between two failures; a success with a stray error still
// equals kDone.
bool operator==(const Result& a, const Result& b) {
  return (a.ok != FALSE) == (b.ok != FALSE) && (a.ok || a.error == b.error);
}

// GoogleTest finds this by argument-dependent lookup and prints it when a comparison fails, so it
// has to stay in the namespace of Result.
void PrintTo(const Result& r, std::ostream* os) { *os << (r.ok ? "TRUE" : "FALSE") << " error " << r.error; }

const Result kDone{TRUE, ERROR_SUCCESS};
Result Failed(DWORD error) { return {FALSE, error}; }

// The last error is cleared first, so a call that fails without setting one shows up as error 0
// and not as a leftover of an earlier call. It is read straight after the call, before anything
// else can change it, and a success is always recorded with ERROR_SUCCESS.
Result Try(const std::function<BOOL()>& call) {
  SetLastError(ERROR_SUCCESS);
  const BOOL ok = call();
  return {ok, ok ? ERROR_SUCCESS : GetLastError()};
}

// Each unit is cut down to one char, which is right only for ASCII. The instance ids used here are
// ASCII; a unit above 0xFF would lose its high byte without a word.
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// The caller owns the set and has to destroy it, because TearDown counts the sets still open. A
// refusal comes back as INVALID_HANDLE_VALUE and not as null, and that is what the tests compare
// with.
HDEVINFO MakeSet(DWORD flags = kPresentUsb, const GUID* guid = &GUID_DEVINTERFACE_USB_DEVICE,
                 LPCWSTR enumerator = nullptr) {
  return SetupDiGetClassDevsW(guid, enumerator, nullptr, flags);
}

// The check is an EXPECT because GoogleTest's ASSERT macros return void and cannot stand in a
// function that returns a value. After a failure the caller therefore still gets a structure, with
// no more than cbSize filled in by this helper.
SP_DEVINFO_DATA Element(HDEVINFO set, DWORD index) {
  SP_DEVINFO_DATA data{};
  data.cbSize = sizeof data;
  EXPECT_TRUE(SetupDiEnumDeviceInfo(set, index, &data)) << "index " << index << " error " << GetLastError();
  return data;
}

std::string InstanceIdOf(HDEVINFO set, SP_DEVINFO_DATA& data) {
  WCHAR buffer[520];
  // An error is turned into text instead of being raised, so the comparison in the caller fails
  // and its message shows the error number where the id should be.
  if (!SetupDiGetDeviceInstanceIdW(set, &data, buffer, 520, nullptr))
    return "<error " + std::to_string(GetLastError()) + ">";
  return Narrow(buffer);
}

// The instance ids of a set, walked as the library walks it: from index 0
// until the enumeration fails, which must be with ERROR_NO_MORE_ITEMS.
std::vector<std::string> IdsOf(HDEVINFO set) {
  std::vector<std::string> ids;
  for (DWORD index = 0;; ++index) {
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    // The size has to be set anew for each element, as the structure is made inside the loop. A
    // failure with another error is reported but still ends the walk, and the ids collected up to
    // then are returned.
    if (!SetupDiEnumDeviceInfo(set, index, &data)) {
      EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS) << "at index " << index;
      return ids;
    }
    ids.push_back(InstanceIdOf(set, data));
  }
}

// Gives ids in the form the bench reports them: "5&1a2b&0&2" becomes "5&1A2B&0&2". Only a to z are
// changed, by arithmetic, so the result does not depend on the locale.
std::vector<std::string> Ids(std::initializer_list<const char*> ids) {
  std::vector<std::string> upper;
  for (const char* id : ids) {
    std::string text(id);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    upper.push_back(text);
  }
  return upper;
}

// One property read: what it returned, the error, the sizes it reported and
// the bytes written (as far as the buffer and the reported size go).
struct PropertyRead {
  Result result;
  // The starting value marks a size that was never written, which a zero could not do.
  // PropertiesAsUtf16BytesWithTheirSize relies on it to show that a missing property leaves the
  // size alone.
  DWORD required = 0xFFFFu;
  DWORD type = 0xFFFFu;
  std::string bytes;
};

// The buffer is 8 bytes longer than the size passed on, and filled with 0xAB, so a write past the
// end is seen. With nullBuffer the size is still passed: (0, true) is a size query, while (520,
// true) is a size without a buffer to go with it.
PropertyRead ReadProperty(HDEVINFO set, SP_DEVINFO_DATA& data, DWORD property, DWORD bufferBytes,
                          bool nullBuffer = false) {
  std::vector<BYTE> buffer(bufferBytes + 8, 0xAB);
  PropertyRead read;
  read.result = Try([&] {
    return SetupDiGetDeviceRegistryPropertyW(
        set, &data, property, &read.type, nullBuffer ? nullptr : buffer.data(), bufferBytes, &read.required);
  });
  if (read.result.ok) {
    // The reported size can be larger than the buffer: with 4096 reported for 520 bytes, 520 are
    // taken. The copy then also holds the 0xAB filler behind the real text, so an overstated size
    // cannot be checked through `bytes` alone.
    const DWORD shown = std::min(read.required, bufferBytes);
    read.bytes.assign(reinterpret_cast<const char*>(buffer.data()), shown);
  }
  // Nothing is written past the caller's size, nor anything on a failure.
  for (std::size_t i = read.result.ok ? bufferBytes : 0; i < buffer.size(); ++i) {
    // After a success the loop starts at bufferBytes and looks at the 8 spare bytes only; after a
    // failure it starts at 0, so even a partial write is reported.
    EXPECT_EQ(buffer[i], 0xAB) << "byte " << i << " of a " << bufferBytes << "-byte buffer";
  }
  return read;
}

// UTF-16 with its zero unit, least significant byte first.
std::string Utf16Bytes(const std::u16string& text) {
  // U+2126 becomes the bytes 26 21, and "COM5" becomes 4 * 2 + 2 = 10 bytes. The two closing zeros
  // are built by count, because a literal of zeros would be taken as an empty string.
  std::string bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes + std::string(2, '\0');
}

// A nullopt means the node lacks that property, which is not the same as an empty text. An empty
// port leaves the node without a COM port, whatever its friendly name says.
pnp::NodeConfig Config(const char* id, std::optional<std::u16string> friendly = std::nullopt,
                       std::optional<std::u16string> desc = std::nullopt, std::string port = "") {
  return pnp::NodeConfig{id, std::move(friendly), std::move(desc), std::move(port)};
}

class SetupApiBench : public ::testing::Test {
 protected:
  // The bench is shared by the whole process, so it is emptied before the test as well as after
  // it; state left by another fixture would change the sets and the counts.
  void SetUp() override { sim::bench().Reset(); }
  void TearDown() override {
    // The count has to be taken before the reset, since a reset drops the open sets and would hide
    // one that a test forgot to destroy.
    EXPECT_EQ(pnp::OpenSetCount(), 0u) << "a set outlived its test";
    sim::bench().Reset();
  }
};

// ---------------------------------------------------------------- sets

TEST_F(SetupApiBench, SetsAreSnapshotsOfTheNodesPresent) {
  // The plug order fixes the indices used below: the dongle is element 0 and the FTDI node element
  // 1. The pointer of the second node is not kept, as the bench itself holds on to plugged nodes.
  auto dongle = pnp::Plug(Config(kDongleId, u"Bluegiga Bluetooth Low Energy (COM5)", std::nullopt, "COM5"));
  pnp::Plug(Config(kFtdiId, u"USB Serial Port (COM3)"));
  const HDEVINFO before = MakeSet();
  ASSERT_NE(before, INVALID_HANDLE_VALUE);
  EXPECT_EQ(pnp::OpenSetCount(), 1u);

  // One node comes and one goes after the set was made, so the check that follows covers both
  // directions: the newcomer must not appear and the removed one must not vanish.
  pnp::Plug(Config(kRotaryId, u"STMicroelectronics Virtual COM Port (COM12)", std::nullopt, "COM12"));
  dongle->Unplug();
  EXPECT_EQ(IdsOf(before), Ids({kDongleId, kFtdiId}));
  // The unplugged node is still readable through the set that holds it.
  SP_DEVINFO_DATA gone = Element(before, 0);
  EXPECT_EQ(ReadProperty(before, gone, SPDRP_FRIENDLYNAME, 520).bytes,
            Utf16Bytes(u"Bluegiga Bluetooth Low Energy (COM5)"));
  // The set has two elements, so 2 is the first index past the end. The largest DWORD is there to
  // show that a huge index is refused and does not wrap round to a real element.
  for (DWORD past : {2u, 3u, 100u, 0xFFFFFFFFu}) {
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    EXPECT_EQ(Try([&] { return SetupDiEnumDeviceInfo(before, past, &data); }), Failed(ERROR_NO_MORE_ITEMS))
        << past;
  }

  const HDEVINFO after = MakeSet();
  EXPECT_EQ(IdsOf(after), Ids({kFtdiId, kRotaryId}));
  // Without DIGCF_PRESENT the set lists the node that went, too.
  const HDEVINFO all = MakeSet(DIGCF_DEVICEINTERFACE);
  EXPECT_EQ(IdsOf(all), Ids({kDongleId, kFtdiId, kRotaryId}));
  // Back again, it is one node, not two.
  dongle->Replug();
  // The replugged dongle keeps its first place in the list. The order of UnplugAll is another
  // matter: there a replugged node counts as the last one plugged, as the observer test below
  // expects.
  const HDEVINFO again = MakeSet(DIGCF_DEVICEINTERFACE);
  EXPECT_EQ(IdsOf(again), Ids({kDongleId, kFtdiId, kRotaryId}));
  EXPECT_EQ(pnp::OpenSetCount(), 4u);

  for (HDEVINFO set : {before, after, all, again}) EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  EXPECT_EQ(pnp::OpenSetCount(), 0u);
  // A destroyed handle has to be refused both by a second destroy and by an enumeration, which
  // shows that the value is not simply accepted because it once named a set.
  EXPECT_EQ(Try([&] { return SetupDiDestroyDeviceInfoList(before); }), Failed(ERROR_INVALID_HANDLE));
  SP_DEVINFO_DATA data{};
  data.cbSize = sizeof data;
  EXPECT_EQ(Try([&] { return SetupDiEnumDeviceInfo(before, 0, &data); }), Failed(ERROR_INVALID_HANDLE));

  // A set is not a kernel handle: one closed with CloseHandle stays counted.
  const HDEVINFO closed = MakeSet();
  CloseHandle(closed);
  EXPECT_EQ(pnp::OpenSetCount(), 1u);
  // The set can no longer be ended by its handle after CloseHandle, so the bench is reset here;
  // otherwise the count of 1 would fail the check in TearDown.
  sim::bench().Reset();
}

TEST_F(SetupApiBench, ClassesFlagsAndEnumeratorsChooseTheNodes) {
  // Only the dongle is given a port. The two other nodes carry "(COM3)" in their friendly names
  // but have no port, and so they do not belong to the Ports setup class.
  pnp::Plug(Config(kDongleId, u"Bluegiga Bluetooth Low Energy (COM5)", std::nullopt, "COM5"));
  pnp::Plug(Config(kFtdiId, u"USB Serial Port (COM3)"));
  pnp::Plug(Config("FTDIBUS\\VID_0403+PID_6001+A1B2C3A\\0000", u"USB Serial Port (COM3)"));
  const GUID other = {0x12345678u, 0x1234u, 0x5678u, {1, 2, 3, 4, 5, 6, 7, 8}};

  struct Case {
    const char* name;
    const GUID* guid;
    DWORD flags;
    std::u16string enumerator;  // empty: none
    std::vector<std::string> ids;
  };
  // DIGCF_DEVICEINTERFACE decides how the GUID is read: as an interface class with it, as a setup
  // class without it. The same GUID in the wrong role matches nothing. An enumerator has to match
  // the whole part before the first backslash, or the whole id, in any letter case: "usb" finds
  // two nodes, "US" none.
  const std::vector<Case> cases = {
      {"USB interfaces present", &GUID_DEVINTERFACE_USB_DEVICE, kPresentUsb, u"",
       Ids({kDongleId, kFtdiId, "FTDIBUS\\VID_0403+PID_6001+A1B2C3A\\0000"})},
      {"the Ports setup class", &GUID_DEVCLASS_PORTS, DIGCF_PRESENT, u"", Ids({kDongleId})},
      {"Ports as an interface class", &GUID_DEVCLASS_PORTS, kPresentUsb, u"", {}},
      {"the USB interface GUID as a setup class", &GUID_DEVINTERFACE_USB_DEVICE, DIGCF_PRESENT, u"", {}},
      {"another interface class", &other, kPresentUsb, u"", {}},
      {"enumerator USB", &GUID_DEVINTERFACE_USB_DEVICE, kPresentUsb, u"usb", Ids({kDongleId, kFtdiId})},
      {"enumerator FTDIBUS", &GUID_DEVINTERFACE_USB_DEVICE, kPresentUsb, u"FTDIBUS",
       Ids({"FTDIBUS\\VID_0403+PID_6001+A1B2C3A\\0000"})},
      {"an instance id as enumerator", &GUID_DEVINTERFACE_USB_DEVICE, kPresentUsb,
       u"usb\\vid_0403&pid_6001\\a1b2c3", Ids({kFtdiId})},
      {"a part of an enumerator", &GUID_DEVINTERFACE_USB_DEVICE, kPresentUsb, u"US", {}},
      {"part of an id", &GUID_DEVINTERFACE_USB_DEVICE, kPresentUsb, u"USB\\VID_0403&PID_6001\\A1B2", {}},
      {"an enumerator beyond ASCII", &GUID_DEVINTERFACE_USB_DEVICE, kPresentUsb, u"US\u00C9", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No enumerator is passed as a null pointer, not as an empty text, which would be a filter of
    // its own.
    const HDEVINFO set = MakeSet(c.flags, c.guid, c.enumerator.empty() ? nullptr : c.enumerator.c_str());
    // A filter that matches nothing is no failure: the call still gives a valid, empty set that
    // has to be destroyed like any other.
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    EXPECT_EQ(IdsOf(set), c.ids);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  }

  struct Refused {
    const char* name;
    const GUID* guid;
    DWORD flags;
    DWORD error;
  };
  // These requests are refused outright, unlike the cases above that give an empty set. An
  // unsupported flag is an error even when the rest of the request is good.
  for (const auto& r : std::vector<Refused>{
           {"no class", nullptr, kPresentUsb, ERROR_INVALID_PARAMETER},
           {"all classes", &GUID_DEVINTERFACE_USB_DEVICE, kPresentUsb | 0x4u, ERROR_INVALID_FLAGS},
           {"an unknown flag", &GUID_DEVINTERFACE_USB_DEVICE, kPresentUsb | 0x100u, ERROR_INVALID_FLAGS},
       }) {
    SCOPED_TRACE(r.name);
    // MakeSet returns a handle and not a BOOL, so Try cannot be used and the last error is cleared
    // by hand.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(MakeSet(r.flags, r.guid), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), r.error);
  }
  // Every set of the first loop was destroyed and the refused calls opened none.
  EXPECT_EQ(pnp::OpenSetCount(), 0u);
}

TEST_F(SetupApiBench, ElementsNameTheirNodeInTheirSetOnly) {
  pnp::Plug(Config(kDongleId, u"Bluegiga Bluetooth Low Energy (COM5)", std::nullopt, "COM5"));
  pnp::Plug(Config(kFtdiId, u"USB Serial Port (COM3)"));
  const HDEVINFO set = MakeSet();
  SP_DEVINFO_DATA dongle = Element(set, 0);
  SP_DEVINFO_DATA ftdi = Element(set, 1);
  EXPECT_EQ(dongle.cbSize, sizeof(SP_DEVINFO_DATA));
  EXPECT_EQ(dongle.ClassGuid, GUID_DEVCLASS_PORTS);
  // The class follows from the port: the dongle has COM5 and reports the Ports class, while the
  // FTDI node has no port and reports an all-zero GUID.
  EXPECT_EQ(ftdi.ClassGuid, GUID{});
  EXPECT_NE(dongle.DevInst, 0u);
  EXPECT_NE(dongle.DevInst, ftdi.DevInst);

  // The structure's size is checked before anything is written.
  for (DWORD size : {0u, 28u, 36u}) {
    // With an 8-byte Reserved the structure takes 4 + 16 + 4 + 8 = 32 bytes, so 28 and 36 miss it
    // by 4 on either side, and 0 stands for a caller that forgot to fill in the size.
    SP_DEVINFO_DATA data{};
    data.cbSize = size;
    EXPECT_EQ(Try([&] { return SetupDiEnumDeviceInfo(set, 0, &data); }), Failed(ERROR_INVALID_USER_BUFFER))
        << size;
    EXPECT_EQ(data.DevInst, 0u);
    // The same wrong sizes are tried on an element that is otherwise valid, so the size alone is
    // the reason for the refusals in the two calls that read a node.
    SP_DEVINFO_DATA sized = dongle;
    sized.cbSize = size;
    WCHAR id[520];
    EXPECT_EQ(Try([&] { return SetupDiGetDeviceInstanceIdW(set, &sized, id, 520, nullptr); }),
              Failed(ERROR_INVALID_USER_BUFFER));
    EXPECT_EQ(ReadProperty(set, sized, SPDRP_FRIENDLYNAME, 520).result, Failed(ERROR_INVALID_USER_BUFFER));
  }
  EXPECT_EQ(Try([&] { return SetupDiEnumDeviceInfo(set, 0, nullptr); }), Failed(ERROR_INVALID_PARAMETER));

  // An element of another set, or one made up, names nothing here.
  pnp::Plug(Config(kRotaryId, u"STMicroelectronics Virtual COM Port (COM12)"));
  // A full instance id as enumerator makes a set of one element, so index 0 is the rotary node.
  // The first set was made before this node was plugged and does not contain it.
  const HDEVINFO rotaryOnly =
      MakeSet(kPresentUsb, &GUID_DEVINTERFACE_USB_DEVICE, u"USB\\VID_0483&PID_5740\\3&C0FFEE&0&1");
  SP_DEVINFO_DATA rotary = Element(rotaryOnly, 0);
  EXPECT_EQ(InstanceIdOf(rotaryOnly, rotary), Ids({kRotaryId})[0]);
  // The forged element joins the dongle's other fields with the DevInst of another node, and the
  // next one keeps the right DevInst with a Reserved that fits no element. Both are refused, so
  // neither field is enough by itself to name a node.
  SP_DEVINFO_DATA forged = dongle;
  forged.DevInst = rotary.DevInst;
  SP_DEVINFO_DATA beyond = dongle;
  beyond.Reserved = 7;
  for (SP_DEVINFO_DATA* foreign : {&rotary, &forged, &beyond}) {
    WCHAR id[520];
    EXPECT_EQ(Try([&] { return SetupDiGetDeviceInstanceIdW(set, foreign, id, 520, nullptr); }),
              Failed(ERROR_INVALID_PARAMETER));
  }
  // The refusals left the set usable: its own element still reads correctly.
  EXPECT_EQ(InstanceIdOf(set, ftdi), Ids({kFtdiId})[0]);

  // Handles that are no sets.
  const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The event is a real, open kernel handle of another type, so the calls have to check what a
  // handle refers to and not just whether it is open.
  for (HDEVINFO bad : {static_cast<HDEVINFO>(nullptr), static_cast<HDEVINFO>(INVALID_HANDLE_VALUE), event}) {
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    EXPECT_EQ(Try([&] { return SetupDiEnumDeviceInfo(bad, 0, &data); }), Failed(ERROR_INVALID_HANDLE));
    WCHAR id[520];
    EXPECT_EQ(Try([&] { return SetupDiGetDeviceInstanceIdW(bad, &dongle, id, 520, nullptr); }),
              Failed(ERROR_INVALID_HANDLE));
    EXPECT_EQ(ReadProperty(bad, dongle, SPDRP_FRIENDLYNAME, 520).result, Failed(ERROR_INVALID_HANDLE));
    EXPECT_EQ(Try([&] { return SetupDiDestroyDeviceInfoList(bad); }), Failed(ERROR_INVALID_HANDLE));
  }
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);  // the event survived its destroy
  CloseHandle(event);
  SetupDiDestroyDeviceInfoList(rotaryOnly);
  SetupDiDestroyDeviceInfoList(set);
}

// ---------------------------------------------------------------- ids and properties

TEST_F(SetupApiBench, InstanceIdsInUpperCaseWithTheirSize) {
  auto node = pnp::Plug(Config(kDongleId));
  EXPECT_EQ(node->InstanceId(), "USB\\VID_2458&PID_0001\\5&1A2B&0&2");
  const std::u16string expected = u"USB\\VID_2458&PID_0001\\5&1A2B&0&2";
  // The size counts UTF-16 units with the closing zero, not bytes: the id has 32 characters, so 33
  // units are needed and a buffer of 32 is refused.
  const DWORD needed = static_cast<DWORD>(expected.size() + 1);
  const HDEVINFO set = MakeSet();
  SP_DEVINFO_DATA data = Element(set, 0);

  struct Case {
    const char* name;
    DWORD units;
    bool nullBuffer;
    Result result;
  };
  const std::vector<Case> cases = {
      {"the library's 520 units", 520, false, kDone},
      {"exactly the size", needed, false, kDone},
      {"one unit short (no room for the zero)", needed - 1, false, Failed(ERROR_INSUFFICIENT_BUFFER)},
      {"a size query", 0, true, Failed(ERROR_INSUFFICIENT_BUFFER)},
      {"no buffer for a size", 520, true, Failed(ERROR_INVALID_USER_BUFFER)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 4 extra units are never announced to the call, so a write past the stated size shows up
    // as a missing '#'.
    std::vector<WCHAR> buffer(c.units + 4, u'#');
    DWORD required = 0;
    EXPECT_EQ(Try([&] {
                return SetupDiGetDeviceInstanceIdW(set, &data, c.nullBuffer ? nullptr : buffer.data(),
                                                   c.units, &required);
              }),
              c.result);
    // The needed size is expected in every case, the failed ones included, as a caller asks for it
    // with a call that fails.
    EXPECT_EQ(required, needed);
    if (c.result.ok) {
      EXPECT_EQ(std::u16string(buffer.data()), expected);
    }
    // On success the '#' filler must start right behind the zero, so nothing beyond the text is
    // cleared; on failure the whole buffer must still be filler.
    const std::size_t untouched = c.result.ok ? needed : 0;
    EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(untouched), buffer.end(),
                            [](WCHAR u) { return u == u'#'; }));
  }
  // The pointer for the needed size may be null, as in InstanceIdOf.
  EXPECT_EQ(Try([&] {
              WCHAR buffer[520];
              return SetupDiGetDeviceInstanceIdW(set, &data, buffer, 520, nullptr);
            }),
            kDone);
  SetupDiDestroyDeviceInfoList(set);
}

TEST_F(SetupApiBench, PropertiesAsUtf16BytesWithTheirSize) {
  const std::u16string friendly = u"Bluegiga Bluetooth Low Energy (COM5)";
  const std::u16string desc = u"Capteur \u00E9talon \u2126";  // beyond ASCII: the high bytes are not zero
  pnp::Plug(Config(kDongleId, friendly, u"Bluegiga USB dongle", "COM5"));
  pnp::Plug(Config(kRotaryId, std::nullopt, desc));
  pnp::Plug(Config(kFtdiId));
  const HDEVINFO set = MakeSet();

  struct Case {
    const char* name;
    DWORD index;
    DWORD property;
    std::optional<std::u16string> value;  // nullopt: ERROR_INVALID_DATA
  };
  // The indices follow the plug order above: 0 has both texts, 1 only a description and 2 neither.
  // No text stands in for the other: a node without a friendly name reports an error and not its
  // description.
  const std::vector<Case> cases = {
      {"friendly name", 0, SPDRP_FRIENDLYNAME, friendly},
      {"description beside it", 0, SPDRP_DEVICEDESC, u"Bluegiga USB dongle"},
      {"only a description: no friendly name", 1, SPDRP_FRIENDLYNAME, std::nullopt},
      {"only a description", 1, SPDRP_DEVICEDESC, desc},
      {"neither: friendly name", 2, SPDRP_FRIENDLYNAME, std::nullopt},
      {"neither: description", 2, SPDRP_DEVICEDESC, std::nullopt},
      {"a property the bench does not keep", 0, 0x01u, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SP_DEVINFO_DATA data = Element(set, c.index);
    const PropertyRead read = ReadProperty(set, data, c.property, 520);
    if (!c.value) {
      EXPECT_EQ(read.result, Failed(ERROR_INVALID_DATA));
      EXPECT_EQ(read.required, 0xFFFFu);  // left as it was
      continue;
    }
    const std::string bytes = Utf16Bytes(*c.value);
    EXPECT_EQ(read.result, kDone);
    // Property sizes are in bytes, while those of instance ids are in units. The friendly name has
    // 36 characters, which makes (36 + 1) * 2 = 74 bytes with the zero.
    EXPECT_EQ(read.required, bytes.size());
    EXPECT_EQ(read.type, REG_SZ);
    EXPECT_EQ(read.bytes, bytes);

    // Too small, down to a size query: the size comes back, nothing is written.
    for (DWORD small : {static_cast<DWORD>(bytes.size() - 1), 1u}) {
      // One byte short is enough to be refused: for the friendly name that is 73 of 74.
      // ReadProperty itself checks that the buffer was left alone.
      const PropertyRead refused = ReadProperty(set, data, c.property, small);
      EXPECT_EQ(refused.result, Failed(ERROR_INSUFFICIENT_BUFFER)) << small;
      EXPECT_EQ(refused.required, bytes.size());
    }
    const PropertyRead query = ReadProperty(set, data, c.property, 0, true);
    EXPECT_EQ(query.result, Failed(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(query.required, bytes.size());
    // A null buffer is accepted as a query only with size 0; with a size it is a mistake of the
    // caller and gets another error. The next line shows that a buffer of exactly the reported
    // size is enough.
    EXPECT_EQ(ReadProperty(set, data, c.property, 520, true).result, Failed(ERROR_INVALID_USER_BUFFER));
    EXPECT_EQ(ReadProperty(set, data, c.property, static_cast<DWORD>(bytes.size())).result, kDone);
  }
  // The size and type pointers may be null.
  SP_DEVINFO_DATA data = Element(set, 0);
  BYTE buffer[520];
  EXPECT_TRUE(
      SetupDiGetDeviceRegistryPropertyW(set, &data, SPDRP_FRIENDLYNAME, nullptr, buffer, 520, nullptr));
  SetupDiDestroyDeviceInfoList(set);
}

TEST_F(SetupApiBench, AnOverstatedPropertySizeComesWithTheTrueBytes) {
  const std::u16string friendly = u"STMicroelectronics Virtual COM Port (COM12)";
  auto node = pnp::Plug(Config(kRotaryId, friendly, std::nullopt, "COM12"));
  // Makes the node report a false size next to a true text, so code that takes the reported size
  // for the length of the data can be tried: 4096 lies far beyond the 520 bytes it was given.
  node->OverstatePropertySize(4096);
  const HDEVINFO set = MakeSet();
  SP_DEVINFO_DATA data = Element(set, 0);
  std::vector<BYTE> buffer(520, 0xAB);
  DWORD required = 0;
  ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &data, SPDRP_FRIENDLYNAME, nullptr, buffer.data(), 520,
                                                &required));
  EXPECT_EQ(required, 4096u);
  const std::string bytes = Utf16Bytes(friendly);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), bytes.size()), bytes);
  // The text has 43 characters, so it takes 88 bytes with its zero. The byte at index 88 is still
  // filler: only the size was overstated, not the data written.
  EXPECT_EQ(buffer[bytes.size()], 0xAB);
  // A buffer that is really too small still learns the true size.
  EXPECT_EQ(ReadProperty(set, data, SPDRP_FRIENDLYNAME, 4).required, bytes.size());

  // Cleared by a replug, as every knob of the node.
  node->Unplug();
  // The check uses a new set, but the node is the same object, so the restored size comes from the
  // replug and not from a new configuration.
  node->Replug();
  const HDEVINFO fresh = MakeSet();
  SP_DEVINFO_DATA again = Element(fresh, 0);
  EXPECT_EQ(ReadProperty(fresh, again, SPDRP_FRIENDLYNAME, 520).required, bytes.size());
  SetupDiDestroyDeviceInfoList(set);
  SetupDiDestroyDeviceInfoList(fresh);
}

TEST_F(SetupApiBench, InterfacePathsKeepTheIdAsWrittenAndParseBack) {
  struct Case {
    const char* id;
    const char* path;
  };
  // The path keeps the letter case the node was configured with, while InstanceId() is in upper
  // case. That is why the first and third ids are partly in lower case: a path built from the
  // instance id would fail here.
  const std::vector<Case> cases = {
      {kDongleId, "\\\\?\\USB#VID_2458&PID_0001#5&1a2b&0&2#{a5dcbf10-6530-11d2-901f-00c04fb951ed}"},
      {kFtdiId, "\\\\?\\USB#VID_0403&PID_6001#A1B2C3#{a5dcbf10-6530-11d2-901f-00c04fb951ed}"},
      {"usb\\vid_0483&pid_5740\\3&c0ffee&0&1",
       "\\\\?\\usb#vid_0483&pid_5740#3&c0ffee&0&1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto node = pnp::Plug(Config(c.id));
    EXPECT_EQ(node->InterfacePath(), c.path);
    EXPECT_EQ(pnp::InterfacePathOf(c.id), c.path);
    // What the hot-plug code does with a path: the prefix and the class go,
    // '#' becomes '\', upper case; the result must be the node's instance id.
    std::string parsed = node->InterfacePath().substr(4);
    // The last '#' stands before the class GUID, which contains none itself, so cutting there
    // removes the class alone. For the FTDI node "USB#VID_0403&PID_6001#A1B2C3" is left, and
    // swapping each '#' for a backslash gives the id back.
    parsed.erase(parsed.rfind('#'));
    std::replace(parsed.begin(), parsed.end(), '#', '\\');
    EXPECT_EQ(Ids({parsed.c_str()})[0], node->InstanceId());
    EXPECT_EQ(pnp::Find(parsed), node);  // any letter case
  }
  // One instance id, one node: a node plugged with it replaces the one there.
  auto first = pnp::Find(kDongleId);
  // The id is spelled in upper case here and in mixed case in the node already there, so the match
  // that causes the replacement has to ignore case.
  auto second = pnp::Plug(Config("USB\\VID_2458&PID_0001\\5&1A2B&0&2", u"again"));
  EXPECT_FALSE(first->Present());
  EXPECT_EQ(pnp::Find(kDongleId), second);
  // The count still equals the three ids of the loop: the new node took the place of the old one
  // and was not added beside it.
  EXPECT_EQ(pnp::Nodes().size(), cases.size());
  // The replacement works the other way too: plugging the old node back in pushes out the one that
  // had taken its id, so both never count as present.
  first->Replug();
  EXPECT_FALSE(second->Present());
  EXPECT_EQ(pnp::Find(kDongleId), first);
}

// ---------------------------------------------------------------- faults

TEST_F(SetupApiBench, EveryCallFailsByNameAndTheNodeCallsByNode) {
  pnp::Plug(Config(kDongleId, u"Bluegiga Bluetooth Low Energy (COM5)"));
  auto ftdi = pnp::Plug(Config(kFtdiId, u"USB Serial Port (COM3)", u"USB Serial Converter"));

  // Each call made once, on the element at `index` of a set.
  using Call = std::function<Result(HDEVINFO, DWORD index)>;
  struct Case {
    const char* name;
    Call call;
    bool readsANode;
    DWORD fallback;  // the error of a failure asked for without one
  };
  // The names are the keys under which faults are armed and calls are counted, so each has to
  // match the call made beside it. Element() enumerates before the two reading calls, but no fault
  // is armed for enumeration in those cases.
  const std::vector<Case> cases = {
      {"SetupDiEnumDeviceInfo",
       [](HDEVINFO set, DWORD index) {
         SP_DEVINFO_DATA data{};
         data.cbSize = sizeof data;
         return Try([&] { return SetupDiEnumDeviceInfo(set, index, &data); });
       },
       true, ERROR_GEN_FAILURE},
      {"SetupDiGetDeviceInstanceIdW",
       [](HDEVINFO set, DWORD index) {
         SP_DEVINFO_DATA data = Element(set, index);
         WCHAR id[520];
         return Try([&] { return SetupDiGetDeviceInstanceIdW(set, &data, id, 520, nullptr); });
       },
       true, ERROR_GEN_FAILURE},
      {"SetupDiGetDeviceRegistryPropertyW",
       [](HDEVINFO set, DWORD index) {
         SP_DEVINFO_DATA data = Element(set, index);
         return ReadProperty(set, data, SPDRP_FRIENDLYNAME, 520).result;
       },
       true, ERROR_GEN_FAILURE},
      {"SetupDiDestroyDeviceInfoList",
       [](HDEVINFO set, DWORD) { return Try([&] { return SetupDiDestroyDeviceInfoList(set); }); }, false,
       ERROR_INVALID_HANDLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counters are cleared for each case because earlier cases and the helpers call the same
    // functions, and their calls would otherwise satisfy the check on the count below.
    sim::bench().faults().ResetCounts();
    // Each run uses a set of its own, so a fault used up in one run leaves nothing behind for the
    // next, and the index refers to the same node every time.
    auto run = [&](DWORD index) {
      const HDEVINFO set = MakeSet();
      const Result r = c.call(set, index);
      // A destroy that failed leaves the set; one that worked leaves nothing.
      if (pnp::OpenSetCount() > 0) {
        // In the destroy case an injected failure leaves the set open; the fault is used up by
        // then, so this second destroy succeeds and ends it.
        EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
      }
      return r;
    };
    sim::bench().faults().Fail(c.name, 1, kInjected);
    EXPECT_EQ(run(0), Failed(kInjected));
    EXPECT_EQ(run(0), kDone);  // once only
    sim::bench().faults().Fail(c.name, 1);
    EXPECT_EQ(run(0), Failed(c.fallback));
    // The three runs above make at least one call each, and the failed ones count as well. More
    // are possible, so the check is a lower bound: in the destroy case the clean-up after two
    // failures brings the calls to five.
    EXPECT_GE(sim::bench().faults().Count(c.name), 3u);
    // Destroying a set concerns no single node, so a fault tied to one node has no meaning for it.
    if (!c.readsANode) continue;
    // The node is element 1. The run on index 0 must neither fail nor use up the fault, which
    // stays armed until the node itself is read in the next run.
    ftdi->Fail(c.name, 1, kInjected);
    EXPECT_EQ(run(0), kDone);  // the other node is not touched
    EXPECT_EQ(run(1), Failed(kInjected));
    EXPECT_EQ(run(1), kDone);
  }

  sim::bench().faults().Fail("SetupDiGetClassDevsW", 1, kInjected);
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(MakeSet(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), kInjected);
  EXPECT_EQ(pnp::OpenSetCount(), 0u);
  sim::bench().faults().Fail("SetupDiGetClassDevsW", 1);
  // The last error is not cleared here because it does not need to be: it still holds kInjected,
  // which differs from the expected default, so a call that set no error would be noticed.
  EXPECT_EQ(MakeSet(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  const HDEVINFO set = MakeSet();
  EXPECT_NE(set, INVALID_HANDLE_VALUE);

  // A walk that meets a failing enumeration ends there, as the loop does.
  ftdi->Fail("SetupDiEnumDeviceInfo", 1, kInjected);
  // The set was made before the fault was armed, and element 0 is read first, so the failure comes
  // from the node at index 1 and not from making the set or starting the walk.
  SP_DEVINFO_DATA data{};
  data.cbSize = sizeof data;
  EXPECT_TRUE(SetupDiEnumDeviceInfo(set, 0, &data));
  EXPECT_EQ(Try([&] { return SetupDiEnumDeviceInfo(set, 1, &data); }), Failed(kInjected));
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

// ---------------------------------------------------------------- observers

// What an observer saw of the world when it was told.
struct Seen {
  pnp::Change change;
  std::string instanceId;
  bool present;      // the node says so
  bool inFreshSet;   // a set made from inside the observer lists it
  bool portPlugged;  // its port, when it has one
  bool portFound;    // com::Find finds a port by its name
  bool peerRunning;  // the peer on its port
  std::thread::id thread;
};

// The order of the members matters. The subscription is declared last, so it starts when the mutex
// and the list exist and is destroyed first, which ends the observer before the things it uses are
// gone.
struct Watcher {
  std::mutex mutex;
  std::vector<Seen> seen;
  pnp::Subscription subscription =
      pnp::Observe([this](pnp::Change change, const std::shared_ptr<pnp::Node>& node) {
        // The three port fields start as false and stay so for a node without a port.
        Seen s{change, node->InstanceId(),        node->Present(), false, false, false,
               false,  std::this_thread::get_id()};
        // A set is made and walked from inside the callback, so the bench has to be able to serve
        // such calls while it tells observers; one that held a plain lock over the telling would
        // hang here.
        const HDEVINFO set = MakeSet();
        const std::vector<std::string> ids = IdsOf(set);
        SetupDiDestroyDeviceInfoList(set);
        s.inFreshSet = std::find(ids.begin(), ids.end(), node->InstanceId()) != ids.end();
        if (const auto& port = node->ComPort()) {
          s.portPlugged = port->Plugged();
          s.portFound = com::Find(port->Name()) == port;
          s.peerRunning = port->AttachedPeer() && port->AttachedPeer()->Running();
        }
        // The lock covers only the append. The calls into the bench above are made without it, so
        // it is never held while waiting for a lock of the bench.
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(s);
      });
  std::vector<Seen> All() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }
};

TEST_F(SetupApiBench, ObserversSeeThePortArriveFirstAndLeaveFirst) {
  // The watcher is made before the first plug, since an observer is expected to hear of changes
  // only from its subscription on.
  Watcher watcher;
  auto instrument = std::make_shared<sim::LineInstrument>();
  auto dongle =
      pnp::Plug(Config(kDongleId, u"Bluegiga Bluetooth Low Energy (COM5)", std::nullopt, "COM5"), instrument);
  auto plain = pnp::Plug(Config(kFtdiId, u"USB Serial Port (COM3)"));
  ASSERT_NE(dongle->ComPort(), nullptr);
  EXPECT_EQ(dongle->ComPort()->Name(), "COM5");
  EXPECT_EQ(plain->ComPort(), nullptr);
  dongle->Unplug();
  // The node keeps its port object while unplugged; the port is marked as gone and can no longer
  // be found by name, and the instrument behind it has stopped.
  EXPECT_FALSE(dongle->ComPort()->Plugged());
  EXPECT_EQ(com::Find("COM5"), nullptr);
  EXPECT_FALSE(instrument->Running());
  dongle->Unplug();  // once gone, nothing more to tell
  dongle->Replug();
  EXPECT_TRUE(dongle->ComPort()->Plugged());
  pnp::UnplugAll();

  const auto me = std::this_thread::get_id();
  // One flag is enough for all parts because of the order promised: on an arrival the port is
  // already plugged and its peer running when the observer is told, and on a removal both are
  // already gone.
  struct Expected {
    pnp::Change change;
    const char* id;
    bool there;  // node, set entry, port and peer alike
    bool hasPort;
  };
  const std::vector<Expected> expected = {
      {pnp::Change::Arrival, kDongleId, true, true},
      {pnp::Change::Arrival, kFtdiId, true, false},
      {pnp::Change::Removal, kDongleId, false, true},
      {pnp::Change::Arrival, kDongleId, true, true},
      // Back, the dongle is the last plugged, so the last to go.
      {pnp::Change::Removal, kFtdiId, false, false},
      {pnp::Change::Removal, kDongleId, false, true},
  };
  const auto seen = watcher.All();
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const Expected& e = expected[i];
    EXPECT_EQ(seen[i].change, e.change);
    EXPECT_EQ(seen[i].instanceId, Ids({e.id})[0]);
    EXPECT_EQ(seen[i].present, e.there);
    EXPECT_EQ(seen[i].inFreshSet, e.there);
    EXPECT_EQ(seen[i].portPlugged, e.there && e.hasPort);
    EXPECT_EQ(seen[i].portFound, e.there && e.hasPort);
    EXPECT_EQ(seen[i].peerRunning, e.there && e.hasPort);
    // Observers are called on the thread that made the change, here the one running the test.
    // Other tests build on this when they count without a lock.
    EXPECT_EQ(seen[i].thread, me);
  }
}

TEST_F(SetupApiBench, ChangesAreToldInOrderToEveryObserver) {
  // The first observer plugs a second node when the first arrives, and
  // ends the third observer's subscription on a removal.
  std::vector<std::string> first, second, third;
  pnp::Subscription thirdSubscription;
  // The returned observer holds a reference to the list and not a copy, so the lists are declared
  // before the subscriptions and outlive them.
  auto record = [](std::vector<std::string>& into) {
    return [&into](pnp::Change change, const std::shared_ptr<pnp::Node>& node) {
      into.push_back((change == pnp::Change::Arrival ? "+" : "-") + node->InstanceId());
    };
  };
  auto a = pnp::Observe([&](pnp::Change change, const std::shared_ptr<pnp::Node>& node) {
    record(first)(change, node);
    // The id is checked so that the nested plug, which is told to this same observer, does not
    // plug again without end.
    if (change == pnp::Change::Arrival && node->InstanceId() == Ids({kDongleId})[0]) {
      pnp::Plug(Config(kFtdiId));
    }
    // The subscription is ended from inside an observer on the same thread, so ending it cannot
    // wait for the current telling to finish: that would be waiting for itself.
    if (change == pnp::Change::Removal) thirdSubscription.Reset();
  });
  auto b = pnp::Observe(record(second));
  thirdSubscription = pnp::Observe(record(third));

  pnp::Plug(Config(kDongleId));
  const std::vector<std::string> arrivals = {"+" + Ids({kDongleId})[0], "+" + Ids({kFtdiId})[0]};
  EXPECT_EQ(first, arrivals);
  // The nested plug happens before the second observer has heard of the first node. It still hears
  // the dongle first and the FTDI node second; telling the nested arrival at once would have
  // turned the two round.
  EXPECT_EQ(second, arrivals);
  EXPECT_EQ(third, arrivals);

  pnp::Find(kFtdiId)->Unplug();
  const std::string removal = "-" + Ids({kFtdiId})[0];
  EXPECT_EQ(first.back(), removal);
  EXPECT_EQ(second.back(), removal);
  EXPECT_EQ(third.size(), 2u);  // ended by the observer before it: not told

  b.Reset();
  pnp::Find(kDongleId)->Unplug();
  // Three entries are two arrivals and the first removal; the second removal came after the end of
  // this subscription. The first observer has heard both removals and so has four.
  EXPECT_EQ(second.size(), 3u);
  EXPECT_EQ(first.size(), 4u);
  a.Reset();
  pnp::Plug(Config(kDongleId));
  EXPECT_EQ(first.size(), 4u);
}

TEST_F(SetupApiBench, EndingASubscriptionWaitsForATellingOnAnotherThread) {
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false, release = false, ended = false;
  int told = 0;
  // The observer holds the telling open until the test sets `release`. Waiting on the condition
  // gives up the mutex, so the other threads can go on while it is still inside the callback.
  auto subscription = pnp::Observe([&](pnp::Change, const std::shared_ptr<pnp::Node>&) {
    std::unique_lock<std::mutex> lock(mutex);
    ++told;
    inside = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  });
  // The plug needs a thread of its own, as it does not return until the observer does.
  std::thread plugger([] { pnp::Plug(Config(kDongleId)); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return inside; }));
  }
  std::thread ender([&] {
    // The flag is set only after Reset() has returned, so it tells the test when the end of the
    // subscription came.
    subscription.Reset();
    std::lock_guard<std::mutex> lock(mutex);
    ended = true;
    changed.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The observer is still running: the end must not have come yet.
    EXPECT_FALSE(changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return ended; }));
    // The wait above runs its full 100 ms when the bench behaves, and a slow machine cannot make
    // it fail, because only a Reset() that came back early could have set `ended`. The release
    // then lets the observer finish, and the end has to follow.
    release = true;
    changed.notify_all();
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return ended; }));
  }
  plugger.join();
  ender.join();
  // The removal comes after the end, so it is not told and the count stays at the one arrival.
  // Both threads are joined by now, so it can be read without the lock.
  pnp::Find(kDongleId)->Unplug();
  EXPECT_EQ(told, 1);
}

TEST_F(SetupApiBench, WalksRaceWithPlugsAndUnplugs) {
  // Each node's friendly name tells its instance id, so a walk can check
  // that every element it reads is whole.
  const std::vector<std::string> ids = {kDongleId, kRotaryId, kFtdiId};
  auto configOf = [&](std::size_t i) {
    const std::string upper = Ids({ids[i].c_str()})[0];
    // The name is the id itself in upper case, widened unit by unit, which holds for ASCII. The
    // first two nodes get COM1 and COM2 and the third no port, so nodes with and without a port
    // take part.
    return Config(ids[i].c_str(), std::u16string(upper.begin(), upper.end()), std::nullopt,
                  i == 2 ? "" : "COM" + std::to_string(i + 1));
  };
  int told = 0;  // on the plugging thread only
  auto subscription = pnp::Observe([&](pnp::Change, const std::shared_ptr<pnp::Node>&) { ++told; });
  std::atomic<bool> done{false};
  std::thread plugger([&] {
    // The rounds mix the ways a node can go: unplugged by itself in odd rounds, with all others in
    // every seventh, and otherwise replaced when its id comes up again three rounds later.
    for (int round = 0; round < 200; ++round) {
      auto node = pnp::Plug(configOf(static_cast<std::size_t>(round) % ids.size()));
      if (round % 2 == 1) node->Unplug();
      if (round % 7 == 6) pnp::UnplugAll();
    }
    done = true;
  });
  int walks = 0;
  // At least 10 walks are made even when the plugging thread finishes early, so the loop is never
  // passed over.
  while (!done || walks < 10) {
    const HDEVINFO set = MakeSet();
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    for (DWORD index = 0;; ++index) {
      SP_DEVINFO_DATA data{};
      data.cbSize = sizeof data;
      if (!SetupDiEnumDeviceInfo(set, index, &data)) {
        ASSERT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
        break;
      }
      const std::string id = InstanceIdOf(set, data);
      const PropertyRead read = ReadProperty(set, data, SPDRP_FRIENDLYNAME, 520);
      // A node may be unplugged between the enumeration and this read. The set is a snapshot, so
      // id and name must still be readable and must belong to the same node.
      ASSERT_EQ(read.bytes, Utf16Bytes(std::u16string(id.begin(), id.end())));
    }
    ASSERT_TRUE(SetupDiDestroyDeviceInfoList(set));
    ++walks;
  }
  plugger.join();
  // Removes what the last rounds left plugged, so that each arrival can have its removal. It runs
  // after the join, so `told` passes to this thread without both touching it at once.
  pnp::UnplugAll();
  EXPECT_EQ(told % 2, 0);  // every arrival has its removal
  // The 200 plugs alone account for 200 arrivals. The bound keeps the check on evenness from
  // passing with a count of zero.
  EXPECT_GE(told, 200);
}

// ---------------------------------------------------------------- reset

TEST_F(SetupApiBench, ResetForgetsNodesAndSetsButKeepsSubscriptions) {
  int told = 0;
  auto subscription = pnp::Observe([&](pnp::Change, const std::shared_ptr<pnp::Node>&) { ++told; });
  auto instrument = std::make_shared<sim::LineInstrument>();
  auto node =
      pnp::Plug(Config(kDongleId, u"Bluegiga Bluetooth Low Energy (COM5)", std::nullopt, "COM5"), instrument);
  pnp::Plug(Config(kFtdiId))->Unplug();
  // Taken after the plugs, so anything they opened is part of the base line and the set alone
  // makes the difference of one. Unlike a kernel handle it does not end with CloseHandle, yet it
  // is counted among the open handles.
  const std::size_t handlesBefore = sim::OpenHandleCount();
  const HDEVINFO set = MakeSet();
  EXPECT_EQ(sim::OpenHandleCount(), handlesBefore + 1);
  // Two arrivals and the removal of the FTDI node.
  EXPECT_EQ(told, 3);

  sim::bench().Reset();
  EXPECT_EQ(told, 3);  // a reset is no removal
  // The test still holds the node, so the object lives on after the bench has forgotten it and can
  // be asked; it has to say that it is no longer present.
  EXPECT_FALSE(node->Present());
  EXPECT_TRUE(pnp::Nodes().empty());
  EXPECT_EQ(pnp::Find(kDongleId), nullptr);
  EXPECT_EQ(pnp::OpenSetCount(), 0u);
  EXPECT_EQ(sim::OpenHandleCount(), handlesBefore);
  EXPECT_TRUE(com::Ports().empty());
  EXPECT_FALSE(instrument->Running());
  SP_DEVINFO_DATA data{};
  data.cbSize = sizeof data;
  EXPECT_EQ(Try([&] { return SetupDiEnumDeviceInfo(set, 0, &data); }), Failed(ERROR_INVALID_HANDLE));
  EXPECT_EQ(Try([&] { return SetupDiDestroyDeviceInfoList(set); }), Failed(ERROR_INVALID_HANDLE));
  // Absent nodes are forgotten too.
  const HDEVINFO all = MakeSet(DIGCF_DEVICEINTERFACE);
  EXPECT_TRUE(IdsOf(all).empty());
  SetupDiDestroyDeviceInfoList(all);

  pnp::Plug(Config(kDongleId));
  // The subscription outlived the reset, so the new arrival is told and brings the count from 3 to
  // 4.
  EXPECT_EQ(told, 4);
}

// ---------------------------------------------------------------- message texts and the code page

TEST_F(SetupApiBench, FormatMessageGivesTheBenchsTextPerCode) {
  const std::vector<DWORD> codes = {
      ERROR_SUCCESS,           ERROR_FILE_NOT_FOUND,      ERROR_ACCESS_DENIED,
      ERROR_INVALID_HANDLE,    ERROR_NOT_ENOUGH_MEMORY,   ERROR_INVALID_DATA,
      ERROR_BAD_COMMAND,       ERROR_GEN_FAILURE,         ERROR_NOT_SUPPORTED,
      ERROR_INVALID_PARAMETER, ERROR_INSUFFICIENT_BUFFER, ERROR_NO_MORE_ITEMS,
      ERROR_MR_MID_NOT_FOUND,  ERROR_OPERATION_ABORTED,   ERROR_IO_INCOMPLETE,
      ERROR_IO_PENDING,        ERROR_INVALID_FLAGS,       ERROR_DEVICE_NOT_CONNECTED,
      ERROR_NOT_FOUND,         ERROR_INVALID_USER_BUFFER, ERROR_RESOURCE_LANG_NOT_FOUND};
  constexpr DWORD kFlags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  std::vector<std::u16string> texts;
  for (DWORD code : codes) {
    SCOPED_TRACE(code);
    WCHAR buffer[512];
    // The filler makes the check on the closing zero mean something: without it the zero could
    // have been in the buffer by chance.
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    const DWORD units = FormatMessageW(kFlags, nullptr, code, LANG_USER_DEFAULT, buffer, 512, nullptr);
    // An ASSERT, because a text shorter than its line end would make the substr() below throw.
    // More than 2 units also means that there are words before the line end.
    ASSERT_GT(units, 2u);
    const std::u16string text(buffer, units);
    EXPECT_EQ(buffer[units], u'\0');
    EXPECT_EQ(text.substr(text.size() - 2), u"\r\n");
    EXPECT_EQ(text.find(u"\r\n"), text.size() - 2);  // one line
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char16_t u) { return u < 0x80; }));
    texts.push_back(text);

    // Exactly room for the zero; one unit less fails.
    std::vector<WCHAR> exact(units + 1);
    // The returned length leaves out the zero, so a text of n units needs a buffer of n + 1, and a
    // buffer of n is refused with a return of 0.
    EXPECT_EQ(FormatMessageW(kFlags, nullptr, code, LANG_USER_DEFAULT, exact.data(), units + 1, nullptr),
              units);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(FormatMessageW(kFlags, nullptr, code, LANG_USER_DEFAULT, exact.data(), units, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // The bench's one language answers to neutral and the defaults alike.
    for (DWORD language : {DWORD{0}, DWORD{0x0800}, DWORD{0x0409}}) {
      // These calls leave out FORMAT_MESSAGE_IGNORE_INSERTS, so a text must come back with the
      // same length with or without that flag.
      EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, language, exact.data(), units + 1,
                               nullptr),
                units);
    }
  }
  std::sort(texts.begin(), texts.end());
  // Sorting puts equal texts next to each other, so a single pass finds a pair. A shared text
  // would make two errors look the same in a message.
  EXPECT_EQ(std::adjacent_find(texts.begin(), texts.end()), texts.end()) << "two codes share a text";

  struct Refused {
    const char* name;
    DWORD flags;
    DWORD code;
    DWORD language;
    DWORD error;
  };
  // Each entry departs from a good request in one respect, so the expected error can be tied to
  // it. MAKELANGID(0x0C, SUBLANG_DEFAULT) is (1 << 10) | 0x0C = 0x040C, a language the bench has
  // no texts for.
  for (const auto& r : std::vector<Refused>{
           {"a code without a text", kFlags, 0xDEADu, LANG_USER_DEFAULT, ERROR_MR_MID_NOT_FOUND},
           {"a code past the table", kFlags, 0x80070005u, LANG_USER_DEFAULT, ERROR_MR_MID_NOT_FOUND},
           {"another language", kFlags, ERROR_ACCESS_DENIED, MAKELANGID(0x0C, SUBLANG_DEFAULT),
            ERROR_RESOURCE_LANG_NOT_FOUND},
           {"not from the system", FORMAT_MESSAGE_IGNORE_INSERTS, ERROR_ACCESS_DENIED, LANG_USER_DEFAULT,
            ERROR_INVALID_PARAMETER},
           {"a buffer to allocate", kFlags | 0x100u, ERROR_ACCESS_DENIED, LANG_USER_DEFAULT,
            ERROR_INVALID_PARAMETER},
       }) {
    SCOPED_TRACE(r.name);
    WCHAR buffer[512];
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(FormatMessageW(r.flags, nullptr, r.code, r.language, buffer, 512, nullptr), 0u);
    EXPECT_EQ(GetLastError(), r.error);
  }
  WCHAR buffer[512];
  sim::bench().faults().Fail("FormatMessageW", 1, kInjected);
  EXPECT_EQ(FormatMessageW(kFlags, nullptr, ERROR_ACCESS_DENIED, LANG_USER_DEFAULT, buffer, 512, nullptr),
            0u);
  EXPECT_EQ(GetLastError(), kInjected);
  // The fault was armed for one call, so the same request works again right after it.
  EXPECT_GT(FormatMessageW(kFlags, nullptr, ERROR_ACCESS_DENIED, LANG_USER_DEFAULT, buffer, 512, nullptr),
            0u);
}

TEST_F(SetupApiBench, WideCharToMultiByteKeepsAsciiAndMarksTheRest) {
  struct Case {
    const char* name;
    std::u16string wide;
    int units;  // -1: up to and with the zero
    std::string bytes;
    bool usedDefault;
  };
  // With -1 the closing zero is converted and counted: the id of 32 characters gives 33 bytes.
  // With a count exactly that many units are taken, zeros included, and none is added. Texts with
  // a zero inside are built with their length, since a plain literal would end at the zero.
  const std::vector<Case> cases = {
      {"an instance id with its zero", u"USB\\VID_2458&PID_0001\\5&1A2B&0&2", -1,
       std::string("USB\\VID_2458&PID_0001\\5&1A2B&0&2") + '\0', false},
      {"a counted text: no zero", u"COM5", 4, "COM5", false},
      {"a counted part", u"COM12", 3, "COM", false},
      {"a zero inside a counted text", std::u16string(u"a\0b", 3), 3, std::string("a\0b", 3), false},
      {"the last ASCII unit", u"\u007F", 1, "\x7F", false},
      {"the first unit beyond", u"\u0080", 1, "?", true},
      {"Latin-1 and beyond", u"\u00E9t\u00E9 \u2126", -1, std::string("?t? ?\0", 6), true},
      {"a surrogate pair: two units", u"\U0001F600", 2, "??", true},
      {"only the zero", u"", -1, std::string(1, '\0'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both code pages have to give the same results in every case.
    for (UINT codePage : {CP_ACP, CP_THREAD_ACP}) {
      // Size 0 with no buffer asks for the number of bytes, which must match what the real
      // conversion returns below.
      const int needed =
          WideCharToMultiByte(codePage, 0, c.wide.c_str(), c.units, nullptr, 0, nullptr, nullptr);
      EXPECT_EQ(needed, static_cast<int>(c.bytes.size()));
      std::string out(c.bytes.size() + 4, '#');
      // The odd starting value shows a flag that was never written: it would count as true in the
      // cases that expect FALSE.
      BOOL usedDefault = 7;
      EXPECT_EQ(WideCharToMultiByte(codePage, 0, c.wide.c_str(), c.units, out.data(),
                                    static_cast<int>(out.size()), nullptr, &usedDefault),
                needed);
      EXPECT_EQ(out.substr(0, c.bytes.size()), c.bytes);
      EXPECT_EQ(out.substr(c.bytes.size()), "####");
      EXPECT_EQ(usedDefault != FALSE, c.usedDefault);
      // A result of one byte is left out, because one less is a size of 0, which is a size query
      // and would not fail.
      if (c.bytes.size() > 1) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(WideCharToMultiByte(codePage, 0, c.wide.c_str(), c.units, out.data(),
                                      static_cast<int>(c.bytes.size() - 1), nullptr, nullptr),
                  0);
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
      }
    }
  }
  // A default character of the caller's.
  char out[8] = {};
  // U+00B5 lies beyond ASCII and becomes the caller's '*' instead of the usual '?', while the m is
  // kept. The count of 2 takes in no zero, so 2 bytes are written.
  const char star = '*';
  EXPECT_EQ(WideCharToMultiByte(CP_THREAD_ACP, 0, u"\u00B5m", 2, out, 8, &star, nullptr), 2);
  EXPECT_EQ(std::string(out, 2), "*m");

  struct Refused {
    const char* name;
    UINT codePage;
    DWORD flags;
    const WCHAR* wide;
    int units;
    int outBytes;
    bool nullOut;
    DWORD error;
  };
  // A count of -1 is the one negative value with a meaning; 0 and -2 are refused. A null buffer is
  // refused only together with a size, as the size queries above pass one with size 0.
  for (const auto& r : std::vector<Refused>{
           {"UTF-8 is not modelled", 65001u, 0, u"a", 1, 8, false, ERROR_INVALID_PARAMETER},
           {"flags", CP_ACP, 0x400u, u"a", 1, 8, false, ERROR_INVALID_FLAGS},
           {"no input", CP_ACP, 0, nullptr, 1, 8, false, ERROR_INVALID_PARAMETER},
           {"no units", CP_ACP, 0, u"a", 0, 8, false, ERROR_INVALID_PARAMETER},
           {"a negative count", CP_ACP, 0, u"a", -2, 8, false, ERROR_INVALID_PARAMETER},
           {"a size without a buffer", CP_ACP, 0, u"a", 1, 8, true, ERROR_INVALID_PARAMETER},
       }) {
    SCOPED_TRACE(r.name);
    char buffer[8];
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(WideCharToMultiByte(r.codePage, r.flags, r.wide, r.units, r.nullOut ? nullptr : buffer,
                                  r.outBytes, nullptr, nullptr),
              0);
    EXPECT_EQ(GetLastError(), r.error);
  }
  // The request itself is a good one, so the return of 0 and the error can come only from the
  // fault.
  sim::bench().faults().Fail("WideCharToMultiByte", 1, kInjected);
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"a", 1, out, 8, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), kInjected);
}

}  // namespace
