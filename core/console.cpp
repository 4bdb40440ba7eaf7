#include "core/console.h"

#include <cstdio>
#include <mutex>

#include "platform/static_mutex.h"

namespace qx {

namespace {
// Constant-initialised and trivially destroyed, so lines written while the
// library is being unloaded still find it intact.
constinit StaticMutex consoleMutex;
}  // namespace

void PrintLine(std::string_view line) {
  std::lock_guard<StaticMutex> lock(consoleMutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace qx
