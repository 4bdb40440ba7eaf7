// Keeps the library's own code loaded while its threads may run. On Windows
// a host's FreeLibrary runs the library's unload (its static destructors)
// under the system loader's lock, and no thread can end while that lock is
// held: an unload that stopped the library's threads and waited for them
// there would wait for ever. So while the library is started it holds a
// reference on its own DLL: a FreeLibrary without QX_quit only gives up the
// host's reference and the library runs on, and the unload comes with the
// host's last FreeLibrary after QX_quit, when no library thread is left.
// Where an unload may wait for threads, nothing is held.
#pragma once

#if defined(_WIN32)
#include "platform/wintypes.h"

namespace qx {

class LibraryPin {
 public:
  constexpr LibraryPin() = default;
  LibraryPin(const LibraryPin&) = delete;
  LibraryPin& operator=(const LibraryPin&) = delete;

  // Takes the reference unless it is held. Should the system refuse, the
  // library is only as unprotected as a host that skips QX_quit makes it.
  void Hold() {
    if (module_ != nullptr) return;
    HMODULE module = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&kAnchor),
                           &module)) {
      module_ = module;
    }
  }
  // Gives it back. Only on a host thread inside an export, whose host still
  // holds the library, so this never unloads the code it runs in.
  void Release() {
    HMODULE module = module_;
    module_ = nullptr;
    if (module != nullptr) FreeLibrary(module);
  }

 private:
  // An address inside the library's module.
  static constexpr char kAnchor = 0;
  HMODULE module_ = nullptr;
};

}  // namespace qx
#else
namespace qx {

class LibraryPin {
 public:
  void Hold() {}
  void Release() {}
};

}  // namespace qx
#endif
