// COM-port discovery: the USB devices present whose friendly name names a
// known port become devices on that port, at start-up and when one arrives;
// and the helpers that turn a device-interface path into an instance id.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/setupapi.h"
#include "platform/wide_text.h"

namespace qx {

// Builds PORT_NAME_REGEX once for the library's life; the first Init calls it.
void BuildPortNameRegex();

// Reads one device of a set and hands its names to ConnectIfKnownPort.
void checkDeviceNameAndConnect(HDEVINFO set, SP_DEVINFO_DATA& data);

// Opens and creates the device a known friendly name announces.
void ConnectIfKnownPort(const std::string& friendlyName, const std::string& instanceId);

// The port opened for overlapped I/O and set up for a port kind (a device
// type's number); nullptr when it cannot be opened or set up, in which case
// it is closed again.
HANDLE OpenComPort(const WideString& path, std::uint32_t kind);

// Creates and lists the device of a port kind on an open port. True when it
// was listed; on false the port has been closed.
bool AddDevice(HANDLE handle, const std::string& instanceId, const std::string& portPath, std::uint32_t kind);

// "\\?\USB#VID_2458&PID_0001#5&1a2b&0&2#{...}" gives
// "USB\VID_2458&PID_0001\5&1A2B&0&2"; "" when the path cannot be parsed.
WideString ParseDeviceName(const WideString& interfacePath);
std::string GetDeviceIdFromPath(const WideString& interfacePath);

// The friendly name (or description) of the present USB device with exactly
// this instance id; the last one when several match, "" when none.
std::string GetFriendlyNameFromInstanceId(const WideString& instanceId);

// Whether a device path names this vendor and product id (decimal digits).
bool IsVidPid(const std::string& path, const std::string& vid, const std::string& pid);

// Whole-text matches; on a match `groups` gets the whole match, then every
// group ("" for one that took no part).
bool MatchPortName(const std::string& text, std::vector<std::string>& groups);
bool MatchVidPid(const std::string& text, std::vector<std::string>& groups);

}  // namespace qx
