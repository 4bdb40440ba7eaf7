// Constants shared by every part of the library: the version text, the USB
// ids and port names by which adapters are recognised, the GATT UUIDs of the
// instrument's Bluetooth LE face, the advertised-name tokens and the serial
// line settings. All are plain immutable values, readable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qx {

inline constexpr std::string_view DLL_VERSION = "v2.03";

inline constexpr std::string_view FTDI_VID = "0403";
inline constexpr std::string_view FTDI_PID = "6001";
inline constexpr std::string_view DONGLE_VID = "2458";
inline constexpr std::string_view DONGLE_PID = "0001";
inline constexpr std::string_view ROTARY_TABLE_VID = "0483";
inline constexpr std::string_view ROTARY_TABLE_PID = "5740";

inline constexpr std::string_view DONGLE_PORT_NAME = "Bluegiga Bluetooth Low Energy";
inline constexpr std::string_view VIRTUAL_SERIAL_PORT_NAME = "QUIVEX Virtual Serial Port";
inline constexpr std::string_view USB_SERIAL_PORT_NAME = "USB Serial Port";
inline constexpr std::string_view ROTARY_TABLE_PORT_NAME = "STMicroelectronics Virtual COM Port";

// Dongles that may exist at a time.
inline constexpr int MAX_DONGLES = 5;

inline constexpr std::array<std::string_view, 4> PORT_NAMES = {
    DONGLE_PORT_NAME, VIRTUAL_SERIAL_PORT_NAME, USB_SERIAL_PORT_NAME, ROTARY_TABLE_PORT_NAME};

inline constexpr std::string_view SERVICE_UUID = "C1B25000CAAF6D0E4C337DAE30052840";
inline constexpr std::string_view CHAR_5010_UUID = "C1B25010CAAF6D0E4C337DAE30052840";
inline constexpr std::string_view WRITE_CHAR_UUID = "C1B25012CAAF6D0E4C337DAE30052840";
inline constexpr std::string_view CHAR_5013_UUID = "C1B25013CAAF6D0E4C337DAE30052840";
inline constexpr std::string_view DEVICE_NAME_CHAR_UUID = "2A00";
inline constexpr std::string_view GENERIC_ACCESS_SERVICE_UUID = "1800";

// The Laird module names the instrument's attributes by 8-digit texts.
inline constexpr std::string_view LAIRD_SERVICE_UUID = "FC035000";
inline constexpr std::string_view LAIRD_CHAR_5010_UUID = "FC035010";
inline constexpr std::string_view LAIRD_WRITE_CHAR_UUID = "FC035012";
inline constexpr std::string_view LAIRD_CCCD_UUID = "FE012902";

inline constexpr std::array<std::string_view, 19> NAME_TOKENS = {
    "QX",     "PRADUN", "ZEK",     "WD",      "VN",        "RYN-",   "GOP-",
    "Brimlet", "qNorda", "PlixTorne", "Wendo", "Grelmin", "Kluvet", "Trembolix",
    "KWendo", "LWendo", "NWendo",  "PlainWendo", "BentWendo"};

inline constexpr std::array<std::string_view, 1> VARIANT_MARK = {"YR"};

// The pattern texts as the system states them. Whole-text matches of these
// run through the linear matchers of patterns.h; the texts stay for reference
// and for the tests that compare the matchers with a regex engine.
inline constexpr std::string_view VALUE_REGEX = "^([\\+ -]?[0-9]+\\.[0-9]+) ?([><=])?$";
inline constexpr std::string_view MODEL_REGEX = "^.*((QX|KL|ZU|WD|JH|VN).*)(\r?\n?.*)*";
inline constexpr std::string_view BT_RST_REGEX = "BT ?RST";

// Codes shared by the Win32 DCB and the D2XX data-characteristics call.
struct SerialSettings {
  std::int32_t baudRate;
  std::int32_t stopBits;  // 0 one, 2 two
  std::int32_t dataBits;
  std::int32_t parity;    // 0 none, 2 even
};

inline constexpr std::array<SerialSettings, 3> SERIAL_SETTINGS = {{
    {4800, 2, 7, 2},    // instrument line
    {115200, 0, 8, 0},  // module, Laird module, fast instrument cables
    {9600, 0, 8, 0},    // rotary-table encoder
}};

}  // namespace qx
