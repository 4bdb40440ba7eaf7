// The device-level exports and their checks, through the C interface.
#include <gtest/gtest.h>

#include <cstring>

#include "core/manager.h"
#include "support/fixtures.h"
#include "support/test_device.h"

namespace {

using qx::DeviceType;
using qxtest::AddTestDevice;
using qxtest::Bstr;
using sim::recorder;

// Numbers follow the order of adding, so the tests can rely on them: usb is number 0 of type 0,
// dongle number 1 of type 1, module number 2 of type 3.
class Exports : public qxtest::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    Start();
    usb = AddTestDevice(DeviceType::USBDevice, "A1", "COM3");
    dongle = AddTestDevice(DeviceType::DongleDevice, "00112233AABB", "COM5");
    module = AddTestDevice(DeviceType::TQLDDevice, "T9", "COM6");
    recorder().Clear();
  }
  // Also checks the fixed parts of an error event: code 16, empty source, sequence number -1. Any
  // other event in the recorder fails here, so it suits only stretches where nothing but errors is
  // expected.
  std::vector<std::string> Errors() {
    std::vector<std::string> out;
    for (const auto& e : recorder().Events()) {
      EXPECT_EQ(e.code, 16);
      EXPECT_EQ(e.source, "");
      EXPECT_EQ(e.sequenceNumber, -1);
      out.push_back(e.message);
    }
    return out;
  }
  std::shared_ptr<qxtest::TestDevice> usb, dongle, module;
};

struct SendCase {
  const char* what;
  bool nullRef;
  uint32_t number;
  uint32_t type;
  int32_t instr;
  bool result;
  const char* error;  // nullptr: no event
};

TEST_F(Exports, SendCommandChecks) {
  // A refusal is not always reported: an unknown number or a wrong type sends an error event,
  // while a null reference or a hub without an instrument number just returns false. Only the hub
  // needs the instrument number; for the plain device -1 is accepted and passed on.
  const SendCase cases[] = {
      {"unknown number", false, 42, 0, 0, false, "DeviceNumber don't exist"},
      {"wrong type", false, 0, 1, 0, false, "Device A1 isn't a good type!"},
      {"null reference", true, 0, 0, 0, false, nullptr},
      {"hub with no instrument number", false, 1, 1, -1, false, nullptr},
      {"hub with instrument 0", false, 1, 1, 0, true, nullptr},
      {"non-hub ignores the instrument number", false, 0, 0, -1, true, nullptr},
      {"module", false, 2, 3, 5, true, nullptr},
  };
  for (const auto& c : cases) {
    // Both exports go through the same table, so their checks have to agree. The pass without an
    // end of frame comes first, which fixes the order of the recorded commands below.
    for (bool withEnd : {false, true}) {
      recorder().Clear();
      DeviceRef ref{c.number, c.type};
      Bstr cmd(std::string("ID?"));
      Bstr end(std::string("\n"));
      const bool result =
          withEnd ? QX_sendCmdWithDefineEndTrame(cmd.get(), c.nullRef ? nullptr : &ref, end.get(),
                                                 c.instr)
                  : QX_sendCmd(cmd.get(), c.nullRef ? nullptr : &ref, c.instr);
      EXPECT_EQ(result, c.result) << c.what;
      const auto errors = Errors();
      if (c.error == nullptr) {
        EXPECT_TRUE(errors.empty()) << c.what;
      } else {
        EXPECT_EQ(errors, std::vector<std::string>{c.error}) << c.what;
      }
    }
  }
  // The commands reached the devices as the host wrote them, with their ends of frame.
  auto sent = usb->Commands();
  // Only the "non-hub" row reaches usb, once per pass. The first command got the default "\r", the
  // second the "\n" given by the caller; the refused rows left nothing.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].cmd, "ID?");
  EXPECT_EQ(sent[0].endOfFrame, "\r");
  EXPECT_EQ(sent[0].instrNumber, -1);
  EXPECT_EQ(sent[1].endOfFrame, "\n");
  ASSERT_EQ(dongle->Commands().size(), 2u);
  EXPECT_EQ(dongle->Commands()[0].instrNumber, 0);
}

TEST_F(Exports, NullCommandTextIsEmpty) {
  DeviceRef ref{0, 0};
  // By COM convention a null BSTR stands for an empty string, so the command is sent as an empty
  // text and not refused.
  EXPECT_TRUE(QX_sendCmd(nullptr, &ref, 0));
  ASSERT_EQ(usb->Commands().size(), 1u);
  EXPECT_EQ(usb->Commands()[0].cmd, "");
}

TEST_F(Exports, ChangeParamCommunication) {
  DeviceRef ref{0, 0};
  EXPECT_TRUE(QX_changeParamCommunication(&ref, 9600, 8, 0, 0));
  EXPECT_EQ(usb->LastParams(), (std::vector<uint32_t>{9600, 8, 0, 0}));
  // The device's own refusal comes back as false without an error event, and so does a null
  // reference. Errors is therefore read once here, before the two bad references below add theirs.
  usb->paramResult = false;
  EXPECT_FALSE(QX_changeParamCommunication(&ref, 4800, 7, 2, 2));
  EXPECT_FALSE(QX_changeParamCommunication(nullptr, 1, 2, 3, 4));
  EXPECT_TRUE(Errors().empty());
  DeviceRef wrong{0, 3};
  EXPECT_FALSE(QX_changeParamCommunication(&wrong, 1, 2, 3, 4));
  DeviceRef missing{9, 0};
  EXPECT_FALSE(QX_changeParamCommunication(&missing, 1, 2, 3, 4));
  EXPECT_EQ(Errors(), (std::vector<std::string>{"Device A1 isn't a good type!",
                                                "DeviceNumber don't exist"}));
}

TEST_F(Exports, DeviceInfoByPosition) {
  DeviceInfo info;
  std::memset(&info, 0xAB, sizeof info);
  DeviceInfo untouched = info;
  // With three devices, 3 is the first position past the end. 0xFFFFFFFF would pass as -1 in a
  // signed comparison. In both cases the caller's structure must keep every byte.
  QX_getDeviceInfo(3, &info);
  EXPECT_EQ(std::memcmp(&info, &untouched, sizeof info), 0);
  QX_getDeviceInfo(0xFFFFFFFFu, &info);
  EXPECT_EQ(std::memcmp(&info, &untouched, sizeof info), 0);
  QX_getDeviceInfo(0, nullptr);
  EXPECT_EQ(Errors(), (std::vector<std::string>{"Index plus grand que la taille de la liste",
                                                "Index plus grand que la taille de la liste",
                                                "Device is Null"}));

  QX_getDeviceInfo(2, &info);
  EXPECT_EQ(info.deviceNumber, 2u);
  EXPECT_EQ(info.deviceType, 3u);
  EXPECT_EQ(sim::Narrow(info.identifier), "T9");
  EXPECT_EQ(sim::Narrow(info.description), "Test T9");
  // Both texts belong to the caller, who has to free them after each successful call.
  SysFreeString(info.identifier);
  SysFreeString(info.description);

  // Positions shift when a device goes; numbers stay.
  qx::DeleteDevice(usb);
  // With number 0 gone, position 0 now holds the dongle, which is still number 1. A host must
  // therefore not use a position as a device number.
  QX_getDeviceInfo(0, &info);
  EXPECT_EQ(info.deviceNumber, 1u);
  EXPECT_EQ(sim::Narrow(info.identifier), "00112233AABB");
  SysFreeString(info.identifier);
  SysFreeString(info.description);
}

TEST_F(Exports, DeviceRefIsTheHeadOfDeviceInfo) {
  DeviceInfo info{};
  QX_getDeviceInfo(0, &info);
  // Works only while deviceNumber and deviceType are the first members of DeviceInfo, laid out as
  // in DeviceRef. Putting a member before them would break hosts that pass the structure on like
  // this.
  EXPECT_TRUE(QX_sendCmd(Bstr(std::string("?")).get(), reinterpret_cast<DeviceRef*>(&info), 0));
  SysFreeString(info.identifier);
  SysFreeString(info.description);
  EXPECT_EQ(usb->Commands().size(), 1u);
}

TEST_F(Exports, ToStringAndVersion) {
  Bstr known = Bstr::Adopt(QX_toString(1));
  EXPECT_EQ(known.narrow(), "Test device 00112233AABB on COM5");
  Bstr unknown = Bstr::Adopt(QX_toString(77));
  // An unknown number still gives a text that can be measured and freed: empty, but not null,
  // along with the error event.
  ASSERT_NE(unknown.get(), nullptr);
  EXPECT_EQ(SysStringLen(unknown.get()), 0u);
  EXPECT_EQ(Errors(), std::vector<std::string>{"DeviceNumber don't exist"});
  EXPECT_EQ(Bstr::Adopt(QX_getDLLVersion()).narrow(), "v2.03");
  EXPECT_EQ(QX_getNumberDeviceConnected(), 3u);
}

TEST_F(Exports, DisconnectDeletesOnce) {
  DeviceRef ref{2, 3};
  QX_disconnect(&ref);
  EXPECT_EQ(module->CloseCount(), 1);
  // Read from the recorder directly, since the deletion is announced with code 14 and the device
  // as source, which Errors would reject.
  auto events = recorder().Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, 14);
  EXPECT_EQ(events[0].message, "Delete device");
  EXPECT_EQ(events[0].source, "T9");
  recorder().Clear();
  // The number went with the device, so the second call finds nothing and closes nothing again.
  // The null reference is ignored silently, and the wrong type leaves usb connected and unclosed.
  QX_disconnect(&ref);
  QX_disconnect(nullptr);
  DeviceRef wrong{0, 5};
  QX_disconnect(&wrong);
  EXPECT_EQ(Errors(), (std::vector<std::string>{"DeviceNumber don't exist",
                                                "Device A1 isn't a good type!"}));
  EXPECT_EQ(QX_getNumberDeviceConnected(), 2u);
  EXPECT_EQ(usb->CloseCount(), 0);
}

TEST(ExportsBeforeInit, VersionWithoutInit) {
  qxtest::StdoutCapture out;
  BSTR version = QX_getDLLVersion();
  EXPECT_EQ(sim::Narrow(version), "v2.03");
  SysFreeString(version);
  // Asking for the version before the library is started must also print nothing.
  EXPECT_EQ(out.Take(), "");
}

// An exception inside an export reaches the host as an error, never the
// host's stack, and leaves the host's structure as it was. The device is
// number 0 of type 0, so the structure is filled with values that no write
// of any field could leave behind.
TEST_F(Exports, ExceptionsStayInside) {
  // The second text failing must not leave the first allocated (the leak
  // checker of the sanitizer build reports it).
  struct Case {
    // A pointer to member lets one loop switch on either fault in the same device and switch it
    // off again after the checks.
    std::atomic<bool> qxtest::TestDevice::*knob;
    const char* error;
  };
  for (const Case c : {Case{&qxtest::TestDevice::throwOnIdentifier, "identifier unavailable"},
                       Case{&qxtest::TestDevice::throwOnInfo, "description unavailable"}}) {
    SCOPED_TRACE(c.error);
    sim::recorder().Clear();
    ((*usb).*c.knob) = true;
    DeviceInfo info;
    std::memset(&info, 0xA5, sizeof info);
    info.deviceNumber = 0xDEADBEEFu;
    info.deviceType = 0x5EA5E1u;
    const DeviceInfo before = info;
    // The exception's text becomes the message of the error event. Both texts must be in hand
    // before any field is written, or the second fault would leave a half-filled structure.
    QX_getDeviceInfo(0, &info);
    EXPECT_EQ(Errors(), std::vector<std::string>{c.error});
    EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0);
    EXPECT_EQ(info.deviceNumber, 0xDEADBEEFu);
    EXPECT_EQ(info.deviceType, 0x5EA5E1u);
    ((*usb).*c.knob) = false;
  }
}

}  // namespace
