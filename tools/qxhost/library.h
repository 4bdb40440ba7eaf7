// qxhost's binding of the communication library: it loads the shared library
// with dlopen, as a host application loads the DLL, finds the exports it calls
// by name, and moves texts across as the library's own BSTRs.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <string>

#include "qxcomm/qxcomm.h"

namespace qxhost {

class Library {
 public:
  Library() = default;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library() { Unload(); }

  // Loads the library and binds every export qxhost calls; on failure says
  // why in error and leaves nothing loaded.
  bool Load(const std::string& path, std::string& error) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* why = dlerror();
      error = why != nullptr ? why : "cannot load " + path;
      return false;
    }
    const bool bound =
        Bind(init, "QX_init", error) && Bind(quit, "QX_quit", error) &&
        Bind(getDLLVersion, "QX_getDLLVersion", error) &&
        Bind(getNumberDeviceConnected, "QX_getNumberDeviceConnected", error) &&
        Bind(getDeviceInfo, "QX_getDeviceInfo", error) && Bind(toString, "QX_toString", error) &&
        Bind(sendCmd, "QX_sendCmd", error) &&
        Bind(sendCmdWithDefineEndTrame, "QX_sendCmdWithDefineEndTrame", error) &&
        Bind(changeParamCommunication, "QX_changeParamCommunication", error) &&
        Bind(disconnect, "QX_disconnect", error) && Bind(runAScan, "QX_runAScan", error) &&
        Bind(runAScanForTime, "QX_runAScanForTime", error) &&
        Bind(stopScan, "QX_stopScan", error) &&
        Bind(clearFoundInstrList, "QX_clearFoundInstrList", error) &&
        Bind(getNumberInstrFound, "QX_getNumberInstrFound", error) &&
        Bind(getFoundBTInstrAdv, "QX_getFoundBTInstrAdv", error) &&
        Bind(getNumberInstrConnectedByDongle, "QX_getNumberInstrConnectedByDongle", error) &&
        Bind(getBTInstrAdvFromDongle, "QX_getBTInstrAdvFromDongle", error) &&
        Bind(connectInstr, "QX_connectInstr", error) &&
        Bind(disconnectInstr, "QX_disconnectInstr", error) &&
        Bind(resetDongle, "QX_resetDongle", error) &&
        Bind(getPairedDeviceFromDongle, "QX_getPairedDeviceFromDongle", error) &&
        Bind(eraseBondOnMasterOnly, "QX_eraseBondOnMasterOnly", error) &&
        Bind(changeDeviceAdvertisementName, "QX_changeDeviceAdvertisementName", error) &&
        Bind(sysStringLen, "SysStringLen", error) &&
        Bind(sysFreeString, "SysFreeString", error) &&
        Bind(sysAllocStringLen, "SysAllocStringLen", error);
    if (!bound) Unload();
    return bound;
  }

  // Only once the library has been stopped: no thread of it may still run.
  void Unload() {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = nullptr;
  }

  // The low byte of each unit: the library widens its byte texts one unit
  // per byte, so this gives back the bytes it meant.
  std::string Text(BSTR text) const {
    std::string out;
    if (text == nullptr) return out;
    const std::uint32_t length = sysStringLen(text);
    out.reserve(length);
    for (std::uint32_t i = 0; i < length; ++i) out.push_back(static_cast<char>(text[i] & 0xFF));
    return out;
  }

  // The text of a BSTR the library handed over, which is then freed.
  std::string Take(BSTR text) const {
    std::string out = Text(text);
    if (text != nullptr) sysFreeString(text);
    return out;
  }

  // A BSTR of the library's own allocation, one unit per byte, freed when it
  // goes out of scope.
  class Owned {
   public:
    Owned(const Library& library, const std::string& text) : library_(library) {
      std::u16string units;
      units.reserve(text.size());
      for (const char c : text) {
        units.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
      }
      bstr_ = library_.sysAllocStringLen(units.data(), static_cast<std::uint32_t>(units.size()));
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() {
      if (bstr_ != nullptr) library_.sysFreeString(bstr_);
    }
    BSTR get() const { return bstr_; }

   private:
    const Library& library_;
    BSTR bstr_ = nullptr;
  };

  decltype(&QX_init) init = nullptr;
  decltype(&QX_quit) quit = nullptr;
  decltype(&QX_getDLLVersion) getDLLVersion = nullptr;
  decltype(&QX_getNumberDeviceConnected) getNumberDeviceConnected = nullptr;
  decltype(&QX_getDeviceInfo) getDeviceInfo = nullptr;
  decltype(&QX_toString) toString = nullptr;
  decltype(&QX_sendCmd) sendCmd = nullptr;
  decltype(&QX_sendCmdWithDefineEndTrame) sendCmdWithDefineEndTrame = nullptr;
  decltype(&QX_changeParamCommunication) changeParamCommunication = nullptr;
  decltype(&QX_disconnect) disconnect = nullptr;
  decltype(&QX_runAScan) runAScan = nullptr;
  decltype(&QX_runAScanForTime) runAScanForTime = nullptr;
  decltype(&QX_stopScan) stopScan = nullptr;
  decltype(&QX_clearFoundInstrList) clearFoundInstrList = nullptr;
  decltype(&QX_getNumberInstrFound) getNumberInstrFound = nullptr;
  decltype(&QX_getFoundBTInstrAdv) getFoundBTInstrAdv = nullptr;
  decltype(&QX_getNumberInstrConnectedByDongle) getNumberInstrConnectedByDongle = nullptr;
  decltype(&QX_getBTInstrAdvFromDongle) getBTInstrAdvFromDongle = nullptr;
  decltype(&QX_connectInstr) connectInstr = nullptr;
  decltype(&QX_disconnectInstr) disconnectInstr = nullptr;
  decltype(&QX_resetDongle) resetDongle = nullptr;
  decltype(&QX_getPairedDeviceFromDongle) getPairedDeviceFromDongle = nullptr;
  decltype(&QX_eraseBondOnMasterOnly) eraseBondOnMasterOnly = nullptr;
  decltype(&QX_changeDeviceAdvertisementName) changeDeviceAdvertisementName = nullptr;
  decltype(&SysStringLen) sysStringLen = nullptr;
  decltype(&SysFreeString) sysFreeString = nullptr;
  decltype(&SysAllocStringLen) sysAllocStringLen = nullptr;

 private:
  template <typename F>
  bool Bind(F& slot, const char* name, std::string& error) {
    slot = reinterpret_cast<F>(dlsym(handle_, name));
    if (slot == nullptr) error = std::string(name) + " is not exported";
    return slot != nullptr;
  }

  void* handle_ = nullptr;
};

}  // namespace qxhost
